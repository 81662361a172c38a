// The page fetch against servers on 127.0.0.1: a well-behaved cpp-httplib server for statuses,
// redirects, headers and bodies, and a raw socket server for peers that break the protocol.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/net/fetch.h"
#include "kit/net/http.h"
#include "tests/support/certs.h"
#include "tests/support/env_guard.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace {

using kit::net::ConnectionError;
using kit::net::fetch;
using kit::net::MAX_BODY;
using kit::net::Response;

// A proxy named in the environment would turn every loopback request into a request to it.
const bool proxies_off = [] {
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    return true;
}();

// The message of the ConnectionError that fetch throws; fails the test when it returns instead.
template <typename F>
std::string failure_of(F&& call) {
    try {
        call();
    } catch (const ConnectionError& e) {
        return e.what();
    }
    ADD_FAILURE() << "fetch returned instead of failing";
    return {};
}

// Handlers that stall wait here; the server's owner opens it before stopping, so no stalled
// handler outlives its test.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct Seen {
    std::string method;
    std::string target;  // path and query
    std::string agent;
    std::string accept;
};

// A cpp-httplib server (plain, or TLS when given one) on an ephemeral port of 127.0.0.1 that
// records every request it receives.
class Loopback {
  public:
    explicit Loopback(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            std::string target = req.path;
            if (!req.params.empty()) {
                target += "?";
                for (const auto& [k, v] : req.params) {
                    target += (target.back() == '?' ? "" : "&") + k + "=" + v;
                }
            }
            std::lock_guard lock(mutex_);
            seen_.push_back({req.method, target, req.get_header_value("User-Agent"),
                             req.get_header_value("Accept")});
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    ~Loopback() {
        gate.open();
        server_->stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    httplib::Server& routes() { return *server_; }

    // Binds and serves; call after the routes are set.
    void start(const std::string& scheme = "http") {
        scheme_ = scheme;
        port_ = server_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) {
            std::this_thread::yield();
        }
    }

    std::string origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }
    int port() const { return port_; }

    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    Gate gate;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string scheme_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

std::string alphabet(std::size_t n) {
    std::string body(n, ' ');
    for (std::size_t i = 0; i < n; ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    return body;
}

// The routes most tests share.
void add_site(Loopback& site) {
    auto& s = site.routes();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Twice", "first");
        res.set_header("X-Twice", "second");
        res.set_content("hello", "text/plain");
    });
    s.Post("/ok", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("posted", "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such page", "text/plain");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("<h1>oops</h1>", "text/html");
    });
    s.Get("/bare302", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    s.Get("/empty-location", [](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", "");
    });
    // /code/<status>?to=<target>: a redirect with that status.
    auto to = [](int code) {
        return [code](const httplib::Request& req, httplib::Response& res) {
            res.status = code;
            res.set_header("Location", req.get_param_value("to"));
        };
    };
    for (const int code : {300, 301, 302, 303, 304, 307, 308}) {
        s.Get("/code/" + std::to_string(code), to(code));
        s.Post("/code/" + std::to_string(code), to(code));
    }
    // /hops/<n>: n redirects, then /ok.
    s.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        res.status = 302;
        res.set_header("Location", n <= 1 ? "/ok" : "/hops/" + std::to_string(n - 1));
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", "/loop");
    });
    s.Get("/dir/page", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", req.get_param_value("to"));
    });
    s.Get(R"(/dir/.*)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("landed", "text/plain");
    });
    // /bytes/<n>: a body of n bytes, 'a' to 'z' repeated.
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const auto n = std::stoul(req.matches[1]);
        res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
        res.set_content(alphabet(n), "application/octet-stream");
    });
    // Answers nothing until the test ends.
    s.Get("/silent", [&site](const httplib::Request&, httplib::Response& res) {
        site.gate.wait();
        res.set_content("late", "text/plain");
    });
    // Sends the status line and headers, a little of the body, then stalls.
    s.Get("/stall-body", [&site](const httplib::Request& req, httplib::Response& res) {
        res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
        res.set_content_provider(100, "text/plain",
                                 [&site](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write("0123456789", 10);
                                         return true;
                                     }
                                     site.gate.wait();
                                     return false;
                                 });
    });
}

Response get(const Loopback& site, const std::string& path, double timeout = 5.0,
             int max_redirects = 4, const std::string& method = "GET") {
    return fetch(site.url(path), timeout, max_redirects, method);
}

std::vector<std::string> targets(Loopback& site) {
    std::vector<std::string> out;
    for (const auto& s : site.seen()) {
        out.push_back(s.target);
    }
    return out;
}

// ---- answers ---------------------------------------------------------------------------------

TEST(Fetch, ReturnsTheAnswerWithItsHeadersAsSentAndIdentifiesItself) {
    Loopback site;
    add_site(site);
    site.start();

    const auto r = get(site, "/ok");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.url, site.url("/ok"));
    EXPECT_EQ(r.chain, std::vector<std::string>{site.url("/ok")});

    // A header sent twice: `headers` and `header` keep the last value, `raw_headers` both.
    EXPECT_EQ(r.headers.at("x-twice"), "second");
    EXPECT_EQ(r.header("X-TWICE"), "second");
    EXPECT_EQ(r.header("content-type"), "text/plain");
    EXPECT_EQ(r.header("X-Absent"), std::nullopt);
    std::vector<std::string> twice;
    for (const auto& [name, value] : r.raw_headers) {
        if (name == "X-Twice") {
            twice.push_back(value);
        }
    }
    EXPECT_EQ(twice, (std::vector<std::string>{"first", "second"}));

    const auto seen = site.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].agent, kit::net::tools_agent());
    EXPECT_EQ(seen[0].accept, "*/*");
    EXPECT_TRUE(kit::net::tools_agent().starts_with("Norvane-Tools/1.0 (+https://"));
    EXPECT_TRUE(kit::net::tools_agent().ends_with(")"));
}

TEST(Fetch, AnyStatusThatIsNotAFollowedRedirectIsReturnedNotRaised) {
    Loopback site;
    add_site(site);
    site.start();
    struct Row {
        const char* label;
        std::string path;
        int status;
        std::string body;
    } rows[] = {
        {"404 with its body", "/missing", 404, "no such page"},
        {"500 with an HTML body", "/broken", 500, "<h1>oops</h1>"},
        {"302 without Location", "/bare302", 302, ""},
        {"301 with an empty Location", "/empty-location", 301, ""},
        {"300 is not among the followed statuses", "/code/300?to=/ok", 300, ""},
        {"304 neither", "/code/304?to=/ok", 304, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto r = get(site, row.path);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.body, row.body);
        EXPECT_EQ(r.url, site.url(row.path));
        EXPECT_EQ(r.chain.size(), 1u);
    }
}

TEST(Fetch, BodyIsCutAtTheCap) {
    Loopback site;
    add_site(site);
    site.start();
    for (const std::size_t n :
         {std::size_t{0}, MAX_BODY - 1, MAX_BODY, MAX_BODY + 1, std::size_t{3'000'000}}) {
        SCOPED_TRACE(n);
        const auto r = get(site, "/bytes/" + std::to_string(n));
        EXPECT_EQ(r.status, 200);
        ASSERT_EQ(r.body.size(), std::min(n, MAX_BODY));
        EXPECT_EQ(r.body, alphabet(r.body.size()));
    }
    const auto error = get(site, "/bytes/500000?status=503");
    EXPECT_EQ(error.status, 503);
    EXPECT_EQ(error.body.size(), MAX_BODY);
}

// ---- redirects -------------------------------------------------------------------------------

TEST(Fetch, FollowsEveryRedirectStatusKeepingTheMethod) {
    Loopback site;
    add_site(site);
    site.start();
    for (const int code : {301, 302, 303, 307, 308}) {
        for (const std::string_view method : {"GET", "HEAD", "POST"}) {
            SCOPED_TRACE(std::to_string(code) + " " + std::string(method));
            const auto before = site.seen().size();
            const auto first = site.url("/code/" + std::to_string(code) + "?to=/ok");
            const auto r = fetch(first, 5.0, 4, std::string(method));
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.url, site.url("/ok"));
            EXPECT_EQ(r.chain, (std::vector<std::string>{first, site.url("/ok")}));
            EXPECT_EQ(r.body, method == "HEAD" ? "" : method == "POST" ? "posted" : "hello");
            const auto seen = site.seen();
            ASSERT_EQ(seen.size(), before + 2);
            EXPECT_EQ(seen[before].method, method);
            EXPECT_EQ(seen[before + 1].method, method);
            EXPECT_EQ(seen[before + 1].agent, kit::net::tools_agent());
        }
    }
}

TEST(Fetch, ChainListsEveryAddressInOrder) {
    Loopback site;
    add_site(site);
    site.start();
    const auto r = get(site, "/hops/2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.chain, (std::vector<std::string>{site.url("/hops/2"), site.url("/hops/1"),
                                                 site.url("/ok")}));
    EXPECT_EQ(r.url, r.chain.back());
}

TEST(Fetch, LocationIsResolvedAgainstTheRedirectedUrl) {
    Loopback site;
    add_site(site);
    site.start();
    const auto port = std::to_string(site.port());
    struct Row {
        const char* location;
        std::string lands;
    } rows[] = {
        {"next", "/dir/next"},
        {"./deeper/leaf?q=1", "/dir/deeper/leaf?q=1"},
        {"../dir/up", "/dir/up"},
        {"/dir/absolute-path", "/dir/absolute-path"},
        {"with%20blank", "/dir/with%20blank"},
        {"http:next", "/dir/next"},  // the page's own scheme without a host
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.location);
        httplib::Params p{{"to", row.location}};
        const auto first = site.url("/dir/page?" + httplib::detail::params_to_query_str(p));
        const auto r = fetch(first, 5.0);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.url, site.url(row.lands));
        EXPECT_EQ(r.body, "landed");
    }
    // A network-path reference keeps the scheme and takes the authority it names.
    const auto r = get(site, "/code/302?to=//127.0.0.1:" + port + "/ok");
    EXPECT_EQ(r.url, site.url("/ok"));
}

// RFC 3986 section 5.4: every example, against its base; "http:g" read as its section 5.2.2
// allows for a reference naming the base's own scheme (as browsers read it), not strictly.
TEST(Resolve, TheExamplesOfRfc3986) {
    const std::string base = "http://a/b/c/d;p?q";
    const std::pair<const char*, const char*> rows[] = {
        // 5.4.1, normal examples
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // 5.4.2, abnormal examples
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http://a/b/c/g"},
    };
    for (const auto& [ref, want] : rows) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(kit::net::http::resolve(base, ref), std::optional<std::string>(want));
    }
}

TEST(Resolve, EmptyPartsRawBytesAndWhatCannotBeFollowed) {
    using kit::net::http::resolve;
    struct Row {
        const char* base;
        const char* ref;
        std::optional<std::string> want;
    } rows[] = {
        {"http://a/b/c/d;p?q", "?", "http://a/b/c/d;p?"},
        {"http://a/b/c/d;p?q", "#", "http://a/b/c/d;p?q#"},
        {"http://a/b/c/d;p?q#f", "#s", "http://a/b/c/d;p?q#s"},
        {"http://a/b/c/d;p?q#f", "", "http://a/b/c/d;p?q"},
        {"http://a", "g", "http://a/g"},
        {"http://a/b", "HTTP:g", "http://a/g"},
        {"http://a/b/c", "http:/g", "http://a/g"},
        {"http://a/b", "https://x/y/../z", "https://x/z"},
        {"https://a/b?q", "//g/x?y#z", "https://g/x?y#z"},
        {"http://a/b/c", "g h/\xC3\xA4?\"x\"", "http://a/b/g%20h/%C3%A4?%22x%22"},
        {"http://a/b/c", "g%20h", "http://a/b/g%20h"},
        {"http://a/b/c", "//bücher.test/ä", "http://bücher.test/%C3%A4"},
        {"http://a/b/c", "mailto:x@y", "mailto:x@y"},
        {"http://a/b/c", "https:g", std::nullopt},  // another scheme and no host: nothing to ask
        {"http://a/b/c", "//[::1/x", std::nullopt},
        {"no base", "g", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.base) + " + " + row.ref);
        EXPECT_EQ(resolve(row.base, row.ref), row.want);
    }
}

TEST(Fetch, RedirectLimitCountsFollowedHops) {
    Loopback site;
    add_site(site);
    site.start();
    struct Row {
        const char* label;
        std::string path;
        int max_redirects;
        std::size_t requests;
        bool too_many;
    } rows[] = {
        {"0 allows one request and no hop", "/hops/1", 0, 1, true},
        {"0 still answers a plain page", "/ok", 0, 1, false},
        {"the default follows four hops", "/hops/4", 4, 5, false},
        {"and refuses a fifth", "/hops/5", 4, 5, true},
        {"a loop ends at the limit", "/loop", 4, 5, true},
        {"a negative limit acts as 0", "/hops/1", -3, 1, true},
        {"the largest limit still makes the requests", "/hops/2", std::numeric_limits<int>::max(),
         3, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto before = site.seen().size();
        if (row.too_many) {
            EXPECT_EQ(failure_of([&] { get(site, row.path, 5.0, row.max_redirects); }),
                      "too many redirects");
        } else {
            EXPECT_EQ(get(site, row.path, 5.0, row.max_redirects).status, 200);
        }
        EXPECT_EQ(site.seen().size() - before, row.requests);
    }
}

TEST(Fetch, OnlyHttpAndHttpsAreRequestedOrFollowed) {
    Loopback site;
    add_site(site);
    site.start();
    const auto port = std::to_string(site.port());
    // Each target points at the loopback server, so anything read from it would show there.
    for (const std::string& target :
         {"ftp://127.0.0.1:" + port + "/ftp-file", std::string("file:///etc/passwd"),
          "gopher://127.0.0.1:" + port + "/gopher", std::string("mailto:a@b")}) {
        SCOPED_TRACE(target);
        const auto message = failure_of([&] { get(site, "/code/302?to=" + target); });
        EXPECT_NE(message.find(target), std::string::npos) << message;
        EXPECT_EQ(failure_of([&] { fetch(target); }), message);
    }
    for (const auto& t : targets(site)) {
        EXPECT_TRUE(t.starts_with("/code/302")) << t;
    }
    EXPECT_NE(failure_of([&] { fetch("127.0.0.1:" + port + "/ok"); }), "");
    EXPECT_NE(failure_of([&] { fetch(""); }), "");
}

TEST(Fetch, AMethodThatIsNotATokenIsRefusedBeforeSending) {
    Loopback site;
    add_site(site);
    site.start();
    for (const char* method : {"", "GET /ok HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "G T"}) {
        EXPECT_NE(failure_of([&] { get(site, "/ok", 5.0, 4, method); }), "");
    }
    EXPECT_TRUE(site.seen().empty());
}

// ---- time-outs -------------------------------------------------------------------------------

TEST(Fetch, WaitingForOrReadingTheAnswerTimesOutWithTheGivenSeconds) {
    Loopback site;
    add_site(site);
    site.start();
    struct Row {
        const char* path;
        double timeout;
        const char* message;
    } rows[] = {
        {"/silent", 0.25, "timed out after 0.25s"},
        {"/silent", 1.0, "timed out after 1s"},
        {"/stall-body", 0.5, "timed out after 0.5s"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of([&] { get(site, row.path, row.timeout); }), row.message);
        EXPECT_GE(std::chrono::steady_clock::now() - start,
                  std::chrono::duration<double>(row.timeout));
    }
}

// A Qt process takes the user's locale at start; a German one writes decimal commas.
TEST(Fetch, TheTimeOutMessageIgnoresACommaLocale) {
    test::TempDir dir;
    const auto made =
        test::run("localedef -i de_DE -f UTF-8 " + test::shell_arg(dir / "de_DE.UTF-8"));
    if (made.first != 0) {
        GTEST_SKIP() << "cannot build a German locale here: " << made.second;
    }
    const test::EnvGuard locpath("LOCPATH", dir.path().c_str());
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%g", 0.25);
    std::string message;
    {
        Loopback site;
        add_site(site);
        site.start();
        message = failure_of([&] { get(site, "/silent", 0.25); });
    }
    std::setlocale(LC_NUMERIC, previous.c_str());

    EXPECT_STREQ(probe, "0,25");  // the locale really writes decimal commas
    EXPECT_EQ(message, "timed out after 0.25s");
}

TEST(Fetch, AnErrorAnswerWhoseBodyStallsIsReturnedWithoutItsBody) {
    Loopback site;
    add_site(site);
    site.start();
    const auto r = get(site, "/stall-body?status=502", 0.25);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-length"), "100");
}

}  // namespace

// ---- peers that break the protocol -----------------------------------------------------------

namespace raw {

// A socket bound to 127.0.0.1 and an ephemeral port. Not listening, it refuses every
// connection.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Socket() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot bind a loopback socket";
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until the request's header block has arrived (or the peer closed).
template <typename Read>
void read_request(Read&& read) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        const int n = read(buf, static_cast<int>(sizeof buf));
        if (n <= 0) {
            return;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// Waits for the client to close: a peer that goes quiet leaves the time-outs to the client.
void until_closed(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

// A server that runs `script` on each accepted connection, one at a time, then closes it.
class Server {
  public:
    explicit Server(std::function<void(int)> script) : script_(std::move(script)) {
        if (::listen(socket_.fd, 8) != 0) {
            ADD_FAILURE() << "cannot listen on a loopback socket";
            return;
        }
        thread_ = std::thread([this] {
            // A client gone mid-write must not end the test with SIGPIPE.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            for (;;) {
                const int fd = ::accept(socket_.fd, nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                script_(fd);
                ::close(fd);
            }
        });
    }
    ~Server() {
        ::shutdown(socket_.fd, SHUT_RDWR);  // wakes the accept
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(socket_.port) + "/";
    }

  private:
    Socket socket_;
    std::function<void(int)> script_;
    std::thread thread_;
};

// An HTTP exchange: reads the request, writes `answer`, closes.
std::function<void(int)> answer(std::string bytes) {
    return [bytes](int fd) {
        read_request([fd](char* b, int n) { return static_cast<int>(::recv(fd, b, n, 0)); });
        send_all(fd, bytes);
    };
}

struct SslFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    void operator()(SSL* s) const { SSL_free(s); }
};

// Over TLS: reads the request, writes `answer` inside the session, then bytes that are no TLS
// record at all onto the socket beneath it.
std::function<void(int)> tls_then_junk(std::string bytes) {
    return [bytes](int fd) {
        std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_server_method()));
        const auto& cred = test::pki().self_signed;
        SSL_CTX_use_certificate(ctx.get(), cred.cert());
        SSL_CTX_use_PrivateKey(ctx.get(), cred.key());
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            return;
        }
        read_request([&](char* b, int n) { return SSL_read(ssl.get(), b, n); });
        SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
        send_all(fd, "this is not a TLS record at all\r\n");
        until_closed(fd);
    };
}

// Over TLS: reads the request, writes `answer` inside the session, then closes, with TLS's own
// close_notify first or (as many servers do) without it.
std::function<void(int)> tls_then_close(std::string bytes, bool close_notify) {
    return [bytes, close_notify](int fd) {
        std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_server_method()));
        const auto& cred = test::pki().self_signed;
        SSL_CTX_use_certificate(ctx.get(), cred.cert());
        SSL_CTX_use_PrivateKey(ctx.get(), cred.key());
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            return;
        }
        read_request([&](char* b, int n) { return SSL_read(ssl.get(), b, n); });
        SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()));
        if (close_notify) {
            SSL_shutdown(ssl.get());
        }
    };
}

}  // namespace raw

// An answer without a length or chunks ends where the server closes (RFC 9112, 6.3): the body is
// whole when the close arrives, not when the time-out runs out.
TEST(Fetch, ABodyEndedByTheServersCloseIsWholeWhenTheCloseArrives) {
    const std::string body = R"({"objectClassName":"domain","ldhName":"a.test"})";
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/rdap+json\r\nConnection: close\r\n\r\n" +
        body;
    const struct {
        const char* label;
        std::function<void(int)> script;
        std::string scheme;
    } rows[] = {
        {"plain", raw::answer(answer), "http"},
        {"TLS with close_notify", raw::tls_then_close(answer, true), "https"},
        {"TLS without close_notify", raw::tls_then_close(answer, false), "https"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        raw::Server peer(row.script);
        const auto began = std::chrono::steady_clock::now();
        const auto r = fetch(peer.url(row.scheme), 20.0, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, body);
    }
}

TEST(Fetch, AFailureToConnectCarriesTheUnderlyingText) {
    raw::Socket closed;  // bound, never listening
    const auto refused =
        failure_of([&] { fetch("http://127.0.0.1:" + std::to_string(closed.port) + "/", 2.0); });
    EXPECT_NE(refused.find(std::to_string(closed.port)), std::string::npos) << refused;
    EXPECT_NE(refused.find("onnect"), std::string::npos) << refused;

    // A TLS handshake is part of connecting, so its time-out and failures are the underlying
    // text, never the time-out of waiting for the answer.
    struct Row {
        const char* label;
        test::Conduct conduct;
    } rows[] = {
        {"silent after accepting", test::Conduct::stall},
        {"HTTP bytes instead of a ServerHello", test::Conduct::garbage},
        {"closed in the handshake", test::Conduct::close_early},
        {"reset at once", test::Conduct::reset},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test::TlsServerOptions options;
        options.conduct = {row.conduct};
        test::TlsServer peer(options);
        const auto url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
        const auto message = failure_of([&] { fetch(url, 0.5); });
        EXPECT_FALSE(message.empty());
        EXPECT_FALSE(message.starts_with("timed out after")) << message;
    }
}

TEST(Fetch, VerifyChoosesBetweenLookingAndJudging) {
    const auto& p = test::pki();
    struct Row {
        const char* label;
        const test::Credential& leaf;
        int verify_error;
    } rows[] = {
        {"self-signed", p.self_signed, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"expired, names another host", p.other_name, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Loopback site(std::make_unique<httplib::SSLServer>(row.leaf.cert(), row.leaf.key()));
        add_site(site);
        site.start("https");

        const auto r = fetch(site.url("/hops/1"), 5.0, 4, "GET", false);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello");
        EXPECT_EQ(r.chain.size(), 2u);

        const auto message = failure_of([&] { fetch(site.url("/ok"), 5.0, 4, "GET", true); });
        EXPECT_NE(message.find(X509_verify_cert_error_string(row.verify_error)), std::string::npos)
            << message;
    }
}

TEST(Fetch, ATlsFailureWhileReadingNamesOpenSsl) {
    raw::Server peer(raw::tls_then_junk("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"));
    const auto message = failure_of([&] { fetch(peer.url("https"), 5.0); });
    char expected[256];
    ERR_error_string_n(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER), expected,
                       sizeof expected);
    EXPECT_EQ(message, std::string("TLS error: ") + expected);
}

TEST(Fetch, BrokenAnswersFailOrLoseOnlyTheBody) {
    struct Row {
        const char* label;
        std::string bytes;
        int status;  // 0: fails
        std::string message = {};
    } rows[] = {
        {"not HTTP", "hello, I speak another protocol\r\n", 0},
        {"nothing at all", "", 0},
        {"headers cut off", "HTTP/1.1 404 Not Found\r\nContent-Le", 0},
        {"success with its body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 0},
        {"error answer with its body cut short",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nabc", 404},
        // Its body is not needed: it is followed, and so meets the limit of 0.
        {"redirect with its body cut short",
         "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 100\r\n\r\nab", 0,
         "too many redirects"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        raw::Server peer(raw::answer(row.bytes));
        if (row.status == 0) {
            const auto message = failure_of([&] { fetch(peer.url(), 2.0, 0); });
            EXPECT_FALSE(message.empty());
            if (!row.message.empty()) {
                EXPECT_EQ(message, row.message);
            }
        } else {
            const auto r = fetch(peer.url(), 2.0, 0);
            EXPECT_EQ(r.status, row.status);
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST(Fetch, AnyTimeOutValueIsSafe) {
    Loopback site;
    add_site(site);
    site.start();
    for (const double timeout : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(), 1e300}) {
        SCOPED_TRACE(timeout);
        try {
            EXPECT_EQ(get(site, "/ok", timeout).status, 200);
        } catch (const ConnectionError& e) {
            EXPECT_TRUE(timeout <= 0 || std::isnan(timeout)) << e.what();
        }
    }
}
