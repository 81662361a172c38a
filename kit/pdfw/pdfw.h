#pragma once
// The kit's own PDF writer: PDF 1.4, uncompressed, the four standard Type 1 fonts referenced by
// name, filled rectangles, straight lines, word-wrapped paragraphs and the maker's shared
// furnishings (header band, footer, stat strip).
//
// Callers place everything in points with y measured down from the top of the page; the writer
// turns y into PDF's upward coordinate. `build` is pure and byte-exact; `save` is the one file
// step. Numbers are formatted without the locale, so a decimal comma can never reach a file.
// A font tag other than F1..F4, or a size or position that would not make a valid PDF number,
// is refused with std::invalid_argument naming the value.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/base/clock.h"

namespace kit::pdfw {

struct Rgb {
    double r;
    double g;
    double b;
};

inline constexpr Rgb NAVY{0.043, 0.129, 0.243};
inline constexpr Rgb AMBER{0.98, 0.75, 0.18};
inline constexpr Rgb RED{0.85, 0.24, 0.24};
inline constexpr Rgb ORANGE{0.9, 0.53, 0.15};
inline constexpr Rgb GREEN{0.2, 0.6, 0.35};
inline constexpr Rgb GREY{0.42, 0.45, 0.5};
inline constexpr Rgb BLACK{0.1, 0.12, 0.15};
inline constexpr Rgb FAINT{0.8, 0.83, 0.86};
inline constexpr Rgb WASH{0.96, 0.97, 0.98};
inline constexpr Rgb WHITE{1, 1, 1};
inline constexpr Rgb PALE{0.65, 0.75, 0.85};

struct SeverityColour {
    std::string_view severity;
    Rgb colour;
};
// Finding severities of the maker's other tools; kept for them, unused by the watch report.
inline constexpr std::array<SeverityColour, 6> SEVERITY_COLOUR{{
    {"critical", RED},
    {"high", ORANGE},
    {"medium", AMBER},
    {"low", GREY},
    {"info", GREY},
    {"good", GREEN},
}};

struct Font {
    std::string_view tag;
    std::string_view name;
    double avg;  // AVG: the average glyph width as a fraction of the font size
};
inline constexpr std::array<Font, 4> FONTS{{
    {"F1", "Helvetica", 0.5},
    {"F2", "Helvetica-Bold", 0.54},
    {"F3", "Courier", 0.6},
    {"F4", "Courier-Bold", 0.6},
}};
// The AVG of a tag; 0.5 for a tag outside FONTS.
double avg(std::string_view tag);

struct WinAnsi {
    char32_t ch;
    unsigned char code;
};
// The characters of codes 128 to 159 in WinAnsiEncoding (Windows code page 1252); 129, 141, 143,
// 144 and 157 are empty.
inline constexpr std::array<WinAnsi, 27> WINDOWS_1252{{
    {U'\u20AC', 128}, {U'\u201A', 130}, {U'\u0192', 131}, {U'\u201E', 132}, {U'\u2026', 133},
    {U'\u2020', 134}, {U'\u2021', 135}, {U'\u02C6', 136}, {U'\u2030', 137}, {U'\u0160', 138},
    {U'\u2039', 139}, {U'\u0152', 140}, {U'\u017D', 142}, {U'\u2018', 145}, {U'\u2019', 146},
    {U'\u201C', 147}, {U'\u201D', 148}, {U'\u2022', 149}, {U'\u2013', 150}, {U'\u2014', 151},
    {U'\u02DC', 152}, {U'\u2122', 153}, {U'\u0161', 154}, {U'\u203A', 155}, {U'\u0153', 156},
    {U'\u017E', 158}, {U'\u0178', 159},
}};
// Every character outside printable ASCII that the standard fonts draw in WinAnsiEncoding: the
// Windows-1252 characters above, then Latin-1's U+00A0 to U+00FF at codes 160 to 255.
inline constexpr std::array<WinAnsi, 27 + 96> WINANSI = [] {
    std::array<WinAnsi, 27 + 96> all{};
    for (std::size_t k = 0; k < WINDOWS_1252.size(); ++k) {
        all[k] = WINDOWS_1252[k];
    }
    for (unsigned code = 160; code <= 255; ++code) {
        all[WINDOWS_1252.size() + code - 160] = {static_cast<char32_t>(code),
                                                 static_cast<unsigned char>(code)};
    }
    return all;
}();

struct PageSize {
    double w;
    double h;
};
inline constexpr PageSize A4{595.28, 841.89};

enum class Align { left, center, right };

struct StatItem {
    std::int64_t value;
    std::string caption;
    Rgb colour;
};

// The estimated width in points of UTF-8 `text`: one average glyph per code point.
double width_of(std::string_view text, std::string_view font = "F1", double size = 10);

// The width in points of UTF-8 `text` as a reader draws it in the font's standard glyphs: the sum
// of their advance widths from the fonts' published metrics, each character measured as written
// (a "?" for what the fonts cannot draw, four blanks for a tab). Where width_of estimates, this
// is what right alignment and cutting need; an unknown font tag is refused as `text` refuses it.
double advance_width(std::string_view text, std::string_view font = "F1", double size = 10);

// `text` cut to fit `max_width` by advance_width: unchanged when it fits, else its longest start
// that fits with "..." after it (blanks before the dots dropped), "" when not even "..." fits.
std::string fit(std::string_view text, double max_width, std::string_view font = "F1",
                double size = 10);

// The lines `paragraph` draws for `s`: words wrapped to `max_width` by width_of.
std::vector<std::string> wrap(std::string_view s, double max_width, std::string_view font = "F1",
                              double size = 9);

// Whether every character of UTF-8 `text` is printable ASCII or one of WINANSI, so that it is
// drawn as itself and nothing becomes "?".
bool drawable(std::string_view text);

// "Norvane  ·  " and the maker's web address without its scheme.
std::string default_footer_note();

// Today's date on the local clock.
std::chrono::year_month_day local_today();
// The local date of a moment.
using kit::local_date;
// A date as year-month-day (2025-03-03), the footer's form.
std::string iso_date(std::chrono::year_month_day d);

// The document information dictionary. A document given one also carries a document /ID in its
// trailer (a digest of its information, size and pages); one without has neither, and its bytes
// are as before.
struct Info {
    std::string title;
    std::string producer;
    std::string creation_date;  // PDF date form, as pdf_date writes it
};

// A moment as local time in PDF's date form: "D:" YYYYMMDDHHmmSS and the offset from UTC
// ("+01'00'", "Z" for none).
std::string pdf_date(std::chrono::system_clock::time_point t);

class Pdf {
  public:
    explicit Pdf(PageSize size = A4);

    double w() const { return w_; }
    double h() const { return h_; }
    const std::vector<std::vector<std::string>>& pages() const { return pages_; }
    // The current page: the last one, unless to_page chose another.
    const std::vector<std::string>& ops() const { return pages_[current_]; }
    std::size_t current() const { return current_; }

    Pdf& add_page();
    // Makes an earlier page (counted from 0) current, so that what only the whole document
    // knows (a page count) can be added to every page at the end; add_page returns to the end.
    Pdf& to_page(std::size_t index);
    Pdf& text(double x, double y, std::string_view s, std::string_view font = "F1",
              double size = 10, Rgb color = BLACK, Align align = Align::left);
    Pdf& rect(double x, double y, double w, double h, Rgb color = BLACK);
    Pdf& line(double x1, double y1, double x2, double y2, Rgb color = FAINT, double width = 0.6);
    // Draws `s` word-wrapped to `max_width` from the baseline y; returns the y to go on from, one
    // leading below the last line (y itself when `s` holds no word). A leading of 0 or none is
    // 1.4 times the size.
    double paragraph(double x, double y, double max_width, std::string_view s,
                     std::string_view font = "F1", double size = 9, Rgb color = BLACK,
                     std::optional<double> leading = std::nullopt);
    // Empty right-hand texts are not drawn. Returns 124, where content below the band starts.
    double header(std::string_view product, std::string_view subtitle,
                  std::string_view right_top = {}, std::string_view right_bottom = {});
    // An empty note draws default_footer_note(); `today` defaults to local_today().
    void footer(std::string_view note = {},
                std::optional<std::chrono::year_month_day> today = std::nullopt);
    // Returns y + 62.
    double stat_strip(double y, const std::vector<StatItem>& items);

    // Features a plain document does without; each adds objects after the pages' own.
    Pdf& info(Info info);
    // A link annotation on the current page: the rectangle whose top-left corner is (x, y) opens
    // `uri`. Bytes outside printable ASCII are percent-encoded, so any text makes a valid URI.
    Pdf& link(double x, double y, double w, double h, std::string_view uri);
    // An outline entry showing the current page from y; entries keep the order of the calls.
    Pdf& bookmark(std::string_view title, double y = 0);

    std::string build() const;
    // Writes build() to `path` as kit::write_atomically does and returns `path`; a failure
    // throws StoreError (a std::runtime_error) naming the path and leaves the previous file.
    std::filesystem::path save(const std::filesystem::path& path) const;

  private:
    struct Bookmark {
        std::string title;
        std::size_t page;
        std::string top;  // the destination's top edge, written
    };
    // The document as build() writes it: its bytes, each object's offset and the numbering.
    struct Writer;
    // The steps of build(), in the order their objects are written.
    void write_head(Writer& w) const;
    void write_pages(Writer& w) const;
    void write_links(Writer& w) const;
    void write_outline(Writer& w) const;
    void write_info(Writer& w) const;
    void write_trailer(Writer& w) const;

    double w_;
    double h_;
    std::vector<std::vector<std::string>> pages_;
    std::vector<std::vector<std::string>> links_;  // per page: the link annotations' bodies
    std::vector<Bookmark> bookmarks_;
    std::optional<Info> info_;
    std::size_t current_ = 0;
};

// ---- reachable from the tests ------------------------------------------------------------------

// `text` (UTF-8) as the body of a PDF literal string: ASCII only, every parenthesis and backslash
// escaped, WINANSI characters as octal codes, a tab as four blanks, anything else as "?".
std::string _esc(std::string_view text);

}  // namespace kit::pdfw
