#pragma once
// Asking WHOIS servers (RFC 3912, port 43) for the registration of a domain whose TLD has no RDAP
// service: one query per connection, read to close, and politely: one query at a time to one
// server, a pause between two, and a server that refused is left alone for the rest of the pass.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "kit/base/json.h"
#include "kit/expiry/registration.h"
#include "kit/expiry/whois.h"
#include "kit/net/host.h"

namespace kit::expiry::whois {

// How long the `refer:` line IANA gives for a TLD is kept, like the bootstrap file.
inline constexpr std::chrono::hours REFER_TTL{24};

// What one query brought back: the bytes up to the close (at most max_bytes), or why none came.
struct Got {
    bool answered = false;
    std::string bytes;
    std::string why;
};

// One query to `host` on settings.port: connect through `resolve`, send `query`, read until the
// server closes or max_bytes have come, all within settings.timeout; `stop` ends it at once.
Got ask_server(const std::string& host, const std::string& query, const WhoisSettings& settings,
               const net::Resolver& resolve, const std::stop_token& stop);

// The WHOIS side of one pass (SharedLookups holds one; a check without a pass makes its own).
// Thread-safe.
class Pass {
  public:
    // The lookup's answer for `domain`: {"whois": READING} for a reading (outcome, expires,
    // registrar, text), or none when WHOIS has nothing to say (no server is known for the TLD)
    // or its server did not answer. `unanswered` tells those two apart: true for the second.
    std::optional<Json> look_up(const std::string& domain, const RdapSettings& settings,
                                bool& unanswered);

  private:
    struct Server {
        bool busy = false;
        std::chrono::steady_clock::time_point free_at{};
        int failures = 0;
        std::optional<std::string> refused;  // the text it refused with
    };
    // One query, in its turn at `host`; none when the server is given up on or `stop` came.
    std::optional<Got> in_turn(const std::string& host, const std::string& query,
                               const RdapSettings& settings);
    std::optional<std::string> refer_for(const std::string& tld, const RdapSettings& settings);

    std::mutex lock_;
    std::condition_variable_any freed_;
    std::map<std::string, Server> servers_;
    unsigned long ended_ = 0;  // queries ended so far
};

std::shared_ptr<Pass> new_pass();

// The lookup's outcome once WHOIS has been asked where RDAP had nothing: `answer` itself unless
// it is the unsupported marker and WHOIS gave a reading (or its server did not answer: none).
std::optional<Json> after_rdap(const std::string& domain, const RdapSettings& settings,
                               std::optional<Json> answer, Pass& pass);

// The registration clock of a WHOIS reading ({"whois": ...}), for the registrable domain `of`.
Json clock_of(const Json& reading, const std::string& of, TimePoint now);

namespace detail {
// Forgets what IANA said, so a test starts as a fresh process does.
void reset_refer();
}  // namespace detail

}  // namespace kit::expiry::whois
