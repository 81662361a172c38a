#pragma once
// The watch database and the check pass: where the file lives, loading and writing it, judging
// one host's fresh check against its last record, and one pass over the whole list.
//
// Every writer goes through `update`: under the lock beside the file it re-reads what is on disk,
// applies its own change and writes the result, so the window and an unattended run never undo
// each other's work. A file that cannot be read as a watch database is never written over:
// loading and writing it throw DamagedFile, and it stays byte for byte as it was.
//
// This unit links no Qt: the desktop alert is passed in by the caller.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/json.h"
#include "kit/expiry/expiry.h"
#include "kit/settings.h"
#include "kit/store/store.h"

namespace tidemark {

inline constexpr std::string_view PRODUCT = "tidemark";

// The most hosts the list holds: the window and the command line refuse to add more.
inline constexpr std::size_t MAX_HOSTS = 1000;

// The watch list exists but is not JSON or not shaped as a watch database.
class DamagedFile : public std::runtime_error {
  public:
    DamagedFile(const std::filesystem::path& path, const std::string& detail);
};

// "A check is already running.": another pass holds the pass lock beside the file.
inline constexpr std::string_view ALREADY_RUNNING = "A check is already running.";
class PassRunning : public std::runtime_error {
  public:
    PassRunning();
};

// "The check was stopped.": the pass was told to stop (PassOptions::stop) before it saved.
inline constexpr std::string_view PASS_STOPPED = "The check was stopped.";
class PassStopped : public std::runtime_error {
  public:
    PassStopped();
};

struct Alert {
    std::string severity;  // "critical", "warning" or "notice"
    std::string host;
    std::string message;
    std::string key{};  // the notification key it set ("ssl:30", "ssl:expired", ...)
    bool operator==(const Alert&) const = default;
};

// The check of one host, with the settings of the pass or assessment it runs in: a pass gives
// PassOptions::real with its shared lookups and its stop, and assess adds the host's last
// certificate clock (`previous_ssl`, whose OCSP verdict may be reused). A check of its own may
// ignore them. A pass calls it from as many threads at once as it has workers.
using CheckFn = std::function<kit::Json(std::string_view target, bool want_registration,
                                        const kit::expiry::CheckOptions& options)>;

// The real check of one host, kit::expiry::check with the settings given: the default of every
// CheckFn parameter.
kit::Json real_check(std::string_view target, bool want_registration,
                     const kit::expiry::CheckOptions& options);

using AlertFn = std::function<void(const std::string& title, const std::string& body)>;

// The local date and time now, to the second, as the file stores it: "2025-03-03 09:00:12".
std::string now_stamp();

// The folder the data lives in: the one `--data` named, else $TIDEMARK_DATA when set and not
// empty, else the per-user folder (kit::store); created when missing (private to the user).
std::filesystem::path data_folder();

// The folder `--data` or TIDEMARK_DATA chose, made absolute; none when the per-user folder is
// the one in use. The background check is given it, so it reads the same list.
std::optional<std::filesystem::path> chosen_data_folder();

// The folder of `--data`, for the rest of the process and the programs it starts (it becomes
// TIDEMARK_DATA); relative to the working folder now. Call it before any thread starts.
void use_data_folder(const std::filesystem::path& folder);

// Moves the data of an older release to the per-user folder when no other folder is chosen, and
// returns the line that says what happened (empty when nothing did): kit::move_former_store.
std::string settle_data_folder();

// That line, handed to the window's module, which cannot see standard error: through the
// environment, as the folder is. Taking it clears it, so one window shows it once and no program
// started from the window inherits it. Empty when there is none.
void hand_data_note(const std::string& line);
std::string take_data_note();

// assets.json in data_folder() (created when missing).
std::filesystem::path db_path();

// {"assets": [], "state": {}}, a new one per call.
kit::Json empty_db();

// The database on disk; the empty database when there is no file yet.
kit::Json load();

// Writes `db` whole in place of the file.
void save(const kit::Json& db);

// Read-modify-write: `change` gets the database as the file holds it now and edits it; the
// result is written and returned. When `change` throws, nothing is written. The window's add
// and remove go through here. `change` runs under the writers' lock: it must not itself load,
// save or update the watch list (it would wait for itself until the lock times out). A caller
// that writes often keeps a `cache`: it holds what the last call wrote, and while the file
// still holds exactly those bytes the next call edits that copy instead of parsing the file.
kit::Json update(const std::function<void(kit::Json& db)>& change, kit::JsonFile* cache = nullptr);

// A certificate that lives this long or less comes from an automated CA, in practice, and is
// renewed by a client: one still served with under a quarter of its life left raises "Renewal of
// %s looks stuck: it should have renewed %d day(s) ago." (key "ssl:renewal") once.
inline constexpr int AUTOMATED_LIFETIME = 100;

// One host's fresh check judged against its previous record (null when it has none): the new
// record, and the alerts it raises, certificate first (its step, then a stuck renewal, then the
// chain), then registration, then trust loss, then the registry statuses that take the domain
// off the net (on hold, redemption, pending delete), then a registration no longer found, then
// a clock that cannot be checked for the second time in a row. A clock whose check fails keeps
// its last good reading (`last_good`, with `failing_since`) and is judged from it. Each clock's
// steps are those of ladder_of (app/core/record.h) for `entry`, the host's asset entry (null: none
// of its own); a host's own ladder also gives its clock's stored level. Keys and severities go by a
// step's place, so a changed ladder re-arms nothing that already fired. `check` runs with
// `options`, their `previous_ssl` set to the previous record's certificate clock. The record ends
// with the check's `checked_utc`, when the check gave one.
struct Assessment {
    kit::Json record;
    std::vector<Alert> alerts;
};
Assessment assess(std::string_view host, const kit::Json& previous,
                  const CheckFn& check = real_check, const kit::Json& entry = kit::Json(),
                  kit::expiry::CheckOptions options = {});

// The one desktop alert for a pass's alerts; none when there are none. The body leads with the
// worst: expiry alerts (key "...:expired"), then critical, warning and notice ones, list order
// within each, as "HOST: MESSAGE", the rest counted by those words ("+3 more (1 expired, 2
// critical)"). It is urgent when any alert is critical or an expiry.
struct Summary {
    std::string title;
    std::string body;
    bool urgent = false;
};
std::optional<Summary> summary(const std::vector<Alert>& alerts);

// The ends of the summary's title: "Tidemark: action needed" when it is urgent, else "Tidemark:
// heads up".
inline constexpr std::string_view ACTION_NEEDED = ": action needed";
inline constexpr std::string_view HEADS_UP = ": heads up";

// Whether a desktop alert of `alerts` is urgent: any of them is critical or an expiry.
bool urgent(const std::vector<Alert>& alerts);
// Whether a summary's title is that of an urgent one: what a desktop alert, handed only the
// title and the body, gives as its urgency.
bool urgent_title(std::string_view title);

// One pass over the list: every host assessed in list order, the records merged into the file
// as it stands when the pass ends (hosts added meanwhile are kept, hosts removed meanwhile get
// no record back and raise nothing), `last_run` stamped, the file written, then the summary
// shown through `alert` when `notify_user` is on. Returns the database as written and the
// alerts of the hosts still listed. With `options.only` not empty, just the listed hosts it names
// are checked; the others keep their records, and `last_run`, which says when the whole list was
// last checked, is left as it was.
//
// No threshold is ever notified twice, whoever else writes the file meanwhile:
// - A pass holds the pass lock (`assets.json.pass`) from before it reads the file until it has
//   written it, so two passes (the window's and unattended runs, in any processes) never judge
//   the same snapshot. One that finds the lock taken throws PassRunning at once, having checked
//   and written nothing. The lock is let go before the alert is shown: by then the keys it
//   reports are on disk.
// - A host's `notified` is merged three-way against the pass's snapshot (detail::merge_notified): a
// key
//   that another writer set or removed meanwhile stays as that writer left it, unless this pass
//   changed the same key. The rest of the record is this pass's reading.
//
// The hosts are checked by a pool of workers, each taking the next host of the list; the records
// and alerts are then placed in list order, so they are the same whatever the number of workers
// and whatever order the checks end in. A check that throws ends the pass as it would with one
// worker: no further host is started, the running ones are waited for, and the failure of the
// host earliest in the list is thrown, nothing saved.
struct PassResult {
    kit::Json db;
    std::vector<Alert> alerts;
    // Why settings.json was refused (the pass then ran with the defaults); empty when it was not.
    std::string settings_problem{};
};

// How long a pass that has alerts to show waits for another's summary to leave the screen (a
// toast being handed over, a fallback window the user has not closed); past it, its alerts are
// left owed, for the next pass or the window when it opens.
inline constexpr std::chrono::milliseconds ALERT_WAIT{30'000};

// The most workers a pass runs: a check spends nearly all its time waiting on the network, so
// many in flight pay, but beyond this a pass gains nothing but open connections and threads.
inline constexpr std::size_t MAX_JOBS = 256;

// One host's check has ended, as a pass tells PassOptions::progress. What it refers to lives
// for the call only.
struct HostChecked {
    std::size_t checked = 0;  // how many checks have ended, this one among them
    std::size_t total = 0;    // how many hosts the pass checks
    std::string_view host;    // as listed
    std::size_t index = 0;    // its place among the hosts the pass checks, in list order
    // Its new record, as the pass will save it; a registration still being looked up reads
    // kit::expiry::NOT_IN_TIME here, and its answer comes with the saved record.
    const kit::Json& record;
    std::vector<std::string_view> running;       // the hosts still being checked, in list order
    std::chrono::steady_clock::duration took{};  // from the start of its check to its end
};

struct PassOptions {
    // Hosts checked at once: 1 checks one host after another; held to 1..MAX_JOBS.
    std::size_t jobs = static_cast<std::size_t>(kit::settings::CHECK_JOBS);
    // Told as each host's check ends, in any order. Called on the pass's workers, one call at a
    // time, `checked` rising by one each call.
    std::function<void(const HostChecked& ended)> progress;
    // What the time each check takes is measured with; called on the workers, many at once.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    // The settings every host's check is given, whatever the check. The pass adds a
    // SharedLookups of its own, so each registrable domain is looked up once per pass, and its
    // `stop`; assess adds the host's previous certificate clock.
    kit::expiry::CheckOptions real;
    // When not empty, only the listed hosts it names are checked; the others keep their records,
    // and `last_run`, which says when the whole list was last checked, is left as it was.
    std::vector<std::string> only;
    // Once a stop is requested (the window closing), the pass starts no further host, waits for
    // the checks running, and throws PassStopped instead of saving; when it had saved already, it
    // shows no alert.
    std::stop_token stop{};
    // ALERT_WAIT, made short by tests.
    std::chrono::milliseconds alert_wait = ALERT_WAIT;
    // How long the pass waits for its registration lookups once its certificate checks have
    // ended; what it had no time for reads kit::expiry::NOT_IN_TIME and is asked first next time.
    std::chrono::milliseconds registry_budget{kit::expiry::REGISTRY_BUDGET};
};

// The line that tells how far a pass has come: "Checked 12 of 40" while more than NAMED_WAITING
// hosts are left, then the first still being checked, in list order, and how many more are
// left: "Checked 996 of 1000; waiting for api.example.net, 3 more", "Checked 999 of 1000;
// waiting for api.example.net". `waiting_for` is that host (empty: none is known, the plain line).
inline constexpr std::size_t NAMED_WAITING = 5;
std::string progress_line(std::size_t checked, std::size_t total, std::string_view waiting_for);

// Each alert is shown at most once, whatever is killed and when, and none while another
// summary is on screen (last_pass.h keeps where each alert stands):
// - Before it writes the file, the pass records its alerts as not saved yet, with the alerts the
//   last record still owes a showing; once written, its own become owed. A pass with
//   notification off (or no `alert`) records its own as never to be shown. A failed write
//   takes its alerts out of the record again.
// - To show them it takes the alert lock (`assets.json.alert`, waiting up to
//   `options.alert_wait`) while it still holds the pass lock, marks every owed alert as taken,
//   lets the pass lock go and shows them all in one summary, holding the alert lock until the
//   summary has gone. A summary that could not be shown is given one more try by the next pass
//   or the window.
PassResult run_pass(bool notify_user, const AlertFn& alert, const CheckFn& check = real_check,
                    const PassOptions& options = {});

// The alerts a pass left owed (it was killed, or could not show them), shown once in one summary
// through `alert`, as the window does when it opens. Nothing is shown while another summary is
// on screen; a pass running meanwhile shows none of them a second time. Whether a summary was
// shown; throws what `alert` throws, the alerts then given their one more try.
bool show_owed(const AlertFn& alert);

// ---- reachable from the tests ------------------------------------------------------------------

namespace detail {

// The notification keys a pass writes for one host: `theirs` (on disk now) with the changes this
// pass made to `base` (what it read) to get `ours`: keys it set or changed take its value, keys
// it removed go; every other key stays as `theirs` has it. Non-objects count as empty.
kit::Json merge_notified(const kit::Json& base, const kit::Json& ours, const kit::Json& theirs);

// Runs work(i) for every i below `count` on up to `jobs` threads (the caller's among them), each
// taking the next index in turn, and tells `ended` after each work(i) that returns: i, how many
// have returned, and the indices the pass is still waiting for (running, or set aside). A work(i)
// whose address is full (kit::net::AddressBusy, kit/net/gate.h) is set aside and run again,
// before any later index, once its address has room; meanwhile its thread takes other indices.
// The first exception stops the taking of further indices; once the running ones (and those set
// aside before it) have ended, the exception of the lowest index is thrown: the one a single
// thread going up from 0 would have met first.
using Ended =
    std::function<void(std::size_t index, std::size_t done, const std::set<std::size_t>& running)>;
void for_each_host(std::size_t count, std::size_t jobs,
                   const std::function<void(std::size_t index)>& work, const Ended& ended);

// Points in a pass where a test may stop it: its file written, and its record of alerts told so.
enum class PassStep { saved, committed };
using PassObserver = std::function<void(PassStep)>;

// run_pass, with `observe` told at each of those points.
PassResult run_pass(bool notify_user, const AlertFn& alert, const CheckFn& check,
                    const PassOptions& options, const PassObserver& observe);

// Throws DamagedFile unless `db` is an object with an "assets" list of entries that each hold a
// host text, and a "state" object.
void check_shape(const kit::Json& db, const std::filesystem::path& path);

}  // namespace detail

}  // namespace tidemark
