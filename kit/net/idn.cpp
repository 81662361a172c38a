// Host names in any script: the A-label form (RFC 5891, with the UTS #46 mapping that browsers
// apply first), so "bücher.example" is resolved, sent as SNI and checked as
// "xn--bcher-kva.example". The conversion itself is the platform's (kit/platform/net/idn.h).

#include <algorithm>
#include <string>
#include <string_view>

#include "kit/net/host.h"
#include "kit/platform/net/idn.h"

namespace kit::net {

std::optional<std::string> to_ascii(std::string_view name, std::string* why) {
    // ASCII names go to the resolver as they are: the converters would refuse names that work
    // today ("ab--c.example", a leading hyphen) for rules that only concern internationalised
    // labels.
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        return std::string(name);
    }
    std::string reason;
    std::optional<std::string> out;
    if (name.find('\0') != std::string_view::npos) {
        reason = "the name holds a NUL character";
    } else {
        out = platform::a_labels(std::string(name), reason);
    }
    if (!out && why != nullptr) {
        *why = reason;
    }
    return out;
}

}  // namespace kit::net
