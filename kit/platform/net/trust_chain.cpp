// windows.h first: wincrypt.h builds on its types.
#include <windows.h>

#include <wincrypt.h>

#include <cstdint>
#include <memory>

#include "kit/platform/net/trust_chain.h"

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

std::wstring widen(std::string_view s) {
    if (s.empty()) {
        return {};
    }
    const int size = static_cast<int>(s.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, s.data(), size, out.data(), n);
    }
    return out;
}

const BYTE* bytes(std::string_view der) {
    return reinterpret_cast<const BYTE*>(der.data());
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

}  // namespace

std::optional<WindowsVerdict> windows_verdict(std::string_view leaf,
                                              const std::vector<std::string>& sent,
                                              std::string_view server_name) {
    std::unique_ptr<const CERT_CONTEXT, ContextFree> leaf_ctx(CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, bytes(leaf), static_cast<DWORD>(leaf.size())));
    std::unique_ptr<void, StoreClose> extra(
        CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!leaf_ctx || !extra) {
        return std::nullopt;
    }
    for (const std::string& der : sent) {
        // One that Windows cannot read is left out, as a peer's stray certificate would be.
        CertAddEncodedCertificateToStore(
            static_cast<HCERTSTORE>(extra.get()), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
            bytes(der), static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr);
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
        return std::nullopt;
    }
    std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(raw_chain);

    std::wstring name = widen(server_name);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
    ssl_para.cbSize = sizeof ssl_para;
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    if (name.empty()) {
        ssl_para.fdwChecks = IGNORE_NAME;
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
        return std::nullopt;
    }
    WindowsVerdict verdict;
    verdict.policy_error = static_cast<std::uint32_t>(status.dwError);
    verdict.chain_length = chain->rgpChain[0]->cElement;
    verdict.out_of_time = out_of_time(*chain->rgpChain[0]);
    return verdict;
}

}  // namespace kit::net::platform
