// Reading WHOIS answers. WHOIS has no status code: a refusal, a rate limit and "not found" all
// come back as ordinary text, so each is recognised by its words, and that comes first: a limit
// read as an answer is how other tools came to call throttled domains free.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "kit/base/text.h"
#include "kit/expiry/whois.h"

namespace kit::expiry::whois {
namespace {

using namespace std::chrono;

// Windows-1252's letters where Latin-1 has C1 controls; U+FFFD for its five holes.
constexpr std::array<char32_t, 32> CP1252{
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Maps one byte to one code point, so it cannot fail. Byte 0x80 takes CP1252[0], U+20AC, while
// 0xE9 is outside the table's range and stays U+00E9. `decoded` uses it only for lines that are
// not valid UTF-8.
std::string latin1(std::string_view line) {
    std::u32string out;
    out.reserve(line.size());
    for (const char c : line) {
        // Where char is signed, a byte of 0x80 or more would be negative and miss the range test
        // below.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(byte >= 0x80 && byte < 0xA0 ? CP1252[byte - 0x80u] : char32_t{byte});
    }
    return encode_utf8(out);
}

// The views point into `text`, so the caller must keep that string alive. A final newline adds no
// empty last line: "a\n" gives one line, "a\n\nb" gives three, and empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would never end.
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A line as the word lists below compare it: lower case, every run of blanks one space, no
// comment marks or blanks at either end.
std::string plain(std::string_view line) {
    // A blank is only remembered here and written before the next letter, so a run of blanks
    // becomes one space: "% No  match\t" becomes "no match". Full stops are kept, which is why
    // some list entries end in one.
    std::string out;
    bool blank = false;
    for (const char c : trim(line, " \t\r%#-")) {
        if (c == ' ' || c == '\t' || c == '\r') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) {
            out.push_back(' ');
        }
        blank = false;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// A registry's words for people: no controls, blanks as one space, cut short.
std::string shown(std::string_view text, std::size_t chars) {
    // Works on code points, not bytes: the values 0x80 to 0x9F are controls as code points but
    // ordinary continuation bytes inside UTF-8 text.
    std::u32string out;
    for (const char32_t c : decode_utf8(text)) {
        const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
        if (control || c == ' ') {
            if (!out.empty() && out.back() != U' ') {
                out.push_back(U' ');
            }
            continue;
        }
        out.push_back(c);
    }
    while (!out.empty() && out.back() == U' ') {
        out.pop_back();
    }
    return shorten(encode_utf8(out), chars, "…");
}

// Texts registries send instead of an answer when they refuse or throttle a client.
constexpr std::array REFUSALS{
    std::string_view{"access control limit reached"},               // DENIC
    std::string_view{"limit exceeded"},                             // GoDaddy, PIR, CZ.NIC
    std::string_view{"queries per hour reached"},                   // DNS Belgium
    std::string_view{"excessive querying"},                         // DNS Belgium
    std::string_view{"ip address blocked"},                         // DNS Belgium
    std::string_view{"still in grace period"},                      // EURid
    std::string_view{"requests of this client are not permitted"},  // SWITCH (.ch, .li)
    std::string_view{"440 request denied"},                         // .nz
    std::string_view{"please go away for"},                         // co.za
    std::string_view{"quota exceeded"},                             // .pe
    std::string_view{"too many connections"},                       // DK Hostmaster
    std::string_view{"too many requests"},
    std::string_view{"have been blacklisted"},
    std::string_view{"service temporarily unavailable"},                       // .it
    std::string_view{"not authorised or has exceeded the established limit"},  // Red.es
    std::string_view{"slow down and try again"},
};

// Whole lines that say the registry has no such domain.
constexpr std::array ABSENT_LINES{
    std::string_view{"status: free"},       // DENIC, .lv
    std::string_view{"status: available"},  // EURid, DNS Belgium, .it
    std::string_view{"not found"},
    std::string_view{"domain not found"},
    std::string_view{"domain not found."},
    std::string_view{"available"},  // co.za
    std::string_view{"nothing found"},
    std::string_view{"query_status: 220 available"},          // .nz
    std::string_view{"domain status: no object found"},       // .pe
    std::string_view{"the domain has not been registered."},  // .hk
};
// Compared with the start of a line after `plain`, so entries must be lower case with single
// spaces. "No match!!" is found although more text follows the words.
constexpr std::array ABSENT_STARTS{
    std::string_view{"no match"},  // JPRS "No match!!"
    std::string_view{"no entries found for the selected source"},
    std::string_view{"no data found"},
    std::string_view{"no object found"},
};
// The leading space demands a word before the phrase, usually the domain. A line that is only "no
// match" is caught by ABSENT_STARTS instead.
constexpr std::array ABSENT_ENDS{
    std::string_view{" no match"},                    // .pt
    std::string_view{" is not registered."},          // .pr
    std::string_view{" does not exist in database"},  // MYNIC
};

// The words may stand anywhere in a line but not across two lines. The first line that holds any
// of them is given back in its own spelling, not in the lowered form used for the comparison.
std::optional<std::string> refusal(const std::vector<std::string_view>& lines) {
    for (const std::string_view line : lines) {
        const std::string p = plain(line);
        for (const std::string_view words : REFUSALS) {
            if (p.find(words) != std::string::npos) {
                return shown(trim(line, " \t\r%#"), REFUSAL_CHARS);
            }
        }
    }
    return std::nullopt;
}

// ABSENT_LINES must equal the whole line, because a word such as "available" can also occur within
// a longer notice. The prefix and suffix lists, and the two tests written out below, cover
// sentences that carry the domain's name.
bool absent(const std::vector<std::string_view>& lines) {
    for (const std::string_view line : lines) {
        const std::string p = plain(line);
        const auto is = [&](std::string_view w) { return p == w; };
        const auto starts = [&](std::string_view w) { return p.starts_with(w); };
        const auto ends = [&](std::string_view w) { return p.ends_with(w); };
        if (std::ranges::any_of(ABSENT_LINES, is) || std::ranges::any_of(ABSENT_STARTS, starts) ||
            std::ranges::any_of(ABSENT_ENDS, ends) ||
            (p.starts_with("domain ") && p.ends_with(" not found.")) ||      // .se
            p.find("was not found in the registry") != std::string::npos) {  // .kr
            return true;
        }
    }
    return false;
}

bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lower(a) == lower(b);
}

// The value of `line` when it is the `label` line: the label (any case), then blanks or dots,
// then a colon (none after a bracketed label); none otherwise.
std::optional<std::string_view> value_of(std::string_view line, std::string_view label) {
    // The label must be followed by its colon, so a longer label is not mistaken for a shorter
    // one: for "Registrar", the line "Registrar WHOIS Server: x" leaves "WHOIS Server: x", which
    // does not begin with a colon. "Expires.....: 2025-01-02" passes, as the dots are skipped. An
    // empty value is returned as an empty view, not as none.
    line = trim(line, " \t\r");
    const bool bracket = label.starts_with('[');
    std::size_t at = 0;
    if (bracket && line.size() > 2 && line[1] == ' ' && line[0] != '[') {
        at = 2;  // MYNIC writes a field letter before the label: "d [Record Expired]"
    }
    if (line.size() < at + label.size() || !same_letters(line.substr(at, label.size()), label)) {
        return std::nullopt;
    }
    std::string_view rest = line.substr(at + label.size());
    // find_first_not_of gives npos when only blanks and dots are left. The minimum then removes
    // just what is there, since removing more than the size is undefined.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t."), rest.size()));
    if (!bracket) {
        if (rest.empty() || rest.front() != ':') {
            return std::nullopt;
        }
        rest.remove_prefix(1);
    }
    return trim(rest, " \t\r");
}

// ---- dates -------------------------------------------------------------------------------------

struct Stamp {
    // Day and time are as written, local to `offset` or, when that is none, to the zone of the
    // table's row. Only `instant_text` turns them into an instant.
    year_month_day day;
    seconds time{0};
    std::optional<minutes> offset;  // as the answer writes it
};

// A strict reader over one value: each step consumes exactly what it names, or fails.
class Cursor {
  public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool done() const { return at_ == s_.size(); }
    bool peek(char c) const { return at_ < s_.size() && s_[at_] == c; }
    bool take(char c) {
        if (!peek(c)) {
            return false;
        }
        ++at_;
        return true;
    }
    // `at_` never passes the end, so the subtraction cannot wrap. A mismatch consumes nothing,
    // which lets callers try several words in turn.
    bool take(std::string_view word) {  // any case
        if (s_.size() - at_ < word.size() || !same_letters(s_.substr(at_, word.size()), word)) {
            return false;
        }
        at_ += word.size();
        return true;
    }
    // A negative result means the digits were not there, and the position then stays where it was.
    int digits(std::size_t n) {
        const int v = digits_at(s_, at_, n);
        if (v >= 0) {
            at_ += n;
        }
        return v;
    }
    // One or two digits (a day written "5" or "05").
    int day() {
        // Two digits are tried first, or "15" would read as 1 and leave the 5 behind. In "5-Mar"
        // the pair fails at the dash and the single digit is read.
        const int two = digits_at(s_, at_, 2);
        if (two >= 0) {
            at_ += 2;
            return two;
        }
        return digits(1);
    }
    // An English month name, whole ("March") or its first three letters ("Mar", "MAR").
    int month(bool whole) {
        static constexpr std::array<std::string_view, 12> NAMES{
            "january", "february", "march",     "april",   "may",      "june",
            "july",    "august",   "september", "october", "november", "december"};
        // The place in the list gives the number: "Mar" matches index 2 and returns 3. With
        // `whole` false, "March" consumes only "Mar", and the "ch" left over makes the caller's
        // next step fail.
        for (std::size_t i = 0; i < NAMES.size(); ++i) {
            if (take(whole ? NAMES[i] : NAMES[i].substr(0, 3))) {
                return static_cast<int>(i) + 1;
            }
        }
        return -1;
    }
    // The fraction is dropped, not rounded, so 10:00:00.999 stays 10:00:00.
    void skip_fraction() {
        if (take('.')) {
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
                ++at_;
            }
        }
    }

  private:
    std::string_view s_;
    std::size_t at_ = 0;
};

// Also the one check for failed steps: a missing part arrives as -1 and is turned away here, so
// `read_date` need not test each part. This must come before the casts to unsigned. The upper
// limits, such as month 13 or 30 February, are left to ok().
std::optional<Stamp> dated(int y, int m, int d) {
    if (y < 1900 || m < 1 || d < 1) {
        return std::nullopt;
    }
    const year_month_day day{year{y}, month{static_cast<unsigned>(m)},
                             std::chrono::day{static_cast<unsigned>(d)}};
    if (!day.ok()) {
        return std::nullopt;
    }
    return Stamp{day, seconds{0}, std::nullopt};
}

// HH:MM:SS into `stamp`; false when it is no time of day.
bool clock_time(Cursor& c, Stamp& stamp) {
    // `stamp` is written only after all three parts have passed. On failure the cursor stands part
    // way through the value, so callers give up instead of trying another form. A leap second
    // (:60) and 24:00:00 are refused.
    const int h = c.digits(2);
    if (h < 0 || !c.take(':')) {
        return false;
    }
    const int m = c.digits(2);
    if (m < 0 || !c.take(':')) {
        return false;
    }
    const int s = c.digits(2);
    if (s < 0 || h > 23 || m > 59 || s > 59) {
        return false;
    }
    stamp.time = hours{h} + minutes{m} + seconds{s};
    return true;
}

// A zone after the time: Z, +HH:MM, +HHMM, +HH, or " UTC", " GMT", " CLT", " CLST". Nothing is
// fine too (the table's zone then holds).
bool zone(Cursor& c, Stamp& stamp) {
    if (c.done()) {
        return true;
    }
    if (c.take('Z')) {
        stamp.offset = minutes{0};
        return true;
    }
    if (c.peek('+') || c.peek('-')) {
        const int sign = c.take('-') ? -1 : 1;
        c.take('+');
        const int h = c.digits(2);
        if (h < 0 || h > 14) {
            return false;
        }
        int m = 0;
        // Minutes may be absent, and so may the colon before them. "+05", "+0530" and "+05:30" are
        // all read, the last two as 5 * 60 + 30 = 330 minutes.
        if (!c.done()) {
            c.take(':');
            m = c.digits(2);
            if (m < 0 || m > 59) {
                return false;
            }
        }
        stamp.offset = minutes{sign * (h * 60 + m)};
        return true;
    }
    if (!c.take(' ')) {
        return false;
    }
    if (c.take("UTC") || c.take("GMT")) {
        stamp.offset = minutes{0};
    } else if (c.take("CLST")) {  // Chile's summer time
        stamp.offset = minutes{-180};
    } else if (c.take("CLT")) {
        stamp.offset = minutes{-240};
    } else {
        return false;
    }
    return true;
}

// `form` fixes the layout and the value must fit it to the last character. No other form is tried
// here; `dated_reading` does that when the table lists a label with several forms.
std::optional<Stamp> read_date(std::string_view value, DateForm form) {
    Cursor c(value);
    std::optional<Stamp> stamp;
    switch (form) {
        case DateForm::ymd: {
            const int y = c.digits(4);
            // A missing separator makes this part and those after it -1, which `dated` refuses.
            // "2025/01/02" read as ymd gives 2025, -1, -1 and so none.
            const int m = c.take('-') ? c.digits(2) : -1;
            const int d = c.take('-') ? c.digits(2) : -1;
            stamp = dated(y, m, d);
            // The time is optional, and a date alone means midnight. Once a T or a space has been
            // taken, though, a bad time or zone fails the whole value; the date is not kept
            // without it.
            if (stamp && (c.take('T') || c.take(' '))) {
                if (!clock_time(c, *stamp)) {
                    return std::nullopt;
                }
                c.skip_fraction();
                if (!zone(c, *stamp)) {
                    return std::nullopt;
                }
            }
            break;
        }
        case DateForm::ymd_slash:
        case DateForm::ymd_dots:
        case DateForm::ymd_spaced: {
            const char mark = form == DateForm::ymd_slash ? '/' : '.';
            const bool spaced = form == DateForm::ymd_spaced;
            const int y = c.digits(4);
            const int m = c.take(mark) && (!spaced || c.take(' ')) ? c.digits(2) : -1;
            const int d = c.take(mark) && (!spaced || c.take(' ')) ? c.digits(2) : -1;
            // The spaced form ends in a dot as well, as in "2025. 01. 02.", so a value without it
            // is refused.
            if (spaced && !c.take('.')) {
                return std::nullopt;
            }
            stamp = dated(y, m, d);
            break;
        }
        case DateForm::dmy_dash:
        case DateForm::dmy_slash: {
            const char mark = form == DateForm::dmy_dash ? '-' : '/';
            const int d = c.digits(2);
            const int m = c.take(mark) ? c.digits(2) : -1;
            const int y = c.take(mark) ? c.digits(4) : -1;
            stamp = dated(y, m, d);
            // The order of the conditions matters: no space means no time and the date stands,
            // while a space followed by anything but a time is a failure.
            if (stamp && form == DateForm::dmy_slash && c.take(' ') && !clock_time(c, *stamp)) {
                return std::nullopt;
            }
            break;
        }
        case DateForm::y_mon_d_dot: {
            const int y = c.digits(4);
            const int m = c.take('-') ? c.month(false) : -1;
            const int d = c.take('-') ? c.digits(2) : -1;
            if (!c.take('.')) {
                return std::nullopt;
            }
            stamp = dated(y, m, d);
            break;
        }
        case DateForm::d_mon_y:
        case DateForm::d_month_y: {
            const int d = c.day();
            const int m = c.take('-') ? c.month(form == DateForm::d_month_y) : -1;
            const int y = c.take('-') ? c.digits(4) : -1;
            stamp = dated(y, m, d);
            if (stamp && form == DateForm::d_mon_y && c.take(' ')) {
                if (!clock_time(c, *stamp)) {
                    return std::nullopt;
                }
                // Without " UTC" the offset stays none and the row's zone applies. Any other word
                // here is left unread and fails the final check.
                if (c.take(" UTC")) {
                    stamp->offset = minutes{0};
                }
            }
            break;
        }
        case DateForm::connected: {
            if (!c.take("Connected")) {
                return std::nullopt;
            }
            while (c.take(' ')) {
            }
            const int y = c.take('(') ? c.digits(4) : -1;
            const int m = c.take('/') ? c.digits(2) : -1;
            const int d = c.take('/') ? c.digits(2) : -1;
            if (!c.take(')')) {
                return std::nullopt;
            }
            stamp = dated(y, m, d);
            break;
        }
    }
    // Text left over makes the value unreadable. "2025.01.02 10:00" under ymd_dots leaves " 10:00"
    // and gives none, so a time or zone that was not understood is never silently dropped.
    if (!stamp || !c.done()) {
        return std::nullopt;
    }
    return stamp;
}

// None for utc as well as for santiago: `instant_text` then keeps an offset the answer wrote,
// where japan and moscow impose their own on the output.
std::optional<minutes> fixed_offset(Zone z) {
    switch (z) {
        case Zone::japan:
            return hours{9};
        case Zone::moscow:
            return hours{3};
        case Zone::utc:
        case Zone::santiago:
            break;
    }
    return std::nullopt;
}

// The instant a stamp names, as ISO 8601 text in the registry's offset; none when the zone
// cannot be known.
std::optional<std::string> instant_text(const Stamp& stamp, Zone z) {
    std::optional<minutes> given = stamp.offset;
    if (!given) {
        if (z == Zone::santiago) {
            return std::nullopt;  // CLT or CLST: the answer must say which
        }
        // Reached without an offset in the answer: the row's fixed one is used, and for utc there
        // is none, so 0.
        given = fixed_offset(z).value_or(minutes{0});
    }
    const sys_seconds at = sys_days{stamp.day} + stamp.time - *given;
    // The offset used to read the stamp and the one used to show it can differ. For moscow,
    // "2025-03-31T21:00:00Z" is read with 0 and shown with 180 minutes, giving
    // 2025-04-01T00:00:00+03:00. For japan, a bare 2025-03-31 is read and shown with +09:00 and
    // keeps its day.
    const minutes shown_offset = fixed_offset(z).value_or(*given);
    const auto local = at + shown_offset;
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss hms{local - day};
    const int y = static_cast<int>(ymd.year());
    // Checked again after `dated`, because the shift between offsets can move a date near either
    // end into another year, and the text below has room for four digits of year.
    if (y < 1900 || y > 9999) {
        return std::nullopt;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", y,
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    std::string out = text;
    // Offsets were checked to be within 14 hours where they were read.
    const int total = static_cast<int>(shown_offset.count());
    if (total == 0) {
        out += 'Z';
    } else {
        // The sign is written apart because / and % on a negative total would give negative parts:
        // -180 becomes '-' with 180, so "-03:00". The cap equals the largest offset `zone`
        // accepts, 14:59.
        const int a = std::min(total < 0 ? -total : total, 14 * 60 + 59);
        char zone_text[16];
        std::snprintf(zone_text, sizeof zone_text, "%c%02d:%02d", total < 0 ? '-' : '+', a / 60,
                      a % 60);
        out += zone_text;
    }
    return out;
}

// ---- the answer --------------------------------------------------------------------------------

constexpr std::array REGISTRAR_LABELS{
    std::string_view{"Registrar"},
    std::string_view{"Sponsoring Registrar"},
    std::string_view{"Registrar Name"},
    std::string_view{"Authorised Registrar"},
};

// The order of `labels` outranks the order of the lines: with "Registrar Name: B" above
// "Registrar: A", the result is A. A label with an empty value is passed over, and the result is
// empty when nothing is found.
std::string first_value(const std::vector<std::string_view>& lines,
                        std::span<const std::string_view> labels) {
    for (const std::string_view label : labels) {
        for (const std::string_view line : lines) {
            if (const auto value = value_of(line, label); value && !value->empty()) {
                return std::string(*value);
            }
        }
    }
    return {};
}

// Accepts lower case only, so callers lower the value first. A URL fails on its colon and slashes,
// and a name without a dot is refused.
bool host_name(std::string_view s) {
    return !s.empty() && s.size() <= 253 && s.find('.') != std::string_view::npos &&
           s.front() != '.' && s.front() != '-' && std::ranges::all_of(s, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
           });
}

// The reading every answer shares: refusals and "not found" before anything else.
std::optional<Reading> limit_or_absent(const std::vector<std::string_view>& lines,
                                       std::string_view text) {
    if (trim(text, " \t\r\n").empty()) {
        return Reading{Outcome::refused, std::nullopt, {}, {}, "the registry sent an empty answer"};
    }
    // Must stay ahead of the test for absence: an answer that holds both a refusal and words like
    // "not found" counts as refused, not as a free domain.
    if (auto words = refusal(lines)) {
        return Reading{Outcome::refused, std::nullopt, {}, {}, std::move(*words)};
    }
    if (absent(lines)) {
        return Reading{Outcome::not_found, std::nullopt, {}, {}, {}};
    }
    // None tells the caller that the answer is neither, and that its fields can be read.
    return std::nullopt;
}

// Starts from no_date and changes that only when a value gives both a stamp and a known instant.
// The registrar is filled in first, so it is reported even without a date.
Reading dated_reading(const std::vector<std::string_view>& lines,
                      std::span<const ExpiryLine> expiry, Zone z) {
    Reading reading;
    reading.outcome = Outcome::no_date;
    reading.registrar = shown(first_value(lines, REGISTRAR_LABELS), REFUSAL_CHARS);
    // The first label the answer carries with a value decides: a value in another form is no
    // date, never a reason to take some other line's.
    for (const ExpiryLine& line_form : expiry) {
        for (const std::string_view line : lines) {
            const auto value = value_of(line, line_form.label);
            if (!value || value->empty()) {
                continue;
            }
            if (const auto stamp = read_date(*value, line_form.form)) {
                if (auto text = instant_text(*stamp, z)) {
                    reading.outcome = Outcome::expires;
                    reading.expires = std::move(text);
                    return reading;
                }
            }
            // Another line of the same label (a second block) may still be in a listed form.
            bool other_form = false;
            // The entries are compared by address, which works because both loops hold references
            // into `expiry`; a copy would make an entry count as its own alternative. If "Expires"
            // is listed as ymd and as dmy_dash, the value 05-03-2025 fails the first, the search
            // goes on, and the second entry reads it.
            for (const ExpiryLine& alt : expiry) {
                other_form = other_form || (&alt != &line_form && alt.label == line_form.label);
            }
            if (!other_form) {
                return reading;
            }
        }
    }
    return reading;
}

// For a suffix without a row in the table; `read_whois` then takes a date without an offset as
// UTC.
constexpr std::array REGISTRY_EXPIRY{ExpiryLine{"Registry Expiry Date", DateForm::ymd}};
// The only label `read_registrar` accepts, so a registry expiry line repeated in a registrar's
// answer is not taken for the registrar's date.
constexpr std::array REGISTRAR_EXPIRY{
    ExpiryLine{"Registrar Registration Expiration Date", DateForm::ymd}};

}  // namespace

std::string decoded(std::string_view bytes) {
    if (bytes.size() > MAX_ANSWER) {
        // A line cut at the cap could still read as a date, in the wrong zone ("...T00:00:00"
        // of "...T00:00:00+05:30"): only whole lines count.
        bytes = bytes.substr(0, MAX_ANSWER);
        // If the capped part has no newline at all, nothing is kept, and `limit_or_absent` then
        // reports an empty answer as refused.
        const std::size_t last = bytes.rfind('\n');
        bytes = last == std::string_view::npos ? std::string_view{} : bytes.substr(0, last + 1);
    }
    std::string out;
    out.reserve(bytes.size());
    // Each line is decoded by itself, so one Latin-1 line does not garble UTF-8 lines around it.
    // The result uses plain newlines, with one carriage return removed from each line's end.
    for (const std::string_view line : lines_of(bytes)) {
        const std::string_view body = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
        out += valid_utf8(body) ? std::string(body) : latin1(body);
        out += '\n';
    }
    return out;
}

std::optional<std::string> query_for(std::string_view suffix, std::string_view domain) {
    // Refusing blanks and controls keeps a carriage return or newline out of the query, where it
    // would end the line early. Bytes outside ASCII are refused too, so an international name must
    // come in its xn-- form.
    if (domain.empty() ||
        !std::ranges::all_of(domain, [](char c) { return c > ' ' && c < 0x7F && c != '/'; })) {
        return std::nullopt;
    }
    const Row* row = row_for(suffix);
    const std::string_view form = row ? row->query : std::string_view{"{}"};
    std::string out;
    // A row's query must contain "{}", as its absence is not handled here. A form "domain {}" with
    // example.com would give "domain example.com" and the line end; with no row, the domain is
    // sent alone.
    const std::size_t at = form.find("{}");
    out.append(form.substr(0, at)).append(domain).append(form.substr(at + 2)).append("\r\n");
    return out;
}

std::string no_expiry_sentence(std::string_view tld, Publishes publishes) {
    const std::string name = "The ." + lower(tld) + " registry ";
    if (publishes == Publishes::no_service) {
        return name +
               "offers no RDAP or WHOIS service; enter the date from your registrar's invoice.";
    }
    return name + "does not publish expiry dates; enter the date from your registrar's invoice.";
}

Reading read_whois(std::string_view suffix, std::string_view bytes) {
    const Row* row = row_for(suffix);
    // Decided before the bytes are looked at, so the outcome is the same whatever was passed in.
    if (row && row->publishes == Publishes::no_service) {
        return Reading{Outcome::no_expiry,
                       std::nullopt,
                       {},
                       {},
                       no_expiry_sentence(row->suffix, row->publishes)};
    }
    // `lines` holds views into this string, so it must stay alive and unchanged until the reading
    // is built.
    const std::string text = decoded(bytes);
    const auto lines = lines_of(text);
    if (auto early = limit_or_absent(lines, text)) {
        return *early;
    }
    Reading reading = row ? dated_reading(lines, row->expiry, row->zone)
                          : dated_reading(lines, REGISTRY_EXPIRY, Zone::utc);
    // The row overrules the answer: even a date that was read is dropped, while the registrar
    // stays. Refusals and absent domains have already returned above.
    if (row && row->publishes == Publishes::no) {
        reading.outcome = Outcome::no_expiry;
        reading.expires.reset();
        reading.text = no_expiry_sentence(row->suffix, row->publishes);
    }
    static constexpr std::array REFERRAL{std::string_view{"Registrar WHOIS Server"}};
    const std::string referral = lower(first_value(lines, REFERRAL));
    // The name is compared in lower case with the row's server, and a referral to that same server
    // is left out, so a caller is not sent back to where this answer came from.
    if (host_name(referral) && (!row || referral != row->server)) {
        reading.referral = referral;
    }
    return reading;
}

// Takes no suffix, so no row applies: a date without an offset is read as UTC, and no referral is
// filled in, which ends the chain here.
Reading read_registrar(std::string_view bytes) {
    const std::string text = decoded(bytes);
    const auto lines = lines_of(text);
    if (auto early = limit_or_absent(lines, text)) {
        return *early;
    }
    return dated_reading(lines, REGISTRAR_EXPIRY, Zone::utc);
}

std::optional<std::string> read_refer(std::string_view bytes) {
    const std::string text = decoded(bytes);
    for (const std::string_view line : lines_of(text)) {
        // The first "refer" line decides, even when its value is no host name. Refusals are not
        // looked for; such a text without that line simply gives none.
        if (const auto value = value_of(line, "refer")) {
            const std::string host = lower(*value);
            if (host_name(host)) {
                return host;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace kit::expiry::whois
