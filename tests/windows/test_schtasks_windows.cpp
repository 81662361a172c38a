// The weekly task's commands as Windows reads them: the exact schtasks argument vector, built for
// an executable path with blanks and letters beyond ASCII, quoted into one command line and read
// back by CommandLineToArgvW and by a real child's C runtime; the /TR command read back the same
// way, as the Task Scheduler starts it.

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/schedule/schtasks/schtasks.h"
#include "kit/base/json.h"
#include "kit/platform/process.h"
#include "tests/windows/support/win.h"

namespace {

using Args = std::vector<std::string>;

std::u16string u16(std::string_view utf8) {
    const std::wstring w = wintest::wide(utf8);
    return {w.begin(), w.end()};
}

std::wstring as_wide(const std::u16string& s) {
    return {s.begin(), s.end()};
}

Args utf8(const std::vector<std::u16string>& args) {
    Args out;
    for (const auto& arg : args) {
        out.push_back(wintest::narrow(as_wide(arg)));
    }
    return out;
}

// CommandLineToArgvW over a whole command line, the program's name included.
Args split(const std::u16string& line) {
    int n = 0;
    LPWSTR* parts = CommandLineToArgvW(as_wide(line).c_str(), &n);
    Args out;
    for (int i = 0; parts != nullptr && i < n; ++i) {
        out.push_back(wintest::narrow(parts[i]));
    }
    LocalFree(parts);
    return out;
}

// The arguments as a child started with them receives them, by both readings.
void expect_child_reads(const std::vector<std::u16string>& args, const Args& expected) {
    wintest::Child child(L"args " + as_wide(kit::platform::windows_command_line(args)));
    const auto got = kit::Json::parse(child.read_all());
    EXPECT_EQ(child.wait(), 0U);
    EXPECT_EQ(got["runtime"].get<Args>(), expected);
    EXPECT_EQ(got["shell"].get<Args>(), expected);
}

// Where an installer may put the program, and where a user may run it from.
const char* const EXES[] = {
    R"(C:\Program Files\Norvane Tools\tidemark.exe)",
    "C:\\Users\\J\xc3\xbcrgen M\xc3\xbcller\\Downloads\\tidemark (2).exe",
    "D:\\\xe5\xb7\xa5\xe5\x85\xb7\\\xf0\x9f\x8c\x8a tidemark.exe",
    R"(\\fileserver\tools share\tidemark.exe)",
};

TEST(Schtasks, CreateArgumentsReachTheSchedulerExactly) {
    for (const char* exe : EXES) {
        SCOPED_TRACE(exe);
        const auto args = tidemark::schtasks_create_args(u16(exe));
        const Args expected = {"/Create", "/F",
                               "/TN",     "Norvane Tidemark",
                               "/TR",     "\"" + std::string(exe) + "\" --check",
                               "/SC",     "WEEKLY",
                               "/D",      "MON",
                               "/ST",     "09:00"};
        ASSERT_EQ(utf8(args), expected);
        Args with_program = {"schtasks"};
        with_program.insert(with_program.end(), expected.begin(), expected.end());
        EXPECT_EQ(split(u"schtasks " + kit::platform::windows_command_line(args)), with_program);
        expect_child_reads(args, expected);
    }
}

TEST(Schtasks, TheDailyTaskHasTheSameNameAndCommand) {
    for (const char* exe : EXES) {
        SCOPED_TRACE(exe);
        const auto args = tidemark::schtasks_create_args(u16(exe), tidemark::Cadence::daily);
        const Args expected = {"/Create", "/F",
                               "/TN",     "Norvane Tidemark",
                               "/TR",     "\"" + std::string(exe) + "\" --check",
                               "/SC",     "DAILY",
                               "/ST",     "09:00"};
        ASSERT_EQ(utf8(args), expected);
        expect_child_reads(args, expected);
    }
}

TEST(Schtasks, TheTaskCommandStartsTheProgramWithCheck) {
    for (const char* exe : EXES) {
        SCOPED_TRACE(exe);
        // The Task Scheduler starts /TR as a command line: the program, then its arguments.
        EXPECT_EQ(split(tidemark::task_command(u16(exe))), (Args{exe, "--check"}));
    }
}

TEST(Schtasks, QueryDeleteAndTheCatchUpSettingKeepTheTaskNameWhole) {
    const std::vector<std::pair<std::vector<std::u16string>, Args>> rows = {
        {tidemark::schtasks_query_args(), {"/Query", "/TN", "Norvane Tidemark"}},
        {tidemark::schtasks_query_xml_args(), {"/Query", "/TN", "Norvane Tidemark", "/XML"}},
        {tidemark::schtasks_delete_args(), {"/Delete", "/F", "/TN", "Norvane Tidemark"}},
        {tidemark::start_when_available_args(),
         {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
          "$t = Get-ScheduledTask -TaskName 'Norvane Tidemark' -ErrorAction Stop; "
          "$t.Settings.StartWhenAvailable = $true; "
          "Set-ScheduledTask -InputObject $t | Out-Null"}},
    };
    for (const auto& [args, expected] : rows) {
        SCOPED_TRACE(expected.front());
        EXPECT_EQ(utf8(args), expected);
        expect_child_reads(args, expected);
    }
}

}  // namespace
