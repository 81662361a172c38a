// The two toast routes and the choice between them: Windows PowerShell driving the Windows
// Runtime toast API, and a freedesktop notification over the D-Bus session bus. Both build on
// every platform so both can be tested anywhere.

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryFile>
#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <climits>

#include "kit/notify/notify.h"
#include "kit/platform/qt/process_qt.h"
#include "kit/platform/system.h"
#include "kit/settings.h"

namespace kit::notify {

namespace {

QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What is left of the wait, as the whole milliseconds that Qt's waits take; at least one, since
// zero or less would mean "no limit" to some of them.
int remaining_ms(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::clamp<qint64>(deadline.remainingTime(), 1, INT_MAX));
}

// ---- PowerShell ---------------------------------------------------------------------------------

bool run_script(const QString& path, const QDeadlineTimer& deadline) {
    // Its output is read while it runs (no pipe can fill and stall it): the script's last line
    // says the toast was handed over, which an exit status of 0 alone does not.
    const auto ran =
        kit::platform::run(QStringLiteral("powershell"),
                           {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                            QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                            QStringLiteral("-File"), QDir::toNativeSeparators(path)},
                           std::chrono::milliseconds(remaining_ms(deadline)));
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

// ---- D-Bus --------------------------------------------------------------------------------------

inline constexpr auto SERVICE = "org.freedesktop.Notifications";
inline constexpr auto PATH = "/org/freedesktop/Notifications";

// The session bus named by the environment now, not when the process started, with the
// per-user bus of systemd as the fallback that libdbus itself uses.
QString session_address() {
    QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) {
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"))) {
            address = QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
        }
    }
    return address;
}

QDBusMessage call(QDBusConnection& bus, const QString& method, const QVariantList& args,
                  const QDeadlineTimer& deadline) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QLatin1String(SERVICE), QLatin1String(PATH), QLatin1String(SERVICE), method);
    message.setArguments(args);
    return bus.call(message, QDBus::Block, remaining_ms(deadline));
}

bool notify(QDBusConnection& bus, std::string_view title, std::string_view body, Urgency urgency,
            const QDeadlineTimer& deadline) {
    // A server that takes markup in the body would read "&" or "<" as markup and garble or
    // drop the text; escaped, it shows them as typed.
    const QDBusMessage capabilities = call(bus, QStringLiteral("GetCapabilities"), {}, deadline);
    if (capabilities.type() == QDBusMessage::ErrorMessage &&
        capabilities.errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
        return false;
    }
    const bool markup =
        capabilities.type() == QDBusMessage::ReplyMessage && !capabilities.arguments().isEmpty() &&
        capabilities.arguments().first().toStringList().contains(QStringLiteral("body-markup"));
    if (deadline.hasExpired()) {
        return false;
    }
    const QVariantList args{
        QString::fromUtf8(settings::PRODUCT), QVariant::fromValue(0U), QString(), qtext(title),
        qtext(markup ? _xml_escape(body) : std::string(body)), QStringList(),
        // freedesktop Notifications: the hint travels as a byte (D-Bus "y").
        QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(urgency))}},
        QVariant::fromValue(-1)};
    const QDBusMessage reply = call(bus, QStringLiteral("Notify"), args, deadline);
    return reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String("u");
}

}  // namespace

namespace detail {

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

bool dbus_toast(std::string_view title, std::string_view body, std::chrono::milliseconds wait,
                Urgency urgency) {
    try {
        const QDeadlineTimer deadline(wait.count());
        const QString address = session_address();
        if (address.isEmpty()) {
            return false;
        }
        // A private connection per toast: the bus in the environment now is the one asked,
        // and nothing is left connected afterwards.
        static std::atomic<unsigned> serial{0};
        const QString name = QStringLiteral("tidemark-notify-%1").arg(serial++);
        bool shown = false;
        {
            QDBusConnection bus = QDBusConnection::connectToBus(address, name);
            shown = bus.isConnected() && notify(bus, title, body, urgency, deadline);
        }
        QDBusConnection::disconnectFromBus(name);
        return shown;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

bool toast(std::string_view title, std::string_view body, std::string_view launch,
           Urgency urgency) {
    if constexpr (kit::platform::WINDOWS) {
        return detail::powershell_toast(title, body, launch);
    }
    // A freedesktop notification has no launch address: the program is gone before a click.
    return detail::dbus_toast(title, body, TOAST_WAIT, urgency);
}

}  // namespace kit::notify
