#include "kit/platform/system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <io.h>
#else
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kit::platform {

#ifdef _WIN32

std::filesystem::path executable_folder() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return n == 0 ? std::filesystem::path() : std::filesystem::path(buf).parent_path();
}

Module load_module(const std::filesystem::path& path) {
    Module m;
    m.handle = reinterpret_cast<void*>(LoadLibraryW(path.c_str()));
    if (m.handle == nullptr) {
        m.problem = "Windows error " + std::to_string(GetLastError());
    }
    return m;
}

void* module_symbol(const Module& module, const char* name) {
    if (module.handle == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module.handle), name));
}

void attach_parent_console() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    const auto unset = [](DWORD which) {
        const HANDLE h = GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_UNKNOWN;
    };
    FILE* reopened = nullptr;
    if (unset(STD_OUTPUT_HANDLE)) {
        freopen_s(&reopened, "CONOUT$", "w", stdout);
    }
    if (unset(STD_ERROR_HANDLE)) {
        freopen_s(&reopened, "CONOUT$", "w", stderr);
    }
    if (unset(STD_INPUT_HANDLE)) {
        freopen_s(&reopened, "CONIN$", "r", stdin);
    }
    std::ios::sync_with_stdio(true);
}

std::vector<std::string> arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr) {
        return {argv, argv + argc};
    }
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int length = static_cast<int>(wcslen(wide[i]));
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, wide[i], length, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(std::max(size, 0)), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], length, arg.data(), size, nullptr, nullptr);
        out.push_back(std::move(arg));
    }
    LocalFree(wide);
    return out;
}

void use_utf8_console() {
    // The code page belongs to the console, not to this process: the one the user had comes back
    // when the program ends, so a cmd.exe window is left as it was found.
    static UINT before = 0;
    before = GetConsoleOutputCP();
    if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        std::atexit([] { SetConsoleOutputCP(before); });
    }
}

bool is_terminal(int fd) {
    return _isatty(fd) != 0;
}

namespace {
std::string host_name() {
    return {};  // COMPUTERNAME is the name on Windows
}
}  // namespace

#else

std::filesystem::path executable_folder() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

Module load_module(const std::filesystem::path& path) {
    Module m;
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        const char* why = dlerror();
        m.problem = why != nullptr ? why : "it cannot be loaded";
    }
    return m;
}

void* module_symbol(const Module& module, const char* name) {
    return module.handle == nullptr ? nullptr : dlsym(module.handle, name);
}

void attach_parent_console() {}

std::vector<std::string> arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

void use_utf8_console() {}

bool is_terminal(int fd) {
    return isatty(fd) != 0;
}

namespace {
std::string host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) == 0) {
        return buf;
    }
    return {};
}
}  // namespace

#endif

std::string environment(const char* name) {
#ifdef _WIN32
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
#else
    const std::string_view wanted(name);
    const char* found = nullptr;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view e(*entry);
        if (e.size() > wanted.size() && e.starts_with(wanted) && e[wanted.size()] == '=') {
            found = *entry + wanted.size() + 1;
        }
    }
    return found != nullptr ? std::string(found) : std::string();
#endif
}

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    // setenv replaces only the first of repeated entries, and the last is the one read.
    ::unsetenv(name);
    ::setenv(name, value.c_str(), 1);
#endif
}

std::string computer_name() {
    if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr && *name != '\0') {
        return name;
    }
    return host_name();
}

void raise_open_file_limit() {
#ifndef _WIN32
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) {
        return;
    }
    // An unlimited hard limit is not a soft limit Linux takes (nor macOS): the most a process
    // may open is then the kernel's own ceiling, 2^20 by default on Linux.
    constexpr rlim_t CEILING = rlim_t{1} << 20;
    for (const rlim_t wanted : {limit.rlim_max, std::min(limit.rlim_max, CEILING)}) {
        if (wanted <= limit.rlim_cur) {
            return;
        }
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            return;
        }
    }
#endif
}

void release_free_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

void limit_heap_arenas() {
#ifdef __GLIBC__
    // glibc gives threads up to 8 arenas a core; with 128 checks in flight that is an arena for
    // nearly every worker, each holding its own freed pages: 47 MB peak over 1000 hosts, against
    // 39-40 MB with 8 arenas, at the same CPU (4 arenas saved nothing more and cost 3 % CPU).
    // A limit the user set in the environment stands.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
        mallopt(M_ARENA_MAX, HEAP_ARENAS);
    }
#endif
}

}  // namespace kit::platform
