#include "app/core/watch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/core/entered.h"
#include "app/core/record.h"
#include "kit/expiry/expiry.h"
#include "kit/expiry/registration.h"

namespace tidemark {

using kit::Json;
using kit::expiry::Level;

namespace {

using kit::expiry::TimePoint;

struct ClockKind {
    const char* key;
    const char* label;
    const char* silent;  // who does not answer while its check fails
    const char* unreachable_key;
};
inline constexpr ClockKind CLOCKS[] = {
    {"ssl", "TLS certificate", "the host", "ssl:unreachable"},
    {"domain", "Domain registration", "the registry", "domain:unanswered"}};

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

// A clock that a check read: no failure, and a count (which may be null: no expiry published).
bool was_read(const Json& clock) {
    return clock.is_object() && clock.contains("days") && !kit::expiry::is_failure(clock);
}

// The last good reading a failed clock keeps; a null value when it keeps none.
const Json& last_good_of(const Json& clock) {
    static const Json none;
    const Json& last = field(clock, "last_good");
    return kit::expiry::is_failure(clock) && last.is_object() ? last : none;
}

// What a stored clock says it knows: its last good reading while its check fails, else itself.
const Json& known_of(const Json& clock) {
    const Json& last = last_good_of(clock);
    return last.is_object() ? last : clock;
}

// A failed check keeps what was known. After a reading, the failed form gains that reading as
// it was stored (its `checked` at its end) and this check's stamp as the start of the failing;
// while it keeps failing both are carried on. A success is stored as it comes, without either.
void keep_last_good(Json& fresh, const Json& previous_clock, const Json& previous_checked,
                    const std::string& stamp) {
    if (!fresh.is_object() || !kit::expiry::is_failure(fresh)) {
        return;
    }
    if (const Json& last = last_good_of(previous_clock); last.is_object()) {
        fresh["last_good"] = last;
        fresh["failing_since"] = field(previous_clock, "failing_since");
    } else if (was_read(previous_clock)) {
        Json reading = previous_clock;
        reading.erase("checked");  // so that the stamp comes last
        reading["checked"] = previous_checked;
        fresh["last_good"] = std::move(reading);
        fresh["failing_since"] = stamp;
    }
}

// A certificate whose trust could not be judged (its judging connection failed on the network)
// keeps the last verdict: `last_judged` holds the `trusted`, `error` and `checked` of the last
// check that judged it, carried on while judging keeps failing; none when no check has.
// `previous_clock` is what the last check knew (its `last_good` while it failed), `checked` that
// knowledge's stamp.
void keep_last_judged(Json& fresh, const Json& previous_clock, const Json& checked) {
    if (!was_read(fresh) || !fresh.contains("trusted") || !fresh["trusted"].is_null()) {
        return;
    }
    if (stored_trust(previous_clock)) {
        fresh["last_judged"] = {{"trusted", field(previous_clock, "trusted")},
                                {"error", field(previous_clock, "error")},
                                {"checked", checked}};
    } else if (const Json& last = field(previous_clock, "last_judged"); last.is_object()) {
        fresh["last_judged"] = last;
    }
}

// The instant a stamp stored in both forms names (stamped_at), as the system clock holds it; none
// for a stamp that does not read or that names a year beyond the clock's nanoseconds (a hand
// edit).
std::optional<TimePoint> clock_instant(const Json& utc, const Json& local) {
    using namespace std::chrono;
    constexpr sys_days FIRST = year(1678) / 1 / 1;
    constexpr sys_days LAST = year(2261) / 12 / 31;
    const auto at = stamped_at(utc, local);
    if (!at || *at < FIRST || *at > LAST) {
        return std::nullopt;
    }
    return time_point_cast<system_clock::duration>(*at);
}

// The date a stamp begins with, for the words of an alert.
std::string date_of(const Json& stamp) {
    return text_set(stamp) ? stamp.get<std::string>().substr(0, 10) : std::string("unknown");
}

// Whole days since an end that has passed, counted from the instants: 0 on the first day. A
// clock whose expiry does not read, or whose count was made at another instant than its
// `checked` (a hand edit), is counted from its stored days, which are whole days to the end,
// rounded down.
std::int64_t days_since(const Json& expires, std::int64_t days, TimePoint at) {
    const auto end = kit::expiry::read_instant(expires);
    const auto now = std::chrono::floor<std::chrono::microseconds>(at);
    if (end && now > *end) {
        return std::chrono::floor<std::chrono::days>(now - *end).count();
    }
    return std::max<std::int64_t>(0, -(days + 1));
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

// How a clock's count reads in its alert: `days` to the end, `ago` whole days since it once
// it has passed, and what follows the count (the last reading's date while the check fails).
struct Count {
    std::int64_t days;
    std::int64_t ago;
    std::string aside;
};

// The expiry alert, or at most one threshold alert on `ladder`, for a clock at `count`.
void raise(std::string_view key, const std::string& label, const Count& count,
           const kit::expiry::Ladder& ladder, const std::string& stamp, std::string_view host,
           Json& notified, std::vector<Alert>& alerts) {
    const auto is_set = [&](const std::string& name) {
        return text_set(field(notified, name.c_str()));
    };
    const std::int64_t days = count.days;
    if (days < 0) {
        const std::string name = std::string(key) + ":expired";
        if (!is_set(name)) {
            notified[name] = stamp;
            const std::string when =
                count.ago == 0 ? std::string("today") : std::to_string(count.ago) + " day(s) ago";
            alerts.push_back({severity_of(Level::critical), std::string(host),
                              label + " expired " + when + count.aside + ".", name});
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
            alerts.push_back(
                {severity_of(SEVERITIES[i]), std::string(host),
                 label + " expires in " + std::to_string(days) + " day(s)" + count.aside + ".",
                 name});
            return;
        }
    }
}

// One clock judged: a renewal clears its keys, then the expiry alert or at most one threshold.
// A clock whose check failed is judged from its last good reading, counted to this check's time:
// a certificate known to run out still alerts while its host cannot be reached.
void judge_clock(const ClockKind& kind, const Json& fresh, const Json& previous, const Json& entry,
                 TimePoint at, const std::string& stamp, std::string_view host, Json& notified,
                 std::vector<Alert>& alerts) {
    if (const Json& last = last_good_of(fresh); last.is_object()) {
        const auto end = kit::expiry::read_instant(field(last, "expires"));
        if (!end) {
            return;
        }
        const std::int64_t days = kit::expiry::days_from(at, *end);
        const Count count{days, days_since(field(last, "expires"), days, at),
                          " (last seen " + date_of(field(last, "checked")) + "; " + kind.silent +
                              " does not answer: " + text_field(fresh, "error") + ")"};
        raise(kind.key, kind.label, count, ladder_of(entry, kind.key, last), stamp, host, notified,
              alerts);
        return;
    }
    // The check's own count: alerts are judged at check time.
    const auto days = stored_days(fresh);
    if (!days) {
        return;
    }
    // Against what was last known: a certificate renewed while its host was down re-arms.
    renew(kind.key, fresh, known_of(field(previous, kind.key)), notified);
    const Count count{*days, days_since(field(fresh, "expires"), *days, at), ""};
    raise(kind.key, kind.label, count, ladder_of(entry, kind.key, fresh), stamp, host, notified,
          alerts);
}

// The notification member that holds the entered date the registration's alerts were last
// judged on, so that a later one re-arms them as a renewal does. It is no alert of its own.
inline constexpr const char* ENTERED_KEY = "domain:entered";

// The registration clock read from the date the user entered (the registry gave none, now or
// before): its steps and its expiry alert as for a looked-up date, under the same keys. A later
// entered date than the one last judged is a renewal: the clock's keys go first.
void judge_entered(std::string_view host, const Json& record, const Json& entry, TimePoint at,
                   const std::string& stamp, Json& notified, std::vector<Alert>& alerts) {
    ReadOptions options;
    options.now = at;
    const Reading r = read(host, record, entry, options);
    if (!r.domain.entered() || !r.domain.days) {
        notified.erase(ENTERED_KEY);
        return;
    }
    const Json& judged = field(notified, ENTERED_KEY);
    if (text_set(judged) && r.domain.expires > judged.get_ref<const std::string&>()) {
        forget_clock(notified, "domain");
    }
    notified[ENTERED_KEY] = r.domain.expires;
    const std::string aside =
        " (" + std::string(r.domain.ago ? ENTERED_PASSED : ENTERED_BY_YOU) + ")";
    const Count count{*r.domain.days, r.domain.ago.value_or(0), aside};
    raise("domain", "Domain registration", count, r.domain.ladder, stamp, host, notified, alerts);
}

// A clock read before that fails twice in a row says so once; its key goes once it reads again.
// A registry that answers that it has no record of the domain did answer: that is no silence.
void judge_unreachable(const ClockKind& kind, const Json& fresh, const Json& previous_clock,
                       const std::string& stamp, std::string_view host, Json& notified,
                       std::vector<Alert>& alerts) {
    const std::string key = kind.unreachable_key;
    if (!kit::expiry::is_failure(fresh)) {
        if (was_read(fresh)) {
            notified.erase(key);
        }
        return;
    }
    // A lookup the pass had no time for is no silence of the registry's, nor the pass before it.
    const auto untimed = [](const Json& clock) {
        return text_field(clock, "error") == kit::expiry::NOT_IN_TIME;
    };
    if (field(fresh, "found") == false || !last_good_of(previous_clock).is_object() ||
        text_set(field(notified, key)) || untimed(fresh) || untimed(previous_clock)) {
        return;
    }
    notified[key] = stamp;
    alerts.push_back({severity_of(Level::notice), std::string(host),
                      "Cannot check: " + text_field(fresh, "error") + " (since " +
                          date_of(field(fresh, "failing_since")) + ").",
                      key});
}

// A registration the registry no longer has, though it was read before: one critical alert; the
// key goes once the domain is found again.
void judge_gone(const Json& domain, const std::string& stamp, std::string_view host, Json& notified,
                std::vector<Alert>& alerts) {
    constexpr const char* KEY = "domain:gone";
    if (was_read(domain)) {
        notified.erase(KEY);
        return;
    }
    if (field(domain, "found") != false || !last_good_of(domain).is_object() ||
        text_set(field(notified, KEY))) {
        return;
    }
    notified[KEY] = stamp;
    alerts.push_back({severity_of(Level::critical), std::string(host),
                      "The registration is no longer found at the registry.", KEY});
}

// Automated clients renew a certificate when a third of its life is left. One of a short-lived
// kind (an automated CA's) that is still served with less than a quarter left has missed that:
// one warning, counted from that third. Its key goes with the other "ssl:" keys at the renewal.
// The time is that left at the check's instant, compared with the lifetime exactly: whole days
// would call a 6-day certificate stuck minutes after its renewal point.
void judge_renewal(const Json& ssl, TimePoint at, const std::string& stamp, std::string_view host,
                   Json& notified, std::vector<Alert>& alerts) {
    using namespace std::chrono;
    constexpr const char* KEY = "ssl:renewal";
    const auto lifetime = stored_lifetime(ssl);
    const auto days = stored_days(ssl);
    // More whole days left than its lifetime is far from a quarter of it (and from overflow).
    if (!lifetime || !days || *lifetime <= 0 || *lifetime > AUTOMATED_LIFETIME || *days < 0 ||
        *days > *lifetime || text_set(field(notified, KEY))) {
        return;
    }
    // The check counted `days` at its own instant; where `checked` names another (a hand edit),
    // that count is what is known.
    microseconds left = duration_cast<microseconds>(std::chrono::days(*days));
    if (const auto end = kit::expiry::read_instant(field(ssl, "expires"));
        end && kit::expiry::days_from(at, *end) == *days) {
        left = *end - floor<microseconds>(at);
    }
    const auto life = duration_cast<microseconds>(std::chrono::days(*lifetime));
    if (left * 4 >= life) {
        return;
    }
    notified[KEY] = stamp;
    // At least a day: under a quarter left is always past the third, if only by hours.
    const auto ago = std::max<std::int64_t>(1, floor<std::chrono::days>(life / 3 - left).count());
    alerts.push_back({severity_of(Level::warning), std::string(host),
                      "Renewal of " + std::string(host) + " looks stuck: it should have renewed " +
                          std::to_string(ago) + " day(s) ago.",
                      KEY});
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
void judge_chain(const Json& ssl, const Json& previous_ssl, TimePoint at, const std::string& stamp,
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
    const Count count{*days, days_since(field(chain, "expires"), *days, at), ""};
    raise("chain", label, count, kit::expiry::THRESHOLDS, stamp, host, notified, alerts);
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
                      "Addresses of " + std::string(host) + " present different certificates.",
                      KEY});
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
            alerts.push_back(
                {severity_of(Level::critical), std::string(host), std::move(text), key});
        }
    }
}

// Trust loss alerts once under its key, which goes once the certificate is trusted again. A
// certificate the user accepted (the entry's `trusted_fingerprint`) raises nothing, and another
// certificate re-arms it. One already untrusted and not accepted at the last reading was told
// then, also by a version that kept no key for it: its key is set without a second alert.
void judge_trust(const Json& ssl, const Json& previous_ssl, const Json& entry,
                 const std::string& stamp, std::string_view host, Json& notified,
                 std::vector<Alert>& alerts) {
    constexpr const char* KEY = "ssl:trust";
    const auto trusted = stored_trust(ssl);
    if (!trusted) {
        return;  // a failed check says nothing of trust, nor one that could not judge it
    }
    const std::string accepted = text_field(entry, "trusted_fingerprint");
    const auto is_accepted = [&](const Json& clock) {
        const std::string fingerprint = text_field(clock, "fingerprint");
        return !fingerprint.empty() && fingerprint == accepted;
    };
    if (*trusted || is_accepted(ssl)) {
        notified.erase(KEY);
        return;
    }
    if (text_set(field(notified, KEY))) {
        return;
    }
    notified[KEY] = stamp;
    // The last verdict, also when the last check could not judge it.
    const auto was = stored_trust(previous_ssl) ? stored_trust(previous_ssl)
                                                : stored_trust(field(previous_ssl, "last_judged"));
    if (was == false && !is_accepted(previous_ssl)) {
        return;
    }
    alerts.push_back({severity_of(Level::critical), std::string(host),
                      "TLS certificate is not trusted: " + trust_reason(ssl), KEY});
}

// The record's level as every reader reads it: a failed clock's from its last good reading,
// counted to this check's time, and an untrusted certificate the user has not accepted is
// critical. Readers of the stored `state` alone see the same.
Level record_level(std::string_view host, const Json& record, const Json& entry, TimePoint at) {
    ReadOptions options;
    options.now = at;
    const Reading r = read(host, record, entry, options);
    const auto level_of = [](const ClockReading& clock) {
        return clock.failed || clock.entered()
                   ? clock.level
                   : kit::expiry::stored_level(field(*clock.stored, "state"));
    };
    Level level = kit::expiry::worse(level_of(r.ssl), level_of(r.domain));
    if (r.untrusted()) {
        level = kit::expiry::worse(level, Level::critical);
    }
    return level;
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
    options.previous_ssl = field(previous, "ssl");        // its OCSP verdict may be reused
    options.previous_domain = field(previous, "domain");  // a WHOIS reading may be reused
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
    if (field(result, "checked_utc").is_string()) {
        record["checked_utc"] = take(result, "checked_utc");
    }

    // The check's instant: what its counts were made at.
    const auto checked_at = clock_instant(field(record, "checked_utc"), record["checked"]);
    const TimePoint at = checked_at ? *checked_at : options.clock();
    for (const auto& kind : CLOCKS) {
        keep_last_good(record[kind.key], field(previous, kind.key), field(previous, "checked"),
                       stamp);
    }
    // What the last check knew of the certificate, also when it failed.
    const Json& previous_ssl = known_of(field(previous, "ssl"));
    const Json& previous_good = last_good_of(field(previous, "ssl"));
    keep_last_judged(
        record["ssl"], previous_ssl,
        previous_good.is_object() ? field(previous_good, "checked") : field(previous, "checked"));
    note_issuer_change(record["ssl"], previous_ssl);
    level_by_host(record, entry);
    std::vector<Alert> alerts;
    for (const auto& kind : CLOCKS) {
        const Json& clock = record[kind.key];
        judge_clock(kind, clock, previous, entry, at, stamp, host, notified, alerts);
        if (std::string_view(kind.key) == "ssl") {
            judge_renewal(clock, at, stamp, host, notified, alerts);
            judge_chain(clock, previous_ssl, at, stamp, host, notified, alerts);
        } else {
            judge_entered(host, record, entry, at, stamp, notified, alerts);
        }
    }

    judge_trust(record["ssl"], previous_ssl, entry, stamp, host, notified, alerts);
    judge_addresses(record["ssl"], previous_ssl, stamp, host, notified, alerts);
    judge_statuses(record["domain"], stamp, host, notified, alerts);
    judge_gone(record["domain"], stamp, host, notified, alerts);
    for (const auto& kind : CLOCKS) {
        judge_unreachable(kind, record[kind.key], field(previous, kind.key), stamp, host, notified,
                          alerts);
    }
    record["state"] = record_level(host, record, entry, at);

    record["notified"] = std::move(notified);
    return {std::move(record), std::move(alerts)};
}

}  // namespace tidemark
