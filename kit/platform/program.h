#pragma once
// Finding the programs the kit starts by name (powershell, schtasks, systemctl).

#include <QStandardPaths>
#include <QString>

namespace kit::platform {

// The full path of `name` as found on PATH alone, or empty when it is not there. Windows would
// look in the current folder before PATH for a bare name, so a file planted there (a download
// folder the program was started from) would run in place of the system's tool; asking with
// the full path closes that.
inline QString find_program(const QString& name) {
    return QStandardPaths::findExecutable(name);
}

}  // namespace kit::platform
