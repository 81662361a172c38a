// The certificate probe: two TLS handshakes per host (one that reads the leaf whatever is wrong
// with it, one that only judges it) and a pure decoding of the leaf into certificate details.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "kit/net.h"
#include "kit/platform/trust.h"
#include "kit/socket.h"
#include "kit/starttls.h"

#ifndef _WIN32
#include <cerrno>
#endif

namespace kit::net {
namespace {

struct Free {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(char* p) const { OPENSSL_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// ---- contexts --------------------------------------------------------------------------------

std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? std::string(reason) : std::string(fallback);
}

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
        return made;
    }();
    return c;
}

// ---- a BIO over our socket -------------------------------------------------------------------

#ifdef _WIN32
using IoLength = int;
constexpr int SEND_FLAGS = 0;
constexpr int TIMED_OUT = WSAETIMEDOUT;
bool is_timeout(int code) {
    return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK;
}
bool is_interrupt(int code) {
    return code == WSAEINTR;
}
#else
using IoLength = size_t;
// A peer that closes while we write must give an error, never SIGPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int TIMED_OUT = ETIMEDOUT;
bool is_timeout(int code) {
    return code == EAGAIN || code == EWOULDBLOCK;
}
bool is_interrupt(int code) {
    return code == EINTR;
}
#endif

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

    // False once the deadline has passed; otherwise the socket waits no longer than what is left.
    bool within_deadline() {
        const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
        if (left.count() <= 0) {
            timed_out = true;
            error = TIMED_OUT;
            return false;
        }
        if (left.count() < timeout) {
            timeout = left.count();
            sock::set_timeout(fd, timeout);
        }
        return true;
    }
};

int channel_write(BIO* bio, const char* data, int length) {
    auto* ch = static_cast<Channel*>(BIO_get_data(bio));
    for (;;) {
        if (!ch->within_deadline()) {
            return -1;
        }
        const auto n = ::send(ch->fd, data, static_cast<IoLength>(length), SEND_FLAGS);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        const int code = sock::last_error();
        if (!is_interrupt(code)) {
            ch->error = code;
            ch->timed_out = is_timeout(code);
            return -1;
        }
    }
}

int channel_read(BIO* bio, char* data, int length) {
    auto* ch = static_cast<Channel*>(BIO_get_data(bio));
    for (;;) {
        if (!ch->within_deadline()) {
            return -1;
        }
        const auto n = ::recv(ch->fd, data, static_cast<IoLength>(length), 0);
        if (n > 0) {
            return static_cast<int>(n);
        }
        if (n == 0) {
            ch->eof = true;
            return 0;
        }
        const int code = sock::last_error();
        if (!is_interrupt(code)) {
            ch->error = code;
            ch->timed_out = is_timeout(code);
            return -1;
        }
    }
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
    const auto zone = t.name.find('%');
    t.check_name = t.name.substr(0, zone);
    t.literal = _parse_address(t.name).has_value();
    // "example.com." names the same host; SNI and the name check want it without the dot.
    if (!t.literal && t.check_name.size() > 1 && t.check_name.back() == '.') {
        t.check_name.pop_back();
    }
    return t;
}

struct Connection {
    sock::Socket socket;
    std::unique_ptr<Channel> channel = std::make_unique<Channel>();
    Owned<SSL> ssl;
    bool ok = false;
    bool verify_failed = false;
    std::string error;
};

std::string handshake_error(const Connection& c, int rc) {
    const int kind = SSL_get_error(c.ssl.get(), rc);
    if (c.channel->timed_out) {
        return "TLS handshake timed out";
    }
    if (kind == SSL_ERROR_SSL) {
        return "TLS handshake failed: " + openssl_error("unknown error");
    }
    ERR_clear_error();
    if (c.channel->error != 0) {
        return sock::error_text(c.channel->error);
    }
    return "the server closed the connection during the TLS handshake";
}

Connection open(SSL_CTX* ctx, const Target& t, const std::vector<sock::Address>& addresses,
                double timeout, bool verify) {
    Connection c;
    c.channel->deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout * CONNECTION_DEADLINE));
    c.socket = sock::connect_any(addresses, timeout, c.error, c.channel->deadline);
    if (!c.socket) {
        return c;
    }
    // Mail, directory and database servers speak their own protocol until asked for TLS; the
    // exchange shares the connection's deadline with the handshake.
    if (!starttls(t.upgrade, c.socket.native(), t.check_name, timeout, c.channel->deadline,
                  c.error)) {
        return c;
    }
    c.channel->fd = c.socket.native();
    c.channel->timeout = timeout;
    c.ssl.reset(SSL_new(ctx));
    BIO* bio = c.ssl ? BIO_new(channel_method()) : nullptr;
    if (bio == nullptr) {
        c.error = "could not start a TLS connection: " + openssl_error("out of memory");
        return c;
    }
    BIO_set_data(bio, c.channel.get());
    SSL_set_bio(c.ssl.get(), bio, bio);
    if (!t.literal && SSL_set_tlsext_host_name(c.ssl.get(), t.check_name.c_str()) != 1) {
        c.error = "the host name cannot be sent to the server: " + openssl_error("too long");
        return c;
    }
    if (verify) {
        // Never the common name for an address: X509_check_ip looks at the IP entries only.
        const int set = t.literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl.get()),
                                                                  t.check_name.c_str())
                                  : SSL_set1_host(c.ssl.get(), t.check_name.c_str());
        if (set != 1) {
            c.error = "the host name cannot be checked: " + openssl_error("invalid name");
            return c;
        }
    }
    ERR_clear_error();
    const int rc = SSL_connect(c.ssl.get());
    if (rc == 1) {
        c.ok = true;
        return c;
    }
    const long verdict = SSL_get_verify_result(c.ssl.get());
    if (verify && verdict != X509_V_OK) {
        c.verify_failed = true;
        c.error = X509_verify_cert_error_string(verdict);
        ERR_clear_error();
    } else {
        c.error = handshake_error(c, rc);
    }
    return c;
}

// ---- decoding --------------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80                   ? 1
                     : (b >= 0xC2 && b <= 0xDF) ? 2
                     : (b >= 0xE0 && b <= 0xEF) ? 3
                     : (b >= 0xF0 && b <= 0xF4) ? 4
                                                : 0;
        if (len == 0 || i + len > s.size()) {
            return false;
        }
        char32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Whatever ASN.1 string type the certificate used (UTF8String, BMPString, T61String, ...),
// as UTF-8; a string that does not decode fails the whole certificate.
std::string utf8_of(const ASN1_STRING* s, std::string_view what) {
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, s);
    Owned<unsigned char> owned(out);
    if (n < 0) {
        ERR_clear_error();
        throw NetError("the certificate's " + std::string(what) + " is not readable text");
    }
    std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    if (!valid_utf8(text)) {
        throw NetError("the certificate's " + std::string(what) + " is not readable text");
    }
    return text;
}

// The first occurrence of the attribute; none when it is absent or empty.
std::optional<std::string> attribute(const X509_NAME* name, int nid, std::string_view what) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) {
        return std::nullopt;
    }
    auto text = utf8_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)), what);
    return text.empty() ? std::nullopt : std::optional(std::move(text));
}

// RFC 4514: last RDN first, "," between RDNs, specials escaped, non-ASCII kept as UTF-8.
std::string rfc4514(const X509_NAME* name, std::string_view what) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        ERR_clear_error();
        throw NetError("the certificate's " + std::string(what) + " cannot be read");
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    std::string text(data, static_cast<size_t>(n));
    if (!valid_utf8(text)) {
        throw NetError("the certificate's " + std::string(what) + " is not readable text");
    }
    return text;
}

std::chrono::sys_seconds time_of(const ASN1_TIME* t, std::string_view what) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        ERR_clear_error();
        throw NetError("the certificate's " + std::string(what) + " date cannot be read");
    }
    using namespace std::chrono;
    const auto day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                     static_cast<unsigned>(tm.tm_mday);
    return sys_days{day} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

std::string serial_of(const X509* x) {
    Owned<BIGNUM> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
    Owned<char> hex(bn ? BN_bn2hex(bn.get()) : nullptr);
    if (!hex) {
        ERR_clear_error();
        throw NetError("the certificate's serial number cannot be read");
    }
    std::string_view digits(hex.get());
    std::string sign;
    if (digits.starts_with('-')) {
        sign = "-";
        digits.remove_prefix(1);
    }
    // BN_bn2hex writes whole bytes ("0A"); the serial is written without leading zeros.
    while (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    std::string out = sign + std::string(digits);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out == "-0" ? "0" : out;
}

std::optional<std::string> signature_hash(const X509* x) {
    int md = NID_undef;
    // X509_get_signature_info knows RSA-PSS's hash, which the algorithm OID alone does not say.
    if (X509_get_signature_info(const_cast<X509*>(x), &md, nullptr, nullptr, nullptr) != 1 ||
        md == NID_undef) {
        ERR_clear_error();
        return std::nullopt;
    }
    const char* name = OBJ_nid2sn(md);
    if (name == nullptr) {
        return std::nullopt;
    }
    std::string out(name);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// OpenSSL names two of the SEC 2 curves after their X9.62 aliases.
std::string sec2_name(std::string name) {
    if (name == "prime256v1") {
        return "secp256r1";
    }
    if (name == "prime192v1") {
        return "secp192r1";
    }
    return name;
}

void describe_key(const X509* x, CertificateDetails& d) {
    EVP_PKEY* key = X509_get0_pubkey(x);
    d.key_type = "other";
    if (key == nullptr) {
        // A key algorithm OpenSSL cannot load: name it by its OID.
        ERR_clear_error();
        const ASN1_OBJECT* oid = nullptr;
        X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&oid), nullptr, nullptr, nullptr,
                               X509_get_X509_PUBKEY(x));
        std::array<char, 128> buf{};
        if (oid == nullptr || OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), oid, 0) <= 0) {
            d.key = "unknown";
        } else {
            d.key = buf.data();
        }
        return;
    }
    const int bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_RSA_PSS:
            d.key_type = "RSA";
            d.key_bits = bits;
            d.key = "RSA " + std::to_string(bits) + " bit";
            return;
        case EVP_PKEY_EC: {
            std::array<char, 80> group{};
            size_t len = 0;
            std::string curve = "explicit";
            if (EVP_PKEY_get_group_name(key, group.data(), group.size(), &len) == 1 && len > 0) {
                curve = sec2_name(std::string(group.data(), len));
            }
            ERR_clear_error();
            d.key_type = "EC";
            d.key_bits = bits;
            d.key = "EC " + curve + " (" + std::to_string(bits) + " bit)";
            return;
        }
        case EVP_PKEY_ED25519:
            d.key = "Ed25519";
            return;
        case EVP_PKEY_ED448:
            d.key = "Ed448";
            return;
        case EVP_PKEY_DSA:
            d.key = "DSA";
            return;
        default: {
            const char* name = EVP_PKEY_get0_type_name(key);
            d.key = name != nullptr ? name : "unknown";
        }
    }
}

std::vector<std::string> dns_names(const X509* x) {
    int critical = 0;
    Owned<GENERAL_NAMES> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr)));
    if (!names) {
        ERR_clear_error();
        if (critical == -1) {
            return {};  // no such extension
        }
        throw NetError(critical == -2
                           ? "the certificate has more than one alternative-name extension"
                           : "the certificate's alternative-name extension cannot be decoded");
    }
    std::vector<std::string> out;
    const int n = sk_GENERAL_NAME_num(names.get());
    out.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
        if (g->type == GEN_DNS) {
            out.push_back(utf8_of(g->d.dNSName, "alternative name"));
        }
    }
    return out;
}

CertificateDetails decode(const X509* x) {
    CertificateDetails d;
    const X509_NAME* subject = X509_get_subject_name(x);
    const X509_NAME* issuer = X509_get_issuer_name(x);
    if (subject == nullptr || issuer == nullptr) {
        throw NetError("the certificate has no subject or issuer");
    }
    auto cn = attribute(subject, NID_commonName, "subject");
    d.subject = cn ? *cn : rfc4514(subject, "subject");
    auto org = attribute(issuer, NID_organizationName, "issuer");
    if (!org) {
        org = attribute(issuer, NID_commonName, "issuer");
    }
    d.issuer = org ? *org : rfc4514(issuer, "issuer");
    d.not_before = time_of(X509_get0_notBefore(x), "start");
    d.not_after = time_of(X509_get0_notAfter(x), "end");
    d.serial = serial_of(x);
    d.signature = signature_hash(x);
    describe_key(x, d);
    d.names = dns_names(x);
    return d;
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

template <typename T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace

CertificateDetails _decode_leaf(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) {
        throw NetError("the certificate cannot be decoded: " + openssl_error("not X.509"));
    }
    return decode(x.get());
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
    j["trusted"] = d.trusted;
    j["trust_error"] = or_null(d.trust_error);
    return j;
}

CertificateDetails certificate(const std::string& host, int port, double timeout) {
    // A time-out that is not a sensible number of seconds (NaN, infinite, negative, huge)
    // would become no time-out at all in the conversions below: hold it to a millisecond to a
    // day, NaN counting as the shortest.
    timeout = std::clamp(std::isnan(timeout) ? 0.0 : timeout, 0.001, 86400.0);
    const Target t = target_of(host, port);
    if (t.name.empty()) {
        throw NetError("no host to connect to");
    }
    if (port < 1 || port > 65535) {
        throw NetError("invalid port " + std::to_string(port));
    }
    const auto& ctx = contexts();
    std::vector<sock::Address> addresses;
    std::string error;
    if (!sock::resolve(t.name, port, addresses, error)) {
        throw NetError(error);
    }

    CertificateDetails d;
    {
        Connection first = open(ctx.inspect.get(), t, addresses, timeout, false);
        if (!first.ok) {
            throw NetError(first.error);
        }
        const X509* leaf = SSL_get0_peer_certificate(first.ssl.get());
        if (leaf == nullptr) {
            throw NetError("the server presented no certificate");
        }
        d = decode(leaf);
        d.protocol = SSL_get_version(first.ssl.get());
        if (const SSL_CIPHER* cipher = SSL_get_current_cipher(first.ssl.get())) {
            d.cipher = SSL_CIPHER_get_name(cipher);
            d.cipher_bits = SSL_CIPHER_get_bits(cipher, nullptr);
        }
    }  // closed before the second connection opens
    d.host = host;
    d.port = port;

    const Connection second = open(ctx.verify.get(), t, addresses, timeout, true);
    d.trusted = second.ok;
    if (!second.ok) {
        d.trust_error = second.error;
    }
    return d;
}

}  // namespace kit::net
