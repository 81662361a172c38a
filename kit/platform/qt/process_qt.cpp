#include "kit/platform/qt/process_qt.h"

#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "kit/platform/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kit::platform {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

QString seconds_text(milliseconds ms) {
    return QString::number(static_cast<double>(ms.count()) / 1000.0, 'g', 6);
}

// What is left of the time-out, as the whole milliseconds Qt's waits take; never negative, so a
// late step still gets a prompt no.
int left(Clock::time_point deadline) {
    const auto rest = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<milliseconds::rep>(rest, 0, INT_MAX));
}

// A killed child is waited for, so none is left behind unreaped.
void end(QProcess& process) {
    process.kill();
    process.waitForFinished(5000);
}

}  // namespace

QString find_program(const QString& name) {
    return QStandardPaths::findExecutable(name);
}

QString windows_command_line(const QStringList& args) {
    std::vector<std::u16string> wide;
    wide.reserve(static_cast<std::size_t>(args.size()));
    for (const QString& arg : args) {
        wide.push_back(arg.toStdU16String());
    }
    return QString::fromStdU16String(windows_command_line(wide));
}

QString console_text(const QByteArray& bytes) {
#ifdef _WIN32
    return QString::fromStdString(
        oem_to_utf8({bytes.constData(), static_cast<std::size_t>(bytes.size())}));
#else
    return QString::fromLocal8Bit(bytes);
#endif
}

Ran run(const QString& program, const QStringList& args, milliseconds timeout, Output output) {
    Ran ran;
    const QString found = find_program(program);
    if (found.isEmpty()) {
        ran.failure =
            QStringLiteral("Could not start %1: it was not found on the search path.").arg(program);
        return ran;
    }
    QProcess process;
    process.setProgram(found);
#ifdef _WIN32
    // Our own quoting, the one that is tested: each argument, blanks and quotes included,
    // arrives as one.
    process.setNativeArguments(windows_command_line(args));
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
        a->flags |= CREATE_NO_WINDOW;  // nothing flashes on the screen
    });
#else
    process.setArguments(args);
#endif
    process.setStandardInputFile(QProcess::nullDevice());
    if (output == Output::discard) {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    const auto deadline = Clock::now() + timeout;
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(left(deadline))) {
        ran.failure =
            process.error() == QProcess::FailedToStart
                ? QStringLiteral("Could not start %1: %2").arg(program, process.errorString())
                : QStringLiteral("%1 did not start within %2 seconds.")
                      .arg(program, seconds_text(timeout));
        end(process);
        return ran;
    }
    // Waiting reads both pipes as they fill, so a child that floods them cannot stall.
    if (!process.waitForFinished(left(deadline))) {
        end(process);
        ran.timed_out = true;
        ran.failure = late_text(program, timeout);
        return ran;
    }
    ran.finished = true;
    ran.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (output == Output::capture) {
        ran.out = process.readAllStandardOutput();
        ran.err = process.readAllStandardError();
    }
    return ran;
}

QString late_text(const QString& program, milliseconds timeout) {
    return QStringLiteral("%1 did not finish within %2 seconds.")
        .arg(program, seconds_text(timeout));
}

}  // namespace kit::platform
