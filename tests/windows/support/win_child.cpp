// The other process of the Windows tests. Its first argument says what to do:
//   lock PATH     takes the writers' lock on PATH, says "locked" and holds it until its
//                 standard input ends
//   args ...      writes the arguments after "args" as a JSON object of two arrays of strings
//                 (ASCII, \u escapes): "runtime", as the C runtime split its command line for
//                 wmain, and "shell", as CommandLineToArgvW splits it
//   oem HEX       writes the UTF-8 text given in hex as a console program writes text, in the
//                 OEM code page
//   codepages     writes the OEM and the ANSI code page numbers

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/base/json.h"
#include "kit/store/store.h"

namespace {

std::string narrow(const std::wstring& w, UINT page = CP_UTF8) {
    const int n = WideCharToMultiByte(page, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(page, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

void put(const std::string& bytes) {
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &put,
              nullptr);
}

std::string from_hex(const std::wstring& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(narrow(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        return 2;
    }
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    const std::wstring& what = args[0];
    try {
        if (what == L"lock" && args.size() == 2) {
            kit::FileLock lock(std::filesystem::path(args[1]), std::chrono::milliseconds(5000));
            put("locked\n");
            char byte;
            DWORD got = 0;
            while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
            }
            return 0;
        }
        if (what == L"args") {
            kit::Json runtime = kit::Json::array();
            for (std::size_t i = 1; i < args.size(); ++i) {
                runtime.push_back(narrow(args[i]));
            }
            int n = 0;
            LPWSTR* split = CommandLineToArgvW(GetCommandLineW(), &n);
            kit::Json shell = kit::Json::array();
            for (int i = 2; split != nullptr && i < n; ++i) {
                shell.push_back(narrow(split[i]));
            }
            LocalFree(split);
            put(kit::Json{{"runtime", runtime}, {"shell", shell}}.dump(-1, ' ', true) + "\n");
            return 0;
        }
        if (what == L"oem" && args.size() == 2) {
            put(narrow(widen(from_hex(args[1])), CP_OEMCP));
            return 0;
        }
        if (what == L"codepages") {
            put(std::to_string(GetOEMCP()) + " " + std::to_string(GetACP()) + "\n");
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 3;
    }
    return 2;
}
