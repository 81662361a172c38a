#pragma once
// Hosts and the network: cleaning a typed host, telling internal machines from public ones,
// probing the TLS certificate a host presents, and a page fetch that follows redirects by hand
// and records every hop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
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
// kit/starttls.h). A name in another script counts when libidn2 accepts it and its A-label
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

// true: some address of the host is private, loopback, link-local, reserved or multicast;
// false: all are public; none: the name does not resolve.
std::optional<bool> is_internal(std::string_view host);

// ---- certificate probe -----------------------------------------------------------------------

// Name resolution for the probe: every address of a name as a literal, in the resolver's order,
// or the resolver's failure in `error`. Tests put several loopback addresses under one name.
struct Resolution {
    std::vector<std::string> addresses;
    std::string error;
};
using Resolver = std::function<Resolution(std::string_view name)>;
Resolution system_resolve(std::string_view name);

// The certificate among those the server sent (the verified chain where there is one) that runs
// out first, the leaf aside.
struct ChainEnd {
    std::string subject;  // as the details' subject: the common name, else RFC 4514
    std::chrono::sys_seconds not_after{};
};

// What one address of a name showed, when the addresses disagree.
struct AddressSight {
    std::string address;                // the literal
    bool answered = false;              // a connection was made
    std::optional<std::string> serial;  // none when no certificate was presented
    std::optional<std::chrono::sys_seconds> not_after;
    bool trusted = false;
    std::optional<std::string> error;  // why not trusted, why no certificate, why unreachable
};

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
    // Beyond the leaf: the first other certificate to run out (none when the server sent only
    // the leaf), every address when they disagree (empty when they agree), the stapled OCSP
    // verdict ("good", "revoked", "unknown"; none when nothing usable was stapled) and the
    // responder the leaf names.
    std::optional<ChainEnd> chain;
    std::vector<AddressSight> addresses;
    std::optional<std::string> ocsp;
    std::optional<std::string> ocsp_url;
    // The leaf, its issuer and what the server sent (DER), for asking the responder.
    std::string der;
    std::string issuer_der;
    std::vector<std::string> sent;
};

// The details of the leaf as a record, fields in the order above up to `trust_error`, dates as
// ISO 8601 with "+00:00".
Json to_json(const CertificateDetails& details);

// An instant as the records write it: ISO 8601 in UTC to the second, "2025-06-01T23:59:59+00:00".
std::string utc_text(std::chrono::sys_seconds t);

// How the probe reaches a host. The defaults are the system's.
struct ProbeOptions {
    Resolver resolve = system_resolve;
    std::size_t max_addresses = 8;
    // Once a stop is requested, a TLS handshake still waiting for its peer gives up within a
    // fraction of a second, failing as a time-out does.
    std::stop_token stop{};
};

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
//
// Every address the name resolves to (at most `max_addresses`) is probed, concurrently; only
// the ones that answer can disagree. When they present different certificates or verdicts, the
// details are those of the worst (expired, then untrusted, then the earliest end) and
// `addresses` lists them all. A name is sent and checked in its A-label form. When the
// inspecting handshake fails only for the security level or the protocol version, it is tried
// once more at security level 0 with TLS 1.0 allowed, so an old device's dates are read; it is
// then untrusted with the reason "legacy TLS only (TLS 1.0)".
CertificateDetails certificate(const std::string& host, int port = 443, double timeout = 10.0);
CertificateDetails certificate(const std::string& host, int port, double timeout,
                               const ProbeOptions& options);

// ---- revocation ------------------------------------------------------------------------------

inline constexpr double OCSP_TIMEOUT = 5.0;  // seconds for the whole responder query

// A responder's verdict on the leaf of `details`: "good", "revoked" or "unknown", or none with
// the reason in `error` (no responder, no answer, an answer whose signature does not verify).
struct OcspAnswer {
    std::optional<std::string> status;
    std::string error;
};

// Asks the responder the leaf names (`details.ocsp_url`) over HTTP, and verifies the answer's
// signature: by the issuer (`details.issuer_der`, which the caller knows to be verified) or a
// responder it delegated to.
OcspAnswer ocsp_query(const CertificateDetails& details, double timeout = OCSP_TIMEOUT);

// ---- page fetch ------------------------------------------------------------------------------

// The most of an answer's body that is kept, pages and registration answers alike: more makes the
// answer cut.
inline constexpr std::size_t MAX_BODY = 400000;

// The User-Agent of each kind of request. They differ on purpose: a page is fetched as one of the
// maker's tools, a registry is asked by the product by name.
// "Norvane-Tools/1.0 (+<maker's web address>)": the page fetch.
const std::string& tools_agent();
// "Norvane-Tidemark/1.0 (+<maker's web address>)": the RDAP lookup.
const std::string& tidemark_agent();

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

// ---- reachable from the tests ------------------------------------------------------------------

// The same test for one address literal; none when the text is not an IPv4 or IPv6 address.
std::optional<bool> _internal_address(std::string_view literal);

// The bytes of an address literal (4 for IPv4, 16 for IPv6, a zone suffix allowed), parsed
// strictly: no leading-zero octets, no short forms; none for anything else.
std::optional<std::vector<std::uint8_t>> _parse_address(std::string_view literal);

// The internal test on the bytes of one address (4 or 16); none for any other length.
std::optional<bool> _internal_bytes(const std::vector<std::uint8_t>& address);

// The verdict of a DER OCSP response on `leaf` (issued by `issuer`, its only anchor), the other
// certificates the server sent helping to find the responder's chain; none when the response is
// not usable.
OcspAnswer _ocsp_verdict(std::string_view response, std::string_view leaf, std::string_view issuer,
                         const std::vector<std::string>& sent);

// The decoding half of the probe: fills the certificate fields (subject to names) from the DER
// bytes of a leaf. Throws NetError on a certificate that cannot be decoded.
CertificateDetails _decode_leaf(std::string_view der);

// The chain end from what a server sent and the chain that verified (both DER, leaf first; the
// verified one empty when it did not verify). Throws NetError on a certificate that cannot be
// decoded.
std::optional<ChainEnd> _chain_end(const std::vector<std::string>& sent,
                                   const std::vector<std::string>& verified);

}  // namespace kit::net
