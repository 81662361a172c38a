#include "tests/support/tls_server.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {
namespace {

constexpr std::string_view HTTP_ANSWER =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 38\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<html><body>Bad Request</body></html>\n";

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("TLS test server: " + what + ": " + std::strerror(errno));
}

// Waits until the socket has data or the server is stopping; false when stopping.
bool wait_readable(int fd, int wake) {
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake, POLLIN, 0}}};
    while (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return fds[1].revents == 0;
}

// Waits `pause` or until the server is stopping; false when stopping.
bool sleep_unless_stopped(int wake, std::chrono::milliseconds pause) {
    pollfd p{wake, POLLIN, 0};
    const int ms = static_cast<int>(pause.count());
    int rc = 0;
    while ((rc = poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return rc == 0;
}

// Reads what the client has sent so far (its ClientHello); false when nothing came.
bool read_hello(int fd, int wake) {
    std::array<char, 16384> buf{};
    return wait_readable(fd, wake) && recv(fd, buf.data(), buf.size(), 0) > 0;
}

// Half-closes, then reads until the peer closes too, so the close is a FIN and never a reset
// caused by unread bytes.
void close_gently(int fd, int wake) {
    shutdown(fd, SHUT_WR);
    std::array<char, 4096> buf{};
    while (wait_readable(fd, wake) && recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
}

// SSL_CTX_set_tlsext_servername_callback and SSL_CTX_set_tlsext_status_cb written out: the
// macros cast the callback the C way. OpenSSL calls it with its own type again.
template <typename Callback>
void set_callback(SSL_CTX* ctx, int which, Callback* callback) {
    SSL_CTX_callback_ctrl(ctx, which, reinterpret_cast<void (*)()>(callback));
}

void block_sigpipe() {
    // A client that goes away mid-write must not kill the test process; blocking the signal
    // here affects only the server's threads (they inherit this mask).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

bool Talk::wait_readable() {
    return test::wait_readable(fd_, wake_);
}

bool Talk::say(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Byte by byte, so nothing of the client's TLS handshake is read into a line.
std::optional<std::string> Talk::hear() {
    std::string line;
    for (;;) {
        char c = 0;
        if (!wait_readable() || recv(fd_, &c, 1, 0) != 1) {
            return std::nullopt;
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        line += c;
    }
}

std::optional<std::string> Talk::hear_until(std::string_view end) {
    std::string got;
    while (!got.ends_with(end)) {
        char c = 0;
        if (!wait_readable() || recv(fd_, &c, 1, 0) != 1) {
            return std::nullopt;
        }
        got += c;
    }
    return got;
}

std::optional<std::string> Talk::take(size_t count) {
    std::string out(count, '\0');
    for (size_t got = 0; got < count;) {
        if (!wait_readable()) {
            return std::nullopt;
        }
        const auto n = recv(fd_, out.data() + got, count - got, 0);
        if (n <= 0) {
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    return out;
}

void Talk::hold() {
    std::array<char, 4096> buf{};
    while (wait_readable() && recv(fd_, buf.data(), buf.size(), 0) > 0) {
    }
}

void Talk::flood(std::string_view chunk) {
    while (say(chunk)) {
    }
}

TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
    if (options_.conduct.empty()) {
        options_.conduct.push_back(Conduct::serve);
    }
    ctx_ = make_ctx(options_.chain);
    for (const auto& [name, chain] : options_.by_sni) {
        sni_ctx_.emplace(name, make_ctx(chain));
    }
    for (const auto& chain : options_.rotate) {
        rotate_ctx_.push_back(make_ctx(chain));
    }
    set_callback(ctx_.get(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, on_server_name);
    SSL_CTX_set_tlsext_servername_arg(ctx_.get(), this);
    for (auto& ctx : rotate_ctx_) {
        set_callback(ctx.get(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, on_server_name);
        SSL_CTX_set_tlsext_servername_arg(ctx.get(), this);
    }

    if (pipe2(wake_, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    const int family = options_.ipv6 ? AF_INET6 : AF_INET;
    listen_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        fail("socket");
    }
    if (options_.port != 0) {
        const int one = 1;  // a fixed port may still have connections of an earlier run waiting
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (options_.ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(static_cast<uint16_t>(options_.port));
        len = sizeof *a6;
        address_ = "::1";
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address_ = "127.0.0.1";
        if (!options_.bind.empty()) {
            if (inet_pton(AF_INET, options_.bind.c_str(), &a4->sin_addr) != 1) {
                stop();
                throw std::runtime_error("TLS test server: not an IPv4 address: " + options_.bind);
            }
            address_ = options_.bind;
        }
        a4->sin_port = htons(static_cast<uint16_t>(options_.port));
        len = sizeof *a4;
    }
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 128) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int saved = errno;
        stop();
        errno = saved;
        fail("listen on " + address_);
    }
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (options_.conduct.front() == Conduct::refuse) {
        close_listener();
        return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsServer::~TlsServer() {
    stop();
}

TlsServer::Ctx TlsServer::make_ctx(const Chain& chain) const {
    Ctx ctx(SSL_CTX_new(TLS_server_method()));
    // Before the certificate is loaded, which the level judges: 0 takes short keys and SHA-1.
    if (ctx && options_.security_level) {
        SSL_CTX_set_security_level(ctx.get(), *options_.security_level);
    }
    if (!ctx || SSL_CTX_use_certificate(ctx.get(), chain.leaf.cert()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), chain.leaf.key()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("TLS test server: cannot load the certificate and key");
    }
    for (const auto& c : chain.extra) {
        if (SSL_CTX_add1_chain_cert(ctx.get(), c.cert()) != 1) {
            ERR_clear_error();
            throw std::runtime_error("TLS test server: cannot add a chain certificate");
        }
    }
    if (options_.max_version != 0) {
        SSL_CTX_set_max_proto_version(ctx.get(), options_.max_version);
    }
    if (options_.min_version != 0) {
        SSL_CTX_set_min_proto_version(ctx.get(), options_.min_version);
    }
    if (!options_.staple.empty()) {
        set_callback(ctx.get(), SSL_CTRL_SET_TLSEXT_STATUS_REQ_CB, on_status);
        SSL_CTX_set_tlsext_status_arg(ctx.get(), const_cast<TlsServer*>(this));
    }
    SSL_CTX_set_num_tickets(ctx.get(), 0);  // nothing after the handshake but the close
    return ctx;
}

int TlsServer::on_status(SSL* ssl, void* self) {
    const auto& staple = static_cast<TlsServer*>(self)->options_.staple;
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(staple.size()));
    if (copy == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }
    std::memcpy(copy, staple.data(), staple.size());
    SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(staple.size()));  // owns it now
    return SSL_TLSEXT_ERR_OK;
}

int TlsServer::on_server_name(SSL* ssl, int*, void* self) {
    auto* server = static_cast<TlsServer*>(self);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    {
        const std::lock_guard lock(server->mutex_);
        server->sni_.push_back(name ? std::optional<std::string>(name) : std::nullopt);
    }
    if (name != nullptr) {
        const auto it = server->sni_ctx_.find(name);
        if (it != server->sni_ctx_.end()) {
            SSL_set_SSL_CTX(ssl, it->second.get());
        }
    }
    return SSL_TLSEXT_ERR_OK;
}

std::vector<std::optional<std::string>> TlsServer::sni_seen() const {
    const std::lock_guard lock(mutex_);
    return sni_;
}

void TlsServer::accept_loop() {
    block_sigpipe();
    const auto conduct_of = [this](int i) {
        const auto& c = options_.conduct;
        return c[std::min(static_cast<size_t>(i), c.size() - 1)];
    };
    while (wait_readable(listen_fd_, wake_[0])) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const int index = accepted_++;
        const bool last = conduct_of(index + 1) == Conduct::refuse;
        if (last) {
            close_listener();  // before the client can try again
        }
        const std::lock_guard lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        // Connections the client has closed still wait for their thread to see it.
        const auto open = std::count_if(open_fds_.begin(), open_fds_.end(), [](int other) {
            pollfd p{other, POLLRDHUP, 0};
            return poll(&p, 1, 0) == 0;
        });
        most_ = std::max(most_.load(), static_cast<int>(open) + 1);
        open_fds_.push_back(fd);
        // Join what has finished, so a long run does not pile up idle threads.
        std::erase_if(workers_, [](Worker& w) {
            if (!w.done->load()) {
                return false;
            }
            w.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([this, fd, c = conduct_of(index), done] {
                                      handle(fd, c);
                                      done->store(true);
                                  }),
                                  done});
        if (last) {
            return;
        }
    }
}

void TlsServer::handle(int fd, Conduct conduct) {
    switch (conduct) {
        case Conduct::serve:
            serve(fd);
            break;
        case Conduct::stall:
            wait_readable(wake_[0], wake_[0]);
            break;
        case Conduct::garbage:
            if (read_hello(fd, wake_[0])) {
                send(fd, HTTP_ANSWER.data(), HTTP_ANSWER.size(), MSG_NOSIGNAL);
                close_gently(fd, wake_[0]);
            }
            break;
        case Conduct::drip:
            if (read_hello(fd, wake_[0])) {
                // A handshake record of the largest size a peer may send (RFC 8446, 5.1).
                static constexpr char HEADER[] = {0x16, 0x03, 0x03, 0x40, 0x00};
                bool open = send(fd, HEADER, sizeof HEADER, MSG_NOSIGNAL) == sizeof HEADER;
                for (int sent = 0; open && sent < 0x4000; ++sent) {
                    const char byte = 0;
                    open = sleep_unless_stopped(wake_[0], options_.drip_every) &&
                           send(fd, &byte, 1, MSG_NOSIGNAL) == 1;
                }
            }
            break;
        case Conduct::close_early:
            if (read_hello(fd, wake_[0])) {
                close_gently(fd, wake_[0]);
            }
            break;
        case Conduct::reset:
        case Conduct::refuse: {
            const linger hard{1, 0};  // close with RST
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            break;
        }
    }
    const std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    close(fd);
}

void TlsServer::serve(int fd) {
    if (options_.prelude) {
        Talk talk(fd, wake_[0]);
        if (!options_.prelude(talk)) {
            return;
        }
    }
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    if (options_.delay.count() > 0 && !sleep_unless_stopped(wake_[0], options_.delay)) {
        return;
    }
    SSL_CTX* ctx = ctx_.get();
    if (!rotate_ctx_.empty()) {
        ctx = rotate_ctx_[static_cast<size_t>(served_++) % rotate_ctx_.size()].get();
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        ERR_clear_error();
        return;
    }
    if (SSL_accept(ssl.get()) == 1) {
        std::array<char, 4096> buf{};
        while (SSL_read(ssl.get(), buf.data(), buf.size()) > 0) {
        }
        SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
}

void TlsServer::close_listener() {
    const std::lock_guard lock(mutex_);
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        listen_fd_ = -1;
    }
}

void TlsServer::stop() {
    if (!stopping_.exchange(true) && wake_[1] >= 0) {
        const char byte = 1;
        while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
    {
        const std::lock_guard lock(mutex_);
        for (const int fd : open_fds_) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    // No new worker can start now; the list is ours.
    for (auto& w : workers_) {
        if (w.thread.joinable()) {
            w.thread.join();
        }
    }
    workers_.clear();
    close_listener();
    for (int& fd : wake_) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

}  // namespace test
