#include "tests/support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace test {

namespace {

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

Running::Running(pid_t pid, std::unique_ptr<TempDir> io) : pid_(pid), io_(std::move(io)) {}

Running::Running(Running&& other) noexcept
    : pid_(other.pid_), status_(other.status_), io_(std::move(other.io_)) {
    other.pid_ = -1;
}

Running::~Running() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait_status(pid_);
    }
}

bool Running::running() {
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
    }
    return pid_ > 0;
}

std::string Running::out() const {
    return io_ ? read_file(*io_ / "stdout") : std::string();
}

std::string Running::err() const {
    return io_ ? read_file(*io_ / "stderr") : std::string();
}

Outcome Running::wait() {
    if (!io_) {
        return {};
    }
    if (pid_ > 0) {
        status_ = wait_status(pid_);
        pid_ = -1;
    }
    return {WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_), out(), err()};
}

Running start(const std::filesystem::path& program, const std::vector<std::string>& args,
              const Launch& how) {
    // No display and no session bus: nothing a command does may reach the developer's desktop.
    std::vector<std::string> env;
    bool bus_given = false;
    for (const auto& extra : how.env) {
        bus_given = bus_given || name_of(extra) == "DBUS_SESSION_BUS_ADDRESS";
    }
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
    if (!bus_given) {
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/tidemark-test-bus");
    }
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

    auto io = std::make_unique<TempDir>();
    const auto in = io->write("stdin", how.input);
    const auto out = *io / "stdout";
    const auto err = *io / "stderr";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!how.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&files, how.cwd.c_str());
    }
    pid_t pid = 0;
    // A bare name is looked up in the test's own PATH.
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program.string());
    }
    return {pid, std::move(io)};
}

Outcome launch(const std::filesystem::path& program, const std::vector<std::string>& args,
               const Launch& how) {
    return start(program, args, how).wait();
}

pid_t start_child(const std::function<void()>& body) {
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            _exit(3);
        }
        _exit(0);
    }
    return pid;
}

int in_child(const std::function<void()>& body) {
    const pid_t pid = start_child(body);
    return pid < 0 ? -1 : wait_status(pid);
}

}  // namespace test
