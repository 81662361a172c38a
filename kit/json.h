#pragma once
// The one JSON type of the kit: every record that is stored or exchanged keeps its members in
// insertion order, which is also the order in which they are written to disk.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kit {

using Json = nlohmann::ordered_json;

// The offset of the bracket that takes a JSON text deeper than `limit` levels, or none. Parsing
// keeps its own stack, but copying, comparing and dumping a document recurse, so text from
// outside is measured before it is parsed. Brackets inside strings do not count.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit);

}  // namespace kit
