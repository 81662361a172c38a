// The page fetch: one request per hop through the shared transport, redirects followed here so
// that every address passed through is recorded.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string>
#include <string_view>

#include "kit/base/text.h"
#include "kit/net/fetch.h"
#include "kit/net/http.h"
#include "kit/settings.h"

namespace kit::net {
namespace {

// RFC 9110 token characters: a method with a blank or a line break would rewrite the request
// line, so it is refused rather than sent.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                      std::string_view::npos;
    });
}

// to_chars rather than snprintf: the window's process runs in the user's locale, where "%g" of
// 2.5 would read "2,5".
std::string timed_out(double timeout) {
    char number[64];
    const auto end =
        std::to_chars(number, number + sizeof number, timeout, std::chars_format::general, 6).ptr;
    return "timed out after " + std::string(number, end) + "s";
}

// curl wraps OpenSSL's text in its own words, "OpenSSL SSL_read: OpenSSL/3.0.22: <text>,
// errno 0"; the user is owed OpenSSL's part.
std::string openssl_text(std::string_view detail) {
    while (detail.starts_with("OpenSSL")) {
        const auto colon = detail.find(": ");
        if (colon == std::string_view::npos) {
            break;
        }
        detail.remove_prefix(colon + 2);
    }
    const auto errno_at = detail.rfind(", errno ");
    if (errno_at != std::string_view::npos) {
        detail = detail.substr(0, errno_at);
    }
    return std::string(detail);
}

// The message of a transport failure after which no answer can be returned.
std::string failure_text(const http::Result& result, double timeout) {
    switch (result.failure) {
        case http::Failure::timeout:
            return timed_out(timeout);
        case http::Failure::tls:
            return "TLS error: " + openssl_text(result.error);
        default:
            return result.error;
    }
}

Response answer(const std::string& url, const http::Result& result,
                std::vector<std::string> chain) {
    Response r;
    r.url = url;
    r.status = static_cast<int>(result.status);
    r.raw_headers = result.raw_headers;
    for (const auto& [name, value] : result.raw_headers) {
        r.headers[lower(name)] = value;
    }
    r.body = result.body;
    r.chain = std::move(chain);
    return r;
}

}  // namespace

const std::string& tools_agent() {
    static const std::string ua =
        std::string(settings::COMPANY) + "-Tools/1.0 (+" + settings::SITE + ")";
    return ua;
}

const std::string& tidemark_agent() {
    static const std::string ua = std::string(settings::COMPANY) + "-" + settings::PRODUCT + "/" +
                                  settings::RELEASE + " (+" + settings::SITE + ")";
    return ua;
}

std::optional<std::string> Response::header(std::string_view name) const {
    const auto it = headers.find(lower(name));
    if (it == headers.end()) {
        return std::nullopt;
    }
    return it->second;
}

Response fetch(const std::string& url, double timeout, int max_redirects, const std::string& method,
               bool verify) {
    if (!is_token(method)) {
        throw ConnectionError("not an HTTP method: \"" + method + "\"");
    }
    http::Request request;
    request.method = method;
    request.headers = {"User-Agent: " + tools_agent(), "Accept: */*"};
    if (method == "POST" || method == "PUT" || method == "PATCH") {
        // These methods expect content; without a length some servers wait for a body that never
        // comes, others answer 411.
        request.headers.emplace_back("Content-Length: 0");
    }
    request.timeout = timeout;
    request.body_cap = MAX_BODY;
    request.verify = verify;

    std::vector<std::string> chain;
    std::string current = url;
    // Counted wide: INT_MAX, "no practical limit", must not overflow into no request at all.
    const long long attempts = static_cast<long long>(std::max(max_redirects, 0)) + 1;
    for (long long i = 0; i < attempts; ++i) {
        chain.push_back(current);
        const auto scheme = http::scheme_of(current);
        if (scheme != "http" && scheme != "https") {
            throw ConnectionError("not an http or https address: \"" + current + "\"");
        }
        request.url = current;
        http::Result result = http::perform(request);
        if (!result.headed && result.failure == http::Failure::none) {
            throw ConnectionError("the connection closed before the answer's headers ended");
        }
        if (!result.headed || (result.failure != http::Failure::none && result.status / 100 == 2)) {
            throw ConnectionError(failure_text(result, timeout));
        }
        if (result.status / 100 == 2) {
            return answer(current, result, std::move(chain));
        }
        const auto location = http::header(result, "Location");
        if (http::is_redirect(result.status) && location && !location->empty()) {
            auto next = http::resolve(current, *location);
            if (!next) {
                const auto target = http::scheme_of(*location);
                if (target.empty() || target == "http" || target == "https") {
                    throw ConnectionError("cannot follow the redirect to \"" + *location + "\"");
                }
                next = *location;  // another scheme's address: refused below like any other
            }
            current = *next;
            continue;
        }
        // An error answer whose body broke off still counts as an answer, without the body.
        if (result.failure != http::Failure::none) {
            result.body.clear();
        }
        return answer(current, result, std::move(chain));
    }
    throw ConnectionError("too many redirects");
}

}  // namespace kit::net
