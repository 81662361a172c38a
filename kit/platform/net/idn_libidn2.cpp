#include <idn2.h>
#include <locale.h>

#include <cwctype>

#include <memory>

#include "kit/platform/net/idn.h"

namespace kit::net::platform {

std::optional<std::string> a_labels(const std::string& utf8, std::string& why) {
    char* out = nullptr;
    // Non-transitional: "ß" and the joiners stay what they are, as IDNA 2008 and today's
    // browsers have them, instead of becoming "ss" and nothing.
    const int rc = idn2_to_ascii_8z(utf8.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, decltype(&idn2_free)> owned(out, idn2_free);
    if (rc != IDN2_OK || out == nullptr) {
        why = idn2_strerror(rc);
        return std::nullopt;
    }
    return std::string(out);
}

char32_t lower_case(char32_t c) {
    // The C locale knows no letters beyond ASCII; C.UTF-8 has the Unicode case table.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    return utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c;
}

}  // namespace kit::net::platform
