// The PowerShell toast route (Windows PowerShell driving the Windows Runtime toast API) and the
// choice between the routes. It builds on every platform so it can be tested anywhere; the D-Bus
// route (toast_dbus.cpp) is Linux's alone, and the Windows build carries no D-Bus at all.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QStringList>
#include <QTemporaryFile>
#include <algorithm>
#include <climits>

#include "kit/notify/notify.h"
#include "kit/platform/qt/process_qt.h"
#include "kit/platform/system.h"
#include "kit/settings.h"

namespace kit::notify {

namespace {

// ---- PowerShell ---------------------------------------------------------------------------------

bool run_script(const QString& path, const QDeadlineTimer& deadline) {
    // Its output is read while it runs (no pipe can fill and stall it): the script's last line
    // says the toast was handed over, which an exit status of 0 alone does not.
    const auto ran =
        kit::platform::run(QStringLiteral("powershell"),
                           {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                            QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                            QStringLiteral("-File"), QDir::toNativeSeparators(path)},
                           std::chrono::milliseconds(detail::remaining_ms(deadline)));
    if (!ran.finished || ran.exit_code != 0) {
        return false;
    }
    const QByteArray marker(TOAST_SHOWN.data(), static_cast<qsizetype>(TOAST_SHOWN.size()));
    for (const QByteArray& line : ran.out.split('\n')) {
        if (line.trimmed() == marker) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace detail {

int remaining_ms(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, INT_MAX));
}

bool powershell_toast(std::string_view title, std::string_view body, std::string_view launch,
                      std::chrono::milliseconds wait) {
    try {
        const QDeadlineTimer deadline(wait.count());
        const std::string script = toast_script(toast_xml(title, body, launch));
        // Removed when `file` goes, whatever happened; the child is gone by then.
        QTemporaryFile file(QDir::tempPath() + QStringLiteral("/tidemark-toast-XXXXXX.ps1"));
        if (!file.open()) {
            return false;
        }
        const auto size = static_cast<qint64>(script.size());
        if (file.write(script.data(), size) != size || !file.flush()) {
            return false;
        }
        // Closed so that nothing of ours holds the file while PowerShell reads it.
        file.close();
        return run_script(file.fileName(), deadline);
    } catch (...) {
        return false;
    }
}

}  // namespace detail

bool toast(std::string_view title, std::string_view body, std::string_view launch,
           Urgency urgency) {
    if constexpr (kit::platform::WINDOWS) {
        return detail::powershell_toast(title, body, launch);
    } else {
        // A freedesktop notification has no launch address: the program is gone before a click.
        // Discarded on Windows, where the D-Bus route is not built.
        return detail::dbus_toast(title, body, TOAST_WAIT, urgency);
    }
}

}  // namespace kit::notify
