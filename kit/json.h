#pragma once
// The one JSON type of the kit: every record that is stored or exchanged keeps its members in
// insertion order, which is also the order in which they are written to disk.

#include <nlohmann/json.hpp>

namespace kit {

using Json = nlohmann::ordered_json;

}  // namespace kit
