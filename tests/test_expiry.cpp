// The expiry unit: levels and day counts, the reading of RDAP answers and bootstrap files, the
// lookup against a loopback registry, and one host's check.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/expiry.h"
#include "tests/support/temp_dir.h"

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
        const Json details = ex::_read_registration(answer);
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
    const Json details = ex::_read_registration(Json::object());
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
        const Json details = ex::_read_registration(row.answer);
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
        {Json::array(), false},
        {"client transfer prohibited", false},  // not a list: no statuses
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status.dump());
        const Json details = ex::_read_registration({{"status", row.status}});
        EXPECT_EQ(details["locked"], row.locked);
    }
}

// ---- bootstrap files and query URLs ------------------------------------------------------------

TEST(Bootstrap, RealFilesMapEveryTldToItsFirstUrl) {
    const auto old = ex::_parse_bootstrap(corpus_json("rdap/bootstrap/iana-dns_2024-02-07.json"));
    EXPECT_EQ(old.size(), 1165u);
    EXPECT_EQ(old.at("com"), "https://rdap.verisign.com/com/v1/");
    EXPECT_EQ(old.at("no"), "https://rdap.norid.no/");
    EXPECT_EQ(old.at("uz"), "http://cctld.uz:9000/");  // kept; the https rule refuses it later
    EXPECT_FALSE(old.contains("us"));

    const auto escaped = ex::_parse_bootstrap(
        corpus_json("rdap/bootstrap/iana-dns_2026-01-30_escaped-slashes.json"));
    EXPECT_EQ(escaped.size(), 1195u);
    EXPECT_EQ(escaped.at("com"), "https://rdap.verisign.com/com/v1/");
    EXPECT_EQ(escaped.at("gov"), "https://rdap.nic.gov/rdap/");
    EXPECT_EQ(escaped.at("kg"), "http://rdap.cctld.kg/");
}

TEST(Bootstrap, DamagedFilesKeepTheGoodEntries) {
    const auto bad_services =
        ex::_parse_bootstrap(corpus_json("rdap/bootstrap/openrdap-bad-services.json"));
    EXPECT_EQ(bad_services, (std::map<std::string, std::string>{{"ar", "https://rdap.nic.ar"},
                                                                {"br", "https://rdap.registro.br/"},
                                                                {"cz", "https://rdap.nic.cz"}}));
    const auto bad_url = ex::_parse_bootstrap(corpus_json("rdap/bootstrap/openrdap-bad-url.json"));
    EXPECT_EQ(bad_url.at("example"), "http://example.org/%%");
    EXPECT_EQ(bad_url.at("br"), "https://rdap.registro.br/");
    // The root entry "" names no TLD; multi-label entries are kept but never asked for.
    const auto complex = ex::_parse_bootstrap(corpus_json("rdap/bootstrap/openrdap-complex.json"));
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
        EXPECT_EQ(ex::_parse_bootstrap(Json::parse(row.file)), row.map);
    }
}

TEST(QueryUrl, TrailingSlashesAndEncoding) {
    EXPECT_EQ(ex::_query_url("https://rdap.example/v1/", "example.com"),
              "https://rdap.example/v1/domain/example.com");
    EXPECT_EQ(ex::_query_url("https://rdap.example/v1", "example.com"),
              "https://rdap.example/v1/domain/example.com");
    EXPECT_EQ(ex::_query_url("https://rdap.example//", "Ex_a~m-p.le"),
              "https://rdap.example/domain/Ex_a~m-p.le");
    EXPECT_EQ(ex::_query_url("https://r/", "a b?#%\xc3\xa4.de"),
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
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ex::_base_domain(row.name), row.base);
    }
}

}  // namespace
