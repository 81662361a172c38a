// The document builder behind parse_json.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/base/json.h"

namespace kit {

namespace {

// Builds the document from nlohmann's SAX events, bottom-up. nlohmann's own DOM builder finds
// every member name by ordered_map's linear search and grows objects in place, where a
// reallocation copies every member (their names are const, so they cannot move): with 1000 hosts
// under "state" both are quadratic. Here members are gathered with movable names, found through
// an index once an object has more than a few, and the object is made once at its end. The
// failure is kept (byte offset and reason) rather than thrown, so every kind gets a position.
class Builder {
  public:
    Builder(Json& root, RepeatedNames repeated)
        : root_(root), refuse_(repeated == RepeatedNames::refused) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
        return put(Json(value));
    }
    bool string(Json::string_t& value) { return put(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t /*size*/) {
        open_.push_back({true, {}, {}, {}, 0});
        return true;
    }
    bool start_array(std::size_t /*size*/) {
        open_.push_back({false, {}, {}, {}, 0});
        return true;
    }

    // Two equal names: the later value wins, in the place of the first, unless they are refused.
    bool key(Json::string_t& name) {
        auto& frame = open_.back();
        constexpr std::size_t linear = 16;
        if (frame.members.size() >= linear && frame.index.empty()) {
            for (std::size_t i = 0; i < frame.members.size(); ++i) {
                frame.index.emplace(frame.members[i].first, i);
            }
        }
        std::optional<std::size_t> found;
        if (!frame.index.empty()) {
            if (const auto it = frame.index.find(name); it != frame.index.end()) {
                found = it->second;
            }
        } else {
            for (std::size_t i = 0; i < frame.members.size() && !found; ++i) {
                if (frame.members[i].first == name) {
                    found = i;
                }
            }
        }
        if (found && refuse_) {
            repeated_ = std::move(name);
            return false;
        }
        if (!found) {
            found = frame.members.size();
            if (!frame.index.empty()) {
                frame.index.emplace(name, *found);
            }
            frame.members.emplace_back(std::move(name), Json());
        }
        frame.slot = *found;
        return true;
    }

    bool end_object() {
        auto& members = open_.back().members;
        Json object(Json::value_t::object);
        auto& target = object.get_ref<Json::object_t&>();
        target.reserve(members.size());
        for (auto& [name, value] : members) {
            target.emplace_back(std::move(name), std::move(value));
        }
        open_.pop_back();
        return put(std::move(object));
    }
    bool end_array() {
        Json array(std::move(open_.back().items));
        open_.pop_back();
        return put(std::move(array));
    }

    template <class Exception>
    bool parse_error(std::size_t offset, const std::string& /*token*/, const Exception& ex) {
        offset_ = offset;
        what_ = ex.what();
        return false;
    }

    std::size_t offset_ = 0;
    std::string what_;
    std::optional<std::string> repeated_;

  private:
    struct Frame {
        bool object;
        Json::array_t items;
        std::vector<std::pair<std::string, Json>> members;
        std::unordered_map<std::string, std::size_t> index;
        std::size_t slot;  // the member that the next value belongs to
    };

    bool put(Json&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (auto& frame = open_.back(); frame.object) {
            frame.members[frame.slot].second = std::move(value);
        } else {
            frame.items.push_back(std::move(value));
        }
        return true;
    }

    Json& root_;
    bool refuse_;
    std::vector<Frame> open_;
};

}  // namespace

std::optional<JsonParseError> parse_json(std::string_view text, Json& out, RepeatedNames repeated) {
    Builder builder(out, repeated);
    const bool parsed = Json::sax_parse(text, &builder);
    if (builder.repeated_) {
        return JsonParseError{0, "a member name is repeated", std::move(builder.repeated_)};
    }
    if (!parsed || !builder.what_.empty()) {
        // The reported offset counts the byte that failed, from 1.
        return JsonParseError{builder.offset_ > 0 ? builder.offset_ - 1 : 0, builder.what_,
                              std::nullopt};
    }
    return std::nullopt;
}

}  // namespace kit
