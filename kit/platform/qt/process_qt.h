#pragma once
// Starting a child program and waiting for it, the one way the kit and the product do it: the
// program is found on PATH alone, it gets exactly the arguments meant for it (on Windows through
// windows_command_line), no console window appears, nothing is read from its input, what it
// writes is captured or sent nowhere, and at the time-out it is killed.
//
// Example:
//     const auto ran = kit::platform::run(QStringLiteral("systemctl"), args, 15s);
//     if (!ran.finished) {
//         show(ran.failure);
//     } else if (ran.exit_code != 0) {
//         show(kit::platform::console_text(ran.err));
//     }

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>

namespace kit::platform {

// What the child writes: kept for the caller, or sent nowhere (so no pipe can fill and stall it).
enum class Output { capture, discard };

// What one run of a child gave.
struct Ran {
    bool finished = false;   // started and ended within its time-out
    bool timed_out = false;  // started, but still running at the time-out, and killed
    int exit_code = -1;      // its exit status; -1 when it ended abnormally (a crash, a signal)
    QByteArray out, err;     // what it wrote, as it came (empty when discarded)
    QString failure;         // why it did not finish, for the user
};

// Runs `program` with `args` and waits at most `timeout` for it to start and end. Never throws.
Ran run(const QString& program, const QStringList& args, std::chrono::milliseconds timeout,
        Output output = Output::capture);

// The failure of a child still running at its time-out ("schtasks did not finish within 15
// seconds."), also for a caller's budget over several runs.
QString late_text(const QString& program, std::chrono::milliseconds timeout);

// What a console program wrote, as text: the OEM code page on Windows, the locale's encoding
// elsewhere.
QString console_text(const QByteArray& bytes);

// One command line that CommandLineToArgvW splits back into exactly `args`
// (windows_command_line in process.h, for Qt's strings).
QString windows_command_line(const QStringList& args);

// The full path of `name` as found on PATH alone, or empty when it is not there. Windows would
// look in the current folder before PATH for a bare name, so a file planted there (a download
// folder the program was started from) would run in place of the system's tool; asking with
// the full path closes that.
QString find_program(const QString& name);

}  // namespace kit::platform
