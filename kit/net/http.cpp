#include "kit/net/http.h"
#include "kit/base/text.h"
#include "kit/platform/system.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

namespace kit::net::http {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlDeleter>;

// curl_global_init is not thread-safe before curl 7.84; call it once, first.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share.
struct Transfer {
    Result* result;
    std::size_t cap;
    std::chrono::nanoseconds idle_limit;
    bool connected = false;  // the request has been sent on an established connection
    bool idle_expired = false;
    std::stop_token stop{};
    SteadyClock::time_point last_activity = SteadyClock::now();

    void touch() { last_activity = SteadyClock::now(); }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    auto& body = t->result->body;
    const size_t room = t->cap - std::min(t->cap, body.size());
    body.append(data, std::min(n, room));
    if (n > room) {
        // One byte past the cap is enough to know; stop reading rather than drain the rest.
        t->result->cut = true;
        return 0;
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line (after a 1xx answer): only the final answer's headers count.
        t->result->raw_headers.clear();
        t->result->headed = false;
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        t->result->headed = true;
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        t->result->raw_headers.emplace_back(trim(line.substr(0, colon)),
                                            trim(line.substr(colon + 1)));
    }
    return n;
}

// Called once the connection (and its TLS handshake) stands and the request is about to go out.
int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least once a second; it ends a transfer whose answer stalls.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    static_cast<void>(dlnow);
    if (t->stop.stop_requested()) {
        return 1;
    }
    if (!t->connected) {
        t->touch();  // connecting is bounded by CURLOPT_CONNECTTIMEOUT_MS
        return 0;
    }
    if (SteadyClock::now() - t->last_activity > t->idle_limit) {
        t->idle_expired = true;
        return 1;
    }
    return 0;
}

Failure classify(CURLcode code, const Transfer& t, bool https) {
    switch (code) {
        case CURLE_OK:
            return Failure::none;
        case CURLE_ABORTED_BY_CALLBACK:
            return t.idle_expired ? Failure::timeout : Failure::read;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Also what curl says of an answer that is not HTTP ("Received HTTP/0.9").
            return t.connected ? Failure::read : Failure::scheme;
        case CURLE_OPERATION_TIMEDOUT:
            return t.connected ? Failure::timeout : Failure::connect;
        case CURLE_RECV_ERROR:
            return t.connected ? (https ? Failure::tls : Failure::read) : Failure::connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return t.connected ? Failure::tls : Failure::connect;
        default:
            return t.connected ? Failure::read : Failure::connect;
    }
}

}  // namespace

std::string scheme_of(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) {
        return {};
    }
    const auto s = url.substr(0, colon);
    const bool ok = std::isalpha(static_cast<unsigned char>(s[0])) &&
                    std::all_of(s.begin(), s.end(), [](unsigned char c) {
                        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                    });
    return ok ? lower(s) : std::string{};
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> header(const Result& result, std::string_view name) {
    const auto want = lower(std::string(name));
    std::optional<std::string> value;
    for (const auto& [n, v] : result.raw_headers) {
        if (lower(n) == want) {
            value = v;
        }
    }
    return value;
}

namespace {

// Every option of one request: the URL and its protocols, the time-outs, the callbacks that cap
// the body and watch the connection, the method and body, and what the peer is verified against.
void configure(CURL* c, const Request& request, Transfer& t, const curl_slist* headers,
               const curl_slist* pinned, std::chrono::duration<double> timeout, char* errbuf) {
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are the caller's to follow
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);        // time-outs without SIGALRM, thread-safe
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (pinned != nullptr) {
        curl_easy_setopt(c, CURLOPT_RESOLVE, pinned);
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::ceil(timeout.count() * 1000)));
    if (request.deadline > 0) {  // NaN is no bound, as 0 is
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(std::ceil(std::min(request.deadline, 1e7) * 1000)));
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (request.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" && !(request.body && request.method == "POST")) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.verify) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!request.ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if constexpr (kit::platform::WINDOWS) {
        // OpenSSL does not read the Windows store; let curl hand verification to it.
        curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
}

}  // namespace

Result perform(const Request& request) {
    global_init();
    Result result;
    const auto scheme = scheme_of(request.url);
    if (scheme != "http" && scheme != "https") {
        result.failure = Failure::scheme;
        result.error = "unsupported URL scheme: " + (scheme.empty() ? request.url : scheme);
        return result;
    }

    CurlHandle h(curl_easy_init());
    if (!h) {
        result.failure = Failure::connect;
        result.error = "could not start an HTTP request";
        return result;
    }
    // Bounded so that the conversions to milliseconds and nanoseconds below cannot overflow;
    // NaN counts as the shortest.
    const auto timeout = std::chrono::duration<double>(
        std::clamp(std::isnan(request.timeout) ? 0.0 : request.timeout, 0.001, 1e7));
    Transfer t{&result, request.body_cap,
               std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)};
    char errbuf[CURL_ERROR_SIZE] = {};
    t.stop = request.stop;
    const auto list_of = [](const std::vector<std::string>& lines) {
        CurlList list;
        for (const auto& line : lines) {
            curl_slist* grown = curl_slist_append(list.get(), line.c_str());
            if (grown != nullptr) {
                static_cast<void>(list.release());
                list.reset(grown);
            }
        }
        return list;
    };
    const CurlList headers = list_of(request.headers);
    const CurlList pinned = list_of(request.pinned);
    configure(h.get(), request, t, headers.get(), pinned.get(), timeout, errbuf);

    const CURLcode code = curl_easy_perform(h.get());
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &result.status);
    if (char* ip = nullptr;
        curl_easy_getinfo(h.get(), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
        result.peer = ip;
    }
    if (code == CURLE_WRITE_ERROR && result.cut) {
        return result;  // our own stop at the cap: the answer is whole up to it
    }
    result.failure = classify(code, t, scheme == "https");
    if (code == CURLE_ABORTED_BY_CALLBACK && !t.idle_expired) {
        result.error = "stopped";
        return result;
    }
    if (result.failure != Failure::none) {
        result.error =
            errbuf[0] != '\0' ? std::string(trim(errbuf)) : std::string(curl_easy_strerror(code));
    }
    return result;
}

}  // namespace kit::net::http
