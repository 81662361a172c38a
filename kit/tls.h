#pragma once
// What the certificate probe and the revocation check share (private to the net unit): OpenSSL's
// words for a failure and the reading of an OCSP answer.

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "kit/net.h"

namespace kit::net::tls {

// The reason of OpenSSL's oldest queued error (the queue is cleared), or `fallback`.
std::string openssl_error(std::string_view fallback);

// The verdict of a DER OCSP response on `leaf`, issued by `issuer` (from a chain that verified:
// it is the answer's only anchor); `others` (may be null) are the certificates the server sent.
// The probe calls it with the certificates it holds, so nothing is decoded twice.
OcspAnswer ocsp_verdict(std::string_view response, X509* leaf, X509* issuer,
                        STACK_OF(X509) * others);

}  // namespace kit::net::tls
