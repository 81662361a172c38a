#pragma once
// What the Windows tests share: UTF-8 and UTF-16 conversion, setting an environment variable for
// one test, and another process (tests/windows/support/win_child.cpp) started with a command line
// of the test's making, its standard input and output on pipes. The temporary folder, which may
// lie deeper than MAX_PATH, is test::TempDir (tests/support/temp_dir.h).

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wintest {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// `path` in the form that reaches past MAX_PATH (\\?\C:\...), for the test's own checks.
std::wstring extended(const std::filesystem::path& path);

// The whole content of a file; none when it cannot be opened.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Sets (or, with a null value, removes) an environment variable, both in the C runtime's copy
// that _wgetenv reads and in the process's, and puts the old value back at the end.
class EnvGuard {
  public:
    EnvGuard(const wchar_t* name, const wchar_t* value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// A helper program beside the test (win_child unless named), started with `command_line` after
// its own quoted path.
class Child {
  public:
    explicit Child(std::wstring_view command_line, const char* program = WIN_CHILD);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of its output without the line end; none at the end of its output.
    std::optional<std::string> read_line();
    // Everything it writes until it exits.
    std::string read_all();
    // Ends its standard input, which tells a waiting child to finish.
    void close_input();
    // Its exit code, once it has ended.
    DWORD wait();

  private:
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    std::string pending_;
};

// Whether the tests run under Wine rather than Windows itself, for the few places where Wine is
// known to answer differently (each says how; the notes of the Windows check list them).
bool under_wine();

// The full path of a helper program beside the test.
std::filesystem::path child_program(const char* name = WIN_CHILD);

}  // namespace wintest
