// The file layer on Windows itself: the replacing rename while another handle holds the file,
// the writers' lock between processes, a per-user folder whose name is not ASCII, and paths
// longer than MAX_PATH.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/store/store.h"
#include "tests/support/temp_dir.h"
#include "tests/windows/support/win.h"

namespace {

using kit::Json;
using test::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A handle that holds a file open the way a reader that does not share deletion does (an editor,
// a virus scanner, a backup tool): the file cannot be renamed over while it is open.
class Holder {
  public:
    explicit Holder(const fs::path& path)
        : handle_(CreateFileW(wintest::extended(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool holds() const { return handle_ != INVALID_HANDLE_VALUE; }
    void release() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

  private:
    HANDLE handle_;
};

bool present(const fs::path& path) {
    return GetFileAttributesW(wintest::extended(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

const Json OLD = {{"assets", Json::array({{{"host", "old.example"}, {"added", "2025-01-01"}}})}};
const Json NEW = {{"assets", Json::array({{{"host", "new.example"}, {"added", "2025-02-02"}}})}};

// ---- the replacing rename ----------------------------------------------------------------------

TEST(Replace, WaitsForAHandleWithoutShareDeleteThatIsSoonClosed) {
    TempDir dir;
    const auto file = dir / L"assets.json";
    kit::save_json(file, OLD);
    Holder reader(file);
    ASSERT_TRUE(reader.holds());
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reader.release();
    });
    EXPECT_NO_THROW(kit::save_json(file, NEW));
    closer.join();
    EXPECT_EQ(kit::load_json(file), NEW);
    EXPECT_FALSE(present(dir / L"assets.json.tmp"));
}

TEST(Replace, GivesUpOnAHandleThatStaysOpenAndKeepsTheOldFile) {
    TempDir dir;
    const auto file = dir / L"assets.json";
    kit::save_json(file, OLD);
    const auto before = wintest::read_file(file);
    Holder reader(file);
    ASSERT_TRUE(reader.holds());
    try {
        kit::save_json(file, NEW);
        FAIL() << "the rename went through an open handle without share-delete";
    } catch (const kit::StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Could not replace \""));
        EXPECT_THAT(e.what(), HasSubstr("assets.json\": "));
    }
    EXPECT_EQ(wintest::read_file(file), before);
    EXPECT_FALSE(present(dir / L"assets.json.tmp"));
    reader.release();
    kit::save_json(file, NEW);
    EXPECT_EQ(kit::load_json(file), NEW);
}

TEST(Replace, AChildStartedDuringASaveKeepsNoHandleOnTheFile) {
    TempDir dir;
    const auto file = dir / L"assets.json";
    kit::save_json(file, OLD);
    // A child started while the temporary file is open, inheriting handles as one with pipes
    // (PowerShell, schtasks) does. Had it inherited ours, which shares nothing, it would hold the
    // file under its new name and the next save could not replace it.
    std::unique_ptr<wintest::Child> child;
    kit::detail::save_json(file, NEW, [&](kit::detail::SaveStep step) {
        if (step == kit::detail::SaveStep::tmp_half_written) {
            child = std::make_unique<wintest::Child>(L"lock \"" + (dir / L"other.lock").wstring() +
                                                     L"\"");
        }
    });
    ASSERT_TRUE(child);
    ASSERT_EQ(child->read_line(), "locked");  // it runs while we save again
    EXPECT_NO_THROW(kit::save_json(file, OLD));
    EXPECT_EQ(kit::load_json(file), OLD);
    EXPECT_EQ(child->wait(), 0U);
}

// ---- the writers' lock between processes -------------------------------------------------------

TEST(Lock, HeldByAnotherProcessKeepsWritersOutUntilItEnds) {
    TempDir dir;
    const auto file = dir / L"assets.json";
    kit::save_json(file, OLD);
    const auto lock = dir / L"assets.json.lock";
    wintest::Child holder(L"lock \"" + lock.wstring() + L"\"");
    ASSERT_EQ(holder.read_line(), "locked");

    try {
        kit::FileLock mine(lock, std::chrono::milliseconds(200));
        FAIL() << "two processes held the lock at once";
    } catch (const kit::StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr("another program has held it for more than 200 ms"));
    }
    EXPECT_THROW(
        kit::update_json(
            file, [](Json& db) { db = NEW; }, Json::object(), std::chrono::milliseconds(200)),
        kit::StoreError);
    EXPECT_EQ(kit::load_json(file), OLD);

    EXPECT_EQ(holder.wait(), 0U);
    const Json written = kit::update_json(file, [](Json& db) { db = NEW; });
    EXPECT_EQ(written, NEW);
    EXPECT_EQ(kit::load_json(file), NEW);
}

// ---- names and lengths -------------------------------------------------------------------------

TEST(Folder, AppdataWithBlanksAndLettersBeyondAscii) {
    TempDir dir;
    // Latin, Cyrillic, Han and a character beyond the BMP (a UTF-16 pair), with blanks.
    const std::wstring roaming =
        (dir.path() /
         L"Roaming D\u00e4t\u00e4 \u041f\u0440\u043e\u0444\u0438\u043b\u044c "
         L"\u6771\u4eac \U0001F30A")
            .wstring();
    ASSERT_TRUE(CreateDirectoryW(roaming.c_str(), nullptr));
    wintest::EnvGuard appdata(L"APPDATA", roaming.c_str());

    const fs::path folder = kit::store("tidemark");
    EXPECT_EQ(folder.wstring(), roaming + L"\\Norvane\\tidemark");
    EXPECT_NE(GetFileAttributesW((roaming + L"\\Norvane\\tidemark").c_str()),
              INVALID_FILE_ATTRIBUTES);

    const Json db = {{"assets", Json::array({{{"host", "b\u00fccher.example"}}})}};
    kit::save_json(folder / "assets.json", db);
    EXPECT_EQ(kit::load_json(folder / "assets.json"), db);
    kit::update_json(folder / "assets.json", [](Json& d) { d["last_run"] = "2025-03-03"; });
    EXPECT_EQ(kit::load_json(folder / "assets.json")["last_run"], "2025-03-03");
    EXPECT_TRUE(present(roaming + L"\\Norvane\\tidemark\\assets.json"));
}

TEST(Folder, ProfileFolderWhenAppdataIsEmpty) {
    TempDir dir;
    const std::wstring profile = (dir.path() / L"Us\u00e9r Profile").wstring();
    ASSERT_TRUE(CreateDirectoryW(profile.c_str(), nullptr));
    wintest::EnvGuard appdata(L"APPDATA", nullptr);
    wintest::EnvGuard home(L"USERPROFILE", profile.c_str());
    EXPECT_EQ(kit::store("tidemark").wstring(), profile + L"\\Norvane\\tidemark");
}

TEST(Folder, PathsLongerThanMaxPath) {
    TempDir dir;
    // A roaming folder deep enough that the data file's name passes 260 characters.
    fs::path roaming = dir.path();
    while (roaming.wstring().size() < MAX_PATH + 20) {
        roaming /= std::wstring(40, L'd');
    }
    wintest::EnvGuard appdata(L"APPDATA", roaming.c_str());

    const fs::path folder = kit::store("tidemark");
    const fs::path file = folder / "assets.json";
    ASSERT_GT(file.wstring().size(), static_cast<std::size_t>(MAX_PATH));
    EXPECT_TRUE(present(folder));
    kit::save_json(file, OLD);
    kit::save_json(file, NEW);
    EXPECT_EQ(kit::load_json(file), NEW);
    kit::update_json(file, [](Json& db) { db["last_run"] = "2025-03-03"; });
    EXPECT_EQ(kit::load_json(file)["last_run"], "2025-03-03");
    EXPECT_TRUE(present(file));
    EXPECT_FALSE(present(folder / "assets.json.tmp"));
}

TEST(Folder, LongPathsWrittenWithSlashesAndDotDot) {
    TempDir dir;
    // The extended form Windows needs for long paths takes every character literally, so a long
    // path as a person or a script may write it is made full first.
    std::wstring roaming = dir.path().wstring() + L"/skip/..";
    std::wstring plain = dir.path().wstring();
    while (plain.size() < MAX_PATH + 20) {
        roaming += L"/" + std::wstring(40, L'e');
        plain += L"\\" + std::wstring(40, L'e');
    }
    wintest::EnvGuard appdata(L"APPDATA", roaming.c_str());
    const fs::path file = kit::store("tidemark") / "assets.json";
    kit::save_json(file, OLD);
    kit::update_json(file, [](Json& db) { db = NEW; });
    EXPECT_EQ(kit::load_json(file), NEW);
    EXPECT_TRUE(present(plain + L"\\Norvane\\tidemark\\assets.json"));
    EXPECT_FALSE(present(dir / L"skip"));
}

}  // namespace
