#pragma once
// One reading of a stored asset record, shared by every view (the command line, the exports, the
// window and the report), so that no two of them disagree on what a record says.
//
// For a record and an instant it gives each clock's expiry, parsed from the stored text (the
// certificate's ISO 8601 UTC date-time, the registry's own text) with the expiry unit's date
// reader; the days left, counted from that expiry to the instant (never the stored `days`, which
// is the count at check time); the level of that count; the certificate's trust; the age of the
// check; and one verdict for the host. Nothing here fails on a hand-edited file: a field that is
// missing, of the wrong type, out of range or unreadable reads as absent.
//
// Qt-free; it links the expiry unit for the levels and the date reader, nothing else.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/json.h"
#include "kit/expiry/expiry.h"

namespace tidemark {

using kit::Json;
using TimePoint = std::chrono::system_clock::time_point;
// Stored dates run to the year 9999 (a certificate "without end" says 9999-12-31), past what the
// nanoseconds of the system clock can hold: instants read from the file are kept in microseconds.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// A check older than this is stale: a weekly pass has missed at least one run.
inline constexpr std::chrono::hours STALE_AFTER{8 * 24};

using kit::expiry::Level;

// How a reading is taken. One set of options per view, so every host is read against the same
// instant.
struct ReadOptions {
    TimePoint now = std::chrono::system_clock::now();
    std::chrono::seconds stale_after = STALE_AFTER;
};

// One clock of a record.
//
// A clock whose last check failed (kit::expiry::is_failure) is read from what was known: its
// `last_good`, the last successful reading. `expires`, `expiry`, `days`, `level` (and for the
// certificate its trust, issuer and depth; for the registration its registrar and statuses) are
// then that reading's, counted to the reading's instant, so a certificate known to run out stays
// critical while its host cannot be reached. `error` is the reason of the failure.
struct ClockReading {
    const Json* stored = nullptr;  // the clock as stored (a null value when there is none)
    // The clock the facts are read from: `stored`, or its `last_good` when the check failed.
    // Never read its `days` or `state`: those were counted at its check.
    const Json* known = nullptr;
    std::string expires;            // the known expiry text as it is; empty when none
    std::optional<Instant> expiry;  // the instant that text names, when it reads as a date
    std::optional<int> days;        // whole days from the reading's instant to `expiry`
    // Whole days since `expiry` once it has passed: 0 on the first day ("expired today"), then
    // 1, 2, ...; none while it has not.
    std::optional<int> ago;
    Level level = Level::unknown;  // the level of `days` on `ladder`
    std::string error;             // the clock's stored error text; empty when none
    bool failed = false;           // the last check of this clock failed
    std::string failing_since;     // the stamp of the first failed check in a row; or empty
    std::string last_seen;         // the stamp of the last successful check; empty when none
    // The steps `level` is read on (ladder_of): the host's own, a short-lived certificate's, or
    // the standard ones.
    kit::expiry::Ladder ladder = kit::expiry::THRESHOLDS;
    bool acknowledged = false;  // the user acknowledged its alerts (acknowledged())
    // Where the date came from: ENTERED_SOURCE ("entered", app/core/entered.h) when the
    // registration clock reads the date the user entered, the registry having given none, current
    // or last known; else the clock's stored `source` ("rdap", "rdap-table", "whois"); empty when
    // it names none.
    std::string source;

    // The clock reads the date the user entered.
    bool entered() const { return source == "entered"; }
    // The last check failed and an earlier one had read the clock.
    bool unreachable() const { return failed && !last_seen.empty(); }
    // The last check failed and no check has ever read the clock.
    bool never_read() const { return failed && last_seen.empty(); }
};

// The certificate beside the leaf that runs out first (`ssl.chain`).
struct ChainReading {
    std::string subject;
    std::string expires;            // the stored text
    std::optional<Instant> expiry;  // the instant it names
    std::optional<int> days;        // whole days from the reading's instant to `expiry`
};

// One address of a host whose addresses disagreed (`ssl.addresses`).
struct AddressReading {
    std::string address;
    std::string serial;  // empty when it presented no certificate
    std::string expires;
    std::optional<Instant> expiry;
    std::optional<int> days;
    std::optional<bool> trusted;  // none: the address could not be reached
    std::string error;
};

struct CertificateReading : ClockReading {
    std::optional<bool> trusted;  // as the probe found it; none when it has no verdict
    std::string trust_error;      // why it is not trusted; empty unless `trusted` is false
    std::string issuer;           // empty when none
    // `level` is the worse of the leaf's (`days` on `ladder`) and that of the chain's end (on the
    // standard ladder: the chain lives by its own clock).
    std::optional<ChainReading> chain;
    std::vector<AddressReading> addresses;  // empty when the addresses agreed
    std::string ocsp;                       // "good", "revoked", "unknown"; empty when none
    std::string ocsp_checked;               // the local stamp of the OCSP verdict; empty when none
    std::vector<std::string> notes;         // the hygiene notes, in stored order
    std::optional<int> lifetime_days;  // from its start to its end of validity; none when unknown
    std::string fingerprint;           // SHA-256 of the leaf in hex; empty when none
    std::string subject;               // the leaf's subject as the probe names it; empty when none
    std::string serial;                // the leaf's serial number in hex; empty when none
    // The user accepted this very certificate (`ack HOST trust`: the entry's
    // `trusted_fingerprint` is `fingerprint`): its trust loss no longer raises the verdict.
    bool trust_accepted = false;
    // The last check could not judge trust (its judging connection failed on the network):
    // `trusted` and `trust_error` are then the last verdict (`last_judged`; none when no check
    // judged it), `judged_checked` that check's stamp, `judge_error` the stored reason ("trust
    // could not be judged: Connection reset by peer") and `unjudged_on` the date (YYYY-MM-DD) of
    // the check that could not judge it.
    bool unjudged = false;
    std::string judge_error;
    std::string judged_checked;
    std::string unjudged_on;
};

struct RegistrationReading : ClockReading {
    std::string registrar;            // empty when none
    std::vector<std::string> status;  // the registry's statuses as it wrote them; text only
    // The looked-up date and the one the user entered name different days: differs_text
    // ("your entered date 2027-03-01 differs"); empty otherwise. The looked-up date is the one
    // read.
    std::string entered_differs;
};

// How a view marks a registration clock read from the entered date: "entered by you", or, once
// that date has passed, "entered by you; entered date passed: renew, then enter the new date";
// empty for any other clock.
std::string entered_mark(const RegistrationReading& domain);

// The reading of one watched host.
struct Reading {
    std::string host;
    const Json* entry = nullptr;        // its asset entry (a null value when read without one)
    const Json* record = nullptr;       // its asset record (a null value when it was never checked)
    std::string checked;                // the stored `checked` stamp as it is; empty when none
    std::optional<Instant> checked_at;  // `checked_utc`'s instant, else the local stamp's
    std::optional<std::chrono::seconds> age;  // from `checked_at` to the reading's instant
    CertificateReading ssl;
    RegistrationReading domain;
    // The worse of the two clocks' levels ("ok" outranks "unknown"), raised to "critical" when
    // the certificate is not trusted (and the user has not accepted it).
    Level verdict = Level::unknown;
    bool stale = false;  // `age` is known and more than `stale_after`

    // Not trusted, and not accepted by the user.
    bool untrusted() const { return ssl.trusted == false && !ssl.trust_accepted; }
};

// What a view says of a clock whose check failed: "not reachable since 2027-01-02 (Connection
// refused); last seen expiring 2027-01-04, 1 day(s)" (or "..., expired today", "..., expired 2
// day(s) ago"; without the part after ";" when the last reading had no expiry), or "could not be
// read: Connection refused" when no check ever read it. Empty for a clock that did not fail.
std::string failure_text(const ClockReading& clock);

// What a view says beside the trust of a certificate whose last check could not judge it: "could
// not be judged on 2027-01-03" beside the last verdict, or "could not be judged" when there is
// none. Empty when the last check judged it.
std::string judging_text(const CertificateReading& ssl);

// The reading of `record`, the stored asset record of `host` (any value: a missing or damaged
// record reads as a host never checked), and `entry`, its asset entry, whose ladders it reads the
// clocks on (a null value: none of its own), each clock's count on its ladder (ladder_of).
Reading read(std::string_view host, const Json& record, const ReadOptions& options = {});
Reading read(std::string_view host, const Json& record, const Json& entry,
             const ReadOptions& options = {});

// Every watched host of a watch database, in list order, each with its record. A host listed
// twice, in any spelling of its host key (hostlist.h), is read once, at its first place; an entry
// without host text is left out. The pointers
// in the readings point into `db`, which must outlive them unchanged.
std::vector<Reading> read_all(const Json& db, const ReadOptions& options = {});

// Most urgent first: verdict, then fewest days left on either clock, then list order (a stable
// sort keeps it).
bool more_urgent(const Reading& a, const Reading& b);

// ---- stored fields, read the way every reader of the file reads them -----------------------

// A member of an object, or a null value: records may come from a hand-edited file.
const Json& field(const Json& object, std::string_view key);

// A text member, or empty text.
std::string text_field(const Json& object, std::string_view key);

// The day count a clock stored at check time, as the assessment judges it: a whole number,
// with counts past the signed 64-bit range held at its top; none for anything else.
std::optional<std::int64_t> stored_days(const Json& clock);

// A certificate clock's `trusted`: true or false when it is a flag, none otherwise.
std::optional<bool> stored_trust(const Json& ssl);

// Why a certificate clock is not trusted: its `error`, or "chain error" when that is missing or
// empty.
std::string trust_reason(const Json& ssl);

// The instant a stored local stamp ("2025-03-03 09:00:12", as `checked` and `last_run` are
// written) names, read by kit::read_stamp; none when it is not one.
std::optional<Instant> local_stamp(const Json& value);
// The instant a stored UTC stamp ("2025-03-03T08:00:12Z", as `checked_utc` and `finished_utc`
// are written) names, read by kit::read_utc_stamp; none when it is not one.
std::optional<Instant> utc_stamp(const Json& value);
// The instant of a moment stored in both forms: the UTC stamp when it reads (the local one names
// another instant once the zone has moved), else the local stamp, as a file written before the
// UTC stamps has only that.
std::optional<Instant> stamped_at(const Json& utc, const Json& local);
// The local date a stored stamp begins with ("2025-03-03 ..."); none when it begins with none.
std::optional<std::chrono::year_month_day> stamp_date(std::string_view stamp);

// ---- ladders and acknowledgements -----------------------------------------------------------

// The largest step a ladder of the user's may have: ten years.
inline constexpr int MAX_STEP = 3650;

// Three steps, largest first: the first at least 1, each at most MAX_STEP, each after it either
// smaller than the one before or 0 (no step, as a short certificate's ladder may have), and no
// step after a 0.
bool is_ladder(const kit::expiry::Ladder& steps);

// The ladder the user set for one clock ("ssl" or "domain") in an asset entry's `thresholds`
// ({"ssl": [60, 30, 7], "domain": [90, 30, 7]}); none when it has none, or when what is there is
// not a ladder (is_ladder), as a hand edit may leave it.
std::optional<kit::expiry::Ladder> host_ladder(const Json& entry, std::string_view clock_key);

// A certificate clock's `lifetime_days`: a whole number of days, or none.
std::optional<int> stored_lifetime(const Json& ssl);

// The ladder a clock of a host is judged on: the host's own as given, else for the certificate
// the ladder of its lifetime (kit::expiry::lifetime_ladder), else the standard one.
kit::expiry::Ladder ladder_of(const Json& entry, std::string_view clock_key, const Json& clock);

// An acknowledged step holds a value that begins with this, then the local time it was
// acknowledged ("ack 2025-03-03 09:00:12").
inline constexpr std::string_view ACK = "ack ";

// Whether a stored notification value is an acknowledgement: text that begins with ACK.
bool is_acknowledgement(const Json& value);

// Whether any notification key of a clock ("ssl:30", "domain:expired", ...) holds an
// acknowledgement. This is the one answer every view gives (ClockReading::acknowledged).
bool acknowledged(const Json& notified, std::string_view clock_key);

}  // namespace tidemark
