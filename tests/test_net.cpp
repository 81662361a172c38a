// Host text, the internal test and the certificate probe, against loopback TLS servers serving
// certificates made at test time, and the decoding of real certificates from the corpus.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include "kit/net/gate.h"
#include "kit/net/host.h"
#include "kit/net/ocsp.h"
#include "kit/net/probe.h"
#include "kit/net/socket.h"
#include "kit/platform/net/trust_verdict.h"
#include "kit/platform/system.h"
#include "tests/support/certs.h"
#include "tests/support/names.h"
#include "tests/support/ocsp_responder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace {

using kit::net::CertificateDetails;
using kit::net::NetError;
using test::certificate;  // every lookup answered by test::names
using test::Conduct;
using test::TlsServer;
using test::TlsServerOptions;

// Before any TLS context exists: the probe's trust store is the test roots and nothing else.
const auto& kTrust = test::trust_test_roots();

constexpr double kShort = 0.5;  // seconds: long enough for loopback, short for stalls

std::string verify_text(long code) {
    return X509_verify_cert_error_string(code);
}

// The probe's failure text, or "" when it did not fail.
std::string failure_of(const std::string& host, int port, double timeout = kShort) {
    try {
        certificate(host, port, timeout);
    } catch (const NetError& e) {
        return e.what();
    }
    return "";
}

// ---- clean_host ------------------------------------------------------------------------------

TEST(CleanHost, TableOfTypedText) {
    struct Row {
        const char* label;
        std::optional<std::string> raw;
        std::string clean;
    };
    const Row rows[] = {
        {"none", std::nullopt, ""},
        {"empty", "", ""},
        {"blanks only", "  \t \n", ""},
        {"scheme alone", "https://", ""},
        {"nothing before the path", "http:///path/x", ""},
        {"upper-case scheme and host", "Https://Shop.Example.com:8443/cart?id=1",
         "shop.example.com:8443"},
        {"trailing slash", "HTTP://Example.COM/", "example.com"},
        {"both prefixes, https first", "https://http://example.com", "example.com"},
        {"http then https keeps the second", "http://https://example.com", "https:"},
        {"query without path", "example.com?x=1", "example.com"},
        {"port kept", " example.com:8443 ", "example.com:8443"},
        {"bracketed IPv6 with port", "[::1]:443", "[::1]:443"},
        {"user part and fragment stay", "User@Example.com#Top", "user@example.com#top"},
        {"inner blanks stay", "exa mple.com", "exa mple.com"},
        {"blank before the path is trimmed", "example.com /x", "example.com"},
        {"no-break and ideographic spaces", "\u00a0example.com\u3000", "example.com"},
        {"non-ASCII lower-cased", "B\u00dcCHER.Example", "b\u00fccher.example"},
        {"invalid UTF-8 replaced", "bad\xff\xc0host", "bad\ufffd\ufffdhost"},
        {"upgrade scheme kept, path and query cut", "SMTP://Mail.Example.com:587/x?y",
         "smtp://mail.example.com:587"},
        {"upgrade scheme alone", "imap://", ""},
        {"upgrade scheme before a path only", "ftp:///pub", ""},
        {"blank after an upgrade scheme", "ldap:// Dir.Example.com/dc=example",
         "ldap://dir.example.com"},
        {"https before an upgrade scheme", "https://xmpp://chat.example.com",
         "xmpp://chat.example.com"},
        {"postgresql spelling", "postgresql://db.example.com/app", "postgresql://db.example.com"},
        {"other schemes as before", "gopher://x.example/1", "gopher:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto once = kit::net::clean_host(row.raw);
        EXPECT_EQ(once, row.clean);
        EXPECT_EQ(kit::net::clean_host(once), once) << "cleaning twice changes nothing";
    }
}

TEST(IsHost, NamesAddressesAndPortsOnBothSidesOfEveryEdge) {
    const std::string label63(63, 'a');
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct Row {
        const char* label;
        std::string text;
        bool host;
    };
    const Row rows[] = {
        {"empty", "", false},
        {"a name", "shop.example.com", true},
        {"one label", "localhost", true},
        {"hyphens, underscores, digits", "_dmarc.my-host2.example", true},
        {"upper case", "Shop.Example.COM", true},
        {"one trailing dot", "example.com.", true},
        {"two trailing dots", "example.com..", false},
        {"leading dot", ".example.com", false},
        {"empty label", "a..example", false},
        {"blank inside", "not a host!!", false},
        {"punctuation", "shop!.example", false},
        {"user part", "user@example.com", false},
        {"fragment", "example.com#top", false},
        // Names in any script that libidn2 accepts; their A-labels obey the limits.
        {"German", "b\u00fccher.example", true},
        {"Cyrillic with a port", "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444:8443", true},
        {"a symbol no script has", "\u2603.example", false},
        {"non-ASCII punctuation", "b\u00fccher\u00a1.example", false},
        {"A-label over 63", std::string(60, 'a') + "\u00fc.example", false},
        {"invalid UTF-8",
         "b\xff"
         "cher.example",
         false},
        {"label of 63", label63 + ".example", true},
        {"label of 64", label63 + "a.example", false},
        {"253 in all", name253, true},
        {"253 and the final dot", name253 + ".", true},
        {"254 in all", name253 + "b", false},
        {"port", "example.com:8443", true},
        {"port 1", "example.com:1", true},
        {"port 65535", "example.com:65535", true},
        {"port 0", "example.com:0", false},
        {"port 65536", "example.com:65536", false},
        {"empty port", "example.com:", false},
        {"port not a number", "example.com:https", false},
        {"two ports", "example.com:80:81", false},
        {"IPv4", "10.0.0.5", true},
        {"IPv4 with port", "127.0.0.1:8443", true},
        {"IPv4 octet 256", "10.0.0.256", false},
        {"IPv4 leading zero", "010.0.0.1", false},
        {"IPv4 short form", "10.1", false},
        {"digits alone", "1234", false},
        {"digits under a name", "1234.example", true},
        {"bracketed IPv6", "[::1]", true},
        {"bracketed IPv6 with port", "[2001:db8::1]:443", true},
        {"bracketed IPv6 with zone", "[fe80::1%eth0]", true},
        {"bracketed IPv6, bad port", "[::1]:0", false},
        {"bracketed IPv6, junk after", "[::1]x", false},
        {"bracketed, not IPv6", "[example.com]", false},
        {"unclosed bracket", "[::1", false},
        {"IPv6 without brackets", "::1", false},
        {"upgrade scheme", "smtp://mail.example.com", true},
        {"upgrade scheme with port", "imap://mail.example.com:143", true},
        {"upgrade scheme and IPv6", "ldap://[2001:db8::1]:389", true},
        {"upgrade scheme, no host", "smtp://", false},
        {"upgrade scheme, bad host", "pop3://not a host", false},
        {"two upgrade schemes", "smtp://smtp://x.example", false},
        {"other scheme", "gopher://x.example", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(kit::net::is_host(row.text), row.host) << row.text;
    }
}

TEST(SplitPort, NamesLiteralsAndPorts) {
    struct Row {
        const char* host;
        std::string name;
        int port;
    };
    const Row rows[] = {
        {"shop.example.com", "shop.example.com", 443},
        {"shop.example.com:8443", "shop.example.com", 8443},
        {"[2001:db8::1]:8443", "2001:db8::1", 8443},
        {"[::1]", "::1", 443},
        {"::1", "::1", 443},
        {"2001:db8::1:8443", "2001:db8::1:8443", 443},
        {"host:0", "host:0", 443},
        {"host:65536", "host:65536", 443},
        {"host:65535", "host", 65535},
        {"host:", "host:", 443},
        {"host:8a", "host:8a", 443},
        {"[::1]:x", "[::1]:x", 443},
        {"", "", 443},
        {"smtp://mail.example.com", "mail.example.com", 25},
        {"smtp://mail.example.com:587", "mail.example.com", 587},
        {"imap://[2001:db8::1]", "2001:db8::1", 143},
        {"pop3://pop.example.com", "pop.example.com", 110},
        {"ftp://ftp.example.com", "ftp.example.com", 21},
        {"ldap://dir.example.com", "dir.example.com", 389},
        {"xmpp://chat.example.com", "chat.example.com", 5222},
        {"postgres://db.example.com", "db.example.com", 5432},
        {"postgresql://db.example.com:6432", "db.example.com", 6432},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        const auto e = kit::net::split_port(row.host);
        EXPECT_EQ(e.name, row.name);
        EXPECT_EQ(e.port, row.port);
        const std::string_view host = row.host;
        EXPECT_EQ(e.scheme, host.substr(0, host.find("://") == host.npos ? 0 : host.find("://")));
    }
}

// ---- the internal test -----------------------------------------------------------------------

TEST(InternalAddress, SpecialPurposeBlocksOnBothSidesOfTheirEdges) {
    struct Row {
        const char* literal;
        std::optional<bool> internal;
    };
    const Row rows[] = {
        {"10.0.0.5", true},
        {"9.255.255.255", false},
        {"11.0.0.0", false},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.168.1.1", true},
        {"100.64.0.1", false},  // shared address space is not private
        {"100.127.255.255", false},
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"169.254.10.1", true},
        {"0.0.0.0", true},
        {"192.0.0.8", true},
        {"192.0.0.9", false},  // globally reachable inside 192.0.0.0/24
        {"192.0.2.1", true},
        {"198.17.255.255", false},
        {"198.18.0.0", true},
        {"198.19.255.255", true},
        {"198.20.0.0", false},
        {"198.51.100.7", true},
        {"203.0.113.9", true},
        {"224.0.0.1", true},
        {"239.255.255.255", true},
        {"240.0.0.1", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"223.255.255.255", false},
        {"::1", true},
        {"::", true},
        {"::ffff:10.0.0.1", true},  // judged as IPv4
        {"::ffff:a00:1", true},
        {"::ffff:8.8.8.8", false},
        {"::ffff:100.64.0.1", false},
        {"64:ff9b::808:808", true},  // outside 2000::/3: reserved
        {"2001:db8::1", true},
        {"2001:4860:4860::8888", false},
        {"2001::1", true},     // IETF protocol assignments
        {"2001:1::1", false},  // globally reachable anycast
        {"2001:1::4", true},
        {"2001:20::1", false},  // ORCHIDv2
        {"2606:4700::1111", false},
        {"3fff::1", true},
        {"fc00::1", true},
        {"fdff:ffff::1", true},
        {"fe80::1", true},
        {"fe80::1%eth0", true},
        {"febf::1", true},
        {"fec0::1", false},  // site-local: neither reserved nor special-purpose
        {"ff02::1", true},
        {"1:2:3:4:5:6:7::", true},
        {"2001:db8:0:0:0:0:2:1", true},
        // not address literals
        {"010.0.0.1", std::nullopt},
        {"10.1", std::nullopt},
        {"10.0.0", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"256.0.0.1", std::nullopt},
        {" 10.0.0.1", std::nullopt},
        {"10.0.0.1 ", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"1::2::3", std::nullopt},
        {":::1", std::nullopt},
        {"12345::", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7:8::", std::nullopt},
        {"::ffff:010.0.0.1", std::nullopt},
        {"::1%", std::nullopt},
        {"[::1]", std::nullopt},
        {"localhost", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.literal);
        EXPECT_EQ(kit::net::is_internal_address(row.literal), row.internal);
    }
}

TEST(IsInternal, ResolvesThenJudgesEveryAddress) {
    EXPECT_EQ(test::is_internal("localhost"), true);
    EXPECT_EQ(test::is_internal("10.1.2.3"), true);
    EXPECT_EQ(test::is_internal("8.8.8.8"), false);
    EXPECT_EQ(test::is_internal("100.64.0.1"), false);
    EXPECT_EQ(test::is_internal("[::1]:8443"), true) << "the port is not part of the name";
    EXPECT_EQ(test::is_internal("localhost:8443"), true);
    EXPECT_EQ(test::is_internal("no-such-host.invalid"), std::nullopt);
    EXPECT_EQ(test::is_internal(""), std::nullopt);
    EXPECT_EQ(test::is_internal("exa mple.com"), std::nullopt);
    // The resolver stops at a NUL; the name must not be judged by what stands before it.
    EXPECT_EQ(test::is_internal(std::string("localhost\0.example", 19)), std::nullopt);
}

// ---- the probe against loopback servers ------------------------------------------------------

TEST(Certificate, FaultyCertificatesStillYieldFullDetails) {
    const auto& p = test::pki();
    struct Row {
        const char* label;
        test::Chain chain;
        std::optional<long> error;  // none: trusted
    };
    const Row rows[] = {
        {"valid", p.valid_chain(), std::nullopt},
        {"expired", p.chain_of(p.expired), X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", p.chain_of(p.not_yet_valid), X509_V_ERR_CERT_NOT_YET_VALID},
        {"self-signed", p.chain_of(p.self_signed), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"untrusted root", p.chain_of(p.untrusted), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"another host's certificate", p.chain_of(p.other_name), X509_V_ERR_HOSTNAME_MISMATCH},
        {"intermediate not served", test::Chain{p.valid, {}},
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TlsServer server({.chain = row.chain});
        const auto d = certificate("localhost", server.port(), kShort);
        EXPECT_EQ(d.trusted, !row.error);
        EXPECT_EQ(d.trust_error, row.error ? std::optional(verify_text(*row.error)) : std::nullopt);
        EXPECT_EQ(d.not_after, row.chain.leaf.not_after());
        EXPECT_EQ(d.not_before, row.chain.leaf.not_before());
        EXPECT_FALSE(d.issuer.empty());
        EXPECT_FALSE(d.names.empty());
        EXPECT_EQ(d.key, "RSA 2048 bit");
        EXPECT_EQ(server.connections(), 2) << "two separate connections";
    }
}

TEST(Certificate, EveryFieldOfTheDetails) {
    const auto& p = test::pki();
    TlsServer server({.chain = p.valid_chain()});
    const auto d = certificate("localhost", server.port(), kShort);
    EXPECT_EQ(d.host, "localhost");
    EXPECT_EQ(d.port, server.port());
    EXPECT_EQ(d.protocol, "TLSv1.3");
    EXPECT_EQ(d.cipher, "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(d.cipher_bits, 256);
    EXPECT_EQ(d.subject, "localhost");
    EXPECT_EQ(d.issuer, "Tidemark Test");
    EXPECT_EQ(d.signature, "sha256");
    EXPECT_EQ(d.key_type, "RSA");
    EXPECT_EQ(d.key_bits, 2048);
    EXPECT_EQ(d.names, std::vector<std::string>{"localhost"}) << "IP entries are not listed";
    EXPECT_TRUE(d.trusted);
    EXPECT_EQ(d.trust_error, std::nullopt);

    const auto j = kit::net::to_json(d);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "protocol", "cipher", "cipher_bits",
                                              "subject", "issuer", "not_before", "not_after",
                                              "serial", "signature", "key", "key_bits", "key_type",
                                              "names", "trusted", "trust_error"}));
    const auto end = std::chrono::floor<std::chrono::days>(p.valid.not_after());
    const std::chrono::hh_mm_ss hms{p.valid.not_after() - end};
    char expected[64];
    const std::chrono::year_month_day ymd{end};
    std::snprintf(expected, sizeof expected, "%04d-%02u-%02uT%02ld:%02ld:%02ld+00:00",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long>(hms.hours().count()),
                  static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    EXPECT_EQ(j["not_after"], expected);
    EXPECT_TRUE(j["trust_error"].is_null());
}

TEST(Certificate, KeysNamesAndProtocols) {
    const auto& p = test::pki();
    struct Row {
        const char* label;
        const test::Credential& leaf;
        std::string key;
        std::string key_type;
        std::optional<int> key_bits;
        std::string subject;
        std::string issuer;
    };
    const Row rows[] = {
        {"P-256", p.ec256, "EC secp256r1 (256 bit)", "EC", 256, "localhost", "Tidemark Test"},
        {"P-384", p.ec384, "EC secp384r1 (384 bit)", "EC", 384, "localhost", "Tidemark Test"},
        {"Ed25519", p.ed25519, "Ed25519", "other", std::nullopt, "localhost", "Tidemark Test"},
        {"issuer without O", p.bare_issuer, "RSA 2048 bit", "RSA", 2048, "localhost",
         "Tidemark Bare Test CA"},
        {"BMPString names", p.bmp_names, "RSA 2048 bit", "RSA", 2048,
         "\u0442\u0435\u0441\u0442 \u2122 localhost", "Tidemark \u0422\u0435\u0441\u0442"},
        {"T61String names", p.t61_names, "RSA 2048 bit", "RSA", 2048, "pr\u00fcfung.localhost",
         "Tidemark Pr\u00fcfstelle"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TlsServer server({.chain = p.chain_of(row.leaf)});
        const auto d = certificate("localhost", server.port(), kShort);
        EXPECT_EQ(d.key, row.key);
        EXPECT_EQ(d.key_type, row.key_type);
        EXPECT_EQ(d.key_bits, row.key_bits);
        EXPECT_EQ(d.subject, row.subject);
        EXPECT_EQ(d.issuer, row.issuer);
        EXPECT_TRUE(d.trusted) << d.trust_error.value_or("");
        EXPECT_NO_THROW(kit::net::to_json(d).dump()) << "valid UTF-8 throughout";
    }

    TlsServer tls12({.chain = p.valid_chain(), .max_version = TLS1_2_VERSION});
    const auto d = certificate("localhost", tls12.port(), kShort);
    EXPECT_EQ(d.protocol, "TLSv1.2");
    EXPECT_TRUE(d.cipher && !d.cipher->empty());
}

TEST(Certificate, ServerNameSentForNamesOnly) {
    const auto& p = test::pki();
    TlsServer server(
        {.chain = p.chain_of(p.other_name), .by_sni = {{"localhost", p.valid_chain()}}});
    const auto by_name = certificate("localhost", server.port(), kShort);
    EXPECT_EQ(by_name.subject, "localhost") << "the certificate chosen for the typed name";
    EXPECT_TRUE(by_name.trusted);
    const auto by_address = certificate("127.0.0.1", server.port(), kShort);
    EXPECT_EQ(by_address.subject, "other.test");
    EXPECT_EQ(server.sni_seen(), (std::vector<std::optional<std::string>>{
                                     "localhost", "localhost", std::nullopt, std::nullopt}));

    TlsServer v6({.chain = p.valid_chain(), .ipv6 = true});
    const auto d = certificate("[::1]", v6.port(), kShort);
    EXPECT_TRUE(d.trusted) << d.trust_error.value_or("");
    EXPECT_EQ(d.host, "[::1]");
    EXPECT_EQ(v6.sni_seen(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST(Certificate, AddressLiteralIsCheckedAgainstIpEntriesNeverTheCommonName) {
    const auto& p = test::pki();
    test::CertTerms want;
    want.subject = {{"CN", "127.0.0.1"}};
    want.dns = {"localhost"};
    want.ips = {};
    const auto cn_only = p.intermediate.issue(want);
    struct Row {
        const char* label;
        test::Chain chain;
        const char* host;
        std::optional<long> error;
    };
    const Row rows[] = {
        {"IP entry matches", p.chain_of(p.ip_only), "127.0.0.1", std::nullopt},
        {"address only in the CN", p.chain_of(cn_only), "127.0.0.1",
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"name without SAN falls back to the CN", p.chain_of(p.no_san), "localhost", std::nullopt},
        {"IP entries do not match a name", p.chain_of(p.ip_only), "localhost",
         X509_V_ERR_HOSTNAME_MISMATCH},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TlsServer server({.chain = row.chain});
        const auto d = certificate(row.host, server.port(), kShort);
        EXPECT_EQ(d.trust_error, row.error ? std::optional(verify_text(*row.error)) : std::nullopt);
    }
    TlsServer server({.chain = p.chain_of(p.no_san)});
    EXPECT_TRUE(certificate("localhost", server.port(), kShort).names.empty());
}

// Windows judges the chain on Windows; what it says must read as OpenSSL's verdict on the same
// chain here (the rows above), in the same words.
TEST(WindowsTrust, ReadsAsOpenSslJudges) {
    namespace wp = kit::net::platform;
    struct Row {
        const char* label;
        wp::WindowsVerdict windows;
        long linux_code;
        const char* text;
    };
    const Row rows[] = {
        {"trusted", {0, 3, 0, std::nullopt}, X509_V_OK, "ok"},
        {"expired",
         {wp::WIN_CERT_E_EXPIRED, 3, 1, std::nullopt},
         X509_V_ERR_CERT_HAS_EXPIRED,
         "certificate has expired"},
        {"not yet valid",
         {wp::WIN_CERT_E_EXPIRED, 3, -1, std::nullopt},
         X509_V_ERR_CERT_NOT_YET_VALID,
         "certificate is not yet valid"},
        {"self-signed leaf",
         {wp::WIN_CERT_E_UNTRUSTEDROOT, 1, 0, std::nullopt},
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         "self-signed certificate"},
        {"untrusted root sent along",
         {wp::WIN_CERT_E_UNTRUSTEDROOT, 3, 0, std::nullopt},
         X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         "self-signed certificate in certificate chain"},
        {"issuer not found",
         {wp::WIN_CERT_E_CHAINING, 1, 0, std::nullopt},
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         "unable to get local issuer certificate"},
        {"another host's certificate",
         {wp::WIN_CERT_E_CN_NO_MATCH, 3, 0, std::nullopt},
         X509_V_ERR_HOSTNAME_MISMATCH,
         "hostname mismatch"},
        {"address in an IP entry", {0, 3, 0, true}, X509_V_OK, "ok"},
        {"address not in an IP entry",
         {0, 3, 0, false},
         X509_V_ERR_IP_ADDRESS_MISMATCH,
         "IP address mismatch"},
        // OpenSSL checks the address before the dates and after the chain.
        {"address and dates",
         {wp::WIN_CERT_E_EXPIRED, 3, 1, false},
         X509_V_ERR_IP_ADDRESS_MISMATCH,
         "IP address mismatch"},
        {"address and a self-signed leaf",
         {wp::WIN_CERT_E_UNTRUSTEDROOT, 1, 0, false},
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         "self-signed certificate"},
        {"anything else",
         {0x800B0111, 3, 0, std::nullopt},
         X509_V_ERR_APPLICATION_VERIFICATION,
         "application verification failure"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const int code = wp::openssl_code(row.windows);
        EXPECT_EQ(code, row.linux_code);
        EXPECT_EQ(verify_text(code), row.text);
    }
}

// With every descriptor of the process taken, a check waits for one to be freed instead of
// failing with "Too many open files": the shortage is the program's, not the host's. And the
// program's start lifts the soft limit that makes the shortage likely to its hard limit.
TEST(Certificate, ACheckWaitsForAFreeDescriptorAndTheSoftLimitIsRaised) {
    using namespace std::chrono_literals;
    TlsServer server({.chain = test::pki().valid_chain()});
    // Whatever the probe loads once, and a failure's types, met now.
    certificate("127.0.0.1", server.port(), 5.0);
    EXPECT_NE(failure_of("127.0.0.1", 65536), "");

    // A plain thread, started before the descriptors run out, and flags: UBSan's check of a
    // dynamic type it has not met yet needs a descriptor of its own.
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    std::atomic<bool> ended{false};
    std::string failure = "no answer";
    std::thread probe([&] {
        started = true;
        while (!go) {
            std::this_thread::sleep_for(1ms);
        }
        failure = failure_of("127.0.0.1", server.port(), 10.0);
        ended = true;
        while (go) {  // the thread's end is a dynamic call too
            std::this_thread::sleep_for(1ms);
        }
    });

    while (!started) {
        std::this_thread::sleep_for(1ms);
    }

    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd = dup(2); fd >= 0; fd = dup(2)) {
        taken.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    const auto release = [&](std::size_t count) {
        for (; count > 0 && !taken.empty(); --count) {
            close(taken.back());
            taken.pop_back();
        }
    };

    go = true;
    std::this_thread::sleep_for(300ms);
    const bool waited = !ended;
    release(16);  // the server's side of the connection needs one too
    while (!ended) {
        std::this_thread::sleep_for(1ms);
    }
    release(taken.size());
    go = false;
    probe.join();
    EXPECT_TRUE(waited) << "the check ended while no descriptor could be had: " << failure;
    EXPECT_EQ(failure, "");

    kit::platform::raise_open_file_limit();
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
    } else {
        EXPECT_GT(after.rlim_cur, low.rlim_cur);
    }
    setrlimit(RLIMIT_NOFILE, &before);
}

TEST(Certificate, HostilePeersFailWithReadableTextWithinTheTimeOut) {
    struct Row {
        const char* label;
        std::vector<Conduct> conduct;
        std::string error;
    };
    const Row rows[] = {
        {"accepts and stalls", {Conduct::stall}, "TLS handshake timed out"},
        {"speaks HTTP", {Conduct::garbage}, "TLS handshake failed: wrong version number"},
        {"closes during the handshake",
         {Conduct::close_early},
         "TLS handshake failed: unexpected eof while reading"},
        {"resets", {Conduct::reset}, "Connection reset by peer"},
        {"port closed", {Conduct::refuse}, "Connection refused"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TlsServer server({.conduct = row.conduct});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of("127.0.0.1", server.port(), 0.3), row.error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_LE(server.connections(), 1) << "no verifying connection after a failed first";
    }
}

// A judging connection that fails on the way judged nothing: it is tried once more after the
// pause, and failing again leaves the certificate not judged rather than not trusted. One that
// gets through the second time judges as usual; a chain that fails verification is never retried.
TEST(Certificate, AJudgingConnectionThatFailsOnTheWayIsTriedOnceMoreThenLeftUnjudged) {
    using std::chrono::milliseconds;
    struct Row {
        const char* label;
        TlsServerOptions server;
        bool judged;
        bool trusted;
        std::optional<std::string> error;
        int connections;
    };
    const auto& p = test::pki();
    const Row rows[] = {
        {"stalls",
         {.conduct = {Conduct::serve, Conduct::stall}},
         false,
         false,
         "trust could not be judged: TLS handshake timed out",
         3},
        {"refused",
         {.conduct = {Conduct::serve, Conduct::refuse}},
         false,
         false,
         "trust could not be judged: Connection refused",
         1},
        {"reset",
         {.conduct = {Conduct::serve, Conduct::reset}},
         false,
         false,
         "trust could not be judged: Connection reset by peer",
         3},
        {"closed during the handshake",
         {.conduct = {Conduct::serve, Conduct::close_early}},
         false,
         false,
         "trust could not be judged: TLS handshake failed: unexpected eof while reading",
         3},
        {"reset once, then served",
         {.conduct = {Conduct::serve, Conduct::reset, Conduct::serve}},
         true,
         true,
         std::nullopt,
         3},
        {"a chain that does not verify",
         {.chain = p.chain_of(p.untrusted)},
         true,
         false,
         "unable to get local issuer certificate",
         2},
    };
    constexpr milliseconds pause{150};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TlsServer server(row.server);
        const auto start = std::chrono::steady_clock::now();
        const auto d = kit::net::certificate("localhost", server.port(), 0.3,
                                             {.resolve = test::names, .judge_again_after = pause});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(d.subject, "localhost");
        EXPECT_EQ(d.judged, row.judged);
        EXPECT_EQ(d.trusted, row.trusted);
        EXPECT_EQ(d.trust_error, row.error);
        EXPECT_EQ(kit::net::to_json(d)["trusted"],
                  row.judged ? kit::Json(row.trusted) : kit::Json(nullptr));
        EXPECT_EQ(server.connections(), row.connections) << "accepted ones; refused are not";
        // Every row but the verdict retried, and waited first.
        if (row.server.conduct.size() > 1) {
            EXPECT_GE(took, pause) << "retried without the pause";
        } else {
            EXPECT_LT(took, pause) << "a verdict is not asked for again";
        }
    }
}

// A pass told to stop does not sit out the pause before the retry.
TEST(Certificate, AStopCutsThePauseBeforeTheSecondJudgingConnection) {
    TlsServer server({.conduct = {Conduct::serve, Conduct::reset}});
    std::stop_source stop;
    const auto start = std::chrono::steady_clock::now();
    auto probe = std::async(std::launch::async, [&] {
        // Time-outs roomy enough for a loaded machine: only the 20 s pause is to be cut.
        return kit::net::certificate("localhost", server.port(), 3.0,
                                     {.resolve = test::names,
                                      .stop = stop.get_token(),
                                      .judge_again_after = std::chrono::seconds(20)});
    });
    while (server.connections() < 2 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The reset of the judging connection is read at once; a stop before that would cut its
    // handshake instead of the pause. The pause is 20 s: one second in, the probe is waiting.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop.request_stop();
    ASSERT_EQ(probe.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto d = probe.get();
    EXPECT_FALSE(d.judged);
    EXPECT_EQ(d.trust_error, "trust could not be judged: Connection reset by peer");
    EXPECT_EQ(server.connections(), 2);
}

// A peer that announces a full-size record and then sends it a byte at a time never lets one
// read time out; the connection's deadline ends it, with the stalled read's own words.
TEST(Certificate, APeerThatTricklesItsHandshakeIsCutOffAtTheDeadline) {
    struct Row {
        const char* label;
        std::vector<Conduct> conduct;
        std::string said;
    };
    const Row rows[] = {
        {"first connection", {Conduct::drip}, "TLS handshake timed out"},
        // Twice: the judging connection is tried once more.
        {"second connection",
         {Conduct::serve, Conduct::drip},
         "trust could not be judged: TLS handshake timed out"},
    };
    constexpr double timeout = 0.3;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TlsServer server({.conduct = row.conduct, .drip_every = std::chrono::milliseconds(50)});
        const auto start = std::chrono::steady_clock::now();
        auto probe = std::async(std::launch::async, [&] {
            try {
                const auto d = certificate("localhost", server.port(), timeout);
                return d.trusted ? std::string("trusted") : d.trust_error.value_or("");
            } catch (const NetError& e) {
                return std::string(e.what());
            }
        });
        if (probe.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            server.stop();  // the client sees the close and returns
            ADD_FAILURE() << "the probe was still reading after 30 s";
        }
        EXPECT_EQ(probe.get(), row.said);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took.count(), kit::net::CONNECTION_DEADLINE * timeout - 0.01)
            << "ended by a single read's time-out: the peer did not trickle";
    }
}

TEST(Certificate, OversizedChainFailsInsteadOfHanging) {
    const auto& p = test::pki();
    TlsServer server({.chain = p.chain_of(p.oversized)});
    EXPECT_EQ(failure_of("localhost", server.port()),
              "TLS handshake failed: excessive message size");
}

// A time-out that is not a number of seconds still bounds every step: none of these may hang
// on a peer that stalls.
TEST(Certificate, AnUnusableTimeOutStillBoundsTheProbe) {
    for (const double timeout : {std::nan(""), -1.0, 0.0}) {
        SCOPED_TRACE(timeout);
        TlsServer server({.conduct = {Conduct::stall}});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of("127.0.0.1", server.port(), timeout), "TLS handshake timed out");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
}

TEST(Certificate, BadTargets) {
    EXPECT_NE(failure_of("no-such-host.invalid", 443), "");
    EXPECT_EQ(failure_of("", 443), "no host to connect to");
    EXPECT_EQ(failure_of("localhost", 0), "invalid port 0");
    EXPECT_EQ(failure_of("localhost", 65536), "invalid port 65536");

    TlsServer server;
    EXPECT_EQ(failure_of(std::string("localhost\0.example", 19), server.port()),
              "the name holds a NUL character");
    EXPECT_EQ(server.connections(), 0);
}

TEST(Certificate, EveryResolvedAddressIsTriedInTurn) {
    TlsServer server;
    // Same port on ::1, where nothing listens: refused, then the IPv4 address answers.
    std::vector<kit::net::sock::Address> addresses(2);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addresses[0].storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(static_cast<uint16_t>(server.port()));
    addresses[0].length = sizeof v6;
    auto& v4 = reinterpret_cast<sockaddr_in&>(addresses[1].storage);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(static_cast<uint16_t>(server.port()));
    addresses[1].length = sizeof v4;
    std::string error;
    const auto s = kit::net::sock::connect_any(addresses, kShort, error);
    EXPECT_TRUE(s);
    EXPECT_EQ(error, "Connection refused") << "the first attempt's failure, recorded";
}

TEST(Certificate, ConcurrentProbesShareTheContexts) {
    TlsServer server;
    std::vector<std::future<bool>> probes;
    for (int i = 0; i < 8; ++i) {
        probes.push_back(std::async(std::launch::async, [&] {
            return certificate("127.0.0.1", server.port(), 2.0).subject == "localhost";
        }));
    }
    for (auto& f : probes) {
        EXPECT_TRUE(f.get());
    }
}

// ---- the chain, every address, revocation, names in any script, old devices -----------------

using kit::net::ProbeOptions;
using kit::net::Resolution;

// A leaf for `name` (and localhost) issued by `issuer`, as the factory makes them.
test::Credential leaf_for(const test::Credential& issuer, test::CertTerms want = {}) {
    want.subject = {{"CN", want.dns.empty() ? "localhost" : want.dns.front()},
                    {"O", "Tidemark Test Leaf"}};
    return issuer.issue(want);
}

test::Credential intermediate_ending_in(std::chrono::seconds left, const char* cn) {
    test::CertTerms want;
    want.subject = {{"CN", cn}, {"O", "Tidemark Test"}};
    want.san = false;
    want.ca = true;
    want.key = test::KeyKind::ec_p256;
    want.not_before = -std::chrono::days(2);
    want.not_after = left;
    return test::pki().root.issue(want);
}

// A resolver that knows only the names it is given; it records every name asked.
struct Hosts {
    std::map<std::string, std::vector<std::string>> names;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    ProbeOptions options() const {
        return {.resolve = [names = names, asked = asked](std::string_view name) {
            asked->emplace_back(name);
            const auto it = names.find(std::string(name));
            return it != names.end() ? Resolution{it->second, ""}
                                     : Resolution{{}, "Name or service not known"};
        }};
    }
};

TEST(Chain, TheFirstCertificateBesideTheLeafToRunOut) {
    using std::chrono::days;
    const auto& p = test::pki();
    const auto soon = intermediate_ending_in(days(20), "Short Test Intermediate");
    test::CertTerms long_leaf;
    long_leaf.not_after = days(300);
    const auto leaf = leaf_for(soon, long_leaf);
    // An expired self-signed root sent along, as servers still send retired cross-signs.
    test::CertTerms retired;
    retired.subject = {{"CN", "Retired Cross Root"}};
    retired.san = false;
    retired.ca = true;
    retired.key = test::KeyKind::ec_p256;
    retired.not_before = -days(400);
    retired.not_after = -days(30);
    const auto old_root = test::self_signed(retired);

    struct Row {
        const char* label;
        test::Chain chain;
        bool trusted;
        std::optional<std::string> subject;  // none: no chain end recorded
        std::chrono::sys_seconds ends{};
    };
    const Row rows[] = {
        {"intermediate ends first",
         {leaf, {soon}},
         true,
         "Short Test Intermediate",
         soon.not_after()},
        {"an expired root sent along does not count",
         {leaf, {soon, old_root}},
         true,
         "Short Test Intermediate",
         soon.not_after()},
        {"the leaf alone", {p.valid, {}}, false, std::nullopt},
        {"untrusted: a self-signed root sent along is no anchor",
         {p.self_signed, {old_root}},
         false,
         std::nullopt},
        {"untrusted: what was sent, roots aside",
         {p.untrusted, {p.intermediate, old_root}},
         false,
         "Tidemark Test Intermediate CA",
         p.intermediate.not_after()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TlsServer server({.chain = row.chain});
        const auto d = certificate("localhost", server.port(), kShort);
        EXPECT_EQ(d.trusted, row.trusted) << d.trust_error.value_or("");
        EXPECT_EQ(d.not_after, row.chain.leaf.not_after()) << "the leaf's own dates";
        ASSERT_EQ(d.chain.has_value(), row.subject.has_value());
        if (row.subject) {
            EXPECT_EQ(d.chain->subject, *row.subject);
            EXPECT_EQ(d.chain->not_after, row.ends);
        }
    }
}

TEST(Addresses, DisagreeingAddressesAreListedAndTheWorstStands) {
    const auto& p = test::pki();
    test::CertTerms named;
    named.dns = {"multi.test"};
    const auto good = leaf_for(p.intermediate, named);
    named.not_after = std::chrono::days(5);
    const auto soon = leaf_for(p.intermediate, named);
    TlsServer first({.chain = p.chain_of(good)});
    const int port = first.port();

    struct Row {
        const char* label;
        TlsServerOptions second;
        bool listed;
        std::chrono::sys_seconds shown;  // the leaf whose details are given
    };
    const Row rows[] = {
        {"the same certificate", {.chain = p.chain_of(good)}, false, good.not_after()},
        {"one runs out sooner", {.chain = p.chain_of(soon)}, true, soon.not_after()},
        {"one is expired", {.chain = p.chain_of(p.expired)}, true, p.expired.not_after()},
        {"one fails its handshake", {.conduct = {Conduct::garbage}}, true, good.not_after()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        auto options = row.second;
        options.bind = "127.0.0.2";
        options.port = port;
        TlsServer second(options);
        Hosts hosts{{{"multi.test", {"127.0.0.1", "127.0.0.2"}}}};
        const auto d = certificate("multi.test", port, kShort, hosts.options());
        EXPECT_EQ(d.not_after, row.shown);
        ASSERT_EQ(d.addresses.size(), row.listed ? 2u : 0u);
        if (row.listed) {
            EXPECT_EQ(d.addresses[0].address, "127.0.0.1");
            EXPECT_EQ(d.addresses[1].address, "127.0.0.2");
            EXPECT_EQ(d.addresses[0].serial, kit::net::detail::decode_leaf(good.der()).serial);
            EXPECT_TRUE(d.addresses[0].trusted);
            EXPECT_TRUE(d.addresses[1].answered);
        }
        EXPECT_EQ(second.connections(), row.second.conduct.front() == Conduct::garbage ? 1 : 2)
            << "every address is probed";
    }
}

// An address whose judging connection fails on the way has no verdict to disagree with: the one
// that judged speaks for the certificate, and nothing is listed.
TEST(Addresses, AnAddressThatCannotJudgeLeavesTheVerdictToTheOther) {
    const auto& p = test::pki();
    test::CertTerms named;
    named.dns = {"multi.test"};
    const auto good = leaf_for(p.intermediate, named);
    for (const bool unjudged_first : {true, false}) {
        SCOPED_TRACE(unjudged_first ? "the first cannot judge" : "the second cannot judge");
        const std::vector<Conduct> flaky{Conduct::serve, Conduct::reset};
        TlsServer first({.chain = p.chain_of(good),
                         .conduct = unjudged_first ? flaky : std::vector{Conduct::serve}});
        TlsServer second({.chain = p.chain_of(good),
                          .conduct = unjudged_first ? std::vector{Conduct::serve} : flaky,
                          .bind = "127.0.0.2",
                          .port = first.port()});
        Hosts hosts{{{"multi.test", {"127.0.0.1", "127.0.0.2"}}}};
        auto options = hosts.options();
        options.judge_again_after = std::chrono::milliseconds(20);
        const auto d = certificate("multi.test", first.port(), kShort, options);
        EXPECT_TRUE(d.judged);
        EXPECT_TRUE(d.trusted) << d.trust_error.value_or("");
        EXPECT_TRUE(d.addresses.empty());
    }
}

TEST(Addresses, AnAddressThatCannotBeReachedJudgesNothing) {
    const auto& p = test::pki();
    TlsServer server({.chain = p.valid_chain()});
    // Nothing listens on 127.0.0.3 at that port: refused, like IPv6 on an IPv4-only network.
    Hosts hosts{{{"localhost", {"127.0.0.3", "127.0.0.1"}}}};
    const auto d = certificate("localhost", server.port(), kShort, hosts.options());
    EXPECT_TRUE(d.trusted);
    EXPECT_TRUE(d.addresses.empty());

    Hosts none{{{"localhost", {"127.0.0.3"}}}};
    EXPECT_THROW(certificate("localhost", server.port(), kShort, none.options()), NetError);
    Hosts unknown;
    try {
        certificate("nowhere.test", server.port(), kShort, unknown.options());
        ADD_FAILURE() << "an unknown name must fail";
    } catch (const NetError& e) {
        EXPECT_STREQ(e.what(), "Name or service not known");
    }
}

TEST(Addresses, AtMostEightAreProbedAndEachOnce) {
    TlsServer server;
    Hosts hosts{{{"localhost",
                  {"127.0.0.1", "127.0.0.1", "127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24",
                   "127.0.0.25", "127.0.0.26", "127.0.0.27", "127.0.0.28", "127.0.0.29"}}}};
    const auto d = certificate("localhost", server.port(), kShort, hosts.options());
    EXPECT_EQ(server.connections(), 2) << "a repeated address is probed once";
    EXPECT_TRUE(d.addresses.empty()) << "unreachable addresses do not disagree";
}

// ---- the gate in front of every address ------------------------------------------------------

// Many names on one address (a balancer, a shared host) get at most eight connections at a time
// from us, however many probes run at once; each waits its turn and reads.
TEST(Certificate, ManyNamesOnOneAddressGetEightConnectionsAtATime) {
    TlsServer server({.delay = std::chrono::milliseconds(20)});
    const ProbeOptions options{.resolve = [](std::string_view) {
        return Resolution{{"127.0.0.1"}, ""};
    }};
    std::vector<std::future<std::string>> probes;
    for (int i = 0; i < 40; ++i) {
        probes.push_back(std::async(std::launch::async, [&, i] {
            const auto name = "n" + std::to_string(i) + ".shared.test";
            return kit::net::certificate(name, server.port(), 10.0, options).subject;
        }));
    }
    for (auto& f : probes) {
        EXPECT_EQ(f.get(), "localhost");
    }
    EXPECT_EQ(server.connections(), 80) << "two connections each";
    EXPECT_LE(server.most_at_once(), static_cast<int>(kit::net::PER_ADDRESS));
    EXPECT_GT(server.most_at_once(), 1) << "the probes did run side by side";
}

// A probe that finds its address full touches nothing: on a pool's worker it says so at once;
// elsewhere it waits, and a wait longer than a connection may take, or cut by a stop, ends as
// a timed-out connection.
TEST(Certificate, AProbeAtAFullAddressDefersOrWaitsWithinItsDeadline) {
    TlsServer server;
    const std::string key = kit::net::gate_key("127.0.0.1", server.port());
    EXPECT_EQ(kit::net::gate_key("::1", 443), "[::1]:443");
    auto& gate = kit::net::address_gate();
    std::vector<kit::net::AddressGate::Turn> held;
    while (auto turn = gate.try_enter({key})) {
        held.push_back(std::move(*turn));
    }
    ASSERT_EQ(held.size(), kit::net::PER_ADDRESS);
    EXPECT_TRUE(gate.has_room({kit::net::gate_key("127.0.0.1", server.port() + 1)}))
        << "another port is another address";
    {
        const kit::net::DeferWhenBusy defer;
        try {
            certificate("127.0.0.1", server.port(), kShort);
            ADD_FAILURE() << "the probe waited";
        } catch (const kit::net::AddressBusy& busy) {
            EXPECT_EQ(busy.keys, std::vector<std::string>{key});
        }
    }
    EXPECT_EQ(failure_of("127.0.0.1", server.port(), 0.1), "connection timed out");

    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] {
        return kit::net::certificate("127.0.0.1", server.port(), 30.0, {.stop = stop.get_token()});
    });
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_THROW(waiting.get(), NetError);
    EXPECT_EQ(server.connections(), 0);

    // A turn given back lets the next probe in.
    held.pop_back();
    EXPECT_EQ(certificate("127.0.0.1", server.port(), 10.0).subject, "localhost");
}

// A balancer may hand the second connection to another backend: what is shown is what was
// judged.
TEST(Addresses, DetailsComeFromTheConnectionThatGaveTheVerdict) {
    const auto& p = test::pki();
    TlsServer server({.rotate = {p.valid_chain(), p.chain_of(p.expired)}});
    const auto d = certificate("localhost", server.port(), kShort);
    EXPECT_EQ(d.not_after, p.expired.not_after());
    EXPECT_FALSE(d.trusted);
    EXPECT_EQ(d.trust_error, verify_text(X509_V_ERR_CERT_HAS_EXPIRED));
}

TEST(Revocation, StapledResponsesAreReadWhenTheirSignatureVerifies) {
    using test::OcspStatus;
    const auto& p = test::pki();
    const auto leaf = leaf_for(p.intermediate);
    test::CertTerms delegate;
    delegate.subject = {{"CN", "Tidemark Test OCSP Responder"}};
    delegate.san = false;
    delegate.ocsp_signing = true;
    delegate.key = test::KeyKind::ec_p256;
    const auto responder = p.intermediate.issue(delegate);
    struct Row {
        const char* label;
        std::string staple;
        std::optional<std::string> ocsp;
        bool trusted;
    };
    const Row rows[] = {
        {"good", test::ocsp_response(leaf, p.intermediate), "good", true},
        {"revoked", test::ocsp_response(leaf, p.intermediate, {.status = OcspStatus::revoked}),
         "revoked", false},
        {"unknown", test::ocsp_response(leaf, p.intermediate, {.status = OcspStatus::unknown}),
         "unknown", true},
        {"signed by a delegated responder",
         test::ocsp_response(leaf, p.intermediate,
                             {.status = OcspStatus::revoked, .responder = &responder}),
         "revoked", false},
        {"signed by a stranger",
         test::ocsp_response(leaf, p.intermediate,
                             {.status = OcspStatus::revoked, .responder = &p.other_root}),
         std::nullopt, true},
        {"out of date",
         test::ocsp_response(leaf, p.intermediate,
                             {.status = OcspStatus::revoked,
                              .this_update = -std::chrono::days(9),
                              .next_update = -std::chrono::days(2)}),
         std::nullopt, true},
        {"about another certificate",
         test::ocsp_response(p.valid, p.intermediate, {.status = OcspStatus::revoked}),
         std::nullopt, true},
        {"not an OCSP response", "garbage", std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        TlsServer server({.chain = p.chain_of(leaf), .staple = row.staple});
        const auto d = certificate("localhost", server.port(), kShort);
        EXPECT_EQ(d.ocsp, row.ocsp);
        EXPECT_EQ(d.trusted, row.trusted);
        EXPECT_EQ(d.trust_error,
                  row.trusted ? std::nullopt : std::optional<std::string>("certificate revoked"));
    }
}

// An issuer no trusted chain vouches for has no say: its "revoked" does not replace the reason
// the certificate is not trusted.
TEST(Revocation, AStapleForAnUntrustedChainIsNotRead) {
    const auto& p = test::pki();
    TlsServer server({.chain = p.chain_of(p.untrusted),
                      .staple = test::ocsp_response(p.untrusted, p.other_root,
                                                    {.status = test::OcspStatus::revoked})});
    const auto d = certificate("localhost", server.port(), kShort);
    EXPECT_EQ(d.ocsp, std::nullopt);
    EXPECT_EQ(d.trust_error, verify_text(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY));
}

TEST(Revocation, TheResponderTheLeafNamesIsAskedOverHttp) {
    using test::OcspStatus;
    const auto& p = test::pki();
    test::OcspResponder responder;
    test::CertTerms want;
    want.ocsp_url = responder.url();
    const auto leaf = leaf_for(p.intermediate, want);
    TlsServer server({.chain = p.chain_of(leaf)});
    const auto d = certificate("localhost", server.port(), kShort);
    EXPECT_EQ(d.ocsp, std::nullopt) << "nothing stapled";
    EXPECT_EQ(d.ocsp_url, responder.url());
    EXPECT_EQ(responder.requests(), 0) << "the probe itself asks no responder";

    responder.answer(test::ocsp_response(leaf, p.intermediate, {.status = OcspStatus::revoked}));
    auto answer = kit::net::ocsp_query(d);
    EXPECT_EQ(answer.status, "revoked");
    EXPECT_EQ(responder.serials(), std::vector<std::string>{d.serial});

    responder.answer(test::ocsp_response(leaf, p.intermediate));
    EXPECT_EQ(kit::net::ocsp_query(d).status, "good");

    responder.answer(test::ocsp_response(leaf, p.intermediate,
                                         {.status = OcspStatus::revoked, .responder = &p.root}));
    answer = kit::net::ocsp_query(d);
    EXPECT_EQ(answer.status, std::nullopt) << "the root did not issue the leaf";
    EXPECT_NE(answer.error.find("signature does not verify"), std::string::npos) << answer.error;

    responder.answer("", 500);
    answer = kit::net::ocsp_query(d);
    EXPECT_EQ(answer.status, std::nullopt);
    EXPECT_EQ(answer.error, "the OCSP responder answered HTTP 500");

    auto unnamed = d;
    unnamed.ocsp_url.reset();
    EXPECT_EQ(kit::net::ocsp_query(unnamed).error, "the certificate names no OCSP responder");
}

TEST(Revocation, AResponderThatDoesNotAnswerEndsWithinTheTimeOut) {
    const auto& p = test::pki();
    TlsServer silent({.conduct = {Conduct::stall}});  // takes the connection, never answers
    test::CertTerms want;
    want.ocsp_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    const auto leaf = leaf_for(p.intermediate, want);
    TlsServer server({.chain = p.chain_of(leaf)});
    const auto d = certificate("localhost", server.port(), kShort);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = kit::net::ocsp_query(d, 0.3);
    EXPECT_EQ(answer.status, std::nullopt);
    EXPECT_NE(answer.error.find("did not answer"), std::string::npos) << answer.error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(InternationalNames, ALabelsForTheResolverSniAndTheNameCheck) {
    struct Row {
        const char* typed;
        std::optional<std::string> ascii;
    };
    const Row rows[] = {
        {"b\u00fccher.example", "xn--bcher-kva.example"},
        {"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", "xn--e1afmkfd.xn--p1ai"},
        {"B\u00fcCHER.example", "xn--bcher-kva.example"},                    // UTS #46 maps case
        {"\u4f8b\u3048\u3002\u30c6\u30b9\u30c8", "xn--r8jz45g.xn--zckzah"},  // ideographic stop
        {"stra\u00dfe.de", "xn--strae-oqa.de"},                              // IDNA 2008: ß stays
        {"xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"ab--c.example", "ab--c.example"},  // ASCII names go as they are
        {"_dmarc.example.com", "_dmarc.example.com"},
        {"\u2603.example", std::nullopt},  // a symbol: not a letter of any script
        {"bad\xff.example", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed);
        EXPECT_EQ(kit::net::to_ascii(row.typed), row.ascii);
    }

    const auto& p = test::pki();
    test::CertTerms named;
    named.dns = {"xn--bcher-kva.test"};
    TlsServer server({.chain = p.chain_of(leaf_for(p.intermediate, named))});
    Hosts hosts{{{"xn--bcher-kva.test", {"127.0.0.1"}}}};
    const auto d = certificate("b\u00fccher.test", server.port(), kShort, hosts.options());
    EXPECT_TRUE(d.trusted) << d.trust_error.value_or("");
    EXPECT_EQ(d.host, "b\u00fccher.test") << "the host as the caller named it";
    EXPECT_EQ(*hosts.asked, std::vector<std::string>{"xn--bcher-kva.test"});
    EXPECT_EQ(server.sni_seen(), (std::vector<std::optional<std::string>>{"xn--bcher-kva.test",
                                                                          "xn--bcher-kva.test"}));

    EXPECT_EQ(failure_of("\u2603.test", server.port()).rfind("the name cannot be looked up: ", 0),
              0u);
    EXPECT_EQ(test::is_internal("\u2603.test"), std::nullopt) << "refused before any lookup";
}

TEST(OldDevices, ATls10OnlyServerIsReadAtSecurityLevelZeroAndNotTrusted) {
    const auto& p = test::pki();
    TlsServerOptions old{.chain = p.valid_chain(),
                         .max_version = TLS1_VERSION,
                         .min_version = TLS1_VERSION,
                         .security_level = 0};
    TlsServer server(old);
    const auto d = certificate("localhost", server.port(), kShort);
    EXPECT_EQ(d.protocol, "TLSv1");
    EXPECT_EQ(d.not_after, p.valid.not_after());
    EXPECT_FALSE(d.trusted);
    EXPECT_EQ(d.trust_error, "legacy TLS only (TLS 1.0)");
    EXPECT_EQ(server.connections(), 3) << "refused, read at level 0, then judged at defaults";
}

// ---- decoding real certificates --------------------------------------------------------------

// The DER inside a PEM file, taken without asking OpenSSL to parse the certificate.
std::string der_of(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    std::string der;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
        der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    return der;
}

CertificateDetails corpus_leaf(const std::string& file) {
    return kit::net::detail::decode_leaf(der_of(test::corpus("x509/" + file + ".pem")));
}

TEST(DecodeLeaf, CorpusCertificates) {
    struct Row {
        const char* file;
        std::string subject;
        std::string issuer;
        std::string serial;
        std::optional<std::string> signature;
        std::string key;
    };
    const Row rows[] = {
        {"badssl_subdomain-edellroot", "edellroot.badssl.com", "eDellRoot", "8e1b06531fc3f14a",
         "sha256", "RSA 2048 bit"},
        {"badssl_subdomain-no-common-name",
         "OU=Multi-Domain SSL,O=Lucas Garron,L=Walnut Creek,ST=California,C=US",
         "COMODO CA Limited", "6f62bf131a04c53694e05ef41ee51325", "sha256", "RSA 2048 bit"},
        {"badssl_subdomain-no-subject", "", "COMODO CA Limited", "23e64f20c37c0d87101f7192efc5d372",
         "sha256", "RSA 2048 bit"},
        {"badssl_subdomain-superfish", "superfish.badssl.com", "Superfish, Inc.",
         "ae449a52bb2a5bb9", "sha256", "RSA 2048 bit"},
        {"badssl_subdomain-xn--n1aae7f7o", "\u0455\u0440\u043e\u043e\u0493.badssl.com",
         "COMODO CA Limited", "dc24750609d8c721d021d2e11713274c", "sha256", "RSA 2048 bit"},
        {"badssl_wildcard-ecc384", "*.badssl.com", "DigiCert Inc",
         "b635b2243f89cf86181511051b6adb0", "sha384", "EC secp384r1 (384 bit)"},
        {"badssl_wildcard-rsa8192", "*.badssl.com", "DigiCert Inc",
         "5c2abe7ffa3ca6a1927bb5151c2c2be", "sha256", "RSA 8192 bit"},
        {"badssl_wildcard-sha1-2016", "*.badssl.com", "COMODO CA Limited",
         "db5f7805bb9875b0dd7e03408f89b89c", "sha1", "RSA 2048 bit"},
        {"limbo_negative_serial", "gov.us", "Mother Nature", "-4316693ed", "sha256",
         "RSA 2048 bit"},
        {"pyca_dsa_selfsigned_ca", "PyCA DSA CA", "Internet Widgits Pty Ltd", "a37352e0b2142f86",
         "sha1", "DSA"},
        {"pyca_ec_no_named_curve", "XYLI:ZB3L:5JH6:EUVX:WUKJ:KL6Y:RHCO:TESY:ISXM:2YVE:FNHU:ZI6Q",
         "XYLI:ZB3L:5JH6:EUVX:WUKJ:KL6Y:RHCO:TESY:ISXM:2YVE:FNHU:ZI6Q", "1", "sha256",
         "EC secp256r1 (256 bit)"},
        // Repeated attributes: the first occurrence wins.
        {"pyca_all_supported_names", "CN 0", "Zero, LLC", "1", "sha1", "RSA 2048 bit"},
        {"pyca_no_sans", "Leaf Certison", "cryptography CA",
         "36a18a35a794f13ef63cdf7aa1576e7e3ba93748", "sha256", "RSA 2048 bit"},
        {"pyca_rsa_pss_cert", "cryptography.io", "cryptography.io",
         "3f80ffe6b713f77bdd6063e1b0a7fe85b7acfc98", "sha256", "RSA 2048 bit"},
        {"rustls_eddsa_end", "testserver.com", "ponytown EdDSA level 2 intermediate", "1c8",
         std::nullopt, "Ed25519"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto d = corpus_leaf(row.file);
        EXPECT_EQ(d.subject, row.subject);
        EXPECT_EQ(d.issuer, row.issuer);
        EXPECT_EQ(d.serial, row.serial);
        EXPECT_EQ(d.signature, row.signature);
        EXPECT_EQ(d.key, row.key);
    }
}

// Every certificate of a PEM file, in file order.
std::vector<std::string> ders_of(const std::string& pem) {
    std::vector<std::string> out;
    for (std::size_t at = pem.find("-----BEGIN"); at != std::string::npos;
         at = pem.find("-----BEGIN", at + 1)) {
        out.push_back(der_of(pem.substr(at)));
    }
    return out;
}

// Real chains as servers sent them: the AddTrust cross-sign that ended in May 2020 counts only
// while no verified chain leaves it out.
TEST(DecodeLeaf, ChainEndsOfRealChains) {
    using namespace std::chrono;
    const auto chain = [](const char* file) { return ders_of(test::corpus(file)); };
    const auto expired = chain("x509/badssl_wildcard-expired.pem");
    ASSERT_EQ(expired.size(), 3u);
    struct Row {
        const char* label;
        std::vector<std::string> sent;
        std::vector<std::string> verified;
        std::optional<std::string> subject;
        sys_seconds ends{};
    };
    const Row rows[] = {
        {"unverified: the cross-signed CA ends first",
         expired,
         {},
         "COMODO RSA Certification Authority",
         sys_days{2020y / May / 30} + 10h + 48min + 38s},
        {"verified without the cross-sign",
         expired,
         {expired[0], expired[1]},
         "COMODO RSA Domain Validation Secure Server CA",
         sys_days{2029y / February / 11} + 23h + 59min + 59s},
        {"a SHA-1 era chain",
         chain("x509/badssl_wildcard-sha1-2016.pem"),
         {},
         "PositiveSSL CA 2",
         sys_days{2020y / May / 30} + 10h + 48min + 38s},
        {"the leaf alone", chain("x509/badssl_wildcard-incomplete-chain.pem"), {}, std::nullopt},
        {"a self-signed certificate alone",
         chain("x509/badssl_wildcard-self-signed.pem"),
         {},
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto end = kit::net::detail::chain_end(row.sent, row.verified);
        ASSERT_EQ(end.has_value(), row.subject.has_value());
        if (end) {
            EXPECT_EQ(end->subject, *row.subject);
            EXPECT_EQ(end->not_after, row.ends);
        }
    }
    EXPECT_THROW(kit::net::detail::chain_end({expired[0], "garbage"}, {}), NetError);
}

TEST(DecodeLeaf, NamesWithoutTheUsualAttributesFallBackToRfc4514) {
    struct Row {
        const char* label;
        test::Name name;
        std::string subject;
        std::string issuer;
    };
    const Row rows[] = {
        {"no CN, specials escaped",
         {{"O", "Zero, LLC"}, {"OU", "a+b"}},
         "OU=a\\+b,O=Zero\\, LLC",
         "Zero, LLC"},
        {"neither O nor CN", {{"OU", "Only Unit"}}, "OU=Only Unit", "OU=Only Unit"},
        {"empty O falls back to CN", {{"O", ""}, {"CN", "Name"}}, "Name", "Name"},
        {"empty name", {}, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test::CertTerms want;
        want.subject = row.name;
        const auto d = kit::net::detail::decode_leaf(test::self_signed(want).der());
        EXPECT_EQ(d.subject, row.subject);
        EXPECT_EQ(d.issuer, row.issuer);
    }
}

TEST(DecodeLeaf, AlternativeNames) {
    const auto many = corpus_leaf("badssl_subdomain-1000-sans");
    ASSERT_EQ(many.names.size(), 1000u);
    EXPECT_EQ(many.names[0], "1000-sans.badssl.com");
    EXPECT_EQ(many.names[1], "wowmoarsans2.badssl.com");
    EXPECT_TRUE(corpus_leaf("pyca_no_sans").names.empty());
    EXPECT_EQ(corpus_leaf("rustls_eddsa_end").names,
              (std::vector<std::string>{"testserver.com", "second.testserver.com", "localhost"}))
        << "IP entries skipped, order kept";
}

TEST(DecodeLeaf, ValidityInUtc) {
    using namespace std::chrono;
    const auto d = corpus_leaf("badssl_wildcard-expired");
    EXPECT_EQ(d.not_before, sys_days{2015y / April / 9});
    EXPECT_EQ(d.not_after, sys_days{2015y / April / 12} + 23h + 59min + 59s);
    EXPECT_EQ(kit::net::to_json(d)["not_after"], "2015-04-12T23:59:59+00:00");
}

TEST(DecodeLeaf, UndecodableCertificatesFailWholly) {
    struct Row {
        const char* label;
        std::string der;
    };
    const Row rows[] = {
        {"malformed SAN", der_of(test::corpus("x509/pyca_malformed-san.pem"))},
        {"invalid UTF-8 in CN", der_of(test::corpus("x509/pyca_invalid_utf8_common_name.pem"))},
        {"empty", ""},
        {"not DER", "certainly not a certificate"},
        {"cut short", test::pki().valid.der().substr(0, 300)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_THROW(kit::net::detail::decode_leaf(row.der), NetError);
    }
}

// A certificate whose key usage cannot be read still decodes, and the decoder leaves nothing
// on OpenSSL's error queue: the next failure's message (openssl_error takes the oldest entry)
// would otherwise name this certificate's defect instead of its own (found by fuzz_cert).
TEST(DecodeLeaf, LeavesNoErrorBehind) {
    const auto good = test::self_signed({});
    X509* x = X509_dup(good.cert());
    ASSERT_NE(x, nullptr);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASSERT_EQ(ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>("\x05\x00"), 2),
              1);  // NULL where a BIT STRING belongs
    X509_EXTENSION* usage = X509_EXTENSION_create_by_NID(nullptr, NID_key_usage, 1, value);
    ASSERT_EQ(X509_add_ext(x, usage, -1), 1);
    ASSERT_GT(X509_sign(x, good.key(), EVP_sha256()), 0);
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    const std::string der(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    X509_EXTENSION_free(usage);
    ASN1_OCTET_STRING_free(value);
    X509_free(x);

    ERR_clear_error();
    const auto d = kit::net::detail::decode_leaf(der);
    EXPECT_EQ(d.subject, "localhost");
    EXPECT_EQ(ERR_peek_error(), 0u);
    ERR_clear_error();
}

// ---- the test support itself -----------------------------------------------------------------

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
    for (const auto* root : p.trusted_roots()) {
        X509_STORE_add_cert(store, root->cert());
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        for (const auto& c : p.chain_of(row.leaf).extra) {
            sk_X509_push(untrusted, c.cert());
        }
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

    // The name string types asked for are the ones in the certificate.
    const auto entry_type = [](const test::Credential& c) {
        const X509_NAME* n = X509_get_subject_name(c.cert());
        return ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, 0)));
    };
    EXPECT_EQ(entry_type(p.bmp_names), V_ASN1_BMPSTRING);
    EXPECT_EQ(entry_type(p.t61_names), V_ASN1_T61STRING);
    EXPECT_GT(p.oversized.der().size(), 102400u);
}

TEST(Support, BundleFileHoldsTheTrustedRoots) {
    test::TempDir dir;
    const auto file = dir / "bundle.pem";
    test::write_bundle(file, test::pki().trusted_roots());
    const auto text = test::read_file(file);
    EXPECT_NE(text.find(test::pki().root.pem()), std::string::npos);
    EXPECT_EQ(text.find(test::pki().other_root.pem()), std::string::npos);
    EXPECT_EQ(test::read_file(kTrust), text);
}

}  // namespace
