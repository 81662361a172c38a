#pragma once
// `tidemark serve`: the exposition over HTTP for a Prometheus that scrapes rather than reads
// node_exporter's textfile. /metrics is the text of `export --format prometheus`, read from the
// stored state at each scrape as `list` reads it (no lock is held, so a pass or the window is
// never kept waiting); /health answers 200 while the data file reads and 503 with the reason when
// it does not. The server is cpp-httplib's, bounded: the request's size and the time to read it,
// the connections served at once, and GET alone.
//
// There is no TLS and no authentication: beyond loopback it belongs behind a reverse proxy that
// gives both.

#include <cstddef>
#include <optional>
#include <string>

#include "app/cli/cli.h"

namespace tidemark::cli {

struct ServeOptions {
    std::string listen = "127.0.0.1:9464";  // ADDRESS:PORT; [ADDRESS]:PORT for IPv6; port 0: any
    int read_timeout_seconds = 5;           // to read a request, and to write its answer
    std::size_t connections = 8;            // served at once; more wait their turn
};

// Serves until the process is stopped. Prints the address it listens on once it does; a bad
// address or one it cannot listen on is one line on standard error and 1.
int serve(const ServeOptions& options, Io& io);

// ---- reachable from the tests ------------------------------------------------------------------

namespace detail {

struct ListenAddress {
    std::string host;  // the address as the socket takes it (no brackets)
    int port = 0;
};

// ADDRESS:PORT with ADDRESS an IPv4 or a bracketed IPv6 literal, or localhost; the refusal's
// words when it is not.
struct ParsedListen {
    std::optional<ListenAddress> address;
    std::string why;
};
ParsedListen parse_listen(const std::string& text);

}  // namespace detail

}  // namespace tidemark::cli
