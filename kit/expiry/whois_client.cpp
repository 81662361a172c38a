// The WHOIS client. WHOIS has no status codes and no rate-limit headers: a server that wants
// fewer queries says so in text, or stops answering, so the client paces itself (one query at a
// time to a server, a pause between two) and takes a refusal as the end of that server for the
// pass, never as an answer about the domain.

#include "kit/expiry/whois_client.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "kit/base/clock.h"
#include "kit/base/text.h"
#include "kit/expiry/expiry.h"
#include "kit/net/socket.h"

namespace kit::expiry::whois {
namespace {

using namespace std::chrono;

// The longest wait on the socket between two looks at `stop`.
constexpr milliseconds SLICE{50};

std::string tld_of(const std::string& domain) {
    const auto dot = domain.rfind('.');
    return lower(dot == std::string::npos ? domain : domain.substr(dot + 1));
}

// The process-wide `refer:` lines, by IANA server and TLD: empty text for a TLD IANA names no
// server for. What could not be had is not kept.
struct Refers {
    std::mutex lock;
    std::map<std::string, std::pair<std::string, TimePoint>> known;
};

Refers& refers() {
    static Refers r;
    return r;
}

// The server and the suffix whose row (or setting) names it: the longest suffix of `domain`.
struct Target {
    std::string suffix;
    std::string server;
    const Row* row = nullptr;
};

std::optional<Target> target_of(const std::string& domain, const WhoisSettings& settings) {
    for (std::size_t from = 0; from != std::string::npos;) {
        const std::string suffix = domain.substr(from);
        if (const auto set = settings.servers.find(suffix); set != settings.servers.end()) {
            return Target{suffix, set->second, row_for(suffix)};
        }
        if (const Row* row = row_for(suffix); row != nullptr && row->suffix == suffix) {
            return Target{suffix, std::string(row->server), row};
        }
        const auto dot = domain.find('.', from);
        from = dot == std::string::npos ? dot : dot + 1;
    }
    return std::nullopt;
}

Json reading_json(const Reading& r) {
    static constexpr std::array<const char*, 5> OUTCOMES{"expires", "no_date", "not_found",
                                                         "refused", "no_expiry"};
    return Json{{"whois",
                 {{"outcome", OUTCOMES.at(static_cast<std::size_t>(r.outcome))},
                  {"expires", or_null(r.expires)},
                  {"registrar", r.registrar},
                  {"text", r.text}}}};
}

}  // namespace

Got ask_server(const std::string& host, const std::string& query, const WhoisSettings& settings,
               const net::Resolver& resolve, const std::stop_token& stop) {
    const auto deadline = steady_clock::now() + settings.timeout;
    std::vector<std::string> literals;
    if (net::address_bytes(host)) {
        literals.push_back(host);
    } else {
        auto resolved = resolve(host);
        if (resolved.addresses.empty()) {
            return {
                false, {}, resolved.error.empty() ? "the name does not resolve" : resolved.error};
        }
        literals = std::move(resolved.addresses);
    }
    std::vector<net::sock::Address> addresses;
    for (const auto& literal : literals) {
        net::sock::Address a;
        if (net::sock::numeric(literal, settings.port, a)) {
            addresses.push_back(a);
        }
    }
    std::string error;
    const double seconds_left = duration<double>(settings.timeout).count();
    const auto socket = net::sock::connect_any(addresses, seconds_left, error, deadline);
    if (!socket) {
        return {false, {}, error};
    }
    const auto fd = socket.native();
    int code = 0;
    for (std::size_t sent = 0; sent < query.size();) {
        const auto n = net::sock::send_some(fd, query.data() + sent, query.size() - sent, code);
        if (n < 0) {
            return {false, {}, net::sock::error_text(code)};
        }
        sent += static_cast<std::size_t>(n);
    }
    Got got;
    std::array<char, 4096> buffer{};
    while (got.bytes.size() < settings.max_bytes) {
        if (stop.stop_requested()) {
            return {false, {}, "stopped"};
        }
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds(0)) {
            return {false, {}, "the server did not finish its answer in time"};
        }
        const int ready =
            net::sock::wait_readable(fd, static_cast<int>(std::min(left, SLICE).count()), code);
        if (ready < 0) {
            return {false, {}, net::sock::error_text(code)};
        }
        if (ready == 0) {
            continue;
        }
        const std::size_t want = std::min(buffer.size(), settings.max_bytes - got.bytes.size());
        const auto n = net::sock::receive_some(fd, buffer.data(), want, code);
        if (n < 0) {
            return {false, {}, net::sock::error_text(code)};
        }
        if (n == 0) {
            break;  // the server closed: the answer is whole
        }
        got.bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    // At the cap the rest is not read: the reader takes the whole lines within it.
    got.answered = true;
    return got;
}

std::optional<Got> Pass::in_turn(const std::string& host, const std::string& query,
                                 const RdapSettings& settings) {
    const std::string key = lower(host);
    const auto& stop = settings.stop;
    {
        std::unique_lock guard(lock_);
        for (;;) {
            Server& s = servers_[key];
            if (s.refused) {
                return Got{true, "", *s.refused};
            }
            if (s.failures >= REGISTRY_FAILURES) {
                return std::nullopt;
            }
            const auto now = steady_clock::now();
            if (!s.busy && now >= s.free_at) {
                s.busy = true;
                break;
            }
            // Woken when a query ends; a pause runs out by itself.
            const auto seen = ended_;
            const auto until = s.busy ? now + seconds(1) : s.free_at;
            freed_.wait_until(guard, stop, until, [&] { return ended_ != seen; });
            if (stop.stop_requested()) {
                return std::nullopt;
            }
        }
    }
    Got got = ask_server(host, query, settings.whois, settings.resolve, stop);
    {
        std::lock_guard guard(lock_);
        Server& s = servers_[key];
        s.busy = false;
        s.free_at = steady_clock::now() + settings.whois.pause;
        ++ended_;
        if (!got.answered && !stop.stop_requested()) {
            ++s.failures;
        }
    }
    freed_.notify_all();
    if (stop.stop_requested()) {
        return std::nullopt;
    }
    return got;
}

std::optional<std::string> Pass::refer_for(const std::string& tld, const RdapSettings& settings) {
    const std::string key = lower(settings.whois.iana_server) + " " + tld;
    const auto now = settings.clock();
    {
        auto& r = refers();
        std::lock_guard guard(r.lock);
        if (const auto it = r.known.find(key); it != r.known.end()) {
            const auto age = now - it->second.second;
            if (age >= TimePoint::duration::zero() && age <= REFER_TTL) {
                return it->second.first;
            }
        }
    }
    const auto query = query_for("", tld);
    const auto got = query ? in_turn(settings.whois.iana_server, *query, settings) : std::nullopt;
    if (!got || !got->answered || !got->why.empty()) {
        return std::nullopt;
    }
    const auto refer = read_refer(got->bytes);
    // A limit is not "no server": only an answer is kept for the day.
    if (!refer && read_whois("", got->bytes).outcome == Outcome::refused) {
        return std::nullopt;
    }
    const std::string server = refer.value_or("");
    auto& r = refers();
    std::lock_guard guard(r.lock);
    r.known[key] = {server, now};
    return server;
}

std::optional<Json> Pass::look_up(const std::string& domain, const RdapSettings& settings,
                                  bool& unanswered) {
    unanswered = false;
    const std::string name = lower(domain);
    auto target = target_of(name, settings.whois);
    if (target && target->row != nullptr && target->row->publishes != Publishes::yes) {
        // Nothing to ask: what the registry would say is known.
        Reading r{Outcome::no_expiry,
                  std::nullopt,
                  {},
                  {},
                  no_expiry_sentence(target->row->suffix, target->row->publishes)};
        return reading_json(r);
    }
    if (!target || target->server.empty()) {
        const std::string tld = tld_of(name);
        const auto refer = refer_for(tld, settings);
        if (!refer || refer->empty()) {
            return std::nullopt;
        }
        target = Target{tld, *refer, nullptr};
    }
    const auto query = query_for(target->suffix, name);
    if (!query) {
        return std::nullopt;
    }
    const auto got = in_turn(target->server, *query, settings);
    if (!got || !got->answered) {
        unanswered = true;
        return std::nullopt;
    }
    if (!got->why.empty()) {
        // A server that refused earlier in the pass: its words stand for this domain too.
        return reading_json(Reading{Outcome::refused, std::nullopt, {}, {}, got->why});
    }
    Reading reading = read_whois(target->suffix, got->bytes);
    if (reading.outcome == Outcome::refused) {
        std::lock_guard guard(lock_);
        servers_[lower(target->server)].refused = reading.text;
    }
    if (reading.outcome == Outcome::no_date && !reading.referral.empty()) {
        // The registrar's date only where the registry gave none; its failure keeps the
        // registry's answer.
        const auto own = query_for("", name);
        const auto more = own ? in_turn(reading.referral, *own, settings) : std::nullopt;
        if (more && more->answered && more->why.empty()) {
            const Reading theirs = read_registrar(more->bytes);
            if (theirs.outcome == Outcome::expires) {
                reading.outcome = Outcome::expires;
                reading.expires = theirs.expires;
                if (reading.registrar.empty()) {
                    reading.registrar = theirs.registrar;
                }
            }
        }
    }
    return reading_json(reading);
}

std::shared_ptr<Pass> new_pass() {
    return std::make_shared<Pass>();
}

namespace {

// What a WHOIS reading ({"whois": {"outcome": ...}}) came to.
std::string field_outcome(const Json& read) {
    const auto it = read.find("whois");
    return it != read.end() && it->is_object() ? it->value("outcome", std::string())
                                               : std::string();
}

// An answer from a row of the built-in table (or the user's) that carries no expiration event:
// the registry's RDAP service may simply not give one, and its WHOIS server may.
bool undated_table_answer(const Json& answer) {
    return answer.value("source", Json()) == std::string(SOURCE_RDAP_TABLE) &&
           answer.value("expires", Json()).is_null() && !answer.contains("error") &&
           !answer.contains("found");
}

}  // namespace

std::optional<Json> after_rdap(const std::string& domain, const RdapSettings& settings,
                               std::optional<Json> answer, Pass& pass) {
    if (!answer) {
        return answer;
    }
    const bool unsupported = answer->contains("unsupported");
    if (!unsupported && !undated_table_answer(*answer)) {
        return answer;
    }
    bool unanswered = false;
    auto read = pass.look_up(domain, settings, unanswered);
    if (unsupported) {
        return read ? read : unanswered ? std::nullopt : answer;
    }
    // Behind an RDAP answer only a date is worth more than what RDAP said (its registrar and
    // statuses); whatever else WHOIS says, or its silence, leaves the RDAP answer standing.
    const bool dated = read && field_outcome(*read) == "expires";
    return dated ? read : answer;
}

Json clock_of(const Json& answer, const std::string& of, TimePoint now) {
    const Json& r = answer.at("whois");
    const std::string outcome = r.value("outcome", "");
    const std::string registrar = r.value("registrar", "");
    const std::string text = r.value("text", "");
    Json clock = Json::object();
    if (outcome == "expires") {
        const auto days = _days_until(r.at("expires"), now);
        clock = Json{{"expires", r.at("expires")},
                     {"days", days ? Json(*days) : Json(nullptr)},
                     {"state", level(days)}};
        if (!registrar.empty()) {
            clock["registrar"] = registrar;
        }
    } else if (outcome == "not_found") {
        // As an RDAP registry's 404: the domain may have lapsed, which needs looking at.
        clock = Json{{"state", Level::warning},
                     {"error", "the registry has no record of " + of},
                     {"days", nullptr},
                     {"found", false}};
    } else if (outcome == "refused") {
        // A limit is no answer about the domain: a failure, so the last good reading stays.
        clock = Json{{"state", Level::unknown},
                     {"error", "the registry refused the query: " + text},
                     {"days", nullptr}};
    } else {
        clock = Json{{"state", Level::unknown}};
        if (!registrar.empty()) {
            clock["registrar"] = registrar;
        }
        clock["error"] = outcome == "no_expiry" ? text : std::string(NO_DATE);
    }
    clock["of"] = of;
    clock["asked"] = kit::write_stamp(now);
    clock["source"] = "whois";
    return clock;
}

namespace detail {
void reset_refer() {
    auto& r = refers();
    std::lock_guard guard(r.lock);
    r.known.clear();
}
}  // namespace detail

}  // namespace kit::expiry::whois
