#pragma once
// Certificates made at test time, dated from now: a test PKI (roots, an intermediate) and leaves
// that each carry one defect, as PEM, DER or owned OpenSSL objects, plus the CA bundle file that
// makes the test roots trusted (SSL_CERT_FILE, or curl's CAINFO).
//
//   const auto& p = test::pki();
//   test::TlsServer server({.chain = p.valid_chain()});
//   httplib::SSLServer https(p.valid.cert(), p.valid.key());

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

enum class KeyKind { rsa2048, rsa1024, ec_p256, ec_p384, ed25519 };

// The ASN.1 string type used for every attribute of a name. t61 holds Latin-1 text only.
enum class NameKind { utf8, printable, bmp, t61 };

// One key of each kind per process: generating RSA keys is slow, and tests need many
// certificates but rarely distinct keys. Certificate authorities get fresh keys of their own.
PkeyPtr shared_key(KeyKind kind);
PkeyPtr fresh_key(KeyKind kind);

using Name = std::vector<std::pair<std::string, std::string>>;  // ("CN", "localhost"), ...

struct CertTerms {
    Name subject{{"CN", "localhost"}};
    NameKind name_kind = NameKind::utf8;
    std::vector<std::string> dns{"localhost"};
    std::vector<std::string> ips{"127.0.0.1", "::1"};
    bool san = true;  // false: no alternative-name extension at all
    std::chrono::seconds not_before = -std::chrono::hours(1);  // from now
    std::chrono::seconds not_after = std::chrono::days(200);   // from now
    KeyKind key = KeyKind::rsa2048;
    std::optional<long> serial;  // none: a random positive 63-bit serial
    bool ca = false;
    std::string ocsp_url{};     // the responder named in authority information access
    bool sha1 = false;          // signed with SHA-1 instead of SHA-256
    bool ocsp_signing = false;  // a delegated OCSP responder: extended key usage OCSPSigning
};

// A certificate with its private key. Copies share the OpenSSL objects (reference counts).
class Credential {
  public:
    Credential(X509Ptr cert, PkeyPtr key);
    Credential(const Credential& other);
    Credential& operator=(const Credential& other);
    Credential(Credential&&) noexcept = default;
    Credential& operator=(Credential&&) noexcept = default;
    ~Credential() = default;

    X509* cert() const { return cert_.get(); }  // borrowed
    EVP_PKEY* key() const { return key_.get(); }
    X509Ptr cert_ref() const;  // owned, reference counted
    PkeyPtr key_ref() const;

    std::string pem() const;
    std::string key_pem() const;
    std::string der() const;
    std::chrono::sys_seconds not_before() const;
    std::chrono::sys_seconds not_after() const;

    // A certificate signed by this one's key, its issuer name this one's subject.
    Credential issue(const CertTerms& want) const;

  private:
    X509Ptr cert_;
    PkeyPtr key_;
};

Credential self_signed(const CertTerms& want);
// A CA certificate: subject as given, basic constraints CA:TRUE, key cert-sign usage.
Credential authority(const Name& subject, const Credential* issuer = nullptr,
                     KeyKind key = KeyKind::ec_p256, NameKind kind = NameKind::utf8);

// What a server presents: the leaf first, then the certificates it sends with it.
struct Chain {
    Credential leaf;
    std::vector<Credential> extra;
};

// Writes the certificates as one PEM bundle; throws std::runtime_error when it cannot.
void write_bundle(const std::filesystem::path& file, const std::vector<const Credential*>& certs);

// An OCSP response (DER) about `leaf`, signed by `issuer` or by the responder given, valid from
// an hour ago for a week unless told.
enum class OcspStatus { good, revoked, unknown };
struct OcspTerms {
    OcspStatus status = OcspStatus::good;
    const Credential* responder = nullptr;  // none: the issuer signs
    std::chrono::seconds this_update = -std::chrono::hours(1);
    std::chrono::seconds next_update = std::chrono::days(7);
};
std::string ocsp_response(const Credential& leaf, const Credential& issuer,
                          const OcspTerms& terms = {});

// The test PKI, made once per process.
struct Pki {
    Credential root;          // "Tidemark Test Root CA", O "Tidemark Test"
    Credential intermediate;  // issued by root; issues the leaves below unless noted
    Credential other_root;    // never trusted
    Credential bare_root;     // subject with CN only: no O
    Credential bmp_root;      // names in BMPString, with non-Latin-1 characters
    Credential t61_root;      // names in T61String (Latin-1)

    // Leaves for localhost, 127.0.0.1 and ::1 (RSA 2048) unless noted.
    Credential valid;
    Credential expired;        // ended a day ago
    Credential not_yet_valid;  // starts in a day
    Credential self_signed;
    Credential other_name;   // chains to root, names other.test only
    Credential no_san;       // CN localhost, no alternative-name extension
    Credential ip_only;      // IP entries 127.0.0.1 and ::1 only
    Credential untrusted;    // issued by other_root
    Credential bare_issuer;  // issued by bare_root
    Credential ec256, ec384, ed25519;
    Credential bmp_names;  // subject in BMPString, issued by bmp_root
    Credential t61_names;  // subject in T61String, issued by t61_root
    Credential oversized;  // so many names that the chain passes OpenSSL's 100 KB list limit

    // The leaf with the certificates it needs up to its root (root itself not sent).
    Chain chain_of(const Credential& leaf) const;
    Chain valid_chain() const { return chain_of(valid); }

    // root, bare_root, bmp_root and t61_root: every root the tests trust.
    std::vector<const Credential*> trusted_roots() const;
};

const Pki& pki();

// Makes OpenSSL's default verify paths trust the test roots and nothing else: writes the
// bundle once per process and points SSL_CERT_FILE at it (SSL_CERT_DIR at an empty folder).
// Call before the first TLS context is created. Returns the bundle's path, also for CAINFO.
const std::filesystem::path& trust_test_roots();

}  // namespace test
