#pragma once
// What the certificate probe and the revocation check share (private to the net unit): the
// trust store of the verifying connection and OpenSSL's words for a failure.

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "kit/net.h"

namespace kit::net::tls {

// The store the verifying connection judges chains against; OCSP answers are verified against
// it too. Loaded once per process, with the probe's contexts.
X509_STORE* trust_store();

// The reason of OpenSSL's oldest queued error (the queue is cleared), or `fallback`.
std::string openssl_error(std::string_view fallback);

// The verdict of a DER OCSP response on `leaf`, issued by `issuer`; `others` (may be null) are
// the certificates the server sent, among which the responder's chain may be found. The probe
// calls it with the certificates it holds, so nothing is decoded twice.
OcspAnswer ocsp_verdict(std::string_view response, X509* leaf, X509* issuer,
                        STACK_OF(X509) * others);

}  // namespace kit::net::tls
