#pragma once
// The kit's one HTTP transport over libcurl, shared by the RDAP lookup and the page fetch: one
// request, no redirect followed (callers follow them by hand), the body capped, and every
// failure sorted into a kind with curl's own detail text.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "kit/net/fetch.h"

namespace kit::net::http {

struct Request {
    std::string url;
    std::string method = "GET";
    std::vector<std::string> headers;  // "Name: value"
    double timeout = 12.0;             // seconds; bounds connecting and every wait for data
    double deadline = 0.0;             // seconds for the whole request; 0: no bound
    std::size_t body_cap = MAX_BODY;   // bytes kept; more makes the answer `cut`
    bool verify = true;                // trust store and host-name check
    std::string ca_file;               // when set, the trust anchors to verify against
    std::optional<std::string> body;   // sent as the request's body (a POST), when set
    // Ends the request within about a second once requested (a `read` failure, "stopped").
    std::stop_token stop{};
    // "HOST:PORT:ADDRESS" entries: the request connects to ADDRESS for HOST:PORT and resolves
    // nothing itself, so an address that was checked is the one connected to.
    std::vector<std::string> pinned{};
};

enum class Failure {
    none,
    scheme,   // not an http or https URL: nothing was sent
    connect,  // resolving, connecting, the TLS handshake or sending failed (time-outs included)
    timeout,  // connected, then no data for longer than the time-out
    tls,      // a TLS failure while reading the answer
    read,     // any other failure while reading the answer
};

struct Result {
    Failure failure = Failure::none;
    std::string error;  // the failure's text, empty when failure is none
    long status = 0;
    bool headed = false;  // the final answer's status line and headers arrived whole
    std::vector<std::pair<std::string, std::string>> raw_headers;  // in order, repeats kept
    std::string body;                                              // at most body_cap bytes
    bool cut = false;                                              // the body went past the cap
    std::string peer{};  // the address the answer came from, when a connection was made
};

// Safe on many threads at once: each call has an easy handle of its own, and libcurl's global
// set-up runs once, before the first.
Result perform(const Request& request);

// The last value of a header, the name compared without regard to case.
std::optional<std::string> header(const Result& result, std::string_view name);

// 301, 302, 303, 307 and 308.
bool is_redirect(long status);

// RFC 3986 reference resolution of `ref` against `base`; none when either does not parse.
std::optional<std::string> resolve(const std::string& base, const std::string& ref);

// The URL's scheme, lower-cased; empty when it has none.
std::string scheme_of(const std::string& url);

}  // namespace kit::net::http
