#pragma once
// A small TLS server on a loopback address and an ephemeral port, listening before its
// constructor returns and stopped and joined by its destructor. It serves a chosen chain
// (optionally picked by the SNI it receives, which it records) and misbehaves on request, one
// conduct per connection in the order they arrive:
//
//   test::TlsServer server({.chain = test::pki().valid_chain(),
//                           .conduct = {test::Conduct::serve, test::Conduct::stall}});
//   probe("127.0.0.1", server.port());   // the second connection never gets an answer
//
// A prelude speaks a clear-text protocol on each serving connection before the handshake, as a
// mail server does before STARTTLS; returning false ends the connection there:
//
//   test::TlsServer smtp({.prelude = [](test::Talk& t) {
//       return t.say("220 hi\r\n") && t.hear() && t.say("250 STARTTLS\r\n") && t.hear() &&
//              t.say("220 go\r\n");
//   }});

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/certs.h"

namespace test {

enum class Conduct {
    serve,        // complete the handshake, then wait for the client to close
    stall,        // accept the connection and never read or write
    garbage,      // read the ClientHello, answer with an HTTP error page, close
    close_early,  // read the ClientHello, then close: the handshake breaks off
    reset,        // accept, then reset the connection at once
    refuse,       // stop listening: this connection and every later one is refused
    drip,         // read the ClientHello, announce a 16 KB record, then send it a byte at a time,
                  // one every `drip_every`, so no single read of the client ever times out
};

// One connection's clear-text side, for a prelude. Every call gives up (false or none) when the
// client closes or the server stops.
class Talk {
  public:
    Talk(int fd, int wake) : fd_(fd), wake_(wake) {}
    bool say(std::string_view bytes);
    std::optional<std::string> hear();                            // one line, without its line end
    std::optional<std::string> hear_until(std::string_view end);  // up to and with `end`
    std::optional<std::string> take(size_t count);                // exactly `count` bytes
    void hold();                                                  // until the client closes
    void flood(std::string_view chunk);  // sends it again and again until then

  private:
    bool wait_readable();
    int fd_;
    int wake_;
};

struct TlsServerOptions {
    Chain chain = pki().valid_chain();
    std::map<std::string, Chain> by_sni{};  // chain for a received server name; others get `chain`
    std::vector<Conduct> conduct{Conduct::serve};  // connection i gets conduct[i], the last repeats
    bool ipv6 = false;                             // listen on ::1 instead of 127.0.0.1
    int max_version = 0;                           // e.g. TLS1_2_VERSION; 0: the library's best
    std::chrono::milliseconds drip_every{4000};    // the pause between two bytes of `drip`
    std::chrono::milliseconds delay{0};    // how long `serve` waits before it reads the ClientHello
    std::function<bool(Talk&)> prelude{};  // clear text before each serving handshake
    std::string bind{};   // an IPv4 loopback address to listen on (127.x.y.z); empty: as above
    int port = 0;         // 0: an ephemeral port
    int min_version = 0;  // e.g. TLS1_VERSION; 0: the library's default
    std::optional<int> security_level{};  // pinned, e.g. 0 for an old device's TLS 1.0
    std::string staple{};                 // an OCSP response (DER) stapled to every handshake
    std::vector<Chain> rotate{};          // when set, serving handshake i presents rotate[i % size]
};

class TlsServer {
  public:
    explicit TlsServer(TlsServerOptions options = {});
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port() const { return port_; }
    const std::string& address() const { return address_; }  // "127.0.0.1" or "::1"

    // Connections accepted so far, and the server name each serving handshake received (none
    // when the client sent no SNI), in the order of the handshakes.
    int connections() const { return accepted_.load(); }
    // The most connections open at once that the client had not yet closed, counted as each
    // arrives (a close the server has not yet got to is not counted).
    int most_at_once() const { return most_.load(); }
    std::vector<std::optional<std::string>> sni_seen() const;

    // Stops accepting, unblocks every connection and joins every thread. Idempotent.
    void stop();

  private:
    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

    Ctx make_ctx(const Chain& chain) const;
    static int on_status(SSL* ssl, void* self);
    void accept_loop();
    void handle(int fd, Conduct conduct);
    void serve(int fd);
    void close_listener();
    static int on_server_name(SSL* ssl, int* alert, void* self);

    TlsServerOptions options_;
    Ctx ctx_;
    std::map<std::string, Ctx> sni_ctx_;
    std::vector<Ctx> rotate_ctx_;
    std::atomic<int> served_{0};
    std::string address_;
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // a pipe: written once on stop, polled by every thread
    std::atomic<int> accepted_{0};
    std::atomic<int> most_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::optional<std::string>> sni_;
    std::vector<int> open_fds_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;  // finished ones are joined as new connections arrive
    std::thread acceptor_;
};

}  // namespace test
