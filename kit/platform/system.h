#pragma once
// What the program asks of the operating system itself where Windows and Linux answer
// differently: which one it runs on, where its executable lies, loading a module of its own,
// the console a command was typed in, the machine's name and the heap's spare memory.

#include <filesystem>
#include <string>
#include <vector>

namespace kit::platform {

// Whether this build runs on Windows: for choices that are made in code on every platform (the
// scheduler's route, curl's trust store) rather than in a source of their own.
#ifdef _WIN32
inline constexpr bool WINDOWS = true;
#else
inline constexpr bool WINDOWS = false;
#endif

// The folder of the running executable; empty when the system does not say.
std::filesystem::path executable_folder();

// A shared library loaded for the life of the process (never unloaded: Qt's objects live until
// the process ends). `handle` is null when it could not be loaded, with the system's reason in
// `problem`.
struct Module {
    void* handle = nullptr;
    std::string problem;
};
Module load_module(const std::filesystem::path& path);

// The address of an exported function of a loaded module, or null.
void* module_symbol(const Module& module, const char* name);

// A window program starts without a console on Windows: a command writes to the console it was
// typed in, unless its output already goes to a file or a pipe. Elsewhere nothing to do.
void attach_parent_console();

// The program's arguments in UTF-8, its own name first. Windows hands `argv` over in the ANSI
// code page, where a letter beyond it arrives as "?": there they are read from the UTF-16 command
// line instead. Elsewhere they are `argv` as given.
std::vector<std::string> arguments(int argc, char** argv);

// A console on Windows reads what the program writes in its own code page, the OEM one unless
// told: told UTF-8 (until the program ends), it shows the program's UTF-8 text as written.
// Elsewhere nothing to do.
void use_utf8_console();

// Whether the descriptor (0, 1, 2) is a terminal.
bool is_terminal(int fd);

// The value of an environment variable, empty when it is not set. When the environment holds the
// name more than once, the last entry counts, as a shell would read it: Icinga 2 appends its own
// HOME after the one it inherited, and getenv returns the first.
std::string environment(const char* name);

// Sets an environment variable, every earlier entry of the name replaced. Not thread-safe (no
// change of the environment is): for the start of the program.
void set_environment(const char* name, const std::string& value);

// The machine's name as a person knows it: COMPUTERNAME (always set on Windows), else the host
// name the system gives, else "".
std::string computer_name();

// Gives the heap's freed memory back to the system where the C library can (glibc keeps what
// worker threads freed in their arenas); elsewhere nothing.
void release_free_memory();

// Caps the heap's arenas at HEAP_ARENAS where the C library makes one per thread (glibc), so the
// pass's many workers share a few; unless the environment already sets MALLOC_ARENA_MAX. To be
// called before any thread starts; elsewhere nothing.
inline constexpr int HEAP_ARENAS = 8;
void limit_heap_arenas();

// Raises the process's soft limit on open files to its hard limit, where the system has such
// limits: a pass holds one descriptor for each check in flight, more than the usual soft limit
// of 1024 allows once other files are counted. Quietly keeps the limit it has when the system
// refuses. Elsewhere (Windows sockets are not counted against one) nothing.
void raise_open_file_limit();

}  // namespace kit::platform
