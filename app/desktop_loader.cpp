// Finds and loads the desktop module (app/desktop/desktop.h) the first time the program needs it:
// beside the executable (the build tree, and a Windows installation), else in ../lib/tidemark from
// the executable (a Linux installation, wherever its prefix was put: a package unpacked elsewhere
// runs as well as one installed). A build that links the desktop side into the program calls it
// directly.

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <iostream>

#include "app/desktop/desktop.h"
#include "kit/base/text.h"
#include "kit/platform/system.h"

namespace tidemark {

#ifndef TIDEMARK_DESKTOP_LINKED
namespace {

namespace fs = std::filesystem;

using WindowFn = int (*)(int, char**);
using AlertFn = void (*)(const std::string&, const std::string&);
using CadenceFn = int (*)();
using ScheduleFn = bool (*)(int, std::string&);

struct Module {
    WindowFn window = nullptr;
    AlertFn alert = nullptr;
    CadenceFn cadence = nullptr;
    ScheduleFn schedule = nullptr;
    std::string problem;  // why it could not be loaded; empty when it was
};

std::string utf8(const fs::path& p) {
    const auto u8 = p.u8string();
    return {u8.begin(), u8.end()};
}

Module load() {
    std::vector<fs::path> candidates;
    if (const auto here = kit::platform::executable_folder(); !here.empty()) {
        candidates.push_back(here / TIDEMARK_DESKTOP_MODULE);
        candidates.push_back(here / ".." / "lib" / "tidemark" / TIDEMARK_DESKTOP_MODULE);
    }
    Module m;
    std::error_code ec;
    for (const auto& path : candidates) {
        if (!fs::exists(path, ec)) {
            continue;
        }
        const kit::platform::Module loaded = kit::platform::load_module(path);
        if (loaded.handle == nullptr) {
            m.problem = loaded.problem;
            continue;
        }
        const auto symbol = [&](const char* name) {
            return kit::platform::module_symbol(loaded, name);
        };
        m.window = reinterpret_cast<WindowFn>(symbol("tidemark_desktop_window"));
        m.alert = reinterpret_cast<AlertFn>(symbol("tidemark_desktop_alert"));
        m.cadence = reinterpret_cast<CadenceFn>(symbol("tidemark_desktop_cadence"));
        m.schedule = reinterpret_cast<ScheduleFn>(symbol("tidemark_desktop_schedule"));
        if (m.window == nullptr || m.alert == nullptr || m.cadence == nullptr ||
            m.schedule == nullptr) {
            m.problem = utf8(path) + " is not the desktop module of this program";
            m = Module{{}, {}, {}, {}, m.problem};
            continue;
        }
        m.problem.clear();
        return m;
    }
    if (m.problem.empty()) {
        m.problem = std::string(TIDEMARK_DESKTOP_MODULE) +
                    " was not found beside the program or in ../lib/tidemark";
    }
    m.problem = "the desktop part of Tidemark cannot be loaded: " + m.problem;
    return m;
}

const Module& module() {
    static std::once_flag once;
    static Module m;
    std::call_once(once, [] { m = load(); });
    return m;
}

}  // namespace
#endif

#ifdef TIDEMARK_DESKTOP_LINKED

int open_window(int argc, char** argv) {
    return tidemark_desktop_window(argc, argv);
}

void desktop_alert(const std::string& title, const std::string& body) {
    tidemark_desktop_alert(title, body);
}

Cadence scheduled_cadence() {
    return static_cast<Cadence>(tidemark_desktop_cadence());
}

std::pair<bool, std::string> set_schedule(Cadence cadence) {
    std::string message;
    const bool ok = tidemark_desktop_schedule(static_cast<int>(cadence), message);
    return {ok, message};
}

#else

int open_window(int argc, char** argv) {
    const Module& m = module();
    if (m.window == nullptr) {
        std::cerr << "tidemark: cannot open the window: " << kit::printable(m.problem) << std::endl;
        return 1;
    }
    return m.window(argc, argv);
}

void desktop_alert(const std::string& title, const std::string& body) {
    const Module& m = module();
    if (m.alert == nullptr) {
        throw std::runtime_error("Could not show the alert: " + m.problem + ". The alert was \"" +
                                 title + "\": " + body);
    }
    m.alert(title, body);
}

namespace {

const Module& scheduler_module() {
    const Module& m = module();
    if (m.cadence == nullptr) {
        throw std::runtime_error("Could not reach the scheduler: " + m.problem + ".");
    }
    return m;
}

}  // namespace

Cadence scheduled_cadence() {
    return static_cast<Cadence>(scheduler_module().cadence());
}

std::pair<bool, std::string> set_schedule(Cadence cadence) {
    std::string message;
    const bool ok = scheduler_module().schedule(static_cast<int>(cadence), message);
    return {ok, message};
}

#endif

}  // namespace tidemark
