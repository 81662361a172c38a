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

#include "app/cli/cli.h"
#include "app/cli/exports.h"
#include "app/core/watch.h"
#include "app/desktop/desktop.h"
#include "kit/base/text.h"
#include "kit/platform/system.h"

namespace {

bool unattended(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--check") {
            return true;
        }
    }
    return false;
}

// The background check is how a textfile stays current between the user's own writes: it
// follows every pass that may have saved, including one whose alert could not be shown.
void follow_textfile() {
    if (const std::string why = tidemark::refresh_textfile(); !why.empty()) {
        std::cerr << "tidemark: " << kit::printable(why) << std::endl;
    }
}

int check_pass() {
    try {
        const auto pass = tidemark::run_pass(true, tidemark::desktop_alert);
        if (!pass.settings_problem.empty()) {
            std::cerr << "tidemark: " << kit::printable(pass.settings_problem) << std::endl;
        }
        follow_textfile();
        return 0;
    } catch (const tidemark::PassRunning& e) {
        // Not a failure: the pass that runs will say what there is to say.
        std::cerr << "tidemark: " << kit::printable(e.what()) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tidemark: " << kit::printable(e.what()) << std::endl;
        follow_textfile();
        return 1;
    }
}

int command_line(int argc, char** argv) {
    kit::platform::attach_parent_console();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool terminal = kit::platform::is_terminal(1);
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
    // Before any thread starts: every way in may run a pass with many checks in flight.
    kit::platform::raise_open_file_limit();
    if (unattended(argc, argv)) {
        return check_pass();
    }
    if (argc > 1) {
        return command_line(argc, argv);
    }
    return tidemark::open_window(argc, argv);
}
