// Child processes on Windows itself: command lines read back by CommandLineToArgvW and by the
// C runtime of a real child, and console output in the OEM code page decoded to UTF-8.

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/json.h"
#include "kit/platform/process.h"
#include "tests/windows/support/win.h"

namespace {

using kit::platform::windows_command_line;

std::u16string u16(std::string_view utf8) {
    const std::wstring w = wintest::wide(utf8);
    return {w.begin(), w.end()};
}

std::wstring as_wide(const std::u16string& s) {
    return {s.begin(), s.end()};
}

std::vector<std::string> split_by_shell(const std::u16string& line) {
    int n = 0;
    LPWSTR* split = CommandLineToArgvW(as_wide(u"program " + line).c_str(), &n);
    std::vector<std::string> out;
    for (int i = 1; split != nullptr && i < n; ++i) {
        out.push_back(wintest::narrow(split[i]));
    }
    LocalFree(split);
    return out;
}

// Rows of arguments that each need a different rule; every one must come back as it went in.
const std::vector<std::vector<std::string>> ROWS = {
    {"/Create", "/F", "/TN", "Norvane Tidemark", "/TR",
     R"("C:\Program Files\Norvane Tools\tidemark.exe" --check)"},
    {"plain", "two words", "tab\there", "line\nbreak", "vertical\vtab"},
    {R"(C:\ends in a backslash\)", R"(C:\no\blank\)", R"(\\server\share\x y\)", R"(a\b\\c)"},
    {R"(quote " inside)", R"(\")", R"(\\")", R"(a\\\"b)", "\"", "\"\"", R"(""")"},
    {"\xc3\x84\xc3\x96\xc3\x9c \xe2\x80\x93 \xe6\x97\xa5\xe6\x9c\xac",
     "\xf0\x9f\x8c\x8a beyond the BMP"},
    {"%APPDATA%", "a&b|c<d>e^f", "$(x)", "`y`", "'single'"},
};

std::vector<std::u16string> wide_row(const std::vector<std::string>& row) {
    std::vector<std::u16string> out;
    for (const auto& arg : row) {
        out.push_back(u16(arg));
    }
    return out;
}

TEST(CommandLine, CommandLineToArgvWReadsBackEveryArgument) {
    for (const auto& row : ROWS) {
        const auto line = windows_command_line(wide_row(row));
        SCOPED_TRACE(wintest::narrow(as_wide(line)));
        EXPECT_EQ(split_by_shell(line), row);
    }
}

TEST(CommandLine, EmptyArgumentsKeepTheirPlace) {
    const std::vector<std::string> row = {"", "between", "", ""};
    EXPECT_EQ(split_by_shell(windows_command_line(wide_row(row))), row);
}

TEST(CommandLine, AChildGetsExactlyTheArgumentsFromItsRuntimeAndTheShell) {
    for (const auto& row : ROWS) {
        const auto line = windows_command_line(wide_row(row));
        SCOPED_TRACE(wintest::narrow(as_wide(line)));
        wintest::Child child(L"args " + as_wide(line));
        const auto got = kit::Json::parse(child.read_all());
        EXPECT_EQ(child.wait(), 0U);
        EXPECT_EQ(got["runtime"].get<std::vector<std::string>>(), row);
        EXPECT_EQ(got["shell"].get<std::vector<std::string>>(), row);
    }
}

// The product's main is a plain main, whose argv Windows fills in the ANSI code page: a host
// named in another script must still reach it in UTF-8, whole.
TEST(CommandLine, AProgramWithAPlainMainReadsEveryArgumentInUtf8) {
    const std::vector<std::string> row = {
        "add",
        "b\xc3\xbc"
        "cher.test",  // Latin-1 would hold it
        "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84",  // Cyrillic
        "\xe6\x9d\xb1\xe4\xba\xac.test",                                      // CJK
        "\xf0\x9f\x94\x92 \"quoted\" \\",                                     // beyond the BMP
        "",
    };
    const auto line = windows_command_line(wide_row(row));
    wintest::Child child(as_wide(line), WIN_ARGV);
    const auto got = kit::Json::parse(child.read_all());
    EXPECT_EQ(child.wait(), 0U);
    EXPECT_EQ(got["read"].get<std::vector<std::string>>(), row);
    if (GetACP() != CP_UTF8) {
        // What the fix is for: the runtime's argv cannot hold these.
        EXPECT_NE(got["ansi"].get<std::vector<std::string>>(), row);
    }
}

// ---- console output ----------------------------------------------------------------------------

std::string hex(std::string_view bytes) {
    std::string out;
    char two[3];
    for (const unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// What schtasks says when it is refused, in the language of each code page's users.
struct Sample {
    unsigned page;
    const char* text;
};
const Sample SAMPLES[] = {
    {437, "ERROR: Access is denied. \xc3\x84\xc3\x96\xc3\x9c \xc3\xa9\xc3\xa8 \xc2\xa3"},
    {850,
     "FEHLER: Zugriff verweigert. F\xc3\xbcr M\xc3\xbcller \xc3\x84nderung gro\xc3\x9f "
     "\xc3\x98\xc3\xa5"},
    {866,
     "\xd0\x9e\xd0\xa8\xd0\x98\xd0\x91\xd0\x9a\xd0\x90: \xd0\x9e\xd1\x82\xd0\xba\xd0\xb0\xd0\xb7"
     "\xd0\xb0\xd0\xbd\xd0\xbe \xd0\xb2 \xd0\xb4\xd0\xbe\xd1\x81\xd1\x82\xd1\x83\xd0\xbf\xd0\xb5."},
    {932,
     "\xe3\x82\xa8\xe3\x83\xa9\xe3\x83\xbc: \xe3\x82\xa2\xe3\x82\xaf\xe3\x82\xbb\xe3\x82\xb9"
     "\xe3\x81\x8c\xe6\x8b\x92\xe5\x90\xa6\xe3\x81\x95\xe3\x82\x8c\xe3\x81\xbe\xe3\x81\x97\xe3"
     "\x81\x9f\xe3\x80\x82"},
};

TEST(Oem, AChildsConsoleOutputIsDecodedFromTheOemCodePage) {
    if (const char* expected = std::getenv("TIDEMARK_OEMCP")) {
        ASSERT_EQ(GetOEMCP(), std::stoul(expected)) << "Wine did not take the locale's code page";
    }
    const Sample* sample = nullptr;
    for (const auto& s : SAMPLES) {
        sample = s.page == GetOEMCP() ? &s : sample;
    }
    if (sample == nullptr) {
        GTEST_SKIP() << "no sample text for OEM code page " << GetOEMCP();
    }
    wintest::Child child(L"oem " + wintest::wide(hex(sample->text)));
    const std::string bytes = child.read_all();
    EXPECT_EQ(child.wait(), 0U);
    // The child really wrote something other than UTF-8: read as UTF-8 it would be garbled.
    EXPECT_NE(bytes, sample->text);
    EXPECT_EQ(kit::platform::oem_to_utf8(bytes), sample->text);
}

TEST(Oem, NothingGivesNothingAndAsciiStaysAsItIs) {
    EXPECT_EQ(kit::platform::oem_to_utf8(""), "");
    EXPECT_EQ(kit::platform::oem_to_utf8("SUCCESS: The scheduled task \"Norvane Tidemark\"\r\n"),
              "SUCCESS: The scheduled task \"Norvane Tidemark\"\r\n");
}

}  // namespace
