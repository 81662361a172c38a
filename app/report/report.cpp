#include "app/report/report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/base/text.h"
#include "kit/net/host.h"
#include "kit/net/probe.h"
#include "kit/platform/system.h"
#include "kit/settings.h"

namespace tidemark {

namespace {

using namespace kit::pdfw;
using namespace std::chrono;
using kit::shorten;

inline constexpr std::string_view PRODUCT = kit::settings::PRODUCT;
inline constexpr std::string_view SUBTITLE = "Everything under watch";
inline constexpr std::string_view CONTINUED = "Everything under watch (continued)";
inline constexpr std::string_view TITLE = "Tidemark watch report";
inline constexpr std::string_view PRODUCER = kit::settings::FULL_NAME;
inline constexpr std::string_view CLOSING_NOTE =
    "Checked from this computer. Tidemark warns 30, 14 and 3 days before a certificate or a "
    "domain registration runs out, and the moment a certificate stops validating. Weeks with no "
    "notification are weeks when nothing moved.";
inline constexpr Rgb NOTE_INK{0.25, 0.28, 0.32};

// Text in the level hues, dark enough to reach at least 4.5:1 on white (the writer's own shades,
// kept for the marker bars, are as light as 1.67:1), so a greyscale print keeps every word.
inline constexpr Rgb INK_RED{0.75, 0.17, 0.17};
inline constexpr Rgb INK_ORANGE{0.65, 0.38, 0.11};
inline constexpr Rgb INK_AMBER{0.55, 0.42, 0.10};
inline constexpr Rgb INK_GREEN{0.17, 0.50, 0.29};

// The outlook's two series, told apart by lightness as well as by hue.
inline constexpr Rgb CERT_BAR = NAVY;
inline constexpr Rgb REG_BAR{0.40, 0.60, 0.80};

// Geometry, in points with y down from the top. The columns are the same in both tables; each
// text is cut to end a gap before the next column, the last at the right margin.
inline constexpr double MARGIN = 48;
inline constexpr double HOST_X = 58;
inline constexpr double CERT_X = 258;
inline constexpr double REG_X = 398;
inline constexpr double GAP = 8;
inline constexpr double CONTENT_TOP = 124;  // below the header band
inline constexpr double DETAIL_STEP = 11;   // between the lines of one row
inline constexpr double LIST_STEP = 29;     // a row of the full list: its line and one more
inline constexpr double ATTENTION_STEP = 15;
// The last line of a row keeps its baseline this far above the bottom edge, clear of the footer.
inline constexpr double ROW_BOTTOM = 79;
// The footer's text: F1 7.5 on the baseline h - 40; nothing above it may reach its top.
inline constexpr double FOOTER_TOP = 40 + 7.5;
inline constexpr double NOTE_SIZE = 8.5;
inline constexpr double NOTE_LEADING = 1.4 * NOTE_SIZE;

// Month names are fixed English text: the report reads the same whatever the user's locale.
inline constexpr std::array<std::string_view, 12> MONTHS{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

std::string number(std::int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string month_and_year(year_month_day d) {
    const auto m = static_cast<unsigned>(d.month());
    const std::string_view name = m >= 1 && m <= 12 ? MONTHS[m - 1] : std::string_view();
    return std::string(name) + ' ' + std::to_string(static_cast<int>(d.year()));
}

// A clock whose level asks for action: it runs out within 30 days or has run out.
bool due(Level level) {
    return kit::expiry::place(level) < kit::expiry::place(Level::ok);
}

// The report's colours of each level, in the order of LEVELS: the text ink, and the writer's
// brighter shade for the row marker bars (the words beside them carry the level).
struct LevelShade {
    Level level;
    Rgb ink;
    Rgb bar;
};
inline constexpr std::array<LevelShade, kit::expiry::LEVEL_COUNT> LEVEL_SHADE{{
    {Level::expired, INK_RED, RED},
    {Level::critical, INK_RED, RED},
    {Level::warning, INK_ORANGE, ORANGE},
    {Level::notice, INK_AMBER, AMBER},
    {Level::ok, INK_GREEN, GREEN},
    {Level::unknown, GREY, GREY},
}};
static_assert([] {
    for (std::size_t i = 0; i < LEVEL_SHADE.size(); ++i) {
        if (LEVEL_SHADE[i].level != kit::expiry::LEVELS[i]) {
            return false;
        }
    }
    return true;
}());

Rgb ink(Level level) {
    return LEVEL_SHADE[kit::expiry::place(level)].ink;
}

Rgb bar(Level verdict) {
    return LEVEL_SHADE[kit::expiry::place(verdict)].bar;
}

// ---- rows ------------------------------------------------------------------------------------

struct Line {
    std::size_t column;
    std::string text;
    std::string_view font;
    double size;
    Rgb colour;
};

// The left ends of the columns, and their right ends on a page `w` wide.
constexpr std::array<double, 3> COLUMN_X{HOST_X, CERT_X, REG_X};
double column_end(std::size_t c, double w) {
    return c == 0 ? CERT_X - GAP : c == 1 ? REG_X - GAP : w - MARGIN;
}

// One row of a table: its marker bar and lines in three columns. The first line of a column
// stands on the row's baseline and every further one DETAIL_STEP below, so a row grows with what
// it has to say (an issuer, a stale mark, a trust reason, and whatever later fields add: append
// a line to the column it belongs to). A row is refilled for every reading, keeping the room
// its texts had, so a report of a thousand hosts does not allocate a thousand rows.
class Row {
  public:
    Rgb bar = GREY;
    std::string link;  // the address the host opens; empty for none

    void start(Rgb marker) {
        bar = marker;
        link.clear();
        used_ = 0;
    }

    // A new line at the foot of `column` with empty text, for the caller to fill.
    Line& add(std::size_t column, std::string_view font, double size, Rgb colour) {
        if (used_ == lines_.size()) {
            lines_.emplace_back();
        }
        Line& line = lines_[used_++];
        line.column = column;
        line.text.clear();
        line.font = font;
        line.size = size;
        line.colour = colour;
        return line;
    }
    Line& add(std::size_t column, std::string_view text, std::string_view font, double size,
              Rgb colour) {
        Line& line = add(column, font, size, colour);
        line.text = text;
        return line;
    }

    // Cuts every text to its column.
    void fit_to(double w) {
        for (std::size_t k = 0; k < used_; ++k) {
            Line& line = lines_[k];
            const double room = column_end(line.column, w) - COLUMN_X[line.column];
            if (advance_width(line.text, line.font, line.size) > room) {
                line.text = fit(line.text, room, line.font, line.size);
            }
        }
    }

    // The most lines any column has, at least one.
    std::size_t lines() const {
        std::array<std::size_t, 3> n{};
        for (std::size_t k = 0; k < used_; ++k) {
            ++n[lines_[k].column];
        }
        return std::max<std::size_t>({1, n[0], n[1], n[2]});
    }

    const Line* begin() const { return lines_.data(); }
    const Line* end() const { return lines_.data() + used_; }

  private:
    std::vector<Line> lines_;
    std::size_t used_ = 0;
};

struct Table {
    std::string_view title;
    std::array<std::string_view, 3> heads;
    double step;             // from one single-line row to the next
    double rule_offset;      // from the baseline after the last row to the closing rule
    std::string_view empty;  // said instead of rows when there are none
    std::vector<const Reading*> readings;          // one row each, in this order
    void (*fill)(Row&, const Reading&, double w);  // what a reading's row shows
};

// The text of a clock's cell (see _cell), written into `out`; returns its colour.
Rgb cell_text(std::string& out, const ClockReading& clock) {
    if (clock.never_read() && !clock.entered()) {
        out += failure_text(clock);
        return GREY;
    }
    if (!clock.days) {
        out += clock.unreachable()   ? "unreachable"
               : clock.error.empty() ? "not known"
                                     : clock.error;
        return GREY;
    }
    out += shorten(clock.expires, 10);
    if (*clock.days < 0) {
        out += "  EXPIRED";
        return INK_RED;
    }
    const std::string count = number(*clock.days);
    out += "  ";
    if (count.size() < 4) {
        out.append(4 - count.size(), ' ');
    }
    out += count;
    out += 'd';
    if (due(clock.level)) {
        // The level in words beside the count: the meaning survives a print without colour.
        out += "  ";
        for (const char ch : kit::expiry::word(clock.level)) {
            out += static_cast<char>(ch - 'a' + 'A');
        }
    }
    return ink(clock.level);
}

void add_cell(Row& row, std::size_t column, const ClockReading& clock) {
    if (clock.never_read() && !clock.entered()) {
        // The reason on a line of its own, so a long one keeps its start in view.
        row.add(column, "could not be read:", "F3", 7.5, GREY);
        row.add(column, clock.error, "F3", 7.5, GREY);
        return;
    }
    Line& line = row.add(column, "F3", 7.5, GREY);
    line.colour = cell_text(line.text, clock);
}

// A text under a cell, in as many lines of its column as it needs.
void add_wrapped(Row& row, std::size_t column, std::string_view text, Rgb colour, double w) {
    for (const auto& part : wrap(text, column_end(column, w) - COLUMN_X[column], "F3", 7)) {
        row.add(column, part, "F3", 7, colour);
    }
}

// Under the cell of a clock that cannot be reached: since when, why, and what was last seen.
// `what` names the clock where the column does not.
void failure_lines(Row& row, std::size_t column, const ClockReading& clock, double w,
                   std::string_view what = {}) {
    if (clock.unreachable()) {
        add_wrapped(row, column, std::string(what) + failure_text(clock), INK_ORANGE, w);
    }
}

// The A-label form of a host text (kit::net::to_ascii, the form the probe connects to), its
// ":port" kept; none when libidn2 refuses the name.
std::optional<std::string> a_label(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (const auto colon = name.rfind(':');
        colon != std::string_view::npos && name.find(']') == std::string_view::npos) {
        port = name.substr(colon);
        name = name.substr(0, colon);
    }
    auto ascii = kit::net::to_ascii(name);
    if (ascii) {
        *ascii += port;
    }
    return ascii;
}

// "2026-12-21 09:00" of a stored stamp that reads as one.
std::string_view minutes_of(const std::string& stamp) {
    return std::string_view(stamp).substr(0, 16);
}

// The certificate beside the leaf when it runs out first (its date then sets the certificate's
// level), as a clock of its own; none otherwise.
std::optional<ClockReading> chain_first(const CertificateReading& ssl) {
    if (!ssl.chain || !ssl.chain->days || (ssl.days && *ssl.chain->days >= *ssl.days)) {
        return std::nullopt;
    }
    ClockReading chain;
    chain.expires = ssl.chain->expires;
    chain.expiry = ssl.chain->expiry;
    chain.days = ssl.chain->days;
    chain.level = ssl.level;
    return chain;
}

// Under the certificate's cell: an intermediate that runs out before the leaf, addresses that
// disagreed, the notes. A revoked certificate says so as its trust reason.
void depth_lines(Row& row, const CertificateReading& ssl) {
    if (const auto chain = chain_first(ssl)) {
        row.add(1, "intermediate ends first", "F1", 7, GREY);
        add_cell(row, 1, *chain);
    }
    if (!ssl.addresses.empty()) {
        row.add(
            1,
            "addresses disagree (" + number(static_cast<std::int64_t>(ssl.addresses.size())) + ")",
            "F1", 7, INK_ORANGE);
    }
    for (const auto& note : ssl.notes) {
        row.add(1, note, "F1", 7, GREY);
    }
}

// Under a clock's cell, as the window's card ends it: the user acknowledged its alerts.
void acknowledged_line(Row& row, std::size_t column, const ClockReading& clock) {
    if (clock.acknowledged) {
        row.add(column, "acknowledged", "F1", 7, GREY);
    }
}

bool never_checked(const Reading& r) {
    return r.record == nullptr || r.record->is_null();
}

// Where a registration date the registry gave came from; empty when it had none, or the clock
// names no source (a record written before sources were kept).
std::string source_note(const ClockReading& domain) {
    if (!domain.expiry) {
        return {};
    }
    if (domain.source == "rdap") {
        return "from the registry's RDAP service";
    }
    if (domain.source == "rdap-table") {
        return "from an RDAP service outside IANA's list";
    }
    if (domain.source == "whois") {
        return "from the registry's WHOIS service";
    }
    return {};
}

void list_row(Row& row, const Reading& r, double w) {
    row.start(bar(r.verdict));
    const auto ascii = a_label(r.host);
    if (ascii && kit::net::is_host(*ascii)) {
        row.link = "https://";
        row.link += *ascii;
    }
    Line& host = row.add(0, "F1", 9, BLACK);
    host.text = drawable(r.host) ? r.host : ascii.value_or(r.host);
    if (never_checked(r)) {
        row.add(0, "not checked yet", "F1", 7, GREY);
    }
    if (r.stale) {
        const auto days = duration_cast<hours>(*r.age).count() / 24;
        Line& line = row.add(0, "F1", 7, INK_ORANGE);
        line.text += "STALE: checked ";
        line.text += minutes_of(r.checked);
        line.text += ", ";
        line.text += number(days);
        line.text += " days ago";
    }
    if (!r.ssl.issuer.empty()) {
        Line& line = row.add(0, "F1", 7, GREY);
        line.text += "issued by ";
        line.text += r.ssl.issuer;
    }

    if (r.untrusted()) {
        row.add(1, "NOT TRUSTED", "F4", 7.5, INK_RED);
        // The reason in up to two lines of the column, cut after that.
        const auto lines = wrap(r.ssl.trust_error, column_end(1, w) - CERT_X, "F3", 7);
        for (std::size_t k = 0; k < lines.size() && k < 2; ++k) {
            Line& line = row.add(1, lines[k], "F3", 7, INK_RED);
            for (std::size_t more = 2; k == 1 && more < lines.size(); ++more) {
                line.text += ' ';
                line.text += lines[more];
            }
        }
        // Its dates in grey: a far end must not read as good news.
        cell_text(row.add(1, "F3", 7, GREY).text, r.ssl);
    } else {
        add_cell(row, 1, r.ssl);
        if (r.ssl.trust_accepted && r.ssl.trusted == false) {
            add_wrapped(row, 1, "not trusted (accepted): " + r.ssl.trust_error, GREY, w);
        }
    }
    if (r.ssl.unjudged) {
        add_wrapped(row, 1, (r.ssl.trusted == true ? "trusted; " : "") + judging_text(r.ssl), GREY,
                    w);
    }
    failure_lines(row, 1, r.ssl, w);
    depth_lines(row, r.ssl);
    acknowledged_line(row, 1, r.ssl);
    add_cell(row, 2, r.domain);
    // Under the date: whose date it is, or that the user's disagrees with the registry's.
    if (r.domain.entered()) {
        add_wrapped(row, 2, entered_mark(r.domain), r.domain.ago ? INK_RED : GREY, w);
    } else {
        if (const auto from = source_note(r.domain); !from.empty()) {
            add_wrapped(row, 2, from, GREY, w);
        }
        if (!r.domain.entered_differs.empty()) {
            add_wrapped(row, 2, r.domain.entered_differs, INK_ORANGE, w);
        }
    }
    failure_lines(row, 2, r.domain, w);
    acknowledged_line(row, 2, r.domain);
    row.fit_to(w);
}

bool needs_attention(const Reading& r) {
    return r.verdict != Level::ok || r.stale || r.ssl.unreachable() || r.domain.unreachable();
}

void attention_row(Row& row, const Reading& r, double w) {
    row.start(bar(r.verdict));
    row.add(0, "F1", 9, BLACK).text = printable_host(r.host);

    Line& what = row.add(1, "F1", 8.5, BLACK);
    const auto add = [&](std::string_view item) {
        what.text += what.text.empty() ? "" : ", ";
        what.text += item;
    };
    const auto chain = chain_first(r.ssl);
    if (due(r.ssl.level)) {
        add(chain ? "intermediate certificate" : "certificate");
    }
    if (due(r.domain.level)) {
        add("registration");
    }
    if (r.stale) {
        add("stale");
    }
    if (r.untrusted()) {
        add("trust: ");
        what.text += r.ssl.trust_error;
    }
    if (what.text.empty() || r.ssl.unreachable() || r.domain.unreachable()) {
        add(never_checked(r) ? "not checked yet" : "not reachable");
    }
    failure_lines(row, 1, r.ssl, w, "certificate ");
    failure_lines(row, 1, r.domain, w, "registration ");
    // Under what it needs, the clocks of those the user acknowledged: "acknowledged" alone when
    // that is everything it names. An intermediate's alerts are its own, and a lost trust or a
    // stale check is not quieted by acknowledging a clock.
    const bool ssl_quiet = due(r.ssl.level) && !chain && r.ssl.acknowledged;
    const bool domain_quiet = due(r.domain.level) && r.domain.acknowledged;
    if (ssl_quiet || domain_quiet) {
        const bool all = ssl_quiet == due(r.ssl.level) && domain_quiet == due(r.domain.level) &&
                         !r.stale && !r.untrusted();
        row.add(1,
                all         ? "acknowledged"
                : ssl_quiet ? "certificate acknowledged"
                            : "registration acknowledged",
                "F1", 7, GREY);
    }

    // The date of the most pressing clock; otherwise that of the check that found the problem.
    const ClockReading* clock = nullptr;
    const ClockReading* ssl = chain ? &*chain : static_cast<const ClockReading*>(&r.ssl);
    for (const ClockReading* c : {ssl, static_cast<const ClockReading*>(&r.domain)}) {
        if (due(c->level) &&
            (clock == nullptr || kit::expiry::place(c->level) < kit::expiry::place(clock->level) ||
             (c->level == clock->level && c->days < clock->days))) {
            clock = c;
        }
    }
    if (clock != nullptr) {
        add_cell(row, 2, *clock);
    } else if (r.checked.empty()) {
        row.add(2, "not known", "F3", 7.5, GREY);
    } else {
        Line& line = row.add(2, "F3", 7.5, r.untrusted() ? INK_RED : r.stale ? INK_ORANGE : GREY);
        line.text += "checked ";
        line.text += minutes_of(r.checked);
    }
    row.fit_to(w);
}

// ---- the page-1 furnishings --------------------------------------------------------------------

struct Counts {
    std::int64_t ok = 0;
    std::int64_t attention = 0;
    std::int64_t unknown = 0;
    std::int64_t stale = 0;
};

Counts tally(const std::vector<Reading>& readings) {
    Counts counts;
    for (const auto& r : readings) {
        if (r.verdict == Level::ok) {
            ++counts.ok;
        } else if (r.verdict == Level::unknown) {
            ++counts.unknown;
        } else {
            ++counts.attention;
        }
        counts.stale += r.stale ? 1 : 0;
    }
    return counts;
}

// How many certificates and registrations run out in each of the next 12 months, the report's
// own month first.
struct Outlook {
    std::array<int, 12> certificates{};
    std::array<int, 12> registrations{};
    bool empty() const {
        for (std::size_t m = 0; m < 12; ++m) {
            if (certificates[m] != 0 || registrations[m] != 0) {
                return false;
            }
        }
        return true;
    }
};

int month_number(year_month_day d) {
    return static_cast<int>(d.year()) * 12 + static_cast<int>(static_cast<unsigned>(d.month()));
}

Outlook outlook(const std::vector<Reading>& readings, year_month_day today) {
    Outlook o;
    const int first = month_number(today);
    const auto count = [&](const ClockReading& c, std::array<int, 12>& into) {
        if (!c.expiry || !c.days || *c.days < 0) {
            return;
        }
        const int m = month_number(year_month_day{floor<days>(*c.expiry)}) - first;
        if (m >= 0 && m < 12) {
            ++into[static_cast<std::size_t>(m)];
        }
    };
    for (const auto& r : readings) {
        count(r.ssl, o.certificates);
        count(r.domain, o.registrations);
    }
    return o;
}

// The last pass, to the minute, from `last_run`; the newest check of any host when the file
// has no stamp of a pass.
std::string checked_line(const Json& db, const std::vector<Reading>& readings) {
    const Json& last_run = field(db, "last_run");
    if (local_stamp(last_run)) {
        return "Checked " + std::string(minutes_of(last_run.get_ref<const std::string&>()));
    }
    const Reading* newest = nullptr;
    for (const auto& r : readings) {
        if (r.checked_at && (newest == nullptr || *r.checked_at > *newest->checked_at)) {
            newest = &r;
        }
    }
    return newest != nullptr ? "Checked " + std::string(minutes_of(newest->checked))
                             : "Not checked yet";
}

// ---- laying out ------------------------------------------------------------------------------

struct Content {
    std::string month;
    std::string checked;
    std::string computer;
    std::string creation;  // the document's creation date, PDF date form
    year_month_day date;
    Counts counts;
    std::int64_t watched = 0;
    Outlook outlook;
    Table attention;
    Table list;
};

// Lays the report out page by page, each row made as it is placed; the footers, which need the
// page count, are added to every page at the end.
class Layout {
  public:
    Layout(const Content& c, Pdf& pdf) : c_(c), pdf_(&pdf), w_(pdf.w()), h_(pdf.h()) {}

    void run() {
        first_page();
        table(c_.attention);
        table(c_.list);
        closing_note();
        const std::size_t total = pdf_->pages().size();
        for (std::size_t p = 0; p < total; ++p) {
            pdf_->to_page(p);
            footer(p + 1, total);
        }
    }

  private:
    void first_page() {
        pdf_->info({std::string(TITLE), std::string(PRODUCER), c_.creation});
        pdf_->bookmark("Summary", 0);
        pdf_->header(PRODUCT, SUBTITLE);
        right_text(40, c_.month, "F2", 11, AMBER);
        right_text(60, c_.checked, "F2", 8.5, WHITE);
        if (!c_.computer.empty()) {
            right_text(74, fit(c_.computer, w_ - MARGIN - REG_X, "F3", 7.5), "F3", 7.5, PALE);
        }
        pdf_->stat_strip(CONTENT_TOP,
                         {
                             {c_.watched, "watched", NAVY},
                             {c_.counts.ok, "clear", INK_GREEN},
                             {c_.counts.attention, "need attention",
                              c_.counts.attention != 0 ? INK_ORANGE : GREY},
                             {c_.counts.unknown, "not reachable", GREY},
                             {c_.counts.stale, "stale", c_.counts.stale != 0 ? INK_ORANGE : GREY},
                         });
        y_ = CONTENT_TOP + 62;
        if (!c_.outlook.empty()) {
            chart();
        }
    }

    // Text whose right end is at the margin by the font's real widths.
    void right_text(double y, const std::string& s, std::string_view font, double size,
                    Rgb colour) {
        pdf_->text(w_ - MARGIN - advance_width(s, font, size), y, s, font, size, colour);
    }

    // The 12-month outlook: a pair of bars a month (certificates, registrations), each with its
    // count above it, drawn with rectangles and lines only.
    void chart() {
        constexpr double PLOT = 44;  // the tallest bar
        const double top = y_;
        const double base = top + 18 + PLOT;
        pdf_->text(MARGIN, top, "OUTLOOK: EXPIRIES IN THE NEXT 12 MONTHS", "F2", 7.5, GREY);
        double x = w_ - MARGIN;
        for (const auto& [label, colour] :
             {std::pair{"registrations", REG_BAR}, std::pair{"certificates", CERT_BAR}}) {
            x -= advance_width(label, "F1", 7);
            pdf_->text(x, top, label, "F1", 7, GREY);
            x -= 10;
            pdf_->rect(x, top - 6, 6, 6, colour);
            x -= 12;
        }
        int most = 1;
        for (std::size_t m = 0; m < 12; ++m) {
            most = std::max({most, c_.outlook.certificates[m], c_.outlook.registrations[m]});
        }
        const double slot = (w_ - 2 * MARGIN) / 12;
        const int first = month_number(c_.date) - 1;
        for (std::size_t m = 0; m < 12; ++m) {
            const double mid = MARGIN + slot * (static_cast<double>(m) + 0.5);
            const int counts[] = {c_.outlook.certificates[m], c_.outlook.registrations[m]};
            for (int k = 0; k < 2; ++k) {
                if (counts[k] == 0) {
                    continue;
                }
                const double x0 = mid - 13 + 14 * k;
                const double height = PLOT * counts[k] / most;
                pdf_->rect(x0, base - height, 12, height, k == 0 ? CERT_BAR : REG_BAR);
                pdf_->text(x0 + 6, base - height - 2, number(counts[k]), "F3", 6, BLACK,
                           Align::center);
            }
            const int month = (first + static_cast<int>(m)) % 12;
            const int year = (first + static_cast<int>(m)) / 12;
            std::string label(MONTHS[static_cast<std::size_t>(month)].substr(0, 3));
            if (m == 0 || month == 0) {
                label += ' ' + number(year);
            }
            // Centred by the real widths, as the estimate would shift Helvetica labels.
            pdf_->text(mid - advance_width(label, "F1", 7) / 2, base + 10, label, "F1", 7, GREY);
        }
        pdf_->line(MARGIN, base, w_ - MARGIN, base);
        y_ = base + 10 + 26;
    }

    // A table: its title and heads, then its rows; on each new page the title (continued) and
    // the heads come again before the next row.
    void table(const Table& t) {
        if (!t.readings.empty()) {
            t.fill(row_, *t.readings.front(), w_);
        }
        // The title, the heads and the first row stay together.
        const double first_extent =
            t.readings.empty() ? 0 : DETAIL_STEP * static_cast<double>(row_.lines() - 1);
        if (y_ + 40 + first_extent > h_ - ROW_BOTTOM) {
            new_page();
        }
        pdf_->bookmark(t.title, y_ - 14);
        heads(t, false);
        if (t.readings.empty()) {
            pdf_->text(HOST_X, y_, t.empty, "F1", 9, INK_GREEN);
            y_ += t.step;
        }
        for (std::size_t k = 0; k < t.readings.size(); ++k) {
            if (k > 0) {
                t.fill(row_, *t.readings[k], w_);
            }
            const double extent = DETAIL_STEP * static_cast<double>(row_.lines() - 1);
            if (y_ + extent > h_ - ROW_BOTTOM) {
                new_page();
                heads(t, true);
            }
            draw(row_);
            y_ += std::max(t.step, 18 + extent);
        }
        y_ += t.rule_offset;
        pdf_->line(MARGIN, y_, w_ - MARGIN, y_);
        rule_ = y_;
        y_ += 26 + 8;
    }

    void heads(const Table& t, bool continued) {
        pdf_->text(MARGIN, y_,
                   continued ? std::string(t.title) + " (continued)" : std::string(t.title), "F2",
                   11, BLACK);
        for (std::size_t c = 0; c < 3; ++c) {
            pdf_->text(c == 0 ? MARGIN : COLUMN_X[c], y_ + 18, t.heads[c], "F2", 7.5, GREY);
        }
        pdf_->line(MARGIN, y_ + 24, w_ - MARGIN, y_ + 24);
        y_ += 40;
    }

    void draw(const Row& row) {
        pdf_->rect(MARGIN, y_ - 8, 3, 11, row.bar);
        std::array<double, 3> y{y_, y_, y_};
        for (const Line& line : row) {
            pdf_->text(COLUMN_X[line.column], y[line.column], line.text, line.font, line.size,
                       line.colour);
            y[line.column] += DETAIL_STEP;
        }
        if (!row.link.empty()) {
            const Line& host = *row.begin();
            pdf_->link(HOST_X, y_ - 8, advance_width(host.text, host.font, host.size), 11,
                       row.link);
        }
    }

    // The note follows the last table's closing rule, or starts a page of its own where it would
    // reach the footer.
    void closing_note() {
        double y = rule_ + 18;
        const auto lines = wrap(CLOSING_NOTE, w_ - 2 * MARGIN, "F1", NOTE_SIZE);
        if (y + NOTE_LEADING * static_cast<double>(lines.size()) > h_ - FOOTER_TOP) {
            new_page();
            y = CONTENT_TOP;
        }
        pdf_->paragraph(MARGIN, y, w_ - 2 * MARGIN, CLOSING_NOTE, "F1", NOTE_SIZE, NOTE_INK);
    }

    void footer(std::size_t page, std::size_t total) {
        pdf_->footer({}, c_.date);
        pdf_->text(w_ / 2, h_ - 40,
                   "Page " + number(static_cast<std::int64_t>(page)) + " of " +
                       number(static_cast<std::int64_t>(total)),
                   "F3", 7.5, GREY, Align::center);
    }

    void new_page() {
        pdf_->add_page();
        pdf_->header(PRODUCT, CONTINUED);
        y_ = CONTENT_TOP;
    }

    const Content& c_;
    Pdf* pdf_;
    double w_;
    double h_;
    double y_ = 0;
    double rule_ = 0;
    Row row_;
};

}  // namespace

Cell _cell(const ClockReading& clock) {
    Cell cell{{}, "F3", 7.5, GREY};
    cell.colour = cell_text(cell.text, clock);
    return cell;
}

std::string printable_host(std::string_view host) {
    // A text the fonts draw whole stays as the user wrote it; libidn2 cannot help one that is
    // not a name at all, and that one keeps its question marks.
    if (drawable(host)) {
        return std::string(host);
    }
    return a_label(host).value_or(std::string(host));
}

Pdf report(const Json& db, TimePoint now, std::string_view computer) {
    ReadOptions options;
    options.now = now;
    const std::vector<Reading> readings = read_all(db, options);

    Content c;
    c.date = local_date(now);
    c.month = month_and_year(c.date);
    c.checked = checked_line(db, readings);
    c.computer = std::string(computer);
    c.creation = pdf_date(now);
    c.counts = tally(readings);
    c.watched = static_cast<std::int64_t>(readings.size());
    c.outlook = outlook(readings, c.date);

    for (const auto& r : readings) {
        if (needs_attention(r)) {
            c.attention.readings.push_back(&r);
        }
    }
    std::stable_sort(c.attention.readings.begin(), c.attention.readings.end(),
                     [](const Reading* a, const Reading* b) { return more_urgent(*a, *b); });
    c.attention.title = "Needs attention";
    c.attention.heads = {"ASSET", "NEEDS", "DATE"};
    c.attention.step = ATTENTION_STEP;
    c.attention.rule_offset = -4;
    c.attention.empty = "Nothing needs attention.";
    c.attention.fill = attention_row;

    c.list.title = "Everything under watch";
    c.list.heads = {"ASSET", "CERTIFICATE", "REGISTRATION"};
    c.list.step = LIST_STEP;
    c.list.rule_offset = 8;
    c.list.empty = "Nothing is being watched yet.";
    c.list.fill = list_row;
    c.list.readings.reserve(readings.size());
    for (const auto& r : readings) {
        c.list.readings.push_back(&r);
    }

    Pdf pdf;
    Layout(c, pdf).run();
    return pdf;
}

std::string report_file_name(year_month_day today) {
    return "tidemark-" + iso_date(today) + ".pdf";
}

std::string computer_name() {
    return kit::platform::computer_name();
}

}  // namespace tidemark
