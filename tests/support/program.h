#pragma once
// Runs a built program as a person or a script would: its arguments, its environment (the
// test's own, less the display and the session bus, plus what the test adds), its working
// folder and standard input, and its exit status and both outputs.

#include <filesystem>
#include <string>
#include <vector>

namespace test {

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

Outcome launch(const std::filesystem::path& program, const std::vector<std::string>& args,
               const Launch& how = {});

}  // namespace test
