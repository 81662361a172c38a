// The one reading of a stored record: days counted to the reading's instant from the stored
// expiry, levels, trust, the age of the check and the verdict, on records as the program writes
// them and as a person may have edited them.

#include "app/core/record.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/clock.h"
#include "tests/support/env_guard.h"
#include "tests/support/records.h"

namespace {

using namespace std::chrono;
using kit::Json;
using tidemark::read;
using tidemark::Reading;
using tidemark::ReadOptions;

// The reading's instant: 2025-03-03 12:00:00 UTC.
const sys_seconds NOW = sys_days{year{2025} / 3 / 3} + hours{12};

// Floors to the day first, so the remainder passed to hh_mm_ss is never negative, even for an
// instant before 1970. The offset is spelled +00:00, not Z, and tests compare the stored text with
// a second call of this function, so the format must stay the same for equal instants.
std::string utc(sys_seconds t) {
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

// The stamp the program would have written `ago` before NOW, in this machine's local time.
std::string checked_ago(seconds ago) {
    // The text depends on the TZ in force when this is called, not when the result is read, which
    // is what the travelling-zone test relies on. A negative `ago` gives a stamp in the future: -2
    // hours means 14:00 UTC on the same day.
    return kit::local_time(NOW - ago, "%Y-%m-%d %H:%M:%S");
}

// A certificate clock as a successful check stores it. The default count of 40 matches none of the
// counts expected in the day tests, so a reading that took the stored number instead of counting
// from `expires` would be noticed. `trusted` is a Json so that null and wrong types can be stored
// too.
Json cert(const Json& expires, int stored_days = 40, Json trusted = true, Json error = nullptr) {
    return test::cert({.expires = expires,
                       .days = stored_days,
                       .trusted = std::move(trusted),
                       .error = std::move(error)});
}
// A clock whose check failed with nothing known from before. It reads as unknown, which lets the
// other clock decide the verdict alone.
Json failed_cert(const std::string& why) {
    return test::failed(why);
}
// The stored 400 plays the same part as the 40 in cert(): it differs from each count the tests
// expect, so it shows up if it is ever used.
Json domain(const Json& expires, int stored_days = 400) {
    return test::registration({.expires = expires, .days = stored_days, .registrar = "Gandi"});
}
// There is no `days` member here, and that is what tells a plain fact from a failed check: a
// failure carries `days` as null. Adding the member would turn this clock into a failed one.
Json not_looked_up() {
    return {{"state", "unknown"}, {"error", "internal host"}};
}
// The default for `checked` is evaluated at each call, so it follows the TZ of that moment and
// gives an age of one hour as long as the zone does not change before the reading.
Json record(Json ssl, Json dom, Json checked = checked_ago(hours{1})) {
    return test::record(
        {.checked = std::move(checked), .ssl = std::move(ssl), .domain = std::move(dom)});
}

// Pins the clock of the reading so that counts and ages are exact numbers, whatever day the tests
// run on. The other options keep their defaults, the usual thresholds among them.
ReadOptions at_now() {
    ReadOptions o;
    o.now = NOW;
    return o;
}

// Reads without a list entry, so no accepted fingerprint, entered date or host thresholds can take
// part. Tests that need those call read() with the entry themselves.
Reading read_at_now(const Json& r) {
    return read("a.test", r, at_now());
}

TEST(RecordReading, DaysAreCountedToTheReadingsInstantFromTheStoredExpiry) {
    // One end of a certificate relative to NOW, with the count and the level that must come out of
    // it.
    struct Row {
        const char* label;
        seconds until;  // from NOW to the certificate's end
        int days;
        const char* level;
    };
    // The count is rounded down, not towards zero: an hour past the end is -1, 25 hours past is
    // -2, and 5 hours left is 0. The other rows sit on both sides of each step of the usual
    // ladder: 3 is critical and 4 warning, 14 warning and 15 notice, 30 notice and 31 ok.
    const Row rows[] = {
        {"ran out an hour ago", -hours{1}, -1, "expired"},
        {"ran out 25 hours ago", -hours{25}, -2, "expired"},
        {"runs out in 5 hours", hours{5}, 0, "critical"},
        {"3 days and an hour", days{3} + hours{1}, 3, "critical"},
        {"4 days", days{4}, 4, "warning"},
        {"14 days 23 hours", days{14} + hours{23}, 14, "warning"},
        {"15 days", days{15}, 15, "notice"},
        {"30 days", days{30}, 30, "notice"},
        {"31 days", days{31}, 31, "ok"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The stored count (40) was right at check time and is ignored.
        const auto r = read_at_now(record(cert(utc(NOW + row.until)), not_looked_up()));
        // Fatal on purpose, because the next line dereferences the optional.
        ASSERT_TRUE(r.ssl.days.has_value());
        EXPECT_EQ(*r.ssl.days, row.days);
        EXPECT_EQ(r.ssl.level, row.level);
        EXPECT_EQ(r.verdict, row.level) << "the registration clock is unknown";
        EXPECT_EQ(r.ssl.expires, utc(NOW + row.until));
    }
}

TEST(RecordReading, RegistrationDatesReadAsTheRegistryWroteThem) {
    // `expires` is a Json rather than a string so that null and a number can stand in the same
    // table as the texts; an empty `days` means that the value must not be read as a date.
    struct Row {
        const char* label;
        Json expires;
        std::optional<int> days;
    };
    // 14:00 at +02:00 is 12:00 UTC, exactly 10 days after NOW, and a text without an offset is
    // taken as UTC. A date alone means its midnight, 9 days and 12 hours away, which rounds down
    // to 9. The number 20250313 looks like a date but is not text, so it gives no count.
    const Row rows[] = {
        {"Z", "2025-03-13T12:00:00Z", 10},
        {"offset", "2025-03-13T14:00:00+02:00", 10},
        {"no offset", "2025-03-13T12:00:00", 10},
        {"fraction", "2025-03-13T12:00:00.123456Z", 10},
        {"date alone, its midnight", "2025-03-13", 9},
        {"garbage", "next Tuesday", std::nullopt},
        {"out of range month", "2025-13-01T00:00:00Z", std::nullopt},
        {"a number", 20250313, std::nullopt},
        {"null", nullptr, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The certificate is unknown here, so the verdict can only come from the registration.
        const auto r = read_at_now(record(failed_cert("refused"), domain(row.expires)));
        EXPECT_EQ(r.domain.days, row.days);
        // Both counts that occur, 9 and 10, lie in the warning step from 4 to 14, so one level
        // serves for each row that reads.
        EXPECT_EQ(r.domain.level, row.days ? "warning" : "unknown");
        EXPECT_EQ(r.domain.registrar, "Gandi");
        EXPECT_EQ(r.verdict, r.domain.level);
    }
}

TEST(RecordReading, TheRegistrysStatusesAreReadAsText) {
    Json dom = domain("2025-03-13T12:00:00Z");
    // Entries that are not text are dropped one by one and the rest keep their order; a single bad
    // entry does not cost the whole list.
    dom["status"] = Json::array({"client hold", 7, nullptr, "clientTransferProhibited"});
    EXPECT_EQ(read_at_now(record(failed_cert("refused"), dom)).domain.status,
              (std::vector<std::string>{"client hold", "clientTransferProhibited"}));
    dom["status"] = "client hold";  // not a list: no statuses
    EXPECT_TRUE(read_at_now(record(failed_cert("refused"), dom)).domain.status.empty());
    EXPECT_TRUE(
        read_at_now(record(failed_cert("refused"), domain("2025-03-13"))).domain.status.empty())
        << "records written before the field have none";
}

TEST(RecordReading, VerdictIsTheWorseClockRaisedWhenNotTrusted) {
    // The three ends stand for one level each: 200 days is ok, 10 days is warning and 2 days past
    // is expired.
    const std::string far = utc(NOW + days{200});
    const std::string soon = utc(NOW + days{10});
    const std::string gone = utc(NOW - days{2});
    struct Row {
        const char* label;
        Json ssl;
        Json dom;
        const char* verdict;
    };
    // An unknown clock never outweighs a known one; only two unknown clocks give unknown. A
    // certificate found untrusted lifts the verdict to critical at least, but does not pull
    // expired down to it. Only the boolean false counts as untrusted: null and the text "false"
    // leave an ok certificate at ok.
    const Row rows[] = {
        {"ok and unknown is ok", cert(far), not_looked_up(), "ok"},
        {"both unknown", failed_cert("refused"), not_looked_up(), "unknown"},
        {"registration worse", cert(far), domain(soon), "warning"},
        {"certificate worse", cert(gone), domain(soon), "expired"},
        {"untrusted far from expiry", cert(far, 200, false, "self-signed certificate"),
         not_looked_up(), "critical"},
        {"untrusted and expired stays expired", cert(gone, -2, false, "certificate has expired"),
         not_looked_up(), "expired"},
        {"trust unknown is not raised", cert(far, 200, nullptr), not_looked_up(), "ok"},
        {"trusted as text is no verdict", cert(far, 200, "false"), not_looked_up(), "ok"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(read_at_now(record(row.ssl, row.dom)).verdict, row.verdict);
    }
}

TEST(RecordReading, TrustGivesTheReasonOrChainError) {
    const std::string far = utc(NOW + days{200});
    auto r = read_at_now(record(cert(far, 200, false, "self-signed certificate"), not_looked_up()));
    // Comparing the optional with false fails for an empty one as well, so this tells "found
    // untrusted" from "trust not known".
    EXPECT_EQ(r.ssl.trusted, false);
    EXPECT_TRUE(r.untrusted());
    EXPECT_EQ(r.ssl.trust_error, "self-signed certificate");
    // When no usable reason is stored, as with null or a number, the reading supplies a fixed
    // phrase, so an untrusted certificate is not shown without a reason.
    for (const Json& error : {Json(nullptr), Json(""), Json(7)}) {
        SCOPED_TRACE(error.dump());
        r = read_at_now(record(cert(far, 200, false, error), not_looked_up()));
        EXPECT_EQ(r.ssl.trust_error, "chain error");
    }
    r = read_at_now(record(cert(far), not_looked_up()));
    EXPECT_EQ(r.ssl.trusted, true);
    EXPECT_EQ(r.ssl.trust_error, "");
    // A failed check found nothing out about trust. The optional stays empty and untrusted() is
    // false, so a host that cannot be reached is not also reported as having a bad chain; the
    // failure's own text goes to `error`.
    r = read_at_now(record(failed_cert("connection refused"), not_looked_up()));
    EXPECT_EQ(r.ssl.trusted, std::nullopt);
    EXPECT_EQ(r.ssl.error, "connection refused");
    EXPECT_FALSE(r.untrusted());
}

// The fields after `protocol`: a file written before them reads as before.
TEST(RecordReading, TheChainAddressesRevocationAndNotes) {
    const std::string far = utc(NOW + days{200});
    Json ssl = cert(far);
    auto r = read_at_now(record(ssl, not_looked_up()));
    EXPECT_FALSE(r.ssl.chain.has_value());
    EXPECT_TRUE(r.ssl.addresses.empty());
    EXPECT_EQ(r.ssl.ocsp, "");
    EXPECT_TRUE(r.ssl.notes.empty());

    // An intermediate that ends sooner than the leaf sets the level, counted from its own end.
    ssl["chain"] = {{"subject", "Short CA"}, {"expires", utc(NOW + days{20})}, {"days", 99}};
    // Two addresses of one host: the first answered, the second could not be reached and has null
    // for all it could not learn. The stored count of 1 is wrong for an end 200 days away, so the
    // 200 expected below can only come from `expires`.
    ssl["addresses"] = Json::array({{{"address", "127.0.0.1"},
                                     {"serial", "1a"},
                                     {"expires", far},
                                     {"days", 1},
                                     {"trusted", true},
                                     {"error", nullptr}},
                                    {{"address", "::1"},
                                     {"serial", nullptr},
                                     {"expires", nullptr},
                                     {"days", nullptr},
                                     {"trusted", nullptr},
                                     {"error", "Network is unreachable"}}});
    ssl["ocsp"] = "good";
    ssl["ocsp_checked"] = checked_ago(hours{1});
    // The 7 between the two texts must vanish without taking its neighbours along, as with the
    // registry's statuses.
    ssl["notes"] = Json::array({"SHA-1 signature", 7, "valid for more than 398 days"});
    r = read_at_now(record(ssl, not_looked_up()));
    ASSERT_TRUE(r.ssl.chain.has_value());
    EXPECT_EQ(r.ssl.chain->subject, "Short CA");
    // Counted from the chain's own `expires`, 20 days away, not from the stored 99.
    EXPECT_EQ(r.ssl.chain->days, 20);
    EXPECT_EQ(r.ssl.days, 200) << "the leaf's own count";
    // The leaf alone, with 200 days, would be ok. The intermediate's 20 days fall in the notice
    // step from 15 to 30, and that worse level is carried through to the verdict.
    EXPECT_EQ(r.ssl.level, "notice");
    EXPECT_EQ(r.verdict, "notice");
    ASSERT_EQ(r.ssl.addresses.size(), 2u);
    EXPECT_EQ(r.ssl.addresses[0].days, 200) << "counted again, as every clock";
    EXPECT_EQ(r.ssl.addresses[0].trusted, true);
    EXPECT_EQ(r.ssl.addresses[1].trusted, std::nullopt);
    EXPECT_EQ(r.ssl.addresses[1].error, "Network is unreachable");
    EXPECT_EQ(r.ssl.ocsp, "good");
    EXPECT_EQ(r.ssl.ocsp_checked, checked_ago(hours{1}));
    EXPECT_EQ(r.ssl.notes,
              (std::vector<std::string>{"SHA-1 signature", "valid for more than 398 days"}));

    // Now the leaf, at 200 days, ends before the chain, at 900, so the level is the leaf's again.
    ssl["chain"]["expires"] = utc(NOW + days{900});
    EXPECT_EQ(read_at_now(record(ssl, not_looked_up())).ssl.level, "ok")
        << "a chain that ends after the leaf changes nothing";
    // Each field gets a wrong shape: text for the chain, an object where a list of addresses
    // belongs, and text for the notes. Each one reads as absent, just as in a record without these
    // fields.
    ssl["chain"] = "garbage";
    ssl["addresses"] = {{"address", 1}};
    ssl["notes"] = "SHA-1 signature";
    r = read_at_now(record(ssl, not_looked_up()));
    EXPECT_FALSE(r.ssl.chain.has_value());
    EXPECT_TRUE(r.ssl.addresses.empty());
    EXPECT_TRUE(r.ssl.notes.empty());
}

TEST(RecordReading, AgeAndStalenessFollowTheCheckedStamp) {
    // `age` is empty when the stamp cannot be read, which differs from an age of zero; such a
    // record is not stale, because nothing is known about its age.
    struct Row {
        const char* label;
        Json checked;
        std::optional<seconds> age;
        bool stale;
    };
    // Stale means strictly more than 8 days: exactly 8 is not stale, one second more is. A future
    // stamp keeps its negative age. 30 February and hour 24 are refused, not carried over into the
    // next valid day, and the form with a T is not the one that the program writes.
    const Row rows[] = {
        {"an hour ago", checked_ago(hours{1}), hours{1}, false},
        {"exactly 8 days", checked_ago(days{8}), days{8}, false},
        {"8 days and a second", checked_ago(days{8} + seconds{1}), days{8} + seconds{1}, true},
        {"20 days", checked_ago(days{20}), days{20}, true},
        {"in the future", checked_ago(-hours{2}), -hours{2}, false},
        {"not a stamp", "yesterday", std::nullopt, false},
        {"ISO form", "2025-03-03T09:00:00", std::nullopt, false},
        {"no such day", "2025-02-30 09:00:00", std::nullopt, false},
        {"hour 24", "2025-03-03 24:00:00", std::nullopt, false},
        {"null", nullptr, std::nullopt, false},
        {"a number", 20250303, std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto r = read_at_now(record(cert(utc(NOW + days{90})), not_looked_up(), row.checked));
        EXPECT_EQ(r.age, row.age);
        EXPECT_EQ(r.stale, row.stale);
        // The stored text is handed on even when it could not be read as a stamp, so "yesterday"
        // is still shown; a value that is not text becomes empty.
        EXPECT_EQ(r.checked, row.checked.is_string() ? row.checked.get<std::string>() : "");
        EXPECT_EQ(r.verdict, "ok") << "staleness is a mark, not a level";
    }
}

// A laptop that travels west between the check and the reading: the local stamp, read under the
// new zone, names an instant 7 hours later than the check; the UTC stamp beside it does not. A
// record written before the UTC stamps (or with one that does not read) is aged from its local
// stamp, as it always was.
TEST(RecordReading, AgeFollowsTheUtcStampWhenTheZoneMovesWest) {
    struct Row {
        const char* label;
        seconds ago;
        bool with_utc;
        Json utc_text;  // what `checked_utc` holds instead of the written stamp, when not null
        seconds age;
        bool stale;
    };
    // With 12:00 UTC as NOW, a check an hour ago is written as 13:00 at UTC+2. Read at UTC-5, that
    // text means 18:00 UTC, hence an age of -6 hours when the UTC stamp does not help. Likewise 8
    // days and 2 hours shrink by 7 hours to 8 days less 5 hours, which is no longer stale.
    const Row rows[] = {
        {"an hour ago", hours{1}, true, nullptr, hours{1}, false},
        {"8 days and 2 hours ago", days{8} + hours{2}, true, nullptr, days{8} + hours{2}, true},
        {"before the UTC stamp: local as before", days{8} + hours{2}, false, nullptr,
         days{8} - hours{5}, false},
        {"a UTC stamp that does not read", hours{1}, true, "2025-03-03 11:00:00Z", -hours{6},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Json stored;
        {
            // POSIX TZ texts count hours west of Greenwich, so the sign is the reverse of the
            // usual one. The inner block ends this guard before the next one is set, so that
            // writing and reading happen in different zones. tzset() makes the C library take up
            // each change.
            const test::EnvGuard tz("TZ", "UTC-2");  // written at UTC+2
            tzset();
            stored = record(cert(utc(NOW + days{90})), not_looked_up(), checked_ago(row.ago));
            if (row.with_utc) {
                stored["checked_utc"] = row.utc_text.is_null()
                                            ? Json(kit::write_utc_stamp(NOW - row.ago))
                                            : row.utc_text;
            }
        }
        const test::EnvGuard tz("TZ", "UTC+5");  // read at UTC-5
        tzset();
        const auto r = read_at_now(stored);
        EXPECT_EQ(r.age, row.age);
        EXPECT_EQ(r.stale, row.stale);
        EXPECT_EQ(r.checked, stored["checked"]) << "the local stamp is shown as it is";
        // The same record once more, as part of a whole database, because read_all takes its
        // stamps through its remembered hour and must not differ from read().
        Json db = {{"assets", Json::array({{{"host", "a.test"}}})},
                   {"state", {{"a.test", stored}}}};
        EXPECT_EQ(tidemark::read_all(db, at_now()).at(0).age, row.age) << "read_all agrees";
    }
    // The last guard went out of scope with the final pass of the loop, so TZ is restored by now;
    // without this call the C library could keep UTC-5 for the tests that follow.
    tzset();
}

TEST(RecordReading, HandEditedRecordsNeverCrashAndReadAsAbsent) {
    struct Row {
        const char* label;
        Json record;
    };
    // Nothing here holds an expiry that can be read, so no count may appear: not from a stored
    // `days`, not from a stored `state`, and not from 1e30, which no 64-bit integer can hold. A
    // year with five digits falls outside the form of the date and is refused too.
    const Row rows[] = {
        {"null", nullptr},
        {"an array", Json::array({1, 2})},
        {"a text", "ok"},
        {"empty object", Json::object()},
        {"clocks of the wrong type", {{"ssl", "fine"}, {"domain", 5}, {"checked", 3}}},
        {"days only, no expiry", {{"ssl", {{"days", 5}, {"state", "critical"}}}}},
        {"days past 64 bits", {{"ssl", {{"days", 1e30}, {"expires", 5}}}}},
        {"stored state alone", {{"state", "critical"}, {"ssl", {{"state", "expired"}}}}},
        {"expires past the year 9999", {{"ssl", {{"expires", "10000-01-01T00:00:00+00:00"}}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const auto r = read_at_now(row.record);
        // The host comes from the caller's argument, so even a record that is null or an array
        // still yields a reading with a name.
        EXPECT_EQ(r.host, "a.test");
        EXPECT_EQ(r.ssl.days, std::nullopt);
        EXPECT_EQ(r.domain.days, std::nullopt);
        EXPECT_EQ(r.verdict, "unknown");
        EXPECT_FALSE(r.stale);
    }
}

// Acknowledged or not, certificate or registration: the one answer every view shows, read from
// the `notified` keys as the program and a hand edit may leave them.
TEST(RecordReading, EachClockIsAcknowledgedByItsOwnKeysAlone) {
    // What makes an acknowledgement is the "ack " in front of the stamp; a bare stamp only says
    // that an alert was sent.
    const std::string ack = "ack 2025-03-02 09:00:00";
    const std::string fired = "2025-03-01 09:00:00";
    struct Row {
        const char* label;
        Json notified;
        bool certificate, registration;
    };
    // A clock is acknowledged once one of its keys holds such a text, even when another of its
    // keys holds only a sent alert. The key must begin with "ssl:" or "domain:", colon included,
    // so "sslx:3" and plain "ssl" do not match. The value must be text beginning with "ack " in
    // lower case and with the space, so "ack" alone, "Ack 2025", true and an object do not count.
    const Row rows[] = {
        {"nothing fired", Json::object(), false, false},
        {"alerted, not acknowledged", {{"ssl:30", fired}, {"domain:14", fired}}, false, false},
        {"certificate", {{"ssl:30", fired}, {"ssl:14", ack}, {"ssl:renewal", ack}}, true, false},
        {"registration", {{"domain:30", fired}, {"domain:expired", ack}}, false, true},
        {"both", {{"ssl:3", ack}, {"domain:3", ack}}, true, true},
        {"an intermediate's keys are its own", {{"chain:30", ack}}, false, false},
        {"keys that only begin like a clock's",
         {{"sslx:3", ack}, {"ssl", ack}, {"domains:3", ack}},
         false,
         false},
        {"values that are not an acknowledgement",
         {{"ssl:3", "ack"},
          {"ssl:14", "Ack 2025"},
          {"domain:3", true},
          {"domain:14", {{"ack ", 1}}}},
         false,
         false},
        {"notified is not an object", Json::array({ack}), false, false},
        {"no notified at all", nullptr, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Json r = record(cert(utc(NOW + days{10})), domain(utc(NOW + days{10})));
        // A null in the table stands for a missing key, not for a stored null, so the member is
        // removed.
        if (row.notified.is_null()) {
            r.erase("notified");
        } else {
            r["notified"] = row.notified;
        }
        const Reading reading = read_at_now(r);
        EXPECT_EQ(reading.ssl.acknowledged, row.certificate);
        EXPECT_EQ(reading.domain.acknowledged, row.registration);
        // An acknowledgement quiets alerts; the clock still reads as what it is.
        EXPECT_EQ(reading.ssl.level, "warning");
        EXPECT_EQ(reading.verdict, "warning");
    }
}

// A certificate "without end" says 9999-12-31: far past what nanoseconds since 1970 can hold.
TEST(RecordReading, TheLastDayOfTheYear9999IsRead) {
    // Signed 64-bit nanoseconds since 1970 end in the year 2262, so this date has to be counted in
    // a coarser unit; in nanoseconds it would overflow and could come out as long expired. The
    // bound is loose: nearly 8000 years are about 2.91 million days.
    const auto r = read_at_now(record(cert("9999-12-31T23:59:59+00:00"), not_looked_up()));
    ASSERT_TRUE(r.ssl.days.has_value());
    EXPECT_GT(*r.ssl.days, 2'900'000);
    EXPECT_EQ(r.verdict, "ok");
    // The other end of the four-digit years, which nanoseconds cannot hold either. Here an
    // overflow could make a date in the distant past look like one in the future.
    const auto old = read_at_now(record(cert("0000-01-01T00:00:00+00:00"), not_looked_up()));
    EXPECT_EQ(old.verdict, "expired");
}

TEST(RecordReading, ReadAllFollowsTheListOnceEachWithItsRecord) {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    // b.test is listed twice and must be read once, at its first place; never.test has no record
    // in `state`.
    for (const char* host : {"b.test", "a.test", "b.test", "never.test"}) {
        db["assets"].push_back({{"host", host}, {"added", "2025-01-01"}});
    }
    // Neither a host that is not text nor an entry that is not an object gives a reading, and they
    // do not stop the entries around them from being read.
    db["assets"].push_back({{"host", 5}});
    db["assets"].push_back("not an entry");
    db["state"]["a.test"] = record(cert(utc(NOW + days{2})), not_looked_up());
    db["state"]["b.test"] = record(cert(utc(NOW + days{90})), not_looked_up());
    // A record left over from a host that is no longer listed. The list decides what is read, so
    // this expired certificate must not appear.
    db["state"]["gone.test"] = record(cert(utc(NOW - days{9})), not_looked_up());

    const auto all = tidemark::read_all(db, at_now());
    std::vector<std::string> hosts;
    for (const auto& r : all) {
        hosts.push_back(r.host);
    }
    EXPECT_EQ(hosts, (std::vector<std::string>{"b.test", "a.test", "never.test"}));
    EXPECT_EQ(all[0].verdict, "ok");
    EXPECT_EQ(all[1].verdict, "critical");
    EXPECT_EQ(all[2].verdict, "unknown");
    // A host without a record still has a pointer that can be followed; it leads to a null value,
    // so callers can look up fields without first testing the pointer.
    EXPECT_TRUE(all[2].record->is_null());
    EXPECT_EQ(tidemark::field(*all[0].entry, "added"), "2025-01-01");

    // Broken containers give an empty result instead of an exception: once the whole database is
    // null, once both members are numbers.
    for (const Json& broken : {Json(nullptr), Json{{"assets", 5}, {"state", 5}}}) {
        EXPECT_TRUE(tidemark::read_all(broken, at_now()).empty());
    }
}

// read_all remembers the hour of the last stamp it read: later stamps in that hour and in others
// still name their own instants.
TEST(RecordReading, ReadAllAgesEveryStampExactly) {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    // The order leaves an hour and comes back to it. In a zone of whole hours the stamps fall, in
    // UTC, at 11:59, 11:01, 10:59, 11:30, 12:00 three days earlier and 11:59:59, so a remembered
    // hour is used, replaced and needed again.
    const std::vector<seconds> agos = {minutes{1},  minutes{59}, hours{1} + minutes{1},
                                       minutes{30}, days{3},     seconds{1}};
    for (std::size_t i = 0; i < agos.size(); ++i) {
        const std::string host = "h" + std::to_string(i) + ".test";
        db["assets"].push_back({{"host", host}});
        db["state"][host] =
            record(cert(utc(NOW + days{90})), not_looked_up(), checked_ago(agos[i]));
    }
    const auto all = tidemark::read_all(db, at_now());
    ASSERT_EQ(all.size(), agos.size());
    for (std::size_t i = 0; i < agos.size(); ++i) {
        EXPECT_EQ(all[i].age, agos[i]) << all[i].checked;
    }
}

// read_all asks mktime once per hour, not once per stamp: across the hours in which the offset
// changes (an hour forward and back in Berlin, half an hour at Lord Howe Island), every stamp
// still names an instant that reads back as the stamp, and the same one mktime gives for it alone.
TEST(RecordReading, ReadAllNamesEveryLocalStampAcrossOffsetChanges) {
    // A zone with the two days of 2025 on which its clocks change, one forward and one back.
    struct Zone {
        const char* tz;
        const char* days[2];
    };
    const Zone zones[] = {{"Europe/Berlin", {"2025-03-30", "2025-10-26"}},
                          {"Australia/Lord_Howe", {"2025-04-06", "2025-10-05"}}};
    for (const auto& zone : zones) {
        SCOPED_TRACE(zone.tz);
        const test::EnvGuard tz("TZ", zone.tz);
        tzset();
        Json db = {{"assets", Json::array()}, {"state", Json::object()}};
        std::vector<std::string> stamps;
        // Every seven minutes from midnight to five, the two days interleaved so the hours mix.
        for (int m = 0; m < 300; m += 7) {
            for (const char* day : zone.days) {
                // The minute of the hour serves as the seconds too, so minutes and seconds both
                // have to survive the remembered hour: m = 126 gives 02:06:06.
                char stamp[32];
                std::snprintf(stamp, sizeof stamp, "%s %02d:%02d:%02d", day, m / 60, m % 60,
                              m % 60);
                stamps.emplace_back(stamp);
            }
        }
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            const std::string host = "h" + std::to_string(i) + ".test";
            db["assets"].push_back({{"host", host}});
            db["state"][host] = record(cert(utc(NOW + days{90})), not_looked_up(), stamps[i]);
        }
        const auto all = tidemark::read_all(db, at_now());
        ASSERT_EQ(all.size(), stamps.size());
        for (std::size_t i = 0; i < stamps.size(); ++i) {
            SCOPED_TRACE(stamps[i]);
            ASSERT_TRUE(all[i].checked_at.has_value());
            // The reference value: the same text read on its own, with no earlier stamp whose hour
            // could influence it.
            const auto alone = tidemark::local_stamp(stamps[i]);
            ASSERT_TRUE(alone.has_value());
            const auto at = floor<seconds>(*all[i].checked_at);
            // A time the clocks skipped has no reading back; every other one reads as written.
            if (kit::local_time(floor<seconds>(*alone), "%Y-%m-%d %H:%M:%S") == stamps[i]) {
                // In a repeated hour both instants print as the same wall time, so this holds
                // whichever one was chosen. In Berlin on 26 October, 02:06:06 is both 00:06:06 and
                // 01:06:06 UTC.
                EXPECT_EQ(kit::local_time(at, "%Y-%m-%d %H:%M:%S"), stamps[i]);
            }
            // Where the wall time is there twice, either instant is the stamp's.
            const auto other = at - *alone;
            // Only a difference as large as a clock change is let through: an hour for Berlin,
            // half an hour for Lord Howe Island. An error of minutes, such as from mixing up two
            // stamps of one hour, fails.
            EXPECT_TRUE(other == seconds{0} || other == hours{1} || other == -hours{1} ||
                        other == minutes{30} || other == -minutes{30})
                << other.count();
        }
    }
    tzset();  // the machine's own zone again, now that TZ is back
}

TEST(RecordReading, MostUrgentFirstByVerdictThenDaysThenListOrder) {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    // The list order is scrambled against the expected one. "untrusted" has 300 days left and is
    // critical through trust alone, so it comes after the critical certificate with 1 day.
    // "ok-near" and "ok-near-too" both have 40 days and tie completely.
    const std::pair<const char*, Json> hosts[] = {
        {"ok-far", cert(utc(NOW + days{300}))},
        {"unknown", failed_cert("refused")},
        {"ok-near", cert(utc(NOW + days{40}))},
        {"expired", cert(utc(NOW - days{1}))},
        {"warning", cert(utc(NOW + days{10}))},
        {"untrusted", cert(utc(NOW + days{300}), 300, false)},
        {"critical", cert(utc(NOW + days{1}))},
        {"ok-near-too", cert(utc(NOW + days{40}))},
    };
    for (const auto& [host, ssl] : hosts) {
        db["assets"].push_back({{"host", host}});
        db["state"][host] = record(ssl, not_looked_up());
    }
    auto all = tidemark::read_all(db, at_now());
    // The sort has to be stable: more_urgent puts neither of two equal readings first, and their
    // order in the list is what remains to decide. With std::sort the two 40-day hosts could
    // change places.
    std::stable_sort(all.begin(), all.end(), tidemark::more_urgent);
    std::vector<std::string> order;
    for (const auto& r : all) {
        order.push_back(r.host);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"expired", "critical", "untrusted", "warning",
                                               "ok-near", "ok-near-too", "ok-far", "unknown"}));
}

TEST(RecordReading, StoredFieldsAsTheAssessmentJudgesThem) {
    struct Row {
        const char* label;
        Json days;
        std::optional<std::int64_t> read;
    };
    // The third value, 18 * 10^18, fits an unsigned 64-bit integer but not a signed one, whose
    // limit is about 9.22 * 10^18. It is held at that limit; a plain conversion would wrap to a
    // negative count and look expired. A fraction is refused, not rounded.
    const Row rows[] = {
        {"whole", 12, 12},
        {"negative", -3, -3},
        {"past the signed range", Json(std::uint64_t{18'000'000'000'000'000'000u}),
         std::numeric_limits<std::int64_t>::max()},
        {"fraction", 5.5, std::nullopt},
        {"text", "5", std::nullopt},
        {"null", nullptr, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(tidemark::stored_days(Json{{"days", row.days}}), row.read);
    }
    EXPECT_EQ(tidemark::stored_days(Json::array()), std::nullopt);
    EXPECT_EQ(tidemark::stored_trust(Json{{"trusted", false}}), false);
    // Zero is not taken as false: trust must be a stored boolean, or it is unknown.
    EXPECT_EQ(tidemark::stored_trust(Json{{"trusted", 0}}), std::nullopt);
    EXPECT_EQ(tidemark::trust_reason(Json{{"error", "expired"}}), "expired");
    EXPECT_EQ(tidemark::trust_reason(Json::object()), "chain error");
}

}  // namespace

// ---- a clock whose check failed ----------------------------------------------------------------

namespace {

// The form a failed check leaves: the failure first, then what the last successful check stored
// (`last_good`, its stamp at its end) and the stamp of the first failure in a row.
Json failing(Json last_good, const std::string& why = "Connection refused") {
    // `last_good` was taken by value, so the stamp goes into this copy and callers can go on using
    // the clock they passed in. This stamp, two days old, is what the reading reports as last
    // seen.
    last_good["checked"] = checked_ago(days{2});
    // `days` is present and null, the mark of a failure. The outer `error` is the reason for the
    // failure, while an `error` within `last_good` belongs to the certificate's trust; the two
    // must not be mixed up.
    return {{"state", "unknown"},
            {"error", why},
            {"days", nullptr},
            {"last_good", std::move(last_good)},
            {"failing_since", checked_ago(days{1})}};
}

}  // namespace

TEST(RecordReading, AFailedClockReadsItsFactsFromItsLastGoodReading) {
    // The stored count and state were right two days ago; the reading counts to its own instant.
    Json ssl_known = cert(utc(NOW + days{2} + hours{1}), 40, false, "self-signed certificate");
    // Deliberately at odds with the date: two days and an hour are left, which counts as 2 and is
    // critical, so a reading that used the stored state would say ok.
    ssl_known["state"] = "ok";
    ssl_known["issuer"] = "Old CA";
    ssl_known["fingerprint"] = "ab12";
    Json dom_known = domain("2025-03-20", 400);
    dom_known["status"] = Json::array({"client transfer prohibited"});
    // Kept in a named variable because the reading points into it: `known` is the address of a
    // part of this record, and a temporary would leave it dangling.
    const Json stored = record(failing(ssl_known), failing(dom_known, "registry did not answer"));
    const Reading r = read_at_now(stored);

    const tidemark::CertificateReading& ssl = r.ssl;
    EXPECT_TRUE(ssl.failed);
    EXPECT_TRUE(ssl.unreachable());
    EXPECT_FALSE(ssl.never_read());
    EXPECT_EQ(ssl.known, &stored["ssl"]["last_good"]);
    EXPECT_EQ(ssl.error, "Connection refused");
    EXPECT_EQ(ssl.expires, utc(NOW + days{2} + hours{1}));
    EXPECT_EQ(ssl.days, 2);
    EXPECT_EQ(ssl.level, "critical") << "not the last reading's stored state";
    EXPECT_EQ(ssl.trusted, false);
    EXPECT_EQ(ssl.trust_error, "self-signed certificate") << "not the failure's reason";
    EXPECT_EQ(ssl.issuer, "Old CA");
    EXPECT_EQ(ssl.fingerprint, "ab12");
    // The two stamps come from different levels of the record: `failing_since` from the failed
    // clock itself, `last_seen` from the `checked` inside `last_good`.
    EXPECT_EQ(ssl.failing_since, checked_ago(days{1}));
    EXPECT_EQ(ssl.last_seen, checked_ago(days{2}));

    EXPECT_TRUE(r.domain.unreachable());
    EXPECT_EQ(r.domain.error, "registry did not answer");
    // A bare date means its midnight, so from noon on 3 March to the start of 20 March is 16 days
    // and 12 hours, counted as 16.
    EXPECT_EQ(r.domain.days, 16);
    EXPECT_EQ(r.domain.level, "notice");
    EXPECT_EQ(r.domain.registrar, "Gandi");
    EXPECT_EQ(r.domain.status, (std::vector<std::string>{"client transfer prohibited"}));
    EXPECT_EQ(r.verdict, "critical") << "the host stays critical while it cannot be reached";
}

// The level and the count past an end, for a clock read now and for one known from before.
TEST(RecordReading, PastAnEndTheCountIsWholeDaysSinceAndTheLevelExpiredAtOnce) {
    struct Row {
        const char* label;
        seconds until;           // from NOW to the end
        std::optional<int> ago;  // whole days since the end
        const char* level;
        const char* last_seen;  // the end of failure_text for the clock known from before
    };
    // `ago` is not simply `days` with its sign turned: one second past the end `days` is already
    // -1 while `ago` is 0, worded as "expired today". Exactly at the end the clock is still
    // critical and `ago` is empty; from the next second on it is expired. 5 days and 5 minutes
    // past give 5.
    const Row rows[] = {
        {"a second to go", seconds{1}, std::nullopt, "critical", ", 0 day(s)"},
        {"at its end", seconds{0}, std::nullopt, "critical", ", 0 day(s)"},
        {"a second past", -seconds{1}, 0, "expired", ", expired today"},
        {"23 hours 59 past", -(hours{24} - seconds{1}), 0, "expired", ", expired today"},
        {"a day past", -hours{24}, 1, "expired", ", expired 1 day(s) ago"},
        {"5 days and 5 minutes past", -(days{5} + minutes{5}), 5, "expired",
         ", expired 5 day(s) ago"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string end = utc(NOW + row.until);
        const Json now_read = record(cert(end, 40), not_looked_up());
        const Json known = record(failing(cert(end, 40)), not_looked_up());
        // The certificate read now and the one known from before the failure must agree, since
        // both are counted from the same end.
        for (const Json* stored : {&now_read, &known}) {
            const Reading r = read_at_now(*stored);
            EXPECT_EQ(r.ssl.ago, row.ago);
            EXPECT_EQ(r.ssl.level, row.level);
        }
        EXPECT_EQ(now_read["ssl"]["days"], 40) << "the stored count is left as it was";
        // Both dates are the first ten characters of a stored text, so the first is a local date
        // and the second a UTC one. For the last row the second date is 2025-02-26, followed by
        // "expired 5 day(s) ago".
        EXPECT_EQ(tidemark::failure_text(read_at_now(known).ssl),
                  "not reachable since " + checked_ago(days{1}).substr(0, 10) +
                      " (Connection refused); last seen expiring " + end.substr(0, 10) +
                      row.last_seen);
    }
}

TEST(RecordReading, WhatAFailedClockSaysWithAndWithoutAnEarlierReading) {
    const Json never = record(failed_cert("Connection refused"), not_looked_up());
    const Reading n = read_at_now(never);
    EXPECT_TRUE(n.ssl.never_read());
    EXPECT_FALSE(n.ssl.unreachable());
    // Without a `last_good` there is nothing earlier to point to, so `known` is the failed clock
    // itself and never null here.
    EXPECT_EQ(n.ssl.known, &never["ssl"]);
    EXPECT_EQ(n.ssl.level, "unknown");
    EXPECT_EQ(tidemark::failure_text(n.ssl), "could not be read: Connection refused");

    // Read before, though that reading had no expiry: grey, and nothing after the reason.
    const Json dateless = record(failing(Json{{"issuer", "X"}}), not_looked_up());
    const Reading d = read_at_now(dateless);
    EXPECT_TRUE(d.ssl.unreachable());
    EXPECT_EQ(d.ssl.level, "unknown");
    EXPECT_EQ(
        tidemark::failure_text(d.ssl),
        "not reachable since " + checked_ago(days{1}).substr(0, 10) + " (Connection refused)");

    // Facts that are no failure carry no `days`: they say nothing of reachability.
    const Reading internal = read_at_now(record(not_looked_up(), not_looked_up()));
    // Although it carries an error text, this clock is not counted as failed, and so failure_text
    // has nothing to say about it.
    EXPECT_FALSE(internal.ssl.failed);
    EXPECT_EQ(tidemark::failure_text(internal.ssl), "");
}

// A domain the registry has no record of needs looking at, whatever else is known of it.
TEST(RecordReading, ARegistrationNoLongerFoundReadsAtLeastWarning) {
    const Json gone = {{"state", "warning"},
                       {"error", "the registry has no record of a.test"},
                       {"days", nullptr},
                       {"found", false}};
    // 2026-03-03 is 364 days and 12 hours away, which would be ok by the count alone; the missing
    // registration lifts it to warning.
    Json known_far = failing(domain("2026-03-03"));
    known_far["found"] = false;
    // One day and 12 hours are left, so the count is 1 and the level critical. Being not found
    // raises a level but must not lower one to warning.
    Json known_near = failing(domain("2025-03-05"));
    known_near["found"] = false;
    struct Row {
        const char* label;
        Json dom;
        const char* level;
    } rows[] = {
        {"never read", gone, "warning"},
        {"known far from its end", known_far, "warning"},
        {"known near its end keeps the worse level", known_near, "critical"},
        {"found is only a flag", Json{{"found", "false"}, {"expires", "2026-03-03"}}, "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Reading r = read_at_now(record(not_looked_up(), row.dom));
        EXPECT_EQ(r.domain.level, row.level);
        EXPECT_EQ(r.verdict, row.level);
    }
}

// `ack HOST trust` keeps the fingerprint of the certificate the user accepts on the entry.
TEST(RecordReading, AnAcceptedCertificateIsNotRaisedForTrust) {
    const std::string far = utc(NOW + days{200});
    Json served = cert(far, 200, false, "self-signed certificate");
    served["fingerprint"] = "ab12";
    // Made without a fingerprint, so there is nothing by which it could be recognised as the
    // accepted certificate; it must stay critical even when the entry names none either.
    Json unprinted = cert(far, 200, false, "self-signed certificate");
    const Json entry = {{"host", "a.test"}, {"trusted_fingerprint", "ab12"}};
    const Json other = {{"host", "a.test"}, {"trusted_fingerprint", "cd34"}};
    const Json empty = {{"host", "a.test"}, {"trusted_fingerprint", ""}};
    struct Row {
        const char* label;
        Json ssl;
        // Null selects the read() without an entry, as for a host for which the user has stored
        // nothing.
        const Json* entry;
        bool accepted;
        const char* verdict;
    } rows[] = {
        {"the accepted certificate", served, &entry, true, "ok"},
        {"another certificate re-arms it", served, &other, false, "critical"},
        {"nothing accepted", served, nullptr, false, "critical"},
        {"a clock without a fingerprint", unprinted, &empty, false, "critical"},
        {"known from before the failure", failing(served), &entry, true, "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Json stored = record(row.ssl, not_looked_up());
        const Reading r = row.entry != nullptr ? read("a.test", stored, *row.entry, at_now())
                                               : read("a.test", stored, at_now());
        // Acceptance changes only the consequence: untrusted() turns false and the verdict is no
        // longer lifted, so 200 days read as ok. A failing clock compares the fingerprint from its
        // last good reading, so a lost connection does not undo the acceptance.
        EXPECT_EQ(r.ssl.trust_accepted, row.accepted);
        EXPECT_EQ(r.untrusted(), !row.accepted);
        EXPECT_EQ(r.ssl.trusted, false) << "the probe's finding is kept";
        EXPECT_EQ(r.verdict, row.verdict);
    }
}

// A record written before clocks kept their last good reading reads as it always did.
TEST(RecordReading, AFailedFormWrittenBeforeReadsAsBefore) {
    // Neither clock has a `last_good`, and the registration also lacks `days`. All fields that
    // depend on an earlier reading must therefore stay empty, while the error texts are still
    // handed on.
    const Json stored = record(failed_cert("Connection refused"),
                               Json{{"state", "unknown"}, {"error", "registry did not answer"}});
    const Reading r = read_at_now(stored);
    EXPECT_FALSE(r.ssl.days.has_value());
    EXPECT_TRUE(r.ssl.expires.empty());
    EXPECT_EQ(r.ssl.error, "Connection refused");
    EXPECT_EQ(r.ssl.trusted, std::nullopt);
    EXPECT_FALSE(r.ssl.trust_accepted);
    EXPECT_TRUE(r.ssl.last_seen.empty());
    EXPECT_TRUE(r.ssl.failing_since.empty());
    EXPECT_FALSE(r.domain.failed) << "no `days` member: a fact, not a failure";
    EXPECT_EQ(r.domain.error, "registry did not answer");
    EXPECT_EQ(r.verdict, "unknown");
}

// ---- a registration date the user entered --------------------------------------------------

namespace {

// The date is a Json so that a value which is not text can be stored as well.
Json entry_with(const Json& date) {
    return {{"host", "a.test"}, {"registration_expires", {{"date", date}, {"entered", "x"}}}};
}

// What a registry that publishes no expiry leaves: read, with no date.
Json no_date() {
    return test::registration({.expires = nullptr, .days = nullptr, .state = "unknown"});
}

}  // namespace

TEST(RecordReading, AnEnteredDateIsTheClockOnlyWhileTheRegistryGivesNone) {
    Json last_known = domain("2025-04-01T00:00:00Z");
    // `source` is "entered" when the user's date drives the clock and empty when the registry's
    // does, or when neither gives a date. `differs` is the note shown when a registry date wins
    // over an entered one for another day.
    struct Row {
        const char* label;
        Json domain;  // the stored registration clock
        Json date;    // the entered date
        std::string source, expires;
        std::optional<int> days, ago;
        const char* level;
        std::string differs;
    };
    // An entered date runs to the end of its day, unlike a bare registry date, which ends at its
    // midnight. 2025-03-03 therefore has 12 hours left at noon and counts 0, while 2025-03-02
    // ended 12 hours ago: `days` is -1 and `ago` is 0. Only calendar days are compared for
    // `differs`, so 2025-04-01 agrees with midnight on that day.
    const Row rows[] = {
        // The invoice's date is the last day paid for: 17 days and 12 hours are left.
        {"no date from the registry", no_date(), "2025-03-20", "entered", "2025-03-20", 17,
         std::nullopt, "notice", ""},
        {"its last day, at noon", no_date(), "2025-03-03", "entered", "2025-03-03", 0, std::nullopt,
         "critical", ""},
        {"the day after", no_date(), "2025-03-02", "entered", "2025-03-02", -1, 0, "expired", ""},
        {"never looked up", nullptr, "2025-05-01", "entered", "2025-05-01", 59, std::nullopt, "ok",
         ""},
        {"the check never read it", test::failed("registry did not answer"), "2025-03-20",
         "entered", "2025-03-20", 17, std::nullopt, "notice", ""},
        {"a looked-up date wins", domain("2025-04-01T00:00:00Z"), "2025-03-20", "",
         "2025-04-01T00:00:00Z", 28, std::nullopt, "notice",
         "your entered date 2025-03-20 differs"},
        {"the same day agrees", domain("2025-04-01T00:00:00Z"), "2025-04-01", "",
         "2025-04-01T00:00:00Z", 28, std::nullopt, "notice", ""},
        {"a last known date wins too", failing(last_known), "2025-03-05", "",
         "2025-04-01T00:00:00Z", 28, std::nullopt, "notice",
         "your entered date 2025-03-05 differs"},
        {"not a day of the calendar", no_date(), "2025-02-30", "", "", std::nullopt, std::nullopt,
         "unknown", ""},
        {"not text", no_date(), 20250320, "", "", std::nullopt, std::nullopt, "unknown", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Json stored = record(cert(utc(NOW + days{200})), row.domain);
        const Json entry = entry_with(row.date);
        // A null clock in the table means that the host has no record at all, so the certificate
        // is missing too and the entered date must still be counted.
        const Reading r = read("a.test", row.domain.is_null() ? Json() : stored, entry, at_now());
        EXPECT_EQ(r.domain.source, row.source);
        EXPECT_EQ(r.domain.entered(), !row.source.empty());
        EXPECT_EQ(r.domain.expires, row.expires);
        EXPECT_EQ(r.domain.days, row.days);
        EXPECT_EQ(r.domain.ago, row.ago);
        EXPECT_EQ(r.domain.level, row.level);
        EXPECT_EQ(r.domain.entered_differs, row.differs);
        // Compared with the combining function rather than a fixed level, because the certificate
        // is ok in the rows with a record and unknown in the one without.
        EXPECT_EQ(r.verdict, kit::expiry::worse(r.ssl.level, r.domain.level));
        // The mark appears only while the entered date is in use. Once `ago` has a value, as for
        // 2025-03-02, it also asks for the renewal and a new date.
        const std::string mark = tidemark::entered_mark(r.domain);
        if (row.source.empty()) {
            EXPECT_EQ(mark, "");
        } else {
            EXPECT_EQ(mark, row.ago ? "entered by you; entered date passed: renew, then enter the "
                                      "new date"
                                    : "entered by you");
        }
    }
}

TEST(RecordReading, AnEnteredDateIsCountedOnTheHostsOwnLadder) {
    Json entry = entry_with("2025-03-20");
    // The steps run from notice through warning to critical. 17 days is within 20 but not within
    // 10, hence warning; on the usual ladder the same 17 days would be only a notice.
    entry["thresholds"] = {{"domain", {60, 20, 10}}};
    const Reading r =
        read("a.test", record(cert(utc(NOW + days{200})), no_date()), entry, at_now());
    EXPECT_EQ(r.domain.days, 17);
    EXPECT_EQ(r.domain.level, "warning");
}
