#include "kit/platform/process.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kit::platform {

// The rules of CommandLineToArgvW: an argument with a blank, a tab or a quote (or none at all)
// is quoted; inside, a quote is preceded by a backslash, and the backslashes before a quote (or
// before the closing quote) are doubled. A quote is never written as "", which the C runtime
// and CommandLineToArgvW read differently.
std::u16string windows_command_line(const std::vector<std::u16string>& args) {
    std::u16string line;
    for (const std::u16string& arg : args) {
        if (!line.empty()) {
            line += u' ';
        }
        const bool plain = !arg.empty() && arg.find_first_of(u" \t\n\v\"") == std::u16string::npos;
        if (plain) {
            line += arg;
            continue;
        }
        line += u'"';
        std::size_t backslashes = 0;
        for (const char16_t c : arg) {
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            line.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, u'\\');
        line += u'"';
    }
    return line;
}

#ifdef _WIN32

std::string oem_to_utf8(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    const int size = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), n);
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(m > 0 ? m : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
    return out;
}

#endif

}  // namespace kit::platform
