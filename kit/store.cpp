#include "kit/store.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/text.h"

namespace kit {

namespace {

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
    auto name = path;
    name += std::string(suffix);
    return name;
}

// The folder and every missing parent, each private to the user; folders that exist keep
// their mode.
std::error_code make_chain(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.empty() || std::filesystem::is_directory(folder, ec)) {
        return {};
    }
    if (const auto parent = folder.parent_path(); parent != folder) {
        if (const auto failed = make_chain(parent)) {
            return failed;
        }
    }
    return platform::make_private_folder(folder);
}

void make_folder(const std::filesystem::path& folder) {
    if (const auto ec = make_chain(folder)) {
        throw StoreError("Could not create the folder \"" + path_text(folder) +
                         "\": " + ec.message());
    }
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
    return ascii_printable(text);
}

// nlohmann's parser keeps its own stack, but copying, comparing and dumping the result recurse,
// so depth is bounded before any of that can happen. Brackets inside strings do not count.
void check_depth(std::string_view text, const std::filesystem::path& path) {
    if (const auto at = too_deep_at(text, MAX_DEPTH)) {
        throw ParseError(path, position(text, *at) + ": nested deeper than " +
                                   std::to_string(MAX_DEPTH) + " levels");
    }
}

// Builds the document from nlohmann's SAX events, bottom-up. nlohmann's own DOM builder finds
// every member name by ordered_map's linear search and grows objects in place, where a
// reallocation copies every member (their names are const, so they cannot move): with 1000 hosts
// under "state" both are quadratic. Here members are gathered with movable names, found through
// an index once an object has more than a few, and the object is made once at its end. The
// failure is kept (byte offset and reason) rather than thrown, so every kind gets a position.
class Builder {
  public:
    explicit Builder(Json& root) : root_(root) {}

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

    // Two equal names: the later value wins, in the place of the first.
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
    std::vector<Frame> open_;
};

}  // namespace

ParseError::ParseError(const std::filesystem::path& path, std::string detail)
    : StoreError("Could not read \"" + path_text(path) + "\": " + detail),
      detail_(std::move(detail)) {}

// ---- folders and files ------------------------------------------------------------------------

std::filesystem::path store(std::string_view product) {
    const auto folder = platform::base_folder() / "Norvane" /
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

namespace {

// Every writer holds the lock while its temporary sibling exists, so one found while the lock is
// free was left by a writer that was killed. Best effort: a reader that cannot take the lock
// (another writer is at work, the folder is read-only) leaves it for the next save.
void remove_stale_tmp(const std::filesystem::path& path) noexcept {
    try {
        const auto tmp = sibling(platform::final_path(path), ".tmp");
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(tmp, ec))) {
            return;
        }
        if (const auto lock = FileLock::try_take(sibling(path, ".lock"))) {
            std::filesystem::remove(tmp, ec);
        }
    } catch (...) {
        // the next save replaces it
    }
}

}  // namespace

JsonFile read_json(const std::filesystem::path& path, const std::optional<Json>& fallback) {
    JsonFile file{platform::read_file(path), {}};
    file.data = file.bytes ? _parse(*file.bytes, path) : fallback ? *fallback : Json::object();
    remove_stale_tmp(path);
    return file;
}

Json load_json(const std::filesystem::path& path, const std::optional<Json>& fallback) {
    return read_json(path, fallback).data;
}

namespace {

// The layout written straight from the document, in one pass: what dump(2, ' ', true) writes,
// with CR LF line ends. Saving a thousand hosts is mostly this and parsing, so it avoids
// dumping to one string and copying it into another, and checks the UTF-8 as it goes: a text
// that is not well-formed stops it (`valid()` false) so the caller can scrub and write again.
class LayoutWriter {
  public:
    explicit LayoutWriter(std::string& out) : out_(out) {}

    bool valid() const { return valid_; }

    void value(const Json& v, std::size_t indent) {
        switch (v.type()) {
            case Json::value_t::object:
            case Json::value_t::array:
                return container(v, indent);
            case Json::value_t::string:
                return string(v.get_ref<const std::string&>());
            case Json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                return;
            case Json::value_t::number_integer:
                return integer(v.get<std::int64_t>());
            case Json::value_t::number_unsigned:
                return integer(v.get<std::uint64_t>());
            case Json::value_t::null:
                out_ += "null";
                return;
            default:
                // Floats (nlohmann's shortest round-trip form) and the kinds we never store.
                out_ += v.dump(-1, ' ', true);
                return;
        }
    }

  private:
    static constexpr std::size_t STEP = 2;

    void newline(std::size_t indent) {
        out_ += "\r\n";
        out_.append(indent, ' ');
    }

    template <class Int>
    void integer(Int n) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }

    // An object or an array: empty on one line, else one member or element a line.
    void container(const Json& v, std::size_t indent) {
        const bool object = v.is_object();
        if (v.empty()) {
            out_ += object ? "{}" : "[]";
            return;
        }
        out_ += object ? '{' : '[';
        bool first = true;
        for (auto it = v.begin(); it != v.end() && valid_; ++it) {
            if (!first) {
                out_ += ',';
            }
            first = false;
            newline(indent + STEP);
            if (object) {
                string(it.key());
                out_ += ": ";
            }
            value(*it, indent + STEP);
        }
        newline(indent);
        out_ += object ? '}' : ']';
    }

    void unit(std::uint32_t u) {
        static constexpr char HEX[] = "0123456789abcdef";
        const char esc[6] = {
            '\\',        'u', HEX[(u >> 12) & 0xF], HEX[(u >> 8) & 0xF], HEX[(u >> 4) & 0xF],
            HEX[u & 0xF]};
        out_.append(esc, sizeof esc);
    }

    // JSON escapes, control characters and everything from U+007F on as \u escapes (UTF-16
    // pairs beyond the BMP), lower-case hex: byte for byte what nlohmann's serializer writes.
    void string(std::string_view s) {
        out_ += '"';
        std::size_t plain = 0;  // start of the run of bytes that need no escape
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                ++i;
                continue;
            }
            out_.append(s, plain, i - plain);
            std::size_t len = 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default: {
                    len = utf8_length_at(s, i);
                    if (len == 0) {
                        valid_ = false;
                        return;
                    }
                    std::size_t at = i;
                    const std::uint32_t cp = next_code_point(s, at);
                    if (cp > 0xFFFF) {
                        unit(0xD800 + ((cp - 0x10000) >> 10));
                        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
                    } else {
                        unit(cp);
                    }
                }
            }
            i += len;
            plain = i;
        }
        out_.append(s, plain, s.size() - plain);
        out_ += '"';
    }

    std::string& out_;
    bool valid_ = true;
};

// The layout, or none when some text is not well-formed UTF-8. `expect`: room to make at once
// (the length of the layout being replaced), so a long text is not grown by doubling, which holds
// the old buffer and the new at each step.
std::optional<std::string> layout_if_valid(const Json& data, std::size_t expect = 0) {
    std::string out;
    out.reserve(expect);
    LayoutWriter writer(out);
    writer.value(data, 0);
    return writer.valid() ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

std::filesystem::path write_text(const std::filesystem::path& path, const std::string& text,
                                 const SaveObserver& observe);

}  // namespace

std::string _layout(const Json& data) {
    if (auto text = layout_if_valid(data)) {
        return std::move(*text);
    }
    Json copy = data;
    scrub_utf8(copy);
    return layout_if_valid(copy).value_or(std::string{});
}

namespace {

// Where a save of `path` writes: the file behind any link, and its temporary sibling beside it.
struct Target {
    std::filesystem::path file;
    std::filesystem::path tmp;
};

// The checks every save makes before it writes: the folder (the program's own, not a link
// target's), then the file the save would replace.
Target prepare(const std::filesystem::path& path) {
    make_folder(path.parent_path());
    Target t{platform::final_path(path), {}};
    t.tmp = sibling(t.file, ".tmp");
    std::error_code ec;
    if (std::filesystem::exists(t.file, ec) && platform::read_only(t.file)) {
        throw StoreError("Could not write \"" + path_text(path) + "\": the file is read-only");
    }
    return t;
}

std::filesystem::path write_text(const std::filesystem::path& path, const std::string& text,
                                 const SaveObserver& observe) {
    const Target t = prepare(path);
    std::error_code ec;
    try {
        platform::write_synced(
            t.tmp, text,
            [&] {
                if (observe) {
                    observe(SaveStep::tmp_half_written);
                }
            },
            t.file);
        if (observe) {
            observe(SaveStep::tmp_synced);
        }
        platform::replace_file(t.tmp, t.file);
    } catch (...) {
        std::filesystem::remove(t.tmp, ec);
        throw;
    }
    if (observe) {
        observe(SaveStep::renamed);
    }
    return path;
}

}  // namespace

std::filesystem::path _save_json(const std::filesystem::path& path, const Json& data,
                                 const SaveObserver& observe) {
    std::string text = _layout(data);
    make_folder(path.parent_path());
    const FileLock lock(sibling(path, ".lock"));
    return write_text(path, text, observe);
}

void check_writable(const std::filesystem::path& path, std::chrono::milliseconds lock_timeout) {
    make_folder(path.parent_path());
    const FileLock lock(sibling(path, ".lock"), lock_timeout);
    platform::probe_create(prepare(path).tmp);
}

std::filesystem::path save_json(const std::filesystem::path& path, const Json& data) {
    return _save_json(path, data, {});
}

Json update_json(const std::filesystem::path& path, const std::function<void(Json&)>& change,
                 const Json& fallback, std::chrono::milliseconds lock_timeout, JsonFile* since,
                 JsonFile* written) {
    make_folder(path.parent_path());
    const FileLock lock(sibling(path, ".lock"), lock_timeout);
    Json data;
    auto bytes = platform::read_file(path);
    if (since != nullptr && since->bytes && bytes == since->bytes) {
        data = std::move(since->data);
    } else {
        data = bytes ? _parse(*bytes, path) : fallback;
    }
    if (since != nullptr) {
        since->bytes.reset();  // its document is gone (or stale): it must never match again
    }
    const std::size_t expect = bytes ? bytes->size() + bytes->size() / 16 + 4096 : 0;
    bytes.reset();  // read: not needed beside the new layout
    change(data);
    // What is returned must be what the file holds.
    auto laid_out = layout_if_valid(data, expect);
    if (!laid_out) {
        scrub_utf8(data);
        laid_out = layout_if_valid(data);
    }
    std::string text = std::move(laid_out).value_or(std::string{});
    write_text(path, text, {});
    if (written != nullptr) {
        written->data = data;
        written->bytes = std::move(text);
    }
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
    : handle_(platform::lock_open(path)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    try {
        while (!platform::lock_try(handle_)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw StoreError("Could not lock \"" + path_text(path) +
                                 "\": another program has held it for more than " +
                                 std::to_string(timeout.count()) + " ms");
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
    } catch (...) {
        platform::lock_release(handle_);
        throw;
    }
}

FileLock::~FileLock() {
    if (handle_ != NONE) {
        platform::lock_release(handle_);
    }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, NONE)) {}

std::optional<FileLock> FileLock::try_take(const std::filesystem::path& path) {
    FileLock lock(platform::lock_open(path));  // released by its owner on every way out
    if (!platform::lock_try(lock.handle_)) {
        return std::nullopt;
    }
    return lock;
}

}  // namespace kit
