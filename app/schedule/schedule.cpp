#include "app/schedule/schedule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/core/watch.h"
#include "kit/platform/files.h"
#include "kit/platform/qt/process_qt.h"
#include "kit/platform/system.h"

namespace tidemark {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using kit::platform::Ran;
using kit::platform::run;

// What is left of a time budget; never negative, so a late step still gets a prompt no.
milliseconds left(Clock::time_point deadline) {
    const auto rest = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(rest, milliseconds(0));
}

// What a scheduler said, its error output first, each trimmed.
std::array<QString, 2> said(const Ran& ran) {
    return {kit::platform::console_text(ran.err).trimmed(),
            kit::platform::console_text(ran.out).trimmed()};
}

// A refusal in the scheduler's own words: its error output, else its standard output.
QString refusal(const Ran& ran) {
    for (const auto& text : said(ran)) {
        if (!text.isEmpty()) {
            return text;
        }
    }
    return QString::fromLatin1(REFUSED_TEXT);
}

// systemctl's refusal in its own words, except that a missing session bus (systemctl --user
// outside a desktop login) reads as a sentence; without words, which command failed and how.
QString systemd_refusal(const Ran& ran, const QStringList& step) {
    static const QRegularExpression no_bus(QStringLiteral("Failed to connect to .*bus"));
    for (const auto& text : said(ran)) {
        if (text.contains(no_bus)) {
            return QString::fromLatin1(NO_SESSION_BUS_TEXT);
        }
        if (!text.isEmpty()) {
            return text;
        }
    }
    const QString command = QStringLiteral("systemctl --user ") + step.join(QLatin1Char(' '));
    return ran.exit_code >= 0
               ? QStringLiteral("%1 failed with exit status %2 and gave no reason.")
                     .arg(command)
                     .arg(ran.exit_code)
               : QStringLiteral("%1 ended abnormally and gave no reason.").arg(command);
}

QString cadence_word(Cadence cadence) {
    return QString::fromLatin1(cadence == Cadence::daily ? "daily" : "weekly");
}

QString scheduled_text(Cadence cadence) {
    return QString::fromLatin1(cadence == Cadence::daily ? SCHEDULED_DAILY_TEXT : SCHEDULED_TEXT);
}

// ---- Windows: schtasks -------------------------------------------------------------------------

const QString SCHTASKS = QStringLiteral("schtasks");

QStringList qt_list(const std::vector<std::u16string>& args) {
    QStringList out;
    for (const auto& arg : args) {
        out << QString::fromStdU16String(arg);
    }
    return out;
}

bool schtasks_exists(const Timeouts& t) {
    const auto ran = run(SCHTASKS, qt_list(schtasks_query_args()), t.query);
    return ran.finished && ran.exit_code == 0;
}

// schtasks /Create has no switch for it, so the promise to catch up on a missed run is kept by
// the task's StartWhenAvailable setting, set afterwards. Its outcome changes nothing.
void start_when_available(const Timeouts& t) {
    run(QStringLiteral("powershell"), qt_list(start_when_available_args()), t.settings);
}

TaskResult schtasks_install(const QString& exe_path, Cadence cadence, const Timeouts& t) {
    const auto ran =
        run(SCHTASKS, qt_list(schtasks_create_args(exe_path.toStdU16String(), cadence)), t.create);
    if (!ran.finished) {
        return {false, ran.failure};
    }
    if (ran.exit_code != 0) {
        return {false, refusal(ran)};
    }
    start_when_available(t);
    return {true, scheduled_text(cadence)};
}

Cadence schtasks_cadence(const Timeouts& t) {
    const auto ran = run(SCHTASKS, qt_list(schtasks_query_xml_args()), t.query);
    if (!ran.finished || ran.exit_code != 0) {
        return Cadence::off;
    }
    // The bytes as written: the definition may come in UTF-16 whatever the console's code page.
    return cadence_of_task({ran.out.constData(), static_cast<std::size_t>(ran.out.size())});
}

bool schtasks_remove(const Timeouts& t) {
    return run(SCHTASKS, qt_list(schtasks_delete_args()), t.remove).finished;
}

// Off: removed when schtasks says it deleted the task, or, when it refused, says there is no
// task left (a task that was never made cannot be deleted either). Any other refusal is shown in
// schtasks's own words: the task may still run.
TaskResult schtasks_off(const Timeouts& t) {
    const auto deadline = Clock::now() + t.remove;
    const auto ran = run(SCHTASKS, qt_list(schtasks_delete_args()), left(deadline));
    if (!ran.finished) {
        // The budget, not what was left of it when the step began.
        return {false, ran.timed_out ? kit::platform::late_text(SCHTASKS, t.remove) : ran.failure};
    }
    if (ran.exit_code != 0) {
        const auto query = run(SCHTASKS, qt_list(schtasks_query_args()), left(deadline));
        if (!query.finished || query.exit_code == 0) {
            return {false, refusal(ran)};
        }
    }
    return {true, QString::fromLatin1(REMOVED_TEXT)};
}

// ---- Linux: a systemd user timer ---------------------------------------------------------------

const QString SYSTEMCTL = QStringLiteral("systemctl");

QString unit_path(const char* unit) {
    return detail::unit_dir() + QLatin1Char('/') + QLatin1String(unit);
}

Ran systemctl(QStringList args, milliseconds timeout) {
    args.prepend(QStringLiteral("--user"));
    return run(SYSTEMCTL, args, timeout);
}

bool systemd_exists(const Timeouts& t) {
    const auto ran = systemctl({QStringLiteral("is-enabled"), QLatin1String(TIMER_UNIT)}, t.query);
    return ran.finished && ran.exit_code == 0;
}

// The timer's own unit file tells a daily check from a weekly one; a timer whose file cannot be
// read was made weekly, as every timer before the daily one.
Cadence systemd_cadence(const Timeouts& t) {
    if (!systemd_exists(t)) {
        return Cadence::off;
    }
    QFile timer(unit_path(TIMER_UNIT));
    if (timer.open(QIODevice::ReadOnly) &&
        timer.readAll().contains("\nOnCalendar=*-*-* 09:00:00\n")) {
        return Cadence::daily;
    }
    return Cadence::weekly;
}

// Unit files, and the folders made for them, are the user's alone whatever the umask: whoever
// could rewrite ExecStart= would run code as this user at the next timer. systemd reads user
// units as the user, so nobody else needs to read them either.
constexpr auto UNIT_MODE = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The folder and each missing parent, the ones made 0700; the ones there keep their mode.
bool make_unit_folder(const QString& folder) {
    QStringList missing;
    for (QString at = QDir::cleanPath(folder); !QFileInfo(at).isDir();) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at) {
            break;
        }
        at = parent;
    }
    return std::all_of(missing.begin(), missing.end(), [](const QString& at) {
        return !kit::platform::make_private_folder(std::filesystem::path(at.toStdU16String()));
    });
}

// Writes a unit whole (a crash leaves the old one or the new one, never half of either), 0600
// from before its rename, a unit that was there with another mode included.
QString write_unit(const char* unit, const QString& text) {
    QSaveFile file(unit_path(unit));
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(UNIT_MODE) ||
        file.write(text.toUtf8()) < 0 || !file.commit()) {
        return QStringLiteral("Could not write %1: %2").arg(file.fileName(), file.errorString());
    }
    return {};
}

std::optional<QString> systemd_quoted(const QString& path);

TaskResult systemd_install(const QString& exe_path, Cadence cadence, const Timeouts& t) {
    if (const auto chosen = chosen_data_folder()) {
        if (const auto folder = QString::fromStdU16String(chosen->u16string());
            !systemd_quoted(folder)) {
            return {false,
                    QStringLiteral("systemd cannot be given the data folder %1").arg(folder)};
        }
    }
    const QString service = detail::service_text(exe_path, cadence);
    if (service.isEmpty()) {
        return {false,
                QStringLiteral("systemd cannot start a program at this path: %1").arg(exe_path)};
    }
    const bool existed =
        QFileInfo::exists(unit_path(SERVICE_UNIT)) || QFileInfo::exists(unit_path(TIMER_UNIT));
    if (!make_unit_folder(detail::unit_dir())) {
        return {false, QStringLiteral("Could not create the folder %1.").arg(detail::unit_dir())};
    }
    for (const auto& [unit, text] :
         {std::pair{SERVICE_UNIT, service}, std::pair{TIMER_UNIT, detail::timer_text(cadence)}}) {
        if (const auto problem = write_unit(unit, text); !problem.isEmpty()) {
            return {false, problem};
        }
    }
    // One budget for the whole creation; the reload makes the manager read units it has cached.
    const auto deadline = Clock::now() + t.create;
    QStringList step{QStringLiteral("daemon-reload")};
    Ran ran = systemctl(step, left(deadline));
    if (ran.finished && ran.exit_code == 0) {
        step = QStringList{QStringLiteral("enable"), QStringLiteral("--now"),
                           QString::fromLatin1(TIMER_UNIT)};
        ran = systemctl(step, left(deadline));
    }
    if (ran.finished && ran.exit_code == 0) {
        return {true, scheduled_text(cadence)};
    }
    if (!existed) {
        // Nothing half-made stays behind.
        QFile::remove(unit_path(SERVICE_UNIT));
        QFile::remove(unit_path(TIMER_UNIT));
    }
    if (ran.timed_out) {
        return {false, kit::platform::late_text(
                           SYSTEMCTL, t.create)};  // the budget, not what the last step had left
    }
    return {false, ran.finished ? systemd_refusal(ran, step) : ran.failure};
}

bool systemd_remove(const Timeouts& t) {
    const auto deadline = Clock::now() + t.remove;
    const bool ran =
        systemctl({QStringLiteral("disable"), QStringLiteral("--now"), QLatin1String(TIMER_UNIT)},
                  left(deadline))
            .finished;
    // Removed even when systemctl could not be run, so the timer cannot come back at the next
    // login.
    QFile::remove(unit_path(TIMER_UNIT));
    QFile::remove(unit_path(SERVICE_UNIT));
    if (ran) {
        systemctl({QStringLiteral("daemon-reload")}, left(deadline));
    }
    return ran;
}

// The executable of a systemd command line, in double quotes. systemd expands specifiers in it
// (so % is doubled) but no variables (so $ stays), and refuses to start a program whose path
// holds a quote, an apostrophe, a backslash or a control character.
std::optional<QString> systemd_quoted(const QString& path) {
    QString out = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == QLatin1Char('"') ||
            c == QLatin1Char('\'') || c == QLatin1Char('\\')) {
            return std::nullopt;
        }
        if (c == QLatin1Char('%')) {
            out += c;
        }
        out += c;
    }
    return out + QLatin1Char('"');
}

}  // namespace

// ---- the operations ----------------------------------------------------------------------------

Route native_route() {
    return kit::platform::WINDOWS ? Route::schtasks : Route::systemd;
}

bool task_exists(const Timeouts& timeouts, Route route) {
    return route == Route::schtasks ? schtasks_exists(timeouts) : systemd_exists(timeouts);
}

TaskResult install_task(const QString& exe_path, const Timeouts& timeouts, Route route) {
    return install_schedule(exe_path, Cadence::weekly, timeouts, route);
}

TaskResult install_schedule(const QString& exe_path, Cadence cadence, const Timeouts& timeouts,
                            Route route) {
    if (cadence == Cadence::off) {
        if (route == Route::schtasks) {
            return schtasks_off(timeouts);
        }
        // The units are deleted even when systemctl cannot be run (systemd_remove).
        remove_task(timeouts, route);
        return {true, QString::fromLatin1(REMOVED_TEXT)};
    }
    if (cadence == Cadence::unknown) {
        return {false, QStringLiteral("There is no such schedule.")};
    }
    return route == Route::schtasks ? schtasks_install(exe_path, cadence, timeouts)
                                    : systemd_install(exe_path, cadence, timeouts);
}

Cadence task_cadence(const Timeouts& timeouts, Route route) {
    return route == Route::schtasks ? schtasks_cadence(timeouts) : systemd_cadence(timeouts);
}

bool remove_task(const Timeouts& timeouts, Route route) {
    return route == Route::schtasks ? schtasks_remove(timeouts) : systemd_remove(timeouts);
}

QString own_executable() {
    QString path = QCoreApplication::instance() != nullptr
                       ? QCoreApplication::applicationFilePath()
                       : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // Qt writes forward slashes; the Task Scheduler is handed the path as Windows writes it.
    return QDir::toNativeSeparators(detail::windowed_program(path));
}

QString explanation_text(Route route) {
    const char* what =
        route == Route::schtasks ? "a Windows scheduled task" : "a systemd user timer";
    return QStringLiteral(
               "Tidemark can install %1 that runs a check every\n"
               "Monday morning and shows a notification only if something crossed a line.\n"
               "If the machine was off, it catches up on the next start.\n"
               "\n"
               "No server is involved. Nothing about your assets leaves this computer.")
        .arg(QString::fromLatin1(what));
}

namespace detail {

QString windowed_program(const QString& path) {
    if (!path.endsWith(QStringLiteral(".com"), Qt::CaseInsensitive)) {
        return path;
    }
    QString twin = path;
    twin.replace(twin.size() - 4, 4, QStringLiteral(".exe"));
    return QFileInfo(twin).isFile() ? twin : path;
}

QString task_command(const QString& exe_path) {
    return QString::fromStdU16String(tidemark::task_command(exe_path.toStdU16String()));
}

QString unit_dir() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) {
        config = QDir::homePath() + QStringLiteral("/.config");
    }
    return config + QStringLiteral("/systemd/user");
}

QString service_text(const QString& exe_path, Cadence cadence) {
    const auto quoted = systemd_quoted(exe_path);
    if (!quoted || !QDir::isAbsolutePath(exe_path)) {
        return {};
    }
    // The timer's pass reads the list the user chose, not the per-user one.
    std::optional<QString> data = QString();
    if (const auto chosen = chosen_data_folder()) {
        const auto folder = systemd_quoted(QString::fromStdU16String(chosen->u16string()));
        data = folder ? QStringLiteral(" --data ") + *folder : std::optional<QString>();
    }
    if (!data) {
        return {};
    }
    return QStringLiteral(
               "[Unit]\n"
               "Description=%1 %3 check\n"
               "\n"
               "[Service]\n"
               "Type=oneshot\n"
               "ExecStart=%2%4 --check\n")
        .arg(QString::fromLatin1(TASK_NAME), *quoted, cadence_word(cadence), *data);
}

QString timer_text(Cadence cadence) {
    // Persistent: a run missed while the machine was off is made up at the next start.
    return QStringLiteral(
               "[Unit]\n"
               "Description=%1 %3 check\n"
               "\n"
               "[Timer]\n"
               "OnCalendar=%4\n"
               "Persistent=true\n"
               "Unit=%2\n"
               "\n"
               "[Install]\n"
               "WantedBy=timers.target\n")
        .arg(QString::fromLatin1(TASK_NAME), QString::fromLatin1(SERVICE_UNIT),
             cadence_word(cadence),
             QString::fromLatin1(cadence == Cadence::daily ? "*-*-* 09:00:00"
                                                           : "Mon *-*-* 09:00:00"));
}

}  // namespace detail

}  // namespace tidemark
