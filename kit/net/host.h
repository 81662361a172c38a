#pragma once
// Host text and names: cleaning a typed host, the one rule for what is a host, the form in
// which two are compared, where to connect for one, its A-labels, name resolution and the test
// that tells internal machines from public ones.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kit::net {

// A failure on the network, with a text a person can read (the resolver's, the socket's or
// OpenSSL's own words).
class NetError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ---- host text -------------------------------------------------------------------------------

// Trimmed, lower case, without scheme, path or query; a port and IPv6 brackets stay. None and
// garbage give empty text. Cleaning twice changes nothing. A scheme that names a protocol the
// probe upgrades to TLS ("smtp://", see kit/net/starttls.h) stays in front: it says what to speak.
std::string clean_host(std::optional<std::string_view> raw);

// Whether cleaned host text names a host one can add to a watch list: a host name (ASCII
// letters, digits, hyphens, underscores and dots, in labels of 1 to 63 characters, at most 253
// in all, one trailing dot allowed, the last label not all digits, so a malformed address is
// no name), an IPv4 literal in dotted-quad form or an IPv6 literal in brackets, each with an
// optional ":port" of 1 to 65535, and any of these behind an upgrade scheme ("smtp://", see
// kit/net/starttls.h). A name in another script counts when libidn2 accepts it and its A-label
// form is such a name. The one rule for every way a host enters the list.
bool is_host(std::string_view cleaned);

// The form in which two host texts are compared: the name without regard to ASCII case, so
// "LOCALHOST" and "localhost" are one host (the port and the brackets stay as they are).
std::string host_key(std::string_view host);

// Where to connect for a host text: "name:port" and "[v6]:port" give that port, anything else
// the default port with the whole text as the name (brackets removed from an IPv6 literal). A
// host text with an upgrade scheme ("smtp://name:port") gives the scheme apart, and the
// scheme's own port when it names none.
struct Endpoint {
    std::string name;
    int port = 443;
    std::string scheme{};  // "smtp", ...; empty for none
};
Endpoint split_port(std::string_view host, int default_port = 443);

// The A-label form of a host name (IDNA 2008 with UTS #46 mapping, through libidn2), which is
// what resolution, SNI, the name check and the registration lookup use. An all-ASCII name is
// returned as it is. None, with libidn2's reason in `why`, for a name it does not accept.
std::optional<std::string> to_ascii(std::string_view name, std::string* why = nullptr);

// ---- names and addresses ---------------------------------------------------------------------

// Name resolution for the probe and the internal test: every address of a name as a literal, in the
// resolver's order, or the resolver's failure in `error`. Tests put several loopback addresses
// under one name.
struct Resolution {
    std::vector<std::string> addresses;
    std::string error;
};
using Resolver = std::function<Resolution(std::string_view name)>;
Resolution system_resolve(std::string_view name);

// true: some address of the host is private, loopback, link-local, reserved or multicast;
// false: all are public; none: the name does not resolve. Names are looked up as the probe
// looks them up; tests pass their own resolver.
std::optional<bool> is_internal(std::string_view host, const Resolver& resolve = system_resolve);

// The same test for one address literal; none when the text is not an IPv4 or IPv6 address.
std::optional<bool> is_internal_address(std::string_view literal);

// The bytes of an address literal (4 for IPv4, 16 for IPv6, a zone suffix allowed), parsed
// strictly: no leading-zero octets, no short forms; none for anything else.
std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view literal);

// ---- reachable from the tests ------------------------------------------------------------------

namespace detail {

// The internal test on the bytes of one address (4 or 16); none for any other length.
std::optional<bool> internal_bytes(const std::vector<std::uint8_t>& address);

}  // namespace detail

}  // namespace kit::net
