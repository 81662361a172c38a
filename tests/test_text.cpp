// Text for a terminal: what may reach standard error from outside never drives the terminal.

#include "kit/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
