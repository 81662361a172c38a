#include "app/report.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

namespace tidemark {

namespace {

using namespace kit::pdfw;

inline constexpr std::string_view PRODUCT = "Tidemark";
inline constexpr std::string_view SUBTITLE = "Everything under watch";
inline constexpr std::string_view CONTINUED = "Everything under watch (continued)";
inline constexpr std::string_view CLOSING_NOTE =
    "Checked from this computer. Tidemark warns 30, 14 and 3 days before a certificate or a "
    "domain registration runs out, and the moment a certificate stops validating. Weeks with no "
    "notification are weeks when nothing moved.";
inline constexpr Rgb NOTE_INK{0.25, 0.28, 0.32};

// Rows start below the column heads on the first page and below the header on later ones; a row
// whose baseline would pass this distance from the bottom goes to the next page.
inline constexpr double BOTTOM_MARGIN = 90;
inline constexpr double ROW_STEP = 29;

// The table's columns: each text is cut to end a gap before the next column starts, the last
// one at the right margin.
inline constexpr double HOST_X = 58;
inline constexpr double CERT_X = 258;
inline constexpr double REG_X = 398;
inline constexpr double GAP = 8;
inline constexpr double MARGIN = 48;

// The closing note: F1 8.5 with the default leading, 18 below the closing rule. It must end above
// the footer's text (F1 7.5 on the baseline h - 40), or it moves to a page of its own.
inline constexpr double NOTE_SIZE = 8.5;
inline constexpr double NOTE_LEADING = 1.4 * NOTE_SIZE;
inline constexpr double FOOTER_TOP = 40 + 7.5;

// Month names are fixed English text: the report reads the same whatever the user's locale.
inline constexpr std::array<std::string_view, 12> MONTHS{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string string_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Day counts are whole numbers; anything else (a hand-edited 5.5, "5", a number past 64 bits)
// reads as not known rather than as a guess.
std::optional<std::int64_t> days_of(const Json& clock) {
    const Json* v = member(clock, "days");
    if (v == nullptr || !v->is_number_integer()) {
        return std::nullopt;
    }
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    return v->get<std::int64_t>();
}

// The first ten characters (code points, so UTF-8 is never cut inside a character) of `expires`.
std::string expiry_date(const Json& clock) {
    const Json* v = member(clock, "expires");
    std::string text;
    if (v != nullptr && v->is_string()) {
        text = v->get<std::string>();
    } else if (v != nullptr && !v->is_null()) {
        text = v->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == 10) {
            return text.substr(0, i);
        }
    }
    return text;
}

Rgb cell_colour(std::string_view level) {
    if (level == "ok") {
        return GREEN;
    }
    if (level == "notice") {
        return AMBER;
    }
    if (level == "warning") {
        return ORANGE;
    }
    if (level == "critical") {
        return RED;
    }
    return GREY;
}

Rgb marker_colour(std::string_view level) {
    return level == "expired" ? RED : cell_colour(level);
}

std::string number(std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string month_and_year(std::chrono::year_month_day d) {
    const auto m = static_cast<unsigned>(d.month());
    const std::string_view name = m >= 1 && m <= 12 ? MONTHS[m - 1] : std::string_view();
    return std::string(name) + ' ' + std::to_string(static_cast<int>(d.year()));
}

struct Counts {
    std::int64_t ok = 0;
    std::int64_t attention = 0;
    std::int64_t unknown = 0;
};

// A record's level word; "unknown" stands in for a missing record, a missing state and any text
// that is not a level word, so every asset lands in exactly one tally.
std::string level_of(const Json& record) {
    const std::string state = string_member(record, "state");
    for (const std::string_view word : {"expired", "critical", "warning", "notice", "ok"}) {
        if (state == word) {
            return state;
        }
    }
    return "unknown";
}

std::string host_of(const Json& entry) {
    const Json* v = member(entry, "host");
    if (v == nullptr || v->is_null()) {
        return std::string();
    }
    return v->is_string() ? v->get<std::string>()
                          : v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The first page's header. The right-hand texts are placed by their real widths (the writer's
// estimate is short for Helvetica-Bold capitals, and "December" would cross the margin), and a
// long computer name is cut before it can reach the subtitle.
double header(Pdf& pdf, const std::string& month, std::string_view computer) {
    const double y = pdf.header(PRODUCT, SUBTITLE);
    const double right = pdf.w() - MARGIN;
    pdf.text(right - advance_width(month, "F2", 11), 40, month, "F2", 11, AMBER);
    if (!computer.empty()) {
        const std::string name = fit(computer, right - REG_X, "F3", 8);
        pdf.text(right - advance_width(name, "F3", 8), 60, name, "F3", 8, PALE);
    }
    return y;
}

}  // namespace

Cell _cell(const Json& clock) {
    const auto days = days_of(clock);
    if (!days) {
        std::string error = string_member(clock, "error");
        return {error.empty() ? "not known" : std::move(error), "F3", 7.5, GREY};
    }
    if (*days < 0) {
        return {expiry_date(clock) + "  EXPIRED", "F3", 7.5, RED};
    }
    std::string count = number(*days);
    if (count.size() < 4) {
        count.insert(0, 4 - count.size(), ' ');
    }
    return {expiry_date(clock) + "  " + count + "d", "F3", 7.5,
            cell_colour(string_member(clock, "state"))};
}

Pdf report(const Json& db, std::chrono::year_month_day today, std::string_view computer) {
    static const Json none;
    const Json* assets_member = member(db, "assets");
    const Json* state_member = member(db, "state");
    const Json& assets =
        assets_member != nullptr && assets_member->is_array() ? *assets_member : none;
    const Json& state = state_member != nullptr && state_member->is_object() ? *state_member : none;

    // One pass pairs each entry with its record; a host that was never checked gets none.
    struct Row {
        std::string host;
        const Json* record;
    };
    std::vector<Row> rows;
    rows.reserve(assets.size());
    Counts counts;
    for (const Json& entry : assets) {
        std::string host = host_of(entry);
        const Json* record = member(state, host);
        const std::string level = level_of(record != nullptr ? *record : none);
        if (level == "ok") {
            ++counts.ok;
        } else if (level == "unknown") {
            ++counts.unknown;
        } else {
            ++counts.attention;
        }
        rows.push_back({std::move(host), record});
    }

    Pdf pdf;
    const double w = pdf.w();
    const double h = pdf.h();
    double y = header(pdf, month_and_year(today), computer);
    y = pdf.stat_strip(
        y, {
               {static_cast<std::int64_t>(rows.size()), "watched", NAVY},
               {counts.ok, "clear", GREEN},
               {counts.attention, "need attention", counts.attention != 0 ? ORANGE : GREY},
               {counts.unknown, "not reachable", GREY},
           });
    pdf.text(48, y, "ASSET", "F2", 7.5, GREY);
    pdf.text(258, y, "CERTIFICATE", "F2", 7.5, GREY);
    pdf.text(398, y, "REGISTRATION", "F2", 7.5, GREY);
    y += 6;
    pdf.line(48, y, w - 48, y);
    y += 16;

    for (const Row& row : rows) {
        if (y > h - BOTTOM_MARGIN) {
            pdf.add_page();
            y = pdf.header(PRODUCT, CONTINUED);
        }
        const Json& s = row.record != nullptr ? *row.record : none;
        const Json* ssl = member(s, "ssl");
        const Json* domain = member(s, "domain");
        pdf.rect(48, y - 8, 3, 11, marker_colour(level_of(s)));
        pdf.text(HOST_X, y, fit(row.host, CERT_X - GAP - HOST_X, "F1", 9), "F1", 9, BLACK);
        for (const auto& [x, end, clock] :
             {std::tuple{CERT_X, REG_X - GAP, ssl}, std::tuple{REG_X, w - MARGIN, domain}}) {
            const Cell c = _cell(clock != nullptr ? *clock : none);
            pdf.text(x, y, fit(c.text, end - x, c.font, c.size), c.font, c.size, c.colour);
        }
        if (const std::string issuer = ssl != nullptr ? string_member(*ssl, "issuer") : "";
            !issuer.empty()) {
            pdf.text(HOST_X, y + 11, fit("issued by " + issuer, CERT_X - GAP - HOST_X, "F1", 7),
                     "F1", 7, GREY);
        }
        y += ROW_STEP;
    }

    // The closing rule stays with the last row; the note follows it unless it would reach the
    // footer, and then it starts a page of its own where rows would start.
    y += 8;
    pdf.line(48, y, w - 48, y);
    y += 18;
    const auto note_lines = wrap(CLOSING_NOTE, w - 96, "F1", NOTE_SIZE);
    if (y + NOTE_LEADING * static_cast<double>(note_lines.size()) > h - FOOTER_TOP) {
        pdf.add_page();
        y = pdf.header(PRODUCT, CONTINUED);
    }
    pdf.paragraph(48, y, w - 96, CLOSING_NOTE, "F1", NOTE_SIZE, NOTE_INK);
    pdf.footer({}, today);
    return pdf;
}

std::string report_file_name(std::chrono::year_month_day today) {
    return "tidemark-" + iso_date(today) + ".pdf";
}

}  // namespace tidemark
