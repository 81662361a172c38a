// The page fetch against servers on 127.0.0.1: a well-behaved cpp-httplib server for statuses,
// redirects, headers and bodies, and a raw socket server for peers that break the protocol.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/net.h"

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
    EXPECT_EQ(seen[0].agent, kit::net::UA());
    EXPECT_EQ(seen[0].accept, "*/*");
    EXPECT_TRUE(kit::net::UA().starts_with("Norvane-Tools/1.0 (+https://"));
    EXPECT_TRUE(kit::net::UA().ends_with(")"));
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
    for (const std::size_t n : {std::size_t{0}, MAX_BODY - 1, MAX_BODY, MAX_BODY + 1,
                                std::size_t{3'000'000}}) {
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
            EXPECT_EQ(seen[before + 1].agent, kit::net::UA());
        }
    }
}

TEST(Fetch, ChainListsEveryAddressInOrder) {
    Loopback site;
    add_site(site);
    site.start();
    const auto r = get(site, "/hops/2");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.chain,
              (std::vector<std::string>{site.url("/hops/2"), site.url("/hops/1"), site.url("/ok")}));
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
    for (const std::string& target : {"ftp://127.0.0.1:" + port + "/ftp-file",
                                     std::string("file:///etc/passwd"),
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
