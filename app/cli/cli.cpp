#include "app/cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <istream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "app/cli/exports.h"
#include "app/cli/probe.h"
#include "app/cli/serve.h"
#include "app/cli/status.h"
#include "app/core/alerting.h"
#include "app/core/entered.h"
#include "app/core/hostlist.h"
#include "app/core/last_pass.h"
#include "app/core/user_settings.h"
#include "app/core/watch.h"
#include "app/report/report.h"
#include "kit/base/clock.h"
#include "kit/base/text.h"
#include "kit/expiry/registration.h"
#include "kit/net/host.h"
#include "kit/net/probe.h"
#include "kit/pdfw/pdfw.h"
#include "kit/settings.h"
#include "kit/store/store.h"

namespace tidemark::cli {

namespace {

namespace fs = std::filesystem;
using kit::Json;
using kit::expiry::Level;

// Thrown inside an update whose change turned out to be none, so the file is not rewritten.
struct Unchanged {};

fs::path to_path(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

void fail(Io& io, std::string_view message) {
    io.err << "tidemark: " << kit::printable(message) << "\n";
}

inline constexpr const char* HINT = "run \"tidemark --help\" for usage";

// `s` in at most `n` characters, ending in "..." when it was longer.
std::string cut(std::string_view s, std::size_t n) {
    return kit::shorten(s, n, "...");
}

// The terminal's colour of each level (SGR sequences), in the order of LEVELS.
inline constexpr std::array<const char*, kit::expiry::LEVEL_COUNT> TERMINAL_COLOUR{
    "\x1b[1;31m", "\x1b[31m", "\x1b[33m", "\x1b[36m", "\x1b[32m", "\x1b[2m"};

const char* colour_of(Level level) {
    return TERMINAL_COLOUR[kit::expiry::place(level)];
}

// ---- add, remove, import -----------------------------------------------------------------------

// Runs `body`, reporting a damaged file, a failed save or any other failure as `--check` does.
int guarded(Io& io, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        fail(io, e.what());
        return 1;
    }
}

// Runs `change` in one update of the file, which is written only when `change` says it changed
// something; whether it was. `change` may run more than once, each time on the file as it is then.
bool update_if(const std::function<bool(Json& disk)>& change) {
    try {
        update([&](Json& disk) {
            if (!change(disk)) {
                throw Unchanged{};
            }
        });
        return true;
    } catch (const Unchanged&) {
        return false;
    }
}

// After a write that changes what the metrics say, the textfile follows it (`chosen`, else the
// setting). A textfile that cannot be written leaves the change made and the status as it is.
void follow_textfile(Io& io, const Parts& parts, const std::string& chosen = {}) {
    if (const std::string why = refresh_textfile(to_path(chosen), parts.clock()); !why.empty()) {
        fail(io, why);
    }
}

// One line a command prints about a host: on standard output, or on standard error when it
// refuses something.
struct Line {
    std::string text;
    bool refused;
};

// Prints `lines` in order; 1 when any of them refused, else 0.
int print_lines(const std::vector<Line>& lines, Io& io) {
    bool refused = false;
    for (const auto& l : lines) {
        (l.refused ? io.err : io.out) << kit::printable(l.text) << "\n";
        refused = refused || l.refused;
    }
    return refused ? 1 : 0;
}

// The refusal of typed text that names no listed host.
std::string not_watched(const std::string& typed) {
    const std::string named = host_of(typed);
    return (named.empty() ? typed : named) + " is not being watched.";
}

int add(const std::vector<std::string>& typed, const std::vector<LadderSetting>& ladders, Io& io,
        const Parts& parts) {
    return guarded(io, [&] {
        std::vector<Line> lines;
        const std::string added_on = kit::local_date_text(parts.clock());
        const bool written = update_if([&](Json& disk) {
            lines.clear();
            bool changed = false;
            // One host at a time, so each gets its line in the order typed.
            for (std::size_t i = 0; i < typed.size(); ++i) {
                const HostBatch b = add_hosts(disk, {{i + 1, typed[i]}}, added_on, MAX_HOSTS);
                if (!b.added.empty()) {
                    set_ladders(disk["assets"].back(), ladders);
                }
                for (const auto& host : b.added) {
                    lines.push_back({"Added " + host + ".", false});
                    changed = true;
                }
                for (const auto& host : b.already) {
                    lines.push_back({host + " is already being watched.", true});
                }
                // The refusal names what was typed, so a script's log says which one it was.
                for (const auto& r : b.refused) {
                    const bool blank =
                        r.piece.text.find_first_not_of(" \t\r\n") == std::string::npos;
                    lines.push_back({blank ? r.reason : r.piece.text + ": " + r.reason, true});
                }
            }
            return changed;
        });
        const int status = print_lines(lines, io);
        if (written) {
            follow_textfile(io, parts);
        }
        return status;
    });
}

// The listed host that typed text names: its first spelling in the list with the same host key
// (the one the pass checks and records), or, for text that names no host, an entry of exactly
// that text; empty when none is listed.
std::string listed_as(const Json& db, const std::string& typed) {
    const std::string named = host_of(typed);
    const std::string key = named.empty() ? std::string() : host_key(named);
    std::string found;
    for (const Json& entry : db["assets"]) {
        const auto& host = entry["host"].get_ref<const std::string&>();
        if (!key.empty() && host_key(host) == key) {
            return host;
        }
        if (found.empty() && host == typed) {
            found = host;
        }
    }
    return found;
}

// A command over the listed hosts that `typed` names: `edit` is called with each in the order
// typed, inside one update of the file, and says whether it changed anything; typed text that
// names no listed host is refused. Prints a line for each.
int edit_listed(const std::vector<std::string>& typed, Io& io, const Parts& parts,
                const std::function<bool(Json& disk, const std::string& host, Line& line)>& edit) {
    return guarded(io, [&] {
        std::vector<Line> lines;
        const bool written = update_if([&](Json& disk) {
            lines.clear();
            bool changed = false;
            for (const auto& t : typed) {
                const std::string host = listed_as(disk, t);
                Line line{not_watched(t), true};
                if (!host.empty()) {
                    line.refused = false;
                    changed = edit(disk, host, line) || changed;
                }
                lines.push_back(std::move(line));
            }
            return changed;
        });
        const int status = print_lines(lines, io);
        if (written) {
            follow_textfile(io, parts);
        }
        return status;
    });
}

// Every spelling of the host goes, with its record: one endpoint is one entry.
int remove(const std::vector<std::string>& typed, Io& io, const Parts& parts) {
    return edit_listed(typed, io, parts, [](Json& disk, const std::string& host, Line& line) {
        const std::string key = host_key(host);
        Json kept = Json::array();
        for (auto& a : disk["assets"]) {
            const auto& text = a["host"].get_ref<const std::string&>();
            if (text != host && host_key(text) != key) {
                kept.push_back(std::move(a));
            } else {
                disk["state"].erase(text);
            }
        }
        disk["assets"] = std::move(kept);
        line.text = "Stopped watching " + host + ".";
        return true;
    });
}

// ---- set, ack, unack -----------------------------------------------------------------------

Json& entry_of(Json& db, const std::string& host) {
    for (Json& entry : db["assets"]) {
        if (entry["host"] == host) {
            return entry;
        }
    }
    throw std::logic_error("a listed host has no entry");
}

// What `--registration-expires` asks for: a date to enter, or none to remove the one entered.
using EnteredSetting = std::optional<std::optional<std::chrono::year_month_day>>;

int set(const std::vector<std::string>& typed, const std::vector<LadderSetting>& ladders,
        const EnteredSetting& entered, Io& io, const Parts& parts) {
    const std::string stamp = kit::write_stamp(parts.clock());
    return edit_listed(typed, io, parts, [&](Json& disk, const std::string& host, Line& line) {
        Json& entry = entry_of(disk, host);
        const Json before = entry;
        std::string said;
        if (!ladders.empty()) {
            set_ladders(entry, ladders);
            said = "Thresholds of " + host + ": " + ladders_text(entry) + ".";
        }
        if (entered) {
            set_registration_expires(entry, *entered, stamp);
            said += (said.empty() ? "" : " ") +
                    (*entered ? "Registration of " + host + " expires " + date_text(**entered) +
                                    " (" + std::string(ENTERED_BY_YOU) + ")."
                              : "Registration date of " + host + " removed.");
        }
        line.text = std::move(said);
        return entry != before;
    });
}

// ack HOST [certificate|registration|trust], and unack: the acknowledgement of a clock's alerts,
// or the acceptance of the certificate served now.
int acknowledgement(bool undo, const std::string& typed, const std::string& clock, Io& io,
                    const Parts& parts) {
    return guarded(io, [&] {
        std::optional<Which> which;
        if (clock == "certificate") {
            which = Which::certificate;
        } else if (clock == "registration") {
            which = Which::registration;
        }
        const std::string stamp = kit::write_stamp(parts.clock());
        AckOutcome outcome;
        const bool written = update_if([&](Json& disk) {
            const std::string host = listed_as(disk, typed);
            if (host.empty()) {
                outcome = {false, true, not_watched(typed)};
            } else if (clock == "trust") {
                outcome = undo ? unaccept_certificate(disk, host) : accept_certificate(disk, host);
            } else {
                outcome =
                    undo ? unacknowledge(disk, host, which) : acknowledge(disk, host, which, stamp);
            }
            return outcome.changed;
        });
        const int status = print_lines({{outcome.message, outcome.refused}}, io);
        if (written) {
            follow_textfile(io, parts);
        }
        return status;
    });
}

// ---- schedule ----------------------------------------------------------------------------------

// What the short-lived certificates of the list say about a weekly check; nothing when the list
// cannot be read (the schedule does not depend on it).
void advise_weekly(Io& io) {
    try {
        if (const int n = short_lived_hosts(load()); n > 0) {
            io.out << short_lived_text(n) << " (tidemark schedule --daily)\n";
        }
    } catch (const std::exception&) {
    }
}

int schedule(const std::string& choice, Io& io, const Parts& parts) {
    return guarded(io, [&] {
        if (!parts.cadence || !parts.set_cadence) {
            fail(io, "Background checks cannot be changed from here.");
            return 1;
        }
        if (choice.empty()) {
            const Cadence on = parts.cadence();
            if (on == Cadence::unknown) {
                fail(io, std::string("Background checks: ") + UNREADABLE_TEXT + ".");
                return 1;
            }
            io.out << (on == Cadence::daily    ? "Background checks: every day at 09:00.\n"
                       : on == Cadence::weekly ? "Background checks: every Monday at 09:00.\n"
                                               : "Background checks: off.\n");
            if (on == Cadence::weekly) {
                advise_weekly(io);
            }
            return 0;
        }
        const Cadence wanted = choice == "daily"    ? Cadence::daily
                               : choice == "weekly" ? Cadence::weekly
                                                    : Cadence::off;
        const auto [ok, message] = parts.set_cadence(wanted);
        if (!ok) {
            fail(io, message);
            return 1;
        }
        io.out << kit::printable(message) << "\n";
        if (wanted == Cadence::weekly) {
            advise_weekly(io);
        }
        return 0;
    });
}

// An import file's bytes. A folder or a file that cannot be read is one line on standard error;
// a pipe or a device (`<(...)`, /dev/stdin) is read as standard input is.
std::optional<std::string> read_all_text(const std::string& name, Io& io) {
    using Outcome = ImportBytes::Outcome;
    ImportBytes got = name == "-" ? read_import_stream(io.in) : read_import_file(to_path(name));
    const std::string quoted = "\"" + name + "\"";
    switch (got.outcome) {
        case Outcome::read:
            return std::move(got.bytes);
        case Outcome::folder:
            fail(io, "cannot read " + quoted + ": it is a folder, not a list of hosts");
            break;
        case Outcome::too_large:
            fail(io, (name == "-" ? std::string("standard input") : quoted) +
                         " is too large to be a list of hosts.");
            break;
        case Outcome::failed:
            fail(io, "cannot read " + (name == "-" ? std::string("standard input") : quoted) +
                         (got.reason.empty() ? "" : ": " + got.reason));
            break;
    }
    return std::nullopt;
}

int import(const std::string& name, Io& io, const Parts& parts) {
    const auto text = read_all_text(name, io);
    if (!text) {
        return 1;
    }
    const std::vector<HostLine> pieces = read_host_file(*text);
    return guarded(io, [&] {
        HostBatch batch;
        const std::string added_on = kit::local_date_text(parts.clock());
        const bool written = update_if([&](Json& disk) {
            batch = add_hosts(disk, pieces, added_on, MAX_HOSTS);
            return !batch.added.empty();
        });
        io.out << "Added " << batch.added.size() << ", already watched " << batch.already.size()
               << ", refused " << batch.refused.size() << "\n";
        std::string block;
        for (const auto& r : batch.refused) {
            block += "line " + std::to_string(r.piece.line) + ": " + kit::printable(r.piece.text) +
                     ": " + r.reason + "\n";
        }
        io.err << block;
        if (written) {
            follow_textfile(io, parts);
        }
        return batch.refused.empty() ? 0 : 1;
    });
}

// ---- list ------------------------------------------------------------------------------------

std::vector<Reading> sorted(std::vector<Reading> readings, const std::string& order) {
    if (order == "urgency") {
        std::stable_sort(readings.begin(), readings.end(), more_urgent);
    } else if (order == "name") {
        std::stable_sort(readings.begin(), readings.end(),
                         [](const Reading& a, const Reading& b) { return a.host < b.host; });
    }
    return readings;
}

// The day count of a clock cell, "12d"; past its end the whole days since, "0d" on the first day,
// then "-1d". Empty for a clock without a count.
std::string day_count(const ClockReading& c) {
    if ((c.never_read() && !c.entered()) || !c.days) {
        return {};
    }
    return (c.ago ? (*c.ago == 0 ? "" : "-") + std::to_string(*c.ago) : std::to_string(*c.days)) +
           "d";
}

// The width the day counts of a column are right-aligned in after their date: 6, or wider by as
// much as its widest count needs to keep a blank from the date (a certificate without end counts
// millions of days).
std::size_t count_width(const std::vector<Reading>& readings,
                        const ClockReading& (*clock)(const Reading&)) {
    std::size_t width = 6;
    for (const Reading& r : readings) {
        width = std::max(width, day_count(clock(r)).size() + 1);
    }
    return width;
}

std::string clock_cell(const ClockReading& c, std::size_t width) {
    if (c.never_read() && !c.entered()) {
        return cut(failure_text(c), 40);
    }
    if (!c.days) {
        if (c.unreachable()) {
            return "unreachable";
        }
        return c.error.empty() ? "not known" : cut(c.error, 28);
    }
    std::string date = c.expiry ? utc_text(*c.expiry).substr(0, 10) : cut(c.expires, 10);
    std::string days = day_count(c);
    if (days.size() < width) {
        days.insert(0, width - days.size(), ' ');
    }
    return date + days + (c.unreachable() ? " unreachable" : "");
}

std::string checked_cell(const Reading& r) {
    if (r.checked.empty()) {
        return "never";
    }
    return r.checked.size() == 19 ? r.checked.substr(0, 16) : cut(r.checked, 16);
}

std::string note_cell(const Reading& r) {
    std::string note;
    if (r.untrusted()) {
        note = "not trusted: " + cut(r.ssl.trust_error, 40);
    } else if (r.ssl.trust_accepted && r.ssl.trusted == false) {
        note = "not trusted (accepted): " + cut(r.ssl.trust_error, 40);
    } else if (r.ssl.unjudged && r.ssl.trusted) {
        note = "trusted";
    }
    if (r.ssl.unjudged) {
        note += (note.empty() ? "" : "; ") + judging_text(r.ssl);
    }
    // The registration's date is the user's own, or theirs disagrees with the registry's.
    for (const std::string& said :
         {r.domain.entered() ? "registration " + entered_mark(r.domain) : std::string(),
          r.domain.entered_differs}) {
        if (!said.empty()) {
            note += (note.empty() ? "" : "; ") + said;
        }
    }
    if (r.stale) {
        note += note.empty() ? "stale" : "; stale";
    }
    if (r.ssl.acknowledged || r.domain.acknowledged) {
        note += note.empty() ? "acknowledged" : "; acknowledged";
    }
    return note;
}

// The table, with a row for each later spelling of a watched host at its end ("same as HOST").
void table(const std::vector<Reading>& readings, const std::vector<SameHost>& same, Io& io) {
    const std::vector<std::string> head = {"HOST",  "CERTIFICATE", "REGISTRATION",
                                           "LEVEL", "CHECKED",     "NOTE"};
    const std::size_t ssl_width =
        count_width(readings, [](const Reading& r) -> const ClockReading& { return r.ssl; });
    const std::size_t domain_width =
        count_width(readings, [](const Reading& r) -> const ClockReading& { return r.domain; });
    std::vector<std::vector<std::string>> rows;
    rows.reserve(readings.size());
    for (const Reading& r : readings) {
        rows.push_back({kit::printable(r.host), kit::printable(clock_cell(r.ssl, ssl_width)),
                        kit::printable(clock_cell(r.domain, domain_width)),
                        std::string(word(r.verdict)), kit::printable(checked_cell(r)),
                        kit::printable(note_cell(r))});
    }
    for (const SameHost& later : same) {
        rows.push_back({kit::printable(later.host), "-", "-", "-", "-",
                        kit::printable("same as " + later.same_as)});
    }
    std::vector<std::size_t> width(head.size());
    for (std::size_t i = 0; i < head.size(); ++i) {
        width[i] = head[i].size();
        for (const auto& row : rows) {
            width[i] = std::max(width[i], kit::count(row[i]));
        }
    }
    std::string out;
    // The level column is coloured by the row's verdict; the head has none.
    const auto put = [&](const std::vector<std::string>& cells, std::optional<Level> verdict) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const bool last = i + 1 == cells.size();
            std::string cell = cells[i];
            const std::size_t pad = last ? 0 : width[i] - kit::count(cell) + 2;
            if (i == 3 && verdict && io.colour) {
                cell.insert(0, colour_of(*verdict));
                cell += "\x1b[0m";
            }
            line += cell;
            line.append(pad, ' ');
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line + "\n";
    };
    put(head, std::nullopt);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        put(rows[i], i < readings.size() ? std::optional(readings[i].verdict) : std::nullopt);
    }
    io.out << out;
}

int list(bool json, const std::string& order, Io& io, const Parts& parts) {
    return guarded(io, [&] {
        const Json db = load();
        ReadOptions options;
        options.now = parts.clock();
        const auto readings = sorted(read_all(db, options), order);
        if (json) {
            io.out << list_json(readings);
            return 0;
        }
        if (readings.empty()) {
            io.out << "Nothing is being watched yet.\n";
            return 0;
        }
        table(readings, later_spellings(db), io);
        return 0;
    });
}

// ---- check -----------------------------------------------------------------------------------

// Thrown through the pass when its summary could not be shown, so the pass does not mark it shown.
struct Unshown {};

// What a pass whose summary could not be shown saved: the file and its recorded alerts.
PassResult after_unshown_pass() {
    PassResult result{load(), {}};
    if (const auto last = load_last_pass()) {
        for (const PassAlert& a : last->alerts) {
            result.alerts.push_back(a.alert);
        }
    }
    return result;
}

// The exit status of `check --fail-on`: a host the pass checked at that level or worse.
inline constexpr int FAILED_ON = 4;

// The hosts of `db` (all, or those of `only`) whose level is `line` or worse; none without a line.
std::vector<std::string> at_or_above(const Json& db, const std::vector<std::string>& only,
                                     const std::string& line, TimePoint now) {
    std::vector<std::string> out;
    const auto level = kit::expiry::level_named(line);
    if (!level) {
        return out;
    }
    ReadOptions options;
    options.now = now;
    std::vector<Reading> readings = read_all(db, options);
    std::stable_sort(readings.begin(), readings.end(), more_urgent);
    for (const Reading& r : readings) {
        const bool checked =
            only.empty() || std::find(only.begin(), only.end(), r.host) != only.end();
        if (checked && kit::expiry::place(r.verdict) <= kit::expiry::place(*level)) {
            out.push_back(r.host);
        }
    }
    return out;
}

// A check that takes longer than this is named at the end of `check` on a terminal, slowest
// first, at most SLOW_SHOWN of them: the hosts that hold a pass up.
inline constexpr std::chrono::seconds SLOW{5};
inline constexpr std::size_t SLOW_SHOWN = 10;

struct Slow {
    std::string host;
    std::chrono::steady_clock::duration took;
};

std::string slow_lines(std::vector<Slow> slow) {
    if (slow.empty()) {
        return {};
    }
    // Equal times keep list order, so the lines do not depend on the order the checks ended in.
    std::stable_sort(slow.begin(), slow.end(),
                     [](const Slow& a, const Slow& b) { return a.took > b.took; });
    std::string out = "Slowest (over " + std::to_string(SLOW.count()) + " s):\n";
    const std::size_t shown = std::min(slow.size(), SLOW_SHOWN);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto tenths =
            std::chrono::duration_cast<std::chrono::milliseconds>(slow[i].took).count() / 100;
        out += "  " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s  " +
               kit::printable(slow[i].host) + "\n";
    }
    if (slow.size() > shown) {
        out += "  and " + std::to_string(slow.size() - shown) + " more\n";
    }
    return out;
}

int check(const std::vector<std::string>& typed, bool quiet, bool no_alert,
          const std::string& textfile, std::size_t jobs, const std::string& fail_on, Io& io,
          const Parts& parts) {
    return guarded(io, [&] {
        PassOptions options;
        options.jobs = jobs;
        auto& only = options.only;
        {
            const Json db = load();
            bool unknown = false;
            for (const auto& t : typed) {
                std::string host = listed_as(db, t);
                if (host.empty()) {
                    const std::string named = host_of(t);
                    fail(io, (named.empty() ? t : named) + " is not being watched.");
                    unknown = true;
                    continue;
                }
                only.push_back(std::move(host));
            }
            if (unknown) {
                return 1;
            }
        }
        const bool progress = io.terminal && !quiet;
        std::size_t seen = 0;
        std::vector<Slow> slow;
        // Told on the pass's workers, one call at a time, as each host's check ends.
        options.clock = parts.timer;
        options.progress = [&](const HostChecked& ended) {
            seen = ended.checked;
            if (!progress) {
                return;
            }
            if (ended.took > SLOW) {
                slow.push_back({std::string(ended.host), ended.took});
            }
            const std::string waiting =
                ended.running.empty() ? std::string() : kit::printable(ended.running.front());
            io.out << "\r\x1b[K" << progress_line(ended.checked, ended.total, waiting)
                   << std::flush;
        };
        // Without a desktop the alert cannot be shown. The pass is saved by then; the failure
        // goes on through the pass, so last-pass.json keeps its alerts as not shown, and the
        // command fails as --check does, after printing what the alert says.
        std::optional<std::string> unshown;
        AlertFn alert = [&](const std::string& title, const std::string& body) {
            try {
                if (parts.alert) {
                    parts.alert(title, body);
                }
            } catch (const std::exception& e) {
                unshown = e.what();
                throw Unshown{};
            }
        };
        PassResult result;
        try {
            result = run_pass(!no_alert, alert, parts.check, options);
        } catch (const PassRunning& e) {
            // As --check says it: the pass that runs will tell what there is to tell.
            fail(io, e.what());
            return 0;
        } catch (const Unshown&) {
            result = after_unshown_pass();
        }
        if (progress) {
            io.out << "\r\x1b[K" << std::flush;
        }
        if (!result.settings_problem.empty()) {
            fail(io, result.settings_problem);
        }
        follow_textfile(io, parts, textfile);
        if (!quiet) {
            std::string out = "Checked " + std::to_string(seen) + " host(s): ";
            if (result.alerts.empty()) {
                out += "nothing crossed a line.\n";
            } else {
                out += std::to_string(result.alerts.size()) + " alert(s).\n";
                for (const Alert& a : result.alerts) {
                    out += "  " + a.severity + "  " + kit::printable(a.host) + ": " +
                           kit::printable(a.message) + "\n";
                }
            }
            if (progress) {
                // Only on a terminal: what scripts read stays as it was.
                out += slow_lines(std::move(slow));
            }
            io.out << out;
        }
        if (unshown) {
            fail(io, *unshown);
            return 1;
        }
        if (const auto over = at_or_above(result.db, only, fail_on, parts.clock()); !over.empty()) {
            std::string names;
            for (const auto& host : over) {
                names += (names.empty() ? "" : ", ") + host;
            }
            fail(io, "at " + fail_on + " or worse: " + names);
            return FAILED_ON;
        }
        return 0;
    });
}

// ---- config ----------------------------------------------------------------------------------

// `tidemark config`: the built-in RDAP rows, the user's rows and the textfile setting.
int show_config(Io& io) {
    return guarded(io, [&] {
        const auto settings = load_settings();
        std::string out = "Built-in RDAP servers (IANA's file wins for a TLD it lists):\n";
        for (const auto& row : kit::expiry::rdap_table()) {
            out += "  ." + std::string(row.tld) + "  " + std::string(row.url) + "  (confirmed " +
                   std::string(row.confirmed) + ")\n";
        }
        out += "Your RDAP servers (over the built-in ones):\n";
        if (settings.rdap.empty()) {
            out += "  none\n";
        }
        for (const auto& [tld, url] : settings.rdap) {
            out += "  ." + kit::printable(tld) + "  " + kit::printable(url) + "\n";
        }
        out +=
            "Textfile: " + (settings.textfile ? kit::printable(*settings.textfile) : "none") + "\n";
        io.out << out;
        return 0;
    });
}

// Why a user's RDAP row for `tld` is refused, or none. A TLD that IANA's file lists is served
// from there, so a row for it would never be used; when the file cannot be had, a TLD of the
// built-in table (which the file does not list) may still be given a row of the user's own.
std::optional<std::string> rdap_row_refusal(const std::string& tld, const std::string& url,
                                            const Parts& parts) {
    if (tld.empty() || tld.find_first_of("./ ") != std::string::npos) {
        return "\"" + tld + "\" is not a TLD";
    }
    if (url != "none" && (!url.starts_with("https://") || url.size() == 8)) {
        return "An RDAP server must be an https address.";
    }
    if (url == "none") {
        return std::nullopt;  // removing a row is always allowed
    }
    const auto listing = kit::expiry::bootstrap_lists(tld, parts.rdap);
    if (listing.listed == true) {
        return "IANA's file lists ." + tld + "; its server is used";
    }
    if (!listing.listed && !parts.rdap.extra.contains(tld)) {
        return "the registry list could not be fetched: " + listing.why;
    }
    return std::nullopt;
}

// `tidemark config rdap TLD URL|none`.
int config_rdap(const std::string& typed_tld, const std::string& url, Io& io, const Parts& parts) {
    std::string tld = kit::lower(typed_tld);
    if (tld.starts_with('.')) {
        tld.erase(0, 1);
    }
    return guarded(io, [&] {
        if (const auto why = rdap_row_refusal(tld, url, parts)) {
            fail(io, *why);
            return 1;
        }
        if (url == "none") {
            set_rdap_row(tld, std::nullopt);
            io.out << "." << kit::printable(tld) << ": your RDAP server removed.\n";
        } else {
            set_rdap_row(tld, url);
            io.out << "." << kit::printable(tld) << ": " << kit::printable(url) << "\n";
        }
        return 0;
    });
}

// `tidemark config textfile DIR|--off`. The folder is stored whole, since the background check
// runs from another working folder, and written at once, so a collector reads it before the next
// pass.
int config_textfile(const std::string& typed, bool off, Io& io, const Parts& parts) {
    return guarded(io, [&] {
        if (off == !typed.empty()) {
            fail(io,
                 "config textfile needs a folder or --off; run \"tidemark help config\" for usage");
            return USAGE;
        }
        if (off) {
            set_textfile(std::nullopt);
            io.out << "Textfile: none\n";
            return 0;
        }
        std::error_code error;
        const fs::path folder = fs::absolute(to_path(typed), error).lexically_normal();
        if (error || !fs::is_directory(folder, error)) {
            fail(io, "There is no folder \"" + typed + "\".");
            return 1;
        }
        // lexically_normal keeps a trailing separator as an empty last part.
        const fs::path stored = folder.filename().empty() ? folder.parent_path() : folder;
        const std::u8string text = stored.u8string();
        set_textfile(std::string(text.begin(), text.end()));
        io.out << "Textfile: " << kit::path_text(stored) << "\n";
        follow_textfile(io, parts);
        return 0;
    });
}

// ---- report and export -----------------------------------------------------------------------

int report_command(const std::string& file, Io& io, const Parts& parts) {
    return guarded(io, [&] {
        const Json db = load();
        if (db["assets"].empty()) {
            fail(io, "Nothing to report on yet.");
            return 1;
        }
        // One instant for the file name and every count in the report, as the window has it.
        const TimePoint now = parts.clock();
        const std::string path = file.empty() ? report_file_name(kit::local_date(now)) : file;
        tidemark::report(db, now, computer_name()).save(to_path(path));
        io.out << kit::printable(path) << "\n";
        return 0;
    });
}

// The UTF-8 byte-order mark: without it LibreOffice and Excel read a CSV file in the locale's
// legacy code page and garble every name beyond ASCII.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

int export_command(const std::string& format, const std::string& output, bool bom, Io& io,
                   const Parts& parts) {
    if (bom && format != "csv") {
        fail(io, std::string("--bom is for the csv format; ") + HINT);
        return USAGE;
    }
    return guarded(io, [&] {
        const Json db = load();
        ReadOptions options;
        options.now = parts.clock();
        const auto readings = read_all(db, options);
        std::string text;
        if (format == "prometheus") {
            text = prometheus(db, readings, last_pass_document());
        } else if (format == "csv") {
            text = csv(readings);
            if (bom) {
                text.insert(0, UTF8_BOM);
            }
        } else if (format == "ical") {
            text = ical(readings, options.now);
        } else {
            text = list_json(readings);
        }
        if (output.empty() || output == "-") {
            io.out << text << std::flush;
        } else if (format == "prometheus") {
            write_exposition(to_path(output), text);
        } else {
            kit::write_atomically(to_path(output), text, kit::platform::Readers::everyone);
        }
        return 0;
    });
}

// ---- parsing -----------------------------------------------------------------------------------

struct Request {
    std::vector<std::string> hosts;
    std::string file;
    bool json = false;
    std::string sort = "urgency";
    bool quiet = false;
    bool no_alert = false;
    std::string textfile;
    std::string format;
    std::string output;
    bool bom = false;
    std::string data;
    std::string topic;
    std::size_t jobs = static_cast<std::size_t>(kit::settings::CHECK_JOBS);
    std::vector<std::string> thresholds;
    std::string registration_expires;
    std::string host;
    std::string clock;
    bool weekly = false;
    bool daily = false;
    bool off = false;
    StatusRequest status;
    ProbeRequest probe;
    std::string fail_on;
    std::string tld;
    std::string url;
    std::string folder;
    ServeOptions serve;
};

// A ladder as `--thresholds` takes it, checked by the one reader of typed ladders.
const CLI::Validator LADDER(
    [](std::string& typed) {
        std::string why;
        if (parse_ladder(typed, &why)) {
            return std::string();
        }
        // CLI11 goes on with "; run ... for usage".
        return why.ends_with('.') ? why.substr(0, why.size() - 1) : why;
    },
    "CLOCK=STEPS");

std::vector<LadderSetting> ladders_of(const std::vector<std::string>& typed) {
    std::vector<LadderSetting> out;
    out.reserve(typed.size());
    for (const auto& t : typed) {
        out.push_back(*parse_ladder(t, nullptr));  // checked while parsing
    }
    return out;
}

// CLI11 names a subcommand alone in its usage line; people type it after the program's name.
class Formatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        if (app->get_parent() != nullptr) {
            name = "tidemark " + name;
        }
        return CLI::Formatter::make_usage(app, std::move(name));
    }
};

// The program's own line: what it is, --version, --help, at most one command.
void describe_program(CLI::App& app, Request& r) {
    app.description(
        "Tidemark watches hosts for the expiry of their TLS certificate and of their domain "
        "registration.\nWithout a command it opens its window; with --check anywhere among the "
        "arguments it runs one unattended check pass.");
    app.set_version_flag("--version", std::string("tidemark ") + kit::settings::VERSION,
                         "Print the name and version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.add_option("--data", r.data,
                   "Keep the watch list and settings in DIR (made when missing) instead of the "
                   "per-user folder; in front of any command, also --check; TIDEMARK_DATA too")
        ->type_name("DIR");
    app.require_subcommand(0, 1);
    app.allow_extras();
    app.footer("Run \"tidemark help COMMAND\" for the options of one command.");
}

// The commands that change the watch list: add, remove, import, set.
void add_edit_commands(CLI::App& app, Request& r) {
    auto* add = app.add_subcommand("add", "Add hosts to the watch list");
    add->add_option("HOST", r.hosts, "Host names, addresses or URLs")->required();
    const char* ladder_help =
        "Alert steps of their own, largest first: ssl=60,30,7 (the certificate) or "
        "domain=90,30,7 (the registration); may be given for each";
    add->add_option("--thresholds", r.thresholds, ladder_help)
        ->type_name("CLOCK=STEPS")
        ->check(LADDER);

    auto* remove = app.add_subcommand("remove", "Stop watching hosts");
    remove->add_option("HOST", r.hosts, "Hosts as listed")->required();

    auto* import = app.add_subcommand("import", "Add every host that a file names");
    import
        ->add_option("FILE", r.file,
                     "One host or URL per line, or a CSV whose first column (or the column "
                     "named host, hostname, domain or url) holds them; - for standard input")
        ->required();

    auto* set = app.add_subcommand("set", "Change the settings of watched hosts");
    set->add_option("HOST", r.hosts, "Hosts as listed")->required();
    set->add_option("--thresholds", r.thresholds,
                    std::string(ladder_help) + "; CLOCK=default goes back to the standard steps")
        ->type_name("CLOCK=STEPS")
        ->check(LADDER);
    set->add_option("--registration-expires", r.registration_expires,
                    "The date the registration runs out, from the registrar's invoice, used "
                    "while the registry gives none; none removes it")
        ->type_name("YYYY-MM-DD");
}

// The commands that read or check the list: list, check, status.
void add_reading_commands(CLI::App& app, Request& r) {
    auto* list = app.add_subcommand("list", "Show the watch list and the last known state");
    list->add_flag("--json", r.json, "Print the documented JSON array instead of a table");
    list->add_option("--sort", r.sort, "urgency (the default), name or list (list order)")
        ->check(CLI::IsMember({"urgency", "name", "list"}));

    auto* check = app.add_subcommand("check", "Check the list now (or only the hosts named)");
    check->add_option("HOST", r.hosts, "Hosts as listed; all when none is named");
    check->add_flag("-q,--quiet", r.quiet, "Print nothing but errors");
    check->add_flag("--no-alert", r.no_alert, "Show no desktop alert");
    check
        ->add_option("-j,--jobs", r.jobs,
                     "Check N hosts at once (default " + std::to_string(kit::settings::CHECK_JOBS) +
                         "; 1: one after another)")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, MAX_JOBS));
    check
        ->add_option("--textfile", r.textfile,
                     "Also write DIR/tidemark.prom for node_exporter's textfile collector")
        ->type_name("DIR");
    check
        ->add_option("--fail-on", r.fail_on,
                     "Exit 4 when a host checked is at LEVEL (warning or critical) or worse "
                     "after the pass, naming them on standard error")
        ->type_name("LEVEL")
        ->check(CLI::IsMember({"warning", "critical"}));

    auto* probe = app.add_subcommand(
        "probe", "Check targets now without adding them; exit status as status gives it");
    probe->add_option("TARGET", r.probe.targets,
                      "Hosts, host:port, URLs or upgrade schemes (smtp://host), as add takes them");
    probe
        ->add_option("--file", r.probe.files,
                     "Read a certificate file (PEM, a bundle, or DER) instead of a host; judged "
                     "by its dates alone, the first to run out counts; may be given for each")
        ->type_name("PATH");
    probe->add_flag("--json", r.probe.json, "Print the objects of list --json instead of a table");
    probe->add_flag("--no-registration", r.probe.no_registration,
                    "Check the certificate only, not the domain's registration");
    probe
        ->add_option("-w,--warning", r.probe.warning,
                     "WARNING at DAYS or fewer left on either clock, in place of the steps")
        ->type_name("DAYS")
        ->check(CLI::Range(0, 36500));
    probe
        ->add_option("-c,--critical", r.probe.critical,
                     "CRITICAL at DAYS or fewer left on either clock, in place of the steps")
        ->type_name("DAYS")
        ->check(CLI::Range(0, 36500));

    auto* status = app.add_subcommand(
        "status", "One line for Nagios, Icinga or Zabbix, from the stored state (no network)");
    status->add_option("HOST", r.status.hosts, "Judge only these hosts, as listed");
    status
        ->add_option("--max-age", r.status.max_age,
                     "Count checks older than DAYS as unknown too (a known end still counts)")
        ->type_name("DAYS")
        ->check(CLI::Range(0, 36500));
    status
        ->add_option("-w,--warning", r.status.warning,
                     "WARNING at DAYS or fewer left on either clock, in place of the steps")
        ->type_name("DAYS")
        ->check(CLI::Range(0, 36500));
    status
        ->add_option("-c,--critical", r.status.critical,
                     "CRITICAL at DAYS or fewer left on either clock, in place of the steps")
        ->type_name("DAYS")
        ->check(CLI::Range(0, 36500));
    status->add_flag("-v,--verbose", r.status.verbose, "Give the reason on each host's line");
    status
        ->add_option("-t,--timeout", r.status.timeout,
                     "Answer UNKNOWN if the answer takes longer than SECONDS")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 86400));
}

// Acknowledging a host's alerts and taking that back: ack, unack.
void add_acknowledgement_commands(CLI::App& app, Request& r) {
    auto* ack = app.add_subcommand(
        "ack", "Acknowledge a host's alerts: nothing more is said until the clock is renewed");
    ack->add_option("HOST", r.host, "The host as listed")->required();
    ack->add_option("CLOCK", r.clock,
                    "certificate or registration; every clock that alerted when "
                    "none is named; trust accepts the certificate served now")
        ->check(CLI::IsMember({"certificate", "registration", "trust"}));
    auto* unack = app.add_subcommand("unack", "Take back the acknowledgement of a host's alerts");
    unack->add_option("HOST", r.host, "The host as listed")->required();
    unack
        ->add_option("CLOCK", r.clock,
                     "certificate or registration; both when none is named; trust takes back "
                     "the acceptance of its certificate")
        ->check(CLI::IsMember({"certificate", "registration", "trust"}));
}

// What reaches beyond the list: the background check, the report and the exports.
void add_output_commands(CLI::App& app, Request& r) {
    auto* schedule = app.add_subcommand(
        "schedule", "Show or change the background check (without an option: which is on)");
    auto* weekly = schedule->add_flag("--weekly", r.weekly, "Check every Monday at 09:00");
    auto* daily = schedule->add_flag("--daily", r.daily, "Check every day at 09:00");
    auto* off = schedule->add_flag("--off", r.off, "Check only when asked");
    weekly->excludes(daily)->excludes(off);
    daily->excludes(off);

    auto* report = app.add_subcommand("report", "Write the watch report (PDF) without opening it");
    report->add_option("FILE", r.file, "Where to write it; tidemark-YYYY-MM-DD.pdf by default");

    auto* exp = app.add_subcommand("export", "Write the watch list for other programs");
    const auto formats = CLI::IsMember({"prometheus", "csv", "json", "ical"});
    auto* as_word =
        exp->add_option("FORMAT", r.format, "prometheus, csv, json or ical")->check(formats);
    exp->add_option("--format", r.format, "The same as FORMAT")
        ->type_name("FORMAT")
        ->check(formats)
        ->excludes(as_word);
    exp->add_option("-o,--output", r.output,
                    "Write FILE in one step (a temporary file renamed onto it)")
        ->type_name("FILE");
    exp->add_flag("--bom", r.bom,
                  "Begin a csv file with a UTF-8 byte-order mark, for spreadsheet programs");

    auto* serve = app.add_subcommand(
        "serve", "Serve /metrics (the Prometheus export) and /health over HTTP until stopped");
    serve
        ->add_option("--listen", r.serve.listen,
                     "ADDRESS:PORT, [ADDRESS]:PORT for IPv6; port 0 takes a free port (default " +
                         r.serve.listen + ")")
        ->type_name("ADDRESS:PORT");
    serve
        ->add_option("--read-timeout", r.serve.read_timeout_seconds,
                     "Drop a request not read (or an answer not taken) within SECONDS (default " +
                         std::to_string(r.serve.read_timeout_seconds) + ")")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 3600));
    serve
        ->add_option("--connections", r.serve.connections,
                     "Serve N connections at once; more wait (default " +
                         std::to_string(r.serve.connections) + ")")
        ->type_name("N")
        ->check(CLI::Range(std::size_t{1}, std::size_t{256}));
}

// Every command; the help lists them in the order they are added here.
void build(CLI::App& app, Request& r) {
    describe_program(app, r);
    add_edit_commands(app, r);
    add_reading_commands(app, r);
    add_acknowledgement_commands(app, r);
    add_output_commands(app, r);

    auto* config = app.add_subcommand("config", "Show the settings, or change one");
    auto* rdap = config->add_subcommand(
        "rdap", "Use an RDAP server for a TLD that IANA's file does not list; none removes it");
    rdap->add_option("TLD", r.tld, "The TLD (de, io, ...)")->required();
    rdap->add_option("URL", r.url, "The server's https base URL, or none")->required();
    auto* textfile = config->add_subcommand(
        "textfile",
        "Rewrite DIR/tidemark.prom (node_exporter's textfile collector) at every change");
    textfile->add_option("DIR", r.folder, "An existing folder");
    textfile->add_flag("--off", r.off, "Write no textfile");

    auto* help = app.add_subcommand("help", "Show the help of a command");
    help->add_option("COMMAND", r.topic, "The command");

    for (auto* sub : app.get_subcommands({})) {
        sub->allow_extras();
        sub->footer("");
    }
}

// CLI11 reads an argument "[a,b]" as the list a, b; a host is taken as typed ("[2001:db8::1]"
// is an address). So every argument that looks like such a list, or that begins with the mark,
// gets the mark in front while parsing, and loses it after.
inline constexpr char AS_TYPED = '\x1f';

std::vector<std::string> guard_brackets(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    for (const auto& a : args) {
        const bool list = a.size() >= 2 && a.front() == '[' && a.back() == ']';
        out.push_back(list || a.starts_with(AS_TYPED) ? AS_TYPED + a : a);
    }
    return out;
}

// Edited in place: GCC 12 at -O2 takes a moved-from copy for uninitialised (-Wmaybe-uninitialized).
void drop_mark(std::string& parsed) {
    if (!parsed.empty() && parsed.front() == AS_TYPED) {
        parsed.erase(0, 1);
    }
}

std::string as_typed(std::string parsed) {
    drop_mark(parsed);
    return parsed;
}

void unguard(Request& r) {
    for (std::string* text :
         {&r.data, &r.file, &r.textfile, &r.format, &r.output, &r.topic, &r.host, &r.clock, &r.sort,
          &r.registration_expires, &r.tld, &r.url, &r.folder, &r.serve.listen}) {
        drop_mark(*text);
    }
    for (auto* texts :
         {&r.hosts, &r.thresholds, &r.status.hosts, &r.probe.targets, &r.probe.files}) {
        for (auto& t : *texts) {
            drop_mark(t);
        }
    }
}

// The first argument that no command or option took, and how to name it.
std::optional<std::string> leftover(const CLI::App& app) {
    const auto rest = app.remaining(true);
    if (rest.empty()) {
        return std::nullopt;
    }
    const std::string first = as_typed(rest.front());
    if (first.starts_with('-')) {
        return "unknown option \"" + first + "\"";
    }
    if (app.get_subcommands().empty()) {
        return "unknown command \"" + first + "\"";
    }
    return "unexpected argument \"" + first + "\"";
}

// set HOST... with --thresholds, --registration-expires or both.
int set_command(const CLI::App& command, const Request& r, Io& io, const Parts& parts) {
    EnteredSetting entered;
    if (command.count("--registration-expires") > 0) {
        if (r.registration_expires == "none") {
            entered.emplace();
        } else if (const auto date = parse_date(r.registration_expires)) {
            entered.emplace(*date);
        } else {
            return print_lines({{std::string(NOT_A_DATE), true}}, io);
        }
    }
    if (r.thresholds.empty() && !entered) {
        fail(io, std::string("set needs --thresholds or --registration-expires; ") + HINT);
        return USAGE;
    }
    return set(r.hosts, ladders_of(r.thresholds), entered, io, parts);
}

int dispatch(const CLI::App& app, const Request& r, Io& io, const Parts& parts) {
    const auto chosen = app.get_subcommands();
    if (chosen.empty()) {
        io.out << app.help();
        return 0;
    }
    const std::string name = chosen.front()->get_name();
    if (name == "add") {
        return add(r.hosts, ladders_of(r.thresholds), io, parts);
    }
    if (name == "set") {
        return set_command(*chosen.front(), r, io, parts);
    }
    if (name == "ack" || name == "unack") {
        return acknowledgement(name == "unack", r.host, r.clock, io, parts);
    }
    if (name == "schedule") {
        return schedule(r.daily ? "daily" : r.weekly ? "weekly" : r.off ? "off" : "", io, parts);
    }
    if (name == "remove") {
        return remove(r.hosts, io, parts);
    }
    if (name == "import") {
        return import(r.file, io, parts);
    }
    if (name == "list") {
        return list(r.json, r.sort, io, parts);
    }
    if (name == "check") {
        return check(r.hosts, r.quiet, r.no_alert, r.textfile, r.jobs, r.fail_on, io, parts);
    }
    if (name == "status") {
        return status(r.status, io, parts);
    }
    if (name == "probe") {
        return probe(r.probe, io, parts);
    }
    if (name == "report") {
        return report_command(r.file, io, parts);
    }
    if (name == "export") {
        if (r.format.empty()) {
            fail(io, std::string("export needs a FORMAT or --format FORMAT (prometheus, csv, json "
                                 "or ical); ") +
                         HINT);
            return USAGE;
        }
        return export_command(r.format, r.output, r.bom, io, parts);
    }
    if (name == "serve") {
        return serve(r.serve, io);
    }
    if (name == "config") {
        if (chosen.front()->got_subcommand("textfile")) {
            return config_textfile(r.folder, r.off, io, parts);
        }
        return chosen.front()->got_subcommand("rdap") ? config_rdap(r.tld, r.url, io, parts)
                                                      : show_config(io);
    }
    // help [COMMAND]
    if (r.topic.empty()) {
        io.out << app.help();
        return 0;
    }
    for (const auto* sub : app.get_subcommands({})) {
        if (sub->get_name() == r.topic) {
            io.out << sub->help();
            return 0;
        }
    }
    fail(io, "unknown command \"" + r.topic + "\"; " + HINT);
    return USAGE;
}

// Whether the command the arguments name is one that answers as a monitoring plugin: the first
// argument that is no option, nor the folder of a `--data` before it.
bool plugin_command(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--data") {
            ++i;
        } else if (!args[i].starts_with('-')) {
            return args[i] == "status" || args[i] == "probe";
        }
    }
    return false;
}

}  // namespace

void print_table(const std::vector<Reading>& readings, Io& io) {
    table(readings, {}, io);
}

int run(const std::vector<std::string>& args, Io& io, const Parts& parts) {
    CLI::App app("", "tidemark");
    Request request;
    app.formatter(std::make_shared<Formatter>());
    build(app, request);
    // Monitoring plugins read 3 as UNKNOWN: status and probe answer every failure of their own
    // with it, whatever global option comes before the command.
    const bool for_monitoring = plugin_command(args);
    const std::vector<std::string> guarded_args = guard_brackets(args);
    std::vector<std::string> reversed(guarded_args.rbegin(), guarded_args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        const auto chosen = app.get_subcommands();
        io.out << (chosen.empty() ? app.help() : chosen.front()->help());
        return 0;
    } catch (const CLI::CallForVersion& e) {
        io.out << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        if (for_monitoring) {
            io.out << "TIDEMARK UNKNOWN - " << kit::printable(e.what()) << "\n";
            return 3;
        }
        fail(io, std::string(e.what()) + "; " + HINT);
        return USAGE;
    }
    if (const auto wrong = leftover(app)) {
        if (for_monitoring) {
            io.out << "TIDEMARK UNKNOWN - " << kit::printable(*wrong) << "\n";
            return 3;
        }
        fail(io, *wrong + "; " + HINT);
        return USAGE;
    }
    unguard(request);
    if (!request.data.empty()) {
        use_data_folder(to_path(request.data));
    }
    return dispatch(app, request, io, parts);
}

}  // namespace tidemark::cli
