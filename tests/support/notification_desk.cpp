#include "tests/support/notification_desk.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>

#include <mutex>

namespace test {

namespace {

inline constexpr auto CONNECTION = "notification-desk";

int urgency_hint(const QVariant& hints) {
    const QVariantMap map = hints.canConvert<QDBusArgument>()
                                ? qdbus_cast<QVariantMap>(hints.value<QDBusArgument>())
                                : hints.toMap();
    const QVariant urgency = map.value(QStringLiteral("urgency"));
    // A byte, as the notification servers read it; anything else is no hint to them.
    return urgency.metaType() == QMetaType::fromType<uchar>() ? urgency.value<uchar>() : -1;
}

}  // namespace

// Answers on a thread of its own: the program under test blocks while it waits for the reply.
struct NotificationDesk::Service : QDBusVirtualObject {
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() == QLatin1String("GetCapabilities")) {
            connection.send(message.createReply(QVariant(QStringList{QStringLiteral("body")})));
        } else if (message.member() == QLatin1String("Notify")) {
            const auto args = message.arguments();
            {
                const std::lock_guard lock(mutex);
                received.emplace_back(args.value(3).toString().toStdString(),
                                      args.value(4).toString().toStdString());
                urgencies.push_back(urgency_hint(args.value(6)));
            }
            connection.send(
                answer == Answer::id
                    ? message.createReply(QVariant::fromValue(1U))
                    : message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                               QStringLiteral("notifications are turned off")));
        }
        return true;
    }
    explicit Service(Answer a) : answer(a) {}
    const Answer answer;
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> received;
    std::vector<int> urgencies;
};

NotificationDesk::NotificationDesk(Answer answer) : service_(std::make_unique<Service>(answer)) {
    const auto config = dir_.write(
        "bus.conf", "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() +
                        "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                        "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                   QStringLiteral("--config-file=") + QString::fromStdString(config.string())});
    // The address is the daemon's first line, printed once it listens.
    while (!daemon_.canReadLine() && daemon_.waitForReadyRead(10000)) {
    }
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed().toStdString();
    if (address_.empty()) {
        return;
    }
    thread_.start();
    service_->moveToThread(&thread_);
    auto bus =
        QDBusConnection::connectToBus(QString::fromStdString(address_), QLatin1String(CONNECTION));
    ready_ = bus.registerVirtualObject(QStringLiteral("/org/freedesktop/Notifications"),
                                       service_.get()) &&
             bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

NotificationDesk::~NotificationDesk() {
    if (!address_.empty()) {
        {
            auto bus = QDBusConnection(QLatin1String(CONNECTION));
            bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        }
        QDBusConnection::disconnectFromBus(QLatin1String(CONNECTION));
    }
    thread_.quit();
    thread_.wait();
    daemon_.kill();
    daemon_.waitForFinished();
}

std::vector<std::pair<std::string, std::string>> NotificationDesk::received() const {
    const std::lock_guard lock(service_->mutex);
    return service_->received;
}

std::vector<int> NotificationDesk::urgencies() const {
    const std::lock_guard lock(service_->mutex);
    return service_->urgencies;
}

}  // namespace test
