// `tidemark serve` through the built program: scraped by a real Prometheus on loopback, its text
// checked by promtool and held to the export's, and what it refuses (other methods, oversize and
// stalled requests, an address it cannot listen on).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/cli/exports.h"
#include "kit/base/clock.h"
#include "tests/support/profile.h"
#include "tests/support/program.h"
#include "tests/support/records.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

using kit::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono;

std::string utc_in(seconds from_now) {
    const auto t = floor<seconds>(system_clock::now() + from_now);
    return tidemark::utc_text(tidemark::Instant(t)).substr(0, 19) + "+00:00";
}

// Two hosts: one with both clocks, one internal.
Json database() {
    const std::string checked = kit::local_time(system_clock::now(), "%Y-%m-%d %H:%M:%S");
    Json cert = test::cert({.expires = utc_in(days{40}), .days = 40});
    cert["subject"] = "a.test";
    cert["serial"] = "01";
    return {{"assets", Json::array({{{"host", "a.test"}}, {{"host", "b.test"}}})},
            {"state",
             {{"a.test", test::record({.host = "a.test",
                                       .checked = checked,
                                       .ssl = cert,
                                       .domain = test::registration(
                                           {.expires = utc_in(days{300}), .days = 300})})},
              {"b.test",
               test::record({.host = "b.test",
                             .checked = checked,
                             .ssl = cert,
                             .domain = {{"state", "unknown"}, {"error", "internal host"}}})}}}};
}

// A port that was free a moment ago.
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// `tidemark serve ARGS` as the owner of `profile`, and the port it says it listens on.
struct Server {
    test::Running program;
    int port = 0;
};

Server serve(const test::ProfileFolder& profile, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"serve", "--listen", "127.0.0.1:0"});
    test::Launch how{
        .env = {"APPDATA=" + profile.root().string(), "HOME=" + profile.root().string()},
        .cwd = profile.root()};
    Server s{test::start(TIDEMARK_EXE, args, how)};
    const std::string said = "Listening on http://127.0.0.1:";
    for (const auto until = steady_clock::now() + seconds{20};
         steady_clock::now() < until && s.program.running();) {
        const std::string out = s.program.out();
        if (const auto at = out.find(said); at != std::string::npos && out.ends_with("\n")) {
            s.port = std::stoi(out.substr(at + said.size()));
            return s;
        }
        std::this_thread::sleep_for(milliseconds{20});
    }
    ADD_FAILURE() << "serve did not say where it listens: " << s.program.err();
    return s;
}

// The head of the answer a raw loopback connection to `port` gets after sending `bytes`; empty
// when the server closed it without one. Waits at most `limit`.
std::string raw(int port, const std::string& bytes, seconds limit = seconds{10}) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval t{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) {
            break;
        }
    }
    close(fd);
    return got;
}

TEST(Serve, MetricsAreTheExportsTextAndPromtoolAcceptsThem) {
    test::ProfileFolder profile;
    profile.write(database());
    auto s = serve(profile);
    ASSERT_GT(s.port, 0);
    httplib::Client client("127.0.0.1", s.port);
    client.set_read_timeout(10);

    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    const auto exported = profile.launch(TIDEMARK_EXE, {"export", "--format", "prometheus"});
    EXPECT_EQ(metrics->body, exported.out) << "the same text as the export";
    EXPECT_THAT(metrics->body, HasSubstr("\ntidemark_hosts 2\n"));
    test::TempDir dir;
    const auto file = dir.write("served.prom", metrics->body);
    const auto [status, lint] = test::run("promtool check metrics < " + test::shell_arg(file));
    EXPECT_EQ(status, 0) << lint;

    const auto health = client.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    // Read at each scrape: a change on disk is in the next answer, and a file that cannot be read
    // is named by both.
    Json db = database();
    db["assets"].erase(1);
    profile.write(db);
    const auto after = client.Get("/metrics");
    ASSERT_TRUE(after);
    EXPECT_THAT(after->body, HasSubstr("\ntidemark_hosts 1\n"));
    profile.write_bytes("{\"assets\": [");
    for (const char* path : {"/health", "/metrics"}) {
        SCOPED_TRACE(path);
        const auto broken = client.Get(path);
        ASSERT_TRUE(broken);
        EXPECT_EQ(broken->status, 503);
        EXPECT_THAT(broken->body, HasSubstr(profile.db().string()));
    }
}

// Only GET; a request too large is refused by its size, one that stalls by the read time-out.
TEST(Serve, RefusesOtherMethodsOversizeAndStalledRequests) {
    test::ProfileFolder profile;
    profile.write(database());
    auto s = serve(profile, {"--read-timeout", "1"});
    ASSERT_GT(s.port, 0);
    const std::string host = "Host: 127.0.0.1\r\n";
    const struct {
        const char* label;
        std::string request;
        const char* status_line;
    } rows[] = {
        {"POST", "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi",
         "HTTP/1.1 405 "},
        {"DELETE", "DELETE /metrics HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 "},
        {"a body too large", "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n",
         "HTTP/1.1 413 "},
        {"a path too long", "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
         "HTTP/1.1 414 "},
        {"a header too long",
         "GET /metrics HTTP/1.1\r\n" + host + "X: " + std::string(10000, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 "},
        {"another path", "GET /other HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 "},
        {"GET", "GET /metrics HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_THAT(raw(s.port, row.request), StartsWith(row.status_line));
    }

    // Half a request, then nothing: refused once a second passes without a byte.
    const auto start = steady_clock::now();
    EXPECT_THAT(raw(s.port, "GET /metrics HTTP/1.1\r\n" + host), StartsWith("HTTP/1.1 400 "));
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, milliseconds{900});
    EXPECT_LT(waited, seconds{5}) << "not dropped by the read time-out";
    EXPECT_TRUE(s.program.running());
}

// One connection at a time when told so: a second waits while the first stalls, and is answered
// once the read time-out drops the first.
TEST(Serve, ConnectionsBeyondTheLimitWaitTheirTurn) {
    test::ProfileFolder profile;
    profile.write(database());
    auto s = serve(profile, {"--connections", "1", "--read-timeout", "2"});
    ASSERT_GT(s.port, 0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(s.port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string half = "GET /metrics HTTP/1.1\r\n";
    ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    std::this_thread::sleep_for(milliseconds{200});  // taken by the server's one place

    const auto start = steady_clock::now();
    EXPECT_THAT(raw(s.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                StartsWith("HTTP/1.1 200 "));
    EXPECT_GE(steady_clock::now() - start, milliseconds{1200}) << "served beside the first";
    close(fd);
}

// An address it cannot listen on: one line, exit 1, before anything is served.
TEST(Serve, ABadAddressOrAPortInUseIsOneLineAndExitOne) {
    test::ProfileFolder profile;
    auto taken = serve(profile);
    ASSERT_GT(taken.port, 0);
    const std::string in_use = "127.0.0.1:" + std::to_string(taken.port);
    const struct {
        std::string listen;
        std::string says;
    } rows[] = {
        {in_use, "Address already in use"},
        {"127.0.0.1", "give ADDRESS:PORT"},
        {"127.0.0.01:80", "is not an IP address"},
        {"::1:80", "is not an IP address"},
        {"127.0.0.1:65536", "is not a port"},
        {"127.0.0.1:-1", "is not a port"},
        {"[::1]:x", "is not a port"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.listen);
        const auto run = profile.launch(TIDEMARK_EXE, {"serve", "--listen", row.listen});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith("tidemark: cannot listen on \"" + row.listen + "\": "));
        EXPECT_THAT(run.err, HasSubstr(row.says));
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

// A real Prometheus scrapes it on loopback: the target is up and the samples are in its store.
TEST(Serve, ScrapedByPrometheus) {
    const fs::path prometheus = "/usr/bin/prometheus";
    if (!fs::exists(prometheus)) {
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    }
    test::ProfileFolder profile;
    profile.write(database());
    auto s = serve(profile);
    ASSERT_GT(s.port, 0);
    test::TempDir dir;
    const auto config = dir.write("prometheus.yml",
                                  "global:\n  scrape_interval: 1s\n"
                                  "scrape_configs:\n  - job_name: tidemark\n"
                                  "    static_configs:\n      - targets: ['127.0.0.1:" +
                                      std::to_string(s.port) + "']\n");
    // Its scrape manager looks up the machine's own name and then that address's name, which
    // would reach a name server: it runs in namespaces of its own, under a name of its own that
    // a hosts file of its own answers both ways.
    std::vector<std::string> args = {"--mount", "--uts"};
    if (test::run("unshare --mount --uts true 2>/dev/null").first != 0) {
        args = {"--user", "--map-root-user", "--mount", "--uts"};
        if (test::run("unshare --user --map-root-user --mount --uts true 2>/dev/null").first != 0) {
            GTEST_SKIP() << "no mount and UTS namespaces here: Prometheus would look up this "
                            "machine's name";
        }
    }
    const auto hosts = dir.write("hosts", "127.0.0.1 tidemark-test\n");
    const int port = free_port();
    args.insert(args.end(),
                {"--", "/bin/sh", "-c",
                 "mount --bind \"$0\" \"$(readlink -f /etc/hosts)\" && hostname tidemark-test && "
                 "exec \"$@\"",
                 hosts.string(), prometheus.string(), "--config.file=" + config.string(),
                 "--storage.tsdb.path=" + (dir / "data").string(),
                 "--web.listen-address=127.0.0.1:" + std::to_string(port)});
    auto server = test::start("/usr/bin/unshare", args);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    // Its first scrape comes within a second or two of its start: ask until the samples are
    // there, for at most 60 seconds.
    std::string last;
    bool found = false;
    for (const auto until = steady_clock::now() + seconds{60};
         !found && steady_clock::now() < until && server.running();) {
        if (auto got = client.Get("/api/v1/query?query=tidemark_certificate_info");
            got && got->status == 200) {
            last = got->body;
            found = last.find("\"a.test\"") != std::string::npos;
        }
        if (!found) {
            std::this_thread::sleep_for(milliseconds{200});
        }
    }
    ASSERT_TRUE(found) << last << "\n" << server.err();
    const Json answer = Json::parse(last);
    ASSERT_EQ(answer["data"]["result"].size(), 2u) << last;
    const auto up = client.Get("/api/v1/query?query=up%7Bjob%3D%22tidemark%22%7D");
    ASSERT_TRUE(up);
    EXPECT_THAT(up->body, HasSubstr("\"1\"]")) << up->body;
}

}  // namespace
