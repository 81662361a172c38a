// Program start: "--check" anywhere among the arguments runs one unattended pass, before anything
// else is looked at; the program alone opens the main window; anything else is a command of the
// command line (app/cli.h).

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <io.h>
#define TIDEMARK_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define TIDEMARK_ISATTY(fd) isatty(fd)
#endif

#include "app/cli.h"
#include "app/watch.h"
#include "app/window.h"
#include "kit/notify.h"

namespace {

bool unattended(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--check") {
            return true;
        }
    }
    return false;
}

void desktop_alert(const std::string& title, const std::string& body) {
    kit::notify::alert(title, body);
}

int check_pass() {
    try {
        tidemark::run_pass(true, desktop_alert);
        return 0;
    } catch (const tidemark::PassRunning& e) {
        // Not a failure: the pass that runs will say what there is to say.
        std::cerr << "tidemark: " << e.what() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tidemark: " << e.what() << std::endl;
        return 1;
    }
}

int open_window(int argc, char** argv) {
    // Qt ends the process when its platform cannot start (no display, or one that does not
    // answer): ask first, and say why instead.
    const kit::notify::Display display = kit::notify::_display();
    if (!display.usable) {
        std::cerr << "tidemark: cannot open the window: " << display.problem
                  << "; run with --check for one unattended pass." << std::endl;
        return 1;
    }
    if (!display.platform.empty()) {
        qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(display.platform));
    }
    QApplication qt(argc, argv);
    int status = 0;
    bool job_running = false;
    try {
        tidemark::Tidemark window;
        status = window.run();
        job_running = window.app.busy() > 0;
    } catch (const std::exception& e) {
        std::cerr << "tidemark: " << e.what() << std::endl;
        return 1;
    }
    // A pass still running when the window closes ends with the program. Its worker is detached,
    // so leave at once rather than tear down what it may still be using; the data file is only
    // ever replaced whole, so nothing is left half written.
    if (job_running) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

int command_line(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool terminal = TIDEMARK_ISATTY(1) != 0;
    // https://no-color.org: set and not empty means no colour.
    const char* no_color = std::getenv("NO_COLOR");
    tidemark::cli::Io io{std::cin, std::cout, std::cerr, terminal,
                         terminal && (no_color == nullptr || *no_color == '\0')};
    tidemark::cli::Parts parts;
    parts.alert = desktop_alert;
    const int status = tidemark::cli::run(args, io, parts);
    std::cout.flush();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (unattended(argc, argv)) {
        return check_pass();
    }
    if (argc > 1) {
        return command_line(argc, argv);
    }
    return open_window(argc, argv);
}
