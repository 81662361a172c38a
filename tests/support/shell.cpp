#include "tests/support/shell.h"

#include "tests/support/program.h"

namespace test {

std::pair<int, std::string> run(const std::string& command) {
    // The command's standard error is joined to its output in the order written; the shell's
    // own complaints (a tool that is not installed) come after.
    const Outcome o = launch("/bin/sh", {"-c", command + " 2>&1"});
    return {o.status, o.out + o.err};
}

std::string shell_arg(const std::filesystem::path& path) {
    std::string quoted = "'";
    for (const char c : path.string()) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace test
