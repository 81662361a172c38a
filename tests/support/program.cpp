#include "tests/support/program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace test {

namespace {

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

Outcome launch(const std::filesystem::path& program, const std::vector<std::string>& args,
               const Launch& how) {
    // No display and no session bus: nothing a command does may reach the developer's desktop.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = name_of(entry);
        bool replaced = false;
        for (const auto& extra : how.env) {
            replaced = replaced || name_of(extra) == name;
        }
        if (!replaced && name != "DISPLAY" && name != "WAYLAND_DISPLAY" &&
            name != "QT_QPA_PLATFORM" && name != "DBUS_SESSION_BUS_ADDRESS" &&
            name != "XDG_RUNTIME_DIR") {
            env.emplace_back(entry);
        }
    }
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tidemark-test-bus");
    env.insert(env.end(), how.env.begin(), how.env.end());
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    TempDir io;
    const auto in = io.write("stdin", how.input);
    const auto out = io / "stdout";
    const auto err = io / "stderr";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!how.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&files, how.cwd.c_str());
    }
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program.string());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out),
            read_file(err)};
}

}  // namespace test
