// The OpenSSL half of the trust callback on Windows: what the peer presented goes, as DER, to
// the Windows chain engine (trust_chain.cpp), and its verdict is read in OpenSSL's words.

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/platform/net/trust.h"
#include "kit/platform/net/trust_chain.h"
#include "kit/platform/net/trust_verdict.h"

namespace kit::net::platform {
namespace {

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

// The certificate's DER bytes; empty when it cannot be encoded.
std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n <= 0) {
        return {};
    }
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

int judge(X509_STORE_CTX* store_ctx, SSL* ssl) {
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    const std::string leaf_der = der_of(leaf);
    if (leaf_der.empty()) {
        return X509_V_ERR_APPLICATION_VERIFICATION;
    }
    std::vector<std::string> sent;
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(store_ctx);
    for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i) {
        if (std::string der = der_of(sk_X509_value(untrusted, i)); !der.empty()) {
            sent.push_back(std::move(der));
        }
    }
    // The name the connection expects goes to the policy. An address literal does not: the
    // policy compares names, so an address is checked against the leaf's IP entries as OpenSSL
    // checks it.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
    const std::string name = host != nullptr ? host : "";
    std::optional<WindowsVerdict> verdict = windows_verdict(leaf_der, sent, name);
    if (!verdict) {
        return X509_V_ERR_APPLICATION_VERIFICATION;
    }
    if (name.empty()) {
        if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param); ip != nullptr) {
            verdict->address_named = X509_check_ip_asc(leaf, ip, 0) == 1;
            OPENSSL_free(ip);
        }
    }
    return openssl_code(*verdict);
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
