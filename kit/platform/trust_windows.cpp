// windows.h first: wincrypt.h builds on its types.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kit/platform/trust.h"
#include "kit/platform/trust_verdict.h"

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

static_assert(static_cast<std::uint32_t>(CERT_E_EXPIRED) == WIN_CERT_E_EXPIRED);
static_assert(static_cast<std::uint32_t>(CERT_E_UNTRUSTEDROOT) == WIN_CERT_E_UNTRUSTEDROOT);
static_assert(static_cast<std::uint32_t>(CERT_E_CHAINING) == WIN_CERT_E_CHAINING);
static_assert(static_cast<std::uint32_t>(CERT_E_REVOKED) == WIN_CERT_E_REVOKED);
static_assert(static_cast<std::uint32_t>(CERT_E_UNTRUSTEDTESTROOT) == WIN_CERT_E_UNTRUSTEDTESTROOT);
static_assert(static_cast<std::uint32_t>(CERT_E_CN_NO_MATCH) == WIN_CERT_E_CN_NO_MATCH);
static_assert(static_cast<std::uint32_t>(CERT_E_WRONG_USAGE) == WIN_CERT_E_WRONG_USAGE);
static_assert(static_cast<std::uint32_t>(TRUST_E_CERT_SIGNATURE) == WIN_TRUST_E_CERT_SIGNATURE);

// SECURITY_FLAG_IGNORE_CERT_CN_INVALID of winhttp.h: the policy leaves the name alone.
constexpr DWORD IGNORE_NAME = 0x00001000;

// Of the chain's certificates outside their validity, the one nearest the root: -1 when it is not
// yet valid, 1 when it has expired, 0 when every one is within its dates.
int out_of_time(const CERT_SIMPLE_CHAIN& chain) {
    for (DWORD i = chain.cElement; i > 0; --i) {
        const CERT_CONTEXT* cert = chain.rgpElement[i - 1]->pCertContext;
        if (const LONG when = CertVerifyTimeValidity(nullptr, cert->pCertInfo); when != 0) {
            return when < 0 ? -1 : 1;
        }
    }
    return 0;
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

    // The name the connection expects goes to the policy. An address literal does not: the
    // policy compares names, so an address is checked against the leaf's IP entries as OpenSSL
    // checks it.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    std::wstring name = widen(X509_VERIFY_PARAM_get0_host(param, 0));
    WindowsVerdict verdict;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
    ssl_para.cbSize = sizeof ssl_para;
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    if (name.empty()) {
        ssl_para.fdwChecks = IGNORE_NAME;
        if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param); ip != nullptr) {
            verdict.address_named = X509_check_ip_asc(leaf, ip, 0) == 1;
            OPENSSL_free(ip);
        }
    } else {
        ssl_para.pwszServerName = name.data();
    }
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) ||
        chain->cChain == 0) {
        return X509_V_ERR_APPLICATION_VERIFICATION;
    }
    verdict.policy_error = static_cast<std::uint32_t>(status.dwError);
    verdict.chain_length = chain->rgpChain[0]->cElement;
    verdict.out_of_time = out_of_time(*chain->rgpChain[0]);
    return openssl_code(verdict);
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
