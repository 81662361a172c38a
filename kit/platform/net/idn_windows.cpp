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

}  // namespace kit::net::platform
