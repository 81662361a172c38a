// The expiry unit: levels and day counts, the reading of RDAP answers and bootstrap files, the
// lookup against a loopback registry, and one host's check.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/clock.h"
#include "kit/expiry/expiry.h"
#include "kit/expiry/registration.h"
#include "kit/settings.h"
#include "tests/support/certs.h"
#include "tests/support/env_guard.h"
#include "tests/support/https_server.h"
#include "tests/support/names.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace {

using namespace std::chrono;
using kit::Json;
namespace ex = kit::expiry;

// A fixed "now": the corpus dates are years old and must not age with the calendar.
const ex::TimePoint NOW = sys_days{2030y / January / 1};

Json corpus_json(const std::string& name) {
    return Json::parse(test::corpus(name));
}

// ---- levels and day counts -------------------------------------------------------------------

TEST(Levels, DayCountsFallIntoTheirBands) {
    const struct {
        std::optional<int> days;
        const char* word;
    } rows[] = {
        {std::nullopt, "unknown"},
        {-400, "expired"},
        {-1, "expired"},
        {0, "critical"},
        {3, "critical"},
        {4, "warning"},
        {14, "warning"},
        {15, "notice"},
        {30, "notice"},
        {31, "ok"},
        {5000, "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.days ? std::to_string(*row.days) : "none");
        EXPECT_EQ(ex::level(row.days), row.word);
    }
}

// A level is stored as its word and read back from it; a hand edit that names no level reads as
// unknown, never as a crash or as some other level.
TEST(Level, StoredWordsReadBackAndAnythingElseIsUnknown) {
    for (const ex::Level level : ex::LEVELS) {
        SCOPED_TRACE(std::string(ex::word(level)));
        EXPECT_EQ(ex::stored_level(Json(level)), level);
        EXPECT_EQ(Json(level).dump(), "\"" + std::string(ex::word(level)) + "\"");
    }
    for (const Json& edit : {Json("Critical"), Json(""), Json(" ok"), Json(1), Json(nullptr),
                             Json::array({"ok"}), Json{{"state", "ok"}}}) {
        SCOPED_TRACE(edit.dump());
        EXPECT_EQ(ex::stored_level(edit), ex::Level::unknown);
    }
    EXPECT_EQ(ex::worse(ex::Level::ok, ex::Level::unknown), ex::Level::ok);
    EXPECT_EQ(ex::worse(ex::Level::notice, ex::Level::expired), ex::Level::expired);
}

TEST(DaysUntil, CountsWholeDaysTowardsMinusInfinity) {
    const struct {
        const char* label;
        const char* value;
        std::optional<int> days;
    } rows[] = {
        {"ran out an hour ago", "2029-12-31T23:00:00Z", -1},
        {"ran out 25 hours ago", "2029-12-30T23:00:00Z", -2},
        {"runs out in 5 hours", "2030-01-01T05:00:00Z", 0},
        {"runs out in 36 hours", "2030-01-02T12:00:00Z", 1},
        {"3 days and 1 hour", "2030-01-04T01:00:00Z", 3},
        {"4 days", "2030-01-05T00:00:00Z", 4},
        {"14 days and 23 hours", "2030-01-15T23:00:00Z", 14},
        {"30 days", "2030-01-31T00:00:00Z", 30},
        {"31 days", "2030-02-01T00:00:00Z", 31},
        {"one second ago", "2029-12-31T23:59:59Z", -1},
        {"far future", "9999-12-31T23:59:59Z", 2910981},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ex::_days_until(row.value, NOW), row.days);
    }
}

TEST(DaysUntil, AcceptedVariantsNameTheSameInstantAsTheirZForm) {
    // 2030-03-01T12:00:00Z is 59 days and 12 hours after NOW.
    const char* same[] = {
        "2030-03-01T12:00:00Z",
        "2030-03-01T12:00:00+00:00",
        "2030-03-01T12:00:00+0000",
        "2030-03-01T12:00:00",
        "2030-03-01T15:00:00+03:00",
        "2030-03-01T09:30:00-02:30",
        "2030-03-01T15:00:00+03",
        "2030-03-01T12:00:00.0Z",
        "2030-03-01T12:00:00.283Z",
        "2030-03-01T12:00:00.881923Z",
        "2030-03-01T12:00:00.123456789Z",
        "2030-03-01T12:00:00.000+0000",
        "2030-03-01t12:00:00z",
        "2030-03-01 12:00:00Z",
        "2030-03-01T12:00Z",
        " 2030-03-01T12:00:00Z\n",
    };
    for (const char* value : same) {
        SCOPED_TRACE(value);
        EXPECT_EQ(ex::_days_until(value, NOW), 59);
    }
    // Just before midnight the offset decides the day.
    EXPECT_EQ(ex::_days_until("2030-01-02T23:30:00-01:00", NOW), 2);
    EXPECT_EQ(ex::_days_until("2030-01-02T00:30:00+01:00", NOW), 0);
}

TEST(DaysUntil, ADateAloneCountsToItsMidnightUtc) {
    EXPECT_EQ(ex::_days_until("2030-01-31", NOW), 30);
    EXPECT_EQ(ex::_days_until("2030-01-31", NOW + hours(1)), 29);
    EXPECT_EQ(ex::_days_until("2029-12-31", NOW), -1);
}

TEST(DaysUntil, UnreadableValuesGiveNone) {
    const Json rows[] = {
        nullptr,
        "",
        "   ",
        "garbage",
        "2030",
        "2030-01",
        "30-01-01",
        "2030/01/01",
        "2030-02-30",
        "2030-13-01",
        "2030-01-01T",
        "2030-01-01T24:00:00Z",
        "2030-01-01T12:60:00Z",
        "2030-01-01T12:00:61Z",
        "2030-01-01T12:00:00.Z",
        "2030-01-01T12:00:00+24:00",
        "2030-01-01T12:00:00+1",
        "2030-01-01T12:00:00Zjunk",
        "2030-01-01T12:00:00 UTC",
        "2030-01-01T12",
        20300101,
        true,
        Json::array({"2030-01-01"}),
        Json::object({{"date", "2030-01-01"}}),
    };
    for (const auto& value : rows) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(ex::_days_until(value, NOW), std::nullopt);
    }
}

// ---- the reading of RDAP answers ---------------------------------------------------------------

TEST(ReadRegistration, RealAnswersGiveTheTabledDetails) {
    const Json null = nullptr;
    const struct {
        const char* file;
        Json expires, registered, registrar;
        bool locked;
    } rows[] = {
        {"verisign-com_GOOGLE.COM.json", "2028-09-14T04:00:00Z", "1997-09-15T04:00:00Z",
         "MarkMonitor Inc.", true},
        {"verisign-com_THEMARQUETRY.COM.json", "2022-03-16T17:07:37Z", "2021-03-16T17:07:37Z",
         "Hosting Concepts B.V. d/b/a Registrar.eu", true},
        {"verisign-com_HHGAMES.COM.json", "2026-07-04T19:21:02Z", "2002-07-04T19:15:32Z",
         "Sea Wasp, LLC", true},
        {"norid-no_norway.no.json", null, "2017-01-24T12:09:23Z", "Domeneshop AS", false},
        {"cznic-cz_example.cz.json", "2019-08-30T12:00:00+00:00", "2004-08-30T22:55:00+00:00", null,
         false},
        {"afnic-fr_lemonde.fr.json", "2025-06-09T22:08:09Z", "2005-08-02T14:16:36Z", "NAMESHIELD",
         true},
        {"afnic-fr_afnic.fr.json", "2029-07-18T08:26:59Z", "2001-12-10T23:00:00Z",
         "Registry Operations", false},
        {"centralnic-xyz_nic.xyz.json", "2024-09-11T23:59:59.0Z", "2013-09-11T11:58:06.0Z",
         "CentralNic Ltd", true},
        {"flexireg-moscow_home.moscow.json", "2024-10-19T19:28:12Z", "2021-10-19T19:28:12Z",
         "Limited Liability Company \"Registrar of domain names REG.RU\"", true},
        {"click_microsoft.click.json", "2024-11-12T19:15:55.283Z", "2014-11-12T19:15:55.283Z",
         "MarkMonitor Inc.", true},
        {"zdns-top_bitcoin.top.json", "2021-11-17T16:00:29.0Z", "2014-11-17T16:00:29.0Z",
         "\xe6\x88\x90\xe9\x83\xbd\xe8\xa5\xbf\xe7\xbb\xb4\xe6\x95\xb0\xe7\xa0\x81\xe7\xa7\x91"
         "\xe6\x8a\x80\xe6\x9c\x89\xe9\x99\x90\xe5\x85\xac\xe5\x8f\xb8",
         false},
        {"nic-tube_you.tube.json", "2022-04-16T23:59:59Z", "2016-04-17T11:31:13Z",
         "MarkMonitor, Inc.", true},
        {"registrar-markmonitor_google.com.json", "2028-09-13T07:00:00.000+0000",
         "1997-09-15T07:00:00.000+0000", null, true},
        {"registrar-namecheap_bitcoin.org.json", "2029-08-18T13:19:55", "2008-08-18T13:19:55",
         "NAMECHEAP INC", true},
        {"registrar-comlaude_amazon.cyou.json", "2021-05-14T00:00:00Z", "2020-05-14T00:00:00Z",
         "NOM-IQ Ltd dba Com Laude", false},
        {"quirk-rdapserver-vcard-params-as-strings.json", "2024-07-05T00:00:00",
         "2023-07-05T00:00:00", null, false},
        {"quirk-vcardArray-object.json", "2024-07-05T00:00:00", "2023-07-05T00:00:00", null, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const Json answer = corpus_json(std::string("rdap/domain/") + row.file);
        const Json details = ex::detail::read_registration(answer);
        EXPECT_EQ(details["expires"], row.expires);
        EXPECT_EQ(details["registered"], row.registered);
        EXPECT_EQ(details["registrar"], row.registrar);
        EXPECT_EQ(details["locked"], row.locked);
        EXPECT_EQ(details["status"], answer.value("status", Json::array()));
        // Every registry date in the corpus is one the day count can read.
        if (row.expires.is_string()) {
            EXPECT_TRUE(ex::_days_until(row.expires, NOW).has_value());
        }
    }
}

TEST(ReadRegistration, DetailsHaveTheirFieldsInOrder) {
    const Json details = ex::detail::read_registration(Json::object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : details.items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"expires", "registered", "registrar", "locked", "status"}));
    EXPECT_EQ(details, Json::parse(R"({"expires": null, "registered": null, "registrar": null,
                                       "locked": false, "status": []})"));
}

// A registrar entity with the given vCard rows.
Json registrar(const Json& rows, const Json& roles = Json::array({"registrar"})) {
    return Json{{"roles", roles}, {"vcardArray", Json::array({"vcard", rows})}};
}

TEST(ReadRegistration, ShapeTrapsKeepWhatCanBeRead) {
    const Json fn_a = Json::array({Json::array({"version", {}, "text", "4.0"}),
                                   Json::array({"fn", {}, "text", "Registrar A"})});
    const Json fn_b = Json::array({Json::array({"fn", {}, "text", "Registrar B"})});
    const Json no_fn = Json::array({Json::array({"org", {}, "text", "Org only"})});
    const struct {
        const char* label;
        Json answer;
        Json expires;
        Json registrar;
    } rows[] = {
        {"events not a list", {{"events", {{"eventAction", "expiration"}}}}, nullptr, nullptr},
        {"event not an object",
         {{"events",
           Json::array({"expiration", 7, nullptr,
                        Json{{"eventAction", "expiration"}, {"eventDate", "2031-01-01"}}})}},
         "2031-01-01",
         nullptr},
        {"later expiration wins",
         {{"events",
           Json::array({Json{{"eventAction", "expiration"}, {"eventDate", "2031-01-01"}},
                        Json{{"eventAction", "expiration"}, {"eventDate", "2032-01-01"}}})}},
         "2032-01-01",
         nullptr},
        {"a later dateless event clears the date",
         {{"events", Json::array({Json{{"eventAction", "expiration"}, {"eventDate", "2031-01-01"}},
                                  Json{{"eventAction", "expiration"}}})}},
         nullptr,
         nullptr},
        {"date that is not text",
         {{"events",
           Json::array({Json{{"eventAction", "expiration"}, {"eventDate", {{"y", 1}}}}})}},
         nullptr,
         nullptr},
        {"action that is not text",
         {{"events", Json::array({Json{{"eventAction", 5}, {"eventDate", "2031-01-01"}}})}},
         nullptr,
         nullptr},
        {"entities an object", {{"entities", registrar(fn_a)}}, nullptr, nullptr},
        {"entity not an object", {{"entities", Json::array({"registrar", 1})}}, nullptr, nullptr},
        {"vcardArray an object",
         {{"entities",
           Json::array({Json{{"roles", {"registrar"}}, {"vcardArray", Json::object()}}})}},
         nullptr,
         nullptr},
        {"vcardArray with one element",
         {{"entities", Json::array({Json{{"roles", {"registrar"}}, {"vcardArray", {"vcard"}}}})}},
         nullptr,
         nullptr},
        {"flat vcardArray",
         {{"entities",
           Json::array({Json{{"roles", {"registrar"}},
                             {"vcardArray", Json::array({"fn", {}, "text", "Flat"})}}})}},
         nullptr,
         nullptr},
        {"fn row shorter than 4, then a good one",
         {{"entities",
           Json::array({registrar(Json::array(
               {Json::array({"fn", {}, "text"}), Json::array({"fn", {}, "text", "Good"})}))})}},
         nullptr,
         "Good"},
        {"fn that is not text",
         {{"entities",
           Json::array({registrar(Json::array({Json::array({"fn", {}, "text", 42})}))})}},
         nullptr,
         nullptr},
        {"role spelled Registrar",
         {{"entities", Json::array({registrar(fn_a, {"Registrar"})})}},
         nullptr,
         nullptr},
        {"roles not a list",
         {{"entities", Json::array({registrar(fn_a, "registrar")})}},
         nullptr,
         nullptr},
        {"two named registrars: the last",
         {{"entities", Json::array({registrar(fn_a), registrar(fn_b)})}},
         nullptr,
         "Registrar B"},
        {"a nameless registrar keeps the earlier",
         {{"entities", Json::array({registrar(fn_a), registrar(no_fn)})}},
         nullptr,
         "Registrar A"},
        {"other roles ignored",
         {{"entities", Json::array({registrar(fn_a), registrar(fn_b, {"registrant"})})}},
         nullptr,
         "Registrar A"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Json details = ex::detail::read_registration(row.answer);
        EXPECT_EQ(details["expires"], row.expires);
        EXPECT_EQ(details["registrar"], row.registrar);
    }
}

TEST(ReadRegistration, AnyTransferProhibitedStatusLocks) {
    const struct {
        Json status;
        bool locked;
    } rows[] = {
        {Json::array({"client transfer prohibited"}), true},
        {Json::array({"server transfer prohibited"}), true},
        {Json::array({"active", "Client Transfer Prohibited"}), true},
        {Json::array({"client delete prohibited"}), false},
        {Json::array({"client delete prohibited", 7, nullptr}), false},
        // EPP's spellings (RFC 5731), which some registries publish unchanged.
        {Json::array({"clientTransferProhibited"}), true},
        {Json::array({"ok", "serverTransferProhibited"}), true},
        {Json::array({"clientDeleteProhibited", "clientUpdateProhibited"}), false},
        {Json::array(), false},
        {"client transfer prohibited", false},  // not a list: no statuses
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status.dump());
        const Json details = ex::detail::read_registration({{"status", row.status}});
        EXPECT_EQ(details["locked"], row.locked);
    }
}

TEST(ReadRegistration, TheRegistrarsDateStandsInOnlyWhereTheRegistryGivesNone) {
    const auto event = [](const char* action, const Json& date) {
        Json e{{"eventAction", action}};
        if (!date.is_null()) {
            e["eventDate"] = date;
        }
        return e;
    };
    const struct {
        const char* label;
        Json events;
        Json expires;
    } rows[] = {
        {"both: the registry's",
         {event("registrar expiration", "2031-05-01T00:00:00Z"),
          event("expiration", "2030-05-01T00:00:00Z")},
         "2030-05-01T00:00:00Z"},
        {"the registrar's alone",
         {event("registration", "2020-05-01T00:00:00Z"),
          event("registrar expiration", "2031-05-01T00:00:00Z")},
         "2031-05-01T00:00:00Z"},
        {"the registry's without a date",
         {event("expiration", nullptr), event("registrar expiration", "2031-05-01")},
         "2031-05-01"},
        {"neither", {event("registration", "2020-05-01T00:00:00Z")}, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ex::detail::read_registration({{"events", row.events}})["expires"], row.expires);
    }
    // A real answer that names both keeps the registry's date.
    Json real = corpus_json("rdap/domain/verisign-com_GOOGLE.COM.json");
    real["events"].push_back(event("registrar expiration", "2029-01-01T00:00:00Z"));
    EXPECT_EQ(ex::detail::read_registration(real)["expires"], "2028-09-14T04:00:00Z");
}

TEST(ReadRegistration, StatusKeysMatchEverySpelling) {
    for (const char* spelling : {"client hold", "clientHold", "CLIENT_HOLD", "Client Hold"}) {
        EXPECT_EQ(ex::status_key(spelling), "clienthold") << spelling;
    }
    EXPECT_EQ(ex::detail::rdap_error(corpus_json("rdap/domain/verisign-com_GOOGLE.COM.json")),
              std::nullopt);
    EXPECT_EQ(ex::detail::rdap_error(Json::object()), std::nullopt);
}

// ---- bootstrap files and query URLs ------------------------------------------------------------

TEST(Bootstrap, RealFilesMapEveryTldToItsFirstUrl) {
    const auto old =
        ex::detail::parse_bootstrap(corpus_json("rdap/bootstrap/iana-dns_2024-02-07.json"));
    EXPECT_EQ(old.size(), 1165u);
    EXPECT_EQ(old.at("com"), "https://rdap.verisign.com/com/v1/");
    EXPECT_EQ(old.at("no"), "https://rdap.norid.no/");
    EXPECT_EQ(old.at("uz"), "http://cctld.uz:9000/");  // kept; the https rule refuses it later
    EXPECT_FALSE(old.contains("us"));

    const auto escaped = ex::detail::parse_bootstrap(
        corpus_json("rdap/bootstrap/iana-dns_2026-01-30_escaped-slashes.json"));
    EXPECT_EQ(escaped.size(), 1195u);
    EXPECT_EQ(escaped.at("com"), "https://rdap.verisign.com/com/v1/");
    EXPECT_EQ(escaped.at("gov"), "https://rdap.nic.gov/rdap/");
    EXPECT_EQ(escaped.at("kg"), "http://rdap.cctld.kg/");
}

TEST(Bootstrap, DamagedFilesKeepTheGoodEntries) {
    const auto bad_services =
        ex::detail::parse_bootstrap(corpus_json("rdap/bootstrap/openrdap-bad-services.json"));
    EXPECT_EQ(bad_services, (std::map<std::string, std::string>{{"ar", "https://rdap.nic.ar"},
                                                                {"br", "https://rdap.registro.br/"},
                                                                {"cz", "https://rdap.nic.cz"}}));
    const auto bad_url =
        ex::detail::parse_bootstrap(corpus_json("rdap/bootstrap/openrdap-bad-url.json"));
    EXPECT_EQ(bad_url.at("example"), "http://example.org/%%");
    EXPECT_EQ(bad_url.at("br"), "https://rdap.registro.br/");
    // The root entry "" names no TLD; multi-label entries are kept but never asked for.
    const auto complex =
        ex::detail::parse_bootstrap(corpus_json("rdap/bootstrap/openrdap-complex.json"));
    EXPECT_FALSE(complex.contains(""));
    EXPECT_EQ(complex.at("com"), "https://example.com");
}

TEST(Bootstrap, WrongShapesAndEditsFollowTheRules) {
    const struct {
        const char* label;
        const char* file;
        std::map<std::string, std::string> map;
    } rows[] = {
        {"not an object", R"([["com"], ["https://a/"]])", {}},
        {"services not a list", R"({"services": {"com": "https://a/"}})", {}},
        {"no services", R"({"version": "1.0"})", {}},
        {"entry not a pair", R"({"services": [["com"], [], [[], []], "x", 5]})", {}},
        {"empty URL list", R"({"services": [[["com"], []]]})", {}},
        {"URL not text", R"({"services": [[["com"], [7, "https://b/"]]]})", {}},
        {"TLD not text",
         R"({"services": [[[7, "net"], ["https://a/"]]]})",
         {{"net", "https://a/"}}},
        {"upper-case TLD",
         R"({"services": [[["COM", "Net"], ["https://a/"]]]})",
         {{"com", "https://a/"}, {"net", "https://a/"}}},
        {"TLD twice: the later entry wins",
         R"({"services": [[["com"], ["https://a/"]], [["com"], ["https://b/", "https://c/"]]]})",
         {{"com", "https://b/"}}},
        {"http first URL kept as given",
         R"({"services": [[["com"], ["http://a/", "https://b/"]]]})",
         {{"com", "http://a/"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ex::detail::parse_bootstrap(Json::parse(row.file)), row.map);
    }
}

TEST(QueryUrl, TrailingSlashesAndEncoding) {
    EXPECT_EQ(ex::detail::query_url("https://rdap.example/v1/", "example.com"),
              "https://rdap.example/v1/domain/example.com");
    EXPECT_EQ(ex::detail::query_url("https://rdap.example/v1", "example.com"),
              "https://rdap.example/v1/domain/example.com");
    EXPECT_EQ(ex::detail::query_url("https://rdap.example//", "Ex_a~m-p.le"),
              "https://rdap.example/domain/Ex_a~m-p.le");
    EXPECT_EQ(ex::detail::query_url("https://r/", "a b?#%\xc3\xa4.de"),
              "https://r/domain/a%20b%3F%23%25%C3%A4.de");
}

// ---- the base domain ---------------------------------------------------------------------------

TEST(BaseDomain, RegistrableDomainUnderTheIcannSuffixes) {
    const struct {
        const char* name;
        const char* base;
    } rows[] = {
        {"example.com", "example.com"},
        {"shop.example.com", "example.com"},
        {"a.b.c", "b.c"},  // unknown TLD: a one-label suffix
        {"com", "com"},
        {"a.b.co.uk", "b.co.uk"},
        {"shop.example.co.uk", "example.co.uk"},
        {"co.uk", "co.uk"},  // a suffix itself: the two-label rule
        {"x.y.co.uk", "y.co.uk"},
        {"a.b.github.io", "github.io"},                // private section left out
        {"a.b.city.kawasaki.jp", "city.kawasaki.jp"},  // exception to a wildcard
        {"a.b.x.kawasaki.jp", "b.x.kawasaki.jp"},      // wildcard
        {"8.8.4.4", "4.4"},                            // an address literal: last two numbers
        {"www.example.xn--p1ai", "example.xn--p1ai"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ex::detail::base_domain(row.name), row.base);
    }
    // Longer than any DNS name (a hand-edited list): the two-label rule, at once.
    std::string huge;
    for (int i = 0; i < 50000; ++i) {
        huge += "a.";
    }
    EXPECT_EQ(ex::detail::base_domain(huge + "co.uk"), "co.uk");
}

// ---- the lookup against a loopback registry ----------------------------------------------------

// A loopback port that refuses every connection: bound, never listening, held until the end.
class Refusing {
  public:
    Refusing() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        auto* any = reinterpret_cast<sockaddr*>(&at);
        if (fd_ < 0 || ::bind(fd_, any, size) != 0 || ::getsockname(fd_, any, &size) != 0) {
            throw std::runtime_error("cannot bind a loopback port");
        }
        port_ = ntohs(at.sin_port);
    }
    ~Refusing() { ::close(fd_); }
    Refusing(const Refusing&) = delete;
    Refusing& operator=(const Refusing&) = delete;

    std::string port() const { return std::to_string(port_); }
    std::string url() const { return "https://127.0.0.1:" + port() + "/dns.json"; }

  private:
    int fd_;
    int port_ = 0;
};

// A registry and IANA on one loopback server: the bootstrap file sends "test", "com" and "co.uk"
// to /rdap/ and "plain" to an http address.
class Rdap : public ::testing::Test {
  protected:
    void SetUp() override {
        ex::detail::reset_bootstrap();
        settings.bootstrap = server.url("/dns.json");
        settings.extra = {{"us", server.url("/us/")}};
        settings.ca_file = test::trust_test_roots().string();
        settings.timeout = milliseconds(500);
        settings.deadline = seconds(2);
        settings.retry_pause = milliseconds(20);
        settings.clock = [this] { return now; };
        // A TLD without RDAP is asked of WHOIS: IANA's stand-in is a loopback port that refuses.
        settings.resolve = test::names;
        settings.whois.iana_server = "localhost";
        settings.whois.port = std::stoi(no_whois.port());
        serve_bootstrap({{{"test", "com", "uk"}, {server.url("/rdap/")}},
                         {{"plain"}, {"http://127.0.0.1:9/"}}});
    }
    void TearDown() override { ex::detail::reset_bootstrap(); }

    void serve_bootstrap(const Json& services) {
        server.on("/dns.json",
                  test::Reply(200, Json{{"services", services}}.dump(), "application/json"));
    }
    static test::Reply answer(
        std::string body = test::corpus("rdap/domain/verisign-com_GOOGLE.COM.json")) {
        return test::Reply(200, std::move(body));
    }
    std::size_t registry_requests() const {
        return server.requests().size() - server.requests("/dns.json").size();
    }

    test::HttpsServer server;
    Refusing no_whois;
    ex::RdapSettings settings;
    ex::TimePoint now = NOW;
};

TEST_F(Rdap, AnAnswerGivesItsDetailsWithTheRequiredHeaders) {
    server.on("/rdap/domain/example.test", answer());
    const auto details = ex::registration("example.test", settings);
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ((*details)["expires"], "2028-09-14T04:00:00Z");
    EXPECT_EQ((*details)["registrar"], "MarkMonitor Inc.");
    EXPECT_EQ((*details)["locked"], true);

    const auto log = server.requests("/rdap/domain/example.test");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].headers.at("accept"), "application/rdap+json, application/json");
    EXPECT_EQ(log[0].headers.at("user-agent"),
              std::string("Norvane-Tidemark/1.0 (+") + kit::settings::SITE + ")");
}

TEST_F(Rdap, NotFoundIsNoRecordAfterTwoRequestsTheRealPauseApart) {
    settings.retry_pause = milliseconds(1200);
    EXPECT_EQ(ex::registration("missing.test", settings), Json({{"found", false}}));
    const auto log = server.requests("/rdap/domain/missing.test");
    ASSERT_EQ(log.size(), 2u);
    const auto gap = duration_cast<milliseconds>(log[1].at - log[0].at);
    EXPECT_GE(gap.count(), 1200);
    EXPECT_LT(gap.count(), 2500);
}

// Only a registry that says 404 to the query and to its repeat has no record: one 404 beside
// another failure is a registry that stumbled, and an answer after a 404 is an answer.
TEST_F(Rdap, NoRecordTakesTwoNotFounds) {
    const auto gone = test::Reply(404, R"({"errorCode": 404, "title": "Not Found"})");
    const struct {
        const char* label;
        std::vector<test::Reply> replies;
        std::optional<Json> outcome;
    } rows[] = {
        {"404 empty body, twice", {test::Reply(404)}, Json({{"found", false}})},
        {"404 string errorCode, twice",
         {test::Reply(404, R"({"errorCode": "404"})")},
         Json({{"found", false}})},
        {"a redirect to a 404, twice",
         {test::Reply(302).header("Location", "/rdap/nowhere")},
         Json({{"found", false}})},
        {"404, then 503", {gone, test::Reply(503)}, std::nullopt},
        {"503, then 404", {test::Reply(503), gone}, std::nullopt},
        {"404, then 410", {gone, test::Reply(410)}, std::nullopt},
        {"404, then an answer", {gone, answer()}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string path =
            std::string("/rdap/domain/") + std::to_string(&row - rows) + ".test";
        server.on(path, row.replies);
        const auto got = ex::registration(path.substr(13), settings);
        if (std::string_view(row.label).ends_with("an answer")) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ((*got)["registrar"], "MarkMonitor Inc.");
        } else {
            EXPECT_EQ(got, row.outcome);
        }
        EXPECT_EQ(server.requests(path).size(), 2u);
    }
}

TEST_F(Rdap, RefusalsAndBadBodiesAreNoAnswer) {
    const std::string deep = test::corpus("json/n_structure_100000_opening_arrays.json");
    const std::string nested = std::string(150, '[') + std::string(150, ']');
    const struct {
        const char* label;
        test::Reply reply;
    } rows[] = {
        {"429 with Retry-After", test::Reply(429, "{}").header("Retry-After", "1")},
        {"429 without Retry-After", test::Reply(429, "{}")},
        {"500", test::Reply(500, "{}")},
        {"503 with HTML", test::Reply(503, "<html>busy</html>", "text/html")},
        {"200 HTML", test::Reply(200, test::corpus("rdap/error/html-404-page.html"), "text/html")},
        {"200 empty", test::Reply(200, "")},
        {"200 null", test::Reply(200, "null")},
        {"200 cut JSON",
         test::Reply(200, test::corpus("rdap/error/truncated-json-then-html.json"))},
        {"200 array", test::Reply(200, R"([{"objectClassName": "domain"}])")},
        {"200 string", test::Reply(200, R"("domain")")},
        {"200 deep nesting", test::Reply(200, deep)},
        {"200 nesting past the limit", test::Reply(200, nested)},
        {"200 invalid UTF-8", test::Reply(200, "{\"ldhName\": \"bad\xff\xfe\"}")},
        {"200 of 400001 bytes", test::Reply(200, test::json_of_size(400001))},
        {"302 without Location", test::Reply(302, "{}")},
        {"302 with empty Location", test::Reply(302, "{}").header("Location", "")},
        {"301 to http", test::Reply(301).header("Location", "http://127.0.0.1:9/x")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string path =
            std::string("/rdap/domain/") + std::to_string(&row - rows) + ".test";
        server.on(path, row.reply);
        EXPECT_EQ(ex::registration(path.substr(13), settings), std::nullopt);
        EXPECT_EQ(server.requests(path).size(), 2u);
    }
}

TEST_F(Rdap, GoodBodiesAreAnswers) {
    const struct {
        const char* label;
        std::vector<test::Reply> replies;
        std::size_t requests;
    } rows[] = {
        {"400000 bytes", {test::Reply(200, test::json_of_size(400000))}, 1},
        {"application/json", {test::Reply(200, "{}", "application/json")}, 1},
        {"no content type", {test::Reply(200, "{}", "")}, 1},
        {"UTF-8 BOM", {test::Reply(200, "\xef\xbb\xbf{}")}, 1},
        {"the repeat answers", {test::Reply(503), test::Reply(200, "{}")}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string path =
            std::string("/rdap/domain/") + std::to_string(&row - rows) + ".test";
        server.on(path, row.replies);
        const auto details = ex::registration(path.substr(13), settings);
        ASSERT_TRUE(details.has_value());
        EXPECT_EQ((*details)["expires"], nullptr);
        EXPECT_EQ((*details)["locked"], false);
        EXPECT_EQ(server.requests(path).size(), row.requests);
    }
}

TEST_F(Rdap, AnErrorObjectInASuccessAnswerSaysWhatTheRegistrySaid) {
    const std::string long_title(300, 'x');
    const struct {
        const char* label;
        std::string body;
        std::string error;
    } rows[] = {
        {"real RIPE error object", test::corpus("rdap/error/ripe-501-not-implemented.json"),
         "501 Not Implemented"},
        {"description only", R"({"errorCode": 404, "description": ["Domain", "not found."]})",
         "Domain not found."},
        {"description as text", R"({"errorCode": 404, "description": "No such domain"})",
         "No such domain"},
        {"empty title, code as text", R"({"errorCode": "429", "title": ""})", "error 429"},
        {"bare code", R"({"errorCode": 500})", "error 500"},
        {"control characters", "{\"errorCode\": 400, \"title\": \"Bad\\nRequest\\u001b[2J\"}",
         "Bad Request [2J"},
        {"long title", R"({"errorCode": 400, "title": ")" + long_title + R"("})",
         std::string(200, 'x') + "..."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string path =
            std::string("/rdap/domain/") + std::to_string(&row - rows) + ".test";
        server.on(path, test::Reply(200, row.body));
        EXPECT_EQ(ex::registration(path.substr(13), settings),
                  Json({{"error", "registry answered with an error: " + row.error}}));
        EXPECT_EQ(server.requests(path).size(), 1u) << "an answer: not asked again";
    }
    // A domain object that also carries an error code is read as a domain.
    server.on("/rdap/domain/both.test",
              test::Reply(200, R"({"objectClassName": "domain", "errorCode": 200})"));
    EXPECT_EQ((*ex::registration("both.test", settings))["locked"], false);
}

TEST_F(Rdap, RedirectsAreFollowedByHandUpToThreeHops) {
    const auto hop = [](int status, const std::string& to) {
        return test::Reply(status).header("Location", to);
    };
    server.on("/a/1", hop(301, "/a/2"));
    server.on("/a/2", hop(303, "3"));  // relative to /a/2
    server.on("/a/3", hop(307, server.url("/a/4")));
    server.on("/a/4", answer());
    server.on("/b/0", hop(308, "/a/1"));  // four hops before the answer
    server.on("/loop", hop(302, "/loop"));
    server.on("/to-http", hop(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/a/4"));

    EXPECT_TRUE(ex::_get_json(server.url("/a/1"), 0, settings).has_value());
    EXPECT_EQ(server.requests("/a/4").size(), 1u);

    EXPECT_EQ(ex::_get_json(server.url("/b/0"), 0, settings), std::nullopt);
    EXPECT_EQ(server.requests("/a/4").size(), 1u);  // the fourth hop is never asked

    EXPECT_EQ(ex::_get_json(server.url("/loop"), 0, settings), std::nullopt);
    EXPECT_EQ(server.requests("/loop").size(), 4u);  // the first URL and three hops

    EXPECT_EQ(ex::_get_json(server.url("/to-http"), 0, settings), std::nullopt);
    EXPECT_EQ(server.requests("/a/4").size(), 1u);

    // Nothing is sent for a URL that is not https, or past the depth.
    EXPECT_EQ(
        ex::_get_json("http://127.0.0.1:" + std::to_string(server.port()) + "/a/4", 0, settings),
        std::nullopt);
    EXPECT_EQ(
        ex::_get_json("HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/a/4", 0, settings),
        std::nullopt);
    EXPECT_EQ(ex::_get_json(server.url("/a/4"), 4, settings), std::nullopt);
    EXPECT_EQ(server.requests("/a/4").size(), 1u);
}

// The registry here is on loopback; it stands in for a public one by the internal test, which
// takes 127.0.0.1 for public, and the stand-in resolver names where each redirect leads.
TEST_F(Rdap, APublicRegistryIsNotFollowedToAnInternalAddress) {
    const std::string port = std::to_string(server.port());
    std::string resolved_to;
    settings.internal = [](std::string_view address) {
        return address == "127.0.0.1" ? std::optional<bool>(false)
                                      : kit::net::is_internal_address(address);
    };
    settings.resolve = [&](std::string_view name) -> kit::net::Resolution {
        if (name == "private.test") {
            return {{"10.11.12.13"}, ""};
        }
        if (name == "mixed.test") {
            return {{"127.0.0.1", "fe80::1"}, ""};
        }
        if (name == "localhost") {
            return {{resolved_to}, ""};
        }
        return {{}, "Name or service not known"};
    };
    server.on("/a/4", answer());
    const struct {
        const char* label;
        std::string to;
        const char* local;  // what "localhost" resolves to
        bool followed;
    } rows[] = {
        {"a private literal", "https://10.11.12.13/a/4", "", false},
        {"a loopback IPv6 literal", "https://[::1]:" + port + "/a/4", "", false},
        {"a name with a private address", "https://private.test:" + port + "/a/4", "", false},
        {"a name with one link-local address", "https://mixed.test:" + port + "/a/4", "", false},
        {"a name that does not resolve", "https://nowhere.test:" + port + "/a/4", "", false},
        {"a public name", "https://localhost:" + port + "/a/4", "127.0.0.1", true},
        // Pinned to the address that was judged, not to one curl would find itself.
        {"a public name, pinned", "https://LocalHost:" + port + "/a/4", "127.0.0.2", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        resolved_to = row.local;
        server.on("/rdap/domain/moved.test", test::Reply(302).header("Location", row.to));
        const auto before = server.requests("/a/4").size();
        const auto got = ex::registration("moved.test", settings);
        EXPECT_EQ(server.requests("/a/4").size(), before + (row.followed ? 1 : 0));
        if (row.followed) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ((*got)["registrar"], "MarkMonitor Inc.");
        }
    }

    // The refusal is what the registration clock says, after one request.
    server.on("/rdap/domain/moved.test",
              test::Reply(302).header("Location", "https://private.test/x"));
    const auto before = server.requests("/rdap/domain/moved.test").size();
    EXPECT_EQ(ex::registration("moved.test", settings),
              Json({{"error", "registry redirected to an internal address"}}));
    EXPECT_EQ(server.requests("/rdap/domain/moved.test").size(), before + 1);

    // A registry that is itself internal (a mirror, this loopback world) is followed anywhere.
    settings.internal = [](std::string_view address) {
        return kit::net::is_internal_address(address);
    };
    server.on("/rdap/domain/moved.test",
              test::Reply(302).header("Location", "https://127.0.0.1:" + port + "/a/4"));
    EXPECT_TRUE(ex::registration("moved.test", settings).has_value());
}

TEST_F(Rdap, SlowRegistriesEndWithinTheTimeOuts) {
    const struct {
        const char* label;
        test::Reply reply;
    } rows[] = {
        {"silent before the headers", test::Reply(200, "{}").after(seconds(30))},
        {"idle after the headers", test::Reply(200, "").stalling()},
        {"stalls mid-body", test::Reply(200, R"({"objectClassName": ")").stalling()},
        {"a byte at a time, without end", test::Reply(200).trickling(milliseconds(50))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string path = std::string("/slow/") + std::to_string(&row - rows);
        server.on(path, row.reply);
        const auto start = steady_clock::now();
        EXPECT_EQ(ex::_get_json(server.url(path), 0, settings), std::nullopt);
        EXPECT_LT(steady_clock::now() - start, settings.deadline + seconds(2));
    }
}

TEST_F(Rdap, ARegistryThatFailsVerificationIsNoAnswer) {
    const auto& p = test::pki();
    for (const auto* leaf : {&p.self_signed, &p.other_name, &p.expired, &p.untrusted}) {
        test::HttpsServer bad(p.chain_of(*leaf));
        bad.on("/x", answer());
        EXPECT_EQ(ex::_get_json(bad.url("/x"), 0, settings), std::nullopt);
    }
}

TEST_F(Rdap, ATldWithoutServiceIsUnsupportedWithoutAskingAnyRegistry) {
    EXPECT_EQ(ex::registration("example.nowhere", settings), Json({{"unsupported", true}}));
    EXPECT_EQ(ex::registration("8.8", settings), Json({{"unsupported", true}}));
    EXPECT_EQ(registry_requests(), 0u);
    // A service that is not https is known, but never answers.
    EXPECT_EQ(ex::registration("example.plain", settings), std::nullopt);
    EXPECT_EQ(registry_requests(), 0u);
}

TEST_F(Rdap, TheBootstrapFileIsFetchedOnceADay) {
    server.on("/rdap/domain/a.test", answer());
    server.on("/rdap/domain/b.com", answer());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ex::registration("a.test", settings).has_value());
        EXPECT_TRUE(ex::registration("b.com", settings).has_value());
    }
    now += hours(24);  // exactly a day: still fresh
    EXPECT_TRUE(ex::registration("a.test", settings).has_value());
    EXPECT_EQ(server.requests("/dns.json").size(), 1u);
    now += seconds(1);
    EXPECT_TRUE(ex::registration("a.test", settings).has_value());
    EXPECT_EQ(server.requests("/dns.json").size(), 2u);
    now -= hours(2);  // the clock was set back
    EXPECT_TRUE(ex::registration("a.test", settings).has_value());
    EXPECT_EQ(server.requests("/dns.json").size(), 3u);
}

// A bootstrap file that cannot be had says so for a TLD no built-in service serves, and is not
// remembered: the next lookup asks again, and a file that reads again is served at once.
TEST_F(Rdap, ABootstrapThatCannotBeFetchedIsSaidAndAskedForAgain) {
    server.on("/us/domain/example.us", answer());
    server.on("/rdap/domain/example.com", answer());
    const Refusing refusing;
    test::TlsServer resetting({.conduct = {test::Conduct::reset}});
    server.on("/moved", test::Reply(301).header("Location", "/moved"));
    server.on("/to-http", test::Reply(302).header("Location", "http://127.0.0.1:9/dns.json"));
    const struct {
        const char* label;
        std::string url;
        test::Reply reply;   // what /dns.json answers, when the URL is that
        std::string reason;  // exactly, or empty: curl's text, which names the port
        std::string port;
    } rows[] = {
        {"connection refused", refusing.url(), test::Reply(200), "", refusing.port()},
        {"connection reset", "https://127.0.0.1:" + std::to_string(resetting.port()) + "/dns.json",
         test::Reply(200), "", ""},
        {"503", server.url("/dns.json"), test::Reply(503, "busy"), "HTTP 503", ""},
        {"404", server.url("/dns.json"), test::Reply(404), "HTTP 404", ""},
        {"HTML", server.url("/dns.json"),
         test::Reply(200, test::corpus("rdap/error/html-404-page.html"), "text/html"),
         "the answer is not JSON", ""},
        {"cut", server.url("/dns.json"), test::Reply(200, test::json_of_size(400001)),
         "the answer is larger than 400000 bytes", ""},
        {"no services", server.url("/dns.json"), test::Reply(200, "{}"),
         "the answer lists no services", ""},
        {"services not a list", server.url("/dns.json"), test::Reply(200, R"({"services": 1})"),
         "the answer lists no services", ""},
        {"a redirect loop", server.url("/moved"), test::Reply(200), "more than 3 redirects", ""},
        {"a redirect to http", server.url("/to-http"), test::Reply(200), "not an https address",
         ""},
        {"not https", "http://127.0.0.1:9/dns.json", test::Reply(200), "not an https address", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ex::detail::reset_bootstrap();
        settings.bootstrap = row.url;
        server.on("/dns.json", row.reply);
        const auto got = ex::registration("example.com", settings);
        ASSERT_TRUE(got.has_value());
        const std::string said = got->value("error", "");
        EXPECT_EQ(*got, Json({{"error", said}}));
        const std::string lead = "the registry list could not be fetched: ";
        ASSERT_TRUE(said.starts_with(lead)) << said;
        const auto reason = said.substr(lead.size());
        if (!row.reason.empty()) {
            EXPECT_EQ(reason, row.reason);
        } else {
            EXPECT_FALSE(reason.empty());
            EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
            EXPECT_NE(reason.find(row.port), std::string::npos) << reason;
        }
        // The built-in extra services still serve.
        EXPECT_TRUE(ex::registration("example.us", settings).has_value());
        EXPECT_EQ(ex::_rdap_base("com", settings), std::nullopt);
    }
    EXPECT_TRUE(server.requests("/rdap/domain/example.com").empty());
    EXPECT_EQ(resetting.connections(), 3) << "asked by each lookup: nothing is kept";

    settings.bootstrap = server.url("/dns.json");
    server.on("/dns.json", test::Reply(503));
    const auto before = server.requests("/dns.json").size();
    EXPECT_EQ(ex::registration("example.com", settings)->value("error", ""),
              "the registry list could not be fetched: HTTP 503");
    now += minutes(1);
    serve_bootstrap({{{"com"}, {server.url("/rdap/")}}});
    EXPECT_TRUE(ex::registration("example.com", settings)->contains("registrar"));
    EXPECT_TRUE(ex::registration("example.com", settings)->contains("registrar"));
    EXPECT_EQ(server.requests("/dns.json").size(), before + 2) << "a good file is kept again";
}

// A pass reads the bootstrap file once, even when it cannot be had: every domain of the pass
// that needs it gets the same words, the extra services still answer, and the next pass asks
// again.
TEST_F(Rdap, APassAsksForAFailedBootstrapOnce) {
    server.on("/us/domain/example.us", answer());
    const Refusing refusing;
    test::TlsServer resetting({.conduct = {test::Conduct::reset}});
    server.on("/dns.json", test::Reply(503).after(milliseconds(100)));
    const struct {
        const char* label;
        std::string url;
        std::function<int()> asked;  // how often the bootstrap was asked, where that is seen
    } rows[] = {
        {"503", server.url("/dns.json"),
         [&] { return static_cast<int>(server.requests("/dns.json").size()); }},
        {"connection reset", "https://127.0.0.1:" + std::to_string(resetting.port()) + "/dns.json",
         [&] { return resetting.connections(); }},
        {"connection refused", refusing.url(), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        settings.bootstrap = row.url;
        const int before = row.asked ? row.asked() : 0;
        for (int pass = 1; pass <= 2; ++pass) {
            ex::SharedLookups lookups;
            std::vector<std::optional<Json>> got(6);
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < got.size(); ++i) {
                threads.emplace_back([&, i] {
                    got[i] = lookups.registration("d" + std::to_string(i) + ".com", settings);
                });
            }
            for (auto& t : threads) {
                t.join();
            }
            ASSERT_TRUE(got[0].has_value());
            const std::string said = got[0]->value("error", "");
            EXPECT_TRUE(said.starts_with("the registry list could not be fetched: ")) << said;
            for (const auto& g : got) {
                EXPECT_EQ(g, got[0]);
            }
            const auto us = lookups.registration("example.us", settings);
            ASSERT_TRUE(us.has_value());
            EXPECT_EQ((*us)["registrar"], "MarkMonitor Inc.");
            if (row.asked) {
                EXPECT_EQ(row.asked() - before, pass);
            }
        }
    }
    EXPECT_EQ(registry_requests(), 2u * 3u) << "only example.us, once in each pass";
}

TEST_F(Rdap, DamagedBootstrapFilesGiveAnEmptyMap) {
    const std::string rows[] = {
        test::corpus("rdap/bootstrap/openrdap-syntax-error.json"),
        test::corpus("rdap/error/html-404-page.html"),
        "",
        "null",
        "{}",
        R"([[["com"], ["https://r/"]]])",
        R"({"services": "com"})",
    };
    for (const auto& body : rows) {
        SCOPED_TRACE(body.substr(0, 40));
        ex::detail::reset_bootstrap();
        server.on("/dns.json", test::Reply(200, body));
        EXPECT_EQ(ex::_rdap_base("com", settings), std::nullopt);
        EXPECT_EQ(ex::_rdap_base("us", settings), server.url("/us/"));
    }
}

TEST_F(Rdap, TheBootstrapFileWinsOverTheExtraServices) {
    serve_bootstrap({{{"us"}, {server.url("/from-iana/")}}});
    server.on("/from-iana/domain/example.us", answer());
    EXPECT_TRUE(ex::registration("example.us", settings).has_value());
    EXPECT_TRUE(server.requests("/us/domain/example.us").empty());
}

TEST_F(Rdap, ParallelLookupsShareOneBootstrapFetch) {
    server.on(
        "/dns.json",
        test::Reply(200, R"({"services": [[["com"], ["https://r/"]]]})").after(milliseconds(200)));
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (ex::_rdap_base("com", settings) == "https://r/") {
                ++found;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(found.load(), 8);
    EXPECT_EQ(server.requests("/dns.json").size(), 1u);
}

// Lookups shared by a pass: however many checks ask for one domain, at once or one after
// another, the registry is asked once and they all get its outcome, a failed one included (two
// requests, the one repeat).
TEST_F(Rdap, SharedLookupsAskTheRegistryOncePerDomain) {
    server.on("/rdap/domain/example.test", answer().after(milliseconds(200)));
    ex::SharedLookups lookups;
    std::vector<std::optional<Json>> got(8);
    std::vector<std::thread> threads;
    for (auto& slot : got) {
        threads.emplace_back([&] { slot = lookups.registration("example.test", settings); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& g : got) {
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ((*g)["registrar"], "MarkMonitor Inc.");
    }
    EXPECT_EQ(lookups.registration("example.test", settings), got[0]);
    EXPECT_EQ(server.requests("/rdap/domain/example.test").size(), 1u);

    server.on("/rdap/domain/missing.test", test::Reply(503));
    EXPECT_EQ(lookups.registration("missing.test", settings), std::nullopt);
    server.on("/rdap/domain/missing.test", test::Reply(503));
    EXPECT_EQ(lookups.registration("missing.test", settings), std::nullopt);
    EXPECT_EQ(server.requests("/rdap/domain/missing.test").size(), 2u);
    EXPECT_EQ(lookups.size(), 2u);

    ex::SharedLookups next_pass;
    EXPECT_TRUE(next_pass.registration("example.test", settings).has_value());
    EXPECT_EQ(server.requests("/rdap/domain/example.test").size(), 2u) << "a new pass asks again";
}

// Many lookups at once: one registry never has more than two of them in hand, and the limit is
// per registry, so a second one serves two more at the same time.
TEST_F(Rdap, AtMostTwoRequestsAtATimeGoToOneRegistry) {
    test::HttpsServer other;
    serve_bootstrap({{{"test"}, {server.url("/rdap/")}}, {{"example"}, {other.url("/rdap/")}}});
    std::vector<std::string> domains;
    for (int i = 0; i < 6; ++i) {
        const auto n = std::to_string(i);
        server.on("/rdap/domain/d" + n + ".test", answer().after(milliseconds(150)));
        other.on("/rdap/domain/d" + n + ".example", answer().after(milliseconds(150)));
        domains.push_back("d" + n + ".test");
        domains.push_back("d" + n + ".example");
    }
    ASSERT_TRUE(ex::_rdap_base("test", settings).has_value());  // the bootstrap file, first
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (const auto& d : domains) {
        threads.emplace_back([&, d] {
            if (ex::registration(d, settings).has_value()) {
                ++found;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(found.load(), 12);
    EXPECT_EQ(server.most_at_once(), 2);
    EXPECT_EQ(other.most_at_once(), 2);
}

// ---- the asset check ---------------------------------------------------------------------------

TEST(Overall, TheFirstWordEitherClockHoldsOkBeforeUnknown) {
    const struct {
        const char* ssl;
        const char* domain;
        const char* overall;
    } rows[] = {
        {"ok", "unknown", "ok"},           {"unknown", "ok", "ok"},
        {"unknown", "unknown", "unknown"}, {"notice", "critical", "critical"},
        {"expired", "ok", "expired"},      {"warning", "notice", "warning"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.ssl) + " + " + row.domain);
        EXPECT_EQ(ex::overall_level({{"state", row.ssl}}, {{"state", row.domain}}), row.overall);
    }
    EXPECT_EQ(ex::overall_level(Json::array(), {{"state", 3}}), "unknown");
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) {
        keys.push_back(k);
    }
    return keys;
}

std::string local_stamp(ex::TimePoint t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// One check with the network parts played by the test: the internal test answers as told and
// the probe returns `details` (or throws), while the registry is the loopback one.
class Check : public Rdap {
  protected:
    void SetUp() override {
        Rdap::SetUp();
        options.rdap = settings;
        options.clock = [this] { return now; };
        options.internal = [this](std::string_view name) {
            asked_internal.emplace_back(name);
            return internal;
        };
        options.probe = [this](const std::string& host, int port, double timeout, std::stop_token) {
            probed.push_back(host + " " + std::to_string(port) + " " + std::to_string(timeout));
            if (!probe_error.empty()) {
                throw kit::net::NetError(probe_error);
            }
            return details;
        };
        details.issuer = "Tidemark Test";
        details.not_after = floor<seconds>(NOW + days(200) + hours(5));
        details.not_before = details.not_after - days(300);
        details.trusted = false;
        details.trust_error = "self-signed certificate";
        details.names = {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10"};
        details.key = "EC secp256r1 (256 bit)";
        details.protocol = "TLSv1.3";
    }

    ex::CheckOptions options;
    std::optional<bool> internal = false;
    std::vector<std::string> asked_internal;
    std::vector<std::string> probed;
    std::string probe_error;
    kit::net::CertificateDetails details;
};

TEST_F(Check, TextThatIsNotAHostGivesTheThreeFieldForm) {
    for (const char* target : {"", "   ", "https://", "http:///path", " HTTPS://?q"}) {
        SCOPED_TRACE(target);
        const Json result = ex::check(target, true, options);
        EXPECT_EQ(
            result,
            Json({{"ok", false}, {"host", target}, {"error", "That does not look like a host."}}));
        EXPECT_EQ(keys_of(result), (std::vector<std::string>{"ok", "host", "error"}));
    }
    EXPECT_TRUE(probed.empty());
    EXPECT_TRUE(asked_internal.empty());
}

TEST_F(Check, APublicHostGetsBothClocksInOrder) {
    server.on("/rdap/domain/example.co.uk", answer(R"({
        "events": [{"eventAction": "registration", "eventDate": "2001-02-03T04:05:06Z"},
                   {"eventAction": "expiration", "eventDate": "2030-01-20T00:00:00Z"}],
        "entities": [{"roles": ["registrar"], "vcardArray": ["vcard", [["fn", {}, "text", "Reg Ltd"]]]}],
        "status": ["client transfer prohibited"]})"));
    details.der = "leaf DER";  // stands in for the leaf's bytes, which only the fingerprint reads
    details.subject = "shop.example.co.uk";
    details.serial = "1a2b3c";
    const Json result = ex::check("  HTTPS://Shop.Example.co.uk/cart?id=1 ", true, options);

    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"ok", "host", "internal", "checked", "ssl",
                                                         "domain", "state", "checked_utc"}));
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["host"], "shop.example.co.uk");
    EXPECT_EQ(result["internal"], false);
    EXPECT_EQ(result["checked"], local_stamp(NOW));
    EXPECT_EQ(result["checked_utc"], "2030-01-01T00:00:00Z") << "the same instant, in UTC";
    EXPECT_EQ(result["ssl"], Json::parse(R"j({
        "issuer": "Tidemark Test", "expires": "2030-07-20T05:00:00+00:00", "days": 200,
        "state": "ok", "trusted": false, "error": "self-signed certificate",
        "names": ["n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8"],
        "key": "EC secp256r1 (256 bit)", "protocol": "TLSv1.3",
        "chain": null, "addresses": null, "ocsp": null, "ocsp_checked": null, "notes": [],
        "lifetime_days": 300,
        "fingerprint": "0bc6bcc1de0745920f47a8beeb6b27f0e3f4fd8c0e9d35193248a87f7e207199",
        "subject": "shop.example.co.uk", "serial": "1a2b3c"
})j"));
    // The fields after `protocol` came with the chain, every address, revocation, the notes, the
    // lifetime, the leaf's SHA-256, and its subject and serial (for the exposition's info series).
    EXPECT_EQ(
        keys_of(result["ssl"]),
        (std::vector<std::string>{"issuer", "expires", "days", "state", "trusted", "error", "names",
                                  "key", "protocol", "chain", "addresses", "ocsp", "ocsp_checked",
                                  "notes", "lifetime_days", "fingerprint", "subject", "serial"}));
    EXPECT_EQ(result["domain"], Json::parse(R"({
        "expires": "2030-01-20T00:00:00Z", "days": 19, "state": "notice", "registrar": "Reg Ltd",
        "locked": true, "registered": "2001-02-03T04:05:06Z", "of": "example.co.uk",
        "status": ["client transfer prohibited"], "source": "rdap"})"));
    EXPECT_EQ(keys_of(result["domain"]),
              (std::vector<std::string>{"expires", "days", "state", "registrar", "locked",
                                        "registered", "of", "status", "source"}));
    EXPECT_EQ(result["state"], "notice");  // untrusted, but trust enters no level

    EXPECT_EQ(probed, (std::vector<std::string>{"shop.example.co.uk 443 10.000000"}));
    EXPECT_TRUE(server.requests("/rdap/domain/co.uk").empty());
}

TEST_F(Check, APortIsProbedAndLeftOutOfTheOtherQuestions) {
    server.on("/rdap/domain/example.com", answer());
    const Json result = ex::check("shop.example.com:8443", true, options);
    EXPECT_EQ(result["host"], "shop.example.com:8443");
    EXPECT_EQ(probed, (std::vector<std::string>{"shop.example.com 8443 10.000000"}));
    EXPECT_EQ(asked_internal, (std::vector<std::string>{"shop.example.com"}));
    EXPECT_EQ(result["domain"]["of"], "example.com");

    probed.clear();
    const Json v6 = ex::check("[2001:db8::1]:8443", true, options);
    EXPECT_EQ(v6["host"], "[2001:db8::1]:8443");
    EXPECT_EQ(probed, (std::vector<std::string>{"2001:db8::1 8443 10.000000"}));
    EXPECT_EQ(v6["domain"], Json({{"state", "unknown"}, {"error", "not checked"}}));
}

TEST_F(Check, AnUpgradeSchemeGoesToTheProbeAndTheBareNameToTheOtherQuestions) {
    server.on("/rdap/domain/example.com", answer());
    const Json result = ex::check("SMTP://Mail.Example.com/", true, options);
    EXPECT_EQ(result["host"], "smtp://mail.example.com");
    EXPECT_EQ(probed, (std::vector<std::string>{"smtp://mail.example.com 25 10.000000"}));
    EXPECT_EQ(asked_internal, (std::vector<std::string>{"mail.example.com"}));
    EXPECT_EQ(result["domain"]["of"], "example.com");
    EXPECT_EQ(server.requests("/rdap/domain/example.com").size(), 1u);

    probed.clear();
    const Json v6 = ex::check("imap://[2001:db8::1]:1143", true, options);
    EXPECT_EQ(v6["host"], "imap://[2001:db8::1]:1143");
    EXPECT_EQ(probed, (std::vector<std::string>{"imap://2001:db8::1 1143 10.000000"}));
}

TEST_F(Check, RegistrationIsLookedUpOnlyForPublicOrUnknownNamesWithADot) {
    const struct {
        const char* host;
        std::optional<bool> internal;
        bool want;
        const char* error;  // none: looked up
    } rows[] = {
        {"intranet.corp", true, true, "internal host"},
        {"intranet.corp", true, false, "internal host"},
        {"example.test", false, false, "not checked"},
        {"printer", false, true, "not checked"},
        {"printer", std::nullopt, true, "not checked"},
        {"example.test", std::nullopt, true, nullptr},
        {"example.test", false, true, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.host) + (row.want ? "" : ", not wanted"));
        internal = row.internal;
        const auto before = registry_requests();
        const Json result = ex::check(row.host, row.want, options);
        EXPECT_EQ(result["internal"], row.internal == true);
        if (row.error != nullptr) {
            EXPECT_EQ(result["domain"], Json({{"state", "unknown"}, {"error", row.error}}));
            EXPECT_EQ(registry_requests(), before);
        } else {
            EXPECT_GT(registry_requests(), before);
        }
    }
}

// A body that never ends in time (a server that means to end it by closing, and a TLS layer that
// never reports the close) is a registry that did not answer, whichever file it was: never a
// TLD without RDAP data, which would read as a fact about the registry.
TEST_F(Check, AnAnswerThatRunsOutOfTimeIsNoAnswerNeverATldWithoutData) {
    internal = std::nullopt;
    const std::string cut = R"({"objectClassName": "domain", "ldhName": ")";
    server.on("/rdap/domain/slow.test", test::Reply(200, cut).stalling());
    const Json slow = ex::check("slow.test", true, options);
    EXPECT_EQ(
        slow["domain"],
        Json({{"state", "unknown"}, {"error", "registry did not answer"}, {"days", nullptr}}));

    ex::detail::reset_bootstrap();
    server.on("/dns.json", test::Reply(200, R"({"services": [[["test"], [")").stalling());
    const Json list = ex::check("slow.test", true, options);
    EXPECT_EQ(list["domain"]["state"], "unknown");
    EXPECT_EQ(list["domain"]["days"], nullptr);
    EXPECT_TRUE(list["domain"]["error"].get<std::string>().starts_with(
        "the registry list could not be fetched"))
        << list["domain"];
    EXPECT_FALSE(list["domain"].contains("unsupported"));
}

TEST_F(Check, AFailedProbeAndEveryRegistrationFormStayInsideTheResult) {
    probe_error = "Name or service not known";
    internal = std::nullopt;
    server.on("/rdap/domain/bad-date.test",
              answer(R"({"events": [{"eventAction": "expiration", "eventDate": "soon"}]})"));

    server.on("/rdap/domain/nowhere.test", test::Reply(503));
    const Json missing = ex::check("nowhere.test", true, options);
    EXPECT_EQ(missing["internal"], false);
    EXPECT_EQ(
        missing["ssl"],
        Json({{"state", "unknown"}, {"error", "Name or service not known"}, {"days", nullptr}}));
    EXPECT_EQ(keys_of(missing["ssl"]), (std::vector<std::string>{"state", "error", "days"}));
    EXPECT_EQ(
        missing["domain"],
        Json({{"state", "unknown"}, {"error", "registry did not answer"}, {"days", nullptr}}));
    EXPECT_EQ(keys_of(missing["domain"]), (std::vector<std::string>{"state", "error", "days"}));
    EXPECT_EQ(missing["state"], "unknown");

    // The registry serves the TLD and has no record of the domain (404, and 404 again).
    const Json gone = ex::check("www.gone.test", true, options);
    EXPECT_EQ(gone["domain"], Json({{"state", "warning"},
                                    {"error", "the registry has no record of gone.test"},
                                    {"days", nullptr},
                                    {"found", false}}));
    EXPECT_EQ(keys_of(gone["domain"]),
              (std::vector<std::string>{"state", "error", "days", "found"}));
    EXPECT_EQ(gone["state"], "warning");

    const Json address = ex::check("8.8.4.4", true, options);
    EXPECT_EQ(address["domain"], Json({{"state", "unknown"},
                                       {"unsupported", true},
                                       {"error", ".4 publishes no RDAP data"}}));
    EXPECT_EQ(keys_of(address["domain"]),
              (std::vector<std::string>{"state", "unsupported", "error"}));

    const Json unreadable = ex::check("www.bad-date.test", true, options);
    EXPECT_EQ(unreadable["domain"], Json::parse(R"({"expires": "soon", "days": null,
        "state": "unknown", "registrar": null, "locked": false, "registered": null,
        "of": "bad-date.test", "status": [], "source": "rdap"})"));

    // The root label of a fully qualified name is not part of the domain.
    const Json rooted = ex::check("www.bad-date.test.", true, options);
    EXPECT_EQ(rooted["host"], "www.bad-date.test.");
    EXPECT_EQ(rooted["domain"]["of"], "bad-date.test");
}

TEST_F(Check, TheRegistrysStatusesAndItsErrorsReachTheRegistrationClock) {
    Json held = corpus_json("rdap/domain/verisign-com_THEMARQUETRY.COM.json");
    held["status"] = Json::array({"clientHold", 7, "client transfer prohibited"});
    server.on("/rdap/domain/held.test", answer(held.dump()));
    const Json result = ex::check("www.held.test", true, options);
    EXPECT_EQ(result["domain"]["status"], Json::array({"clientHold", "client transfer prohibited"}))
        << "text values as the registry wrote them";
    EXPECT_EQ(result["domain"]["locked"], true);

    server.on("/rdap/domain/broken.test",
              answer(test::corpus("rdap/error/ripe-501-not-implemented.json")));
    EXPECT_EQ(ex::check("broken.test", true, options)["domain"],
              Json({{"state", "unknown"},
                    {"error", "registry answered with an error: 501 Not Implemented"},
                    {"days", nullptr}}));
}

// Registries write zero dates where they know none; counted, they read as a registration that
// ran out centuries ago.
TEST_F(Check, AnExpiryBeforeTheRegistrationOrBefore1985IsNoDate) {
    const struct {
        const char* expires;
        const char* registered;
        bool usable;
    } rows[] = {
        {"0000-01-01", "2001-02-03T04:05:06Z", false},
        {"1970-01-01T00:00:00Z", nullptr, false},
        {"1984-12-31T23:59:59Z", nullptr, false},
        {"1985-01-01T00:00:00Z", nullptr, true},  // a date, long run out
        {"2020-01-01T00:00:00Z", "2021-05-05T00:00:00Z", false},
        {"2030-01-20T00:00:00Z", "2030-01-20T00:00:00Z", true},
        {"2030-01-20T00:00:00Z", "not a date", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expires + std::string(" / ") + (row.registered ? row.registered : "-"));
        Json events = Json::array({{{"eventAction", "expiration"}, {"eventDate", row.expires}}});
        if (row.registered != nullptr) {
            events.push_back({{"eventAction", "registration"}, {"eventDate", row.registered}});
        }
        server.on("/rdap/domain/zero.test", answer(Json{{"events", events}}.dump()));
        const Json domain = ex::check("zero.test", true, options)["domain"];
        EXPECT_FALSE(ex::is_failure(domain)) << domain;
        if (row.usable) {
            EXPECT_EQ(domain["expires"], row.expires);
            EXPECT_TRUE(domain["days"].is_number_integer()) << domain;
            continue;
        }
        EXPECT_EQ(domain, Json({{"state", "unknown"},
                                {"registrar", nullptr},
                                {"locked", false},
                                {"registered", row.registered ? Json(row.registered) : Json()},
                                {"of", "zero.test"},
                                {"status", Json::array()},
                                {"error", "the registry gives no usable expiry date"},
                                {"source", "rdap"}}));
    }
}

// The built-in table names a server for every TLD the bootstrap file lacks that has one, each row
// with its evidence and the date it was last confirmed; a lookup's settings start from it.
TEST(RdapTable, EveryRowHasItsEvidenceAndIsWhereALookupStarts) {
    const ex::RdapSettings defaults;
    for (const char* tld : {"de", "ch", "li", "co", "gl", "my", "ac", "ag", "bz", "io", "lc", "me",
                            "mn", "pr", "sc", "sh", "vc", "us"}) {
        SCOPED_TRACE(tld);
        ASSERT_TRUE(defaults.extra.contains(tld));
        EXPECT_TRUE(defaults.extra.at(tld).starts_with("https://"));
    }
    EXPECT_EQ(defaults.extra.at("io"), defaults.extra.at("vc")) << "one operator, one URL";
    for (const auto& row : ex::rdap_table()) {
        SCOPED_TRACE(std::string(row.tld));
        EXPECT_FALSE(row.source.empty());
        EXPECT_EQ(row.confirmed.size(), 10u);
        EXPECT_TRUE(ex::_days_until(Json(std::string(row.confirmed)), NOW).has_value());
        EXPECT_EQ(defaults.extra.at(std::string(row.tld)), row.url);
    }
}

// A row serves a TLD the bootstrap file lacks; for one it lists, the file's server is asked and the
// row never is. Each clock says where its date came from.
TEST_F(Check, ATableRowServesWhatTheFileLacksAndTheFileWins) {
    options.rdap.extra = {{"io", server.url("/table/")}, {"com", server.url("/table/")}};
    server.on("/table/domain/example.io", answer());
    server.on("/rdap/domain/example.com", answer());

    const Json io = ex::check("www.example.io", true, options)["domain"];
    EXPECT_EQ(io["expires"], "2028-09-14T04:00:00Z");
    EXPECT_EQ(io["source"], "rdap-table");
    EXPECT_EQ(keys_of(io).back(), "source");

    const Json com = ex::check("example.com", true, options)["domain"];
    EXPECT_EQ(com["expires"], "2028-09-14T04:00:00Z");
    EXPECT_EQ(com["source"], "rdap");
    EXPECT_TRUE(server.requests("/table/domain/example.com").empty());
}

// A registry that publishes no expiry, or offers no service, says so plainly, with what an RDAP
// answer gave (registrar, statuses, where it came from): a fact, not a failure, and no count. A
// registry that does give a date is read as any other; a table row that gave no date for a TLD
// whose registry publishes one is not taken for "does not publish".
TEST_F(Check, ARegistryThatPublishesNoDateSaysSo) {
    const Json undated = Json::parse(R"({"objectClassName": "domain", "status": ["active"],
        "events": [{"eventAction": "last changed", "eventDate": "2024-01-01T00:00:00Z"}],
        "entities": [{"roles": ["registrar"],
                      "vcardArray": ["vcard", [["fn", {}, "text", "Reg GmbH"]]]}]})");
    options.rdap.extra = {
        {"de", server.url("/de/")}, {"ch", server.url("/ch/")}, {"io", server.url("/io/")}};
    server.on("/de/domain/example.de", answer(undated.dump()));
    server.on("/ch/domain/dated.ch", answer());
    server.on("/io/domain/undated.io", answer(undated.dump()));
    serve_bootstrap({{{"test", "au"}, {server.url("/rdap/")}}});
    server.on("/rdap/domain/example.au", answer(undated.dump()));

    const std::string invoice = " enter the date from your registrar's invoice.";
    const struct {
        const char* host;
        Json clock;
    } rows[] = {
        {"www.example.de",
         {{"state", "unknown"},
          {"error", "The .de registry does not publish expiry dates;" + invoice},
          {"registrar", "Reg GmbH"},
          {"status", Json::array({"active"})},
          {"of", "example.de"},
          {"asked", kit::write_stamp(options.clock())},
          {"source", "rdap-table"}}},
        {"example.au",  // in IANA's file, its expiry redacted
         {{"state", "unknown"},
          {"error", "The .au registry does not publish expiry dates;" + invoice},
          {"registrar", "Reg GmbH"},
          {"status", Json::array({"active"})},
          {"of", "example.au"},
          {"asked", kit::write_stamp(options.clock())},
          {"source", "rdap"}}},
        // No RDAP service at all: the WHOIS step knows them without asking anyone.
        {"example.eu",
         {{"state", "unknown"},
          {"error", "The .eu registry does not publish expiry dates;" + invoice},
          {"of", "example.eu"},
          {"asked", kit::write_stamp(options.clock())},
          {"source", "whois"}}},
        {"example.gr",
         {{"state", "unknown"},
          {"error", "The .gr registry offers no RDAP or WHOIS service;" + invoice},
          {"of", "example.gr"},
          {"asked", kit::write_stamp(options.clock())},
          {"source", "whois"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        const Json clock = ex::check(row.host, true, options)["domain"];
        EXPECT_EQ(clock, row.clock);
        EXPECT_EQ(keys_of(clock), keys_of(row.clock));
        EXPECT_FALSE(ex::is_failure(clock));
    }

    // Its word is kept for a day: the next check within it asks the registry nothing.
    const auto asked = server.requests("/de/domain/example.de").size();
    auto again = options;
    again.previous_domain = ex::check("www.example.de", true, options)["domain"];
    ASSERT_EQ(server.requests("/de/domain/example.de").size(), asked + 1);
    EXPECT_EQ(ex::check("www.example.de", true, again)["domain"]["error"],
              again.previous_domain["error"]);
    EXPECT_EQ(server.requests("/de/domain/example.de").size(), asked + 1);

    const Json dated = ex::check("dated.ch", true, options)["domain"];
    EXPECT_EQ(dated["expires"], "2028-09-14T04:00:00Z") << "a date read wins";
    EXPECT_EQ(dated["source"], "rdap-table");

    const Json io = ex::check("undated.io", true, options)["domain"];
    EXPECT_EQ(io["expires"], nullptr);
    EXPECT_EQ(io["source"], "rdap-table");
    EXPECT_EQ(io.value("error", "").find("does not publish"), std::string::npos);
}

// A failed lookup is a failure (a record keeps its last good reading through it); the facts
// about a host are not.
TEST_F(Check, EveryRegistrationFailureIsAFailureAndNoFactIs) {
    server.on("/rdap/domain/down.test", test::Reply(503));
    server.on("/rdap/domain/broken.test",
              answer(test::corpus("rdap/error/ripe-501-not-implemented.json")));
    server.on("/rdap/domain/fine.test", answer());
    const struct {
        const char* label;
        const char* host;
        std::optional<bool> internal;
        bool failure;
    } rows[] = {
        {"no answer", "down.test", false, true},
        {"an error answer", "broken.test", false, true},
        {"no record", "gone.test", false, true},
        {"an answer", "fine.test", false, false},
        {"internal host", "intranet.test", true, false},
        {"not checked", "printer", false, false},
        {"publishes no RDAP data", "example.nowhere", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        internal = row.internal;
        const Json domain = ex::check(row.host, true, options)["domain"];
        EXPECT_EQ(ex::is_failure(domain), row.failure) << domain;
        EXPECT_EQ(domain.contains("days"), row.failure || domain.contains("expires")) << domain;
    }

    // A bootstrap file that cannot be fetched, in a pass of three hosts: one fetch, and the
    // same failed form for both names of a TLD the extra services do not serve.
    settings.bootstrap = server.url("/gone.json");
    options.rdap = settings;
    options.lookups = std::make_shared<ex::SharedLookups>();
    ex::detail::reset_bootstrap();
    internal = false;
    server.on("/us/domain/example.us", answer());
    const Json a = ex::check("a.test", true, options);
    const Json b = ex::check("b.example.com", true, options);
    const Json us = ex::check("www.example.us", true, options);
    const Json failed = {{"state", "unknown"},
                         {"error", "the registry list could not be fetched: HTTP 404"},
                         {"days", nullptr}};
    EXPECT_EQ(a["domain"], failed);
    EXPECT_EQ(b["domain"], failed);
    EXPECT_TRUE(ex::is_failure(failed));
    EXPECT_EQ(us["domain"]["registrar"], "MarkMonitor Inc.");
    EXPECT_EQ(server.requests("/gone.json").size(), 1u);
}

TEST_F(Check, TheCertificateDayCountIsTakenFromTheExactTime) {
    const struct {
        const char* label;
        milliseconds before_end;
        int days;
    } rows[] = {
        {"half a second left", milliseconds(500), 0},
        {"at the last second", milliseconds(0), 0},
        {"ran out half a second ago", milliseconds(-500), -1},
        {"a day left but half a second", hours(24) - milliseconds(500), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        now = details.not_after - row.before_end;
        const Json result = ex::check("printer", true, options);
        EXPECT_EQ(result["ssl"]["days"], row.days);
        EXPECT_EQ(result["ssl"]["state"], ex::level(row.days));
    }
}

TEST_F(Check, AnyFailureWhileFillingTheCertificateClockGivesTheFailedForm) {
    options.probe = [](const std::string&, int, double,
                       std::stop_token) -> kit::net::CertificateDetails {
        throw std::runtime_error("decoder gave up");
    };
    const Json result = ex::check("printer", true, options);
    EXPECT_EQ(result["ssl"],
              Json({{"state", "unknown"}, {"error", "decoder gave up"}, {"days", nullptr}}));
}

TEST_F(Check, TheClockRunsOutWithTheEarlierOfLeafAndChain) {
    const struct {
        const char* label;
        std::optional<hours> chain_left;
        const char* state;
    } rows[] = {
        {"no certificate beside the leaf", std::nullopt, "ok"},
        {"an intermediate ending in 20 days", days(20) + hours(1), "notice"},
        {"an intermediate ending after the leaf", days(900), "ok"},
        {"an expired intermediate", -hours(2), "expired"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        details.chain.reset();
        if (row.chain_left) {
            details.chain = kit::net::ChainEnd{"Short Test Intermediate",
                                               floor<seconds>(NOW + *row.chain_left)};
        }
        const Json result = ex::check("printer", true, options);
        EXPECT_EQ(result["ssl"]["days"], 200) << "the leaf's own count";
        EXPECT_EQ(result["ssl"]["state"], row.state);
        EXPECT_EQ(result["state"], row.state);
        if (row.chain_left) {
            EXPECT_EQ(result["ssl"]["chain"],
                      Json({{"subject", "Short Test Intermediate"},
                            {"expires", kit::net::utc_text(details.chain->not_after)},
                            {"days", floor<days>(*row.chain_left).count()}}));
        } else {
            EXPECT_TRUE(result["ssl"]["chain"].is_null());
        }
    }
}

TEST_F(Check, AddressesAreRecordedWhenTheyDisagree) {
    details.addresses = {
        {"127.0.0.1", true, "1a", floor<seconds>(NOW + days(200) + hours(5)), true, std::nullopt},
        {"127.0.0.2", true, "2b", floor<seconds>(NOW - hours(3)), false, "certificate has expired"},
        {"127.0.0.3", true, std::nullopt, std::nullopt, false, "wrong version number"},
        {"::1", false, std::nullopt, std::nullopt, false, "Network is unreachable"},
    };
    const Json result = ex::check("printer", true, options);
    EXPECT_EQ(result["ssl"]["addresses"], Json::parse(R"([
        {"address": "127.0.0.1", "serial": "1a", "expires": "2030-07-20T05:00:00+00:00",
         "days": 200, "trusted": true, "error": null},
        {"address": "127.0.0.2", "serial": "2b", "expires": "2029-12-31T21:00:00+00:00",
         "days": -1, "trusted": false, "error": "certificate has expired"},
        {"address": "127.0.0.3", "serial": null, "expires": null, "days": null,
         "trusted": false, "error": "wrong version number"},
        {"address": "::1", "serial": null, "expires": null, "days": null, "trusted": null,
         "error": "Network is unreachable"}])"));
    EXPECT_EQ(
        keys_of(result["ssl"]["addresses"][0]),
        (std::vector<std::string>{"address", "serial", "expires", "days", "trusted", "error"}));
}

TEST_F(Check, NotesOnTheCertificate) {
    const struct {
        const char* label;
        const char* key_type;
        int bits;
        const char* signature;
        days lifetime;
        std::vector<std::string> notes;
    } rows[] = {
        {"sound", "RSA", 2048, "sha256", days(398), {}},
        {"short RSA key", "RSA", 1024, "sha256", days(90), {"RSA key under 2048 bits"}},
        {"a short EC key is no RSA key", "EC", 256, "sha256", days(90), {}},
        {"SHA-1", "RSA", 4096, "sha1", days(90), {"SHA-1 signature"}},
        {"long-lived", "EC", 256, "sha384", days(399), {"valid for more than 398 days"}},
        {"all three",
         "RSA",
         1024,
         "sha1",
         days(3650),
         {"RSA key under 2048 bits", "SHA-1 signature", "valid for more than 398 days"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        details.key_type = row.key_type;
        details.key_bits = row.bits;
        details.signature = row.signature;
        details.not_before = details.not_after - row.lifetime;
        EXPECT_EQ(ex::check("printer", true, options)["ssl"]["notes"], Json(row.notes));
    }
}

// The lifetime is from the start to the end of validity, to the nearest day; a short one sets
// the clock's level on its own ladder (a 6-day certificate is not "critical" all its life).
TEST_F(Check, TheLifetimeIsRecordedAndAShortOneLevelsOnItsOwnLadder) {
    const struct {
        const char* label;
        seconds lifetime;
        seconds left;
        int lifetime_days;
        const char* state;
    } rows[] = {
        {"90 days as CAs issue them", days(90) - seconds(1), days(3) + hours(1), 90, "critical"},
        {"398 days", days(398), days(25), 398, "notice"},
        {"47 days at 16 days left", days(47) - seconds(1), days(16) + hours(1), 47, "ok"},
        {"47 days at 15 days left", days(47), days(15) + hours(1), 47, "notice"},
        {"47 days at 1 day left", days(47), days(1) + hours(1), 47, "critical"},
        {"6 days at half its life", days(6), days(3) + hours(1), 6, "ok"},
        {"6 days at 1 day left", days(6), days(1) + hours(1), 6, "notice"},
        {"half a day rounds up", hours(12), hours(6), 1, "ok"},
        {"less rounds down", hours(11), hours(6), 0, "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        details.not_after = floor<seconds>(NOW + row.left);
        details.not_before = details.not_after - row.lifetime;
        const Json result = ex::check("printer", true, options);
        EXPECT_EQ(result["ssl"]["lifetime_days"], row.lifetime_days);
        EXPECT_EQ(result["ssl"]["state"], row.state);
        EXPECT_EQ(result["state"], row.state);
    }
    // The chain's certificates live by their own clock: a 20-day intermediate is a notice.
    details.not_after = floor<seconds>(NOW + days(3) + hours(1));
    details.not_before = details.not_after - days(6);
    details.chain = kit::net::ChainEnd{"Intermediate", floor<seconds>(NOW + days(20) + hours(1))};
    EXPECT_EQ(ex::check("printer", true, options)["ssl"]["state"], "notice");
}

TEST_F(Check, RevocationFromTheStapleOrTheResponderAtMostOnceADay) {
    int asked = 0;
    std::optional<std::string> verdict = "good";
    options.ocsp = [&](const kit::net::CertificateDetails&, double timeout) {
        ++asked;
        EXPECT_EQ(timeout, 5.0);
        return kit::net::OcspAnswer{verdict, verdict ? "" : "the OCSP responder did not answer"};
    };
    details.trusted = true;
    details.trust_error.reset();
    const auto check = [&] { return ex::check("printer", true, options)["ssl"]; };

    details.ocsp = "revoked";  // stapled
    Json ssl = check();
    EXPECT_EQ(ssl["trusted"], false);
    EXPECT_EQ(ssl["error"], "certificate revoked");
    EXPECT_EQ(ssl["ocsp"], "revoked");
    EXPECT_EQ(ssl["ocsp_checked"], local_stamp(NOW));
    EXPECT_EQ(asked, 0) << "a staple needs no responder";

    details.ocsp.reset();
    ssl = check();
    EXPECT_EQ(ssl["ocsp"], nullptr) << "no staple and no responder named";
    EXPECT_EQ(ssl["ocsp_checked"], nullptr);

    details.ocsp_url = "http://127.0.0.1:9/";
    ssl = check();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ssl["ocsp"], "good");
    EXPECT_EQ(ssl["trusted"], true);

    // The last clock's verdict stands for the same certificate for a day.
    options.previous_ssl = ssl;
    options.previous_ssl["ocsp"] = "revoked";
    now = NOW + hours(23);
    ssl = check();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ssl["ocsp"], "revoked");
    EXPECT_EQ(ssl["ocsp_checked"], local_stamp(NOW));
    EXPECT_EQ(ssl["trusted"], false);
    EXPECT_EQ(ssl["error"], "certificate revoked");

    now = NOW + hours(25);
    EXPECT_EQ(check()["ocsp"], "good");
    EXPECT_EQ(asked, 2) << "a day later the responder is asked again";

    now = NOW + hours(1);
    options.previous_ssl["expires"] = "2029-01-01T00:00:00+00:00";
    check();
    EXPECT_EQ(asked, 3) << "another certificate";

    // A responder that did not answer is not asked again within the day either.
    options.previous_ssl = nullptr;
    verdict.reset();
    ssl = check();
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(ssl["ocsp"], nullptr);
    EXPECT_EQ(ssl["ocsp_checked"], local_stamp(now));
    EXPECT_EQ(ssl["trusted"], true);
    options.previous_ssl = ssl;
    check();
    EXPECT_EQ(asked, 4);

    options.previous_ssl = nullptr;
    details.trusted = false;
    details.trust_error = "self-signed certificate";
    ssl = check();
    EXPECT_EQ(asked, 4) << "revocation can only take trust away";
    EXPECT_EQ(ssl["error"], "self-signed certificate");
}

TEST_F(Check, InternationalNamesAreLookedUpByTheirALabels) {
    serve_bootstrap({{{"xn--p1ai"}, {server.url("/rdap/")}}});
    server.on("/rdap/domain/xn--e1afmkfd.xn--p1ai", answer());
    const Json result =
        ex::check("www.\u043f\u0440\u0438\u043c\u0435\u0440.\u0420\u0424", true, options);
    EXPECT_EQ(result["host"], "www.\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444")
        << "stored as typed, lower-cased";
    EXPECT_EQ(result["domain"]["of"], "xn--e1afmkfd.xn--p1ai");
    EXPECT_EQ(result["domain"]["registrar"], "MarkMonitor Inc.");
    // The probe and the internal test make the A-labels themselves.
    EXPECT_EQ(probed, (std::vector<std::string>{
                          "www.\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444 443 10.000000"}));

    // The full stops of other scripts part labels too.
    serve_bootstrap({{{"xn--zckzah"}, {server.url("/rdap/")}}});
    ex::detail::reset_bootstrap();
    server.on("/rdap/domain/xn--r8jz45g.xn--zckzah", answer());
    const Json ideographic = ex::check("\u4f8b\u3048\u3002\u30c6\u30b9\u30c8", true, options);
    EXPECT_EQ(ideographic["domain"]["of"], "xn--r8jz45g.xn--zckzah");
    EXPECT_EQ(ex::detail::plain_dots("a\u3002b\uff0ec\uff61d."), "a.b.c.d.");

    const Json refused = ex::check("\u2603.\u0440\u0444", true, options);
    EXPECT_EQ(refused["domain"]["error"], ".\u0440\u0444 publishes no RDAP data")
        << "a name libidn2 refuses reaches no registry";
}

// The notes on real certificates of the corpus.
TEST(Notes, RealCertificates) {
    const auto leaf = [](const char* file) {
        const std::string pem = test::corpus(std::string("x509/") + file + ".pem");
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        unsigned char* der = nullptr;
        const int n = i2d_X509(x, &der);
        std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        X509_free(x);
        return kit::net::detail::decode_leaf(bytes);
    };
    const struct {
        const char* file;
        std::vector<std::string> notes;
    } rows[] = {
        {"badssl_wildcard-sha1-2016", {"SHA-1 signature", "valid for more than 398 days"}},
        {"badssl_wildcard-expired", {}},
        {"badssl_wildcard-rsa8192", {}},
        {"pyca_dsa_selfsigned_ca", {"SHA-1 signature"}},
        {"badssl_subdomain-superfish", {"valid for more than 398 days"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(ex::detail::notes(leaf(row.file)), row.notes);
    }
}

TEST(LocalInstant, StampsReadBackAsTheyWereWritten) {
    const auto t = floor<seconds>(system_clock::now());
    EXPECT_EQ(ex::detail::local_instant(local_stamp(t)), t);
    for (const char* bad : {"", "2030-01-01", "2030-01-01 25:00", "2030-01-01 10:00:00x", "soon",
                            "2030-01-01T10:00:00"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ex::detail::local_instant(bad), std::nullopt);
    }
    // Beyond the years the clock holds (1678 to 2262), as a hand-edited file may say: none, where
    // the conversion used to overflow (found by fuzz_date).
    for (const char* far : {"2534-03-03 09:00:12", "9999-12-31 23:59:59", "1066-10-14 09:00:00"}) {
        SCOPED_TRACE(far);
        EXPECT_EQ(ex::detail::local_instant(far), std::nullopt);
    }
    EXPECT_EQ(ex::detail::local_instant(nullptr), std::nullopt);
}

// The one writer's stamps read back to the second; only its exact form of a real date and time
// reads at all.
TEST(Stamp, WrittenStampsReadBackAndNothingElseReads) {
    for (const auto t : {floor<seconds>(system_clock::now()), floor<seconds>(NOW),
                         sys_seconds(sys_days{2024y / February / 29}) + hours(23) + seconds(59)}) {
        const std::string stamp = kit::write_stamp(t);
        SCOPED_TRACE(stamp);
        EXPECT_EQ(stamp, local_stamp(t));
        EXPECT_EQ(kit::read_stamp(stamp), t);
    }
    for (const char* bad : {"2030-02-30 10:00:00", "2030-13-01 10:00:00", "2030-01-01 24:00:00",
                            "2030-01-01 10:60:00", "2030-01-01 10:00:60", " 030-01-01 10:00:00",
                            "+030-01-01 10:00:00", "2030-01-01T10:00:00", "2030-01-01 10:00:0",
                            "2030/01/01 10:00:00", "2030-01-01 10:00:00 "}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kit::read_stamp(bad), std::nullopt);
    }
}

// The UTC stamp beside a local one: the same instant whatever the zone, read back to the second,
// and only its exact form reads.
TEST(Stamp, UtcStampsNameOneInstantInEveryZone) {
    const sys_seconds leap = sys_days{2024y / February / 29} + hours(23) + seconds(59);
    const struct {
        sys_seconds at;
        const char* text;
    } known[] = {{leap, "2024-02-29T23:00:59Z"},
                 {sys_days{1970y / January / 1}, "1970-01-01T00:00:00Z"},
                 {sys_days{9999y / December / 31} + hours(23), "9999-12-31T23:00:00Z"}};
    for (const char* zone : {"UTC", "UTC-2", "UTC+5", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        SCOPED_TRACE(zone);
        const test::EnvGuard tz("TZ", zone);
        tzset();
        for (const auto& k : known) {
            if (k.at < sys_days{2262y / January / 1}) {
                EXPECT_EQ(kit::write_utc_stamp(k.at), k.text);
            }
            EXPECT_EQ(kit::read_utc_stamp(k.text), k.at);
        }
        const auto now = floor<seconds>(system_clock::now());
        EXPECT_EQ(kit::read_utc_stamp(kit::write_utc_stamp(now)), now);
    }
    tzset();
    for (const char* bad :
         {"", "2030-02-30T10:00:00Z", "2030-01-01T24:00:00Z", "2030-01-01T10:00:60Z",
          "2030-01-01 10:00:00Z", "2030-01-01T10:00:00", "2030-01-01T10:00:00+00:00",
          "2030-01-01T10:00:00z", "2030-01-01T10:00:0Z", "2030-01-01T10:00:00Z ",
          "+030-01-01T10:00:00Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(kit::read_utc_stamp(bad), std::nullopt);
    }
}

std::string iso_utc(sys_seconds t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm));
}

// The certificate clock from the real probe, against a loopback TLS server. localhost is
// internal, so no registry is ever asked.
class CheckTls : public ::testing::Test {
  protected:
    void SetUp() override {
        test::trust_test_roots();
        ex::detail::reset_bootstrap();
        options.rdap.bootstrap = "http://127.0.0.1:9/dns.json";  // refused before any request
        options.probe_timeout = 0.5;
        test::answer_names(options);
    }
    void TearDown() override { ex::detail::reset_bootstrap(); }

    // Checks host:port with "now" placed relative to the leaf's end of validity.
    Json check_at(const std::string& host, int port, sys_seconds now) {
        options.clock = [now] { return ex::TimePoint(now); };
        return ex::check(host + ":" + std::to_string(port), true, options);
    }

    ex::CheckOptions options;
};

TEST_F(CheckTls, TheCertificateClockComesFromThePresentedLeaf) {
    const auto& p = test::pki();
    test::CertTerms many;
    many.dns = {"localhost", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10"};
    const test::Credential ten_names = p.intermediate.issue(many);
    const auto trust_text = [](int code) {
        return std::string(X509_verify_cert_error_string(code));
    };
    const struct {
        const char* label;
        test::Chain chain;
        const char* host;
        hours before_end;
        int days;
        Json trusted_error;  // null: trusted
        std::vector<std::string> names;
    } rows[] = {
        {"valid", p.valid_chain(), "localhost", hours(24 * 10 + 1), 10, nullptr, {"localhost"}},
        {"address literal",
         p.valid_chain(),
         "127.0.0.1",
         hours(24 * 40),
         40,
         nullptr,
         {"localhost"}},
        {"self-signed",
         p.chain_of(p.self_signed),
         "localhost",
         hours(24 * 200),
         200,
         trust_text(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT),
         {"localhost"}},
        {"expired an hour ago",
         p.chain_of(p.expired),
         "localhost",
         hours(-1),
         -1,
         trust_text(X509_V_ERR_CERT_HAS_EXPIRED),
         {"localhost"}},
        {"first eight names",
         test::Chain{ten_names, {p.intermediate}},
         "localhost",
         hours(5),
         0,
         nullptr,
         {"localhost", "n2", "n3", "n4", "n5", "n6", "n7", "n8"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test::TlsServerOptions server_options;
        server_options.chain = row.chain;
        test::TlsServer server(server_options);
        const auto end = row.chain.leaf.not_after();
        const Json result = check_at(row.host, server.port(), end - row.before_end);
        const Json& ssl = result["ssl"];
        EXPECT_EQ(ssl["days"], row.days);
        EXPECT_EQ(ssl["state"], ex::level(row.days));
        EXPECT_EQ(ssl["expires"], iso_utc(end));
        EXPECT_EQ(ssl["trusted"], row.trusted_error.is_null());
        EXPECT_EQ(ssl["error"], row.trusted_error);
        EXPECT_EQ(ssl["names"], Json(row.names));
        EXPECT_EQ(ssl["key"], "RSA 2048 bit");
        EXPECT_EQ(ssl["protocol"], "TLSv1.3");
        EXPECT_EQ(result["internal"], true);
        EXPECT_EQ(result["domain"], Json({{"state", "unknown"}, {"error", "internal host"}}));
        EXPECT_EQ(result["state"], ssl["state"]);
    }
}

// A mail server of a few lines: the greeting, EHLO with STARTTLS offered, and the go-ahead.
bool smtp_upgrade(test::Talk& t) {
    return t.say("220 mx.test ESMTP\r\n") && t.hear() && t.say("250-mx.test\r\n250 STARTTLS\r\n") &&
           t.hear() && t.say("220 go ahead\r\n");
}

TEST_F(CheckTls, AMailServerGetsItsCertificateClockAfterStarttls) {
    const auto& p = test::pki();
    test::TlsServer server({.prelude = smtp_upgrade});
    const auto end = p.valid.not_after();
    options.clock = [end] { return ex::TimePoint(end - hours(24 * 20)); };
    const Json result =
        ex::check("smtp://localhost:" + std::to_string(server.port()), true, options);
    EXPECT_EQ(result["host"], "smtp://localhost:" + std::to_string(server.port()));
    EXPECT_EQ(result["ssl"]["days"], 20);
    EXPECT_EQ(result["ssl"]["state"], "notice");
    EXPECT_EQ(result["ssl"]["trusted"], true);
    EXPECT_EQ(result["ssl"]["expires"], iso_utc(end));
    EXPECT_EQ(result["internal"], true);
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(CheckTls, TheSubmissionPortSpeaksSmtpWithoutAScheme) {
    // An address of its own, so test runs side by side do not meet on the fixed port.
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> octet(2, 254);
    const std::string address = "127." + std::to_string(octet(pick)) + "." +
                                std::to_string(octet(pick)) + "." + std::to_string(octet(pick));
    test::CertTerms terms;
    terms.ips = {address};
    const auto& p = test::pki();
    std::unique_ptr<test::TlsServer> server;
    try {
        server = std::make_unique<test::TlsServer>(
            test::TlsServerOptions{.chain = {p.intermediate.issue(terms), {p.intermediate}},
                                   .prelude = smtp_upgrade,
                                   .bind = address,
                                   .port = 587});
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "cannot listen on port 587 here: " << e.what();
    }
    const Json result = ex::check(address + ":587", true, options);
    EXPECT_EQ(result["ssl"]["trusted"], true) << result["ssl"].dump();
    EXPECT_EQ(result["ssl"]["state"], "ok");
}

TEST_F(CheckTls, AHostileMailServerGivesItsTextInTheFailedForm) {
    test::TlsServer server({.prelude = [](test::Talk& t) {
        t.say("554 5.7.1 go away\r\n");
        t.hold();
        return false;
    }});
    const auto start = steady_clock::now();
    const Json result =
        ex::check("smtp://localhost:" + std::to_string(server.port()), true, options);
    EXPECT_LT(steady_clock::now() - start, seconds(5));
    EXPECT_EQ(result["ssl"], Json({{"state", "unknown"},
                                   {"error", "SMTP greeting refused: 554 5.7.1 go away"},
                                   {"days", nullptr}}));
}

TEST_F(CheckTls, APeerThatFailsTheFirstConnectionGivesTheFailedFormInTime) {
    for (const auto conduct : {test::Conduct::refuse, test::Conduct::stall, test::Conduct::garbage,
                               test::Conduct::close_early}) {
        SCOPED_TRACE(static_cast<int>(conduct));
        test::TlsServerOptions server_options;
        server_options.conduct = {conduct};
        test::TlsServer server(server_options);
        const auto start = steady_clock::now();
        const Json result = ex::check("localhost:" + std::to_string(server.port()), true, options);
        EXPECT_LT(steady_clock::now() - start, seconds(5));
        const Json& ssl = result["ssl"];
        EXPECT_EQ(keys_of(ssl), (std::vector<std::string>{"state", "error", "days"}));
        EXPECT_EQ(ssl["state"], "unknown");
        EXPECT_FALSE(ssl["error"].get<std::string>().empty());
        EXPECT_EQ(result["state"], "unknown");
    }
}

}  // namespace
