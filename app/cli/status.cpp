#include "app/cli/status.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <ostream>
#include <thread>

#include "app/core/hostlist.h"
#include "kit/base/text.h"

namespace tidemark::cli {

namespace {

using kit::expiry::Level;
using kit::expiry::place;
using kit::expiry::worse;

// The plugin states, in the order they win: the first that any host has is the answer.
enum class Outcome { critical, warning, unknown, ok };

constexpr int exit_code(Outcome o) {
    constexpr int codes[] = {2, 1, 3, 0};
    return codes[static_cast<int>(o)];
}
constexpr const char* outcome_word(Outcome o) {
    constexpr const char* words[] = {"CRITICAL", "WARNING", "UNKNOWN", "OK"};
    return words[static_cast<int>(o)];
}
constexpr Outcome first_of(Outcome a, Outcome b) {
    return static_cast<int>(b) < static_cast<int>(a) ? b : a;
}

// Notice is something to plan for, not to page anyone about.
Outcome outcome_of(Level level) {
    switch (level) {
        case Level::expired:
        case Level::critical:
            return Outcome::critical;
        case Level::warning:
            return Outcome::warning;
        case Level::notice:
        case Level::ok:
            return Outcome::ok;
        case Level::unknown:
            break;
    }
    return Outcome::unknown;
}

// The level of a day count on the two limits typed (-w, -c) instead of a ladder.
Level level_by_limits(std::optional<int> days, bool passed, const StatusRequest& request) {
    if (passed || (days && *days < 0)) {
        return Level::expired;
    }
    if (!days) {
        return Level::unknown;
    }
    if (request.critical && *days <= *request.critical) {
        return Level::critical;
    }
    if (request.warning && *days <= *request.warning) {
        return Level::warning;
    }
    return Level::ok;
}

// A reading judged on the limits typed: both clocks (the certificate with its chain's end, as its
// level has it), a domain the registry no longer knows still at least warning, and a certificate
// that is not trusted still critical.
void judge_by_limits(Reading& r, const StatusRequest& request) {
    std::optional<int> ssl_days = r.ssl.days;
    if (r.ssl.chain && r.ssl.chain->days && (!ssl_days || *r.ssl.chain->days < *ssl_days)) {
        ssl_days = r.ssl.chain->days;
    }
    r.ssl.level = level_by_limits(ssl_days, r.ssl.ago.has_value(), request);
    r.domain.level = level_by_limits(r.domain.days, r.domain.ago.has_value(), request);
    if (r.domain.stored != nullptr && field(*r.domain.stored, "found") == false) {
        r.domain.level = worse(r.domain.level, Level::warning);
    }
    r.verdict = worse(r.ssl.level, r.domain.level);
    if (r.untrusted()) {
        r.verdict = worse(r.verdict, Level::critical);
    }
}

std::string days_text(long long n) {
    return std::to_string(n) + " day(s)";
}

// What a host has to say of one thing: "certificate expired 2 day(s) ago and not reachable",
// and why ("not reachable since ..."), which the long output gives when asked.
struct Phrase {
    std::string text;
    std::string reason;  // empty when there is nothing more to say
};

// What one clock has to say; empty text when it has nothing to say. `level` is the clock's level
// as judged.
Phrase clock_phrase(const char* name, const ClockReading& clock, Level level, bool untrusted,
                    const std::string& trust_error, const std::optional<ChainReading>& chain,
                    bool gone = false) {
    std::vector<std::string> parts;
    if (place(level) <= place(Level::warning)) {
        const bool chain_first =
            chain && chain->days && (!clock.days || *chain->days < *clock.days);
        if (chain_first) {
            parts.push_back(*chain->days < 0 ? std::string("chain expired")
                                             : "chain expires in " + days_text(*chain->days));
        } else if (clock.ago) {
            parts.push_back(*clock.ago == 0 ? std::string("expired today")
                                            : "expired " + days_text(*clock.ago) + " ago");
        } else if (clock.days) {
            parts.push_back("expires in " + days_text(*clock.days));
        }
    }
    if (untrusted) {
        parts.emplace_back("not trusted");
    }
    if (gone) {
        parts.emplace_back("not found at the registry");
    } else if (clock.failed) {
        parts.emplace_back(clock.unreachable() ? "not reachable" : "could not be read");
    }
    if (parts.empty()) {
        return {};
    }
    Phrase out{name, {}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out.text += (i == 0 ? " " : " and ") + parts[i];
    }
    if (clock.failed) {
        out.reason = failure_text(clock);
    }
    if (untrusted && !trust_error.empty()) {
        out.reason += (out.reason.empty() ? "" : "; ") + trust_error;
    }
    return out;
}

// One host as judged: its plugin state, the level it is counted at, and what it has to say.
struct Judged {
    const Reading* reading = nullptr;
    Outcome outcome = Outcome::ok;
    Level counted = Level::unknown;
    bool failing = false;         // a clock could not be read at its last check
    std::vector<Phrase> phrases;  // most urgent first; empty when it is fine
};

Judged judge(const Reading& r, const StatusRequest& request) {
    Judged j;
    j.reading = &r;
    j.outcome = outcome_of(r.verdict);
    j.counted = r.verdict;
    // The registry answered that it has no record of the domain: a fact, not a failure to ask.
    const bool gone = r.domain.stored != nullptr && field(*r.domain.stored, "found") == false;
    j.failing = r.ssl.failed || (r.domain.failed && !gone);
    if (request.unread_is_unknown && j.outcome == Outcome::ok &&
        (r.ssl.never_read() || (r.domain.never_read() && !gone))) {
        j.outcome = Outcome::unknown;
        j.counted = Level::unknown;
    }
    const bool too_old =
        request.max_age && (!r.age || *r.age > std::chrono::days{*request.max_age});
    if (too_old) {
        // A known end still counts: an expired certificate checked long ago is still expired.
        j.outcome = first_of(j.outcome, Outcome::unknown);
        if (j.outcome == Outcome::unknown) {
            j.counted = Level::unknown;
        }
    }
    if (r.record == nullptr || r.record->is_null()) {
        j.phrases.push_back({"never checked", {}});
        return j;
    }
    const bool untrusted = r.untrusted();
    Phrase ssl =
        clock_phrase("certificate", r.ssl, r.ssl.level, untrusted, r.ssl.trust_error, r.ssl.chain);
    Phrase domain =
        clock_phrase("registration", r.domain, r.domain.level, false, {}, std::nullopt, gone);
    const Level ssl_rank = untrusted ? worse(r.ssl.level, Level::critical) : r.ssl.level;
    if (place(r.domain.level) < place(ssl_rank)) {
        std::swap(ssl, domain);
    }
    for (auto* p : {&ssl, &domain}) {
        if (!p->text.empty()) {
            j.phrases.push_back(std::move(*p));
        }
    }
    if (too_old) {
        const auto age = r.age ? std::chrono::floor<std::chrono::days>(*r.age).count() : 0;
        j.phrases.push_back(
            {r.age ? "last checked " + days_text(age) + " ago" : "last check time unknown", {}});
    }
    if (j.phrases.empty() && j.outcome != Outcome::ok) {
        j.phrases.push_back({"has no reading", {}});
    }
    return j;
}

// The hosts the request names, each once, in the order typed; `missing` gets what names none.
std::vector<Reading> named_hosts(std::vector<Reading> all, const std::vector<std::string>& typed,
                                 std::vector<std::string>& missing) {
    std::vector<Reading> out;
    std::vector<bool> taken(all.size(), false);
    for (const auto& t : typed) {
        const std::string key = host_key(host_of(t));
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < all.size() && !found; ++i) {
            if (all[i].host == t) {
                found = i;
            }
        }
        for (std::size_t i = 0; i < all.size() && !found; ++i) {
            if (!key.empty() && host_key(all[i].host) == key) {
                found = i;
            }
        }
        if (!found) {
            const std::string named = host_of(t);
            missing.push_back(named.empty() ? t : named);
        } else if (!taken[*found]) {
            taken[*found] = true;
            out.push_back(all[*found]);
        }
    }
    return out;
}

// The answer: the plugin state, then the first line and the long output, one host a line.
struct Answer {
    Outcome outcome = Outcome::unknown;
    std::vector<std::string> lines;
};

// A text the plugin's output carries: a '|' would start the perfdata where it stands.
std::string plugin_text(std::string text) {
    std::replace(text.begin(), text.end(), '|', '/');
    return text;
}

Answer answer_of(std::vector<Reading> readings, const StatusRequest& request) {
    if (request.warning || request.critical) {
        for (Reading& r : readings) {
            judge_by_limits(r, request);
        }
    }
    std::stable_sort(readings.begin(), readings.end(), more_urgent);

    kit::expiry::LevelCounts count{};
    std::size_t unreachable = 0;
    Outcome outcome = readings.empty() ? Outcome::unknown : Outcome::ok;
    std::vector<Judged> told;
    for (const Reading& r : readings) {
        Judged j = judge(r, request);
        ++count[place(j.counted)];
        unreachable += j.failing ? 1 : 0;
        outcome = first_of(outcome, j.outcome);
        if ((j.outcome != Outcome::ok || j.failing) && !j.phrases.empty()) {
            told.push_back(std::move(j));
        }
    }

    std::string perf;
    std::string counts;
    for (const Level level : kit::expiry::LEVELS) {
        const bool first = level == kit::expiry::LEVELS.front();
        const std::string name(kit::expiry::word(level));
        counts += (first ? "" : ", ") + std::to_string(count[place(level)]) + " " + name;
        perf += (first ? "" : " ") + name + "=" + std::to_string(count[place(level)]);
    }
    perf += " unreachable=" + std::to_string(unreachable);

    std::string text = std::string("TIDEMARK ") + outcome_word(outcome) + " - ";
    if (readings.empty()) {
        text += "no host is watched";
    } else if (outcome == Outcome::ok) {
        text += counts;
    } else {
        constexpr std::size_t NAMED = 5;
        std::size_t named = 0;
        for (const Judged& j : told) {
            if (j.outcome == Outcome::ok) {
                continue;  // failing, but known to be fine: only the long output says so
            }
            if (named == NAMED) {
                break;
            }
            text += (named == 0 ? "" : ", ") + plugin_text(j.reading->host) + " " +
                    plugin_text(j.phrases.front().text);
            ++named;
        }
        const auto worth_naming = static_cast<std::size_t>(std::count_if(
            told.begin(), told.end(), [](const Judged& j) { return j.outcome != Outcome::ok; }));
        if (worth_naming > named) {
            text += ", +" + std::to_string(worth_naming - named);
        }
    }
    Answer answer{outcome, {text + " | " + perf}};
    for (const Judged& j : told) {
        std::string line = plugin_text(j.reading->host);
        for (std::size_t i = 0; i < j.phrases.size(); ++i) {
            const Phrase& p = j.phrases[i];
            line += (i == 0 ? " " : "; ") + plugin_text(p.text);
            if (request.verbose && !p.reason.empty()) {
                line += " (" + plugin_text(p.reason) + ")";
            }
        }
        answer.lines.push_back(std::move(line));
    }
    return answer;
}

Answer judge_all(const StatusRequest& request, const TimePoint now, const kit::Json& db) {
    ReadOptions options;
    options.now = now;
    std::vector<Reading> readings = read_all(db, options);
    if (!request.hosts.empty()) {
        std::vector<std::string> missing;
        readings = named_hosts(std::move(readings), request.hosts, missing);
        if (!missing.empty()) {
            std::string text = "TIDEMARK UNKNOWN - ";
            for (std::size_t i = 0; i < missing.size(); ++i) {
                text += (i == 0 ? "" : ", ") + plugin_text(missing[i]) + " is not being watched";
            }
            return {Outcome::unknown, {text}};
        }
    }
    return answer_of(std::move(readings), request);
}

// The bound of `-t`: whichever of the command and the clock finishes first prints its answer; the
// other stays silent. A timed-out command ends the process, since the read it waits on (a file
// another process holds) cannot be interrupted.
class Watchdog {
  public:
    Watchdog(std::optional<int> seconds, std::ostream& out) : out_(out) {
        if (seconds) {
            thread_ = std::thread([this, s = *seconds] {
                std::unique_lock lock(mutex_);
                if (!wake_.wait_for(lock, std::chrono::seconds(s), [this] { return done_; })) {
                    done_ = true;
                    out_ << "TIDEMARK UNKNOWN - timed out after " << s << " s" << std::endl;
                    std::_Exit(3);
                }
            });
        }
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { finish(); }

    // Prints `text` unless the time ran out first.
    void print(const std::string& text) {
        {
            const std::lock_guard lock(mutex_);
            if (done_) {
                return;
            }
            done_ = true;
            out_ << text << std::flush;
        }
        finish();
    }

  private:
    void finish() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

void judge_on_limits(Reading& reading, const StatusRequest& request) {
    judge_by_limits(reading, request);
}

PluginAnswer plugin_answer(std::vector<Reading> readings, const StatusRequest& request) {
    Answer answer = answer_of(std::move(readings), request);
    return {exit_code(answer.outcome), std::move(answer.lines)};
}

int status(const StatusRequest& request, Io& io, const Parts& parts) {
    Watchdog watchdog(request.timeout, io.out);
    if (request.warning && request.critical && *request.warning < *request.critical) {
        watchdog.print("TIDEMARK UNKNOWN - -w " + std::to_string(*request.warning) +
                       " is under -c " + std::to_string(*request.critical) +
                       ": the warning comes first, at as many days or more\n");
        return 3;
    }
    kit::Json db;
    try {
        db = load();
    } catch (const std::exception& e) {
        watchdog.print("TIDEMARK UNKNOWN - " + kit::printable(e.what()) + "\n");
        return 3;
    }
    const Answer answer = judge_all(request, parts.clock(), db);
    std::string text;
    for (const auto& line : answer.lines) {
        // Hosts and reasons come from the file: none of them may break a line or move the cursor.
        text += kit::printable(line) + "\n";
    }
    watchdog.print(text);
    return exit_code(answer.outcome);
}

}  // namespace tidemark::cli
