#pragma once
// The file operations where Windows and Linux differ, under the store: whole files read and
// written to stable storage, the replacing rename, the read-only mark, the per-user base folder,
// private folders and the writers' lock. Every failure is thrown as a FileError whose message
// names the file.
//
// What is created stays the user's own: new files are 0600 and new folders 0700 on Linux, and no
// file is ever opened through a link planted in its place. On Windows a path of 248 characters
// and more is handed to the system in its extended form.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kit::platform {

// A file operation of this layer that failed; the message names the file. The store (and
// whatever writes through it) gives its own failures, and these when they come through it, as
// its StoreError, which is one of these.
class FileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file that read_file will not take: `detail` says why ("it is not a plain file", "it is
// larger than 16 MB"), and the message names the file as well.
class UnfitFile : public FileError {
  public:
    UnfitFile(const std::filesystem::path& path, std::string detail);
    const std::string& detail() const { return detail_; }

  private:
    std::string detail_;
};

// The file's bytes; none when it does not exist. Only a regular file (or a link to one) of at
// most `most` bytes is read, as UnfitFile otherwise: the open never waits (a FIFO with no
// writer, a device) and what it opened is checked before anything is read from it.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t most = std::numeric_limits<std::size_t>::max());

// Who may read a file (Linux): its owner alone (new: 0600; replaced: the mode it had); everyone,
// as for a file a program writes for others (a report: new, 0644 whatever the umask; replaced,
// the mode it had less write for group and world); or all, for a file that a program of another
// user reads (node_exporter's textfile collector runs as its own user): 0644 always.
enum class Readers { owner, everyone, all };

// Creates `path` afresh (whatever was there, a stale copy or a link, is removed first, and the
// open never follows a link or reuses a file that appears meanwhile), with the owner, group and
// mode of `like` when that file exists, as `readers` says (Linux); writes `bytes` (calling `half`
// between the two halves), flushes them to stable storage and closes the file; the handle is
// never inherited by children.
void write_synced(const std::filesystem::path& path, std::string_view bytes,
                  const std::function<void()>& half, const std::filesystem::path& like,
                  Readers readers = Readers::owner);

// Writes `bytes` to `path` for a person or another program to read. A regular file, a missing
// one or a link to either is written whole beside the file the link ends at (as write_synced,
// with that file's mode) and renamed onto it, so a reader never sees half a file and a failure
// leaves the previous file as it was. Anything else (a FIFO, a terminal, /dev/stdout, a link to
// one) cannot be replaced by a rename and is written to in place. A failure names `path`.
void write_atomically(const std::filesystem::path& path, std::string_view bytes,
                      Readers readers = Readers::owner);

// Creates `path` as write_synced would, empty, and removes it again; throws what it would.
void probe_create(const std::filesystem::path& path);

// Renames `from` onto `to` in one step, replacing it, and makes the rename durable.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The file that `path` names once every link is followed; `path` itself when it is no link.
// A link to a file that does not exist yet gives the file it would be.
std::filesystem::path final_path(const std::filesystem::path& path);

// Creates one folder, private to the user; nothing when it exists as a folder already.
std::error_code make_private_folder(const std::filesystem::path& folder);

// Whether an existing file is marked read-only for everybody.
bool read_only(const std::filesystem::path& path);

// The per-user base folder: APPDATA, else on Windows the profile folder and on Linux the XDG data
// folder ($XDG_DATA_HOME when absolute, else ~/.local/share).
std::filesystem::path base_folder();

// The base folder that older releases used where it differs from base_folder(): the home
// directory on Linux while APPDATA is not set; none otherwise.
std::optional<std::filesystem::path> former_base_folder();

// The writers' lock, as kit::FileLock uses it: an open handle (never through a link), then a
// non-blocking attempt, then the release (which closes the handle). The lock file is given the
// owner and group of `owner` (the file it guards), when that exists and can be (Linux).
std::intptr_t lock_open(const std::filesystem::path& path, const std::filesystem::path& owner = {});
bool lock_try(std::intptr_t handle);
void lock_release(std::intptr_t handle);

}  // namespace kit::platform
