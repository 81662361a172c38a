#include "tests/support/certs.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

namespace test {
namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct GensFree {
    void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct Asn1Free {
    void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};

[[noreturn]] void fail(const std::string& what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    throw std::runtime_error("certificate factory: " + what +
                             (e ? ": " + std::string(buf.data()) : ""));
}

template <typename T>
T* check(T* p, const std::string& what) {
    if (p == nullptr) {
        fail(what);
    }
    return p;
}

void check(int rc, const std::string& what) {
    if (rc <= 0) {
        fail(what);
    }
}

PkeyPtr generate(KeyKind kind) {
    PkeyPtr key;
    switch (kind) {
        case KeyKind::rsa2048:
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
            break;
        case KeyKind::rsa1024:
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
            break;
        case KeyKind::ec_p256:
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
            break;
        case KeyKind::ec_p384:
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
            break;
        case KeyKind::ed25519:
            key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
            break;
    }
    check(key.get(), "key generation");
    return key;
}

int string_mask(NameKind kind) {
    switch (kind) {
        case NameKind::printable:
            return B_ASN1_PRINTABLESTRING;
        case NameKind::bmp:
            return B_ASN1_BMPSTRING;
        case NameKind::t61:
            return B_ASN1_T61STRING;
        case NameKind::utf8:
            break;
    }
    return B_ASN1_UTF8STRING;
}

// Each attribute converted from UTF-8 into the requested string type; X509_NAME's own
// conversion would pick the type from its global mask instead.
std::unique_ptr<X509_NAME, NameFree> make_name(const Name& attributes, NameKind kind) {
    std::unique_ptr<X509_NAME, NameFree> name(check(X509_NAME_new(), "name"));
    for (const auto& [field, value] : attributes) {
        ASN1_STRING* raw = nullptr;
        const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
        check(ASN1_mbstring_copy(&raw, bytes, static_cast<int>(value.size()), MBSTRING_UTF8,
                                 string_mask(kind)),
              "name attribute " + field + " in the requested string type");
        std::unique_ptr<ASN1_STRING, Asn1Free> text(raw);
        check(X509_NAME_add_entry_by_txt(name.get(), field.c_str(), ASN1_STRING_type(text.get()),
                                         ASN1_STRING_get0_data(text.get()),
                                         ASN1_STRING_length(text.get()), -1, 0),
              "name attribute " + field);
    }
    return name;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), "extension " + std::string(value)));
    check(X509_add_ext(cert, ext.get(), -1), "adding an extension");
}

// Built from GENERAL_NAME objects rather than config text, so thousands of names stay cheap
// and no name is ever parsed as configuration.
void add_san(X509* cert, const CertTerms& want) {
    std::unique_ptr<GENERAL_NAMES, GensFree> names(check(GENERAL_NAMES_new(), "names"));
    for (const auto& d : want.dns) {
        GENERAL_NAME* g = check(GENERAL_NAME_new(), "name");
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        if (s == nullptr || ASN1_STRING_set(s, d.data(), static_cast<int>(d.size())) != 1) {
            ASN1_IA5STRING_free(s);
            GENERAL_NAME_free(g);
            fail("DNS name");
        }
        GENERAL_NAME_set0_value(g, GEN_DNS, s);
        sk_GENERAL_NAME_push(names.get(), g);
    }
    for (const auto& ip : want.ips) {
        GENERAL_NAME* g = a2i_GENERAL_NAME(nullptr, nullptr, nullptr, GEN_IPADD, ip.c_str(), 0);
        check(g, "IP address " + ip);
        sk_GENERAL_NAME_push(names.get(), g);
    }
    check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, 0), "alternative names");
}

void set_serial(X509* cert, const std::optional<long>& serial) {
    long value = 0;
    if (serial) {
        value = *serial;
    } else {
        check(RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value), "serial");
        value &= 0x7fffffffffffffffL;
        value |= 1;
    }
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert), value), "serial");
}

// Ed25519 signs the message itself: no digest may be named.
const EVP_MD* digest_for(EVP_PKEY* key, bool sha1 = false) {
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
        return nullptr;
    }
    return sha1 ? EVP_sha1() : EVP_sha256();
}

Credential build(const CertTerms& want, const Credential* issuer) {
    X509Ptr cert(check(X509_new(), "certificate"));
    PkeyPtr key = want.ca ? fresh_key(want.key) : shared_key(want.key);
    X509* x = cert.get();
    check(X509_set_version(x, X509_VERSION_3), "version");
    set_serial(x, want.serial);
    check(X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(want.not_before.count())) !=
                  nullptr
              ? 1
              : 0,
          "notBefore");
    check(
        X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(want.not_after.count())) != nullptr
            ? 1
            : 0,
        "notAfter");
    auto subject = make_name(want.subject, want.name_kind);
    check(X509_set_subject_name(x, subject.get()), "subject");
    check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert()) : subject.get()),
          "issuer");
    check(X509_set_pubkey(x, key.get()), "public key");

    X509* signer_cert = issuer ? issuer->cert() : x;
    if (want.ca) {
        add_ext(x, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(x, signer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(x, signer_cert, NID_key_usage,
                EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA
                    ? "critical,digitalSignature,keyEncipherment"
                    : "critical,digitalSignature");
        add_ext(x, signer_cert, NID_ext_key_usage,
                want.ocsp_signing ? "OCSPSigning" : "serverAuth");
    }
    if (!want.ocsp_url.empty()) {
        add_ext(x, signer_cert, NID_info_access, ("OCSP;URI:" + want.ocsp_url).c_str());
    }
    add_ext(x, signer_cert, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        add_ext(x, signer_cert, NID_authority_key_identifier, "keyid:always");
    }
    if (want.san && (!want.dns.empty() || !want.ips.empty())) {
        add_san(x, want);
    }
    EVP_PKEY* signer = issuer ? issuer->key() : key.get();
    check(X509_sign(x, signer, digest_for(signer, want.sha1)) > 0 ? 1 : 0, "signing");
    return Credential(std::move(cert), std::move(key));
}

std::chrono::sys_seconds to_sys(const ASN1_TIME* t) {
    std::tm tm{};
    check(ASN1_TIME_to_tm(t, &tm), "reading a time");
    return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace

PkeyPtr fresh_key(KeyKind kind) {
    return generate(kind);
}

PkeyPtr shared_key(KeyKind kind) {
    static std::mutex mutex;
    static std::map<KeyKind, PkeyPtr> keys;
    const std::lock_guard lock(mutex);
    auto& slot = keys[kind];
    if (!slot) {
        slot = generate(kind);
    }
    EVP_PKEY_up_ref(slot.get());
    return PkeyPtr(slot.get());
}

Credential::Credential(X509Ptr cert, PkeyPtr key) : cert_(std::move(cert)), key_(std::move(key)) {}

Credential::Credential(const Credential& other) : cert_(other.cert_ref()), key_(other.key_ref()) {}

Credential& Credential::operator=(const Credential& other) {
    if (this != &other) {
        cert_ = other.cert_ref();
        key_ = other.key_ref();
    }
    return *this;
}

X509Ptr Credential::cert_ref() const {
    if (cert_) {
        X509_up_ref(cert_.get());
    }
    return X509Ptr(cert_.get());
}

PkeyPtr Credential::key_ref() const {
    if (key_) {
        EVP_PKEY_up_ref(key_.get());
    }
    return PkeyPtr(key_.get());
}

std::string Credential::pem() const {
    std::unique_ptr<BIO, BioFree> bio(check(BIO_new(BIO_s_mem()), "buffer"));
    check(PEM_write_bio_X509(bio.get(), cert_.get()), "PEM");
    return bio_text(bio.get());
}

std::string Credential::key_pem() const {
    std::unique_ptr<BIO, BioFree> bio(check(BIO_new(BIO_s_mem()), "buffer"));
    check(PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr),
          "key PEM");
    return bio_text(bio.get());
}

std::string Credential::der() const {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert_.get(), &out);
    check(n, "DER");
    std::string bytes(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return bytes;
}

std::chrono::sys_seconds Credential::not_before() const {
    return to_sys(X509_get0_notBefore(cert_.get()));
}

std::chrono::sys_seconds Credential::not_after() const {
    return to_sys(X509_get0_notAfter(cert_.get()));
}

Credential Credential::issue(const CertTerms& want) const {
    return build(want, this);
}

Credential self_signed(const CertTerms& want) {
    return build(want, nullptr);
}

Credential authority(const Name& subject, const Credential* issuer, KeyKind key, NameKind kind) {
    CertTerms want;
    want.subject = subject;
    want.name_kind = kind;
    want.san = false;
    want.ca = true;
    want.key = key;
    want.not_before = -std::chrono::days(2);
    want.not_after = std::chrono::days(3650);
    return build(want, issuer);
}

std::string ocsp_response(const Credential& leaf, const Credential& issuer,
                          const OcspTerms& terms) {
    struct Free {
        void operator()(OCSP_BASICRESP* b) const { OCSP_BASICRESP_free(b); }
        void operator()(OCSP_RESPONSE* r) const { OCSP_RESPONSE_free(r); }
        void operator()(OCSP_CERTID* i) const { OCSP_CERTID_free(i); }
        void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
    };
    std::unique_ptr<OCSP_BASICRESP, Free> basic(check(OCSP_BASICRESP_new(), "OCSP response"));
    std::unique_ptr<OCSP_CERTID, Free> id(
        check(OCSP_cert_to_id(nullptr, leaf.cert(), issuer.cert()), "OCSP certificate ID"));
    std::unique_ptr<ASN1_TIME, Free> this_update(
        check(X509_gmtime_adj(nullptr, static_cast<long>(terms.this_update.count())), "time"));
    std::unique_ptr<ASN1_TIME, Free> next_update(
        check(X509_gmtime_adj(nullptr, static_cast<long>(terms.next_update.count())), "time"));
    std::unique_ptr<ASN1_TIME, Free> revoked_at(check(
        X509_gmtime_adj(nullptr, -std::chrono::seconds(std::chrono::days(2)).count()), "time"));
    const int status = terms.status == OcspStatus::good      ? V_OCSP_CERTSTATUS_GOOD
                       : terms.status == OcspStatus::revoked ? V_OCSP_CERTSTATUS_REVOKED
                                                             : V_OCSP_CERTSTATUS_UNKNOWN;
    check(OCSP_basic_add1_status(
              basic.get(), id.get(), status,
              status == V_OCSP_CERTSTATUS_REVOKED ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1,
              status == V_OCSP_CERTSTATUS_REVOKED ? revoked_at.get() : nullptr, this_update.get(),
              next_update.get()) != nullptr
              ? 1
              : 0,
          "OCSP status");
    const Credential& signer = terms.responder != nullptr ? *terms.responder : issuer;
    check(OCSP_basic_sign(basic.get(), signer.cert(), signer.key(), EVP_sha256(), nullptr, 0),
          "OCSP signature");
    std::unique_ptr<OCSP_RESPONSE, Free> response(
        check(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()), "OCSP answer"));
    unsigned char* out = nullptr;
    const int n = i2d_OCSP_RESPONSE(response.get(), &out);
    check(n, "OCSP DER");
    std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return der;
}

void write_bundle(const std::filesystem::path& file, const std::vector<const Credential*>& certs) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto* c : certs) {
        out << c->pem();
    }
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write the CA bundle " + file.string());
    }
}

namespace {

CertTerms leaf(std::initializer_list<std::pair<std::string, std::string>> subject = {
                   {"CN", "localhost"}, {"O", "Tidemark Test Leaf"}}) {
    CertTerms s;
    s.subject = subject;
    return s;
}

Pki make_pki() {
    using std::chrono::days;
    auto root = authority({{"CN", "Tidemark Test Root CA"}, {"O", "Tidemark Test"}});
    auto intermediate =
        authority({{"CN", "Tidemark Test Intermediate CA"}, {"O", "Tidemark Test"}}, &root);
    auto other_root = authority({{"CN", "Unrelated Test Root CA"}, {"O", "Elsewhere"}});
    auto bare_root = authority({{"CN", "Tidemark Bare Test CA"}});
    // U+2122 and Cyrillic: BMPString holds them, Latin-1 would not.
    auto bmp_root = authority({{"CN", "Tidemark \u2122 \u0422\u0435\u0441\u0442 CA"},
                               {"O", "Tidemark \u0422\u0435\u0441\u0442"}},
                              nullptr, KeyKind::ec_p256, NameKind::bmp);
    auto t61_root = authority({{"CN", "Tidemark Pr\u00fcf CA"}, {"O", "Tidemark Pr\u00fcfstelle"}},
                              nullptr, KeyKind::ec_p256, NameKind::t61);

    auto want = leaf();
    auto valid = intermediate.issue(want);

    want = leaf();
    want.not_before = -days(30);
    want.not_after = -days(1);
    auto expired = intermediate.issue(want);

    want = leaf();
    want.not_before = days(1);
    auto not_yet_valid = intermediate.issue(want);

    auto self = test::self_signed(leaf());

    want = leaf({{"CN", "other.test"}});
    want.dns = {"other.test"};
    want.ips = {};
    auto other_name = intermediate.issue(want);

    want = leaf();
    want.san = false;
    auto no_san = intermediate.issue(want);

    want = leaf({{"CN", "127.0.0.1"}});
    want.dns = {};
    auto ip_only = intermediate.issue(want);

    auto untrusted = other_root.issue(leaf());
    auto bare_issuer = bare_root.issue(leaf());

    want = leaf();
    want.key = KeyKind::ec_p256;
    auto ec256 = intermediate.issue(want);
    want.key = KeyKind::ec_p384;
    auto ec384 = intermediate.issue(want);
    want.key = KeyKind::ed25519;
    auto ed = intermediate.issue(want);

    want = leaf(
        {{"CN", "\u0442\u0435\u0441\u0442 \u2122 localhost"}, {"O", "\u0422\u0435\u0441\u0442"}});
    want.name_kind = NameKind::bmp;
    auto bmp_names = bmp_root.issue(want);

    want = leaf({{"CN", "pr\u00fcfung.localhost"}, {"O", "Pr\u00fcfstelle"}});
    want.name_kind = NameKind::t61;
    auto t61_names = t61_root.issue(want);

    // About 120 KB of names: past the 100 KB that OpenSSL accepts for a certificate list.
    want = leaf();
    want.dns.clear();
    for (int i = 0; i < 4000; ++i) {
        want.dns.push_back("host-" + std::to_string(i) + ".oversized.localhost");
    }
    auto oversized = intermediate.issue(want);

    return Pki{std::move(root),      std::move(intermediate), std::move(other_root),
               std::move(bare_root), std::move(bmp_root),     std::move(t61_root),
               std::move(valid),     std::move(expired),      std::move(not_yet_valid),
               std::move(self),      std::move(other_name),   std::move(no_san),
               std::move(ip_only),   std::move(untrusted),    std::move(bare_issuer),
               std::move(ec256),     std::move(ec384),        std::move(ed),
               std::move(bmp_names), std::move(t61_names),    std::move(oversized)};
}

bool same(const Credential& a, const Credential& b) {
    return a.cert() == b.cert();
}

}  // namespace

Chain Pki::chain_of(const Credential& leaf) const {
    const X509_NAME* issuer = X509_get_issuer_name(leaf.cert());
    if (X509_NAME_cmp(issuer, X509_get_subject_name(intermediate.cert())) == 0 &&
        !same(leaf, intermediate)) {
        return Chain{leaf, {intermediate}};
    }
    return Chain{leaf, {}};
}

std::vector<const Credential*> Pki::trusted_roots() const {
    return {&root, &bare_root, &bmp_root, &t61_root};
}

const Pki& pki() {
    static const Pki instance = make_pki();
    return instance;
}

const std::filesystem::path& trust_test_roots() {
    static const std::filesystem::path bundle = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tidemark-trust-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a folder for the test CA bundle");
        }
        const std::filesystem::path dir(pattern);
        std::filesystem::create_directory(dir / "certs");
        const auto file = dir / "roots.pem";
        write_bundle(file, pki().trusted_roots());
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
        // The folder outlives every test of the process and goes with it.
        static const struct Cleanup {
            std::filesystem::path dir;
            ~Cleanup() {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } cleanup{dir};
        return file;
    }();
    return bundle;
}

}  // namespace test
