#pragma once
// WHOIS servers on loopback (RFC 3912: one query line, the answer, then the server closes), all on
// one port, each at an address of its own in 127.0.0.0/8 so that a stand-in resolver can give
// each server name its own. Each answers a query by a script: bytes (from the stored corpus), a
// throttle text, a stall, a drip, a megabyte, an early close; and logs when each query came, when
// its connection ended, and how many were open at once at each address.
//
//     test::WhoisServer servers({"127.0.0.2", "127.0.0.3"});
//     servers.on("127.0.0.2", "google.jp/e", test::WhoisReply(test::corpus("whois/jp/...")));
//     settings.whois.port = servers.port();

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test {

struct WhoisReply {
    WhoisReply() = default;
    explicit WhoisReply(std::string answer) : bytes(std::move(answer)) {}

    std::string bytes;
    std::chrono::milliseconds delay{0};  // before the first byte
    std::chrono::milliseconds drip{0};   // between two chunks of `chunk` bytes
    std::size_t chunk = 0;               // 0: all at once
    bool stall = false;                  // sends nothing and keeps the connection open

    static WhoisReply stalling() {
        WhoisReply r;
        r.stall = true;
        return r;
    }
    static WhoisReply dripping(std::string answer, std::size_t chunk,
                               std::chrono::milliseconds every) {
        WhoisReply r(std::move(answer));
        r.chunk = chunk;
        r.drip = every;
        return r;
    }
};

class WhoisServer {
  public:
    struct Query {
        std::string address;  // the server's
        std::string text;     // the query line, CRLF taken off
        std::chrono::steady_clock::time_point came;
        std::chrono::steady_clock::time_point ended;  // the connection's close
        std::size_t sent = 0;                         // bytes the client took
    };

    // Binds every address on one port of the system's choosing (the first address picks it).
    explicit WhoisServer(std::vector<std::string> addresses);
    ~WhoisServer();
    WhoisServer(const WhoisServer&) = delete;
    WhoisServer& operator=(const WhoisServer&) = delete;

    int port() const { return port_; }
    // The reply to `query` (the line as sent, without CRLF) at `address`; an unscripted query
    // is answered by closing at once.
    void on(const std::string& address, const std::string& query, WhoisReply reply);

    // Every query whose connection has ended, in the order they came; and those at `address`.
    std::vector<Query> log() const;
    std::vector<Query> log(const std::string& address) const;
    // Waits (at most two seconds) until no connection is open, so the log holds every query made.
    void settle() const;
    // The most connections open at once at `address`.
    int most_at_once(const std::string& address) const;

  private:
    void accept_on(int fd, std::string address);
    void serve(int fd, const std::string& address);

    int port_ = 0;
    std::vector<int> listeners_;
    mutable std::mutex lock_;
    mutable std::condition_variable ended_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, WhoisReply> replies_;
    std::vector<Query> log_;
    std::map<std::string, int> open_;
    std::map<std::string, int> most_;
    std::vector<std::thread> threads_;
};

}  // namespace test
