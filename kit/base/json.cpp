/*
 * Measures bracket nesting in one pass over raw text, without checking that it is valid JSON.
 */
#include "kit/base/json.h"

namespace kit {

std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Depth is raised before the test: with limit 2, "[[[" returns offset 2.
            if (++depth > limit) {
                return i;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A stray closer at depth 0 is passed over, since the unsigned depth would wrap.
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace kit
