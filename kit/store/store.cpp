#include "kit/store/store.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kit/base/text.h"
#include "kit/settings.h"

namespace kit {

namespace {

// What a platform call gives, its failure as the store's: the same message, as a StoreError. A
// StoreError (one of the store's own, thrown from a callback) passes as it is.
template <typename Call>
decltype(auto) through_platform(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (const StoreError&) {
        throw;
    } catch (const platform::FileError& e) {
        throw StoreError(e.what());
    }
}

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
    return through_platform([&] { return platform::make_private_folder(folder); });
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

}  // namespace

RefusedFile::RefusedFile(const std::filesystem::path& path, std::string detail)
    : StoreError("Could not read \"" + path_text(path) + "\": " + detail),
      detail_(std::move(detail)) {}

ParseError::ParseError(const std::filesystem::path& path, std::string detail)
    : StoreError("Could not read \"" + path_text(path) + "\": " + detail),
      detail_(std::move(detail)) {}

// ---- folders and files ------------------------------------------------------------------------

namespace {

// Whether `folder` is a folder with something in it.
bool occupied(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_directory(folder, ec) &&
           std::filesystem::directory_iterator(folder, ec) != std::filesystem::directory_iterator();
}

// Where a product's folder is now, and where older releases kept it (when that differs).
struct Places {
    std::filesystem::path now;
    std::optional<std::filesystem::path> former;
};

Places places_of(std::string_view product) {
    const std::filesystem::path tail =
        std::filesystem::path(settings::COMPANY) /
        std::filesystem::path(std::u8string(product.begin(), product.end()));
    Places p{through_platform(platform::base_folder) / tail, std::nullopt};
    if (const auto former = through_platform(platform::former_base_folder)) {
        p.former = *former / tail;
    }
    return p;
}

// Turns each link in `folder` with a relative target outside it into one with the absolute
// target it names from there, each in one rename, so the folder reads the same before and after
// and the links still reach their files once the folder is elsewhere. A link within the folder
// moves with it as it is.
void anchor_links(const std::filesystem::path& folder) {
    const auto base = std::filesystem::canonical(folder);
    std::vector<std::filesystem::path> links;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_symlink()) {
            links.push_back(entry.path());
        }
    }
    for (const auto& link : links) {
        const auto target = std::filesystem::read_symlink(link);
        const auto reached = (base / target).lexically_normal();
        const auto inside = reached.lexically_relative(base);
        if (target.is_absolute() || (!inside.empty() && *inside.begin() != "..")) {
            continue;
        }
        const auto fresh = sibling(link, ".link");
        std::filesystem::remove(fresh);
        std::filesystem::create_symlink(reached, fresh);
        std::filesystem::rename(fresh, link);
    }
}

}  // namespace

std::filesystem::path store(std::string_view product) {
    const Places p = places_of(product);
    // Until its move succeeds, the former folder stays the one in use: nothing is lost when it
    // cannot be moved.
    if (p.former && occupied(*p.former) && !occupied(p.now)) {
        return *p.former;
    }
    make_folder(p.now);
    return p.now;
}

std::string move_former_store(std::string_view product) {
    const Places p = places_of(product);
    if (!p.former || !occupied(*p.former)) {
        return {};
    }
    const std::string from = "\"" + path_text(*p.former) + "\"";
    const std::string to = "\"" + path_text(p.now) + "\"";
    if (occupied(p.now)) {
        return "The data in " + from + " is not used: the data in " + to + " is.";
    }
    try {
        make_folder(p.now.parent_path());
        anchor_links(*p.former);
        // One rename: the folder is whole at one place or the other, never split. It takes
        // the place of an empty folder at the new place too.
        std::filesystem::rename(*p.former, p.now);
    } catch (const std::exception& e) {
        std::error_code ec;
        if (!std::filesystem::exists(*p.former, ec) && occupied(p.now)) {
            return {};  // another start of the program moved it meanwhile
        }
        const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
        const std::string why = fs_error != nullptr ? fs_error->code().message() : e.what();
        return "Could not move the data from " + from + " to " + to + " (" + why +
               "); it stays in " + from + ".";
    }
    // The company folder goes too when it held nothing else.
    std::error_code ec;
    std::filesystem::remove(p.former->parent_path(), ec);
    return "Moved the data from " + from + " to " + to + ".";
}

void make_private_folders(const std::filesystem::path& folder) {
    make_folder(folder);
}

namespace detail {

Json parse(std::string_view text, const std::filesystem::path& path, RepeatedNames repeated) {
    check_depth(text, path);
    Json result;
    if (const auto failed = parse_json(text, result, repeated)) {
        if (failed->repeated) {
            throw RefusedFile(path, "the member name \"" + ascii_printable(*failed->repeated) +
                                        "\" appears twice in one object");
        }
        throw ParseError(path, position(text, failed->offset) + ": " + reason(failed->what));
    }
    return result;
}

}  // namespace detail

namespace {

// Every writer holds the lock while its temporary sibling exists, so one found while the lock is
// free was left by a writer that was killed. Best effort: a reader that cannot take the lock
// (another writer is at work, the folder is read-only) leaves it for the next save.
void remove_stale_tmp(const std::filesystem::path& path) noexcept {
    try {
        const auto tmp =
            sibling(through_platform([&] { return platform::final_path(path); }), ".tmp");
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(tmp, ec))) {
            return;
        }
        if (const auto lock = FileLock::try_take(beside(path, ".lock"), path)) {
            std::filesystem::remove(tmp, ec);
        }
    } catch (...) {
        // the next save replaces it
    }
}

// The file's bytes, none when there is none; what read_file will not take, as the store's own
// refusal of it.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    return through_platform([&] {
        try {
            return platform::read_file(path, MAX_FILE_BYTES);
        } catch (const platform::UnfitFile& e) {
            throw RefusedFile(path, e.detail());
        }
    });
}

JsonFile read_document(const std::filesystem::path& path, const std::optional<Json>& fallback,
                       RepeatedNames repeated) {
    JsonFile file{read_bytes(path), {}};
    file.data = file.bytes ? detail::parse(*file.bytes, path, repeated)
                : fallback ? *fallback
                           : Json::object();
    remove_stale_tmp(path);
    return file;
}

}  // namespace

JsonFile read_json(const std::filesystem::path& path, const std::optional<Json>& fallback) {
    return read_document(path, fallback, RepeatedNames::refused);
}

Json load_json(const std::filesystem::path& path, const std::optional<Json>& fallback) {
    return read_document(path, fallback, RepeatedNames::last_wins).data;
}

namespace {

std::filesystem::path write_text(const std::filesystem::path& path, const std::string& text,
                                 const detail::SaveObserver& observe);

}  // namespace

namespace detail {

std::string layout(const Json& data) {
    if (auto text = layout_json(data)) {
        return std::move(*text);
    }
    Json copy = data;
    scrub_utf8(copy);
    return layout_json(copy).value_or(std::string{});
}

}  // namespace detail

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
    Target t{through_platform([&] { return platform::final_path(path); }), {}};
    t.tmp = sibling(t.file, ".tmp");
    std::error_code ec;
    if (std::filesystem::exists(t.file, ec) &&
        through_platform([&] { return platform::read_only(t.file); })) {
        throw StoreError("Could not write \"" + path_text(path) + "\": the file is read-only");
    }
    return t;
}

std::filesystem::path write_text(const std::filesystem::path& path, const std::string& text,
                                 const detail::SaveObserver& observe) {
    const Target t = prepare(path);
    std::error_code ec;
    try {
        through_platform([&] {
            platform::write_synced(
                t.tmp, text,
                [&] {
                    if (observe) {
                        observe(detail::SaveStep::tmp_half_written);
                    }
                },
                t.file);
        });
        if (observe) {
            observe(detail::SaveStep::tmp_synced);
        }
        through_platform([&] { platform::replace_file(t.tmp, t.file); });
    } catch (...) {
        std::filesystem::remove(t.tmp, ec);
        throw;
    }
    if (observe) {
        observe(detail::SaveStep::renamed);
    }
    return path;
}

}  // namespace

namespace detail {

std::filesystem::path save_json(const std::filesystem::path& path, const Json& data,
                                const SaveObserver& observe) {
    std::string text = detail::layout(data);
    make_folder(path.parent_path());
    const FileLock lock(beside(path, ".lock"), LOCK_TIMEOUT, path);
    return write_text(path, text, observe);
}

}  // namespace detail

void check_writable(const std::filesystem::path& path, std::chrono::milliseconds lock_timeout) {
    make_folder(path.parent_path());
    const FileLock lock(beside(path, ".lock"), lock_timeout, path);
    const auto tmp = prepare(path).tmp;
    through_platform([&] { platform::probe_create(tmp); });
}

std::filesystem::path save_json(const std::filesystem::path& path, const Json& data) {
    return detail::save_json(path, data, {});
}

Json update_json(const std::filesystem::path& path, const std::function<void(Json&)>& change,
                 const Json& fallback, std::chrono::milliseconds lock_timeout, JsonFile* since,
                 JsonFile* written) {
    make_folder(path.parent_path());
    const FileLock lock(beside(path, ".lock"), lock_timeout, path);
    Json data;
    auto bytes = read_bytes(path);
    if (since != nullptr && since->bytes && bytes == since->bytes) {
        data = std::move(since->data);
    } else {
        data = bytes ? detail::parse(*bytes, path, RepeatedNames::refused) : fallback;
    }
    if (since != nullptr) {
        since->bytes.reset();  // its document is gone (or stale): it must never match again
    }
    const std::size_t expect = bytes ? bytes->size() + bytes->size() / 16 + 4096 : 0;
    bytes.reset();  // read: not needed beside the new layout
    change(data);
    // What is returned must be what the file holds.
    auto laid_out = layout_json(data, expect);
    if (!laid_out) {
        scrub_utf8(data);
        laid_out = layout_json(data);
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

void write_atomically(const std::filesystem::path& path, std::string_view bytes,
                      platform::Readers readers) {
    through_platform([&] { platform::write_atomically(path, bytes, readers); });
}

// ---- lock -------------------------------------------------------------------------------------

std::filesystem::path beside(const std::filesystem::path& path, std::string_view suffix) {
    return sibling(through_platform([&] { return platform::final_path(path); }), suffix);
}

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                   const std::filesystem::path& guarded)
    : handle_(through_platform([&] { return platform::lock_open(path, guarded); })) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    try {
        while (!through_platform([&] { return platform::lock_try(handle_); })) {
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

std::optional<FileLock> FileLock::try_take(const std::filesystem::path& path,
                                           const std::filesystem::path& guarded) {
    FileLock lock(through_platform(
        [&] { return platform::lock_open(path, guarded); }));  // released by its owner
    if (!through_platform([&] { return platform::lock_try(lock.handle_); })) {
        return std::nullopt;
    }
    return lock;
}

}  // namespace kit
