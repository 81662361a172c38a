// windows.h first: wincrypt.h builds on its types.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <string>

#include "kit/platform/trust.h"

namespace kit::net::platform {
namespace {

struct StoreClose {
    void operator()(void* s) const { CertCloseStore(static_cast<HCERTSTORE>(s), 0); }
};
struct ContextFree {
    void operator()(const CERT_CONTEXT* c) const { CertFreeCertificateContext(c); }
};
struct ChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* c) const { CertFreeCertificateChain(c); }
};

// The verdict of one handshake, kept on its SSL so the chain engine runs once per handshake
// however often OpenSSL calls back.
struct Verdict {
    int error = X509_V_OK;
};

int verdict_index() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            std::unique_ptr<Verdict> owned(static_cast<Verdict*>(ptr));  // the slot's own
        });
    return index;
}

std::unique_ptr<const CERT_CONTEXT, ContextFree> to_windows(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) {
        return nullptr;
    }
    const CERT_CONTEXT* c =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, n);
    OPENSSL_free(der);
    return std::unique_ptr<const CERT_CONTEXT, ContextFree>(c);
}

std::wstring widen(const char* s) {
    if (s == nullptr || *s == '\0') {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 1) {
        MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
    }
    return out;
}

// Windows' reasons in OpenSSL's vocabulary, so trust errors read alike on every platform.
int to_openssl(DWORD status) {
    switch (status) {
        case 0:
            return X509_V_OK;
        case static_cast<DWORD>(CERT_E_EXPIRED):
            return X509_V_ERR_CERT_HAS_EXPIRED;
        case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
        case static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT):
            return X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
        case static_cast<DWORD>(CERT_E_CHAINING):
            return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
        case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
            return X509_V_ERR_HOSTNAME_MISMATCH;
        case static_cast<DWORD>(CERT_E_WRONG_USAGE):
            return X509_V_ERR_INVALID_PURPOSE;
        case static_cast<DWORD>(CERT_E_REVOKED):
            return X509_V_ERR_CERT_REVOKED;
        case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
            return X509_V_ERR_CERT_SIGNATURE_FAILURE;
        default:
            return X509_V_ERR_APPLICATION_VERIFICATION;
    }
}

int judge(X509_STORE_CTX* store_ctx, SSL* ssl) {
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    auto leaf_ctx = to_windows(leaf);
    std::unique_ptr<void, StoreClose> extra(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!leaf_ctx || !extra) {
        return X509_V_ERR_APPLICATION_VERIFICATION;
    }
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx);
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
        if (auto c = to_windows(sk_X509_value(sent, i))) {
            CertAddCertificateContextToStore(static_cast<HCERTSTORE>(extra.get()), c.get(),
                                             CERT_STORE_ADD_ALWAYS, nullptr);
        }
    }
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf_ctx.get(), nullptr,
                                 static_cast<HCERTSTORE>(extra.get()), &para, 0, nullptr,
                                 &raw_chain)) {
        return X509_V_ERR_APPLICATION_VERIFICATION;
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(raw_chain);

    // The name the connection expects: the host, or the address literal.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    std::wstring name = widen(X509_VERIFY_PARAM_get0_host(param, 0));
    if (name.empty()) {
        char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
        name = widen(ip);
        OPENSSL_free(ip);
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
    ssl_para.cbSize = sizeof ssl_para;
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    ssl_para.pwszServerName = name.empty() ? nullptr : name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
        return X509_V_ERR_APPLICATION_VERIFICATION;
    }
    return to_openssl(status.dwError);
}

int on_verify(int, X509_STORE_CTX* store_ctx) {
    auto* ssl = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) {
        return 0;
    }
    auto* verdict = static_cast<Verdict*>(SSL_get_ex_data(ssl, verdict_index()));
    if (verdict == nullptr) {
        auto owned = std::make_unique<Verdict>();
        owned->error = judge(store_ctx, ssl);
        verdict = owned.get();
        if (SSL_set_ex_data(ssl, verdict_index(), owned.get()) == 1) {
            static_cast<void>(owned.release());  // the slot's free function owns it now
        } else {
            X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
    }
    // OpenSSL has no roots here and calls back with its own complaints; Windows' verdict
    // answers every one of them.
    if (verdict->error == X509_V_OK) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
        return 1;
    }
    X509_STORE_CTX_set_error(store_ctx, verdict->error);
    return 0;
}

}  // namespace

bool use_system_trust(SSL_CTX* ctx) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, on_verify);
    return verdict_index() >= 0;
}

}  // namespace kit::net::platform
