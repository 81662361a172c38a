#include "tests/support/whois_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace test {
namespace {

using namespace std::chrono;

int listen_on(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in at{};
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    return ntohs(at.sin_port);
}

// Whether the peer has closed, waiting at most `ms` to see.
bool peer_closed(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) {
        return false;
    }
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace

WhoisServer::WhoisServer(std::vector<std::string> addresses) {
    // The first address picks a free port; another test's listener may hold it at another
    // address, so a few ports are tried.
    for (int attempt = 0; attempt < 20 && listeners_.empty(); ++attempt) {
        std::vector<int> fds;
        int port = 0;
        for (const auto& address : addresses) {
            const int fd = listen_on(address, port);
            if (fd < 0) {
                break;
            }
            port = port_of(fd);
            fds.push_back(fd);
        }
        if (fds.size() == addresses.size()) {
            listeners_ = fds;
            port_ = port;
        } else {
            std::for_each(fds.begin(), fds.end(), ::close);
        }
    }
    if (listeners_.empty()) {
        throw std::runtime_error("cannot bind the loopback WHOIS servers");
    }
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
        threads_.emplace_back([this, fd = listeners_[i], a = addresses[i]] { accept_on(fd, a); });
    }
}

WhoisServer::~WhoisServer() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    ended_.notify_all();
    // The list grows while connections come; none come once stopping.
    for (std::size_t i = 0;; ++i) {
        std::thread t;
        {
            std::lock_guard guard(lock_);
            if (i >= threads_.size()) {
                break;
            }
            t = std::move(threads_[i]);
        }
        if (t.joinable()) {
            t.join();
        }
    }
    std::for_each(listeners_.begin(), listeners_.end(), ::close);
}

void WhoisServer::on(const std::string& address, const std::string& query, WhoisReply reply) {
    std::lock_guard guard(lock_);
    replies_[{address, query}] = std::move(reply);
}

std::vector<WhoisServer::Query> WhoisServer::log() const {
    std::lock_guard guard(lock_);
    auto out = log_;
    std::sort(out.begin(), out.end(),
              [](const Query& a, const Query& b) { return a.came < b.came; });
    return out;
}

std::vector<WhoisServer::Query> WhoisServer::log(const std::string& address) const {
    auto all = log();
    std::erase_if(all, [&](const Query& q) { return q.address != address; });
    return all;
}

void WhoisServer::settle() const {
    std::unique_lock guard(lock_);
    ended_.wait_for(guard, seconds(2), [&] {
        return std::all_of(open_.begin(), open_.end(), [](const auto& o) { return o.second == 0; });
    });
}

int WhoisServer::most_at_once(const std::string& address) const {
    std::lock_guard guard(lock_);
    const auto it = most_.find(address);
    return it == most_.end() ? 0 : it->second;
}

void WhoisServer::accept_on(int fd, std::string address) {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (stopping_) {
                return;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        std::lock_guard guard(lock_);
        threads_.emplace_back([this, client, address] {
            serve(client, address);
            ::close(client);
        });
    }
}

void WhoisServer::serve(int fd, const std::string& address) {
    Query q{address, {}, steady_clock::now(), {}, 0};
    {
        std::lock_guard guard(lock_);
        const int open = ++open_[address];
        most_[address] = std::max(most_[address], open);
    }
    const auto stopping = [&] {
        std::lock_guard guard(lock_);
        return stopping_;
    };
    // The query line, read within two seconds.
    std::string line;
    const auto until = steady_clock::now() + seconds(2);
    while (line.find('\n') == std::string::npos && steady_clock::now() < until && !stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        char buffer[512];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    q.text = line.substr(0, line.find_first_of("\r\n"));
    WhoisReply reply;
    {
        std::lock_guard guard(lock_);
        if (const auto it = replies_.find({address, q.text}); it != replies_.end()) {
            reply = it->second;
        }
    }
    const auto wait = [&](milliseconds ms) {
        std::unique_lock guard(lock_);
        ended_.wait_for(guard, ms, [&] { return stopping_; });
        return !stopping_;
    };
    if (reply.stall) {
        while (!stopping() && !peer_closed(fd, 20)) {
        }
    } else if (reply.delay.count() == 0 || wait(reply.delay)) {
        const std::size_t chunk = reply.chunk == 0 ? reply.bytes.size() : reply.chunk;
        while (q.sent < reply.bytes.size()) {
            const auto n = ::send(fd, reply.bytes.data() + q.sent,
                                  std::min(chunk, reply.bytes.size() - q.sent), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            q.sent += static_cast<std::size_t>(n);
            if (reply.drip.count() > 0 && q.sent < reply.bytes.size() &&
                (!wait(reply.drip) || peer_closed(fd, 0))) {
                break;
            }
        }
    }
    q.ended = steady_clock::now();
    std::lock_guard guard(lock_);
    --open_[address];
    log_.push_back(std::move(q));
    ended_.notify_all();
}

}  // namespace test
