#pragma once
// Expiry checking: the level words and day counts, and one host's check with its certificate and
// registration clocks (the registration lookup itself is kit/expiry/registration.h).
//
// Everything reaches the network through parameters with production defaults (the RDAP
// settings, the probe, the internal test, the clock), so tests fix "now", point the lookup at a
// loopback registry and shorten the waits without any global switch.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/base/json.h"
#include "kit/expiry/registration.h"
#include "kit/net/host.h"
#include "kit/net/ocsp.h"
#include "kit/net/probe.h"

namespace kit::expiry {

// The alert lines, largest first.
inline constexpr std::array<int, 3> THRESHOLDS{30, 14, 3};

// How urgent a clock is, most urgent first: the order is the ranking every view sorts, counts
// and colours by, and a clock's `state` (and a record's) is stored as the level's word.
enum class Level { expired, critical, warning, notice, ok, unknown };

inline constexpr std::size_t LEVEL_COUNT = static_cast<std::size_t>(Level::unknown) + 1;
inline constexpr std::array<Level, LEVEL_COUNT> LEVELS{
    Level::expired, Level::critical, Level::warning, Level::notice, Level::ok, Level::unknown};

// How many of something there are at each level, indexed by place().
using LevelCounts = std::array<std::size_t, LEVEL_COUNT>;

// A level's place in LEVELS: 0 for expired, the most urgent.
constexpr std::size_t place(Level level) {
    return static_cast<std::size_t>(level);
}
// The more urgent of two levels.
constexpr Level worse(Level a, Level b) {
    return place(b) < place(a) ? b : a;
}

// The words a level is stored and printed as, in the order of LEVELS.
inline constexpr std::array<std::string_view, LEVEL_COUNT> LEVEL_WORDS{
    "expired", "critical", "warning", "notice", "ok", "unknown"};
constexpr std::string_view word(Level level) {
    return LEVEL_WORDS[place(level)];
}
// The level a word names; none for any other text.
std::optional<Level> level_named(std::string_view text);
// The level a stored `state` holds: unknown for anything that is not a level word (a hand edit).
Level stored_level(const Json& state);

// A level is its word wherever it is stored, printed or compared with text.
void to_json(Json& out, Level level);
bool operator==(Level level, std::string_view text);
std::ostream& operator<<(std::ostream& out, Level level);

// A day count (or none) to its level.
Level level(std::optional<int> days);

// Whether a stored clock is the form a failed check leaves: an `error` text and a `days` member
// that is null. The clock's facts are then those of its `last_good` member, when it has one (the
// last successful reading as it was stored, its `checked` stamp at its end), and `failing_since`
// holds the stamp of the first failed check in a row. Facts about a clock that are no failure
// ("internal host", "not checked", a registry that publishes no data) carry no `days` member.
bool is_failure(const Json& clock);

// A ladder of alert steps in days, always three and known by their place: the first, second and
// third step (notice, warning, critical), whose notification keys stay ":30", ":14" and ":3"
// whatever their days. A step of 0 or less is no step: it is skipped. THRESHOLDS is the standard
// ladder.
using Ladder = std::array<int, 3>;

// A certificate that lives this long or longer keeps the standard ladder.
inline constexpr int FULL_LIFETIME = 90;

// The ladder of a certificate that lives `lifetime` days: THRESHOLDS scaled by lifetime/90, each
// step rounded down to whole days (a 47-day certificate gets 15/7/1, a 6-day one 2/0/0). The
// standard ladder for none, for FULL_LIFETIME or more, and for a negative lifetime (a
// certificate that ends before it begins).
Ladder lifetime_ladder(std::optional<int> lifetime);

// The level of a day count on a ladder: below 0 "expired"; at or under the third step
// "critical", the second "warning", the first "notice"; "ok" above; "unknown" for none. On
// THRESHOLDS it is `level`.
Level level_on(std::optional<int> days, const Ladder& ladder);

// A certificate's lifetime: from its start to its end of validity, rounded to the nearest day.
int lifetime_days(std::chrono::sys_seconds not_before, std::chrono::sys_seconds not_after);

// The level of a certificate clock: its own count (`days`) on its ladder, or the level of its
// `chain` member (the first certificate beside it to run out, or null) on the standard ladder
// when that is worse. The chain's certificates live by their own clock, not the leaf's.
Level ssl_level(int days, const Json& chain, const Ladder& ladder);

// The instant such a date text names, to the microsecond, read exactly as `_days_until` reads
// it; none for the same values. Whole days from `now` to it are `days_from(now, instant)`.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> read_instant(const Json& value);
int days_from(TimePoint now, std::chrono::sys_time<std::chrono::microseconds> at);

// ---- the asset check -----------------------------------------------------------------------

// The error both clocks of a record carry when its host is no host name or address.
inline constexpr std::string_view NOT_A_HOST = "That does not look like a host.";

// The error of a registration clock whose registry gives an expiry that cannot be one: before
// the domain's own registration, or before 1985. A fact, not a failure: the clock has no count.
inline constexpr std::string_view UNUSABLE_EXPIRY = "the registry gives no usable expiry date";

// The error of a registration clock whose lookup the pass's budget had no time for
// (kit/expiry/registration.h, SharedLookups): no failure of the registry's, asked first by the
// next pass.
inline constexpr std::string_view NOT_IN_TIME = "registry did not answer in time";

struct CheckOptions {
    RdapSettings rdap;
    Clock clock = [] { return std::chrono::system_clock::now(); };  // days and `checked`
    double probe_timeout = 10.0;
    std::function<std::optional<bool>(std::string_view)> internal = [](std::string_view host) {
        return net::is_internal(host);
    };
    // The certificate probe, given the time-out and `stop`.
    std::function<net::CertificateDetails(const std::string&, int, double, std::stop_token)> probe =
        [](const std::string& host, int port, double timeout, std::stop_token told) {
            net::ProbeOptions probing;
            probing.stop = std::move(told);
            return net::certificate(host, port, timeout, probing);
        };
    // Asks the responder a trusted leaf names when the server stapled nothing.
    std::function<net::OcspAnswer(const net::CertificateDetails&, double)> ocsp =
        [](const net::CertificateDetails& details, double timeout) {
            return net::ocsp_query(details, timeout);
        };
    // The host's last certificate clock, or null: its OCSP verdict on the same certificate is
    // reused for a day (OCSP_REUSE) instead of asking the responder again.
    Json previous_ssl;
    // The host's last registration clock, or null: one read from a WHOIS server is reused for a
    // day (WHOIS_REUSE) instead of asking the server again.
    Json previous_domain;
    // The lookups of the pass this check belongs to; none: the check asks the registry itself.
    std::shared_ptr<SharedLookups> lookups;
    // Told when the pass this check belongs to must stop (ProbeOptions::stop).
    std::stop_token stop{};
};

inline constexpr std::chrono::hours OCSP_REUSE{24};
inline constexpr std::chrono::hours WHOIS_REUSE{24};

// One host's check result (both forms), as stored in the watch database. Checks may run on
// several threads at once: they share the bootstrap map, the per-server limit, the probe's TLS
// contexts and, when given, `lookups`; everything else is their own. The result ends with
// `checked_utc`, the instant of its local `checked` stamp in UTC.
Json check(std::string_view target, bool want_registration = true);
Json check(std::string_view target, bool want_registration, const CheckOptions& options);

// The certificate clock of a certificate read from a file rather than a connection, as a check
// stores it but with no trust verdict (no `trusted` member) and no revocation asked: it is judged
// by its dates alone, counted to `now`.
Json certificate_clock(const net::CertificateDetails& details, TimePoint now);

// Whether a check's result waits for its registration: its lookups run in the background and
// had not ended when it was made, so its registration clock reads NOT_IN_TIME, with its domain.
bool awaits_registration(const Json& result);
// Fills in the registration clock (and the level) of a result that awaits it, once its lookup
// has ended; false when it has not, or the result awaits nothing.
bool settle_registration(Json& result, const CheckOptions& options);

// The more urgent level of the two clocks' states ("ok" outranks "unknown").
Level overall_level(const Json& ssl, const Json& domain);

// ---- reachable from the tests ------------------------------------------------------------------

// Whole days (floor, UTC) from `now` until the instant a date text names: a date alone (its
// midnight UTC) or a date and time with optional fraction and offset ("Z", "+03:00", "+0300",
// "+03"; none means UTC). None for null, empty, non-text or unreadable values.
std::optional<int> _days_until(const Json& value, TimePoint now);

namespace detail {

// The name whose registration is looked up: the registrable domain under the Public Suffix
// List's ICANN section; the last two labels where the list gives nothing.
std::string base_domain(const std::string& name);

// The hygiene notes on a certificate: "RSA key under 2048 bits", "SHA-1 signature", "valid for
// more than 398 days", in this order.
std::vector<std::string> notes(const net::CertificateDetails& details);

// A name with the full stops of other scripts (U+3002, U+FF0E, U+FF61) written as ".", which is
// how the registration lookup parts a name into labels.
std::string plain_dots(std::string_view name);

// A local stamp as `checked` writes it ("2025-03-03 09:00:12") back to an instant; none when
// it does not read as one.
std::optional<TimePoint> local_instant(const Json& stamp);

}  // namespace detail

}  // namespace kit::expiry
