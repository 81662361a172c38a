// `tidemark probe` through the built program against loopback servers and certificate files,
// `check --fail-on`, the export's format as a word, and the plugin output of `probe` and `status`
// read by the monitoring-plugins rules: the status line "SERVICE STATUS - text | perfdata", each
// perfdata item 'label'=value[UOM];[warn];[crit];[min];[max], long output on the lines after the
// first, and perfdata continued after a '|' on a later line.

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/base/clock.h"
#include "tests/support/certs.h"
#include "tests/support/profile.h"
#include "tests/support/program.h"
#include "tests/support/records.h"
#include "tests/support/tls_server.h"

namespace {

using kit::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono;

// What a monitoring system reads from a plugin's output; `fault` names the first rule broken.
struct Plugin {
    std::string state;  // OK, WARNING, CRITICAL, UNKNOWN
    std::string text;
    std::vector<std::string> perfdata;  // the items, from the first line and after a later '|'
    std::vector<std::string> long_output;
    std::string fault;
};

Plugin read_plugin(const std::string& out) {
    Plugin p;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < out.size();) {
        const auto end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    if (lines.empty()) {
        p.fault = "no output";
        return p;
    }
    static const std::regex status(
        R"(^TIDEMARK (OK|WARNING|CRITICAL|UNKNOWN) - ([^|]*?)(?: \| (.*))?$)");
    static const std::regex item(
        R"(^('[^'=]+'|[^'= ]+)=-?[0-9]+(\.[0-9]+)?([a-zA-Z%]*)(;-?[0-9.]*){0,2}(;-?[0-9.]*){0,2}$)");
    std::smatch m;
    if (!std::regex_match(lines[0], m, status)) {
        p.fault = "status line: " + lines[0];
        return p;
    }
    p.state = m[1];
    p.text = m[2];
    const auto take_perfdata = [&](const std::string& text) {
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find(' ', start);
            const std::string one = text.substr(start, end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            if (one.empty()) {
                continue;
            }
            if (!std::regex_match(one, item)) {
                p.fault = p.fault.empty() ? "perfdata item: " + one : p.fault;
            }
            p.perfdata.push_back(one);
        }
    };
    take_perfdata(m[3]);
    bool in_perfdata = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (in_perfdata) {
            take_perfdata(lines[i]);
            continue;
        }
        const auto bar = lines[i].find('|');
        p.long_output.push_back(lines[i].substr(0, bar));
        if (bar != std::string::npos) {
            in_perfdata = true;
            take_perfdata(lines[i].substr(bar + 1));
        }
    }
    return p;
}

// Whether the profile's data folder holds anything: probe must leave it as it found it.
bool touched(const test::ProfileFolder& profile) {
    return fs::exists(profile.root() / "Norvane");
}

test::Launch trusting() {
    return {.env = {"SSL_CERT_FILE=" + test::trust_test_roots().string()}};
}

test::Credential leaf_ending(days left) {
    test::CertTerms terms;
    terms.not_before = -days{200};  // long-lived: the standard steps
    terms.not_after = left + hours{1};
    return test::pki().intermediate.issue(terms);
}

TEST(Probe, AnswersForLoopbackHostsByTheWorstLevelWithoutWritingAnything) {
    const auto& pki = test::pki();
    struct Row {
        const char* label;
        std::optional<test::Chain> chain;  // none: nothing listens
        std::vector<std::string> options;
        int status;
        const char* state;
        const char* says;  // in the status line
    };
    const std::vector<Row> rows{
        {"valid", pki.valid_chain(), {}, 0, "OK", "1 ok"},
        {"notice is no alarm", pki.chain_of(leaf_ending(days{20})), {}, 0, "OK", "1 notice"},
        {"expiring", pki.chain_of(leaf_ending(days{10})), {}, 1, "WARNING", "expires in 10 day(s)"},
        {"close", pki.chain_of(leaf_ending(days{2})), {}, 2, "CRITICAL", "expires in 2 day(s)"},
        {"expired", pki.chain_of(pki.expired), {}, 2, "CRITICAL", "expired"},
        {"untrusted", pki.chain_of(pki.untrusted), {}, 2, "CRITICAL", "not trusted"},
        {"refused", std::nullopt, {}, 3, "UNKNOWN", "could not be read"},
        {"-w over its days", pki.valid_chain(), {"-w", "365"}, 1, "WARNING", "expires in 199"},
        {"-c over its days", pki.valid_chain(), {"-w", "400", "-c", "300"}, 2, "CRITICAL", "199"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::optional<test::TlsServer> server;
        int port = 0;
        if (row.chain) {
            server.emplace(test::TlsServerOptions{.chain = *row.chain});
            port = server->port();
        } else {
            test::TlsServer gone;
            port = gone.port();
        }
        const std::string target = "127.0.0.1:" + std::to_string(port);
        test::ProfileFolder profile;
        std::vector<std::string> args{"probe", target};
        args.insert(args.end(), row.options.begin(), row.options.end());
        const auto got = profile.launch(TIDEMARK_EXE, args, trusting());
        EXPECT_EQ(got.status, row.status) << got.out << got.err;
        const Plugin p = read_plugin(got.out);
        EXPECT_THAT(p.fault, IsEmpty());
        EXPECT_EQ(p.state, row.state);
        EXPECT_THAT(p.text, HasSubstr(row.says));
        ASSERT_GE(p.long_output.size(), 2u) << "the table follows the status line";
        EXPECT_THAT(p.long_output[0], StartsWith("HOST "));
        EXPECT_THAT(p.long_output[1], StartsWith(target + " "));
        EXPECT_FALSE(touched(profile));
    }
}

TEST(Probe, ReadsCertificateFilesByTheirDatesAlone) {
    const auto& pki = test::pki();
    test::TempDir dir;
    const auto valid_pem = dir / "valid.pem";
    test::write_bundle(valid_pem, {&pki.valid});
    // Neither is trusted by anything: a file is judged by its dates.
    const auto untrusted_pem = dir / "untrusted.pem";
    test::write_bundle(untrusted_pem, {&pki.untrusted});
    const auto bundle = dir / "bundle.pem";
    test::write_bundle(bundle, {&pki.valid, &pki.expired, &pki.root});
    const std::string der = pki.valid.der();
    dir.write("valid.der", der);
    dir.write("junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    struct Row {
        const char* label;
        fs::path file;
        int status;
        const char* says;
    };
    const std::vector<Row> rows{
        {"PEM", valid_pem, 0, "TIDEMARK OK - "},
        {"untrusted issuer", untrusted_pem, 0, "TIDEMARK OK - "},
        {"DER", dir / "valid.der", 0, "TIDEMARK OK - "},
        {"bundle: the first to run out", bundle, 2, "certificate expired"},
        {"missing", dir / "none.pem", 3, "No such file or directory"},
        {"no certificate", dir / "junk.pem", 3, "holds no certificate"},
        {"a folder", dir.path(), 3, "it is a folder"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test::ProfileFolder profile;
        const auto got = profile.launch(TIDEMARK_EXE, {"probe", "--file", row.file.string()});
        EXPECT_EQ(got.status, row.status) << got.out << got.err;
        EXPECT_THAT(read_plugin(got.out).fault, IsEmpty());
        EXPECT_THAT(got.out, HasSubstr(row.says));
        EXPECT_THAT(got.out, ::testing::Not(HasSubstr("not trusted")));
        EXPECT_FALSE(touched(profile));
    }
}

TEST(Probe, JsonIsWhatListJsonGivesAndJqReadsIt) {
    const fs::path jq = "/usr/bin/jq";
    if (!fs::exists(jq)) {
        GTEST_SKIP() << "jq is not installed";
    }
    test::TlsServer server({.chain = test::pki().chain_of(leaf_ending(days{10}))});
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    test::TempDir dir;
    test::write_bundle(dir / "c.pem", {&test::pki().valid});
    test::ProfileFolder profile;
    const auto got = profile.launch(
        TIDEMARK_EXE, {"probe", "--json", target, "--file", (dir / "c.pem").string()}, trusting());
    EXPECT_EQ(got.status, 1) << got.err;
    const auto read =
        test::launch(jq,
                     {"-r",
                      ".[] | [.host, .verdict, (.certificate.days|tostring), "
                      "(.certificate.trusted|tostring), .registration.error] | join(\" \")"},
                     {.input = got.out});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, target + " warning 10 true internal host\n" + (dir / "c.pem").string() +
                            " ok 199 null not checked\n");
}

TEST(Probe, UsageErrorsAnswerUnknown) {
    const std::vector<std::vector<std::string>> rows{
        {"probe"},
        {"probe", "--bogus", "localhost"},
        {"probe", "-w", "many", "localhost"},
        {"probe", "-w", "3", "-c", "14", "localhost"},
        {"probe", "not a host!!"},
        {"--data", "elsewhere", "probe", "localhost", "--bogus"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(testing::PrintToString(args));
        test::ProfileFolder profile;
        const auto got = profile.launch(TIDEMARK_EXE, args);
        EXPECT_EQ(got.status, 3);
        EXPECT_THAT(got.out, StartsWith("TIDEMARK UNKNOWN - "));
        EXPECT_THAT(read_plugin(got.out).fault, IsEmpty());
        EXPECT_FALSE(touched(profile));
    }
}

// A reason may hold any text: with -v it goes into the long output, where a '|' would start the
// perfdata.
TEST(Probe, StatusLongOutputKeepsAReasonsBarOutOfThePerfdata) {
    test::ProfileFolder profile;
    Json db = {{"assets", Json::array({{{"host", "a.test"}}})}, {"state", Json::object()}};
    const auto stamp = kit::local_time(system_clock::now(), "%Y-%m-%d %H:%M:%S");
    db["state"]["a.test"] =
        test::record({.host = "a.test",
                      .checked = stamp,
                      .ssl = test::failed("server said 500 | gateway=1"),
                      .domain = {{"state", "unknown"}, {"error", "internal host"}}});
    profile.write(db);
    const auto got = profile.launch(TIDEMARK_EXE, {"status", "-v"});
    const Plugin p = read_plugin(got.out);
    EXPECT_THAT(p.fault, IsEmpty());
    EXPECT_EQ(p.perfdata.size(), 7u) << got.out;
    ASSERT_EQ(p.long_output.size(), 1u) << got.out;
    EXPECT_THAT(p.long_output[0], HasSubstr("server said 500 / gateway=1"));
}

TEST(Check, FailOnExitsFourNamingTheHostsAtThatLevel) {
    test::TlsServer fine({.chain = test::pki().valid_chain()});
    test::TlsServer soon({.chain = test::pki().chain_of(leaf_ending(days{10}))});
    const std::string a = "127.0.0.1:" + std::to_string(fine.port());
    const std::string b = "127.0.0.1:" + std::to_string(soon.port());
    test::ProfileFolder profile;
    profile.write(
        {{"assets", Json::array({{{"host", a}}, {{"host", b}}})}, {"state", Json::object()}});
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const std::vector<Row> rows{
        {{"check", "--no-alert", "-q", "--fail-on", "warning"}, 4, "or worse: "},
        {{"check", "--no-alert", "-q", "--fail-on", "critical"}, 0, ""},
        {{"check", "--no-alert", "-q", a, "--fail-on", "warning"}, 0, ""},
        {{"check", "--no-alert", "-q"}, 0, ""},
        {{"check", "--fail-on", "notice"}, 2, "--fail-on"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        const auto got = profile.launch(TIDEMARK_EXE, row.args, trusting());
        EXPECT_EQ(got.status, row.status) << got.err;
        EXPECT_THAT(got.err, HasSubstr(row.err));
        if (row.status == 4) {
            EXPECT_THAT(got.err, HasSubstr(b));
            EXPECT_THAT(got.err, ::testing::Not(HasSubstr(a + "\n")));
        }
    }
}

TEST(Export, TakesItsFormatAsAWordOrAnOption) {
    test::ProfileFolder profile;
    profile.write({{"assets", Json::array({{{"host", "a.test"}}})}, {"state", Json::object()}});
    for (const char* format : {"prometheus", "csv", "json", "ical"}) {
        SCOPED_TRACE(format);
        const auto word = profile.launch(TIDEMARK_EXE, {"export", format});
        const auto option = profile.launch(TIDEMARK_EXE, {"export", "--format", format});
        EXPECT_EQ(word.status, 0) << word.err;
        EXPECT_EQ(option.status, 0) << option.err;
        if (std::string(format) != "ical") {  // its DTSTAMP is the moment of the export
            EXPECT_EQ(word.out, option.out);
        }
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{"export"},
                                                 {"export", "xml"},
                                                 {"export", "csv", "--format", "json"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(profile.launch(TIDEMARK_EXE, args).status, 2);
    }
}

}  // namespace
