#pragma once
// Hosts and the network: cleaning a typed host, telling internal machines from public ones,
// probing the TLS certificate a host presents, and a page fetch that follows redirects by hand
// and records every hop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.h"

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
// probe upgrades to TLS ("smtp://", see kit/starttls.h) stays in front: it says what to speak.
std::string clean_host(std::optional<std::string_view> raw);

// Whether cleaned host text names a host one can add to a watch list: a host name (ASCII
// letters, digits, hyphens, underscores and dots, in labels of 1 to 63 characters, at most 253
// in all, one trailing dot allowed, the last label not all digits, so a malformed address is
// no name), an IPv4 literal in dotted-quad form or an IPv6 literal in brackets, each with an
// optional ":port" of 1 to 65535, and any of these behind an upgrade scheme ("smtp://", see
// kit/starttls.h). The one rule for every way a host enters the list.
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

// true: some address of the host is private, loopback, link-local, reserved or multicast;
// false: all are public; none: the name does not resolve.
std::optional<bool> is_internal(std::string_view host);

// The same test for one address literal; none when the text is not an IPv4 or IPv6 address.
std::optional<bool> _internal_address(std::string_view literal);

// The bytes of an address literal (4 for IPv4, 16 for IPv6, a zone suffix allowed), parsed
// strictly: no leading-zero octets, no short forms; none for anything else.
std::optional<std::vector<std::uint8_t>> _parse_address(std::string_view literal);

// The internal test on the bytes of one address (4 or 16); none for any other length.
std::optional<bool> _internal_bytes(const std::vector<std::uint8_t>& address);

// ---- certificate probe -----------------------------------------------------------------------

struct CertificateDetails {
    std::string host;
    int port = 443;
    std::string protocol;
    std::optional<std::string> cipher;
    std::optional<int> cipher_bits;
    std::string subject;
    std::string issuer;
    std::chrono::sys_seconds not_before{};
    std::chrono::sys_seconds not_after{};
    std::string serial;
    std::optional<std::string> signature;
    std::string key;
    std::optional<int> key_bits;
    std::string key_type;
    std::vector<std::string> names;
    bool trusted = false;
    std::optional<std::string> trust_error;
};

// The details as a record, fields in the order above, dates as ISO 8601 with "+00:00".
Json to_json(const CertificateDetails& details);

// How many time-outs one of the probe's connections may take in all, from its first connection
// attempt to the end of its handshake, so a peer that trickles its handshake a byte at a time
// cannot hold a pass for hours. It fails as a stalled read does: "TLS handshake timed out".
inline constexpr double CONNECTION_DEADLINE = 3.0;

// Two connections: the first reads the leaf without judging it, the second only judges it
// against the system trust store and the host name. The time-out (seconds) bounds each
// connection attempt and each read and write, and CONNECTION_DEADLINE of them each connection.
// Both connections first speak the protocol upgrade that the host's scheme
// ("smtp://mail.example.com") or else the port names (kit/starttls.h), inside that deadline.
// Throws NetError when the first connection or the decoding fails; a failure of the second only
// marks the certificate untrusted.
CertificateDetails certificate(const std::string& host, int port = 443, double timeout = 10.0);

// The decoding half of the probe: fills the certificate fields (subject to names) from the DER
// bytes of a leaf. Throws NetError on a certificate that cannot be decoded.
CertificateDetails _decode_leaf(std::string_view der);

// ---- page fetch ------------------------------------------------------------------------------

inline constexpr std::size_t MAX_BODY = 400000;

// "Norvane-Tools/1.0 (+<maker's web address>)"
const std::string& UA();

struct Response {
    std::string url;
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names, last value wins
    std::vector<std::pair<std::string, std::string>> raw_headers;
    std::string body;
    std::vector<std::string> chain;

    std::optional<std::string> header(std::string_view name) const;
};

// Thrown by fetch for every failure; no HTTP status is a failure.
class ConnectionError : public NetError {
  public:
    using NetError::NetError;
};

Response fetch(const std::string& url, double timeout = 12.0, int max_redirects = 4,
               const std::string& method = "GET", bool verify = false);

}  // namespace kit::net
