// Host names in any script: the A-label form (RFC 5891, with the UTS #46 mapping that browsers
// apply first) through libidn2, so "bücher.example" is resolved, sent as SNI and checked as
// "xn--bcher-kva.example".

#include <idn2.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "kit/net.h"

namespace kit::net {

std::optional<std::string> to_ascii(std::string_view name, std::string* why) {
    // ASCII names go to the resolver as they are: libidn2 would refuse names that work today
    // ("ab--c.example", a leading hyphen) for rules that only concern internationalised labels.
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return std::string(name);
    }
    const std::string text(name);
    if (text.find('\0') != std::string::npos) {
        if (why != nullptr) {
            *why = "the name holds a NUL character";
        }
        return std::nullopt;
    }
    char* out = nullptr;
    // Non-transitional: "ß" and the joiners stay what they are, as IDNA 2008 and today's
    // browsers have them, instead of becoming "ss" and nothing.
    const int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    const std::unique_ptr<char, decltype(&idn2_free)> owned(out, idn2_free);
    if (rc != IDN2_OK || out == nullptr) {
        if (why != nullptr) {
            *why = idn2_strerror(rc);
        }
        return std::nullopt;
    }
    return std::string(out);
}

}  // namespace kit::net
