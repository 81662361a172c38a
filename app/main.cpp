// Program start: "--data DIR" in front of everything else chooses the data folder; "--check"
// anywhere among the arguments runs one unattended pass, before anything else is looked at; the
// program alone opens the main window; anything else is a command of the command line
// (app/cli/cli.h). The window and the desktop alert live in a module of their own
// (app/desktop/desktop.h), loaded only when one of them is needed.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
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

bool unattended(const std::vector<std::string>& args) {
    return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--check") != args.end();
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

int command_line(const std::vector<std::string>& given) {
    kit::platform::attach_parent_console();
    kit::platform::use_utf8_console();
    const std::vector<std::string> args(given.begin() + 1, given.end());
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

// Takes every "--data DIR" (or "--data=DIR") before the first command word out of `args`, the
// last one counting; false when one names no folder. "--check" may stand among them.
bool take_data_option(std::vector<std::string>& args) {
    std::size_t i = 1;
    while (i < args.size() && args[i].starts_with('-')) {
        const std::string& a = args[i];
        if (a == "--data" || a.starts_with("--data=")) {
            const bool joined = a != "--data";
            if (!joined && i + 1 >= args.size()) {
                return false;
            }
            const std::string folder = joined ? a.substr(7) : args[i + 1];
            if (folder.empty()) {
                return false;
            }
            tidemark::use_data_folder(
                std::filesystem::path(std::u8string(folder.begin(), folder.end())));
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i + (joined ? 1 : 2)));
        } else {
            ++i;
        }
    }
    return true;
}

// The move of an older release's data, said once where every way in says things; returned for
// the window, whose user seldom sees standard error.
std::string settle_data() {
    try {
        std::string line = tidemark::settle_data_folder();
        if (!line.empty()) {
            std::cerr << "tidemark: " << kit::printable(line) << std::endl;
        }
        return line;
    } catch (const std::exception& e) {
        // What cannot be read is said again, in its place, by whatever reads it.
        std::cerr << "tidemark: " << kit::printable(e.what()) << std::endl;
        return {};
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: every way in may run a pass with many checks in flight.
    kit::platform::raise_open_file_limit();
    kit::platform::limit_heap_arenas();
    // In UTF-8 on every platform: Windows' argv would hold a host name in another script as "?".
    std::vector<std::string> args = kit::platform::arguments(argc, argv);
    if (!take_data_option(args)) {
        std::cerr << "tidemark: --data needs a folder; run \"tidemark --help\" for usage"
                  << std::endl;
        return tidemark::cli::USAGE;
    }
    const std::string moved = settle_data();
    if (unattended(args)) {
        return check_pass();
    }
    if (args.size() > 1) {
        return command_line(args);
    }
    if (!moved.empty()) {
        tidemark::hand_data_note(moved);
    }
    // The window is given the program's name alone: the data folder it has been told already.
    std::vector<char*> window_args{argv[0], nullptr};
    return tidemark::open_window(1, window_args.data());
}
