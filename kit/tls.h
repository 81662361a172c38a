#pragma once
// What the certificate probe and the revocation check share (private to the net unit): the
// trust store of the verifying connection and OpenSSL's words for a failure.

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace kit::net::tls {

// The store the verifying connection judges chains against; OCSP answers are verified against
// it too. Loaded once per process, with the probe's contexts.
X509_STORE* trust_store();

// The reason of OpenSSL's oldest queued error (the queue is cleared), or `fallback`.
std::string openssl_error(std::string_view fallback);

}  // namespace kit::net::tls
