// The certificate probe: two TLS handshakes per host (one that reads the leaf whatever is wrong
// with it, one that only judges it); the leaf they show is decoded by kit/net/x509.h.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "kit/net/gate.h"
#include "kit/net/host.h"
#include "kit/net/probe.h"
#include "kit/net/socket.h"
#include "kit/net/starttls.h"
#include "kit/net/tls.h"
#include "kit/net/x509.h"
#include "kit/platform/net/trust.h"

namespace kit::net {
namespace {

using tls::Owned;

// ---- contexts --------------------------------------------------------------------------------

using tls::openssl_error;

// The inspecting connection judges nothing: skip OpenSSL's chain building altogether, which it
// would otherwise run (and discard) on every handshake.
int accept_any_chain(X509_STORE_CTX*, void*) {
    return 1;
}

struct Contexts {
    Owned<SSL_CTX> inspect;
    Owned<SSL_CTX> verify;
};

Owned<SSL_CTX> new_client_ctx() {
    Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        throw NetError("could not set up TLS: " + openssl_error("out of memory"));
    }
    // Every probe is a fresh look at the server: nothing is resumed, so nothing is cached.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    return ctx;
}

// OpenSSL decodes a certificate's extensions into a cache inside the certificate the first time
// a verification needs them, and two threads that get there at once both write that cache while
// a third may read it (a known race in OpenSSL's ossl_x509v3_cache_extensions). The certificates
// of the shared trust store are therefore decoded here, while the context is still this thread's
// alone; verifications then only read them.
void settle(X509_STORE* store) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            X509_check_purpose(x, -1, 0);
        }
    }
}

// Built once per process: loading the trust store costs far more than a handshake. Shared by
// every probe on every thread: nothing changes either context once it is made (all per
// connection settings go on the SSL object), and OpenSSL makes SSL objects from one context,
// and reads its trust store, on many threads at once. The error queue is per thread.
const Contexts& contexts() {
    static const Contexts c = [] {
        Contexts made{new_client_ctx(), new_client_ctx()};
        SSL_CTX_set_verify(made.inspect.get(), SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_cert_verify_callback(made.inspect.get(), accept_any_chain, nullptr);
        if (!platform::use_system_trust(made.verify.get())) {
            throw NetError("could not set up TLS verification: " +
                           openssl_error("the trust store could not be loaded"));
        }
        settle(SSL_CTX_get_cert_store(made.verify.get()));
        return made;
    }();
    return c;
}

}  // namespace

namespace tls {

std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace tls

namespace {

// ---- a BIO over our socket -------------------------------------------------------------------

// How long a read that may be told to stop waits at a time before it looks whether it was.
constexpr std::chrono::milliseconds STOP_SLICE{200};

// What the socket saw, so a failed handshake can say why in the platform's words. Every read
// and write is bounded by the time-out and, together, by the connection's deadline: a peer that
// trickles a byte now and then never lets a single read time out.
struct Channel {
    sock::Native fd = sock::INVALID;
    int error = 0;
    bool timed_out = false;
    bool eof = false;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    double timeout = 0;  // seconds each read and write may wait, as set on the socket
    // A stop that may come (a pass told to stop): a read then waits for data in short slices, so
    // a silent peer is given up within one of them once it comes, as if it had timed out.
    std::stop_token stop;

    // False once the deadline has passed or a stop has come; otherwise the socket waits no longer
    // than what is left.
    bool within_deadline() {
        if (stop.stop_requested()) {
            return give_up();
        }
        const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        if (left.count() <= 0) {
            timed_out = true;
            error = sock::TIMED_OUT;
            return false;
        }
        if (left.count() < timeout) {
            timeout = left.count();
            sock::set_timeout(fd, timeout);
        }
        return true;
    }
    // When a stop may come: waits until there is something to read (true), or fails as a
    // timed-out read once the time-out has passed or the stop has come.
    bool readable() {
        if (!stop.stop_possible()) {
            return true;  // the read itself waits, bounded by the socket's time-out
        }
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(timeout));
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (stop.stop_requested() || now >= until) {
                return give_up();
            }
            const auto ms =
                std::min(STOP_SLICE, std::chrono::ceil<std::chrono::milliseconds>(until - now));
            int code = 0;
            if (sock::wait_readable(fd, static_cast<int>(ms.count()), code) != 0) {
                return true;  // data, a close or an error: the read says which
            }
        }
    }
    bool give_up() {
        timed_out = true;
        error = sock::TIMED_OUT;
        return false;
    }
};

int channel_write(BIO* bio, const char* data, int length) {
    auto* ch = static_cast<Channel*>(BIO_get_data(bio));
    if (!ch->within_deadline()) {
        return -1;
    }
    int code = 0;
    const auto n = sock::send_some(ch->fd, data, static_cast<std::size_t>(length), code);
    if (n >= 0) {
        return static_cast<int>(n);
    }
    ch->error = code;
    ch->timed_out = sock::timed_out(code);
    return -1;
}

int channel_read(BIO* bio, char* data, int length) {
    auto* ch = static_cast<Channel*>(BIO_get_data(bio));
    if (!ch->within_deadline() || !ch->readable()) {
        return -1;
    }
    int code = 0;
    const auto n = sock::receive_some(ch->fd, data, static_cast<std::size_t>(length), code);
    if (n > 0) {
        return static_cast<int>(n);
    }
    if (n == 0) {
        ch->eof = true;
        return 0;
    }
    ch->error = code;
    ch->timed_out = sock::timed_out(code);
    return -1;
}

long channel_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<Channel*>(BIO_get_data(bio))->eof ? 1 : 0;
        default:
            return 0;
    }
}

int channel_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* channel_method() {
    static const BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tidemark socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, channel_write);
            BIO_meth_set_read(m, channel_read);
            BIO_meth_set_ctrl(m, channel_ctrl);
            BIO_meth_set_create(m, channel_create);
        }
        return m;
    }();
    return method;
}

// ---- one connection --------------------------------------------------------------------------

struct Target {
    std::string name;                 // what to resolve and connect to
    bool literal = false;             // an IPv4 or IPv6 address: no SNI, checked against IP entries
    std::string check_name;           // the name or address the certificate must match
    Upgrade upgrade = Upgrade::none;  // what to speak before TLS
};

Target target_of(const std::string& host, int port) {
    Target t;
    const auto scheme = scheme_of(host);
    t.upgrade = upgrade_for(upgrade_of_scheme(scheme), port);
    t.name = scheme.empty() ? host : host.substr(scheme.size() + 3);
    if (t.name.size() >= 2 && t.name.front() == '[' && t.name.back() == ']') {
        t.name = t.name.substr(1, t.name.size() - 2);
    }
    t.literal = address_bytes(t.name).has_value();
    if (!t.literal) {
        std::string why;
        auto ascii = to_ascii(t.name, &why);
        if (!ascii) {
            throw NetError("the name cannot be looked up: " + why);
        }
        t.name = std::move(*ascii);
    }
    const auto zone = t.name.find('%');
    t.check_name = t.name.substr(0, zone);
    // "example.com." names the same host; SNI and the name check want it without the dot.
    if (!t.literal && t.check_name.size() > 1 && t.check_name.back() == '.') {
        t.check_name.pop_back();
    }
    return t;
}

// What one handshake asks for beyond the context's settings.
struct Handshake {
    bool verify = false;     // judge the chain and the name
    bool staple = false;     // ask for the server's OCSP response
    bool legacy = false;     // security level 0 and TLS 1.0 allowed: an old device's dates
    std::stop_token stop{};  // ProbeOptions::stop
};

struct Connection {
    sock::Socket socket;
    std::unique_ptr<Channel> channel = std::make_unique<Channel>();
    Owned<SSL> ssl;
    bool connected = false;
    bool ok = false;
    bool verify_failed = false;
    // It failed on the way (refused, reset, timed out, cut off, or turned away before TLS), not
    // for anything TLS judged: another connection may well get through.
    bool network = false;
    int reason = 0;  // OpenSSL's reason code when the handshake failed inside TLS
    std::string error;
};

std::string handshake_error(Connection& c, int rc) {
    const int kind = SSL_get_error(c.ssl.get(), rc);
    c.network = true;
    if (c.channel->timed_out) {
        return "TLS handshake timed out";
    }
    if (kind == SSL_ERROR_SSL) {
        c.reason = ERR_GET_REASON(ERR_peek_error());
        c.network = c.reason == SSL_R_UNEXPECTED_EOF_WHILE_READING;
        return "TLS handshake failed: " + openssl_error("unknown error");
    }
    ERR_clear_error();
    if (c.channel->error != 0) {
        return sock::error_text(c.channel->error);
    }
    return "the server closed the connection during the TLS handshake";
}

// Old appliances speak TLS 1.0 or 1.1 with SHA-1 signatures, short keys or no secure
// renegotiation: OpenSSL 3 refuses all of these at its default security level.
void allow_legacy(SSL* ssl) {
    SSL_set_cipher_list(ssl, "ALL:@SECLEVEL=0");
    SSL_set_security_level(ssl, 0);
    SSL_set_min_proto_version(ssl, TLS1_VERSION);
    SSL_set_options(ssl, SSL_OP_LEGACY_SERVER_CONNECT);
}

Connection open(SSL_CTX* ctx, const Target& t, const std::vector<sock::Address>& addresses,
                double timeout, const Handshake& how) {
    Connection c;
    c.channel->deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout * CONNECTION_DEADLINE));
    c.socket = sock::connect_any(addresses, timeout, c.error, c.channel->deadline);
    if (!c.socket) {
        c.network = true;
        return c;
    }
    c.connected = true;
    // Mail, directory and database servers speak their own protocol until asked for TLS; the
    // exchange shares the connection's deadline with the handshake. One that turns this
    // connection away ("421 too many connections") has judged nothing.
    if (!starttls(t.upgrade, c.socket.native(), t.check_name, timeout, c.channel->deadline,
                  c.error)) {
        c.network = true;
        return c;
    }
    c.channel->fd = c.socket.native();
    c.channel->timeout = timeout;
    c.channel->stop = how.stop;
    c.ssl.reset(SSL_new(ctx));
    BIO* bio = c.ssl ? BIO_new(channel_method()) : nullptr;
    if (bio == nullptr) {
        c.error = "could not start a TLS connection: " + openssl_error("out of memory");
        return c;
    }
    BIO_set_data(bio, c.channel.get());
    SSL_set_bio(c.ssl.get(), bio, bio);
    // SSL_set_tlsext_host_name written out (the macro casts the C way); OpenSSL copies the name.
    if (!t.literal && SSL_ctrl(c.ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                               const_cast<char*>(t.check_name.c_str())) != 1) {
        c.error = "the host name cannot be sent to the server: " + openssl_error("too long");
        return c;
    }
    if (how.verify) {
        // Never the common name for an address: X509_check_ip looks at the IP entries only.
        const int set = t.literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl.get()),
                                                                  t.check_name.c_str())
                                  : SSL_set1_host(c.ssl.get(), t.check_name.c_str());
        if (set != 1) {
            c.error = "the host name cannot be checked: " + openssl_error("invalid name");
            return c;
        }
    }
    if (how.staple) {
        SSL_set_tlsext_status_type(c.ssl.get(), TLSEXT_STATUSTYPE_ocsp);
    }
    if (how.legacy) {
        allow_legacy(c.ssl.get());
    }
    ERR_clear_error();
    const int rc = SSL_connect(c.ssl.get());
    if (rc == 1) {
        c.ok = true;
        return c;
    }
    const long verdict = SSL_get_verify_result(c.ssl.get());
    if (how.verify && verdict != X509_V_OK) {
        c.verify_failed = true;
        c.error = X509_verify_cert_error_string(verdict);
        ERR_clear_error();
    } else {
        c.error = handshake_error(c, rc);
    }
    return c;
}

// A handshake that OpenSSL refused for the security level or the protocol version alone, which
// the legacy settings may get through.
bool legacy_may_help(const Connection& c) {
    switch (c.reason) {
        case SSL_R_LEGACY_SIGALG_DISALLOWED_OR_UNSUPPORTED:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        case SSL_R_NO_CIPHERS_AVAILABLE:
        case SSL_R_DH_KEY_TOO_SMALL:
        case SSL_R_EE_KEY_TOO_SMALL:
        case SSL_R_CA_KEY_TOO_SMALL:
        case SSL_R_CA_MD_TOO_WEAK:
        case SSL_R_UNSAFE_LEGACY_RENEGOTIATION_DISABLED:
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
            return true;
        default:
            return false;
    }
}

// "TLSv1" as people write it: "TLS 1.0".
std::string version_words(std::string_view openssl_name) {
    if (openssl_name == "TLSv1") {
        return "TLS 1.0";
    }
    if (openssl_name.starts_with("TLSv")) {
        return "TLS " + std::string(openssl_name.substr(4));
    }
    if (openssl_name == "SSLv3") {
        return "SSL 3.0";
    }
    return std::string(openssl_name);
}

std::string iso_utc(std::chrono::sys_seconds t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    std::array<char, 40> buf{};
    std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02d:%02d:%02d+00:00",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf.data();
}

// ---- what the server sent -------------------------------------------------------------------

struct Presented {
    Owned<X509> leaf;
    Owned<STACK_OF(X509)> sent;      // leaf included, as the server sent them
    Owned<STACK_OF(X509)> verified;  // leaf to trust anchor; none unless the chain verified
    std::string staple;              // the stapled OCSP response, DER
    std::string protocol;
    std::optional<std::string> cipher;
    std::optional<int> cipher_bits;
};

Owned<STACK_OF(X509)> copy_of(STACK_OF(X509) * list) {
    return Owned<STACK_OF(X509)>(list != nullptr ? X509_chain_up_ref(list) : nullptr);
}

// On a client, the peer chain holds the leaf too, and it is kept even when verification
// refused the handshake: the certificate that was judged.
Presented presented(const Connection& c) {
    Presented p;
    SSL* ssl = c.ssl.get();
    if (ssl == nullptr) {
        return p;
    }
    p.sent = copy_of(SSL_get_peer_cert_chain(ssl));
    if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
        X509_up_ref(leaf);
        p.leaf.reset(leaf);
    } else if (p.sent && sk_X509_num(p.sent.get()) > 0) {
        X509* first = sk_X509_value(p.sent.get(), 0);
        X509_up_ref(first);
        p.leaf.reset(first);
    }
    if (c.ok) {
        p.verified = copy_of(SSL_get0_verified_chain(ssl));
    }
    const unsigned char* staple = nullptr;
    const long n = SSL_get_tlsext_status_ocsp_resp(ssl, &staple);
    if (n > 0 && staple != nullptr) {
        p.staple.assign(reinterpret_cast<const char*>(staple), static_cast<size_t>(n));
    }
    p.protocol = SSL_get_version(ssl);
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
        p.cipher = SSL_CIPHER_get_name(cipher);
        p.cipher_bits = SSL_CIPHER_get_bits(cipher, nullptr);
    }
    return p;
}

// The certificate that issued the leaf: the next one of a verified chain, else one the server
// sent whose key signed it.
const X509* issuer_of(const Presented& p) {
    if (p.verified && sk_X509_num(p.verified.get()) > 1) {
        return sk_X509_value(p.verified.get(), 1);
    }
    for (int i = 1; p.sent && i < sk_X509_num(p.sent.get()); ++i) {
        X509* candidate = sk_X509_value(p.sent.get(), i);
        if (X509_check_issued(candidate, p.leaf.get()) == X509_V_OK) {
            return candidate;
        }
    }
    return nullptr;
}

std::optional<ChainEnd> chain_end(const Presented& p) {
    return x509::chain_end(p.sent.get(), p.verified.get());
}

// ---- one address ------------------------------------------------------------------------------

// What one address showed: the details of its certificate, or why it showed none.
struct Sight {
    std::string address;
    bool answered = false;  // a connection was made
    std::optional<std::string> failure;
    CertificateDetails details;
    Owned<X509> leaf;
};

// The inspecting connection, once more with the legacy settings when OpenSSL refused the
// server only for its age. Sets `legacy` when that was needed.
Connection inspect(const Contexts& ctx, const Target& t, const std::vector<sock::Address>& at,
                   double timeout, const std::stop_token& stop, bool& legacy) {
    Connection first = open(ctx.inspect.get(), t, at, timeout, {.staple = true, .stop = stop});
    if (first.ok || !legacy_may_help(first)) {
        return first;
    }
    Connection again =
        open(ctx.inspect.get(), t, at, timeout, {.staple = true, .legacy = true, .stop = stop});
    if (!again.ok) {
        return first;  // the first refusal says more than the second
    }
    legacy = true;
    return again;
}

// The judging connection, once more after a pause when the first failed on the network; a stop
// ends the pause at once, and the first failure stands.
Connection judge_once_more(const Contexts& ctx, const Target& t,
                           const std::vector<sock::Address>& at, double timeout,
                           const ProbeOptions& options) {
    Connection first =
        open(ctx.verify.get(), t, at, timeout, {.verify = true, .stop = options.stop});
    if (first.ok || !first.network) {
        return first;
    }
    std::mutex mutex;
    std::condition_variable_any pause;
    std::unique_lock lock(mutex);
    pause.wait_for(lock, options.stop, options.judge_again_after, [] { return false; });
    if (options.stop.stop_requested()) {
        return first;
    }
    return open(ctx.verify.get(), t, at, timeout, {.verify = true, .stop = options.stop});
}

// The details of what a connection saw.
CertificateDetails describe(const Presented& p) {
    CertificateDetails d = x509::decode(p.leaf.get());
    d.protocol = p.protocol;
    d.cipher = p.cipher;
    d.cipher_bits = p.cipher_bits;
    d.chain = chain_end(p);
    d.ocsp_url = x509::responder_of(p.leaf.get());
    d.der = x509::der_of(p.leaf.get());
    const X509* issuer = issuer_of(p);
    d.issuer_der = issuer != nullptr ? x509::der_of(issuer) : std::string();
    for (int i = 1; p.sent && i < sk_X509_num(p.sent.get()); ++i) {
        d.sent.push_back(x509::der_of(sk_X509_value(p.sent.get(), i)));
    }
    return d;
}

Sight look(const Contexts& ctx, const Target& t, const sock::Address& address, double timeout,
           const ProbeOptions& options) {
    const std::stop_token& stop = options.stop;
    Sight s;
    s.address = sock::literal_of(address);
    const std::vector<sock::Address> at{address};
    try {
        bool legacy = false;
        Presented shown;
        {
            Connection first = inspect(ctx, t, at, timeout, stop, legacy);
            s.answered = first.connected;
            if (!first.ok) {
                s.failure = first.error;
                return s;
            }
            shown = presented(first);
            if (!shown.leaf) {
                s.failure = "the server presented no certificate";
                return s;
            }
        }  // closed before the second connection opens

        const Connection second = judge_once_more(ctx, t, at, timeout, options);
        Presented judged = presented(second);
        // The details follow the verdict: a balancer that handed the second connection to
        // another backend shows that backend's certificate (and no staple of its own).
        const bool same = !judged.leaf || X509_cmp(judged.leaf.get(), shown.leaf.get()) == 0;
        if (!same) {
            judged.staple.clear();
        }
        const Presented& p = same ? shown : judged;
        if (same && judged.verified) {
            shown.verified = std::move(judged.verified);
        }
        s.details = describe(p);
        s.details.trusted = second.ok;
        if (!second.ok) {
            s.details.judged = legacy || !second.network;
            if (legacy) {
                s.details.trust_error = "legacy TLS only (" + version_words(p.protocol) + ")";
            } else if (s.details.judged) {
                s.details.trust_error = second.error;
            } else {
                s.details.trust_error = "trust could not be judged: " + second.error;
            }
        }
        // Only a verified chain vouches for the issuer whose word on revocation counts.
        if (const X509* issuer = issuer_of(p);
            second.ok && !p.staple.empty() && issuer != nullptr) {
            s.details.ocsp =
                tls::ocsp_verdict(p.staple, p.leaf.get(), const_cast<X509*>(issuer), p.sent.get())
                    .status;
        }
        if (s.details.ocsp == "revoked") {
            s.details.trusted = false;
            s.details.trust_error = "certificate revoked";
        }
        X509_up_ref(p.leaf.get());
        s.leaf.reset(p.leaf.get());
    } catch (const std::exception& e) {
        s.failure = e.what();
    }
    return s;
}

// ---- every address ------------------------------------------------------------------------

std::vector<sock::Address> addresses_of(const Target& t, int port, const ProbeOptions& options) {
    std::vector<sock::Address> out;
    if (t.literal) {
        sock::Address a;
        if (!sock::numeric(t.name, port, a)) {
            throw NetError("the address cannot be used: " + t.name);
        }
        out.push_back(a);
        return out;
    }
    if (t.name.find('\0') != std::string::npos) {
        throw NetError("the name holds a NUL character");
    }
    const Resolution found = options.resolve(t.name);
    std::vector<std::string> seen;
    for (const auto& literal : found.addresses) {
        if (out.size() >= std::max<std::size_t>(options.max_addresses, 1)) {
            break;
        }
        sock::Address a;
        if (std::find(seen.begin(), seen.end(), literal) == seen.end() &&
            sock::numeric(literal, port, a)) {
            seen.push_back(literal);
            out.push_back(a);
        }
    }
    if (out.empty()) {
        throw NetError(found.error.empty() ? "the name has no address" : found.error);
    }
    return out;
}

// A turn at the gate on every address of the host, held while it is probed. Where the gate is
// full, a thread that would rather run another host meanwhile is told so (AddressBusy); any other
// waits, as long as one connection may take, and then fails as that connection would have.
AddressGate::Turn turn_at(const std::vector<sock::Address>& addresses, int port, double timeout,
                          const ProbeOptions& options) {
    std::vector<std::string> keys;
    keys.reserve(addresses.size());
    for (const auto& a : addresses) {
        keys.push_back(gate_key(sock::literal_of(a), port));
    }
    auto& gate = address_gate();
    if (auto turn = gate.try_enter(keys)) {
        return std::move(*turn);
    }
    if (defers_when_busy()) {
        throw AddressBusy{std::move(keys)};
    }
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(timeout * CONNECTION_DEADLINE));
    if (auto turn = gate.enter(keys, until, options.stop)) {
        return std::move(*turn);
    }
    throw NetError("connection timed out");
}

bool same_certificate(const Sight& a, const Sight& b) {
    return X509_NAME_cmp(X509_get_issuer_name(a.leaf.get()), X509_get_issuer_name(b.leaf.get())) ==
               0 &&
           ASN1_INTEGER_cmp(X509_get0_serialNumber(a.leaf.get()),
                            X509_get0_serialNumber(b.leaf.get())) == 0 &&
           (a.details.trusted == b.details.trusted || !a.details.judged || !b.details.judged);
}

AddressSight sight_of(const Sight& s) {
    AddressSight out;
    out.address = s.address;
    out.answered = s.answered;
    if (s.leaf) {
        out.serial = s.details.serial;
        out.not_after = s.details.not_after;
        out.trusted = s.details.trusted;
        out.error = s.details.trust_error;
        out.judged = s.details.judged;
    } else {
        out.error = s.failure;
    }
    return out;
}

// One verdict from every address. With none presenting a certificate, the probe fails with the
// first answering address's reason, else the last unreachable one's (as connecting in turn
// would). Addresses that could not be reached judge nothing; the others must agree, or the
// worst stands for them all: expired, then untrusted, then the one that runs out first.
CertificateDetails judge(std::vector<Sight>& sights) {
    const Sight* worst = nullptr;
    const Sight* first_failure = nullptr;
    bool differ = false;
    const auto now = std::chrono::system_clock::now();
    // An address whose verdict could not be had is not worse for it, and one that was judged
    // speaks for the certificate before one that was not.
    const auto rank = [&](const Sight& s) {
        return std::make_tuple(s.details.not_after >= now, s.details.trusted || !s.details.judged,
                               s.details.not_after, !s.details.judged);
    };
    for (const auto& s : sights) {
        if (!s.answered) {
            continue;
        }
        if (!s.leaf) {
            first_failure = first_failure != nullptr ? first_failure : &s;
            continue;
        }
        if (worst != nullptr && !same_certificate(*worst, s)) {
            differ = true;
        }
        if (worst == nullptr || rank(s) < rank(*worst)) {
            worst = &s;
        }
    }
    if (worst == nullptr) {
        throw NetError(first_failure != nullptr ? *first_failure->failure
                                                : sights.back().failure.value_or("no address"));
    }
    differ = differ || first_failure != nullptr;
    CertificateDetails d = worst->details;
    if (differ) {
        for (const auto& s : sights) {
            d.addresses.push_back(sight_of(s));
        }
    }
    return d;
}

}  // namespace

std::string utc_text(std::chrono::sys_seconds t) {
    return iso_utc(t);
}

Json to_json(const CertificateDetails& d) {
    Json j = Json::object();
    j["host"] = d.host;
    j["port"] = d.port;
    j["protocol"] = d.protocol;
    j["cipher"] = or_null(d.cipher);
    j["cipher_bits"] = or_null(d.cipher_bits);
    j["subject"] = d.subject;
    j["issuer"] = d.issuer;
    j["not_before"] = iso_utc(d.not_before);
    j["not_after"] = iso_utc(d.not_after);
    j["serial"] = d.serial;
    j["signature"] = or_null(d.signature);
    j["key"] = d.key;
    j["key_bits"] = or_null(d.key_bits);
    j["key_type"] = d.key_type;
    j["names"] = d.names;
    j["trusted"] = d.judged ? Json(d.trusted) : Json(nullptr);
    j["trust_error"] = or_null(d.trust_error);
    return j;
}

CertificateDetails certificate(const std::string& host, int port, double timeout) {
    return certificate(host, port, timeout, ProbeOptions{});
}

CertificateDetails certificate(const std::string& host, int port, double timeout,
                               const ProbeOptions& options) {
    // A time-out that is not a sensible number of seconds (NaN, infinite, negative, huge)
    // would become no time-out at all in the conversions below: hold it to a millisecond to a
    // day, NaN counting as the shortest.
    timeout = std::clamp(std::isnan(timeout) ? 0.0 : timeout, 0.001, 86400.0);
    if (host.empty()) {
        throw NetError("no host to connect to");
    }
    const Target t = target_of(host, port);
    if (t.name.empty()) {
        throw NetError("no host to connect to");
    }
    if (port < 1 || port > 65535) {
        throw NetError("invalid port " + std::to_string(port));
    }
    const auto& ctx = contexts();
    const auto addresses = addresses_of(t, port, options);
    const AddressGate::Turn turn = turn_at(addresses, port, timeout, options);

    std::vector<Sight> sights(addresses.size());
    {
        // The first address on this thread, the others beside it: one slow address costs no
        // more than one address's time-outs.
        std::vector<std::jthread> others;
        for (std::size_t i = 1; i < addresses.size(); ++i) {
            others.emplace_back(
                [&, i] { sights[i] = look(ctx, t, addresses[i], timeout, options); });
        }
        sights[0] = look(ctx, t, addresses[0], timeout, options);
    }
    CertificateDetails d = judge(sights);
    d.host = host;
    d.port = port;
    return d;
}

}  // namespace kit::net
