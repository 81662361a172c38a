#pragma once
// Checks that only an ordinary user can make: root ignores file modes, so a read-only folder or a
// 0400 file stops nothing when the suite runs as root (as CI does). TIDEMARK_AS_ORDINARY_USER runs
// a test's body as an ordinary user:
//   - not root: right here, since this user already is one;
//   - root: in a forked child switched to the run's test user (TIDEMARK_TEST_USER, else
//     "tidemark-test"; scripts/test.sh makes it), whose failures fail the test;
//   - root with no such user: not at all; the test is skipped and says why.
//
//     TEST(Store, AReadOnlyFolderIsRefused) {
//         TIDEMARK_AS_ORDINARY_USER([] {
//             const test::TempDir dir;  // made by the user the body runs as
//             ...
//         });
//     }
//
// The body makes what it needs itself (a folder the test made as root is not the user's). In the
// child it runs in a copy of the test process, which is left with _exit: keep it to files,
// processes and the Qt-free core, and touch no widget or application object there.

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace test {

// Runs `body` as above; gives the reason when it could not be run, else an empty text.
std::string as_ordinary_user(const std::function<void()>& body);

// The user a root run switches to, when there is one: its name, else an empty text.
std::string ordinary_user();

}  // namespace test

#define TIDEMARK_AS_ORDINARY_USER(body)                                       \
    if (const std::string tidemark_skipped_ = ::test::as_ordinary_user(body); \
        !tidemark_skipped_.empty())                                           \
    GTEST_SKIP() << tidemark_skipped_
