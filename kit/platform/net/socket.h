#pragma once
// The operating system's sockets, where Winsock and POSIX differ: the handle type, the calls
// that set a socket up, wait on it and move bytes, and the system's words for a failure. The net
// unit's TCP plumbing (kit/net/socket.h) is written once on top of these.

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#endif

namespace kit::platform::sock {

#ifdef _WIN32
using Native = SOCKET;
inline constexpr Native INVALID = INVALID_SOCKET;
// The code that stands for a time-out, for a wait that ran out of its own deadline.
inline constexpr int TIMED_OUT = WSAETIMEDOUT;
#else
using Native = int;
inline constexpr Native INVALID = -1;
inline constexpr int TIMED_OUT = ETIMEDOUT;
#endif

// Starts the socket library once per process where one must be started (Winsock).
void start();

// A new TCP socket of the family, not inherited by child programs; INVALID on failure.
Native open_stream(int family);
void close_native(Native fd);
bool set_blocking(Native fd, bool blocking);
// Sets the time-out (seconds, at least a millisecond) of each later read and write.
void set_io_timeout(Native fd, double seconds);

// The code of the last failed socket call (errno, or WSAGetLastError).
int last_error();
// Whether a non-blocking connect is under way rather than failed.
bool in_progress(int code);
// Whether a call was cut short by a signal and is to be made again.
bool interrupted(int code);
// Whether a socket could not be had because the process or the system has run out of
// descriptors for the moment (one is free again once another check closes its own).
bool out_of_descriptors(int code);
// Whether a failed send or receive ran out of the socket's time-out.
bool timed_out(int code);
// The system's text for a socket error code.
std::string error_text(int code);
// The resolver's text for a getaddrinfo result other than 0.
std::string resolver_error(int rc);

// Waits at most `ms` for the socket to become readable or writable: the poll's result (above 0
// ready, 0 the wait ran out, below 0 failed). A signal does not cut the wait short, nor stretch it.
enum class Ready { readable, writable };
int wait_for(Native fd, Ready what, int ms);

// One send or receive, as the system does it: the bytes moved, or -1 (see last_error). A peer
// gone mid-write gives an error, never SIGPIPE.
std::ptrdiff_t send_raw(Native fd, const char* data, std::size_t length);
std::ptrdiff_t receive_raw(Native fd, char* data, std::size_t length);

}  // namespace kit::platform::sock
