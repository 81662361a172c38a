#pragma once
// A desktop for programs under test: a private session bus (a dbus-daemon of its own, with no
// service folders, so nothing of the machine's desktop is started) with a stand-in
// org.freedesktop.Notifications that accepts every notification (or refuses each with an error)
// and keeps its summary and body.
// A child process pointed at address() shows its alerts here, never on the developer's screen.
// Needs a QCoreApplication (the GUI test main makes one).

#include <QProcess>
#include <QThread>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test {

class NotificationDesk {
  public:
    // How the stand-in answers Notify: with an id, or with an error (a service that refuses).
    enum class Answer { id, error };

    explicit NotificationDesk(Answer answer = Answer::id);
    ~NotificationDesk();
    NotificationDesk(const NotificationDesk&) = delete;
    NotificationDesk& operator=(const NotificationDesk&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS; empty when the bus could not be started.
    const std::string& address() const { return address_; }
    bool ready() const { return ready_; }

    // (summary, body) of every notification received, in order.
    std::vector<std::pair<std::string, std::string>> received() const;
    // The "urgency" hint of each, in the same order: 0, 1 or 2 when sent as a byte, else -1.
    std::vector<int> urgencies() const;

  private:
    struct Service;
    TempDir dir_;
    QProcess daemon_;
    std::string address_;
    bool ready_ = false;
    QThread thread_;
    std::unique_ptr<Service> service_;
};

}  // namespace test
