#include "kit/store.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace kit {

namespace {

std::string name_of(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    auto name = path;
    name += std::string(suffix);
    return name;
}

void make_folder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        throw StoreError("Could not create the folder \"" + name_of(folder) +
                         "\": " + ec.message());
    }
}

// ---- UTF-8 ------------------------------------------------------------------------------------

// Length of the well-formed sequence that starts at s[i], or 0 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t sequence_at(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && byte(k) >= lo && byte(k) <= hi;
    };
    const unsigned c = byte(i);
    if (c < 0x80) {
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(i + 1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto n = sequence_at(s, i);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string scrubbed(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const auto n = sequence_at(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool has_invalid_utf8(const Json& data) {
    if (data.is_string()) {
        return !valid_utf8(data.get_ref<const std::string&>());
    }
    if (data.is_array()) {
        return std::any_of(data.begin(), data.end(), has_invalid_utf8);
    }
    if (data.is_object()) {
        for (const auto& [key, value] : data.items()) {
            if (!valid_utf8(key) || has_invalid_utf8(value)) {
                return true;
            }
        }
    }
    return false;
}

// ---- parsing ----------------------------------------------------------------------------------

// "line L, column C" of the byte at `offset`, counted as nlohmann counts: lines from 1, the
// column is the number of bytes read on that line.
std::string position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const auto before = text.substr(0, offset);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto last_break = before.rfind('\n');
    const auto column = last_break == std::string_view::npos ? offset + 1 : offset - last_break;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's reason without its exception tag and position, and with no byte that could
// upset a terminal or the status line: the "last read" part quotes the file's raw bytes.
std::string reason(const std::string& what) {
    std::string text = what;
    if (const auto tag = text.find("] "); text.starts_with("[json.exception") && tag != text.npos) {
        text.erase(0, tag + 2);
    }
    if (text.starts_with("parse error")) {
        if (const auto colon = text.find(": "); colon != text.npos) {
            text.erase(0, colon + 2);
        }
    }
    for (auto& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) {
            c = '?';
        }
    }
    return text;
}

// nlohmann's parser keeps its own stack, but copying, comparing and dumping the result recurse,
// so depth is bounded before any of that can happen. Brackets inside strings do not count.
void check_depth(std::string_view text, const std::filesystem::path& path) {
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
            if (++depth > MAX_DEPTH) {
                throw ParseError(path, position(text, i) + ": nested deeper than " +
                                           std::to_string(MAX_DEPTH) + " levels");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

// The DOM builder, with its failure kept (byte offset and reason) instead of thrown, so every
// kind of parse failure, overflowing numbers included, gets a position.
class Builder : public nlohmann::detail::json_sax_dom_parser<Json> {
  public:
    explicit Builder(Json& result) : json_sax_dom_parser(result, false) {}

    template <class Exception>
    bool parse_error(std::size_t offset, const std::string& /*token*/, const Exception& ex) {
        offset_ = offset;
        what_ = ex.what();
        return false;
    }

    std::size_t offset_ = 0;
    std::string what_;
};

}  // namespace

ParseError::ParseError(const std::filesystem::path& path, std::string detail)
    : StoreError("Could not read \"" + name_of(path) + "\": " + detail),
      detail_(std::move(detail)) {}

// ---- folders and files ------------------------------------------------------------------------

std::filesystem::path store(std::string_view product) {
    const auto folder = _base_folder() / "Norvane" /
                        std::filesystem::path(std::u8string(product.begin(), product.end()));
    make_folder(folder);
    return folder;
}

Json _parse(std::string_view text, const std::filesystem::path& path) {
    check_depth(text, path);
    Json result;
    Builder builder(result);
    if (!Json::sax_parse(text, &builder) || !builder.what_.empty()) {
        // The reported offset counts the byte that failed, from 1.
        const auto at = builder.offset_ > 0 ? builder.offset_ - 1 : 0;
        throw ParseError(path, position(text, at) + ": " + reason(builder.what_));
    }
    return result;
}

Json load_json(const std::filesystem::path& path, const std::optional<Json>& fallback) {
    const auto bytes = _read_file(path);
    if (!bytes) {
        return fallback ? *fallback : Json::object();
    }
    return _parse(*bytes, path);
}

std::string _layout(const Json& data) {
    std::string text;
    if (has_invalid_utf8(data)) {
        Json copy = data;
        scrub_utf8(copy);
        text = copy.dump(2, ' ', true);
    } else {
        text = data.dump(2, ' ', true);
    }
    // Raw line breaks only ever come from the indentation: inside strings they are escaped.
    std::string out;
    out.reserve(text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    for (const char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

std::filesystem::path _save_json(const std::filesystem::path& path, const Json& data,
                                 const SaveObserver& observe) {
    make_folder(path.parent_path());
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && _read_only(path)) {
        throw StoreError("Could not write \"" + name_of(path) + "\": the file is read-only");
    }
    const auto text = _layout(data);
    const auto tmp = sibling(path, ".tmp");
    try {
        _write_synced(tmp, text, [&] {
            if (observe) {
                observe(SaveStep::tmp_half_written);
            }
        });
        if (observe) {
            observe(SaveStep::tmp_synced);
        }
        _replace(tmp, path);
    } catch (...) {
        std::filesystem::remove(tmp, ec);
        throw;
    }
    if (observe) {
        observe(SaveStep::renamed);
    }
    return path;
}

std::filesystem::path save_json(const std::filesystem::path& path, const Json& data) {
    return _save_json(path, data, {});
}

Json update_json(const std::filesystem::path& path, const std::function<void(Json&)>& change,
                 const Json& fallback, std::chrono::milliseconds lock_timeout) {
    make_folder(path.parent_path());
    const FileLock lock(sibling(path, ".lock"), lock_timeout);
    Json data = load_json(path, fallback);
    change(data);
    // What is returned must be what the file holds.
    scrub_utf8(data);
    save_json(path, data);
    return data;
}

bool scrub_utf8(Json& data) {
    bool changed = false;
    if (data.is_string()) {
        auto& s = data.get_ref<std::string&>();
        if (!valid_utf8(s)) {
            s = scrubbed(s);
            changed = true;
        }
    } else if (data.is_array()) {
        for (auto& item : data) {
            changed = scrub_utf8(item) || changed;
        }
    } else if (data.is_object()) {
        bool bad_key = false;
        for (auto& [key, value] : data.items()) {
            bad_key = bad_key || !valid_utf8(key);
            changed = scrub_utf8(value) || changed;
        }
        if (bad_key) {
            // Names cannot be changed in place; two names that scrub alike keep the later value.
            Json rebuilt = Json::object();
            for (auto& [key, value] : data.items()) {
                rebuilt[scrubbed(key)] = std::move(value);
            }
            data = std::move(rebuilt);
            changed = true;
        }
    }
    return changed;
}

// ---- lock -------------------------------------------------------------------------------------

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds timeout)
    : handle_(_lock_open(path)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    try {
        while (!_lock_try(handle_)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw StoreError("Could not lock \"" + name_of(path) +
                                 "\": another program has held it for more than " +
                                 std::to_string(timeout.count()) + " ms");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    } catch (...) {
        _lock_release(handle_);
        throw;
    }
}

FileLock::~FileLock() {
    _lock_release(handle_);
}

}  // namespace kit
