// `tidemark status` through the built program, as a monitoring system runs it: the exit status,
// the first line (the plugin's status line and perfdata) and the long output, read the way Icinga
// reads a plugin's output (the text up to the first line break, then one line each).

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/cli/cli.h"
#include "app/cli/exports.h"
#include "kit/base/clock.h"
#include "tests/support/profile.h"
#include "tests/support/program.h"
#include "tests/support/records.h"

namespace {

using kit::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using namespace std::chrono;

// Runs the built program with this folder as its profile. It takes the place of `test::Profile`
// inside this namespace, so the last test has to write the longer name to get the other one.
class Profile : public test::ProfileFolder {
  public:
    // `args` is taken by value: the command name is put in front of a copy, and the const rows of
    // the table stay as they are.
    test::Outcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), "status");
        return launch(TIDEMARK_EXE, args);
    }
};

// What Icinga makes of a plugin's output: the status line, and the long output's lines.
struct PluginOutput {
    std::string first;
    std::vector<std::string> rest;
};

// Splits the output at its first line break. "a\nb\n" gives first "a" and rest {"b"}: the final
// break adds no empty entry, while an empty line in the middle is kept as "" and would show up as
// a difference. Output without any break is all status line.
PluginOutput plugin_output(const std::string& out) {
    PluginOutput p;
    const auto br = out.find('\n');
    p.first = out.substr(0, br);
    if (br == std::string::npos) {
        return p;
    }
    std::string rest = out.substr(br + 1);
    for (std::size_t start = 0; start < rest.size();) {
        const auto end = rest.find('\n', start);
        // When no break is left, `end` is npos and the length runs past the text; `substr` cuts it
        // at the end, so the last line is taken whole.
        p.rest.push_back(rest.substr(start, end - start));
        start = end == std::string::npos ? rest.size() : end + 1;
    }
    return p;
}

// ---- records, dated from now ------------------------------------------------------------------

std::string utc_in(seconds from_now) {
    const auto t = floor<seconds>(system_clock::now() + from_now);
    return tidemark::utc_text(tidemark::Instant(t)).substr(0, 19) + "+00:00";
}
// Local time without an offset, unlike the expiry dates above. The two forms must not be swapped
// in a record.
std::string stamp_ago(seconds ago) {
    return kit::local_time(system_clock::now() - ago, "%Y-%m-%d %H:%M:%S");
}

// An expiry an hour past the whole days asked for (an hour short of them when already past), so
// the count the program finds moments later is the one asked for.
std::string ending_in(days left) {
    // With 2 days left the expiry is 49 hours away, so a program that starts a few seconds later
    // still counts 2 whole days; at exactly 48 hours it would count 1. For -3 it lies 73 hours
    // back and counts as 3 days ago, and 0 gives an expiry one hour ahead, not yet expired.
    return utc_in(left.count() >= 0 ? left + hours{1} : left - hours{1});
}
Json cert(days left, Json trusted = true, Json error = nullptr) {
    return test::cert({.expires = ending_in(left), .trusted = trusted, .error = error});
}
Json domain(days left) {
    return test::registration({.expires = ending_in(left)});
}
// A clock whose checks have failed for a day, last read two days ago as `known` (none: never).
Json failing(const std::string& why, Json known = nullptr) {
    Json clock = test::failed(why);
    // Without `known` the record has no last good reading and no start of the failure, which the
    // program reports as "could not be read". With it the old reading is still judged, and the
    // host is called "not reachable".
    if (!known.is_null()) {
        // The date is set before the copy into `last_good`, or the stored reading would lack it.
        // `known` is a parameter by value, so the caller's record keeps its own date.
        known["checked"] = stamp_ago(days{2});
        clock["last_good"] = known;
        clock["failing_since"] = stamp_ago(days{1});
    }
    return clock;
}
// The registration part of a host that has none to look up. Its state says unknown, yet it must
// not pull the host down: a host with a good certificate and this record counts as ok in the
// table.
Json internal() {
    return {{"state", "unknown"}, {"error", "internal host"}};
}

// The default members let a row name only what it is about: `{"o.test", cert(days{200})}` is an
// internal host checked an hour ago, with nothing notified.
struct Host {
    std::string name;
    Json ssl;  // null with a null `domain`: never checked
    Json domain = internal();
    hours checked_ago{1};
    Json notified = Json::object();
};
// Each host enters the list of assets, but only one with a certificate record gets a state. The
// difference between the two is what the program reports as "never checked".
Json database(const std::vector<Host>& hosts) {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    for (const auto& h : hosts) {
        db["assets"].push_back({{"host", h.name}, {"added", "2025-01-01"}});
        // Only `ssl` is looked at; a registration given together with a null `ssl` would be
        // dropped.
        if (!h.ssl.is_null()) {
            db["state"][h.name] = test::record({.host = h.name,
                                                .checked = stamp_ago(h.checked_ago),
                                                .ssl = h.ssl,
                                                .domain = h.domain});
            db["state"][h.name]["notified"] = h.notified;
        }
    }
    return db;
}

// `unreachable` is kept apart from the other counts because it overlaps them. A host whose last
// known certificate has 2 days left and whose check now fails is counted in critical=1 and again
// in unreachable=1.
std::string perf(const std::string& counts, int unreachable = 0) {
    return " | " + counts + " unreachable=" + std::to_string(unreachable);
}

// ---- the table --------------------------------------------------------------------------------

TEST(Status, JudgesEveryStoredStateAsAMonitoringSystemNeedsIt) {
    // 504 hours, or 21 days: past a `--max-age` of 8 and within one of 30.
    const hours weeks3{24 * 21};
    // Exit statuses follow the plugin convention: 0 ok, 1 warning, 2 critical, 3 unknown. `first`
    // is compared whole, perfdata included, and `rest` holds the long output in order.
    struct Row {
        const char* label;
        std::optional<Json> db;  // none: no file at all
        std::vector<std::string> args;
        int status;
        std::string first;
        std::vector<std::string> rest;
    };
    // Counts for an empty list. They are printed even then, but the rows that refuse a host or an
    // option expect a line without perfdata.
    const std::string none = "expired=0 critical=0 warning=0 notice=0 ok=0 unknown=0";
    // A host is counted once, by the worse of its two dates: x.test, with a certificate at 0 days
    // and a registration 2 days past, adds to expired and not to critical. In that row 2 + 4 + 1
    // make the seven hosts, of which five are named and "+2" stands for the rest. The limits
    // include their own day: with `-w 7`, 7 days is a warning and 8 is ok; with `-w 7 -c 7`, 7
    // days is critical. Age turns an ok host into unknown but leaves an expired one critical.
    const Row rows[] = {
        {"no list", std::nullopt, {}, 3, "TIDEMARK UNKNOWN - no host is watched" + perf(none), {}},
        {"an empty list",
         database({}),
         {},
         3,
         "TIDEMARK UNKNOWN - no host is watched" + perf(none),
         {}},
        {"all unknown: never checked, never read",
         database({{"a.test", nullptr, nullptr},
                   {"b.test", failing("Connection refused"), failing("registry did not answer")}}),
         {},
         3,
         "TIDEMARK UNKNOWN - a.test never checked, b.test certificate could not be read" +
             perf("expired=0 critical=0 warning=0 notice=0 ok=0 unknown=2", 1),
         {"a.test never checked",
          "b.test certificate could not be read; registration could not be read"}},
        {"all ok, notice included, keeps the counting line",
         database({{"o.test", cert(days{200}), domain(days{400})}, {"n.test", cert(days{20})}}),
         {},
         0,
         "TIDEMARK OK - 0 expired, 0 critical, 0 warning, 1 notice, 1 ok, 0 unknown" +
             perf("expired=0 critical=0 warning=0 notice=1 ok=1 unknown=0"),
         {}},
        {"stale",
         database({{"s.test", cert(days{200}), internal(), weeks3}, {"o.test", cert(days{200})}}),
         {"--max-age", "8"},
         3,
         "TIDEMARK UNKNOWN - s.test last checked 21 day(s) ago" +
             perf("expired=0 critical=0 warning=0 notice=0 ok=1 unknown=1"),
         {"s.test last checked 21 day(s) ago"}},
        {"stale but not past the age asked",
         database({{"s.test", cert(days{200}), internal(), weeks3}}),
         {"--max-age", "30"},
         0,
         "TIDEMARK OK - 0 expired, 0 critical, 0 warning, 0 notice, 1 ok, 0 unknown" +
             perf("expired=0 critical=0 warning=0 notice=0 ok=1 unknown=0"),
         {}},
        {"stale and expired stays critical",
         database({{"e.test", cert(-days{3}), internal(), weeks3}}),
         {"--max-age", "8"},
         2,
         "TIDEMARK CRITICAL - e.test certificate expired 3 day(s) ago" +
             perf("expired=1 critical=0 warning=0 notice=0 ok=0 unknown=0"),
         {"e.test certificate expired 3 day(s) ago; last checked 21 day(s) ago"}},
        {"failed with last known critical",
         database({{"f.test", failing("Connection refused", cert(days{2}))},
                   {"o.test", cert(days{200})}}),
         {},
         2,
         "TIDEMARK CRITICAL - f.test certificate expires in 2 day(s) and not reachable" +
             perf("expired=0 critical=1 warning=0 notice=0 ok=1 unknown=0", 1),
         {"f.test certificate expires in 2 day(s) and not reachable"}},
        {"failed with last known ok is ok, and still told",
         database(
             {{"g.test", cert(days{200}), failing("registry did not answer", domain(days{300}))}}),
         {},
         0,
         "TIDEMARK OK - 0 expired, 0 critical, 0 warning, 0 notice, 1 ok, 0 unknown" +
             perf("expired=0 critical=0 warning=0 notice=0 ok=1 unknown=0", 1),
         {"g.test registration not reachable"}},
        {"acknowledged still counts",
         database({{"a.test",
                    cert(days{2}),
                    internal(),
                    hours{1},
                    {{"ssl:3", "ack " + stamp_ago(hours{2})}}}}),
         {},
         2,
         "TIDEMARK CRITICAL - a.test certificate expires in 2 day(s)" +
             perf("expired=0 critical=1 warning=0 notice=0 ok=0 unknown=0"),
         {"a.test certificate expires in 2 day(s)"}},
        {"a domain the registry no longer knows",
         database({{"g.test",
                    cert(days{200}),
                    {{"state", "warning"},
                     {"error", "the registry has no record of g.test"},
                     {"days", nullptr},
                     {"found", false}}}}),
         {},
         1,
         "TIDEMARK WARNING - g.test registration not found at the registry" +
             perf("expired=0 critical=0 warning=1 notice=0 ok=0 unknown=0"),
         {"g.test registration not found at the registry"}},
        {"warning outranks unknown, unknown outranks ok",
         database({{"u.test", nullptr, nullptr},
                   {"w.test", cert(days{200}), domain(days{10})},
                   {"o.test", cert(days{200})}}),
         {},
         1,
         "TIDEMARK WARNING - w.test registration expires in 10 day(s), u.test never checked" +
             perf("expired=0 critical=0 warning=1 notice=0 ok=1 unknown=1"),
         {"w.test registration expires in 10 day(s)", "u.test never checked"}},
        {"worst first, five named",
         database({{"c1.test", cert(days{3})},
                   {"t.test", cert(days{200}, false, "self-signed certificate")},
                   {"c2.test", cert(days{1})},
                   {"w.test", cert(days{10})},
                   {"x.test", cert(days{0}), domain(-days{2})},
                   {"y.test", cert(-days{1})},
                   {"z.test", cert(days{2})}}),
         {},
         2,
         "TIDEMARK CRITICAL - x.test registration expired 2 day(s) ago, y.test certificate "
         "expired 1 day(s) ago, c2.test certificate expires in 1 day(s), z.test certificate "
         "expires in 2 day(s), c1.test certificate expires in 3 day(s), +2" +
             perf("expired=2 critical=4 warning=1 notice=0 ok=0 unknown=0"),
         {"x.test registration expired 2 day(s) ago; certificate expires in 0 day(s)",
          "y.test certificate expired 1 day(s) ago", "c2.test certificate expires in 1 day(s)",
          "z.test certificate expires in 2 day(s)", "c1.test certificate expires in 3 day(s)",
          "t.test certificate not trusted", "w.test certificate expires in 10 day(s)"}},
        {"one host named, in another spelling",
         database({{"c.test", cert(days{1})}, {"o.test", cert(days{200})}}),
         {"O.Test"},
         0,
         "TIDEMARK OK - 0 expired, 0 critical, 0 warning, 0 notice, 1 ok, 0 unknown" +
             perf("expired=0 critical=0 warning=0 notice=0 ok=1 unknown=0"),
         {}},
        {"a host named that is not watched",
         database({{"o.test", cert(days{200})}}),
         {"o.test", "gone.test"},
         3,
         "TIDEMARK UNKNOWN - gone.test is not being watched",
         {}},
        {"-w and -c in place of the steps",
         database({{"n.test", cert(days{20})},
                   {"d.test", cert(days{200}), domain(days{40})},
                   {"o.test", cert(days{200}), domain(days{300})}}),
         {"-w", "45", "-c", "20"},
         2,
         "TIDEMARK CRITICAL - n.test certificate expires in 20 day(s), d.test registration "
         "expires in 40 day(s)" +
             perf("expired=0 critical=1 warning=1 notice=0 ok=1 unknown=0"),
         {"n.test certificate expires in 20 day(s)", "d.test registration expires in 40 day(s)"}},
        {"-c under a host's level: expired and untrusted stay critical",
         database({{"c.test", cert(days{2})},
                   {"e.test", cert(-days{1})},
                   {"t.test", cert(days{200}, false, "self-signed certificate")}}),
         {"-c", "1"},
         2,
         "TIDEMARK CRITICAL - e.test certificate expired 1 day(s) ago, t.test certificate not "
         "trusted" +
             perf("expired=1 critical=1 warning=0 notice=0 ok=1 unknown=0"),
         {"e.test certificate expired 1 day(s) ago", "t.test certificate not trusted"}},
        {"-w alone, at the edge",
         database({{"a.test", cert(days{7})}, {"b.test", cert(days{8})}}),
         {"-w", "7"},
         1,
         "TIDEMARK WARNING - a.test certificate expires in 7 day(s)" +
             perf("expired=0 critical=0 warning=1 notice=0 ok=1 unknown=0"),
         {"a.test certificate expires in 7 day(s)"}},
        {"-w under -c is refused",
         database({{"a.test", cert(days{7})}}),
         {"-w", "5", "-c", "10"},
         3,
         "TIDEMARK UNKNOWN - -w 5 is under -c 10: the warning comes first, at as many days or "
         "more",
         {}},
        {"-w equal to -c",
         database({{"a.test", cert(days{7})}}),
         {"-w", "7", "-c", "7", "-t", "30"},
         2,
         "TIDEMARK CRITICAL - a.test certificate expires in 7 day(s)" +
             perf("expired=0 critical=1 warning=0 notice=0 ok=0 unknown=0"),
         {"a.test certificate expires in 7 day(s)"}},
    };
    // Each row gets its own profile, so no data file carries over to the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Profile profile;
        // Without a database no file is written at all, which is a different start from the file
        // with an empty list in the second row.
        if (row.db) {
            profile.write(*row.db);
        }
        const auto run = profile.run(row.args);
        EXPECT_EQ(run.status, row.status);
        const PluginOutput out = plugin_output(run.out);
        EXPECT_EQ(out.first, row.first);
        EXPECT_EQ(out.rest, row.rest);
        // Also expected of the rows that end in an error: their text belongs on standard output,
        // where the monitoring system reads it.
        EXPECT_EQ(run.err, "");
    }
}

// -v gives each long-output line its reason, and leaves the status line as short as it was.
TEST(Status, VerboseGivesTheReasonOfEachLine) {
    Profile profile;
    Json known = cert(days{2});
    // The day is cut from the record itself and not worked out again, so it matches even if
    // midnight passes between here and the check.
    const std::string last_expiry = known["expires"].get<std::string>().substr(0, 10);
    profile.write(database({{"f.test", failing("Connection refused", known)},
                            {"t.test", cert(days{200}, false, "self-signed certificate")},
                            {"r.test", cert(days{200}), failing("registry did not answer")}}));
    // The quiet run over the same profile gives the status line to compare with. `-v` may only
    // change the lines after it.
    const auto quiet = plugin_output(profile.run({}).out);
    const auto run = profile.run({"-v"});
    EXPECT_EQ(run.status, 2);
    const auto out = plugin_output(run.out);
    EXPECT_EQ(out.first, quiet.first);
    // `ElementsAre` fixes the number and the order of the lines as well as their text. r.test
    // comes last: its certificate is good, so it counts as ok, yet its unread registration is
    // still told.
    EXPECT_THAT(
        out.rest,
        ElementsAre("f.test certificate expires in 2 day(s) and not reachable (not "
                    "reachable since " +
                        stamp_ago(days{1}).substr(0, 10) +
                        " (Connection refused); last seen expiring " + last_expiry + ", 2 day(s))",
                    "t.test certificate not trusted (self-signed certificate)",
                    "r.test registration could not be read (could not be read: registry "
                    "did not answer)"));
}

// A command that takes too long (here its clock, asked once the list is read, stalls) is cut off
// at the bound asked: the one line, exit status 3, and nothing else. The data file can no longer
// hang a read (a FIFO is refused at once), so the stall is put where no file is needed.
TEST(Status, TimeoutAnswersUnknownWhenTheCommandStalls) {
    test::Profile profile;
    profile.write(database({{.name = "a.test", .ssl = cert(days{200})}}));
    // The child's output goes to a file because its memory is gone when it ends; the parent reads
    // the file afterwards.
    const fs::path said = profile.root() / "said.txt";
    const auto start = steady_clock::now();
    const int status = test::in_child([&] {
        std::ofstream out(said);
        std::ostringstream err;
        std::istringstream in;
        tidemark::cli::Io io{in, out, err};
        tidemark::cli::Parts parts;
        // The stall of 30 s is far longer than the bound of 1 s given with `-t`, so a normal
        // return and a cut-off are easy to tell apart by time.
        parts.clock = [] {
            std::this_thread::sleep_for(seconds{30});
            return system_clock::now();
        };
        // Should `run` return, the child ends with 0 or 1 and not with 3. The 3 expected below can
        // thus only come from the time-out ending the process by itself, while the command is
        // still asleep.
        std::_Exit(tidemark::cli::run({"status", "-t", "1"}, io, parts) == 3 ? 0 : 1);
    });
    // The exit status has a meaning only if the child exited and was not killed by a signal, so
    // the test stops here otherwise.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // The whole file is compared, so a second line or a partial report written before the cut-off
    // would fail. It also shows that the line reached the file before the process ended.
    EXPECT_EQ(test::read_file(said), "TIDEMARK UNKNOWN - timed out after 1 s\n");
    // Well above the 1 s asked, for a loaded machine, and still below the 30 s of the stall, so
    // waiting for the clock to return would fail.
    EXPECT_LT(steady_clock::now() - start, seconds{20});
}

}  // namespace
