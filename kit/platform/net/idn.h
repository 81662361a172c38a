#pragma once
// Where a name in another script becomes its A-labels: libidn2 (IDNA 2008 with the UTS #46
// mapping) where it is at hand, the system's own IdnToAscii on Windows; and the lower case of a
// letter beyond ASCII, which the C library of each system knows differently.

#include <optional>
#include <string>
#include <string_view>

namespace kit::net::platform {

// The A-label form of a UTF-8 name holding non-ASCII characters; none, with the reason in `why`,
// for a name the converter refuses.
std::optional<std::string> a_labels(const std::string& utf8, std::string& why);

// The lower case of a code point beyond ASCII, without a language's rules; the code point itself
// when it has none.
char32_t lower_case(char32_t c);

}  // namespace kit::net::platform
