// Sockets on POSIX systems.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "kit/platform/net/socket.h"

namespace kit::platform::sock {

void start() {}

Native open_stream(int family) {
    const Native fd = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (fd != INVALID) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

void close_native(Native fd) {
    ::close(fd);
}

bool set_blocking(Native fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 &&
           fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

void set_io_timeout(Native fd, double seconds) {
    const double s = std::max(seconds, 0.001);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(s);
    tv.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(tv.tv_sec)) * 1e6);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int last_error() {
    return errno;
}

bool in_progress(int code) {
    return code == EINPROGRESS;
}

bool interrupted(int code) {
    return code == EINTR;
}

bool out_of_descriptors(int code) {
    return code == EMFILE || code == ENFILE;
}

bool timed_out(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
}

std::string error_text(int code) {
    return std::strerror(code);
}

std::string resolver_error(int rc) {
    return rc == EAI_SYSTEM ? error_text(errno) : gai_strerror(rc);
}

int wait_for(Native fd, Ready what, int ms) {
    pollfd p{fd, static_cast<short>(what == Ready::readable ? POLLIN : POLLOUT), 0};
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

std::ptrdiff_t send_raw(Native fd, const char* data, std::size_t length) {
    // A peer that closes while we write must give an error, never SIGPIPE.
    return ::send(fd, data, length, MSG_NOSIGNAL);
}

std::ptrdiff_t receive_raw(Native fd, char* data, std::size_t length) {
    return ::recv(fd, data, length, 0);
}

}  // namespace kit::platform::sock
