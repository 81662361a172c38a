// The file operations where Windows and Linux differ: reading and writing whole files, the
// replacing rename, the read-only mark, the per-user base folder and the writers' lock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "kit/base/text.h"
#include "kit/platform/files.h"
#include "kit/platform/system.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>
#endif

namespace kit::platform {

namespace {

constexpr const char* NOT_PLAIN = "it is not a plain file";

// "larger than 16 MB" for a limit of whole megabytes, the bytes otherwise.
std::string too_large(std::size_t most) {
    constexpr std::size_t MB = std::size_t{1} << 20;
    return "it is larger than " +
           (most % MB == 0 ? std::to_string(most / MB) + " MB" : std::to_string(most) + " bytes");
}

}  // namespace

UnfitFile::UnfitFile(const std::filesystem::path& path, std::string detail)
    : FileError("Could not read \"" + path_text(path) + "\": " + detail),
      detail_(std::move(detail)) {}

#ifdef _WIN32

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.')) {
        text.pop_back();
    }
    return text.empty() ? "Windows error " + std::to_string(code) : utf8(text);
}

[[noreturn]] void fail(const char* verb, const std::filesystem::path& path, DWORD code) {
    throw FileError(std::string("Could not ") + verb + " \"" + path_text(path) +
                    "\": " + system_text(code));
}

// The name to hand the system for `path`. Windows refuses paths of MAX_PATH characters and more
// (folders from 248) unless they are given in the extended form, \\?\C:\... or
// \\?\UNC\server\share\..., which takes them whole but is not normalised: so a long path is
// made full (separators, "." and ".." resolved) first. Shorter ones go as they are.
std::wstring native(const std::filesystem::path& path) {
    std::wstring text = path.wstring();
    constexpr std::size_t LONGEST_FOLDER = MAX_PATH - 12;
    if (text.size() < LONGEST_FOLDER || text.starts_with(L"\\\\?\\")) {
        return text;
    }
    DWORD n = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = n > 0 ? GetFullPathNameW(text.c_str(), n, full.data(), nullptr) : 0;
    if (n == 0 || n >= full.size()) {
        return text;
    }
    full.resize(n);
    if (full.starts_with(L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

struct HandleCloser {
    void operator()(void* h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring env(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value != nullptr ? std::wstring(value) : std::wstring();
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t most) {
    // Sharing delete as well lets a writer rename over the file while it is being read.
    Handle file(CreateFileW(native(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        fail("read", path, code);
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {  // a folder fails to open, as before
        throw UnfitFile(path, NOT_PLAIN);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            fail("read", path, GetLastError());
        }
        if (got == 0) {
            return bytes;
        }
        if (got > most - bytes.size()) {
            throw UnfitFile(path, too_large(most));
        }
        bytes.append(buffer, got);
    }
}

namespace {

// A new file of our own: what stands at `path` (a stale copy, a link) is deleted first (a link
// itself, never its target), and CREATE_NEW refuses whatever appears meanwhile. No security
// attributes: the handle is not inheritable, so a child started meanwhile (PowerShell,
// schtasks) cannot keep the file open; the file takes the folder's inherited permissions.
Handle create_fresh(const std::filesystem::path& path) {
    if (!DeleteFileW(native(path).c_str())) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            fail("write", path, code);
        }
    }
    Handle file(CreateFileW(native(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        fail("write", path, GetLastError());
    }
    return file;
}

}  // namespace

void write_synced(const std::filesystem::path& path, std::string_view bytes,
                  const std::function<void()>& half, const std::filesystem::path& like, Readers) {
    (void)like;  // permissions come from the folder on Windows
    Handle file = create_fresh(path);
    const auto write = [&](std::string_view part) {
        while (!part.empty()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(part.size(), 1 << 20));
            DWORD put = 0;
            if (!WriteFile(file.get(), part.data(), chunk, &put, nullptr)) {
                fail("write", path, GetLastError());
            }
            part.remove_prefix(put);
        }
    };
    write(bytes.substr(0, bytes.size() / 2));
    half();
    write(bytes.substr(bytes.size() / 2));
    if (!FlushFileBuffers(file.get())) {
        fail("write", path, GetLastError());
    }
    if (!CloseHandle(file.release())) {
        fail("write", path, GetLastError());
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A reader, a virus scanner or the indexer may hold the target for a moment without
    // sharing delete; try again for about half a second before giving up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    auto pause = std::chrono::milliseconds(10);
    for (;;) {
        if (MoveFileExW(native(from).c_str(), native(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        const DWORD code = GetLastError();
        const bool transient = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                               code == ERROR_LOCK_VIOLATION;
        if (!transient || std::chrono::steady_clock::now() + pause > deadline) {
            fail("replace", to, code);
        }
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

void probe_create(const std::filesystem::path& path) {
    create_fresh(path).reset();
    DeleteFileW(native(path).c_str());
}

std::filesystem::path final_path(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(native(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return path;
    }
    // Opened through the link, so the system names the file at its end.
    Handle file(CreateFileW(native(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return path;  // a link to nothing yet: written in its place
    }
    std::wstring name(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED);
    if (n >= name.size()) {
        name.resize(n + 1);
        n = GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                      FILE_NAME_NORMALIZED);
    }
    if (n == 0 || n >= name.size()) {
        return path;
    }
    name.resize(n);
    // "\\?\C:\..." and "\\?\UNC\server\..." back to the forms people write.
    if (name.starts_with(L"\\\\?\\UNC\\")) {
        name = L"\\\\" + name.substr(8);
    } else if (name.starts_with(L"\\\\?\\")) {
        name = name.substr(4);
    }
    return name;
}

std::error_code make_private_folder(const std::filesystem::path& folder) {
    if (CreateDirectoryW(native(folder).c_str(), nullptr)) {
        return {};
    }
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(native(folder).c_str());
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
    }
    return {static_cast<int>(code), std::system_category()};
}

bool read_only(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(native(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

std::filesystem::path base_folder() {
    if (auto appdata = env(L"APPDATA"); !appdata.empty()) {
        return appdata;
    }
    if (auto home = env(L"USERPROFILE"); !home.empty()) {
        return home;
    }
    throw FileError("Could not find the user's folder: neither APPDATA nor USERPROFILE is set");
}

std::optional<std::filesystem::path> former_base_folder() {
    return std::nullopt;  // the folder has always been this one
}

std::intptr_t lock_open(const std::filesystem::path& path, const std::filesystem::path&) {
    // The link itself, if one stands there: then refused, never followed.
    HANDLE h =
        CreateFileW(native(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail("lock", path, GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(h);
        throw FileError("Could not lock \"" + path_text(path) +
                        "\": it is a link or a folder, not a file of its own");
    }
    return reinterpret_cast<std::intptr_t>(h);
}

bool lock_try(std::intptr_t handle) {
    OVERLAPPED at{};
    if (LockFileEx(reinterpret_cast<HANDLE>(handle),
                   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        return true;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
        return false;
    }
    throw FileError("Could not lock the file: " + system_text(code));
}

void lock_release(std::intptr_t handle) {
    OVERLAPPED at{};
    // Closing alone frees the range only "eventually"; unlock first so the next writer need
    // not wait for the system to get round to it.
    UnlockFileEx(reinterpret_cast<HANDLE>(handle), 0, 1, 0, &at);
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

namespace {

unsigned long process_id() {
    return GetCurrentProcessId();
}

// Whether `path` is a file on disk, or nothing yet: what a rename may replace. A console, a pipe
// or another device is none.
bool replaceable(const std::filesystem::path& path) {
    Handle file(CreateFileW(native(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file.get() == INVALID_HANDLE_VALUE || GetFileType(file.get()) == FILE_TYPE_DISK;
}

void write_in_place(const std::filesystem::path& path, std::string_view bytes) {
    Handle file(CreateFileW(native(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        fail("write", path, GetLastError());
    }
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        DWORD put = 0;
        if (!WriteFile(file.get(), bytes.data(), chunk, &put, nullptr)) {
            fail("write", path, GetLastError());
        }
        bytes.remove_prefix(put);
    }
    if (!CloseHandle(file.release())) {
        fail("write", path, GetLastError());
    }
}

// No path names a descriptor of this process on Windows.
std::optional<int> own_descriptor(const std::filesystem::path&) {
    return std::nullopt;
}

void write_descriptor(int, std::string_view, const std::filesystem::path&) {}

}  // namespace

#else  // POSIX

namespace {

[[noreturn]] void fail(const char* verb, const std::filesystem::path& path, int code) {
    throw FileError(std::string("Could not ") + verb + " \"" + path_text(path) +
                    "\": " + std::strerror(code));
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now, so that the caller sees the result: on some file systems close reports
    // what write did not.
    int close() { return ::close(std::exchange(fd_, -1)); }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::string env(const char* name) {
    return environment(name);
}

std::filesystem::path home_folder() {
    if (auto home = env("HOME"); !home.empty()) {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    throw FileError("Could not find the user's folder: neither APPDATA nor HOME is set");
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t most) {
    // O_NONBLOCK: a FIFO with no writer would hold the open for ever. It changes nothing for the
    // regular file that is all that is read past the check; O_NOCTTY keeps a terminal the user's.
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail("read", path, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        fail("read", path, errno);
    }
    // A folder is no document that went wrong but one that is not there yet, as when the open
    // itself fails (the window waits for it to read).
    if (S_ISDIR(info.st_mode)) {
        fail("read", path, EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        throw UnfitFile(path, NOT_PLAIN);
    }
    if (static_cast<std::uintmax_t>(info.st_size) > most) {
        throw UnfitFile(path, too_large(most));
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("read", path, errno);
        }
        if (got == 0) {
            return bytes;
        }
        // It may grow while it is read.
        if (static_cast<std::size_t>(got) > most - bytes.size()) {
            throw UnfitFile(path, too_large(most));
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

namespace {

constexpr mode_t PRIVATE_FILE = 0600;
constexpr mode_t PRIVATE_FOLDER = 0700;

// A file anyone may read (a report): whatever the umask, as a published file should be.
constexpr mode_t SHARED_FILE = 0644;

// Who a file belongs to.
struct Owner {
    uid_t uid;
    gid_t gid;
};

// Gives the open file `owner` when it has another: a writer running as someone else (a root
// timer on the user's file) must leave the file that user's. Only root may give a file away, and
// a member of a group that group; what cannot be done leaves the file the writer's own.
void give_to(int fd, const Owner& owner) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (info.st_uid == owner.uid && info.st_gid == owner.gid)) {
        return;
    }
    if (::fchown(fd, owner.uid, owner.gid) != 0) {
        (void)::fchown(fd, static_cast<uid_t>(-1), owner.gid);
    }
}

// A new file of our own: what stands at `path` (a stale copy, a link planted there) is removed
// first (a link itself, never its target), and O_EXCL with O_NOFOLLOW refuses whatever appears
// meanwhile. It is given `owner`, when there is one, then `mode` exactly, whatever the umask (a
// change of owner may clear bits).
Fd create_fresh(const std::filesystem::path& path, mode_t mode,
                const std::optional<Owner>& owner = std::nullopt) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail("write", path, errno);
    }
    Fd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE));
    if (file.get() < 0) {
        fail("write", path, errno);
    }
    if (owner) {
        give_to(file.get(), *owner);
    }
    if (::fchmod(file.get(), mode) != 0) {
        fail("write", path, errno);
    }
    return file;
}

// The owner and permission bits of an existing file, so a replacement keeps them: all of them
// for the user's own files, less write for group and world for one written for others, none for
// one that all must read. A new one is private, or readable by all.
struct Kept {
    mode_t mode;
    std::optional<Owner> owner;
};
Kept kept_of(const std::filesystem::path& like, Readers readers) {
    struct stat info {};
    if (!like.empty() && ::stat(like.c_str(), &info) == 0) {
        const mode_t mode = info.st_mode & 0777;
        return {readers == Readers::owner      ? mode
                : readers == Readers::everyone ? mode & ~mode_t{022}
                                               : SHARED_FILE,
                Owner{info.st_uid, info.st_gid}};
    }
    return {readers == Readers::owner ? PRIVATE_FILE : SHARED_FILE, std::nullopt};
}

// Every byte to the descriptor, a write cut short by a signal made again; a failure names `path`.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

}  // namespace

void write_synced(const std::filesystem::path& path, std::string_view bytes,
                  const std::function<void()>& half, const std::filesystem::path& like,
                  Readers readers) {
    const Kept kept = kept_of(like, readers);
    Fd file = create_fresh(path, kept.mode, kept.owner);
    write_all(file.get(), bytes.substr(0, bytes.size() / 2), path);
    half();
    write_all(file.get(), bytes.substr(bytes.size() / 2), path);
    // Without this a crash soon after the rename can leave an empty file under the old name.
    if (::fsync(file.get()) != 0) {
        fail("write", path, errno);
    }
    if (file.close() != 0) {
        fail("write", path, errno);
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail("replace", to, errno);
    }
    // The rename lives in the folder: sync it too. The new file is in place whatever this
    // returns, and some file systems cannot sync a folder, so a failure here is not reported.
    auto folder = to.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        (void)::fsync(dir.get());
    }
}

void probe_create(const std::filesystem::path& path) {
    create_fresh(path, PRIVATE_FILE).close();
    ::unlink(path.c_str());
}

std::filesystem::path final_path(const std::filesystem::path& path) {
    // Hop by hop, so a link to a file that does not exist yet still names where it would be.
    std::filesystem::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) {
            return at;
        }
        const auto to = std::filesystem::read_symlink(at, ec);
        if (ec) {
            fail("write", path, ec.value());
        }
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    fail("write", path, ELOOP);
}

std::error_code make_private_folder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), PRIVATE_FOLDER) == 0) {
        // Exactly, whatever the umask.
        if (::chmod(folder.c_str(), PRIVATE_FOLDER) != 0) {
            return {errno, std::generic_category()};
        }
        return {};
    }
    const int code = errno;
    std::error_code ec;
    if (code == EEXIST && std::filesystem::is_directory(folder, ec)) {
        return {};
    }
    return {code, std::generic_category()};
}

bool read_only(const std::filesystem::path& path) {
    // The mode bits rather than access(): an administrator may write anything, yet a file the
    // user marked read-only should stay as it is, as it does on Windows.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0222) == 0;
}

std::filesystem::path base_folder() {
    if (auto appdata = env("APPDATA"); !appdata.empty()) {
        return appdata;
    }
    // XDG Base Directory: a relative XDG_DATA_HOME is invalid and ignored.
    if (std::filesystem::path data = env("XDG_DATA_HOME"); data.is_absolute()) {
        return data;
    }
    return home_folder() / ".local" / "share";
}

std::optional<std::filesystem::path> former_base_folder() {
    if (!env("APPDATA").empty()) {
        return std::nullopt;
    }
    return home_folder();
}

std::intptr_t lock_open(const std::filesystem::path& path, const std::filesystem::path& owner) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE));
    if (fd.get() < 0) {
        if (errno == ELOOP) {
            throw FileError("Could not lock \"" + path_text(path) +
                            "\": it is a symbolic link, which is never followed");
        }
        fail("lock", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw FileError("Could not lock \"" + path_text(path) + "\": it is not a plain file");
    }
    // A lock file made by a writer running as someone else must stay one that the owner of what
    // it guards can open.
    if (struct stat guarded{}; !owner.empty() && ::stat(owner.c_str(), &guarded) == 0) {
        give_to(fd.get(), Owner{guarded.st_uid, guarded.st_gid});
    }
    return fd.release();
}

bool lock_try(std::intptr_t handle) {
    // flock, not fcntl: fcntl locks belong to the process, so a second writer in the same
    // process (the window while its own pass saves) would not be kept out.
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (errno == EWOULDBLOCK || errno == EINTR) {
        return false;
    }
    throw FileError(std::string("Could not lock the file: ") + std::strerror(errno));
}

void lock_release(std::intptr_t handle) {
    ::close(static_cast<int>(handle));
}

namespace {

unsigned long process_id() {
    return static_cast<unsigned long>(::getpid());
}

// Whether `path` (its links followed) is a regular file, or nothing yet: what a rename may
// replace. A file that cannot be looked at is taken as one; writing it says why it fails.
bool replaceable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

// The descriptor of this process that `path` or a link on its way names (/dev/stdout, /dev/fd/3,
// /proc/self/fd/1): written to as it stands, as a shell's redirection to it is, so that output
// sent on to a file in append mode is added to that file rather than put in its place.
std::optional<int> own_descriptor(const std::filesystem::path& path) {
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd";
    std::filesystem::path at = path.lexically_normal();
    for (int hops = 0; hops < 40; ++hops) {
        const auto folder = at.parent_path().string();
        const auto name = at.filename().string();
        if ((folder == "/dev/fd" || folder == "/proc/self/fd" || folder == own) && !name.empty() &&
            name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos) {
            return std::stoi(name);
        }
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) {
            return std::nullopt;
        }
        const auto to = std::filesystem::read_symlink(at, ec);
        if (ec) {
            return std::nullopt;
        }
        at = (to.is_absolute() ? to : at.parent_path() / to).lexically_normal();
    }
    return std::nullopt;
}

void write_descriptor(int fd, std::string_view bytes, const std::filesystem::path& path) {
    write_all(fd, bytes, path);
}

// No O_CREAT: what is written in place exists already; O_NOCTTY: a terminal stays the user's.
void write_in_place(const std::filesystem::path& path, std::string_view bytes) {
    Fd file(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        fail("write", path, errno);
    }
    write_all(file.get(), bytes, path);
    if (file.close() != 0) {
        fail("write", path, errno);
    }
}

}  // namespace

#endif

void write_atomically(const std::filesystem::path& path, std::string_view bytes, Readers readers) {
    if (const auto fd = own_descriptor(path)) {
        write_descriptor(*fd, bytes, path);
        return;
    }
    if (!replaceable(path)) {
        write_in_place(path, bytes);
        return;
    }
    const auto target = final_path(path);
    // Hidden, ours alone, and skipped by node_exporter's textfile collector (it reads *.prom).
    std::filesystem::path name = ".";
    name += target.filename();
    name += "." + std::to_string(process_id()) + ".tmp";
    const auto tmp = target.parent_path() / name;
    try {
        write_synced(
            tmp, bytes, [] {}, target, readers);
        replace_file(tmp, target);
    } catch (const FileError& e) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        // The user named the target, not our temporary file.
        std::string what = e.what();
        const std::string shown = path_text(tmp);
        if (const auto at = what.find(shown); at != std::string::npos) {
            what.replace(at, shown.size(), path_text(path));
        }
        throw FileError(what);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw;
    }
}

}  // namespace kit::platform
