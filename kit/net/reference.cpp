// RFC 3986 reference resolution (section 5.2) on the text itself. curl's URL parser, which did
// this before, resolves a fragment-only reference ("#s") against the base's folder, dropping
// its last segment and query, fails on a reference that names the base's own scheme without an
// authority ("http:g") and reads "http:/g" as the host g, and drops empty queries and
// fragments; it still judges whether an http or https result is usable at all.

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/base/text.h"
#include "kit/net/http.h"

namespace kit::net::http {
namespace {

// The five components of RFC 3986 section 3; a component that is absent differs from one that
// is present and empty ("?" has an empty query).
struct Parts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

bool is_scheme(std::string_view s) {
    if (s.empty() || std::isalpha(static_cast<unsigned char>(s[0])) == 0) {
        return false;
    }
    for (const char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

// The split of RFC 3986 appendix B. Text before a colon that is no scheme is part of the path.
Parts split(std::string_view s) {
    Parts p;
    if (const auto colon = s.find_first_of(":/?#");
        colon != std::string_view::npos && s[colon] == ':' && is_scheme(s.substr(0, colon))) {
        p.scheme = std::string(s.substr(0, colon));
        s.remove_prefix(colon + 1);
    }
    if (const auto hash = s.find('#'); hash != std::string_view::npos) {
        p.fragment = std::string(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    if (const auto question = s.find('?'); question != std::string_view::npos) {
        p.query = std::string(s.substr(question + 1));
        s = s.substr(0, question);
    }
    if (s.substr(0, 2) == "//") {
        s.remove_prefix(2);
        const auto slash = s.find('/');
        p.authority = std::string(s.substr(0, slash));
        s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    }
    p.path = std::string(s);
    return p;
}

// Section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./" || in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            const auto last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const auto next = in.find('/', 1);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

// Section 5.2.3.
std::string merge(const Parts& base, const std::string& path) {
    if (base.authority && base.path.empty()) {
        return "/" + path;
    }
    const auto slash = base.path.rfind('/');
    return slash == std::string::npos ? path : base.path.substr(0, slash + 1) + path;
}

// Section 5.3.
std::string recompose(const Parts& p) {
    std::string out;
    if (p.scheme) {
        out += *p.scheme + ":";
    }
    if (p.authority) {
        out += "//" + *p.authority;
    }
    out += p.path;
    if (p.query) {
        out += "?" + *p.query;
    }
    if (p.fragment) {
        out += "#" + *p.fragment;
    }
    return out;
}

// Some servers send blanks and UTF-8 raw in a Location: what a path, query or fragment cannot
// hold is percent-encoded (a '%' stays, as it may already start an escape). A host stays as sent,
// for curl to read as an international name.
std::string encode_raw(std::string_view text) {
    static constexpr std::string_view HEX = "0123456789ABCDEF";
    static constexpr std::string_view UNSAFE = "\"<>\\^`{|}";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || UNSAFE.find(c) != std::string_view::npos) {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Whether curl can request an http or https address at all.
bool curl_takes(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    return u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

}  // namespace

std::optional<std::string> resolve(const std::string& base_text, const std::string& ref_text) {
    const Parts base = split(base_text);
    if (!base.scheme) {
        return std::nullopt;  // a base must be absolute (section 5.1)
    }
    Parts ref = split(ref_text);
    ref.path = encode_raw(ref.path);
    for (auto* part : {&ref.query, &ref.fragment}) {
        if (*part) {
            **part = encode_raw(**part);
        }
    }
    // Section 5.2.2, not strict: a reference naming the base's own scheme is read without it, as
    // browsers read "http:g".
    if (ref.scheme && lower(*ref.scheme) == lower(*base.scheme)) {
        ref.scheme.reset();
    }
    Parts target;
    if (ref.scheme) {
        target = ref;
        target.path = remove_dot_segments(ref.path);
    } else {
        if (ref.authority) {
            target.authority = ref.authority;
            target.path = remove_dot_segments(ref.path);
            target.query = ref.query;
        } else {
            if (ref.path.empty()) {
                target.path = base.path;
                target.query = ref.query ? ref.query : base.query;
            } else {
                target.path =
                    remove_dot_segments(ref.path.front() == '/' ? ref.path : merge(base, ref.path));
                target.query = ref.query;
            }
            target.authority = base.authority;
        }
        target.scheme = base.scheme;
    }
    target.fragment = ref.fragment;
    target.scheme = lower(*target.scheme);
    std::string resolved = recompose(target);
    if ((target.scheme == "http" || target.scheme == "https") && !curl_takes(resolved)) {
        return std::nullopt;
    }
    return resolved;
}

}  // namespace kit::net::http
