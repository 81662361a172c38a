// The Windows half of the certificate trust check on Windows' own chain engine: certificates
// made for the run (tests/windows/make-certs.sh), each with one fault, judged by the SSL policy
// and read in OpenSSL's words. The test's CA is in the machine's root store for the run only.
//
// Wine 8 differs from Windows in two ways that touch these cases, so there the cases that need
// them are skipped (and said to be): its chain engine does not take a root added to the system
// store at run time as trusted, and its SSL policy passes a chain that ends short of any root
// (CERT_TRUST_IS_PARTIAL_CHAIN), where Windows answers CERT_E_CHAINING.

#include <windows.h>

#include <wincrypt.h>

#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/platform/net/trust_chain.h"
#include "kit/platform/net/trust_verdict.h"
#include "tests/windows/support/win.h"

namespace {

using namespace kit::net::platform;

std::string cert(const char* name) {
    const auto path = wintest::child_program().parent_path() / "certs" / name;
    auto bytes = wintest::read_file(path);
    if (!bytes) {
        ADD_FAILURE() << "no certificate " << path.string() << " (made by make-certs.sh)";
        return {};
    }
    return *bytes;
}

class Trust : public ::testing::Test {
  protected:
    // On a real Windows machine this needs an administrator, as the machine's store is changed.
    static void SetUpTestSuite() {
        root_ =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
        ASSERT_NE(root_, nullptr);
        const std::string ca = cert("trusted-ca.der");
        ASSERT_TRUE(CertAddEncodedCertificateToStore(
            root_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(ca.data()),
            static_cast<DWORD>(ca.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_));
    }
    static void TearDownTestSuite() {
        if (added_ != nullptr) {
            CertDeleteCertificateFromStore(added_);  // frees it too
        }
        if (root_ != nullptr) {
            CertCloseStore(root_, 0);
        }
    }
    static HCERTSTORE root_;
    static PCCERT_CONTEXT added_;
};
HCERTSTORE Trust::root_ = nullptr;
PCCERT_CONTEXT Trust::added_ = nullptr;

TEST_F(Trust, EachFaultReadsAsOpenSslWouldSayIt) {
    struct Row {
        const char* label;
        const char* leaf;
        std::vector<const char*> sent;
        const char* name;
        std::uint32_t policy_error;
        int openssl;
        bool needs_the_root;  // trusted through the root added for the run
    };
    const Row rows[] = {
        {"issued by a trusted CA", "good.der", {}, "tidemark.test", 0, X509_V_OK, true},
        {"the CA sent along as well",
         "good.der",
         {"trusted-ca.der"},
         "tidemark.test",
         0,
         X509_V_OK,
         true},
        {"the issuer neither sent nor known",
         "stranger.der",
         {},
         "tidemark.test",
         WIN_CERT_E_CHAINING,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         true},
        {"another host's name",
         "good.der",
         {},
         "other.test",
         WIN_CERT_E_CN_NO_MATCH,
         X509_V_ERR_HOSTNAME_MISMATCH,
         false},
        {"expired",
         "expired.der",
         {},
         "tidemark.test",
         WIN_CERT_E_EXPIRED,
         X509_V_ERR_CERT_HAS_EXPIRED,
         false},
        {"not yet valid",
         "future.der",
         {},
         "tidemark.test",
         WIN_CERT_E_EXPIRED,
         X509_V_ERR_CERT_NOT_YET_VALID,
         false},
        {"for clients only",
         "client-only.der",
         {},
         "tidemark.test",
         WIN_CERT_E_WRONG_USAGE,
         X509_V_ERR_INVALID_PURPOSE,
         false},
        {"self-signed",
         "self.der",
         {},
         "tidemark.test",
         WIN_CERT_E_UNTRUSTEDROOT,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         false},
        {"an untrusted CA sent along",
         "stranger.der",
         {"stranger-ca.der"},
         "tidemark.test",
         WIN_CERT_E_UNTRUSTEDROOT,
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.needs_the_root && wintest::under_wine()) {
            std::printf("[  SKIPPED ] %s: Wine's chain engine answers differently\n", row.label);
            continue;
        }
        std::vector<std::string> sent;
        for (const char* name : row.sent) {
            sent.push_back(cert(name));
        }
        const auto verdict = windows_verdict(cert(row.leaf), sent, row.name);
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(verdict->policy_error, row.policy_error) << std::hex << verdict->policy_error;
        EXPECT_FALSE(verdict->address_named.has_value());
        EXPECT_EQ(openssl_code(*verdict), row.openssl);
    }
}

TEST_F(Trust, WithoutANameThePolicyLeavesTheAddressToTheCaller) {
    // Another name than the leaf's would fail the policy; no name leaves it alone.
    const auto verdict = windows_verdict(cert("expired.der"), {}, "");
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->policy_error, WIN_CERT_E_EXPIRED);
    EXPECT_EQ(verdict->out_of_time, 1);
    WindowsVerdict wrong_address = *verdict;
    wrong_address.address_named = false;
    // OpenSSL compares the address before it looks at the dates.
    EXPECT_EQ(openssl_code(wrong_address), X509_V_ERR_IP_ADDRESS_MISMATCH);
    wrong_address.address_named = true;
    EXPECT_EQ(openssl_code(wrong_address), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(Trust, BytesThatAreNoCertificateGetNoVerdict) {
    EXPECT_FALSE(windows_verdict("not a certificate", {}, "tidemark.test").has_value());
    EXPECT_FALSE(windows_verdict("", {}, "tidemark.test").has_value());
    // A stray certificate the peer sent that Windows cannot read is left out.
    const auto verdict = windows_verdict(cert("self.der"), {"garbage"}, "tidemark.test");
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->policy_error, WIN_CERT_E_UNTRUSTEDROOT);
    EXPECT_EQ(verdict->chain_length, 1U);
}

}  // namespace
