// The watch report: cells, tallies, the needs-attention table, the outlook, page furnishings and
// page breaks read back from real PDF files (poppler's pdftotext and its word boxes, qpdf), and
// the "Save report" command with its dialog and opener answered by the test.

#include "app/report/report.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLocale>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/base/clock.h"
#include "kit/theme/theme.h"
#include "kit/ui/ui.h"
#include "tests/support/env_guard.h"
#include "tests/support/pdf_words.h"
#include "tests/support/records.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

using test::run;
using test::shell_arg;

using namespace kit::pdfw;
using namespace std::chrono;
using kit::Json;
using tidemark::_cell;
using tidemark::export_report;
using tidemark::report;
using tidemark::TimePoint;

// A moment of local time, as the data file writes one.
TimePoint local(const char* stamp) {
    return TimePoint(duration_cast<system_clock::duration>(
        tidemark::local_stamp(Json(stamp))->time_since_epoch()));
}

// The report's instant: noon of 2025-03-03, local time, so its date is that day in every zone.
const TimePoint NOW = local("2025-03-03 12:00:00");

// An expiry `days` whole days (and an hour) after NOW, in the stored UTC form.
std::string ends_in(int days) {
    const std::time_t t = system_clock::to_time_t(NOW + hours(24 * days + 1));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}
std::string date_in(int days) {
    return ends_in(days).substr(0, 10);
}
// A check `days_ago` days before the report's morning pass at 09:00.
std::string checked(int days_ago) {
    return kit::local_time(NOW - hours(3 + 24 * days_ago), "%Y-%m-%d %H:%M:%S");
}

// Clocks and records in the stored shapes of the check result and the asset record. The stored
// day counts are those of the check, `ago` days before the report; the report counts its own.
Json cert(int days, const std::string& issuer = "Let's Encrypt", int ago = 0) {
    return test::cert({.issuer = issuer,
                       .expires = ends_in(days),
                       .days = days + ago,
                       .state = kit::expiry::level(days + ago)});
}
Json untrusted(int days, const std::string& reason) {
    Json c = cert(days, "Example Corp CA");
    c["trusted"] = false;
    c["error"] = reason;
    return c;
}
Json registration(int days, int ago = 0) {
    return test::registration({.expires = ends_in(days),
                               .days = days + ago,
                               .state = kit::expiry::level(days + ago),
                               .registrar = "Gandi SAS"});
}
Json failed(const std::string& error) {
    return test::failed(error);
}
Json record(const std::string& host, Json ssl, Json domain, int ago = 0) {
    return test::record({.host = host,
                         .checked = checked(ago),
                         .ssl = std::move(ssl),
                         .domain = std::move(domain)});
}
struct Database {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}, {"last_run", checked(0)}};
    Database& add(const std::string& host, Json rec = nullptr) {
        db["assets"].push_back({{"host", host}, {"added", "2025-01-01"}});
        if (!rec.is_null()) {
            db["state"][host] = std::move(rec);
        }
        return *this;
    }
};
// `hosts` hosts, all clear: host-1.example, host-2.example, ...
Json database(int hosts) {
    Database d;
    for (int i = 1; i <= hosts; ++i) {
        const std::string host = "host-" + std::to_string(i) + ".example";
        d.add(host, record(host, cert(90), registration(400)));
    }
    return d.db;
}

// Twelve hosts at every level: what a report must tell apart.
Json twelve() {
    Database d;
    d.add("fine.example", record("fine.example", cert(90), registration(400)))
        .add("soon.example", record("soon.example", cert(20), registration(400)))
        .add("week.example", record("week.example", cert(9), registration(400)))
        .add("edge.example", record("edge.example", cert(2), registration(400)))
        .add("gone.example", record("gone.example", cert(-3), registration(400)))
        // A warning when it was checked twelve days ago; it has run out since.
        .add("lapsed.example",
             record("lapsed.example", cert(-2, "Sectigo", 12), registration(400, 12), 12))
        .add("selfsigned.example",
             record("selfsigned.example", untrusted(200, "self-signed certificate"),
                    registration(400)))
        .add("intranet", record("intranet", cert(200, "Office CA"),
                                {{"state", "unknown"}, {"error", "internal host"}}))
        .add("new.example")
        .add("down.example", record("down.example", failed("connection refused"),
                                    failed("no RDAP service for this domain")))
        .add("stra\u00DFe.de", record("stra\u00DFe.de", cert(150, "GlobalSign"), registration(25)))
        .add("\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444",
             record("\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444", cert(75),
                    registration(700)));
    return d.db;
}

bool same(Rgb a, Rgb b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// The operator lines of every page that contain `needle`.
std::vector<std::string> ops_with(const Pdf& pdf, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& page : pdf.pages()) {
        for (const auto& op : page) {
            if (op.find(needle) != std::string::npos) {
                found.push_back(op);
            }
        }
    }
    return found;
}

std::string page_text(const std::filesystem::path& path, int page, const char* mode = "-layout") {
    const auto [status, text] =
        run(std::string("pdftotext ") + mode + " -f " + std::to_string(page) + " -l " +
            std::to_string(page) + " " + shell_arg(path) + " -");
    EXPECT_EQ(status, 0) << text;
    return text;
}

// A number as the writer writes it, whatever the C library's locale (Qt sets it from the
// environment).
double number(const std::ssub_match& m) {
    double v = 0;
    const std::string text = m.str();
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// WCAG 2 contrast of a colour against white.
double contrast_on_white(double r, double g, double b) {
    const auto lin = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double l = 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    return 1.05 / (l + 0.05);
}

// The report's text colours: darker shades of the level hues.
constexpr Rgb RED_INK{0.75, 0.17, 0.17};
constexpr Rgb ORANGE_INK{0.65, 0.38, 0.11};
constexpr Rgb AMBER_INK{0.55, 0.42, 0.10};
constexpr Rgb GREEN_INK{0.17, 0.50, 0.29};

TEST(ReportCell, EachClockReadingBecomesItsText) {
    struct Row {
        const char* label;
        Json clock;
        std::string text;
        Rgb colour;
    };
    Json unreadable = cert(5);
    unreadable["expires"] = "soon";
    const Row rows[] = {
        {"never checked", Json(), "not known", GREY},
        {"not an object", Json("ssl"), "not known", GREY},
        {"internal host",
         {{"state", "unknown"}, {"error", "internal host"}},
         "internal host",
         GREY},
        {"failed probe, never read", failed("connection refused"),
         "could not be read: connection refused", GREY},
        {"empty error", failed(""), "not known", GREY},
        {"expiry that is no date", unreadable, "not known", GREY},
        {"expired", cert(-2), date_in(-2) + "  EXPIRED", RED_INK},
        {"expired since the check", cert(-1, "x", 10), date_in(-1) + "  EXPIRED", RED_INK},
        {"stored count ignored", cert(40, "x", -30), date_in(40) + "    40d", GREEN_INK},
        {"0 days", cert(0), date_in(0) + "     0d  CRITICAL", RED_INK},
        {"3 days", cert(3), date_in(3) + "     3d  CRITICAL", RED_INK},
        {"5 days", cert(5), date_in(5) + "     5d  WARNING", ORANGE_INK},
        {"20 days", cert(20), date_in(20) + "    20d  NOTICE", AMBER_INK},
        {"31 days", cert(31), date_in(31) + "    31d", GREEN_INK},
        {"12345 days", cert(12345), date_in(12345) + "  12345d", GREEN_INK},
        {"a registration", registration(400), date_in(400) + "   400d", GREEN_INK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto reading = tidemark::read("h.test", {{"ssl", row.clock}}, {NOW});
        const auto cell = _cell(reading.ssl);
        EXPECT_EQ(cell.text, row.text);
        EXPECT_TRUE(same(cell.colour, row.colour));
        EXPECT_EQ(cell.font, "F3");
        EXPECT_EQ(cell.size, 7.5);
        EXPECT_GE(contrast_on_white(cell.colour.r, cell.colour.g, cell.colour.b), 4.5);
    }
}

// Hosts that stopped answering keep their known expiry and level, and say since when; one never
// read says it could not be; a certificate the user accepted is no trust problem.
TEST(ReportLayout, AHostThatCannotBeReachedShowsWhatWasKnown) {
    const auto failing = [](Json known) {
        known["checked"] = checked(2);
        return Json{{"state", "unknown"},
                    {"error", "connection refused"},
                    {"days", nullptr},
                    {"last_good", std::move(known)},
                    {"failing_since", checked(1)}};
    };
    Json accepted = untrusted(200, "self-signed certificate");
    accepted["fingerprint"] = "ab12";
    Database d;
    d.add("dark.example", record("dark.example", failing(cert(2)), registration(400)))
        .add("quiet.example", record("quiet.example", cert(90), failing(registration(300))))
        .add("never.example",
             record("never.example", failed("connection refused"), registration(400)))
        .add("self.example", record("self.example", accepted, registration(400)));
    d.db["assets"][3]["trusted_fingerprint"] = "ab12";
    test::TempDir dir;
    const auto path = report(d.db, NOW, "").save(dir / "dark.pdf");
    const std::string first = page_text(path, 1);
    const auto start = first.find("Needs attention");
    const auto end = first.find("Everything under watch", start);
    ASSERT_NE(end, std::string::npos) << first;
    const std::string attention = first.substr(start, end - start);
    const std::string list = first.substr(end);
    const std::string since = "not reachable since " + checked(1).substr(0, 10);

    EXPECT_TRUE(std::regex_search(
        attention,
        std::regex("dark\\.example +certificate, not reachable +" + date_in(2) + " +2d +CRITICAL")))
        << attention;
    EXPECT_TRUE(std::regex_search(attention, std::regex("quiet\\.example +not reachable")))
        << "an unreachable clock needs looking at, whatever its level\n"
        << attention;
    // Wrapped texts read as one once the layout's line breaks and column gaps are one space.
    const auto flat = [](const std::string& text) {
        return std::regex_replace(text, std::regex("\\s+"), " ");
    };
    const std::string story = " (connection refused); last seen expiring ";
    EXPECT_NE(flat(attention).find("certificate " + since + story + date_in(2) + ", 2 day(s)"),
              std::string::npos)
        << attention;
    EXPECT_NE(flat(attention).find("registration " + since + story + date_in(300) + ", 300 day(s)"),
              std::string::npos)
        << attention;
    EXPECT_EQ(attention.find("self.example"), std::string::npos) << attention;

    EXPECT_TRUE(std::regex_search(list, std::regex(date_in(2) + " +2d +CRITICAL"))) << list;
    EXPECT_NE(flat(list).find(story + date_in(2) + ", 2 day(s)"), std::string::npos) << list;
    EXPECT_NE(flat(list).find(since + story + date_in(300) + ", 300 day(s)"), std::string::npos)
        << list;
    EXPECT_NE(flat(list).find("could not be read: " + date_in(400) + " 400d connection refused"),
              std::string::npos)
        << "the reason under the words, the registration beside them\n"
        << list;
    EXPECT_NE(list.find("not trusted (accepted)"), std::string::npos) << list;
    EXPECT_EQ(list.find("NOT TRUSTED"), std::string::npos) << list;
}

// A certificate whose last check could not judge its trust shows the last verdict with the date
// it could not be judged, or that alone when no check ever judged it; the last verdict of
// "not trusted" still needs attention.
TEST(ReportLayout, TrustThatCouldNotBeJudgedShowsTheLastVerdict) {
    const auto unjudged = [](Json last) {
        Json c = cert(200);
        c["trusted"] = nullptr;
        c["error"] = "trust could not be judged: Connection reset by peer";
        if (!last.is_null()) {
            c["last_judged"] = std::move(last);
        }
        return c;
    };
    Database d;
    d.add("kept.example",
          record("kept.example",
                 unjudged({{"trusted", true}, {"error", nullptr}, {"checked", checked(3)}}),
                 registration(400), 1))
        .add("never.example", record("never.example", unjudged(nullptr), registration(400)))
        .add("lost.example", record("lost.example",
                                    unjudged({{"trusted", false},
                                              {"error", "self-signed certificate"},
                                              {"checked", checked(3)}}),
                                    registration(400)));
    test::TempDir dir;
    const std::string first = page_text(report(d.db, NOW, "").save(dir / "judged.pdf"), 1);
    const auto start = first.find("Needs attention");
    const auto end = first.find("Everything under watch", start);
    ASSERT_NE(end, std::string::npos) << first;
    const std::string attention = first.substr(start, end - start);
    const std::string list = first.substr(end);
    const auto flat = std::regex_replace(list, std::regex("\\s+"), " ");
    EXPECT_NE(flat.find("trusted; could not be judged on " + checked(1).substr(0, 10)),
              std::string::npos)
        << list;
    const auto never = flat.find("never.example");
    ASSERT_NE(never, std::string::npos) << list;
    const std::string never_row = flat.substr(never, flat.find("lost.example", never) - never);
    EXPECT_TRUE(never_row.ends_with("Encrypt could not be judged ")) << never_row;
    EXPECT_EQ(never_row.find("trusted"), std::string::npos) << never_row;
    EXPECT_NE(attention.find("lost.example"), std::string::npos) << attention;
    EXPECT_EQ(attention.find("kept.example"), std::string::npos) << attention;
    EXPECT_EQ(attention.find("never.example"), std::string::npos) << attention;
}

TEST(ReportLayout, TwelveHostsSayWhenWhatNeedsAttentionAndInWhatOrder) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    test::TempDir dir;
    const Pdf pdf = report(twelve(), NOW, "DESK-7");
    QLocale::setDefault(QLocale::c());
    const auto path = pdf.save(dir / "twelve.pdf");
    const auto [status, check] = run("qpdf --check " + shell_arg(path));
    EXPECT_EQ(status, 0) << check;
    const int pages = test::pdf_pages(path);
    ASSERT_GE(pages, 1);

    const std::string first = page_text(path, 1);
    // The header: the month in English, when the hosts were checked, the computer.
    EXPECT_NE(first.find("March 2025"), std::string::npos) << first;
    EXPECT_NE(first.find("Checked 2025-03-03 09:00"), std::string::npos) << first;
    EXPECT_NE(first.find("DESK-7"), std::string::npos);
    // The strip: 12 watched, 3 clear, 7 need attention (the untrusted one among them), 2 not
    // reachable, 1 stale.
    EXPECT_TRUE(std::regex_search(
        first,
        std::regex(R"(12 +3 +7 +2 +1\s+watched +clear +need attention +not reachable +stale)")))
        << first;

    // Needs attention, most urgent first: expired (fewest days first), critical, warning,
    // notice, then the hosts that cannot be read, in list order.
    const auto start = first.find("Needs attention");
    const auto end = first.find("Everything under watch", start);
    ASSERT_NE(start, std::string::npos);
    const std::string table = first.substr(start, end - start);
    const std::vector<std::string> order = {"gone.example",       "lapsed.example", "edge.example",
                                            "selfsigned.example", "week.example",   "soon.example",
                                            "stra\u00DFe.de",     "new.example",    "down.example"};
    std::size_t at = 0;
    for (const auto& host : order) {
        SCOPED_TRACE(host);
        const auto found = table.find(host, at);
        ASSERT_NE(found, std::string::npos) << table;
        at = found + host.size();
    }
    for (const char* clear : {"fine.example", "intranet", "xn--e1afmkfd"}) {
        EXPECT_EQ(table.find(clear), std::string::npos) << clear << " needs nothing";
    }
    EXPECT_TRUE(std::regex_search(
        table, std::regex("lapsed\\.example +certificate, stale +" + date_in(-2) + " +EXPIRED")))
        << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("selfsigned\\.example +trust: self-signed "
                                                    "certificate +checked 2025-03-03 09:00")))
        << table;
    EXPECT_TRUE(std::regex_search(table, std::regex("new\\.example +not checked yet +not known")));
    EXPECT_TRUE(std::regex_search(table, std::regex("down\\.example +not reachable")));

    // The whole list: every host in list order, each level in words, the untrusted certificate
    // with its reason, the stale check marked, names in Latin-1 and in their A-label form.
    std::string all;
    for (int page = 1; page <= pages; ++page) {
        const std::string text = page_text(path, page);
        EXPECT_NE(text.find("Page " + std::to_string(page) + " of " + std::to_string(pages)),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Generated 2025-03-03"), std::string::npos);
        EXPECT_EQ(text.find('?'), std::string::npos) << "nothing prints as a question mark";
        all += text;
    }
    const auto list = all.substr(all.find("Everything under watch", all.find("Needs attention")));
    at = 0;
    for (const char* host :
         {"fine.example", "soon.example", "week.example", "edge.example", "gone.example",
          "lapsed.example", "selfsigned.example", "intranet", "new.example", "down.example",
          "stra\u00DFe.de", "xn--e1afmkfd.xn--p1ai"}) {
        SCOPED_TRACE(host);
        const auto found = list.find(host, at);
        ASSERT_NE(found, std::string::npos) << list;
        at = found;
    }
    for (const std::string& cell : std::vector<std::string>{
             date_in(20) + " +20d +NOTICE", date_in(9) + " +9d +WARNING",
             date_in(2) + " +2d +CRITICAL", date_in(-3) + " +EXPIRED", "NOT TRUSTED",
             "STALE: checked " + checked(12).substr(0, 16) + ", 12 days ago", "internal host",
             "connection refused", "not checked yet"}) {
        EXPECT_TRUE(std::regex_search(list, std::regex(cell))) << cell;
    }
    EXPECT_NE(list.find("self-signed certificate"), std::string::npos);

    // The document: its information, an outline by section, and a link on every host.
    const auto info = run("pdfinfo " + shell_arg(path)).second;
    EXPECT_NE(info.find("Title:           Tidemark watch report"), std::string::npos) << info;
    EXPECT_NE(info.find("Producer:        Norvane Tidemark"), std::string::npos) << info;
    const auto json = Json::parse(run("qpdf --json " + shell_arg(path)).second);
    std::vector<std::string> outline;
    for (const auto& entry : json["outlines"]) {
        outline.push_back(entry["title"]);
    }
    EXPECT_EQ(outline,
              (std::vector<std::string>{"Summary", "Needs attention", "Everything under watch"}));
    std::set<std::string> uris;
    for (const auto& [key, object] : json["qpdf"][1].items()) {
        if (object.contains("value") && object["value"].is_object() &&
            object["value"].value("/Subtype", "") == "/Link") {
            uris.insert(object["value"]["/A"]["/URI"].get<std::string>().substr(2));
        }
    }
    EXPECT_EQ(uris.size(), 12u);
    for (const char* uri : {"https://fine.example", "https://intranet", "https://xn--strae-oqa.de",
                            "https://xn--e1afmkfd.xn--p1ai"}) {
        EXPECT_EQ(uris.count(uri), 1u) << uri;
    }
}

// What the certificate clock holds beyond the leaf reads in the row: an intermediate that runs
// out first (and is then what needs attention), addresses that disagreed, the notes.
TEST(ReportLayout, TheCertificatesDepthReadsInItsRow) {
    Json chained = cert(300);
    chained["chain"] = {{"subject", "Short CA"}, {"expires", ends_in(20)}, {"days", 20}};
    Json balanced = cert(200);
    balanced["addresses"] = Json::array(
        {{{"address", "127.0.0.1"}, {"days", 200}}, {{"address", "127.0.0.2"}, {"days", 5}}});
    Json printer = untrusted(700, "legacy TLS only (TLS 1.0)");
    printer["notes"] = Json::array({"RSA key under 2048 bits", "SHA-1 signature"});
    Database d;
    d.add("chain.example", record("chain.example", chained, registration(400)))
        .add("lb.example", record("lb.example", balanced, registration(400)))
        .add("printer",
             record("printer", printer, {{"state", "unknown"}, {"error", "internal host"}}));
    test::TempDir dir;
    const auto path = report(d.db, NOW, "DESK-7").save(dir / "depth.pdf");
    const std::string text = page_text(path, 1);
    EXPECT_TRUE(std::regex_search(text, std::regex("chain\\.example +intermediate certificate +" +
                                                   date_in(20) + " +20d +NOTICE")))
        << text;
    EXPECT_NE(text.find("intermediate ends first"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(date_in(20) + " +20d +NOTICE")));
    EXPECT_NE(text.find("addresses disagree (2)"), std::string::npos) << text;
    EXPECT_NE(text.find("RSA key under 2048 bits"), std::string::npos) << text;
    EXPECT_NE(text.find("SHA-1 signature"), std::string::npos) << text;
    EXPECT_NE(text.find("legacy TLS only (TLS 1.0)"), std::string::npos) << text;
}

TEST(ReportLayout, TextReadsWithoutColour) {
    // Every text below the header band reaches 4.5:1 on white, so a greyscale print keeps it.
    const Pdf pdf = report(twelve(), NOW, "DESK-7");
    const std::regex text(
        R"(^BT /F\d [0-9.]+ Tf ([0-9.]+) ([0-9.]+) ([0-9.]+) rg [-0-9.]+ ([-0-9.]+) Td \((.*)\) Tj ET$)");
    int checked_texts = 0;
    for (const auto& page : pdf.pages()) {
        for (const auto& op : page) {
            std::smatch m;
            if (!std::regex_match(op, m, text) || number(m[4]) > A4.h - 87) {
                continue;
            }
            ++checked_texts;
            EXPECT_GE(contrast_on_white(number(m[1]), number(m[2]), number(m[3])), 4.5) << op;
        }
    }
    EXPECT_GT(checked_texts, 100);
}

TEST(ReportLayout, OutlookCountsWhatRunsOutInEachOfTheNext12Months) {
    Database d;
    // Certificates this month, next month, in the eleventh and the twelfth; one a year out and
    // one already gone count nowhere. Registrations this month and next.
    const int cert_days[] = {0, 30, 320, 340, 400, -5};
    for (int i = 0; i < 6; ++i) {
        const std::string host = "c" + std::to_string(i) + ".example";
        d.add(host, record(host, cert(cert_days[i]), registration(i == 0 ? 2 : i == 1 ? 29 : 900)));
    }
    const Pdf pdf = report(d.db, NOW, "");
    EXPECT_EQ(ops_with(pdf, "(OUTLOOK: EXPIRIES IN THE NEXT 12 MONTHS)").size(), 1u);
    // NAVY bars for certificates, the lighter blue for registrations, legend squares aside.
    const auto bars = [&](const std::string& colour) {
        int n = 0;
        for (const auto& op : pdf.pages()[0]) {
            n += op.rfind(colour, 0) == 0 && op.find(" 12.00 ") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    EXPECT_EQ(bars("0.043 0.129 0.243 rg"), 4);
    EXPECT_EQ(bars("0.400 0.600 0.800 rg"), 2);
    for (const char* label : {"(Mar 2025)", "(Apr)", "(Dec)", "(Jan 2026)", "(Feb)"}) {
        EXPECT_EQ(ops_with(pdf, label).size(), 1u) << label;
    }
    EXPECT_EQ(ops_with(pdf, "(Mar)").size(), 0u) << "twelve months, not thirteen";

    // Nothing runs out within the year: no chart.
    Database far;
    far.add("far.example", record("far.example", cert(400), registration(900))).add("new.example");
    EXPECT_TRUE(ops_with(report(far.db, NOW, ""), "OUTLOOK").empty());
}

// The words of every page of a saved report.
std::vector<std::vector<test::Word>> words_of(const std::filesystem::path& path) {
    std::vector<std::vector<test::Word>> pages;
    const int n = test::pdf_pages(path);
    for (int page = 1; page <= n; ++page) {
        pages.push_back(test::pdf_words(path, page));
    }
    return pages;
}

bool has_word(const std::vector<test::Word>& words, const std::string& text) {
    for (const auto& w : words) {
        if (w.text == text) {
            return true;
        }
    }
    return false;
}

TEST(ReportLayout, EveryPageCarriesItsHeadsFooterAndNumber) {
    test::TempDir dir;
    // Lists around the page breaks, a long one, and one where most hosts need attention.
    Json mixed = database(1000);
    for (int i = 1; i <= 1000; i += 2) {
        const std::string host = "host-" + std::to_string(i) + ".example";
        mixed["state"][host]["ssl"] = cert(i % 40 - 5);
    }
    const std::pair<const char*, Json> rows[] = {
        {"19", database(19)}, {"20", database(20)},     {"41", database(41)},
        {"42", database(42)}, {"1000", database(1000)}, {"1000, half urgent", mixed},
    };
    for (const auto& [label, db] : rows) {
        SCOPED_TRACE(label);
        const auto path = report(db, NOW, "").save(dir / "pages.pdf");
        const auto [status, check] = run("qpdf --check " + shell_arg(path));
        EXPECT_EQ(status, 0) << check;
        const auto pages = words_of(path);
        const auto total = std::to_string(pages.size());
        std::vector<int> listed;  // host numbers as the pages show them, in order
        for (std::size_t p = 0; p < pages.size(); ++p) {
            SCOPED_TRACE(p + 1);
            const auto& words = pages[p];
            // The footer and "Page n of N" on every page.
            EXPECT_TRUE(has_word(words, "Generated"));
            std::string number;
            for (std::size_t k = 0; k + 3 < words.size(); ++k) {
                if (words[k].text == "Page" && words[k + 2].text == "of") {
                    number = words[k + 1].text + "/" + words[k + 3].text;
                }
            }
            EXPECT_EQ(number, std::to_string(p + 1) + "/" + total);
            bool rows_here = false;
            for (const auto& w : words) {
                int n = 0;
                if (std::sscanf(w.text.c_str(), "host-%d.example", &n) == 1) {
                    listed.push_back(n);
                    rows_here = true;
                }
            }
            // A page with rows repeats its table's heads.
            if (rows_here) {
                EXPECT_TRUE(has_word(words, "ASSET"));
                EXPECT_TRUE(has_word(words, "CERTIFICATE") || has_word(words, "NEEDS"));
            }
            EXPECT_EQ(has_word(words, "(continued)"), p > 0);
        }
        // The full list comes last, whole and in list order.
        const auto hosts = static_cast<int>(db["assets"].size());
        ASSERT_GE(static_cast<int>(listed.size()), hosts);
        for (int i = 0; i < hosts; ++i) {
            EXPECT_EQ(listed[listed.size() - static_cast<std::size_t>(hosts - i)], i + 1);
        }
        // Before it, the hosts that need attention, each once.
        int urgent = 0;
        for (const auto& r : tidemark::read_all(db, {NOW})) {
            urgent += r.verdict != "ok" || r.stale ? 1 : 0;
        }
        EXPECT_EQ(static_cast<int>(listed.size()) - hosts, urgent);
    }
}

// Every pair of words on a page whose boxes (as the reader places them) intersect, and every word
// that reaches past the side margins, as readable lines.
std::vector<std::string> crowding(const std::vector<test::Word>& words, double page_width) {
    std::vector<std::string> found;
    const auto describe = [](const test::Word& w) {
        return "\"" + w.text + "\" [" + std::to_string(w.x_min) + ", " + std::to_string(w.x_max) +
               "] x [" + std::to_string(w.y_min) + ", " + std::to_string(w.y_max) + "]";
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& a = words[i];
        if (a.x_min < 48 - 0.01 || a.x_max > page_width - 48 + 0.01) {
            found.push_back("outside the margins: " + describe(a));
        }
        for (std::size_t j = i + 1; j < words.size(); ++j) {
            const auto& b = words[j];
            if (a.x_min < b.x_max && b.x_min < a.x_max && a.y_min < b.y_max && b.y_min < a.y_max) {
                found.push_back(describe(a) + " runs into " + describe(b));
            }
        }
    }
    return found;
}

TEST(ReportLayout, NoTextRunsIntoItsNeighbours) {
    // Long hosts (a 63-character label, wide letters, digits), long probe errors, issuers and
    // trust reasons, a long computer name and the widest month, on full pages and around them.
    const std::string label63(63, 'w');
    const std::string error =
        "TLS handshake failed: error:0A000086:SSL routines::certificate verify failed (and more)";
    const TimePoint december = local("2026-12-21 12:00:00");
    test::TempDir dir;
    for (const int hosts : {12, 18, 19, 40, 41}) {
        SCOPED_TRACE(hosts);
        Json db = database(hosts);
        const auto set = [&](int i, const std::string& host, Json rec) {
            db["assets"][i]["host"] = host;
            db["state"][host] = std::move(rec);
        };
        set(0, label63 + ".example",
            record(label63 + ".example", cert(200, std::string(90, 'M')), registration(-3)));
        set(1, "12345678901234567890123456789012345678901234567890.test",
            record("1", failed(error), failed(error), 30));
        set(2, "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm.example",
            record("m", untrusted(9, error + error), registration(12345)));
        set(hosts - 1, "\u00E9\u00E9\u00E9\u00E9.\u4E2D\u6587",
            record("x", cert(5, "Issuer " + std::string(80, 'W')), registration(20)));
        const auto path = report(db, december, std::string(64, 'D')).save(dir / "crowded.pdf");
        EXPECT_EQ(run("qpdf --check " + shell_arg(path)).first, 0);
        const auto pages = words_of(path);
        for (std::size_t page = 0; page < pages.size(); ++page) {
            SCOPED_TRACE(page + 1);
            const auto found = crowding(pages[page], A4.w);
            EXPECT_TRUE(found.empty()) << found.size() << " crowded, the first: " << found.front();
        }
        // Cut texts end in dots and keep what matters in view: the expired registration.
        std::string text;
        for (std::size_t page = 1; page <= pages.size(); ++page) {
            text += page_text(path, static_cast<int>(page));
        }
        EXPECT_TRUE(std::regex_search(text, std::regex("w{20}\\.\\.\\. [^\\n]*EXPIRED"))) << text;
        EXPECT_NE(text.find("TLS handshake failed: erro..."), std::string::npos) << text;
    }
}

// The texts of one row of a table, column by column (ASSET, then the two clock columns), each
// line's words joined: read from the word boxes, so they hold whatever the fonts.
using Columns = std::array<std::vector<std::string>, 3>;

// The rows of `hosts` between the heights `top` and `bottom` of a page, by host.
std::map<std::string, Columns> rows_of(const std::vector<test::Word>& words,
                                       const std::set<std::string>& hosts, double top,
                                       double bottom) {
    const double column_x[] = {58, 258, 398};
    std::vector<std::pair<double, std::string>> starts;  // each host's baseline box, down the page
    for (const auto& w : words) {
        if (w.y_min > top && w.y_min < bottom && hosts.count(w.text) != 0 &&
            std::abs(w.x_min - column_x[0]) < 0.5) {
            starts.emplace_back(w.y_min, w.text);
        }
    }
    std::sort(starts.begin(), starts.end());
    std::map<std::string, Columns> rows;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const double from = starts[k].first - 1;
        const double to = k + 1 < starts.size() ? starts[k + 1].first - 1 : bottom;
        std::map<std::pair<int, long>, std::string> lines;  // (column, height) -> text
        for (const auto& w : words) {
            if (w.y_min < from || w.y_min >= to) {
                continue;
            }
            const int column = w.x_min >= column_x[2] - 0.5   ? 2
                               : w.x_min >= column_x[1] - 0.5 ? 1
                                                              : 0;
            std::string& line = lines[{column, std::lround(w.y_min * 10)}];
            line += line.empty() ? w.text : " " + w.text;
        }
        Columns& row = rows[starts[k].second];
        for (const auto& [at, text] : lines) {
            row[static_cast<std::size_t>(at.first)].push_back(text);
        }
    }
    return rows;
}

// An acknowledged clock says so in grey under its cell in the full list, as the card does; the
// needs-attention row says which of the clocks it names are acknowledged.
TEST(ReportLayout, AnAcknowledgedClockSaysSoUnderItsCell) {
    const std::string ack = "ack " + checked(1);
    const auto acked = [&](Json rec, std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            rec["notified"][key] = ack;
        }
        return rec;
    };
    Database d;
    d.add("plain.example", acked(record("plain.example", cert(20), registration(10)), {}))
        .add("cert.example",
             acked(record("cert.example", cert(20), registration(400)), {"ssl:14", "ssl:3"}))
        .add("reg.example", acked(record("reg.example", cert(200), registration(10)), {"domain:3"}))
        .add("both.example",
             acked(record("both.example", cert(9), registration(10)), {"ssl:3", "domain:3"}))
        .add("half.example", acked(record("half.example", cert(9), registration(12)), {"ssl:3"}))
        .add("trust.example",
             acked(record("trust.example", untrusted(20, "self-signed certificate"),
                          registration(400)),
                   {"ssl:14"}));
    const std::set<std::string> hosts = {"plain.example", "cert.example", "reg.example",
                                         "both.example",  "half.example", "trust.example"};
    test::TempDir dir;
    const Pdf pdf = report(d.db, NOW, "DESK-7");
    const auto path = pdf.save(dir / "acknowledged.pdf");
    // Both tables fit on the first page (the closing note may go to the next).
    const auto words = test::pdf_words(path, 1);
    EXPECT_TRUE(crowding(words, A4.w).empty()) << crowding(words, A4.w).front();

    // The full list's title is the last "Everything" on the page (the header band says it too).
    double list_top = 0;
    for (const auto& w : words) {
        if (w.text == "Everything") {
            list_top = std::max(list_top, w.y_min);
        }
    }
    ASSERT_GT(list_top, 0);
    const auto attention = rows_of(words, hosts, 0, list_top);
    const auto listed = rows_of(words, hosts, list_top, A4.h - 50);  // above the footer
    ASSERT_EQ(attention.size(), hosts.size());
    ASSERT_EQ(listed.size(), hosts.size());

    const auto ends_acknowledged = [](const std::vector<std::string>& cell) {
        return !cell.empty() && cell.back() == "acknowledged";
    };
    const struct {
        const char* host;
        int certificate_days;
        bool certificate, registration;
        const char* needs;  // the NEEDS column of its attention row
        const char* mark;   // the line under it; empty for none
    } rows[] = {
        {"plain.example", 20, false, false, "certificate, registration", ""},
        {"cert.example", 20, true, false, "certificate", "acknowledged"},
        {"reg.example", 200, false, true, "registration", "acknowledged"},
        {"both.example", 9, true, true, "certificate, registration", "acknowledged"},
        {"half.example", 9, true, false, "certificate, registration", "certificate acknowledged"},
        // Lost trust is not quieted: the clock is named. (Its reason is cut to the column.)
        {"trust.example", 20, true, false, "certificate, trust: ", "certificate acknowledged"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        const Columns& list = listed.at(row.host);
        EXPECT_EQ(ends_acknowledged(list[1]), row.certificate) << ::testing::PrintToString(list[1]);
        EXPECT_EQ(ends_acknowledged(list[2]), row.registration)
            << ::testing::PrintToString(list[2]);
        // The clock's own cell is still there, above the mark.
        EXPECT_NE(std::find_if(list[1].begin(), list[1].end(),
                               [&](const std::string& line) {
                                   return line.starts_with(date_in(row.certificate_days));
                               }),
                  list[1].end());
        const std::vector<std::string>& needs = attention.at(row.host)[1];
        ASSERT_EQ(needs.size(), std::string_view(row.mark).empty() ? 1u : 2u);
        EXPECT_TRUE(needs[0].starts_with(row.needs)) << needs[0];
        if (needs.size() == 2) {
            EXPECT_EQ(needs[1], row.mark);
        }
    }
    // In the muted ink of the issuer and the notes.
    const auto marks = ops_with(pdf, "acknowledged) Tj");
    EXPECT_EQ(marks.size(), 11u);
    for (const auto& op : marks) {
        EXPECT_NE(op.find("/F1 7 Tf 0.420 0.450 0.500 rg"), std::string::npos) << op;
    }
}

// A registration date the user entered says so under the date, in the full list, and one the
// registry gave says where it came from.
TEST(ReportLayout, AnEnteredRegistrationDateIsMarkedUnderItsDate) {
    const Json no_expiry =
        test::registration({.expires = nullptr, .days = nullptr, .state = "unknown"});
    Database d;
    d.add("entered.example", record("entered.example", cert(90), no_expiry))
        .add("passed.example", record("passed.example", cert(90), no_expiry))
        .add("differs.example", record("differs.example", cert(90), registration(400)));
    Json from_whois = registration(300);
    from_whois["source"] = "whois";
    d.add("whois.example", record("whois.example", cert(90), from_whois));
    const auto enter = [&](std::size_t at, const std::string& date) {
        d.db["assets"][at]["registration_expires"] = {{"date", date},
                                                      {"entered", "2025-01-01 10:00:00"}};
    };
    enter(0, date_in(200));
    enter(1, date_in(-3));
    enter(2, "2031-01-01");
    const std::set<std::string> hosts = {"entered.example", "passed.example", "differs.example",
                                         "whois.example"};
    test::TempDir dir;
    const auto path = report(d.db, NOW, "DESK-7").save(dir / "entered.pdf");
    const auto words = test::pdf_words(path, 1);
    EXPECT_TRUE(crowding(words, A4.w).empty()) << crowding(words, A4.w).front();
    double list_top = 0;
    for (const auto& w : words) {
        if (w.text == "Everything") {
            list_top = std::max(list_top, w.y_min);
        }
    }
    const auto listed = rows_of(words, hosts, list_top, A4.h - 50);
    ASSERT_EQ(listed.size(), hosts.size());
    const struct {
        const char* host;
        std::string date;  // the cell's first line begins with it
        const char* mark;  // the lines under it, joined
        bool last;         // the list's last row, which runs on to the closing note
    } rows[] = {
        {"entered.example", date_in(200), "entered by you", false},
        {"passed.example", date_in(-3),
         "entered by you; entered date passed: renew, then enter the new date", false},
        {"differs.example", date_in(400), "your entered date 2031-01-01 differs", false},
        // A date the registry gave says where it came from.
        {"whois.example", date_in(300), "from the registry's WHOIS service", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        const auto& cell = listed.at(row.host)[2];
        ASSERT_GE(cell.size(), 2u);
        EXPECT_TRUE(cell[0].starts_with(row.date)) << cell[0];
        std::string under;
        for (std::size_t i = 1; i < cell.size(); ++i) {
            under += (under.empty() ? "" : " ") + cell[i];
        }
        EXPECT_TRUE(row.last ? under.starts_with(row.mark) : under == row.mark) << under;
    }
}

TEST(ReportLayout, ClosingNoteNeverReachesTheFooter) {
    // Lists of every length over the first three pages: the note ends above the footer, on a
    // page of its own when the last rows leave no room for it.
    test::TempDir dir;
    bool moved = false;
    for (int hosts = 10; hosts <= 70; ++hosts) {
        SCOPED_TRACE(hosts);
        const Pdf pdf = report(database(hosts), NOW, "");
        const auto path = pdf.save(dir / "note.pdf");
        const auto words = test::pdf_words(path, static_cast<int>(pdf.pages().size()));
        double note_bottom = 0;
        double footer_top = A4.h;
        bool rows = false;
        for (const auto& w : words) {
            footer_top = w.text == "Generated" ? w.y_min : footer_top;
            note_bottom = w.text == "moved." ? w.y_max : note_bottom;
            rows = rows || w.text.rfind("host-", 0) == 0;
        }
        ASSERT_GT(note_bottom, 0) << "the note is on the last page";
        EXPECT_LT(note_bottom, footer_top);
        moved = moved || !rows;
    }
    EXPECT_TRUE(moved) << "some length fills its last page";
}

TEST(ReportLayout, HostileDatabaseShapesDrawWithoutFailing) {
    const Json shapes[] = {
        Json::array(),
        {{"assets", "not a list"}, {"state", Json::object()}},
        {{"assets", {1, nullptr, "x", {{"host", 7}}, {{"host", "a.test"}}}}, {"state", "no"}},
        {{"assets", {{{"host", "a.test"}}, {{"host", "b.test"}}, {{"host", "c.test"}}}},
         {"last_run", 5},
         {"state",
          {{"a.test", "not a record"},
           {"b.test", {{"state", 3}, {"ssl", {{"days", 18446744073709551615u}}}, {"domain", 1}}},
           {"c.test",
            {{"checked", "yesterday"},
             {"ssl", {{"days", -5}, {"expires", 20250101}, {"issuer", 9}, {"trusted", "no"}}}}}}}},
        {{"assets", {{{"host", "bad (host)\\ \u0007 \xFF"}}}}, {"state", Json::object()}},
    };
    test::TempDir dir;
    for (const auto& db : shapes) {
        SCOPED_TRACE(db.dump(-1, ' ', false, Json::error_handler_t::replace));
        Pdf pdf = report(db, NOW, "");
        const auto path = pdf.save(dir / "hostile.pdf");
        EXPECT_EQ(run("qpdf --check " + shell_arg(path)).first, 0);
    }
    const Pdf last = report(shapes[3], NOW, "");
    EXPECT_EQ(ops_with(last, "Td (0)").size(), 3u) << "nothing clear, needing attention or stale";
    EXPECT_EQ(ops_with(last, "362.00 715.89 Td (3)").size(), 1u) << "all three not reachable";
    EXPECT_EQ(ops_with(last, "(Not checked yet)").size(), 1u);
    // A text that is no host gets no link.
    EXPECT_EQ(report(shapes[4], NOW, "").build().find("/URI"), std::string::npos);
}

// The command, with the dialog and the opener answered by the test.
struct Export {
    std::vector<std::pair<std::string, std::string>> said;  // text, colour
    std::vector<std::string> asked;
    std::vector<std::string> opened;
    std::string answer;       // the dialog's reply
    std::string open_result;  // the opener's reply

    void operator()(const Json& db) {
        export_report(
            db,
            [&](const std::string& text, std::string_view colour) {
                said.emplace_back(text, std::string(colour));
            },
            [&](const std::string& name) {
                asked.push_back(name);
                return answer;
            },
            [&](const std::string& path) {
                opened.push_back(path);
                return open_result;
            },
            NOW);
    }
};

TEST(ReportExport, EmptyListIsRefusedWithoutADialog) {
    for (const Json& db : {Json{{"assets", Json::array()}, {"state", Json::object()}}, Json()}) {
        Export ex;
        ex(db);
        EXPECT_TRUE(ex.asked.empty());
        ASSERT_EQ(ex.said.size(), 1u);
        EXPECT_EQ(ex.said[0].first, "Nothing to report on yet.");
        EXPECT_EQ(ex.said[0].second, kit::theme::AMBER);
    }
}

TEST(ReportExport, CancelSaysAndWritesNothing) {
    test::TempDir dir;
    Export ex;
    ex(database(2));
    ASSERT_EQ(ex.asked.size(), 1u);
    EXPECT_EQ(ex.asked[0], "tidemark-2025-03-03.pdf");
    EXPECT_TRUE(ex.said.empty());
    EXPECT_TRUE(ex.opened.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ReportExport, SavedReportIsAnnouncedAndOpened) {
    test::TempDir dir;
    Export ex;
    ex.answer = (dir / "my report.pdf").string();
    ex(database(3));
    ASSERT_EQ(ex.said.size(), 1u);
    EXPECT_EQ(ex.said[0].first, "Saved " + ex.answer);
    EXPECT_EQ(ex.said[0].second, kit::theme::GOOD);
    EXPECT_EQ(ex.opened, std::vector<std::string>{ex.answer});
    EXPECT_EQ(run("qpdf --check " + shell_arg(ex.answer)).first, 0);
}

TEST(ReportExport, AWriteFailureSaysCouldNotSaveAndAnOpenFailureSaysItIsSaved) {
    test::TempDir dir;
    dir.write("a-file", "x");
    {
        SCOPED_TRACE("unwritable path");
        Export ex;
        ex.answer = (dir / "a-file" / "report.pdf").string();
        ex(database(1));
        ASSERT_EQ(ex.said.size(), 1u);
        EXPECT_EQ(ex.said[0].first.rfind("Could not save: ", 0), 0u) << ex.said[0].first;
        EXPECT_NE(ex.said[0].first.find(ex.answer), std::string::npos);
        EXPECT_EQ(ex.said[0].second, kit::theme::BAD);
        EXPECT_TRUE(ex.opened.empty());
    }
    {
        SCOPED_TRACE("no default application");
        Export ex;
        ex.answer = (dir / "report.pdf").string();
        ex.open_result = "no application is associated with PDF files";
        ex(database(1));
        EXPECT_TRUE(std::filesystem::exists(ex.answer)) << "the file is written first";
        ASSERT_FALSE(ex.said.empty());
        EXPECT_EQ(ex.said.back().first,
                  "Saved " + ex.answer + ", but no application could open it.");
        EXPECT_EQ(ex.said.back().second, kit::theme::WARN);
    }
}

TEST(ReportExport, ComputerNameComesFromTheEnvironmentOrTheHostName) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("COMPUTERNAME", "DESK-9");
    EXPECT_EQ(tidemark::computer_name(), "DESK-9");
    Export ex;
    ex.answer = (dir / "named.pdf").string();
    ex(database(1));
    EXPECT_NE(run("pdftotext " + shell_arg(ex.answer) + " -").second.find("DESK-9"),
              std::string::npos);
    env.unset("COMPUTERNAME");
    EXPECT_EQ(tidemark::computer_name(), QSysInfo::machineHostName().toStdString());
}

TEST(ReportExport, DefaultOpenerReportsADesktopThatCannotOpenFiles) {
    if (QGuiApplication::platformName() != QStringLiteral("offscreen")) {
        GTEST_SKIP() << "only the offscreen platform is sure to have no opener";
    }
    test::TempDir dir;
    const std::string path = (dir / "report.pdf").string();
    const std::string failure = tidemark::open_with_default_app(path);
    EXPECT_NE(failure, "");
    EXPECT_NE(failure.find(path), std::string::npos) << "the message says where the file is";
}

TEST(ReportExport, WindowShellShowsEachOutcomeInItsStatusLine) {
    test::TempDir dir;
    kit::ui::App app("Tidemark", "tagline");
    std::vector<std::string> asked;
    std::string answer = (dir / "shell.pdf").string();
    app.dialogs.save_dialog = [&](std::string_view name, std::string_view kind) {
        asked.push_back(std::string(name) + " " + std::string(kind));
        return answer;
    };
    QString opened;
    bool opens = true;
    app.open_url = [&](const QString& url) {
        opened = url;
        return opens;
    };
    const auto status = [&] {
        return std::pair{app.status->text().toStdString(),
                         kit::ui::ink_of(app.status).name(QColor::HexRgb).toUpper().toStdString()};
    };

    export_report(app, Json{{"assets", Json::array()}, {"state", Json::object()}}, NOW);
    EXPECT_EQ(status(),
              std::pair(std::string("Nothing to report on yet."), std::string(kit::theme::AMBER)));
    EXPECT_TRUE(asked.empty());

    export_report(app, database(2), NOW);
    EXPECT_EQ(asked, std::vector<std::string>{"tidemark-2025-03-03.pdf PDF"});
    EXPECT_EQ(status(), std::pair("Saved " + answer, std::string(kit::theme::GOOD)));
    EXPECT_EQ(opened, QUrl::fromLocalFile(QString::fromStdString(answer)).toString());

    opens = false;
    export_report(app, database(2), NOW);
    EXPECT_EQ(status(), std::pair("Saved " + answer + ", but no application could open it.",
                                  std::string(kit::theme::WARN)));

    answer.clear();  // cancelled: the last message stays
    export_report(app, database(2), NOW);
    EXPECT_EQ(status().second, kit::theme::WARN);
}

}  // namespace
