// The weekly task through stand-in schtasks, systemctl and powershell commands placed alone on
// PATH: they record every call and answer as each test tells them.

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/schedule/schedule.h"
#include "app/schedule/schedule_dialog.h"
#include "kit/platform/qt/process_qt.h"
#include "kit/theme/theme.h"
#include "kit/ui/ui.h"
#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using tidemark::Route;
using tidemark::Timeouts;
namespace fs = std::filesystem;

using Call = std::vector<std::string>;  // the tool's name, then its arguments

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// Stand-in commands, the only ones on PATH. A call's answer is looked up by its first argument
// that does not start with "-" ("/Query" gives "Query", "--user is-enabled" gives "is-enabled"),
// else the tool's default; unanswered calls exit 0 silently.
class StandIns {
  public:
    StandIns() : path_("PATH", (dir_ / "bin").c_str()) {
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "calls");
        for (const char* tool : {"schtasks", "systemctl", "powershell"}) {
            install(tool);
        }
    }

    struct Answer {
        int exit = 0;
        std::string out, err;
        bool hang = false;
    };
    // `key` empty: the tool's default answer.
    void answer(const std::string& tool, const std::string& key, const Answer& a) const {
        const auto base = tool + (key.empty() ? "" : "." + key);
        dir_.write("answers/" + base + ".exit", std::to_string(a.exit));
        dir_.write("answers/" + base + ".out", a.out);
        dir_.write("answers/" + base + ".err", a.err);
        if (a.hang) {
            dir_.write("answers/" + base + ".hang", "");
        } else {
            fs::remove(dir_ / ("answers/" + base + ".hang"));
        }
    }
    void remove(const std::string& tool) const { fs::remove(dir_ / "bin" / tool); }

    std::vector<Call> calls() const {
        std::map<int, Call> by_number;
        for (const auto& entry : fs::directory_iterator(dir_ / "calls")) {
            const auto bytes = test::read_file(entry.path());
            Call call;
            std::string item;
            for (const char c : bytes) {
                if (c == '\0') {
                    call.push_back(item);
                    item.clear();
                } else {
                    item += c;
                }
            }
            by_number[std::stoi(entry.path().filename().string())] = call;
        }
        std::vector<Call> out;
        for (auto& [n, call] : by_number) {
            out.push_back(std::move(call));
        }
        return out;
    }
    void forget_calls() const {
        fs::remove_all(dir_ / "calls");
        fs::create_directories(dir_ / "calls");
    }
    const test::TempDir& dir() const { return dir_; }

  private:
    void install(const std::string& tool) const {
        const auto d = dir_.path().string();
        const auto script =
            "#!/bin/sh\n"
            "PATH=/usr/bin:/bin\n"
            "d='" +
            d + "'; t='" + tool +
            "'\n"
            "key=''\n"
            "for a in \"$@\"; do case \"$a\" in -*) ;; *) key=\"${a#/}\"; break;; esac; done\n"
            "n=$(($(cat \"$d/count\" 2>/dev/null || echo 0) + 1)); echo \"$n\" > \"$d/count\"\n"
            "{ printf '%s\\0' \"$t\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > "
            "\"$d/calls/$n\"\n"
            "a=\"$d/answers/$t.$key\"; [ -e \"$a.exit\" ] || a=\"$d/answers/$t\"\n"
            "[ -e \"$a.hang\" ] && exec sleep 60\n"
            "[ -e \"$a.out\" ] && cat \"$a.out\"\n"
            "[ -e \"$a.err\" ] && cat \"$a.err\" >&2\n"
            "exit $(cat \"$a.exit\" 2>/dev/null || echo 0)\n";
        const auto file = dir_.write("bin/" + tool, script);
        fs::permissions(file, fs::perms::owner_all);
    }

    test::TempDir dir_;
    test::EnvGuard path_;
};

Call schtasks(std::initializer_list<std::string> args) {
    Call call{"schtasks"};
    call.insert(call.end(), args);
    return call;
}
Call systemctl(std::initializer_list<std::string> args) {
    Call call{"systemctl", "--user"};
    call.insert(call.end(), args);
    return call;
}

// Paths as awkward as each scheduler can start: blanks and quotes for Windows; blanks, %, $ and
// non-ASCII letters for systemd, which refuses quotes and backslashes in an executable's path.
const std::string AWKWARD = R"(C:\Program Files\Tide "mark" 100% $HOME\tidemark.exe)";
const std::string AWKWARD_UNIX = "/opt/My Apps/Tide 100% $HOME ÄÖÜ/tidemark";

// ---- Windows: schtasks ---------------------------------------------------------------------

TEST(Schtasks, EachOperationHandsItsItemsOverAsSingleArguments) {
    StandIns fake;
    const Timeouts t;
    EXPECT_TRUE(tidemark::task_exists(t, Route::schtasks));
    const auto made = tidemark::install_task(q(AWKWARD), t, Route::schtasks);
    EXPECT_TRUE(made.ok);
    EXPECT_EQ(made.message.toStdString(), tidemark::SCHEDULED_TEXT);
    EXPECT_TRUE(tidemark::remove_task(t, Route::schtasks));

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], schtasks({"/Query", "/TN", "Norvane Tidemark"}));
    EXPECT_EQ(calls[1], schtasks({"/Create", "/F", "/TN", "Norvane Tidemark", "/TR",
                                  "\"" + AWKWARD + "\" --check", "/SC", "WEEKLY", "/D", "MON",
                                  "/ST", "09:00"}));
    // Making up a missed run: switched on after the creation, in a hidden PowerShell.
    ASSERT_GE(calls[2].size(), 7u);
    EXPECT_EQ(calls[2][0], "powershell");
    EXPECT_EQ(Call(calls[2].begin() + 1, calls[2].begin() + 6),
              (Call{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
    EXPECT_NE(calls[2][6].find("StartWhenAvailable = $true"), std::string::npos);
    EXPECT_NE(calls[2][6].find("'Norvane Tidemark'"), std::string::npos);
    EXPECT_EQ(calls[3], schtasks({"/Delete", "/F", "/TN", "Norvane Tidemark"}));
}

TEST(Schtasks, ExitStatusDecidesAndARefusalUsesTheSchedulersOwnWords) {
    struct Row {
        const char* label;
        StandIns::Answer answer;
        bool exists, created;
        std::string message;
        bool removed;
    } rows[] = {
        {"success", {0, "SUCCESS: done.\r\n", ""}, true, true, tidemark::SCHEDULED_TEXT, true},
        {"error output first",
         {1, "some output", "  ERROR: Access is denied.\r\n"},
         false,
         false,
         "ERROR: Access is denied.",
         false},
        {"then standard output",
         {1, "\r\nINFO: no such task\r\n", " \n"},
         false,
         false,
         "INFO: no such task",
         false},
        {"then the fixed text", {1, "", ""}, false, false, tidemark::REFUSED_TEXT, false},
        {"any other status", {-1 & 255, "", "boom"}, false, false, "boom", false},
        {"localized words",
         {1, "", "FEHLER: Zugriff verweigert – ÄÖÜ\n"},
         false,
         false,
         "FEHLER: Zugriff verweigert – ÄÖÜ",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        StandIns fake;
        fake.answer("schtasks", "", row.answer);
        EXPECT_EQ(tidemark::task_exists({}, Route::schtasks), row.exists);
        const auto made = tidemark::install_task(q("/opt/tidemark"), {}, Route::schtasks);
        EXPECT_EQ(made.ok, row.created);
        EXPECT_EQ(made.message.toStdString(), row.message);
        // The removal's answer only says whether it ran.
        EXPECT_TRUE(tidemark::remove_task({}, Route::schtasks));
        int powershell = 0;
        for (const auto& call : fake.calls()) {
            powershell += call[0] == "powershell";
        }
        EXPECT_EQ(powershell, row.created ? 1 : 0);
    }
}

// Off is "Removed." only when schtasks deleted the task, or says afterwards that there is none;
// a refusal while the task is still there is shown in schtasks's own words.
TEST(Schtasks, TurningOffReadsTheDeletionsExitStatus) {
    const Timeouts quick{.query = 300ms, .remove = 300ms};
    const std::string denied = "ERROR: Access is denied.\r\n";
    const struct {
        const char* label;
        StandIns::Answer remove, query;
        bool ok;
        std::string message;
    } rows[] = {
        {"deleted", {0, "SUCCESS: deleted.\r\n", ""}, {0, "", ""}, true, tidemark::REMOVED_TEXT},
        {"refused, the task still there",
         {1, "", denied},
         {0, "", ""},
         false,
         "ERROR: Access is denied."},
        {"refused in no words", {1, "", ""}, {0, "", ""}, false, tidemark::REFUSED_TEXT},
        {"refused, and no task is left",
         {1, "", denied},
         {1, "", "ERROR: no task\r\n"},
         true,
         tidemark::REMOVED_TEXT},
        {"refused, and the question hangs",
         {1, "", denied},
         {0, "", "", true},
         false,
         "ERROR: Access is denied."},
        {"the deletion hangs",
         {0, "", "", true},
         {1, "", ""},
         false,
         "schtasks did not finish within 0.3 seconds."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        StandIns fake;
        fake.answer("schtasks", "Delete", row.remove);
        fake.answer("schtasks", "Query", row.query);
        const auto off =
            tidemark::install_schedule(q(AWKWARD), tidemark::Cadence::off, quick, Route::schtasks);
        EXPECT_EQ(off.ok, row.ok);
        EXPECT_EQ(off.message.toStdString(), row.message);
    }
}

TEST(Schtasks, TheCatchUpSwitchNeverChangesTheOutcome) {
    for (const auto& answer :
         {StandIns::Answer{1, "", "Access denied"}, StandIns::Answer{0, "", "", true}}) {
        StandIns fake;
        fake.answer("powershell", "", answer);
        Timeouts t;
        t.settings = 300ms;
        const auto made = tidemark::install_task(q("/opt/tidemark"), t, Route::schtasks);
        EXPECT_TRUE(made.ok);
        EXPECT_EQ(made.message.toStdString(), tidemark::SCHEDULED_TEXT);
    }
    StandIns fake;
    fake.remove("powershell");
    EXPECT_TRUE(tidemark::install_task(q("/opt/tidemark"), {}, Route::schtasks).ok);
}

// After a creation that succeeded, a PowerShell that never answers holds Turn on a few seconds at
// most (its own time-out once was 20 seconds on top of the creation's).
TEST(Schtasks, TheCatchUpSwitchIsGivenAFewSecondsAtMost) {
    StandIns fake;
    fake.answer("powershell", "", {0, "", "", true});
    const auto start = std::chrono::steady_clock::now();
    const auto made = tidemark::install_task(q("/opt/tidemark"), {}, Route::schtasks);
    EXPECT_TRUE(made.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(Schtasks, ACommandThatCannotStartOrHangsCountsAsFailed) {
    Timeouts quick;
    quick.query = quick.create = quick.remove = 300ms;
    {
        StandIns fake;
        fake.remove("schtasks");
        EXPECT_FALSE(tidemark::task_exists(quick, Route::schtasks));
        const auto made = tidemark::install_task(q("/opt/tidemark"), quick, Route::schtasks);
        EXPECT_FALSE(made.ok);
        EXPECT_TRUE(made.message.startsWith("Could not start schtasks: "))
            << made.message.toStdString();
        EXPECT_FALSE(tidemark::remove_task(quick, Route::schtasks));
    }
    {
        StandIns fake;
        fake.answer("schtasks", "", {0, "", "", true});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(tidemark::task_exists(quick, Route::schtasks));
        const auto made = tidemark::install_task(q("/opt/tidemark"), quick, Route::schtasks);
        EXPECT_FALSE(made.ok);
        EXPECT_EQ(made.message.toStdString(), "schtasks did not finish within 0.3 seconds.");
        EXPECT_FALSE(tidemark::remove_task(quick, Route::schtasks));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST(Schtasks, AFloodOfOutputIsReadWhileWaiting) {
    StandIns fake;
    const std::string flood(1 << 20, 'x');
    fake.answer("schtasks", "", {1, flood, "E" + flood});
    const auto made = tidemark::install_task(q("/opt/tidemark"), {}, Route::schtasks);
    EXPECT_FALSE(made.ok);
    EXPECT_EQ(made.message.size(), static_cast<qsizetype>(flood.size() + 1));
}

// The daily task: the same name and command, "/SC DAILY /ST 09:00"; which task is on comes from
// its definition, whatever the language of Windows.
TEST(Schtasks, TheDailyTaskKeepsNameAndCommandAndIsToldFromTheWeeklyOne) {
    using tidemark::Cadence;
    StandIns fake;
    const Timeouts t;
    const auto made = tidemark::install_schedule(q(AWKWARD), Cadence::daily, t, Route::schtasks);
    EXPECT_TRUE(made.ok);
    EXPECT_EQ(made.message.toStdString(), tidemark::SCHEDULED_DAILY_TEXT);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], schtasks({"/Create", "/F", "/TN", "Norvane Tidemark", "/TR",
                                  "\"" + AWKWARD + "\" --check", "/SC", "DAILY", "/ST", "09:00"}));
    EXPECT_EQ(calls[1][0], "powershell") << "it catches up too";

    const std::string weekly =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\">\r\n"
        "<Triggers><CalendarTrigger><StartBoundary>2025-03-03T09:00:00</StartBoundary>"
        "<ScheduleByWeek><DaysOfWeek><Monday /></DaysOfWeek><WeeksInterval>1</WeeksInterval>"
        "</ScheduleByWeek></CalendarTrigger></Triggers></Task>\r\n";
    const std::string daily =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<Task version=\"1.2\">\r\n"
        "<Triggers><CalendarTrigger><StartBoundary>2025-03-03T09:00:00</StartBoundary>"
        "<ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay>"
        "</CalendarTrigger></Triggers></Task>\r\n";
    std::string daily_utf16 = "\xff\xfe";
    for (const char c : daily) {
        daily_utf16 += c;
        daily_utf16 += '\0';
    }
    const struct {
        const char* label;
        StandIns::Answer answer;
        Cadence on;
    } rows[] = {
        {"weekly", {0, weekly, ""}, Cadence::weekly},
        {"daily", {0, daily, ""}, Cadence::daily},
        {"daily, in UTF-16", {0, daily_utf16, ""}, Cadence::daily},
        {"an answer without a trigger: unknown, never weekly", {0, "", ""}, Cadence::unknown},
        {"words in place of a definition",
         {0, "INFO: this command is not supported.\r\n", ""},
         Cadence::unknown},
        {"no task", {1, "", "ERROR: The system cannot find the file specified.\r\n"}, Cadence::off},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        fake.answer("schtasks", "Query", row.answer);
        fake.forget_calls();
        EXPECT_EQ(tidemark::task_cadence(t, Route::schtasks), row.on);
        EXPECT_EQ(fake.calls(),
                  std::vector<Call>{schtasks({"/Query", "/TN", "Norvane Tidemark", "/XML"})});
    }

    // Off removes the task.
    fake.forget_calls();
    const auto off = tidemark::install_schedule(q(AWKWARD), Cadence::off, t, Route::schtasks);
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.message.toStdString(), tidemark::REMOVED_TEXT);
    EXPECT_EQ(fake.calls(),
              std::vector<Call>{schtasks({"/Delete", "/F", "/TN", "Norvane Tidemark"})});
}

// The reading half of CommandLineToArgvW, for the arguments after the program's name.
std::vector<std::string> split_like_windows(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i >= line.size()) {
            return args;
        }
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(n, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else if ((c == ' ' || c == '\t') && !quoted) {
                break;
            } else {
                arg += c;
                ++i;
            }
        }
        args.push_back(arg);
    }
}

TEST(Schtasks, TheCommandLineSplitsBackIntoTheSameItems) {
    const std::string exe = R"(C:\Program Files\Norvane Tools\tidemark.exe)";
    // The form the Task Scheduler's documentation gives for a path with blanks.
    EXPECT_EQ(
        kit::platform::windows_command_line(
            {"/TN", "Norvane Tidemark", "/TR", tidemark::detail::task_command(q(exe))})
            .toStdString(),
        R"(/TN "Norvane Tidemark" /TR "\"C:\Program Files\Norvane Tools\tidemark.exe\" --check")");
    const std::vector<std::vector<std::string>> rows = {
        {"/Create", "/F", "/TN", "Norvane Tidemark", "/TR", "\"" + exe + "\" --check"},
        {"", "plain", "two words", "tab\there"},
        {R"(C:\ends in a backslash\)", R"(C:\no\blank\)", R"(\\server\share\x y\)"},
        {R"(quote " inside)", R"(\")", R"(\\")", R"(a\\\"b)", "\"", "\"\""},
        {"ÄÖÜ – 日本", "line\nbreak"},
    };
    for (const auto& args : rows) {
        QStringList list;
        for (const auto& a : args) {
            list << q(a);
        }
        const auto line = kit::platform::windows_command_line(list).toStdString();
        SCOPED_TRACE(line);
        EXPECT_EQ(split_like_windows(line), args);
    }
}

// ---- Linux: a systemd user timer -------------------------------------------------------------

class Systemd : public ::testing::Test {
  protected:
    StandIns fake;
    test::EnvGuard config{"XDG_CONFIG_HOME", (fake.dir() / "config").c_str()};
    fs::path units = fake.dir() / "config" / "systemd" / "user";
    fs::path service = units / tidemark::SERVICE_UNIT;
    fs::path timer = units / tidemark::TIMER_UNIT;
};

TEST_F(Systemd, TurningOnWritesBothUnitsAndEnablesTheTimer) {
    const auto made = tidemark::install_task(q(AWKWARD_UNIX), {}, Route::systemd);
    EXPECT_TRUE(made.ok);
    EXPECT_EQ(made.message.toStdString(), tidemark::SCHEDULED_TEXT);
    EXPECT_EQ(tidemark::detail::unit_dir().toStdString(), units.string());

    const auto service_text = test::read_file(service);
    EXPECT_NE(
        service_text.find(R"(ExecStart="/opt/My Apps/Tide 100%% $HOME ÄÖÜ/tidemark" --check)"),
        std::string::npos)
        << service_text;
    const auto timer_text = test::read_file(timer);
    EXPECT_NE(timer_text.find("\nOnCalendar=Mon *-*-* 09:00:00\n"), std::string::npos);
    EXPECT_NE(timer_text.find("\nPersistent=true\n"), std::string::npos);
    EXPECT_NE(timer_text.find("\nWantedBy=timers.target\n"), std::string::npos);

    EXPECT_TRUE(tidemark::task_exists({}, Route::systemd));
    EXPECT_EQ(fake.calls(),
              (std::vector<Call>{systemctl({"daemon-reload"}),
                                 systemctl({"enable", "--now", "norvane-tidemark.timer"}),
                                 systemctl({"is-enabled", "norvane-tidemark.timer"})}));

    // Turning on again replaces the units.
    EXPECT_TRUE(tidemark::install_task(q("/usr/bin/tidemark"), {}, Route::systemd).ok);
    EXPECT_NE(test::read_file(service).find("ExecStart=\"/usr/bin/tidemark\" --check\n"),
              std::string::npos);
}

// A pass of the timer reads the list the user chose, spelled as systemd reads it; a folder it
// cannot spell makes no unit rather than one that checks another list.
TEST_F(Systemd, AChosenDataFolderIsGivenToTheTimersPass) {
    {
        test::EnvGuard data("TIDEMARK_DATA", "/srv/My Data 100%");
        ASSERT_TRUE(tidemark::install_task(q("/usr/bin/tidemark"), {}, Route::systemd).ok);
        EXPECT_NE(test::read_file(service).find(
                      "ExecStart=\"/usr/bin/tidemark\" --data \"/srv/My Data 100%%\" --check\n"),
                  std::string::npos)
            << test::read_file(service);
    }
    test::EnvGuard data("TIDEMARK_DATA", "/srv/it's");
    const auto made = tidemark::install_task(q("/usr/bin/tidemark"), {}, Route::systemd);
    EXPECT_FALSE(made.ok);
    EXPECT_EQ(made.message.toStdString(), "systemd cannot be given the data folder /srv/it's");
}

// Whoever could rewrite a unit would run code as this user at the next timer: whatever the umask,
// the folders made for the units are 0700 and the units 0600, replaced ones included; a folder
// that was there keeps its mode.
TEST_F(Systemd, UnitsAndTheirFoldersAreTheUsersAloneWhateverTheUmask) {
    fs::create_directories(fake.dir() / "config");
    fs::permissions(fake.dir() / "config", fs::perms(0755));
    const mode_t old_mask = umask(0);
    const bool made = tidemark::install_task(q("/usr/bin/tidemark"), {}, Route::systemd).ok;
    fs::permissions(service, fs::perms(0666));
    const bool again = tidemark::install_task(q("/usr/bin/tidemark"), {}, Route::systemd).ok;
    umask(old_mask);
    EXPECT_TRUE(made);
    EXPECT_TRUE(again);
    EXPECT_EQ(fs::status(fake.dir() / "config").permissions(), fs::perms(0755));
    for (const auto& folder : {units.parent_path(), units}) {
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700)) << folder;
    }
    for (const auto& unit : {service, timer}) {
        EXPECT_EQ(fs::status(unit).permissions(), fs::perms(0600)) << unit;
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(units)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{tidemark::SERVICE_UNIT, tidemark::TIMER_UNIT}));
}

TEST_F(Systemd, TurningOffDisablesTheTimerAndDeletesBothUnits) {
    ASSERT_TRUE(tidemark::install_task(q("/usr/bin/tidemark"), {}, Route::systemd).ok);
    fake.forget_calls();
    fake.answer("systemctl", "disable",
                {1, "", "Unit file norvane-tidemark.timer does not exist."});
    EXPECT_TRUE(tidemark::remove_task({}, Route::systemd));
    EXPECT_FALSE(fs::exists(service));
    EXPECT_FALSE(fs::exists(timer));
    EXPECT_EQ(fake.calls(),
              (std::vector<Call>{systemctl({"disable", "--now", "norvane-tidemark.timer"}),
                                 systemctl({"daemon-reload"})}));

    // The query is the timer's enabled state.
    fake.answer("systemctl", "is-enabled", {1, "disabled\n", ""});
    EXPECT_FALSE(tidemark::task_exists({}, Route::systemd));
}

TEST_F(Systemd, ARefusedCreationLeavesNothingHalfMade) {
    struct Row {
        const char* label;
        std::string key;
        StandIns::Answer answer;
        std::string message;
    } rows[] = {
        // No user session bus (no desktop login), in the words of systemd 252 and of later ones.
        {"no session bus",
         "enable",
         {1, "", "Failed to connect to bus: No medium found\n"},
         tidemark::NO_SESSION_BUS_TEXT},
        {"no session bus, later words",
         "daemon-reload",
         {1, "",
          "Failed to connect to user scope bus via local transport: $DBUS_SESSION_BUS_ADDRESS "
          "and $XDG_RUNTIME_DIR not defined\n"},
         tidemark::NO_SESSION_BUS_TEXT},
        {"other words kept", "enable", {1, "", " Access denied\n"}, "Access denied"},
        {"reload refused without words",
         "daemon-reload",
         {1, "", ""},
         "systemctl --user daemon-reload failed with exit status 1 and gave no reason."},
        {"enable refused without words",
         "enable",
         {4, "\n", ""},
         "systemctl --user enable --now norvane-tidemark.timer failed with exit status 4 and gave "
         "no reason."},
        {"hangs", "enable", {0, "", "", true}, "systemctl did not finish within 0.3 seconds."},
    };
    Timeouts quick;
    quick.create = 300ms;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        StandIns own;
        own.answer("systemctl", row.key, row.answer);
        const auto made = tidemark::install_task(q("/usr/bin/tidemark"), quick, Route::systemd);
        EXPECT_FALSE(made.ok);
        EXPECT_EQ(made.message.toStdString(), row.message);
        EXPECT_FALSE(fs::exists(service));
        EXPECT_FALSE(fs::exists(timer));
    }
    fake.remove("systemctl");
    const auto made = tidemark::install_task(q("/usr/bin/tidemark"), quick, Route::systemd);
    EXPECT_TRUE(made.message.startsWith("Could not start systemctl: "))
        << made.message.toStdString();
    EXPECT_FALSE(tidemark::task_exists(quick, Route::systemd));
    EXPECT_FALSE(tidemark::remove_task(quick, Route::systemd));
}

TEST_F(Systemd, APathThatNoUnitCanHoldIsRefusedBeforeAnythingIsWritten) {
    for (const std::string& path :
         {std::string("/opt/line\nbreak/tidemark"), std::string("relative/tidemark"),
          std::string("/opt/a\"b/tidemark"), std::string("/opt/it's/tidemark"),
          std::string("/opt/back\\slash/tidemark")}) {
        const auto made = tidemark::install_task(q(path), {}, Route::systemd);
        EXPECT_FALSE(made.ok);
        EXPECT_TRUE(made.message.contains(q(path)));
    }
    EXPECT_FALSE(fs::exists(units));
    EXPECT_TRUE(fake.calls().empty());
}

// systemd's own tools judge the units Turn on writes; skipped where systemd is not installed.
TEST_F(Systemd, TheUnitsPassSystemdAnalyzeAndFallOnMondaysAtNine) {
    const auto analyze = QStringLiteral("/usr/bin/systemd-analyze");
    if (!QFileInfo(analyze).isExecutable()) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    const auto exe = fake.dir().write("My Apps/Tide 100% $x ÄÖÜ/tidemark", "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    ASSERT_TRUE(tidemark::install_task(q(exe.string()), {}, Route::systemd).ok);

    QProcess verify;
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, {"verify", q(service.string()), q(timer.string())});
    ASSERT_TRUE(verify.waitForFinished(30000));
    const auto said = verify.readAll().toStdString();
    EXPECT_EQ(verify.exitCode(), 0) << said;
    EXPECT_EQ(said.find("norvane-tidemark"), std::string::npos) << said;

    // The schedule as written in the timer, read back by systemd.
    const auto timer_text = test::read_file(timer);
    const auto at = timer_text.find("OnCalendar=");
    ASSERT_NE(at, std::string::npos);
    const auto on_calendar = timer_text.substr(at + 11, timer_text.find('\n', at) - at - 11);
    QProcess calendar;
    calendar.start(analyze, {"calendar", "--iterations=3", q(on_calendar)});
    ASSERT_TRUE(calendar.waitForFinished(30000));
    const auto next = calendar.readAllStandardOutput().toStdString();
    EXPECT_EQ(calendar.exitCode(), 0) << next;
    const std::regex elapse(R"((?:Next elapse|Iter\. #\d): (\w+) \d{4}-\d\d-\d\d (\S+))");
    int elapses = 0;
    for (std::sregex_iterator it(next.begin(), next.end(), elapse), end; it != end; ++it) {
        ++elapses;
        EXPECT_EQ((*it)[1], "Mon") << next;
        EXPECT_EQ((*it)[2], "09:00:00") << next;
    }
    EXPECT_EQ(elapses, 3) << next;
}

TEST_F(Systemd, TheDailyTimerFallsOnEveryDayAtNineAndIsToldFromTheWeeklyOne) {
    using tidemark::Cadence;
    const auto made =
        tidemark::install_schedule(q("/usr/bin/tidemark"), Cadence::daily, {}, Route::systemd);
    EXPECT_TRUE(made.ok);
    EXPECT_EQ(made.message.toStdString(), tidemark::SCHEDULED_DAILY_TEXT);
    const auto timer_text = test::read_file(timer);
    EXPECT_NE(timer_text.find("\nOnCalendar=*-*-* 09:00:00\n"), std::string::npos) << timer_text;
    EXPECT_NE(timer_text.find("\nPersistent=true\n"), std::string::npos);
    EXPECT_NE(test::read_file(service).find("Description=Norvane Tidemark daily check\n"),
              std::string::npos);
    EXPECT_EQ(tidemark::task_cadence({}, Route::systemd), Cadence::daily);

    ASSERT_TRUE(tidemark::install_task(q("/usr/bin/tidemark"), {}, Route::systemd).ok);
    EXPECT_NE(test::read_file(timer).find("\nOnCalendar=Mon *-*-* 09:00:00\n"), std::string::npos);
    EXPECT_EQ(tidemark::task_cadence({}, Route::systemd), Cadence::weekly);

    fake.answer("systemctl", "is-enabled", {1, "disabled\n", ""});
    EXPECT_EQ(tidemark::task_cadence({}, Route::systemd), Cadence::off);
    fake.forget_calls();
    EXPECT_TRUE(
        tidemark::install_schedule(q("/usr/bin/tidemark"), Cadence::off, {}, Route::systemd).ok);
    EXPECT_FALSE(fs::exists(timer));
}

// systemd reads the daily timer's calendar as every day at 09:00.
TEST_F(Systemd, TheDailyCalendarIsEveryDayAtNineBySystemdsOwnReading) {
    const auto analyze = QStringLiteral("/usr/bin/systemd-analyze");
    if (!QFileInfo(analyze).isExecutable()) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    const auto text = tidemark::detail::timer_text(tidemark::Cadence::daily).toStdString();
    const auto at = text.find("OnCalendar=");
    ASSERT_NE(at, std::string::npos);
    const auto on_calendar = text.substr(at + 11, text.find('\n', at) - at - 11);
    QProcess calendar;
    calendar.start(analyze, {"calendar", "--iterations=8", q(on_calendar)});
    ASSERT_TRUE(calendar.waitForFinished(30000));
    const auto next = calendar.readAllStandardOutput().toStdString();
    EXPECT_EQ(calendar.exitCode(), 0) << next;
    EXPECT_NE(next.find("Normalized form: *-*-* 09:00:00"), std::string::npos) << next;
    const std::regex elapse(R"((?:Next elapse|Iter\. #\d): (\w+) (\d{4}-\d\d-\d\d) (\S+))");
    std::vector<std::string> days;
    std::set<std::string> weekdays;
    for (std::sregex_iterator it(next.begin(), next.end(), elapse), end; it != end; ++it) {
        weekdays.insert((*it)[1]);
        days.push_back((*it)[2]);
        EXPECT_EQ((*it)[3], "09:00:00") << next;
    }
    ASSERT_EQ(days.size(), 8u) << next;
    EXPECT_EQ(weekdays.size(), 7u) << "every day of the week: " << next;
    for (std::size_t i = 1; i < days.size(); ++i) {
        EXPECT_LT(days[i - 1], days[i]) << "one a day";
    }
}

// ---- the program's own path ------------------------------------------------------------------

// The console twin schedules the windowed program, so the weekly check opens no console.
TEST(OwnExecutable, TheConsoleTwinSchedulesTheWindowedProgramBesideIt) {
    const test::TempDir dir;
    const auto at = [&](const char* name) { return q((dir.path() / name).string()); };
    dir.write("tidemark.com", "");
    dir.write("tidemark.exe", "");
    dir.write("lonely.COM", "");
    EXPECT_EQ(tidemark::detail::windowed_program(at("tidemark.com")), at("tidemark.exe"));
    EXPECT_EQ(tidemark::detail::windowed_program(at("lonely.COM")), at("lonely.COM"));
    EXPECT_EQ(tidemark::detail::windowed_program(at("tidemark.exe")), at("tidemark.exe"));
}

TEST(OwnExecutable, ComesFromTheRunningProgramNotTheWorkingDirectory) {
    const test::TempDir elsewhere;
    const auto before = fs::current_path();
    fs::current_path(elsewhere.path());
    const auto path = tidemark::own_executable();
    fs::current_path(before);
    EXPECT_EQ(path, QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    EXPECT_TRUE(QFileInfo(path).isAbsolute());
}

// ---- the dialog and the badge ---------------------------------------------------------------

namespace theme = kit::theme;
namespace ui = kit::ui;

class Dialog : public Systemd {
  protected:
    Dialog() {
        fake.answer("systemctl", "is-enabled", {1, "disabled\n", ""});
        scheduler.route = Route::systemd;
        scheduler.alert = [this](const std::string& title, const std::string& body) {
            alerts.emplace_back(title, body);
            if (during_alert) {
                during_alert();
            }
        };
        app.root->show();
    }
    ~Dialog() override { close_dialog(); }

    QDialog* open() {
        dialog = tidemark::schedule_dialog(app, scheduler);
        QCoreApplication::processEvents();
        settle();
        return dialog;
    }
    // Until the scheduler jobs the dialog or the badge started have answered on the window
    // thread.
    void settle() {
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (app.busy() > 0 && std::chrono::steady_clock::now() < give_up) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(app.busy(), 0) << "a scheduler job never ended";
        QCoreApplication::processEvents();  // its answer, posted before the job counted itself out
    }
    // A press of one of the dialog's buttons, and what it started run to its end.
    void press(const char* name) {
        QTest::mouseClick(find(name), Qt::LeftButton);
        settle();
    }
    // Closes the dialog as the user would and lets Qt destroy it.
    void close_dialog() {
        if (dialog) {
            dialog->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <class T = QWidget>
    T* find(const char* name) const {
        auto* w = dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QLabel* state() const { return find<QLabel>("state"); }
    QLabel* message() const { return find<QLabel>("message"); }
    QList<QLabel*> badges() const { return app.head_right->findChildren<QLabel*>(); }
    int queries() const {
        int n = 0;
        for (const auto& call : fake.calls()) {
            n += call.size() > 2 && call[2] == "is-enabled";
        }
        return n;
    }

    ui::App app{"Tidemark", "Certificates and domains, before they lapse."};
    tidemark::Scheduler scheduler;
    std::vector<std::pair<std::string, std::string>> alerts;
    std::function<void()> during_alert;
    QPointer<QDialog> dialog;
};

QColor ink(const QWidget* w) {
    return ui::ink_of(w);
}
QColor c(std::string_view hex) {
    return ui::colour(hex);
}
// Space between the bottom of `above` and the top of `below`, in the dialog's coordinates.
int gap(const QWidget* above, const QWidget* below) {
    const auto* top = above->window();
    return below->mapTo(top, QPoint(0, 0)).y() - above->mapTo(top, QPoint(0, above->height())).y();
}
int hgap(const QWidget* left, const QWidget* right) {
    return right->x() - (left->x() + left->width());
}

TEST_F(Dialog, IsAModalWindowOwnedByTheMainWindowWithItsLinesAndButtonsInPlace) {
    auto* d = open();
    EXPECT_EQ(d->windowTitle(), "Background checks");
    EXPECT_TRUE(d->isWindow());
    EXPECT_EQ(d->parentWidget(), app.root);
    EXPECT_EQ(d->windowModality(), Qt::WindowModal);
    EXPECT_EQ(QApplication::activeModalWidget(), d);
    EXPECT_EQ(d->palette().color(QPalette::Window), c(theme::GROUND));

    auto labels = d->findChildren<QLabel*>();
    auto* heading = *std::find_if(labels.begin(), labels.end(), [](QLabel* l) {
        return l->text() == "Check quietly in the background";
    });
    EXPECT_TRUE(heading->font().bold());
    EXPECT_EQ(heading->font().pointSize(), 11);
    EXPECT_EQ(ink(heading), c(theme::INK));

    auto* body = find<QLabel>("body");
    const QStringList lines = body->text().split('\n');
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "Tidemark can install a systemd user timer that runs a check every");
    EXPECT_EQ(lines[1],
              "Monday morning and shows a notification only if something crossed a line.");
    EXPECT_EQ(lines[2], "If the machine was off, it catches up on the next start.");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "No server is involved. Nothing about your assets leaves this computer.");
    EXPECT_EQ(ink(body), c(theme::INK_2));
    EXPECT_EQ(body->wordWrap(), false);

    EXPECT_EQ(state()->text(), "Not scheduled.");
    EXPECT_EQ(ink(state()), c(theme::INK_3));
    EXPECT_EQ(message()->text(), "");
    EXPECT_EQ(ink(message()), c(theme::INK_2));

    auto* on = find<ui::FlatButton>("turn_on");
    auto* off = find<ui::FlatButton>("turn_off");
    auto* test = find<ui::FlatButton>("test");
    auto* close = find<ui::FlatButton>("close");
    EXPECT_EQ(on->text(), "Turn on");
    EXPECT_EQ(off->text(), "Turn off");
    EXPECT_EQ(test->text(), "Test a notification");
    EXPECT_EQ(close->text(), "Close");
    EXPECT_EQ(on->look().face, c(theme::BLUE));
    for (auto* b : {off, test, close}) {
        EXPECT_EQ(b->look().face, c(theme::CARD));
    }

    // Padding: 24 at the sides and 20 above and below the content; the spaces between its rows.
    EXPECT_EQ(heading->mapTo(d, QPoint(0, 0)), QPoint(24, 20));
    EXPECT_EQ(gap(heading, body), 6);
    EXPECT_EQ(gap(body, state()), 12);
    // The choice of check sits between the state line and the message line, 8 pixels from each.
    EXPECT_EQ(gap(state(), find("choices")), 8);
    EXPECT_EQ(gap(find("choices"), message()), 8);
    EXPECT_EQ(gap(message(), on), 14);
    EXPECT_EQ(d->height() - on->mapTo(d, QPoint(0, on->height())).y(), 20);
    EXPECT_EQ(d->width() - body->mapTo(d, QPoint(body->width(), 0)).x(), 24);
    for (const QWidget* w :
         std::initializer_list<const QWidget*>{body, state(), find("choices"), message(), on}) {
        EXPECT_EQ(w->mapTo(d, QPoint(0, 0)).x(), 24);
    }
    EXPECT_EQ(hgap(on, off), 8);
    EXPECT_EQ(hgap(off, test), 8);
    EXPECT_EQ(hgap(test, close), 8);
    EXPECT_EQ(close->parentWidget()->width() - (close->x() + close->width()), 8);
}

// The explanation names what the route installs; the Windows words stay exactly.
TEST_F(Dialog, NamesTheSchedulerItDrives) {
    const std::string rest =
        "\nMonday morning and shows a notification only if something crossed a line."
        "\nIf the machine was off, it catches up on the next start."
        "\n"
        "\nNo server is involved. Nothing about your assets leaves this computer.";
    const std::pair<Route, std::string> rows[] = {
        {Route::schtasks, "Tidemark can install a Windows scheduled task that runs a check every"},
        {Route::systemd, "Tidemark can install a systemd user timer that runs a check every"},
    };
    for (const auto& [route, first] : rows) {
        SCOPED_TRACE(first);
        scheduler.route = route;
        open();
        EXPECT_EQ(find<QLabel>("body")->text().toStdString(), first + rest);
        close_dialog();
    }
}

TEST_F(Dialog, TurnOnShowsTheSchedulersAnswerThenAsksItAgain) {
    struct Row {
        const char* label;
        bool before;                             // the task exists when the dialog opens
        std::optional<StandIns::Answer> enable;  // none: systemctl cannot be started
        bool after;
        std::string message;
        std::string_view colour;
    } rows[] = {
        {"created", false, StandIns::Answer{0, "", "Created symlink ..."}, true,
         tidemark::SCHEDULED_TEXT, theme::GOOD},
        {"replaced", true, StandIns::Answer{}, true, tidemark::SCHEDULED_TEXT, theme::GOOD},
        {"no session bus", false,
         StandIns::Answer{1, "", "Failed to connect to bus: No medium found\n"}, false,
         tidemark::NO_SESSION_BUS_TEXT, theme::BAD},
        {"systemctl missing", false, std::nullopt, false,
         "Could not start systemctl: ", theme::BAD},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        StandIns own;
        own.answer("systemctl", "is-enabled", {row.before ? 0 : 1, "", ""});
        open();
        EXPECT_EQ(state()->text(), row.before ? "Currently scheduled." : "Not scheduled.");
        if (row.enable) {
            own.answer("systemctl", "enable", *row.enable);
            own.answer("systemctl", "is-enabled", {row.after ? 0 : 1, "", ""});
        } else {
            own.remove("systemctl");
        }
        press("turn_on");
        EXPECT_TRUE(message()->text().startsWith(QString::fromStdString(row.message)))
            << message()->text().toStdString();
        EXPECT_EQ(ink(message()), c(row.colour));
        EXPECT_EQ(state()->text(), row.after ? "Currently scheduled." : "Not scheduled.");
        EXPECT_EQ(ink(state()), c(row.after ? theme::GOOD : theme::INK_3));
        ASSERT_EQ(badges().size(), 1);
        EXPECT_EQ(badges()[0]->text(), row.after ? "Scheduled weekly" : "Not scheduled");
        EXPECT_EQ(ink(badges()[0]), c(row.after ? theme::GOOD : theme::INK_3));
        close_dialog();
    }
}

// Turn on installs the check chosen; the choice follows what is on when the dialog opens; a
// weekly check over certificates shorter than 30 days is questioned.
TEST_F(Dialog, TurnOnInstallsTheChosenCheckAndTheBadgeSaysWhichIsOn) {
    auto* d = open();
    (void)d;
    auto* weekly = find<QRadioButton>("weekly");
    auto* daily = find<QRadioButton>("daily");
    EXPECT_EQ(weekly->text(), "Every Monday at 09:00");
    EXPECT_EQ(daily->text(), "Every day at 09:00");
    EXPECT_TRUE(weekly->isChecked()) << "nothing is on: weekly, as ever";
    EXPECT_EQ(ink(weekly), c(theme::INK_2));

    QTest::mouseClick(daily, Qt::LeftButton);
    EXPECT_TRUE(daily->isChecked());
    fake.answer("systemctl", "is-enabled", {0, "enabled\n", ""});
    press("turn_on");
    EXPECT_EQ(message()->text().toStdString(), tidemark::SCHEDULED_DAILY_TEXT);
    EXPECT_EQ(ink(message()), c(theme::GOOD));
    EXPECT_EQ(state()->text(), "Currently scheduled.");
    ASSERT_EQ(badges().size(), 1);
    EXPECT_EQ(badges()[0]->text(), "Scheduled daily");
    EXPECT_EQ(ink(badges()[0]), c(theme::GOOD));
    EXPECT_NE(test::read_file(timer).find("\nOnCalendar=*-*-* 09:00:00\n"), std::string::npos);
    close_dialog();

    // Opened again: the daily check is on, so it is chosen, and nothing is questioned.
    dialog = tidemark::schedule_dialog(app, scheduler, 3);
    settle();
    EXPECT_TRUE(find<QRadioButton>("daily")->isChecked());
    EXPECT_EQ(message()->text(), "");
    QTest::mouseClick(find<QRadioButton>("weekly"), Qt::LeftButton);
    press("turn_on");
    EXPECT_EQ(message()->text().toStdString(), tidemark::SCHEDULED_TEXT);
    EXPECT_EQ(badges()[0]->text(), "Scheduled weekly");
    close_dialog();

    // Weekly with three short-lived certificates: said in amber.
    dialog = tidemark::schedule_dialog(app, scheduler, 3);
    settle();
    EXPECT_TRUE(find<QRadioButton>("weekly")->isChecked());
    EXPECT_EQ(message()->text(),
              "3 host(s) have certificates shorter than 30 days; a weekly check can miss their "
              "renewal. Check daily?");
    EXPECT_EQ(ink(message()), c(theme::AMBER));
    close_dialog();
    // Not when nothing is on, nor without short-lived certificates.
    fake.answer("systemctl", "is-enabled", {1, "disabled\n", ""});
    for (const int short_lived : {3, 0}) {
        dialog = tidemark::schedule_dialog(app, scheduler, short_lived);
        settle();
        EXPECT_EQ(message()->text(), "") << short_lived;
        close_dialog();
    }
}

TEST_F(Dialog, TurnOffSaysRemovedWithoutAskingWhileTheBadgeAsks) {
    open();
    // The removal failed: the scheduler still knows the task.
    fake.answer("systemctl", "disable", {1, "", "Access denied"});
    fake.answer("systemctl", "is-enabled", {0, "enabled\n", ""});
    fake.forget_calls();
    press("turn_off");
    EXPECT_EQ(message()->text(), "Removed. Nothing will run in the background.");
    EXPECT_EQ(ink(message()), c(theme::INK_2));
    EXPECT_EQ(state()->text(), "Not scheduled.");
    EXPECT_EQ(ink(state()), c(theme::INK_3));
    EXPECT_EQ(queries(), 1);  // the badge's
    ASSERT_EQ(badges().size(), 1);
    EXPECT_EQ(badges()[0]->text(), "Scheduled weekly");
}

// On Windows the removal's answer counts: a refusal is shown in schtasks's words, and a question
// answered without a definition (as Wine's schtasks does) is no weekly check.
TEST_F(Dialog, TurnOffThroughSchtasksShowsARefusalAndAnAnswerThatCannotBeRead) {
    scheduler.route = Route::schtasks;
    fake.answer("schtasks", "Query", {0, "", ""});
    open();
    EXPECT_EQ(state()->text(), "Not scheduled.");
    fake.answer("schtasks", "Delete", {1, "", "ERROR: Access is denied.\r\n"});
    press("turn_off");
    EXPECT_EQ(message()->text(), "ERROR: Access is denied.");
    EXPECT_EQ(ink(message()), c(theme::BAD));
    EXPECT_EQ(state()->text(), "Not scheduled.");
    ASSERT_EQ(badges().size(), 1);
    EXPECT_EQ(badges()[0]->text(), "Schedule unknown");
    EXPECT_EQ(ink(badges()[0]), c(theme::WARN));
}

// A scheduler that takes its time never holds the window: the dialog opens at once and asks in
// the background, and Turn on returns at once with the buttons busy until the answer is in.
TEST_F(Dialog, TheSchedulerIsAskedInTheBackgroundWhileTheButtonsAreBusy) {
    scheduler.timeouts.query = 1s;
    scheduler.timeouts.create = 1500ms;
    fake.answer("systemctl", "is-enabled", {0, "", "", true});
    QPointer<QDialog> d = tidemark::schedule_dialog(app, scheduler);
    dialog = d;
    const auto busy = [&] {
        for (const char* name : {"turn_on", "turn_off", "test", "close"}) {
            if (find(name)->isEnabled()) {
                return false;
            }
        }
        d->close();  // refused while the scheduler has not answered
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return d && d->isVisible();
    };
    EXPECT_EQ(state()->text(), "Asking the scheduler…");
    EXPECT_TRUE(busy());
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran) << "the window thread takes events meanwhile";
    settle();
    EXPECT_EQ(state()->text(), "Not scheduled.");  // the query timed out

    fake.answer("systemctl", "is-enabled", {1, "", ""});
    fake.answer("systemctl", "enable", {0, "", "", true});
    QTest::mouseClick(find("turn_on"), Qt::LeftButton);
    EXPECT_EQ(message()->text(), "");
    EXPECT_TRUE(busy());
    settle();
    EXPECT_EQ(message()->text(), "systemctl did not finish within 1.5 seconds.");
    EXPECT_EQ(ink(message()), c(theme::BAD));
    EXPECT_TRUE(find("turn_on")->isEnabled());
    EXPECT_TRUE(find("close")->isEnabled());
    ASSERT_EQ(badges().size(), 1);
    EXPECT_EQ(badges()[0]->text(), "Not scheduled");
}

TEST_F(Dialog, TestANotificationRaisesTheAlertAndKeepsTheDialogMeanwhile) {
    open();
    QPointer<QDialog> d = dialog;
    during_alert = [&] {
        d->close();  // refused while the alert is up
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(d && d->isVisible());
        EXPECT_FALSE(find("turn_on")->isEnabled());
    };
    QTest::mouseClick(find("test"), Qt::LeftButton);
    EXPECT_EQ(alerts, (std::vector<std::pair<std::string, std::string>>{
                          {"Tidemark", "This is what an alert looks like."}}));
    EXPECT_TRUE(find("turn_on")->isEnabled());
    EXPECT_EQ(message()->text(), "");

    during_alert = [] { throw std::runtime_error("no display could be opened"); };
    QTest::mouseClick(find("test"), Qt::LeftButton);
    EXPECT_EQ(message()->text(), "The notification could not be shown: no display could be opened");
    EXPECT_EQ(ink(message()), c(theme::BAD));
}

TEST_F(Dialog, CloseDestroysItAndGivesInputBackToTheMainWindow) {
    QPointer<QDialog> d = open();
    QTest::mouseClick(find("close"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(d.isNull());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(Dialog, TheBadgeIsRebuiltNotAddedTo) {
    app.badge("OLD", theme::BAD);
    for (int i = 0; i < 3; ++i) {
        tidemark::_badge(app, scheduler);
    }
    settle();
    ASSERT_EQ(badges().size(), 1);
    EXPECT_EQ(badges()[0]->text(), "Not scheduled");
    EXPECT_EQ(ink(badges()[0]), c(theme::INK_3));
    EXPECT_EQ(badges()[0]->font().family(), ui::font(theme::MONO).family());
    EXPECT_EQ(app.head_right->layout()->count(), 2);  // its 14 pixels of space, the badge
}

// The header's badge asks in the background too; a slow answer never replaces a later one.
TEST_F(Dialog, TheBadgeIsAskedInTheBackgroundAndTheLatestAnswerWins) {
    app.badge("OLD", theme::BAD);
    scheduler.timeouts.query = 1s;
    fake.answer("systemctl", "is-enabled", {0, "", "", true});  // slow, and then no
    tidemark::_badge(app, scheduler);
    ASSERT_EQ(badges().size(), 1);
    EXPECT_EQ(badges()[0]->text(), "OLD") << "shown until the scheduler has answered";
    tidemark::Scheduler quick = scheduler;
    quick.route = Route::schtasks;  // its stand-in answers at once: a weekly task
    fake.answer("schtasks", "Query",
                {0,
                 "<Task><Triggers><CalendarTrigger><ScheduleByWeek /></CalendarTrigger>"
                 "</Triggers></Task>\r\n",
                 ""});
    tidemark::_badge(app, quick);
    settle();
    ASSERT_EQ(badges().size(), 1);
    EXPECT_EQ(badges()[0]->text(), "Scheduled weekly");
}

}  // namespace
