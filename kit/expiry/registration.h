#pragma once
// The RDAP registration lookup behind the registration clock: IANA's bootstrap file finds a
// TLD's registry, whose domain answer gives the registration's dates, registrar and lock.
//
// The network is reached through RdapSettings, whose defaults are the product's, so tests point
// the lookup at a loopback registry, fix the clock and shorten the waits without a global switch.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kit/base/json.h"
#include "kit/settings.h"

namespace kit::expiry {

// The lookup ages its bootstrap map by a clock; the check (kit/expiry/expiry.h) counts days by one.
using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline constexpr const char* ACCEPT = "application/rdap+json, application/json";
inline constexpr int REDIRECT_DEPTH = 3;
inline constexpr std::chrono::hours BOOTSTRAP_TTL{24};
// Requests in flight at once to any one RDAP server (scheme, host and port), across the whole
// process: a pass over many hosts under one registry must not hammer it (registries rate-limit).
// The pause before the one repeat of a domain query holds no place.
inline constexpr int PER_SERVER = 2;

// Services for TLDs that IANA's file lacks; the file wins for a TLD that both name.
inline constexpr std::array<std::pair<const char*, const char*>, 1> EXTRA_RDAP{{
    {"us", settings::US_RDAP},
}};

// Where and how the lookup talks to IANA and the registries. The defaults are the product's.
struct RdapSettings {
    std::string bootstrap;                      // IANA's dns.json
    std::map<std::string, std::string> extra;   // TLD -> base URL, for TLDs the file lacks
    std::string ca_file;                        // trust anchors instead of the system store
    std::chrono::milliseconds timeout{12000};   // each connection attempt and each wait for data
    std::chrono::milliseconds deadline{60000};  // a whole request, so a trickling body ends
    std::chrono::milliseconds retry_pause{1200};
    Clock clock = [] { return std::chrono::system_clock::now(); };  // ages the bootstrap map

    RdapSettings();
};

namespace detail {

using ServiceMap = std::unordered_map<std::string, std::string>;  // TLD -> base URL

// The bootstrap map as a lookup found it, or (map null) why the file could not be had.
struct BootstrapRead {
    std::shared_ptr<const ServiceMap> map;
    std::string why;
};

}  // namespace detail

// registration(domain): registration details; the unsupported marker {"unsupported": true}
// when the bootstrap file was read and no service serves the TLD; the error marker {"error":
// "registry answered with an error: ..."} for an answer that is an RDAP error object, or
// {"error": "the registry list could not be fetched: REASON"} when the bootstrap file could not
// be had and no built-in service serves the TLD; the not-found marker {"found": false} when the
// registry answered 404 to the query and to its one repeat; or none when the registry did not
// answer. Never fails on a network problem.
std::optional<Json> registration(const std::string& domain);
std::optional<Json> registration(const std::string& domain, const RdapSettings& settings);

// The registration lookups of one check pass, shared by every host under the same registrable
// domain: the first check that needs a domain asks the registry; every other one, whether it
// comes while that request runs or later, gets the same outcome (www., api. and mail. of one
// domain make one request). The bootstrap file is read once for the pass too: a file that could
// not be fetched is that pass's answer for every domain, and only the next pass asks again.
// Thread-safe; a pass makes a new one, so each pass asks afresh.
class SharedLookups {
  public:
    std::optional<Json> registration(const std::string& domain, const RdapSettings& settings);
    // Domains asked about so far.
    std::size_t size() const;

  private:
    detail::BootstrapRead bootstrap(const RdapSettings& settings);

    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_future<std::optional<Json>>> outcomes_;
    std::mutex bootstrap_lock_;
    std::optional<detail::BootstrapRead> bootstrap_;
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

// registration(domain) with the bootstrap map taken from `bootstrap`.
std::optional<Json> look_up(const std::string& domain, const RdapSettings& settings,
                            const std::function<BootstrapRead()>& bootstrap);

}  // namespace detail

}  // namespace kit::expiry
