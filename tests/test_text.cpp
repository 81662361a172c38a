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

}  // namespace
