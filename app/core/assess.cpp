#include "app/core/watch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/core/record.h"
#include "kit/expiry/expiry.h"
#include "kit/expiry/registration.h"

namespace tidemark {

using kit::Json;
using kit::expiry::Level;

namespace {

struct ClockKind {
    const char* key;
    const char* label;
};
inline constexpr ClockKind CLOCKS[] = {{"ssl", "TLS certificate"},
                                       {"domain", "Domain registration"}};

bool text_set(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// Steps are known by their place: the first gives a notice, the second a warning, the third a
// critical alert, and their keys are the standard steps' (":30", ":14", ":3") whatever their days.
inline constexpr std::array<Level, 3> SEVERITIES{Level::notice, Level::warning, Level::critical};

// An alert's severity is the word of the level it warns at.
std::string severity_of(Level level) {
    return std::string(kit::expiry::word(level));
}

// The record of a host that the check does not take for a host (only a hand edit puts one in
// the list): both clocks unknown with the check's reason, the keys it had kept.
Json not_a_host(std::string_view host, const Json& result, Json notified) {
    const Json& error = field(result, "error");
    const Json reason = text_set(error) ? error : Json(kit::expiry::NOT_A_HOST);
    Json record = Json::object();
    record["host"] = host;
    record["checked"] = nullptr;
    record["state"] = Level::unknown;
    record["ssl"] = {{"state", Level::unknown}, {"error", reason}};
    record["domain"] = {{"state", Level::unknown}, {"error", reason}};
    record["notified"] = std::move(notified);
    record["internal"] = nullptr;
    return record;
}

void forget_clock(Json& notified, std::string_view key) {
    std::vector<std::string> gone;
    for (const auto& [name, value] : notified.items()) {
        if (name.size() > key.size() && name.starts_with(key) && name[key.size()] == ':') {
            gone.push_back(name);
        }
    }
    for (const auto& name : gone) {
        notified.erase(name);
    }
}

// The renewal reset: a later expiry than the last one seen removes the clock's keys.
void renew(std::string_view key, const Json& fresh, const Json& previous_clock, Json& notified) {
    const Json& was = field(previous_clock, "expires");
    const Json& now = field(fresh, "expires");
    if (text_set(was) && text_set(now) &&
        now.get_ref<const std::string&>() > was.get_ref<const std::string&>()) {
        forget_clock(notified, key);
    }
}

// The expiry alert, or at most one threshold alert on `ladder`, for a clock at `days`.
void raise(std::string_view key, const std::string& label, std::int64_t days,
           const kit::expiry::Ladder& ladder, const std::string& stamp, std::string_view host,
           Json& notified, std::vector<Alert>& alerts) {
    const auto is_set = [&](const std::string& name) {
        return text_set(field(notified, name.c_str()));
    };
    if (days < 0) {
        const std::string name = std::string(key) + ":expired";
        if (!is_set(name)) {
            notified[name] = stamp;
            // Unsigned negation: no overflow even for the most negative count.
            const auto ago = std::uint64_t{0} - static_cast<std::uint64_t>(days);
            alerts.push_back({severity_of(Level::critical), std::string(host),
                              label + " expired " + std::to_string(ago) + " day(s) ago."});
        }
        return;
    }
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        if (ladder[i] <= 0) {
            continue;  // a step that came out at 0 days is no step
        }
        const std::string name =
            std::string(key) + ":" + std::to_string(kit::expiry::THRESHOLDS[i]);
        if (days <= ladder[i] && !is_set(name)) {
            notified[name] = stamp;
            alerts.push_back({severity_of(SEVERITIES[i]), std::string(host),
                              label + " expires in " + std::to_string(days) + " day(s)."});
            return;
        }
    }
}

// One clock judged: a renewal clears its keys, then the expiry alert or at most one threshold.
void judge_clock(const ClockKind& kind, const Json& fresh, const Json& previous,
                 const kit::expiry::Ladder& ladder, const std::string& stamp, std::string_view host,
                 Json& notified, std::vector<Alert>& alerts) {
    // The check's own count: alerts are judged at check time.
    const auto days = stored_days(fresh);
    if (!days) {
        return;
    }
    renew(kind.key, fresh, field(previous, kind.key), notified);
    raise(kind.key, kind.label, *days, ladder, stamp, host, notified, alerts);
}

// Automated clients renew a certificate when a third of its life is left. One of a short-lived
// kind (an automated CA's) that is still served with less than a quarter left has missed that:
// one warning, counted from that third. Its key goes with the other "ssl:" keys at the renewal.
void judge_renewal(const Json& ssl, const std::string& stamp, std::string_view host, Json& notified,
                   std::vector<Alert>& alerts) {
    constexpr const char* KEY = "ssl:renewal";
    const auto lifetime = stored_lifetime(ssl);
    const auto days = stored_days(ssl);
    if (!lifetime || !days || *lifetime <= 0 || *lifetime > AUTOMATED_LIFETIME || *days < 0 ||
        *days * 4 >= *lifetime || text_set(field(notified, KEY))) {
        return;
    }
    notified[KEY] = stamp;
    // At least a day: under a quarter left is always past the third, if only by hours.
    const auto ago = std::max<std::int64_t>(1, *lifetime / 3 - *days);
    alerts.push_back({severity_of(Level::warning), std::string(host),
                      "Renewal of " + std::string(host) + " looks stuck: it should have renewed " +
                          std::to_string(ago) + " day(s) ago."});
}

// A host's own ladder also sets the level of the clock it is for, as the stored `state` words
// are read everywhere; a short-lived certificate's ladder the check has already used.
void level_by_host(Json& record, const Json& entry) {
    bool changed = false;
    Json& ssl = record["ssl"];
    if (const auto own = host_ladder(entry, "ssl"); own && ssl.is_object()) {
        if (const auto days = stored_days(ssl)) {
            const auto count = static_cast<int>(std::clamp<std::int64_t>(
                *days, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            ssl["state"] = kit::expiry::ssl_level(count, field(ssl, "chain"), *own);
            changed = true;
        }
    }
    Json& domain = record["domain"];
    if (const auto own = host_ladder(entry, "domain"); own && domain.is_object()) {
        if (const auto days = stored_days(domain)) {
            const auto count = static_cast<int>(std::clamp<std::int64_t>(
                *days, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            domain["state"] = kit::expiry::level_on(count, *own);
            changed = true;
        }
    }
    if (changed) {
        record["state"] = kit::expiry::overall_level(ssl, domain);
    }
}

// The certificate beside the leaf that runs out first, under keys of its own ("chain:30" ...).
// It speaks only while it runs out before the leaf: otherwise the leaf's alerts say it first.
void judge_chain(const Json& ssl, const Json& previous_ssl, const std::string& stamp,
                 std::string_view host, Json& notified, std::vector<Alert>& alerts) {
    const Json& chain = field(ssl, "chain");
    const auto days = stored_days(chain);
    const auto leaf_days = stored_days(ssl);
    if (!days) {
        return;
    }
    renew("chain", chain, field(previous_ssl, "chain"), notified);
    if (leaf_days && *days >= *leaf_days) {
        return;
    }
    const Json& subject = field(chain, "subject");
    const std::string label =
        "Intermediate certificate " +
        (subject.is_string() ? subject.get<std::string>() : std::string("(unnamed)"));
    raise("chain", label, *days, kit::expiry::THRESHOLDS, stamp, host, notified, alerts);
}

bool listed_addresses(const Json& ssl) {
    const Json& list = field(ssl, "addresses");
    return list.is_array() && !list.empty();
}

// One alert when the answering addresses start to disagree; the key goes once they agree again.
// The last record's list also counts, so the renewal reset of the "ssl:" keys re-arms nothing.
void judge_addresses(const Json& ssl, const Json& previous_ssl, const std::string& stamp,
                     std::string_view host, Json& notified, std::vector<Alert>& alerts) {
    constexpr const char* KEY = "ssl:addresses";
    if (!listed_addresses(ssl)) {
        if (stored_days(ssl)) {
            notified.erase(KEY);
        }
        return;
    }
    const bool known = text_set(field(notified, KEY)) || listed_addresses(previous_ssl);
    notified[KEY] = text_set(field(notified, KEY)) ? field(notified, KEY) : Json(stamp);
    if (known) {
        return;
    }
    bool broken = false;
    for (const auto& a : field(ssl, "addresses")) {
        const auto days = stored_days(a);
        broken = broken || field(a, "trusted") == false || (days && *days < 0);
    }
    alerts.push_back({severity_of(broken ? Level::critical : Level::warning), std::string(host),
                      "Addresses of " + std::string(host) + " present different certificates."});
}

// "issuer changed since the last check (was %s)" among the certificate's notes.
void note_issuer_change(Json& ssl, const Json& previous_ssl) {
    const Json& was = field(previous_ssl, "issuer");
    const Json& now = field(ssl, "issuer");
    if (!ssl.is_object() || !ssl.contains("notes") || !ssl["notes"].is_array() || !text_set(was) ||
        !text_set(now) || was == now) {
        return;
    }
    ssl["notes"].push_back("issuer changed since the last check (was " + was.get<std::string>() +
                           ")");
}

// Registry statuses that mean the domain stops resolving or is about to go, with their alert
// (%s: the domain). Keys "status:<status>" hold them, in RDAP's spelling whatever the registry's.
struct StatusAlert {
    const char* status;
    const char* message;
};
inline constexpr StatusAlert STATUS_ALERTS[] = {
    {"client hold", "Domain %s is on hold at the registry: it does not resolve."},
    {"server hold", "Domain %s is on hold at the registry: it does not resolve."},
    {"redemption period", "Domain %s expired and is in its redemption period."},
    {"pending delete", "Domain %s is about to be deleted."},
};
inline constexpr std::string_view STATUS_KEY = "status:";

// The status alerts of one fresh registration clock. A clock without a status list (the
// registry did not answer, or was not asked) says nothing about the statuses: their keys stay.
// With one, each alert status in it is raised once, and the key of every status no longer in it
// is removed, so the alert comes again should the status come back.
void judge_statuses(const Json& fresh, const std::string& stamp, std::string_view host,
                    Json& notified, std::vector<Alert>& alerts) {
    const Json& status = field(fresh, "status");
    if (!status.is_array()) {
        return;
    }
    std::unordered_set<std::string> present;
    for (const Json& s : status) {
        if (s.is_string()) {
            present.insert(kit::expiry::status_key(s.get_ref<const std::string&>()));
        }
    }
    std::vector<std::string> gone;
    for (const auto& [key, value] : notified.items()) {
        if (key.starts_with(STATUS_KEY) &&
            !present.contains(kit::expiry::status_key(key.substr(STATUS_KEY.size())))) {
            gone.push_back(key);
        }
    }
    for (const auto& key : gone) {
        notified.erase(key);
    }
    const Json& of = field(fresh, "of");
    const std::string domain = text_set(of) ? of.get<std::string>() : std::string(host);
    std::unordered_set<std::string> said;  // client and server hold share one message
    for (const auto& [name, message] : STATUS_ALERTS) {
        const std::string key = std::string(STATUS_KEY) + name;
        if (!present.contains(kit::expiry::status_key(name)) ||
            text_set(field(notified, key.c_str()))) {
            continue;
        }
        notified[key] = stamp;
        std::string text = message;
        text.replace(text.find("%s"), 2, domain);
        if (said.insert(text).second) {
            alerts.push_back({severity_of(Level::critical), std::string(host), std::move(text)});
        }
    }
}

Json take(Json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it != object.end() ? std::move(*it) : Json();
}
}  // namespace

Json real_check(std::string_view target, bool want_registration,
                const kit::expiry::CheckOptions& options) {
    return kit::expiry::check(target, want_registration, options);
}

Assessment assess(std::string_view host, const Json& previous, const CheckFn& check,
                  const Json& entry, kit::expiry::CheckOptions options) {
    options.previous_ssl = field(previous, "ssl");  // its OCSP verdict may be reused
    Json result = check(host, /*want_registration=*/true, options);
    Json notified = Json::object();
    if (const Json& kept = field(previous, "notified"); kept.is_object()) {
        notified = kept;
    }
    if (field(result, "ok") == false) {
        return {not_a_host(host, result, std::move(notified)), {}};
    }

    const Json& checked = field(result, "checked");
    const std::string stamp = text_set(checked) ? checked.get<std::string>() : now_stamp();
    Json record = Json::object();
    record["host"] = host;
    record["checked"] = take(result, "checked");
    record["state"] = take(result, "state");
    record["ssl"] = take(result, "ssl");
    record["domain"] = take(result, "domain");
    record["notified"] = nullptr;
    record["internal"] = take(result, "internal");

    const Json& previous_ssl = field(previous, "ssl");
    note_issuer_change(record["ssl"], previous_ssl);
    level_by_host(record, entry);
    std::vector<Alert> alerts;
    for (const auto& kind : CLOCKS) {
        const Json& clock = record[kind.key];
        judge_clock(kind, clock, previous, ladder_of(entry, kind.key, clock), stamp, host, notified,
                    alerts);
        if (std::string_view(kind.key) == "ssl") {
            judge_renewal(clock, stamp, host, notified, alerts);
            judge_chain(clock, previous_ssl, stamp, host, notified, alerts);
        }
    }

    if (stored_trust(record["ssl"]) == false && stored_trust(field(previous, "ssl")) != false) {
        alerts.push_back({severity_of(Level::critical), std::string(host),
                          "TLS certificate is not trusted: " + trust_reason(record["ssl"])});
    }
    judge_addresses(record["ssl"], previous_ssl, stamp, host, notified, alerts);
    judge_statuses(record["domain"], stamp, host, notified, alerts);

    record["notified"] = std::move(notified);
    return {std::move(record), std::move(alerts)};
}

}  // namespace tidemark
