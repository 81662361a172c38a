#include "app/cli/serve.h"

#include <httplib.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <ostream>
#include <semaphore>

#include "app/cli/exports.h"
#include "app/core/watch.h"
#include "kit/base/text.h"

namespace tidemark::cli {

namespace detail {

ParsedListen parse_listen(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return {std::nullopt, "give ADDRESS:PORT"};
    }
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
    }
    // Literals only, read strictly (inet_pton takes no short forms): a name would be resolved,
    // and might name an address the user did not mean.
    unsigned char bytes[16];
    const bool literal = bracketed ? inet_pton(AF_INET6, host.c_str(), bytes) == 1
                                   : inet_pton(AF_INET, host.c_str(), bytes) == 1;
    if (!bracketed && host == "localhost") {
        host = "127.0.0.1";
    } else if (!literal) {
        return {std::nullopt, "\"" + host + "\" is not an IP address" +
                                  (bracketed ? "" : " (an IPv6 address goes in brackets)")};
    }
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) > 65535) {
        return {std::nullopt, "\"" + port_text + "\" is not a port (0 to 65535)"};
    }
    return {ListenAddress{host, std::stoi(port_text)}, {}};
}

}  // namespace detail

namespace {

// The exposition format's media type (version 0.0.4), which Prometheus asks for first.
constexpr const char* EXPOSITION = "text/plain; version=0.0.4; charset=utf-8";

// A request's body is never read: GET carries none.
constexpr std::size_t MAX_BODY = 1024;

void metrics(const httplib::Request&, httplib::Response& res) {
    try {
        res.set_content(stored_exposition(std::chrono::system_clock::now()), EXPOSITION);
    } catch (const std::exception& e) {
        res.status = 503;
        res.set_content(kit::printable(e.what()) + "\n", "text/plain; charset=utf-8");
    }
}

void health(const httplib::Request&, httplib::Response& res) {
    try {
        load();
        res.set_content("OK\n", "text/plain; charset=utf-8");
    } catch (const std::exception& e) {
        res.status = 503;
        res.set_content(kit::printable(e.what()) + "\n", "text/plain; charset=utf-8");
    }
}

// At most `n` connections taken at once: the accepting thread waits for a free place, so the
// others wait in the kernel's backlog rather than as open sockets queued here.
class BoundedPool final : public httplib::TaskQueue {
  public:
    explicit BoundedPool(std::size_t n) : pool_(n), free_(static_cast<std::ptrdiff_t>(n)) {}

    void enqueue(std::function<void()> fn) override {
        free_.acquire();
        pool_.enqueue([this, fn = std::move(fn)] {
            struct Release {
                std::counting_semaphore<>& free;
                ~Release() { free.release(); }
            } release{free_};
            fn();
        });
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
    std::counting_semaphore<> free_;
};

void only_get(const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("Only GET is served.\n", "text/plain; charset=utf-8");
}

}  // namespace

int serve(const ServeOptions& options, Io& io) {
    const auto parsed = detail::parse_listen(options.listen);
    if (!parsed.address) {
        io.err << "tidemark: cannot listen on \"" << kit::printable(options.listen)
               << "\": " << kit::printable(parsed.why) << "\n";
        return 1;
    }
    const auto& at = *parsed.address;
    httplib::Server server;
    const std::size_t connections = options.connections;
    server.new_task_queue = [connections] { return new BoundedPool(connections); };
    server.set_read_timeout(options.read_timeout_seconds, 0);
    server.set_write_timeout(options.read_timeout_seconds, 0);
    server.set_keep_alive_timeout(options.read_timeout_seconds);
    server.set_payload_max_length(MAX_BODY);
    // The library's default adds SO_REUSEPORT, which would let a second server share a port in
    // use; SO_REUSEADDR alone only lets a restart bind while the old connections wind down.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
#ifdef _WIN32
        setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                   sizeof yes);
#else
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
    });
    server.Get("/metrics", metrics);
    server.Get("/health", health);
    server.Post(".*", only_get);
    server.Put(".*", only_get);
    server.Patch(".*", only_get);
    server.Delete(".*", only_get);
    server.Options(".*", only_get);

    errno = 0;
    int port = at.port;
    bool bound = false;
    if (port == 0) {
        port = server.bind_to_any_port(at.host);
        bound = port > 0;
    } else {
        bound = server.bind_to_port(at.host, port);
    }
    if (!bound) {
        // The library keeps no reason; the failed bind's is the last one set.
        const int why = errno;
        io.err << "tidemark: cannot listen on \"" << kit::printable(options.listen)
               << "\": " << (why != 0 ? std::strerror(why) : "the address cannot be bound") << "\n";
        return 1;
    }
    const bool v6 = at.host.find(':') != std::string::npos;
    io.out << "Listening on http://" << (v6 ? "[" + at.host + "]" : at.host) << ":" << port
           << "/metrics" << std::endl;
    if (!server.listen_after_bind()) {
        io.err << "tidemark: stopped serving on " << kit::printable(options.listen) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace tidemark::cli
