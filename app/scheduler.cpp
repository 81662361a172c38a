// Where Windows and Linux differ for the weekly task: which scheduler is driven, how a child is
// started and how its output is read.

#include <QProcess>

#include "app/schedule.h"
#include "kit/platform/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tidemark {

Route _native_route() {
#ifdef _WIN32
    return Route::schtasks;
#else
    return Route::systemd;
#endif
}

void _prepare(QProcess& process, const QString& program, const QStringList& args) {
    process.setProgram(program);
#ifdef _WIN32
    // Our own quoting, the one that is tested: schtasks must see the task's name and command,
    // blanks and quotes included, each as one argument.
    process.setNativeArguments(_windows_command_line(args));
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
        a->flags |= CREATE_NO_WINDOW;  // nothing flashes on the screen
    });
#else
    process.setArguments(args);
#endif
}

QString _decode(const QByteArray& bytes) {
#ifdef _WIN32
    return QString::fromStdString(
        kit::platform::oem_to_utf8({bytes.constData(), static_cast<std::size_t>(bytes.size())}));
#else
    return QString::fromLocal8Bit(bytes);
#endif
}

}  // namespace tidemark
