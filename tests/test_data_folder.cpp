// Where the program keeps its data, through the built program: the XDG data folder on Linux, the
// one-time move from ~/Norvane/tidemark (also when it cannot be made), `--data` and TIDEMARK_DATA,
// and an environment that names a variable twice.

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/store/store.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kit::Json;
using ::testing::HasSubstr;
using ::testing::Not;

Json list_of(const std::string& host) {
    return {{"assets", Json::array({{{"host", host}, {"added", "2025-01-01"}}})},
            {"state", Json::object()}};
}

// A home folder of the test's own, with nothing from this process's environment choosing the
// folder in the program's (an empty value counts as unset).
struct Home {
    test::TempDir dir;
    fs::path former() const { return dir / "Norvane" / "tidemark"; }
    fs::path current() const { return dir / ".local" / "share" / "Norvane" / "tidemark"; }

    test::Outcome run(const std::vector<std::string>& args,
                      std::vector<std::string> env = {}) const {
        test::Launch how;
        how.env = {"HOME=" + dir.path().string(), "APPDATA=", "XDG_DATA_HOME=", "TIDEMARK_DATA="};
        how.env.insert(how.env.end(), env.begin(), env.end());
        how.cwd = dir.path();
        return test::launch(TIDEMARK_EXE, args, how);
    }
};

std::string hosts_listed(const test::Outcome& run) {
    std::string hosts;
    for (const auto& entry : Json::parse(run.out)) {
        hosts += entry["host"].get<std::string>() + " ";
    }
    return hosts;
}

TEST(DataFolder, TheFormerFolderMovesOnceWithARelativeLinkStillReachingItsList) {
    struct Row {
        const char* label;
        const char* xdg;  // XDG_DATA_HOME below the home folder; none: the default
    } rows[] = {{"~/.local/share", nullptr}, {"XDG_DATA_HOME", "xdg data"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Home home;
        const fs::path current =
            row.xdg != nullptr ? home.dir / row.xdg / "Norvane" / "tidemark" : home.current();
        const std::vector<std::string> env = {
            "XDG_DATA_HOME=" + (row.xdg != nullptr ? (home.dir / row.xdg).string() : "")};
        // The list is kept elsewhere (a synced folder), reached by a relative link.
        const auto list = home.dir / "Sync" / "assets.json";
        kit::save_json(list, list_of("linked.test"));
        fs::create_directories(home.former());
        fs::create_symlink("../../Sync/assets.json", home.former() / "assets.json");
        kit::save_json(home.former() / "settings.json", Json{{"rdap", Json::object()}});

        const auto first = home.run({"list", "--json"}, env);
        ASSERT_EQ(first.status, 0) << first.err;
        EXPECT_EQ(hosts_listed(first), "linked.test ");
        EXPECT_THAT(first.err, HasSubstr("Moved the data from \"" + home.former().string() +
                                         "\" to \"" + current.string() + "\""));
        EXPECT_FALSE(fs::exists(fs::symlink_status(home.dir / "Norvane")));
        ASSERT_TRUE(fs::is_symlink(current / "assets.json"));
        EXPECT_TRUE(fs::equivalent(current / "assets.json", list));
        EXPECT_TRUE(fs::exists(current / "settings.json"));

        // A change goes through the link, and nothing is moved or said again.
        const auto add = home.run({"add", "new.test"}, env);
        ASSERT_EQ(add.status, 0) << add.err;
        EXPECT_EQ(add.err, "");
        EXPECT_EQ(kit::load_json(list)["assets"].size(), 2u);
        EXPECT_TRUE(fs::is_symlink(current / "assets.json"));
    }
}

TEST(DataFolder, AMoveThatFailsKeepsTheFormerFolderInUseAndSaysWhy) {
    TIDEMARK_AS_ORDINARY_USER([] {
        const Home home;
        kit::save_json(home.former() / "assets.json", list_of("kept.test"));
        // The company folder read-only: the folder in it cannot be renamed away.
        fs::permissions(home.dir / "Norvane", fs::perms(0500));

        const auto list = home.run({"list", "--json"});
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(hosts_listed(list), "kept.test ");
        EXPECT_THAT(list.err,
                    HasSubstr("Could not move the data from \"" + home.former().string() +
                              "\" to \"" + home.current().string() + "\" (Permission denied)"));
        EXPECT_THAT(list.err, HasSubstr("it stays in \"" + home.former().string() + "\""));

        // It is still the folder every command works in.
        const auto add = home.run({"add", "new.test"});
        EXPECT_EQ(add.status, 0) << add.err;
        EXPECT_EQ(kit::load_json(home.former() / "assets.json")["assets"].size(), 2u);
        EXPECT_FALSE(fs::exists(home.current() / "assets.json"));
        fs::permissions(home.dir / "Norvane", fs::perms(0700));
    });
}

TEST(DataFolder, WhenBothFoldersHoldAListTheNewOneIsUsedAndTheOldOneNamed) {
    const Home home;
    kit::save_json(home.former() / "assets.json", list_of("old.test"));
    kit::save_json(home.current() / "assets.json", list_of("new.test"));
    const auto before = test::read_file(home.former() / "assets.json");

    const auto list = home.run({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(hosts_listed(list), "new.test ");
    EXPECT_THAT(list.err, HasSubstr("The data in \"" + home.former().string() + "\" is not used"));
    EXPECT_EQ(test::read_file(home.former() / "assets.json"), before);
}

TEST(DataFolder, DataOptionAndVariableChooseTheFolderOverEveryOther) {
    const Home home;
    kit::save_json(home.former() / "assets.json", list_of("former.test"));
    kit::save_json(home.dir / "roaming" / "Norvane" / "tidemark" / "assets.json",
                   list_of("appdata.test"));
    kit::save_json(home.dir / "by option" / "assets.json", list_of("option.test"));
    kit::save_json(home.dir / "by variable" / "assets.json", list_of("variable.test"));
    const std::string appdata = "APPDATA=" + (home.dir / "roaming").string();
    const std::string variable = "TIDEMARK_DATA=" + (home.dir / "by variable").string();
    struct Row {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* listed;
    } rows[] = {
        {"APPDATA alone", {"list", "--json"}, {appdata}, "appdata.test "},
        {"--data DIR", {"--data", "by option", "list", "--json"}, {appdata}, "option.test "},
        {"--data=DIR", {"--data=by option", "list", "--json"}, {}, "option.test "},
        {"TIDEMARK_DATA", {"list", "--json"}, {appdata, variable}, "variable.test "},
        {"--data over TIDEMARK_DATA",
         {"--data", "by option", "list", "--json"},
         {variable},
         "option.test "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto run = home.run(row.args, row.env);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(hosts_listed(run), row.listed);
        EXPECT_THAT(run.err, Not(HasSubstr("Moved"))) << "a chosen folder moves nothing";
    }
    EXPECT_TRUE(fs::exists(home.former() / "assets.json"));

    // A folder that is not there yet is made, the user's alone; --check runs its pass there.
    const auto fresh = home.dir / "fresh" / "data";
    const auto add = home.run({"--data", fresh.string(), "add", "a.test"});
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(kit::load_json(fresh / "assets.json")["assets"][0]["host"], "a.test");
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto empty = home.dir / "empty";
    const auto check = home.run({"--data", empty.string(), "--check"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_TRUE(fs::is_directory(empty));
    EXPECT_EQ(fs::status(empty).permissions() & fs::perms::all, fs::perms::owner_all);

    const auto bare = home.run({"--data"});
    EXPECT_EQ(bare.status, 2);
    EXPECT_THAT(bare.err, HasSubstr("--data needs a folder"));
}

// Icinga 2 appends its own HOME after the one it inherited; a shell takes the last, and so must
// the program, or it reads another (empty) list and every service goes green.
TEST(DataFolder, OfAVariableGivenTwiceTheLastCounts) {
    const Home wrong;
    const Home right;
    kit::save_json(right.current() / "assets.json", list_of("right.test"));
    kit::save_json(right.dir / "chosen" / "assets.json", list_of("chosen.test"));
    struct Row {
        const char* label;
        std::vector<std::string> env;
        const char* listed;
    } rows[] = {
        {"HOME",
         {"HOME=" + wrong.dir.path().string(), "HOME=" + right.dir.path().string()},
         "right.test "},
        {"TIDEMARK_DATA",
         {"HOME=" + right.dir.path().string(), "TIDEMARK_DATA=" + wrong.dir.path().string(),
          "TIDEMARK_DATA=" + (right.dir / "chosen").string()},
         "chosen.test "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const test::TempDir io;
        const auto out = io / "out";
        std::vector<std::string> env = row.env;
        env.emplace_back("PATH=/usr/bin:/bin");
        // posix_spawn and setenv would fold the two entries into one: the child is made by hand.
        const pid_t pid = test::start_child([&] {
            std::vector<char*> envp;
            for (auto& e : env) {
                envp.push_back(e.data());
            }
            envp.push_back(nullptr);
            std::string exe = TIDEMARK_EXE;
            std::string a1 = "list";
            std::string a2 = "--json";
            char* argv[] = {exe.data(), a1.data(), a2.data(), nullptr};
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::execve(exe.c_str(), argv, envp.data());
            _exit(127);
        });
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        test::Outcome run;
        run.out = test::read_file(out);
        EXPECT_EQ(hosts_listed(run), row.listed);
    }
}

}  // namespace
