#include "kit/pdfw/pdfw.h"

#include "kit/base/clock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>

#include "kit/base/text.h"
#include "kit/settings.h"
#include "kit/store/store.h"

namespace kit::pdfw {

namespace {

// Advance widths in thousandths of the font size for WinAnsiEncoding codes 32 to 255, from
// Adobe's metrics of the standard fonts (Helvetica.afm, Helvetica-Bold.afm); 0 marks a code the
// encoding leaves empty. Courier and Courier-Bold draw every glyph 600 wide.
// clang-format off
constexpr std::array<std::uint16_t, 224> HELVETICA{
     278,  278,  355,  556,  556,  889,  667,  191,  333,  333,  389,  584,  278,  333,  278,  278,  // 32-47
     556,  556,  556,  556,  556,  556,  556,  556,  556,  556,  278,  278,  584,  584,  584,  556,  // 48-63
    1015,  667,  667,  722,  722,  667,  611,  778,  722,  278,  500,  667,  556,  833,  722,  778,  // 64-79
     667,  778,  722,  667,  611,  722,  667,  944,  667,  667,  611,  278,  278,  278,  469,  556,  // 80-95
     333,  556,  556,  500,  556,  556,  278,  556,  556,  222,  222,  500,  222,  833,  556,  556,  // 96-111
     556,  556,  333,  500,  278,  556,  500,  722,  500,  500,  500,  334,  260,  334,  584,    0,  // 112-127
     556,    0,  222,  556,  333, 1000,  556,  556,  333, 1000,  667,  333, 1000,    0,  611,    0,  // 128-143
       0,  222,  222,  333,  333,  350,  556, 1000,  333, 1000,  500,  333,  944,    0,  500,  667,  // 144-159
     278,  333,  556,  556,  556,  556,  260,  556,  333,  737,  370,  556,  584,  333,  737,  333,  // 160-175
     400,  584,  333,  333,  333,  556,  537,  278,  333,  333,  365,  556,  834,  834,  834,  611,  // 176-191
     667,  667,  667,  667,  667,  667, 1000,  722,  667,  667,  667,  667,  278,  278,  278,  278,  // 192-207
     722,  722,  778,  778,  778,  778,  778,  584,  778,  722,  722,  722,  722,  667,  667,  611,  // 208-223
     556,  556,  556,  556,  556,  556,  889,  500,  556,  556,  556,  556,  278,  278,  278,  278,  // 224-239
     556,  556,  556,  556,  556,  556,  556,  584,  611,  556,  556,  556,  556,  500,  556,  500,  // 240-255
};
constexpr std::array<std::uint16_t, 224> HELVETICA_BOLD{
     278,  333,  474,  556,  556,  889,  722,  238,  333,  333,  389,  584,  278,  333,  278,  278,  // 32-47
     556,  556,  556,  556,  556,  556,  556,  556,  556,  556,  333,  333,  584,  584,  584,  611,  // 48-63
     975,  722,  722,  722,  722,  667,  611,  778,  722,  278,  556,  722,  611,  833,  722,  778,  // 64-79
     667,  778,  722,  667,  611,  722,  667,  944,  667,  667,  611,  333,  278,  333,  584,  556,  // 80-95
     333,  556,  611,  556,  611,  556,  333,  611,  611,  278,  278,  556,  278,  889,  611,  611,  // 96-111
     611,  611,  389,  556,  333,  611,  556,  778,  556,  556,  500,  389,  280,  389,  584,    0,  // 112-127
     556,    0,  278,  556,  500, 1000,  556,  556,  333, 1000,  667,  333, 1000,    0,  611,    0,  // 128-143
       0,  278,  278,  500,  500,  350,  556, 1000,  333, 1000,  556,  333,  944,    0,  500,  667,  // 144-159
     278,  333,  556,  556,  556,  556,  280,  556,  333,  737,  370,  556,  584,  333,  737,  333,  // 160-175
     400,  584,  333,  333,  333,  611,  556,  278,  333,  333,  365,  556,  834,  834,  834,  611,  // 176-191
     722,  722,  722,  722,  722,  722, 1000,  722,  667,  667,  667,  667,  278,  278,  278,  278,  // 192-207
     722,  722,  778,  778,  778,  778,  778,  584,  778,  722,  722,  722,  722,  667,  667,  611,  // 208-223
     556,  556,  556,  556,  556,  556,  889,  556,  556,  556,  556,  556,  278,  278,  278,  278,  // 224-239
     611,  611,  611,  611,  611,  611,  611,  584,  611,  611,  611,  611,  611,  556,  611,  556,  // 240-255
};
// clang-format on

// The thousandths of the size that `code` advances in the font `tag` (one of FONTS).
unsigned glyph_width(std::string_view tag, unsigned char code) {
    if (tag == "F3" || tag == "F4") {
        return 600;
    }
    const auto& table = tag == "F2" ? HELVETICA_BOLD : HELVETICA;
    return code < 32 ? 0 : table[code - 32];
}

// How one character is drawn: its WinAnsiEncoding code, four blanks for a tab, "?" for what
// the fonts cannot draw.
struct Drawn {
    std::array<char, 4> bytes;
    std::size_t n;
    bool as_itself;  // the character's own glyph, not a stand-in
};

Drawn draw_char(char32_t c) {
    if ((c >= 32 && c <= 126) || (c >= 0xA0 && c <= 0xFF)) {
        return {{static_cast<char>(c)}, 1, true};
    }
    const auto it = std::find_if(WINDOWS_1252.begin(), WINDOWS_1252.end(),
                                 [&](const WinAnsi& e) { return e.ch == c; });
    if (it != WINDOWS_1252.end()) {
        return {{static_cast<char>(it->code)}, 1, true};
    }
    if (c == U'\t') {
        return {{' ', ' ', ' ', ' '}, 4, false};
    }
    return {{'?'}, 1, false};
}

// Appends `text` as the body of a PDF literal string (what _esc returns).
void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // Printable ASCII, nearly all of any report, goes straight through.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 32 && c <= 126 && c != '\\' && c != '(' && c != ')') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const Drawn d = draw_char(next_code_point(text, i));
        for (std::size_t k = 0; k < d.n; ++k) {
            const char b = d.bytes[k];
            const auto code = static_cast<unsigned char>(b);
            if (b == '\\' || b == '(' || b == ')') {
                out += '\\';
                out += b;
            } else if (code >= 128) {
                out += '\\';
                out += static_cast<char>('0' + ((code >> 6) & 7));
                out += static_cast<char>('0' + ((code >> 3) & 7));
                out += static_cast<char>('0' + (code & 7));
            } else {
                out += b;
            }
        }
    }
}

const Font* find_font(std::string_view tag) {
    const auto it =
        std::find_if(FONTS.begin(), FONTS.end(), [&](const Font& f) { return f.tag == tag; });
    return it == FONTS.end() ? nullptr : &*it;
}

std::string_view checked_font(std::string_view tag) {
    if (find_font(tag) == nullptr) {
        throw std::invalid_argument("unknown font tag \"" + std::string(tag) +
                                    "\": the file binds only F1, F2, F3 and F4");
    }
    return tag;
}

std::string number_text(double v, std::chars_format format, int precision) {
    // Wide enough for any finite double in fixed notation.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, format, precision);
    return std::string(buf, r.ptr);
}

void put_int(std::string& out, std::int64_t v, int width = 0) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    const auto len = static_cast<int>(r.ptr - buf);
    if (len < width) {
        out.append(static_cast<std::size_t>(width - len), '0');
    }
    out.append(buf, r.ptr);
}

// "%.2f" / "%.3f" as printf writes them in the C locale; to_chars never consults the locale.
void put_fixed(std::string& out, double v, int precision, const char* what) {
    if (!std::isfinite(v)) {
        throw std::invalid_argument(std::string(what) + " " +
                                    number_text(v, std::chars_format::general, 6) +
                                    " is not a finite number");
    }
    // The common case by integer arithmetic: the value scaled to whole hundredths (thousandths)
    // and rounded. A scaled value near a tie, or too large, goes to to_chars, whose rounding of
    // the exact binary value is printf's.
    const double scale = precision == 2 ? 100 : 1000;
    const double scaled = v * scale;
    const double rounded = std::nearbyint(scaled);
    if ((precision == 2 || precision == 3) && std::fabs(scaled) < 1e9 &&
        std::fabs(std::fabs(scaled - rounded) - 0.5) > 1e-6) {
        auto units = static_cast<std::int64_t>(rounded);
        if (units < 0 || (units == 0 && std::signbit(v))) {
            out += '-';
            units = -units;
        }
        const auto div = static_cast<std::int64_t>(scale);
        put_int(out, units / div);
        out += '.';
        put_int(out, units % div, precision);
        return;
    }
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    out.append(buf, r.ptr);
}

// "%g". A PDF number has no exponent form, so a size that %g would write as 1e+06 is refused.
void put_size(std::string& out, double v) {
    // Sizes in quarter points below 10000 are exact in binary and have at most six significant
    // digits, so %g writes them in full: "7.5", "9", "8.25".
    if (v > 0 && v < 10000 && v * 4 == std::floor(v * 4)) {
        const auto quarters = static_cast<std::int64_t>(v * 4);
        put_int(out, quarters / 4);
        static constexpr std::string_view FRACTIONS[] = {"", ".25", ".5", ".75"};
        out += FRACTIONS[quarters % 4];
        return;
    }
    const std::string s = number_text(v, std::chars_format::general, 6);
    if (!std::isfinite(v) || s.find('e') != std::string::npos) {
        throw std::invalid_argument("font size " + s + " cannot be written as a PDF number");
    }
    out += s;
}

void put_rgb(std::string& out, Rgb c) {
    put_fixed(out, c.r, 3, "colour component");
    out += ' ';
    put_fixed(out, c.g, 3, "colour component");
    out += ' ';
    put_fixed(out, c.b, 3, "colour component");
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A PDF text string (the /Info values, outline titles): a literal when the text is printable
// ASCII, else UTF-16BE with its byte order mark in hexadecimal, which every reader takes.
std::string text_string(std::string_view s) {
    const bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 32 && c <= 126; });
    if (plain) {
        std::string out = "(";
        for (const char c : s) {
            if (c == '\\' || c == '(' || c == ')') {
                out += '\\';
            }
            out += c;
        }
        return out + ")";
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "<FEFF";
    const auto unit = [&](std::uint32_t u) {
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += HEX[(u >> shift) & 0xF];
        }
    };
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = next_code_point(s, i);
        if (c >= 0x10000) {
            const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(static_cast<std::uint32_t>(c));
        }
    }
    return out + ">";
}

// The file identifier: an MD5 digest, as hexadecimal.
std::string digest_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("cannot compute the document identifier");
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int k = 0; k < len; ++k) {
        out += HEX[md[k] >> 4];
        out += HEX[md[k] & 0xF];
    }
    return out;
}

}  // namespace

double avg(std::string_view tag) {
    const Font* f = find_font(tag);
    return f == nullptr ? 0.5 : f->avg;
}

double width_of(std::string_view text, std::string_view font, double size) {
    return static_cast<double>(kit::count(text)) * avg(font) * size;
}

double advance_width(std::string_view text, std::string_view font, double size) {
    const std::string_view tag = checked_font(font);
    unsigned long units = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (const auto c = static_cast<unsigned char>(text[i]); c >= 32 && c <= 126) {
            units += glyph_width(tag, c);
            ++i;
            continue;
        }
        const Drawn d = draw_char(next_code_point(text, i));
        for (std::size_t k = 0; k < d.n; ++k) {
            units += glyph_width(tag, static_cast<unsigned char>(d.bytes[k]));
        }
    }
    return static_cast<double>(units) * size / 1000;
}

std::string fit(std::string_view text, double max_width, std::string_view font, double size) {
    if (advance_width(text, font, size) <= max_width) {
        return std::string(text);
    }
    const std::string_view tag = checked_font(font);
    const double dots = advance_width("...", tag, size);
    if (dots > max_width) {
        return std::string();
    }
    // Walk the characters, noting the last end at which the text so far and the dots still fit.
    unsigned long units = 0;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Drawn d = draw_char(next_code_point(text, i));
        for (std::size_t k = 0; k < d.n; ++k) {
            units += glyph_width(tag, static_cast<unsigned char>(d.bytes[k]));
        }
        if (static_cast<double>(units) * size / 1000 + dots > max_width) {
            break;
        }
        keep = i;
    }
    std::string_view start = text.substr(0, keep);
    while (!start.empty() && is_blank(start.back())) {
        start.remove_suffix(1);
    }
    return std::string(start) + "...";
}

std::vector<std::string> wrap(std::string_view s, double max_width, std::string_view font,
                              double size) {
    std::vector<std::string> lines;
    std::string current;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < s.size() && !is_blank(s[i])) {
            ++i;
        }
        if (start == i) {
            break;
        }
        const std::string_view word = s.substr(start, i - start);
        std::string trial = current.empty() ? std::string(word) : current + ' ' + std::string(word);
        if (!current.empty() && width_of(trial, font, size) > max_width) {
            lines.push_back(std::move(current));
            current = word;
        } else {
            current = std::move(trial);
        }
    }
    if (!current.empty()) {
        lines.push_back(std::move(current));
    }
    return lines;
}

bool drawable(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (!draw_char(next_code_point(text, i)).as_itself) {
            return false;
        }
    }
    return true;
}

std::string _esc(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}

std::string default_footer_note() {
    std::string_view site = kit::settings::SITE;
    if (const auto scheme = site.find("://"); scheme != std::string_view::npos) {
        site.remove_prefix(scheme + 3);
    }
    return std::string(kit::settings::COMPANY) + "  \u00B7  " + std::string(site);
}

std::string iso_date(std::chrono::year_month_day d) {
    std::string s;
    put_int(s, static_cast<int>(d.year()), 4);
    s += '-';
    put_int(s, static_cast<unsigned>(d.month()), 2);
    s += '-';
    put_int(s, static_cast<unsigned>(d.day()), 2);
    return s;
}

std::chrono::year_month_day local_today() {
    return local_date(std::chrono::system_clock::now());
}

std::string pdf_date(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const std::tm tm = kit::local_tm(t);
    // The offset is the local wall clock read as if it were UTC, less the moment itself.
    const auto wall = sys_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday} +
                      hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
    const auto offset = duration_cast<minutes>(wall - floor<seconds>(t)).count();
    std::string out = "D:";
    put_int(out, tm.tm_year + 1900, 4);
    for (const int part : {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}) {
        put_int(out, part, 2);
    }
    if (offset == 0) {
        return out + "Z";
    }
    out += offset < 0 ? '-' : '+';
    const auto magnitude = offset < 0 ? -offset : offset;
    put_int(out, magnitude / 60, 2);
    out += '\'';
    put_int(out, magnitude % 60, 2);
    out += '\'';
    return out;
}

Pdf::Pdf(PageSize size) : w_(size.w), h_(size.h), pages_(1), links_(1) {
    if (!std::isfinite(size.w) || !std::isfinite(size.h) || size.w <= 0 || size.h <= 0) {
        throw std::invalid_argument("page size must be two positive finite numbers");
    }
}

Pdf& Pdf::add_page() {
    pages_.emplace_back();
    links_.emplace_back();
    current_ = pages_.size() - 1;
    return *this;
}

Pdf& Pdf::to_page(std::size_t index) {
    if (index >= pages_.size()) {
        throw std::out_of_range("there is no page " + std::to_string(index + 1) + " of " +
                                std::to_string(pages_.size()));
    }
    current_ = index;
    return *this;
}

Pdf& Pdf::info(Info info) {
    info_ = std::move(info);
    return *this;
}

Pdf& Pdf::link(double x, double y, double w, double h, std::string_view uri) {
    std::string body = "<< /Type /Annot /Subtype /Link /Rect [";
    put_fixed(body, x, 2, "position");
    body += ' ';
    put_fixed(body, h_ - y - h, 2, "position");
    body += ' ';
    put_fixed(body, x + w, 2, "position");
    body += ' ';
    put_fixed(body, h_ - y, 2, "position");
    body += "] /Border [0 0 0] /A << /S /URI /URI (";
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char c : uri) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 32 || b >= 127) {
            body += '%';
            body += HEX[b >> 4];
            body += HEX[b & 0xF];
        } else {
            if (c == '\\' || c == '(' || c == ')') {
                body += '\\';
            }
            body += c;
        }
    }
    body += ") >> >>";
    links_[current_].push_back(std::move(body));
    return *this;
}

Pdf& Pdf::bookmark(std::string_view title, double y) {
    std::string top;
    put_fixed(top, h_ - y, 2, "position");
    bookmarks_.push_back({std::string(title), current_, std::move(top)});
    return *this;
}

Pdf& Pdf::text(double x, double y, std::string_view s, std::string_view font, double size,
               Rgb color, Align align) {
    double px = x;
    if (align == Align::right) {
        px = x - width_of(s, font, size);
    } else if (align == Align::center) {
        px = x - width_of(s, font, size) / 2;
    }
    // Composed in a buffer that keeps its room, then stored at its exact size: one allocation a
    // line, and no slack kept in a page of thousands of lines.
    thread_local std::string op;
    op.assign("BT /");
    op += checked_font(font);
    op += ' ';
    put_size(op, size);
    op += " Tf ";
    put_rgb(op, color);
    op += " rg ";
    put_fixed(op, px, 2, "position");
    op += ' ';
    put_fixed(op, h_ - y, 2, "position");
    op += " Td (";
    append_escaped(op, s);
    op += ") Tj ET";
    pages_[current_].emplace_back(op);
    return *this;
}

Pdf& Pdf::rect(double x, double y, double w, double h, Rgb color) {
    thread_local std::string op;
    op.clear();
    put_rgb(op, color);
    op += " rg ";
    put_fixed(op, x, 2, "position");
    op += ' ';
    put_fixed(op, h_ - y - h, 2, "position");
    op += ' ';
    put_fixed(op, w, 2, "size");
    op += ' ';
    put_fixed(op, h, 2, "size");
    op += " re f";
    pages_[current_].emplace_back(op);
    return *this;
}

Pdf& Pdf::line(double x1, double y1, double x2, double y2, Rgb color, double width) {
    thread_local std::string op;
    op.clear();
    put_rgb(op, color);
    op += " RG ";
    put_fixed(op, width, 2, "line width");
    op += " w ";
    put_fixed(op, x1, 2, "position");
    op += ' ';
    put_fixed(op, h_ - y1, 2, "position");
    op += " m ";
    put_fixed(op, x2, 2, "position");
    op += ' ';
    put_fixed(op, h_ - y2, 2, "position");
    op += " l S";
    pages_[current_].emplace_back(op);
    return *this;
}

double Pdf::paragraph(double x, double y, double max_width, std::string_view s,
                      std::string_view font, double size, Rgb color,
                      std::optional<double> leading) {
    const double step = leading.has_value() && *leading != 0 ? *leading : 1.4 * size;
    double cy = y;
    for (const std::string& line : wrap(s, max_width, font, size)) {
        text(x, cy, line, font, size, color);
        cy += step;
    }
    return cy;
}

double Pdf::header(std::string_view product, std::string_view subtitle, std::string_view right_top,
                   std::string_view right_bottom) {
    rect(0, 0, w_, 84, NAVY);
    rect(0, 84, w_, 3, AMBER);
    text(48, 40, std::string(settings::COMPANY) + " " + std::string(product), "F2", 17, WHITE);
    text(48, 60, subtitle, "F1", 9.5, PALE);
    if (!right_top.empty()) {
        text(w_ - 48, 40, right_top, "F2", 11, AMBER, Align::right);
    }
    if (!right_bottom.empty()) {
        text(w_ - 48, 60, right_bottom, "F3", 8, PALE, Align::right);
    }
    return 124;
}

void Pdf::footer(std::string_view note, std::optional<std::chrono::year_month_day> today) {
    text(48, h_ - 40, note.empty() ? default_footer_note() : std::string(note), "F1", 7.5, GREY);
    text(w_ - 48, h_ - 40, "Generated " + iso_date(today.value_or(local_today())), "F3", 7.5, GREY,
         Align::right);
}

double Pdf::stat_strip(double y, const std::vector<StatItem>& items) {
    rect(48, y - 16, w_ - 96, 46, WASH);
    double x = 62;
    for (const auto& item : items) {
        std::string value;
        put_int(value, item.value);
        text(x, y + 2, value, "F2", 16, item.colour);
        text(x, y + 18, item.caption, "F1", 8, GREY);
        x += std::max(100.0, width_of(item.caption, "F1", 8) + 40);
    }
    return y + 62;
}

// Every object's number is known before the first is written: 1 the catalog, 2 the page tree, 3
// to 6 the fonts, a content stream and a page object per page (page k, counting from 1, has
// 5 + 2k and 6 + 2k), then what a plain document lacks: the link annotations in page order, the
// outline's root and entries, the information dictionary.
struct Pdf::Writer {
    std::size_t pages = 0;
    std::size_t first_link = 0;
    std::size_t outline = 0;  // 0: no outline
    std::size_t info = 0;     // 0: no information dictionary
    std::size_t objects = 0;
    std::string out;
    std::vector<std::size_t> offsets;

    void ref(std::size_t number) {
        put_int(out, static_cast<std::int64_t>(number));
        out += " 0 R";
    }
    void begin(std::size_t number) {
        offsets.push_back(out.size());
        put_int(out, static_cast<std::int64_t>(number));
        out += " 0 obj\n";
    }
    void end() { out += "\nendobj\n"; }
};

std::string Pdf::build() const {
    Writer w;
    w.pages = pages_.size();
    std::size_t links = 0;
    std::size_t size = 0;  // bytes of operator lines and annotations, for the reservation
    for (std::size_t p = 0; p < w.pages; ++p) {
        links += links_[p].size();
        for (const auto& op : pages_[p]) {
            size += op.size() + 1;
        }
        for (const auto& link : links_[p]) {
            size += link.size();
        }
    }
    w.first_link = 7 + 2 * w.pages;
    w.outline = bookmarks_.empty() ? 0 : w.first_link + links;
    w.info = info_ ? w.first_link + links + (w.outline != 0 ? 1 + bookmarks_.size() : 0) : 0;
    w.objects = w.first_link - 1 + links + (w.outline != 0 ? 1 + bookmarks_.size() : 0) +
                (w.info != 0 ? 1 : 0);
    w.out.reserve(size + 600 + w.objects * 60 + (w.pages + bookmarks_.size()) * 250);
    w.offsets.reserve(w.objects);

    write_head(w);
    write_pages(w);
    write_links(w);
    write_outline(w);
    write_info(w);
    write_trailer(w);
    return std::move(w.out);
}

// The header, the catalog, the page tree and the fonts.
void Pdf::write_head(Writer& w) const {
    std::string& out = w.out;
    out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    w.begin(1);
    out += "<< /Type /Catalog /Pages 2 0 R";
    if (w.outline != 0) {
        out += " /Outlines ";
        w.ref(w.outline);
        out += " /PageMode /UseOutlines";
    }
    out += " >>";
    w.end();
    w.begin(2);
    out += "<< /Type /Pages /Kids [";
    for (std::size_t p = 0; p < w.pages; ++p) {
        if (p > 0) {
            out += ' ';
        }
        w.ref(8 + 2 * p);
    }
    out += "] /Count ";
    put_int(out, static_cast<std::int64_t>(w.pages));
    out += " >>";
    w.end();
    for (std::size_t k = 0; k < FONTS.size(); ++k) {
        w.begin(3 + k);
        out += "<< /Type /Font /Subtype /Type1 /BaseFont /";
        out += FONTS[k].name;
        out += " /Encoding /WinAnsiEncoding >>";
        w.end();
    }
}

// Each page's content stream and page object, which names its link annotations.
void Pdf::write_pages(Writer& w) const {
    std::string& out = w.out;
    // All pages share one font resource text and one media box.
    std::string resources = "] /Resources << /Font << ";
    for (std::size_t k = 0; k < FONTS.size(); ++k) {
        if (k > 0) {
            resources += ' ';
        }
        resources += '/';
        resources += FONTS[k].tag;
        resources += ' ';
        put_int(resources, static_cast<std::int64_t>(3 + k));
        resources += " 0 R";
    }
    resources += " >> >> /Contents ";
    std::string media = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ";
    put_fixed(media, w_, 2, "page width");
    media += ' ';
    put_fixed(media, h_, 2, "page height");

    std::size_t next_link = w.first_link;
    for (std::size_t p = 0; p < w.pages; ++p) {
        const auto& page = pages_[p];
        std::size_t length = page.empty() ? 0 : page.size() - 1;
        for (const auto& op : page) {
            length += op.size();
        }
        w.begin(7 + 2 * p);
        out += "<< /Length ";
        put_int(out, static_cast<std::int64_t>(length));
        out += " >>\nstream\n";
        for (std::size_t k = 0; k < page.size(); ++k) {
            if (k > 0) {
                out += '\n';
            }
            out += page[k];
        }
        out += "\nendstream";
        w.end();
        w.begin(8 + 2 * p);
        out += media;
        out += resources;
        w.ref(7 + 2 * p);
        if (!links_[p].empty()) {
            out += " /Annots [";
            for (std::size_t k = 0; k < links_[p].size(); ++k) {
                if (k > 0) {
                    out += ' ';
                }
                w.ref(next_link++);
            }
            out += ']';
        }
        out += " >>";
        w.end();
    }
}

// The link annotations, in page order.
void Pdf::write_links(Writer& w) const {
    std::size_t number = w.first_link;
    for (const auto& page_links : links_) {
        for (const auto& link : page_links) {
            w.begin(number++);
            w.out += link;
            w.end();
        }
    }
}

// The outline's root and its entries, when there are bookmarks.
void Pdf::write_outline(Writer& w) const {
    if (w.outline == 0) {
        return;
    }
    std::string& out = w.out;
    const std::size_t first = w.outline + 1;
    const std::size_t last = w.outline + bookmarks_.size();
    w.begin(w.outline);
    out += "<< /Type /Outlines /First ";
    w.ref(first);
    out += " /Last ";
    w.ref(last);
    out += " /Count ";
    put_int(out, static_cast<std::int64_t>(bookmarks_.size()));
    out += " >>";
    w.end();
    for (std::size_t k = 0; k < bookmarks_.size(); ++k) {
        const Bookmark& b = bookmarks_[k];
        w.begin(first + k);
        out += "<< /Title " + text_string(b.title) + " /Parent ";
        w.ref(w.outline);
        if (k > 0) {
            out += " /Prev ";
            w.ref(first + k - 1);
        }
        if (k + 1 < bookmarks_.size()) {
            out += " /Next ";
            w.ref(first + k + 1);
        }
        out += " /Dest [";
        w.ref(8 + 2 * b.page);
        out += " /XYZ 0 " + b.top + " null] >>";
        w.end();
    }
}

// The information dictionary, when the document has one.
void Pdf::write_info(Writer& w) const {
    if (w.info == 0) {
        return;
    }
    w.begin(w.info);
    w.out += "<< /Title " + text_string(info_->title) + " /Producer " +
             text_string(info_->producer) + " /CreationDate " + text_string(info_->creation_date) +
             " >>";
    w.end();
}

// The cross-reference table and the trailer, with the identifier when there is information.
void Pdf::write_trailer(Writer& w) const {
    std::string& out = w.out;
    const std::size_t start = out.size();
    out += "xref\n0 ";
    put_int(out, static_cast<std::int64_t>(w.objects + 1));
    out += "\n0000000000 65535 f \n";
    for (const auto off : w.offsets) {
        put_int(out, static_cast<std::int64_t>(off), 10);
        out += " 00000 n \n";
    }
    out += "trailer\n<< /Size ";
    put_int(out, static_cast<std::int64_t>(w.objects + 1));
    out += " /Root 1 0 R";
    if (w.info != 0) {
        // The identifier is a digest of what sets this document apart, as ISO 32000 suggests
        // (its information, its size, its pages and their first and last lines), not of its
        // whole body: a report of a thousand hosts is built in a few milliseconds.
        std::string seed = info_->title + '\n' + info_->producer + '\n' + info_->creation_date;
        put_int(seed, static_cast<std::int64_t>(start));
        put_int(seed, static_cast<std::int64_t>(w.pages));
        for (const auto& page : pages_) {
            if (!page.empty()) {
                seed += page.front();
                seed += page.back();
            }
        }
        const std::string id = digest_hex(seed);
        out += " /Info ";
        w.ref(w.info);
        out += " /ID [<" + id + "> <" + id + ">]";
    }
    out += " >>\nstartxref\n";
    put_int(out, static_cast<std::int64_t>(start));
    out += "\n%%EOF\n";
}

std::filesystem::path Pdf::save(const std::filesystem::path& path) const {
    kit::write_atomically(path, build(), platform::Readers::everyone);
    return path;
}

}  // namespace kit::pdfw
