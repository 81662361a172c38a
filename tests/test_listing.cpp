// What the list says about each host, worked out from its reading: clock lines, trust, the age of
// the check, the last pass, and the order, filter and counts both views follow.

#include "app/listing/listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kit/base/clock.h"
#include "kit/theme/theme.h"
#include "tests/support/env_guard.h"
#include "tests/support/records.h"

namespace theme = kit::theme;
using kit::Json;
using namespace std::chrono;
using tidemark::Line;
using tidemark::Sort;
using tidemark::TimePoint;

namespace {

// Today is 2026-12-21, noon UTC.
const TimePoint NOW = sys_days(December / 21 / 2026) + hours(12);

tidemark::ReadOptions at_now() {
    tidemark::ReadOptions o;
    o.now = NOW;
    return o;
}

std::string local(TimePoint t) {
    return kit::local_time(t, "%Y-%m-%d %H:%M:%S");
}

Json cert(const char* expires, Json trusted = true, Json error = nullptr) {
    return test::cert(
        {.expires = expires, .trusted = std::move(trusted), .error = std::move(error)});
}

Json checked(Json ssl, Json domain, TimePoint when = NOW) {
    return test::record(
        {.host = "h", .checked = local(when), .ssl = std::move(ssl), .domain = std::move(domain)});
}

}  // namespace

TEST(Listing, ClockLinesCountDaysToToday) {
    struct Row {
        const char* label;
        Json clock;
        Line line;
    } rows[] = {
        {"no clock at all", Json(), {"\u2014", theme::INK_3}},
        {"not a clock", Json("x"), {"\u2014", theme::INK_3}},
        {"no expiry, an error",
         Json{{"state", "unknown"}, {"error", "connection refused"}},
         {"connection refused", theme::INK_3}},
        {"no expiry, no error", Json{{"state", "unknown"}}, {"not known", theme::INK_3}},
        {"stored days are not used",
         cert("2027-01-02T12:00:00+00:00"),
         {"2027-01-02   12 days", theme::AMBER}},
        {"runs out tonight",
         cert("2026-12-21T23:00:00+00:00"),
         {"2026-12-21   0 days", theme::BAD}},
        {"ran out since the check",
         cert("2026-12-14T00:00:00+00:00"),
         {"2026-12-14   EXPIRED", theme::BAD}},
        {"a registry's own date",
         Json{{"expires", "2027-02-19"}, {"registrar", "R"}},
         {"2027-02-19   59 days", theme::GOOD}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        const Json record = checked(r.clock, Json());
        EXPECT_EQ(tidemark::clock_line(tidemark::read("h", record, at_now()).ssl), r.line);
    }
}

// Under the detail line: an intermediate that runs out first, disagreeing addresses, the notes.
TEST(Listing, TheCertificatesDepthUnderTheDetailLine) {
    Json ssl = cert("2027-10-17T12:00:00+00:00");
    EXPECT_TRUE(
        tidemark::depth_lines(tidemark::read("h", checked(ssl, Json()), at_now()).ssl).empty())
        << "a clock written before these fields";
    ssl["chain"] = {{"subject", "Short CA"}, {"expires", "2027-01-10T12:00:00+00:00"}, {"days", 1}};
    ssl["addresses"] = Json::array({{{"address", "127.0.0.1"}}, {{"address", "::1"}}});
    ssl["notes"] = Json::array({"SHA-1 signature", "valid for more than 398 days"});
    const Json record = checked(ssl, Json());  // the reading points into it
    const auto reading = tidemark::read("h", record, at_now());
    EXPECT_EQ(tidemark::clock_line(reading.ssl),
              (Line{"2027-10-17   300 days", theme::severity("notice")}))
        << "the leaf's date, in the intermediate's level";
    EXPECT_EQ(tidemark::depth_lines(reading.ssl),
              (std::vector<Line>{{"intermediate 2027-01-10   20 days", theme::severity("notice")},
                                 {"addresses disagree (2)", theme::WARN},
                                 {"SHA-1 signature", theme::INK_3},
                                 {"valid for more than 398 days", theme::INK_3}}));
    ssl["chain"]["expires"] = "2028-01-10T12:00:00+00:00";
    EXPECT_EQ(tidemark::depth_lines(tidemark::read("h", checked(ssl, Json()), at_now()).ssl).size(),
              3u)
        << "an intermediate that ends after the leaf is not news";
}

TEST(Listing, TrustAndAgeOfTheCheck) {
    const Json bad =
        checked(cert("2027-07-09T00:00:00+00:00", false, "self-signed certificate"), Json());
    const Json good = checked(cert("2027-07-09T00:00:00+00:00"), Json());
    const auto untrusted = tidemark::read("h", bad, at_now());
    EXPECT_EQ(tidemark::trust_line(untrusted.ssl),
              (Line{"NOT TRUSTED: self-signed certificate", theme::BAD}));
    EXPECT_EQ(untrusted.verdict, "critical") << "200 days from its end, and refused by browsers";
    EXPECT_FALSE(tidemark::trust_line(tidemark::read("h", good, at_now()).ssl));

    const auto today = tidemark::local_date(NOW);
    struct Row {
        const char* label;
        TimePoint when;
        Line line;
    } rows[] = {
        {"an hour ago", NOW - hours(1), {"checked today", theme::INK_3}},
        {"yesterday", NOW - hours(24), {"checked 1 day ago", theme::INK_3}},
        {"eight days ago, not yet stale",
         NOW - hours(24 * 8) + minutes(1),
         {"checked 8 days ago", theme::INK_3}},
        {"twenty days ago", NOW - hours(24 * 20), {"checked 20 days ago", theme::WARN}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        const Json record = checked(Json(), Json(), r.when);
        EXPECT_EQ(tidemark::checked_line(tidemark::read("h", record, at_now()), today), r.line);
    }
    const Json never;
    EXPECT_FALSE(tidemark::checked_line(tidemark::read("h", never, at_now()), today))
        << "never checked";
}

TEST(Listing, TheLastCheckInTheHeader) {
    const auto line = [](Json last_run) {
        Json db{{"assets", Json::array()}, {"state", Json::object()}};
        if (!last_run.is_null()) {
            db["last_run"] = last_run;
        }
        return tidemark::last_check_line(db, at_now());
    };
    EXPECT_EQ(line(Json()), (Line{"Last check: never", theme::WARN}));
    EXPECT_EQ(line("not a stamp"), (Line{"Last check: never", theme::WARN}));
    const std::string recent = local(NOW - hours(3));
    EXPECT_EQ(line(recent), (Line{"Last check: " + recent.substr(0, 16), theme::INK_3}));
    const std::string old = local(NOW - hours(24 * 9));
    EXPECT_EQ(line(old), (Line{"Last check: " + old.substr(0, 16), theme::WARN}));
}

// The pass ran at UTC+2, 8 days and 2 hours ago; the header is read at UTC-5. Its local stamp
// then names an instant 7 hours later, less than 8 days ago: the last pass's UTC stamp ages it
// right, when that pass is the one `last_run` names.
TEST(Listing, TheLastCheckIsAgedByTheLastPassesUtcStamp) {
    const TimePoint ran = NOW - days(8) - hours(2);
    std::string last_run;
    {
        const test::EnvGuard tz("TZ", "UTC-2");
        tzset();
        last_run = kit::write_stamp(ran);
    }
    {
        const test::EnvGuard tz("TZ", "UTC+5");
        tzset();
        const Json db{{"assets", Json::array()}, {"state", Json::object()}, {"last_run", last_run}};
        tidemark::LastPass pass;
        pass.finished = last_run;
        pass.finished_utc = kit::write_utc_stamp(ran);
        tidemark::LastPass other = pass;
        other.finished = "2026-12-13 03:00:00";  // a pass of some hosts only, since
        tidemark::LastPass before = pass;
        before.finished_utc = "";  // written before the UTC stamps
        const Line stale{"Last check: " + last_run.substr(0, 16), theme::WARN};
        const Line fresh{"Last check: " + last_run.substr(0, 16), theme::INK_3};
        EXPECT_EQ(tidemark::last_check_line(db, at_now(), pass), stale);
        EXPECT_EQ(tidemark::last_check_line(db, at_now(), other), fresh) << "another pass's stamp";
        EXPECT_EQ(tidemark::last_check_line(db, at_now(), before), fresh)
            << "the local stamp alone";
        EXPECT_EQ(tidemark::last_check_line(db, at_now()), fresh);
    }
    tzset();  // the zone the test started in, back in force
}

TEST(Listing, OrderFilterAndCounts) {
    Json db{{"assets", Json::array()}, {"state", Json::object()}};
    const auto add = [&](const std::string& host, Json record) {
        db["assets"].push_back(Json{{"host", host}, {"added", "2026-01-01"}});
        if (!record.is_null()) {
            db["state"][host] = record;
        }
    };
    add("b.example", checked(cert("2027-06-01T00:00:00+00:00"), Json()));  // ok
    add("a.example", Json());                                              // never checked
    add("far-untrusted.example",
        checked(cert("2027-07-09T00:00:00+00:00", false, "self-signed certificate"), Json()));
    add("soon.example", checked(cert("2026-12-23T00:00:00+00:00"), Json()));  // critical, 1 day
    add("gone.example", checked(cert("2026-12-01T00:00:00+00:00"),
                                Json{{"expires", "2028-01-01"}, {"registrar", "Gandi SAS"}}));
    const auto entries = tidemark::entries_of(tidemark::read_all(db, at_now()));
    const auto hosts = [&](Sort sort, std::string_view filter, std::set<std::string> levels) {
        std::vector<std::string> out;
        for (const auto at :
             tidemark::arrange(entries, sort, tidemark::needle_of(filter), levels)) {
            out.push_back(entries[at].host);
        }
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(hosts(Sort::list, "", {}), (V{"b.example", "a.example", "far-untrusted.example",
                                            "soon.example", "gone.example"}));
    EXPECT_EQ(hosts(Sort::urgency, "", {}), (V{"gone.example", "soon.example",
                                               "far-untrusted.example", "b.example", "a.example"}))
        << "verdict first, then fewest days: the untrusted one is critical with 200 days";
    EXPECT_EQ(hosts(Sort::name, "", {}), (V{"a.example", "b.example", "far-untrusted.example",
                                            "gone.example", "soon.example"}));
    EXPECT_EQ(hosts(Sort::list, "  GANDI ", {}), (V{"gone.example"})) << "registrar";
    EXPECT_EQ(hosts(Sort::list, "test ca", {"critical"}),
              (V{"far-untrusted.example", "soon.example"}))
        << "issuer and level together";
    EXPECT_EQ(hosts(Sort::urgency, "", {"ok", "unknown"}), (V{"b.example", "a.example"}));
    EXPECT_TRUE(hosts(Sort::list, "nothing like it", {}).empty());

    const auto counts = tidemark::count_levels(entries);
    EXPECT_EQ(counts, (std::array<std::size_t, 6>{1, 2, 0, 0, 1, 1}));
    EXPECT_EQ(tidemark::count_text(counts[1], "critical"), "2 critical");
    EXPECT_EQ(tidemark::sort_from_key(tidemark::sort_key(Sort::urgency)), Sort::urgency);
    EXPECT_EQ(tidemark::sort_from_key("bogus"), Sort::list);
}

namespace {

// A certificate clock whose last check failed, after one that read `expires` two days ago.
Json unreachable(const char* expires) {
    Json known = cert(expires);
    known["checked"] = local(NOW - hours(48));
    return {{"state", "unknown"},
            {"error", "Connection refused"},
            {"days", nullptr},
            {"last_good", known},
            {"failing_since", local(NOW - hours(24))}};
}

}  // namespace

// A clock that cannot be reached keeps its known date and level; the table has room only for the
// count and a mark, the card for the whole story.
TEST(Listing, AClockThatCannotBeReachedShowsWhatWasKnown) {
    const std::string since = local(NOW - hours(24)).substr(0, 10);
    struct Row {
        const char* label;
        Json clock;
        Line card;
        Line compact;
        std::vector<Line> failure;
    } rows[] = {
        {"known to run out in 2 days",
         unreachable("2026-12-23T23:00:00+00:00"),
         {"2026-12-23   2 days", theme::BAD},
         {"2 days \u00B7 unreachable", theme::BAD},
         {{"not reachable since " + since + " (Connection refused)", theme::WARN},
          {"last seen expiring 2026-12-23, 2 day(s)", theme::BAD}}},
        {"known far from its end",
         unreachable("2027-07-09T00:00:00+00:00"),
         {"2027-07-09   199 days", theme::GOOD},
         {"199 days \u00B7 unreachable", theme::GOOD},
         {{"not reachable since " + since + " (Connection refused)", theme::WARN},
          {"last seen expiring 2027-07-09, 199 day(s)", theme::GOOD}}},
        {"its known end has passed",
         unreachable("2026-12-21T11:00:00+00:00"),
         {"2026-12-21   EXPIRED", theme::BAD},
         {"EXPIRED \u00B7 unreachable", theme::BAD},
         {{"not reachable since " + since + " (Connection refused)", theme::WARN},
          {"last seen expiring 2026-12-21, expired today", theme::BAD}}},
        {"never read",
         test::failed("Connection refused"),
         {"could not be read: Connection refused", theme::INK_3},
         {"could not be read: Connection refused", theme::INK_3},
         {}},
        {"read, then the clock checked fine",
         cert("2027-07-09T00:00:00+00:00"),
         {"2027-07-09   199 days", theme::GOOD},
         {"2027-07-09   199 days", theme::GOOD},
         {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        const Json record = checked(r.clock, Json());
        const auto ssl = tidemark::read("h", record, at_now()).ssl;
        EXPECT_EQ(tidemark::clock_line(ssl), r.card);
        EXPECT_EQ(tidemark::compact_line(ssl), r.compact);
        EXPECT_EQ(tidemark::failure_lines(ssl), r.failure);
    }

    // Read before, though without an expiry: grey, and the failure in one line.
    Json dateless = unreachable("2027-07-09T00:00:00+00:00");
    dateless["last_good"].erase("expires");
    const Json record = checked(dateless, Json());
    const auto ssl = tidemark::read("h", record, at_now()).ssl;
    EXPECT_EQ(tidemark::clock_line(ssl), (Line{"unreachable", theme::INK_3}));
    EXPECT_EQ(tidemark::compact_line(ssl), (Line{"unreachable", theme::INK_3}));
    EXPECT_EQ(tidemark::failure_lines(ssl).size(), 1u);
}

TEST(Listing, AnAcceptedCertificateSaysSoQuietly) {
    Json ssl = cert("2027-07-09T00:00:00+00:00", false, "self-signed certificate");
    ssl["fingerprint"] = "ab12";
    const Json record = checked(ssl, Json());
    const Json accepted = {{"host", "h"}, {"trusted_fingerprint", "ab12"}};
    const Json other = {{"host", "h"}, {"trusted_fingerprint", "cd34"}};
    EXPECT_EQ(tidemark::trust_line(tidemark::read("h", record, accepted, at_now()).ssl),
              (Line{"not trusted (accepted): self-signed certificate", theme::INK_3}));
    EXPECT_EQ(tidemark::trust_line(tidemark::read("h", record, other, at_now()).ssl),
              (Line{"NOT TRUSTED: self-signed certificate", theme::BAD}))
        << "another certificate than the one accepted";
}
