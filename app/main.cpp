// Program start: "--data DIR" in front of everything else chooses the data folder; "--check"
// anywhere among the arguments runs one unattended pass, before anything else is looked at; the
// program alone opens the main window; anything else is a command of the command line
// (app/cli/cli.h). The window and the desktop alert live in a module of their own
// (app/desktop/desktop.h), loaded only when one of them is needed.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include "app/cli/cli.h"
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

int check_pass() {
    try {
        const auto pass = tidemark::run_pass(true, tidemark::desktop_alert);
        if (!pass.settings_problem.empty()) {
            std::cerr << "tidemark: " << kit::printable(pass.settings_problem) << std::endl;
        }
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

// Takes every "--data DIR" (or "--data=DIR") before the first command word out of `args`, the
// last one counting; false when one names no folder. "--check" may stand among them.
bool take_data_option(std::vector<char*>& args) {
    std::size_t i = 1;
    while (i < args.size() && args[i] != nullptr && args[i][0] == '-') {
        const std::string_view a(args[i]);
        if (a == "--data" || a.starts_with("--data=")) {
            const bool joined = a != "--data";
            if (!joined && (i + 1 >= args.size() || args[i + 1] == nullptr)) {
                return false;
            }
            const std::string folder = joined ? std::string(a.substr(7)) : std::string(args[i + 1]);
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
    std::vector<char*> args(argv, argv + argc);
    if (!take_data_option(args)) {
        std::cerr << "tidemark: --data needs a folder; run \"tidemark --help\" for usage"
                  << std::endl;
        return tidemark::cli::USAGE;
    }
    const std::string moved = settle_data();
    const int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    if (unattended(count, args.data())) {
        return check_pass();
    }
    if (count > 1) {
        return command_line(count, args.data());
    }
    if (!moved.empty()) {
        tidemark::hand_data_note(moved);
    }
    return tidemark::open_window(count, args.data());
}
