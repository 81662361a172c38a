// The freedesktop notification route over the D-Bus session bus: Linux only. The Windows build
// neither builds this file nor links Qt DBus.

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStringList>
#include <QVariantMap>
#include <atomic>

#include "kit/notify/notify.h"
#include "kit/settings.h"

namespace kit::notify {

namespace {

QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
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
    return bus.call(message, QDBus::Block, detail::remaining_ms(deadline));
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

}  // namespace kit::notify
