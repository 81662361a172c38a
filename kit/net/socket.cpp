#include "kit/net/socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kit/platform/net/socket.h"

namespace kit::net::sock {
namespace {

namespace os = kit::platform::sock;
using os::close_native;
using os::in_progress;
using os::interrupted;
using os::set_blocking;
using os::set_io_timeout;

int timeout_ms(double seconds) {
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000), 1.0, 2147483647.0));
}

// One try: a non-blocking connect waited on for at most the time-out. `code` is the system's
// code when the socket could not be made or the connect refused at once, else 0.
Socket try_connect(const Address& a, double timeout, std::string& error, int& code) {
    code = 0;
    Socket s(os::open_stream(a.storage.ss_family));
    if (!s) {
        code = last_error();
        error = error_text(code);
        return {};
    }
    const Native fd = s.native();
    if (!set_blocking(fd, false)) {
        error = error_text(last_error());
        return {};
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        if (const int refused = last_error(); !in_progress(refused)) {
            code = refused;
            error = error_text(code);
            return {};
        }
        const int ready = os::wait_for(fd, os::Ready::writable, timeout_ms(timeout));
        if (ready == 0) {
            error = "connection timed out";
            return {};
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (ready < 0 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
            error = error_text(last_error());
            return {};
        }
        if (so_error != 0) {
            error = error_text(so_error);
            return {};
        }
    }
    set_blocking(fd, true);
    set_io_timeout(fd, timeout);
    // The handshake is a ping-pong of small flights; Nagle would only delay them.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

// One attempt, bounded by the time-out. With many checks in flight the process can run out of
// descriptors for a moment; that says nothing of the host, so the attempt waits for one to be
// freed, trying again after a short pause, for as long as its time-out lasts.
Socket attempt(const Address& a, double timeout, std::string& error) {
    using namespace std::chrono;
    using namespace std::chrono_literals;
    const auto until =
        steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(timeout));
    auto pause = 5ms;
    for (bool first = true;; first = false) {
        const duration<double> left = until - steady_clock::now();
        int code = 0;
        Socket s = try_connect(a, first ? timeout : std::max(left.count(), 0.001), error, code);
        if (s && !first) {
            set_io_timeout(s.native(), timeout);  // the wait for a descriptor is not the host's
        }
        if (s || !os::out_of_descriptors(code) || steady_clock::now() + pause >= until) {
            return s;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, milliseconds{100});
    }
}

}  // namespace

Socket::~Socket() {
    if (fd_ != INVALID) {
        close_native(fd_);
    }
}

Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) {
    other.fd_ = INVALID;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ != INVALID) {
            close_native(fd_);
        }
        fd_ = other.fd_;
        other.fd_ = INVALID;
    }
    return *this;
}

int last_error() {
    return os::last_error();
}

bool timed_out(int code) {
    return os::timed_out(code);
}

std::ptrdiff_t send_some(Native fd, const char* data, std::size_t length, int& error) {
    for (;;) {
        const auto n = os::send_raw(fd, data, length);
        if (n >= 0) {
            return n;
        }
        if (error = last_error(); !interrupted(error)) {
            return -1;
        }
    }
}

std::ptrdiff_t receive_some(Native fd, char* data, std::size_t length, int& error) {
    for (;;) {
        const auto n = os::receive_raw(fd, data, length);
        if (n >= 0) {
            return n;
        }
        if (error = last_error(); !interrupted(error)) {
            return -1;
        }
    }
}

int wait_readable(Native fd, int ms, int& error) {
    const int ready = os::wait_for(fd, os::Ready::readable, ms);
    if (ready < 0) {
        error = last_error();
    }
    return ready < 0 ? -1 : std::min(ready, 1);
}

std::string error_text(int code) {
    return os::error_text(code);
}

namespace {

// The resolver's answers for a TCP connection to `port` of `name` (AI_NUMERICSERV and `flags`):
// its return code, and the list to free when it is 0.
int lookup(std::string_view name, int port, int flags, addrinfo** list) {
    os::start();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | flags;
    const std::string host(name);
    const std::string service = std::to_string(port);
    return getaddrinfo(host.c_str(), service.c_str(), &hints, list);
}

// One answer as an Address; none when it would not fit.
std::optional<Address> address_of(const addrinfo& ai) {
    if (ai.ai_addrlen > sizeof(sockaddr_storage)) {
        return std::nullopt;
    }
    Address a{};
    std::memcpy(&a.storage, ai.ai_addr, ai.ai_addrlen);
    a.length = static_cast<socklen_t>(ai.ai_addrlen);
    return a;
}

}  // namespace

bool resolve(std::string_view name, int port, std::vector<Address>& out, std::string& error) {
    // The resolver reads up to the first NUL: "localhost\0.example" would resolve as localhost
    // and the probe would report another host's certificate under this name.
    if (name.find('\0') != std::string_view::npos) {
        error = "the name holds a NUL character";
        return false;
    }
    addrinfo* list = nullptr;
    const int rc = lookup(name, port, 0, &list);
    if (rc != 0) {
        error = os::resolver_error(rc);
        return false;
    }
    out.clear();
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (const auto a = address_of(*ai)) {
            out.push_back(*a);
        }
    }
    freeaddrinfo(list);
    if (out.empty()) {
        error = "the name has no address";
        return false;
    }
    return true;
}

bool numeric(std::string_view literal, int port, Address& out) {
    if (literal.empty() || literal.find('\0') != std::string_view::npos) {
        return false;
    }
    addrinfo* list = nullptr;
    if (lookup(literal, port, AI_NUMERICHOST, &list) != 0 || list == nullptr) {
        return false;
    }
    const auto a = address_of(*list);
    freeaddrinfo(list);
    if (a) {
        out = *a;
    }
    return a.has_value();
}

std::string literal_of(const Address& address) {
    std::array<char, NI_MAXHOST> text{};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length,
                    text.data(), static_cast<socklen_t>(text.size()), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
        return {};
    }
    return text.data();
}

Socket connect_any(const std::vector<Address>& addresses, double timeout, std::string& error,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
    os::start();
    error = addresses.empty() ? "no address to connect to" : "";
    for (const auto& a : addresses) {
        double wait = timeout;
        if (deadline) {
            const std::chrono::duration<double> left = *deadline - std::chrono::steady_clock::now();
            if (left.count() <= 0) {
                error = "connection timed out";
                break;
            }
            wait = std::min(wait, left.count());
        }
        Socket s = attempt(a, wait, error);
        if (s) {
            if (wait != timeout) {
                // Reads and writes get the whole time-out; the caller bounds them by its deadline.
                set_io_timeout(s.native(), timeout);
            }
            return s;
        }
    }
    return {};
}

void set_timeout(Native fd, double seconds) {
    set_io_timeout(fd, seconds);
}

std::vector<std::uint8_t> address_bytes(const Address& address) {
    if (address.storage.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address.storage);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
        return {b, b + 4};
    }
    if (address.storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
        return {b, b + 16};
    }
    return {};
}

}  // namespace kit::net::sock
