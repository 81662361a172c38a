#include "kit/expiry/expiry.h"

#include "kit/base/clock.h"
#include "kit/base/text.h"
#include "kit/expiry/registration.h"
#include "kit/expiry/whois.h"
#include "kit/expiry/whois_client.h"
#include "kit/net/gate.h"

#include <libpsl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <ostream>
#include <vector>

namespace kit::expiry {
namespace {

using namespace std::chrono;

inline constexpr std::size_t MAX_NAMES = 8;
inline constexpr std::size_t MAX_NAME = 253;  // RFC 1035, in text form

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
        const int value = digits_at(s_, i_, static_cast<std::size_t>(n));
        if (value < 0) {
            return false;
        }
        out = value;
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
    return Json{{"state", Level::unknown}, {"error", why}, {"days", nullptr}};
}

// Not cut to seconds: a certificate that ran out half a second ago has run out.
int days_left(TimePoint now, sys_seconds end) {
    return days_between(floor<microseconds>(now), sys_time<microseconds>(end));
}

Json chain_of(const net::CertificateDetails& d, TimePoint now) {
    if (!d.chain) {
        return nullptr;
    }
    return Json{{"subject", d.chain->subject},
                {"expires", net::utc_text(d.chain->not_after)},
                {"days", days_left(now, d.chain->not_after)}};
}

// Every address when they disagree; null when they agree.
Json addresses_of(const net::CertificateDetails& d, TimePoint now) {
    if (d.addresses.empty()) {
        return nullptr;
    }
    Json list = Json::array();
    for (const auto& a : d.addresses) {
        const bool shown = a.not_after.has_value();
        // An address that could not be reached judges nothing, nor one whose judging connection
        // failed on the way; one that answered without a certificate is as good as untrusted.
        const Json trusted = shown ? (a.judged ? Json(a.trusted) : Json(nullptr))
                                   : (a.answered ? Json(false) : Json(nullptr));
        list.push_back(Json{{"address", a.address},
                            {"serial", or_null(a.serial)},
                            {"expires", shown ? Json(net::utc_text(*a.not_after)) : Json(nullptr)},
                            {"days", shown ? Json(days_left(now, *a.not_after)) : Json(nullptr)},
                            {"trusted", trusted},
                            {"error", or_null(a.error)}});
    }
    return list;
}

struct Revocation {
    Json ocsp;
    Json checked;
};

// The stapled verdict when there is one; else the responder's, asked at most once a day per
// certificate (the last clock's verdict and time are reused for the same certificate), and only
// for a trusted leaf: revocation can only take trust away.
Revocation revocation(const net::CertificateDetails& d, const std::string& expires,
                      const CheckOptions& options, TimePoint now) {
    const auto stamp = [&] { return kit::write_stamp(now); };
    if (d.ocsp) {
        return {*d.ocsp, stamp()};
    }
    if (!d.ocsp_url || !d.trusted) {
        return {nullptr, nullptr};
    }
    const Json& last = options.previous_ssl;
    const auto field = [&](const char* key) -> const Json& {
        static const Json none;
        return last.is_object() && last.contains(key) ? last[key] : none;
    };
    const auto asked = detail::local_instant(field("ocsp_checked"));
    const bool same = field("issuer") == Json(d.issuer) && field("expires") == Json(expires);
    if (same && asked && *asked <= now && now - *asked < OCSP_REUSE &&
        (field("ocsp").is_null() || field("ocsp").is_string())) {
        return {field("ocsp"), field("ocsp_checked")};
    }
    const auto answer = options.ocsp(d, net::OCSP_TIMEOUT);
    return {or_null(answer.status), stamp()};
}

Json ssl_clock(const net::Endpoint& at, const CheckOptions& options) {
    try {
        const auto now = options.clock();
        // The scheme goes with the name: it tells the probe which protocol to upgrade from.
        const auto target = at.scheme.empty() ? at.name : at.scheme + "://" + at.name;
        const auto d = options.probe(target, at.port, options.probe_timeout, options.stop);
        const Json record = net::to_json(d);
        const int days = days_left(now, d.not_after);
        std::vector<std::string> names(
            d.names.begin(),
            d.names.begin() + static_cast<std::ptrdiff_t>(std::min(d.names.size(), MAX_NAMES)));
        const std::string expires = record.at("not_after");
        const Json chain = chain_of(d, now);
        // The clock runs out with whichever of leaf and chain ends first.
        const int lifetime = lifetime_days(d.not_before, d.not_after);
        const auto revoked = revocation(d, expires, options, now);
        // Not judged: no verdict at all, rather than a false one (the assessment carries the
        // last verdict on as `last_judged`).
        Json trusted = d.judged ? Json(d.trusted) : Json(nullptr);
        Json error = or_null(d.trust_error);
        if (revoked.ocsp == "revoked") {
            trusted = false;
            error = "certificate revoked";
        }
        return Json{{"issuer", d.issuer},
                    {"expires", expires},
                    {"days", days},
                    {"state", ssl_level(days, chain, lifetime_ladder(lifetime))},
                    {"trusted", trusted},
                    {"error", error},
                    {"names", names},
                    {"key", d.key},
                    {"protocol", d.protocol},
                    {"chain", chain},
                    {"addresses", addresses_of(d, now)},
                    {"ocsp", revoked.ocsp},
                    {"ocsp_checked", revoked.checked},
                    {"notes", detail::notes(d)},
                    {"lifetime_days", lifetime},
                    // The same certificate is known again by it (an accepted untrusted one).
                    {"fingerprint", d.der.empty() ? Json(nullptr) : Json(net::fingerprint(d.der))},
                    // For the exposition's certificate_info series: which certificate it is.
                    {"subject", d.subject},
                    {"serial", d.serial}};
    } catch (const net::AddressBusy&) {
        throw;  // not a failure: the host is run again once its address has room
    } catch (const std::exception& e) {
        return failed_ssl(e.what());
    } catch (...) {
        return failed_ssl("the certificate probe failed");
    }
}

Json not_looked_up(bool internal) {
    return Json{{"state", Level::unknown}, {"error", internal ? "internal host" : "not checked"}};
}

std::string last_label(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// A lookup that failed: a null count after the error, so the record keeps its last good reading.
Json failed_domain(std::string why) {
    return Json{{"state", Level::unknown}, {"error", std::move(why)}, {"days", nullptr}};
}

Json no_answer() {
    return failed_domain("registry did not answer");
}

// Registries fill an unknown expiry with a zero date ("0000-01-01", "1970-01-01T00:00:00Z"):
// nothing was registered before the domain name system grew its first commercial names in
// 1985, and no registration ends before it began.
bool placeholder_expiry(const Json& expires, const Json& registered) {
    constexpr sys_days FIRST_REGISTRATIONS = year(1985) / 1 / 1;
    const auto end = read_instant(expires);
    if (!end) {
        return false;
    }
    if (*end < FIRST_REGISTRATIONS) {
        return true;
    }
    const auto start = read_instant(registered);
    return start && *end < *start;
}

// A lookup the pass had no time for: kept as a failure, so the record keeps what it knew, and
// with the domain, so the pass can fill it in when its answer comes and the next one ask it first.
Json not_in_time(const std::string& of) {
    Json clock = failed_domain(std::string(NOT_IN_TIME));
    clock["of"] = of;
    return clock;
}

Json domain_reading(const std::string& name, const std::string& of,
                    const std::optional<Json>& answer, const CheckOptions& options);

// Where RDAP has nothing for the registrable domain `of`: no service serves its TLD, or a table
// row's registry gave no expiration event. The WHOIS step has been asked already, with the
// lookup (whois::after_rdap); what is left here is the clock RDAP's outcome makes.
Json rdap_has_nothing(const std::string& /*of*/, const CheckOptions& /*options*/, Json rdap) {
    return rdap;
}

// The clock of a domain whose registry publishes no expiry (or has no service at all): said
// plainly, with no count, so it raises no alert and is not taken for a failure; with the
// registrar and statuses when an RDAP answer gave them, and when it was asked (`asked`), so the
// registry is not asked again within the day.
Json unpublished(const whois::Row& row, const Json& answer, const std::string& of, TimePoint now) {
    Json clock{{"state", Level::unknown},
               {"error", whois::no_expiry_sentence(row.suffix, row.publishes)}};
    for (const char* name : {"registrar", "status"}) {
        if (const auto it = answer.find(name); it != answer.end() && !it->is_null()) {
            clock[name] = *it;
        }
    }
    clock["of"] = of;
    clock["asked"] = kit::write_stamp(now);
    if (const auto it = answer.find("source"); it != answer.end() && !it->is_null()) {
        clock["source"] = *it;
    }
    return clock;
}

// Whether a stored registration clock says its registry publishes no expiry: it was asked and
// needs no asking again within the day.
bool says_unpublished(const Json& last) {
    const auto of = last.find("of");
    if (of == last.end() || !of->is_string()) {
        return false;
    }
    const auto* row = whois::row_for(of->get<std::string>());
    return row != nullptr && row->publishes != whois::Publishes::yes &&
           last.value("error", Json()) ==
               Json(whois::no_expiry_sentence(row->suffix, row->publishes));
}

// The last WHOIS clock of `of` (or the last word of a registry that publishes no expiry), its
// count brought up to `now`, while it is less than a day old: a pass that runs more often asks the
// registry no more than once a day.
std::optional<Json> reused(const Json& last, const std::string& of, TimePoint now) {
    if (!last.is_object() || last.value("of", Json()) != of || is_failure(last) ||
        (last.value("source", Json()) != "whois" && !says_unpublished(last))) {
        return std::nullopt;
    }
    const auto asked = detail::local_instant(last.value("asked", Json()));
    if (!asked || *asked > now || now - *asked >= WHOIS_REUSE) {
        return std::nullopt;
    }
    Json clock = last;
    if (clock.contains("days")) {
        const auto days = _days_until(clock.value("expires", Json()), now);
        clock["days"] = days ? Json(*days) : Json(nullptr);
        clock["state"] = level(days);
    }
    return clock;
}

Json domain_clock(const std::string& name, const std::string& ascii, const CheckOptions& options) {
    const auto of = detail::base_domain(ascii);
    if (auto kept = reused(options.previous_domain, of, options.clock())) {
        return std::move(*kept);
    }
    std::optional<Json> answer;
    try {
        if (options.lookups && options.lookups->background()) {
            options.lookups->ask(of, options.rdap);
            const auto read = options.lookups->outcome(of);
            if (!read) {
                return not_in_time(of);
            }
            answer = *read;
        } else if (options.lookups) {
            answer = options.lookups->registration(of, options.rdap);
        } else {
            const auto pass = whois::new_pass();
            answer = whois::after_rdap(of, options.rdap, registration(of, options.rdap), *pass);
        }
    } catch (const std::exception&) {
        // A pass has no guard around one host: whatever slipped through stays in this clock.
        return no_answer();
    }
    return domain_reading(name, of, answer, options);
}

// The registration clock of a lookup's outcome.
Json domain_reading(const std::string& name, const std::string& of,
                    const std::optional<Json>& answer, const CheckOptions& options) {
    if (!answer) {
        return no_answer();
    }
    if (answer->contains("whois")) {
        return whois::clock_of(*answer, of, options.clock());
    }
    if (const auto error = answer->find("error"); error != answer->end()) {
        return failed_domain(error->is_string() ? error->get<std::string>() : error->dump());
    }
    if (const auto found = answer->find("found"); found != answer->end() && *found == false) {
        // The registry serves the TLD and says the domain is not there: dropped, deleted or never
        // registered. That needs looking at, unlike a registry that is down.
        return Json{{"state", Level::warning},
                    {"error", "the registry has no record of " + of},
                    {"days", nullptr},
                    {"found", false}};
    }
    if (const auto* row = whois::row_for(of);
        row != nullptr && row->publishes != whois::Publishes::yes &&
        (answer->contains("unsupported") || answer->value("expires", Json()).is_null())) {
        return unpublished(*row, *answer, of, options.clock());
    }
    if (answer->contains("unsupported")) {
        // Appended rather than concatenated: GCC 12 warns falsely (-Wrestrict) on "." + text.
        std::string error(".");
        error.append(last_label(name)).append(" publishes no RDAP data");
        return rdap_has_nothing(
            of, options, Json{{"state", Level::unknown}, {"unsupported", true}, {"error", error}});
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
    if (placeholder_expiry(expires, answer->at("registered"))) {
        // A fact about the registry, like a TLD without RDAP data: no count, so no failure.
        return Json{{"state", Level::unknown},
                    {"registrar", answer->at("registrar")},
                    {"locked", answer->at("locked")},
                    {"registered", answer->at("registered")},
                    {"of", of},
                    {"status", std::move(status)},
                    {"error", std::string(UNUSABLE_EXPIRY)},
                    {"source", answer->value("source", Json())}};
    }
    Json clock{{"expires", expires},
               {"days", days ? Json(*days) : Json(nullptr)},
               {"state", level(days)},
               {"registrar", answer->at("registrar")},
               {"locked", answer->at("locked")},
               {"registered", answer->at("registered")},
               {"of", of},
               {"status", std::move(status)},
               {"source", answer->value("source", Json())}};
    // A row of the built-in table (or the user's) may serve a registry whose answers carry no
    // expiration event: that is not the registry's last word, so the next step is asked.
    if (expires.is_null() && clock["source"] == std::string(SOURCE_RDAP_TABLE)) {
        return rdap_has_nothing(of, options, std::move(clock));
    }
    return clock;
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

Ladder lifetime_ladder(std::optional<int> lifetime) {
    if (!lifetime || *lifetime >= FULL_LIFETIME || *lifetime < 0) {
        return THRESHOLDS;
    }
    Ladder out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = THRESHOLDS[i] * *lifetime / FULL_LIFETIME;  // both positive: rounds down
    }
    return out;
}

Level level_on(std::optional<int> days, const Ladder& ladder) {
    if (!days) {
        return Level::unknown;
    }
    if (*days < 0) {
        return Level::expired;
    }
    constexpr std::array<Level, 3> STEPS{Level::notice, Level::warning, Level::critical};
    // The last step that the count is at or under names the level: the lower steps come later.
    for (std::size_t i = ladder.size(); i-- > 0;) {
        if (ladder[i] > 0 && *days <= ladder[i]) {
            return STEPS[i];
        }
    }
    return Level::ok;
}

int lifetime_days(sys_seconds not_before, sys_seconds not_after) {
    // Half a day rounds up: a 90-day certificate ends one second before its 90th day is over.
    const auto span = not_after - not_before;
    const auto whole = floor<days>(span + hours(12));
    return static_cast<int>(whole.count());
}

Level ssl_level(int days, const Json& chain, const Ladder& ladder) {
    const Level own = level_on(days, ladder);
    if (!chain.is_object() || !chain.contains("days") || !chain["days"].is_number_integer()) {
        return own;
    }
    const auto chain_days = chain["days"].get<std::int64_t>();
    const std::optional<int> count =
        chain_days < std::numeric_limits<int>::min()   ? std::numeric_limits<int>::min()
        : chain_days > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                       : static_cast<int>(chain_days);
    return worse(own, level(count));
}

Level level(std::optional<int> days) {
    return level_on(days, THRESHOLDS);
}

std::optional<Level> level_named(std::string_view text) {
    for (const Level l : LEVELS) {
        if (word(l) == text) {
            return l;
        }
    }
    return std::nullopt;
}

Level stored_level(const Json& state) {
    if (!state.is_string()) {
        return Level::unknown;
    }
    return level_named(state.get_ref<const std::string&>()).value_or(Level::unknown);
}

void to_json(Json& out, Level level) {
    out = std::string(word(level));
}

bool operator==(Level level, std::string_view text) {
    return word(level) == text;
}

std::ostream& operator<<(std::ostream& out, Level level) {
    return out << word(level);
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

namespace detail {

std::string plain_dots(std::string_view name) {
    // UTS #46 maps these three to "." (U+3002, U+FF0E, U+FF61), as UTF-8.
    static constexpr std::array<std::string_view, 3> DOTS{"\xe3\x80\x82", "\xef\xbc\x8e",
                                                          "\xef\xbd\xa1"};
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto dot = std::find_if(DOTS.begin(), DOTS.end(), [&](std::string_view d) {
            return name.substr(i, d.size()) == d;
        });
        if (dot != DOTS.end()) {
            out += '.';
            i += dot->size();
        } else {
            out += name[i++];
        }
    }
    return out;
}

std::vector<std::string> notes(const net::CertificateDetails& d) {
    std::vector<std::string> notes;
    if (d.key_type == "RSA" && d.key_bits && *d.key_bits < 2048) {
        notes.emplace_back("RSA key under 2048 bits");
    }
    if (d.signature == "sha1") {
        notes.emplace_back("SHA-1 signature");
    }
    // The CA/Browser Forum's limit for publicly trusted certificates since September 2020.
    if (d.not_after - d.not_before > days(398)) {
        notes.emplace_back("valid for more than 398 days");
    }
    return notes;
}

std::optional<TimePoint> local_instant(const Json& stamp) {
    if (!stamp.is_string()) {
        return std::nullopt;
    }
    const auto at = kit::read_stamp(stamp.get_ref<const std::string&>());
    // The clock counts nanoseconds, so it holds the years 1678 to 2262 only: a stamp beyond them
    // (a hand-edited file) is no instant it can name.
    constexpr auto held = duration_cast<seconds>(system_clock::duration::max());
    if (!at || at->time_since_epoch() > held || at->time_since_epoch() < -held) {
        return std::nullopt;
    }
    return TimePoint(*at);
}

std::string base_domain(const std::string& name) {
    const auto labels = labels_of(name);
    const auto fallback = [&] {
        return labels.size() > 2 ? join_from(labels, labels.size() - 2) : name;
    };
    // An address literal has no registrable domain; the two-label rule gives the TLD a number
    // that no registry serves, which reports it plainly as having no RDAP data. Nor has text
    // longer than a DNS name can be, which would only make the suffix scan below quadratic.
    const psl_ctx_t* psl = psl_builtin();
    if (psl == nullptr || name.size() > MAX_NAME || net::is_internal_address(name).has_value()) {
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

}  // namespace detail

bool is_failure(const Json& clock) {
    if (!clock.is_object()) {
        return false;
    }
    const auto error = clock.find("error");
    const auto days = clock.find("days");
    return error != clock.end() && error->is_string() &&
           !error->get_ref<const std::string&>().empty() && days != clock.end() && days->is_null();
}

Level overall_level(const Json& ssl, const Json& domain) {
    const auto state_of = [](const Json& clock) {
        return clock.is_object() && clock.contains("state") ? stored_level(clock["state"])
                                                            : Level::unknown;
    };
    return worse(state_of(ssl), state_of(domain));
}

bool awaits_registration(const Json& result) {
    const Json* domain =
        result.is_object() && result.contains("domain") ? &result["domain"] : nullptr;
    return domain != nullptr && domain->is_object() && is_failure(*domain) &&
           (*domain)["error"].get_ref<const std::string&>() == NOT_IN_TIME &&
           domain->contains("of") && (*domain)["of"].is_string() && result.contains("host") &&
           result["host"].is_string();
}

bool settle_registration(Json& result, const CheckOptions& options) {
    if (!options.lookups || !awaits_registration(result)) {
        return false;
    }
    const std::string of = result["domain"]["of"];
    const auto read = options.lookups->outcome(of);
    if (!read) {
        return false;
    }
    const auto at = net::split_port(net::clean_host(result["host"].get<std::string>()));
    result["domain"] = domain_reading(detail::plain_dots(at.name), of, *read, options);
    result["state"] = overall_level(result["ssl"], result["domain"]);
    return true;
}

Json certificate_clock(const net::CertificateDetails& details, TimePoint now) {
    CheckOptions options;
    options.clock = [now] { return now; };
    net::CertificateDetails unjudged = details;
    unjudged.trusted = false;  // no responder is asked for a certificate nobody vouched for
    unjudged.ocsp.reset();
    options.probe = [&unjudged](const std::string&, int, double, const std::stop_token&) {
        return unjudged;
    };
    Json clock = ssl_clock(net::Endpoint{}, options);
    if (clock.is_object() && clock.contains("days") && !clock["days"].is_null()) {
        clock.erase("trusted");
        clock["error"] = nullptr;
    }
    return clock;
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
    // The dots of other scripts (the ideographic full stop, ...) part labels as "." does.
    std::string name = detail::plain_dots(at.name);
    if (name.size() > 1 && name.ends_with('.')) {
        name.pop_back();  // the root label of a fully qualified name
    }
    const auto internal = options.internal(at.name);

    const auto checked = options.clock();
    Json result{{"ok", true},
                {"host", host},
                {"internal", internal.value_or(false)},
                {"checked", kit::write_stamp(checked)}};
    result["ssl"] = ssl_clock(at, options);
    const bool look_up =
        want_registration && internal != true && name.find('.') != std::string::npos;
    // The registry knows a name by its A-labels (the bootstrap file names xn--p1ai, not рф).
    result["domain"] = look_up ? domain_clock(name, net::to_ascii(name).value_or(name), options)
                               : not_looked_up(internal == true);
    result["state"] = overall_level(result["ssl"], result["domain"]);
    // The local stamp names another instant once the zone moves: ages are counted from this one.
    result["checked_utc"] = kit::write_utc_stamp(checked);
    return result;
}

}  // namespace kit::expiry
