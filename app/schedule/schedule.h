#pragma once
// The unattended check: the task that starts the program with --check every Monday at 09:00,
// or every day at 09:00 (a Windows scheduled task through schtasks, a systemd user timer on
// Linux), and the operations that make, read and remove it. The scheduler is the only record
// of the task: every display of it (app/schedule/schedule_dialog.h) asks the scheduler.
//
// The operations never fail outward; they answer yes/no or (ok, message). Every command runs
// through kit::platform::run: without a console window, with its output captured and a time-out.

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <string>

#include "app/schedule/schtasks/schtasks.h"
#include "kit/settings.h"

namespace tidemark {

inline constexpr const char* SCHEDULED_TEXT =
    "Scheduled: every Monday at 09:00, and it will catch up if the machine was off.";
inline constexpr const char* SCHEDULED_DAILY_TEXT =
    "Scheduled: every day at 09:00, and it will catch up if the machine was off.";
inline constexpr const char* REMOVED_TEXT = "Removed. Nothing will run in the background.";
inline constexpr const char* REFUSED_TEXT = "Windows refused to create the task.";
// systemctl --user without a user session bus to reach (no desktop login, a bare ssh session).
inline constexpr const char* NO_SESSION_BUS_TEXT =
    "Background checks need a logged-in desktop session: no user session bus was found.";

struct TaskResult {
    bool ok = false;
    QString message;  // what the user is shown
};

// How long each scheduler command may run before it counts as failed.
struct Timeouts {
    std::chrono::milliseconds query{15000};
    std::chrono::milliseconds create{20000};
    std::chrono::milliseconds remove{15000};
    // The best-effort catch-up switch on Windows, after a creation that has already succeeded: a
    // few seconds, so a slow PowerShell cannot hold Turn on for long.
    std::chrono::milliseconds settings{4000};
};

// Which scheduler the operations drive: both are built everywhere, so both are tested everywhere.
enum class Route { schtasks, systemd };
// The scheduler of the platform the program runs on.
Route native_route();

bool task_exists(const Timeouts& timeouts = {}, Route route = native_route());
// Creates or replaces the task so that it runs `exe_path` with --check, weekly.
TaskResult install_task(const QString& exe_path, const Timeouts& timeouts = {},
                        Route route = native_route());
// Yes once the removal has run, whatever the scheduler said; no when it could not be run.
bool remove_task(const Timeouts& timeouts = {}, Route route = native_route());

// Which check is on, from one question to the scheduler (and, for the systemd timer, its unit
// file): off when there is no task or the question fails, as `task_exists` says; unknown when
// the scheduler's answer cannot be read.
Cadence task_cadence(const Timeouts& timeouts = {}, Route route = native_route());
// Turns the check on weekly (as install_task) or daily, replacing the task there is; off removes
// it: REMOVED_TEXT once there is no task left, else schtasks's refusal (the systemd units are
// deleted whatever systemctl said).
TaskResult install_schedule(const QString& exe_path, Cadence cadence, const Timeouts& timeouts = {},
                            Route route = native_route());

// The full path of the running program's executable (never the working directory's idea of it);
// from the console twin tidemark.com, its windowed tidemark.exe beside it, so a scheduled check
// opens no console window.
QString own_executable();

// The dialog's explanation, naming what the route installs: five lines, the fourth empty.
QString explanation_text(Route route);

// The two systemd units the check is kept in, in the user's systemd folder.
inline constexpr const char* SERVICE_UNIT = kit::settings::SERVICE_UNIT;
inline constexpr const char* TIMER_UNIT = kit::settings::TIMER_UNIT;

// ---- reachable from the tests ------------------------------------------------------------------

namespace detail {

// `path`, or for a program ending in .com the .exe of the same name beside it when there is one.
QString windowed_program(const QString& path);

// The task's command: the path in double quotes, a blank, --check.
QString task_command(const QString& exe_path);

// The user's systemd folder ($XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user), where
// SERVICE_UNIT and TIMER_UNIT are kept.
QString unit_dir();
// The units' text; the service is empty when systemd cannot start a program at that path. The
// weekly timer falls on Mondays at 09:00, the daily one on every day at 09:00; both catch up.
QString service_text(const QString& exe_path, Cadence cadence = Cadence::weekly);
QString timer_text(Cadence cadence = Cadence::weekly);

}  // namespace detail

}  // namespace tidemark
