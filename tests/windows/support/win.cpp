#include "tests/windows/support/win.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace wintest {

namespace {

[[noreturn]] void failed(const char* what) {
    throw std::runtime_error(std::string(what) + " failed: Windows error " +
                             std::to_string(GetLastError()));
}

}  // namespace

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) {
        throw std::runtime_error("not UTF-8");
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring extended(const std::filesystem::path& path) {
    std::wstring text = path.wstring();
    for (auto& c : text) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return text.starts_with(L"\\\\?\\") ? text : L"\\\\?\\" + text;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    CloseHandle(file);
    return bytes;
}

EnvGuard::EnvGuard(const wchar_t* name, const wchar_t* value) : name_(name) {
    if (const wchar_t* old = _wgetenv(name)) {
        old_ = old;
    }
    // _wputenv_s keeps the runtime's copy and the process's environment in step; an empty
    // value removes the variable.
    _wputenv_s(name, value != nullptr ? value : L"");
}

EnvGuard::~EnvGuard() {
    _wputenv_s(name_.c_str(), old_ ? old_->c_str() : L"");
}

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::filesystem::path child_program(const char* name) {
    std::wstring self(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    self.resize(n);
    return std::filesystem::path(self).parent_path() / name;
}

Child::Child(std::wstring_view command_line, const char* program_name) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    if (!CreatePipe(&child_in, &input_, &inherit, 0) ||
        !CreatePipe(&output_, &child_out, &inherit, 0)) {
        failed("CreatePipe");
    }
    // Our ends stay here.
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    const std::wstring program = child_program(program_name).wstring();
    std::wstring line = L"\"" + program + L"\" " + std::wstring(command_line);
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
    CloseHandle(child_in);
    CloseHandle(child_out);
    if (!started) {
        failed("CreateProcessW");
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
}

Child::~Child() {
    close_input();
    if (output_ != nullptr) {
        CloseHandle(output_);
    }
    if (process_ != nullptr) {
        if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) {
            TerminateProcess(process_, 1);
        }
        CloseHandle(process_);
    }
}

std::optional<std::string> Child::read_line() {
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(output_, buffer, sizeof buffer, &got, nullptr) || got == 0) {
            if (pending_.empty()) {
                return std::nullopt;
            }
            return std::exchange(pending_, {});
        }
        pending_.append(buffer, got);
    }
}

std::string Child::read_all() {
    std::string all = std::exchange(pending_, {});
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        all.append(buffer, got);
    }
    return all;
}

void Child::close_input() {
    if (input_ != nullptr) {
        CloseHandle(input_);
        input_ = nullptr;
    }
}

DWORD Child::wait() {
    close_input();
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
}

}  // namespace wintest
