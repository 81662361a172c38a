#pragma once
// Where a name in another script becomes its A-labels: libidn2 (IDNA 2008 with the UTS #46
// mapping) where it is at hand, the system's own IdnToAscii on Windows.

#include <optional>
#include <string>
#include <string_view>

namespace kit::net::platform {

// The A-label form of a UTF-8 name holding non-ASCII characters; none, with the reason in `why`,
// for a name the converter refuses.
std::optional<std::string> a_labels(const std::string& utf8, std::string& why);

}  // namespace kit::net::platform
