// The text tools: UTF-8 at each edge of RFC 3629's table, ASCII, markup, and text for a terminal
// (what may reach standard error from outside never drives the terminal).

#include "kit/base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// One sequence at each edge of well-formed UTF-8, with the rows on either side: its length as
// utf8_length_at gives it (0: not well-formed) and the character it stands for.
TEST(Utf8, EverySequenceEdgeIsReadTheSameByEachReader) {
    struct Row {
        const char* label;
        std::string bytes;
        std::size_t length;
        char32_t code_point;  // when well-formed
    };
    const Row rows[] = {
        {"NUL", std::string(1, '\0'), 1, 0x0},
        {"last of one byte", "\x7F", 1, 0x7F},
        {"first of two bytes", "\xC2\x80", 2, 0x80},
        {"overlong two bytes", "\xC1\xBF", 0, 0},
        {"overlong NUL", "\xC0\x80", 0, 0},
        {"last of two bytes", "\xDF\xBF", 2, 0x7FF},
        {"first of three bytes", "\xE0\xA0\x80", 3, 0x800},
        {"overlong three bytes", "\xE0\x9F\xBF", 0, 0},
        {"just below the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
        {"first surrogate", "\xED\xA0\x80", 0, 0},
        {"last surrogate", "\xED\xBF\xBF", 0, 0},
        {"just above the surrogates", "\xEE\x80\x80", 3, 0xE000},
        {"last of three bytes", "\xEF\xBF\xBF", 3, 0xFFFF},
        {"first of four bytes", "\xF0\x90\x80\x80", 4, 0x10000},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, 0},
        {"last character", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"just beyond the last character", "\xF4\x90\x80\x80", 0, 0},
        {"a lead byte beyond F4", "\xF5\x80\x80\x80", 0, 0},
        {"a lone continuation byte", "\x80", 0, 0},
        {"cut short", "\xE6\x97", 0, 0},
        {"a lead byte at the end", "\xC2", 0, 0},
        {"a lead byte before ASCII",
         "\xC2"
         "A",
         0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const bool whole = row.length == row.bytes.size();
        EXPECT_EQ(kit::utf8_length_at(row.bytes, 0), row.length);
        EXPECT_EQ(kit::valid_utf8(row.bytes), whole);
        std::size_t i = 0;
        EXPECT_EQ(kit::next_code_point(row.bytes, i), row.length ? row.code_point : REPLACEMENT);
        EXPECT_EQ(i, std::max<std::size_t>(row.length, 1)) << "a broken byte is passed alone";
        if (whole) {
            EXPECT_EQ(kit::decode_utf8(row.bytes), std::u32string(1, row.code_point));
            EXPECT_EQ(kit::encode_utf8(std::u32string(1, row.code_point)), row.bytes);
            EXPECT_EQ(kit::scrubbed(row.bytes), row.bytes);
            EXPECT_EQ(kit::count(row.bytes), 1u);
        } else {
            // None of these holds a shorter well-formed sequence: every byte past ASCII is a
            // replacement of its own, and an ASCII byte after a cut is itself again.
            std::u32string marks;
            std::string scrubbed;
            for (const char c : row.bytes) {
                const bool ascii = static_cast<unsigned char>(c) < 0x80;
                marks += ascii ? static_cast<char32_t>(c) : REPLACEMENT;
                scrubbed += ascii ? std::string(1, c) : std::string("\xEF\xBF\xBD");
            }
            EXPECT_EQ(kit::decode_utf8(row.bytes), marks);
            EXPECT_EQ(kit::scrubbed(row.bytes), scrubbed);
        }
    }
    EXPECT_EQ(kit::scrubbed("a\xE6\x97z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(kit::decode_utf8("a\xE6\x97z"),
              (std::u32string{U'a', REPLACEMENT, REPLACEMENT, U'z'}));
}

TEST(Utf8, CountingAndCuttingGoByCharacters) {
    const std::string word =
        "b\xC3\xBC"
        "cher";  // bücher: six characters in seven bytes
    EXPECT_EQ(kit::count(""), 0u);
    EXPECT_EQ(kit::count(word), 6u);
    EXPECT_EQ(kit::count("\xE6\x97\xA5 \xF0\x9F\x94\x92"), 3u);
    struct Row {
        std::size_t n;
        std::string out;
    };
    const Row rows[] = {
        {0, ""},
        {1, "b"},
        {2, "b\xC3\xBC"},  // never half of the ü
        {5,
         "b\xC3\xBC"
         "che"},
        {6, word},
        {7, word},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.n);
        EXPECT_EQ(kit::shorten(word, row.n), row.out);
    }
    EXPECT_EQ(kit::shorten("\xF0\x9F\x94\x92x", 1), "\xF0\x9F\x94\x92");
}

// The digits of dates and stamps: exactly n of them, each side of every edge.
TEST(Ascii, DigitsAtReadExactlyNDigitsOrNothing) {
    struct Row {
        const char* label;
        std::string_view s;
        std::size_t at, n;
        int value;
    } rows[] = {
        {"a year", "2025-03-03", 0, 4, 2025},
        {"a month", "2025-03-03", 5, 2, 3},
        {"leading zeros", "0009", 0, 4, 9},
        {"none asked", "x", 0, 0, 0},
        {"to the very end", "ab12", 2, 2, 12},
        {"one short", "ab1", 2, 2, -1},
        {"past the end", "ab", 3, 1, -1},
        {"a sign", "-1", 0, 2, -1},
        {"a blank", " 1", 0, 2, -1},
        {"a letter", "1a", 0, 2, -1},
        {"a digit beyond ASCII", "\xD9\xA1", 0, 2, -1},  // ARABIC-INDIC DIGIT ONE
        {"/ and :, beside 0 and 9", "/:", 0, 1, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(kit::digits_at(row.s, row.at, row.n), row.value);
    }
    EXPECT_EQ(kit::digits_at("/:", 1, 1), -1);
}

TEST(Ascii, LowerTrimAndPrintableTouchOnlyTheirBytes) {
    // The bytes beside A-Z and a-z, and letters beyond ASCII, stay.
    EXPECT_EQ(kit::lower("AZ az @[`{ \xC3\x84"), "az az @[`{ \xC3\x84");
    EXPECT_EQ(kit::lower(""), "");

    struct Trim {
        const char* in;
        const char* blanks;
        const char* out;
    };
    const Trim trims[] = {
        {" \t\r\na b\r\n\t ", " \t\r\n", "a b"},
        {"a", " \t\r\n", "a"},
        {"", " \t\r\n", ""},
        {" \t ", " \t\r\n", ""},
        {"xxaxbxx", "x", "axb"},
        {" a ", "x", " a "},
    };
    for (const auto& row : trims) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(kit::trim(row.in, row.blanks), row.out);
    }
    EXPECT_EQ(kit::trim("\n a \t"), "a") << "the default blanks";

    // Printable ASCII is space to '~'; the bytes just outside it, and each byte of a letter
    // beyond ASCII, are marks.
    EXPECT_EQ(kit::ascii_printable(" ~"), " ~");
    EXPECT_EQ(kit::ascii_printable("\x1F\x7F"), "??");
    EXPECT_EQ(kit::ascii_printable("b\xC3\xBC"), "b??");
    EXPECT_EQ(kit::ascii_printable(""), "");
}

TEST(Markup, XmlEscapeEscapesEachMeaningfulCharacterOnce) {
    EXPECT_EQ(kit::xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
    EXPECT_EQ(kit::xml_escape("e'f", true), "e&apos;f");
    EXPECT_EQ(kit::xml_escape("&lt;"), "&amp;lt;") << "an entity is text like any other";
    EXPECT_EQ(kit::xml_escape("b\xC3\xBC"), "b\xC3\xBC");
    EXPECT_EQ(kit::xml_escape(""), "");
}

TEST(PathText, APathIsItsUtf8Text) {
    EXPECT_EQ(kit::path_text(std::filesystem::path("/home/a b/b\xC3\xBC"
                                                   "cher.json")),
              "/home/a b/b\xC3\xBC"
              "cher.json");
    EXPECT_EQ(kit::path_text({}), "");
}

TEST(Utf16, PairsAndByteOrderAreReadAndWhatIsBrokenIsAMark) {
    const struct {
        const char* label;
        std::string le;  // little-endian; the same units big-endian are checked too
        std::string out;
    } rows[] = {
        {"empty", "", ""},
        {"ASCII", std::string("a\0.\0", 4), "a."},
        {"two and three bytes in UTF-8", std::string("\xFC\0\xE5\x65", 4), "\u00fc\u65E5"},
        {"a surrogate pair", "\x3D\xD8\x12\xDD", "\U0001F512"},
        {"a high surrogate alone at the end", "\x3D\xD8", "\uFFFD"},
        {"a high surrogate before a letter", std::string("\x3D\xD8x\0", 4), "\uFFFDx"},
        {"a low surrogate first", "\x12\xDD\x3D\xD8\x12\xDD", "\uFFFD\U0001F512"},
        {"an odd byte at the end", std::string("a\0b", 3), "a\uFFFD"},
        {"the last units below and above the surrogates",
         std::string("\xFF\xD7\x00\xE0\xFF\xFF", 6), "\uD7FF\uE000\uFFFF"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(kit::utf8_from_utf16(row.le, false), row.out);
        std::string be = row.le;
        for (std::size_t i = 0; i + 1 < be.size(); i += 2) {
            std::swap(be[i], be[i + 1]);
        }
        EXPECT_EQ(kit::utf8_from_utf16(be, true), row.out);
    }
}

TEST(Printable, ControlsAndBrokenBytesBecomeMarksAndEverythingElseStays) {
    struct Row {
        const char* label;
        std::string in, out;
    };
    const Row rows[] = {
        {"plain", "Could not write \"/home/a b/x.json\": Permission denied",
         "Could not write \"/home/a b/x.json\": Permission denied"},
        {"empty", "", ""},
        {"a title sequence", "evil\x1b]0;owned\x07.test", "evil?]0;owned?.test"},
        {"clear screen", "\x1b[2J\x1b[H", "?[2J?[H"},
        {"line breaks and tabs", "a\r\nb\tc", "a??b?c"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a?b?"},
        {"C1 controls, CSI among them",
         "a\xC2\x9B"
         "2Jb\xC2\x85",
         "a?2Jb?"},
        {"just past the C1 block", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
        {"letters beyond ASCII",
         "b\xC3\xBC"
         "cher \xE6\x97\xA5 \xF0\x9F\x94\x92",
         "b\xC3\xBC"
         "cher \xE6\x97\xA5 \xF0\x9F\x94\x92"},
        {"a lone 8-bit CSI byte",
         "a\x9b"
         "2J",
         "a?2J"},
        {"a sequence cut short", "a\xE6\x97", "a??"},
        {"overlong and surrogate forms", "\xC0\xAF\xED\xA0\x80", "?????"},
        // A right-to-left override makes "gnp.exe" read as "exe.png".
        {"a right-to-left override", "a\u202Egnp.exe", "a?gnp.exe"},
        {"the ends of the embedding block", "\u202A\u202D\u202C", "???"},
        {"isolates", "\u2066x\u2069\u2067\u2068", "?x???"},
        {"the marks", "\u200E\u200F\u061C", "???"},
        {"beside the bidirectional controls", "\u2029\u202F\u2065\u206A\u200D\u2010\u061B\u061D",
         "\u2029\u202F\u2065\u206A\u200D\u2010\u061B\u061D"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(kit::printable(row.in), row.out);
    }
}

// Every cut the program makes (a host in a message, a registry's words, a toast's title) goes
// through shorten: it never leaves half a character, and the mark stays inside the limit.
TEST(Shorten, CutsWholeCharactersAndCountsTheMark) {
    struct Row {
        const char* label;
        std::string in;
        std::size_t n;
        const char* mark;
        std::string out;
    };
    const std::string umlauts = "\xC3\xBC\xC3\xBC\xC3\xBC\xC3\xBC";  // four characters, 8 bytes
    const Row rows[] = {
        {"fits", "abcd", 4, "...", "abcd"},
        {"one over", "abcde", 4, "...", "a..."},
        {"empty", "", 0, "...", ""},
        {"no mark", "abcde", 2, "", "ab"},
        {"two-byte characters fit by count, not bytes", umlauts, 4, "...", umlauts},
        {"two-byte characters cut whole", umlauts, 3, "", "\xC3\xBC\xC3\xBC\xC3\xBC"},
        {"a four-byte character before the mark", "\xF0\x9F\x94\x92xyz", 2, "\u2026",
         "\xF0\x9F\x94\x92\u2026"},
        {"each broken byte one character", "\xE6\x97zz", 3, "", "\xE6\x97z"},
        {"a limit smaller than the mark", "abcdef", 2, "...", "..."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(kit::shorten(row.in, row.n, row.mark), row.out);
        EXPECT_LE(kit::count(kit::shorten(row.in, row.n)), row.n);
    }
    EXPECT_EQ(kit::count(umlauts), 4u);
    EXPECT_EQ(kit::count("\xC0\xAF\xED\xA0\x80"
                         "a"),
              6u)
        << "broken bytes count one each";
}

}  // namespace
