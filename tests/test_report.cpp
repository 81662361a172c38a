// The watch report: cells, tallies, layout and page breaks read back from real PDF files, and the
// "Save report" command with its dialog and opener answered by the test.

#include "app/report.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLocale>
#include <QSysInfo>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/theme.h"
#include "kit/ui.h"
#include "tests/support/pdf_words.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

using test::run;
using test::shell_arg;

using namespace kit::pdfw;
using kit::Json;
using tidemark::_cell;
using tidemark::export_report;
using tidemark::report;

constexpr std::chrono::year_month_day DAY{std::chrono::year{2025}, std::chrono::month{3},
                                          std::chrono::day{3}};

// Clocks and records in the stored shapes of the check result and the asset record.
Json cert(int days, const std::string& level, const std::string& issuer = "Let's Encrypt") {
    return {{"issuer", issuer},     {"expires", "2025-06-01T23:59:59+00:00"},
            {"days", days},         {"state", level},
            {"trusted", true},      {"error", nullptr},
            {"names", {"a.test"}},  {"key", "EC P-256"},
            {"protocol", "TLSv1.3"}};
}
Json registration(int days, const std::string& level) {
    return {{"expires", "2026-08-13T04:00:00Z"},
            {"days", days},
            {"state", level},
            {"registrar", "Gandi SAS"},
            {"locked", true},
            {"registered", nullptr},
            {"of", "a.test"}};
}
Json failed(const std::string& error) {
    return {{"state", "unknown"}, {"error", error}, {"days", nullptr}};
}
Json record(const std::string& host, const std::string& level, Json ssl, Json domain) {
    return {
        {"host", host},          {"checked", "2025-03-03 09:00:12"}, {"state", level},
        {"ssl", std::move(ssl)}, {"domain", std::move(domain)},      {"notified", Json::object()},
        {"internal", false}};
}
Json database(int hosts) {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    for (int i = 1; i <= hosts; ++i) {
        const std::string host = "host-" + std::to_string(i) + ".example";
        db["assets"].push_back({{"host", host}, {"added", "2025-01-01"}});
        db["state"][host] = record(host, "ok", cert(90, "ok"), registration(400, "ok"));
    }
    return db;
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

TEST(ReportCell, EachClockFormBecomesItsText) {
    struct Row {
        const char* label;
        Json clock;
        std::string text;
        Rgb colour;
    };
    Json long_expiry = cert(5, "warning");
    long_expiry["expires"] = "2025-06-01T23:59:59+00:00 and more";
    Json no_expiry = cert(40, "ok");
    no_expiry.erase("expires");
    Json unicode_expiry = cert(40, "ok");
    unicode_expiry["expires"] =
        "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9";
    const Row rows[] = {
        {"never checked", Json(), "not known", GREY},
        {"not an object", Json("ssl"), "not known", GREY},
        {"internal host",
         {{"state", "unknown"}, {"error", "internal host"}},
         "internal host",
         GREY},
        {"failed probe", failed("connection refused"), "connection refused", GREY},
        {"empty error", failed(""), "not known", GREY},
        {"days not a whole number", {{"days", 5.5}, {"state", "warning"}}, "not known", GREY},
        {"days as text", {{"days", "5"}, {"state", "warning"}}, "not known", GREY},
        {"expired", cert(-2, "expired"), "2025-06-01  EXPIRED", RED},
        {"5 days", cert(5, "warning"), "2025-06-01     5d", ORANGE},
        {"0 days", cert(0, "critical"), "2025-06-01     0d", RED},
        {"notice", cert(20, "notice"), "2025-06-01    20d", AMBER},
        {"12345 days", cert(12345, "ok"), "2025-06-01  12345d", GREEN},
        {"registry date", registration(400, "ok"), "2026-08-13   400d", GREEN},
        {"only ten characters", long_expiry, "2025-06-01     5d", ORANGE},
        {"no expires", no_expiry, "    40d", GREEN},
        {"ten characters, not bytes", unicode_expiry,
         "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9    40d", GREEN},
        {"state not a level word", cert(40, "bogus"), "2025-06-01    40d", GREY},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto cell = _cell(row.clock);
        EXPECT_EQ(cell.text, row.text);
        EXPECT_TRUE(same(cell.colour, row.colour));
        EXPECT_EQ(cell.font, "F3");
        EXPECT_EQ(cell.size, 7.5);
    }
}

TEST(ReportLayout, FirstPageCarriesHeaderTalliesHeadsAndRows) {
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    Json db = {{"assets", Json::array()}, {"state", Json::object()}};
    const auto add = [&](const std::string& host, Json rec) {
        db["assets"].push_back({{"host", host}, {"added", "2025-01-01"}});
        if (!rec.is_null()) {
            db["state"][host] = std::move(rec);
        }
    };
    add("fine.example", record("fine.example", "ok", cert(90, "ok"), registration(400, "ok")));
    add("soon.example",
        record("soon.example", "warning", cert(9, "warning"), registration(400, "ok")));
    add("gone.example",
        record("gone.example", "expired", cert(-3, "expired", ""), registration(400, "ok")));
    Json internal = record("intranet", "ok", cert(200, "ok"),
                           {{"state", "unknown"}, {"error", "internal host"}});
    internal["internal"] = true;
    add("intranet", internal);
    add("new.example", nullptr);
    Json stateless = record("odd.example", "ok", Json(), Json());
    stateless.erase("state");
    add("odd.example", stateless);

    const Pdf pdf = report(db, DAY, "");
    QLocale::setDefault(QLocale::c());
    ASSERT_EQ(pdf.pages().size(), 1u);
    const auto& ops = pdf.ops();

    // Header: the month in English, nothing under it without a computer name.
    EXPECT_EQ(ops_with(pdf, "(March 2025)").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "781.89 Td").size(), 1u) << "only the subtitle sits at y 60";

    // Tallies: 6 watched, 2 clear, 2 need attention, 2 not reachable (never checked, no state).
    EXPECT_NE(ops_with(pdf, "62.00 715.89 Td (6)").at(0).find("0.043 0.129 0.243 rg"),
              std::string::npos);
    EXPECT_EQ(ops_with(pdf, "162.00 715.89 Td (2)").size(), 1u);
    EXPECT_NE(ops_with(pdf, "262.00 715.89 Td (2)").at(0).find("0.900 0.530 0.150 rg"),
              std::string::npos);
    EXPECT_EQ(ops_with(pdf, "362.00 715.89 Td (2)").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "Td (need attention)").size(), 1u);

    // Column heads at 186, their rule at 192, the first row at 208.
    EXPECT_EQ(ops_with(pdf, "BT /F2 7.5 Tf 0.420 0.450 0.500 rg 48.00 655.89 Td (ASSET)").size(),
              1u);
    EXPECT_EQ(ops_with(pdf, "258.00 655.89 Td (CERTIFICATE)").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "398.00 655.89 Td (REGISTRATION)").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "0.800 0.830 0.860 RG 0.60 w 48.00 649.89 m 547.28 649.89 l S").size(),
              1u);

    // Row one: green bar, host, both cells and the issuer line under the host.
    EXPECT_EQ(ops_with(pdf, "0.200 0.600 0.350 rg 48.00 630.89 3.00 11.00 re f").size(), 1u);
    EXPECT_EQ(
        ops_with(pdf, "BT /F1 9 Tf 0.100 0.120 0.150 rg 58.00 633.89 Td (fine.example)").size(),
        1u);
    EXPECT_EQ(ops_with(pdf, "258.00 633.89 Td (2025-06-01    90d)").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "398.00 633.89 Td (2026-08-13   400d)").size(), 1u);
    EXPECT_EQ(
        ops_with(pdf, "BT /F1 7 Tf 0.420 0.450 0.500 rg 58.00 622.89 Td (issued by Let's Encrypt)")
            .size(),
        1u);
    // An empty issuer, a missing record or a missing clock draw no issuer line.
    EXPECT_EQ(ops_with(pdf, "Td (issued by ").size(), 3u);

    // Marker bars by level: warning orange, expired red, the rest of the unknowns grey.
    EXPECT_EQ(ops_with(pdf, "0.900 0.530 0.150 rg 48.00 601.89 3.00 11.00 re f").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "0.850 0.240 0.240 rg 48.00 572.89 3.00 11.00 re f").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "0.850 0.240 0.240 rg 258.00 575.89 Td (2025-06-01  EXPIRED)").size(),
              1u);
    EXPECT_EQ(ops_with(pdf, "0.420 0.450 0.500 rg 398.00 546.89 Td (internal host)").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "0.420 0.450 0.500 rg 48.00 514.89 3.00 11.00 re f").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "258.00 517.89 Td (not known)").size(), 1u);
    EXPECT_EQ(ops_with(pdf, "398.00 517.89 Td (not known)").size(), 1u);

    // After six rows y is 382: the closing rule at 390, the note from 408, the footer last.
    EXPECT_EQ(ops_with(pdf, "48.00 451.89 m 547.28 451.89 l S").size(), 1u);
    EXPECT_NE(
        ops_with(pdf, "BT /F1 8.5 Tf 0.250 0.280 0.320 rg 48.00 433.89 Td (Checked from").size(),
        0u);
    EXPECT_NE(ops[ops.size() - 1].find("(Generated 2025-03-03)"), std::string::npos);
    EXPECT_NE(ops[ops.size() - 2].find("(Norvane  \\267  "), std::string::npos);
}

TEST(ReportLayout, ComputerNameAndEmptyTallies) {
    Json db = database(1);
    const Pdf pdf = report(db, DAY, "DESK-7");
    EXPECT_EQ(ops_with(pdf, "rg 518.48 781.89 Td (DESK-7)").size(), 1u);
    // No asset needs attention: the third figure is 0 in grey.
    EXPECT_EQ(ops_with(pdf, "0.420 0.450 0.500 rg 262.00 715.89 Td (0)").size(), 1u);
}

TEST(ReportLayout, PagesBreakAfter19ThenEvery22Rows) {
    test::TempDir dir;
    struct Row {
        int assets;
        int pages;
        std::vector<int> first_rows;  // host number of the first row on each page
    };
    const Row rows[] = {
        {0, 1, {}},       {1, 1, {1}},      {19, 2, {1}},
        {20, 2, {1, 20}}, {41, 3, {1, 20}}, {42, 3, {1, 20, 42}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.assets);
        const Pdf pdf = report(database(row.assets), DAY, "");
        ASSERT_EQ(pdf.pages().size(), static_cast<std::size_t>(row.pages));
        const auto path = pdf.save(dir / ("r" + std::to_string(row.assets) + ".pdf"));
        const auto [status, check] = run("qpdf --check " + shell_arg(path));
        EXPECT_EQ(status, 0) << check;

        for (int page = 1; page <= row.pages; ++page) {
            SCOPED_TRACE(page);
            const auto [ok, text] = run("pdftotext -layout -f " + std::to_string(page) + " -l " +
                                        std::to_string(page) + " " + shell_arg(path) + " -");
            ASSERT_EQ(ok, 0) << text;
            EXPECT_EQ(text.find("(continued)") != std::string::npos, page > 1);
            EXPECT_EQ(text.find("need attention") != std::string::npos, page == 1);
            // The footer and the closing note are on the last page only.
            EXPECT_EQ(text.find("Generated 2025-03-03") != std::string::npos, page == row.pages);
            EXPECT_EQ(text.find("Weeks with no") != std::string::npos, page == row.pages);
            if (static_cast<std::size_t>(page) <= row.first_rows.size()) {
                const std::string first =
                    "host-" + std::to_string(row.first_rows[page - 1]) + ".example";
                ASSERT_NE(text.find(first), std::string::npos) << text;
                EXPECT_EQ(text.find("host-"), text.find(first)) << "the page starts with " << first;
            }
        }
        // The first row of every later page of rows sits at baseline 124.
        for (std::size_t page = 1; page < row.first_rows.size(); ++page) {
            bool found = false;
            for (const auto& op : pdf.pages()[page]) {
                found = found || op.find("58.00 717.89 Td (host-") != std::string::npos;
            }
            EXPECT_TRUE(found);
        }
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
    // Long hosts (a 63-character label, wide letters, digits), long probe errors and issuers, a
    // long computer name and the widest month, on full pages and one short of full.
    const std::string label63(63, 'w');
    const std::string error =
        "TLS handshake failed: error:0A000086:SSL routines::certificate verify failed (and more)";
    constexpr std::chrono::year_month_day DECEMBER{std::chrono::year{2026}, std::chrono::month{12},
                                                   std::chrono::day{21}};
    test::TempDir dir;
    for (const int hosts : {18, 19, 40, 41}) {
        SCOPED_TRACE(hosts);
        Json db = database(hosts);
        const auto set = [&](int i, const std::string& host, Json rec) {
            db["assets"][i]["host"] = host;
            db["state"][host] = std::move(rec);
        };
        set(0, label63 + ".example",
            record(label63 + ".example", "expired", cert(200, "ok", std::string(90, 'M')),
                   registration(-3, "expired")));
        set(1, "12345678901234567890123456789012345678901234567890.test",
            record("1", "unknown", failed(error), failed(error)));
        set(hosts - 1, "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm.example",
            record("m", "warning", cert(9, "warning", "Issuer " + std::string(80, 'W')),
                   registration(12345, "ok")));
        const auto path = report(db, DECEMBER, std::string(64, 'D')).save(dir / "crowded.pdf");
        EXPECT_EQ(run("qpdf --check " + shell_arg(path)).first, 0);
        const int pages = test::pdf_pages(path);
        for (int page = 1; page <= pages; ++page) {
            SCOPED_TRACE(page);
            const auto found = crowding(test::pdf_words(path, page), A4.w);
            EXPECT_TRUE(found.empty()) << found.size() << " crowded, the first: " << found.front();
        }
        // Cut texts end in dots and keep what matters in view: the expired registration.
        const std::string text =
            run("pdftotext -layout -f 1 -l 1 " + shell_arg(path) + " -").second;
        EXPECT_TRUE(std::regex_search(text, std::regex("w{20}\\.\\.\\. +2025-06-01 +200d +"
                                                       "2026-08-13 +EXPIRED")))
            << text;
        EXPECT_NE(text.find("TLS handshake failed: erro..."), std::string::npos) << text;
    }
}

TEST(ReportLayout, ClosingNoteMovesToANewPageRatherThanReachTheFooter) {
    test::TempDir dir;
    struct Row {
        int assets;
        int pages;
    };
    for (const Row row : {Row{18, 1}, Row{19, 2}, Row{40, 2}, Row{41, 3}, Row{42, 3}}) {
        SCOPED_TRACE(row.assets);
        const Pdf pdf = report(database(row.assets), DAY, "");
        EXPECT_EQ(pdf.pages().size(), static_cast<std::size_t>(row.pages));
        const auto path = pdf.save(dir / "note.pdf");
        const auto words = test::pdf_words(path, row.pages);
        double note_bottom = 0;
        double footer_top = A4.h;
        for (const auto& w : words) {
            if (w.text == "Generated") {
                footer_top = w.y_min;
            }
            if (w.text == "moved.") {
                note_bottom = w.y_max;
            }
        }
        EXPECT_GT(note_bottom, 0) << "the note is on the last page";
        EXPECT_LT(note_bottom, footer_top);
    }
    // On a page of its own the note starts where rows would, under the continuation header.
    const Pdf moved = report(database(19), DAY, "");
    EXPECT_NE(moved.pages()[1].at(2).find("(Norvane Tidemark)"), std::string::npos);
    EXPECT_EQ(ops_with(moved, "48.00 717.89 Td (Checked from").size(), 1u);
    // The closing rule stays under the last row.
    EXPECT_EQ(ops_with(moved, "48.00 74.89 m 547.28 74.89 l S").size(), 1u);
}

TEST(ReportLayout, HostileDatabaseShapesDrawWithoutFailing) {
    const Json shapes[] = {
        Json::array(),
        {{"assets", "not a list"}, {"state", Json::object()}},
        {{"assets", {1, nullptr, "x", {{"host", 7}}, {{"host", "a.test"}}}}, {"state", "no"}},
        {{"assets", {{{"host", "a.test"}}, {{"host", "b.test"}}, {{"host", "c.test"}}}},
         {"state",
          {{"a.test", "not a record"},
           {"b.test", {{"state", 3}, {"ssl", {{"days", 18446744073709551615u}}}, {"domain", 1}}},
           {"c.test", {{"ssl", {{"days", -5}, {"expires", 20250101}, {"issuer", 9}}}}}}}},
    };
    test::TempDir dir;
    for (const auto& db : shapes) {
        SCOPED_TRACE(db.dump());
        Pdf pdf = report(db, DAY, "");
        const auto path = pdf.save(dir / "hostile.pdf");
        EXPECT_EQ(run("qpdf --check " + shell_arg(path)).first, 0);
    }
    const Pdf last = report(shapes[3], DAY, "");
    EXPECT_EQ(ops_with(last, "(20250101  EXPIRED)").size(), 1u);
    EXPECT_EQ(ops_with(last, "Td (0)").size(), 2u) << "no clear and no attention";
    EXPECT_EQ(ops_with(last, "362.00 715.89 Td (3)").size(), 1u) << "all three not reachable";
}

TEST(ReportLayout, ThousandAssetsMakeAValidFile) {
    test::TempDir dir;
    const Pdf pdf = report(database(1000), DAY, "DESK-7");
    EXPECT_EQ(pdf.pages().size(), 1u + (1000 - 19 + 21) / 22);
    const auto path = pdf.save(dir / "big.pdf");
    const auto [status, out] = run("qpdf --check " + shell_arg(path));
    EXPECT_EQ(status, 0) << out;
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
            DAY);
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
    setenv("COMPUTERNAME", "DESK-9", 1);
    EXPECT_EQ(tidemark::computer_name(), "DESK-9");
    Export ex;
    ex.answer = (dir / "named.pdf").string();
    ex(database(1));
    EXPECT_NE(run("pdftotext " + shell_arg(ex.answer) + " -").second.find("DESK-9"),
              std::string::npos);
    unsetenv("COMPUTERNAME");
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

    export_report(app, Json{{"assets", Json::array()}, {"state", Json::object()}}, DAY);
    EXPECT_EQ(status(),
              std::pair(std::string("Nothing to report on yet."), std::string(kit::theme::AMBER)));
    EXPECT_TRUE(asked.empty());

    export_report(app, database(2), DAY);
    EXPECT_EQ(asked, std::vector<std::string>{"tidemark-2025-03-03.pdf PDF"});
    EXPECT_EQ(status(), std::pair("Saved " + answer, std::string(kit::theme::GOOD)));
    EXPECT_EQ(opened, QUrl::fromLocalFile(QString::fromStdString(answer)).toString());

    opens = false;
    export_report(app, database(2), DAY);
    EXPECT_EQ(status(), std::pair("Saved " + answer + ", but no application could open it.",
                                  std::string(kit::theme::WARN)));

    answer.clear();  // cancelled: the last message stays
    export_report(app, database(2), DAY);
    EXPECT_EQ(status().second, kit::theme::WARN);
}

}  // namespace
