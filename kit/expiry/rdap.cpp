// The RDAP registration lookup: IANA's bootstrap file (RFC 9224) finds a TLD's registry, whose
// /domain/ answer (RFC 9083) gives the registration's dates, registrar and transfer lock.
//
// Redirects: the transport follows none by itself (kit/net/http.h). Every redirect answer, whatever
// the transport would have done with it, comes back here and is followed by hand under the
// same rules as the first URL: https only, at most REDIRECT_DEPTH hops, each hop a fresh
// request with the full time-out and body cap.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kit/base/text.h"
#include "kit/expiry/registration.h"
#include "kit/expiry/whois_client.h"
#include "kit/net/http.h"
#include "kit/settings.h"

namespace kit::expiry {
namespace {

using namespace std::chrono;

// Real RDAP answers nest about a dozen levels; anything far deeper is hostile, and refusing it
// before parsing keeps every later walk of the value shallow.
inline constexpr int MAX_NESTING = 100;

std::optional<Json> parse_body(const std::string& body) {
    if (body.empty() || kit::too_deep_at(body, MAX_NESTING)) {
        return std::nullopt;  // an empty body counts as JSON null
    }
    Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || value.is_null()) {
        return std::nullopt;
    }
    return value;
}

// The process-wide map from TLD to base URL, from the last file that could be read. One lock
// serves lookups and the rebuild, so a stale map is fetched once however many lookups are
// waiting for it. A file that could not be fetched leaves nothing here: the next lookup asks
// again (a pass remembers the failure for itself, SharedLookups).
struct Bootstrap {
    std::mutex lock;
    std::shared_ptr<const detail::ServiceMap> map;
    TimePoint at{};
};

Bootstrap& bootstrap() {
    static Bootstrap b;
    return b;
}

// The places at each RDAP server, process-wide. A server is the URL's authority (with its
// scheme): redirect hops to another server take a place there instead.
class ServerPlaces {
  public:
    class Place {
      public:
        Place(ServerPlaces& places, std::string server)
            : places_(places), server_(std::move(server)) {
            places_.take(server_);
        }
        ~Place() { places_.give(server_); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

      private:
        ServerPlaces& places_;
        std::string server_;
    };

  private:
    void take(const std::string& server) {
        std::unique_lock guard(lock_);
        freed_.wait(guard, [&] { return busy_[server] < PER_SERVER; });
        ++busy_[server];
    }
    void give(const std::string& server) {
        {
            std::lock_guard guard(lock_);
            if (--busy_[server] == 0) {
                busy_.erase(server);
            }
        }
        freed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable freed_;
    std::unordered_map<std::string, int> busy_;
};

ServerPlaces& server_places() {
    static ServerPlaces places;
    return places;
}

// "https://host:port" of a URL, lower-cased: what tells one server from another.
std::string tld_of(const std::string& domain) {
    const auto dot = domain.rfind('.');
    return lower(dot == std::string::npos ? domain : domain.substr(dot + 1));
}

std::string server_of(const std::string& url) {
    const auto start = url.find("://");
    const auto from = start == std::string::npos ? 0 : start + 3;
    const auto end = url.find_first_of("/?#", from);
    return lower(url.substr(0, end));
}

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

const Json& array_or_empty(const Json& object, const char* name) {
    static const Json empty = Json::array();
    const Json* m = member(object, name);
    return m != nullptr && m->is_array() ? *m : empty;
}

Json string_or_null(const Json* value) {
    return value != nullptr && value->is_string() ? *value : Json(nullptr);
}

// The `fn` of a registrar entity's vCard (jCard, RFC 7095), when it has a readable one.
std::optional<Json> formatted_name(const Json& entity) {
    const Json* card = member(entity, "vcardArray");
    if (card == nullptr || !card->is_array() || card->size() < 2 || !(*card)[1].is_array()) {
        return std::nullopt;
    }
    for (const Json& row : (*card)[1]) {
        if (!row.is_array() || row.empty() || row[0] != "fn") {
            continue;
        }
        if (row.size() >= 4 && row[3].is_string()) {
            return row[3];
        }
    }
    return std::nullopt;
}

bool has_role(const Json& entity, std::string_view role) {
    const Json& roles = array_or_empty(entity, "roles");
    return std::any_of(roles.begin(), roles.end(), [&](const Json& r) {
        return r.is_string() && r.get_ref<const std::string&>() == role;
    });
}

// A registry's own words on one line of readable length: control characters become blanks, runs
// of blanks one, and the text ends after 200 characters (never inside one).
std::string one_line(std::string_view text) {
    constexpr std::size_t MAX = 200;
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool blank = b < 0x20 || b == 0x7F || b == ' ';
        if (!blank) {
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return shorten(out, MAX + 3, "...");
}

// One JSON document, or why there is none, with the status of the last answer (0 when none
// came): the registry's 404 means something a 503 does not.
struct Got {
    std::optional<Json> json;
    long status = 0;
    std::string why;                     // short and plain: curl's own text, "HTTP 503", ...
    bool skipped = false;                // not asked: the pass gave up on the registry
    bool refused = false;                // a redirect not followed: its target is internal
    std::optional<milliseconds> wait{};  // the Retry-After of a 429 or 503
};

Got failed(std::string why, long status = 0) {
    return Got{std::nullopt, status, std::move(why)};
}

// The "HOST:PORT:ADDRESSES" pin of a redirect's target, so that the connection goes to the
// addresses that were judged; empty with `why` set when it must not be followed: an internal
// target, a name that does not resolve, or an address that cannot be read.
std::vector<std::string> pin_redirect(const std::string& url, const RdapSettings& settings,
                                      std::string& why, bool& refused) {
    // As the URL spells it: the pin is matched against the host the request names.
    const auto from = std::string_view("https://").size();
    const auto authority = url.substr(from, url.find_first_of("/?#", from) - from);
    const auto at = net::split_port(authority);
    if (at.name.empty()) {
        why = "a redirect to no host";
        return {};
    }
    std::vector<std::string> addresses;
    if (net::address_bytes(at.name)) {
        addresses.push_back(at.name);
    } else {
        auto resolved = settings.resolve(at.name);
        if (resolved.addresses.empty()) {
            why = one_line(resolved.error.empty() ? "the redirect's host does not resolve"
                                                  : resolved.error);
            return {};
        }
        addresses = std::move(resolved.addresses);
    }
    std::string list;
    for (const auto& address : addresses) {
        if (settings.internal(address) != false) {
            why = std::string(INTERNAL_REDIRECT);
            refused = true;
            return {};
        }
        const bool v6 = address.find(':') != std::string::npos;
        list += (list.empty() ? "" : ",") + (v6 ? "[" + address + "]" : address);
    }
    const bool bracketed = at.name.find(':') != std::string::npos;
    return {(bracketed ? "[" + at.name + "]" : at.name) + ":" + std::to_string(at.port) + ":" +
            list};
}

Got get(const std::string& url, int depth, const RdapSettings& settings,
        const detail::Pacing* pacing = nullptr, std::vector<std::string> pinned = {}) {
    if (depth > REDIRECT_DEPTH) {
        return failed("more than " + std::to_string(REDIRECT_DEPTH) + " redirects");
    }
    if (!url.starts_with("https://")) {
        return failed("not an https address");
    }
    net::http::Request request;
    request.url = url;
    request.headers = {std::string("Accept: ") + ACCEPT, "User-Agent: " + net::tidemark_agent()};
    request.timeout = duration<double>(settings.timeout).count();
    request.deadline = duration<double>(settings.deadline).count();
    request.body_cap = net::MAX_BODY;
    request.ca_file = settings.ca_file;
    request.stop = settings.stop;
    request.pinned = std::move(pinned);
    bool skipped = false;
    const auto result = [&] {
        const ServerPlaces::Place place(server_places(), server_of(url));
        // Asked again once the place is had: the wait for it may have outlasted the registry.
        if (pacing != nullptr && pacing->given_up(server_of(url))) {
            skipped = true;
            return net::http::Result{};
        }
        return net::http::perform(request);
    }();
    if (skipped) {
        Got got = failed("given up on");
        got.skipped = true;
        return got;
    }
    if (result.failure != net::http::Failure::none) {
        return failed(one_line(result.error));
    }
    const auto status = "HTTP " + std::to_string(result.status);
    if (result.status >= 200 && result.status < 300) {
        if (result.cut) {
            return failed("the answer is larger than " + std::to_string(net::MAX_BODY) + " bytes",
                          result.status);
        }
        auto value = parse_body(result.body);
        if (!value) {
            return failed("the answer is not JSON", result.status);
        }
        return Got{std::move(value), result.status, {}};
    }
    if (!net::http::is_redirect(result.status)) {
        Got got = failed(status, result.status);
        if (result.status == 429 || result.status == 503) {
            if (const auto after = net::http::header(result, "Retry-After")) {
                got.wait = detail::retry_after(*after);
            }
        }
        return got;
    }
    const auto location = net::http::header(result, "Location");
    if (!location || location->empty()) {
        return failed(status + " without a Location", result.status);
    }
    const auto next = net::http::resolve(url, *location);
    if (!next) {
        return failed(status + " to an unreadable Location", result.status);
    }
    // Where the redirect leads is judged before it is followed, unless the registry that sent
    // it is itself internal (a mirror inside the network): a public registry must not make the
    // program reach into the network it runs in.
    std::vector<std::string> pin;
    if (settings.internal(result.peer) != true && next->starts_with("https://")) {
        std::string why;
        bool refused = false;
        pin = pin_redirect(*next, settings, why, refused);
        if (pin.empty()) {
            Got got = failed(why, result.status);
            got.refused = refused;
            return got;
        }
    }
    return get(*next, depth + 1, settings, pacing, std::move(pin));
}

Got fetch_object(const std::string& url, const RdapSettings& settings,
                 const detail::Pacing* pacing = nullptr) {
    auto got = get(url, 0, settings, pacing);
    if (got.json && !got.json->is_object()) {
        // An RDAP answer is an object; anything else tells us nothing.
        return failed("the answer is not a JSON object", got.status);
    }
    return got;
}

// The service for a TLD and where it was found: the bootstrap file's, else a row of `extra`,
// else none.
struct Service {
    std::string base;
    std::string_view source;
};

std::optional<Service> service_of(const std::string& tld, const detail::BootstrapRead& read,
                                  const RdapSettings& settings) {
    if (read.map) {
        const auto it = read.map->find(tld);
        if (it != read.map->end() && !it->second.empty()) {
            return Service{it->second, SOURCE_RDAP};
        }
    }
    const auto extra = settings.extra.find(tld);
    if (extra != settings.extra.end() && !extra->second.empty()) {
        return Service{extra->second, SOURCE_RDAP_TABLE};
    }
    return std::nullopt;
}

}  // namespace

RdapSettings::RdapSettings() : bootstrap(settings::RDAP_BOOTSTRAP) {
    for (const auto& row : rdap_table()) {
        extra.emplace(row.tld, row.url);
    }
}

std::optional<Json> _get_json(const std::string& url, int depth) {
    return _get_json(url, depth, RdapSettings{});
}

std::optional<Json> _get_json(const std::string& url, int depth, const RdapSettings& settings) {
    return get(url, depth, settings).json;
}

namespace detail {

std::map<std::string, std::string> parse_bootstrap(const Json& file) {
    std::map<std::string, std::string> map;
    for (const Json& entry : array_or_empty(file, "services")) {
        // RFC 9224: a pair of a TLD list and a URL list; only the first URL is used.
        if (!entry.is_array() || entry.size() < 2 || !entry[0].is_array() || !entry[1].is_array() ||
            entry[1].empty() || !entry[1][0].is_string()) {
            continue;
        }
        const auto& url = entry[1][0].get_ref<const std::string&>();
        for (const Json& tld : entry[0]) {
            if (tld.is_string() && !tld.get_ref<const std::string&>().empty()) {
                map[lower(tld.get<std::string>())] = url;
            }
        }
    }
    return map;
}

void reset_bootstrap() {
    auto& b = bootstrap();
    std::lock_guard guard(b.lock);
    b.map.reset();
    b.at = {};
}

BootstrapRead read_bootstrap(const RdapSettings& settings) {
    auto& b = bootstrap();
    std::lock_guard guard(b.lock);
    const auto now = settings.clock();
    // A clock set back would otherwise keep the map for as long as it was set back.
    if (b.map && now - b.at <= BOOTSTRAP_TTL && now >= b.at) {
        return BootstrapRead{b.map, {}};
    }
    const auto got = get(settings.bootstrap, 0, settings);
    // A stale map is not served past its day, even when the file cannot be had.
    if (!got.json) {
        return BootstrapRead{nullptr, got.why};
    }
    // A file without a list of services is not IANA's file; one whose entries are all damaged
    // is, and says that no TLD has a service.
    const Json* services = member(*got.json, "services");
    if (services == nullptr || !services->is_array()) {
        return BootstrapRead{nullptr, "the answer lists no services"};
    }
    const auto parsed = parse_bootstrap(*got.json);
    b.map = std::make_shared<const ServiceMap>(parsed.begin(), parsed.end());
    b.at = now;
    return BootstrapRead{b.map, {}};
}

}  // namespace detail

Listing bootstrap_lists(const std::string& tld, const RdapSettings& settings) {
    const auto read = detail::read_bootstrap(settings);
    if (!read.map) {
        return Listing{std::nullopt, read.why};
    }
    const auto it = read.map->find(lower(tld));
    return Listing{it != read.map->end() && !it->second.empty(), {}};
}

std::optional<std::string> _rdap_base(const std::string& tld) {
    return _rdap_base(tld, RdapSettings{});
}

std::optional<std::string> _rdap_base(const std::string& tld, const RdapSettings& settings) {
    const auto service = service_of(tld, detail::read_bootstrap(settings), settings);
    return service ? std::optional<std::string>(service->base) : std::nullopt;
}

namespace detail {

std::string query_url(const std::string& base, const std::string& domain) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string url = base;
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url += "/domain/";
    for (const char text : domain) {
        const auto c = static_cast<unsigned char>(text);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                          c == '/';
        if (keep) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += HEX[c >> 4];
            url += HEX[c & 0x0F];
        }
    }
    return url;
}

Json read_registration(const Json& answer) {
    std::unordered_map<std::string, Json> dates;
    for (const Json& event : array_or_empty(answer, "events")) {
        const Json* action = member(event, "eventAction");
        if (action != nullptr && action->is_string()) {
            dates[action->get<std::string>()] = string_or_null(member(event, "eventDate"));
        }
    }
    const auto date = [&](const char* action) {
        const auto it = dates.find(action);
        return it == dates.end() ? Json(nullptr) : it->second;
    };
    // Some registries publish only the registrar's own date (RFC 9083 4.8 leaves the registry's
    // out when it has none): it stands in, never over the registry's.
    Json expires = date("expiration");
    if (expires.is_null()) {
        expires = date("registrar expiration");
    }

    Json registrar = nullptr;
    for (const Json& entity : array_or_empty(answer, "entities")) {
        if (has_role(entity, "registrar")) {
            if (auto name = formatted_name(entity)) {
                registrar = std::move(*name);  // the last named registrar wins
            }
        }
    }

    const Json& status = array_or_empty(answer, "status");
    // RDAP's "client transfer prohibited" and EPP's "clientTransferProhibited" alike.
    const bool locked = std::any_of(status.begin(), status.end(), [](const Json& s) {
        return s.is_string() &&
               status_key(s.get_ref<const std::string&>()).find("transferprohibited") !=
                   std::string::npos;
    });

    return Json{{"expires", expires},
                {"registered", date("registration")},
                {"registrar", registrar},
                {"locked", locked},
                {"status", status}};
}

}  // namespace detail

namespace detail {

std::optional<milliseconds> retry_after(std::string_view value) {
    const auto text = trim(value);
    // A day is already past any budget; longer numbers would only overflow.
    constexpr long long MOST = 86400;
    long long secs = 0;
    if (text.empty() || text.size() > 9) {
        return std::nullopt;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        secs = secs * 10 + (c - '0');
    }
    return milliseconds(std::min(secs, MOST) * 1000);
}

}  // namespace detail

std::string status_key(std::string_view status) {
    std::string key;
    for (const char c : status) {
        if (c >= 'a' && c <= 'z') {
            key += c;
        } else if (c >= 'A' && c <= 'Z') {
            key += static_cast<char>(c - 'A' + 'a');
        }
    }
    return key;
}

namespace detail {

std::optional<std::string> rdap_error(const Json& answer) {
    if (!answer.is_object() || !answer.contains("errorCode") ||
        answer.contains("objectClassName")) {
        return std::nullopt;
    }
    std::string said;
    const Json* title = member(answer, "title");
    const Json* description = member(answer, "description");
    if (title != nullptr && title->is_string()) {
        said = title->get<std::string>();
    }
    if (said.empty() && description != nullptr) {
        if (description->is_string()) {
            said = description->get<std::string>();
        }
        for (const Json& line : description->is_array() ? *description : Json::array()) {
            if (line.is_string()) {
                said += (said.empty() ? "" : " ") + line.get<std::string>();
            }
        }
    }
    if (said.empty()) {
        const Json& code = answer.at("errorCode");
        said = "error " + (code.is_string() ? code.get<std::string>() : code.dump());
    }
    return "registry answered with an error: " + one_line(said);
}

}  // namespace detail

std::optional<Json> registration(const std::string& domain) {
    return registration(domain, RdapSettings{});
}

std::optional<Json> SharedLookups::registration(const std::string& domain,
                                                const RdapSettings& settings) {
    std::promise<std::optional<Json>> mine;
    std::shared_future<std::optional<Json>> outcome;
    {
        std::lock_guard guard(lock_);
        const auto [it, first] = outcomes_.try_emplace(domain);
        if (first) {
            it->second = mine.get_future().share();
        } else {
            outcome = it->second;
        }
    }
    if (outcome.valid()) {
        return outcome.get();  // asked by another check: its outcome, or what it threw
    }
    try {
        auto answer = whois::after_rdap(
            domain, settings,
            detail::look_up(domain, settings, [&] { return bootstrap(settings); }), *whois_);
        mine.set_value(answer);
        return answer;
    } catch (...) {
        mine.set_exception(std::current_exception());
        throw;
    }
}

detail::BootstrapRead SharedLookups::bootstrap(const RdapSettings& settings) {
    // Held while the file is read, so the checks waiting for it take its outcome, a failed one
    // included, rather than asking again.
    std::lock_guard guard(bootstrap_lock_);
    if (!bootstrap_) {
        bootstrap_ = detail::read_bootstrap(settings);
    }
    return *bootstrap_;
}

std::size_t SharedLookups::size() const {
    std::lock_guard guard(lock_);
    return outcomes_.size();
}

SharedLookups::SharedLookups(milliseconds budget, std::size_t threads)
    : budget_(budget), threads_at_most_(std::clamp<std::size_t>(threads, 1, LOOKUP_THREADS)) {}

SharedLookups::~SharedLookups() {
    {
        // Under the lock, so that no thread between its look at the queue and its wait misses it.
        std::lock_guard guard(lock_);
        queue_.clear();
        stop_.request_stop();
    }
    changed_.notify_all();
    threads_.clear();  // joined: each ends its request within about a second
}

void SharedLookups::ask(const std::string& domain, const RdapSettings& settings) {
    {
        std::lock_guard guard(lock_);
        if (stop_.stop_requested() || !read_.try_emplace(domain).second) {
            return;
        }
        Job job{domain, settings};
        job.settings.stop = stop_.get_token();
        queue_.push_back(std::move(job));
        if (threads_.size() < threads_at_most_ && threads_.size() < queue_.size() + running_) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                if (threads_.empty()) {
                    throw;  // not one thread to be had: nothing would ever be asked
                }
            }
        }
    }
    changed_.notify_all();
}

void SharedLookups::work() {
    const detail::Pacing pacing{[this](const std::string& server) { return given_up(server); },
                                [this](const std::string& server) { failed(server); },
                                [this](milliseconds wait) { return may_wait(wait); }};
    // The first job whose TLD has places left: a thread waiting for a place at a slow registry
    // would hold up the lookups of every other one.
    const auto next = [&] {
        return std::find_if(queue_.begin(), queue_.end(), [&](const Job& job) {
            const auto it = busy_.find(tld_of(job.domain));
            return it == busy_.end() || it->second < PER_SERVER;
        });
    };
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return stop_.stop_requested() || next() != queue_.end(); });
        if (stop_.stop_requested()) {
            return;
        }
        const auto it = next();
        Job job = std::move(*it);
        queue_.erase(it);
        ++running_;
        const auto tld = tld_of(job.domain);
        ++busy_[tld];
        guard.unlock();
        std::optional<Json> answer;
        bool read = true;
        try {
            answer = whois::after_rdap(
                job.domain, job.settings,
                detail::look_up(
                    job.domain, job.settings, [&] { return bootstrap(job.settings); }, &pacing),
                *whois_);
        } catch (const std::exception&) {
            answer.reset();  // as no answer: a lookup thread has no one to throw to
        }
        // A lookup the pass stopped, or one the registry asked to come back to later, read
        // nothing: it stays unasked, for the next pass.
        if (job.settings.stop.stop_requested() || (answer && answer->contains("later"))) {
            read = false;
        }
        guard.lock();
        --running_;
        if (--busy_[tld] == 0) {
            busy_.erase(tld);
        }
        if (read) {
            read_[job.domain] = std::move(answer);
        }
        changed_.notify_all();
    }
}

bool SharedLookups::given_up(const std::string& server) const {
    std::lock_guard guard(lock_);
    const auto it = failures_.find(server);
    return it != failures_.end() && it->second >= REGISTRY_FAILURES;
}

void SharedLookups::failed(const std::string& server) {
    std::lock_guard guard(lock_);
    ++failures_[server];
}

bool SharedLookups::may_wait(milliseconds wait) const {
    std::lock_guard guard(lock_);
    if (!budget_ || wait > *budget_) {
        return false;
    }
    return !until_ || steady_clock::now() + wait <= *until_;
}

std::optional<std::optional<Json>> SharedLookups::outcome(const std::string& domain) const {
    std::lock_guard guard(lock_);
    const auto it = read_.find(domain);
    return it == read_.end() ? std::nullopt : it->second;
}

void SharedLookups::settle(steady_clock::time_point until, std::stop_token stop) {
    {
        std::unique_lock guard(lock_);
        until_ = until;
        const auto ended = [&] { return queue_.empty() && running_ == 0; };
        changed_.wait_until(guard, std::move(stop), until, ended);  // the pass's own stop too
        queue_.clear();
        stop_.request_stop();
    }
    changed_.notify_all();
}

std::optional<Json> registration(const std::string& domain, const RdapSettings& settings) {
    return detail::look_up(domain, settings, [&] { return detail::read_bootstrap(settings); });
}

namespace detail {

namespace {

// Sleeps for `pause` unless `stop` is requested first; false when it was.
bool pause_for(milliseconds pause, const std::stop_token& stop) {
    std::mutex m;
    std::condition_variable_any woken;
    std::unique_lock guard(m);
    static_cast<void>(woken.wait_for(guard, stop, pause, [] { return false; }));
    return !stop.stop_requested();
}

Json answer_of(const Json& answer, std::string_view source) {
    if (auto error = rdap_error(answer)) {
        return Json{{"error", std::move(*error)}};
    }
    Json details = read_registration(answer);
    details["source"] = source;
    return details;
}

}  // namespace

std::optional<Json> look_up(const std::string& domain, const RdapSettings& settings,
                            const std::function<BootstrapRead()>& bootstrap, const Pacing* pacing) {
    const auto tld = tld_of(domain);
    if (tld.empty()) {
        return Json{{"unsupported", true}};
    }
    const auto read = bootstrap();
    const auto service = service_of(tld, read, settings);
    if (!service) {
        if (!read.map) {
            return Json{{"error", "the registry list could not be fetched: " + read.why}};
        }
        return Json{{"unsupported", true}};
    }
    const auto url = query_url(service->base, domain);
    const auto ask = [&] {
        auto got = fetch_object(url, settings, pacing);
        // A 404 is an answer, a 429 the registry's pacing of its own, and a request the pass
        // stopped says nothing of the registry.
        if (pacing != nullptr && !got.json && !got.skipped && !got.refused && got.status != 404 &&
            got.status != 429 && !settings.stop.stop_requested()) {
            pacing->failed(server_of(url));
        }
        return got;
    };
    const Json later{{"later", true}};
    const auto first = ask();
    if (first.json) {
        return answer_of(*first.json, service->source);
    }
    if (first.refused) {
        return Json{{"error", first.why}};  // asked again, the registry would say the same
    }
    if (first.skipped) {
        return std::nullopt;
    }
    auto pause = duration_cast<milliseconds>(settings.retry_pause);
    if (pacing != nullptr && first.wait) {
        if (!pacing->may_wait(*first.wait)) {
            return later;
        }
        pause = std::max(pause, *first.wait);
    }
    if (!pause_for(pause, settings.stop)) {
        return later;
    }
    const auto repeat = ask();
    if (repeat.json) {
        return answer_of(*repeat.json, service->source);
    }
    if (repeat.skipped) {
        return std::nullopt;
    }
    // Said twice, so a registry that stumbles once does not make a domain vanish.
    if (first.status == 404 && repeat.status == 404) {
        return Json{{"found", false}};
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace kit::expiry
