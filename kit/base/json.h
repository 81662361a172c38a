#pragma once
// The one JSON type of the kit: every record that is stored or exchanged keeps its members in
// insertion order, which is also the order in which they are written to disk.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kit {

using Json = nlohmann::ordered_json;

// The value, or null where a record has none to give (the stored form of "not known").
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The offset of the bracket that takes a JSON text deeper than `limit` levels, or none. Parsing
// keeps its own stack, but copying, comparing and dumping a document recurse, so text from
// outside is measured before it is parsed. Brackets inside strings do not count.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t limit);

// Why parse_json failed: the offset of the byte at fault (from 0) and the parser's words (its
// exception text, tag and position included).
// `repeated` is the member name that made a parse with RepeatedNames::refused fail (it has no
// offset: the parser's events carry none).
struct JsonParseError {
    std::size_t offset = 0;
    std::string what;
    std::optional<std::string> repeated;
};

// What a parse does with two equal member names in one object (RFC 8259 leaves it open): the
// later value wins, in the place of the first, or the text is refused.
enum class RepeatedNames { last_wins, refused };

// Parses a whole JSON text into `out`; none when it is JSON. Its depth is not measured: measure
// text from outside with too_deep_at first. Large objects are built in linear time (nlohmann's
// own builder is quadratic in the number of members).
std::optional<JsonParseError> parse_json(std::string_view text, Json& out,
                                         RepeatedNames repeated = RepeatedNames::last_wins);

// The layout the store writes: what dump(2, ' ', true) writes (two-blank indent, ASCII only with
// \u escapes and UTF-16 pairs beyond the BMP, lower-case hex), with CR LF line ends and no line
// end after the last brace. None when some text is not well-formed UTF-8. `expect`: room to make
// at once (the length of a layout being replaced), so a long text is not grown by doubling.
std::optional<std::string> layout_json(const Json& data, std::size_t expect = 0);

}  // namespace kit
