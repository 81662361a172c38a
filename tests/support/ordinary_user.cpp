#include "tests/support/ordinary_user.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include <gtest/gtest-spi.h>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/program.h"

namespace test {

namespace {

constexpr const char* DEFAULT_USER = "tidemark-test";

// The child's verdicts, as exit statuses.
constexpr int PASSED = 0;
constexpr int FAILED = 1;
constexpr int SKIPPED = 2;
constexpr int NOT_SWITCHED = 3;

[[noreturn]] void leave(int status) {
    std::fflush(nullptr);  // gtest's report of a failure may still sit in stdout's buffer
    _exit(status);
}

[[noreturn]] void run_as(const std::string& name, uid_t uid, gid_t gid,
                         const std::function<void()>& body) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || geteuid() == 0) {
        std::cerr << "Could not become the test user " << name << ": " << std::strerror(errno)
                  << "\n";
        leave(NOT_SWITCHED);
    }
    // The body's results on this thread are the child's own record: whatever reporter the test
    // had in place (one that expects a failure, say) lives on in this copy of the process, but
    // this verdict belongs to the parent. Other threads report as usual, into the test's result.
    const ::testing::TestResult& result =
        *::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = result.total_part_count();
    ::testing::TestPartResultArray here;
    {
        const ::testing::ScopedFakeTestPartResultReporter record(&here);
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "The body threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "The body threw something that is not an exception";
        }
    }
    bool failed = false;
    bool skipped = false;
    for (int i = 0; i < here.size(); ++i) {
        const ::testing::TestPartResult& part = here.GetTestPartResult(i);
        failed = failed || part.failed();
        skipped = skipped || part.skipped();
        std::cout << (part.file_name() != nullptr ? part.file_name() : "?") << ":"
                  << part.line_number() << ": " << (part.failed() ? "Failure" : "Skipped")
                  << " (as " << name << ")\n"
                  << part.message() << "\n";
    }
    for (int i = before; i < result.total_part_count(); ++i) {
        failed = failed || result.GetTestPartResult(i).failed();  // printed as they came
    }
    leave(failed ? FAILED : skipped ? SKIPPED : PASSED);
}

}  // namespace

std::string ordinary_user() {
    const char* named = std::getenv("TIDEMARK_TEST_USER");
    const std::string name = named != nullptr && *named != '\0' ? named : DEFAULT_USER;
    const passwd* entry = getpwnam(name.c_str());
    return entry != nullptr && entry->pw_uid != 0 ? name : std::string();
}

std::string as_ordinary_user(const std::function<void()>& body) {
    if (geteuid() != 0) {
        body();
        return {};
    }
    const std::string name = ordinary_user();
    if (name.empty()) {
        const char* named = std::getenv("TIDEMARK_TEST_USER");
        if (named != nullptr && *named != '\0') {
            // The run promised a user: that it is missing is a fault of the run, not a skip.
            ADD_FAILURE() << "TIDEMARK_TEST_USER names \"" << named
                          << "\", which is no ordinary user of this machine";
            return {};
        }
        return std::string(
                   "Skipped: this check needs an ordinary user, the run is root (which "
                   "ignores file modes) and there is no user \"") +
               DEFAULT_USER + "\" to run it as (scripts/test.sh makes one)";
    }
    const passwd* user = getpwnam(name.c_str());
    if (user == nullptr) {
        ADD_FAILURE() << "The test user " << name << " went away during the run";
        return {};
    }
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    const int status = in_child([&] { run_as(name, uid, gid, body); });
    if (status < 0) {
        ADD_FAILURE() << "Could not start a child as " << name << ": " << std::strerror(errno);
        return {};
    }
    const int verdict = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    switch (verdict) {
        case PASSED:
            return {};
        case SKIPPED:
            return "Skipped as " + name + " (see above)";
        case NOT_SWITCHED:
            ADD_FAILURE() << "Could not run as the test user " << name << " (see above)";
            return {};
        default:
            ADD_FAILURE() << "Failed as the test user " << name
                          << (WIFSIGNALED(status) ? " (ended by a signal)" : " (see above)");
            return {};
    }
}

}  // namespace test
