// The STARTTLS answer readers: a server that says anything at all, then hangs up, is refused with
// a reason or leaves the connection ready for TLS, in every protocol the probe speaks. The first
// byte chooses the protocol; the rest is what the server sends, on a local socket pair.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "fuzz/support.h"
#include "kit/net/starttls.h"

namespace {

constexpr kit::net::Upgrade UPGRADES[] = {
    kit::net::Upgrade::smtp,     kit::net::Upgrade::imap, kit::net::Upgrade::pop3,
    kit::net::Upgrade::ftp,      kit::net::Upgrade::ldap, kit::net::Upgrade::xmpp,
    kit::net::Upgrade::postgres,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || !fuzz::small(size, 256 * 1024)) {
        return 0;
    }
    const auto upgrade = UPGRADES[data[0] % std::size(UPGRADES)];
    const std::string_view said = fuzz::text(data + 1, size - 1);

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        return 0;
    }
    // The server writes everything, then closes its sending side; it never reads our requests,
    // which the socket buffers hold.
    std::thread server([fd = pair[1], said] {
        std::string_view left = said;
        while (!left.empty()) {
            const auto n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
    });
    std::string error;
    const bool ready =
        kit::net::starttls(upgrade, pair[0], "host.test", 1.0,
                           std::chrono::steady_clock::now() + std::chrono::seconds(5), error);
    FUZZ_CHECK(ready || !error.empty());
    ::shutdown(pair[0], SHUT_RDWR);
    server.join();
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
