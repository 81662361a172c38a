// The exports for other programs when checks fail: what Prometheus, the CSV and the JSON say of a
// clock that could not be read, the series that tell silence, the README's alert rules under
// `promtool test rules`, and the textfile as node_exporter reads it when it runs as another user.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/cli/exports.h"
#include "kit/base/clock.h"
#include "tests/support/certs.h"
#include "tests/support/env_guard.h"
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
namespace fs = std::filesystem;
using namespace std::chrono;

const std::string PYTHON = "/usr/bin/python3";

class Profile : public test::ProfileFolder {
  public:
    test::Outcome run(const std::vector<std::string>& args, test::Launch how = {},
                      const fs::path& through = TIDEMARK_EXE) const {
        return launch(through, args, std::move(how));
    }
};

std::string utc_in(seconds from_now) {
    const auto t = floor<seconds>(system_clock::now() + from_now);
    return tidemark::utc_text(tidemark::Instant(t)).substr(0, 19) + "+00:00";
}
std::string stamp_ago(seconds ago) {
    return kit::local_time(system_clock::now() - ago, "%Y-%m-%d %H:%M:%S");
}
std::string unix_of(const std::string& expires) {
    const auto at = kit::expiry::read_instant(Json(expires));
    return std::to_string(floor<seconds>(*at).time_since_epoch().count());
}

// The stored forms, dated from now. Clocks end an hour past the whole days asked for.
const std::string CERT_ENDS = utc_in(days{2} + hours{1});
const std::string DOMAIN_ENDS = utc_in(days{20} + hours{1});
const std::string FINGERPRINT = std::string(64, 'a');

Json cert_read() {
    Json c = test::cert({.expires = CERT_ENDS, .days = 2, .state = "critical"});
    c["fingerprint"] = FINGERPRINT;
    return c;
}
Json domain_read() {
    return test::registration({.expires = DOMAIN_ENDS, .days = 20, .state = "notice"});
}
// A failed check of a clock an earlier check had read, as the pass stores it.
Json failing(const std::string& why, Json good) {
    Json clock = test::failed(why);
    good["checked"] = stamp_ago(days{2});
    clock["last_good"] = std::move(good);
    clock["failing_since"] = stamp_ago(days{1});
    return clock;
}
Json internal() {
    return {{"state", "unknown"}, {"error", "internal host"}};
}
Json record(const std::string& host, Json ssl, Json domain) {
    return test::record(
        {.host = host, .checked = stamp_ago(hours{1}), .ssl = std::move(ssl), .domain = domain});
}

// One host of each kind the exports must tell apart.
Json database() {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    const auto add = [&](const std::string& host, Json rec, Json entry = Json::object()) {
        entry["host"] = host;
        db["assets"].push_back(std::move(entry));
        if (!rec.is_null()) {
            db["state"][host] = std::move(rec);
        }
    };
    add("fine.test", record("fine.test", cert_read(), domain_read()));
    add("dark.test", record("dark.test", failing("Connection refused", cert_read()),
                            failing("registry did not answer", domain_read())));
    add("never-read.test",
        record("never-read.test", test::failed("Connection refused"), internal()));
    add("internal.test", record("internal.test", cert_read(), internal()));
    add("no-rdap.test", record("no-rdap.test", cert_read(),
                               {{"state", "unknown"},
                                {"unsupported", true},
                                {"error", ".test publishes no RDAP data"}}));
    Json self_signed = cert_read();
    self_signed["trusted"] = false;
    self_signed["error"] = "self-signed certificate";
    add("accepted.test", record("accepted.test", self_signed, internal()),
        {{"trusted_fingerprint", FINGERPRINT}});
    add("refused.test", record("refused.test", self_signed, internal()),
        {{"trusted_fingerprint", std::string(64, 'b')}});
    add("never.test", nullptr);
    db["last_run"] = stamp_ago(hours{1});
    return db;
}

// The samples of one family, "labels} value" per line, in the order written.
std::vector<std::string> samples(const std::string& text, const std::string& family) {
    std::vector<std::string> out;
    const std::string head = "\n" + family + "{";
    for (auto at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        const auto start = at + head.size();
        out.push_back(text.substr(start, text.find('\n', start) - start));
    }
    return out;
}

TEST(Prometheus, FailingClocksKeepWhatWasKnownAndSayTheyFailed) {
    const Json db = database();
    const std::string text = tidemark::prometheus(db, tidemark::read_all(db));

    // The expiry series of a host that went dark are those of its last good reading.
    EXPECT_THAT(text, HasSubstr("\ntidemark_certificate_expiry_timestamp_seconds{host=\"dark."
                                "test\",issuer=\"Test CA\"} " +
                                unix_of(CERT_ENDS) + "\n"));
    EXPECT_THAT(text, HasSubstr("\ntidemark_certificate_trusted{host=\"dark.test\",issuer=\"Test "
                                "CA\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("\ntidemark_registration_expiry_timestamp_seconds{host=\"dark."
                                "test\",registrar=\"R\"} " +
                                unix_of(DOMAIN_ENDS) + "\n"));
    EXPECT_THAT(text, Not(HasSubstr("_expiry_timestamp_seconds{host=\"never-read.test\"")));

    // Success per clock a check reads; nothing for one no check reads, nor for a host never
    // checked.
    EXPECT_EQ(samples(text, "tidemark_check_success"),
              (std::vector<std::string>{
                  "host=\"fine.test\",clock=\"certificate\"} 1",
                  "host=\"fine.test\",clock=\"registration\"} 1",
                  "host=\"dark.test\",clock=\"certificate\"} 0",
                  "host=\"dark.test\",clock=\"registration\"} 0",
                  "host=\"never-read.test\",clock=\"certificate\"} 0",
                  "host=\"internal.test\",clock=\"certificate\"} 1",
                  "host=\"no-rdap.test\",clock=\"certificate\"} 1",
                  "host=\"accepted.test\",clock=\"certificate\"} 1",
                  "host=\"refused.test\",clock=\"certificate\"} 1",
              }));
    // Accepted only while the certificate served is the one accepted; a host whose trust is not
    // known has no sample.
    const auto accepted = samples(text, "tidemark_certificate_trust_accepted");
    EXPECT_THAT(accepted, ::testing::Contains("host=\"accepted.test\"} 1"));
    EXPECT_THAT(accepted, ::testing::Contains("host=\"refused.test\"} 0"));
    EXPECT_THAT(accepted, ::testing::Contains("host=\"fine.test\"} 0"));
    EXPECT_EQ(accepted.size(), 6u) << "none for never-read.test nor never.test";
    EXPECT_THAT(text, HasSubstr("\n# TYPE tidemark_hosts gauge\ntidemark_hosts 8\n"));

    test::TempDir dir;
    const auto file = dir.write("tidemark.prom", text);
    const auto [status, lint] = test::run("promtool check metrics < " + test::shell_arg(file));
    EXPECT_EQ(status, 0) << lint << "\n" << text;
}

// Where a registration date came from ends the registration's object in the JSON list, and rides
// on a series of its own in the exposition, never on the expiry series (whose identity a change
// of source would break). A failing clock tells the source of the date it still shows.
TEST(Exports, TheRegistrationsSourceEndsItsObjectAndHasASeriesOfItsOwn) {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    const auto add = [&](const std::string& host, Json domain) {
        db["assets"].push_back({{"host", host}});
        db["state"][host] = record(host, cert_read(), std::move(domain));
    };
    Json table = domain_read();
    table["source"] = "rdap-table";
    Json iana = domain_read();
    iana["source"] = "rdap";
    add("table.test", table);
    add("dark.test", failing("registry did not answer", iana));
    add("old.test", domain_read());  // stored before clocks named their source
    add("internal.test", internal());

    Profile profile;
    kit::save_json(profile.db(), db);
    const auto listed = profile.run({"list", "--json", "--sort", "list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json list = Json::parse(listed.out);
    ASSERT_EQ(list.size(), 4u);
    const Json expected[] = {"rdap-table", "rdap", nullptr, nullptr};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list[i]["host"].dump());
        const Json& registration = list[i]["registration"];
        EXPECT_EQ(registration.items().begin().key(), "expires");
        std::vector<std::string> keys;
        for (const auto& [key, value] : registration.items()) {
            keys.push_back(key);
        }
        // Then only whether the date the user entered differs.
        ASSERT_GE(keys.size(), 2u);
        EXPECT_EQ(keys[keys.size() - 2], "source");
        EXPECT_EQ(keys.back(), "entered_differs");
        EXPECT_EQ(registration["source"], expected[i]);
    }

    const std::string text = tidemark::prometheus(db, tidemark::read_all(db));
    EXPECT_EQ(
        samples(text, "tidemark_registration_info"),
        (std::vector<std::string>{"host=\"table.test\",registrar=\"R\",source=\"rdap-table\"} 1",
                                  "host=\"dark.test\",registrar=\"R\",source=\"rdap\"} 1"}));
    for (const auto& sample : samples(text, "tidemark_registration_expiry_timestamp_seconds")) {
        EXPECT_THAT(sample, Not(HasSubstr("source=")));
    }
    test::TempDir dir;
    const auto file = dir.write("tidemark.prom", text);
    const auto [status, lint] = test::run("promtool check metrics < " + test::shell_arg(file));
    EXPECT_EQ(status, 0) << lint << "\n" << text;
}

// The series exporters write: an info series naming the certificate (its labels change when it
// is renewed, the value series' do not), and no series at all, acknowledgements included, for a
// clock a host does not have.
TEST(Prometheus, InfoSeriesAndNoSeriesForAClockTheHostDoesNotHave) {
    Json db = database();
    db["state"]["fine.test"]["ssl"]["subject"] = "fine.test";
    db["state"]["fine.test"]["ssl"]["serial"] = "0a1b";
    db["state"]["dark.test"]["ssl"]["last_good"]["subject"] = "dark \"old\"";
    db["state"]["dark.test"]["domain"]["last_good"]["source"] = "rdap";
    const std::string text = tidemark::prometheus(db, tidemark::read_all(db));

    const auto info = samples(text, "tidemark_certificate_info");
    EXPECT_THAT(
        info,
        ::testing::Contains(
            "host=\"fine.test\",issuer=\"Test CA\",subject=\"fine.test\",serial=\"0a1b\"} 1"));
    EXPECT_THAT(
        info,
        ::testing::Contains(
            "host=\"dark.test\",issuer=\"Test CA\",subject=\"dark \\\"old\\\"\",serial=\"\"} 1"))
        << "a host that went dark keeps naming the certificate it last served";
    EXPECT_EQ(info.size(), 6u) << "none for never-read.test nor never.test";
    EXPECT_EQ(samples(text, "tidemark_registration_info"),
              (std::vector<std::string>{"host=\"dark.test\",registrar=\"R\",source=\"rdap\"} 1"}));

    EXPECT_EQ(samples(text, "tidemark_registration_acknowledged"),
              (std::vector<std::string>{"host=\"fine.test\"} 0", "host=\"dark.test\"} 0"}))
        << "internal hosts and a registry without RDAP have no registration clock";
    const auto certificate = samples(text, "tidemark_certificate_acknowledged");
    EXPECT_EQ(certificate.size(), 7u) << "every checked host, never.test not";
    EXPECT_THAT(certificate, ::testing::Contains("host=\"never-read.test\"} 0"));

    test::TempDir dir;
    const auto file = dir.write("tidemark.prom", text);
    const auto [status, lint] = test::run("promtool check metrics < " + test::shell_arg(file));
    EXPECT_EQ(status, 0) << lint << "\n" << text;
}

// A peer's words reach a label with controls inside: none of them reaches whoever reads the
// exposition in a terminal, and the line feed is still the format's escape.
TEST(Prometheus, LabelValuesCarryNoControls) {
    const struct {
        const char* label;
        std::string in, out;
    } rows[] = {
        {"plain", "Test CA", "Test CA"},
        {"ESC and BEL", "CA\x1b]0;owned\x07", "CA?]0;owned?"},
        {"a right-to-left override", "CA \u202Egnp.exe", "CA ?gnp.exe"},
        {"an isolate and a mark", "\u2066CA\u2069\u200F", "?CA??"},
        {"a C1 control and a broken byte",
         "a\xC2\x9B"
         "2J\xFF",
         "a?2J?"},
        {"escapes kept", "CA \"Q\" \\ Ltd\nline", "CA \\\"Q\\\" \\\\ Ltd\\nline"},
        {"a line feed beside a control", "a\n\x1b\nb", "a\\n?\\nb"},
        {"letters beyond ASCII", "b\u00FCcher \u65E5", "b\u00FCcher \u65E5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(tidemark::detail::label_value(row.in), row.out);
    }

    Json db = database();
    db["state"]["fine.test"]["ssl"]["issuer"] = "Evil\x1b[2J\x07\u202ECA";
    db["state"]["fine.test"]["domain"]["registrar"] = "\u2067Reg\x1b";
    const std::string text = tidemark::prometheus(db, tidemark::read_all(db));
    EXPECT_THAT(text, HasSubstr("{host=\"fine.test\",issuer=\"Evil?[2J??CA\"} "));
    EXPECT_THAT(text, HasSubstr("{host=\"fine.test\",registrar=\"?Reg?\"} "));
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos);
    EXPECT_EQ(text.find("\u202E"), std::string::npos);
}

// The last pass ran at UTC+2 and the exposition is written at UTC-5: its local stamp then names
// an instant 7 hours later; the recorded pass's UTC stamp names the right one.
TEST(Prometheus, TheLastPassTimeFollowsItsUtcStampWhenTheZoneMovesWest) {
    const sys_seconds ran = sys_days{2027y / January / 2} + hours(9);
    std::string last_run;
    {
        const test::EnvGuard tz("TZ", "UTC-2");
        tzset();
        last_run = kit::write_stamp(ran);
    }
    {
        const test::EnvGuard tz("TZ", "UTC+5");
        tzset();
        Json db = database();
        db["last_run"] = last_run;
        const auto readings = tidemark::read_all(db);
        const std::string right = std::to_string(ran.time_since_epoch().count());
        const std::string local = std::to_string((ran + hours(7)).time_since_epoch().count());
        const struct {
            const char* label;
            Json last_pass;
            std::string sample;
        } rows[] = {
            {"the pass last_run names",
             {{"finished", last_run}, {"finished_utc", "2027-01-02T09:00:00Z"}},
             right},
            {"written before UTC stamps", {{"finished", last_run}}, local},
            {"a pass of some hosts since",
             {{"finished", "2027-01-02 10:00:00"}, {"finished_utc", "2027-01-02T15:00:00Z"}},
             local},
            {"none recorded", nullptr, local},
        };
        for (const auto& row : rows) {
            SCOPED_TRACE(row.label);
            const std::string text = tidemark::prometheus(db, readings, row.last_pass);
            EXPECT_THAT(text,
                        HasSubstr("\ntidemark_last_pass_timestamp_seconds " + row.sample + "\n"));
        }
    }
    tzset();  // the zone the test started in, back in force
}

TEST(Prometheus, PassDurationOnlyWhenTheLastPassRecordedOne) {
    const Json db = database();
    const auto readings = tidemark::read_all(db);
    const struct {
        const char* label;
        Json last_pass;
        std::optional<std::string> sample;
    } rows[] = {
        {"none recorded", nullptr, std::nullopt},
        {"written before durations", {{"finished", "2027-01-02 09:00:00"}}, std::nullopt},
        {"a fraction", {{"alerts", Json::array()}, {"duration_seconds", 12.25}}, "12.25"},
        {"whole seconds", {{"duration_seconds", 3}}, "3"},
        {"hand-edited text", {{"duration_seconds", "12"}}, std::nullopt},
        {"negative", {{"duration_seconds", -1}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string text = tidemark::prometheus(db, readings, row.last_pass);
        EXPECT_THAT(text, HasSubstr("# TYPE tidemark_pass_duration_seconds gauge\n"));
        const auto at = text.find("\ntidemark_pass_duration_seconds ");
        if (!row.sample) {
            EXPECT_EQ(at, std::string::npos);
            continue;
        }
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.substr(at + 32, text.find('\n', at + 1) - at - 32), *row.sample);
    }

    // The command reads it from last-pass.json beside the data file.
    Profile profile;
    profile.write(db);
    kit::save_json(
        profile.db().parent_path() / "last-pass.json",
        {{"finished", db["last_run"]}, {"alerts", Json::array()}, {"duration_seconds", 4.5}});
    const auto run = profile.run({"export", "--format", "prometheus"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\ntidemark_pass_duration_seconds 4.5\n"));
}

TEST(Csv, EndsWithTheVerdictAndEachClocksError) {
    const Json db = database();
    const auto readings = tidemark::read_all(db);
    test::TempDir dir;
    const auto file = dir.write("hosts.csv", tidemark::csv(readings));
    const auto script = dir.write("read.py", R"(import csv, json, sys
with open(sys.argv[1], newline="") as f:
    print(json.dumps(list(csv.DictReader(f, strict=True))))
)");
    const auto [status, out] =
        test::run(PYTHON + " " + test::shell_arg(script) + " " + test::shell_arg(file));
    ASSERT_EQ(status, 0) << out;
    const Json rows = Json::parse(out);
    ASSERT_EQ(rows.size(), readings.size());
    std::vector<std::string> columns;
    for (const auto& [k, v] : rows[0].items()) {
        columns.push_back(k);
    }
    ASSERT_EQ(columns.size(), 23u);
    EXPECT_EQ(columns[14], "registration_acknowledged") << "the columns before stay as they were";
    EXPECT_EQ(std::vector<std::string>(columns.begin() + 15, columns.begin() + 19),
              (std::vector<std::string>{"verdict", "certificate_error", "registration_error",
                                        "registration_source"}));

    const std::string ends = tidemark::utc_text(*kit::expiry::read_instant(Json(CERT_ENDS)));
    const std::string dark_cert = tidemark::failure_text(readings[1].ssl);
    ASSERT_THAT(dark_cert, HasSubstr("not reachable since "));
    const struct {
        const char* host;
        const char* verdict;
        std::string certificate_error, registration_error;
        std::string certificate_expires;  // what the expiry column says: the known expiry
    } expected[] = {
        {"fine.test", "critical", "", "", ends},
        {"dark.test", "critical", dark_cert, tidemark::failure_text(readings[1].domain), ends},
        {"never-read.test", "unknown", "could not be read: Connection refused", "internal host",
         ""},
        {"internal.test", "critical", "", "internal host", ends},
        {"no-rdap.test", "critical", "", ".test publishes no RDAP data", ends},
        {"accepted.test", "critical", "self-signed certificate", "internal host", ends},
        {"refused.test", "critical", "self-signed certificate", "internal host", ends},
        {"never.test", "unknown", "", "", ""},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(e.host);
        const Json& row = rows[i];
        EXPECT_EQ(row["host"], e.host);
        EXPECT_EQ(row["verdict"], e.verdict);
        EXPECT_EQ(row["certificate_error"], e.certificate_error);
        EXPECT_EQ(row["registration_error"], e.registration_error);
        EXPECT_EQ(row["certificate_expires"], e.certificate_expires);
    }
}

TEST(Json, AFailingClockShowsTheKnownExpiryAndWhenItFailed) {
    const Json db = database();
    const auto readings = tidemark::read_all(db);
    const Json list = Json::parse(tidemark::list_json(readings));
    ASSERT_EQ(list.size(), readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
        Json entry = list[i];
        entry.erase("record");
        EXPECT_EQ(entry, tidemark::detail::list_entry(readings[i])) << readings[i].host;
    }
    const Json& dark = list[1]["certificate"];
    EXPECT_EQ(dark["expires"], CERT_ENDS);
    EXPECT_EQ(dark["days"], 2);
    EXPECT_EQ(dark["level"], "critical");
    EXPECT_EQ(dark["trusted"], true);
    EXPECT_EQ(dark["issuer"], "Test CA");
    EXPECT_EQ(dark["error"], "Connection refused");
    EXPECT_EQ(dark["failing_since"], db["state"]["dark.test"]["ssl"]["failing_since"]);
    EXPECT_EQ(dark["last_seen"], db["state"]["dark.test"]["ssl"]["last_good"]["checked"]);
    EXPECT_EQ(list[1]["registration"]["expires"], DOMAIN_ENDS);
    EXPECT_EQ(list[1]["registration"]["error"], "registry did not answer");
    EXPECT_EQ(list[1]["registration"]["last_seen"],
              db["state"]["dark.test"]["domain"]["last_good"]["checked"]);

    const struct {
        std::size_t at;
        const char* clock;
    } unfailed[] = {
        {0, "certificate"}, {0, "registration"}, {3, "registration"}, {7, "certificate"}};
    for (const auto& u : unfailed) {
        SCOPED_TRACE(list[u.at]["host"].get<std::string>() + " " + u.clock);
        EXPECT_EQ(list[u.at][u.clock]["failing_since"], nullptr);
        EXPECT_EQ(list[u.at][u.clock]["last_seen"], nullptr);
    }
    // Never read: it fails, but there is no known reading and no run of failures after one.
    EXPECT_EQ(list[2]["certificate"]["error"], "Connection refused");
    EXPECT_EQ(list[2]["certificate"]["expires"], nullptr);
    EXPECT_EQ(list[2]["certificate"]["last_seen"], nullptr);
}

// ---- the textfile as node_exporter reads it ---------------------------------------------------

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

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// `tidemark ARGS` under umask 077, as a cron job of a careful administrator runs it.
test::Outcome under_umask_077(const Profile& profile, std::vector<std::string> args,
                              const test::Launch& how = {}) {
    args.insert(args.begin(), {"-c", "umask 077 && exec \"$0\" \"$@\"", TIDEMARK_EXE});
    return profile.run(args, how, "/bin/sh");
}

// What an exporter that `started` serves on 127.0.0.1:`port` at /metrics. It listens a moment
// after it starts: asked until it answers, for at most 20 seconds.
std::optional<std::string> scrape(test::Running& started, int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    for (const auto until = steady_clock::now() + seconds{20};
         steady_clock::now() < until && started.running();) {
        if (auto got = client.Get("/metrics"); got && got->status == 200) {
            return got->body;
        }
        std::this_thread::sleep_for(milliseconds{50});
    }
    return std::nullopt;
}

// A check pass over a host that answers and one that does not, under umask 077: the textfile is
// for everyone to read, the data file stays private, and a textfile that was private before
// becomes readable too. Then node_exporter, as the user `nobody`, serves what it holds.
TEST(Textfile, WrittenForEveryoneAndServedByNodeExporterAsAnotherUser) {
    const auto& pki = test::pki();
    test::TlsServer server({.chain = pki.valid_chain()});
    const std::string up = "127.0.0.1:" + std::to_string(server.port());
    const std::string down = "127.0.0.1:" + std::to_string(free_loopback_port());
    Profile profile;
    profile.write(
        {{"assets", Json::array({{{"host", up}}, {{"host", down}}})}, {"state", Json::object()}});
    const test::Launch how{.env = {"SSL_CERT_FILE=" + test::trust_test_roots().string()}};

    test::TempDir textfiles;
    const auto prom = textfiles / "tidemark.prom";
    textfiles.write("tidemark.prom", "# private before\n");
    fs::permissions(prom, fs::perms::owner_read | fs::perms::owner_write);
    const auto run = under_umask_077(
        profile, {"check", "--quiet", "--no-alert", "--textfile", textfiles.path().string()}, how);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mode_of(prom), 0644u);
    EXPECT_EQ(mode_of(profile.db()), 0600u);
    const std::string text = test::read_file(prom);
    EXPECT_THAT(text,
                HasSubstr("tidemark_check_success{host=\"" + up + "\",clock=\"certificate\"} 1\n"));
    EXPECT_THAT(
        text, HasSubstr("tidemark_check_success{host=\"" + down + "\",clock=\"certificate\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("\ntidemark_hosts 2\n"));
    // The export of the same file, too; every other export is a file for others as well.
    ASSERT_EQ(under_umask_077(profile, {"export", "--format", "prometheus", "-o",
                                        (textfiles / "export.prom").string()})
                  .status,
              0);
    EXPECT_EQ(mode_of(textfiles / "export.prom"), 0644u);
    ASSERT_EQ(under_umask_077(
                  profile, {"export", "--format", "csv", "-o", (textfiles / "hosts.csv").string()})
                  .status,
              0);
    EXPECT_EQ(mode_of(textfiles / "hosts.csv"), 0644u);
    fs::remove(textfiles / "export.prom");
    fs::remove(textfiles / "hosts.csv");

    if (::geteuid() != 0) {
        GTEST_SKIP() << "node_exporter as another user needs root to switch to it";
    }
    const fs::path exporter_bin = "/usr/bin/prometheus-node-exporter";
    if (!fs::exists(exporter_bin) || !fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "prometheus-node-exporter or setpriv is not installed";
    }
    // The folder is the test's own (0700): open it to others as a textfile folder is; the file's
    // mode alone then decides whether `nobody` can read it. The folders above are the machine's.
    for (fs::path at = textfiles.path().parent_path(); at != at.root_path();
         at = at.parent_path()) {
        if ((mode_of(at) & 0001) == 0) {
            GTEST_SKIP() << at << " is closed to other users, so node_exporter could not reach the "
                         << "textfile folder below it whatever the file's mode";
        }
    }
    fs::permissions(textfiles.path(), fs::perms::others_exec | fs::perms::others_read,
                    fs::perm_options::add);
    const int port = free_loopback_port();
    auto exporter = test::start(
        "/usr/bin/setpriv",
        {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", exporter_bin.string(),
         "--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
         "--collector.textfile", "--collector.textfile.directory=" + textfiles.path().string(),
         "--web.disable-exporter-metrics"});
    const auto body = scrape(exporter, port);
    ASSERT_TRUE(body) << "node_exporter did not answer on 127.0.0.1:" << port << "\n"
                      << exporter.err();
    EXPECT_THAT(*body, HasSubstr("\nnode_textfile_scrape_error 0\n")) << *body;
    // node_exporter writes the labels in name order.
    EXPECT_THAT(*body, HasSubstr("\ntidemark_check_success{clock=\"certificate\",host=\"" + down +
                                 "\"} 0\n"));
    EXPECT_THAT(*body, HasSubstr("\ntidemark_check_success{clock=\"certificate\",host=\"" + up +
                                 "\"} 1\n"));
    EXPECT_THAT(*body, HasSubstr("\ntidemark_hosts 2\n"));
}

// The textfile setting: refused for a folder that is not there, then followed by the background
// timer's pass (run as the unit the program writes runs it) and by `ack`, whose change
// node_exporter then serves at once; a textfile that cannot be written keeps the change and the
// status.
TEST(Textfile, TheSettingIsFollowedByTheTimersPassAndByAck) {
    test::CertTerms near_terms;
    near_terms.not_after = days{10} + hours{1};
    near_terms.not_before = -days{200};  // long-lived: the standard ladder, told at 30 days
    const auto& pki = test::pki();
    test::TlsServer server({.chain = pki.chain_of(pki.intermediate.issue(near_terms))});
    const std::string near = "127.0.0.1:" + std::to_string(server.port());
    Profile profile;
    profile.write({{"assets", Json::array({{{"host", near}}})}, {"state", Json::object()}});
    const test::TempDir bin;
    fs::permissions(bin.write("systemctl", "#!/bin/sh\nexit 0\n"), fs::perms::owner_all);
    const auto units = profile.root() / "config" / "systemd" / "user";
    const test::Launch how{.env = {"SSL_CERT_FILE=" + test::trust_test_roots().string(),
                                   "PATH=" + bin.path().string() + ":/usr/bin:/bin",
                                   "XDG_CONFIG_HOME=" + (profile.root() / "config").string()}};
    test::TempDir textfiles;
    const auto prom = textfiles / "tidemark.prom";

    const auto missing = profile.run({"config", "textfile", (textfiles / "none").string()}, how);
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("There is no folder"));
    const auto set = profile.run({"config", "textfile", textfiles.path().string() + "/"}, how);
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Textfile: " + textfiles.path().string() + "\n");
    EXPECT_THAT(test::read_file(prom), HasSubstr("\ntidemark_hosts 1\n")) << "written at once";
    EXPECT_THAT(profile.run({"config"}, how).out,
                HasSubstr("\nTextfile: " + textfiles.path().string() + "\n"));

    // The background check, as systemd would start it.
    ASSERT_EQ(profile.run({"schedule", "--daily"}, how).status, 0);
    const std::string unit = test::read_file(units / "norvane-tidemark.service");
    if (fs::exists("/usr/bin/systemd-analyze")) {
        const auto [status, out] = test::run(
            "systemd-analyze verify " + test::shell_arg(units / "norvane-tidemark.service") + " " +
            test::shell_arg(units / "norvane-tidemark.timer"));
        EXPECT_EQ(status, 0) << out;
    }
    const auto exec = unit.find("\nExecStart=");
    ASSERT_NE(exec, std::string::npos) << unit;
    // `"PROGRAM" ARG...`, none of the arguments quoted.
    std::istringstream line(unit.substr(exec + 11, unit.find('\n', exec + 1) - exec - 11));
    std::string program;
    std::getline(line.ignore(1), program, '"');
    std::vector<std::string> args;
    for (std::string arg; line >> arg;) {
        args.push_back(arg);
    }
    ASSERT_EQ(program, TIDEMARK_EXE) << unit;
    ASSERT_THAT(args, ::testing::Contains("--check")) << unit;
    profile.run(args, how);  // no desktop: its alert is not shown, the pass is saved
    std::string text = test::read_file(prom);
    EXPECT_THAT(
        text, HasSubstr("tidemark_check_success{host=\"" + near + "\",clock=\"certificate\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("tidemark_certificate_acknowledged{host=\"" + near + "\"} 0\n"));

    const auto ack = profile.run({"ack", near, "certificate"}, how);
    ASSERT_EQ(ack.status, 0) << ack.err;
    EXPECT_EQ(ack.err, "");
    EXPECT_THAT(test::read_file(prom),
                HasSubstr("tidemark_certificate_acknowledged{host=\"" + near + "\"} 1\n"));
    const fs::path exporter_bin = "/usr/bin/prometheus-node-exporter";
    if (fs::exists(exporter_bin)) {
        const int port = free_loopback_port();
        auto exporter = test::start(exporter_bin,
                                    {"--web.listen-address=127.0.0.1:" + std::to_string(port),
                                     "--collector.disable-defaults", "--collector.textfile",
                                     "--collector.textfile.directory=" + textfiles.path().string(),
                                     "--web.disable-exporter-metrics"});
        const auto body = scrape(exporter, port);
        ASSERT_TRUE(body) << exporter.err();
        EXPECT_THAT(*body, HasSubstr("\nnode_textfile_scrape_error 0\n"));
        EXPECT_THAT(*body,
                    HasSubstr("\ntidemark_certificate_acknowledged{host=\"" + near + "\"} 1\n"));
    }

    // A folder in the file's place: the write fails, the change stands, the status stays 0.
    fs::remove(prom);
    fs::create_directory(prom);
    const auto unack = profile.run({"unack", near, "certificate"}, how);
    EXPECT_EQ(unack.status, 0);
    EXPECT_THAT(unack.err, HasSubstr("tidemark: The textfile was not written: "));
    const auto listed = profile.run({"list", "--json"}, how);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(Json::parse(listed.out)[0]["certificate"]["acknowledged"], false);
    fs::remove(prom);

    // Off: nothing is written any more; --textfile still writes for its own run.
    EXPECT_EQ(profile.run({"config", "textfile", "--off"}, how).out, "Textfile: none\n");
    ASSERT_EQ(profile.run({"ack", near, "certificate"}, how).status, 0);
    EXPECT_FALSE(fs::exists(prom));
    profile.run({"check", "--quiet", "--no-alert", "--textfile", textfiles.path().string()}, how);
    EXPECT_TRUE(fs::exists(prom));
}

// ---- the README's alert rules ---------------------------------------------------------------

// The rules are the README's own fenced block, so the README cannot drift from what is proven.
TEST(Rules, TheReadmesRulesPassTheirPromtoolTests) {
    const fs::path source = TIDEMARK_SOURCE_DIR;
    const std::string readme = test::read_file(source / "README.md");
    const auto start = readme.find("```yaml\n");
    ASSERT_NE(start, std::string::npos);
    const auto end = readme.find("```", start + 8);
    ASSERT_NE(end, std::string::npos);
    test::TempDir dir;
    dir.write("rules.yml", readme.substr(start + 8, end - start - 8));
    const auto tests =
        dir.write("readme_rules.test.yml",
                  test::read_file(source / "tests" / "rules" / "readme_rules.test.yml"));
    const auto [status, out] = test::run("cd " + test::shell_arg(dir.path()) +
                                         " && promtool test rules " + test::shell_arg(tests));
    EXPECT_EQ(status, 0) << out;
    for (const char* rule :
         {"TidemarkCannotCheck", "DomainRegistrationExpired", "tidemark_registration_acknowledged",
          "tidemark_certificate_trust_accepted"}) {
        EXPECT_THAT(readme.substr(start, end - start), HasSubstr(rule));
    }
}

// ---- the machine's zone: calendars and spreadsheets -------------------------------------------

// One host whose certificate runs out at 03:00 UTC (the evening before in Los Angeles) and whose
// registration at 20:00 UTC (the next morning in Tokyo), weeks from now; an issuer beyond ASCII.
struct ZonedHost {
    sys_seconds cert_ends = floor<days>(system_clock::now()) + days{30} + hours{3};
    sys_seconds domain_ends = floor<days>(system_clock::now()) + days{60} + hours{20};

    Json db() const {
        const auto stored = [](sys_seconds at) {
            return tidemark::utc_text(tidemark::Instant(at)).substr(0, 19) + "+00:00";
        };
        return {{"assets", Json::array({{{"host", "zoned.test"}, {"added", "2025-01-01"}}})},
                {"state",
                 {{"zoned.test",
                   record("zoned.test",
                          test::cert({.issuer = "Zertifizierungsstelle M\xc3\xbcller",
                                      .expires = stored(cert_ends),
                                      .days = 30}),
                          test::registration({.expires = stored(domain_ends), .days = 60}))}}}};
    }
};

// What Python's zoneinfo makes of each instant in `zone`: the date and the time of day, apart.
Json local_in(const std::string& zone, const std::vector<sys_seconds>& instants) {
    test::TempDir dir;
    const auto script = dir.write("zone.py", R"(import datetime, json, sys, zoneinfo
zone = zoneinfo.ZoneInfo(sys.argv[1])
out = []
for t in sys.argv[2:]:
    at = datetime.datetime.fromtimestamp(int(t), zone)
    out.append([at.strftime("%Y-%m-%d"), at.strftime("%H:%M:%S")])
print(json.dumps(out))
)");
    std::string command = PYTHON + " " + test::shell_arg(script) + " " + test::shell_arg(zone);
    for (const auto at : instants) {
        command += " " + std::to_string(at.time_since_epoch().count());
    }
    const auto [status, out] = test::run(command);
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? Json::parse(out) : Json::array();
}

// Calendar programs show an all-day event on its date where the user is, and replace their copy
// of an event when its SEQUENCE grows: two readers, one of them validating, hold both.
TEST(Calendar, EventsFallOnTheLocalDateWestAndEastOfUtcWithASequence) {
    Profile profile;
    const ZonedHost host;
    profile.write(host.db());
    test::TempDir dir;
    const auto script = dir.write("read.py", R"(import icalendar, json, sys, vobject
with open(sys.argv[1], "rb") as f:
    data = f.read()
strict = vobject.readOne(data.decode("utf-8"), validate=True)
events = {}
for e in icalendar.Calendar.from_ical(data).walk("VEVENT"):
    events[str(e.get("UID"))] = {"start": e.decoded("DTSTART").isoformat(),
                                 "end": e.decoded("DTEND").isoformat(),
                                 "sequence": int(e.get("SEQUENCE")),
                                 "about": str(e.get("DESCRIPTION"))}
for e in strict.vevent_list:
    events[e.uid.value]["vobject_start"] = e.dtstart.value.isoformat()
    events[e.uid.value]["vobject_sequence"] = int(e.sequence.value)
print(json.dumps(events))
)");
    // Minutes from 2000-01-01T00:00Z: a renewal's later expiry gives a larger number.
    const auto sequence = [](sys_seconds at) {
        return floor<minutes>(at - sys_days{year{2000} / January / 1}).count();
    };
    struct Row {
        const char* zone;
        const char* cert_day;    // the certificate's event against its UTC date
        const char* domain_day;  // the registration's
    } rows[] = {
        {"America/Los_Angeles", "the day before", "the same day"},
        {"Asia/Tokyo", "the same day", "the day after"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.zone);
        const auto file = dir / "hosts.ics";
        test::Launch how;
        how.env = {std::string("TZ=") + row.zone};
        const auto run = profile.run({"export", "--format", "ical", "-o", file.string()}, how);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto [status, out] =
            test::run(PYTHON + " " + test::shell_arg(script) + " " + test::shell_arg(file));
        ASSERT_EQ(status, 0) << out;
        const Json events = Json::parse(out);
        const Json local = local_in(row.zone, {host.cert_ends, host.domain_ends});
        ASSERT_EQ(local.size(), 2u);
        const struct {
            const char* uid;
            sys_seconds at;
            const Json& local;
            const char* day;
        } clocks[] = {
            {"certificate.zoned.test@tidemark.norvane", host.cert_ends, local[0], row.cert_day},
            {"registration.zoned.test@tidemark.norvane", host.domain_ends, local[1],
             row.domain_day}};
        for (const auto& c : clocks) {
            SCOPED_TRACE(c.uid);
            const Json& e = events.at(c.uid);
            const std::string date = c.local[0];
            EXPECT_EQ(e["start"], date);
            EXPECT_EQ(e["vobject_start"], date);
            // The rows are chosen to cross midnight, so the UTC date would be caught.
            const int shift = std::string_view(c.day) == "the day before"  ? -1
                              : std::string_view(c.day) == "the day after" ? 1
                                                                           : 0;
            EXPECT_EQ(date, tidemark::utc_text(tidemark::Instant(floor<days>(c.at) + days{shift}))
                                .substr(0, 10))
                << "zoneinfo puts it on " << c.day;
            EXPECT_EQ(e["sequence"], sequence(c.at));
            EXPECT_EQ(e["vobject_sequence"], sequence(c.at));
            // The exact moment, where the user is and in UTC.
            EXPECT_THAT(e["about"].get<std::string>(),
                        HasSubstr(date + " " + c.local[1].get<std::string>()));
            EXPECT_THAT(e["about"].get<std::string>(),
                        HasSubstr(tidemark::utc_text(tidemark::Instant(c.at))));
        }
    }
}

// A spreadsheet program takes a CSV file for UTF-8 by its byte-order mark, and a date and a time
// of day by their columns at the end.
TEST(Csv, BomAndTheLocalDateAndTimeColumns) {
    Profile profile;
    const ZonedHost host;
    profile.write(host.db());
    test::Launch how;
    how.env = {"TZ=Asia/Tokyo"};
    const auto marked = profile.run({"export", "--format", "csv", "--bom"}, how);
    ASSERT_EQ(marked.status, 0) << marked.err;
    const std::string bom = "\xEF\xBB\xBF";
    ASSERT_TRUE(marked.out.starts_with(bom + "host,"));
    const auto plain = profile.run({"export", "--format", "csv"}, how);
    EXPECT_EQ(bom + plain.out, marked.out) << "the mark alone tells them apart";

    test::TempDir dir;
    const auto file = dir.write("hosts.csv", marked.out);
    const auto script = dir.write("read.py", R"(import csv, json, sys
with open(sys.argv[1], newline="", encoding="utf-8-sig") as f:
    reader = csv.DictReader(f, strict=True)
    print(json.dumps({"columns": reader.fieldnames, "rows": list(reader)}))
)");
    const auto [status, out] =
        test::run(PYTHON + " " + test::shell_arg(script) + " " + test::shell_arg(file));
    ASSERT_EQ(status, 0) << out;
    const Json read = Json::parse(out);
    const auto& columns = read["columns"];
    ASSERT_EQ(columns.size(), 23u);
    EXPECT_EQ(columns[0], "host");
    EXPECT_EQ(columns[18], "registration_source") << "the columns before stay as they were";
    EXPECT_EQ(std::vector<std::string>(columns.begin() + 19, columns.end()),
              (std::vector<std::string>{"certificate_expires_date", "certificate_expires_time",
                                        "registration_expires_date", "registration_expires_time"}));
    const Json& row = read["rows"].at(0);
    EXPECT_EQ(row["certificate_issuer"], "Zertifizierungsstelle M\xc3\xbcller");
    const Json local = local_in("Asia/Tokyo", {host.cert_ends, host.domain_ends});
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(row["certificate_expires_date"], local[0][0]);
    EXPECT_EQ(row["certificate_expires_time"], local[0][1]);
    EXPECT_EQ(row["registration_expires_date"], local[1][0]);
    EXPECT_EQ(row["registration_expires_time"], local[1][1]);
    EXPECT_EQ(row["certificate_expires"], tidemark::utc_text(tidemark::Instant(host.cert_ends)));

    const auto refused = profile.run({"export", "--format", "json", "--bom"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr("--bom is for the csv format"));
}

// A certificate "valid until 9999-12-31" (some authorities issue them) lies beyond what the
// system clock's nanoseconds can hold: the local date and time columns and the calendar's date
// come from whole seconds, and read as the stored expiry says.
TEST(Exports, AnExpiryFarInTheFutureKeepsItsLocalDate) {
    Profile profile;
    profile.write(
        {{"assets", Json::array({{{"host", "far.test"}, {"added", "2025-01-01"}}})},
         {"state",
          {{"far.test",
            record(
                "far.test", test::cert({.expires = "9999-12-31T23:59:59+00:00", .days = 2900000}),
                test::registration({.expires = "5147-01-10T12:00:00+00:00", .days = 1140000}))}}}});
    test::Launch how;
    how.env = {"TZ=UTC"};
    const auto csv = profile.run({"export", "csv"}, how);
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_THAT(csv.out, HasSubstr(",9999-12-31,23:59:59,5147-01-10,12:00:00\r\n"));
    const auto ical = profile.run({"export", "ical"}, how);
    ASSERT_EQ(ical.status, 0) << ical.err;
    EXPECT_THAT(ical.out, HasSubstr("DTSTART;VALUE=DATE:99991231"));
    EXPECT_THAT(ical.out, HasSubstr("DTSTART;VALUE=DATE:51470110"));
}

// Every family the exposition writes has its row in the README's table, with its type.
TEST(Rules, EveryFamilyIsInTheReadmeWithItsType) {
    const std::string readme = test::read_file(fs::path(TIDEMARK_SOURCE_DIR) / "README.md");
    const Json db = database();
    const std::string text = tidemark::prometheus(db, tidemark::read_all(db));
    std::size_t families = 0;
    for (auto at = text.find("# TYPE "); at != std::string::npos;
         at = text.find("# TYPE ", at + 1)) {
        const std::string line = text.substr(at + 7, text.find('\n', at) - at - 7);
        const std::string name = line.substr(0, line.find(' '));
        const std::string type = line.substr(line.find(' ') + 1);
        SCOPED_TRACE(name);
        ++families;
        const auto row = readme.find("\n| `" + name + "`");
        const auto in_shared = readme.find("`, `" + name + "` |");
        const auto start = row != std::string::npos ? row : in_shared;
        ASSERT_NE(start, std::string::npos) << "no row in the README's table";
        const std::string cells = readme.substr(start, readme.find('\n', start + 1) - start);
        EXPECT_THAT(cells, HasSubstr("` | " + type + " | ")) << cells;
    }
    EXPECT_EQ(families, 14u);
}

}  // namespace
