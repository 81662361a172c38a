// The desktop module: the main window and the desktop alert, with everything of Qt they need.

#include "app/desktop/desktop.h"

#include <QApplication>
#include <QCoreApplication>
#include <optional>

#include <exception>
#include <iostream>

#include "app/desktop/window.h"
#include "app/schedule/schedule.h"
#include "kit/base/text.h"
#include "kit/notify/notify.h"

namespace {

kit::notify::Urgency urgency_of(const std::string& title) {
    return tidemark::urgent_title(title) ? kit::notify::Urgency::critical
                                         : kit::notify::Urgency::normal;
}

}  // namespace

extern "C" int tidemark_desktop_window(int argc, char** argv) {
    // Qt ends the process when its platform cannot start (no display, or one that does not
    // answer): ask first, and say why instead.
    const kit::notify::Display display = kit::notify::find_display();
    if (!display.usable) {
        std::cerr << "tidemark: cannot open the window: " << kit::printable(display.problem)
                  << "; run with --check for one unattended pass." << std::endl;
        return 1;
    }
    if (!display.platform.empty()) {
        qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(display.platform));
    }
    QApplication qt(argc, argv);
    try {
        // A pass still running when the window closes is told to stop and waited for as the
        // window goes: it saves nothing more and shows no alert.
        tidemark::Tidemark window;
        return window.run();
    } catch (const std::exception& e) {
        std::cerr << "tidemark: " << kit::printable(e.what()) << std::endl;
        return 1;
    }
}

extern "C" void tidemark_desktop_alert(const std::string& title, const std::string& body) {
    kit::notify::alert(title, body, kit::notify::LAUNCH, urgency_of(title));
}

namespace {

// Qt's processes want an application object; a command line has none until it asks.
std::optional<QCoreApplication> core() {
    if (QCoreApplication::instance() != nullptr) {
        return std::nullopt;
    }
    static int argc = 1;
    static char name[] = "tidemark";
    static char* argv[] = {name, nullptr};
    return std::make_optional<QCoreApplication>(argc, argv);
}

}  // namespace

extern "C" int tidemark_desktop_cadence() {
    const auto qt = core();
    return static_cast<int>(tidemark::task_cadence());
}

extern "C" bool tidemark_desktop_schedule(int cadence, std::string& message) {
    const auto qt = core();
    const auto made = tidemark::install_schedule(tidemark::own_executable(),
                                                 static_cast<tidemark::Cadence>(cadence));
    message = made.message.toStdString();
    return made.ok;
}
