#pragma once
// The watch list for other programs: the JSON of `tidemark list --json`, and the exports for
// monitoring and calendars (Prometheus text exposition, CSV, iCalendar). Each is built from the
// record readings (app/core/record.h), so every export says what the command line and the window
// say.
//
// All writers are pure: the database and the reading's instant in, text out. Writing a file is
// kit::write_atomically, which replaces the target in one rename so that a reader
// (node_exporter's textfile collector, a calendar subscription) never sees half a file.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/core/last_pass.h"
#include "app/core/record.h"
#include "app/core/watch.h"
#include "kit/base/json.h"

namespace tidemark {

// The JSON array of `list --json` and `export --format json`: one object per watched host in the
// order of `readings`, one host a line. Its members are documented in the README and never
// change meaning; new ones are only ever added at the end (before `record`, which stays last).
std::string list_json(const std::vector<Reading>& readings);

// The Prometheus text exposition format (version 0.0.4): one sample per host and clock, families
// tidemark_certificate_expiry_timestamp_seconds, tidemark_certificate_trusted,
// tidemark_registration_expiry_timestamp_seconds, tidemark_check_timestamp_seconds and
// tidemark_last_pass_timestamp_seconds, then tidemark_certificate_acknowledged and
// tidemark_registration_acknowledged, then tidemark_check_success{clock},
// tidemark_certificate_trust_accepted, tidemark_hosts and tidemark_pass_duration_seconds (from
// `last_pass`, the document of last-pass.json; any other value: no sample), then
// tidemark_registration_info{registrar,source} (1 for each host whose registration clock names its
// source) and tidemark_certificate_info{issuer,subject,serial} (1 for each known leaf). A sample
// whose value is not known is left out, and a clock the host does not have (no check reads it, no
// date was entered) has no series at all; a clock whose check failed keeps the samples of what
// was known of it, so an alert on its expiry does not resolve because its host went dark. There is
// no day count: a text file written after a weekly pass would hold last week's count, while
// `timestamp - time()` in a query is always current (and promtool asks for base units).
std::string prometheus(const kit::Json& db, const std::vector<Reading>& readings,
                       const kit::Json& last_pass = kit::Json());

// The document of last-pass.json for prometheus(); a null value when it is missing or unreadable.
kit::Json last_pass_document(const std::filesystem::path& path = last_pass_path());

// prometheus() of the stored state as it stands at `now`: the data file read as `list` reads it
// and last-pass.json beside it. What `serve` answers a scrape with and the textfile holds; throws
// what reading the data file throws.
std::string stored_exposition(TimePoint now);

// Writes an exposition (prometheus()) to `path` in one rename, readable by everyone (0644)
// whatever the umask: node_exporter's textfile collector reads it, and on Debian that runs as a
// user of its own. The data file it comes from stays the user's alone.
void write_exposition(const std::filesystem::path& path, std::string_view text);

// The textfile's name in its folder.
inline constexpr std::string_view TEXTFILE_NAME = "tidemark.prom";

// After a write that changes what the metrics say (a pass, an acknowledgement, an added or removed
// host, a changed setting of one): rewrites FOLDER/tidemark.prom from the stored state, FOLDER
// being `chosen` when given (`check --textfile`), else the `textfile` setting; nothing when
// neither names one. Returns why it could not be written, empty when it was or none is set: the
// change itself stands either way, and the caller says why.
std::string refresh_textfile(const std::filesystem::path& chosen = {},
                             TimePoint now = std::chrono::system_clock::now());

// RFC 4180: CR LF line ends, a header row, one row per host. Then the host's verdict and each
// clock's error: failure_text() for a clock whose check failed, else its stored error (why it is
// not trusted, "internal host", ...). Last, each clock's expiry as a date and a time of day in
// the machine's zone, which spreadsheets read as such.
std::string csv(const std::vector<Reading>& readings);

// RFC 5545: one all-day event per clock that has an expiry date, on the date it falls on in the
// machine's zone (the description gives the exact time, there and in UTC), each with a 14-day
// alarm, a UID that stays the same for the same host and clock and a SEQUENCE that grows with the
// expiry, so a re-import updates the event.
std::string ical(const std::vector<Reading>& readings, TimePoint now);

// The instant as "2025-06-01T23:59:59Z", the form every export and the command line write.
std::string utc_text(Instant at);

// The instant in the machine's zone, with the zone's abbreviation: "2025-06-01 16:59:59 PDT".
std::string local_text(Instant at);

// ---- reachable from the tests ------------------------------------------------------------------

namespace detail {

// A label value of the exposition format: every other control, bidirectional ones among them,
// and each broken byte as "?" (kit::printable), then backslash, double quote and line feed
// escaped.
std::string label_value(std::string_view text);
// One CSV field, quoted when it holds a comma, a quote, CR or LF; text that a spreadsheet would
// take for a formula gets a leading apostrophe.
std::string csv_field(std::string_view text, bool is_text = true);
// An iCalendar TEXT value: backslash, semicolon, comma and line breaks escaped.
std::string ical_text(std::string_view text);
// One content line folded at 75 octets (never inside a UTF-8 sequence), ending in CR LF.
std::string ical_line(std::string_view line);
// One host's object of list_json without its stored record.
kit::Json list_entry(const Reading& reading);

}  // namespace detail

}  // namespace tidemark
