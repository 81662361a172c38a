#pragma once
// Where the certificate probe's verifying connection learns what the system trusts.
//
// Elsewhere OpenSSL's default verify paths serve (they honour SSL_CERT_FILE and SSL_CERT_DIR).
// Windows keeps its roots in its own store, which OpenSSL does not read and which fetches
// missing roots on demand, so there the presented chain is handed to the Windows chain engine
// with the SSL policy and its verdict replaces OpenSSL's.

#include <openssl/ssl.h>

namespace kit::net::platform {

// Sets up a client context for verification against the system's trust (verify mode
// included). False when the context could not be set up.
bool use_system_trust(SSL_CTX* ctx);

}  // namespace kit::net::platform
