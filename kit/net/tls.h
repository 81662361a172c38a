#pragma once
// What the certificate probe and the revocation check share (private to the net unit): owning
// pointers to OpenSSL's objects, OpenSSL's words for a failure and the reading of an OCSP answer.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "kit/net/ocsp.h"
#include "kit/net/probe.h"

namespace kit::net::tls {

// Frees each kind of OpenSSL object the unit owns the way OpenSSL wants it freed.
struct Free {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
    void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); }
    void operator()(OCSP_CERTID* p) const { OCSP_CERTID_free(p); }
    void operator()(OCSP_REQUEST* p) const { OCSP_REQUEST_free(p); }
    void operator()(char* p) const { OPENSSL_free(p); }
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
    void operator()(STACK_OF(OPENSSL_STRING) * p) const { X509_email_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// The reason of OpenSSL's oldest queued error (the queue is cleared), or `fallback`.
std::string openssl_error(std::string_view fallback);

// The verdict of a DER OCSP response on `leaf`, issued by `issuer` (from a chain that verified:
// it is the answer's only anchor); `others` (may be null) are the certificates the server sent.
// The probe calls it with the certificates it holds, so nothing is decoded twice.
OcspAnswer ocsp_verdict(std::string_view response, X509* leaf, X509* issuer,
                        STACK_OF(X509) * others);

}  // namespace kit::net::tls
