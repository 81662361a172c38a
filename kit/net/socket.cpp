#include "kit/net/socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kit::net::sock {
namespace {

#ifdef _WIN32
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

void close_native(Native fd) {
    closesocket(fd);
}

bool set_blocking(Native fd, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    return ioctlsocket(fd, FIONBIO, &mode) == 0;
}

bool in_progress(int code) {
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

using IoLength = int;
constexpr int SEND_FLAGS = 0;
constexpr short READABLE = POLLRDNORM;
constexpr short WRITABLE = POLLWRNORM;

bool interrupted(int code) {
    return code == WSAEINTR;
}

int wait_for(Native fd, short events, int ms) {
    WSAPOLLFD p{fd, events, 0};
    return WSAPoll(&p, 1, ms);
}

void set_io_timeout(Native fd, double seconds) {
    const DWORD ms = static_cast<DWORD>(std::max(1.0, std::ceil(seconds * 1000)));
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
#else
void start_winsock() {}

void close_native(Native fd) {
    ::close(fd);
}

bool set_blocking(Native fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 &&
           fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool in_progress(int code) {
    return code == EINPROGRESS;
}

using IoLength = size_t;
// A peer that closes while we write must give an error, never SIGPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr short READABLE = POLLIN;
constexpr short WRITABLE = POLLOUT;

bool interrupted(int code) {
    return code == EINTR;
}

// A signal does not cut the wait short, nor stretch it.
int wait_for(Native fd, short events, int ms) {
    pollfd p{fd, events, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int rc = poll(&p, 1, ms);
        if (rc >= 0 || errno != EINTR) {
            return rc;
        }
        ms = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count()));
    }
}

void set_io_timeout(Native fd, double seconds) {
    const double s = std::max(seconds, 0.001);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(s);
    tv.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
#endif

int timeout_ms(double seconds) {
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000), 1.0, 2147483647.0));
}

// One attempt: a non-blocking connect waited on for at most the time-out.
Socket attempt(const Address& a, double timeout, std::string& error) {
    Socket s(::socket(a.storage.ss_family, SOCK_STREAM, IPPROTO_TCP));
    if (!s) {
        error = error_text(last_error());
        return {};
    }
    const Native fd = s.native();
#ifndef _WIN32
    fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
    if (!set_blocking(fd, false)) {
        error = error_text(last_error());
        return {};
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        const int code = last_error();
        if (!in_progress(code)) {
            error = error_text(code);
            return {};
        }
        const int ready = wait_for(fd, WRITABLE, timeout_ms(timeout));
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
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

bool timed_out(int code) {
#ifdef _WIN32
    return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK;
#else
    return code == EAGAIN || code == EWOULDBLOCK;
#endif
}

std::ptrdiff_t send_some(Native fd, const char* data, std::size_t length, int& error) {
    for (;;) {
        const auto n = ::send(fd, data, static_cast<IoLength>(length), SEND_FLAGS);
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
        const auto n = ::recv(fd, data, static_cast<IoLength>(length), 0);
        if (n >= 0) {
            return n;
        }
        if (error = last_error(); !interrupted(error)) {
            return -1;
        }
    }
}

int wait_readable(Native fd, int ms, int& error) {
    const int ready = wait_for(fd, READABLE, ms);
    if (ready < 0) {
        error = last_error();
    }
    return ready < 0 ? -1 : std::min(ready, 1);
}

std::string error_text(int code) {
#ifdef _WIN32
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        const int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0,
                                            nullptr, nullptr);
        out.resize(static_cast<size_t>(len));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr,
                            nullptr);
        LocalFree(text);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
            out.pop_back();
        }
    }
    return out.empty() ? "socket error " + std::to_string(code) : out;
#else
    return std::strerror(code);
#endif
}

namespace {

// The resolver's answers for a TCP connection to `port` of `name` (AI_NUMERICSERV and `flags`):
// its return code, and the list to free when it is 0.
int lookup(std::string_view name, int port, int flags, addrinfo** list) {
    start_winsock();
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
#ifdef _WIN32
        error = error_text(rc);
#else
        error = rc == EAI_SYSTEM ? error_text(errno) : gai_strerror(rc);
#endif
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
    start_winsock();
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
