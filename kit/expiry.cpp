#include "kit/expiry.h"

#include "kit/clock.h"

#include <libpsl.h>

#include <array>
#include <charconv>
#include <ctime>
#include <exception>
#include <vector>

namespace kit::expiry {
namespace {

using namespace std::chrono;

inline constexpr std::array<std::string_view, 6> ORDER{"expired", "critical", "warning",
                                                       "notice",  "ok",       "unknown"};
inline constexpr std::size_t MAX_NAMES = 8;
inline constexpr std::size_t MAX_NAME = 253;  // RFC 1035, in text form
inline constexpr std::string_view NOT_A_HOST = "That does not look like a host.";

// ---- ISO 8601 -------------------------------------------------------------------------------

// A left-to-right reader over a date text; every step either consumes what it expects or fails.
class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool done() const { return i_ == s_.size(); }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool eat_any(std::string_view set, char* which = nullptr) {
        if (i_ < s_.size() && set.find(s_[i_]) != std::string_view::npos) {
            if (which != nullptr) {
                *which = s_[i_];
            }
            ++i_;
            return true;
        }
        return false;
    }
    bool peek_digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
    // Exactly n digits.
    bool number(int n, int& out) {
        if (s_.size() - i_ < static_cast<std::size_t>(n)) {
            return false;
        }
        out = 0;
        for (int k = 0; k < n; ++k) {
            const char c = s_[i_ + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') {
                return false;
            }
            out = out * 10 + (c - '0');
        }
        i_ += static_cast<std::size_t>(n);
        return true;
    }
    // One or more digits as microseconds; digits past the sixth are read and dropped.
    bool fraction(microseconds& out) {
        if (!peek_digit()) {
            return false;
        }
        long long us = 0;
        int n = 0;
        for (; peek_digit(); ++i_, ++n) {
            if (n < 6) {
                us = us * 10 + (s_[i_] - '0');
            }
        }
        for (; n < 6; ++n) {
            us *= 10;
        }
        out = microseconds(us);
        return true;
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
};

std::string_view trim(std::string_view s) {
    const auto* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// "+03:00", "+0300", "+03" or "Z" (and "z"): the offset east of UTC.
bool read_offset(Reader& r, minutes& offset) {
    if (r.eat('Z') || r.eat('z')) {
        offset = minutes(0);
        return true;
    }
    char sign = 0;
    if (!r.eat_any("+-", &sign)) {
        return false;
    }
    int hh = 0;
    int mm = 0;
    if (!r.number(2, hh)) {
        return false;
    }
    if (!r.done()) {
        r.eat(':');
        if (!r.number(2, mm)) {
            return false;
        }
    }
    if (hh > 23 || mm > 59) {
        return false;
    }
    offset = minutes(hh * 60 + mm) * (sign == '-' ? -1 : 1);
    return true;
}

// The instant a date text names, to the microsecond; none when it does not parse.
std::optional<sys_time<microseconds>> parse_instant(std::string_view text) {
    Reader r(trim(text));
    int y = 0;
    int mo = 0;
    int d = 0;
    if (!r.number(4, y) || !r.eat('-') || !r.number(2, mo) || !r.eat('-') || !r.number(2, d)) {
        return std::nullopt;
    }
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                              day(static_cast<unsigned>(d))};
    if (!date.ok()) {
        return std::nullopt;
    }
    sys_time<microseconds> at = sys_days(date);
    if (r.done()) {
        return at;  // a date alone is its midnight, UTC
    }
    int hh = 0;
    int mi = 0;
    int ss = 0;
    microseconds frac{0};
    if (!r.eat_any("Tt ") || !r.number(2, hh) || !r.eat(':') || !r.number(2, mi)) {
        return std::nullopt;
    }
    if (r.eat(':')) {
        if (!r.number(2, ss)) {
            return std::nullopt;
        }
        if ((r.eat('.') || r.eat(',')) && !r.fraction(frac)) {
            return std::nullopt;
        }
    }
    if (hh > 23 || mi > 59 || ss > 59) {
        return std::nullopt;
    }
    minutes offset{0};  // no offset: UTC
    if (!r.done() && !read_offset(r, offset)) {
        return std::nullopt;
    }
    if (!r.done()) {
        return std::nullopt;
    }
    return at + hours(hh) + minutes(mi) + seconds(ss) + frac - offset;
}

template <class Duration>
int days_between(sys_time<Duration> from, sys_time<Duration> to) {
    return static_cast<int>(floor<days>(to - from).count());
}

// ---- the two clocks --------------------------------------------------------------------------

Json failed_ssl(const std::string& why) {
    return Json{{"state", "unknown"}, {"error", why}, {"days", nullptr}};
}

Json ssl_clock(const net::Endpoint& at, const CheckOptions& options) {
    try {
        // The scheme goes with the name: it tells the probe which protocol to upgrade from.
        const auto target = at.scheme.empty() ? at.name : at.scheme + "://" + at.name;
        const auto d = options.probe(target, at.port, options.probe_timeout);
        const Json record = net::to_json(d);
        // Not cut to seconds: a certificate that ran out half a second ago has run out.
        const int days =
            days_between(floor<microseconds>(options.clock()), sys_time<microseconds>(d.not_after));
        std::vector<std::string> names(
            d.names.begin(),
            d.names.begin() + static_cast<std::ptrdiff_t>(std::min(d.names.size(), MAX_NAMES)));
        return Json{{"issuer", d.issuer},
                    {"expires", record.at("not_after")},
                    {"days", days},
                    {"state", level(days)},
                    {"trusted", d.trusted},
                    {"error", d.trust_error ? Json(*d.trust_error) : Json(nullptr)},
                    {"names", names},
                    {"key", d.key},
                    {"protocol", d.protocol}};
    } catch (const std::exception& e) {
        return failed_ssl(e.what());
    } catch (...) {
        return failed_ssl("the certificate probe failed");
    }
}

Json not_looked_up(bool internal) {
    return Json{{"state", "unknown"}, {"error", internal ? "internal host" : "not checked"}};
}

std::string last_label(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

Json no_answer() {
    return Json{{"state", "unknown"}, {"error", "registry did not answer"}};
}

Json domain_clock(const std::string& name, const CheckOptions& options) {
    const auto of = _base_domain(name);
    std::optional<Json> answer;
    try {
        answer = options.lookups ? options.lookups->registration(of, options.rdap)
                                 : registration(of, options.rdap);
    } catch (const std::exception&) {
        // A pass has no guard around one host: whatever slipped through stays in this clock.
        return no_answer();
    }
    if (!answer) {
        return no_answer();
    }
    if (const auto error = answer->find("error"); error != answer->end()) {
        return Json{{"state", "unknown"}, {"error", *error}};
    }
    if (answer->contains("unsupported")) {
        // Appended rather than concatenated: GCC 12 warns falsely (-Wrestrict) on "." + text.
        std::string error(".");
        error.append(last_label(name)).append(" publishes no RDAP data");
        return Json{{"state", "unknown"}, {"unsupported", true}, {"error", error}};
    }
    const Json& expires = answer->at("expires");
    const auto days = _days_until(expires, options.clock());
    // The registry's statuses as it wrote them; only text, since nothing else is a status.
    Json status = Json::array();
    if (const auto listed = answer->find("status"); listed != answer->end() && listed->is_array()) {
        for (const Json& s : *listed) {
            if (s.is_string()) {
                status.push_back(s);
            }
        }
    }
    return Json{{"expires", expires},
                {"days", days ? Json(*days) : Json(nullptr)},
                {"state", level(days)},
                {"registrar", answer->at("registrar")},
                {"locked", answer->at("locked")},
                {"registered", answer->at("registered")},
                {"of", of},
                {"status", std::move(status)}};
}

std::vector<std::string_view> labels_of(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = name.find('.', start);
        out.push_back(name.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return out;
        }
        start = dot + 1;
    }
}

std::string join_from(const std::vector<std::string_view>& labels, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < labels.size(); ++i) {
        if (i > from) {
            out += '.';
        }
        out += labels[i];
    }
    return out;
}

}  // namespace

std::string level(std::optional<int> days) {
    if (!days) {
        return "unknown";
    }
    if (*days < 0) {
        return "expired";
    }
    if (*days <= THRESHOLDS[2]) {
        return "critical";
    }
    if (*days <= THRESHOLDS[1]) {
        return "warning";
    }
    if (*days <= THRESHOLDS[0]) {
        return "notice";
    }
    return "ok";
}

std::optional<sys_time<microseconds>> read_instant(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    return parse_instant(value.get_ref<const std::string&>());
}

int days_from(TimePoint now, sys_time<microseconds> at) {
    return days_between(floor<microseconds>(now), at);
}

std::optional<int> _days_until(const Json& value, TimePoint now) {
    const auto at = read_instant(value);
    if (!at) {
        return std::nullopt;
    }
    return days_from(now, *at);
}

std::string _base_domain(const std::string& name) {
    const auto labels = labels_of(name);
    const auto fallback = [&] {
        return labels.size() > 2 ? join_from(labels, labels.size() - 2) : name;
    };
    // An address literal has no registrable domain; the two-label rule gives the TLD a number
    // that no registry serves, which reports it plainly as having no RDAP data. Nor has text
    // longer than a DNS name can be, which would only make the suffix scan below quadratic.
    const psl_ctx_t* psl = psl_builtin();
    if (psl == nullptr || name.size() > MAX_NAME || net::_internal_address(name).has_value()) {
        return fallback();
    }
    // The longest ICANN suffix, plus one label. The private section is left out on purpose:
    // its entries (github.io, blogspot.com) are themselves registered domains.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto suffix = join_from(labels, i);
        if (psl_is_public_suffix2(psl, suffix.c_str(), PSL_TYPE_ICANN) != 0) {
            return i == 0 ? fallback() : join_from(labels, i - 1);
        }
    }
    return fallback();
}

std::string _overall(const Json& ssl, const Json& domain) {
    const auto state_of = [](const Json& clock) {
        const Json* s = clock.is_object() && clock.contains("state") ? &clock["state"] : nullptr;
        return s != nullptr && s->is_string() ? s->get<std::string>() : std::string();
    };
    const auto a = state_of(ssl);
    const auto b = state_of(domain);
    for (const auto word : ORDER) {
        if (a == word || b == word) {
            return std::string(word);
        }
    }
    return "unknown";
}

Json check(std::string_view target, bool want_registration) {
    return check(target, want_registration, CheckOptions{});
}

Json check(std::string_view target, bool want_registration, const CheckOptions& options) {
    const auto host = net::clean_host(target);
    if (host.empty()) {
        return Json{{"ok", false}, {"host", std::string(target)}, {"error", NOT_A_HOST}};
    }
    // A port typed with the host is where the probe connects; the name alone is what the
    // internal test resolves and whose registration is looked up.
    const auto at = net::split_port(host);
    std::string name = at.name;
    if (name.size() > 1 && name.ends_with('.')) {
        name.pop_back();  // the root label of a fully qualified name
    }
    const auto internal = options.internal(at.name);

    Json result{{"ok", true},
                {"host", host},
                {"internal", internal.value_or(false)},
                {"checked", kit::local_time(options.clock(), "%Y-%m-%d %H:%M:%S")}};
    result["ssl"] = ssl_clock(at, options);
    const bool look_up =
        want_registration && internal != true && name.find('.') != std::string::npos;
    result["domain"] = look_up ? domain_clock(name, options) : not_looked_up(internal == true);
    result["state"] = _overall(result["ssl"], result["domain"]);
    return result;
}

}  // namespace kit::expiry
