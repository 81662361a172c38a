#include "kit/platform/net/trust_verdict.h"

#include <openssl/x509_vfy.h>

namespace kit::net::platform {

int openssl_code(const WindowsVerdict& v) {
    // OpenSSL judges in this order, and reports the first fault: the chain up to a trusted root
    // and the certificates' purpose, then the name (or address), then revocation, signatures and
    // dates.
    const bool judged_after_the_address =
        v.policy_error == 0 || v.policy_error == WIN_CERT_E_EXPIRED ||
        v.policy_error == WIN_CERT_E_REVOKED || v.policy_error == WIN_TRUST_E_CERT_SIGNATURE;
    if (judged_after_the_address && v.address_named == false) {
        return X509_V_ERR_IP_ADDRESS_MISMATCH;
    }
    switch (v.policy_error) {
        case 0:
            return X509_V_OK;
        case WIN_CERT_E_EXPIRED:
            // Windows has one code for both sides of the validity period.
            return v.out_of_time < 0 ? X509_V_ERR_CERT_NOT_YET_VALID : X509_V_ERR_CERT_HAS_EXPIRED;
        case WIN_CERT_E_UNTRUSTEDROOT:
        case WIN_CERT_E_UNTRUSTEDTESTROOT:
            // A chain of the leaf alone ends at the leaf: a self-signed certificate.
            return v.chain_length <= 1 ? X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
                                       : X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
        case WIN_CERT_E_CHAINING:
            return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
        case WIN_CERT_E_CN_NO_MATCH:
            return X509_V_ERR_HOSTNAME_MISMATCH;
        case WIN_CERT_E_WRONG_USAGE:
            return X509_V_ERR_INVALID_PURPOSE;
        case WIN_CERT_E_REVOKED:
            return X509_V_ERR_CERT_REVOKED;
        case WIN_TRUST_E_CERT_SIGNATURE:
            return X509_V_ERR_CERT_SIGNATURE_FAILURE;
        default:
            return X509_V_ERR_APPLICATION_VERIFICATION;
    }
}

}  // namespace kit::net::platform
