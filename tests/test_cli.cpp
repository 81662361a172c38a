// The command line through the built program, with APPDATA and HOME at a temporary folder and no
// display: each command's output, exit status and the data file afterwards; the exports read
// back by real readers (promtool, node_exporter's textfile collector, Python's csv and
// icalendar modules).

#include "app/cli/cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/cli/exports.h"
#include "app/core/hostlist.h"
#include "app/core/user_settings.h"
#include "kit/base/clock.h"
#include "kit/expiry/expiry.h"
#include "kit/expiry/registration.h"
#include "kit/net/probe.h"
#include "kit/store/store.h"
#include "tests/support/certs.h"
#include "tests/support/https_server.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/profile.h"
#include "tests/support/program.h"
#include "tests/support/records.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace {

using kit::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono;

// Debian's own Python, where python3-icalendar lives (not whichever python3 is first on PATH).
const std::string PYTHON = "/usr/bin/python3";

// A per-user folder of the test's own; the program gets APPDATA and HOME pointing into it (this
// process's own stay as they are, so two profiles can be used side by side).
class Profile : public test::ProfileFolder {
  public:
    // The program (or `through`, given the program's command line) with APPDATA and HOME here.
    test::Outcome run(const std::vector<std::string>& args, test::Launch how = {},
                      const fs::path& through = TIDEMARK_EXE) const {
        return launch(through, args, std::move(how));
    }

    // run(), but a program still at work after `limit` fails the test and is stopped.
    test::Outcome run_within(const std::vector<std::string>& args, seconds limit) const {
        test::Launch how;
        how.env = {"APPDATA=" + root().string(), "HOME=" + root().string()};
        how.cwd = root();
        auto running = test::start(TIDEMARK_EXE, args, how);
        const auto deadline = steady_clock::now() + limit;
        while (running.running() && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
        }
        if (running.running()) {
            ADD_FAILURE() << "still at work after " << limit.count() << " s";
            return {};  // stopped as it goes
        }
        return running.wait();
    }
};

// ---- records in the stored shapes, dated from now -------------------------------------------

std::string utc_in(seconds from_now) {
    const auto t = floor<seconds>(system_clock::now() + from_now);
    return tidemark::utc_text(tidemark::Instant(t)).substr(0, 19) + "+00:00";
}
std::string checked_ago(seconds ago) {
    return kit::local_time(system_clock::now() - ago, "%Y-%m-%d %H:%M:%S");
}

// Clocks end an hour past the whole days asked for, so the day count the program finds moments
// later is still the one asked for.
Json cert(seconds left, Json trusted = true, Json error = nullptr, std::string issuer = "Test CA") {
    return test::cert({.issuer = std::move(issuer),
                       .expires = utc_in(left + hours{1}),
                       .trusted = std::move(trusted),
                       .error = std::move(error)});
}
Json failed(const std::string& why) {
    return test::failed(why);
}
Json domain(seconds left, std::string registrar = "Gandi SAS") {
    return test::registration(
        {.expires = utc_in(left + hours{1}), .registrar = std::move(registrar)});
}
Json internal() {
    return {{"state", "unknown"}, {"error", "internal host"}};
}
Json record(const std::string& host, Json ssl, Json dom, seconds ago = hours{1}) {
    return test::record({.host = host,
                         .checked = checked_ago(ago),
                         .ssl = std::move(ssl),
                         .domain = std::move(dom)});
}

struct Host {
    std::string name;
    Json record;  // null: never checked
};
Json database(const std::vector<Host>& hosts, bool with_last_run = true) {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    for (const auto& h : hosts) {
        db["assets"].push_back({{"host", h.name}, {"added", "2025-01-01"}});
        if (!h.record.is_null()) {
            db["state"][h.name] = h.record;
        }
    }
    if (with_last_run) {
        db["last_run"] = checked_ago(hours{1});
    }
    return db;
}

// The certificate clock's fields beyond the leaf: an intermediate ending in 20 days, two
// addresses that disagreed (one unreachable), a stapled verdict and two notes.
Json deep_fields() {
    return {{"chain",
             {{"subject", "Short \"CA\", Inc"},
              {"expires", utc_in(days{20} + hours{1})},
              {"days", 20}}},
            {"addresses", Json::array({{{"address", "127.0.0.1"},
                                        {"serial", "1a"},
                                        {"expires", utc_in(days{200} + hours{1})},
                                        {"days", 200},
                                        {"trusted", true},
                                        {"error", nullptr}},
                                       {{"address", "::1"},
                                        {"serial", nullptr},
                                        {"expires", nullptr},
                                        {"days", nullptr},
                                        {"trusted", nullptr},
                                        {"error", "Network is unreachable"}}})},
            {"ocsp", "good"},
            {"ocsp_checked", checked_ago(hours{1})},
            {"notes", Json::array({"SHA-1 signature", "valid for more than 398 days"})}};
}

// One host at every level, one untrusted far from expiry, one stale, one never checked.
Json every_level() {
    return database({
        {"ok.test", record("ok.test", cert(days{200}), domain(days{400}))},
        {"notice.test", record("notice.test", cert(days{20}), domain(days{400}))},
        {"warning.test", record("warning.test", cert(days{200}), domain(days{10}))},
        {"critical.test", record("critical.test", cert(days{2}), internal())},
        {"expired.test", record("expired.test", cert(-days{3}), internal())},
        {"untrusted.test",
         record("untrusted.test", cert(days{200}, false, "self-signed certificate"), internal())},
        {"stale.test", record("stale.test", cert(days{90}), internal(), days{20})},
        {"never.test", nullptr},
    });
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

std::vector<std::string> hosts_in(const Json& db) {
    std::vector<std::string> hosts;
    for (const auto& e : db["assets"]) {
        hosts.push_back(e["host"]);
    }
    return hosts;
}

// ---- usage -------------------------------------------------------------------------------------

TEST(Usage, HelpVersionAndBadArgumentsAnswerAsScriptsExpect) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output
        std::string err;  // a part of the one line on standard error; empty: nothing there
    };
    const Row rows[] = {
        {{"--help"}, 0, "Usage: tidemark", ""},
        {{"-h"}, 0, "Subcommands:", ""},
        {{"help"}, 0, "Usage: tidemark", ""},
        {{"help", "export"}, 0, "Usage: tidemark export", ""},
        {{"import", "--help"}, 0, "Usage: tidemark import", ""},
        {{"--version"}, 0, "tidemark 1.0.0", ""},
        {{"bogus"}, 2, "", "unknown command \"bogus\""},
        {{"--bogus"}, 2, "", "unknown option \"--bogus\""},
        {{"list", "--bogus"}, 2, "", "unknown option \"--bogus\""},
        {{"list", "extra"}, 2, "", "unexpected argument \"extra\""},
        {{"list", "--sort", "age"}, 2, "", "age"},
        {{"help", "bogus"}, 2, "", "unknown command \"bogus\""},
        {{"add"}, 2, "", "HOST"},
        {{"export"}, 2, "", "--format"},
        {{"export", "--format", "xml"}, 2, "", "xml"},
        {{"check", "--jobs", "0"}, 2, "", "--jobs"},
        {{"check", "--jobs", "257"}, 2, "", "--jobs"},
        {{"check", "--jobs", "many"}, 2, "", "--jobs"},
        {{"help", "check"}, 0, "--jobs N", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        Profile profile;
        const auto run = profile.run(row.args);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_THAT(run.out, HasSubstr(row.out));
        if (row.err.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_THAT(run.err, StartsWith("tidemark: "));
            EXPECT_THAT(run.err, HasSubstr(row.err));
            EXPECT_THAT(run.err, HasSubstr("tidemark --help"));
            EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        }
        EXPECT_FALSE(fs::exists(profile.db())) << "nothing is written";
    }
}

// --check is looked for before anything else: a command beside it is not run.
TEST(Usage, CheckAnywhereRunsTheUnattendedPassAndNothingElse) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"add", "a.test", "--check"}, {"--check", "bogus"}, {"status", "--check"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Profile profile;
        const auto run = profile.run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "");
        const Json db = profile.read();
        EXPECT_TRUE(db.contains("last_run"));
        EXPECT_TRUE(db["assets"].empty());
    }
}

// ---- add, remove, import -----------------------------------------------------------------------

TEST(Add, CleansJudgesAndWritesEachHostAsTheWindowDoes) {
    Profile profile;
    profile.write(database({{"old.test", nullptr}}));
    const auto run = profile.run({"add", "https://New.Test/path?q=1", "old.test", "  ", "new.test",
                                  "b.test", "not a host!!"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Added new.test.\nAdded b.test.\n");
    EXPECT_EQ(run.err,
              "old.test is already being watched.\n"
              "That does not look like a host name.\n"
              "new.test is already being watched.\n"
              "not a host!!: That does not look like a host name.\n");
    const Json db = profile.read();
    EXPECT_EQ(hosts_in(db), (std::vector<std::string>{"old.test", "new.test", "b.test"}));
    EXPECT_EQ(db["assets"][1]["added"], kit::local_time(system_clock::now(), "%Y-%m-%d"));

    const auto again = profile.run({"add", "c.test"});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Added c.test.\n");
}

TEST(Add, AFullListRefusesWithTheWindowsMessageAndWritesNothing) {
    Profile profile;
    std::vector<Host> hosts;
    for (int i = 0; i < 1000; ++i) {
        hosts.push_back({"h" + std::to_string(i) + ".test", nullptr});
    }
    profile.write(database(hosts));
    const std::string before = profile.bytes();
    const auto run = profile.run({"add", "one-more.test"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "one-more.test: The watch list is full: it holds 1000 hosts. Remove one to add "
              "another.\n");
    EXPECT_EQ(profile.bytes(), before);
}

TEST(Remove, DropsTheEntryAndRecordAndNamesHostsNotWatched) {
    Profile profile;
    profile.write(database({{"a.test", record("a.test", cert(days{90}), internal())},
                            {"b.test", record("b.test", cert(days{90}), internal())}}));
    const auto run = profile.run({"remove", "A.test", "nothere.test"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Stopped watching a.test.\n");
    EXPECT_EQ(run.err, "nothere.test is not being watched.\n");
    const Json db = profile.read();
    EXPECT_EQ(hosts_in(db), (std::vector<std::string>{"b.test"}));
    EXPECT_FALSE(db["state"].contains("a.test"));
    EXPECT_TRUE(db["state"].contains("b.test"));
}

TEST(Import, AddsInOneWriteAndCountsWhatItDid) {
    Profile profile;
    profile.write(database({{"old.test", nullptr}}));
    test::TempDir dir;
    const auto file =
        dir.write("hosts.txt", "old.test\nnew.test\n\n# note\nnew.test\n!!\nb.test\n");
    const auto run = profile.run({"import", file.string()});
    EXPECT_EQ(run.status, 1) << "a line was refused";
    EXPECT_EQ(run.out, "Added 2, already watched 2, refused 1\n");
    EXPECT_EQ(run.err, "line 6: !!: That does not look like a host name.\n");
    EXPECT_EQ(hosts_in(profile.read()),
              (std::vector<std::string>{"old.test", "new.test", "b.test"}));

    const auto piped = profile.run({"import", "-"}, {.input = "c.test\nold.test\n"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, "Added 1, already watched 1, refused 0\n");

    const auto missing = profile.run({"import", (dir / "nope.txt").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("nope.txt"));
}

TEST(Import, LinesPastTheLimitAreRefusedWithTheFullListMessage) {
    Profile profile;
    std::string text;
    for (int i = 0; i < 1003; ++i) {
        text += "h" + std::to_string(i) + ".test\n";
    }
    const auto run = profile.run({"import", "-"}, {.input = text});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Added 1000, already watched 0, refused 3\n");
    const auto refused = lines_of(run.err);
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0],
              "line 1001: h1000.test: The watch list is full: it holds 1000 hosts. Remove one to "
              "add another.");
    EXPECT_EQ(profile.read()["assets"].size(), 1000u);
}

// One endpoint, one entry: every other spelling of a watched host is refused by add and import in
// the words "already watched as HOST", and the file stays as it was.
TEST(Add, ASecondSpellingOfAWatchedHostIsRefused) {
    const std::string nfc = "b\u00fccher.test";
    Profile profile;
    profile.write(database({{"host.test", nullptr},
                            {"smtp://mail.test", nullptr},
                            {"[::1]", nullptr},
                            {nfc, nullptr}}));
    const std::string before = profile.bytes();
    const struct {
        std::string typed, listed;
    } rows[] = {
        {"host.test:443", "host.test"},
        {"HOST.test.", "host.test"},
        {"smtp://mail.test:25", "smtp://mail.test"},
        {"[::1]:443", "[::1]"},
        {"bu\u0308cher.test", nfc},
        {"xn--bcher-kva.test", nfc},
    };
    std::string file;
    std::string refusals;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.typed);
        const auto run = profile.run({"add", row.typed});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, row.typed + ": already watched as " + row.listed + "\n");
        file += row.typed + "\n";
        refusals += "line " + std::to_string(i + 1) + ": " + row.typed + ": already watched as " +
                    row.listed + "\n";
    }
    EXPECT_EQ(profile.bytes(), before);

    test::TempDir dir;
    const auto run = profile.run({"import", dir.write("hosts.txt", file + "host.test\n").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "Added 0, already watched 1, refused " + std::to_string(std::size(rows)) + "\n");
    EXPECT_EQ(run.err, refusals);
    EXPECT_EQ(profile.bytes(), before);
}

// Hosts on the command line are taken as typed: a bracketed list is one text, and an IPv6 literal
// keeps its brackets through every command that names a host.
TEST(Add, HostsAreTakenAsTypedAndAnIpv6LiteralGoesThroughEveryCommand) {
    Profile profile;
    auto run = profile.run({"add", "[x.test,y.test]"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "[x.test,y.test]: That does not look like a host name.\n");
    EXPECT_FALSE(fs::exists(profile.db()) && !profile.read()["assets"].empty());

    const std::string v6 = "[2001:db8::1]";
    run = profile.run({"add", v6, "[2001:db8::2]:8443"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Added [2001:db8::1].\nAdded [2001:db8::2]:8443.\n");
    EXPECT_EQ(hosts_in(profile.read()),
              (std::vector<std::string>{"[2001:db8::1]", "[2001:db8::2]:8443"}));

    run = profile.run({"set", v6, "--thresholds", "ssl=60,30,7"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Thresholds of [2001:db8::1]: ssl=60,30,7 domain=default.\n");
    run = profile.run({"ack", "[2001:DB8::1]:443"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "[2001:db8::1] has not been checked yet: nothing to acknowledge.\n");
    run = profile.run({"check", "[2001:db8::3]"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tidemark: [2001:db8::3] is not being watched.\n");
    run = profile.run({"status", "[2001:db8::1]:443", "[x.test,y.test]"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "TIDEMARK UNKNOWN - [x.test,y.test] is not being watched\n");
    run = profile.run({"remove", v6});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Stopped watching [2001:db8::1].\n");
    EXPECT_EQ(hosts_in(profile.read()), (std::vector<std::string>{"[2001:db8::2]:8443"}));
}

// A hand-edited list that holds two spellings loads as it is: the first is the host, the later
// one is shown as the same and has no row of its own elsewhere; remove of either removes all.
TEST(List, AListHoldingTwoSpellingsShowsTheLaterOneAsTheSame) {
    Profile profile;
    Json db = database({{"Example.test", record("Example.test", cert(days{90}), internal())},
                        {"example.test:443", nullptr},
                        {"other.test", record("other.test", cert(days{90}), internal())}});
    // An old file may also hold a record under the later spelling.
    db["state"]["example.test:443"] = record("example.test:443", cert(days{5}), internal());
    profile.write(db);
    const std::string before = profile.bytes();

    const auto lines = lines_of(profile.run({"list", "--sort", "list"}).out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[1], StartsWith("Example.test "));
    EXPECT_THAT(lines[1], HasSubstr(" ok "));
    EXPECT_THAT(lines[2], StartsWith("other.test "));
    EXPECT_THAT(lines[3], StartsWith("example.test:443 "));
    EXPECT_THAT(lines[3], testing::EndsWith("same as Example.test"));
    const Json listed = Json::parse(profile.run({"list", "--json"}).out);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["host"], "Example.test");
    EXPECT_EQ(profile.bytes(), before) << "reading changes nothing";

    const auto run = profile.run({"remove", "example.test:443"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Stopped watching Example.test.\n");
    const Json after = profile.read();
    EXPECT_EQ(hosts_in(after), (std::vector<std::string>{"other.test"}));
    EXPECT_EQ(after["state"].size(), 1u);
    EXPECT_TRUE(after["state"].contains("other.test"));
}

// import reads what a shell hands it (a pipe) like standard input, and says in one line that it
// cannot read a folder.
TEST(Import, AFolderIsOneLineAndAPipeIsRead) {
    Profile profile;
    profile.write(database({{"old.test", nullptr}}));
    test::TempDir dir;
    fs::create_directory(dir / "folder");
    auto run = profile.run({"import", (dir / "folder").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tidemark: cannot read \"" + (dir / "folder").string() +
                           "\": it is a folder, not a list of hosts\n");

    const auto pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    run = profile.run({"-c", "printf 'fifo.test\\nold.test\\n' > \"$2\" & exec \"$0\" \"$@\"",
                       TIDEMARK_EXE, "import", pipe.string()},
                      {}, "/bin/sh");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Added 1, already watched 1, refused 0\n");
    EXPECT_EQ(hosts_in(profile.read()), (std::vector<std::string>{"old.test", "fifo.test"}));

    // Read up to the window's cap for import files, and no further.
    run = profile.run({"import", "-"}, {.input = std::string(tidemark::MAX_IMPORT_BYTES + 1, ' ')});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tidemark: standard input is too large to be a list of hosts.\n");
    run = profile.run({"import", "-"}, {.input = std::string(tidemark::MAX_IMPORT_BYTES, ' ')});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Added 0, already watched 0, refused 0\n");
}

// What a spreadsheet or PowerShell 5 hands over: a one-column CSV with its header, in UTF-16.
TEST(Import, UsesTheHeaderOfOneColumnAndReadsUtf16) {
    const std::u16string text = u"Hostname\r\na.test\r\nb\u00fccher.test\r\n";
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
        Profile profile;
        profile.write(database({{"old.test", nullptr}}));
        std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (const char16_t u : text) {
            const auto hi = static_cast<char>(u >> 8);
            const auto lo = static_cast<char>(u & 0xFF);
            bytes += big_endian ? std::string{hi, lo} : std::string{lo, hi};
        }
        test::TempDir dir;
        const auto file = dir.write("hosts.txt", bytes);
        const auto run = profile.run({"import", file.string()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "Added 2, already watched 0, refused 0\n");
        EXPECT_EQ(hosts_in(profile.read()),
                  (std::vector<std::string>{"old.test", "a.test", "b\u00fccher.test"}));
    }
}

// The cap holds for a regular file (refused before it is read) and for a pipe that never ends,
// as for standard input.
TEST(Import, AFileOrAPipePastTheCapIsRefused) {
    Profile profile;
    profile.write(database({{"old.test", nullptr}}));
    test::TempDir dir;
    const auto big = dir / "big.txt";
    { std::ofstream(big) << "a.test\n"; }
    fs::resize_file(big, std::uintmax_t{16} * tidemark::MAX_IMPORT_BYTES);  // sparse, never read
    auto run = profile.run({"import", big.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tidemark: \"" + big.string() + "\" is too large to be a list of hosts.\n");
    {
        std::ofstream(big, std::ios::binary | std::ios::trunc)
            << "a.test\n" + std::string(tidemark::MAX_IMPORT_BYTES - 7, ' ');
    }
    run = profile.run({"import", big.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Added 1, already watched 0, refused 0\n");
    { std::ofstream(big, std::ios::app) << ' '; }
    run = profile.run({"import", big.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("is too large to be a list of hosts."));

    profile.write(database({{"old.test", nullptr}}));
    const auto pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    run = profile.run({"-c", "yes a.test > \"$2\" 2>/dev/null & exec \"$0\" \"$@\"", TIDEMARK_EXE,
                       "import", pipe.string()},
                      {}, "/bin/sh");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tidemark: \"" + pipe.string() + "\" is too large to be a list of hosts.\n");
    EXPECT_EQ(hosts_in(profile.read()), (std::vector<std::string>{"old.test"}));
}

// Root reads any file: the refusal is an ordinary user's.
TEST(Import, AFileItMayNotReadIsOneLine) {
    TIDEMARK_AS_ORDINARY_USER([] {
        Profile profile;
        test::TempDir dir;
        const auto locked = dir.write("locked.txt", "a.test\n");
        fs::permissions(locked, fs::perms::none);
        const auto run = profile.run({"import", locked.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  "tidemark: cannot read \"" + locked.string() + "\": Permission denied\n");
    });
}

// ---- the damaged file --------------------------------------------------------------------------

TEST(DamagedFile, IsNeverWrittenOverAndIsReportedAsTheUnattendedRunReportsIt) {
    const std::string bytes = "{\"assets\": [";
    test::TempDir dir;
    const auto file = dir.write("hosts.txt", "a.test\n");
    const std::vector<std::vector<std::string>> commands = {
        {"add", "a.test"},
        {"remove", "a.test"},
        {"import", file.string()},
        {"list"},
        {"list", "--json"},
        {"check", "--no-alert"},
        {"report"},
        {"export", "--format", "csv"},
        {"export", "--format", "prometheus", "--output", (dir / "out.prom").string()},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(testing::PrintToString(args));
        Profile profile;
        profile.write_bytes(bytes);
        const auto run = profile.run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, StartsWith("tidemark: The watch list \""));
        EXPECT_THAT(run.err, HasSubstr("Tidemark will not write over it"));
        EXPECT_EQ(profile.bytes(), bytes);
        EXPECT_FALSE(fs::exists(dir / "out.prom"));
    }
    Profile profile;
    profile.write_bytes(bytes);
    const auto status = profile.run({"status"});
    EXPECT_EQ(status.status, 3);
    EXPECT_THAT(status.out, StartsWith("TIDEMARK UNKNOWN - The watch list \""));
    EXPECT_EQ(lines_of(status.out).size(), 1u);
}

void put_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// What is no plain file (a FIFO nobody writes to), too large (a link to a huge sparse file) or
// repeats a member at the data file is refused at once as damaged by every command, the unattended
// pass too, and left as it is.
TEST(DamagedFile, AFifoAHugeFileOrARepeatedMemberIsRefusedAtOnceAndKept) {
    const std::vector<std::vector<std::string>> commands = {
        {"add", "a.test"},
        {"list"},
        {"list", "--json"},
        {"check", "--no-alert"},
        {"--check"},
        {"status"},
        {"export", "--format", "csv"},
        {"report"},
    };
    const std::string repeated = R"({"assets": [{"host": "a.test"}], "state": {}, "assets": []})";
    struct Row {
        const char* label;
        std::function<void(const Profile&)> plant;
        std::string detail;
    };
    const Row rows[] = {
        {"a FIFO",
         [](const Profile& p) {
             fs::create_directories(p.db().parent_path());
             ASSERT_EQ(mkfifo(p.db().c_str(), 0600), 0);
         },
         "it is not a plain file"},
        {"a link to a huge sparse file",
         [](const Profile& p) {
             const auto huge = p.root() / "huge.json";
             put_file(huge, "{\"assets\": [], \"state\": {}}");
             fs::resize_file(huge, std::uintmax_t{17} << 20);
             fs::create_directories(p.db().parent_path());
             fs::create_symlink(huge, p.db());
         },
         "it is larger than 16 MB"},
        {"a repeated member", [&](const Profile& p) { p.write_bytes(repeated); },
         "the member name \"assets\" appears twice in one object"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (const auto& args : commands) {
            SCOPED_TRACE(testing::PrintToString(args));
            Profile profile;
            row.plant(profile);
            const auto before = fs::symlink_status(profile.db()).type();
            const auto run = profile.run_within(args, seconds(20));
            const std::string said = args.front() == "status" ? run.out : run.err;
            EXPECT_THAT(said, HasSubstr("The watch list \"" + profile.db().string() +
                                        "\" cannot be read: " + row.detail + "."));
            EXPECT_NE(run.status, 0);
            EXPECT_EQ(fs::symlink_status(profile.db()).type(), before);
            if (before == fs::file_type::regular) {
                EXPECT_EQ(profile.bytes(), repeated);
            }
        }
    }
}

// The record of the last pass is a side file: one that is a FIFO or repeats a member holds no
// command up and is left as it is, and the watch list is still checked and saved.
TEST(DamagedFile, AFifoOrARepeatedMemberAtTheLastPassHoldsNothingUpAndIsKept) {
    const auto last_pass = [](const Profile& p) { return p.db().parent_path() / "last-pass.json"; };
    const std::string repeated =
        R"({"finished": "2020-01-01 00:00:00", "alerts": [], "alerts": []})";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a repeated member");
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"check", "--no-alert"}, {"--check"}, {"status"}, {"list"}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            Profile profile;
            profile.write(database({}, false));
            if (fifo) {
                ASSERT_EQ(mkfifo(last_pass(profile).c_str(), 0600), 0);
            } else {
                put_file(last_pass(profile), repeated);
            }
            const auto run = profile.run_within(args, seconds(20));
            // An empty list leaves status nothing to judge: UNKNOWN.
            EXPECT_EQ(run.status, args.front() == "status" ? 3 : 0) << run.err;
            if (fifo) {
                EXPECT_TRUE(fs::is_fifo(fs::symlink_status(last_pass(profile))));
            } else {
                EXPECT_EQ(test::read_file(last_pass(profile)), repeated);
            }
            if (args.front() != "status" && args.front() != "list") {
                EXPECT_TRUE(profile.read().contains("last_run"));
            }
        }
    }
}

// ---- list --------------------------------------------------------------------------------------

TEST(List, ATableMostUrgentFirstWithoutEscapesOffATerminal) {
    Profile profile;
    profile.write(every_level());
    const auto run = profile.run({"list"}, {.env = {"TERM=xterm-256color"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_THAT(lines[0], StartsWith("HOST"));
    std::vector<std::string> order;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        order.push_back(lines[i].substr(0, lines[i].find(' ')));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"expired.test", "critical.test", "untrusted.test",
                                               "warning.test", "notice.test", "stale.test",
                                               "ok.test", "never.test"}));
    // 2 days and 23 hours past its end: 2 whole days since.
    EXPECT_THAT(lines[1], HasSubstr("-2d"));
    EXPECT_THAT(lines[1], HasSubstr("expired"));
    EXPECT_THAT(lines[3], HasSubstr("not trusted: self-signed certificate"));
    EXPECT_THAT(lines[6], HasSubstr("stale"));
    EXPECT_THAT(lines[8], HasSubstr("never"));

    const auto by_name = profile.run({"list", "--sort", "name"});
    EXPECT_THAT(lines_of(by_name.out)[1], StartsWith("critical.test"));
    const auto by_list = profile.run({"list", "--sort", "list"});
    EXPECT_THAT(lines_of(by_list.out)[1], StartsWith("ok.test"));

    Profile empty;
    EXPECT_EQ(empty.run({"list"}).out, "Nothing is being watched yet.\n");
    EXPECT_EQ(empty.run({"list", "--json"}).out, "[]\n");
}

TEST(List, ControlCharactersFromTheFileNeverReachTheTerminal) {
    Profile profile;
    const std::string evil = "evil\x1b]0;owned\x07.test";
    profile.write(database({{evil, record(evil, failed("no\x1b[2Jway"), internal())}}));
    const auto run = profile.run({"list"});
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\x07'), std::string::npos);
    EXPECT_THAT(run.out, HasSubstr("evil?]0;owned?.test"));
}

// On a terminal (a pseudo-terminal made by script(1)) the level is coloured and a check shows
// one updating progress line; NO_COLOR turns the colour off.
TEST(List, ColourAndProgressOnlyOnATerminal) {
    Profile profile;
    profile.write(database(
        {{"ok.test", record("ok.test", cert(days{200}), internal())}, {"127.0.0.1:1", nullptr}}));
    const auto on_terminal = [&](const std::string& command, const std::string& env) {
        return profile.run({"-qec", std::string(TIDEMARK_EXE) + " " + command, "/dev/null"},
                           {.env = {env}}, "/usr/bin/script");
    };
    const auto coloured = on_terminal("list", "TERM=xterm");
    ASSERT_EQ(coloured.status, 0) << coloured.err;
    EXPECT_THAT(coloured.out, HasSubstr("\x1b[32mok\x1b[0m"));
    const auto plain = on_terminal("list", "NO_COLOR=1");
    EXPECT_THAT(plain.out, HasSubstr("  ok  "));
    EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
    const auto empty_no_color = on_terminal("list", "NO_COLOR=");
    EXPECT_THAT(empty_no_color.out, HasSubstr("\x1b[32mok")) << "an empty NO_COLOR is unset";

    const auto check = on_terminal("check --no-alert 127.0.0.1:1", "TERM=xterm");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_THAT(check.out, HasSubstr("\r\x1b[KChecked 1 of 1"));
    EXPECT_THAT(check.out, HasSubstr("Checked 1 host(s): nothing crossed a line."));
}

// The JSON is documented in the README; its members and their order are the contract.
TEST(List, JsonIsTheDocumentedArrayAndExportJsonIsTheSame) {
    Profile profile;
    profile.write(every_level());
    const auto run = profile.run({"list", "--json", "--sort", "list"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json list = Json::parse(run.out);
    ASSERT_EQ(list.size(), 8u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : list[0].items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "verdict", "stale", "checked", "age_seconds",
                                              "certificate", "registration", "record"}));
    keys.clear();
    for (const auto& [k, v] : list[0]["certificate"].items()) {
        keys.push_back(k);
    }
    // The fields after `issuer` came with the certificate's depth (chain, addresses, OCSP, notes),
    // then the acknowledgement, then what a failing check leaves.
    EXPECT_EQ(keys, (std::vector<std::string>{"expires", "expires_utc", "days", "level", "error",
                                              "trusted", "trust_error", "issuer", "chain",
                                              "addresses", "ocsp", "ocsp_checked", "notes",
                                              "acknowledged", "failing_since", "last_seen"}));
    EXPECT_EQ(list[0]["host"], "ok.test");
    EXPECT_EQ(list[0]["certificate"]["days"], 200);
    EXPECT_EQ(list[0]["registration"]["registrar"], "Gandi SAS");
    EXPECT_EQ(list[0]["record"], profile.read()["state"]["ok.test"]);
    EXPECT_EQ(list[4]["verdict"], "expired");
    EXPECT_EQ(list[4]["certificate"]["days"], -3);
    EXPECT_EQ(list[5]["verdict"], "critical");
    EXPECT_EQ(list[5]["certificate"]["trust_error"], "self-signed certificate");
    EXPECT_EQ(list[6]["stale"], true);
    EXPECT_TRUE(list[7]["record"].is_null());

    // The same but for the age, which moves on between the two runs.
    const auto without_age = [](const std::string& text) {
        Json hosts = Json::parse(text);
        for (auto& host : hosts) {
            host.erase("age_seconds");
        }
        return hosts;
    };
    const auto exported = profile.run({"export", "--format", "json"});
    EXPECT_EQ(without_age(exported.out), without_age(run.out));
}

// The text is written by hand for speed; it says exactly what the structured form says, for
// awkward texts too.
TEST(List, JsonTextMatchesTheStructuredEntries) {
    Json db = every_level();
    const std::string odd = "odd\"\\\x01\xC3\xA9\xFF.test";
    db["assets"].push_back({{"host", odd}});
    db["state"][odd] = record(odd, cert(days{5}, false, "bad \"chain\"\n", "\x7F\xE2\x82\xAC"),
                              domain(days{40}, "R\\"));
    db["state"]["ok.test"]["ssl"].update(deep_fields());
    const auto readings = tidemark::read_all(db);
    const Json text = Json::parse(tidemark::list_json(readings), nullptr, true, false);
    ASSERT_EQ(text.size(), readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
        SCOPED_TRACE(readings[i].host);
        Json entry = text[i];
        Json stored = entry["record"];
        entry.erase("record");
        EXPECT_EQ(entry.dump(-1, ' ', false, Json::error_handler_t::replace),
                  tidemark::detail::list_entry(readings[i])
                      .dump(-1, ' ', false, Json::error_handler_t::replace));
        EXPECT_EQ(stored.dump(-1, ' ', false, Json::error_handler_t::replace),
                  readings[i].record->dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

// ---- status ------------------------------------------------------------------------------------

TEST(Status, OneMonitoringPluginLineFromTheStoredState) {
    struct Row {
        const char* label;
        Json db;
        std::vector<std::string> args;
        int status;
        std::string line;
    };
    const Row rows[] = {
        {"every level",
         every_level(),
         {},
         2,
         "TIDEMARK CRITICAL - expired.test certificate expired 2 day(s) ago, critical.test "
         "certificate expires in 2 day(s), untrusted.test certificate not trusted, warning.test "
         "registration expires in 10 day(s), never.test never checked | "
         "expired=1 critical=2 warning=1 notice=1 ok=2 unknown=1 unreachable=0"},
        {"a warning",
         database({{"w.test", record("w.test", cert(days{10}), internal())},
                   {"n.test", record("n.test", cert(days{20}), internal())}}),
         {},
         1,
         "TIDEMARK WARNING - w.test certificate expires in 10 day(s) | "
         "expired=0 critical=0 warning=1 notice=1 ok=0 unknown=0 unreachable=0"},
        {"notice counts as OK, a host never checked as unknown",
         database({{"n.test", record("n.test", cert(days{20}), internal())}, {"u.test", nullptr}}),
         {},
         3,
         "TIDEMARK UNKNOWN - u.test never checked | "
         "expired=0 critical=0 warning=0 notice=1 ok=0 unknown=1 unreachable=0"},
        {"empty list",
         database({}),
         {},
         3,
         "TIDEMARK UNKNOWN - no host is watched | "
         "expired=0 critical=0 warning=0 notice=0 ok=0 unknown=0 unreachable=0"},
        {"too old keeps its known level",
         database({{"w.test", record("w.test", cert(days{10}), internal(), days{3})},
                   {"o.test", record("o.test", cert(days{90}), internal())}}),
         {"--max-age", "2"},
         1,
         "TIDEMARK WARNING - w.test certificate expires in 10 day(s) | "
         "expired=0 critical=0 warning=1 notice=0 ok=1 unknown=0 unreachable=0"},
        {"critical wins over unknown",
         database({{"c.test", record("c.test", cert(days{1}), internal())}, {"u.test", nullptr}}),
         {"--max-age", "7"},
         2,
         "TIDEMARK CRITICAL - c.test certificate expires in 1 day(s), u.test never checked | "
         "expired=0 critical=1 warning=0 notice=0 ok=0 unknown=1 unreachable=0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Profile profile;
        profile.write(row.db);
        std::vector<std::string> args{"status"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const auto run = profile.run(args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(lines_of(run.out).front(), row.line);
        EXPECT_EQ(run.err, "");
    }
    Profile profile;
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"status", "--max-age", "soon"}, {"status", "extra"}, {"status", "--bogus"}}) {
        SCOPED_TRACE(testing::PrintToString(bad));
        const auto run = profile.run(bad);
        EXPECT_EQ(run.status, 3);
        EXPECT_THAT(run.out, StartsWith("TIDEMARK UNKNOWN - "));
    }
}

// A FIFO in the test's folder and a reader on it, as a pipe from `tidemark export --output` to
// another program would be: what the writer sends, from its open until its close.
class FifoReader {
  public:
    explicit FifoReader(fs::path path) : path_(std::move(path)) {
        if (mkfifo(path_.c_str(), 0600) != 0) {
            throw std::runtime_error("cannot make the FIFO " + path_.string());
        }
        thread_ = std::thread([this] {
            const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            char chunk[4096];
            for (ssize_t n = 0; fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
                bytes_.append(chunk, static_cast<std::size_t>(n));
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;
    ~FifoReader() {
        if (thread_.joinable()) {
            take();
        }
    }

    // Once the writer is done: what it sent (nothing when it never opened the FIFO, whose
    // reader is then let go by an open and close of our own).
    std::string take() {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        }
        thread_.join();
        return bytes_;
    }

  private:
    fs::path path_;
    std::string bytes_;
    std::thread thread_;
};

// Runs `checks` in a child in a mount namespace of its own, with a throw-away /dev holding null,
// full and stdout (the machine's own is never touched) and `small` a 256 KB tmpfs: what the child
// wrote to its log (nothing when every check held), or why it could not be run, as a skip.
struct OwnMounts {
    std::string log;
    std::string skipped;
};
OwnMounts in_own_mounts(const fs::path& small,
                        const std::function<void(std::ostream& log)>& checks) {
    if (geteuid() != 0) {
        return {"", "a mount namespace of the test's own needs root"};
    }
    test::TempDir dir;
    const auto log_file = dir / "log";
    const int status = test::in_child([&] {
        std::ofstream log(log_file);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "size=64k,mode=0755") != 0 ||
            mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
            mknod("/dev/full", S_IFCHR | 0666, makedev(1, 7)) != 0 ||
            symlink("/proc/self/fd/1", "/dev/stdout") != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID, "size=256k,mode=0755") != 0) {
            log << "NO MOUNTS: " << std::strerror(errno);
            return;
        }
        checks(log);
    });
    std::string log = test::read_file(log_file);
    if (log.starts_with("NO MOUNTS: ")) {
        return {"", log};
    }
    if (status != 0) {
        log += "the child ended with status " + std::to_string(status);
    }
    return {log, ""};
}

// ---- report ------------------------------------------------------------------------------------

TEST(Report, WritesThePdfWithoutOpeningItAndPrintsThePath) {
    Profile profile;
    profile.write(every_level());
    const auto run = profile.run({"report"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string name =
        "tidemark-" + kit::local_time(system_clock::now(), "%Y-%m-%d") + ".pdf";
    EXPECT_EQ(run.out, name + "\n");
    const auto [qpdf, why] = test::run("qpdf --check " + test::shell_arg(profile.root() / name));
    EXPECT_EQ(qpdf, 0) << why;

    test::TempDir dir;
    const auto there = dir / "watch report.pdf";
    const auto named = profile.run({"report", there.string()});
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.out, there.string() + "\n");
    const auto [text_status, text] = test::run("pdftotext " + test::shell_arg(there) + " -");
    EXPECT_THAT(text, HasSubstr("expired.test"));

    Profile empty;
    const auto refused = empty.run({"report"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tidemark: Nothing to report on yet.\n");
}

// A report that fails half-way (a file-size limit standing in for a full disk) leaves the good
// one it was to replace, and nothing beside it; one into a FIFO goes through it.
TEST(Report, AFailedSaveKeepsThePreviousFileAndAFifoIsWrittenThrough) {
    Profile profile;
    profile.write(every_level());
    test::TempDir dir;
    const auto file = dir / "report.pdf";
    ASSERT_EQ(profile.run({"report", file.string()}).status, 0);
    const std::string good = test::read_file(file);
    ASSERT_GT(good.size(), 4096u);

    // The shell ignores SIGXFSZ, so the program sees EFBIG from its write, as on a full disk.
    const auto cut = profile.run({"-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" \"$@\"",
                                  TIDEMARK_EXE, "report", file.string()},
                                 {}, "/bin/sh");
    EXPECT_EQ(cut.status, 1) << cut.err;
    EXPECT_THAT(cut.err, HasSubstr("File too large"));
    EXPECT_THAT(cut.err, HasSubstr(file.string()));
    EXPECT_EQ(test::read_file(file), good);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"report.pdf"});

    FifoReader reader(dir / "pipe");
    const auto piped = profile.run({"report", (dir / "pipe").string()});
    EXPECT_EQ(piped.status, 0) << piped.err;
    const std::string sent = reader.take();
    EXPECT_THAT(sent, StartsWith("%PDF-"));
    EXPECT_THAT(sent, HasSubstr("%%EOF"));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe")));
}

// On a disk that fills up while the report is written, the good report it was to replace stays
// whole and nothing is left beside it.
TEST(Report, OnAFullDiskThePreviousReportStaysWhole) {
    Profile profile;
    profile.write(every_level());
    test::TempDir dir;
    fs::create_directory(dir / "small");
    const auto file = dir / "small" / "report.pdf";
    const auto found = in_own_mounts(dir / "small", [&](std::ostream& log) {
        if (const auto made = profile.run({"report", file.string()}); made.status != 0) {
            log << "the first report: " << made.err;
            return;
        }
        const std::string good = test::read_file(file);
        // Less room left than a report takes.
        const auto room = fs::space(file.parent_path()).available;
        if (room < good.size()) {
            log << "no room for a second report at all: " << room << " bytes\n";
            return;
        }
        std::ofstream(dir / "small" / "filler") << std::string(room - good.size() / 2, 'x');
        const auto cut = profile.run({"report", file.string()});
        if (cut.status != 1 || cut.err.find("No space left on device") == std::string::npos ||
            cut.err.find(file.string()) == std::string::npos) {
            log << "the second report: status " << cut.status << ", " << cut.err;
        }
        if (test::read_file(file) != good) {
            log << "the previous report was not kept whole\n";
        }
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(file.parent_path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        if (names != std::vector<std::string>{"filler", "report.pdf"}) {
            log << "the folder holds " << testing::PrintToString(names) << "\n";
        }
    });
    if (!found.skipped.empty()) {
        GTEST_SKIP() << "Skipped: " << found.skipped;
    }
    EXPECT_EQ(found.log, "");
}

// A report or an export is for others to read: a new one is 0644 whatever the umask, and one it
// replaces keeps the mode it had, less write for group and world.
TEST(Report, ANewReportIsReadableByAllAndAReplacedOneKeepsItsModeLessWrite) {
    Profile profile;
    profile.write(every_level());
    test::TempDir dir;
    const auto mode = [](const fs::path& p) {
        return fs::status(p).permissions() & fs::perms::all;
    };
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"report"}, {"export", "--format", "csv", "--output"}}) {
        SCOPED_TRACE(command.front());
        const auto file = dir / (command.front() + ".out");
        auto args = command;
        args.push_back(file.string());
        for (const char* mask : {"027", "000", "077"}) {
            SCOPED_TRACE(mask);
            fs::remove(file);
            std::vector<std::string> shell{
                "-c", std::string("umask ") + mask + "; exec \"$0\" \"$@\"", TIDEMARK_EXE};
            shell.insert(shell.end(), args.begin(), args.end());
            const auto made = profile.run(shell, {}, "/bin/sh");
            ASSERT_EQ(made.status, 0) << made.err;
            EXPECT_EQ(mode(file), fs::perms(0644));
        }
        for (const auto& [had, kept] :
             std::vector<std::pair<fs::perms, fs::perms>>{{fs::perms(0600), fs::perms(0600)},
                                                          {fs::perms(0666), fs::perms(0644)},
                                                          {fs::perms(0640), fs::perms(0640)}}) {
            fs::permissions(file, had);
            ASSERT_EQ(profile.run(args).status, 0);
            EXPECT_EQ(mode(file), kept);
        }
    }
}

// ---- exports -----------------------------------------------------------------------------------

// A link to a file (a textfile folder that points elsewhere, say) stays a link: the file it names
// is replaced, through a temporary file beside that file, and nothing is left in either folder.
TEST(Export, OutputThroughALinkReplacesTheFileItNames) {
    Profile profile;
    profile.write(every_level());
    test::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory(dir / "links");
    dir.write("real/out.csv", "old");
    fs::create_symlink("../real/out.csv", dir / "links" / "out.csv");
    const auto run = profile.run(
        {"export", "--format", "csv", "--output", (dir / "links" / "out.csv").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "links" / "out.csv")));
    EXPECT_EQ(test::read_file(dir / "real" / "out.csv"),
              profile.run({"export", "--format", "csv"}).out);
    for (const char* folder : {"real", "links"}) {
        SCOPED_TRACE(folder);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / folder)) {
            names.push_back(e.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"out.csv"});
    }
}

// What cannot be replaced by a rename (a FIFO, or a link to one) is written through, in place.
TEST(Export, OutputToAFifoOrALinkToOneIsWrittenThroughAndStaysAFifo) {
    Profile profile;
    profile.write(every_level());
    const std::string expected = profile.run({"export", "--format", "csv"}).out;
    ASSERT_FALSE(expected.empty());
    test::TempDir dir;
    fs::create_symlink("pipe", dir / "link");
    for (const char* name : {"pipe", "link"}) {
        SCOPED_TRACE(name);
        FifoReader reader(dir / "pipe");
        const auto run =
            profile.run({"export", "--format", "csv", "--output", (dir / name).string()});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(reader.take(), expected);
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "pipe")));
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link")));
        fs::remove(dir / "pipe");
    }
}

// Device nodes and /dev/stdout cannot be replaced by a rename: they are written to, and stay what
// they were. In a mount namespace of the test's own, over a throw-away /dev (never the machine's).
TEST(Export, OutputToADeviceOrStdoutIsWrittenToAndTheDeviceStays) {
    Profile profile;
    profile.write(every_level());
    const std::string expected = profile.run({"export", "--format", "csv"}).out;
    ASSERT_FALSE(expected.empty());
    test::TempDir dir;
    fs::create_symlink("/dev/null", dir / "to-null");
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;  // what reaches standard output
        std::string err;  // a part of standard error
    };
    const auto output = [](const std::string& to) {
        return std::vector<std::string>{"export", "--format", "csv", "--output", to};
    };
    const std::vector<Row> rows = {
        {output("/dev/null"), 0, "", ""},
        {output((dir / "to-null").string()), 0, "", ""},
        {output("/dev/full"), 1, "", "No space left on device"},
        {output("/dev/stdout"), 0, expected, ""},
        {{"report", "/dev/null"}, 0, "/dev/null\n", ""},
        {{"report", "/dev/full"}, 1, "", "No space left on device"},
    };
    fs::create_directory(dir / "small");
    const auto found = in_own_mounts(dir / "small", [&](std::ostream& log) {
        for (const auto& row : rows) {
            const auto run = profile.run(row.args);
            const std::string label = testing::PrintToString(row.args);
            if (run.status != row.status || run.out != row.out ||
                run.err.find(row.err) == std::string::npos) {
                log << label << ": status " << run.status << ", out \"" << run.out << "\", err \""
                    << run.err << "\"\n";
            }
            for (const char* device : {"/dev/null", "/dev/full"}) {
                if (!fs::is_character_file(fs::symlink_status(device))) {
                    log << label << ": " << device << " is no longer a device\n";
                }
            }
            if (!fs::is_symlink(fs::symlink_status("/dev/stdout")) ||
                !fs::is_symlink(fs::symlink_status(dir / "to-null"))) {
                log << label << ": a link was replaced\n";
            }
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator("/dev")) {
                names.push_back(e.path().filename().string());
            }
            if (names.size() != 3) {  // null, full, stdout
                log << label << ": /dev holds " << testing::PrintToString(names) << "\n";
            }
        }
        // Standard output sent on to a file in append mode: added to, as by the shell itself.
        const auto appended = dir / "appended.csv";
        const auto run = profile.run({"-c",
                                      "echo kept >\"$0\"; exec \"$1\" export --format csv "
                                      "--output /dev/stdout >>\"$0\"",
                                      appended.string(), TIDEMARK_EXE},
                                     {}, "/bin/sh");
        if (run.status != 0 || test::read_file(appended) != "kept\n" + expected) {
            log << "appending: status " << run.status << ", " << run.err << ", the file holds \""
                << test::read_file(appended) << "\"\n";
        }
    });
    if (!found.skipped.empty()) {
        GTEST_SKIP() << "Skipped: " << found.skipped;
    }
    EXPECT_EQ(found.log, "");
}

TEST(Export, PrometheusTextPassesPromtool) {
    Profile profile;
    Json db = every_level();
    const std::string odd = "odd\"quote\\back.test";
    db["assets"].push_back({{"host", odd}});
    db["state"][odd] = record(odd, cert(days{60}, true, nullptr, "CA \"Quoted\" \\ Ltd\nline"),
                              domain(days{300}, "Reg\\istrar"));
    profile.write(db);
    test::TempDir dir;
    const auto file = dir / "tidemark.prom";
    const auto run = profile.run({"export", "--format", "prometheus", "--output", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    const std::string text = test::read_file(file);
    const auto [status, lint] = test::run("promtool check metrics < " + test::shell_arg(file));
    EXPECT_EQ(status, 0) << lint << "\n" << text;
    const auto stamp = [&](const char* host, const char* clock) {
        const auto at = kit::expiry::read_instant(db["state"][host][clock]["expires"]);
        return std::to_string(floor<seconds>(*at).time_since_epoch().count());
    };
    EXPECT_THAT(text, HasSubstr("tidemark_certificate_expiry_timestamp_seconds{host=\"expired."
                                "test\",issuer=\"Test CA\"} " +
                                stamp("expired.test", "ssl") + "\n"));
    EXPECT_THAT(text, HasSubstr("tidemark_certificate_trusted{host=\"untrusted.test\","
                                "issuer=\"Test CA\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("{host=\"odd\\\"quote\\\\back.test\",issuer=\"CA \\\"Quoted\\\" "
                                "\\\\ Ltd\\nline\"} " +
                                stamp(odd.c_str(), "ssl") + "\n"));
    EXPECT_THAT(text,
                HasSubstr("registrar=\"Reg\\\\istrar\"} " + stamp(odd.c_str(), "domain") + "\n"));
    EXPECT_THAT(text, HasSubstr("\ntidemark_last_pass_timestamp_seconds "));
    EXPECT_THAT(text, Not(HasSubstr("host=\"never.test\"")));
    // Nothing but the file itself is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"tidemark.prom"});
    EXPECT_EQ(profile.run({"export", "--format", "prometheus"}).out, text);
}

TEST(Export, CsvReadsBackThroughPythonsCsvModule) {
    Profile profile;
    Json db = every_level();
    const std::string odd = "odd.test";
    db["assets"].push_back({{"host", odd}});
    db["state"][odd] =
        record(odd, cert(days{60}, true, nullptr, "=HYPERLINK(\"x\"), \"Inc\""), internal());
    profile.write(db);
    test::TempDir dir;
    const auto file = dir / "hosts.csv";
    ASSERT_EQ(profile.run({"export", "--format", "csv", "-o", file.string()}).status, 0);
    const auto script = dir.write("read.py", R"(import csv, json, sys
with open(sys.argv[1], newline="") as f:
    raw = f.read()
assert "\r\n" in raw and raw.endswith("\r\n")
rows = list(csv.DictReader(raw.splitlines(keepends=True), strict=True))
print(json.dumps(rows))
)");
    const auto [status, out] =
        test::run(PYTHON + " " + test::shell_arg(script) + " " + test::shell_arg(file));
    ASSERT_EQ(status, 0) << out;
    const Json rows = Json::parse(out);
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0]["host"], "ok.test");
    EXPECT_EQ(rows[0]["certificate_days"], "200");
    EXPECT_EQ(rows[0]["certificate_trusted"], "true");
    EXPECT_EQ(rows[0]["registration_registrar"], "Gandi SAS");
    EXPECT_THAT(rows[0]["certificate_expires"].get<std::string>(), ::testing::EndsWith("Z"));
    EXPECT_EQ(rows[4]["certificate_days"], "-3");
    EXPECT_EQ(rows[4]["certificate_level"], "expired");
    EXPECT_EQ(rows[7]["certificate_days"], "");
    EXPECT_EQ(rows[7]["checked"], "");
    EXPECT_EQ(rows[8]["certificate_issuer"], "'=HYPERLINK(\"x\"), \"Inc\"")
        << "quoted as RFC 4180 says; a formula is not run by a spreadsheet";
}

// An intermediate that runs out before the leaf, and the notes, reach every export.
TEST(Export, TheCertificatesDepthInEveryFormat) {
    Profile profile;
    Json db = every_level();
    db["state"]["ok.test"]["ssl"].update(deep_fields());
    profile.write(db);
    const auto chain_ends = tidemark::read("ok.test", db["state"]["ok.test"]).ssl.chain->expiry;
    ASSERT_TRUE(chain_ends.has_value());

    const Json list = Json::parse(profile.run({"list", "--json"}).out);
    const auto entry = [&](const char* host) {
        for (const Json& e : list) {
            if (e["host"] == host) {
                return e;
            }
        }
        return Json();
    };
    const Json certificate = entry("ok.test")["certificate"];
    EXPECT_EQ(certificate["level"], "notice") << "the intermediate ends first";
    EXPECT_EQ(certificate["chain"]["subject"], "Short \"CA\", Inc");
    EXPECT_EQ(certificate["chain"]["days"], 20);
    EXPECT_EQ(certificate["addresses"][1]["trusted"], nullptr);
    EXPECT_EQ(certificate["ocsp"], "good");
    EXPECT_EQ(certificate["notes"][0], "SHA-1 signature");
    EXPECT_EQ(entry("notice.test")["certificate"]["chain"], nullptr);
    EXPECT_EQ(entry("notice.test")["certificate"]["addresses"], Json::array());

    const auto metrics = profile.run({"export", "--format", "prometheus"}).out;
    EXPECT_THAT(metrics,
                HasSubstr("tidemark_certificate_chain_expiry_timestamp_seconds{host=\"ok."
                          "test\",subject=\"Short \\\"CA\\\", Inc\"} " +
                          std::to_string(floor<seconds>(*chain_ends).time_since_epoch().count())));

    const auto table = profile.run({"export", "--format", "csv"}).out;
    EXPECT_THAT(table, HasSubstr(",checked,certificate_chain_expires,certificate_notes,"
                                 "certificate_acknowledged,registration_acknowledged,"));
    EXPECT_THAT(table, HasSubstr("," + tidemark::utc_text(*chain_ends) +
                                 ",SHA-1 signature; valid for more than 398 days,false,false,"));

    const auto calendar = profile.run({"export", "--format", "ical"}).out;
    EXPECT_THAT(calendar, HasSubstr("UID:chain.ok.test@tidemark.norvane\r\n"));
    EXPECT_THAT(calendar, HasSubstr("SUMMARY:Intermediate certificate of ok.test expires\r\n"));
    EXPECT_EQ(calendar.find("UID:chain.notice.test"), std::string::npos);
}

TEST(Export, IcalParsesBackWithStableUidsAndAlarms) {
    Profile profile;
    profile.write(every_level());
    test::TempDir dir;
    const auto first = dir / "first.ics";
    const auto second = dir / "second.ics";
    // The events fall on the local date: in UTC that is the date of the stored expiry.
    test::Launch utc;
    utc.env = {"TZ=UTC"};
    ASSERT_EQ(profile.run({"export", "--format", "ical", "-o", first.string()}, utc).status, 0);
    std::this_thread::sleep_for(seconds{1});  // a later DTSTAMP
    ASSERT_EQ(profile.run({"export", "--format", "ical", "-o", second.string()}, utc).status, 0);
    const auto script = dir.write("read.py", R"(import icalendar, json, sys
out = []
for name in sys.argv[1:]:
    with open(name, "rb") as f:
        cal = icalendar.Calendar.from_ical(f.read())
    events = []
    for e in cal.walk("VEVENT"):
        alarms = [str(a.get("TRIGGER").dt) for a in e.walk("VALARM")]
        events.append({"uid": str(e.get("UID")), "summary": str(e.get("SUMMARY")),
                       "start": e.decoded("DTSTART").isoformat(),
                       "end": e.decoded("DTEND").isoformat(), "alarms": alarms})
    out.append(events)
print(json.dumps(out))
)");
    const auto [status, out] = test::run(PYTHON + " " + test::shell_arg(script) + " " +
                                         test::shell_arg(first) + " " + test::shell_arg(second));
    ASSERT_EQ(status, 0) << out;
    const Json both = Json::parse(out);
    ASSERT_EQ(both.size(), 2u);
    const Json& events = both[0];
    EXPECT_EQ(events, both[1]) << "a later export names the same events by the same UIDs";
    // 7 certificates with an expiry and 3 registrations.
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events[0]["uid"], "certificate.ok.test@tidemark.norvane");
    EXPECT_EQ(events[0]["summary"], "TLS certificate of ok.test expires");
    EXPECT_EQ(events[1]["summary"], "Domain registration of ok.test expires");
    const auto expiry =
        profile.read()["state"]["ok.test"]["ssl"]["expires"].get<std::string>().substr(0, 10);
    EXPECT_EQ(events[0]["start"], expiry);
    EXPECT_EQ(events[0]["alarms"], Json::array({"-14 days, 0:00:00"}));
    std::set<std::string> uids;
    for (const auto& e : events) {
        uids.insert(e["uid"]);
    }
    EXPECT_EQ(uids.size(), events.size());
    // Every content line is at most 75 octets and ends in CR LF.
    const std::string text = test::read_file(first);
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 75u);
        start = end + 2;
    }
}

TEST(Export, IcalFoldsLongLinesInsideNoCharacter) {
    const std::string line = "SUMMARY:" + std::string(70, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9";
    const std::string folded = tidemark::detail::ical_line(line);
    EXPECT_EQ(folded, "SUMMARY:" + std::string(67, 'a') + "\r\n " + std::string(3, 'a') +
                          "\xC3\xA9\xC3\xA9\xC3\xA9\r\n");
    EXPECT_EQ(tidemark::detail::ical_text("a,b;c\\d\r\ne\x01"), "a\\,b\\;c\\\\d\\ne");
}

// ---- check -------------------------------------------------------------------------------------

// The pass of --check, over loopback hosts, without a desktop: the alert cannot be shown, which
// is said on standard error, recorded as not shown and fails the command as --check fails, while
// the summary is still on standard output.
TEST(Check, RunsThePassOverAllOrSomeHostsAndWritesTheTextfile) {
    test::trust_test_roots();
    const auto& pki = test::pki();
    test::CertTerms near_terms;
    near_terms.not_after = days{10} + hours{1};
    // Long-lived, as the certificate of a CA that no client renews from: the standard ladder.
    near_terms.not_before = -std::chrono::days(200);
    test::TlsServer fine_server({.chain = pki.valid_chain()});
    test::TlsServer near_server({.chain = pki.chain_of(pki.intermediate.issue(near_terms))});
    const std::string fine = "127.0.0.1:" + std::to_string(fine_server.port());
    const std::string soon = "127.0.0.1:" + std::to_string(near_server.port());
    Profile profile;
    profile.write(database({{fine, nullptr}, {soon, nullptr}}, false));
    const test::Launch how{.env = {"SSL_CERT_FILE=" + test::trust_test_roots().string()}};

    const auto only = profile.run({"check", fine, "--no-alert"}, how);
    ASSERT_EQ(only.status, 0) << only.err;
    EXPECT_EQ(only.out, "Checked 1 host(s): nothing crossed a line.\n");
    Json db = profile.read();
    EXPECT_TRUE(db["state"].contains(fine));
    EXPECT_FALSE(db["state"].contains(soon));
    EXPECT_FALSE(db.contains("last_run")) << "only a pass over the whole list stamps it";

    test::TempDir textfile;
    const auto all = profile.run({"check", "--textfile", textfile.path().string()}, how);
    ASSERT_EQ(all.status, 1) << all.err;
    EXPECT_EQ(all.out, "Checked 2 host(s): 1 alert(s).\n  notice  " + soon +
                           ": TLS certificate expires in 10 day(s).\n");
    EXPECT_THAT(all.err, HasSubstr("tidemark: Could not open the alert window"));
    const Json last = kit::load_json(profile.db().parent_path() / "last-pass.json");
    ASSERT_EQ(last["alerts"].size(), 1u);
    EXPECT_EQ(last["alerts"][0]["shown"], false);
    EXPECT_EQ(last["alerts"][0]["host"], soon);
    db = profile.read();
    EXPECT_TRUE(db.contains("last_run"));
    EXPECT_TRUE(db["state"][soon]["notified"].contains("ssl:30"));
    const std::string prom = test::read_file(textfile / "tidemark.prom");
    EXPECT_THAT(prom, HasSubstr("tidemark_certificate_trusted{host=\"" + soon + "\""));

    // One host after another: the same readings; the near clock walks on to its 14-day line.
    const auto serial = profile.run({"check", "--jobs", "1", "--no-alert"}, how);
    ASSERT_EQ(serial.status, 0) << serial.err;
    EXPECT_EQ(serial.out, "Checked 2 host(s): 1 alert(s).\n  warning  " + soon +
                              ": TLS certificate expires in 10 day(s).\n");
    EXPECT_EQ(profile.read()["state"][soon]["ssl"], db["state"][soon]["ssl"]);

    const auto quiet = profile.run({"check", "-q", "--no-alert"}, how);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    const auto unknown = profile.run({"check", "nothere.test"}, how);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "tidemark: nothere.test is not being watched.\n");

    // Another pass holds the pass lock: this one checks and writes nothing, as --check does.
    const std::string before = profile.bytes();
    fs::path lock = profile.db();
    lock += ".pass";
    const auto held = kit::FileLock::try_take(lock);
    ASSERT_TRUE(held.has_value());
    const auto busy = profile.run({"check", "--no-alert"}, how);
    EXPECT_EQ(busy.status, 0);
    EXPECT_EQ(busy.out, "");
    EXPECT_EQ(busy.err, "tidemark: A check is already running.\n");
    EXPECT_EQ(profile.bytes(), before);
}

// On a terminal, the hosts whose check took over 5 s are named once the pass ends, slowest
// first, ten at most; an equal time keeps list order. Off a terminal or with --quiet, standard
// output is what scripts have always read. The checks' times come from a clock that each check
// moves on by its host's time, one host after another.
TEST(Check, OnATerminalTheSlowestHostsAreNamedAtTheEnd) {
    const test::Profile profile;  // this process's own: the command runs here
    std::vector<Host> hosts;
    std::map<std::string, milliseconds> took;
    const auto listed = [&](const std::string& name, milliseconds t) {
        hosts.push_back({name, nullptr});
        took[name] = t;
    };
    listed("fast.test", milliseconds(200));
    listed("edge.test", milliseconds(5000));  // not over 5 s
    listed("just.test", milliseconds(5100));
    listed("worst.test", milliseconds(61'250));
    for (int i = 0; i < 10; ++i) {
        listed("slow" + std::to_string(i) + ".test", milliseconds(7000 + (i < 5 ? 0 : 1000)));
    }
    profile.write(database(hosts));

    steady_clock::duration elapsed{};
    tidemark::cli::Parts parts;
    parts.timer = [&] { return steady_clock::time_point(elapsed); };
    parts.check = [&](std::string_view host, bool, const kit::expiry::CheckOptions&) {
        elapsed += took.at(std::string(host));
        return Json{{"ok", true},
                    {"host", std::string(host)},
                    {"internal", true},
                    {"checked", checked_ago(seconds{0})},
                    {"ssl", test::cert({.expires = utc_in(days{200}), .days = 200})},
                    {"domain", internal()},
                    {"state", "ok"}};
    };
    const auto run = [&](bool terminal, const std::vector<std::string>& args) {
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        tidemark::cli::Io io{in, out, err, terminal};
        const int status = tidemark::cli::run(args, io, parts);
        EXPECT_EQ(status, 0) << err.str();
        return out.str();
    };
    const std::vector<std::string> check = {"check", "--no-alert", "--jobs", "1"};

    const std::string shown = run(true, check);
    EXPECT_THAT(shown, HasSubstr("\r\x1b[KChecked 1 of 14"));
    EXPECT_THAT(shown, HasSubstr("\r\x1b[KChecked 14 of 14\r\x1b[K"));
    const std::string summary = "Checked 14 host(s): nothing crossed a line.\n";
    EXPECT_THAT(shown, HasSubstr(summary + "Slowest (over 5 s):\n"
                                           "  61.2 s  worst.test\n"
                                           "  8.0 s  slow5.test\n"
                                           "  8.0 s  slow6.test\n"
                                           "  8.0 s  slow7.test\n"
                                           "  8.0 s  slow8.test\n"
                                           "  8.0 s  slow9.test\n"
                                           "  7.0 s  slow0.test\n"
                                           "  7.0 s  slow1.test\n"
                                           "  7.0 s  slow2.test\n"
                                           "  7.0 s  slow3.test\n"
                                           "  and 2 more\n"));
    EXPECT_EQ(shown.find("edge.test"), std::string::npos);

    EXPECT_EQ(run(false, check), summary);
    std::vector<std::string> quiet = check;
    quiet.emplace_back("--quiet");
    EXPECT_EQ(run(true, quiet), "");
}

// ---- a host's own ladders, acknowledgements, the background check -----------------------------

TEST(Thresholds, AddAndSetKeepThemInTheEntryAndThePassUsesThem) {
    Profile profile;
    auto run = profile.run({"add", "a.test", "b.test", "--thresholds", "ssl=60,30,7"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Added a.test.\nAdded b.test.\n");
    Json db = profile.read();
    EXPECT_EQ(db["assets"][0].dump(), R"({"host":"a.test","added":")" +
                                          kit::local_time(system_clock::now(), "%Y-%m-%d") +
                                          R"(","thresholds":{"ssl":[60,30,7]}})");

    run = profile.run({"set", "a.test", "nothere.test", "--thresholds", "domain=90,30,7",
                       "--thresholds", " ssl = 45,20,5 "});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Thresholds of a.test: ssl=45,20,5 domain=90,30,7.\n");
    EXPECT_EQ(run.err, "nothere.test is not being watched.\n");
    db = profile.read();
    EXPECT_EQ(db["assets"][0]["thresholds"],
              Json::parse(R"({"ssl":[45,20,5],"domain":[90,30,7]})"));
    EXPECT_EQ(db["assets"][1]["thresholds"], Json::parse(R"({"ssl":[60,30,7]})"));

    // A ladder that is not one is bad usage, and nothing is written.
    const std::string before = profile.bytes();
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"set", "a.test", "--thresholds", "ssl=7,30,60"},
                                               {"add", "c.test", "--thresholds", "tls=60,30,7"},
                                               {"set", "a.test"}}) {
        SCOPED_TRACE(args.back());
        run = profile.run(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, StartsWith("tidemark: "));
        EXPECT_EQ(profile.bytes(), before);
    }
    run = profile.run({"set", "a.test", "--thresholds", "ssl=7,30,60"});
    EXPECT_EQ(run.err,
              "tidemark: --thresholds: The thresholds of ssl are three whole numbers of days, each "
              "smaller than the one before and at most 3650, such as ssl=60,30,7 (a 0 at the end "
              "drops a step), or ssl=default; run \"tidemark --help\" for usage\n");

    run = profile.run({"set", "b.test", "--thresholds", "ssl=default"});
    EXPECT_EQ(run.out, "Thresholds of b.test: ssl=default domain=default.\n");
    EXPECT_FALSE(profile.read()["assets"][1].contains("thresholds"));

    // A real check of a long-lived certificate 45 days from its end: a notice on a.test's ladder.
    test::trust_test_roots();
    test::CertTerms terms;
    terms.not_after = days{45} + hours{1};
    terms.not_before = -days{200};
    test::TlsServer server({.chain = test::pki().chain_of(test::pki().intermediate.issue(terms))});
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    profile.write(database({{host, nullptr}}, false));
    ASSERT_EQ(profile.run({"set", host, "--thresholds", "ssl=60,30,7"}).status, 0);
    const test::Launch how{.env = {"SSL_CERT_FILE=" + test::trust_test_roots().string()}};
    run = profile.run({"check", "--no-alert"}, how);
    EXPECT_EQ(run.out, "Checked 1 host(s): 1 alert(s).\n  notice  " + host +
                           ": TLS certificate expires in 45 day(s).\n");
    EXPECT_EQ(profile.read()["state"][host]["ssl"]["state"], "notice");
    run = profile.run({"list"});
    EXPECT_THAT(run.out, HasSubstr("notice"));
}

// The UTC date `from_now` whole days after today's.
std::string utc_date_in(days from_now) {
    return tidemark::utc_text(tidemark::Instant(floor<days>(system_clock::now()) + from_now))
        .substr(0, 10);
}

// A registry that publishes no expiry date, as its clock is stored.
Json no_expiry() {
    return test::registration({.expires = nullptr, .days = nullptr, .state = "unknown"});
}

TEST(RegistrationDate, SetKeepsItOnTheEntryAndEveryViewMarksIt) {
    Profile profile;
    profile.write(database({{"a.test", record("a.test", cert(days{200}), no_expiry())},
                            {"b.test", record("b.test", cert(days{200}), domain(days{300}))}}));
    const std::string soon = utc_date_in(days{40});
    auto run = profile.run({"set", "a.test", "--registration-expires", soon});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Registration of a.test expires " + soon + " (entered by you).\n");
    Json entry = profile.read()["assets"][0];
    EXPECT_EQ(std::prev(entry.end()).key(), "registration_expires") << "at the entry's end";
    std::vector<std::string> keys;
    for (const auto& [k, v] : entry["registration_expires"].items()) {
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"date", "entered"}));
    EXPECT_EQ(entry["registration_expires"]["date"], soon);
    EXPECT_TRUE(kit::read_stamp(entry["registration_expires"]["entered"].get<std::string>()))
        << "a local stamp";

    // Both settings at once; a registry's own date stays the one read, and says it differs.
    run = profile.run({"set", "b.test", "--thresholds", "domain=90,30,7", "--registration-expires",
                       "2030-01-31"});
    EXPECT_EQ(run.out,
              "Thresholds of b.test: ssl=default domain=90,30,7. Registration of b.test expires "
              "2030-01-31 (entered by you).\n");

    const Json list = Json::parse(profile.run({"list", "--json", "--sort", "list"}).out);
    EXPECT_EQ(list[0]["registration"]["source"], "entered");
    EXPECT_EQ(list[0]["registration"]["expires"], soon);
    EXPECT_EQ(list[0]["registration"]["days"], 40);
    EXPECT_EQ(list[0]["registration"]["level"], "ok");
    EXPECT_EQ(list[0]["registration"]["entered_differs"], nullptr);
    EXPECT_EQ(list[1]["registration"]["source"], nullptr);
    EXPECT_EQ(list[1]["registration"]["days"], 300);
    EXPECT_EQ(list[1]["registration"]["entered_differs"], "your entered date 2030-01-31 differs");

    const auto table = lines_of(profile.run({"list", "--sort", "list"}).out);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_THAT(table[1], HasSubstr(soon));
    EXPECT_THAT(table[1], HasSubstr("registration entered by you"));
    EXPECT_THAT(table[2], HasSubstr("your entered date 2030-01-31 differs"));

    const auto csv = lines_of(profile.run({"export", "--format", "csv"}).out);
    ASSERT_GE(csv.size(), 3u);
    // The 19th column (the local date columns follow it); no field of these rows is quoted.
    const auto source = [](const std::string& row) {
        std::size_t at = 0;
        for (int i = 0; i < 18; ++i) {
            at = row.find(',', at) + 1;
        }
        return row.substr(at, row.find_first_of(",\r", at) - at);
    };
    EXPECT_THAT(csv[0], HasSubstr(",registration_error,registration_source,"));
    EXPECT_EQ(source(csv[0]), "registration_source");
    EXPECT_EQ(source(csv[1]), "entered");
    EXPECT_EQ(source(csv[2]), "");

    // Entering the date it holds changes nothing; none removes it.
    const std::string before = profile.bytes();
    EXPECT_EQ(profile.run({"set", "a.test", "--registration-expires", soon}).status, 0);
    EXPECT_EQ(profile.bytes(), before);
    run = profile.run({"set", "a.test", "--registration-expires", "none"});
    EXPECT_EQ(run.out, "Registration date of a.test removed.\n");
    EXPECT_FALSE(profile.read()["assets"][0].contains("registration_expires"));
}

TEST(RegistrationDate, TextThatIsNotARealDateIsRefusedAndNothingIsWritten) {
    Profile profile;
    profile.write(database({{"a.test", nullptr}}));
    const std::string before = profile.bytes();
    for (const char* typed : {"2027-02-30", "2027-13-01", "2027-2-3", "27-02-03", "2027-02-03x",
                              "tomorrow", "", " 2027-02-03"}) {
        SCOPED_TRACE(typed);
        const auto run = profile.run({"set", "a.test", "--registration-expires", typed});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "That is not a date (YYYY-MM-DD).\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(profile.bytes(), before);
    }
    // A leap day is one.
    EXPECT_EQ(profile.run({"set", "a.test", "--registration-expires", "2028-02-29"}).status, 0);
}

TEST(Acknowledge, AckAndUnackThroughTheCommandLine) {
    Profile profile;
    Json rec = record("a.test", cert(days{20}), domain(days{400}));
    rec["notified"] = {{"ssl:30", checked_ago(hours{1})}};
    profile.write(database({{"a.test", rec}, {"new.test", nullptr}}));

    auto run = profile.run({"ack", "A.test"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Acknowledged the certificate of a.test: nothing more is said about it until it is "
              "renewed.\n");
    const Json keys = profile.read()["state"]["a.test"]["notified"];
    EXPECT_EQ(keys.size(), 6u);
    const std::regex ack(R"(ack \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (const char* key : {"ssl:14", "ssl:3", "ssl:expired", "ssl:renewal", "ssl:unreachable"}) {
        EXPECT_TRUE(std::regex_match(keys[key].get<std::string>(), ack)) << key;
    }
    EXPECT_THAT(lines_of(profile.run({"list"}).out)[1], HasSubstr("  acknowledged"));

    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } rows[] = {
        {{"ack", "a.test", "registration"},
         1,
         "",
         "The registration of a.test has not alerted: nothing to acknowledge.\n"},
        {{"ack", "new.test"},
         1,
         "",
         "new.test has not been checked yet: nothing to acknowledge.\n"},
        {{"ack", "nothere.test"}, 1, "", "nothere.test is not being watched.\n"},
        {{"unack", "a.test", "registration"},
         0,
         "The registration of a.test is not acknowledged.\n",
         ""},
        {{"unack", "a.test", "certificate"},
         0,
         "Took back the acknowledgement of the certificate of a.test.\n",
         ""},
        {{"unack", "a.test"}, 0, "Nothing of a.test is acknowledged.\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        run = profile.run(row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
    }
    EXPECT_EQ(profile.read()["state"]["a.test"]["notified"], rec["notified"]);
    EXPECT_EQ(profile.run({"ack", "a.test", "expiry"}).status, 2);
}

// ack HOST trust accepts the certificate the last check read, by its fingerprint (from the last
// good reading when the host is down); the host's level then comes from its dates alone.
TEST(Acknowledge, TrustAcceptsTheCertificateTheLastCheckRead) {
    const std::string fp(64, 'a');
    const std::string stamp = checked_ago(hours{2});
    Json untrusted = cert(days{200}, false, "self-signed certificate");
    untrusted["fingerprint"] = fp;
    Json rec = record("a.test", untrusted, internal());
    rec["notified"] = {{"ssl:trust", stamp}};
    // Down now: what is known is its last good reading.
    Json down = test::failed("Connection refused");
    Json last_good = untrusted;
    last_good["fingerprint"] = std::string(64, 'b');
    last_good["checked"] = stamp;
    down["last_good"] = last_good;
    down["failing_since"] = checked_ago(hours{1});
    Json unprinted = cert(days{200}, false, "self-signed certificate");
    Profile profile;
    profile.write(database({{"a.test", rec},
                            {"down.test", record("down.test", down, internal())},
                            {"old.test", record("old.test", unprinted, internal())},
                            {"new.test", nullptr}}));
    EXPECT_EQ(profile.run({"status"}).status, 2);

    // The trust loss alone has alerted: a plain ack quiets the clock's steps, once.
    auto run = profile.run({"ack", "a.test"});
    EXPECT_EQ(run.status, 0) << run.err;
    run = profile.run({"ack", "a.test"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Nothing is left to acknowledge for the certificate of a.test.\n");

    run = profile.run({"ack", "a.test", "trust"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Accepted the certificate of a.test (SHA-256 " + fp +
                           "): while it is served, it is not counted as untrusted.\n");
    Json db = profile.read();
    std::vector<std::string> members;
    for (const auto& [key, value] : db["assets"][0].items()) {
        members.push_back(key);
    }
    EXPECT_EQ(members, (std::vector<std::string>{"host", "added", "trusted_fingerprint"}));
    EXPECT_EQ(db["assets"][0]["trusted_fingerprint"], fp);

    run = profile.run({"ack", "down.test", "trust"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(profile.read()["assets"][1]["trusted_fingerprint"], std::string(64, 'b'));

    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } rows[] = {
        {{"ack", "a.test", "trust"}, 1, "", "The certificate of a.test is accepted already.\n"},
        {{"ack", "new.test", "trust"},
         1,
         "",
         "new.test has not been checked yet: no certificate to accept.\n"},
        {{"ack", "old.test", "trust"},
         1,
         "",
         "No certificate of old.test is known by its fingerprint: check it again, then accept "
         "it.\n"},
        {{"ack", "nothere.test", "trust"}, 1, "", "nothere.test is not being watched.\n"},
        {{"unack", "new.test", "trust"}, 0, "No certificate of new.test is accepted.\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        run = profile.run(row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.out, row.out);
        EXPECT_EQ(run.err, row.err);
    }
    // Both accepted, old.test still untrusted.
    EXPECT_EQ(profile.run({"status"}).status, 2);
    // A host never checked leaves status unknown: only judged hosts remain.
    ASSERT_EQ(profile.run({"remove", "old.test", "new.test"}).status, 0);
    EXPECT_EQ(profile.run({"status"}).status, 0) << "accepted certificates far from their end";

    run = profile.run({"unack", "a.test", "trust"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Took back the acceptance of the certificate of a.test.\n");
    EXPECT_FALSE(profile.read()["assets"][0].contains("trusted_fingerprint"));
    EXPECT_EQ(profile.run({"status"}).status, 2);
}

// ---- acknowledged clocks in every output ----------------------------------------------------

// Hosts in list order: one that alerted without an acknowledgement, one of each clock
// acknowledged, both, and one never checked.
Json acknowledged_hosts() {
    const std::string fired = checked_ago(days{2});
    const std::string ack = "ack " + checked_ago(days{1});
    const auto host = [&](const std::string& name, Json notified) {
        Json rec = record(name, cert(days{20}), domain(days{10}));
        rec["notified"] = std::move(notified);
        return Host{name, std::move(rec)};
    };
    return database({
        host("plain.test", {{"ssl:30", fired}, {"domain:30", fired}}),
        host("cert.test", {{"ssl:30", fired}, {"ssl:14", ack}, {"ssl:3", ack}}),
        host("reg.test", {{"domain:30", fired}, {"domain:14", fired}, {"domain:3", ack}}),
        host("both.test", {{"ssl:30", fired}, {"ssl:14", ack}, {"domain:3", ack}}),
        {"never.test", nullptr},
    });
}

// Which clocks of acknowledged_hosts() are acknowledged, host by host.
struct Acked {
    const char* host;
    bool certificate, registration;
};
const Acked ACKED[] = {
    {"plain.test", false, false}, {"cert.test", true, false},   {"reg.test", false, true},
    {"both.test", true, true},    {"never.test", false, false},
};

TEST(List, TheNoteSaysWhenAClockIsAcknowledged) {
    Profile profile;
    profile.write(acknowledged_hosts());
    const auto lines = lines_of(profile.run({"list", "--sort", "list"}).out);
    ASSERT_EQ(lines.size(), std::size(ACKED) + 1);
    for (std::size_t i = 0; i < std::size(ACKED); ++i) {
        SCOPED_TRACE(ACKED[i].host);
        EXPECT_THAT(lines[i + 1], StartsWith(ACKED[i].host));
        const bool either = ACKED[i].certificate || ACKED[i].registration;
        EXPECT_EQ(lines[i + 1].ends_with("  acknowledged"), either) << lines[i + 1];
    }
}

// A clock that cannot be reached keeps its known count, marked; one never read says so; past an
// end the count is the whole days since; an accepted certificate says so in the note.
// A certificate "without end" counts millions of days: the count keeps a blank from its date, and
// the counts of a column still end in one place.
TEST(List, ADayCountOfAnyLengthKeepsABlankFromItsDate) {
    Json endless = cert(days{10});
    endless["expires"] = "9999-12-31T23:59:59+00:00";
    Json far = cert(days{10});
    far["expires"] = "2300-06-01T00:00:00+00:00";  // some 100000 days: six characters
    Profile profile;
    profile.write(database({
        {"near.test", record("near.test", cert(days{10}), internal())},
        {"endless.test", record("endless.test", endless, internal())},
        {"far.test", record("far.test", far, internal())},
    }));
    const auto run = profile.run({"list", "--sort", "list"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[2], testing::ContainsRegex("9999-12-31 +[0-9]{7}d "));
    EXPECT_THAT(lines[3], testing::ContainsRegex("2300-06-01 +[0-9]{5}d "));
    // Every count ends where the widest one does, one blank after its date.
    const std::size_t end = lines[2].find("9999-12-31") + 10 + 1 + 7 + 1;
    for (const std::string& line : {lines[1], lines[2], lines[3]}) {
        SCOPED_TRACE(line);
        ASSERT_GT(line.size(), end);
        EXPECT_EQ(line.substr(end - 1, 2), "d ");
    }
}

TEST(List, AClockThatCannotBeReachedKeepsItsKnownCount) {
    const auto failing = [](Json known) {
        known["checked"] = checked_ago(days{2});
        return Json{{"state", "unknown"},
                    {"error", "Connection refused"},
                    {"days", nullptr},
                    {"last_good", std::move(known)},
                    {"failing_since", checked_ago(days{1})}};
    };
    Json accepted = cert(days{200}, false, "self-signed certificate");
    accepted["fingerprint"] = "ab12";
    Json db = database({
        {"down.test", record("down.test", failing(cert(days{2})), internal())},
        {"gone.test", record("gone.test", failing(cert(-days{6})), internal())},
        {"new.test", record("new.test", failed("Connection refused"), internal())},
        {"today.test", record("today.test", cert(-hours{2}), internal())},
        {"self.test", record("self.test", accepted, internal())},
    });
    db["assets"][4]["trusted_fingerprint"] = "ab12";
    Profile profile;
    profile.write(db);
    const auto run = profile.run({"list", "--sort", "list"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 6u);
    // Expiry dates are an hour past the whole days: 2 days left, 5 whole days since, today.
    EXPECT_THAT(lines[1],
                HasSubstr(utc_in(days{2} + hours{1}).substr(0, 10) + "    2d unreachable"));
    EXPECT_THAT(lines[1], HasSubstr("critical"));
    EXPECT_THAT(lines[2], HasSubstr("   -5d unreachable"));
    EXPECT_THAT(lines[2], HasSubstr("expired"));
    EXPECT_THAT(lines[3], HasSubstr("could not be read: Connection refused"));
    EXPECT_THAT(lines[3], HasSubstr("unknown"));
    EXPECT_THAT(lines[4], HasSubstr(utc_in(-hours{1}).substr(0, 10) + "    0d"));
    EXPECT_THAT(lines[4], HasSubstr("expired"));
    EXPECT_THAT(lines[5], HasSubstr("ok"));
    EXPECT_THAT(lines[5], HasSubstr("not trusted (accepted): self-signed certificate"));
}

// Each clock's object ends with `acknowledged` (then what a failing check leaves, then for the
// registration where its date came from), in the streamed text and the structured entry.
TEST(List, JsonEndsEachClockWithItsAcknowledgement) {
    Profile profile;
    const Json db = acknowledged_hosts();
    profile.write(db);
    const Json list = Json::parse(profile.run({"list", "--json", "--sort", "list"}).out);
    ASSERT_EQ(list.size(), std::size(ACKED));
    const auto readings = tidemark::read_all(db);
    for (std::size_t i = 0; i < std::size(ACKED); ++i) {
        SCOPED_TRACE(ACKED[i].host);
        EXPECT_EQ(list[i]["host"], ACKED[i].host);
        for (const char* clock : {"certificate", "registration"}) {
            std::vector<std::string> keys;
            for (const auto& [k, v] : list[i][clock].items()) {
                keys.push_back(k);
            }
            // The registration then says where its date came from.
            const std::size_t after = std::string_view(clock) == "registration" ? 2 : 0;
            ASSERT_GE(keys.size(), 3u + after);
            EXPECT_EQ(std::vector<std::string>(keys.end() - 3 - static_cast<long>(after),
                                               keys.end() - static_cast<long>(after)),
                      (std::vector<std::string>{"acknowledged", "failing_since", "last_seen"}))
                << clock;
            if (after > 0) {
                EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
                          (std::vector<std::string>{"source", "entered_differs"}));
            }
        }
        EXPECT_EQ(list[i]["certificate"]["acknowledged"], ACKED[i].certificate);
        EXPECT_EQ(list[i]["registration"]["acknowledged"], ACKED[i].registration);
        // The level is still the clock's own: an acknowledgement quiets alerts, nothing else.
        if (i + 1 < std::size(ACKED)) {
            EXPECT_EQ(list[i]["verdict"], "warning");
        }
        const Json entry = tidemark::detail::list_entry(readings[i]);
        EXPECT_EQ(entry["certificate"], list[i]["certificate"]);
        EXPECT_EQ(entry["registration"], list[i]["registration"]);
    }
}

TEST(Export, CsvEndsWithTheAcknowledgementColumns) {
    Profile profile;
    profile.write(acknowledged_hosts());
    test::TempDir dir;
    const auto file = dir / "hosts.csv";
    ASSERT_EQ(profile.run({"export", "--format", "csv", "-o", file.string()}).status, 0);
    const auto script = dir.write("read.py", R"(import csv, json, sys
with open(sys.argv[1], newline="") as f:
    rows = list(csv.reader(f, strict=True))
print(json.dumps(rows))
)");
    const auto [status, out] =
        test::run(PYTHON + " " + test::shell_arg(script) + " " + test::shell_arg(file));
    ASSERT_EQ(status, 0) << out;
    const Json rows = Json::parse(out);
    ASSERT_EQ(rows.size(), std::size(ACKED) + 1);
    const Json& head = rows[0];
    // Where they came, at the end then; later columns go after them.
    const std::size_t at = 13;
    ASSERT_GE(head.size(), at + 2);
    EXPECT_EQ(head[at], "certificate_acknowledged");
    EXPECT_EQ(head[at + 1], "registration_acknowledged");
    EXPECT_EQ(head[10], "checked") << "the columns before them stay where they were";
    for (std::size_t i = 0; i < std::size(ACKED); ++i) {
        SCOPED_TRACE(ACKED[i].host);
        const Json& row = rows[i + 1];
        ASSERT_EQ(row.size(), head.size());
        EXPECT_EQ(row[0], ACKED[i].host);
        EXPECT_EQ(row[at], ACKED[i].certificate ? "true" : "false");
        EXPECT_EQ(row[at + 1], ACKED[i].registration ? "true" : "false");
    }
}

TEST(Export, PrometheusGaugesTellTheAcknowledgedClocksAndPassPromtool) {
    Profile profile;
    profile.write(acknowledged_hosts());
    test::TempDir dir;
    const auto file = dir / "tidemark.prom";
    ASSERT_EQ(profile.run({"export", "--format", "prometheus", "-o", file.string()}).status, 0);
    const std::string text = test::read_file(file);
    const auto [status, lint] = test::run("promtool check metrics < " + test::shell_arg(file));
    EXPECT_EQ(status, 0) << lint << "\n" << text;
    for (const char* family :
         {"tidemark_certificate_acknowledged", "tidemark_registration_acknowledged"}) {
        EXPECT_THAT(text, HasSubstr(std::string("\n# TYPE ") + family + " gauge\n"));
    }
    for (const Acked& a : ACKED) {
        SCOPED_TRACE(a.host);
        const std::string labels = std::string("{host=\"") + a.host + "\"} ";
        if (std::string_view(a.host) == "never.test") {
            EXPECT_THAT(text, Not(HasSubstr(labels))) << "a host never checked has no samples";
            continue;
        }
        EXPECT_THAT(text, HasSubstr("\ntidemark_certificate_acknowledged" + labels +
                                    (a.certificate ? "1" : "0") + "\n"));
        EXPECT_THAT(text, HasSubstr("\ntidemark_registration_acknowledged" + labels +
                                    (a.registration ? "1" : "0") + "\n"));
    }
}

TEST(Export, IcalNotesAnAcknowledgedClockInItsDescription) {
    Profile profile;
    profile.write(acknowledged_hosts());
    test::TempDir dir;
    const auto file = dir / "hosts.ics";
    ASSERT_EQ(profile.run({"export", "--format", "ical", "-o", file.string()}).status, 0);
    const auto script = dir.write("read.py", R"(import icalendar, json, sys
with open(sys.argv[1], "rb") as f:
    cal = icalendar.Calendar.from_ical(f.read())
print(json.dumps({str(e.get("UID")): str(e.get("DESCRIPTION")) for e in cal.walk("VEVENT")}))
)");
    const auto [status, out] =
        test::run(PYTHON + " " + test::shell_arg(script) + " " + test::shell_arg(file));
    ASSERT_EQ(status, 0) << out;
    const Json about = Json::parse(out);
    const std::string note = "Acknowledged in Tidemark: no more alerts until it is renewed.";
    EXPECT_EQ(about.size(), 8u) << "two events for each host checked, as before";
    for (const Acked& a : ACKED) {
        SCOPED_TRACE(a.host);
        if (std::string_view(a.host) == "never.test") {
            continue;
        }
        const std::string cert_about =
            about[std::string("certificate.") + a.host + "@tidemark.norvane"];
        const std::string reg_about =
            about[std::string("registration.") + a.host + "@tidemark.norvane"];
        EXPECT_THAT(cert_about, StartsWith("Expires "));
        EXPECT_EQ(cert_about.ends_with(" Issued by Test CA. " + note), a.certificate) << cert_about;
        EXPECT_EQ(reg_about.ends_with(" Registrar: Gandi SAS. " + note), a.registration)
            << reg_about;
    }
}

// The background check through the program as a person runs it, with a stand-in systemctl that
// knows the timer while its unit file is there.
TEST(Schedule, WeeklyDailyAndOffThroughTheScheduler) {
    Profile profile;
    const test::TempDir bin;
    const auto systemctl = bin.write(
        "systemctl",
        "#!/bin/sh\n"
        "for a in \"$@\"; do if [ \"$a\" = is-enabled ]; then\n"
        "  exec test -e \"$XDG_CONFIG_HOME/systemd/user/norvane-tidemark.timer\"; fi; done\n"
        "exit 0\n");
    fs::permissions(systemctl, fs::perms::owner_all);
    const auto timer = profile.root() / "config" / "systemd" / "user" / "norvane-tidemark.timer";
    const test::Launch how{.env = {"PATH=" + bin.path().string() + ":/usr/bin:/bin",
                                   "XDG_CONFIG_HOME=" + (profile.root() / "config").string()}};
    Json short_lived = record("a.test", cert(days{3}), internal());
    short_lived["ssl"]["lifetime_days"] = 6;
    profile.write(database({{"a.test", short_lived}}));

    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::optional<std::string> calendar;  // none: no timer
    } rows[] = {
        {{"schedule"}, 0, "Background checks: off.\n", std::nullopt},
        {{"schedule", "--daily"},
         0,
         "Scheduled: every day at 09:00, and it will catch up if the machine was off.\n",
         "*-*-* 09:00:00"},
        {{"schedule"}, 0, "Background checks: every day at 09:00.\n", "*-*-* 09:00:00"},
        {{"schedule", "--weekly"},
         0,
         "Scheduled: every Monday at 09:00, and it will catch up if the machine was off.\n"
         "1 host(s) have certificates shorter than 30 days; a weekly check can miss their "
         "renewal. Check daily? (tidemark schedule --daily)\n",
         "Mon *-*-* 09:00:00"},
        {{"schedule", "--daily", "--off"}, 2, "", "Mon *-*-* 09:00:00"},
        {{"schedule", "--off"}, 0, "Removed. Nothing will run in the background.\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.back());
        const auto run = profile.run(row.args, how);
        EXPECT_EQ(run.status, row.status) << run.err;
        EXPECT_EQ(run.out, row.out);
        if (row.calendar) {
            EXPECT_THAT(test::read_file(timer), HasSubstr("\nOnCalendar=" + *row.calendar + "\n"));
        } else {
            EXPECT_FALSE(fs::exists(timer));
        }
    }
}

// A scheduler whose answer cannot be read (Wine's schtasks answers /Query with words and exit
// status 0) is never taken for a check that is on.
TEST(Schedule, AnAnswerThatCannotBeReadIsSaidSoAndFails) {
    Profile profile;
    tidemark::cli::Parts parts;
    parts.cadence = [] { return tidemark::Cadence::unknown; };
    parts.set_cadence = [](tidemark::Cadence) { return std::pair<bool, std::string>{true, ""}; };
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    tidemark::cli::Io io{in, out, err};
    EXPECT_EQ(tidemark::cli::run({"schedule"}, io, parts), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "tidemark: Background checks: the scheduler's answer could not be read.\n");
}

// ---- node_exporter -----------------------------------------------------------------------------

int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// A node_exporter of its own, serving only the textfile collector on a loopback port; ended by
// its owner.
// prometheus-node-exporter serving the text files of `dir`; stopped when the test ends.
test::Running node_exporter(const fs::path& dir, int port) {
    try {
        return test::start(
            "prometheus-node-exporter",
            {"--web.listen-address=127.0.0.1:" + std::to_string(port),
             "--collector.disable-defaults", "--collector.textfile",
             "--collector.textfile.directory=" + dir.string(), "--web.disable-exporter-metrics"});
    } catch (const std::runtime_error&) {
        return {-1, nullptr};
    }
}

TEST(Export, NodeExportersTextfileCollectorServesTheMetrics) {
    Profile profile;
    profile.write(every_level());
    test::TempDir dir;
    ASSERT_EQ(
        profile
            .run({"export", "--format", "prometheus", "--output", (dir / "tidemark.prom").string()})
            .status,
        0);
    const int port = free_loopback_port();
    const auto exporter = node_exporter(dir.path(), port);
    ASSERT_TRUE(exporter.started()) << "prometheus-node-exporter is not installed";
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    // It listens a moment after it starts: ask until it answers, for at most 20 seconds.
    std::optional<std::string> body;
    for (const auto until = steady_clock::now() + seconds{20};
         !body && steady_clock::now() < until;) {
        if (auto got = client.Get("/metrics"); got && got->status == 200) {
            body = got->body;
        } else {
            std::this_thread::sleep_for(milliseconds{50});
        }
    }
    ASSERT_TRUE(body) << "node_exporter did not answer on 127.0.0.1:" << port;
    const std::string& metrics = *body;
    EXPECT_THAT(metrics, HasSubstr("node_textfile_scrape_error 0"));
    EXPECT_THAT(metrics, HasSubstr("tidemark_certificate_trusted{host=\"untrusted.test\","
                                   "issuer=\"Test CA\"} 0"));
    EXPECT_THAT(metrics, HasSubstr("tidemark_registration_expiry_timestamp_seconds{host=\"warning."
                                   "test\",registrar=\"Gandi SAS\"} "));
    EXPECT_THAT(metrics, HasSubstr("# TYPE tidemark_check_timestamp_seconds gauge"));
}

// The README's example alert rules are valid rules over these metrics.
TEST(Export, TheReadmesAlertRulesPassPromtool) {
    const std::string readme =
        test::read_file(fs::path(TIDEMARK_CORPUS) / ".." / ".." / "README.md");
    const auto start = readme.find("```yaml\n");
    ASSERT_NE(start, std::string::npos);
    const auto end = readme.find("```", start + 8);
    test::TempDir dir;
    const auto rules = dir.write("rules.yml", readme.substr(start + 8, end - start - 8));
    const auto [status, out] = test::run("promtool check rules " + test::shell_arg(rules));
    EXPECT_EQ(status, 0) << out;
    for (const char* metric :
         {"tidemark_certificate_expiry_timestamp_seconds", "tidemark_certificate_trusted",
          "tidemark_registration_expiry_timestamp_seconds",
          "tidemark_last_pass_timestamp_seconds"}) {
        EXPECT_THAT(readme.substr(start, end - start), HasSubstr(metric));
    }
}

// ---- a host that stops answering ---------------------------------------------------------------

test::Chain leaf_for(seconds left) {
    test::CertTerms terms;
    terms.not_after = left + hours{1};
    terms.not_before = -days{200};  // a long-lived certificate: the standard steps
    return test::pki().chain_of(test::pki().intermediate.issue(terms));
}

// A certificate with two days left is checked, its server goes away for two passes, and comes
// back renewed: every view keeps what was known while the host is dark, and says so.
TEST(FailedCheck, AHostThatGoesDarkKeepsWhatWasKnownEverywhere) {
    Profile profile;
    std::optional<test::TlsServer> server(std::in_place,
                                          test::TlsServerOptions{.chain = leaf_for(days{2})});
    const int port = server->port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    profile.write(database({{host, nullptr}}, false));
    const test::Launch how{.env = {"SSL_CERT_FILE=" + test::trust_test_roots().string()}};

    auto run = profile.run({"check", "--no-alert"}, how);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(profile.run({"status"}).status, 2);
    const Json good = profile.read()["state"][host]["ssl"];

    server.reset();
    run = profile.run({"check", "--no-alert"}, how);
    EXPECT_THAT(run.out, Not(HasSubstr("Cannot check")));
    run = profile.run({"check", "--no-alert"}, how);
    EXPECT_THAT(run.out, HasSubstr("Cannot check: "));

    // The stored clock: the failed form first, what was known at its end.
    const Json ssl = profile.read()["state"][host]["ssl"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : ssl.items()) {
        keys.push_back(key);
    }
    ASSERT_GE(keys.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
              (std::vector<std::string>{"state", "error", "days"}));
    EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
              (std::vector<std::string>{"last_good", "failing_since"}));
    EXPECT_EQ(ssl["last_good"]["expires"], good["expires"]);
    EXPECT_EQ(ssl["last_good"]["issuer"], good["issuer"]);

    // Every view: the known expiry, and that the host does not answer.
    EXPECT_THAT(profile.run({"list"}).out, HasSubstr("unreachable"));
    EXPECT_THAT(profile.run({"list", "--json"}).out, HasSubstr(good["expires"].get<std::string>()));
    EXPECT_THAT(profile.run({"export", "--format", "csv"}).out, HasSubstr("not reachable since"));
    const auto prom = profile.run({"export", "--format", "prometheus"}).out;
    EXPECT_THAT(prom,
                HasSubstr("tidemark_check_success{host=\"" + host + "\",clock=\"certificate\"} 0"));
    EXPECT_THAT(prom,
                HasSubstr("tidemark_certificate_expiry_timestamp_seconds{host=\"" + host + "\""));
    run = profile.run({"status"});
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.out, StartsWith("TIDEMARK CRITICAL - " + host));
    EXPECT_TRUE(profile.read()["state"][host]["notified"].contains("ssl:unreachable"));

    // Renewed while it was down: the new certificate's steps fire afresh, and the host reads again.
    server.emplace(test::TlsServerOptions{.chain = leaf_for(days{10}), .port = port});
    run = profile.run({"check", "--no-alert"}, how);
    EXPECT_THAT(run.out, HasSubstr(host + ": TLS certificate expires in 10 day(s)."));
    const Json back = profile.read()["state"][host];
    EXPECT_FALSE(back["ssl"].contains("last_good"));
    EXPECT_FALSE(back["ssl"].contains("failing_since"));
    EXPECT_FALSE(back["notified"].contains("ssl:unreachable"));
}

// A server that resets the judging connection in passes 1 and 3, after a pass that judged it
// trusted: no check raises a trust alert, `list` keeps "trusted" and says when it could not be
// judged, and the metric keeps the last verdict.
TEST(FailedCheck, ATrustFlapKeepsTheLastVerdictInTheCommandLine) {
    using test::Conduct;
    Profile profile;
    test::TlsServer server({.conduct = {Conduct::serve, Conduct::serve,                  // 0
                                        Conduct::serve, Conduct::reset, Conduct::reset,  // 1
                                        Conduct::serve, Conduct::serve,                  // 2
                                        Conduct::serve, Conduct::reset, Conduct::reset,  // 3
                                        Conduct::serve}});                               // 4
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    profile.write(database({{host, nullptr}}, false));
    const test::Launch how{.env = {"SSL_CERT_FILE=" + test::trust_test_roots().string()}};
    ASSERT_EQ(profile.run({"check", "--no-alert"}, how).status, 0);
    ASSERT_EQ(profile.read()["state"][host]["ssl"]["trusted"], true);
    for (int pass = 1; pass <= 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const auto run = profile.run({"check", "--no-alert"}, how);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(run.out, Not(HasSubstr("trusted")));
        const Json record = profile.read()["state"][host];
        const bool flapped = pass % 2 == 1;
        const std::string list = profile.run({"list"}).out;
        const std::string note =
            "trusted; could not be judged on " + record["checked"].get<std::string>().substr(0, 10);
        if (flapped) {
            EXPECT_THAT(list, HasSubstr(note));
        } else {
            EXPECT_THAT(list, Not(HasSubstr("judged")));
        }
        EXPECT_THAT(list, Not(HasSubstr("not trusted")));
        const std::string prom = profile.run({"export", "--format", "prometheus"}).out;
        const auto metric = prom.find("tidemark_certificate_trusted{host=\"" + host + "\"");
        ASSERT_NE(metric, std::string::npos);
        EXPECT_EQ(prom.substr(prom.find('}', metric), 4), "} 1\n");
    }
}

// ---- config ------------------------------------------------------------------------------------

// `config` run in this process, IANA's file on a loopback server, one TLD in the built-in table.
class Config : public ::testing::Test {
  protected:
    void SetUp() override {
        kit::expiry::detail::reset_bootstrap();
        server.on("/dns.json",
                  test::Reply(200, R"({"services": [[["com"], ["https://127.0.0.1:1/"]]]})",
                              "application/json"));
        parts.rdap.bootstrap = server.url("/dns.json");
        parts.rdap.ca_file = test::trust_test_roots().string();
        parts.rdap.timeout = milliseconds(500);
        parts.rdap.extra = {{"io", "https://127.0.0.1:1/io/"}};
    }
    void TearDown() override { kit::expiry::detail::reset_bootstrap(); }

    struct Said {
        int status;
        std::string out;
        std::string err;
    };
    Said run(const std::vector<std::string>& args) {
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        tidemark::cli::Io io{in, out, err};
        const int status = tidemark::cli::run(args, io, parts);
        return {status, out.str(), err.str()};
    }

    test::Profile profile;
    test::HttpsServer server;
    tidemark::cli::Parts parts;
};

TEST_F(Config, RowsAreSetShownAndRemovedAndWhatCannotServeIsRefused) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{"config", "rdap", "com", "https://127.0.0.1:2/"},
         1,
         "tidemark: IANA's file lists .com; its server is used\n"},
        {{"config", "rdap", "COM", "https://127.0.0.1:2/"},
         1,
         "tidemark: IANA's file lists .com; its server is used\n"},
        {{"config", "rdap", "io", "http://127.0.0.1:2/"},
         1,
         "tidemark: An RDAP server must be an https address.\n"},
        {{"config", "rdap", "io", "https://"},
         1,
         "tidemark: An RDAP server must be an https address.\n"},
        {{"config", "rdap", "a.b", "https://127.0.0.1:2/"}, 1, "tidemark: \"a.b\" is not a TLD\n"},
        {{"config", "rdap", "io", "https://127.0.0.1:2/io/"}, 0, ""},
        {{"config", "rdap", ".new", "https://127.0.0.1:2/new/"}, 0, ""},
        {{"config", "rdap", "gone", "https://127.0.0.1:2/gone/"}, 0, ""},
        {{"config", "rdap", "gone", "none"}, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args[2] + " " + row.args[3]);
        const auto said = run(row.args);
        EXPECT_EQ(said.status, row.status);
        EXPECT_EQ(said.err, row.err);
    }
    EXPECT_EQ(tidemark::load_settings().rdap,
              (std::map<std::string, std::string>{{"io", "https://127.0.0.1:2/io/"},
                                                  {"new", "https://127.0.0.1:2/new/"}}));

    const auto shown = run({"config"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("\n  .de  https://rdap.denic.de/  (confirmed 2021-11-30)\n"));
    EXPECT_THAT(shown.out, HasSubstr("Your RDAP servers (over the built-in ones):\n"
                                     "  .io  https://127.0.0.1:2/io/\n"
                                     "  .new  https://127.0.0.1:2/new/\n"
                                     "Textfile: none\n"));
}

// Without IANA's file, a TLD of the built-in table (which the file does not list) may still get
// a row of the user's; any other is refused with the reason the file could not be had.
TEST_F(Config, WithoutIanasFileOnlyABuiltInTldIsTaken) {
    server.on("/dns.json", test::Reply(503));
    const auto built_in = run({"config", "rdap", "io", "https://127.0.0.1:2/io/"});
    EXPECT_EQ(built_in.status, 0) << built_in.err;
    const auto other = run({"config", "rdap", "zz", "https://127.0.0.1:2/zz/"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "tidemark: the registry list could not be fetched: HTTP 503\n");
    EXPECT_EQ(tidemark::load_settings().rdap.count("zz"), 0u);
}

// A damaged settings file is named and left as it is, by the command that shows it and the one
// that would change it.
TEST_F(Config, ADamagedFileIsNamedAndKept) {
    const auto path = tidemark::settings_path();
    const std::string bytes = R"({"rdap": [)";
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    for (const auto& args : {std::vector<std::string>{"config"},
                             std::vector<std::string>{"config", "rdap", "io", "none"}}) {
        const auto said = run(args);
        EXPECT_EQ(said.status, 1);
        EXPECT_THAT(said.err, HasSubstr("The settings file \"" + path.string() + "\""));
        EXPECT_EQ(std::count(said.err.begin(), said.err.end(), '\n'), 1);
        EXPECT_EQ(test::read_file(path), bytes);
    }
}

}  // namespace
