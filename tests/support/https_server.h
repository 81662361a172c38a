#pragma once
// An HTTPS server on 127.0.0.1 and an ephemeral port, playing IANA and the registries. Each path
// is given a list of replies (request i gets reply i, the last one repeats); a reply can stall,
// trickle or redirect. Every request is logged with the moment it arrived. Paths without a
// reply answer 404 with an RDAP error object.
//
//     test::HttpsServer server;
//     server.on("/domain/example.com",
//               {{.status = 404}, {.body = R"({"objectClassName":"domain"})"}});
//     settings.ca_file = test::trust_test_roots().string();
//     registration("example.com", ...);  // two requests: server.requests("/domain/example.com")

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/certs.h"

namespace httplib {
class SSLServer;
}

namespace test {

struct Reply {
    explicit Reply(int status = 200, std::string body = "",
                   std::string content_type = "application/rdap+json");
    Reply& header(std::string name, std::string value);
    Reply& after(std::chrono::milliseconds delay);  // silence before the status line
    Reply& stalling();  // send the body, then nothing: the announced length is never reached
    Reply& trickling(std::chrono::milliseconds period);  // one byte per period, without end

    enum class Body { whole, stall, trickle };
    int status;
    std::string body;
    std::string content_type;  // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    Body mode = Body::whole;
    std::chrono::milliseconds trickle_period{200};
};

struct Logged {
    std::string path;                            // with the query, as requested
    std::map<std::string, std::string> headers;  // lower-case names
    std::chrono::steady_clock::time_point at;
};

class HttpsServer {
  public:
    explicit HttpsServer(const Chain& chain = pki().valid_chain());
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path = "") const;

    void on(const std::string& path, std::vector<Reply> replies);
    void on(const std::string& path, Reply reply) {
        on(path, std::vector<Reply>{std::move(reply)});
    }

    std::vector<Logged> requests() const;
    std::vector<Logged> requests(const std::string& path) const;
    // The most requests that were in hand at one moment, each from its arrival until its
    // answer's status line and headers were ready (a client still waiting for one counts).
    int most_at_once() const;

    // Ends every stalled reply, stops listening and joins the server thread. Idempotent.
    void stop();

  private:
    Reply next_reply(const std::string& path);
    // Waits up to `d`; false when the server is stopping.
    bool pause(std::chrono::milliseconds d);

    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, std::vector<Reply>> replies_;
    std::map<std::string, std::size_t> served_;
    std::vector<Logged> log_;
    int in_hand_ = 0;
    int most_at_once_ = 0;
};

// A body of exactly `size` bytes that parses as a JSON object.
std::string json_of_size(std::size_t size);

}  // namespace test
