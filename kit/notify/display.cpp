// Whether a window can be opened before Qt is asked to: Qt ends the process outright when none
// of its display platforms starts, and the unattended run must instead say why and carry on.

#include <QByteArray>
#include <QDir>
#include <QLibraryInfo>
#include <QList>
#include <QStringList>

#include "kit/notify/notify.h"

#if !defined(_WIN32) && !defined(__APPLE__)
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#endif

namespace kit::notify {

#if defined(_WIN32) || defined(__APPLE__)

// The desktop of a logged-on session is always there to draw on.
Display find_display() {
    return {true, {}, {}};
}

#else

namespace {

struct Socket {
    explicit Socket(int descriptor) : fd(descriptor) {}
    int fd;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

// The X server named by DISPLAY answers. Asked through libxcb itself (loaded at run time, as
// Qt's own xcb platform does), so every form of DISPLAY and every kind of authority counts
// exactly as it will for Qt.
bool x_answers() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        return false;
    }
    std::unique_ptr<void, LibraryCloser> xcb(dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL));
    if (!xcb) {
        return false;
    }
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb.get(), "xcb_connect"));
    auto has_error = reinterpret_cast<HasError>(dlsym(xcb.get(), "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb.get(), "xcb_disconnect"));
    if (connect == nullptr || has_error == nullptr || disconnect == nullptr) {
        return false;
    }
    void* connection = connect(nullptr, nullptr);
    const bool ok = connection != nullptr && has_error(connection) == 0;
    if (connection != nullptr) {
        disconnect(connection);  // also required for a connection in error
    }
    return ok;
}

// The Wayland compositor's socket accepts a connection: WAYLAND_DISPLAY, a name under
// XDG_RUNTIME_DIR or an absolute path.
bool wayland_answers() {
    const QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty()) {
        return false;
    }
    QByteArray path = name;
    if (!name.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty()) {
            return false;
        }
        path = runtime + '/' + name;
    }
    sockaddr_un address{};
    if (static_cast<std::size_t>(path.size()) >= sizeof(address.sun_path)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const Socket s{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    return s.fd >= 0 &&
           ::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// Qt has a platform plugin whose file name starts so (libqxcb, libqwayland-generic, ...).
bool has_plugin(const QString& prefix) {
    QStringList folders =
        qEnvironmentVariable("QT_PLUGIN_PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts);
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath);
    for (const QString& folder : folders) {
        QDir platforms(folder + QStringLiteral("/platforms"));
        if (!platforms.entryList({prefix + QStringLiteral("*")}, QDir::Files).isEmpty()) {
            return true;
        }
    }
    return false;
}

}  // namespace

Display find_display() {
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    if (!chosen.isEmpty()) {
        // The user's own list, tried by Qt in order: usable when one entry can start. Entries
        // other than X and Wayland (offscreen, vnc, eglfs, ...) are taken at their word.
        for (const QByteArray& entry : chosen.split(';')) {
            const QByteArray name = entry.split(':').first().trimmed();
            if (name.isEmpty()) {
                continue;
            }
            if (name == "xcb"                ? x_answers()
                : name.startsWith("wayland") ? wayland_answers()
                                             : true) {
                return {true, {}, {}};
            }
        }
        return {false, {}, "the display platform \"" + chosen.toStdString() + "\" cannot start"};
    }
    if (x_answers() && has_plugin(QStringLiteral("libqxcb"))) {
        return {true, "xcb", {}};
    }
    if (wayland_answers() && has_plugin(QStringLiteral("libqwayland"))) {
        return {true, "wayland", {}};
    }
    const QByteArray x = qgetenv("DISPLAY");
    const QByteArray wayland = qgetenv("WAYLAND_DISPLAY");
    if (x.isEmpty() && wayland.isEmpty()) {
        return {false, {}, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"};
    }
    std::string named;
    if (!x.isEmpty()) {
        named = "DISPLAY=" + x.toStdString();
    }
    if (!wayland.isEmpty()) {
        named += (named.empty() ? "" : ", ") + ("WAYLAND_DISPLAY=" + wayland.toStdString());
    }
    return {false, {}, "the display does not answer (" + named + ")"};
}

#endif

}  // namespace kit::notify
