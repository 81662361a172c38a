#include "kit/platform/net/trust.h"

namespace kit::net::platform {

bool use_system_trust(SSL_CTX* ctx) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A missing system store is not an error here: every chain then fails to verify with
    // OpenSSL's own reason, which is what the user should see.
    SSL_CTX_set_default_verify_paths(ctx);
    return true;
}

}  // namespace kit::net::platform
