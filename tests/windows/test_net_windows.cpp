// The net unit's Windows branches that need no OpenSSL: host text lower-cased beyond ASCII, the
// A-labels of names in other scripts, the resolver, connection attempts and socket time-outs
// through Winsock, and Windows' own words for socket failures. Loopback only.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/net/host.h"
#include "kit/net/socket.h"

namespace {

namespace sock = kit::net::sock;

TEST(HostText, LowerCaseBeyondAscii) {
    struct Row {
        const char* label;
        const char* raw;
        const char* cleaned;
    };
    const Row rows[] = {
        {"ASCII", "WWW.Example.COM", "www.example.com"},
        {"Latin-1", "B\u00dcCHER.Example", "b\u00fccher.example"},
        {"Latin Extended", "\u0141\u00d3D\u0179.Example", "\u0142\u00f3d\u017a.example"},
        {"Greek", "\u0395\u039b\u039b\u0391\u0394\u0391.gr",
         "\u03b5\u03bb\u03bb\u03b1\u03b4\u03b1.gr"},
        {"Cyrillic", "\u041f\u0420\u0418\u041c\u0415\u0420.\u0420\u0424",
         "\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444"},
        {"Deseret, beyond the BMP", "\U00010400\U00010401.example", "\U00010428\U00010429.example"},
        {"no case, left alone", "\u6771\u4eac.JP", "\u6771\u4eac.jp"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(kit::net::clean_host(row.raw), row.cleaned);
    }
}

// A listening socket on 127.0.0.1 that accepts and then says nothing.
class Listener {
  public:
    Listener() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        fd_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
        listen(fd_, 4);
        int len = sizeof at;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
        port_ = ntohs(at.sin_port);
    }
    ~Listener() {
        closesocket(fd_);
        WSACleanup();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    void close() { closesocket(std::exchange(fd_, INVALID_SOCKET)); }

  private:
    SOCKET fd_ = INVALID_SOCKET;
    int port_ = 0;
};

std::vector<sock::Address> loopback(int port) {
    std::vector<sock::Address> out;
    std::string error;
    EXPECT_TRUE(sock::resolve("127.0.0.1", port, out, error)) << error;
    return out;
}

// Windows makes the A-labels itself (IdnToAscii); the forms must be those libidn2 gives.
TEST(HostText, NamesInAnyScriptBecomeTheirALabels) {
    struct Row {
        const char* typed;
        std::optional<std::string> ascii;
    };
    const Row rows[] = {
        {"b\u00fccher.example", "xn--bcher-kva.example"},
        {"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", "xn--e1afmkfd.xn--p1ai"},
        {"ab--c.example", "ab--c.example"},
        {"bad\xff"
         "cher.example",
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed);
        EXPECT_EQ(kit::net::to_ascii(row.typed), row.ascii);
    }
    EXPECT_TRUE(kit::net::is_host("b\u00fccher.example:8443"));
}

TEST(Sockets, LocalhostResolvesToALoopbackAddress) {
    std::vector<sock::Address> out;
    std::string error;
    ASSERT_TRUE(sock::resolve("localhost", 443, out, error)) << error;
    ASSERT_FALSE(out.empty());
    for (const auto& a : out) {
        const auto bytes = sock::address_bytes(a);
        EXPECT_TRUE((bytes.size() == 4 && bytes[0] == 127) ||
                    (bytes.size() == 16 && bytes[15] == 1))
            << bytes.size();
    }
    EXPECT_EQ(kit::net::is_internal("localhost"), true);
    EXPECT_EQ(kit::net::is_internal("127.0.0.1"), true);
    EXPECT_EQ(kit::net::is_internal("[::1]:8443"), true);
}

TEST(Sockets, NameWithANulIsRefusedBeforeTheResolver) {
    std::vector<sock::Address> out;
    std::string error;
    EXPECT_FALSE(sock::resolve(std::string_view("localhost\0.example", 18), 443, out, error));
    EXPECT_EQ(error, "the name holds a NUL character");
}

TEST(Sockets, ReadsGiveUpAfterTheTimeOut) {
    Listener quiet;
    std::string error;
    sock::Socket s = sock::connect_any(loopback(quiet.port()), 0.3, error);
    ASSERT_TRUE(s) << error;
    // SO_RCVTIMEO is a DWORD of milliseconds on Windows (a timeval elsewhere): a wrong form would
    // make this read wait for ever, or fail at once.
    char byte;
    EXPECT_EQ(recv(s.native(), &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
}

TEST(Sockets, ARefusedConnectionSaysSoInWindowsWords) {
    int port = 0;
    {
        Listener gone;
        port = gone.port();
    }
    std::string error;
    sock::Socket s = sock::connect_any(loopback(port), 5.0, error);
    EXPECT_FALSE(s);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("socket error"), std::string::npos) << error;
    EXPECT_EQ(error, sock::error_text(WSAECONNREFUSED));
}

}  // namespace
