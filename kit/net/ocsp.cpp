// Revocation: the verdict of an OCSP response on a leaf (stapled by the server or fetched from
// the responder the leaf names), taken only when it is signed by the leaf's verified issuer or by
// a responder that issuer delegated to (RFC 6960).

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/net/http.h"
#include "kit/net/ocsp.h"
#include "kit/net/probe.h"
#include "kit/net/tls.h"

namespace kit::net {
namespace {

using tls::Owned;

// Answers for an OCSP response that is checked more than 5 minutes outside its validity are
// refused, as OpenSSL's own tools do by default.
constexpr long CLOCK_SKEW = 300;
constexpr std::size_t MAX_ANSWER = 100000;

Owned<X509> x509_of(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Owned<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

OcspAnswer refused(std::string why) {
    ERR_clear_error();
    return OcspAnswer{std::nullopt, std::move(why)};
}

const char* status_word(int status) {
    switch (status) {
        case V_OCSP_CERTSTATUS_GOOD:
            return "good";
        case V_OCSP_CERTSTATUS_REVOKED:
            return "revoked";
        default:
            return "unknown";
    }
}

// The single response about the leaf. Responders choose the hash of the certificate ID, so the
// leaf's ID is made with whichever hash each entry names.
OCSP_SINGLERESP* entry_for(OCSP_BASICRESP* basic, X509* leaf, X509* issuer) {
    for (int i = 0; i < OCSP_resp_count(basic); ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic, i);
        const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(single);
        ASN1_OBJECT* md_oid = nullptr;
        if (id == nullptr || OCSP_id_get0_info(nullptr, &md_oid, nullptr, nullptr,
                                               const_cast<OCSP_CERTID*>(id)) != 1) {
            continue;
        }
        const EVP_MD* md = EVP_get_digestbyobj(md_oid);
        Owned<OCSP_CERTID> ours(md != nullptr ? OCSP_cert_to_id(md, leaf, issuer) : nullptr);
        if (ours && OCSP_id_cmp(ours.get(), id) == 0) {
            return single;
        }
    }
    return nullptr;
}

}  // namespace

namespace tls {

OcspAnswer ocsp_verdict(std::string_view response, X509* leaf, X509* issuer,
                        STACK_OF(X509) * others) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(response.data());
    Owned<OCSP_RESPONSE> answer(
        d2i_OCSP_RESPONSE(nullptr, &bytes, static_cast<long>(response.size())));
    if (!answer) {
        return refused("the OCSP answer cannot be decoded");
    }
    const int status = OCSP_response_status(answer.get());
    if (status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        return refused(std::string("the OCSP responder answered: ") +
                       OCSP_response_status_str(status));
    }
    Owned<OCSP_BASICRESP> basic(OCSP_response_get1_basic(answer.get()));
    if (!basic || leaf == nullptr || issuer == nullptr) {
        return refused("the OCSP answer cannot be read");
    }
    // The issuer is the one anchor: the leaf's chain through it was verified (by OpenSSL, or by
    // the Windows chain engine, which leaves OpenSSL's store empty), and RFC 6960 lets only the
    // issuer or a responder it delegated to speak for the leaf.
    Owned<X509_STORE> anchors(X509_STORE_new());
    if (!anchors || X509_STORE_add_cert(anchors.get(), issuer) != 1) {
        return refused("the OCSP answer cannot be checked");
    }
    X509_STORE_set_flags(anchors.get(), X509_V_FLAG_PARTIAL_CHAIN);
    if (OCSP_basic_verify(basic.get(), others, anchors.get(), 0) <= 0) {
        return refused("the OCSP answer's signature does not verify: " +
                       openssl_error("unknown signer"));
    }
    OCSP_SINGLERESP* single = entry_for(basic.get(), leaf, issuer);
    if (single == nullptr) {
        return refused("the OCSP answer is about another certificate");
    }
    int reason = 0;
    ASN1_GENERALIZEDTIME* revoked_at = nullptr;
    ASN1_GENERALIZEDTIME* this_update = nullptr;
    ASN1_GENERALIZEDTIME* next_update = nullptr;
    const int cert_status =
        OCSP_single_get0_status(single, &reason, &revoked_at, &this_update, &next_update);
    if (cert_status < 0 || OCSP_check_validity(this_update, next_update, CLOCK_SKEW, -1) != 1) {
        return refused("the OCSP answer is out of date");
    }
    ERR_clear_error();
    return OcspAnswer{status_word(cert_status), {}};
}

}  // namespace tls

namespace detail {

OcspAnswer ocsp_verdict(std::string_view response, std::string_view leaf_der,
                        std::string_view issuer_der, const std::vector<std::string>& sent) {
    Owned<X509> leaf = x509_of(leaf_der);
    Owned<X509> issuer = x509_of(issuer_der);
    if (!leaf || !issuer) {
        return refused("the OCSP answer cannot be read");
    }
    Owned<STACK_OF(X509)> others(sk_X509_new_null());
    for (const auto& der : sent) {
        if (auto x = x509_of(der); x && others && sk_X509_push(others.get(), x.get()) > 0) {
            static_cast<void>(x.release());  // the stack's now
        }
    }
    return tls::ocsp_verdict(response, leaf.get(), issuer.get(), others.get());
}

}  // namespace detail

OcspAnswer ocsp_query(const CertificateDetails& details, double timeout) {
    if (!details.ocsp_url) {
        return refused("the certificate names no OCSP responder");
    }
    Owned<X509> leaf = x509_of(details.der);
    Owned<X509> issuer = x509_of(details.issuer_der);
    if (!leaf || !issuer) {
        return refused("the certificate's issuer is not known, so its responder cannot be asked");
    }
    Owned<OCSP_REQUEST> request(OCSP_REQUEST_new());
    // SHA-1 IDs are what every responder understands (RFC 5019).
    Owned<OCSP_CERTID> id(OCSP_cert_to_id(nullptr, leaf.get(), issuer.get()));
    if (!request || !id || OCSP_request_add0_id(request.get(), id.get()) == nullptr) {
        return refused("the OCSP request cannot be made");
    }
    static_cast<void>(id.release());  // the request's now
    unsigned char* raw = nullptr;
    const int n = i2d_OCSP_REQUEST(request.get(), &raw);
    Owned<unsigned char> owned(raw);
    if (n <= 0) {
        return refused("the OCSP request cannot be made");
    }

    http::Request r;
    r.url = *details.ocsp_url;
    r.method = "POST";
    r.body = std::string(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n));
    r.headers = {"Content-Type: application/ocsp-request", "Accept: application/ocsp-response"};
    r.timeout = timeout;
    r.deadline = timeout;
    r.body_cap = MAX_ANSWER;
    const auto result = http::perform(r);
    if (result.failure != http::Failure::none) {
        return refused("the OCSP responder did not answer: " + result.error);
    }
    if (result.status != 200) {
        return refused("the OCSP responder answered HTTP " + std::to_string(result.status));
    }
    if (result.cut) {
        return refused("the OCSP answer is too large");
    }
    return detail::ocsp_verdict(result.body, details.der, details.issuer_der, details.sent);
}

}  // namespace kit::net
