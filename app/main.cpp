// Program start: "--check" anywhere among the arguments runs one unattended pass, before anything
// else is looked at; the program alone opens the main window; anything else is a command of the
// command line (app/cli/cli.h). The window and the desktop alert live in a module of their own
// (app/desktop/desktop.h), loaded only when one of them is needed.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#define TIDEMARK_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define TIDEMARK_ISATTY(fd) isatty(fd)
#endif

#include "app/cli/cli.h"
#include "app/core/watch.h"
#include "app/desktop/desktop.h"
#include "kit/base/text.h"

namespace {

bool unattended(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--check") {
            return true;
        }
    }
    return false;
}

int check_pass() {
    try {
        tidemark::run_pass(true, tidemark::desktop_alert);
        return 0;
    } catch (const tidemark::PassRunning& e) {
        // Not a failure: the pass that runs will say what there is to say.
        std::cerr << "tidemark: " << kit::printable(e.what()) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tidemark: " << kit::printable(e.what()) << std::endl;
        return 1;
    }
}

#ifdef _WIN32
// A window program starts without a console: a command writes to the console it was typed in,
// unless its output already goes to a file or a pipe.
void attach_console() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    const auto unset = [](DWORD which) {
        const HANDLE h = GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_UNKNOWN;
    };
    FILE* reopened = nullptr;
    if (unset(STD_OUTPUT_HANDLE)) {
        freopen_s(&reopened, "CONOUT$", "w", stdout);
    }
    if (unset(STD_ERROR_HANDLE)) {
        freopen_s(&reopened, "CONOUT$", "w", stderr);
    }
    if (unset(STD_INPUT_HANDLE)) {
        freopen_s(&reopened, "CONIN$", "r", stdin);
    }
    std::ios::sync_with_stdio(true);
}
#endif

int command_line(int argc, char** argv) {
#ifdef _WIN32
    attach_console();
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool terminal = TIDEMARK_ISATTY(1) != 0;
    // https://no-color.org: set and not empty means no colour.
    const char* no_color = std::getenv("NO_COLOR");
    tidemark::cli::Io io{std::cin, std::cout, std::cerr, terminal,
                         terminal && (no_color == nullptr || *no_color == '\0')};
    tidemark::cli::Parts parts;
    parts.alert = tidemark::desktop_alert;
    parts.cadence = tidemark::scheduled_cadence;
    parts.set_cadence = tidemark::set_schedule;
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
    return tidemark::open_window(argc, argv);
}
