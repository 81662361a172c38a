#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/certs.h"
#include "tests/support/tls_server.h"

namespace {

struct Outcome {
    bool connected = false;
    long verify = -1;
    std::string subject;
};

Outcome client(const test::TlsServer& s, const char* sni, const char* host) {
    test::trust_test_roots();
    Outcome out;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return out;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(ctx);
    SSL* ssl = SSL_new(ctx);
    if (sni)
        SSL_set_tlsext_host_name(ssl, sni);
    if (host)
        SSL_set1_host(ssl, host);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
        out.connected = true;
        out.verify = SSL_get_verify_result(ssl);
        X509* peer = SSL_get1_peer_certificate(ssl);
        char buf[256];
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
        out.subject = buf;
        X509_free(peer);
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    return out;
}

TEST(Support, ServesAndVerifies) {
    const auto& p = test::pki();
    test::TlsServer s(
        {.chain = p.valid_chain(), .by_sni = {{"other.test", p.chain_of(p.other_name)}}});
    auto r = client(s, "localhost", "localhost");
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.verify, X509_V_OK);
    r = client(s, "other.test", "localhost");
    EXPECT_EQ(r.subject, "other.test");
    EXPECT_EQ(r.verify, X509_V_ERR_HOSTNAME_MISMATCH);
    r = client(s, nullptr, nullptr);
    EXPECT_EQ(r.subject, "localhost");
    auto sni = s.sni_seen();
    ASSERT_EQ(sni.size(), 3u);
    EXPECT_EQ(sni[0], "localhost");
    EXPECT_EQ(sni[2], std::nullopt);
}

// The factory's leaves carry exactly the defect they are named for.
TEST(Support, EachLeafCarriesOneDefect) {
    const auto& p = test::pki();
    struct Row {
        const char* label;
        const test::Credential& leaf;
        int expected;
    };
    const Row rows[] = {
        {"valid", p.valid, X509_V_OK},
        {"expired", p.expired, X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", p.not_yet_valid, X509_V_ERR_CERT_NOT_YET_VALID},
        {"self-signed", p.self_signed, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"other name", p.other_name, X509_V_ERR_HOSTNAME_MISMATCH},
        {"untrusted root", p.untrusted, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"bare issuer", p.bare_issuer, X509_V_OK},
        {"P-256", p.ec256, X509_V_OK},
        {"P-384", p.ec384, X509_V_OK},
        {"Ed25519", p.ed25519, X509_V_OK},
        {"BMPString names", p.bmp_names, X509_V_OK},
        {"T61String names", p.t61_names, X509_V_OK},
        // OpenSSL falls back to the common name when there is no DNS entry at all.
        {"no SAN", p.no_san, X509_V_OK},
    };
    X509_STORE* store = X509_STORE_new();
    for (const auto* root : p.trusted_roots())
        X509_STORE_add_cert(store, root->cert());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        for (const auto& c : p.chain_of(row.leaf).extra)
            sk_X509_push(untrusted, c.cert());
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store, row.leaf.cert(), untrusted);
        X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
        X509_verify_cert(ctx);
        EXPECT_EQ(X509_STORE_CTX_get_error(ctx), row.expected)
            << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
        X509_STORE_CTX_free(ctx);
        sk_X509_free(untrusted);
    }
    X509_STORE_free(store);
}

}  // namespace
