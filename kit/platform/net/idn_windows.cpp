// windows.h first: winnls.h builds on its types.
#include <windows.h>

#include <winnls.h>

#include <string>

#include "kit/platform/net/idn.h"

namespace kit::net::platform {
namespace {

std::wstring widen(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) {
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                            out.data(), n);
    }
    return out;
}

}  // namespace

std::optional<std::string> a_labels(const std::string& utf8, std::string& why) {
    const std::wstring wide = widen(utf8);
    if (wide.empty()) {
        why = "string encoding error";
        return std::nullopt;
    }
    // IDNA 2008 since Windows 8. What the A-labels may hold beyond that is the host rule's to
    // judge, as for any ASCII name.
    const int n = IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n <= 0 || IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), out.data(), n) != n) {
        why = "the name is not a valid internationalised domain name";
        return std::nullopt;
    }
    std::string ascii;
    for (const wchar_t c : out) {
        ascii.push_back(static_cast<char>(c));  // A-labels are ASCII
    }
    return ascii;
}

char32_t lower_case(char32_t c) {
    // Not towlower: in the C locale, the one a program starts in, the C runtime lowers ASCII
    // alone. The system's invariant table lowers every letter, without a language's rules.
    wchar_t units[2];
    int n = 1;
    if (c <= 0xFFFF) {
        units[0] = static_cast<wchar_t>(c);
    } else {
        units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
        units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        n = 2;
    }
    wchar_t lower[2];
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, units, n, lower, 2, nullptr, nullptr,
                      0) != n) {
        return c;
    }
    if (n == 1) {
        return lower[0];
    }
    return 0x10000 + ((static_cast<char32_t>(lower[0]) - 0xD800) << 10) +
           (static_cast<char32_t>(lower[1]) - 0xDC00);
}

}  // namespace kit::net::platform
