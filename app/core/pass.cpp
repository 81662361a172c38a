#include "app/core/watch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/core/hostlist.h"
#include "app/core/last_pass.h"
#include "app/core/record.h"
#include "app/core/user_settings.h"
#include "app/core/watch_internal.h"
#include "kit/base/clock.h"
#include "kit/expiry/expiry.h"
#include "kit/expiry/registration.h"
#include "kit/net/gate.h"
#include "kit/net/host.h"
#include "kit/platform/system.h"
#include "kit/settings.h"
#include "kit/store/store.h"

namespace tidemark {

using kit::Json;
using kit::expiry::Level;

namespace {

// The record of the last pass is a note beside the data, not the data: a pass whose list is
// saved does not fail because that note could not be written.
void side_note(const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception&) {
    }
}

}  // namespace

namespace {

// The ranks the summary orders by, worst first, with the word that counts the hidden ones.
enum class Rank { expired, critical, warning, notice, other };
inline constexpr std::array<std::string_view, 5> RANK_WORDS{"expired", "critical", "warning",
                                                            "notice", "other"};

Rank rank_of(const Alert& a) {
    if (a.key.ends_with(":expired")) {
        return Rank::expired;
    }
    if (a.severity == kit::expiry::word(Level::critical)) {
        return Rank::critical;
    }
    if (a.severity == kit::expiry::word(Level::warning)) {
        return Rank::warning;
    }
    return a.severity == kit::expiry::word(Level::notice) ? Rank::notice : Rank::other;
}

}  // namespace

bool urgent_title(std::string_view title) {
    return title.ends_with(ACTION_NEEDED);
}

bool urgent(const std::vector<Alert>& alerts) {
    return std::any_of(alerts.begin(), alerts.end(),
                       [](const Alert& a) { return rank_of(a) <= Rank::critical; });
}

std::optional<Summary> summary(const std::vector<Alert>& alerts) {
    if (alerts.empty()) {
        return std::nullopt;
    }
    // The worst first, so what a glance at the desktop takes in is what matters most; a stable
    // sort keeps list order within a rank.
    std::vector<const Alert*> order;
    order.reserve(alerts.size());
    for (const auto& a : alerts) {
        order.push_back(&a);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Alert* x, const Alert* y) { return rank_of(*x) < rank_of(*y); });
    const Alert& first = *order.front();
    const bool critical = urgent(alerts);
    Summary s{
        std::string(kit::settings::PRODUCT) + std::string(critical ? ACTION_NEEDED : HEADS_UP),
        first.host + ": " + first.message, critical};
    if (order.size() > 1) {
        std::array<std::size_t, RANK_WORDS.size()> hidden{};
        for (std::size_t i = 1; i < order.size(); ++i) {
            ++hidden[static_cast<std::size_t>(rank_of(*order[i]))];
        }
        std::string counts;
        for (std::size_t r = 0; r < hidden.size(); ++r) {
            if (hidden[r] > 0) {
                counts += (counts.empty() ? "" : ", ") + std::to_string(hidden[r]) + " " +
                          std::string(RANK_WORDS[r]);
            }
        }
        s.body += " +" + std::to_string(order.size() - 1) + " more (" + counts + ")";
    }
    return s;
}

namespace detail {

void for_each_host(std::size_t count, std::size_t jobs,
                   const std::function<void(std::size_t index)>& work, const Ended& ended) {
    // A host whose address is full is set aside rather than waited for, and taken up again,
    // before any later one, once its address has room: a worker never sits at the gate while
    // hosts on other addresses could run.
    struct SetAside {
        std::size_t index;
        std::vector<std::string> keys;
    };
    auto& gate = kit::net::address_gate();
    std::mutex lock;  // guards everything below and the calls of `ended`
    std::size_t next = 0;
    std::size_t done = 0;
    // Started and not ended, those set aside among them: the hosts a pass is still waiting for.
    std::set<std::size_t> running;
    std::vector<SetAside> aside;  // in list order
    std::map<std::size_t, std::exception_ptr> failures;
    // The next host to run: one set aside that may go now, else the next in the list. After a
    // failure only the hosts before it still run, as they would have on one worker.
    const auto pick = [&]() -> std::optional<std::size_t> {
        const std::size_t bound = failures.empty() ? count : failures.begin()->first;
        std::erase_if(aside, [&](const SetAside& a) { return a.index > bound; });
        for (auto it = aside.begin(); it != aside.end(); ++it) {
            if (gate.has_room(it->keys)) {
                const std::size_t i = it->index;
                aside.erase(it);
                return i;
            }
        }
        if (failures.empty() && next < count) {
            return next++;
        }
        return std::nullopt;
    };
    const auto run = [&] {
        const kit::net::DeferWhenBusy defer;
        std::unique_lock guard(lock);
        for (;;) {
            const auto seen = gate.changes();
            const auto i = pick();
            if (!i) {
                if (aside.empty()) {
                    return;
                }
                guard.unlock();
                gate.wait_change(seen, std::chrono::milliseconds(100));
                guard.lock();
                continue;
            }
            running.insert(*i);
            guard.unlock();
            try {
                work(*i);
                guard.lock();
                ++done;
                running.erase(*i);
                if (ended) {
                    ended(*i, done, running);
                }
            } catch (kit::net::AddressBusy& busy) {
                guard.lock();
                const auto at = std::find_if(aside.begin(), aside.end(),
                                             [&](const SetAside& a) { return a.index > *i; });
                aside.insert(at, SetAside{*i, std::move(busy.keys)});
            } catch (...) {
                if (!guard.owns_lock()) {
                    guard.lock();
                }
                running.erase(*i);
                failures.emplace(*i, std::current_exception());
            }
        }
    };
    // The calling thread is one of the workers.
    const std::size_t workers = std::min(std::clamp<std::size_t>(jobs, 1, MAX_JOBS), count);
    {
        std::vector<std::jthread> others;
        for (std::size_t w = 1; w < workers; ++w) {
            try {
                others.emplace_back(run);
            } catch (const std::system_error&) {
                break;  // no more threads to be had: the ones there are share the work
            }
        }
        run();
    }  // joined
    // Every host before the failed one has run and ended: the earliest failure is the one a
    // single worker going through the list would have met first.
    if (!failures.empty()) {
        std::rethrow_exception(failures.begin()->second);
    }
}

}  // namespace detail

namespace {

// Held from before the pass reads the file until it has written it: a second pass would judge
// the same snapshot and raise the same alerts. PassRunning when another pass holds it.
kit::FileLock take_pass_lock(const std::filesystem::path& path) {
    auto taken = [&] {
        try {
            return kit::FileLock::try_take(kit::beside(path, ".pass"), path);
        } catch (const kit::StoreError&) {
            // A folder where no lock can be made: in the words the save would have used.
            kit::check_writable(path);
            throw;
        }
    }();
    if (!taken) {
        throw PassRunning();
    }
    return std::move(*taken);
}

// The hosts a pass checks, in list order, with their asset entries (any ladders of their own)
// and their records in the snapshot (null: no record yet). They point into the snapshot.
struct DueHosts {
    std::vector<const std::string*> hosts;
    std::vector<const Json*> entries;
    std::vector<Json*> before;
};

DueHosts due_hosts(Json& db, const std::unordered_set<std::string>& chosen) {
    std::unordered_map<std::string, Json*> previous;
    for (auto& [host, record] : db["state"].items()) {
        previous.emplace(host, &record);
    }
    // A hand-edited list may name a host twice, in any spelling of its host key: it is checked
    // once, at its first place.
    DueHosts due;
    std::unordered_set<std::string> seen;
    for (const auto& entry : db["assets"]) {
        const auto& host = entry["host"].get_ref<const std::string&>();
        if (!seen.insert(host_key(host)).second || (!chosen.empty() && !chosen.contains(host))) {
            continue;
        }
        const auto it = previous.find(host);
        due.hosts.push_back(&host);
        due.entries.push_back(&entry);
        due.before.push_back(it != previous.end() ? it->second : nullptr);
    }
    return due;
}

const Json NONE;

using TimeStamp = std::chrono::steady_clock::time_point;

// One host's fresh record, with the keys its record held when the pass read it.
struct Fresh {
    std::string host;
    Json record;
    Json base;
};

struct Checked {
    std::vector<Fresh> records;  // in list order
    std::vector<Alert> alerts;   // in list order
};

// Every due host assessed on the pass's workers, each check given the pass's settings. Throws
// PassStopped when told to stop, and the earliest host's failure when a check throws.
Checked check_due(DueHosts& due, const CheckFn& check, const PassOptions& options) {
    // Every host's check gets the pass's settings, with lookups shared by the pass's hosts.
    auto settings = options.real;
    settings.lookups =
        std::make_shared<kit::expiry::SharedLookups>(options.registry_budget, options.jobs);
    settings.stop = options.stop;
    const std::size_t count = due.hosts.size();
    // What the last pass had no time for is asked before anything else.
    for (const Json* before : due.before) {
        const Json& domain = before != nullptr ? field(*before, "domain") : NONE;
        if (text_field(domain, "error") == kit::expiry::NOT_IN_TIME &&
            field(domain, "of").is_string()) {
            settings.lookups->ask(domain["of"].get<std::string>(), settings.rdap);
        }
    }
    std::vector<Assessment> assessed(count);
    std::vector<Json> bases(count);
    // The results whose registration was still being looked up when their check ended.
    std::vector<Json> awaiting(count);
    const auto keep_keys_only = [&](std::size_t i) {
        // The old record is not read again: only its keys stay, which is all the merge looks
        // at should the save edit this very snapshot (the new record then takes its place).
        // So a long list is not held twice, old and new, while the pass runs.
        if (Json* before = due.before[i]; before != nullptr && before->is_object()) {
            Json keys = Json::object();
            keys["notified"] = bases[i];
            *before = std::move(keys);
        }
    };
    // How long each host's check took, written and read by the worker that ran it.
    std::vector<std::chrono::steady_clock::duration> took(options.progress ? count : 0);
    detail::Ended ended;
    if (options.progress) {
        ended = [&](std::size_t i, std::size_t done, const std::set<std::size_t>& running) {
            HostChecked told{.checked = done,
                             .total = count,
                             .host = *due.hosts[i],
                             .index = i,
                             .record = assessed[i].record,
                             .running = {},
                             .took = took[i]};
            told.running.reserve(running.size());
            for (const std::size_t r : running) {
                told.running.emplace_back(*due.hosts[r]);
            }
            options.progress(told);
        };
    }
    detail::for_each_host(
        count, options.jobs,
        [&](std::size_t i) {
            if (options.stop.stop_requested()) {
                throw PassStopped();  // ends the taking of hosts, as a failure does
            }
            const auto started = options.progress ? options.clock() : TimeStamp{};
            const Json* before = due.before[i];
            const Json& was = before != nullptr ? *before : NONE;
            const CheckFn noted = [&](std::string_view target, bool want,
                                      const kit::expiry::CheckOptions& with) {
                Json result = check(target, want, with);
                if (kit::expiry::awaits_registration(result)) {
                    awaiting[i] = result;
                }
                return result;
            };
            assessed[i] = assess(*due.hosts[i], was, noted, *due.entries[i], settings);
            if (options.progress) {
                took[i] = options.clock() - started;
            }
            bases[i] = field(was, "notified");
            if (awaiting[i].is_null()) {
                keep_keys_only(i);
            }
        },
        ended);
    if (options.stop.stop_requested()) {
        throw PassStopped();
    }
    // The certificate checks have ended: the registrations have the budget from here, then each
    // host still waiting is judged again with what its lookup read (or NOT_IN_TIME).
    settings.lookups->settle(std::chrono::steady_clock::now() + options.registry_budget,
                             options.stop);
    if (options.stop.stop_requested()) {
        throw PassStopped();
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (awaiting[i].is_null()) {
            continue;
        }
        if (kit::expiry::settle_registration(awaiting[i], settings)) {
            const Json& was = due.before[i] != nullptr ? *due.before[i] : NONE;
            const CheckFn read = [&](std::string_view, bool, const kit::expiry::CheckOptions&) {
                return awaiting[i];
            };
            assessed[i] = assess(*due.hosts[i], was, read, *due.entries[i], settings);
        }
        awaiting[i] = Json();
        keep_keys_only(i);
    }

    // The workers allocated in malloc arenas apart from the main one; what the checks freed there
    // is given back before the save lays out its copy of the file, instead of staying resident
    // beside it.
    if (count > 1 && options.jobs > 1) {
        kit::platform::release_free_memory();
    }

    Checked out;
    out.records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.records.push_back({*due.hosts[i], std::move(assessed[i].record), std::move(bases[i])});
        auto& raised = assessed[i].alerts;
        out.alerts.insert(out.alerts.end(), std::make_move_iterator(raised.begin()),
                          std::make_move_iterator(raised.end()));
    }
    return out;
}

// The fresh records placed into the database as the file holds it now: hosts no longer listed
// get none, each host's keys merged three-way with what another writer did meanwhile. Returns
// the hosts listed now.
std::unordered_set<std::string> merge_records(Json& current, std::vector<Fresh>& records) {
    std::unordered_set<std::string> listed;
    for (const auto& entry : current["assets"]) {
        listed.insert(entry["host"].get<std::string>());
    }
    // By index rather than state[host]: ordered_map finds a name by linear search.
    auto& state = current["state"].get_ref<Json::object_t&>();
    std::unordered_map<std::string_view, Json*> stored;
    for (auto& [host, record] : state) {
        stored.emplace(host, &record);
    }
    std::vector<Fresh*> fresh;
    for (auto& entry : records) {
        if (!listed.contains(entry.host)) {
            continue;
        }
        const auto it = stored.find(entry.host);
        const Json& theirs = it != stored.end() ? field(*it->second, "notified") : NONE;
        Json& ours = entry.record["notified"];
        if (theirs != entry.base) {
            ours = detail::merge_notified(entry.base, ours, theirs);
        }
        if (it != stored.end()) {
            *it->second = std::move(entry.record);
        } else {
            fresh.push_back(&entry);
        }
    }
    // Appending moves the members, so only after the last use of `stored`.
    for (auto* entry : fresh) {
        state.emplace_back(entry->host, std::move(entry->record));
    }
    return listed;
}

// The summary of a pass's alerts through `alert`, and the note that it was shown: for a pass
// whose alerts could not be recorded, so nothing else can owe them.
void show_summary(const AlertFn& alert, const std::vector<Alert>& alerts,
                  const std::string& finished) {
    if (const auto s = summary(alerts)) {
        alert(s->title, s->body);
        side_note([&] { mark_shown(finished); });
    }
}

// Held while a summary is on screen, so no other shows one meanwhile. None when it stays taken
// for `wait` (none: not waited for) or no lock can be made.
std::optional<kit::FileLock> take_alert_lock(const std::filesystem::path& path,
                                             std::chrono::milliseconds wait) {
    try {
        // Beside the file a link ends at, as the pass lock is: two profiles linked to one file
        // share one summary at a time.
        const auto lock = kit::beside(path, ".alert");
        if (wait.count() <= 0) {
            return kit::FileLock::try_take(lock, path);
        }
        return std::make_optional<kit::FileLock>(lock, wait, path);
    } catch (const kit::StoreError&) {
        return std::nullopt;
    }
}

// Every owed alert of the record taken and shown in one summary. The pass lock is let go once
// they are taken, before the summary goes up: it may stay up for as long as the user leaves it.
// Whether a summary was shown.
bool show_claimed(const AlertFn& alert, const Json& db, std::optional<kit::FileLock>& pass_lock) {
    std::optional<LastPass> claimed;
    side_note([&] { claimed = claim_owed(db); });
    pass_lock.reset();
    if (!claimed) {
        return false;
    }
    std::vector<Alert> alerts;
    for (const PassAlert& a : claimed->alerts) {
        alerts.push_back(a.alert);
    }
    const auto s = summary(alerts);
    if (!s) {
        return false;
    }
    try {
        alert(s->title, s->body);
    } catch (...) {
        side_note([&] { settle_claim(*claimed, false); });
        throw;
    }
    side_note([&] { settle_claim(*claimed, true); });
    return true;
}

}  // namespace

PassResult run_pass(bool notify_user, const AlertFn& alert, const CheckFn& check,
                    const PassOptions& options) {
    return detail::run_pass(notify_user, alert, check, options, {});
}

PassResult detail::run_pass(bool notify_user, const AlertFn& alert, const CheckFn& check,
                            const PassOptions& options, const PassObserver& observe) {
    const auto started = std::chrono::steady_clock::now();
    const std::unordered_set<std::string> chosen(options.only.begin(), options.only.end());
    const auto path = db_path();
    std::optional<kit::FileLock> pass_lock{take_pass_lock(path)};
    // A file that cannot be written fails the pass now, not after every host has been checked.
    kit::check_writable(path);
    kit::JsonFile snapshot = read_db(path);
    // What the record this pass replaces still owes is read against the file as the pass read
    // it; the checks trim the snapshot's records, so what that reading needs is kept aside.
    Json witness{{"state", Json::object()}};
    {
        // Appended, not looked up: ordered_map finds a name by linear search.
        auto& kept = witness["state"].get_ref<Json::object_t&>();
        for (const auto& [host, stored] : snapshot.data["state"].items()) {
            kept.emplace_back(host, Json{{"checked", field(stored, "checked")},
                                         {"notified", field(stored, "notified")}});
        }
    }
    LastPass record;
    // The user's RDAP rows go over the built-in ones; a damaged settings file leaves the
    // defaults, and the caller is told why.
    const auto settings = read_settings();
    PassOptions with = options;
    apply(settings.settings, with.real.rdap);

    Checked checked = [&] {
        DueHosts due = due_hosts(snapshot.data, chosen);
        return check_due(due, check, with);
    }();
    const auto finished_at = std::chrono::system_clock::now();
    const std::string finished = kit::write_stamp(finished_at);

    // The alerts are kept for the window before the file is written: a kill after the write
    // still leaves them to be shown, and a summary that cannot be shown (no display, a headless
    // run) is still listed there, marked as not shown.
    const bool showing = notify_user && alert;
    record.finished = finished;
    record.finished_utc = kit::write_utc_stamp(finished_at);
    for (const Alert& a : checked.alerts) {
        record.alerts.push_back({a, false, showing ? Delivery::unsaved : Delivery::done});
    }
    const auto took = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    record.duration_seconds = took();
    bool recorded = false;
    std::optional<LastPass> before;
    side_note([&] {
        before = record_pass(record, witness);
        recorded = true;
    });
    witness = Json();

    std::unordered_set<std::string> listed;
    Json db;
    try {
        // Usually nobody wrote in the meantime: then the snapshot is reused instead of parsed
        // again.
        db = update_db(
            [&](Json& current) {
                listed = merge_records(current, checked.records);
                if (chosen.empty()) {
                    current["last_run"] = finished;
                }
            },
            &snapshot);
    } catch (...) {
        if (recorded) {
            side_note([&] { abandon_pass(finished, before); });
        }
        throw;
    }
    if (observe) {
        observe(PassStep::saved);
    }
    auto& alerts = checked.alerts;
    std::erase_if(alerts, [&](const Alert& a) { return !listed.contains(a.host); });
    if (recorded) {
        side_note([&] { commit_pass(finished, alerts, took()); });
    }
    if (observe) {
        observe(PassStep::committed);
    }

    if (showing && !options.stop.stop_requested()) {
        if (!recorded) {
            pass_lock.reset();
            show_summary(alert, alerts, finished);
        } else if (const auto alert_lock = take_alert_lock(path, options.alert_wait)) {
            show_claimed(alert, db, pass_lock);
        }
    }
    return {std::move(db), std::move(alerts), settings.problem};
}

bool show_owed(const AlertFn& alert) {
    const auto path = db_path();
    // No pass lock: one that runs meanwhile finds the alerts taken, or has carried them into its
    // record, where they are taken from.
    const auto alert_lock = take_alert_lock(path, std::chrono::milliseconds(0));
    if (!alert_lock) {
        return false;
    }
    Json db;
    try {
        db = load();
    } catch (const std::exception&) {
        return false;  // what the alerts speak of cannot be read: they wait
    }
    std::optional<kit::FileLock> no_pass_lock;
    return show_claimed(alert, db, no_pass_lock);
}

namespace detail {

Json merge_notified(const Json& base, const Json& ours, const Json& theirs) {
    static const Json empty = Json::object();
    const Json& from = base.is_object() ? base : empty;
    const Json& to = ours.is_object() ? ours : empty;
    Json merged = theirs.is_object() ? theirs : empty;
    for (const auto& [key, value] : from.items()) {
        if (!to.contains(key)) {
            merged.erase(key);
        }
    }
    for (const auto& [key, value] : to.items()) {
        if (const auto was = from.find(key); was == from.end() || *was != value) {
            merged[key] = value;
        }
    }
    return merged;
}

}  // namespace detail

}  // namespace tidemark
