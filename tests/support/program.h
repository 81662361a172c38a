#pragma once
// The one way the tests start another process. A built program runs as a person or a script
// would run it: its arguments, its environment (the test's own, less the display and the session
// bus, plus what the test adds), its working folder and standard input, and its exit status and
// both outputs. A copy of the test process itself (start_child) runs a body of the test's own.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test {

class TempDir;

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> env{};  // "NAME=value" entries added to (or replacing) the test's
    std::filesystem::path cwd{};     // the working folder; the test's own when empty
    std::string input{};             // standard input
};

// A program that start() started; sent SIGTERM and waited for when dropped while it runs.
class Running {
  public:
    Running(pid_t pid, std::unique_ptr<TempDir> io);
    Running(Running&& other) noexcept;
    Running& operator=(Running&&) = delete;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

    bool started() const { return io_ != nullptr; }
    // Whether it has not ended yet.
    bool running();
    // What it has written so far to standard output, and to standard error.
    std::string out() const;
    std::string err() const;
    // Waits for the program to end: what it said and how it ended.
    Outcome wait();

  private:
    pid_t pid_;                    // -1 once it has been waited for
    int status_ = 0;               // its wait status, once waited for
    std::unique_ptr<TempDir> io_;  // standard input and both outputs
};

// `program` is a path, or a name looked up in PATH. Throws when it cannot be started.
Running start(const std::filesystem::path& program, const std::vector<std::string>& args,
              const Launch& how = {});

// start() and wait().
Outcome launch(const std::filesystem::path& program, const std::vector<std::string>& args,
               const Launch& how = {});

// Runs `body` in a forked copy of the test process, which never returns into the test runner:
// it ends with status 0, or 3 when `body` throws. Gives the child's id (-1: none was made).
pid_t start_child(const std::function<void()>& body);

// start_child() and its wait status.
int in_child(const std::function<void()>& body);

}  // namespace test
