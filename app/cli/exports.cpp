#include "app/cli/exports.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>

#include "app/core/last_pass.h"
#include "app/core/user_settings.h"
#include "app/core/watch.h"
#include "kit/base/clock.h"
#include "kit/base/text.h"
#include "kit/settings.h"
#include "kit/store/store.h"

namespace tidemark {

namespace {

using namespace std::chrono;
using kit::Json;
using kit::or_null;
using kit::settings::UID_DOMAIN;

Json text_or_null(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json utc_or_null(const std::optional<Instant>& at) {
    return at ? Json(utc_text(*at)) : Json(nullptr);
}

Json clock_json(const ClockReading& c) {
    return Json{{"expires", text_or_null(c.expires)},
                {"expires_utc", utc_or_null(c.expiry)},
                {"days", or_null(c.days)},
                {"level", c.level},
                {"error", text_or_null(c.error)}};
}

// Since when a failing clock has failed and when it was last read; both null unless its last
// check failed (and the first too when no check ever read it).
void failing_json(Json& object, const ClockReading& c) {
    object["failing_since"] = c.failed ? text_or_null(c.failing_since) : Json(nullptr);
    object["last_seen"] = c.failed ? text_or_null(c.last_seen) : Json(nullptr);
}

std::string whole_seconds(Instant at) {
    return std::to_string(floor<seconds>(at).time_since_epoch().count());
}

// ---- Prometheus -------------------------------------------------------------------------------

struct Family {
    const char* name;
    const char* help;
    // The sample's labels after `host` (already escaped and joined) and its value; none when
    // the reading gives no value for it.
    std::function<std::optional<std::string>(const Reading&, std::string& labels)> sample;
};

std::string issuer_label(const Reading& r) {
    return ",issuer=\"" + detail::label_value(r.ssl.issuer) + "\"";
}
std::string registrar_label(const Reading& r) {
    return ",registrar=\"" + detail::label_value(r.domain.registrar) + "\"";
}

const std::vector<Family>& families() {
    static const std::vector<Family> all = {
        {"tidemark_certificate_expiry_timestamp_seconds",
         "When the TLS certificate of the host runs out, in seconds since the Unix epoch.",
         [](const Reading& r, std::string& labels) -> std::optional<std::string> {
             labels = issuer_label(r);
             return r.ssl.expiry ? std::optional(whole_seconds(*r.ssl.expiry)) : std::nullopt;
         }},
        {"tidemark_certificate_trusted",
         "1 when the TLS certificate of the host verified at the last check, 0 when it did not.",
         [](const Reading& r, std::string& labels) -> std::optional<std::string> {
             labels = issuer_label(r);
             return r.ssl.trusted ? std::optional<std::string>(*r.ssl.trusted ? "1" : "0")
                                  : std::nullopt;
         }},
        {"tidemark_certificate_chain_expiry_timestamp_seconds",
         "When the certificate beside the leaf that runs out first (an intermediate) runs out, in "
         "seconds since the Unix epoch.",
         [](const Reading& r, std::string& labels) -> std::optional<std::string> {
             if (!r.ssl.chain || !r.ssl.chain->expiry) {
                 return std::nullopt;
             }
             labels = ",subject=\"" + detail::label_value(r.ssl.chain->subject) + "\"";
             return whole_seconds(*r.ssl.chain->expiry);
         }},
        {"tidemark_registration_expiry_timestamp_seconds",
         "When the registration of the host's domain runs out, in seconds since the Unix epoch.",
         [](const Reading& r, std::string& labels) -> std::optional<std::string> {
             labels = registrar_label(r);
             return r.domain.expiry ? std::optional(whole_seconds(*r.domain.expiry)) : std::nullopt;
         }},
        {"tidemark_check_timestamp_seconds",
         "When the host was last checked, in seconds since the Unix epoch.",
         [](const Reading& r, std::string&) -> std::optional<std::string> {
             return r.checked_at ? std::optional(whole_seconds(*r.checked_at)) : std::nullopt;
         }},
    };
    return all;
}

// Whether a check reads the clock, or it has a date all the same (one the user entered): no
// series at all for a clock the host does not have (an internal host's registration, a registry
// without RDAP, a host never checked), so a query over them finds no host that cannot have one.
bool has_clock(const ClockReading& clock) {
    return clock.expiry.has_value() ||
           (clock.stored != nullptr && clock.stored->is_object() && clock.stored->contains("days"));
}

// Whether the user acknowledged a clock's alerts: 1 or 0 for every clock the host has.
std::optional<std::string> acknowledged_sample(const Reading& r, const ClockReading& clock) {
    if (r.record == nullptr || !r.record->is_object() || !has_clock(clock)) {
        return std::nullopt;
    }
    return std::string(clock.acknowledged ? "1" : "0");
}

const std::vector<Family>& acknowledgements() {
    static const std::vector<Family> all = {
        {"tidemark_certificate_acknowledged",
         "1 when the alerts of the host's TLS certificate are acknowledged until it is renewed, 0 "
         "when they are not.",
         [](const Reading& r, std::string&) { return acknowledged_sample(r, r.ssl); }},
        {"tidemark_registration_acknowledged",
         "1 when the alerts of the host's domain registration are acknowledged until it is "
         "renewed, 0 when they are not.",
         [](const Reading& r, std::string&) { return acknowledged_sample(r, r.domain); }},
    };
    return all;
}

// 1 when the last check read the clock, 0 when it failed; none for a clock that no check reads
// (an internal host's registration, one not checked, a registry without RDAP): those carry no
// `days` member, while every check that read or failed to read a clock leaves one.
std::optional<std::string> success_sample(const ClockReading& clock) {
    if (clock.stored == nullptr || !clock.stored->is_object() || !clock.stored->contains("days")) {
        return std::nullopt;
    }
    return std::string(clock.failed ? "0" : "1");
}

// After the acknowledgements, so that the text before them stays where it was.
const std::vector<Family>& checks() {
    static const std::vector<Family> all = {
        {"tidemark_check_success",
         "1 when the last check read the clock of the host (clock certificate or registration), 0 "
         "when it could not; the expiry samples then hold what was last known.",
         nullptr},
        {"tidemark_certificate_trust_accepted",
         "1 when the user accepted the very certificate the host served at the last check, though "
         "it does not verify (tidemark ack HOST trust), 0 when not.",
         [](const Reading& r, std::string&) -> std::optional<std::string> {
             return r.ssl.trusted ? std::optional<std::string>(r.ssl.trust_accepted ? "1" : "0")
                                  : std::nullopt;
         }},
    };
    return all;
}

void put_head(std::string& out, const char* name, const char* help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" gauge\n");
}

void put_sample(std::string& out, const char* name, const Reading& r, const std::string& labels,
                const std::string& value) {
    out.append(name)
        .append("{host=\"")
        .append(detail::label_value(r.host))
        .append("\"")
        .append(labels)
        .append("} ")
        .append(value)
        .append("\n");
}

// tidemark_check_success: both clocks of each host in turn.
void put_success(std::string& out, const Family& f, const std::vector<Reading>& readings) {
    put_head(out, f.name, f.help);
    static const std::string certificate = ",clock=\"certificate\"";
    static const std::string registration = ",clock=\"registration\"";
    for (const Reading& r : readings) {
        if (const auto value = success_sample(r.ssl)) {
            put_sample(out, f.name, r, certificate, *value);
        }
        if (const auto value = success_sample(r.domain)) {
            put_sample(out, f.name, r, registration, *value);
        }
    }
}

// A family's HELP and TYPE lines and one sample per reading that gives a value.
void put_family(std::string& out, const Family& f, const std::vector<Reading>& readings,
                std::string& labels) {
    put_head(out, f.name, f.help);
    for (const Reading& r : readings) {
        labels.clear();
        const auto value = f.sample(r, labels);
        if (!value) {
            continue;
        }
        put_sample(out, f.name, r, labels, *value);
    }
}

// ---- iCalendar ----------------------------------------------------------------------------------

// The UTC form iCalendar writes: that of utc_text without its dashes and colons
// ("20250601T235959Z").
std::string ical_utc(Instant at) {
    std::string out = utc_text(at);
    std::erase_if(out, [](char c) { return c == '-' || c == ':'; });
    return out;
}

// A calendar day as iCalendar writes it ("20250601").
std::string ical_day(const year_month_day& d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(d.year()),
                  static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
    return buf;
}

std::string ical_stamp(TimePoint now) {
    return ical_utc(floor<std::chrono::microseconds>(now));
}

// Minutes from 2000-01-01T00:00Z to the expiry an event announces. A renewal moves the expiry
// later, so the number only grows for the same UID, and a calendar program that imports the file
// again replaces its copy of the event instead of keeping the stale one (RFC 5545 3.8.7.4).
long long ical_sequence(Instant at) {
    const auto since = floor<minutes>(at - sys_days{year{2000} / January / 1}).count();
    return std::clamp<long long>(since, 0, std::numeric_limits<std::int32_t>::max());
}

// The end of an event's description when the user acknowledged the clock's alerts.
inline constexpr std::string_view ACKNOWLEDGED_NOTE =
    " Acknowledged in Tidemark: no more alerts until it is renewed.";

void ical_event(std::string& out, const std::string& uid, const std::string& stamp, Instant at,
                const std::string& summary, const std::string& description) {
    // All day on the date the expiry falls on where the user is: the UTC date is a day off for
    // an evening expiry west of Greenwich, or a morning one east of it.
    const sys_days day{kit::local_date(floor<seconds>(at))};
    out += detail::ical_line("BEGIN:VEVENT");
    out += detail::ical_line("UID:" + detail::ical_text(uid));
    out += detail::ical_line("DTSTAMP:" + stamp);
    out += detail::ical_line("SEQUENCE:" + std::to_string(ical_sequence(at)));
    out += detail::ical_line("DTSTART;VALUE=DATE:" + ical_day(year_month_day{day}));
    out += detail::ical_line("DTEND;VALUE=DATE:" + ical_day(year_month_day{day + days{1}}));
    out += detail::ical_line("SUMMARY:" + detail::ical_text(summary));
    out += detail::ical_line("DESCRIPTION:" + detail::ical_text(description));
    out += detail::ical_line("TRANSP:TRANSPARENT");
    out += detail::ical_line("BEGIN:VALARM");
    out += detail::ical_line("ACTION:DISPLAY");
    out += detail::ical_line("DESCRIPTION:" + detail::ical_text(summary));
    out += detail::ical_line("TRIGGER:-P14D");
    out += detail::ical_line("END:VALARM");
    out += detail::ical_line("END:VEVENT");
}

}  // namespace

std::string utc_text(Instant at) {
    return kit::write_utc_stamp(floor<seconds>(at));
}

std::string local_text(Instant at) {
    return kit::local_time(floor<seconds>(at), "%Y-%m-%d %H:%M:%S %Z");
}

namespace detail {

Json list_entry(const Reading& r) {
    Json certificate = clock_json(r.ssl);
    certificate["trusted"] = or_null(r.ssl.trusted);
    certificate["trust_error"] = text_or_null(r.ssl.trust_error);
    certificate["issuer"] = text_or_null(r.ssl.issuer);
    certificate["chain"] = nullptr;
    if (const auto& c = r.ssl.chain) {
        certificate["chain"] = Json{{"subject", c->subject},
                                    {"expires", text_or_null(c->expires)},
                                    {"expires_utc", utc_or_null(c->expiry)},
                                    {"days", or_null(c->days)}};
    }
    certificate["addresses"] = Json::array();
    for (const AddressReading& a : r.ssl.addresses) {
        certificate["addresses"].push_back(Json{{"address", a.address},
                                                {"serial", text_or_null(a.serial)},
                                                {"expires_utc", utc_or_null(a.expiry)},
                                                {"days", or_null(a.days)},
                                                {"trusted", or_null(a.trusted)},
                                                {"error", text_or_null(a.error)}});
    }
    certificate["ocsp"] = text_or_null(r.ssl.ocsp);
    certificate["ocsp_checked"] = text_or_null(r.ssl.ocsp_checked);
    certificate["notes"] = r.ssl.notes;
    certificate["acknowledged"] = r.ssl.acknowledged;
    failing_json(certificate, r.ssl);
    Json registration = clock_json(r.domain);
    registration["registrar"] = text_or_null(r.domain.registrar);
    registration["acknowledged"] = r.domain.acknowledged;
    failing_json(registration, r.domain);
    registration["source"] = text_or_null(r.domain.source);
    registration["entered_differs"] = text_or_null(r.domain.entered_differs);
    Json age = nullptr;
    if (r.age) {
        age = r.age->count();
    }
    return Json{{"host", r.host},
                {"verdict", r.verdict},
                {"stale", r.stale},
                {"checked", text_or_null(r.checked)},
                {"age_seconds", std::move(age)},
                {"certificate", std::move(certificate)},
                {"registration", std::move(registration)}};
}

}  // namespace detail

namespace {

// JSON text of a string, nullable text and numbers, as nlohmann writes them (UTF-8 kept,
// invalid bytes replaced).
void put_text(std::string& out, const std::string& text) {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}
void put_text_or_null(std::string& out, const std::string& text) {
    if (text.empty()) {
        out += "null";
    } else {
        put_text(out, text);
    }
}
template <class T>
void put_number_or_null(std::string& out, const std::optional<T>& v) {
    out += v ? std::to_string(*v) : std::string("null");
}

// The end of a clock's object: failing_json's members.
void put_failing(std::string& out, const ClockReading& c) {
    out += ",\"failing_since\":";
    put_text_or_null(out, c.failed ? c.failing_since : std::string());
    out += ",\"last_seen\":";
    put_text_or_null(out, c.failed ? c.last_seen : std::string());
}

void put_clock(std::string& out, const ClockReading& c) {
    out += "{\"expires\":";
    put_text_or_null(out, c.expires);
    out += ",\"expires_utc\":";
    put_text_or_null(out, c.expiry ? utc_text(*c.expiry) : std::string());
    out += ",\"days\":";
    put_number_or_null(out, c.days);
    out += ",\"level\":";
    put_text(out, std::string(kit::expiry::word(c.level)));
    out += ",\"error\":";
    put_text_or_null(out, c.error);
}

// What the certificate clock holds beyond the leaf: the chain's end, the addresses when they
// disagreed, the OCSP verdict and the notes.
void put_depth(std::string& out, const CertificateReading& c) {
    out += ",\"chain\":";
    if (c.chain) {
        out += "{\"subject\":";
        put_text(out, c.chain->subject);
        out += ",\"expires\":";
        put_text_or_null(out, c.chain->expires);
        out += ",\"expires_utc\":";
        put_text_or_null(out, c.chain->expiry ? utc_text(*c.chain->expiry) : std::string());
        out += ",\"days\":";
        put_number_or_null(out, c.chain->days);
        out += "}";
    } else {
        out += "null";
    }
    out += ",\"addresses\":[";
    for (std::size_t i = 0; i < c.addresses.size(); ++i) {
        const AddressReading& a = c.addresses[i];
        out += i > 0 ? ",{\"address\":" : "{\"address\":";
        put_text(out, a.address);
        out += ",\"serial\":";
        put_text_or_null(out, a.serial);
        out += ",\"expires_utc\":";
        put_text_or_null(out, a.expiry ? utc_text(*a.expiry) : std::string());
        out += ",\"days\":";
        put_number_or_null(out, a.days);
        out += ",\"trusted\":";
        out += a.trusted ? (*a.trusted ? "true" : "false") : "null";
        out += ",\"error\":";
        put_text_or_null(out, a.error);
        out += "}";
    }
    out += "],\"ocsp\":";
    put_text_or_null(out, c.ocsp);
    out += ",\"ocsp_checked\":";
    put_text_or_null(out, c.ocsp_checked);
    out += ",\"notes\":[";
    for (std::size_t i = 0; i < c.notes.size(); ++i) {
        if (i > 0) {
            out += ",";
        }
        put_text(out, c.notes[i]);
    }
    out += "]";
}

}  // namespace

std::string list_json(const std::vector<Reading>& readings) {
    if (readings.empty()) {
        return "[]\n";
    }
    // One host a line, written straight out: the stored record is written from where it lies
    // rather than copied into a document first, and the text reads as well with grep as with a
    // JSON reader. The members are those of detail::list_entry, then `record`.
    std::string out = "[\n";
    out.reserve(readings.size() * 1600);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Reading& r = readings[i];
        out += "{\"host\":";
        put_text(out, r.host);
        out += ",\"verdict\":";
        put_text(out, std::string(kit::expiry::word(r.verdict)));
        out += r.stale ? ",\"stale\":true,\"checked\":" : ",\"stale\":false,\"checked\":";
        put_text_or_null(out, r.checked);
        out += ",\"age_seconds\":";
        put_number_or_null(out, r.age ? std::optional(r.age->count()) : std::nullopt);
        out += ",\"certificate\":";
        put_clock(out, r.ssl);
        out += ",\"trusted\":";
        out += r.ssl.trusted ? (*r.ssl.trusted ? "true" : "false") : "null";
        out += ",\"trust_error\":";
        put_text_or_null(out, r.ssl.trust_error);
        out += ",\"issuer\":";
        put_text_or_null(out, r.ssl.issuer);
        put_depth(out, r.ssl);
        out += r.ssl.acknowledged ? ",\"acknowledged\":true" : ",\"acknowledged\":false";
        put_failing(out, r.ssl);
        out += "},\"registration\":";
        put_clock(out, r.domain);
        out += ",\"registrar\":";
        put_text_or_null(out, r.domain.registrar);
        out += r.domain.acknowledged ? ",\"acknowledged\":true" : ",\"acknowledged\":false";
        put_failing(out, r.domain);
        out += ",\"source\":";
        put_text_or_null(out, r.domain.source);
        out += ",\"entered_differs\":";
        put_text_or_null(out, r.domain.entered_differs);
        out += "},\"record\":";
        out += r.record->dump(-1, ' ', false, Json::error_handler_t::replace);
        out += i + 1 < readings.size() ? "},\n" : "}\n";
    }
    out += "]\n";
    return out;
}

namespace detail {

std::string label_value(std::string_view text) {
    // A server's words may hold controls (ESC, BEL, a right-to-left override) that would reach
    // whoever reads the exposition in a terminal: each becomes "?" by the rule the terminal output
    // follows, except the line feed, which the format escapes.
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        clean += kit::printable(text.substr(start, end - start));
        if (end == text.size()) {
            break;
        }
        clean += '\n';
        start = end + 1;
    }
    std::string out;
    out.reserve(clean.size());
    for (const char c : clean) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace detail

std::string prometheus(const Json& db, const std::vector<Reading>& readings,
                       const Json& last_pass) {
    std::string out;
    out.reserve(readings.size() * 600 + 2048);
    std::string labels;
    for (const Family& f : families()) {
        put_family(out, f, readings, labels);
    }
    out +=
        "# HELP tidemark_last_pass_timestamp_seconds When the last check pass finished, in "
        "seconds since the Unix epoch.\n";
    out += "# TYPE tidemark_last_pass_timestamp_seconds gauge\n";
    if (const auto last = last_run_at(field(db, "last_run"), text_field(last_pass, "finished"),
                                      field(last_pass, "finished_utc"))) {
        out += "tidemark_last_pass_timestamp_seconds " + whole_seconds(*last) + "\n";
    }
    // After the families above, so that their text stays where it was.
    for (const Family& f : acknowledgements()) {
        put_family(out, f, readings, labels);
    }
    put_success(out, checks()[0], readings);
    put_family(out, checks()[1], readings, labels);
    put_head(out, "tidemark_hosts", "How many hosts are watched.");
    out += "tidemark_hosts " + std::to_string(readings.size()) + "\n";
    put_head(out, "tidemark_pass_duration_seconds",
             "How long the last check pass took, in seconds.");
    if (const Json& duration = field(last_pass, "duration_seconds");
        duration.is_number() && duration.get<double>() >= 0) {
        // The exposition's float: the shortest text that reads back as the same double.
        out += "tidemark_pass_duration_seconds " + duration.dump() + "\n";
    }
    // Where each registration date came from, on a series of its own: as a label of the expiry
    // series it would change that series' identity whenever a registry moves to another source.
    put_head(out, "tidemark_registration_info",
             "Always 1; its registrar label names the registrar of the host's domain, its source "
             "label where the registration date came from (rdap: IANA's file, rdap-table: a server "
             "the program or the user names, entered: the user).");
    for (const Reading& r : readings) {
        if (!r.domain.source.empty()) {
            put_sample(
                out, "tidemark_registration_info", r,
                registrar_label(r) + ",source=\"" + detail::label_value(r.domain.source) + "\"",
                "1");
        }
    }
    // Which certificate the host serves, as exporters name it: joined on `host` in a query, it
    // labels an alert without changing the identity of the value series when it is renewed.
    put_head(out, "tidemark_certificate_info",
             "Always 1; its labels name the TLS certificate the host served at the last check that "
             "read it: issuer, subject and serial number (hex).");
    for (const Reading& r : readings) {
        if (r.ssl.expiry) {
            put_sample(out, "tidemark_certificate_info", r,
                       issuer_label(r) + ",subject=\"" + detail::label_value(r.ssl.subject) +
                           "\",serial=\"" + detail::label_value(r.ssl.serial) + "\"",
                       "1");
        }
    }
    return out;
}

Json last_pass_document(const std::filesystem::path& path) {
    try {
        return kit::load_json(path, Json());
    } catch (const std::exception&) {
        return nullptr;  // a broken record of the last pass has no duration to tell
    }
}

void write_exposition(const std::filesystem::path& path, std::string_view text) {
    kit::write_atomically(path, text, kit::platform::Readers::all);
}

std::string stored_exposition(TimePoint now) {
    const Json db = load();
    ReadOptions options;
    options.now = now;
    return prometheus(db, read_all(db, options), last_pass_document());
}

std::string refresh_textfile(const std::filesystem::path& chosen, TimePoint now) {
    std::filesystem::path folder = chosen;
    if (folder.empty()) {
        // A damaged settings file means the built-in settings, which name no textfile; the pass
        // and `config` say why.
        const SettingsRead read = read_settings();
        if (!read.settings.textfile) {
            return {};
        }
        const std::string& text = *read.settings.textfile;
        folder = std::filesystem::path(std::u8string(text.begin(), text.end()));
    }
    try {
        write_exposition(folder / TEXTFILE_NAME, stored_exposition(now));
        return {};
    } catch (const std::exception& e) {
        return std::string("The textfile was not written: ") + e.what();
    }
}

namespace detail {

std::string csv_field(std::string_view text, bool is_text) {
    std::string value;
    // A spreadsheet runs a cell that begins with one of these as a formula; an issuer's or a
    // registrar's name comes from outside.
    if (is_text && !text.empty() &&
        std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        value = "'";
    }
    value.append(text);
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        return value;
    }
    std::string out = "\"";
    for (const char c : value) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

}  // namespace detail

namespace {

// What a clock's error column says: the one text every view gives a failed check, else what the
// check stored (why the certificate is not trusted, "internal host", ...).
std::string error_of(const ClockReading& clock) {
    return clock.failed ? failure_text(clock) : clock.error;
}

std::string joined(const std::vector<std::string>& notes) {
    std::string out;
    for (const auto& n : notes) {
        out += out.empty() ? n : "; " + n;
    }
    return out;
}

}  // namespace

std::string csv(const std::vector<Reading>& readings) {
    std::string out =
        "host,certificate_expires,certificate_days,certificate_level,certificate_trusted,"
        "certificate_issuer,registration_expires,registration_days,registration_level,"
        "registration_registrar,checked,certificate_chain_expires,certificate_notes,"
        "certificate_acknowledged,registration_acknowledged,verdict,certificate_error,"
        "registration_error,registration_source,certificate_expires_date,certificate_expires_time,"
        "registration_expires_date,registration_expires_time\r\n";
    const auto days = [](const std::optional<int>& d) {
        return d ? std::to_string(*d) : std::string();
    };
    const auto date = [](const std::optional<Instant>& at) { return at ? utc_text(*at) : ""; };
    const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    // The machine's zone, date and time apart: the forms a spreadsheet takes for a date and a
    // time of day, where the UTC text stays text.
    const auto local = [](const std::optional<Instant>& at, const char* format) {
        return at ? kit::local_time(floor<seconds>(*at), format) : "";
    };
    for (const Reading& r : readings) {
        const std::string trusted = r.ssl.trusted ? (*r.ssl.trusted ? "true" : "false") : "";
        const std::string fields[] = {
            detail::csv_field(r.host),
            detail::csv_field(date(r.ssl.expiry), false),
            detail::csv_field(days(r.ssl.days), false),
            detail::csv_field(kit::expiry::word(r.ssl.level)),
            detail::csv_field(trusted, false),
            detail::csv_field(r.ssl.issuer),
            detail::csv_field(date(r.domain.expiry), false),
            detail::csv_field(days(r.domain.days), false),
            detail::csv_field(kit::expiry::word(r.domain.level)),
            detail::csv_field(r.domain.registrar),
            detail::csv_field(r.checked),
            detail::csv_field(date(r.ssl.chain ? r.ssl.chain->expiry : std::nullopt), false),
            detail::csv_field(joined(r.ssl.notes)),
            flag(r.ssl.acknowledged),
            flag(r.domain.acknowledged),
            detail::csv_field(kit::expiry::word(r.verdict)),
            detail::csv_field(error_of(r.ssl)),
            detail::csv_field(error_of(r.domain)),
            detail::csv_field(r.domain.source),
            local(r.ssl.expiry, "%Y-%m-%d"),
            local(r.ssl.expiry, "%H:%M:%S"),
            local(r.domain.expiry, "%Y-%m-%d"),
            local(r.domain.expiry, "%H:%M:%S"),
        };
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            if (i > 0) {
                out += ',';
            }
            out += fields[i];
        }
        out += "\r\n";
    }
    return out;
}

namespace detail {

std::string ical_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' || c == ';' || c == ',') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            out += "\\n";
        } else if (c == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            // Control characters are not allowed in a TEXT value: dropped.
        } else {
            out += c;
        }
    }
    return out;
}

std::string ical_line(std::string_view line) {
    // RFC 5545 section 3.1: lines longer than 75 octets are folded with CR LF and one blank.
    if (line.size() <= 75) {
        std::string out;
        out.reserve(line.size() + 2);
        out.append(line).append("\r\n");
        return out;
    }
    std::string out;
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size();) {
        // A broken byte is a character of its own: the fold may fall either side of it.
        const std::size_t n = std::max<std::size_t>(kit::utf8_length_at(line, i), 1);
        if (width + n > 75) {
            out += "\r\n ";
            width = 1;
        }
        out.append(line.substr(i, n));
        width += n;
        i += n;
    }
    out += "\r\n";
    return out;
}

}  // namespace detail

namespace {

// The exact moment in the machine's zone and in UTC: the event itself is only a day.
std::string when_text(Instant at) {
    return local_text(at) + " (" + utc_text(at) + ")";
}

}  // namespace

std::string ical(const std::vector<Reading>& readings, TimePoint now) {
    const std::string stamp = ical_stamp(now);
    std::string out;
    out += detail::ical_line("BEGIN:VCALENDAR");
    out += detail::ical_line("VERSION:2.0");
    out += detail::ical_line(std::string("PRODID:-//") + kit::settings::COMPANY + "//" +
                             kit::settings::PRODUCT + " " + kit::settings::RELEASE + "//EN");
    out += detail::ical_line("CALSCALE:GREGORIAN");
    out += detail::ical_line(std::string("X-WR-CALNAME:") + kit::settings::PRODUCT);
    for (const Reading& r : readings) {
        if (r.ssl.expiry) {
            std::string about = "Expires " + when_text(*r.ssl.expiry) + ".";
            if (!r.ssl.issuer.empty()) {
                about += " Issued by " + r.ssl.issuer + ".";
            }
            if (r.ssl.acknowledged) {
                about += ACKNOWLEDGED_NOTE;
            }
            ical_event(out, "certificate." + r.host + "@" + UID_DOMAIN, stamp, *r.ssl.expiry,
                       "TLS certificate of " + r.host + " expires", about);
        }
        // An intermediate that runs out before the leaf is a date of its own.
        if (r.ssl.chain && r.ssl.chain->expiry && r.ssl.expiry &&
            *r.ssl.chain->expiry < *r.ssl.expiry) {
            ical_event(out, "chain." + r.host + "@" + UID_DOMAIN, stamp, *r.ssl.chain->expiry,
                       "Intermediate certificate of " + r.host + " expires",
                       "Intermediate certificate " + r.ssl.chain->subject + " expires " +
                           when_text(*r.ssl.chain->expiry) + ", before the leaf.");
        }
        if (r.domain.expiry) {
            std::string about = "Expires " + when_text(*r.domain.expiry) + ".";
            if (!r.domain.registrar.empty()) {
                about += " Registrar: " + r.domain.registrar + ".";
            }
            if (r.domain.entered()) {
                about += " The date was entered by you.";
            }
            if (r.domain.acknowledged) {
                about += ACKNOWLEDGED_NOTE;
            }
            ical_event(out, "registration." + r.host + "@" + UID_DOMAIN, stamp, *r.domain.expiry,
                       "Domain registration of " + r.host + " expires", about);
        }
    }
    out += detail::ical_line("END:VCALENDAR");
    return out;
}

}  // namespace tidemark
