#pragma once
// Per-user storage: the folder a product keeps its files in, and JSON files that are read with
// a fallback and written whole, so a reader only ever sees the old document or the new one.
//
// The layout written is fixed: two-blank indent, ASCII only (\u escapes, UTF-16 pairs beyond the
// BMP), CR LF line ends, no line end after the last brace, no byte-order mark. Every failure is
// thrown as a StoreError whose message names the file.
//
// What is written stays the user's own: folders are created 0700 and new files 0600 on Linux
// (a file that exists keeps its mode); the temporary sibling is created afresh and exclusively,
// and neither it nor the lock file is ever opened through a link planted in its place. A file
// that is itself a link (a dotfile kept in a repository) is written through to its target, with
// the sibling and the rename in the target's folder, and the link stays. A temporary sibling left
// behind by a writer that was killed goes on the next save, or on the next load that finds no
// writer at work.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "kit/base/json.h"
#include "kit/platform/files.h"

namespace kit {

// A file operation of the store that failed, whether the store refused it or the platform layer
// did under it (the same message as the platform::FileError it was): whoever catches a
// FileError catches this too.
class StoreError : public platform::FileError {
  public:
    using platform::FileError::FileError;
};

// A file that was read but is not JSON (or nests deeper than MAX_DEPTH). `detail` is the
// position and the reason, "line 3, column 7: ...", without the file name.
class ParseError : public StoreError {
  public:
    ParseError(const std::filesystem::path& path, std::string detail);
    const std::string& detail() const { return detail_; }

  private:
    std::string detail_;
};

// A file that the store will not take as a document of its own, read but kept as it is:
// something other than a regular file (a FIFO, a device), larger than MAX_FILE_BYTES, or (for
// read_json and update_json) an object in it that repeats a member name. `detail` is the reason
// without the file name.
class RefusedFile : public StoreError {
  public:
    RefusedFile(const std::filesystem::path& path, std::string detail);
    const std::string& detail() const { return detail_; }

  private:
    std::string detail_;
};

// The largest file that is read: a document ten times the size of a big watch list, and far
// below what would exhaust memory.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{16} << 20;

// Deeper documents are refused before parsing: dumping, copying and comparing JSON recurse.
inline constexpr std::size_t MAX_DEPTH = 256;

// How long a writer waits for another writer's lock before giving up.
inline constexpr std::chrono::milliseconds LOCK_TIMEOUT{10000};

// The per-user folder of `product`: platform::base_folder() (APPDATA when set and not empty),
// then "Norvane", then `product`; created with its parents on every call (private to the user).
// While the folder older releases used (~/Norvane/<product> on Linux) holds anything and this one
// does not, that one is given instead: it is what move_former_store() moves.
std::filesystem::path store(std::string_view product);

// Moves the folder older releases used to the one store() gives, once: in one rename, with each
// link in it that has a relative target given the absolute target it reached. Returns a line
// for the user: what was moved, why it could not be (the former folder stays in use, as it
// was), or that the former folder is not used because the new one holds data too; empty when
// there was nothing to move.
std::string move_former_store(std::string_view product);

// Creates `folder` with every missing parent, each private to the user (0700 on Linux); folders
// that exist keep their mode.
void make_private_folders(const std::filesystem::path& folder);

// The parsed file, whatever its shape; `fallback` (an empty object when none) when the file
// does not exist. A UTF-8 byte-order mark is skipped. Of two equal member names in one object
// the later wins.
Json load_json(const std::filesystem::path& path, const std::optional<Json>& fallback = {});

// A document as it was read, with the bytes it came from (none when there was no file), so a
// later read-modify-write can skip parsing a file that has not changed since. read_json and
// update_json are for the program's own files, which it writes back: an object that repeats a
// member name is refused (RefusedFile) rather than read with one of the two lost.
struct JsonFile {
    std::optional<std::string> bytes;
    Json data;
};
JsonFile read_json(const std::filesystem::path& path, const std::optional<Json>& fallback = {});

// Under the lock beside the file, writes `path`.tmp, flushes it to disk and renames it onto
// `path`; returns `path`. A target that is marked read-only is refused. Strings that are not
// valid UTF-8 are written with scrub_utf8's replacements.
std::filesystem::path save_json(const std::filesystem::path& path, const Json& data);

// Finds out, without changing the file, whether a save of `path` could be made now: throws the
// StoreError that the save would (a folder that cannot be created, a lock that cannot be opened
// or had within `lock_timeout`, a read-only file, a folder where no file can be created), so a
// long job can fail before it spends its time rather than at its end.
void check_writable(const std::filesystem::path& path,
                    std::chrono::milliseconds lock_timeout = LOCK_TIMEOUT);

// Read-modify-write under the lock beside the file (`path`.lock): reads the current document
// (`fallback` when there is none), lets `change` edit it and writes the result, which it
// returns as written. When reading or `change` throws, nothing is written. When `since` holds
// what read_json gave earlier (or `written` a previous call) and the file still holds those
// bytes, its document is used (moved from) instead of parsing the file again. `written`, when
// given, receives the bytes written and a copy of the document, ready to serve as the next
// call's `since`; it may be the same object as `since`.
Json update_json(const std::filesystem::path& path, const std::function<void(Json&)>& change,
                 const Json& fallback = Json::object(),
                 std::chrono::milliseconds lock_timeout = LOCK_TIMEOUT, JsonFile* since = nullptr,
                 JsonFile* written = nullptr);

// platform::write_atomically, for a file that a person or another program reads (an export, a
// report): a failure arrives as a StoreError with the platform's message.
void write_atomically(const std::filesystem::path& path, std::string_view bytes,
                      platform::Readers readers = platform::Readers::owner);

// Replaces every byte that does not belong to a well-formed UTF-8 sequence, in strings and
// member names, with U+FFFD; true when anything changed.
bool scrub_utf8(Json& data);

// Where the lock (or another side file) named `suffix` of `path` goes: beside the file that the
// links of `path` end at, so two links to one file share one lock.
std::filesystem::path beside(const std::filesystem::path& path, std::string_view suffix);

// The cross-process lock of update_json, held while the owner lives. Throws StoreError when
// it cannot be had within `timeout`. Two owners in one process exclude each other as two
// processes do. A lock file that is made (or found another's) is given the owner and group of
// `guarded`, the file it guards, when that exists: a writer running as another user (a root timer
// on the user's file) leaves no lock file that the file's owner cannot open.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& path,
                      std::chrono::milliseconds timeout = LOCK_TIMEOUT,
                      const std::filesystem::path& guarded = {});
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // The lock if nobody holds it now, without waiting; none when another owner does. Throws
    // StoreError when the lock file cannot be opened.
    static std::optional<FileLock> try_take(const std::filesystem::path& path,
                                            const std::filesystem::path& guarded = {});

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    static constexpr std::intptr_t NONE = -1;
    std::intptr_t handle_;
};

// ---- reachable from the tests -------------------------------------------------------------------

namespace detail {

// The file's text for `data`, in the fixed layout.
std::string layout(const Json& data);

// The parse of load_json (or, with RepeatedNames::refused, of read_json) on text already read;
// `path` only names the file in errors.
Json parse(std::string_view text, const std::filesystem::path& path,
           RepeatedNames repeated = RepeatedNames::last_wins);

// Points in save_json where a test may stop the writer.
enum class SaveStep { tmp_half_written, tmp_synced, renamed };
using SaveObserver = std::function<void(SaveStep)>;
std::filesystem::path save_json(const std::filesystem::path& path, const Json& data,
                                const SaveObserver& observe);

}  // namespace detail

}  // namespace kit
