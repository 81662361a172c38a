#pragma once
// The certificate probe: the TLS certificate a host presents, read on one connection and judged
// on another, on every address of its name, with the chain's first end and the stapled OCSP
// verdict.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/json.h"
#include "kit/net/host.h"

namespace kit::net {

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
    bool judged = true;                // as CertificateDetails::judged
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
    // False when the judging connection failed on the network (reset, time-out, refused) twice:
    // `trusted` then says nothing, and `trust_error` is "trust could not be judged: REASON".
    bool judged = true;
};

// The details of the leaf as a record, fields in the order above up to `trust_error`, dates as
// ISO 8601 with "+00:00"; `trusted` is null when the certificate was not judged.
Json to_json(const CertificateDetails& details);

// An instant as the records write it: ISO 8601 in UTC to the second, "2025-06-01T23:59:59+00:00".
std::string utc_text(std::chrono::sys_seconds t);

// The SHA-256 of a certificate's DER bytes in lower-case hex without colons, as the records
// keep it to know the same certificate again; empty for no bytes.
std::string fingerprint(std::string_view der);

// How the probe reaches a host. The defaults are the system's.
struct ProbeOptions {
    Resolver resolve = system_resolve;
    std::size_t max_addresses = 8;
    // Once a stop is requested, a TLS handshake still waiting for its peer gives up within a
    // fraction of a second, failing as a time-out does.
    std::stop_token stop{};
    // How long a judging connection that failed on the network waits before its one retry: a
    // server that limits connections per client, or a busy backend, often takes the next one.
    std::chrono::milliseconds judge_again_after{1000};
};

// How many time-outs one of the probe's connections may take in all, from its first connection
// attempt to the end of its handshake, so a peer that trickles its handshake a byte at a time
// cannot hold a pass for hours. It fails as a stalled read does: "TLS handshake timed out".
inline constexpr double CONNECTION_DEADLINE = 3.0;

// Two connections: the first reads the leaf without judging it, the second only judges it
// against the system trust store and the host name. The time-out (seconds) bounds each
// connection attempt and each read and write, and CONNECTION_DEADLINE of them each connection.
// Both connections first speak the protocol upgrade that the host's scheme
// ("smtp://mail.example.com") or else the port names (kit/net/starttls.h), inside that deadline.
// Throws NetError when the first connection or the decoding fails. Only a verification failure of
// the second (chain, name, validity; or revocation) marks the certificate untrusted; one that
// fails on the network is tried once more after `judge_again_after`, and failing again leaves the
// certificate not judged.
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

// The certificate of a file that runs out first: a PEM file of one or many (a bundle), or one
// in DER. Its fields are decoded as the probe decodes a leaf, with `der` set; nothing is judged
// (`trusted` false, `judged` true, no chain). Throws NetError when the bytes hold no certificate
// or one that cannot be decoded.
CertificateDetails certificate_from_file(std::string_view bytes);

// ---- reachable from the tests ------------------------------------------------------------------

namespace detail {

// The decoding half of the probe: fills the certificate fields (subject to names) from the DER
// bytes of a leaf. Throws NetError on a certificate that cannot be decoded.
CertificateDetails decode_leaf(std::string_view der);

// The chain end from what a server sent and the chain that verified (both DER, leaf first; the
// verified one empty when it did not verify). Throws NetError on a certificate that cannot be
// decoded.
std::optional<ChainEnd> chain_end(const std::vector<std::string>& sent,
                                  const std::vector<std::string>& verified);

}  // namespace detail

}  // namespace kit::net
