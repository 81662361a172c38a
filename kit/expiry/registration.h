#pragma once
// The RDAP registration lookup behind the registration clock: IANA's bootstrap file finds a
// TLD's registry, whose domain answer gives the registration's dates, registrar and lock.
//
// The network is reached through RdapSettings, whose defaults are the product's, so tests point
// the lookup at a loopback registry, fix the clock and shorten the waits without a global switch.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/base/json.h"
#include "kit/expiry/whois.h"
#include "kit/net/host.h"
#include "kit/settings.h"

namespace kit::expiry {

// The lookup ages its bootstrap map by a clock; the check (kit/expiry/expiry.h) counts days by one.
using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline constexpr const char* ACCEPT = "application/rdap+json, application/json";
inline constexpr int REDIRECT_DEPTH = 3;
// Why a redirect is not followed: a registry at a public address sent it to an internal one.
inline constexpr std::string_view INTERNAL_REDIRECT = "registry redirected to an internal address";
inline constexpr std::chrono::hours BOOTSTRAP_TTL{24};
// Requests in flight at once to any one RDAP server (scheme, host and port), across the whole
// process: a pass over many hosts under one registry must not hammer it (registries rate-limit).
// The pause before the one repeat of a domain query holds no place.
inline constexpr int PER_SERVER = 2;

// One row of the built-in table of RDAP services for TLDs that IANA's file lacks (the file wins
// for a TLD that both name), with the evidence it rests on and the date it was last confirmed.
struct RdapRow {
    std::string_view tld;
    std::string_view url;
    std::string_view source;
    std::string_view confirmed;
};

// Every row of the built-in table (kit/expiry/rdap_table.cpp).
std::span<const RdapRow> rdap_table();

// Where a registration clock's date came from: IANA's file, or a row of the built-in table or of
// the user's settings.
inline constexpr std::string_view SOURCE_RDAP = "rdap";
inline constexpr std::string_view SOURCE_RDAP_TABLE = "rdap-table";

// Where and how the lookup talks to IANA and the registries. The defaults are the product's.
struct RdapSettings {
    std::string bootstrap;  // IANA's dns.json
    // TLD -> base URL, for TLDs the file lacks: the built-in table, with the user's rows over it.
    std::map<std::string, std::string> extra;
    std::string ca_file;                        // trust anchors instead of the system store
    std::chrono::milliseconds timeout{12000};   // each connection attempt and each wait for data
    std::chrono::milliseconds deadline{60000};  // a whole request, so a trickling body ends
    std::chrono::milliseconds retry_pause{1200};
    Clock clock = [] { return std::chrono::system_clock::now(); };  // ages the bootstrap map
    // Ends the lookup's requests and pauses once requested: what they would have said is lost.
    std::stop_token stop{};
    // How a redirect's target is resolved before it is followed (the connection then goes to
    // the addresses it gave), and which addresses count as internal: a registry at a public
    // address is not followed to an internal one.
    net::Resolver resolve = net::system_resolve;
    std::function<std::optional<bool>(std::string_view address)> internal =
        [](std::string_view address) { return net::is_internal_address(address); };
    // The WHOIS servers asked for a TLD that has no RDAP service (connected through `resolve`).
    whois::WhoisSettings whois;

    RdapSettings();
};

// How long a pass waits for its registration lookups once its certificate checks have ended.
inline constexpr std::chrono::seconds REGISTRY_BUDGET{120};
// Failed requests after which a pass gives up on a registry: its remaining domains read as not
// answered at once.
inline constexpr int REGISTRY_FAILURES = 3;
// Lookups a pass runs at once, across all registries (each registry still takes PER_SERVER).
inline constexpr std::size_t LOOKUP_THREADS = 8;

namespace whois {
class Pass;
std::shared_ptr<Pass> new_pass();
}  // namespace whois

namespace detail {

// What a pass tells a lookup about the registries of the pass: whether one is given up on, that
// a request to one failed, and whether a wait (a registry's Retry-After) fits the budget.
struct Pacing {
    std::function<bool(const std::string& server)> given_up;
    std::function<void(const std::string& server)> failed;
    std::function<bool(std::chrono::milliseconds wait)> may_wait;
};

using ServiceMap = std::unordered_map<std::string, std::string>;  // TLD -> base URL

// The bootstrap map as a lookup found it, or (map null) why the file could not be had.
struct BootstrapRead {
    std::shared_ptr<const ServiceMap> map;
    std::string why;
};

}  // namespace detail

// registration(domain): registration details, ending with `source` (SOURCE_RDAP when IANA's file
// named the service, SOURCE_RDAP_TABLE when `extra` did); the unsupported marker {"unsupported":
// true} when the bootstrap file was read and no service serves the TLD; the error marker {"error":
// "registry answered with an error: ..."} for an answer that is an RDAP error object, or
// {"error": "the registry list could not be fetched: REASON"} when the bootstrap file could not
// be had and no built-in service serves the TLD; the not-found marker {"found": false} when the
// registry answered 404 to the query and to its one repeat; or none when the registry did not
// answer. Never fails on a network problem.
std::optional<Json> registration(const std::string& domain);
std::optional<Json> registration(const std::string& domain, const RdapSettings& settings);

// Whether IANA's file lists a lower-case TLD, the file read as a lookup reads it; none, with
// `why`, when the file could not be had.
struct Listing {
    std::optional<bool> listed;
    std::string why;
};
Listing bootstrap_lists(const std::string& tld, const RdapSettings& settings);

// The registration lookups of one check pass, shared by every host under the same registrable
// domain: the first check that needs a domain asks the registry; every other one, whether it
// comes while that request runs or later, gets the same outcome (www., api. and mail. of one
// domain make one request). The bootstrap file is read once for the pass too: a file that could
// not be fetched is that pass's answer for every domain, and only the next pass asks again.
// Thread-safe; a pass makes a new one, so each pass asks afresh.
//
// Made with a budget, the lookups run in the background instead, on LOOKUP_THREADS threads of
// their own, so that a slow registry holds no certificate check: `ask` queues a domain (first
// come, first asked), `outcome` tells what it read once it has, and `settle` waits for them up to
// the end of the budget, then stops the rest. A registry that failed REGISTRY_FAILURES requests
// is given up on for the rest of the pass, and its Retry-After is waited for only when it ends
// within the budget (a longer one leaves the domain unasked).
class SharedLookups {
  public:
    SharedLookups() = default;
    // `threads`: lookups at once, held to 1..LOOKUP_THREADS (a pass gives its number of workers).
    explicit SharedLookups(std::chrono::milliseconds budget, std::size_t threads = LOOKUP_THREADS);
    ~SharedLookups();
    SharedLookups(const SharedLookups&) = delete;
    SharedLookups& operator=(const SharedLookups&) = delete;

    std::optional<Json> registration(const std::string& domain, const RdapSettings& settings);
    // Domains asked about so far.
    std::size_t size() const;

    // Whether the lookups run in the background (made with a budget).
    bool background() const { return budget_.has_value(); }
    // Queues the lookup of `domain` unless it was asked already.
    void ask(const std::string& domain, const RdapSettings& settings);
    // The outcome of a lookup asked, as `registration` gives it; none while it has not ended, and
    // for a domain whose registry asked to be asked later than the budget allows.
    std::optional<std::optional<Json>> outcome(const std::string& domain) const;
    // Waits until every lookup asked has ended, `until` has passed or `stop` is requested, then
    // stops the lookups still running. Nothing is asked after it.
    void settle(std::chrono::steady_clock::time_point until, std::stop_token stop = {});

  private:
    struct Job {
        std::string domain;
        RdapSettings settings;
    };
    detail::BootstrapRead bootstrap(const RdapSettings& settings);
    void work();
    bool given_up(const std::string& server) const;
    void failed(const std::string& server);
    bool may_wait(std::chrono::milliseconds wait) const;

    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_future<std::optional<Json>>> outcomes_;
    std::mutex bootstrap_lock_;
    std::optional<detail::BootstrapRead> bootstrap_;

    // The background lookups, under `lock_`.
    std::optional<std::chrono::milliseconds> budget_;
    std::optional<std::chrono::steady_clock::time_point> until_;
    std::deque<Job> queue_;
    std::unordered_map<std::string, std::optional<std::optional<Json>>> read_;  // none: running
    std::unordered_map<std::string, int> failures_;                             // by server
    std::unordered_map<std::string, int> busy_;  // lookups running, by TLD
    std::size_t running_ = 0;
    std::size_t threads_at_most_ = LOOKUP_THREADS;
    std::condition_variable_any changed_;
    std::stop_source stop_;
    std::vector<std::jthread> threads_;
    // The WHOIS servers of the pass: their turns, pauses and refusals.
    std::shared_ptr<whois::Pass> whois_ = whois::new_pass();
};

// A registry status reduced to its lower-case letters, so that RDAP's spelling ("client hold"),
// EPP's ("clientHold") and any other case or separator compare equal ("clienthold").
std::string status_key(std::string_view status);

// ---- reachable from the tests ------------------------------------------------------------------

// The base URL of a lower-case TLD's RDAP service, or none. Fills the process-wide bootstrap
// map on first use and when it is more than BOOTSTRAP_TTL old; a file that cannot be fetched
// fills nothing, so the next lookup asks again.
std::optional<std::string> _rdap_base(const std::string& tld);
std::optional<std::string> _rdap_base(const std::string& tld, const RdapSettings& settings);

// One JSON document over https, redirects followed by hand up to REDIRECT_DEPTH; none for any
// failure, refusal, non-JSON body or JSON null.
std::optional<Json> _get_json(const std::string& url, int depth = 0);
std::optional<Json> _get_json(const std::string& url, int depth, const RdapSettings& settings);

namespace detail {

// The pure halves, over parsed JSON.
std::map<std::string, std::string> parse_bootstrap(const Json& file);
Json read_registration(const Json& answer);  // details from an answer object
// The text of an RDAP error object (RFC 9083 6: an errorCode, no objectClassName) from its
// title or description; none for any other answer.
std::optional<std::string> rdap_error(const Json& answer);
std::string query_url(const std::string& base, const std::string& domain);

// Forgets the bootstrap map, so a test starts as a fresh process does.
void reset_bootstrap();

// The process-wide bootstrap map, fetched when there is none or it is more than BOOTSTRAP_TTL
// old; a failed fetch is given back and not kept.
BootstrapRead read_bootstrap(const RdapSettings& settings);

// registration(domain) with the bootstrap map taken from `bootstrap`, paced by `pacing` when it
// is given: a registry given up on is not asked (none at once), and a Retry-After on 429 or 503
// is waited for before the repeat when `may_wait` allows, else the outcome is {"later": true}.
std::optional<Json> look_up(const std::string& domain, const RdapSettings& settings,
                            const std::function<BootstrapRead()>& bootstrap,
                            const Pacing* pacing = nullptr);

// The wait a Retry-After value asks for: delta-seconds only; none for anything else.
std::optional<std::chrono::milliseconds> retry_after(std::string_view value);

}  // namespace detail

}  // namespace kit::expiry
