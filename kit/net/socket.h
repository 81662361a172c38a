#pragma once
// TCP plumbing of the net unit (private to it): name resolution, a connection attempt bounded
// by a time-out for each resolved address in turn, read/write time-outs on the socket, and the
// sends, receives and waits of the probe and STARTTLS, with the one table of which platform codes
// mean an interrupted call or a time-out, and the platform's own words for every failure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/platform/net/socket.h"

namespace kit::net::sock {

// The system's socket handle; its platform halves are kit/platform/net/socket.h.
using kit::platform::sock::INVALID;
using kit::platform::sock::Native;

// An owned, connected socket; closed when the owner goes.
class Socket {
  public:
    Socket() = default;
    explicit Socket(Native fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Native native() const { return fd_; }
    explicit operator bool() const { return fd_ != INVALID; }

  private:
    Native fd_ = INVALID;
};

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Every address of the name for a TCP connection to `port`, in the resolver's order. Returns
// false with the resolver's message in `error` when the name does not resolve.
bool resolve(std::string_view name, int port, std::vector<Address>& out, std::string& error);

// Tries each address in turn, each attempt bounded by `timeout` seconds (and by `deadline`, when
// given: no attempt starts or runs past it), and returns the first connection made, with
// `timeout` set on its reads and writes. On failure the socket is empty and `error` holds the
// last attempt's failure.
Socket connect_any(const std::vector<Address>& addresses, double timeout, std::string& error,
                   std::optional<std::chrono::steady_clock::time_point> deadline = {});

// Sets the time-out (seconds, at least a millisecond) of each later read and write on `fd`.
void set_timeout(Native fd, double seconds);

// The address of a literal ("127.0.0.2", "::1", "fe80::1%eth0") for a TCP connection to
// `port`, without asking any name service; false when the text is not an address.
bool numeric(std::string_view literal, int port, Address& out);

// The address as a literal, its zone kept ("fe80::1%eth0"); empty for another family.
std::string literal_of(const Address& address);

// The 16 bytes of an IPv6 address or the 4 of an IPv4 one.
std::vector<std::uint8_t> address_bytes(const Address& address);

// ---- on a connected socket (each call done again when a signal interrupts it) -----------------

// One send or one receive: the bytes moved (0 from a receive: the peer closed), or -1 with the
// platform's code in `error`. A peer gone mid-write gives an error, never SIGPIPE.
std::ptrdiff_t send_some(Native fd, const char* data, std::size_t length, int& error);
std::ptrdiff_t receive_some(Native fd, char* data, std::size_t length, int& error);

// Waits at most `ms` for something to read: 1 when there is, 0 when the wait ran out, -1 with
// the platform's code in `error`.
int wait_readable(Native fd, int ms, int& error);

// Whether a failed send or receive ran out of the socket's time-out (set_timeout).
bool timed_out(int code);

// The code that stands for a time-out, for a wait that ran out of its own deadline.
using kit::platform::sock::TIMED_OUT;

// The platform's text for a socket error code (errno, or WSAGetLastError on Windows).
std::string error_text(int code);
int last_error();

}  // namespace kit::net::sock
