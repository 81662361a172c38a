/*
 * Walks UTF-8 text one code point at a time, with utf8_length_at as the one judge of what is
 * well-formed. next_code_point decodes on top of it, and validating, scrubbing, counting, cutting
 * and printing step through their text with one or both, so they agree on where a character ends.
 * UTF-16 input is turned into code points first and then written by encode_utf8. lower and
 * xml_escape go byte by byte instead, which leaves longer sequences whole because none of their
 * bytes is below 0x80.
 */
#include "kit/base/text.h"

namespace kit {

// The caller must pass i < s.size(): the lead byte is read without a bounds check, while cont
// checks the bounds of each byte after it.
std::size_t utf8_length_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && byte(k) >= lo && byte(k) <= hi;
    };
    const unsigned c = byte(i);
    if (c < 0x80) {
        return 1;
    }
    // Leads start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(i + 1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        // Only the second byte needs a narrower range. After 0xE0, anything below 0xA0 would be
        // overlong (under U+0800); after 0xED, anything above 0x9F would be a surrogate (ED A0 80
        // is U+D800).
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // The same narrowing at both ends of the four-byte range: F0 90 80 80 is U+10000, the
        // first that needs four bytes, and F4 8F BF BF is U+10FFFF, the last there is.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
    const std::size_t n = utf8_length_at(s, i);
    if (n == 0) {
        ++i;
        return U'\uFFFD';
    }
    const auto lead = static_cast<unsigned char>(s[i]);
    // The mask drops the length bits of the lead: 0x1F, 0x0F and 0x07 for n of 2, 3 and 4. E2 82
    // AC starts as 2, becomes 0x82, then 0x20AC.
    char32_t cp = n == 1 ? lead : lead & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    }
    i += n;
    return cp;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto n = utf8_length_at(s, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string scrubbed(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const auto n = utf8_length_at(s, i);
        if (n == 0) {
            // U+FFFD takes three bytes where the broken one took one, so the result can be longer
            // than the input.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    // One character takes at least one byte, so this is room enough for any input.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        out.push_back(next_code_point(s, i));
    }
    return out;
}

std::string encode_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
    for (const char32_t cp : s) {
        if (cp < 0x80) {
            put(cp);
        } else if (cp < 0x800) {
            put(0xC0 | (cp >> 6));
            put(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            put(0xE0 | (cp >> 12));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string utf8_from_utf16(std::string_view bytes, bool big_endian) {
    const auto unit = [&](std::size_t at) {
        const auto hi = static_cast<unsigned char>(bytes[big_endian ? at : at + 1]);
        const auto lo = static_cast<unsigned char>(bytes[big_endian ? at + 1 : at]);
        return static_cast<char32_t>((hi << 8) | lo);
    };
    std::u32string out;
    out.reserve(bytes.size() / 2 + 1);
    std::size_t at = 0;
    for (; at + 1 < bytes.size(); at += 2) {
        const char32_t u = unit(at);
        // The pair is read only when both of its bytes are there. D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = U+1F600; the extra step of 2 then skips the low half.
        if (u >= 0xD800 && u <= 0xDBFF && at + 3 < bytes.size()) {
            const char32_t low = unit(at + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                at += 2;
                continue;
            }
        }
        // A high surrogate without its low half is replaced alone, and the unit after it is still
        // read in its own right.
        out.push_back(u >= 0xD800 && u <= 0xDFFF ? U'\uFFFD' : u);
    }
    if (at < bytes.size()) {
        out.push_back(U'\uFFFD');
    }
    return encode_utf8(out);
}

std::size_t count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        next_code_point(s, i);
    }
    return n;
}

std::string shorten(std::string_view s, std::size_t n, std::string_view mark) {
    if (count(s) <= n) {
        return std::string(s);
    }
    const std::size_t marks = count(mark);
    const std::size_t kept = n > marks ? n - marks : 0;
    std::size_t end = 0;
    // The walk stays inside s, which is known here to hold more than n characters. With n = 5 and
    // a one-character mark, "abcdefg" keeps "abcd".
    for (std::size_t chars = 0; chars < kept; ++chars) {
        next_code_point(s, end);
    }
    std::string out(s.substr(0, end));
    out += mark;
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

int digits_at(std::string_view s, std::size_t at, std::size_t n) {
    // The first test must come first: with `at` past the end, the unsigned subtraction would wrap
    // to a huge length.
    if (at > s.size() || s.size() - at < n) {
        return -1;
    }
    int out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return -1;
        }
        out = out * 10 + (s[i] - '0');
    }
    return out;
}

std::string_view trim(std::string_view s, std::string_view blanks) {
    const auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) {
        return {};
    }
    // The last search cannot fail, as a non-blank was found above. The result points into the
    // storage of s and is valid only as long as that is.
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string ascii_printable(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            c = '?';
        }
    }
    return out;
}

namespace {

// The controls that reorder text rather than draw it (Unicode Standard Annex #9): embeddings and
// overrides U+202A-U+202E, isolates U+2066-U+2069, the marks U+200E, U+200F and U+061C. A
// right-to-left override in a host's or a peer's words would show the line backwards.
bool bidi_control(char32_t cp) {
    return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
           cp == 0x200F || cp == 0x061C;
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length_at(text, i);
        if (n == 0) {
            out += '?';
            ++i;
            continue;
        }
        const std::size_t at = i;
        const char32_t cp = next_code_point(text, i);
        // The test is on the decoded character, not its bytes: U+00C0 is C3 80, and its second
        // byte alone would look like a C1 control.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || bidi_control(cp)) {
            out += '?';
        } else {
            out.append(text.substr(at, n));
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    // u8string yields char8_t units, which are copied one by one into a string of char.
    const auto u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

std::string xml_escape(std::string_view s, bool apostrophe) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += apostrophe ? "&apos;" : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace kit
