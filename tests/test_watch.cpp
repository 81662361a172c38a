// The watch database, the assessment of one host, the check pass and the unattended run.

#include "app/core/user_settings.h"
#include "app/core/watch.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/core/last_pass.h"
#include "app/core/record.h"
#include "kit/base/clock.h"
#include "kit/expiry/expiry.h"
#include "kit/expiry/registration.h"
#include "kit/net/fetch.h"
#include "kit/net/gate.h"
#include "kit/net/host.h"
#include "kit/net/probe.h"
#include "kit/store/store.h"
#include "tests/support/certs.h"
#include "tests/support/env_guard.h"
#include "tests/support/https_server.h"
#include "tests/support/notification_desk.h"
#include "tests/support/ocsp_responder.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/profile.h"
#include "tests/support/program.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"
#include "tests/support/whois_server.h"

namespace tidemark {
// Alerts in a failed comparison, in words.
void PrintTo(const Alert& a, std::ostream* os) {
    *os << "{" << a.severity << ", " << a.host << ", " << a.message << ", " << a.key << "}";
}
}  // namespace tidemark

namespace {

using kit::Json;
using ::testing::HasSubstr;
using tidemark::Alert;
namespace fs = std::filesystem;

using test::Profile;

// ---- check results as the expiry unit gives them ----------------------------------------------

inline constexpr const char* EXPIRES_A = "2030-01-01T00:00:00+00:00";
inline constexpr const char* EXPIRES_B = "2030-06-01T00:00:00+00:00";  // later: a renewal

Json cert(int days, const char* expires = EXPIRES_A, Json trusted = true, Json error = nullptr) {
    return test::cert({.expires = expires,
                       .days = days,
                       .trusted = std::move(trusted),
                       .error = std::move(error),
                       .name = "h.example",
                       .key = "RSA 2048"});
}
Json untrusted(int days, Json error = "self-signed certificate") {
    return cert(days, EXPIRES_A, false, std::move(error));
}
Json cert_failed() {
    return test::failed("Connection refused");
}
Json reg(int days, const char* expires = EXPIRES_A) {
    return test::registration({.expires = expires, .days = days, .of = "h.example"});
}
Json reg_none() {
    return {{"state", "unknown"}, {"error", "registry did not answer"}};
}
Json result(Json ssl, Json domain, const std::string& checked = "2025-03-03 09:00:00",
            const std::string& host = "h.example") {
    Json r = Json::object();
    r["ok"] = true;
    r["host"] = host;
    r["internal"] = false;
    r["checked"] = checked;
    r["ssl"] = std::move(ssl);
    r["domain"] = std::move(domain);
    r["state"] = "ok";
    return r;
}

// A check that answers from a script: per host, the next result in line; "ok" clocks once the
// script runs out. Records every call (in the order they came: a pass runs several at once).
struct ScriptedCheck {
    std::map<std::string, std::vector<Json>> script;
    std::vector<std::string> calls;
    std::function<void(const std::string&)> during;  // called outside the lock
    std::mutex lock;

    tidemark::CheckFn fn() {
        return [this](std::string_view target, bool want_registration,
                      const kit::expiry::CheckOptions&) {
            EXPECT_TRUE(want_registration);
            const std::string host(target);
            {
                std::lock_guard guard(lock);
                calls.push_back(host);
            }
            if (during) {
                during(host);
            }
            std::lock_guard guard(lock);
            auto& queue = script[host];
            if (queue.empty()) {
                return result(cert(200), reg(300), "2025-03-03 09:00:00", host);
            }
            Json next = queue.front();
            queue.erase(queue.begin());
            return next;
        };
    }
};

struct AlertLog {
    std::vector<std::pair<std::string, std::string>> shown;
    tidemark::AlertFn fn() {
        return [this](const std::string& t, const std::string& b) { shown.emplace_back(t, b); };
    }
};

std::vector<std::string> keys_of(const Json& notified) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : notified.items()) {
        keys.push_back(key);
    }
    return keys;
}

// ---- the database on disk ---------------------------------------------------------------------

TEST(WatchFile, NoFileGivesAFreshEmptyDatabaseAndTheFolder) {
    Profile profile;
    auto first = tidemark::load();
    EXPECT_EQ(first, Json::parse(R"({"assets": [], "state": {}})"));
    EXPECT_TRUE(fs::is_directory(profile.db().parent_path()));
    EXPECT_FALSE(fs::exists(profile.db()));
    first["assets"].push_back({{"host", "a.example"}});
    EXPECT_EQ(tidemark::load()["assets"], Json::array()) << "not shared with the earlier call";
    EXPECT_EQ(tidemark::db_path(), profile.db());
}

TEST(WatchFile, SaveAndUpdateWriteWhatLoadReads) {
    Profile profile;
    Json db = tidemark::empty_db();
    db["assets"].push_back({{"host", "a.example"}, {"added", "2025-03-03"}});
    tidemark::save(db);
    EXPECT_EQ(tidemark::load(), db);
    const auto written = tidemark::update([](Json& d) {
        d["assets"].push_back({{"host", "b.example"}, {"added", "2025-03-04"}});
    });
    EXPECT_EQ(written["assets"].size(), 2u);
    EXPECT_EQ(tidemark::load(), written);
}

// Files that are not a watch database: every reader and writer refuses them and leaves them as
// they are. The pass must not even start checking.
TEST(WatchFile, DamagedFileIsReportedAndNeverWrittenOver) {
    struct Row {
        std::string label;
        std::string bytes;
        std::string detail;
    };
    std::vector<Row> rows = {
        {"empty", "", "line 1, column 1"},
        {"truncated", "{\r\n  \"assets\": [\r\n    {\r\n      \"host\": \"a.exa", "line 4"},
        {"NUL bytes", std::string(64, '\0'), "line 1"},
        {"array at the top", "[]", "the top level is not an object"},
        {"assets not a list", R"({"assets": {}, "state": {}})", "\"assets\""},
        {"assets missing", R"({"state": {}})", "\"assets\""},
        {"state not an object", R"({"assets": [], "state": []})", "\"state\""},
        {"state missing", R"({"assets": []})", "\"state\""},
        {"host not a text", R"({"assets": [{"host": 7}], "state": {}})", "entry 1"},
        {"entry not an object", R"({"assets": ["a.example"], "state": {}})", "entry 1"},
    };
    for (const char* name : {"n_structure_100000_opening_arrays.json", "n_structure_no_data.json",
                             "n_structure_UTF8_BOM_no_data.json", "i_string_UTF-16LE_with_BOM.json",
                             "n_structure_object_with_trailing_garbage.json",
                             "i_string_invalid_utf-8.json", "n_object_trailing_comma.json"}) {
        rows.push_back({name, test::corpus(std::string("json/") + name), "line "});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Profile profile;
        profile.write_bytes(row.bytes);
        const auto expect_refused = [&](const std::function<void()>& attempt) {
            try {
                attempt();
                ADD_FAILURE() << "not refused";
            } catch (const tidemark::DamagedFile& e) {
                EXPECT_THAT(e.what(), HasSubstr("\"" + profile.db().string() + "\""));
                EXPECT_THAT(e.what(), HasSubstr(row.detail));
            }
            EXPECT_EQ(test::read_file(profile.db()), row.bytes);
        };
        expect_refused([] { tidemark::load(); });
        expect_refused([] { tidemark::save(tidemark::empty_db()); });
        expect_refused([] { tidemark::update([](Json& db) { db["assets"] = Json::array(); }); });
        ScriptedCheck check;
        AlertLog alerts;
        expect_refused([&] { tidemark::run_pass(true, alerts.fn(), check.fn()); });
        EXPECT_TRUE(check.calls.empty());
        EXPECT_TRUE(alerts.shown.empty());
    }
}

TEST(WatchFile, ByteOrderMarkIsAcceptedAndNotWrittenBack) {
    Profile profile;
    profile.write_bytes("\xef\xbb\xbf{\"assets\": [], \"state\": {}}");
    EXPECT_EQ(tidemark::load(), tidemark::empty_db());
    tidemark::save(tidemark::load());
    EXPECT_EQ(test::read_file(profile.db()), "{\r\n  \"assets\": [],\r\n  \"state\": {}\r\n}");
}

// ---- assess -----------------------------------------------------------------------------------

struct Step {
    Json check;
    std::vector<std::pair<std::string, std::string>> alerts;  // severity, message
    std::vector<std::string> keys;                            // notified, in order
};
struct Scenario {
    const char* label;
    std::vector<Step> steps;
};

void play(const std::vector<Scenario>& scenarios);

// Each scenario is a sequence of passes over one host: every step's record is the next step's
// previous record, as the pass stores it.
TEST(Assess, ScriptedSequencesOfChecks) {
    const auto at = [](int day) { return "2025-03-" + std::to_string(10 + day) + " 09:00:00"; };
    const std::vector<Scenario> scenarios = {
        {"a certificate walks down the thresholds",
         {
             {result(cert(40), reg(300), at(0)), {}, {}},
             {result(cert(31), reg(300), at(1)), {}, {}},
             {result(cert(30), reg(300), at(2)),
              {{"notice", "TLS certificate expires in 30 day(s)."}},
              {"ssl:30"}},
             {result(cert(29), reg(300), at(3)), {}, {"ssl:30"}},
             {result(cert(14), reg(300), at(4)),
              {{"warning", "TLS certificate expires in 14 day(s)."}},
              {"ssl:30", "ssl:14"}},
             {result(cert(3), reg(300), at(5)),
              {{"critical", "TLS certificate expires in 3 day(s)."}},
              {"ssl:30", "ssl:14", "ssl:3"}},
             {result(cert(0), reg(300), at(6)), {}, {"ssl:30", "ssl:14", "ssl:3"}},
         }},
        {"first seen at 2 days: one threshold per pass, largest first",
         {
             {result(cert(2), reg(300), at(0)),
              {{"notice", "TLS certificate expires in 2 day(s)."}},
              {"ssl:30"}},
             {result(cert(2), reg(300), at(1)),
              {{"warning", "TLS certificate expires in 2 day(s)."}},
              {"ssl:30", "ssl:14"}},
             {result(cert(1), reg(300), at(2)),
              {{"critical", "TLS certificate expires in 1 day(s)."}},
              {"ssl:30", "ssl:14", "ssl:3"}},
             {result(cert(1), reg(300), at(3)), {}, {"ssl:30", "ssl:14", "ssl:3"}},
         }},
        {"0 days takes the threshold path",
         {{result(cert(0), reg(300)),
           {{"notice", "TLS certificate expires in 0 day(s)."}},
           {"ssl:30"}}}},
        {"already expired: one expiry alert, then silence while expires stays",
         {
             {result(cert(200), reg(-3), at(0)),
              {{"critical", "Domain registration expired 2 day(s) ago."}},
              {"domain:expired"}},
             {result(cert(200), reg(-4), at(1)), {}, {"domain:expired"}},
         }},
        {"expiry after the thresholds leaves their keys",
         {
             {result(cert(3), reg(300), at(0)),
              {{"notice", "TLS certificate expires in 3 day(s)."}},
              {"ssl:30"}},
             {result(cert(-1), reg(300), at(1)),
              {{"critical", "TLS certificate expired today."}},
              {"ssl:30", "ssl:expired"}},
         }},
        {"renewal wipes the clock's keys and may fire again in the same call",
         {
             {result(cert(10), reg(10), at(0)),
              {{"notice", "TLS certificate expires in 10 day(s)."},
               {"notice", "Domain registration expires in 10 day(s)."}},
              {"ssl:30", "domain:30"}},
             {result(cert(9), reg(9), at(1)),
              {{"warning", "TLS certificate expires in 9 day(s)."},
               {"warning", "Domain registration expires in 9 day(s)."}},
              {"ssl:30", "domain:30", "ssl:14", "domain:14"}},
             {result(cert(20, EXPIRES_B), reg(8), at(2)),
              {{"notice", "TLS certificate expires in 20 day(s)."}},
              {"domain:30", "domain:14", "ssl:30"}},
             {result(cert(90, "2031-01-01T00:00:00+00:00"), reg(8), at(3)),
              {},
              {"domain:30", "domain:14"}},
         }},
        {"an expiry that moves earlier removes nothing",
         {
             {result(cert(10, EXPIRES_B), reg(300), at(0)),
              {{"notice", "TLS certificate expires in 10 day(s)."}},
              {"ssl:30"}},
             {result(cert(20, EXPIRES_A), reg(300), at(1)), {}, {"ssl:30"}},
         }},
        {"a failed check keeps the keys; a renewal while it failed re-arms them",
         {
             {result(cert(10), reg(300), at(0)),
              {{"notice", "TLS certificate expires in 10 day(s)."}},
              {"ssl:30"}},
             {result(cert_failed(), reg_none(), at(1)), {}, {"ssl:30"}},
             {result(cert(25, EXPIRES_B), reg(300), at(2)),
              {{"notice", "TLS certificate expires in 25 day(s)."}},
              {"ssl:30"}},
         }},
        {"trust lost, kept lost, regained, lost again, kept through a failed check",
         {
             {result(untrusted(200), reg(300), at(0)),
              {{"critical", "TLS certificate is not trusted: self-signed certificate"}},
              {"ssl:trust"}},
             {result(untrusted(200), reg(300), at(1)), {}, {"ssl:trust"}},
             {result(cert(200), reg(300), at(2)), {}, {}},
             {result(untrusted(200, ""), reg(300), at(3)),
              {{"critical", "TLS certificate is not trusted: chain error"}},
              {"ssl:trust"}},
             {result(cert_failed(), reg(300), at(4)), {}, {"ssl:trust"}},
             {result(untrusted(200, nullptr), reg(300), at(5)), {}, {"ssl:trust"}},
         }},
        {"three alerts from one call, in order",
         {{result(untrusted(12), reg(5)),
           {{"notice", "TLS certificate expires in 12 day(s)."},
            {"notice", "Domain registration expires in 5 day(s)."},
            {"critical", "TLS certificate is not trusted: self-signed certificate"}},
           {"ssl:30", "domain:30", "ssl:trust"}}}},
    };
    play(scenarios);
}

// A certificate clock with the fields that came after `protocol`.
Json deep(Json ssl, Json chain = nullptr, Json addresses = nullptr) {
    ssl["chain"] = std::move(chain);
    ssl["addresses"] = std::move(addresses);
    ssl["ocsp"] = nullptr;
    ssl["ocsp_checked"] = nullptr;
    ssl["notes"] = Json::array();
    return ssl;
}
Json chain_end(int days, const char* expires = "2029-02-01T00:00:00+00:00") {
    return {{"subject", "Short Test CA"}, {"expires", expires}, {"days", days}};
}
Json sight(const char* address, int days, bool trusted = true) {
    return {{"address", address}, {"serial", address},  {"expires", EXPIRES_A},
            {"days", days},       {"trusted", trusted}, {"error", nullptr}};
}

TEST(Assess, IntermediatesAndAddressesHaveAlertsOfTheirOwn) {
    const auto at = [](int day) { return "2025-04-" + std::to_string(10 + day) + " 09:00:00"; };
    const Json two = Json::array({sight("127.0.0.1", 200), sight("127.0.0.2", 20)});
    const Json one_untrusted = Json::array({sight("127.0.0.1", 200), sight("::1", 200, false)});
    const std::vector<Scenario> scenarios = {
        {"an intermediate that ends before the leaf walks its own thresholds",
         {
             {result(deep(cert(300), chain_end(20)), reg(300), at(0)),
              {{"notice", "Intermediate certificate Short Test CA expires in 20 day(s)."}},
              {"chain:30"}},
             {result(deep(cert(299), chain_end(19)), reg(300), at(1)), {}, {"chain:30"}},
             {result(deep(cert(290), chain_end(10)), reg(300), at(2)),
              {{"warning", "Intermediate certificate Short Test CA expires in 10 day(s)."}},
              {"chain:30", "chain:14"}},
             {result(deep(cert(283), chain_end(3)), reg(300), at(3)),
              {{"critical", "Intermediate certificate Short Test CA expires in 3 day(s)."}},
              {"chain:30", "chain:14", "chain:3"}},
             {result(deep(cert(279), chain_end(-1)), reg(300), at(4)),
              {{"critical", "Intermediate certificate Short Test CA expired today."}},
              {"chain:30", "chain:14", "chain:3", "chain:expired"}},
             {result(deep(cert(278), chain_end(500, "2031-01-01T00:00:00+00:00")), reg(300), at(5)),
              {},
              {}},
         }},
        {"an intermediate that ends after the leaf leaves the alerts to the leaf",
         {{result(deep(cert(10), chain_end(20)), reg(300), at(0)),
           {{"notice", "TLS certificate expires in 10 day(s)."}},
           {"ssl:30"}}}},
        {"an expired intermediate",
         {{result(deep(cert(300), chain_end(-2)), reg(300), at(0)),
           {{"critical", "Intermediate certificate Short Test CA expired 1 day(s) ago."}},
           {"chain:expired"}}}},
        {"addresses that start to disagree alert once, until they agree again",
         {
             {result(deep(cert(200)), reg(300), at(0)), {}, {}},
             {result(deep(cert(20), nullptr, two), reg(300), at(1)),
              {{"notice", "TLS certificate expires in 20 day(s)."},
               {"warning", "Addresses of h.example present different certificates."}},
              {"ssl:30", "ssl:addresses"}},
             {result(deep(cert(19), nullptr, two), reg(300), at(2)),
              {},
              {"ssl:30", "ssl:addresses"}},
             // A renewal clears the "ssl:" keys; the disagreement was already told.
             {result(deep(cert(40, EXPIRES_B), nullptr, two), reg(300), at(3)),
              {},
              {"ssl:addresses"}},
             {result(cert_failed(), reg(300), at(4)), {}, {"ssl:addresses"}},
             {result(deep(cert(40, EXPIRES_B)), reg(300), at(5)), {}, {}},
             {result(deep(cert(40, EXPIRES_B), nullptr, one_untrusted), reg(300), at(6)),
              {{"critical", "Addresses of h.example present different certificates."}},
              {"ssl:addresses"}},
         }},
    };
    play(scenarios);
}

TEST(Assess, AChangedIssuerIsNotedOnTheCertificate) {
    Json previous = {{"ssl", deep(cert(200))}};
    previous["ssl"]["issuer"] = "Old CA";
    const auto notes_after = [&](const Json& ssl) {
        const auto [record, alerts] = tidemark::assess(
            "h.example", previous, [&](std::string_view, bool, const kit::expiry::CheckOptions&) {
                return result(ssl, reg(300));
            });
        EXPECT_TRUE(alerts.empty());
        return record["ssl"].contains("notes") ? record["ssl"]["notes"] : Json(nullptr);
    };
    Json fresh = deep(cert(200));
    fresh["notes"] = Json::array({"SHA-1 signature"});
    EXPECT_EQ(notes_after(fresh),
              Json::array({"SHA-1 signature", "issuer changed since the last check (was Old CA)"}));
    previous["ssl"]["issuer"] = "Test CA";
    EXPECT_EQ(notes_after(fresh), Json::array({"SHA-1 signature"}));
    previous["ssl"] = cert_failed();
    EXPECT_EQ(notes_after(fresh), Json::array({"SHA-1 signature"})) << "nothing to compare with";
    previous["ssl"] = deep(cert(200));
    previous["ssl"]["issuer"] = "Old CA";
    EXPECT_EQ(notes_after(cert(200)), nullptr) << "a clock without notes gets none";
}

void play(const std::vector<Scenario>& scenarios) {
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.label);
        Json previous;
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            SCOPED_TRACE("pass " + std::to_string(i + 1));
            const auto& step = scenario.steps[i];
            const Json before = previous;
            auto [record, alerts] =
                tidemark::assess("h.example", previous,
                                 [&](std::string_view, bool, const kit::expiry::CheckOptions&) {
                                     return step.check;
                                 });
            std::vector<std::pair<std::string, std::string>> got;
            for (const auto& a : alerts) {
                EXPECT_EQ(a.host, "h.example");
                EXPECT_TRUE(record["notified"].contains(a.key))
                    << a.message << " names the key it set: \"" << a.key << "\"";
                got.emplace_back(a.severity, a.message);
            }
            EXPECT_EQ(got, step.alerts);
            EXPECT_EQ(keys_of(record["notified"]), step.keys);
            for (const auto& [key, value] : record["notified"].items()) {
                const bool new_key = !before.is_object() || !before["notified"].contains(key);
                if (new_key) {
                    EXPECT_EQ(value, step.check["checked"]) << key << " holds the raising stamp";
                }
            }
            EXPECT_EQ(previous, before) << "the previous record is left unchanged";
            previous = record;
        }
    }
}

// A found registration clock with the registry's statuses.
Json reg_status(const std::vector<std::string>& status, int days = 300,
                const char* expires = EXPIRES_A) {
    Json r = reg(days, expires);
    r["status"] = status;
    return r;
}

TEST(Assess, RegistryStatusesThatStopTheDomainAlertOnceUntilTheyClear) {
    const auto at = [](int day) { return "2025-04-" + std::to_string(10 + day) + " 09:00:00"; };
    const std::pair<std::string, std::string> hold = {
        "critical", "Domain h.example is on hold at the registry: it does not resolve."};
    const std::vector<Scenario> scenarios = {
        {"client hold, in either spelling, until it is gone and back",
         {
             {result(cert(200), reg_status({"active"}), at(0)), {}, {}},
             {result(cert(200), reg_status({"client hold"}), at(1)),
              {hold},
              {"status:client hold"}},
             {result(cert(200), reg_status({"clientHold"}), at(2)), {}, {"status:client hold"}},
             {result(cert(200), reg_none(), at(3)), {}, {"status:client hold"}},
             {result(cert(200), reg_status({"active"}), at(4)), {}, {}},
             {result(cert(200), reg_status({"client hold"}), at(5)),
              {hold},
              {"status:client hold"}},
         }},
        {"both holds: two keys, one message",
         {{result(cert(200), reg_status({"serverHold", "client hold"})),
           {hold},
           {"status:client hold", "status:server hold"}}}},
        {"expired, in redemption, then pending delete",
         {
             {result(cert(200), reg_status({"redemption period"}, -5), at(0)),
              {{"critical", "Domain registration expired 4 day(s) ago."},
               {"critical", "Domain h.example expired and is in its redemption period."}},
              {"domain:expired", "status:redemption period"}},
             {result(cert(200), reg_status({"pending delete", "redemptionPeriod"}, -40), at(1)),
              {{"critical", "Domain h.example is about to be deleted."}},
              {"domain:expired", "status:redemption period", "status:pending delete"}},
             {result(cert(200), reg_status({"pendingDelete"}, -45), at(2)),
              {},
              {"domain:expired", "status:pending delete"}},
         }},
        {"a renewal clears the clock's keys, not the statuses'",
         {
             {result(cert(200), reg_status({"client hold"}, 20), at(0)),
              {{"notice", "Domain registration expires in 20 day(s)."}, hold},
              {"domain:30", "status:client hold"}},
             {result(cert(200), reg_status({"client hold"}, 385, EXPIRES_B), at(1)),
              {},
              {"status:client hold"}},
         }},
        {"statuses that take nothing off the net say nothing",
         {{result(cert(200),
                  reg_status({"client transfer prohibited", "serverDeleteProhibited", "inactive"})),
           {},
           {}}}},
    };
    play(scenarios);
}

// The whole road: a real registry answer, edited to put the domain on hold, read by the check
// from a loopback registry and judged pass after pass.
TEST(Assess, AHeldDomainInARegistryAnswerAlertsOnceAndClears) {
    using namespace std::chrono;
    const std::string real = test::corpus("rdap/domain/verisign-com_THEMARQUETRY.COM.json");
    Json held = Json::parse(real);
    held["status"] = Json::array({"clientHold", "client transfer prohibited"});
    test::HttpsServer registry;
    registry.on("/dns.json",
                test::Reply(200,
                            Json{{"services",
                                  Json::array({Json::array(
                                      {Json::array({"test"}), Json::array({registry.url("/")})})})}}
                                .dump(),
                            "application/json"));
    registry.on("/domain/example.test", {test::Reply(200, held.dump()),
                                         test::Reply(200, held.dump()), test::Reply(200, real)});
    kit::expiry::detail::reset_bootstrap();
    kit::expiry::CheckOptions options;
    options.rdap.bootstrap = registry.url("/dns.json");
    options.rdap.ca_file = test::trust_test_roots().string();
    options.clock = [] { return kit::expiry::TimePoint(sys_days{2021y / June / 1}); };
    options.internal = [](std::string_view) { return false; };
    options.probe = [](const std::string&, int, double,
                       std::stop_token) -> kit::net::CertificateDetails {
        throw kit::net::NetError("not probed here");
    };
    const auto check = [&](std::string_view host, bool want, const kit::expiry::CheckOptions&) {
        return kit::expiry::check(host, want, options);
    };
    std::vector<std::vector<std::string>> said;
    Json previous;
    for (int pass = 0; pass < 3; ++pass) {
        auto [record, alerts] = tidemark::assess("www.example.test", previous, check);
        said.emplace_back();
        for (const auto& a : alerts) {
            said.back().push_back(a.severity + ": " + a.message);
        }
        previous = record;
        if (pass == 0) {
            EXPECT_EQ(keys_of(record["notified"]),
                      (std::vector<std::string>{"status:client hold"}));
        }
    }
    kit::expiry::detail::reset_bootstrap();
    EXPECT_EQ(said, (std::vector<std::vector<std::string>>{
                        {"critical: Domain example.test is on hold at the registry: it does not "
                         "resolve."},
                        {},
                        {}}));
    EXPECT_EQ(previous["notified"], Json::object()) << "cleared once the status is gone";
    EXPECT_EQ(previous["domain"]["status"], Json::array({"client transfer prohibited"}));
}

TEST(Assess, RecordKeepsTheCheckInFieldOrder) {
    const Json check = result(cert(200), reg(300));
    Json previous = {{"notified", {{"ssl:30", "2024-01-01 09:00:00"}, {"odd", nullptr}}}};
    const auto [record, alerts] = tidemark::assess(
        "h.example", previous,
        [&](std::string_view, bool, const kit::expiry::CheckOptions&) { return check; });
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"host", "checked", "state", "ssl",
                                                         "domain", "notified", "internal"}));
    EXPECT_EQ(record["ssl"], check["ssl"]);
    EXPECT_EQ(record["domain"], check["domain"]);
    EXPECT_EQ(record["checked"], check["checked"]);
    EXPECT_EQ(record["state"], "ok");
    EXPECT_EQ(record["internal"], false);
    EXPECT_EQ(record["notified"], previous["notified"]) << "copied whole, unknown keys too";
    EXPECT_TRUE(alerts.empty());

    const Json sparse = {{"ok", true}, {"host", "h.example"}};
    const auto [bare, none] = tidemark::assess(
        "h.example", nullptr,
        [&](std::string_view, bool, const kit::expiry::CheckOptions&) { return sparse; });
    EXPECT_EQ(bare["ssl"], nullptr) << "a field the check lacks is stored as null";
    EXPECT_EQ(bare["internal"], nullptr);
    EXPECT_EQ(bare["notified"], Json::object());
}

TEST(Assess, TheChecksUtcStampEndsTheRecord) {
    Json check = result(cert(200), reg(300));
    check["checked_utc"] = "2025-03-03T08:00:00Z";
    const auto [record, alerts] = tidemark::assess(
        "h.example", nullptr,
        [&](std::string_view, bool, const kit::expiry::CheckOptions&) { return check; });
    EXPECT_EQ(keys_of(record),
              (std::vector<std::string>{"host", "checked", "state", "ssl", "domain", "notified",
                                        "internal", "checked_utc"}));
    EXPECT_EQ(record["checked_utc"], "2025-03-03T08:00:00Z");
    EXPECT_EQ(record["checked"], check["checked"]) << "the local stamp stays as it was";
}

TEST(Assess, TextThatIsNotAHostGetsAnUnknownRecord) {
    const Json error_form = {
        {"ok", false}, {"host", "  "}, {"error", "That does not look like a host."}};
    const Json previous = {{"notified", {{"ssl:30", "2024-01-01 09:00:00"}}}};
    const auto [record, alerts] = tidemark::assess(
        "  ", previous,
        [&](std::string_view, bool, const kit::expiry::CheckOptions&) { return error_form; });
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(record, Json::parse(R"({
        "host": "  ", "checked": null, "state": "unknown",
        "ssl": {"state": "unknown", "error": "That does not look like a host."},
        "domain": {"state": "unknown", "error": "That does not look like a host."},
        "notified": {"ssl:30": "2024-01-01 09:00:00"}, "internal": null})"));
}

// ---- a failed check keeps what was known -------------------------------------------------------

// Checks of one host at instants of its own: every stamp and count agrees with those instants, as
// the real check writes them.
struct Timeline {
    std::chrono::sys_seconds start =
        std::chrono::sys_days(std::chrono::year(2027) / 1 / 2) + std::chrono::hours(9);
    Json entry;
    Json record;

    std::chrono::sys_seconds at(std::chrono::seconds offset) const { return start + offset; }
    static std::string stamp(std::chrono::sys_seconds t) { return kit::write_stamp(t); }
    static std::string utc(std::chrono::sys_seconds t) { return kit::net::utc_text(t); }
    // Whole days from `now` to `end`, rounded down, as the check counts them.
    static int count_days(std::chrono::sys_seconds now, std::chrono::sys_seconds end) {
        return static_cast<int>(std::chrono::floor<std::chrono::days>(end - now).count());
    }
    static Json ssl(std::chrono::sys_seconds now, std::chrono::sys_seconds end, Json trusted = true,
                    Json fingerprint = nullptr) {
        Json c = deep(
            test::cert({.expires = utc(end),
                        .days = count_days(now, end),
                        .state = kit::expiry::level(count_days(now, end)),
                        .trusted = trusted,
                        .error = trusted == false ? Json("self-signed certificate") : Json(nullptr),
                        .name = "h.example"}));
        c["lifetime_days"] = 398;
        c["fingerprint"] = std::move(fingerprint);
        return c;
    }
    static Json domain(std::chrono::sys_seconds now, std::chrono::sys_seconds end) {
        return test::registration({.expires = utc(end),
                                   .days = count_days(now, end),
                                   .state = kit::expiry::level(count_days(now, end)),
                                   .of = "h.example"});
    }

    // One pass at `t` whose check gives these clocks: its alerts as "severity: message (key)".
    std::vector<std::string> pass(std::chrono::sys_seconds t, Json ssl_clock, Json domain_clock) {
        const Json check = result(std::move(ssl_clock), std::move(domain_clock), stamp(t));
        auto [next, alerts] = tidemark::assess(
            "h.example", record,
            [&](std::string_view, bool, const kit::expiry::CheckOptions&) { return check; }, entry);
        record = std::move(next);
        std::vector<std::string> out;
        for (const Alert& a : alerts) {
            EXPECT_TRUE(record["notified"].contains(a.key)) << a.message;
            out.push_back(a.severity + ": " + a.message + " (" + a.key + ")");
        }
        return out;
    }
};

using Said = std::vector<std::string>;

// Both clocks fail the same way: what was read is kept, the level stays that of the last known
// expiry, the second failure in a row is told once, and a reading drops it all.
TEST(AssessFailed, KeepsTheLastGoodReadingAndTellsTheSilenceOnce) {
    using std::chrono::days, std::chrono::hours, std::chrono::minutes;
    const struct {
        const char* clock;
        const char* other;
        const char* failure;
        const char* key;
    } rows[] = {
        {"ssl", "domain", "Connection refused", "ssl:unreachable"},
        {"domain", "ssl", "registry did not answer", "domain:unanswered"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clock);
        Timeline h;
        const auto end = h.at(days(40) + hours(1));
        const auto clocks = [&](std::chrono::sys_seconds t, bool up) {
            Json ssl = Timeline::ssl(t, h.at(days(200)));
            Json domain = Timeline::domain(t, h.at(days(300)));
            Json& mine = std::string_view(row.clock) == "ssl" ? ssl : domain;
            mine = !up                                    ? test::failed(row.failure)
                   : std::string_view(row.clock) == "ssl" ? Timeline::ssl(t, end)
                                                          : Timeline::domain(t, end);
            return std::pair{ssl, domain};
        };
        Json given;  // the clock of the last check, as the check gave it
        const auto run = [&](std::chrono::sys_seconds t, bool up) {
            auto [ssl, domain] = clocks(t, up);
            given = std::string_view(row.clock) == "ssl" ? ssl : domain;
            return h.pass(t, std::move(ssl), std::move(domain));
        };
        EXPECT_EQ(run(h.at({}), true), Said{});
        const Json good = h.record[row.clock];
        const std::string first_stamp = h.record["checked"];

        // The first failure: the failed form, then what was known, then since when.
        EXPECT_EQ(run(h.at(days(1)), false), Said{});
        const Json& failed = h.record[row.clock];
        EXPECT_EQ(keys_of(failed), (std::vector<std::string>{"state", "error", "days", "last_good",
                                                             "failing_since"}));
        EXPECT_EQ(failed["state"], "unknown");
        EXPECT_EQ(failed["error"], row.failure);
        EXPECT_TRUE(failed["days"].is_null());
        Json expected_good = good;
        expected_good["checked"] = first_stamp;
        EXPECT_EQ(failed["last_good"], expected_good);
        EXPECT_EQ(keys_of(failed["last_good"]).back(), "checked");
        const std::string since = h.record["checked"];
        EXPECT_EQ(failed["failing_since"], since);
        EXPECT_EQ(h.record["state"], "ok") << "39 days left by the last known expiry";

        // The second in a row is told once, and the first failure stays the start.
        EXPECT_EQ(run(h.at(days(2)), false),
                  Said{"notice: Cannot check: " + std::string(row.failure) + " (since " +
                       since.substr(0, 10) + "). (" + row.key + ")"});
        EXPECT_EQ(h.record[row.clock]["failing_since"], since);
        EXPECT_EQ(h.record[row.clock]["last_good"], expected_good);
        EXPECT_EQ(run(h.at(days(3)), false), Said{});
        EXPECT_TRUE(h.record["notified"].contains(row.key));
        EXPECT_FALSE(h.record[row.other].contains("last_good")) << "the other clock reads";

        // A reading is stored as it comes; the key goes, so a later silence is told again.
        EXPECT_EQ(run(h.at(days(4)), true), Said{});
        EXPECT_EQ(h.record[row.clock], given);
        EXPECT_FALSE(h.record["notified"].contains(row.key));
        EXPECT_EQ(run(h.at(days(5)), false), Said{});
        EXPECT_EQ(run(h.at(days(6)), false).size(), 1u);
    }
}

// The steps go on from the last known expiry while the host is down, in the words of the last
// reading; a certificate renewed meanwhile starts its steps afresh.
TEST(AssessFailed, AlertsFromTheLastKnownExpiryAndARenewalWhileDownReArms) {
    using std::chrono::days, std::chrono::hours, std::chrono::minutes;
    Timeline h;
    const auto end = h.at(days(31) + hours(1));
    const auto reg = [&](std::chrono::sys_seconds t) {
        return Timeline::domain(t, h.at(days(300)));
    };
    const auto down = [&](std::chrono::sys_seconds t) {
        return h.pass(t, test::failed("Connection refused"), reg(t));
    };
    EXPECT_EQ(h.pass(h.at({}), Timeline::ssl(h.at({}), end), reg(h.at({}))), Said{});
    const std::string seen = std::string(h.record["checked"]).substr(0, 10);
    const std::string aside =
        " (last seen " + seen + "; the host does not answer: Connection refused)";

    EXPECT_EQ(down(h.at(days(1))),
              Said{"notice: TLS certificate expires in 30 day(s)" + aside + ". (ssl:30)"});
    EXPECT_EQ(h.record["state"], "notice");
    EXPECT_EQ(h.record["ssl"]["state"], "unknown") << "the stored clock says it was not read";
    const std::string since = std::string(h.record["checked"]).substr(0, 10);

    // Past the known end: expired from the first hours, with the silence told beside it.
    EXPECT_EQ(down(h.at(days(31) + hours(3))),
              (Said{"critical: TLS certificate expired today" + aside + ". (ssl:expired)",
                    "notice: Cannot check: Connection refused (since " + since +
                        "). (ssl:unreachable)"}));
    EXPECT_EQ(h.record["state"], "expired");
    EXPECT_EQ(down(h.at(days(33) + hours(3))), Said{});
    EXPECT_EQ(h.record["state"], "expired");

    // Back with a new certificate: the steps fire again; the silence's key goes.
    const auto t = h.at(days(34));
    EXPECT_EQ(h.pass(t, Timeline::ssl(t, t + days(20) + hours(1)), reg(t)),
              Said{"notice: TLS certificate expires in 20 day(s). (ssl:30)"});
    EXPECT_EQ(keys_of(h.record["notified"]), std::vector<std::string>{"ssl:30"});
    EXPECT_EQ(h.record["state"], "notice");

    // The registration speaks of its registry.
    Timeline r;
    const auto cert = [&](std::chrono::sys_seconds at) {
        return Timeline::ssl(at, r.at(days(200)));
    };
    EXPECT_EQ(
        r.pass(r.at({}), cert(r.at({})), Timeline::domain(r.at({}), r.at(days(3) + hours(1)))),
        Said{"notice: Domain registration expires in 3 day(s). (domain:30)"});
    const std::string read_on = std::string(r.record["checked"]).substr(0, 10);
    EXPECT_EQ(r.pass(r.at(days(1)), cert(r.at(days(1))), test::failed("registry did not answer")),
              Said{"warning: Domain registration expires in 2 day(s) (last seen " + read_on +
                   "; the registry does not answer: registry did not answer). (domain:14)"});
}

// A clock no check ever read keeps the failed form alone and raises nothing, however often.
TEST(AssessFailed, AClockNeverReadRaisesNothing) {
    using std::chrono::days, std::chrono::hours, std::chrono::minutes;
    Timeline h;
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        const auto t = h.at(days(pass));
        EXPECT_EQ(
            h.pass(t, test::failed("Connection refused"), test::failed("registry did not answer")),
            Said{});
        EXPECT_EQ(h.record["ssl"], test::failed("Connection refused"));
        EXPECT_EQ(h.record["domain"], test::failed("registry did not answer"));
        EXPECT_EQ(h.record["notified"], Json::object());
        EXPECT_EQ(h.record["state"], "unknown");
    }
}

// A registry that publishes no expiry date, as its clock is stored.
Json no_expiry() {
    return test::registration({.expires = nullptr, .days = nullptr, .state = "unknown"});
}

// The date the user entered for the registration, from the registrar's invoice.
void enter(Json& entry, const char* date) {
    entry = {{"host", "h.example"},
             {"registration_expires", {{"date", date}, {"entered", "2027-01-01 10:00:00"}}}};
}

// An entered date steps as a looked-up one does, under the same keys; a later one is a renewal; a
// date the registry gives wins; one that has passed is an expiry.
TEST(AssessEntered, StepsFollowTheEnteredDateAndALaterOneReArms) {
    using std::chrono::days;
    Timeline h;
    enter(h.entry, "2027-01-30");  // runs out at 2027-01-31T00:00Z: 28 days and 15 hours away
    const auto ssl = [&](std::chrono::sys_seconds t) {
        return Timeline::ssl(t, h.start + days(800));
    };
    EXPECT_EQ(h.pass(h.start, ssl(h.start), no_expiry()),
              Said{"notice: Domain registration expires in 28 day(s) (entered by you). "
                   "(domain:30)"});
    EXPECT_EQ(h.record["state"], "notice") << "the record's level follows the entered date";
    EXPECT_EQ(h.record["domain"], no_expiry()) << "the stored clock stays the registry's";
    EXPECT_EQ(h.pass(h.at(days(1)), ssl(h.at(days(1))), no_expiry()), Said{});
    EXPECT_EQ(h.pass(h.at(days(15)), ssl(h.at(days(15))), no_expiry()),
              Said{"warning: Domain registration expires in 13 day(s) (entered by you). "
                   "(domain:14)"});

    // Renewed: the new date re-arms the steps, which then fire from it.
    enter(h.entry, "2028-01-30");
    EXPECT_EQ(h.pass(h.at(days(16)), ssl(h.at(days(16))), no_expiry()), Said{});
    EXPECT_EQ(keys_of(h.record["notified"]), std::vector<std::string>{"domain:entered"});
    EXPECT_EQ(h.record["state"], "ok");
    EXPECT_EQ(h.pass(h.at(days(365)), ssl(h.at(days(365))), no_expiry()),
              Said{"notice: Domain registration expires in 28 day(s) (entered by you). "
                   "(domain:30)"});

    // An earlier date is no renewal: what was told stays told.
    enter(h.entry, "2028-01-29");
    EXPECT_EQ(h.pass(h.at(days(366)), ssl(h.at(days(366))), no_expiry()), Said{});

    // The registry's date wins: nothing from the entered one, and its mark goes.
    EXPECT_EQ(h.pass(h.at(days(367)), ssl(h.at(days(367))),
                     Timeline::domain(h.at(days(367)), h.at(days(700)))),
              Said{});
    EXPECT_FALSE(h.record["notified"].contains("domain:entered"));
    EXPECT_EQ(h.record["state"], "ok");
}

TEST(AssessEntered, AnEnteredDateThatHasPassedIsAnExpiry) {
    using std::chrono::days;
    Timeline h;
    enter(h.entry, "2027-01-01");  // its last day ended 9 hours before the first pass
    const Json ssl = Timeline::ssl(h.start, h.start + days(200));
    EXPECT_EQ(h.pass(h.start, ssl, test::failed("registry did not answer")),
              Said{"critical: Domain registration expired today (entered date passed: renew, then "
                   "enter the new date). (domain:expired)"});
    EXPECT_EQ(h.record["state"], "expired");
    EXPECT_EQ(h.pass(h.at(days(2)), Timeline::ssl(h.at(days(2)), h.start + days(200)),
                     test::failed("registry did not answer")),
              Said{});
}

Json not_found() {
    return {{"state", "warning"},
            {"error", "the registry has no record of h.example"},
            {"days", nullptr},
            {"found", false}};
}

// A registration that was read and is then no longer found: one critical alert, its key until
// it is found again. Never read, a missing registration is a warning level, not an alert.
TEST(AssessFailed, ARegistrationNoLongerFoundAlertsOnceUntilFoundAgain) {
    using std::chrono::days, std::chrono::hours, std::chrono::minutes;
    Timeline h;
    const auto cert = [&](std::chrono::sys_seconds t) { return Timeline::ssl(t, h.at(days(200))); };
    const auto reg = [&](std::chrono::sys_seconds t) {
        return Timeline::domain(t, h.at(days(300)));
    };
    EXPECT_EQ(h.pass(h.at({}), cert(h.at({})), reg(h.at({}))), Said{});
    EXPECT_EQ(h.pass(h.at(days(1)), cert(h.at(days(1))), not_found()),
              Said{"critical: The registration is no longer found at the registry. (domain:gone)"});
    EXPECT_EQ(h.record["state"], "warning");
    EXPECT_EQ(keys_of(h.record["domain"]),
              (std::vector<std::string>{"state", "error", "days", "found", "last_good",
                                        "failing_since"}));
    EXPECT_EQ(h.pass(h.at(days(2)), cert(h.at(days(2))), not_found()), Said{})
        << "once, and the registry did answer: no silence to tell";
    EXPECT_EQ(h.pass(h.at(days(3)), cert(h.at(days(3))), reg(h.at(days(3)))), Said{});
    EXPECT_FALSE(h.record["notified"].contains("domain:gone"));
    EXPECT_EQ(h.pass(h.at(days(4)), cert(h.at(days(4))), not_found()).size(), 1u)
        << "gone again: told again";

    Timeline never;
    EXPECT_EQ(never.pass(never.at({}), cert(never.at({})), not_found()), Said{});
    EXPECT_EQ(never.record["state"], "warning");
    EXPECT_EQ(never.record["domain"], not_found());
}

// Past an end the count is the whole days since it, from the instants: "today" for the first
// day. The stored count is the check's own, untouched.
TEST(AssessFailed, CountsPastAnEndAreWholeDaysSinceIt) {
    using std::chrono::days, std::chrono::hours, std::chrono::minutes;
    const struct {
        std::chrono::seconds past;
        const char* said;
    } rows[] = {
        {std::chrono::seconds(1), "expired today"},
        {hours(23) + minutes(59), "expired today"},
        {days(1), "expired 1 day(s) ago"},
        {days(5) + minutes(5), "expired 5 day(s) ago"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.said);
        Timeline h;
        const auto now = h.at(days(10));
        const auto end = now - row.past;
        const Json ssl = Timeline::ssl(now, end);
        EXPECT_EQ(h.pass(now, ssl, Timeline::domain(now, h.at(days(300)))),
                  Said{"critical: TLS certificate " + std::string(row.said) + ". (ssl:expired)"});
        EXPECT_EQ(h.record["ssl"]["days"], ssl["days"]);

        // The same while the host is down, counted from the last known end.
        Timeline d;
        const auto before = end - hours(1);
        d.pass(before, Timeline::ssl(before, end), Timeline::domain(before, d.at(days(300))));
        const auto said =
            d.pass(now, test::failed("Connection refused"), Timeline::domain(now, d.at(days(300))));
        ASSERT_EQ(said.size(), 1u);
        EXPECT_THAT(said[0], ::testing::StartsWith("critical: TLS certificate " +
                                                   std::string(row.said) + " (last seen "));
    }
}

// A short-lived certificate still served with under a quarter of its life left, to the second;
// the count is of whole days past the point where a third was left, at least 1.
TEST(AssessFailed, AStuckRenewalIsJudgedOnTheInstants) {
    using std::chrono::days, std::chrono::hours, std::chrono::minutes;
    const struct {
        int lifetime;
        std::chrono::seconds left;
        std::optional<int> ago;  // none: not stuck
    } rows[] = {
        {6, hours(48) - minutes(5), std::nullopt},  // five minutes past its renewal point
        {6, hours(36), std::nullopt},               // a quarter exactly
        {6, hours(36) - std::chrono::seconds(1), 1},
        {90, hours(24 * 22 + 12) - std::chrono::seconds(1), 7},
        {90, hours(24 * 22), 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.lifetime) + " days, " + std::to_string(row.left.count()) +
                     " s left");
        Timeline h;
        const auto now = h.at(days(1));
        Json ssl = Timeline::ssl(now, now + row.left);
        ssl["lifetime_days"] = row.lifetime;
        const auto said = h.pass(now, ssl, Timeline::domain(now, h.at(days(300))));
        if (row.ago) {
            EXPECT_THAT(said, ::testing::Contains(
                                  "warning: Renewal of h.example looks stuck: it should have "
                                  "renewed " +
                                  std::to_string(*row.ago) + " day(s) ago. (ssl:renewal)"));
        } else {
            EXPECT_FALSE(h.record["notified"].contains("ssl:renewal"));
        }
    }
}

// Trust loss is a key like any other; a certificate the user accepted is quiet, and does not
// raise the level, while another certificate re-arms it.
TEST(AssessFailed, TrustLossHasAKeyAndAnAcceptedCertificateIsQuiet) {
    using std::chrono::days, std::chrono::hours, std::chrono::minutes;
    Timeline h;
    const auto reg = [&](std::chrono::sys_seconds t) {
        return Timeline::domain(t, h.at(days(300)));
    };
    const auto end = h.at(days(200));
    const auto pass = [&](int day, Json trusted, const char* fingerprint) {
        const auto t = h.at(days(day));
        return h.pass(t, Timeline::ssl(t, end, std::move(trusted), fingerprint), reg(t));
    };
    const std::string lost =
        "critical: TLS certificate is not trusted: self-signed certificate (ssl:trust)";
    EXPECT_EQ(pass(0, false, "aa"), Said{lost});
    EXPECT_EQ(h.record["state"], "critical");
    EXPECT_EQ(pass(1, false, "aa"), Said{});

    h.entry = {{"host", "h.example"}, {"trusted_fingerprint", "aa"}};
    EXPECT_EQ(pass(2, false, "aa"), Said{});
    EXPECT_EQ(h.record["state"], "ok") << "its dates alone";
    EXPECT_FALSE(h.record["notified"].contains("ssl:trust"));
    EXPECT_EQ(pass(3, false, "bb"), Said{lost}) << "another certificate, the same dates";
    EXPECT_EQ(h.record["state"], "critical");
    EXPECT_EQ(pass(4, true, "cc"), Said{});
    EXPECT_FALSE(h.record["notified"].contains("ssl:trust"));
    EXPECT_EQ(pass(5, false, "cc"), Said{lost});
}

// A check that could not judge trust (its judging connection failed on the way twice) stores no
// verdict and carries the last one on as `last_judged`; the trust-loss alert compares with that,
// so a flap raises nothing, and every reader reads the last verdict with a note.
TEST(AssessFailed, TrustThatCouldNotBeJudgedKeepsTheLastVerdict) {
    using std::chrono::days;
    Timeline h;
    const auto end = h.at(days(200));
    const auto reg = [&](std::chrono::sys_seconds t) {
        return Timeline::domain(t, h.at(days(300)));
    };
    const auto pass = [&](int day, Json trusted) {
        const auto t = h.at(days(day));
        Json ssl = Timeline::ssl(t, end, trusted);
        if (trusted.is_null()) {
            ssl["error"] = "trust could not be judged: Connection reset by peer";
        }
        return h.pass(t, std::move(ssl), reg(t));
    };
    const auto judged_on = [&](int day) { return Timeline::stamp(h.at(days(day))); };
    const auto reading = [&] { return tidemark::read("h.example", h.record, h.entry); };
    const std::string lost =
        "critical: TLS certificate is not trusted: self-signed certificate (ssl:trust)";

    // Never judged: no verdict to keep.
    EXPECT_EQ(pass(0, nullptr), Said{});
    EXPECT_FALSE(h.record["ssl"].contains("last_judged"));
    EXPECT_EQ(reading().ssl.trusted, std::nullopt);
    EXPECT_EQ(tidemark::judging_text(reading().ssl), "could not be judged");

    EXPECT_EQ(pass(1, true), Said{});
    EXPECT_FALSE(reading().ssl.unjudged);
    EXPECT_EQ(tidemark::judging_text(reading().ssl), "");
    for (const int day : {2, 3}) {
        SCOPED_TRACE(day);
        EXPECT_EQ(pass(day, nullptr), Said{});
        const Json& ssl = h.record["ssl"];
        EXPECT_TRUE(ssl["trusted"].is_null());
        std::string last_key;
        for (const auto& [key, value] : ssl.items()) {
            last_key = key;
        }
        EXPECT_EQ(last_key, "last_judged") << "a new member goes at the end";
        EXPECT_EQ(ssl["last_judged"],
                  Json({{"trusted", true}, {"error", nullptr}, {"checked", judged_on(1)}}));
        const auto r = reading();
        EXPECT_EQ(r.ssl.trusted, true);
        EXPECT_TRUE(r.ssl.unjudged);
        EXPECT_EQ(r.ssl.judged_checked, judged_on(1));
        EXPECT_EQ(r.ssl.judge_error, "trust could not be judged: Connection reset by peer");
        EXPECT_EQ(tidemark::judging_text(r.ssl),
                  "could not be judged on " + judged_on(day).substr(0, 10));
        EXPECT_EQ(h.record["state"], "ok");
    }

    // Lost after a check that could not judge it: told, as the verdict before that was trust.
    EXPECT_EQ(pass(4, false), Said{lost});
    EXPECT_EQ(pass(5, nullptr), Said{});
    EXPECT_EQ(h.record["ssl"]["last_judged"], Json({{"trusted", false},
                                                    {"error", "self-signed certificate"},
                                                    {"checked", judged_on(4)}}));
    EXPECT_EQ(reading().ssl.trust_error, "self-signed certificate");
    EXPECT_TRUE(reading().untrusted());
    EXPECT_EQ(h.record["state"], "critical") << "the last verdict holds";
    EXPECT_TRUE(h.record["notified"].contains("ssl:trust"));
    // A key an older version never kept: the last verdict says it was told already.
    h.record["notified"].erase("ssl:trust");
    EXPECT_EQ(pass(6, false), Said{});

    // A host that goes dark keeps the verdict in its last good reading, and hands it on.
    EXPECT_EQ(pass(7, nullptr), Said{});
    EXPECT_EQ(h.pass(h.at(days(8)), cert_failed(), reg(h.at(days(8)))), Said{});
    EXPECT_EQ(pass(9, nullptr), Said{});
    EXPECT_EQ(h.record["ssl"]["last_judged"]["checked"], judged_on(6));
    EXPECT_EQ(pass(10, true), Said{});
    EXPECT_FALSE(h.record["ssl"].contains("last_judged"));
    EXPECT_FALSE(h.record["notified"].contains("ssl:trust"));
}

// ---- the depth of a certificate, through the real check against loopback servers ----------

// What this shows: the leaf is not the only thing that can run out or stop being trusted.
class AssessLoopback : public ::testing::Test {
  protected:
    void SetUp() override { test::trust_test_roots(); }

    // The address, not a name: assess runs the real check, whose lookups cannot be answered
    // by a stand-in from here.
    static std::string at(const test::TlsServer& s) {
        return "127.0.0.1:" + std::to_string(s.port());
    }
    static std::vector<std::pair<std::string, std::string>> said(const std::vector<Alert>& alerts) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& a : alerts) {
            out.emplace_back(a.severity, a.message);
        }
        return out;
    }
};

TEST_F(AssessLoopback, ATwentyDayIntermediateUnderAThreeHundredDayLeafIsANotice) {
    using namespace std::chrono_literals;
    const auto& p = test::pki();
    test::CertTerms ca;
    ca.subject = {{"CN", "Short Test Intermediate"}, {"O", "Tidemark Test"}};
    ca.san = false;
    ca.ca = true;
    ca.key = test::KeyKind::ec_p256;
    ca.not_after = std::chrono::days(20) + 1h;
    const auto intermediate = p.root.issue(ca);
    test::CertTerms leaf;
    leaf.not_after = std::chrono::days(300) + 1h;
    test::TlsServer server({.chain = {intermediate.issue(leaf), {intermediate}}});

    const auto [record, alerts] = tidemark::assess(at(server), nullptr);
    EXPECT_EQ(record["state"], "notice");
    EXPECT_EQ(record["ssl"]["state"], "notice");
    EXPECT_EQ(record["ssl"]["days"], 300);
    EXPECT_EQ(record["ssl"]["trusted"], true);
    EXPECT_EQ(record["ssl"]["chain"]["subject"], "Short Test Intermediate");
    EXPECT_EQ(record["ssl"]["chain"]["days"], 20);
    EXPECT_EQ(said(alerts), (std::vector<std::pair<std::string, std::string>>{
                                {"notice",
                                 "Intermediate certificate Short Test Intermediate expires in 20 "
                                 "day(s)."}}));
    EXPECT_EQ(keys_of(record["notified"]), std::vector<std::string>{"chain:30"});
}

TEST_F(AssessLoopback, ARevokedStapleTakesTrustAway) {
    const auto& p = test::pki();
    test::TlsServer server({.chain = p.valid_chain(),
                            .staple = test::ocsp_response(p.valid, p.intermediate,
                                                          {.status = test::OcspStatus::revoked})});
    const auto [record, alerts] = tidemark::assess(at(server), nullptr);
    EXPECT_EQ(record["ssl"]["trusted"], false);
    EXPECT_EQ(record["ssl"]["error"], "certificate revoked");
    EXPECT_EQ(record["ssl"]["ocsp"], "revoked");
    EXPECT_EQ(record["ssl"]["ocsp_checked"], record["checked"]);
    EXPECT_EQ(said(alerts),
              (std::vector<std::pair<std::string, std::string>>{
                  {"critical", "TLS certificate is not trusted: certificate revoked"}}));
}

TEST_F(AssessLoopback, TheResponderIsAskedOnceADayForOneCertificate) {
    const auto& p = test::pki();
    test::OcspResponder responder;
    test::CertTerms want;
    want.ocsp_url = responder.url();
    const auto leaf = p.intermediate.issue(want);
    responder.answer(test::ocsp_response(leaf, p.intermediate));
    test::TlsServer server({.chain = p.chain_of(leaf)});

    const auto first = tidemark::assess(at(server), nullptr);
    EXPECT_EQ(first.record["ssl"]["ocsp"], "good");
    EXPECT_EQ(first.record["ssl"]["trusted"], true);
    responder.answer(
        test::ocsp_response(leaf, p.intermediate, {.status = test::OcspStatus::revoked}));
    const auto second = tidemark::assess(at(server), first.record);
    EXPECT_EQ(responder.requests(), 1) << "the verdict of the last check stands for the day";
    EXPECT_EQ(second.record["ssl"]["ocsp"], "good");
    EXPECT_EQ(second.record["ssl"]["ocsp_checked"], first.record["ssl"]["ocsp_checked"]);

    Json a_day_old = first.record;
    a_day_old["ssl"]["ocsp_checked"] = "2020-01-01 00:00:00";
    const auto third = tidemark::assess(at(server), a_day_old);
    EXPECT_EQ(responder.requests(), 2);
    EXPECT_EQ(third.record["ssl"]["ocsp"], "revoked");
    EXPECT_EQ(third.record["ssl"]["error"], "certificate revoked");
    EXPECT_EQ(said(third.alerts),
              (std::vector<std::pair<std::string, std::string>>{
                  {"critical", "TLS certificate is not trusted: certificate revoked"}}));
}

TEST_F(AssessLoopback, ATls10OnlyDeviceHasItsDatesReadAndIsNotTrusted) {
    const auto& p = test::pki();
    test::TlsServer server({.chain = p.valid_chain(),
                            .max_version = TLS1_VERSION,
                            .min_version = TLS1_VERSION,
                            .security_level = 0});
    const auto [record, alerts] = tidemark::assess(at(server), nullptr);
    EXPECT_EQ(record["ssl"]["expires"], kit::net::utc_text(p.valid.not_after()));
    EXPECT_EQ(record["ssl"]["state"], "ok");
    EXPECT_EQ(record["ssl"]["protocol"], "TLSv1");
    EXPECT_EQ(record["ssl"]["trusted"], false);
    EXPECT_EQ(record["ssl"]["error"], "legacy TLS only (TLS 1.0)");
    EXPECT_EQ(said(alerts),
              (std::vector<std::pair<std::string, std::string>>{
                  {"critical", "TLS certificate is not trusted: legacy TLS only (TLS 1.0)"}}));
}

TEST_F(AssessLoopback, TwoDisagreeingAddressesTheWorstWinsWithOneAlert) {
    const auto& p = test::pki();
    test::CertTerms named;
    named.dns = {"multi.test"};
    const auto fine = p.intermediate.issue(named);
    named.not_after = std::chrono::days(5) + std::chrono::hours(1);
    // Long-lived, as the certificate of a CA that no client renews from: the standard ladder.
    named.not_before = -std::chrono::days(200);
    const auto stale = p.intermediate.issue(named);
    test::TlsServer first({.chain = p.chain_of(fine)});
    test::TlsServer second({.chain = p.chain_of(stale), .bind = "127.0.0.2", .port = first.port()});
    // multi.test names both loopback addresses; it is internal, so no registry is asked.
    const tidemark::CheckFn check = [](std::string_view host, bool want,
                                       const kit::expiry::CheckOptions&) {
        kit::expiry::CheckOptions options;
        options.internal = [](std::string_view) { return std::optional<bool>(true); };
        options.probe = [](const std::string& name, int port, double timeout, std::stop_token) {
            kit::net::ProbeOptions how;
            how.resolve = [](std::string_view) {
                return kit::net::Resolution{{"127.0.0.1", "127.0.0.2"}, ""};
            };
            return kit::net::certificate(name, port, timeout, how);
        };
        return kit::expiry::check(host, want, options);
    };
    const std::string host = "multi.test:" + std::to_string(first.port());
    const auto [record, alerts] = tidemark::assess(host, nullptr, check);
    EXPECT_EQ(record["ssl"]["days"], 5) << "the worst address";
    EXPECT_EQ(record["state"], "warning");
    ASSERT_EQ(record["ssl"]["addresses"].size(), 2u);
    EXPECT_EQ(record["ssl"]["addresses"][0]["days"],
              kit::expiry::_days_until(kit::net::utc_text(fine.not_after()),
                                       std::chrono::system_clock::now()));
    EXPECT_EQ(record["ssl"]["addresses"][1]["days"], 5);
    EXPECT_EQ(said(alerts),
              (std::vector<std::pair<std::string, std::string>>{
                  {"notice", "TLS certificate expires in 5 day(s)."},
                  {"warning", "Addresses of " + host + " present different certificates."}}));

    const auto again = tidemark::assess(host, record, check);
    EXPECT_EQ(said(again.alerts), (std::vector<std::pair<std::string, std::string>>{
                                      {"warning", "TLS certificate expires in 5 day(s)."}}))
        << "the disagreement was told once";
}

// The SHA-256 of a certificate as OpenSSL's own digest of it gives it, in lower-case hex.
std::string sha256_of(X509* cert) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EXPECT_EQ(X509_digest(cert, EVP_sha256(), digest.data(), &size), 1);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        constexpr const char* DIGITS = "0123456789abcdef";
        hex += DIGITS[digest[i] >> 4];
        hex += DIGITS[digest[i] & 0x0f];
    }
    return hex;
}

// A server that stops answering: the certificate it served stays known (its fingerprint among
// it), and the silence is told once, at the second failed check.
TEST_F(AssessLoopback, AServerThatStopsKeepsItsCertificateAndIsToldOnce) {
    const auto& p = test::pki();
    test::TlsServer server({.chain = p.valid_chain()});
    const std::string host = at(server);
    const auto first = tidemark::assess(host, nullptr);
    const std::string fingerprint = sha256_of(p.valid.cert());
    EXPECT_EQ(first.record["ssl"]["fingerprint"], fingerprint);
    const auto keys = keys_of(first.record["ssl"]);
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(keys.end() - 3, keys.end())),
              (std::vector<std::string>{"fingerprint", "subject", "serial"}));
    EXPECT_NE(first.record["ssl"]["subject"], "");
    EXPECT_NE(first.record["ssl"]["serial"], "");
    EXPECT_EQ(first.record["ssl"]["trusted"], true);

    server.stop();
    const auto second = tidemark::assess(host, first.record);
    const Json& ssl = second.record["ssl"];
    ASSERT_TRUE(kit::expiry::is_failure(ssl)) << ssl.dump();
    Json known = first.record["ssl"];
    known["checked"] = first.record["checked"];
    EXPECT_EQ(ssl["last_good"], known);
    EXPECT_EQ(ssl["failing_since"], second.record["checked"]);
    EXPECT_EQ(second.record["state"], first.record["state"]) << "the level of what was known";
    EXPECT_TRUE(second.alerts.empty()) << said(second.alerts).size();

    const auto third = tidemark::assess(host, second.record);
    ASSERT_EQ(third.alerts.size(), 1u);
    EXPECT_EQ(third.alerts[0].key, "ssl:unreachable");
    EXPECT_EQ(third.alerts[0].message,
              "Cannot check: " + ssl["error"].get<std::string>() + " (since " +
                  second.record["checked"].get<std::string>().substr(0, 10) + ").");
    EXPECT_EQ(third.record["ssl"]["last_good"], known);
    EXPECT_EQ(third.record["ssl"]["failing_since"], ssl["failing_since"]);
}

// ---- the summary ------------------------------------------------------------------------------

// The body leads with the worst: expiry alerts, then critical, warning, notice, list order within
// each; the hidden ones counted by those words. The title and the urgency follow the same ranks.
TEST(Summary, LeadsWithTheWorstAndCountsTheRest) {
    const Alert expired_a{"critical", "a.example", "TLS certificate expired 2 day(s) ago.",
                          "ssl:expired"};
    const Alert expired_b{"critical", "b.example", "Domain registration expired 1 day(s) ago.",
                          "domain:expired"};
    const Alert crit_b{"critical", "b.example", "TLS certificate expires in 2 day(s).", "ssl:3"};
    const Alert trust_c{"critical", "c.example", "TLS certificate is not trusted: self-signed",
                        "ssl:trust"};
    const Alert warn_a{"warning", "a.example", "Domain registration expires in 9 day(s).",
                       "domain:14"};
    const Alert note_a{"notice", "a.example", "TLS certificate expires in 12 day(s).", "ssl:30"};
    const Alert note_b{"notice", "b.example",
                       "Cannot check: Connection refused (since 2027-01-01).", "ssl:unreachable"};
    // Written before keys were kept: ranked by severity alone.
    const Alert keyless{"critical", "d.example", "TLS certificate expired 3 day(s) ago."};
    struct Row {
        const char* label;
        std::vector<Alert> alerts;
        const char* title;
        const char* body;
        bool urgent;
    };
    const Row rows[] = {
        {"one notice",
         {note_a},
         "Tidemark: heads up",
         "a.example: TLS certificate expires in 12 day(s).",
         false},
        {"one warning",
         {warn_a},
         "Tidemark: heads up",
         "a.example: Domain registration expires in 9 day(s).",
         false},
        {"notices keep list order",
         {note_b, note_a},
         "Tidemark: heads up",
         "b.example: Cannot check: Connection refused (since 2027-01-01). +1 more (1 notice)",
         false},
        {"a warning leads notices",
         {note_a, note_b, warn_a},
         "Tidemark: heads up",
         "a.example: Domain registration expires in 9 day(s). +2 more (2 notice)",
         false},
        {"a critical one leads, one host",
         {note_a, warn_a, crit_b},
         "Tidemark: action needed",
         "b.example: TLS certificate expires in 2 day(s). +2 more (1 warning, 1 notice)",
         true},
        {"an expiry leads the critical ones",
         {note_a, crit_b, trust_c, expired_b, warn_a},
         "Tidemark: action needed",
         "b.example: Domain registration expired 1 day(s) ago. +4 more (2 critical, 1 warning, "
         "1 notice)",
         true},
        {"two expiries: the first in the list leads, the second is counted",
         {crit_b, expired_b, note_a, expired_a},
         "Tidemark: action needed",
         "b.example: Domain registration expired 1 day(s) ago. +3 more (1 expired, 1 critical, "
         "1 notice)",
         true},
        {"an alert without a key ranks by its severity",
         {note_a, keyless, crit_b},
         "Tidemark: action needed",
         "d.example: TLS certificate expired 3 day(s) ago. +2 more (1 critical, 1 notice)",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto s = tidemark::summary(row.alerts);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->title, row.title);
        EXPECT_EQ(s->body, row.body);
        EXPECT_EQ(s->urgent, row.urgent);
        EXPECT_EQ(tidemark::urgent_title(s->title), row.urgent) << "the title tells the urgency";
    }
    EXPECT_FALSE(tidemark::summary({}));
}

TEST(MergeNotified, ThisPassesChangesOverWhatIsOnDiskNow) {
    const Json base = {{"a", "1"}, {"b", "1"}, {"c", "1"}};
    struct Row {
        const char* label;
        Json ours;
        Json theirs;
        Json merged;
    };
    const Row rows[] = {
        {"nobody changed anything", base, base, base},
        {"only this pass: a key set, a key removed",
         {{"a", "1"}, {"b", "1"}, {"d", "2"}},
         base,
         {{"a", "1"}, {"b", "1"}, {"d", "2"}}},
        {"only the other writer: a key set, a key removed",
         base,
         {{"a", "1"}, {"b", "1"}, {"e", "3"}},
         {{"a", "1"}, {"b", "1"}, {"e", "3"}}},
        {"both set different keys",
         {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "2"}},
         {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"e", "3"}},
         {{"a", "1"}, {"b", "1"}, {"c", "1"}, {"e", "3"}, {"d", "2"}}},
        {"both changed one key: this pass wins",
         {{"a", "2"}, {"b", "1"}, {"c", "1"}},
         {{"a", "3"}, {"b", "1"}, {"c", "1"}},
         {{"a", "2"}, {"b", "1"}, {"c", "1"}}},
        {"this pass removed a key the other changed",
         {{"b", "1"}, {"c", "1"}},
         {{"a", "3"}, {"b", "1"}, {"c", "1"}},
         {{"b", "1"}, {"c", "1"}}},
        {"the other removed a key this pass changed",
         {{"a", "2"}, {"b", "1"}, {"c", "1"}},
         {{"b", "1"}, {"c", "1"}},
         {{"b", "1"}, {"c", "1"}, {"a", "2"}}},
        {"the record is gone from disk", base, nullptr, Json::object()},
        {"hand-edited keys that are no map", base, "junk", Json::object()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(tidemark::detail::merge_notified(base, row.ours, row.theirs), row.merged);
    }
    EXPECT_EQ(tidemark::detail::merge_notified(nullptr, {{"a", "1"}}, {{"b", "2"}}),
              Json({{"b", "2"}, {"a", "1"}}))
        << "a first record: its keys join the other writer's";
}

// ---- settings.json -----------------------------------------------------------------------------

// The user's RDAP rows go over the built-in ones in every check of a pass; a settings file that
// cannot be read is named, kept as it is, and the pass runs with the defaults.
TEST(Settings, TheUsersRowsReachThePassAndADamagedFileIsRefused) {
    const auto extra_seen = [](std::map<std::string, std::string>& seen) {
        return [&seen](std::string_view, bool, const kit::expiry::CheckOptions& options) {
            seen = options.rdap.extra;
            return result(cert(200), reg(300), "2025-03-03 09:00:00", "a.example");
        };
    };
    const auto defaults = kit::expiry::RdapSettings{}.extra;
    {
        Profile profile;
        profile.write(
            Json{{"assets", Json::array({{{"host", "a.example"}}})}, {"state", Json::object()}});
        tidemark::set_rdap_row("io", "https://127.0.0.1:1/io/");
        tidemark::set_rdap_row("zz", "https://127.0.0.1:1/zz/");
        tidemark::set_rdap_row("zz", std::nullopt);
        EXPECT_EQ(test::read_file(tidemark::settings_path()),
                  "{\r\n  \"textfile\": null,\r\n  \"rdap\": {\r\n    \"io\": "
                  "\"https://127.0.0.1:1/io/\"\r\n  }\r\n}");
        std::map<std::string, std::string> seen;
        const auto pass = tidemark::run_pass(false, {}, extra_seen(seen));
        EXPECT_EQ(pass.settings_problem, "");
        EXPECT_EQ(seen.at("io"), "https://127.0.0.1:1/io/");
        EXPECT_EQ(seen.at("de"), defaults.at("de"));
    }
    const struct {
        const char* label;
        std::string bytes;
        const char* detail;
    } rows[] = {
        {"not JSON", "{\"rdap\": ", "line 1"},
        {"a repeated member", R"({"rdap": {}, "rdap": {"io": "https://127.0.0.1:1/"}})",
         "appears twice"},
        {"rows not an object", R"({"textfile": null, "rdap": ["io"]})", "\"rdap\""},
        {"a plain http row", R"({"rdap": {"io": "http://127.0.0.1:1/"}})", "https"},
        {"a textfile that is no text", R"({"textfile": 7, "rdap": {}})", "\"textfile\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Profile profile;
        profile.write(
            Json{{"assets", Json::array({{{"host", "a.example"}}})}, {"state", Json::object()}});
        const auto path = tidemark::settings_path();
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << row.bytes;
        std::map<std::string, std::string> seen;
        const auto pass = tidemark::run_pass(false, {}, extra_seen(seen));
        EXPECT_THAT(pass.settings_problem, HasSubstr("\"" + path.string() + "\""));
        EXPECT_THAT(pass.settings_problem, HasSubstr(row.detail));
        EXPECT_EQ(seen, defaults) << "the pass went on with the defaults";
        EXPECT_EQ(pass.db["state"].size(), 1u);
        EXPECT_THROW(tidemark::set_rdap_row("io", "https://127.0.0.1:1/"),
                     tidemark::DamagedSettings);
        EXPECT_EQ(test::read_file(path), row.bytes) << "never written over";
    }
}

// ---- run_pass ---------------------------------------------------------------------------------

TEST(RunPass, EmptyListStampsAndWritesTheFile) {
    Profile profile;
    ScriptedCheck check;
    AlertLog alerts;
    const auto pass = tidemark::run_pass(true, alerts.fn(), check.fn());
    EXPECT_TRUE(check.calls.empty());
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_TRUE(pass.alerts.empty());
    const std::regex layout(
        "\\{\r\n  \"assets\": \\[\\],\r\n  \"state\": \\{\\},\r\n"
        "  \"last_run\": \"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\"\r\n\\}");
    EXPECT_TRUE(std::regex_match(test::read_file(profile.db()), layout))
        << test::read_file(profile.db());
    EXPECT_EQ(pass.db, kit::load_json(profile.db()));
}

TEST(RunPass, ChecksInListOrderSavesBeforeTheAlertAndSummarises) {
    Profile profile;
    Json db = tidemark::empty_db();
    for (const char* host : {"b.example", "a.example"}) {
        db["assets"].push_back({{"host", host}, {"added", "2025-03-01"}});
    }
    db["state"]["unlisted.example"] = {{"host", "unlisted.example"}, {"hand", "edited"}};
    profile.write(db);

    ScriptedCheck check;
    check.script["b.example"] = {result(cert(12), reg(300), "2025-03-03 09:00:01", "b.example")};
    check.script["a.example"] = {result(cert(200), reg(5), "2025-03-03 09:00:02", "a.example")};
    std::vector<Json> on_disk_at_alert;
    std::vector<std::pair<std::string, std::string>> shown;
    const auto pass = tidemark::run_pass(
        true,
        [&](const std::string& title, const std::string& body) {
            on_disk_at_alert.push_back(kit::load_json(profile.db()));
            shown.emplace_back(title, body);
        },
        check.fn());

    // Checked side by side, so in either order; what the pass keeps is in list order.
    EXPECT_THAT(check.calls, ::testing::UnorderedElementsAre("b.example", "a.example"));
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"Tidemark: heads up",
                          "b.example: TLS certificate expires in 12 day(s). +1 more (1 notice)"}}));
    ASSERT_EQ(on_disk_at_alert.size(), 1u);
    EXPECT_EQ(on_disk_at_alert[0], pass.db) << "saved before the alert, exactly as returned";
    EXPECT_EQ(
        pass.alerts,
        (std::vector<Alert>{
            {"notice", "b.example", "TLS certificate expires in 12 day(s).", "ssl:30"},
            {"notice", "a.example", "Domain registration expires in 5 day(s).", "domain:30"}}));
    EXPECT_EQ(keys_of(pass.db), (std::vector<std::string>{"assets", "state", "last_run"}));
    EXPECT_EQ(keys_of(pass.db["state"]),
              (std::vector<std::string>{"unlisted.example", "b.example", "a.example"}));
    EXPECT_EQ(pass.db["state"]["unlisted.example"], db["state"]["unlisted.example"]);
    EXPECT_EQ(pass.db["state"]["b.example"]["notified"], Json({{"ssl:30", "2025-03-03 09:00:01"}}));
    EXPECT_EQ(pass.db["assets"], db["assets"]);

    // The next pass remembers the keys: nothing new to say.
    AlertLog quiet;
    const auto again = tidemark::run_pass(true, quiet.fn(), check.fn());
    EXPECT_TRUE(again.alerts.empty());
    EXPECT_TRUE(quiet.shown.empty());
}

TEST(RunPass, APassToldToStopStartsNoFurtherHostAndSavesNothing) {
    Profile profile;
    Json db = tidemark::empty_db();
    for (const char* host : {"a.example", "b.example", "c.example"}) {
        db["assets"].push_back({{"host", host}, {"added", "2025-03-01"}});
    }
    profile.write(db);
    const std::string before = test::read_file(profile.db());

    std::stop_source stop;
    ScriptedCheck check;
    check.script["a.example"] = {result(cert(3), reg(300), "2025-03-03 09:00:01", "a.example")};
    check.during = [&](const std::string&) { stop.request_stop(); };
    AlertLog alerts;
    tidemark::PassOptions options;
    options.jobs = 1;
    options.stop = stop.get_token();
    EXPECT_THROW(tidemark::run_pass(true, alerts.fn(), check.fn(), options), tidemark::PassStopped);
    EXPECT_EQ(check.calls, (std::vector<std::string>{"a.example"}));
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(test::read_file(profile.db()), before);
}

TEST(RunPass, TheLastPassIsKeptBesideTheFileWithWhetherItsAlertWasShown) {
    Profile profile;
    Json db = tidemark::empty_db();
    db["assets"].push_back({{"host", "a.example"}, {"added", "2025-03-01"}});
    profile.write(db);
    const fs::path side = profile.db().parent_path() / "last-pass.json";
    const auto expiring = [](ScriptedCheck& c) {
        c.script["a.example"] = {result(cert(2), reg(300), "2025-03-03 09:00:01", "a.example")};
    };
    std::optional<Json> while_shown;
    {
        SCOPED_TRACE("shown");
        ScriptedCheck check;
        expiring(check);
        const auto pass = tidemark::run_pass(
            true,
            [&](const std::string&, const std::string&) { while_shown = kit::load_json(side); },
            check.fn());
        ASSERT_TRUE(while_shown);
        EXPECT_EQ((*while_shown)["alerts"][0]["shown"], false) << "recorded before it is shown";
        const Json after = kit::load_json(side);
        EXPECT_EQ(after["finished"], pass.db["last_run"]);
        EXPECT_EQ(after["alerts"],
                  Json::array({{{"severity", "notice"},
                                {"host", "a.example"},
                                {"message", "TLS certificate expires in 2 day(s)."},
                                {"shown", true},
                                {"key", "ssl:30"},
                                {"delivery", "done"}}}));
        // The pass's wall time, then its UTC stamp, come last; a stand-in check takes next to none
        // of the time.
        const auto keys = keys_of(after);
        ASSERT_GE(keys.size(), 2u);
        EXPECT_EQ(keys[keys.size() - 2], "duration_seconds");
        EXPECT_EQ(keys.back(), "finished_utc");
        EXPECT_GE(after["duration_seconds"].get<double>(), 0.0);
        EXPECT_LT(after["duration_seconds"].get<double>(), 60.0);
        const auto read = tidemark::load_last_pass(side);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->alerts.size(), 1u);
        EXPECT_TRUE(read->alerts[0].shown);
        EXPECT_EQ(read->alerts[0].alert.key, "ssl:30");
        EXPECT_EQ(read->duration_seconds, after["duration_seconds"].get<double>());
    }
    {
        SCOPED_TRACE("no display: the pass fails to show it, the record says so");
        profile.write(db);
        ScriptedCheck check;
        expiring(check);
        EXPECT_THROW(tidemark::run_pass(
                         true,
                         [](const std::string&, const std::string&) {
                             throw std::runtime_error("no display");
                         },
                         check.fn()),
                     std::runtime_error);
        const auto read = tidemark::load_last_pass(side);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->alerts.size(), 1u);
        EXPECT_FALSE(read->alerts[0].shown);
        EXPECT_EQ(read->alerts[0].alert.host, "a.example");
    }
    {
        SCOPED_TRACE("a pass without alerts, and a record of another's that is broken");
        std::ofstream(side, std::ios::binary) << "{ not json";
        ScriptedCheck check;
        tidemark::run_pass(true, {}, check.fn());
        const auto read = tidemark::load_last_pass(side);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->alerts.empty());
        EXPECT_FALSE(read->finished.empty());
    }
    {
        SCOPED_TRACE("a late mark never changes a later pass's record");
        const fs::path another = profile.root() / "another.json";
        tidemark::record_pass("2025-03-03 10:00:00", {{"notice", "b.example", "m"}}, another);
        tidemark::record_pass("2025-03-03 09:00:00", {{"notice", "old.example", "m"}}, another);
        tidemark::mark_shown("2025-03-03 09:00:00", another);
        const auto read = tidemark::load_last_pass(another);
        ASSERT_EQ(read->alerts.size(), 1u);
        EXPECT_EQ(read->alerts[0].alert.host, "b.example");
        EXPECT_FALSE(read->alerts[0].shown);
    }
    {
        SCOPED_TRACE("a record written before alerts had keys and passes a duration");
        const fs::path older = profile.root() / "older.json";
        std::ofstream(older, std::ios::binary)
            << R"({"finished": "2025-03-03 09:00:00", "alerts": [{"severity": "notice",)"
            << R"( "host": "a.example", "message": "m", "shown": true}]})";
        const auto read = tidemark::load_last_pass(older);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->alerts.size(), 1u);
        EXPECT_EQ(read->alerts[0].alert, (Alert{"notice", "a.example", "m", ""}));
        EXPECT_TRUE(read->alerts[0].shown);
        EXPECT_FALSE(read->duration_seconds);
    }
    EXPECT_FALSE(tidemark::load_last_pass(profile.root() / "none.json"));
}

// The zone moves west between two passes (a laptop that travels from UTC+2 to UTC-5): the second
// pass's local stamp reads 7 hours earlier than the first's, yet it is the later pass, and the one
// last-pass.json keeps.
TEST(RunPass, TheLaterPassIsKeptWhenTheZoneMovesWest) {
    using namespace std::chrono;
    Profile profile;
    Json db = tidemark::empty_db();
    db["assets"].push_back({{"host", "a.example"}, {"added", "2025-03-01"}});
    profile.write(db);
    const fs::path side = profile.db().parent_path() / "last-pass.json";
    const auto pass_in = [&](const char* zone) {
        const test::EnvGuard tz("TZ", zone);
        tzset();
        ScriptedCheck check;
        check.script["a.example"] = {
            result(cert(20), reg(300), "2025-03-03 09:00:01", "a.example")};
        return tidemark::run_pass(true, {}, check.fn());
    };
    const auto east = pass_in("UTC-2");
    ASSERT_EQ(east.alerts.size(), 1u);
    const auto west = pass_in("UTC+5");
    EXPECT_TRUE(west.alerts.empty()) << "told once, in the first pass";
    tzset();
    ASSERT_LT(west.db["last_run"].get<std::string>(), east.db["last_run"].get<std::string>());

    const auto read = tidemark::load_last_pass(side);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->finished, west.db["last_run"]);
    EXPECT_TRUE(read->alerts.empty()) << "the first pass's alert is not the last pass's";
    const Json file = kit::load_json(side);
    EXPECT_EQ(keys_of(file).back(), "finished_utc");
    const auto at = tidemark::utc_stamp(Json(read->finished_utc));
    ASSERT_TRUE(at);
    EXPECT_LT(abs(floor<seconds>(system_clock::now()) - floor<seconds>(*at)), minutes(1))
        << read->finished_utc << ": the instant, whatever the zone it is read in";
}

// The repeated hour of the autumn change in Berlin: 02:30 CEST comes before 02:10 CET. Passes are
// ordered by their UTC stamps; a record written before them (a local stamp alone) is ordered by
// its text, as it always was.
TEST(LastPass, PassesAreOrderedByTheirUtcStampsAcrossTheRepeatedHour) {
    using namespace std::chrono;
    std::optional<test::EnvGuard> tz{std::in_place, "TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
    tzset();
    const sys_seconds summer = sys_days{2025y / October / 26} + minutes(30);  // 02:30 CEST
    const sys_seconds winter = sys_days{2025y / October / 26} + minutes(70);  // 02:10 CET
    ASSERT_EQ(kit::write_stamp(summer), "2025-10-26 02:30:00");
    ASSERT_EQ(kit::write_stamp(winter), "2025-10-26 02:10:00");
    struct Pass {
        sys_seconds at;
        const char* host;
        bool utc;  // written with its UTC stamp
    };
    struct Row {
        const char* label;
        Pass first;
        Pass second;
        const char* kept;
    };
    const Row rows[] = {
        {"the later pass second",
         {summer, "summer.example", true},
         {winter, "winter.example", true},
         "winter.example"},
        {"an earlier pass recorded late",
         {winter, "winter.example", true},
         {summer, "summer.example", true},
         "winter.example"},
        {"over a record written before UTC stamps",
         {summer, "summer.example", false},
         {winter, "winter.example", true},
         "summer.example"},
    };
    Profile profile;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const fs::path path = profile.root() / "last-pass.json";
        fs::remove(path);
        for (const Pass& p : {row.first, row.second}) {
            tidemark::record_pass(kit::write_stamp(p.at), {{"notice", p.host, "m"}}, path,
                                  std::nullopt, p.utc ? kit::write_utc_stamp(p.at) : "");
        }
        const auto read = tidemark::load_last_pass(path);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->alerts.size(), 1u);
        EXPECT_EQ(read->alerts[0].alert.host, row.kept);
    }
    {
        SCOPED_TRACE("the last check of a record without a UTC stamp is timed by its local stamp");
        const fs::path older = profile.root() / "older.json";
        std::ofstream(older, std::ios::binary)
            << R"({"finished": "2025-10-26 04:00:00", "alerts": []})";
        const auto read = tidemark::load_last_pass(older);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->finished_utc, "");
        EXPECT_EQ(
            tidemark::last_run_at(Json(read->finished), read->finished, Json(read->finished_utc)),
            sys_days{2025y / October / 26} + hours(3));
    }
    tz.reset();
    tzset();  // the zone the test started in, back in force
}

// ---- every alert shown once -----------------------------------------------------------------

// A list of a.example and b.example; `due` names the hosts whose check raises the 30-day notice,
// each at a check stamp of its own.
struct DeliveryWorld {
    Profile profile;
    DeliveryWorld() {
        Json db = tidemark::empty_db();
        for (const char* h : {"a.example", "b.example"}) {
            db["assets"].push_back({{"host", h}, {"added", "2025-03-01"}});
        }
        profile.write(db);
    }
    static std::unique_ptr<ScriptedCheck> raising(std::vector<std::string> due) {
        auto check = std::make_unique<ScriptedCheck>();
        int second = 1;
        for (const auto& h : due) {
            check->script[h] = {
                result(cert(2), reg(300), "2025-03-03 09:00:0" + std::to_string(second++), h)};
        }
        return check;
    }
    // A pass whose checks raise nothing new, shown through `log`.
    static void quiet_pass(AlertLog& log) {
        ScriptedCheck check;
        tidemark::run_pass(true, log.fn(), check.fn());
    }
};

const std::string NOTICE_A = "a.example: TLS certificate expires in 2 day(s).";

// The pass killed (SIGKILL, nothing unwound) at a fixed point after its save and before its
// alert, in a child process: the next pass, or the window as it opens, shows that alert once,
// and nothing shows it again.
TEST(PassDelivery, AnAlertOfAPassKilledAfterItsSaveIsShownOnceLater) {
    using tidemark::detail::PassStep;
    const struct {
        const char* label;
        PassStep at;
        bool by_window;
    } rows[] = {{"killed as the file is written, shown by the next pass", PassStep::saved, false},
                {"killed as the file is written, shown by the window", PassStep::saved, true},
                {"killed before the alert, shown by the next pass", PassStep::committed, false},
                {"killed before the alert, shown by the window", PassStep::committed, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        DeliveryWorld world;
        const auto check = DeliveryWorld::raising({"a.example"});
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            tidemark::detail::run_pass(
                true, [](const std::string&, const std::string&) { ::_exit(3); }, check->fn(), {},
                [&](PassStep step) {
                    if (step == row.at) {
                        ::raise(SIGKILL);
                    }
                });
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(tidemark::load()["state"]["a.example"]["notified"].contains("ssl:30"))
            << "the save was made";

        AlertLog log;
        if (row.by_window) {
            EXPECT_TRUE(tidemark::show_owed(log.fn()));
        } else {
            DeliveryWorld::quiet_pass(log);
        }
        ASSERT_EQ(log.shown.size(), 1u);
        EXPECT_EQ(log.shown[0].second, NOTICE_A);
        const auto last = tidemark::load_last_pass();
        ASSERT_TRUE(last);
        ASSERT_EQ(last->alerts.size(), 1u);
        EXPECT_TRUE(last->alerts[0].shown);

        EXPECT_FALSE(tidemark::show_owed(log.fn()));
        DeliveryWorld::quiet_pass(log);
        EXPECT_EQ(log.shown.size(), 1u) << "shown once only";
    }
}

void throw_no_display(const std::string&, const std::string&) {
    throw std::runtime_error("no display");
}

// A pass with notification off never has its alerts shown later; what an earlier pass still
// owed (here: one whose summary could not be shown) stays owed through it.
TEST(PassDelivery, AlertsOfAPassWithNotificationOffAreNeverShownLater) {
    DeliveryWorld world;
    {
        auto check = DeliveryWorld::raising({"b.example"});
        EXPECT_THROW(tidemark::run_pass(true, throw_no_display, check->fn()), std::runtime_error);
    }
    const auto check = DeliveryWorld::raising({"a.example"});
    const auto pass = tidemark::run_pass(false, {}, check->fn());
    ASSERT_EQ(pass.alerts.size(), 1u) << "raised, not shown";
    const auto last = tidemark::load_last_pass();
    ASSERT_TRUE(last);
    ASSERT_EQ(last->alerts.size(), 2u);
    EXPECT_EQ(last->alerts[0].alert.host, "b.example");
    EXPECT_EQ(last->alerts[0].delivery, tidemark::Delivery::retry) << "carried over";
    EXPECT_EQ(last->alerts[1].delivery, tidemark::Delivery::done);

    AlertLog log;
    EXPECT_TRUE(tidemark::show_owed(log.fn()));
    EXPECT_EQ(log.shown,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Tidemark: heads up", "b.example: TLS certificate expires in 2 day(s)."}}));
    DeliveryWorld::quiet_pass(log);
    EXPECT_EQ(log.shown.size(), 1u);
}

// A summary that could not be shown gets one more showing, by the next pass beside that pass's
// own alerts; after that it is left as not shown.
TEST(PassDelivery, AnAlertThatCouldNotBeShownIsGivenOneMoreTry) {
    using tidemark::Delivery;
    const std::string notice_b = "b.example: TLS certificate expires in 2 day(s).";
    for (const bool second_shows : {true, false}) {
        SCOPED_TRACE(second_shows ? "shown at the second try" : "not shown at the second try");
        DeliveryWorld world;
        {
            auto check = DeliveryWorld::raising({"a.example"});
            EXPECT_THROW(tidemark::run_pass(true, throw_no_display, check->fn()),
                         std::runtime_error);
        }
        AlertLog log;
        auto check = DeliveryWorld::raising({"b.example"});
        if (second_shows) {
            tidemark::run_pass(true, log.fn(), check->fn());
            ASSERT_EQ(log.shown.size(), 1u);
            EXPECT_EQ(log.shown[0].second, NOTICE_A + " +1 more (1 notice)")
                << "the owed one first, in record order";
        } else {
            EXPECT_THROW(tidemark::run_pass(true, throw_no_display, check->fn()),
                         std::runtime_error);
        }
        const auto last = tidemark::load_last_pass();
        ASSERT_TRUE(last);
        ASSERT_EQ(last->alerts.size(), 2u);
        EXPECT_EQ(last->alerts[0].alert.host, "a.example");
        EXPECT_EQ(last->alerts[0].shown, second_shows);
        EXPECT_EQ(last->alerts[0].delivery, Delivery::done) << "no third try";
        EXPECT_EQ(last->alerts[1].shown, second_shows);
        EXPECT_EQ(last->alerts[1].delivery, second_shows ? Delivery::done : Delivery::retry);

        // b.example's own alert, not shown at its first try, has its one more at the next pass.
        log.shown.clear();
        DeliveryWorld::quiet_pass(log);
        EXPECT_FALSE(tidemark::show_owed(log.fn()));
        DeliveryWorld::quiet_pass(log);
        std::vector<std::string> bodies;
        for (const auto& shown : log.shown) {
            bodies.push_back(shown.second);
        }
        EXPECT_EQ(bodies,
                  second_shows ? std::vector<std::string>{} : std::vector<std::string>{notice_b});
    }
}

// A pass whose save failed never has its alerts shown, and the record of the pass before it is
// left as it was.
TEST(PassDelivery, AlertsOfAPassWhoseSaveFailedAreNeverShown) {
    DeliveryWorld world;
    AlertLog log;
    DeliveryWorld::quiet_pass(log);
    const auto earlier = tidemark::load_last_pass();
    ASSERT_TRUE(earlier);
    const std::string kept = test::read_file(world.profile.db());

    auto check = DeliveryWorld::raising({"a.example"});
    check->during = [&](const std::string& host) {
        if (host == "a.example") {
            std::ofstream(world.profile.db(), std::ios::binary) << "{ not json";
        }
    };
    tidemark::PassOptions options;
    options.jobs = 1;
    EXPECT_THROW(tidemark::run_pass(true, log.fn(), check->fn(), options), tidemark::DamagedFile);
    const auto after = tidemark::load_last_pass();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->finished, earlier->finished);
    EXPECT_EQ(after->duration_seconds, earlier->duration_seconds);
    EXPECT_TRUE(after->alerts.empty());

    std::ofstream(world.profile.db(), std::ios::binary) << kept;
    EXPECT_FALSE(tidemark::show_owed(log.fn()));
    DeliveryWorld::quiet_pass(log);
    EXPECT_TRUE(log.shown.empty());
}

// While one pass's summary is on screen (a fallback window the user has not closed), no other
// pass and not the window shows one; the second pass's alerts are shown once it has gone.
TEST(PassDelivery, NoSummaryIsShownWhileAnotherIsOnScreen) {
    using namespace std::chrono_literals;
    DeliveryWorld world;
    std::promise<void> up;
    std::promise<void> closed;
    auto first_check = DeliveryWorld::raising({"a.example"});
    std::vector<std::string> first_shown;
    std::thread first([&] {
        tidemark::run_pass(
            true,
            [&](const std::string&, const std::string& body) {
                first_shown.push_back(body);
                up.set_value();
                closed.get_future().wait();
            },
            first_check->fn());
    });
    up.get_future().wait();

    AlertLog log;
    auto second_check = DeliveryWorld::raising({"b.example"});
    tidemark::PassOptions options;
    options.alert_wait = 200ms;
    const auto second = tidemark::run_pass(true, log.fn(), second_check->fn(), options);
    EXPECT_EQ(second.alerts.size(), 1u);
    EXPECT_FALSE(tidemark::show_owed(log.fn()));
    EXPECT_TRUE(log.shown.empty()) << "shown while another summary is on screen";

    closed.set_value();
    first.join();
    EXPECT_EQ(first_shown, std::vector<std::string>{NOTICE_A});
    EXPECT_TRUE(tidemark::show_owed(log.fn()));
    EXPECT_EQ(log.shown.size(), 1u);
    EXPECT_EQ(log.shown.at(0).second, "b.example: TLS certificate expires in 2 day(s).");
    DeliveryWorld::quiet_pass(log);
    EXPECT_EQ(log.shown.size(), 1u);
}

// The window opening while a pass runs: it shows what the last record owes without holding up
// the pass, and the pass, which carried those alerts into its own record, does not show them
// again.
TEST(PassDelivery, OwedAlertsShownWhileAPassRunsAreNotShownByItAgain) {
    DeliveryWorld world;
    {
        auto check = DeliveryWorld::raising({"a.example"});
        EXPECT_THROW(tidemark::run_pass(true, throw_no_display, check->fn()), std::runtime_error);
    }
    AlertLog window;
    bool shown_meanwhile = false;
    auto check = DeliveryWorld::raising({"b.example"});
    check->during = [&](const std::string& host) {
        if (host == "b.example") {
            shown_meanwhile = tidemark::show_owed(window.fn());
        }
    };
    tidemark::PassOptions options;
    options.jobs = 1;
    AlertLog pass;
    tidemark::run_pass(true, pass.fn(), check->fn(), options);
    EXPECT_TRUE(shown_meanwhile);
    ASSERT_EQ(window.shown.size(), 1u);
    EXPECT_EQ(window.shown[0].second, NOTICE_A);
    ASSERT_EQ(pass.shown.size(), 1u);
    EXPECT_EQ(pass.shown[0].second, "b.example: TLS certificate expires in 2 day(s).");
}

// Read straight from files: a record's owed alerts against the data file's word on its save.
TEST(PassDelivery, OwedAlertsOfARecord) {
    const Alert a{"notice", "a.example", "m", "ssl:30"};
    const auto db_with = [](Json notified, const char* checked) {
        return Json{{"assets", Json::array()},
                    {"state", {{"a.example", {{"checked", checked}, {"notified", notified}}}}}};
    };
    const Json saved = db_with({{"ssl:30", "2025-03-03 09:00:01"}}, "2025-03-03 09:00:01");
    const struct {
        const char* label;
        tidemark::Delivery recorded;
        Json db;
        bool owed;
    } rows[] = {
        {"due", tidemark::Delivery::due, Json::object(), true},
        {"retry", tidemark::Delivery::retry, Json::object(), true},
        {"done", tidemark::Delivery::done, saved, false},
        {"unsaved, and the key holds the record's stamp", tidemark::Delivery::unsaved, saved, true},
        {"unsaved, the key never written", tidemark::Delivery::unsaved,
         db_with(Json::object(), "2025-03-03 09:00:01"), false},
        {"unsaved, the key acknowledged", tidemark::Delivery::unsaved,
         db_with({{"ssl:30", "ack 2025-03-03 09:00:01"}}, "2025-03-03 09:00:01"), false},
        {"unsaved, the host gone", tidemark::Delivery::unsaved, tidemark::empty_db(), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const tidemark::LastPass last{"2025-03-03 09:00:02", {{a, false, row.recorded}}, {}};
        const auto owed = tidemark::owed_alerts(last, row.db);
        ASSERT_EQ(owed.size(), row.owed ? 1u : 0u);
        if (row.owed) {
            EXPECT_EQ(owed[0].alert, a);
            EXPECT_NE(owed[0].delivery, tidemark::Delivery::unsaved);
        }
    }
    // A file from before `delivery`: done.
    Profile profile;
    const fs::path older = profile.root() / "older.json";
    std::ofstream(older, std::ios::binary)
        << R"({"finished": "2025-03-03 09:00:00", "alerts": [{"severity": "notice",)"
        << R"( "host": "a.example", "message": "m", "shown": false, "key": "ssl:30"}]})";
    const auto read = tidemark::load_last_pass(older);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->alerts.size(), 1u);
    EXPECT_EQ(read->alerts[0].delivery, tidemark::Delivery::done);
}

TEST(RunPass, NotifyOffStoresTheSameAndShowsNothing) {
    Profile profile;
    tidemark::update([](Json& db) { db["assets"].push_back({{"host", "a.example"}}); });
    ScriptedCheck check;
    check.script["a.example"] = {result(cert(3), reg(300), "2025-03-03 09:00:00", "a.example")};
    AlertLog alerts;
    const auto pass = tidemark::run_pass(false, alerts.fn(), check.fn());
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(pass.alerts.size(), 1u);
    EXPECT_EQ(kit::load_json(profile.db()), pass.db);
    EXPECT_EQ(pass.db["state"]["a.example"]["notified"], Json({{"ssl:30", "2025-03-03 09:00:00"}}));
}

TEST(RunPass, HandEditedListsDoNotStopThePass) {
    Profile profile;
    profile.write(Json::parse(R"({"assets": [{"host": ""}, {"host": "a.example"},
        {"host": "a.example"}], "state": {"": [1, 2], "a.example": "not a record"}})"));
    ScriptedCheck check;
    check.script[""] = {
        {{"ok", false}, {"host", ""}, {"error", "That does not look like a host."}}};
    check.script["a.example"] = {
        result(untrusted(200), reg(300), "2025-03-03 09:00:00", "a.example")};
    AlertLog alerts;
    const auto pass = tidemark::run_pass(true, alerts.fn(), check.fn());
    EXPECT_THAT(check.calls, ::testing::UnorderedElementsAre("", "a.example"))
        << "a repeated host once";
    EXPECT_EQ(pass.db["state"][""]["state"], "unknown");
    EXPECT_EQ(pass.db["assets"].size(), 3u) << "the list is kept as the user wrote it";
    EXPECT_EQ(pass.alerts.size(), 1u);
    EXPECT_EQ(alerts.shown.size(), 1u);
}

// Hand-edited spellings of one host that differ only in the case of the name: checked once, at
// the first place, under the spelling found there.
TEST(RunPass, HostsThatDifferOnlyInCaseAreCheckedOnce) {
    Profile profile;
    Json db = tidemark::empty_db();
    for (const char* host : {"LOCALHOST", "localhost", "Shop.Example:8443", "shop.example:8443",
                             "shop.example:8444", "[FE80::1]", "[fe80::1]"}) {
        db["assets"].push_back({{"host", host}});
    }
    profile.write(db);
    ScriptedCheck check;
    check.script["LOCALHOST"] = {result(cert(3), reg(300), "2025-03-03 09:00:00", "LOCALHOST")};
    check.script["localhost"] = {result(cert(3), reg(300), "2025-03-03 09:00:00", "localhost")};
    AlertLog alerts;
    const auto pass = tidemark::run_pass(true, alerts.fn(), check.fn());
    EXPECT_THAT(check.calls, ::testing::UnorderedElementsAre("LOCALHOST", "Shop.Example:8443",
                                                             "shop.example:8444", "[FE80::1]"));
    EXPECT_EQ(pass.alerts.size(), 1u) << "one alert, not one per spelling";
    EXPECT_TRUE(pass.db["state"].contains("LOCALHOST"));
    EXPECT_FALSE(pass.db["state"].contains("localhost"));
    EXPECT_EQ(pass.db["assets"].size(), 7u) << "the list is kept as the user wrote it";
}

TEST(RunPass, FailuresEndThePass) {
    const auto listed = [](const Profile& p) {
        Json db = tidemark::empty_db();
        for (const char* host : {"a.example", "b.example"}) {
            db["assets"].push_back({{"host", host}});
        }
        p.write(db);
        return test::read_file(p.db());
    };
    {
        SCOPED_TRACE("a check that throws: nothing saved, nothing shown");
        Profile profile;
        const auto before = listed(profile);
        ScriptedCheck check;
        check.script["a.example"] = {result(cert(3), reg(300))};
        check.during = [](const std::string& host) {
            if (host == "b.example") {
                throw std::runtime_error("resolver exploded");
            }
        };
        AlertLog alerts;
        EXPECT_THROW(tidemark::run_pass(true, alerts.fn(), check.fn()), std::runtime_error);
        EXPECT_EQ(test::read_file(profile.db()), before);
        EXPECT_TRUE(alerts.shown.empty());
    }
    {
        SCOPED_TRACE("a save that fails: nothing shown");
        Profile profile;
        const auto before = listed(profile);
        fs::permissions(profile.db(), fs::perms::all, fs::perm_options::remove);
        fs::permissions(profile.db(), fs::perms::owner_read, fs::perm_options::add);
        ScriptedCheck check;
        check.script["a.example"] = {result(cert(3), reg(300))};
        AlertLog alerts;
        EXPECT_THROW(tidemark::run_pass(true, alerts.fn(), check.fn()), kit::StoreError);
        EXPECT_EQ(test::read_file(profile.db()), before);
        EXPECT_TRUE(alerts.shown.empty());
    }
    {
        SCOPED_TRACE("an alert that fails: the state is saved first");
        Profile profile;
        listed(profile);
        ScriptedCheck check;
        check.script["a.example"] = {result(cert(3), reg(300))};
        EXPECT_THROW(tidemark::run_pass(
                         true,
                         [](const std::string&, const std::string&) {
                             throw std::runtime_error("no display");
                         },
                         check.fn()),
                     std::runtime_error);
        EXPECT_TRUE(tidemark::load()["state"].contains("a.example"));
    }
}

// A second pass while one runs (in this process or another) checks nothing and writes nothing:
// judging the same snapshot it would raise the same alerts again.
TEST(RunPass, ASecondPassWhileOneRunsIsRefusedAndWritesNothing) {
    Profile profile;
    tidemark::update([](Json& db) { db["assets"].push_back({{"host", "a.example"}}); });
    const std::string before = test::read_file(profile.db());
    {
        SCOPED_TRACE("the pass lock held by another program");
        const kit::FileLock other(fs::path(profile.db()) += ".pass");
        ScriptedCheck check;
        AlertLog alerts;
        try {
            tidemark::run_pass(true, alerts.fn(), check.fn());
            ADD_FAILURE() << "the pass ran";
        } catch (const tidemark::PassRunning& e) {
            EXPECT_STREQ(e.what(), "A check is already running.");
        }
        EXPECT_TRUE(check.calls.empty());
        EXPECT_TRUE(alerts.shown.empty());
        EXPECT_EQ(test::read_file(profile.db()), before);
    }
    {
        SCOPED_TRACE("a pass started while this one checks");
        ScriptedCheck check;
        check.script["a.example"] = {result(cert(3), reg(300), "2025-03-03 09:00:00", "a.example")};
        ScriptedCheck inner;
        bool refused = false;
        check.during = [&](const std::string&) {
            try {
                tidemark::run_pass(true, {}, inner.fn());
            } catch (const tidemark::PassRunning&) {
                refused = true;
            }
            EXPECT_EQ(test::read_file(profile.db()), before);
        };
        AlertLog alerts;
        const auto pass = tidemark::run_pass(true, alerts.fn(), check.fn());
        EXPECT_TRUE(refused);
        EXPECT_TRUE(inner.calls.empty());
        EXPECT_EQ(alerts.shown.size(), 1u) << "the first pass alerts as usual";
        EXPECT_EQ(pass.alerts.size(), 1u);
    }
    {
        SCOPED_TRACE("the lock is let go before the alert: a pass may run while it is shown");
        ScriptedCheck check;
        check.script["a.example"] = {
            result(cert(-1), reg(300), "2025-03-03 09:00:00", "a.example")};
        ScriptedCheck inner;
        std::vector<Alert> inner_alerts;
        const auto pass = tidemark::run_pass(
            true,
            [&](const std::string&, const std::string&) {
                inner_alerts = tidemark::run_pass(true, {}, inner.fn()).alerts;
            },
            check.fn());
        EXPECT_EQ(inner.calls, std::vector<std::string>{"a.example"});
        EXPECT_TRUE(inner_alerts.empty()) << "the keys the alert reports were saved before it";
    }
}

// The pass merges notification keys three-way: what another writer saved while the pass was
// checking survives. A slow pass used to write back the keys it had read, wiping one that a
// faster writer had set meanwhile, and the next pass raised that alert again.
TEST(RunPass, KeysAnotherWriterSavedMeanwhileSurvive) {
    Profile profile;
    Json db = tidemark::empty_db();
    for (const char* host : {"fast.example", "slow.example"}) {
        db["assets"].push_back({{"host", host}});
    }
    db["state"]["fast.example"] = {{"host", "fast.example"},
                                   {"domain", {{"expires", EXPIRES_A}}},
                                   {"notified",
                                    {{"ssl:30", "2025-03-01 09:00:00"},
                                     {"domain:30", "2025-03-01 09:00:00"},
                                     {"domain:14", "2025-03-01 09:00:00"}}}};
    profile.write(db);
    ScriptedCheck check;
    // The pass itself moves the fast host's registration on to a renewal (its keys go) at 20 days.
    check.script["fast.example"] = {
        result(cert(20), reg(20, EXPIRES_B), "2025-03-03 09:00:00", "fast.example")};
    check.during = [](const std::string& host) {
        if (host == "slow.example") {
            // Another writer, while the slow host is checked: the 14-day key of the certificate
            // set, the 30-day one of the registration set anew (this pass removed it too).
            tidemark::update([](Json& d) {
                auto& keys = d["state"]["fast.example"]["notified"];
                keys["ssl:14"] = "2025-03-02 10:00:00";
                keys["domain:30"] = "2025-03-02 10:00:00";
            });
        }
    };
    const auto pass = tidemark::run_pass(false, {}, check.fn());
    EXPECT_EQ(pass.db["state"]["fast.example"]["notified"],
              Json({{"ssl:30", "2025-03-01 09:00:00"},
                    {"domain:30", "2025-03-03 09:00:00"},
                    {"ssl:14", "2025-03-02 10:00:00"}}))
        << pass.db["state"]["fast.example"]["notified"].dump();
    EXPECT_EQ(tidemark::load(), pass.db);

    // The next pass finds the 14-day key and says nothing about it.
    ScriptedCheck next;
    next.script["fast.example"] = {
        result(cert(13), reg(20, EXPIRES_B), "2025-03-04 09:00:00", "fast.example")};
    EXPECT_TRUE(tidemark::run_pass(false, {}, next.fn()).alerts.empty());
}

// A list that cannot be written fails the pass before any host is checked, with the message the
// save at its end would have given. A file marked read-only stops even root.
TEST(RunPass, AFileThatCannotBeWrittenFailsBeforeAnyHostIsChecked) {
    Profile profile;
    tidemark::update([](Json& db) { db["assets"].push_back({{"host", "a.example"}}); });
    fs::permissions(profile.db(), fs::perms(0444));
    const std::string before = test::read_file(profile.db());
    std::string save_says;
    try {
        tidemark::save(tidemark::load());
    } catch (const kit::StoreError& e) {
        save_says = e.what();
    }
    ASSERT_THAT(save_says, HasSubstr("read-only"));
    ScriptedCheck check;
    try {
        tidemark::run_pass(false, {}, check.fn());
        ADD_FAILURE() << "the pass saved";
    } catch (const kit::StoreError& e) {
        EXPECT_EQ(e.what(), save_says);
    }
    EXPECT_TRUE(check.calls.empty()) << "the pass spent its time before it found out";
    EXPECT_EQ(test::read_file(profile.db()), before);
}

// The same for a folder the user cannot write, with or without the lock files a first pass
// leaves there; only an ordinary user sees it (root writes anywhere).
TEST(RunPass, AFolderThatCannotBeWrittenFailsBeforeAnyHostIsChecked) {
    TIDEMARK_AS_ORDINARY_USER([] {
        for (const bool first_run : {true, false}) {
            SCOPED_TRACE(first_run ? "no lock files yet" : "the lock files of an earlier pass");
            Profile profile;
            tidemark::update([](Json& db) { db["assets"].push_back({{"host", "a.example"}}); });
            const auto folder = profile.db().parent_path();
            if (first_run) {
                fs::remove(folder / "assets.json.lock");
            } else {
                tidemark::run_pass(false, {}, ScriptedCheck().fn());
            }
            const std::string before = test::read_file(profile.db());
            fs::permissions(folder, fs::perms(0500));
            std::string save_says;
            try {
                tidemark::save(tidemark::load());
            } catch (const kit::StoreError& e) {
                save_says = e.what();
            }
            EXPECT_THAT(save_says, HasSubstr("Permission denied"));
            ScriptedCheck check;
            try {
                tidemark::run_pass(false, {}, check.fn());
                ADD_FAILURE() << "the pass saved";
            } catch (const kit::StoreError& e) {
                EXPECT_EQ(e.what(), save_says);
            }
            EXPECT_TRUE(check.calls.empty()) << "the pass spent its time before it found out";
            fs::permissions(folder, fs::perms(0700));
            EXPECT_EQ(test::read_file(profile.db()), before);
        }
    });
}

// Hosts that trickle their handshakes a byte at a time, through the real check: the pass ends
// after about one connection deadline per host and records every one of them.
TEST(RunPass, HostsThatTrickleTheirHandshakesEndInBoundedTime) {
    Profile profile;
    std::vector<std::unique_ptr<test::TlsServer>> servers;
    std::vector<std::string> hosts;
    for (int i = 0; i < 3; ++i) {
        servers.push_back(std::make_unique<test::TlsServer>(test::TlsServerOptions{
            .conduct = {test::Conduct::drip}, .drip_every = std::chrono::milliseconds(50)}));
        hosts.push_back("127.0.0.1:" + std::to_string(servers.back()->port()));
    }
    tidemark::update([&](Json& db) {
        for (const auto& h : hosts) {
            db["assets"].push_back({{"host", h}});
        }
    });
    kit::expiry::CheckOptions options;
    options.probe_timeout = 0.3;
    const tidemark::CheckFn real = [&](std::string_view host, bool want,
                                       const kit::expiry::CheckOptions&) {
        return kit::expiry::check(host, want, options);
    };
    auto pass = std::async(std::launch::async, [&] { return tidemark::run_pass(false, {}, real); });
    if (pass.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        for (auto& s : servers) {
            s->stop();
        }
        ADD_FAILURE() << "the pass was still running after 60 s";
    }
    const auto db = pass.get().db;
    for (const auto& h : hosts) {
        SCOPED_TRACE(h);
        EXPECT_EQ(db["state"][h]["ssl"]["state"], "unknown");
        EXPECT_EQ(db["state"][h]["ssl"]["error"], "TLS handshake timed out");
    }
    EXPECT_EQ(tidemark::load(), db);
}

// Another writer adds and removes hosts while the pass is checking: the pass keeps the list as it
// stands when it saves, gives a removed host no record back and raises nothing for it.
TEST(RunPass, EditsDuringThePassSurvive) {
    Profile profile;
    Json db = tidemark::empty_db();
    for (const char* host : {"a.example", "b.example", "c.example"}) {
        db["assets"].push_back({{"host", host}});
        db["state"][host] = {{"host", host}, {"old", true}};
    }
    profile.write(db);
    ScriptedCheck check;
    check.script["a.example"] = {result(cert(3), reg(300), "2025-03-03 09:00:00", "a.example")};
    check.during = [](const std::string& host) {
        if (host == "b.example") {
            tidemark::update([](Json& d) {
                d["assets"].erase(0);
                d["state"].erase("a.example");
                d["assets"].push_back({{"host", "new.example"}});
            });
        }
    };
    AlertLog alerts;
    const auto pass = tidemark::run_pass(true, alerts.fn(), check.fn());
    EXPECT_EQ(pass.db["assets"], Json::parse(R"([{"host": "b.example"}, {"host": "c.example"},
                                                 {"host": "new.example"}])"));
    EXPECT_FALSE(pass.db["state"].contains("a.example"));
    EXPECT_FALSE(pass.db["state"].contains("new.example")) << "not checked by this pass";
    EXPECT_FALSE(pass.db["state"]["b.example"].contains("old"));
    EXPECT_TRUE(pass.alerts.empty()) << "the removed host's alert is dropped";
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(pass.db, tidemark::load());
}

// The same with a real second process: a pass in a child, edits here, taking turns through pipes
// so every edit lands while the pass is between two hosts.
TEST(RunPass, RacingProcessLosesNothing) {
    Profile profile;
    Json db = tidemark::empty_db();
    for (int i = 0; i < 6; ++i) {
        db["assets"].push_back({{"host", "h" + std::to_string(i) + ".example"}});
    }
    profile.write(db);
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    const pid_t pid = test::start_child([&] {
        ScriptedCheck check;
        check.during = [&](const std::string&) {
            char c = 'x';
            if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1) {
                _exit(4);
            }
        };
        tidemark::run_pass(false, {}, check.fn());
    });
    close(to_parent[1]);
    close(to_child[0]);
    for (int i = 0; i < 6; ++i) {
        char c = 0;
        ASSERT_EQ(read(to_parent[0], &c, 1), 1);
        tidemark::update([&](Json& d) {
            d["assets"].push_back({{"host", "added" + std::to_string(i) + ".example"}});
            if (i % 2 == 1) {
                const auto gone = "h" + std::to_string(i - 1) + ".example";
                auto& assets = d["assets"];
                for (auto it = assets.begin(); it != assets.end(); ++it) {
                    if ((*it)["host"] == gone) {
                        assets.erase(it);
                        break;
                    }
                }
            }
        });
        ASSERT_EQ(write(to_child[1], &c, 1), 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(to_parent[0]);
    close(to_child[1]);
    ASSERT_EQ(status, 0);

    const auto final_db = tidemark::load();
    std::vector<std::string> hosts;
    for (const auto& entry : final_db["assets"]) {
        hosts.push_back(entry["host"]);
    }
    EXPECT_THAT(hosts, ::testing::UnorderedElementsAre("h1.example", "h3.example", "h5.example",
                                                       "added0.example", "added1.example",
                                                       "added2.example", "added3.example",
                                                       "added4.example", "added5.example"));
    for (const char* checked : {"h1.example", "h3.example", "h5.example"}) {
        EXPECT_TRUE(final_db["state"].contains(checked)) << checked;
    }
    for (const char* removed : {"h0.example", "h2.example", "h4.example"}) {
        EXPECT_FALSE(final_db["state"].contains(removed)) << removed;
    }
    EXPECT_TRUE(final_db.contains("last_run"));
}

// Two profiles whose assets.json are links to one file (a root timer's and the user's, as the
// README allows): their passes share one pass lock and their writers one lock, so two passes at
// once raise each alert once, and adds from both sides at once all stay.
TEST(RunPass, TwoProfilesLinkedToOneFileShareItsLocks) {
    test::TempDir dir;
    const auto file = dir / "shared" / "assets.json";
    Json db = tidemark::empty_db();
    for (int i = 0; i < 20; ++i) {
        db["assets"].push_back({{"host", "h" + std::to_string(i) + ".example"}});
    }
    fs::create_directories(file.parent_path());
    kit::save_json(file, db);
    const std::vector<std::string> sides = {"a", "b"};
    for (const auto& side : sides) {
        fs::create_directories(dir / side / "Norvane" / "tidemark");
        fs::create_symlink(file, dir / side / "Norvane" / "tidemark" / "assets.json");
    }
    // Runs `body` in a child per side, with that side's APPDATA, all at once.
    const auto on_both_sides = [&](const std::function<void(const std::string&)>& body) {
        std::vector<pid_t> children;
        for (const auto& side : sides) {
            children.push_back(test::start_child([&] {
                setenv("APPDATA", (dir / side).c_str(), 1);
                body(side);
            }));
        }
        for (const pid_t pid : children) {
            int status = -1;
            waitpid(pid, &status, 0);
            EXPECT_EQ(status, 0);
        }
    };

    on_both_sides([&](const std::string& side) {
        ScriptedCheck check;
        for (const auto& entry : db["assets"]) {
            const std::string host = entry["host"];
            check.script[host] = {result(cert(12), reg(300), "2025-03-03 09:00:01", host)};
        }
        // Slow enough that the two passes overlap.
        check.during = [](const std::string&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        };
        std::size_t alerts = 0;
        try {
            alerts = tidemark::run_pass(false, {}, check.fn()).alerts.size();
        } catch (const tidemark::PassRunning&) {
        }
        std::ofstream(dir / ("alerts-" + side)) << alerts;
    });
    std::size_t alerts = 0;
    for (const auto& side : sides) {
        alerts += std::stoul(test::read_file(dir / ("alerts-" + side)));
    }
    EXPECT_EQ(alerts, 20u);

    on_both_sides([&](const std::string& side) {
        for (int i = 0; i < 50; ++i) {
            tidemark::update([&](Json& d) {
                d["assets"].push_back({{"host", side + std::to_string(i) + ".example"}});
            });
        }
    });
    const Json final_db = kit::load_json(file);
    EXPECT_EQ(final_db["assets"].size(), 120u);
    EXPECT_TRUE(fs::is_symlink(dir / "a" / "Norvane" / "tidemark" / "assets.json"));
    EXPECT_FALSE(fs::exists(dir / "a" / "Norvane" / "tidemark" / "assets.json.lock"));
}

// ---- many hosts at once -----------------------------------------------------------------------

void list_hosts(const std::vector<std::string>& hosts) {
    tidemark::update([&](Json& db) {
        for (const auto& h : hosts) {
            db["assets"].push_back({{"host", h}, {"added", "2025-03-01"}});
        }
    });
}

std::vector<std::string> numbered(int n) {
    std::vector<std::string> hosts;
    for (int i = 0; i < n; ++i) {
        hosts.push_back("h" + std::to_string(i) + ".example");
    }
    return hosts;
}

// With N workers, N checks are in hand at once (the first N wait for one another, so this holds
// on a loaded machine too), never more; progress comes once per host as its check ends, the
// count going up by one; the records come in list order whatever order the checks ended in.
TEST(RunPass, WorkersOverlapTheirChecksAndTellProgressAsEachEnds) {
    using namespace std::chrono_literals;
    for (const std::size_t jobs : {1u, 4u, 16u}) {
        SCOPED_TRACE(jobs);
        Profile profile;
        const auto hosts = numbered(12);
        list_hosts(hosts);
        const std::size_t expected = std::min(jobs, hosts.size());
        std::mutex lock;
        std::condition_variable changed;
        std::size_t in_hand = 0;
        std::size_t most = 0;
        std::size_t ended = 0;
        const tidemark::CheckFn check = [&](std::string_view host, bool,
                                            const kit::expiry::CheckOptions&) {
            std::unique_lock guard(lock);
            most = std::max(most, ++in_hand);
            changed.notify_all();
            changed.wait_for(guard, 30s, [&] { return most >= expected; });
            --in_hand;
            // Later hosts end first: h11 before h10 and so on, as far as the workers allow.
            const auto index = std::stoul(std::string(host.substr(1)));
            changed.wait_for(guard, 20ms * (hosts.size() - index), [] { return false; });
            ++ended;
            return result(cert(200 + static_cast<int>(index)), reg(300), "2025-03-03 09:00:00",
                          std::string(host));
        };
        std::vector<std::pair<std::size_t, std::size_t>> told;
        tidemark::PassOptions options;
        options.jobs = jobs;
        options.progress = [&](const tidemark::HostChecked& step) {
            told.emplace_back(step.checked, step.total);
        };
        const auto pass = tidemark::run_pass(false, {}, check, options);
        EXPECT_EQ(most, expected);
        EXPECT_EQ(ended, hosts.size());
        ASSERT_EQ(told.size(), hosts.size());
        for (std::size_t i = 0; i < told.size(); ++i) {
            EXPECT_EQ(told[i], std::make_pair(i + 1, hosts.size()));
        }
        EXPECT_EQ(keys_of(pass.db["state"]), hosts);
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            EXPECT_EQ(pass.db["state"][hosts[i]]["ssl"]["days"], 200 + static_cast<int>(i));
        }
    }
}

// The hosts still being waited for are named once five or fewer are left: the first one, and how
// many more.
TEST(RunPass, TheProgressLineNamesTheHostWaitedForOnceFiveOrFewerAreLeft) {
    const struct {
        std::size_t checked;
        std::size_t total;
        std::string_view waiting_for;
        std::string line;
    } rows[] = {
        {12, 40, "api.example.net", "Checked 12 of 40"},
        {994, 1000, "api.example.net", "Checked 994 of 1000"},
        {995, 1000, "api.example.net", "Checked 995 of 1000; waiting for api.example.net, 4 more"},
        {996, 1000, "api.example.net", "Checked 996 of 1000; waiting for api.example.net, 3 more"},
        {999, 1000, "api.example.net", "Checked 999 of 1000; waiting for api.example.net"},
        {1000, 1000, "", "Checked 1000 of 1000"},
        {2, 3, "", "Checked 2 of 3"},  // the next host not started yet: none to name
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(tidemark::progress_line(row.checked, row.total, row.waiting_for), row.line);
    }
}

// Each host's end is told with its record as saved, the hosts still running in list order and
// the time its check took by the pass's clock. Once all three run, they end h0, h2, h1, each
// only after the one before has been told.
TEST(RunPass, EachEndIsToldWithItsRecordTheHostsStillRunningAndItsTime) {
    using namespace std::chrono_literals;
    Profile profile;
    const auto hosts = numbered(3);
    list_hosts(hosts);
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> started;
    std::size_t ended = 0;
    const tidemark::CheckFn check = [&](std::string_view host, bool,
                                        const kit::expiry::CheckOptions&) {
        std::unique_lock guard(lock);
        started.emplace(host);
        changed.notify_all();
        const std::size_t after = host == "h0.example" ? 0 : host == "h2.example" ? 1 : 2;
        changed.wait_for(guard, 30s, [&] { return started.size() == 3 && ended == after; });
        const auto index = std::stoi(std::string(host.substr(1)));
        return result(cert(200 + index), reg(300), "2025-03-03 09:00:00", std::string(host));
    };
    struct Told {
        std::string host;
        std::size_t index;
        Json record;
        std::vector<std::string> running;
        std::chrono::steady_clock::duration took;
    };
    std::vector<Told> told;
    std::atomic<int> ticks{0};
    tidemark::PassOptions options;
    options.jobs = 3;
    // Each reading of the clock is a second on from the last.
    options.clock = [&] { return std::chrono::steady_clock::time_point(1s * ticks.fetch_add(1)); };
    options.progress = [&](const tidemark::HostChecked& step) {
        told.push_back({std::string(step.host),
                        step.index,
                        step.record,
                        {step.running.begin(), step.running.end()},
                        step.took});
        std::lock_guard guard(lock);
        ++ended;
        changed.notify_all();
    };
    const auto pass = tidemark::run_pass(false, {}, check, options);
    ASSERT_EQ(told.size(), 3u);
    const std::vector<std::vector<std::string>> running = {
        {"h1.example", "h2.example"}, {"h1.example"}, {}};
    const std::size_t order[] = {0, 2, 1};
    for (std::size_t i = 0; i < told.size(); ++i) {
        const Told& t = told[i];
        SCOPED_TRACE(t.host);
        EXPECT_EQ(t.host, hosts[order[i]]);
        EXPECT_EQ(t.index, order[i]);
        EXPECT_EQ(t.running, running[i]);
        EXPECT_EQ(t.record, pass.db["state"][t.host]);
        EXPECT_GT(t.took, 0s);
    }
}

// Two checks fail, the later host's first: the pass ends with the earlier host's failure, as
// one worker going down the list would have, and nothing is saved or shown.
TEST(RunPass, AFailingCheckEndsThePassWithTheEarliestHostsFailure) {
    using namespace std::chrono_literals;
    Profile profile;
    list_hosts(numbered(12));
    const std::string before = test::read_file(profile.db());
    std::atomic<bool> later_failed{false};
    const tidemark::CheckFn check = [&](std::string_view host, bool,
                                        const kit::expiry::CheckOptions&) {
        if (host == "h7.example") {
            later_failed = true;
            throw std::runtime_error("h7 failed");
        }
        if (host == "h3.example") {
            for (int i = 0; i < 3000 && !later_failed; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            std::this_thread::sleep_for(50ms);
            throw std::runtime_error("h3 failed");
        }
        return result(cert(3), reg(300), "2025-03-03 09:00:00", std::string(host));
    };
    tidemark::PassOptions options;
    options.jobs = 8;
    AlertLog alerts;
    try {
        tidemark::run_pass(true, alerts.fn(), check, options);
        ADD_FAILURE() << "the pass ended without a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "h3 failed");
    }
    EXPECT_TRUE(later_failed);
    EXPECT_EQ(test::read_file(profile.db()), before);
    EXPECT_TRUE(alerts.shown.empty());
}

// ---- a loopback world -------------------------------------------------------------------------

// An RDAP domain answer whose registration runs out `days` after `from` (and half a day), with
// the statuses given.
std::string rdap_answer(std::chrono::system_clock::time_point from, int days,
                        const std::vector<std::string>& status = {}) {
    const auto at = from + std::chrono::days(days) + std::chrono::hours(12);
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
    Json body = {{"objectClassName", "domain"},
                 {"events", Json::array({{{"eventAction", "expiration"}, {"eventDate", date}}})},
                 {"status", status}};
    return body.dump();
}

// Hosts under public names with every kind of outcome, through the real check: loopback TLS
// servers play the hosts (the probe is pointed at them by name), one HTTPS server plays IANA
// and the registry of .test, another the registry of .example. The registries answer slowly,
// and the hosts after different pauses, so a pass with many workers ends its checks in another
// order each time. A crowd, when asked for, adds that many more hosts under alpha.test, played
// by a few shared servers, so that a pass can have more than a hundred checks in flight.
class World {
  public:
    explicit World(int crowd = 0) {
        using namespace std::chrono_literals;
        using test::Conduct;
        test::trust_test_roots();
        const auto& pki = test::pki();
        test::CertTerms near_terms;
        near_terms.not_after = std::chrono::days(10) + 1h;
        // Long-lived, as the certificate of a CA that no client renews from: the standard ladder.
        near_terms.not_before = -std::chrono::days(200);
        const auto near = pki.intermediate.issue(near_terms);
        host("www.alpha.test", {.chain = pki.valid_chain(), .delay = 40ms});
        host("api.alpha.test", {.chain = pki.valid_chain()});
        host("mail.alpha.test", {.chain = pki.valid_chain(), .delay = 20ms});
        host("soon.beta.test", {.chain = pki.chain_of(near), .delay = 10ms});
        host("old.gamma.test", {.chain = pki.chain_of(pki.expired), .delay = 30ms});
        host("self.delta.test", {.chain = pki.chain_of(pki.untrusted)});
        host("down.epsilon.test", {.conduct = {Conduct::refuse}});
        host("slow.zeta.test", {.conduct = {Conduct::stall}});
        host("held.eta.test", {.chain = pki.valid_chain(), .delay = 5ms});
        for (int i = 0; i < 6; ++i) {
            host("www.d" + std::to_string(i) + ".example",
                 {.chain = pki.valid_chain(), .delay = std::chrono::milliseconds(10 * (i % 3))});
        }
        std::vector<int> shared;
        for (int i = 0; i < std::min(crowd, 4); ++i) {
            servers_.push_back(std::make_unique<test::TlsServer>(test::TlsServerOptions{
                .chain = pki.valid_chain(), .delay = std::chrono::milliseconds(5 * i)}));
            shared.push_back(servers_.back()->port());
        }
        for (int i = 0; i < crowd; ++i) {
            const std::string name = "n" + std::to_string(i) + ".alpha.test";
            hosts.push_back(name);
            port_of[name] = shared[static_cast<std::size_t>(i) % shared.size()];
        }

        options.rdap.bootstrap = registry.url("/dns.json");
        options.rdap.extra.clear();
        options.rdap.ca_file = test::trust_test_roots().string();
        options.rdap.timeout = 3s;
        options.rdap.deadline = 6s;
        options.rdap.retry_pause = 50ms;
        options.probe_timeout = 0.4;
        options.internal = [](std::string_view) { return std::optional<bool>(false); };
        // Only the stalling host waits out the short time-out; the others answer within a few
        // milliseconds, but a machine this busy (64 workers, sanitizers) may hold a handshake for
        // longer than the stall's time-out, which would make their outcome the machine's.
        options.probe = [this](const std::string& name, int, double timeout, std::stop_token) {
            return kit::net::certificate("127.0.0.1", port_of.at(name),
                                         name == "slow.zeta.test" ? timeout : 10.0);
        };
    }

    // The registries' replies, afresh: "request i gets reply i" counts from here.
    void script() {
        using namespace std::chrono_literals;
        registry.on("/dns.json", test::Reply(200,
                                             Json{{"services",
                                                   {{{"test"}, {registry.url("/rdap/")}},
                                                    {{"example"}, {other.url("/rdap/")}}}}}
                                                 .dump(),
                                             "application/json"));
        registry.on("/rdap/domain/alpha.test",
                    test::Reply(200, rdap_answer(made_, 300)).after(100ms));
        registry.on("/rdap/domain/beta.test", test::Reply(200, rdap_answer(made_, 20)));
        // Too many requests, then an answer to the one repeat.
        registry.on("/rdap/domain/gamma.test", {test::Reply(429, "").header("Retry-After", "1"),
                                                test::Reply(200, rdap_answer(made_, 400))});
        registry.on("/rdap/domain/delta.test", test::Reply(429, ""));  // never anything else
        registry.on("/rdap/domain/zeta.test",
                    test::Reply(200, rdap_answer(made_, 200)).after(30ms));
        registry.on("/rdap/domain/eta.test",
                    test::Reply(200, rdap_answer(made_, 300,
                                                 {"client hold", "client transfer prohibited"})));
        // epsilon.test: not served, so 404 twice.
        for (int i = 0; i < 6; ++i) {
            other.on("/rdap/domain/d" + std::to_string(i) + ".example",
                     test::Reply(200, rdap_answer(made_, 100 + 50 * i)).after(100ms));
        }
    }

    std::size_t asked(const std::string& path) const {
        return registry.requests(path).size() + other.requests(path).size();
    }

    std::vector<std::string> hosts;
    std::map<std::string, int> port_of;
    test::HttpsServer registry;  // IANA and .test
    test::HttpsServer other;     // .example
    kit::expiry::CheckOptions options;

  private:
    void host(const std::string& name, test::TlsServerOptions o) {
        servers_.push_back(std::make_unique<test::TlsServer>(std::move(o)));
        hosts.push_back(name);
        port_of[name] = servers_.back()->port();
    }
    std::vector<std::unique_ptr<test::TlsServer>> servers_;
    const std::chrono::system_clock::time_point made_ = std::chrono::system_clock::now();
};

struct Outcome {
    Json db;  // the stamps of the pass replaced by marks
    std::vector<Alert> alerts;
    std::vector<std::pair<std::string, std::string>> shown;
};

// One pass over the world's list from an empty state, as the first pass of a fresh program: the
// bootstrap file not yet fetched. Checks the requests the registries got in that pass.
Outcome world_pass(World& world, std::size_t jobs,
                   const tidemark::CheckFn& check = tidemark::real_check) {
    Profile profile;
    list_hosts(world.hosts);
    world.script();
    kit::expiry::detail::reset_bootstrap();
    const std::vector<std::string> paths = {"/dns.json",
                                            "/rdap/domain/alpha.test",
                                            "/rdap/domain/gamma.test",
                                            "/rdap/domain/delta.test",
                                            "/rdap/domain/epsilon.test",
                                            "/rdap/domain/d0.example"};
    std::map<std::string, std::size_t> before;
    for (const auto& p : paths) {
        before[p] = world.asked(p);
    }
    AlertLog alerts;
    tidemark::PassOptions options;
    options.jobs = jobs;
    options.real = world.options;
    auto pass = tidemark::run_pass(true, alerts.fn(), check, options);
    EXPECT_EQ(pass.db, tidemark::load());

    const auto asked = [&](const std::string& p) { return world.asked(p) - before[p]; };
    EXPECT_EQ(asked("/dns.json"), 1u) << "one bootstrap fetch, however many workers wait for it";
    EXPECT_EQ(asked("/rdap/domain/alpha.test"), 1u) << "www., api. and mail. share one lookup";
    EXPECT_EQ(asked("/rdap/domain/d0.example"), 1u);
    EXPECT_EQ(asked("/rdap/domain/gamma.test"), 2u) << "429, then the one repeat";
    EXPECT_EQ(asked("/rdap/domain/delta.test"), 2u);
    EXPECT_EQ(asked("/rdap/domain/epsilon.test"), 2u);

    Outcome out{std::move(pass.db), std::move(pass.alerts), std::move(alerts.shown)};
    out.db["last_run"] = "<stamp>";
    for (auto& [host, record] : out.db["state"].items()) {
        const Json stamp = record["checked"];
        EXPECT_TRUE(stamp.is_string()) << host;
        record["checked"] = "<checked>";
        EXPECT_TRUE(record["checked_utc"].is_string()) << host;
        record["checked_utc"] = "<checked>";
        for (auto& [key, value] : record["notified"].items()) {
            if (value == stamp) {
                value = "<checked>";
            }
        }
    }
    return out;
}

// A pass with many workers gives the file, the alerts and the summary that one worker gives,
// apart from the time stamps, however the checks interleave; the registries see each domain
// once, and never more than two requests at a time.
TEST(RunPass, ParallelAndSerialPassesOverALoopbackWorldAgree) {
    World world(120);
    const Outcome serial = world_pass(world, 1);
    EXPECT_EQ(world.registry.most_at_once(), 1);
    EXPECT_EQ(world.other.most_at_once(), 1);

    // The world's outcomes, as one worker finds them.
    const auto& state = serial.db["state"];
    EXPECT_EQ(keys_of(state), world.hosts);
    EXPECT_EQ(state["www.alpha.test"]["ssl"]["trusted"], true);
    EXPECT_EQ(state["api.alpha.test"]["domain"]["of"], "alpha.test");
    EXPECT_EQ(state["soon.beta.test"]["ssl"]["state"], "warning");
    EXPECT_EQ(state["soon.beta.test"]["domain"]["state"], "notice");
    EXPECT_EQ(state["old.gamma.test"]["ssl"]["state"], "expired");
    EXPECT_EQ(state["old.gamma.test"]["domain"]["state"], "ok") << "answered after the 429";
    EXPECT_EQ(state["self.delta.test"]["ssl"]["trusted"], false);
    EXPECT_EQ(state["self.delta.test"]["domain"]["error"], "registry did not answer");
    EXPECT_EQ(state["down.epsilon.test"]["ssl"]["state"], "unknown");
    EXPECT_EQ(state["slow.zeta.test"]["ssl"]["state"], "unknown");
    EXPECT_EQ(state["held.eta.test"]["domain"]["locked"], true);
    const std::vector<Alert> expected = {
        {"notice", "soon.beta.test", "TLS certificate expires in 10 day(s).", "ssl:30"},
        {"notice", "soon.beta.test", "Domain registration expires in 20 day(s).", "domain:30"},
        {"critical", "old.gamma.test", "TLS certificate expired 1 day(s) ago.", "ssl:expired"},
        {"critical", "old.gamma.test", "TLS certificate is not trusted: certificate has expired",
         "ssl:trust"},
        {"critical", "self.delta.test",
         "TLS certificate is not trusted: unable to get local issuer certificate", "ssl:trust"},
        {"critical", "held.eta.test",
         "Domain eta.test is on hold at the registry: it does not resolve.", "status:client hold"},
    };
    EXPECT_EQ(serial.alerts, expected);
    EXPECT_EQ(serial.shown, (std::vector<std::pair<std::string, std::string>>{
                                {"Tidemark: action needed",
                                 "old.gamma.test: TLS certificate expired 1 day(s) "
                                 "ago. +5 more (3 critical, 2 notice)"}}));

    const auto again = world_pass(world, 1).db;
    EXPECT_EQ(again, serial.db) << "one worker: the same again "
                                << Json::diff(serial.db, again).dump(1);
    const std::size_t default_jobs = tidemark::PassOptions{}.jobs;
    for (const std::size_t jobs : {default_jobs, std::size_t{2}, std::size_t{16}, std::size_t{64},
                                   default_jobs, tidemark::MAX_JOBS, std::size_t{16}}) {
        SCOPED_TRACE(jobs);
        const Outcome parallel = world_pass(world, jobs);
        EXPECT_EQ(parallel.db, serial.db) << Json::diff(serial.db, parallel.db).dump(1);
        EXPECT_EQ(parallel.alerts, serial.alerts);
        EXPECT_EQ(parallel.shown, serial.shown);
    }
    EXPECT_EQ(world.registry.most_at_once(), 2) << "two at a time to one registry";
    EXPECT_EQ(world.other.most_at_once(), 2);
}

// A check of its own that hands over to the real one gets what the pass knows beside the host,
// as the real one given directly does: the lookups the pass's hosts share, and the host's last
// OCSP verdict.
TEST(RunPass, ACheckThatCallsTheRealOneGetsThePassSettings) {
    const tidemark::CheckFn wrapped = [](std::string_view target, bool want,
                                         const kit::expiry::CheckOptions& options) {
        return tidemark::real_check(target, want, options);
    };
    {
        World world;
        world_pass(world, 4, wrapped);  // counts the registries' requests
    }

    Profile profile;
    test::trust_test_roots();
    const auto& p = test::pki();
    test::OcspResponder responder;
    test::CertTerms want;
    want.ocsp_url = responder.url();
    const auto leaf = p.intermediate.issue(want);
    responder.answer(test::ocsp_response(leaf, p.intermediate));
    test::TlsServer server({.chain = p.chain_of(leaf)});
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    list_hosts({host});
    const auto first = tidemark::run_pass(false, {}, wrapped).db;
    EXPECT_EQ(first["state"][host]["ssl"]["ocsp"], "good");
    const auto second = tidemark::run_pass(false, {}, wrapped).db;
    EXPECT_EQ(responder.requests(), 1) << "the verdict of the last pass stands for the day";
    EXPECT_EQ(second["state"][host]["ssl"]["ocsp_checked"],
              first["state"][host]["ssl"]["ocsp_checked"]);
}

// ---- shared addresses and dead hosts
// -------------------------------------------------------------

// A pass through the real certificate check (no registrations) in which every listed name
// resolves to 127.0.0.1 and the probe connects to the port `port_of` gives it; `ended` is told
// each name as its probe ends, read or failed.
tidemark::PassOptions loopback_pass(std::function<int(const std::string&)> port_of,
                                    std::function<void(const std::string&)> ended, double timeout) {
    tidemark::PassOptions options;
    options.real.internal = [](std::string_view) { return std::optional<bool>(false); };
    options.real.probe_timeout = timeout;
    options.real.probe = [port_of = std::move(port_of), ended = std::move(ended)](
                             const std::string& name, int, double t, std::stop_token stop) {
        const kit::net::ProbeOptions probing{.resolve =
                                                 [](std::string_view) {
                                                     return kit::net::Resolution{{"127.0.0.1"}, ""};
                                                 },
                                             .stop = std::move(stop)};
        try {
            auto d = kit::net::certificate(name, port_of(name), t, probing);
            ended(name);
            return d;
        } catch (const kit::net::AddressBusy&) {
            throw;  // not begun: it is run again later
        } catch (...) {
            ended(name);
            throw;
        }
    };
    return options;
}

const tidemark::CheckFn certificates_only = [](std::string_view target, bool,
                                               const kit::expiry::CheckOptions& options) {
    return tidemark::real_check(target, false, options);
};

// 200 names on one address, listed first, get eight connections at a time, and the workers
// waiting for them do not hold up the hosts elsewhere: the shared server answers no handshake
// until every other host has been read, which a pass whose workers all sat at the full address
// would never get to (its shared hosts would time out instead).
TEST(RunPass, HostsOnAFullAddressWaitWithoutHoldingUpTheOthers) {
    test::trust_test_roots();
    Profile profile;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    test::TlsServer others;
    test::TlsServer shared({.prelude = [released](test::Talk&) {
        released.wait();
        return true;
    }});
    std::once_flag once;
    const auto let_go = [&] { std::call_once(once, [&] { release->set_value(); }); };
    struct LetGo {
        std::function<void()> go;
        ~LetGo() { go(); }
    } const at_exit{let_go};  // after the servers: their threads are let go before they are joined

    std::vector<std::string> hosts;
    for (int i = 0; i < 200; ++i) {
        hosts.push_back("s" + std::to_string(i) + ".shared.test");
    }
    const std::size_t other_count = 20;
    for (std::size_t i = 0; i < other_count; ++i) {
        hosts.push_back("o" + std::to_string(i) + ".other.test");
    }
    list_hosts(hosts);
    std::mutex lock;
    std::vector<std::string> before_release;
    bool held = true;
    auto options = loopback_pass(
        [&](const std::string& name) {
            return name.starts_with("s") ? shared.port() : others.port();
        },
        [&](const std::string& name) {
            std::lock_guard guard(lock);
            if (!held) {
                return;
            }
            before_release.push_back(name);
            if (before_release.size() == other_count) {
                held = false;
                let_go();
            }
        },
        10.0);
    const auto db = tidemark::run_pass(false, {}, certificates_only, options).db;

    EXPECT_TRUE(std::all_of(before_release.begin(), before_release.end(), [](const std::string& h) {
        return h.starts_with("o");
    })) << "every host read before the shared server answered is one of the others";
    EXPECT_EQ(before_release.size(), other_count);
    for (const auto& h : hosts) {
        const auto& ssl = db["state"][h]["ssl"];
        EXPECT_EQ(ssl["state"], "ok") << h << " " << ssl.dump();  // read (the leaf names localhost)
    }
    EXPECT_LE(shared.most_at_once(), static_cast<int>(kit::net::PER_ADDRESS));
    EXPECT_EQ(shared.connections(), 400) << "two connections each, none lost to the wait";
}

// Hosts that accept and never answer cost their own time-out, side by side, and nothing else:
// every other host has been read before the first of them gives up, and by then each of them
// had its connection.
TEST(RunPass, SilentHostsCostOneTimeOutBesideTheOthers) {
    test::trust_test_roots();
    Profile profile;
    test::TlsServer serving;
    std::vector<std::unique_ptr<test::TlsServer>> silent;
    std::vector<std::string> hosts;
    std::map<std::string, int> port_of;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<test::TlsServer>(
            test::TlsServerOptions{.conduct = {test::Conduct::stall}}));
        hosts.push_back("dead" + std::to_string(i) + ".test");
        port_of[hosts.back()] = silent.back()->port();
    }
    for (int i = 0; i < 30; ++i) {
        hosts.push_back("live" + std::to_string(i) + ".test");
        port_of[hosts.back()] = serving.port();
    }
    list_hosts(hosts);
    std::mutex lock;
    std::vector<std::string> order;
    int silent_connections_at_first_end = -1;
    auto options =
        loopback_pass([&](const std::string& name) { return port_of.at(name); },
                      [&](const std::string& name) {
                          std::lock_guard guard(lock);
                          if (name.starts_with("dead") && silent_connections_at_first_end < 0) {
                              silent_connections_at_first_end = 0;
                              for (const auto& s : silent) {
                                  silent_connections_at_first_end += s->connections();
                              }
                          }
                          order.push_back(name);
                      },
                      3.0);
    const auto db = tidemark::run_pass(false, {}, certificates_only, options).db;

    ASSERT_EQ(order.size(), hosts.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i].starts_with("dead"), i >= order.size() - silent.size()) << order[i];
    }
    EXPECT_EQ(silent_connections_at_first_end, 3) << "the silent hosts waited side by side";
    for (const auto& h : hosts) {
        const auto& ssl = db["state"][h]["ssl"];
        if (h.starts_with("dead")) {
            EXPECT_EQ(ssl["error"], "TLS handshake timed out") << ssl.dump();
        } else {
            EXPECT_EQ(ssl["state"], "ok") << h << " " << ssl.dump();
        }
    }
}

// ---- slow registries ---------------------------------------------------------------------------

// Registries over loopback for a pass through the real check, with a stand-in probe that notes
// when the last certificate check ended; "test" is served by `healthy`, which plays IANA too.
class Registries {
  public:
    Registries() {
        using namespace std::chrono_literals;
        options.rdap.bootstrap = healthy.url("/dns.json");
        options.rdap.extra.clear();
        options.rdap.ca_file = test::trust_test_roots().string();
        options.rdap.timeout = 1s;
        options.rdap.deadline = 30s;  // longer than any budget here: the budget is what ends them
        options.rdap.retry_pause = 50ms;
        options.internal = [](std::string_view) { return std::optional<bool>(false); };
        options.probe = [this](const std::string&, int, double, std::stop_token) {
            kit::net::CertificateDetails d;
            d.issuer = "Test CA";
            d.not_before = std::chrono::floor<std::chrono::seconds>(made_ - std::chrono::days(10));
            d.not_after = d.not_before + std::chrono::days(300);
            d.trusted = true;
            std::lock_guard guard(lock_);
            probed_ = std::chrono::steady_clock::now();
            return d;
        };
        serve({});
    }
    void serve(const std::vector<std::pair<std::string, std::string>>& more) {
        Json services = Json::array({{{"test"}, {healthy.url("/rdap/")}}});
        for (const auto& [tld, base] : more) {
            services.push_back({{tld}, {base}});
        }
        healthy.on("/dns.json",
                   test::Reply(200, Json{{"services", services}}.dump(), "application/json"));
    }
    test::Reply answer(int days) const { return test::Reply(200, rdap_answer(made_, days)); }
    // When the last certificate check of the passes so far ended.
    std::chrono::steady_clock::time_point probed() const {
        std::lock_guard guard(lock_);
        return probed_;
    }
    tidemark::PassResult pass(std::chrono::milliseconds budget, std::size_t jobs = 4) {
        kit::expiry::detail::reset_bootstrap();
        tidemark::PassOptions pass_options;
        pass_options.jobs = jobs;
        pass_options.real = options;
        pass_options.registry_budget = budget;
        return tidemark::run_pass(false, {}, tidemark::real_check, pass_options);
    }

    test::HttpsServer healthy;
    kit::expiry::CheckOptions options;

  private:
    const std::chrono::system_clock::time_point made_ = std::chrono::system_clock::now();
    mutable std::mutex lock_;
    std::chrono::steady_clock::time_point probed_{};
};

// Through the real check: a TLD the file lacks is served by a built-in row, the user's row goes
// over the built-in one for another, and the file's own server wins over a user's row for a TLD
// it lists (a row kept from before the file listed it). Each clock names where its date came from.
TEST(SlowRegistries, TheUsersRowsGoOverTheBuiltInOnesAndTheFileOverBoth) {
    using namespace std::chrono_literals;
    Profile profile;
    Registries world;
    test::HttpsServer mine;
    world.options.rdap.extra = {{"io", world.healthy.url("/table/")},
                                {"me", world.healthy.url("/table/")}};
    world.healthy.on("/table/domain/a.io", world.answer(100));
    world.healthy.on("/table/domain/b.me", world.answer(999));  // not asked: the user's row is
    mine.on("/mine/domain/b.me", world.answer(200));
    world.healthy.on("/rdap/domain/c.test", world.answer(300));
    tidemark::set_rdap_row("me", mine.url("/mine/"));
    tidemark::set_rdap_row("test", mine.url("/mine/"));
    list_hosts({"www.a.io", "www.b.me", "www.c.test"});

    const auto pass = world.pass(30s);
    EXPECT_EQ(pass.settings_problem, "");
    const struct {
        const char* host;
        int days;
        const char* source;
    } rows[] = {{"www.a.io", 100, "rdap-table"},
                {"www.b.me", 200, "rdap-table"},
                {"www.c.test", 300, "rdap"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        const Json& domain = pass.db["state"][row.host]["domain"];
        EXPECT_EQ(domain["days"], row.days) << domain;
        EXPECT_EQ(domain["source"], row.source);
    }
    EXPECT_TRUE(world.healthy.requests("/table/domain/b.me").empty());
    EXPECT_TRUE(mine.requests("/mine/domain/c.test").empty());
}

// A registry that sends its headers and then nothing, one that trickles a byte every 2 s and a
// healthy one, in one pass with a 3 s budget and 1 s time-outs.
TEST(SlowRegistries, HoldThePassNoLongerThanTheBudget) {
    using namespace std::chrono_literals;
    Profile profile;
    Registries world;
    test::HttpsServer stalling;
    test::HttpsServer trickling;
    world.serve({{"stall", stalling.url("/rdap/")}, {"trickle", trickling.url("/rdap/")}});
    std::vector<std::string> hosts;
    for (int i = 0; i < 8; ++i) {
        const auto n = std::to_string(i);
        stalling.on("/rdap/domain/s" + n + ".stall", test::Reply(200, "").stalling());
        trickling.on("/rdap/domain/t" + n + ".trickle", test::Reply(200).trickling(2s));
        world.healthy.on("/rdap/domain/h" + n + ".test", world.answer(100 + i));
        hosts.insert(hosts.end(),
                     {"www.s" + n + ".stall", "www.t" + n + ".trickle", "www.h" + n + ".test"});
    }
    list_hosts(hosts);

    const auto budget = 3s;
    const auto pass = world.pass(budget, 16);
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_LT(ended - world.probed(), 2 * budget);

    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        const Json& domain = pass.db["state"][host]["domain"];
        if (host.ends_with(".test")) {
            EXPECT_TRUE(domain["days"].is_number_integer()) << domain;
            continue;
        }
        EXPECT_THAT(domain.value("error", std::string()),
                    testing::AnyOf("registry did not answer", "registry did not answer in time"));
    }
    EXPECT_TRUE(pass.alerts.empty());
    // Given up on after three failed requests, apart from those already under way.
    for (const auto* slow : {&stalling, &trickling}) {
        EXPECT_LE(slow->requests().size(), static_cast<std::size_t>(kit::expiry::REGISTRY_FAILURES +
                                                                    kit::expiry::PER_SERVER));
    }
}

// A WHOIS server that stalls holds the pass no longer than its budget, and a WHOIS reading is
// reused by the next pass within the day rather than asked again.
TEST(SlowRegistries, AStalledWhoisServerHoldsThePassNoLongerThanTheBudget) {
    using namespace std::chrono_literals;
    Profile profile;
    Registries world;
    test::WhoisServer whois({"127.0.0.2", "127.0.0.3"});
    std::string answer = test::corpus("whois/jp/google.jp_2021_english.txt");
    answer.replace(answer.find("2018/05/31"), 10, "2099/05/31");
    whois.on("127.0.0.2", "google.jp/e", test::WhoisReply(answer));
    whois.on("127.0.0.3", "stalled.io", test::WhoisReply::stalling());
    auto& rdap = world.options.rdap;
    rdap.resolve = [](std::string_view name) -> kit::net::Resolution {
        if (name == "whois.jprs.jp") {
            return {{"127.0.0.2"}, ""};
        }
        if (name == "whois.nic.io") {
            return {{"127.0.0.3"}, ""};
        }
        return {{}, "Name or service not known"};
    };
    rdap.whois.port = whois.port();
    rdap.whois.timeout = 30s;  // longer than the budget: the budget is what ends it
    world.healthy.on("/rdap/domain/h.test", world.answer(100));
    list_hosts({"www.h.test", "www.google.jp", "www.stalled.io"});

    const auto budget = 1s;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto started = std::chrono::steady_clock::now();
        const auto pass = world.pass(budget, 4);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3 * budget);
        const Json& state = pass.db["state"];
        EXPECT_EQ(state["www.h.test"]["domain"]["days"], 100);
        EXPECT_EQ(state["www.google.jp"]["domain"]["expires"], "2099-05-31T00:00:00+09:00");
        EXPECT_EQ(state["www.google.jp"]["domain"]["source"], "whois");
        EXPECT_EQ(state["www.stalled.io"]["domain"]["error"], kit::expiry::NOT_IN_TIME);
        EXPECT_TRUE(pass.alerts.empty());
    }
    whois.settle();
    EXPECT_EQ(whois.log("127.0.0.2").size(), 1u) << "the second pass reuses the reading";
}

// What the budget had no time for keeps what was known and raises nothing, however often it
// happens; the next pass asks it before anything else.
TEST(SlowRegistries, ALookupWithoutTimeIsNoFailureAndIsAskedFirstNextTime) {
    using namespace std::chrono_literals;
    Profile profile;
    Registries world;
    world.healthy.on("/rdap/domain/first.test", world.answer(200));
    world.healthy.on("/rdap/domain/late.test", world.answer(300));
    list_hosts({"first.test", "late.test"});
    const auto read = world.pass(10s, 1);
    ASSERT_EQ(read.db["state"]["late.test"]["domain"]["days"], 300);

    world.options.rdap.timeout = 20s;
    world.healthy.on("/rdap/domain/late.test", world.answer(300).after(20s));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto started = std::chrono::steady_clock::now();
        const auto pass = world.pass(500ms, 2);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        const Json& late = pass.db["state"]["late.test"]["domain"];
        EXPECT_EQ(late["error"], "registry did not answer in time");
        EXPECT_EQ(late["last_good"]["days"], 300) << "the reading is kept";
        EXPECT_EQ(pass.db["state"]["late.test"]["notified"], Json::object());
        EXPECT_TRUE(pass.alerts.empty()) << "no domain:unanswered, however often";
        EXPECT_EQ(pass.db["state"]["first.test"]["domain"]["days"], 200);
    }

    world.healthy.on("/rdap/domain/late.test", world.answer(300));
    const auto since = world.healthy.requests().size();
    const auto pass = world.pass(10s, 1);
    EXPECT_EQ(pass.db["state"]["late.test"]["domain"]["days"], 300);
    std::vector<std::string> asked;
    const auto log = world.healthy.requests();
    for (auto it = log.begin() + static_cast<std::ptrdiff_t>(since); it != log.end(); ++it) {
        if (it->path.starts_with("/rdap/")) {
            asked.push_back(it->path);
        }
    }
    EXPECT_EQ(asked,
              (std::vector<std::string>{"/rdap/domain/late.test", "/rdap/domain/first.test"}))
        << "one lookup at a time, the one left over first";
}

// A Retry-After on 429 or 503 is waited for when it ends within the budget; a longer one leaves
// the domain for the next pass, asked once.
TEST(SlowRegistries, RetryAfterIsHonouredUpToTheBudget) {
    using namespace std::chrono_literals;
    Profile profile;
    Registries world;
    world.healthy.on("/rdap/domain/soon.test",
                     {test::Reply(503, "").header("Retry-After", "1"), world.answer(100)});
    world.healthy.on("/rdap/domain/later.test",
                     {test::Reply(429, "").header("Retry-After", "30"), world.answer(100)});
    list_hosts({"soon.test", "later.test"});
    const auto pass = world.pass(3s);

    EXPECT_EQ(pass.db["state"]["soon.test"]["domain"]["days"], 100);
    const auto soon = world.healthy.requests("/rdap/domain/soon.test");
    ASSERT_EQ(soon.size(), 2u);
    EXPECT_GE(soon[1].at - soon[0].at, 1s);

    EXPECT_EQ(pass.db["state"]["later.test"]["domain"]["error"], "registry did not answer in time");
    EXPECT_EQ(world.healthy.requests("/rdap/domain/later.test").size(), 1u);
}

// ---- the unattended run -----------------------------------------------------------------------

using Run = test::Outcome;

// Starts the built program with the test's environment, except that it gets no display and the
// session bus named here (by default one that does not exist): an alert can never reach the
// developer's own desktop or wait on a window nobody will close.
test::Running start_tidemark(const std::vector<std::string>& args,
                             const std::string& bus = "unix:path=/nonexistent/tidemark-test-bus",
                             const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + bus};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return test::start(TIDEMARK_EXE, args, {.env = env});
}

Run run_tidemark(const Profile&, const std::vector<std::string>& args,
                 const std::string& bus = "unix:path=/nonexistent/tidemark-test-bus",
                 const std::vector<std::string>& extra_env = {}) {
    return start_tidemark(args, bus, extra_env).wait();
}

TEST(Unattended, CheckAnywhereRunsOnePassOverAnEmptyList) {
    const std::vector<std::vector<std::string>> argument_lists = {
        {"--check"}, {"--verbose", "--check"}, {"--check", "extra", "-x"}};
    for (const auto& args : argument_lists) {
        SCOPED_TRACE(args.size());
        Profile profile;
        const auto run = run_tidemark(profile, args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "") << "no alert";
        EXPECT_EQ(run.err, "");
        const auto db = kit::load_json(profile.db());
        EXPECT_EQ(keys_of(db), (std::vector<std::string>{"assets", "state", "last_run"}));
    }
}

// Without --check the window needs a display; with none, or one that does not answer, the
// program says so and exits instead of being aborted by the toolkit.
TEST(Unattended, NoUsableDisplayForTheWindowIsAClearFailure) {
    // libxcb takes a DISPLAY that starts with "/" as the path of the server's socket, and this
    // one is a plain file of the test's own: no X server can answer there. A number (":77") would
    // reach whatever server of that number the machine runs, or localhost:6077.
    const test::TempDir here;
    const std::string nowhere = here.write("X0", "").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{}, "no display"},
        {{"DISPLAY=" + nowhere}, "does not answer (DISPLAY=" + nowhere + ")"},
    };
    for (const auto& [env, words] : rows) {
        SCOPED_TRACE(words);
        Profile profile;
        const auto run = run_tidemark(profile, {}, "unix:path=/nonexistent/tidemark-test-bus", env);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("cannot open the window: "));
        EXPECT_THAT(run.err, HasSubstr(words));
        EXPECT_THAT(run.err, HasSubstr("--check"));
    }
}

TEST(Unattended, DamagedFileExitsNonZeroAndIsKept) {
    for (const char* name : {"n_structure_unclosed_object.json", "n_structure_no_data.json"}) {
        SCOPED_TRACE(name);
        Profile profile;
        const auto bytes = test::corpus(std::string("json/") + name);
        profile.write_bytes(bytes);
        const auto run = run_tidemark(profile, {"--check"});
        EXPECT_NE(run.status, 0);
        EXPECT_THAT(run.err, HasSubstr(profile.db().string()));
        EXPECT_THAT(run.err, HasSubstr("line "));
        EXPECT_EQ(test::read_file(profile.db()), bytes);
    }
}

// Three loopback hosts through the real check: one fine, one ten days from its end, one that no
// trusted root vouches for. The first run records both clocks and raises two alerts as one
// desktop notification; the near clock then walks on to its 14-day line on the second run; the
// third finds every key set and says nothing.
TEST(Unattended, ChecksLoopbackHostsAndAlertsOnTheDesktop) {
    using namespace std::chrono_literals;
    test::trust_test_roots();  // inherited by the program through SSL_CERT_FILE
    const auto& pki = test::pki();
    test::CertTerms near_terms;
    near_terms.not_after = std::chrono::days(10) + 1h;
    // Long-lived, as the certificate of a CA that no client renews from: the standard ladder.
    near_terms.not_before = -std::chrono::days(200);
    const auto near = pki.intermediate.issue(near_terms);
    test::TlsServer fine_server({.chain = pki.valid_chain()});
    test::TlsServer near_server({.chain = pki.chain_of(near)});
    test::TlsServer untrusted_server({.chain = pki.chain_of(pki.untrusted)});
    const auto host = [](const test::TlsServer& s) {
        return "127.0.0.1:" + std::to_string(s.port());
    };
    const std::string fine = host(fine_server);
    const std::string soon = host(near_server);
    const std::string bad = host(untrusted_server);

    Profile profile;
    tidemark::update([&](Json& db) {
        for (const auto& h : {fine, soon, bad}) {
            db["assets"].push_back({{"host", h}, {"added", "2025-03-03"}});
        }
    });
    test::NotificationDesk desk;
    ASSERT_TRUE(desk.ready()) << "no private session bus";

    const auto first = run_tidemark(profile, {"--check"}, desk.address());
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(desk.received(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Tidemark: action needed", bad + ": TLS certificate is not trusted: unable to "
                                                    "get local issuer certificate +1 more (1 "
                                                    "notice)"}}));
    const auto db = tidemark::load();
    const auto& state = db["state"];
    EXPECT_EQ(state[fine]["ssl"]["trusted"], true);
    EXPECT_EQ(state[fine]["ssl"]["state"], "ok");
    EXPECT_EQ(state[fine]["notified"], Json::object());
    EXPECT_EQ(state[soon]["ssl"]["state"], "warning");
    EXPECT_TRUE(state[soon]["notified"].contains("ssl:30"));
    EXPECT_EQ(state[bad]["ssl"]["trusted"], false);
    for (const auto& h : {fine, soon, bad}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(state[h]["internal"], true);
        EXPECT_EQ(state[h]["domain"]["error"], "internal host");
    }

    const auto second = run_tidemark(profile, {"--check"}, desk.address());
    ASSERT_EQ(second.status, 0) << second.err;
    ASSERT_EQ(desk.received().size(), 2u);
    EXPECT_EQ(desk.received()[1], std::make_pair(std::string("Tidemark: heads up"),
                                                 soon + ": TLS certificate expires in 10 day(s)."));
    // The trust loss is critical and asks the desktop to keep it up; the notice alone does not.
    EXPECT_EQ(desk.urgencies(), (std::vector<int>{2, 1}));
    const auto keys = tidemark::load()["state"][soon]["notified"];
    EXPECT_TRUE(keys.contains("ssl:30") && keys.contains("ssl:14"));

    const auto third = run_tidemark(profile, {"--check"}, desk.address());
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(desk.received().size(), 2u) << "nothing new to say";
    EXPECT_EQ(tidemark::load()["state"][soon]["notified"], keys);
}

// No desktop at all: the toast cannot be shown and no window can open. The state is saved
// before the alert, and the failure is reported, not swallowed.
TEST(Unattended, AlertThatCannotBeShownExitsNonZeroAfterSaving) {
    test::trust_test_roots();
    test::CertTerms near_terms;
    near_terms.not_after = std::chrono::days(3) + std::chrono::hours(1);
    // Long-lived, as the certificate of a CA that no client renews from: the standard ladder.
    near_terms.not_before = -std::chrono::days(200);
    test::TlsServer server(
        {.chain = test::pki().chain_of(test::pki().intermediate.issue(near_terms))});
    const std::string h = "127.0.0.1:" + std::to_string(server.port());
    Profile profile;
    tidemark::update([&](Json& db) { db["assets"].push_back({{"host", h}}); });
    const auto run = run_tidemark(profile, {"--check"});
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr("tidemark: "));
    EXPECT_TRUE(tidemark::load()["state"][h]["notified"].contains("ssl:30"));
}

// A notification service that refuses the alert with an error: the program reads the refusal
// and says only what it says without a desktop (one line of its own, the alert's text in it),
// with no complaint of Qt's about the reply; the alert is then owed one more try.
TEST(Unattended, ANotificationRefusedWithAnErrorLeavesNoNoiseOnStandardError) {
    test::trust_test_roots();
    test::CertTerms near_terms;
    near_terms.not_after = std::chrono::days(3) + std::chrono::hours(1);
    // Long-lived, as the certificate of a CA that no client renews from: the standard ladder.
    near_terms.not_before = -std::chrono::days(200);
    test::TlsServer server(
        {.chain = test::pki().chain_of(test::pki().intermediate.issue(near_terms))});
    const std::string h = "127.0.0.1:" + std::to_string(server.port());
    Profile profile;
    tidemark::update([&](Json& db) { db["assets"].push_back({{"host", h}}); });
    test::NotificationDesk desk(test::NotificationDesk::Answer::error);
    ASSERT_TRUE(desk.ready()) << "no private session bus";
    for (const char* how : {"--check", "check"}) {
        SCOPED_TRACE(how);
        const auto run = run_tidemark(profile, {how}, desk.address());
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, ::testing::StartsWith("tidemark: Could not open the alert window"));
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.err.find("invalid type"), std::string::npos) << run.err;
    }
    EXPECT_EQ(desk.received().size(), 2u) << "asked each time, and refused";
}

// A hand-edited host that carries terminal escapes behind its path (the check cleans the path
// away, the alert names the host as written): the message on standard error is cleaned.
TEST(Unattended, TerminalEscapesFromTheFileNeverReachStandardError) {
    test::trust_test_roots();
    test::CertTerms near_terms;
    near_terms.not_after = std::chrono::days(3) + std::chrono::hours(1);
    // Long-lived, as the certificate of a CA that no client renews from: the standard ladder.
    near_terms.not_before = -std::chrono::days(200);
    test::TlsServer server(
        {.chain = test::pki().chain_of(test::pki().intermediate.issue(near_terms))});
    const std::string h = "127.0.0.1:" + std::to_string(server.port()) +
                          "/\x1b]0;owned\x07\x1b[2J\xc2\x9b"
                          "1m";
    Profile profile;
    tidemark::update([&](Json& db) { db["assets"].push_back({{"host", h}}); });
    const auto run = run_tidemark(profile, {"--check"});
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr("/?]0;owned??[2J?1m: TLS certificate"));
    for (const char c : run.err.substr(0, run.err.size() - 1)) {
        EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a control character on standard error";
    }
    EXPECT_EQ(run.err.find("\xc2\x9b"), std::string::npos);
}

// A pass lock held elsewhere: the unattended run says so on standard error, exits 0 and writes
// nothing at all.
TEST(Unattended, ACheckAlreadyRunningIsSaidAndNothingIsWritten) {
    Profile profile;
    tidemark::update([](Json& db) { db["assets"].push_back({{"host", "127.0.0.1:9"}}); });
    const std::string before = test::read_file(profile.db());
    const kit::FileLock other(fs::path(profile.db()) += ".pass");
    test::NotificationDesk desk;
    ASSERT_TRUE(desk.ready()) << "no private session bus";
    const auto run = run_tidemark(profile, {"--check"}, desk.address());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "tidemark: A check is already running.\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(test::read_file(profile.db()), before);
    EXPECT_TRUE(desk.received().empty());
}

// Two unattended runs started together over hosts due an alert: the alert is raised once.
// Each handshake waits a moment, so the runs overlap; whichever comes second either finds the
// pass lock taken or, when it starts after the first has saved, the keys set.
TEST(Unattended, TwoRunsStartedTogetherAlertOnce) {
    using namespace std::chrono_literals;
    test::trust_test_roots();
    test::CertTerms near_terms;
    near_terms.not_after = std::chrono::days(10) + 1h;
    // Long-lived, as the certificate of a CA that no client renews from: the standard ladder.
    near_terms.not_before = -std::chrono::days(200);
    const auto& pki = test::pki();
    std::vector<std::unique_ptr<test::TlsServer>> servers;
    Profile profile;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(std::make_unique<test::TlsServer>(test::TlsServerOptions{
            .chain = pki.chain_of(pki.intermediate.issue(near_terms)), .delay = 300ms}));
    }
    tidemark::update([&](Json& db) {
        for (const auto& s : servers) {
            db["assets"].push_back({{"host", "127.0.0.1:" + std::to_string(s->port())}});
        }
    });
    test::NotificationDesk desk;
    ASSERT_TRUE(desk.ready()) << "no private session bus";
    auto one = start_tidemark({"--check"}, desk.address());
    auto two = start_tidemark({"--check"}, desk.address());
    const ::Run runs[] = {one.wait(), two.wait()};
    for (const auto& run : runs) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.err, ::testing::AnyOf("", "tidemark: A check is already running.\n"));
    }
    EXPECT_EQ(desk.received(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Tidemark: heads up", "127.0.0.1:" + std::to_string(servers[0]->port()) +
                                             ": TLS certificate expires in 10 day(s). +1 more "
                                             "(1 notice)"}}));
    const Json db = tidemark::load();
    for (const auto& entry : db["assets"]) {
        EXPECT_TRUE(db["state"][entry["host"].get<std::string>()]["notified"].contains("ssl:30"));
    }
}

}  // namespace
