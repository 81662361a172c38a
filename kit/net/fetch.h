#pragma once
// The page fetch: one URL asked over HTTP(S), its redirects followed by hand and every hop
// recorded; and the user agents of the kit's requests.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/net/host.h"

namespace kit::net {

// The most of an answer's body that is kept, pages and registration answers alike: more makes the
// answer cut.
inline constexpr std::size_t MAX_BODY = 400000;

// The User-Agent of each kind of request. They differ on purpose: a page is fetched as one of the
// maker's tools, a registry is asked by the product by name.
// "Norvane-Tools/1.0 (+<maker's web address>)": the page fetch.
const std::string& tools_agent();
// "Norvane-Tidemark/1.0 (+<maker's web address>)": the RDAP lookup.
const std::string& tidemark_agent();

struct Response {
    std::string url;
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-cased names, last value wins
    std::vector<std::pair<std::string, std::string>> raw_headers;
    std::string body;
    std::vector<std::string> chain;

    std::optional<std::string> header(std::string_view name) const;
};

// Thrown by fetch for every failure; no HTTP status is a failure.
class ConnectionError : public NetError {
  public:
    using NetError::NetError;
};

Response fetch(const std::string& url, double timeout = 12.0, int max_redirects = 4,
               const std::string& method = "GET", bool verify = false);

}  // namespace kit::net
