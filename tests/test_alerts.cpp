// Alerts that fit the certificate: the ladder of a certificate's lifetime, a host's own ladders,
// stuck renewals, and acknowledgements, judged by the assessment and the check pass.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/alerting.h"
#include "app/core/record.h"
#include "app/core/watch.h"
#include "kit/expiry/expiry.h"
#include "kit/net/probe.h"
#include "kit/store/store.h"
#include "tests/support/profile.h"
#include "tests/support/records.h"

namespace {

using kit::Json;
using tidemark::Alert;
using namespace std::chrono;

inline constexpr const char* HOST = "h.example";
inline constexpr const char* STAMP = "2030-01-01 09:00:00";

using test::Profile;

// A certificate clock as the check stores it; `lifetime` none for a file from before lifetimes
// were recorded.
Json cert(int days, const std::string& expires, std::optional<int> lifetime) {
    Json c = test::cert(
        {.expires = expires, .days = days, .name = HOST, .key = "EC secp256r1 (256 bit)"});
    if (lifetime) {
        c["lifetime_days"] = *lifetime;
    }
    return c;
}
Json reg(int days, const std::string& expires = "2031-01-01T00:00:00+00:00") {
    return test::registration({.expires = expires, .days = days, .of = HOST});
}
Json result(Json ssl, Json domain = reg(300), const std::string& checked = STAMP) {
    return {{"ok", true},         {"host", HOST},          {"internal", false},
            {"checked", checked}, {"ssl", std::move(ssl)}, {"domain", std::move(domain)},
            {"state", "ok"}};
}

std::string expires_at(hours from_2030) {
    return kit::net::utc_text(sys_seconds(sys_days(year(2030) / 1 / 1) + from_2030));
}

struct Raised {
    int days;  // the certificate's day count at the pass that raised it
    std::string severity;
    std::string message;
    bool operator==(const Raised&) const = default;
};
void PrintTo(const Raised& r, std::ostream* os) {
    *os << "{" << r.days << ", " << r.severity << ", " << r.message << "}";
}

Raised notice(int days) {
    return {days, "notice", "TLS certificate expires in " + std::to_string(days) + " day(s)."};
}
Raised warning(int days) {
    return {days, "warning", "TLS certificate expires in " + std::to_string(days) + " day(s)."};
}
Raised critical(int days) {
    return {days, "critical", "TLS certificate expires in " + std::to_string(days) + " day(s)."};
}
Raised stuck(int days, int ago) {
    return {days, "warning",
            "Renewal of h.example looks stuck: it should have renewed " + std::to_string(ago) +
                " day(s) ago."};
}
// `days` is the stored count, whole days to the end rounded down: -1 is the first day after it.
Raised expired(int days) {
    const int ago = -days - 1;
    return {days, "critical",
            "TLS certificate expired " +
                (ago == 0 ? std::string("today") : std::to_string(ago) + " day(s) ago") + "."};
}

// ---- the ladder of a lifetime --------------------------------------------------------------

TEST(Ladder, AShortLifetimeScalesTheStepsDownAndDropsTheZeros) {
    namespace ex = kit::expiry;
    const struct {
        std::optional<int> lifetime;
        ex::Ladder ladder;
    } rows[] = {
        {std::nullopt, {30, 14, 3}},
        {398, {30, 14, 3}},
        {90, {30, 14, 3}},
        {89, {29, 13, 2}},
        {47, {15, 7, 1}},
        {10, {3, 1, 0}},
        {6, {2, 0, 0}},
        {2, {0, 0, 0}},
        {-5, {30, 14, 3}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lifetime.value_or(-1));
        EXPECT_EQ(ex::lifetime_ladder(row.lifetime), row.ladder);
    }
    // Levels on a ladder: the last step the count is at or under; a dropped step is no band.
    const struct {
        std::optional<int> days;
        ex::Ladder ladder;
        const char* level;
    } levels[] = {
        {std::nullopt, {15, 7, 1}, "unknown"},
        {-1, {2, 0, 0}, "expired"},
        {0, {2, 0, 0}, "notice"},
        {2, {2, 0, 0}, "notice"},
        {3, {2, 0, 0}, "ok"},
        {1, {15, 7, 1}, "critical"},
        {2, {15, 7, 1}, "warning"},
        {8, {15, 7, 1}, "notice"},
        {16, {15, 7, 1}, "ok"},
        {0, {0, 0, 0}, "ok"},
        {45, {60, 30, 7}, "notice"},
        {30, {60, 30, 7}, "warning"},
    };
    for (const auto& row : levels) {
        SCOPED_TRACE(std::to_string(row.days.value_or(-99)) + " on " +
                     tidemark::ladder_text(row.ladder));
        EXPECT_EQ(ex::level_on(row.days, row.ladder), row.level);
    }
    for (int days = -3; days < 40; ++days) {
        EXPECT_EQ(ex::level_on(days, ex::THRESHOLDS), ex::level(days)) << days;
    }
}

// One certificate after another on one host, checked every `cadence` days at 09:00 (UTC here),
// from the first certificate's start on: each lives `lifetime` days and, when `renew_left` is
// given, is replaced by the next when that many days of it are left, as an ACME client does.
struct Row {
    const char* label;
    int lifetime;
    int cadence;
    std::optional<int> renew_left;
    int passes;
    std::vector<Raised> raised;
    bool record_lifetime = true;  // false: as a file written before lifetimes were recorded
};

std::vector<Raised> play(const Row& row) {
    const int life = row.lifetime * 24;  // hours
    int issued = 0;
    int ends = life;
    Json previous;
    std::vector<Raised> out;
    for (int pass = 0; pass < row.passes; ++pass) {
        const int now = pass * row.cadence * 24 + 9;
        while (row.renew_left && now >= ends - *row.renew_left * 24) {
            issued = ends - *row.renew_left * 24;
            ends = issued + life;
        }
        // Floor of the hours left in days, also below zero.
        const int left = ends - now;
        const int days = left >= 0 ? left / 24 : -((-left + 23) / 24);
        const Json check =
            result(cert(days, expires_at(hours(ends)),
                        row.record_lifetime ? std::optional(row.lifetime) : std::nullopt));
        auto [record, alerts] = tidemark::assess(
            HOST, previous,
            [&](std::string_view, bool, const kit::expiry::CheckOptions&) { return check; });
        for (const Alert& a : alerts) {
            out.push_back({days, a.severity, a.message});
        }
        previous = std::move(record);
    }
    return out;
}

TEST(Ladder, WhichPassRaisesWhichAlertOverLifetimesAndCadences) {
    constexpr int DAILY = 1;
    constexpr int WEEKLY = 7;
    const std::vector<Row> rows = {
        // 6 days: the ladder is 2/0/0; a renewal at half its life says nothing.
        {"6 days, daily, renewed at half its life", 6, DAILY, 3, 40, {}},
        {"6 days, weekly, renewed at half its life", 6, WEEKLY, 3, 10, {}},
        {"6 days, daily, still served",
         6,
         DAILY,
         std::nullopt,
         8,
         {notice(2), stuck(1, 1), expired(-1)}},
        {"6 days, weekly, still served", 6, WEEKLY, std::nullopt, 3, {expired(-2)}},
        // 10 days: 3/1/0.
        {"10 days, daily, renewed at 4 days left", 10, DAILY, 4, 40, {}},
        {"10 days, daily, still served",
         10,
         DAILY,
         std::nullopt,
         12,
         {notice(3), stuck(2, 1), warning(1), expired(-1)}},
        {"10 days, weekly, still served",
         10,
         WEEKLY,
         std::nullopt,
         3,
         {notice(2), stuck(2, 1), expired(-5)}},
        // 47 days: 15/7/1; a renewal at 16 days left says nothing.
        {"47 days, daily, renewed at 16 days left", 47, DAILY, 16, 150, {}},
        {"47 days, weekly, renewed at 16 days left", 47, WEEKLY, 16, 25, {}},
        {"47 days, daily, still served",
         47,
         DAILY,
         std::nullopt,
         49,
         {notice(15), stuck(11, 4), warning(7), critical(1), expired(-1)}},
        {"47 days, weekly, still served",
         47,
         WEEKLY,
         std::nullopt,
         8,
         {notice(11), stuck(11, 4), warning(4), expired(-3)}},
        // 90 days: the standard ladder exactly as ever, also for a renewal at 30 days left.
        {"90 days, daily, renewed at 30 days left",
         90,
         DAILY,
         30,
         200,
         {notice(30), notice(30), notice(30)}},
        {"90 days, daily, renewed at 31 days left", 90, DAILY, 31, 200, {}},
        {"90 days, daily, still served",
         90,
         DAILY,
         std::nullopt,
         92,
         {notice(30), stuck(22, 8), warning(14), critical(3), expired(-1)}},
        {"90 days, weekly, still served",
         90,
         WEEKLY,
         std::nullopt,
         14,
         {notice(26), stuck(19, 11), warning(12), expired(-2)}},
        {"90 days, daily, lifetime not recorded",
         90,
         DAILY,
         std::nullopt,
         92,
         {notice(30), warning(14), critical(3), expired(-1)},
         false},
        // 398 days: the standard ladder; too long-lived to be renewed by a client.
        {"398 days, daily, still served",
         398,
         DAILY,
         std::nullopt,
         400,
         {notice(30), warning(14), critical(3), expired(-1)}},
        {"398 days, weekly, still served",
         398,
         WEEKLY,
         std::nullopt,
         58,
         {notice(26), warning(12), expired(-2)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(play(row), row.raised);
    }
}

// Every view reads a clock's level on the ladder the alerts use, counted to the reading's instant.
TEST(Ladder, TheReaderReadsLevelsOnTheSameLadders) {
    const auto now = sys_days(year(2030) / 1 / 1) + hours(9);
    tidemark::ReadOptions o;
    o.now = now;
    const auto in = [&](hours h) { return kit::net::utc_text(floor<seconds>(now + h)); };
    const struct {
        const char* label;
        Json entry;
        Json ssl;
        const char* level;
        kit::expiry::Ladder ladder;
    } rows[] = {
        {"6 days, 1 day left", nullptr, cert(0, in(hours(30)), 6), "notice", {2, 0, 0}},
        {"6 days, 3 days left", nullptr, cert(0, in(hours(80)), 6), "ok", {2, 0, 0}},
        {"47 days, 1 day left", nullptr, cert(0, in(hours(30)), 47), "critical", {15, 7, 1}},
        {"90 days, 3 days left", nullptr, cert(0, in(hours(80)), 90), "critical", {30, 14, 3}},
        {"no lifetime recorded",
         nullptr,
         cert(0, in(hours(30)), std::nullopt),
         "critical",
         {30, 14, 3}},
        {"the host's own",
         {{"thresholds", {{"ssl", {60, 30, 7}}}}},
         cert(0, in(hours(24 * 45)), 6),
         "notice",
         {60, 30, 7}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Json record = {{"host", HOST}, {"ssl", row.ssl}};
        const auto r = tidemark::read(HOST, record, row.entry, o);
        EXPECT_EQ(r.ssl.level, row.level);
        EXPECT_EQ(r.ssl.ladder, row.ladder);
        EXPECT_EQ(r.verdict, row.level);
    }
}

// ---- stuck renewals ------------------------------------------------------------------------

std::vector<std::string> keys_of(const Json& notified) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : notified.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Checks one host through a sequence of certificate clocks, each pass's record the next one's
// previous; the alerts of each pass.
struct Passes {
    Json entry;  // the host's asset entry
    Json record;
    std::vector<Alert> pass(const Json& ssl, const Json& domain = reg(300)) {
        const Json check = result(ssl, domain);
        auto [next, alerts] = tidemark::assess(
            HOST, record,
            [&](std::string_view, bool, const kit::expiry::CheckOptions&) { return check; }, entry);
        record = std::move(next);
        return alerts;
    }
};

std::vector<std::string> messages(const std::vector<Alert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) {
        out.push_back(a.severity + ": " + a.message);
    }
    return out;
}

TEST(StuckRenewal, OneWarningUntilANewCertificateReArmsIt) {
    const std::string first = "2030-02-16T00:00:00+00:00";
    const std::string second = "2030-04-04T00:00:00+00:00";  // the next certificate: a new serial
    Passes h;
    EXPECT_EQ(messages(h.pass(cert(12, first, 47))),
              std::vector<std::string>{"notice: TLS certificate expires in 12 day(s)."})
        << "12 of 47 days is a quarter or more";
    EXPECT_EQ(messages(h.pass(cert(11, first, 47))),
              std::vector<std::string>{
                  "warning: Renewal of h.example looks stuck: it should have renewed 4 day(s) "
                  "ago."});
    EXPECT_EQ(h.record["notified"]["ssl:renewal"], STAMP);
    EXPECT_TRUE(h.pass(cert(10, first, 47)).empty()) << "once";
    EXPECT_TRUE(h.pass(cert(8, first, 47)).empty());
    // Renewed at last: the keys go, the new one is judged afresh.
    EXPECT_TRUE(h.pass(cert(46, second, 47)).empty());
    EXPECT_EQ(keys_of(h.record["notified"]), std::vector<std::string>{});
    EXPECT_EQ(messages(h.pass(cert(11, second, 47))),
              (std::vector<std::string>{
                  "notice: TLS certificate expires in 11 day(s).",
                  "warning: Renewal of h.example looks stuck: it should have renewed 4 day(s) "
                  "ago."}));

    // Beyond 100 days' lifetime nothing is renewed by a client; an expired one says so itself.
    Passes year;
    EXPECT_EQ(messages(year.pass(cert(31, first, 101))), std::vector<std::string>{});
    Passes gone;
    EXPECT_EQ(messages(gone.pass(cert(-1, first, 47))),
              std::vector<std::string>{"critical: TLS certificate expired today."});
}

// ---- a host's own ladders ---------------------------------------------------------------------

TEST(HostLadder, UsedAsGivenForBothClocksAndForTheirLevels) {
    Passes h;
    h.entry = {{"host", HOST},
               {"added", "2030-01-01"},
               {"thresholds", {{"ssl", {60, 30, 7}}, {"domain", {90, 30, 7}}}}};
    const std::string ends = "2030-03-01T00:00:00+00:00";
    EXPECT_TRUE(h.pass(cert(61, ends, 398), reg(91)).empty());
    EXPECT_EQ(h.record["state"], "ok");
    EXPECT_EQ(messages(h.pass(cert(60, ends, 398), reg(90))),
              (std::vector<std::string>{"notice: TLS certificate expires in 60 day(s).",
                                        "notice: Domain registration expires in 90 day(s)."}));
    EXPECT_EQ(h.record["ssl"]["state"], "notice");
    EXPECT_EQ(h.record["domain"]["state"], "notice");
    EXPECT_EQ(h.record["state"], "notice");
    // No scaling of a host's own ladder, whatever the lifetime; no step twice.
    EXPECT_EQ(messages(h.pass(cert(30, ends, 6), reg(89))),
              std::vector<std::string>{"warning: TLS certificate expires in 30 day(s)."});
    EXPECT_EQ(h.record["ssl"]["state"], "warning");
    EXPECT_EQ(messages(h.pass(cert(7, ends, 398), reg(88))),
              std::vector<std::string>{"critical: TLS certificate expires in 7 day(s)."});
    EXPECT_EQ(keys_of(h.record["notified"]),
              (std::vector<std::string>{"ssl:30", "domain:30", "ssl:14", "ssl:3"}));
    EXPECT_EQ(h.record["state"], "critical");

    // A ladder that a hand edit broke counts as none.
    h.entry["thresholds"]["domain"] = {30, 30, 7};
    EXPECT_TRUE(h.pass(cert(6, ends, 398), reg(50)).empty());
    EXPECT_EQ(h.record["domain"]["state"], "ok");
}

TEST(HostLadder, ChangingALadderReArmsNothingThatFired) {
    Passes h;
    const std::string ends = "2030-03-01T00:00:00+00:00";
    EXPECT_EQ(messages(h.pass(cert(30, ends, 398))),
              std::vector<std::string>{"notice: TLS certificate expires in 30 day(s)."});
    // A higher ladder: its first step has fired by its place; the second is new.
    h.entry = {{"host", HOST}, {"thresholds", {{"ssl", {60, 30, 7}}}}};
    EXPECT_EQ(messages(h.pass(cert(29, ends, 398))),
              std::vector<std::string>{"warning: TLS certificate expires in 29 day(s)."});
    // A lower one: nothing that fired fires again.
    h.entry["thresholds"]["ssl"] = {10, 5, 2};
    EXPECT_TRUE(h.pass(cert(9, ends, 398)).empty());
    EXPECT_EQ(messages(h.pass(cert(2, ends, 398))),
              std::vector<std::string>{"critical: TLS certificate expires in 2 day(s)."});
}

TEST(HostLadder, TheCheckPassReadsThemFromTheFile) {
    Profile profile;
    Json db = tidemark::empty_db();
    db["assets"].push_back(
        {{"host", HOST}, {"added", "2030-01-01"}, {"thresholds", {{"ssl", {60, 30, 7}}}}});
    db["assets"].push_back({{"host", "plain.example"}, {"added", "2030-01-01"}});
    profile.write(db);
    const tidemark::CheckFn check = [](std::string_view host, bool,
                                       const kit::expiry::CheckOptions&) {
        Json r = result(cert(45, "2030-03-01T00:00:00+00:00", 90));
        r["host"] = host;
        return r;
    };
    const auto pass = tidemark::run_pass(false, {}, check);
    ASSERT_EQ(pass.alerts.size(), 1u);
    EXPECT_EQ(pass.alerts[0],
              (Alert{"notice", HOST, "TLS certificate expires in 45 day(s).", "ssl:30"}));
    EXPECT_EQ(pass.db["state"][HOST]["state"], "notice");
    EXPECT_EQ(pass.db["state"]["plain.example"]["state"], "ok");
    EXPECT_EQ(pass.db["assets"][0]["thresholds"], Json({{"ssl", {60, 30, 7}}}));

    // The reader reads the levels on the same ladders.
    tidemark::ReadOptions o;
    o.now = sys_days(year(2030) / 1 / 15);
    const auto readings = tidemark::read_all(pass.db, o);
    EXPECT_EQ(readings[0].ssl.level, "notice");
    EXPECT_EQ(readings[0].ssl.ladder, (kit::expiry::Ladder{60, 30, 7}));
    EXPECT_EQ(readings[1].ssl.level, "ok");
}

TEST(HostLadder, TypedLaddersAreCheckedBeforeTheyAreKept) {
    const struct {
        const char* typed;
        std::optional<kit::expiry::Ladder> steps;
        const char* clock;
    } good[] = {
        {"ssl=60,30,7", kit::expiry::Ladder{60, 30, 7}, "ssl"},
        {" domain = 90, 30 ,7 ", kit::expiry::Ladder{90, 30, 7}, "domain"},
        {"ssl=7,3,0", kit::expiry::Ladder{7, 3, 0}, "ssl"},
        {"ssl=3650,1,0", kit::expiry::Ladder{3650, 1, 0}, "ssl"},
        {"domain=default", std::nullopt, "domain"},
    };
    for (const auto& row : good) {
        SCOPED_TRACE(row.typed);
        std::string why;
        const auto s = tidemark::parse_ladder(row.typed, &why);
        ASSERT_TRUE(s.has_value()) << why;
        EXPECT_EQ(s->clock, row.clock);
        EXPECT_EQ(s->steps, row.steps);
    }
    const struct {
        const char* typed;
        const char* starts;
    } bad[] = {
        {"60,30,7", "Thresholds are written as ssl=60,30,7 or domain=90,30,7, not \"60,30,7\"."},
        {"tls=60,30,7", "Thresholds are for ssl (the certificate) or domain (the registration)"},
        {"ssl=60,30", "The thresholds of ssl are three whole numbers of days"},
        {"ssl=60,30,7,1", "The thresholds of ssl"},
        {"ssl=30,60,7", "The thresholds of ssl"},
        {"ssl=30,30,7", "The thresholds of ssl"},
        {"ssl=0,0,0", "The thresholds of ssl"},
        {"ssl=7,0,3", "The thresholds of ssl"},
        {"ssl=-1,-2,-3", "The thresholds of ssl"},
        {"ssl=3651,30,7", "The thresholds of ssl"},
        {"domain=9x,30,7", "The thresholds of domain"},
        {"ssl=", "The thresholds of ssl"},
        {"ssl=99999999999999999999,1,0", "The thresholds of ssl"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.typed);
        std::string why;
        EXPECT_FALSE(tidemark::parse_ladder(row.typed, &why).has_value());
        EXPECT_TRUE(why.starts_with(row.starts)) << why;
    }

    // Kept at the end of the entry, and gone once no clock has one.
    Json entry = {{"host", HOST}, {"added", "2030-01-01"}};
    tidemark::set_ladders(entry, {{"ssl", kit::expiry::Ladder{60, 30, 7}}});
    tidemark::set_ladders(entry, {{"domain", kit::expiry::Ladder{90, 30, 7}}});
    EXPECT_EQ(entry.dump(), R"({"host":"h.example","added":"2030-01-01","thresholds":)"
                            R"({"ssl":[60,30,7],"domain":[90,30,7]}})");
    tidemark::set_ladders(entry, {{"ssl", std::nullopt}, {"domain", std::nullopt}});
    EXPECT_EQ(entry.dump(), R"({"host":"h.example","added":"2030-01-01"})");
}

// ---- acknowledgements --------------------------------------------------------------------------

Json db_with(const Json& record) {
    Json db = tidemark::empty_db();
    db["assets"].push_back({{"host", HOST}, {"added", "2030-01-01"}});
    db["state"][HOST] = record;
    return db;
}

TEST(Acknowledge, QuietsTheRestOfTheClockUntilItIsRenewed) {
    const std::string ends = "2030-03-01T00:00:00+00:00";
    const std::string renewed = "2030-05-01T00:00:00+00:00";
    Passes h;
    h.pass(cert(30, ends, 90));
    Json db = db_with(h.record);

    const auto done =
        tidemark::acknowledge(db, HOST, tidemark::Which::certificate, "2030-01-02 10:00:00");
    EXPECT_TRUE(done.changed);
    EXPECT_FALSE(done.refused);
    EXPECT_EQ(done.message,
              "Acknowledged the certificate of h.example: nothing more is said about it until it "
              "is renewed.");
    EXPECT_EQ(db["state"][HOST]["notified"],
              Json({{"ssl:30", STAMP},
                    {"ssl:14", "ack 2030-01-02 10:00:00"},
                    {"ssl:3", "ack 2030-01-02 10:00:00"},
                    {"ssl:expired", "ack 2030-01-02 10:00:00"},
                    {"ssl:renewal", "ack 2030-01-02 10:00:00"},
                    {"ssl:unreachable", "ack 2030-01-02 10:00:00"}}));
    const auto reading = tidemark::read_all(db).front();
    EXPECT_TRUE(reading.ssl.acknowledged);
    EXPECT_FALSE(reading.domain.acknowledged);

    h.record = db["state"][HOST];
    for (const int days : {14, 10, 3, 0, -1, -5}) {
        EXPECT_TRUE(h.pass(cert(days, ends, 90)).empty()) << days;
    }
    // The renewal reset takes the acknowledgement with the other keys: the next one is heard.
    EXPECT_TRUE(h.pass(cert(89, renewed, 90)).empty());
    EXPECT_EQ(keys_of(h.record["notified"]), std::vector<std::string>{});
    EXPECT_EQ(messages(h.pass(cert(30, renewed, 90))),
              std::vector<std::string>{"notice: TLS certificate expires in 30 day(s)."});
}

TEST(Acknowledge, RefusesWhatHasNotAlertedAndUndoesOnlyItsOwnKeys) {
    Json never = tidemark::empty_db();
    never["assets"].push_back({{"host", HOST}});
    auto out = tidemark::acknowledge(never, HOST, std::nullopt, STAMP);
    EXPECT_TRUE(out.refused);
    EXPECT_EQ(out.message, "h.example has not been checked yet: nothing to acknowledge.");

    Passes h;
    h.pass(cert(60, "2030-03-01T00:00:00+00:00", 90), reg(14));
    Json db = db_with(h.record);
    out = tidemark::acknowledge(db, HOST, tidemark::Which::certificate, STAMP);
    EXPECT_TRUE(out.refused);
    EXPECT_FALSE(out.changed);
    EXPECT_EQ(out.message, "The certificate of h.example has not alerted: nothing to acknowledge.");
    // Without a clock named: every clock that has alerted.
    out = tidemark::acknowledge(db, HOST, std::nullopt, "2030-01-02 10:00:00");
    EXPECT_TRUE(out.changed);
    EXPECT_EQ(out.message,
              "Acknowledged the registration of h.example: nothing more is said about it until "
              "it is renewed.");
    EXPECT_EQ(keys_of(db["state"][HOST]["notified"]),
              (std::vector<std::string>{"domain:30", "domain:14", "domain:3", "domain:expired",
                                        "domain:unanswered", "domain:gone"}));
    // A second acknowledgement has nothing left to do: refused, so the command exits 1.
    out = tidemark::acknowledge(db, HOST, tidemark::Which::registration, STAMP);
    EXPECT_FALSE(out.changed);
    EXPECT_TRUE(out.refused);
    EXPECT_EQ(out.message, "Nothing is left to acknowledge for the registration of h.example.");

    // Undone: exactly the acknowledged keys go, the one a check raised stays.
    out = tidemark::unacknowledge(db, HOST, std::nullopt);
    EXPECT_TRUE(out.changed);
    EXPECT_EQ(out.message, "Took back the acknowledgement of the registration of h.example.");
    EXPECT_EQ(db["state"][HOST]["notified"], Json({{"domain:30", STAMP}}));
    out = tidemark::unacknowledge(db, HOST, std::nullopt);
    EXPECT_FALSE(out.changed);
    EXPECT_EQ(out.message, "Nothing of h.example is acknowledged.");
    h.record = db["state"][HOST];
    EXPECT_EQ(messages(h.pass(cert(60, "2030-03-01T00:00:00+00:00", 90), reg(13))),
              std::vector<std::string>{"warning: Domain registration expires in 13 day(s)."});

    // Both clocks at once.
    h.pass(cert(30, "2030-03-01T00:00:00+00:00", 90), reg(12));
    db = db_with(h.record);
    out = tidemark::acknowledge(db, HOST, std::nullopt, STAMP);
    EXPECT_EQ(out.message,
              "Acknowledged the certificate and the registration of h.example: nothing more is "
              "said about them until they are renewed.");
}

// An acknowledgement, or its undoing, saved while a pass runs survives the pass's save; where the
// pass itself raised a key meanwhile, the pass's value stands.
// The alerts of a host that cannot be checked, of a domain the registry no longer has, and of a
// trust loss are acknowledged like any step.
TEST(Acknowledge, EveryKeyThatAlertedCanBeAcknowledged) {
    for (const auto& [key, which] : std::vector<std::pair<std::string, tidemark::Which>>{
             {"ssl:unreachable", tidemark::Which::certificate},
             {"ssl:trust", tidemark::Which::certificate},
             {"domain:unanswered", tidemark::Which::registration},
             {"domain:gone", tidemark::Which::registration}}) {
        SCOPED_TRACE(key);
        Json record = {{"host", HOST}, {"notified", {{key, "2030-01-01 09:00:00"}}}};
        Json db = db_with(record);
        const auto done = tidemark::acknowledge(db, HOST, std::nullopt, "2030-01-02 10:00:00");
        EXPECT_TRUE(done.changed);
        EXPECT_FALSE(done.refused);
        EXPECT_EQ(db["state"][HOST]["notified"][key], "2030-01-01 09:00:00");
        EXPECT_TRUE(tidemark::can_acknowledge(record["notified"], key.substr(0, key.find(':'))));
        const auto reading = tidemark::read_all(db).front();
        EXPECT_TRUE(which == tidemark::Which::certificate ? reading.ssl.acknowledged
                                                          : reading.domain.acknowledged);
    }
}

TEST(Acknowledge, EitherChangeSurvivesAPassRunningMeanwhile) {
    Profile profile;
    const std::string ends = "2030-03-01T00:00:00+00:00";
    Passes h;
    h.pass(cert(30, ends, 398));
    Json db = db_with(h.record);
    db["assets"].push_back({{"host", "other.example"}});
    profile.write(db);

    const auto other_then = [&](const std::function<void(Json&)>& edit) {
        return [edit, ends](std::string_view host, bool, const kit::expiry::CheckOptions&) {
            if (host == "other.example") {
                tidemark::update(edit);
            }
            Json r = result(cert(host == HOST ? 14 : 200, ends, 398));
            r["host"] = host;
            return r;
        };
    };
    // The pass raises the 14-day step of h.example while the acknowledgement is saved.
    auto pass = tidemark::run_pass(
        false, {}, other_then([](Json& d) {
            EXPECT_TRUE(
                tidemark::acknowledge(d, HOST, tidemark::Which::certificate, "2030-01-02 10:00:00")
                    .changed);
        }));
    EXPECT_EQ(pass.alerts.size(), 1u);
    EXPECT_EQ(tidemark::load()["state"][HOST]["notified"],
              Json({{"ssl:30", STAMP},
                    {"ssl:14", STAMP},
                    {"ssl:3", "ack 2030-01-02 10:00:00"},
                    {"ssl:expired", "ack 2030-01-02 10:00:00"},
                    {"ssl:renewal", "ack 2030-01-02 10:00:00"},
                    {"ssl:unreachable", "ack 2030-01-02 10:00:00"}}));

    // Undone while the next pass runs: the keys stay gone.
    pass =
        tidemark::run_pass(false, {}, other_then([](Json& d) {
                               EXPECT_TRUE(tidemark::unacknowledge(d, HOST, std::nullopt).changed);
                           }));
    EXPECT_TRUE(pass.alerts.empty());
    EXPECT_EQ(tidemark::load()["state"][HOST]["notified"],
              Json({{"ssl:30", STAMP}, {"ssl:14", STAMP}}));
}

}  // namespace
