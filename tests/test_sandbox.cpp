// The run itself: sealed off the network, and able to check what only an ordinary user meets.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The errno of a TCP connect to `address` (0 when it connected), given as sockaddr bytes.
int connect_error(const sockaddr* address, socklen_t size) {
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return errno;
    }
    const int result = connect(fd, address, size) == 0 ? 0 : errno;
    close(fd);
    return result;
}

// scripts/test.sh runs the suite in a network namespace with loopback alone and says so here.
TEST(Sandbox, AnOutsideAddressCannotBeReached) {
    if (std::getenv("TIDEMARK_TEST_SEALED") == nullptr) {
        GTEST_SKIP() << "Skipped: this run is not sealed off the network (scripts/test.sh seals "
                        "it when it runs as root)";
    }
    // First that no way out is up, so that the connects below cannot send anything anywhere.
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0) << std::strerror(errno);
    bool loopback_up = false;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const bool up = (entry->ifa_flags & IFF_UP) != 0;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) {
            loopback_up = loopback_up || up;
        } else {
            EXPECT_FALSE(up) << "interface " << entry->ifa_name << " is up";
        }
    }
    freeifaddrs(list);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the namespace has a way out";
    EXPECT_TRUE(loopback_up);

    // Documentation addresses (RFC 5737, RFC 3849): no route leads there.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(443);
    ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr), 1);
    EXPECT_EQ(connect_error(reinterpret_cast<const sockaddr*>(&v4), sizeof v4), ENETUNREACH);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(443);
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr), 1);
    EXPECT_EQ(connect_error(reinterpret_cast<const sockaddr*>(&v6), sizeof v6), ENETUNREACH);
}

TEST(OrdinaryUser, IsHeldByFileModes) {
    TIDEMARK_AS_ORDINARY_USER([] {
        EXPECT_NE(geteuid(), 0U);
        const test::TempDir dir;
        const fs::path locked = dir / "locked";
        fs::create_directory(locked);
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_LT(open((locked / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0);
        EXPECT_EQ(errno, EACCES);

        const fs::path file = dir.write("read-only", "kept");
        fs::permissions(file, fs::perms::owner_read);
        EXPECT_LT(open(file.c_str(), O_WRONLY | O_CLOEXEC), 0);
        EXPECT_EQ(errno, EACCES);
    });
}

// A failure of the body, wherever it ran, is a failure of the test.
TEST(OrdinaryUser, AFailureOfTheBodyFailsTheTest) {
    if (geteuid() == 0 && test::ordinary_user().empty()) {
        GTEST_SKIP() << "Skipped: the run is root and has no ordinary user";
    }
    EXPECT_NONFATAL_FAILURE(
        {
            const std::string skipped = test::as_ordinary_user([] {
                std::printf("(the failure below is expected)\n");
                ADD_FAILURE() << "failed on purpose";
            });
            EXPECT_TRUE(skipped.empty());
        },
        "ailed");
}

}  // namespace
