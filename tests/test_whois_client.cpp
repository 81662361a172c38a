// The WHOIS client against loopback WHOIS servers: the clocks a check gives for TLDs without RDAP,
// the limits of one query, the pacing of a server, the referral to a registrar, IANA's `refer:`,
// the pass's budget and the reuse of a reading for a day.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/clock.h"
#include "kit/expiry/expiry.h"
#include "kit/expiry/registration.h"
#include "kit/expiry/whois_client.h"
#include "tests/support/certs.h"
#include "tests/support/https_server.h"
#include "tests/support/names.h"
#include "tests/support/temp_dir.h"
#include "tests/support/whois_server.h"

namespace {

using namespace std::chrono;
using kit::Json;
namespace ex = kit::expiry;

const ex::TimePoint NOW = sys_days{2018y / May / 1};

// Where the stand-in resolver puts each server: its own loopback address.
const std::map<std::string, std::string> ADDRESSES{
    {"whois.jprs.jp", "127.0.0.2"},  {"whois.registry.net.za", "127.0.0.3"},
    {"whois.nic.io", "127.0.0.4"},   {"whois.denic.de", "127.0.0.5"},
    {"iana.test", "127.0.0.6"},      {"whois.nic.nowhere", "127.0.0.7"},
    {"whois.name.com", "127.0.0.8"},
};
const std::string JP = "127.0.0.2";
const std::string ZA = "127.0.0.3";
const std::string IO = "127.0.0.4";
const std::string DE = "127.0.0.5";
const std::string IANA = "127.0.0.6";
const std::string NOWHERE = "127.0.0.7";
const std::string REGISTRAR = "127.0.0.8";

std::vector<std::string> all_addresses() {
    std::vector<std::string> out;
    for (const auto& [name, address] : ADDRESSES) {
        out.push_back(address);
    }
    return out;
}

std::string whois_file(const std::string& name) {
    return test::corpus("whois/" + name);
}

std::string without_line(std::string text, const std::string& label) {
    const auto at = text.find(label);
    if (at != std::string::npos) {
        text.erase(at, text.find('\n', at) - at + 1);
    }
    return text;
}

class WhoisCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        ex::detail::reset_bootstrap();
        ex::whois::detail::reset_refer();
        rdap.on("/dns.json",
                test::Reply(200, Json{{"services", {{{"test"}, {rdap.url("/rdap/")}}}}}.dump(),
                            "application/json"));
        rdap.on("/rdap/domain/shop.test",
                test::Reply(200, test::corpus("rdap/domain/verisign-com_GOOGLE.COM.json")));
        auto& s = options.rdap;
        s.bootstrap = rdap.url("/dns.json");
        s.extra.clear();
        s.ca_file = test::trust_test_roots().string();
        s.timeout = milliseconds(1000);
        s.deadline = seconds(2);
        s.retry_pause = milliseconds(20);
        s.clock = [this] { return now; };
        s.resolve = [](std::string_view name) -> kit::net::Resolution {
            if (const auto it = ADDRESSES.find(std::string(name)); it != ADDRESSES.end()) {
                return {{it->second}, ""};
            }
            return test::names(name);
        };
        s.whois.port = whois.port();
        s.whois.iana_server = "iana.test";
        s.whois.timeout = milliseconds(800);
        s.whois.pause = PAUSE;
        options.clock = [this] { return now; };
        options.internal = [](std::string_view) { return std::optional<bool>(false); };
        options.probe = [](const std::string&, int, double, std::stop_token) {
            kit::net::CertificateDetails d;
            d.not_before = floor<seconds>(NOW - days(10));
            d.not_after = d.not_before + days(300);
            return d;
        };
    }
    void TearDown() override {
        ex::detail::reset_bootstrap();
        ex::whois::detail::reset_refer();
    }

    Json domain_of(const std::string& host) { return ex::check(host, true, options)["domain"]; }

    static constexpr milliseconds PAUSE{150};
    test::WhoisServer whois{all_addresses()};
    test::HttpsServer rdap;
    ex::CheckOptions options;
    ex::TimePoint now = NOW;
};

TEST_F(WhoisCheck, APassOverRdapWhoisRefusingAndNoExpiryTldsGivesEachItsClock) {
    whois.on(JP, "google.jp/e", test::WhoisReply(whois_file("jp/google.jp_2021_english.txt")));
    whois.on(JP, "meta.jp/e", test::WhoisReply(whois_file("jp/meta.jp_2023_english.txt")));
    whois.on(ZA, "a.co.za", test::WhoisReply(whois_file("za/co.za_throttled_2018.txt")));
    whois.on(ZA, "b.co.za", test::WhoisReply(whois_file("za/co.za_throttled_2018.txt")));
    whois.on(IANA, "nowhere",
             test::WhoisReply("% IANA WHOIS server\n\ndomain: NOWHERE\n"
                              "refer:        whois.nic.nowhere\n"));
    whois.on(NOWHERE, "example.nowhere", test::WhoisReply(whois_file("ac/google.ac_2018.txt")));

    const std::vector<std::string> hosts{"shop.test", "www.google.jp", "mail.google.jp",
                                         "meta.jp",   "api.google.jp", "a.co.za",
                                         "b.co.za",   "google.de",     "example.nowhere"};
    options.lookups = std::make_shared<ex::SharedLookups>();
    std::vector<Json> clocks(hosts.size());
    {
        std::vector<std::jthread> checks;
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            checks.emplace_back([&, i] { clocks[i] = domain_of(hosts[i]); });
        }
    }
    const auto clock_of = [&](const std::string& host) {
        return clocks[static_cast<std::size_t>(std::find(hosts.begin(), hosts.end(), host) -
                                               hosts.begin())];
    };
    const std::string asked = kit::write_stamp(NOW);

    EXPECT_EQ(clock_of("shop.test")["expires"], "2028-09-14T04:00:00Z");
    EXPECT_EQ(clock_of("shop.test")["source"], "rdap") << "an RDAP clock stays as it was";
    const Json google_jp{{"expires", "2018-05-31T00:00:00+09:00"},
                         {"days", 29},
                         {"state", "notice"},
                         {"of", "google.jp"},
                         {"asked", asked},
                         {"source", "whois"}};
    for (const char* host : {"www.google.jp", "mail.google.jp", "api.google.jp"}) {
        EXPECT_EQ(clock_of(host).dump(), google_jp.dump()) << host;
    }
    EXPECT_EQ(clock_of("meta.jp")["expires"], "2024-07-31T00:00:00+09:00");
    EXPECT_EQ(clock_of("meta.jp")["days"], 2282);
    EXPECT_EQ(clock_of("meta.jp")["state"], "ok");
    for (const char* host : {"a.co.za", "b.co.za"}) {
        EXPECT_EQ(clock_of(host).dump(),
                  (Json{{"state", "unknown"},
                        {"error", "the registry refused the query: Please go away for 13 Seconds"},
                        {"days", nullptr},
                        {"of", host},
                        {"asked", asked},
                        {"source", "whois"}})
                      .dump());
        EXPECT_TRUE(ex::is_failure(clock_of(host))) << "a refusal keeps the last good reading";
    }
    EXPECT_EQ(clock_of("google.de").dump(),
              (Json{{"state", "unknown"},
                    {"error",
                     "The .de registry does not publish expiry dates; enter the date "
                     "from your registrar's invoice."},
                    {"of", "google.de"},
                    {"asked", asked},
                    {"source", "whois"}})
                  .dump());
    EXPECT_EQ(clock_of("example.nowhere")["expires"], "2018-04-03T13:38:02Z");
    EXPECT_EQ(clock_of("example.nowhere")["state"], "expired");
    EXPECT_EQ(clock_of("example.nowhere")["registrar"], "MarkMonitor Inc.");

    // One query per registrable domain, one at a time to each server, the pause between them.
    whois.settle();
    const auto jp = whois.log(JP);
    ASSERT_EQ(jp.size(), 2u);
    EXPECT_EQ(whois.most_at_once(JP), 1);
    EXPECT_GE(jp[1].came - jp[0].ended, PAUSE - milliseconds(5));
    std::vector<std::string> jp_queries{jp[0].text, jp[1].text};
    std::sort(jp_queries.begin(), jp_queries.end());
    EXPECT_EQ(jp_queries, (std::vector<std::string>{"google.jp/e", "meta.jp/e"}));
    // The server that refused is not asked again in the pass.
    EXPECT_EQ(whois.log(ZA).size(), 1u);
    // A registry known to publish no date is not asked.
    EXPECT_TRUE(whois.log(DE).empty());
    ASSERT_EQ(whois.log(IANA).size(), 1u);
    EXPECT_EQ(whois.log(IANA)[0].text, "nowhere");
}

// A row of the built-in table whose registry's RDAP answer carries no expiration event is not
// the last word: the registry's WHOIS server is asked, and its date wins. Without one, the RDAP
// answer stands.
TEST_F(WhoisCheck, ATableRowWithoutADateFallsThroughToWhois) {
    const std::string undated = R"({"objectClassName": "domain", "status": ["active"],
        "events": [{"eventAction": "last changed", "eventDate": "2017-01-01T00:00:00Z"}]})";
    options.rdap.extra = {{"io", rdap.url("/io/")}};
    rdap.on("/io/domain/google.io", test::Reply(200, undated, "application/rdap+json"));
    rdap.on("/io/domain/quiet.io", test::Reply(200, undated, "application/rdap+json"));
    whois.on(IO, "google.io", test::WhoisReply(whois_file("io/google.io_2020.txt")));
    whois.on(IO, "quiet.io", test::WhoisReply(whois_file("io/notfound_2020.txt")));

    const Json dated = domain_of("www.google.io");
    EXPECT_EQ(dated["expires"], "2020-09-30T01:00:00Z");
    EXPECT_EQ(dated["source"], "whois");
    EXPECT_EQ(dated["state"], "ok");

    const Json quiet = domain_of("quiet.io");
    EXPECT_EQ(quiet["expires"], nullptr) << "a WHOIS answer without a date changes nothing";
    EXPECT_EQ(quiet["source"], "rdap-table");
    EXPECT_FALSE(ex::is_failure(quiet));
}

TEST_F(WhoisCheck, OneQueryHoldsItsTimeOutAndItsCap) {
    std::string megabyte;
    while (megabyte.size() < 1024 * 1024) {
        megabyte += "% filler line of a registry that never stops talking\n";
    }
    const std::string dated = whois_file("io/io_registered_2019.txt");
    struct Case {
        const char* what;
        test::WhoisReply reply;
        Json error;    // the clock's, or null for a date
        Json expires;  // for a date
        milliseconds at_most;
    };
    const std::vector<Case> cases{
        {"stall", test::WhoisReply::stalling(), "registry did not answer", nullptr, 1500ms},
        {"drip past the time-out", test::WhoisReply::dripping(dated, 16, 100ms),
         "registry did not answer", nullptr, 1500ms},
        {"drip within it", test::WhoisReply::dripping(dated, 1024, 10ms), nullptr,
         "2020-05-28T22:09:44Z", 700ms},
        {"a megabyte, the date past its first 64 KB",
         test::WhoisReply(megabyte + "Registry Expiry Date: 2020-05-28T22:09:44Z\n"),
         ex::whois::NO_DATE, nullptr, 700ms},
        {"closed at once", test::WhoisReply(""),
         "the registry refused the query: the registry sent an empty answer", nullptr, 700ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        whois.on(IO, "example.io", c.reply);
        const auto started = steady_clock::now();
        const Json clock = domain_of("example.io");
        EXPECT_LT(steady_clock::now() - started, c.at_most);
        EXPECT_EQ(clock.value("error", Json()), c.error) << clock.dump();
        EXPECT_EQ(clock.value("expires", Json()), c.expires) << clock.dump();
    }
    // A server's words reach the clock without their control characters.
    whois.on(IO, "example.io",
             test::WhoisReply("Rate limit exceeded\x1b[2J\x07 from \x1b]0;pwned\x07 you\n"));
    const std::string said = domain_of("example.io")["error"];
    EXPECT_TRUE(said.starts_with("the registry refused the query: Rate limit exceeded")) << said;
    EXPECT_TRUE(std::none_of(said.begin(), said.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    })) << said;
    // The client itself stops at the cap: the rest is never read.
    whois.on(IO, "example.io", test::WhoisReply(megabyte));
    const auto got = ex::whois::ask_server("whois.nic.io", "example.io\r\n", options.rdap.whois,
                                           options.rdap.resolve, {});
    EXPECT_TRUE(got.answered);
    EXPECT_EQ(got.bytes.size(), ex::whois::MAX_ANSWER);
}

TEST_F(WhoisCheck, TheRegistrarIsAskedOnlyWhenTheRegistryGivesNoDate) {
    const std::string registry = whois_file("io/io_registered_2019.txt");
    const std::string undated = without_line(registry, "Registry Expiry Date:");
    const std::string registrar_says =
        "Domain Name: EXAMPLE.IO\nRegistrar Registration Expiration Date: 2027-05-28T22:09:44Z\n";
    struct Case {
        const char* what;
        std::string registry;
        test::WhoisReply registrar;
        Json expires;
        std::size_t registrar_queries;
    };
    const std::vector<Case> cases{
        {"the registry's date", registry, test::WhoisReply(registrar_says), "2020-05-28T22:09:44Z",
         0},
        {"none: the registrar's", undated, test::WhoisReply(registrar_says), "2027-05-28T22:09:44Z",
         1},
        {"none, and the registrar stalls", undated, test::WhoisReply::stalling(), nullptr, 1},
        {"none, and the registrar refuses", undated,
         test::WhoisReply(whois_file("za/co.za_throttled_2018.txt")), nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        whois.settle();
        const auto before = whois.log(REGISTRAR).size();
        whois.on(IO, "example.io", test::WhoisReply(c.registry));
        whois.on(REGISTRAR, "example.io", c.registrar);
        const Json clock = domain_of("example.io");
        EXPECT_EQ(clock.value("expires", Json()), c.expires) << clock.dump();
        EXPECT_EQ(clock["registrar"], "Name.com LLC") << clock.dump();
        if (c.expires.is_null()) {
            EXPECT_EQ(clock["error"], ex::whois::NO_DATE) << "the registry's answer is kept";
        }
        whois.settle();
        EXPECT_EQ(whois.log(REGISTRAR).size() - before, c.registrar_queries);
    }
}

TEST_F(WhoisCheck, IanasReferIsAskedOnceADay) {
    whois.on(IANA, "nowhere", test::WhoisReply("refer: whois.nic.nowhere\n"));
    whois.on(IANA, "elsewhere", test::WhoisReply("domain: ELSEWHERE\nstatus: ACTIVE\n"));
    whois.on(NOWHERE, "example.nowhere", test::WhoisReply(whois_file("ac/google.ac_2018.txt")));
    EXPECT_EQ(domain_of("example.nowhere")["state"], "expired");
    EXPECT_EQ(domain_of("other.nowhere")["error"],
              "the registry refused the query: the registry sent an empty answer");
    EXPECT_EQ(whois.log(IANA).size(), 1u) << "kept in memory for the day";
    now += hours(25);
    domain_of("example.nowhere");
    EXPECT_EQ(whois.log(IANA).size(), 2u) << "asked again the next day";
    // A TLD IANA names no server for keeps the plain RDAP fact.
    EXPECT_EQ(domain_of("example.elsewhere")["error"], ".elsewhere publishes no RDAP data");
    // IANA's limit is not kept as "no server": the next check asks again.
    whois.on(IANA, "limited", test::WhoisReply(whois_file("za/co.za_throttled_2018.txt")));
    domain_of("example.limited");
    domain_of("example.limited");
    whois.settle();
    EXPECT_EQ(whois.log(IANA).size(), 5u);
}

TEST_F(WhoisCheck, AReadingIsReusedForADayFromTheStoredClock) {
    whois.on(JP, "google.jp/e", test::WhoisReply(whois_file("jp/google.jp_2021_english.txt")));
    const Json first = domain_of("www.google.jp");
    ASSERT_EQ(first["days"], 29);
    options.previous_domain = first;
    now += hours(23);
    const Json again = domain_of("www.google.jp");
    EXPECT_EQ(whois.log(JP).size(), 1u);
    EXPECT_EQ(again["days"], 28) << "the count is brought up to now";
    EXPECT_EQ(again["asked"], first["asked"]) << "a reused reading keeps when it was asked";
    options.previous_domain = again;
    now += hours(2);
    domain_of("www.google.jp");
    EXPECT_EQ(whois.log(JP).size(), 2u) << "a day after it was asked, it is asked again";
}

TEST_F(WhoisCheck, AServerThatKeepsFailingIsGivenUpOnForThePass) {
    options.rdap.whois.timeout = milliseconds(200);
    options.lookups = std::make_shared<ex::SharedLookups>();
    const std::vector<std::string> domains{"a.io", "b.io", "c.io", "d.io", "e.io"};
    for (const auto& domain : domains) {
        whois.on(IO, domain, test::WhoisReply::stalling());
    }
    for (const auto& domain : domains) {
        EXPECT_EQ(domain_of(domain)["error"], "registry did not answer") << domain;
    }
    whois.settle();
    EXPECT_EQ(whois.log(IO).size(), static_cast<std::size_t>(ex::REGISTRY_FAILURES));
}

TEST_F(WhoisCheck, AStalledServerHoldsThePassNoLongerThanItsBudget) {
    options.rdap.whois.timeout = seconds(10);
    whois.on(IO, "example.io", test::WhoisReply::stalling());
    whois.on(JP, "google.jp/e", test::WhoisReply(whois_file("jp/google.jp_2021_english.txt")));
    auto lookups = std::make_shared<ex::SharedLookups>(milliseconds(600), 4);
    options.lookups = lookups;
    for (const char* host : {"example.io", "google.jp", "shop.test"}) {
        domain_of(host);  // queued
    }
    const auto started = steady_clock::now();
    lookups->settle(started + milliseconds(600));
    EXPECT_LT(steady_clock::now() - started, milliseconds(1600));
    EXPECT_EQ(domain_of("shop.test")["expires"], "2028-09-14T04:00:00Z");
    EXPECT_EQ(domain_of("google.jp")["expires"], "2018-05-31T00:00:00+09:00");
    EXPECT_EQ(domain_of("example.io")["error"], ex::NOT_IN_TIME);
}

}  // namespace
