#pragma once
// The last pass's alerts, kept beside the data file in `last-pass.json` so the window can list
// them, including the ones that could not be shown (no display, no notification service, a
// headless run): every alert carries "shown": true or false.
//
//   {"finished": "2026-12-21 09:00:12",
//    "alerts": [{"severity": "critical", "host": "a.example",
//                "message": "TLS certificate expired 3 day(s) ago.", "shown": false,
//                "key": "ssl:expired"}],
//    "duration_seconds": 4.2, "finished_utc": "2026-12-21T08:00:12Z"}
//
// `key` is the notification key the alert set, `duration_seconds` the pass's wall time,
// `finished_utc` the instant of `finished` in UTC (what orders two passes); a file written
// without them still reads.
//
// The pass writes it in two steps: before it shows its summary (every alert not shown yet), and
// once the summary has been shown. Each step is a locked read-modify-write of the whole file
// (written like the data file, atomically), and a step never replaces what a later pass wrote.
// Qt-free.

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

struct PassAlert {
    Alert alert;
    bool shown = false;
};

struct LastPass {
    std::string finished;  // the pass's `last_run` stamp
    std::vector<PassAlert> alerts;
    std::optional<double> duration_seconds;  // the pass's wall time; none when not recorded
    std::string finished_utc;  // the same instant as "2026-12-21T08:00:12Z"; empty when none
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

// Marks the alerts of the pass that finished at `finished` as shown, unless a later pass has
// been recorded since.
void mark_shown(const std::string& finished, const std::filesystem::path& path = last_pass_path());

}  // namespace tidemark
