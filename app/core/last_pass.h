#pragma once
// The last pass's alerts, kept beside the data file in `last-pass.json` so the window can list
// them, including the ones that could not be shown (no display, no notification service, a
// headless run): every alert carries "shown": true or false.
//
//   {"finished": "2026-12-21 09:00:12",
//    "alerts": [{"severity": "critical", "host": "a.example",
//                "message": "TLS certificate expired 3 day(s) ago.", "shown": false,
//                "key": "ssl:expired", "delivery": "due"}],
//    "duration_seconds": 4.2, "finished_utc": "2026-12-21T08:00:12Z"}
//
// `key` is the notification key the alert set, `duration_seconds` the pass's wall time,
// `finished_utc` the instant of `finished` in UTC (what orders two passes); a file written
// without them still reads.
//
// `delivery` says whether an alert is still owed a showing, so that each is shown at most once
// whatever is killed and when, and one its pass did not get to show is shown by the next:
// - "unsaved": recorded before its pass writes the data file. Whether that write happened is read
//   from the data file itself: the alert's key holds the stamp of its host's record.
// - "due": its pass saved it and has not shown it yet.
// - "retry": a showing failed (no display); it is given one more.
// - "done": taken to be shown, or never to be (notification off, the last try failed). A file
//   written without `delivery` reads as done.
// The pass carries the owed alerts of the record it replaces into its own, and takes them to
// be shown (marks them done) before it shows them: a kill between the two loses one showing
// rather than doubling it.
//
// Each step is a locked read-modify-write of the whole file (written like the data file,
// atomically), and a step never replaces what a later pass wrote. Qt-free.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/record.h"
#include "app/core/watch.h"

namespace tidemark {

// last-pass.json beside the data file.
std::filesystem::path last_pass_path();

enum class Delivery { unsaved, due, retry, done };

struct PassAlert {
    Alert alert;
    bool shown = false;
    Delivery delivery = Delivery::done;
};

struct LastPass {
    std::string finished;  // the pass's `last_run` stamp
    std::vector<PassAlert> alerts;
    std::optional<double> duration_seconds;  // the pass's wall time; none when not recorded
    std::string finished_utc{};  // the same instant as "2026-12-21T08:00:12Z"; empty when none
};

// When the whole list was last checked, the data file's `last_run`: from the recorded pass's UTC
// stamp (`finished_utc`) when that pass is the one `last_run` names (its `finished` is the same
// text), else from the local stamp alone; none when `last_run` is no stamp.
std::optional<Instant> last_run_at(const Json& last_run, std::string_view finished,
                                   const Json& finished_utc);

// The last pass as recorded; none when there is no record or it cannot be read as one (an entry
// of the wrong shape is left out).
std::optional<LastPass> load_last_pass(const std::filesystem::path& path = last_pass_path());

// Records a pass that finished at `finished` (its stamp; `finished_utc` the same instant in UTC,
// not written when empty) with `alerts`, none of them shown yet, and took `duration_seconds`
// (not written when none). The record of a pass that finished later (by the UTC stamps when both
// have one) is kept instead.
void record_pass(const std::string& finished, const std::vector<Alert>& alerts,
                 const std::filesystem::path& path = last_pass_path(),
                 std::optional<double> duration_seconds = std::nullopt,
                 const std::string& finished_utc = {});

// Records `pass` whole, each alert as it stands, unless a later pass has been recorded.
void record_pass(const LastPass& pass, const std::filesystem::path& path = last_pass_path());

// Records `pass` with, before its own alerts, those the record it replaces still owes
// (owed_alerts, read against `db`, the data file as the pass read it), in one locked step, so a
// showing that takes them meanwhile is either before it or sees them in the new record. Returns
// the record replaced; none when there was none.
std::optional<LastPass> record_pass(const LastPass& pass, const kit::Json& db,
                                    const std::filesystem::path& path = last_pass_path());

// Marks the alerts of the pass that finished at `finished` as shown, unless a later pass has
// been recorded since.
void mark_shown(const std::string& finished, const std::filesystem::path& path = last_pass_path());

// The alerts of `last` still owed a showing: "due" and "retry" ones, and "unsaved" ones whose
// save `db` (the data file as it stands) shows, as "due". In the order recorded.
std::vector<PassAlert> owed_alerts(const LastPass& last, const kit::Json& db);

// The pass that finished at `finished` has written the data file: its "unsaved" alerts that are
// among `kept` (the hosts still listed) become "due", the others are dropped; the record takes
// `duration_seconds`, the pass's wall time with its write, when it had one.
void commit_pass(const std::string& finished, const std::vector<Alert>& kept,
                 std::optional<double> duration_seconds,
                 const std::filesystem::path& path = last_pass_path());

// The pass that finished at `finished` could not write the data file: its "unsaved" alerts are
// dropped and the record again says when `before` (the record it replaced; none: no record)
// finished and how long it took.
void abandon_pass(const std::string& finished, const std::optional<LastPass>& before,
                  const std::filesystem::path& path = last_pass_path());

// Takes every owed alert of the record to be shown: "due", "retry" and the "unsaved" ones whose
// save `db` (the data file as it stands) shows become "done" on disk before anything is shown;
// other "unsaved" ones are left to their pass, or the next. Returns the record's stamp with the
// alerts taken, each with the delivery it had ("unsaved" as "due"); none when there is no
// record.
std::optional<LastPass> claim_owed(const kit::Json& db,
                                   const std::filesystem::path& path = last_pass_path());

// After the alerts `claimed` (from claim_owed) were shown (`shown`), or not: shown ones are
// marked so; of the ones not shown, each that was "due" is given its one more try ("retry").
// Nothing changes when a later pass has been recorded since.
void settle_claim(const LastPass& claimed, bool shown,
                  const std::filesystem::path& path = last_pass_path());

}  // namespace tidemark
