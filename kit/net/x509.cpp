// The decoding of X.509 certificates into the probe's details: every field is read the one way
// the probe, the chain and the tests see it, and a field that cannot be read fails the whole
// certificate rather than showing half of it.

#include "kit/net/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/text.h"
#include "kit/net/tls.h"

namespace kit::net {
namespace x509 {
namespace {

using tls::Owned;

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
    const auto date = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                      day{static_cast<unsigned>(tm.tm_mday)};
    return sys_days{date} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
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
    const std::string out = lower(sign + std::string(digits));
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
    return lower(name);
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

// The subject's common name; when it has none, the whole subject as an RFC 4514 string.
std::string subject_of(const X509* x) {
    const X509_NAME* subject = X509_get_subject_name(x);
    if (subject == nullptr) {
        throw NetError("the certificate has no subject or issuer");
    }
    auto cn = attribute(subject, NID_commonName, "subject");
    return cn ? *cn : rfc4514(subject, "subject");
}

}  // namespace

CertificateDetails decode(const X509* x) {
    CertificateDetails d;
    const X509_NAME* subject = X509_get_subject_name(x);
    const X509_NAME* issuer = X509_get_issuer_name(x);
    if (subject == nullptr || issuer == nullptr) {
        throw NetError("the certificate has no subject or issuer");
    }
    d.subject = subject_of(x);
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
    // What OpenSSL noted on the way (an extension it could not read while it cached them all) is
    // no failure of this decode; left queued, it would be the reason that the thread's next
    // failure gives (openssl_error reads the oldest entry).
    ERR_clear_error();
    return d;
}

std::string der_of(const X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    Owned<unsigned char> owned(out);
    if (n <= 0) {
        ERR_clear_error();
        return {};
    }
    return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace x509

std::string fingerprint(std::string_view der) {
    if (der.empty()) {
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t{size} * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0f];
    }
    return out;
}

namespace x509 {

// The first certificate beside the leaf to run out. A self-signed root the server sends along
// counts only as the anchor of the verified chain: clients ignore expired cross-signed roots.
std::optional<ChainEnd> chain_end(STACK_OF(X509) * sent, STACK_OF(X509) * verified_chain) {
    if (sent == nullptr || sk_X509_num(sent) < 2) {
        return std::nullopt;  // the server sent the leaf alone
    }
    const bool verified = verified_chain != nullptr && sk_X509_num(verified_chain) > 1;
    STACK_OF(X509)* list = verified ? verified_chain : sent;
    std::optional<ChainEnd> first;
    for (int i = 1; i < sk_X509_num(list); ++i) {
        const X509* x = sk_X509_value(list, i);
        if (!verified && X509_self_signed(const_cast<X509*>(x), 0) == 1) {
            continue;
        }
        try {
            const auto ends = time_of(X509_get0_notAfter(x), "end");
            if (!first || ends < first->not_after) {
                first = ChainEnd{subject_of(x), ends};
            }
        } catch (const NetError&) {
            // A certificate beside the leaf that cannot be read judges nothing.
        }
    }
    ERR_clear_error();
    return first;
}

std::optional<std::string> responder_of(const X509* leaf) {
    Owned<STACK_OF(OPENSSL_STRING)> urls(X509_get1_ocsp(const_cast<X509*>(leaf)));
    for (int i = 0; urls && i < sk_OPENSSL_STRING_num(urls.get()); ++i) {
        const std::string url = sk_OPENSSL_STRING_value(urls.get(), i);
        if (url.starts_with("http://") || url.starts_with("https://")) {
            return url;
        }
    }
    return std::nullopt;
}
}  // namespace x509

using tls::openssl_error;
using tls::Owned;

namespace detail {

std::optional<ChainEnd> chain_end(const std::vector<std::string>& sent,
                                  const std::vector<std::string>& verified) {
    const auto stack_of = [](const std::vector<std::string>& ders) {
        Owned<STACK_OF(X509)> stack(sk_X509_new_null());
        for (const auto& der : ders) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.data());
            Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
            if (!x || !stack || sk_X509_push(stack.get(), x.get()) <= 0) {
                throw NetError("a certificate of the chain cannot be decoded");
            }
            static_cast<void>(x.release());  // the stack's now
        }
        return stack;
    };
    const auto sent_stack = stack_of(sent);
    const auto verified_stack = stack_of(verified);
    return x509::chain_end(sent_stack.get(), verified_stack.get());
}

CertificateDetails decode_leaf(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) {
        throw NetError("the certificate cannot be decoded: " + openssl_error("not X.509"));
    }
    return x509::decode(x.get());
}

}  // namespace detail

CertificateDetails certificate_from_file(std::string_view bytes) {
    std::vector<tls::Owned<X509>> found;
    if (bytes.find("-----BEGIN") != std::string_view::npos) {
        tls::Owned<BIO> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (!in) {
            throw NetError("could not read the file: " + tls::openssl_error("out of memory"));
        }
        while (X509* x = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
            found.emplace_back(x);
        }
        // The end of the bundle is reported as an error too: what is queued says nothing more.
        ERR_clear_error();
    } else {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) {
            found.emplace_back(x);
        }
        ERR_clear_error();
    }
    if (found.empty()) {
        throw NetError("the file holds no certificate (PEM or DER)");
    }
    std::optional<CertificateDetails> first;
    for (const auto& x : found) {
        CertificateDetails d = x509::decode(x.get());
        if (!first || d.not_after < first->not_after) {
            d.der = x509::der_of(x.get());
            first = std::move(d);
        }
    }
    return *first;
}

}  // namespace kit::net
