// A program that shows one fallback alert window before any application object exists, the way
// the unattended run does, and closes it as soon as it is up. It prints "shown: <title> on
// <platform>" and exits 0 when the window came up and the call returned after the close; it
// prints the failure and exits 2 when the call threw.

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <exception>

#include "kit/notify/notify.h"

namespace {

void close_the_alert_when_up() {
    QTimer::singleShot(0, QCoreApplication::instance(), [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() == QLatin1String("alert") && window->isVisible()) {
                std::printf("shown: %s on %s\n", qPrintable(window->windowTitle()),
                            qPrintable(QGuiApplication::platformName()));
                std::fflush(stdout);
                window->close();
            }
        }
    });
}

}  // namespace

// Runs inside the application object's construction, so the probe can reach the window that
// the library makes without the library knowing about the probe.
Q_COREAPP_STARTUP_FUNCTION(close_the_alert_when_up)

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: alert_probe TITLE BODY\n");
        return 64;
    }
    try {
        kit::notify::fallback_window(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return 0;
}
