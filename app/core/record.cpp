#include "app/core/record.h"

#include "app/core/entered.h"
#include "app/core/hostlist.h"

#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kit/base/clock.h"
#include "kit/base/text.h"

namespace tidemark {

namespace {

using namespace std::chrono;

const Json& none() {
    static const Json value;
    return value;
}

// Local stamps for a whole list, mktime asked once per hour they fall in rather than once per
// stamp: mktime consults the time zone on every call (without TZ, glibc looks at /etc/localtime
// each time), and the stamps of a list fall in a few hours. An hour whose offset holds from its
// first second to its last names each of its stamps as its start and the minutes into it; an
// hour in which the offset changes (or that does not read) leaves its stamps to mktime.
class LocalStamps {
  public:
    std::optional<Instant> operator()(const Json& value) {
        if (!value.is_string()) {
            return std::nullopt;
        }
        const auto& s = value.get_ref<const std::string&>();
        const int mi = kit::digits_at(s, 14, 2);
        const int ss = kit::digits_at(s, 17, 2);
        if (s.size() != 19 || s[13] != ':' || s[16] != ':' || mi < 0 || mi > 59 || ss < 0 ||
            ss > 59) {
            return local_stamp(value);
        }
        const std::string hour = s.substr(0, 13);
        auto it = hours_.find(hour);
        if (it == hours_.end()) {
            it = hours_.emplace(hour, start_of(hour)).first;
        }
        if (!it->second) {
            return local_stamp(value);
        }
        return *it->second + minutes(mi) + seconds(ss);
    }

  private:
    // The start of "YYYY-MM-DD HH" when that hour runs 3600 s of one offset, else none.
    static std::optional<Instant> start_of(const std::string& hour) {
        const auto first = local_stamp(Json(hour + ":00:00"));
        const auto last = local_stamp(Json(hour + ":59:59"));
        if (!first || !last || *last - *first != seconds(3599)) {
            return std::nullopt;
        }
        return first;
    }

    std::unordered_map<std::string, std::optional<Instant>> hours_;
};

Reading read_with(std::string_view host, const Json& record, const Json& entry,
                  const ReadOptions& options, LocalStamps& stamps);

// The days to `expiry` and, once it has passed, the days since.
void count_to(ClockReading& out, std::optional<Instant> expiry, const ReadOptions& options) {
    out.expiry = expiry;
    out.days.reset();
    out.ago.reset();
    if (expiry) {
        out.days = kit::expiry::days_from(options.now, *expiry);
        const auto now = floor<microseconds>(options.now);
        if (now > *expiry) {
            out.ago = static_cast<int>(std::min<long long>(floor<days>(now - *expiry).count(),
                                                           std::numeric_limits<int>::max()));
        }
    }
}

// `stored` is the clock as the file holds it; its facts come from `last_good` when its check
// failed and an earlier one had read it.
const Json& read_clock(ClockReading& out, const Json& stored, const ReadOptions& options) {
    out.stored = &stored;
    out.error = text_field(stored, "error");
    out.failed = kit::expiry::is_failure(stored);
    const Json& last_good = field(stored, "last_good");
    const Json& known = out.failed && last_good.is_object() ? last_good : stored;
    out.known = &known;
    if (&known == &last_good) {
        out.failing_since = text_field(stored, "failing_since");
        out.last_seen = text_field(last_good, "checked");
        if (out.last_seen.empty()) {
            out.last_seen = "unknown";  // read once, though its stamp was lost to a hand edit
        }
    }
    out.expires = text_field(known, "expires");
    count_to(out, kit::expiry::read_instant(field(known, "expires")), options);
    return known;
}

// The date the user entered reads as the registration clock only when the registry gave none,
// now or before: a looked-up date always wins, and the reading says when the two disagree.
void read_entered(RegistrationReading& out, const Json& entry, const ReadOptions& options) {
    const auto date = entered_date(entry);
    if (!date) {
        return;
    }
    if (out.expiry) {
        // The registry's own calendar day: a .jp date at midnight Japan time is that day.
        if (out.expires.substr(0, 10) != date_text(*date)) {
            out.entered_differs = differs_text(*date);
        }
        return;
    }
    out.source = std::string(ENTERED_SOURCE);
    out.expires = date_text(*date);
    count_to(out, entered_end(*date), options);
}

void level_clock(ClockReading& out, const kit::expiry::Ladder& ladder) {
    out.ladder = ladder;
    out.level = kit::expiry::level_on(out.days, ladder);
}

std::optional<int> days_to(const Json& expires, std::optional<Instant>& expiry,
                           const ReadOptions& options) {
    expiry = kit::expiry::read_instant(expires);
    return expiry ? std::optional<int>(kit::expiry::days_from(options.now, *expiry)) : std::nullopt;
}

std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    if (list.is_array()) {
        for (const Json& item : list) {
            if (item.is_string()) {
                out.push_back(item.get<std::string>());
            }
        }
    }
    return out;
}

// What the certificate clock holds beyond the leaf; the level then follows the earlier of leaf
// and chain.
void read_depth(CertificateReading& out, const Json& ssl, const ReadOptions& options) {
    if (const Json& chain = field(ssl, "chain"); chain.is_object()) {
        ChainReading c;
        c.subject = text_field(chain, "subject");
        c.expires = text_field(chain, "expires");
        c.days = days_to(field(chain, "expires"), c.expiry, options);
        if (c.days) {
            out.level = kit::expiry::worse(out.level, kit::expiry::level(c.days));
        }
        out.chain = std::move(c);
    }
    if (const Json& list = field(ssl, "addresses"); list.is_array()) {
        for (const Json& a : list) {
            AddressReading one;
            one.address = text_field(a, "address");
            one.serial = text_field(a, "serial");
            one.expires = text_field(a, "expires");
            one.days = days_to(field(a, "expires"), one.expiry, options);
            one.trusted = stored_trust(a);
            one.error = text_field(a, "error");
            out.addresses.push_back(std::move(one));
        }
    }
    out.ocsp = text_field(ssl, "ocsp");
    out.ocsp_checked = text_field(ssl, "ocsp_checked");
    out.notes = texts(field(ssl, "notes"));
}

// A certificate whose trust the check could not judge reads with the last verdict.
void read_unjudged(CertificateReading& out, const Json& ssl, const std::string& checked) {
    if (out.trusted || !ssl.contains("trusted") || !ssl["trusted"].is_null() ||
        !field(ssl, "days").is_number()) {
        return;
    }
    out.unjudged = true;
    out.judge_error = text_field(ssl, "error");
    const Json& last = field(ssl, "last_judged");
    // A failed check reads from its last good one, which carries its own stamp.
    const std::string on = out.known == out.stored ? checked : text_field(ssl, "checked");
    if (stamp_date(on)) {
        out.unjudged_on = on.substr(0, 10);
    }
    out.trusted = stored_trust(last);
    if (out.trusted == false) {
        out.trust_error = trust_reason(last);
    }
    out.judged_checked = text_field(last, "checked");
}

// The fewest days left on either clock (or the chain's end); the largest count when none has
// one, so hosts without a count sort after those with one.
long long fewest_days(const Reading& r) {
    long long fewest = std::numeric_limits<long long>::max();
    const std::optional<int> chain = r.ssl.chain ? r.ssl.chain->days : std::nullopt;
    for (const auto& days : {r.ssl.days, r.domain.days, chain}) {
        if (days && *days < fewest) {
            fewest = *days;
        }
    }
    return fewest;
}

}  // namespace

const Json& field(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return none();
    }
    const auto it = object.find(key);
    return it != object.end() ? *it : none();
}

std::string text_field(const Json& object, std::string_view key) {
    const Json& v = field(object, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::int64_t> stored_days(const Json& clock) {
    const Json& days = field(clock, "days");
    if (days.is_number_unsigned()) {
        const auto u = days.get<std::uint64_t>();
        constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(u > top ? top : u);
    }
    if (days.is_number_integer()) {
        return days.get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<bool> stored_trust(const Json& ssl) {
    const Json& trusted = field(ssl, "trusted");
    return trusted.is_boolean() ? std::optional<bool>(trusted.get<bool>()) : std::nullopt;
}

std::string trust_reason(const Json& ssl) {
    std::string why = text_field(ssl, "error");
    return why.empty() ? "chain error" : why;
}

std::string judging_text(const CertificateReading& ssl) {
    if (!ssl.unjudged) {
        return {};
    }
    if (!ssl.trusted || ssl.unjudged_on.empty()) {
        return "could not be judged";
    }
    return "could not be judged on " + ssl.unjudged_on;
}

std::optional<Instant> local_stamp(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto at = kit::read_stamp(value.get_ref<const std::string&>());
    return at ? std::optional<Instant>(*at) : std::nullopt;
}

std::optional<Instant> utc_stamp(const Json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto at = kit::read_utc_stamp(value.get_ref<const std::string&>());
    return at ? std::optional<Instant>(*at) : std::nullopt;
}

std::optional<Instant> stamped_at(const Json& utc, const Json& local) {
    const auto at = utc_stamp(utc);
    return at ? at : local_stamp(local);
}

std::optional<year_month_day> stamp_date(std::string_view stamp) {
    const int y = kit::digits_at(stamp, 0, 4);
    const int m = kit::digits_at(stamp, 5, 2);
    const int d = kit::digits_at(stamp, 8, 2);
    if (y < 0 || m < 0 || d < 0 || stamp[4] != '-' || stamp[7] != '-') {
        return std::nullopt;
    }
    const year_month_day date{year(y), month(static_cast<unsigned>(m)),
                              day(static_cast<unsigned>(d))};
    return date.ok() ? std::optional(date) : std::nullopt;
}

bool more_urgent(const Reading& a, const Reading& b) {
    if (a.verdict != b.verdict) {
        return kit::expiry::place(a.verdict) < kit::expiry::place(b.verdict);
    }
    return fewest_days(a) < fewest_days(b);
}

std::string failure_text(const ClockReading& clock) {
    if (!clock.failed) {
        return {};
    }
    if (clock.never_read()) {
        return "could not be read: " + clock.error;
    }
    std::string out = "not reachable since " + clock.failing_since.substr(0, 10);
    out += " (" + clock.error + ")";
    if (clock.expiry) {
        out += "; last seen expiring " + clock.expires.substr(0, 10) + ", ";
        if (clock.ago) {
            out += *clock.ago == 0 ? std::string("expired today")
                                   : "expired " + std::to_string(*clock.ago) + " day(s) ago";
        } else {
            out += std::to_string(clock.days.value_or(0)) + " day(s)";
        }
    }
    return out;
}

std::string entered_mark(const RegistrationReading& domain) {
    if (!domain.entered()) {
        return {};
    }
    std::string mark(ENTERED_BY_YOU);
    if (domain.ago) {
        mark += "; " + std::string(ENTERED_PASSED);
    }
    return mark;
}

Reading read(std::string_view host, const Json& record, const ReadOptions& options) {
    return read(host, record, none(), options);
}

Reading read(std::string_view host, const Json& record, const Json& entry,
             const ReadOptions& options) {
    LocalStamps stamps;
    return read_with(host, record, entry, options, stamps);
}

namespace {

Reading read_with(std::string_view host, const Json& record, const Json& entry,
                  const ReadOptions& options, LocalStamps& stamps) {
    Reading r;
    r.host = std::string(host);
    r.entry = &entry;
    r.record = &record;
    r.checked = text_field(record, "checked");
    r.checked_at = utc_stamp(field(record, "checked_utc"));
    if (!r.checked_at) {
        r.checked_at = stamps(field(record, "checked"));
    }
    if (r.checked_at) {
        r.age = floor<seconds>(floor<microseconds>(options.now) - *r.checked_at);
        r.stale = *r.age > options.stale_after;
    }

    const Json& notified = field(record, "notified");
    const Json& ssl = read_clock(r.ssl, field(record, "ssl"), options);
    level_clock(r.ssl, ladder_of(entry, "ssl", ssl));
    r.ssl.acknowledged = acknowledged(notified, "ssl");
    r.ssl.lifetime_days = stored_lifetime(ssl);
    r.ssl.trusted = stored_trust(ssl);
    if (r.ssl.trusted == false) {
        r.ssl.trust_error = trust_reason(ssl);
    }
    read_unjudged(r.ssl, ssl, r.checked);
    r.ssl.issuer = text_field(ssl, "issuer");
    r.ssl.fingerprint = text_field(ssl, "fingerprint");
    r.ssl.subject = text_field(ssl, "subject");
    r.ssl.serial = text_field(ssl, "serial");
    r.ssl.trust_accepted =
        !r.ssl.fingerprint.empty() && text_field(entry, "trusted_fingerprint") == r.ssl.fingerprint;
    read_depth(r.ssl, ssl, options);

    const Json& stored_domain = field(record, "domain");
    const Json& domain = read_clock(r.domain, stored_domain, options);
    read_entered(r.domain, entry, options);
    level_clock(r.domain, ladder_of(entry, "domain", domain));
    if (field(stored_domain, "found") == false) {
        // The registry has no record of a domain it answers for: that needs looking at.
        r.domain.level = kit::expiry::worse(r.domain.level, Level::warning);
    }
    r.domain.acknowledged = acknowledged(notified, "domain");
    r.domain.registrar = text_field(domain, "registrar");
    if (!r.domain.entered()) {
        r.domain.source = text_field(domain, "source");
    }
    if (const Json& status = field(domain, "status"); status.is_array()) {
        for (const Json& s : status) {
            if (s.is_string()) {
                r.domain.status.push_back(s.get<std::string>());
            }
        }
    }

    r.verdict = kit::expiry::worse(r.ssl.level, r.domain.level);
    if (r.untrusted()) {
        r.verdict = kit::expiry::worse(r.verdict, Level::critical);
    }
    return r;
}

}  // namespace

std::vector<Reading> read_all(const Json& db, const ReadOptions& options) {
    const Json& assets = field(db, "assets");
    const Json& state = field(db, "state");
    // ordered_json finds a member by linear search: index the records once, by the text as
    // stored and by the host key, so a record stored under another spelling is still found.
    std::unordered_map<std::string_view, const Json*> records;
    std::unordered_map<std::string, const Json*> by_key;
    if (state.is_object()) {
        for (const auto& [host, record] : state.get_ref<const Json::object_t&>()) {
            records.emplace(host, &record);
            by_key.emplace(host_key(host), &record);
        }
    }
    std::vector<Reading> out;
    if (!assets.is_array()) {
        return out;
    }
    out.reserve(assets.size());
    // A later spelling of a host read already is left out, as the pass leaves it out: every view
    // then shows one row per endpoint (later_spellings names them).
    std::unordered_set<std::string> seen;
    LocalStamps stamps;
    for (const Json& entry : assets) {
        const Json& host = field(entry, "host");
        if (!host.is_string()) {
            continue;
        }
        const auto& name = host.get_ref<const std::string&>();
        std::string key = host_key(name);
        if (seen.contains(key)) {
            continue;
        }
        const Json* record = &none();
        if (const auto it = records.find(name); it != records.end()) {
            record = it->second;
        } else if (const auto at = by_key.find(key); at != by_key.end()) {
            record = at->second;
        }
        seen.insert(std::move(key));
        out.push_back(read_with(name, *record, entry, options, stamps));
    }
    return out;
}

bool is_ladder(const kit::expiry::Ladder& steps) {
    if (steps[0] < 1) {
        return false;
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] < 0 || steps[i] > MAX_STEP) {
            return false;
        }
        if (i > 0 && steps[i] != 0 && (steps[i - 1] == 0 || steps[i] >= steps[i - 1])) {
            return false;
        }
    }
    return true;
}

std::optional<kit::expiry::Ladder> host_ladder(const Json& entry, std::string_view clock_key) {
    const Json& steps = field(field(entry, "thresholds"), clock_key);
    if (!steps.is_array() || steps.size() != 3) {
        return std::nullopt;
    }
    kit::expiry::Ladder ladder{};
    for (std::size_t i = 0; i < ladder.size(); ++i) {
        const Json& step = steps[i];
        if (!step.is_number_integer() || step.get<std::int64_t>() < 0 ||
            step.get<std::int64_t>() > MAX_STEP) {
            return std::nullopt;
        }
        ladder[i] = step.get<int>();
    }
    if (!is_ladder(ladder)) {
        return std::nullopt;
    }
    return ladder;
}

std::optional<int> stored_lifetime(const Json& ssl) {
    const Json& days = field(ssl, "lifetime_days");
    if (!days.is_number_integer()) {
        return std::nullopt;
    }
    const auto n = days.get<std::int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
        return std::nullopt;
    }
    return static_cast<int>(n);
}

kit::expiry::Ladder ladder_of(const Json& entry, std::string_view clock_key, const Json& clock) {
    if (const auto own = host_ladder(entry, clock_key)) {
        return *own;
    }
    if (clock_key == "ssl") {
        return kit::expiry::lifetime_ladder(stored_lifetime(clock));
    }
    return kit::expiry::THRESHOLDS;
}

bool is_acknowledgement(const Json& value) {
    return value.is_string() && value.get_ref<const std::string&>().starts_with(ACK);
}

bool acknowledged(const Json& notified, std::string_view clock_key) {
    if (!notified.is_object()) {
        return false;
    }
    for (const auto& [key, value] : notified.items()) {
        if (key.size() > clock_key.size() && key.starts_with(clock_key) &&
            key[clock_key.size()] == ':' && is_acknowledgement(value)) {
            return true;
        }
    }
    return false;
}

}  // namespace tidemark
