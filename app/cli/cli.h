#pragma once
// The command line: `tidemark COMMAND ...` for scripts, servers and terminals. Parsing is CLI11's;
// the commands are add, remove, import, set, list, check, probe, status, ack, unack, schedule,
// report, export, serve, config and help. Every command that writes goes through the watch unit's
// locked read-modify-write, like the window; those that only read never write. Nothing here needs a
// display: the desktop alert of `check` and the scheduler of `schedule` are passed in, and on a
// machine without a desktop `check` says what it would have shown.
//
// `--check` (the unattended pass) and the bare program (the window) are decided before this
// unit is reached, in main.cpp.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/record.h"
#include "app/core/watch.h"
#include "app/schedule/schtasks/schtasks.h"
#include "kit/expiry/registration.h"

namespace tidemark::cli {

// Where a command reads and writes, and what kind of standard output it has.
struct Io {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool terminal = false;  // standard output is a terminal: progress lines and colour
    bool colour = false;    // colour on that terminal (off when NO_COLOR is set)
};

// The collaborators of the commands; the defaults are the real ones.
struct Parts {
    AlertFn alert;               // the desktop alert of `check`; none shows nothing
    CheckFn check = real_check;  // the check of one host
    std::function<TimePoint()> clock = [] { return std::chrono::system_clock::now(); };
    // What `check` measures each host's check with; called on the pass's workers, many at once.
    std::function<std::chrono::steady_clock::time_point()> timer = std::chrono::steady_clock::now;
    // The background checks, as the window's dialog drives them: which is on, and turning one
    // on (weekly, daily) or off, with the sentence for the user. None: `schedule` says this
    // program cannot reach the scheduler.
    std::function<Cadence()> cadence;
    std::function<std::pair<bool, std::string>(Cadence)> set_cadence;
    // Where `config rdap` reads IANA's file, to refuse a row for a TLD the file lists.
    kit::expiry::RdapSettings rdap{};
};

// Exit statuses: 0 done, 1 a command failed or refused something, 2 bad usage; `status` answers
// 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN as monitoring plugins do.
inline constexpr int USAGE = 2;

// Runs the command in `args` (the program's arguments without its own name).
int run(const std::vector<std::string>& args, Io& io, const Parts& parts = {});

}  // namespace tidemark::cli
