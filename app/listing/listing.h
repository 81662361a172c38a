#pragma once
// What the window's list says about each host, worked out from its reading (app/core/record.h): the
// texts and colours of the clock cells, the trust line and the age of the check; the last pass in
// the header; the counts per verdict; and the order and the filter that both views follow.
//
// Qt-free: texts are UTF-8, colours are the theme's names (kit/theme/theme.h).

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/hostlist.h"
#include "app/core/last_pass.h"
#include "app/core/record.h"
#include "kit/base/clock.h"
#include "kit/base/json.h"

namespace tidemark {

// A line of text and the theme colour it is drawn in.
struct Line {
    std::string text;
    std::string_view colour;
    bool operator==(const Line&) const = default;
};

// The value line of a clock cell: "2025-06-01   12 days", "2025-05-30   EXPIRED", the clock's
// error or "not known"; "—" when the record has no such clock at all. A clock whose check
// failed shows what was last known of it, in that reading's level ("unreachable" when that had no
// expiry), or "could not be read: <reason>" when no check ever read it.
Line clock_line(const ClockReading& clock);

// The same where there is little room (a table cell): a clock that cannot be reached shows its
// known count and the mark ("12 days · unreachable", "EXPIRED · unreachable"); its whole
// story is failure_text's, for a tooltip.
Line compact_line(const ClockReading& clock);

// What a card says under the value line of a clock that was read before and cannot be reached
// now: failure_text in two lines, "not reachable since 2027-01-02 (Connection refused)" in WARN,
// then "last seen expiring 2027-01-04, 1 day(s)" in the known level's colour (no second line
// when the last reading had no expiry). Empty for any other clock.
std::vector<Line> failure_lines(const ClockReading& clock);

// "NOT TRUSTED: <reason>" in BAD for a certificate that is not trusted; "not trusted (accepted):
// <reason>" in INK_3 when the user accepted that certificate; none otherwise.
std::optional<Line> trust_line(const CertificateReading& ssl);

// The detail line of a cell: the certificate's issuer, the registration's registrar.
std::string detail_of(const CertificateReading& ssl);
std::string detail_of(const RegistrationReading& domain);

// What a registration cell says of the date the user entered: entered_mark in INK_3 ("entered
// by you"), in BAD once that date has passed; the registry's date disagreeing with it
// ("your entered date 2027-03-01 differs") in WARN; none otherwise.
std::optional<Line> entered_line(const RegistrationReading& domain);

// The lines under a certificate cell's detail line, in this order: the intermediate when it runs
// out before the leaf ("intermediate 2025-06-01   20 days", in its level's colour: it is what set
// the cell's level), "addresses disagree (2)" in WARN when the host's addresses did, and each
// note in INK_3. Empty for a certificate with nothing more to say.
std::vector<Line> depth_lines(const CertificateReading& ssl);

// The local date of an instant.
using kit::local_date;

// When the host was checked: "checked today", "checked 1 day ago", "checked 3 days ago", in
// WARN when stale and INK_3 otherwise; none when it never was. `today` is the local date.
std::optional<Line> checked_line(const Reading& reading, std::chrono::year_month_day today);

// The header's "Last check: 2026-12-21 09:00", in WARN when older than `stale_after` or never
// ("Last check: never"), INK_3 otherwise. The age is counted from `last`'s UTC stamp when `last`
// is the pass `last_run` names (the same local stamp), else from the local stamp alone.
Line last_check_line(const Json& db, const ReadOptions& options,
                     const std::optional<LastPass>& last = std::nullopt);

// ---- order, filter and counts ------------------------------------------------------------------

// The sort choices: list order (as the file keeps it), most urgent first, host name.
enum class Sort { list, urgency, name };
inline constexpr std::array<Sort, 3> SORTS{Sort::list, Sort::urgency, Sort::name};
// "List order", "Most urgent first", "Name"
std::string_view sort_label(Sort sort);
// "list", "urgency", "name": how a choice is remembered; anything else reads as list order.
std::string_view sort_key(Sort sort);
Sort sort_from_key(std::string_view key);

// The verdicts in the order of the count strip.
using kit::expiry::LEVELS;

// What the views sort and filter one host by.
struct Entry {
    std::size_t place = 0;    // its place in the list
    std::size_t urgency = 0;  // its place when most urgent first (record.h's more_urgent)
    std::string host;
    Level verdict = Level::unknown;
    std::string haystack;  // host, issuer and registrar, lower case, for the filter
    // A later spelling of a watched host (hostlist.h's later_spellings): the first spelling it
    // is the same as; empty for a host of its own. Such an entry has no clocks and no verdict of
    // its own, is counted under no level and goes after every host in every order.
    std::string same_as;
};

// The entries of readings given in list order, then one for each later spelling in `same`.
std::vector<Entry> entries_of(const std::vector<Reading>& readings,
                              const std::vector<SameHost>& same = {});

// Lower-cases a filter text (ASCII letters) and trims it.
std::string needle_of(std::string_view filter);

// Whether an entry passes the filter text (already through needle_of; empty passes all) and the
// chosen levels, by their words (none chosen passes all; a later spelling passes none).
bool passes(const Entry& entry, std::string_view needle, const std::set<std::string>& levels);

// Whether `a` goes before `b` in the given order.
bool goes_before(const Entry& a, const Entry& b, Sort sort);

// The places of the entries shown, in the order shown.
std::vector<std::size_t> arrange(const std::vector<Entry>& entries, Sort sort,
                                 std::string_view needle, const std::set<std::string>& levels);

// How many hosts have each verdict, by its place in LEVELS; later spellings are not hosts.
kit::expiry::LevelCounts count_levels(const std::vector<Entry>& entries);

// "2 expired", for the count strip.
std::string count_text(std::size_t count, std::string_view level);

}  // namespace tidemark
