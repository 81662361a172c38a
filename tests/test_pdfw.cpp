// The PDF writer: byte-exact file assembly, operator lines, escaping, layout helpers, and real
// readers (qpdf, pdftotext) accepting what it writes.

#include "kit/pdfw/pdfw.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/base/json.h"
#include "tests/support/env_guard.h"
#include "tests/support/pdf_words.h"
#include "tests/support/program.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

namespace {

using test::run;
using test::shell_arg;

using namespace kit::pdfw;
using namespace std::chrono;

constexpr year_month_day DAY{year{2025}, month{3}, day{3}};

// qpdf --check on the document; returns its output when it complains.
std::string qpdf_complaints(const Pdf& pdf, const test::TempDir& dir) {
    const auto path = pdf.save(dir / "check.pdf");
    const auto [status, out] = run("qpdf --check '" + path.string() + "'");
    return status == 0 ? std::string() : out;
}

std::string pdftotext(const std::filesystem::path& path, const std::string& options = "") {
    const auto [status, out] = run("pdftotext " + options + " '" + path.string() + "' -");
    EXPECT_EQ(status, 0) << out;
    return out;
}

TEST(PdfFile, EmptyDocumentIsTheKnown969Bytes) {
    const std::string expected =
        "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"
        "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
        "2 0 obj\n<< /Type /Pages /Kids [8 0 R] /Count 1 >>\nendobj\n"
        "3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
        ">>\nendobj\n"
        "4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding "
        "/WinAnsiEncoding >>\nendobj\n"
        "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding "
        ">>\nendobj\n"
        "6 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier-Bold /Encoding "
        "/WinAnsiEncoding >>\nendobj\n"
        "7 0 obj\n<< /Length 0 >>\nstream\n\nendstream\nendobj\n"
        "8 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Resources << /Font "
        "<< /F1 3 0 R /F2 4 0 R /F3 5 0 R /F4 6 0 R >> >> /Contents 7 0 R >>\nendobj\n"
        "xref\n0 9\n"
        "0000000000 65535 f \n"
        "0000000015 00000 n \n"
        "0000000064 00000 n \n"
        "0000000121 00000 n \n"
        "0000000218 00000 n \n"
        "0000000320 00000 n \n"
        "0000000415 00000 n \n"
        "0000000515 00000 n \n"
        "0000000564 00000 n \n"
        "trailer\n<< /Size 9 /Root 1 0 R >>\nstartxref\n726\n%%EOF\n";
    const std::string bytes = Pdf().build();
    EXPECT_EQ(bytes.size(), 969u);
    EXPECT_EQ(bytes, expected);
    // The table must point at the objects it names, or a reader rebuilds it (or gives up).
    const std::array<std::size_t, 8> offsets{15, 64, 121, 218, 320, 415, 515, 564};
    for (std::size_t k = 0; k < offsets.size(); ++k) {
        EXPECT_EQ(bytes.substr(offsets[k], 8), std::to_string(k + 1) + " 0 obj\n") << k + 1;
    }
    EXPECT_EQ(bytes.substr(726, 10), "xref\n0 9\n0");
}

TEST(PdfFile, PagesNumberTheirObjectsInOrderAndLengthsCountBytes) {
    Pdf pdf;
    pdf.text(48, 40, "first");
    pdf.add_page().text(48, 40, "second (page)");
    pdf.add_page();
    const std::string bytes = pdf.build();

    EXPECT_NE(bytes.find("2 0 obj\n<< /Type /Pages /Kids [8 0 R 10 0 R 12 0 R] /Count 3 >>"),
              std::string::npos);
    EXPECT_NE(bytes.find("/Contents 7 0 R"), std::string::npos);
    EXPECT_NE(bytes.find("/Contents 9 0 R"), std::string::npos);
    EXPECT_NE(bytes.find("/Contents 11 0 R"), std::string::npos);
    EXPECT_NE(bytes.find("trailer\n<< /Size 13 /Root 1 0 R >>"), std::string::npos);

    // Every stream's /Length is the byte count between "stream\n" and "\nendstream".
    const std::regex stream(R"(<< /Length (\d+) >>\nstream\n)");
    int streams = 0;
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), stream);
         it != std::sregex_iterator(); ++it, ++streams) {
        const auto body = static_cast<std::size_t>(it->position() + it->length());
        const auto end = bytes.find("\nendstream", body);
        EXPECT_EQ(std::to_string(end - body), (*it)[1].str());
    }
    EXPECT_EQ(streams, 3);

    // Each xref entry gives the offset of its object's number.
    const auto xref = bytes.find("xref\n0 13\n");
    ASSERT_NE(xref, std::string::npos);
    for (int k = 1; k <= 12; ++k) {
        const auto entry = bytes.substr(xref + 10 + 20 * static_cast<std::size_t>(k), 20);
        EXPECT_EQ(entry.substr(10), " 00000 n \n");
        const auto offset = std::stoul(entry.substr(0, 10));
        EXPECT_EQ(bytes.substr(offset, std::to_string(k).size() + 6), std::to_string(k) + " 0 obj");
    }
    EXPECT_NE(bytes.find("startxref\n" + std::to_string(xref) + "\n%%EOF\n"), std::string::npos);
}

TEST(PdfFile, InfoLinksAndOutlineComeAfterThePagesAndReadersFindThem) {
    test::TempDir dir;
    Pdf pdf;
    pdf.text(48, 100, "first");
    pdf.bookmark("Needs attention", 90);
    pdf.add_page().text(48, 140, "second");
    pdf.link(48, 130, 60, 12, "https://stra\u00DFe.example:8443/(a) b");
    pdf.link(48, 150, 60, 12, "https://[::1]:443");
    pdf.bookmark("Stra\u00DFe \u4E2D", 124);
    pdf.info({"Tidemark watch report", "Norvane Tidemark", "D:20261221090000+01'00'"});
    const std::string bytes = pdf.build();

    // The pages keep their numbers; links, outline and information follow in that order.
    EXPECT_NE(bytes.find("2 0 obj\n<< /Type /Pages /Kids [8 0 R 10 0 R] /Count 2 >>"),
              std::string::npos);
    EXPECT_NE(bytes.find("/Contents 7 0 R >>"), std::string::npos) << "no /Annots on page 1";
    EXPECT_NE(bytes.find("/Contents 9 0 R /Annots [11 0 R 12 0 R] >>"), std::string::npos);
    EXPECT_NE(bytes.find("11 0 obj\n<< /Type /Annot /Subtype /Link /Rect [48.00 699.89 108.00 "
                         "711.89] /Border [0 0 0] /A << /S /URI /URI "
                         "(https://stra%C3%9Fe.example:8443/\\(a\\)%20b) >> >>"),
              std::string::npos);
    EXPECT_NE(bytes.find("1 0 obj\n<< /Type /Catalog /Pages 2 0 R /Outlines 13 0 R /PageMode "
                         "/UseOutlines >>"),
              std::string::npos);
    EXPECT_NE(bytes.find("16 0 obj\n<< /Title (Tidemark watch report) /Producer (Norvane Tidemark) "
                         "/CreationDate (D:20261221090000+01'00') >>"),
              std::string::npos);
    const std::regex trailer(
        R"(trailer\n<< /Size 17 /Root 1 0 R /Info 16 0 R /ID \[<([0-9A-F]{32})> <\1>\] >>)");
    EXPECT_TRUE(std::regex_search(bytes, trailer)) << bytes.substr(bytes.find("trailer"));

    EXPECT_EQ(qpdf_complaints(pdf, dir), "");
    const auto path = dir / "check.pdf";
    const auto info = run("pdfinfo -isodates " + test::shell_arg(path)).second;
    EXPECT_NE(info.find("Title:           Tidemark watch report"), std::string::npos) << info;
    EXPECT_NE(info.find("Producer:        Norvane Tidemark"), std::string::npos) << info;
    EXPECT_NE(info.find("CreationDate:    2026-12-21T09:00:00+01"), std::string::npos) << info;
    const auto json = kit::Json::parse(run("qpdf --json " + test::shell_arg(path)).second);
    ASSERT_EQ(json["outlines"].size(), 2u);
    EXPECT_EQ(json["outlines"][0]["title"], "Needs attention");
    EXPECT_EQ(json["outlines"][0]["destpageposfrom1"], 1);
    EXPECT_EQ(json["outlines"][1]["title"], "Stra\u00DFe \u4E2D") << "non-ASCII titles as UTF-16";
    EXPECT_EQ(json["outlines"][1]["destpageposfrom1"], 2);
    EXPECT_EQ(json["outlines"][1]["dest"][3], 717.89);
    EXPECT_EQ(json["qpdf"][1]["obj:12 0 R"]["value"]["/A"]["/URI"], "u:https://[::1]:443");

    // The identifier follows the document: the same one gives the same identifier, more text
    // another.
    EXPECT_EQ(pdf.build(), bytes);
    pdf.text(48, 200, "more");
    EXPECT_NE(pdf.build().substr(pdf.build().find("/ID")), bytes.substr(bytes.find("/ID")));
}

TEST(PdfFile, CreationDatesAreLocalTimeWithTheirOffset) {
    // 2026-12-21 09:00:00 UTC.
    const auto t = sys_days{year{2026} / 12 / 21} + hours{9};
    const std::pair<const char*, const char*> zones[] = {
        {"UTC0", "D:20261221090000Z"},
        {"CET-1", "D:20261221100000+01'00'"},
        {"EST5", "D:20261221040000-05'00'"},
        {"IST-5:30", "D:20261221143000+05'30'"},
    };
    for (const auto& [zone, expected] : zones) {
        SCOPED_TRACE(zone);
        const test::EnvGuard tz("TZ", zone);
        tzset();
        EXPECT_EQ(pdf_date(t), expected);
    }
    tzset();  // the zone the test started in, back in force
}

TEST(PdfFile, DrawingGoesToTheLastPageAndBuildChangesNothing) {
    Pdf pdf;
    pdf.text(0, 10, "one");
    pdf.add_page().text(0, 10, "two");
    ASSERT_EQ(pdf.pages().size(), 2u);
    EXPECT_EQ(pdf.pages()[0].size(), 1u);
    EXPECT_EQ(pdf.ops().size(), 1u);
    EXPECT_NE(pdf.ops()[0].find("(two)"), std::string::npos);
    EXPECT_EQ(pdf.build(), pdf.build());
    pdf.text(0, 20, "three");  // still drawable after building
    EXPECT_EQ(pdf.pages()[1].size(), 2u);

    // A caller can go back to an earlier page (to number the pages at the end) and on again.
    pdf.to_page(0).text(0, 30, "back");
    EXPECT_EQ(pdf.pages()[0].size(), 2u);
    EXPECT_NE(pdf.ops()[1].find("(back)"), std::string::npos);
    pdf.add_page().text(0, 10, "four");
    EXPECT_EQ(pdf.current(), 2u);
    EXPECT_EQ(pdf.pages()[2].size(), 1u);
    EXPECT_THROW(pdf.to_page(3), std::out_of_range);
}

TEST(PdfOperators, ExampleLinesAreWrittenExactly) {
    struct Row {
        const char* label;
        void (*draw)(Pdf&);
        const char* op;
    };
    const Row rows[] = {
        {"white bold title", [](Pdf& p) { p.text(48, 40, "Norvane Tidemark", "F2", 17, WHITE); },
         "BT /F2 17 Tf 1.000 1.000 1.000 rg 48.00 801.89 Td (Norvane Tidemark) Tj ET"},
        {"header band", [](Pdf& p) { p.rect(0, 0, 595.28, 84, NAVY); },
         "0.043 0.129 0.243 rg 0.00 757.89 595.28 84.00 re f"},
        {"default line", [](Pdf& p) { p.line(48, 192, 547.28, 192); },
         "0.800 0.830 0.860 RG 0.60 w 48.00 649.89 m 547.28 649.89 l S"},
        {"size in %g form", [](Pdf& p) { p.text(10, 10, "x", "F3", 7.5); },
         "BT /F3 7.5 Tf 0.100 0.120 0.150 rg 10.00 831.89 Td (x) Tj ET"},
        {"right aligned", [](Pdf& p) { p.text(547.28, 100, "abc", "F3", 7.5, GREY, Align::right); },
         "BT /F3 7.5 Tf 0.420 0.450 0.500 rg 533.78 741.89 Td (abc) Tj ET"},
        {"centred", [](Pdf& p) { p.text(100, 0, "abcd", "F1", 10, BLACK, Align::center); },
         "BT /F1 10 Tf 0.100 0.120 0.150 rg 90.00 841.89 Td (abcd) Tj ET"},
        {"rounded to nearest",
         [](Pdf& p) {
             p.rect(1.005, 0.5, 2.675, 1.125, {0.0005, 1, 0});
         },
         "0.001 1.000 0.000 rg 1.00 840.26 2.67 1.12 re f"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Pdf pdf;
        row.draw(pdf);
        ASSERT_EQ(pdf.ops().size(), 1u);
        EXPECT_EQ(pdf.ops()[0], row.op);
    }
}

TEST(PdfOperators, NumbersAreWrittenAsPrintfWritesThem) {
    // Positions, sizes and colours over a wide sweep, ties and near-ties included, against the C
    // library's own %.2f, %.3f and %g.
    std::vector<double> values;
    for (int i = -2000; i <= 200000; i += 13) {
        values.push_back(i / 8.0);
        values.push_back(i / 100.0);
        values.push_back(i / 1000.0 + 0.0005);
        values.push_back(i * 0.005);
    }
    std::uint64_t state = 42;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        values.push_back(static_cast<double>(state >> 11) / static_cast<double>(1ull << 53) * 2e5 -
                         1e4);
    }
    values.insert(values.end(), {-0.0, -0.001, 0.005, 0.015, 1.005, 2.675, 1.125, 1e8 + 0.125,
                                 4e9 + 0.5, 1e15 + 0.25});
    char expected[64];
    for (const double v : values) {
        Pdf pdf;
        pdf.rect(v, 0, 1, 1, {v / 1000, 0, 0});
        std::snprintf(expected, sizeof expected, "%.3f 0.000 0.000 rg %.2f ", v / 1000, v);
        ASSERT_EQ(pdf.ops()[0].rfind(expected, 0), 0u) << v << ": " << pdf.ops()[0];
    }
    for (const double size :
         {7.5, 9.0, 8.25, 16.0, 0.25, 9999.75, 10000.0, 123.456, 0.0001, 999999.0, 7.3, 1.0 / 3}) {
        Pdf pdf;
        pdf.text(0, 0, "x", "F1", size);
        std::snprintf(expected, sizeof expected, "BT /F1 %g Tf ", size);
        EXPECT_EQ(pdf.ops()[0].rfind(expected, 0), 0u) << size << ": " << pdf.ops()[0];
    }
}

TEST(PdfOperators, NumbersIgnoreACommaLocale) {
    test::TempDir dir;
    const auto made = run("localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "'");
    if (made.first != 0) {
        GTEST_SKIP() << "cannot build a German locale here: " << made.second;
    }
    const test::EnvGuard locpath("LOCPATH", dir.path().c_str());
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");  // the locale really writes decimal commas

    Pdf pdf;
    pdf.text(48.5, 40.25, "x", "F1", 9.5, AMBER).line(1.5, 2.5, 3.5, 4.5, FAINT, 0.6);
    const std::string bytes = pdf.build();
    std::setlocale(LC_ALL, previous.c_str());

    EXPECT_EQ(pdf.ops()[0], "BT /F1 9.5 Tf 0.980 0.750 0.180 rg 48.50 801.64 Td (x) Tj ET");
    EXPECT_EQ(pdf.ops()[1], "0.800 0.830 0.860 RG 0.60 w 1.50 839.39 m 3.50 837.39 l S");
    EXPECT_NE(bytes.find("/MediaBox [0 0 595.28 841.89]"), std::string::npos);
}

TEST(PdfOperators, ValuesAReaderWouldRejectAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* label;
        void (*draw)(Pdf&);
        const char* named;  // the refused value, as the message shows it
    };
    const Row rows[] = {
        {"unknown font tag", [](Pdf& p) { p.text(0, 0, "x", "F5"); }, "F5"},
        {"size written with an exponent", [](Pdf& p) { p.text(0, 0, "x", "F1", 1e6); }, "1e+06"},
        {"tiny size", [](Pdf& p) { p.text(0, 0, "x", "F1", 0.00001); }, "1e-05"},
        {"size not a number", [](Pdf& p) { p.text(0, 0, "x", "F1", std::nan("")); }, "nan"},
        {"position not a number", [](Pdf& p) { p.text(std::nan(""), 0, "x"); }, "nan"},
        {"infinite rectangle", [](Pdf& p) { p.rect(0, 0, HUGE_VAL, 1); }, "inf"},
        {"infinite line end", [](Pdf& p) { p.line(0, 0, 1, -HUGE_VAL); }, "inf"},
        {"colour not a number",
         [](Pdf& p) {
             p.rect(0, 0, 1, 1, {std::nan(""), 0, 0});
         },
         "nan"},
        {"paragraph font", [](Pdf& p) { p.paragraph(0, 0, 100, "a b", "Helvetica"); }, "Helvetica"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Pdf pdf;
        try {
            row.draw(pdf);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(row.named), std::string::npos) << e.what();
        }
        EXPECT_TRUE(pdf.ops().empty()) << "nothing half-drawn";
    }
    EXPECT_THROW(Pdf({nan, 100}), std::invalid_argument);
    EXPECT_THROW(Pdf({100, inf}), std::invalid_argument);
    EXPECT_THROW(Pdf({0, 100}), std::invalid_argument);
    // The edges of %g's plain form are still accepted.
    EXPECT_NO_THROW(Pdf().text(0, 0, "x", "F1", 999999).text(0, 0, "x", "F1", 0.0001));
}

TEST(PdfText, EscapingKeepsEveryStringALiteralOfPlainAscii) {
    struct Row {
        const char* label;
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"parentheses and backslash", "a(b)c\\d", "a\\(b\\)c\\\\d"},
        {"unbalanced", "(((", "\\(\\(\\("},
        {"escaped-looking", "\\\\(", "\\\\\\\\\\("},
        {"euro and middle dot", "\u20AC5 \u00B7 x", "\\2005 \\267 x"},
        {"all sixteen WinAnsi",
         "\u20AC\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u00B7\u00E9\u00E8\u00E0\u00FC\u00F6"
         "\u00D7\u00B0",
         "\\200\\221\\222\\223\\224\\225\\226\\227\\267\\351\\350\\340\\374\\366\\327\\260"},
        {"tab", "a\tb", "a    b"},
        {"controls", std::string("a\nb\rc\x7F") + std::string(1, '\0') + "d", "a?b?c??d"},
        {"Latin-1 letters", "stra\u00DFe \u00E4\u00F1\u00C5\u00FF",
         "stra\\337e \\344\\361\\305\\377"},
        {"Windows-1252 extras",
         "\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152\u017D\u02DC"
         "\u2122\u0161\u203A\u0153\u017E\u0178",
         "\\202\\203\\204\\205\\206\\207\\210\\211\\212\\213\\214\\216\\230\\231\\232\\233"
         "\\234\\236\\237"},
        {"no-break space and soft hyphen", "a\u00A0b\u00ADc", "a\\240b\\255c"},
        {"C1 controls and the codes 1252 leaves empty", "\u0080\u0081\u009F\u008D", "????"},
        {"outside WinAnsi", "\u0101\u0142\u20BD", "???"},
        {"one ? per code point", "\u4E2D\u6587 \U0001F600", "?? ?"},
        {"combining mark and BOM", "e\u0301\uFEFF", "e??"},
        {"broken UTF-8", "a\xFF\xC3(", "a??\\("},
        {"overlong slash", "\xC0\xAF", "??"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(_esc(row.in), row.out);
    }
}

TEST(PdfText, WidthsCountCharactersBeforeEscaping) {
    EXPECT_DOUBLE_EQ(width_of("abc"), 15);
    EXPECT_DOUBLE_EQ(width_of("abc", "F1", 10), 15);
    EXPECT_DOUBLE_EQ(width_of("abc", "F3", 7.5), 13.5);
    EXPECT_DOUBLE_EQ(width_of("abc", "F2", 10), 16.2);
    EXPECT_DOUBLE_EQ(width_of("abc", "F9", 10), 15);  // unknown tags count 0.5
    EXPECT_DOUBLE_EQ(width_of("((\\", "F1", 10), 15);
    EXPECT_DOUBLE_EQ(width_of("\u20AC\t\u00E4", "F1", 10), 15);
    EXPECT_DOUBLE_EQ(width_of("\U0001F600", "F1", 10), 5);
    EXPECT_DOUBLE_EQ(width_of(""), 0);
}

// Every character the writer can draw, in UTF-8, one string per character; not the blanks (the
// no-break space draws as one), which a reader does not count as words.
std::vector<std::string> drawable_characters() {
    std::vector<std::string> chars;
    for (char c = '!'; c <= '~'; ++c) {
        chars.emplace_back(1, c);
    }
    for (const auto& e : WINANSI) {
        if (e.ch == U'\u00A0') {
            continue;
        }
        std::string utf8;
        const auto cp = static_cast<std::uint32_t>(e.ch);
        if (cp < 0x800) {
            utf8 += static_cast<char>(0xC0 | (cp >> 6));
        } else {
            utf8 += static_cast<char>(0xE0 | (cp >> 12));
            utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        chars.push_back(utf8);
    }
    return chars;
}

TEST(PdfText, EveryWinAnsiCharacterReadsBackAsDrawnAndMeasuresAsAReaderDrawsIt) {
    // Each character five times as a word of its own: the reader must decode the word the writer
    // was given, and its box must be as wide as the writer says, in each of the four fonts.
    test::TempDir dir;
    const auto chars = drawable_characters();
    Pdf pdf;
    for (std::size_t f = 0; f < FONTS.size(); ++f) {
        if (f > 0) {
            pdf.add_page();
        }
        for (std::size_t k = 0; k < chars.size(); ++k) {
            std::string word;
            for (int n = 0; n < 5; ++n) {
                word += chars[k];
            }
            pdf.text(40 + 110.0 * static_cast<double>(k % 5),
                     40 + 13.0 * static_cast<double>(k / 5), word, FONTS[f].tag, 10);
        }
    }
    const auto path = pdf.save(dir / "widths.pdf");
    for (std::size_t f = 0; f < FONTS.size(); ++f) {
        SCOPED_TRACE(FONTS[f].name);
        const auto words = test::pdf_words(path, static_cast<int>(f) + 1);
        ASSERT_EQ(words.size(), chars.size());
        std::vector<std::string> drawn;
        std::vector<std::string> read;
        for (const auto& c : chars) {
            // WinAnsiEncoding draws the soft hyphen as a hyphen, and a reader reads it so.
            const std::string as_read = c == "\u00AD" ? "-" : c;
            drawn.push_back(as_read + as_read + as_read + as_read + as_read);
        }
        for (const auto& w : words) {
            read.push_back(w.text);
        }
        std::sort(drawn.begin(), drawn.end());
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, drawn);
        for (const auto& w : words) {
            SCOPED_TRACE(w.text);
            // Within 0.2: poppler's box for Courier's plus-minus is 0.03 a glyph wide of its 600.
            EXPECT_NEAR(w.x_max - w.x_min, advance_width(w.text, FONTS[f].tag, 10), 0.2);
        }
    }
    // What is drawn as "?" or as blanks measures as drawn; Courier's estimate is exact.
    EXPECT_DOUBLE_EQ(advance_width("\u0101\u4E2D", "F1", 10), 2 * advance_width("?", "F1", 10));
    EXPECT_DOUBLE_EQ(advance_width("a\tb", "F2", 10), advance_width("a    b", "F2", 10));
    EXPECT_DOUBLE_EQ(advance_width("any text", "F3", 7.5), width_of("any text", "F3", 7.5));
    EXPECT_DOUBLE_EQ(advance_width(""), 0);
    EXPECT_THROW(advance_width("x", "F9"), std::invalid_argument);
}

TEST(PdfText, FitCutsTextToItsWidthWithDots) {
    struct Row {
        const char* label;
        std::string in;
        double width;  // in Courier 10, six points a character
        std::string out;
    };
    const Row rows[] = {
        {"fits", "abcdef", 36, "abcdef"},
        {"one point short", "abcdef", 35.9, "ab..."},
        {"room for dots and one", "abcdef", 24, "a..."},
        {"only the dots", "abcdef", 18, "..."},
        {"not even the dots", "abcdef", 17.9, ""},
        {"blanks before the dots go", "ab   cdefgh", 42, "ab..."},
        {"characters, not bytes", "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", 36,
         "\u00E9\u00E9\u00E9..."},
        {"empty", "", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string cut = fit(row.in, row.width, "F3", 10);
        EXPECT_EQ(cut, row.out);
        EXPECT_LE(advance_width(cut, "F3", 10), row.width);
    }
    // In Helvetica the cut follows the real glyphs: wide letters leave room for fewer.
    const std::string wide = fit(std::string(40, 'W'), 100, "F1", 9);
    const std::string narrow = fit(std::string(80, 'i'), 100, "F1", 9);
    EXPECT_LE(advance_width(wide, "F1", 9), 100);
    EXPECT_LT(wide.size(), narrow.size());
    EXPECT_EQ(narrow.substr(narrow.size() - 3), "...");
}

TEST(PdfText, ParagraphsWrapAtWordsAndReturnTheNextBaseline) {
    Pdf pdf;
    // 10 characters of F1 10 are 50 points: "aaaa bbbb" (45) fits, adding " cc" (60) does not.
    const double next = pdf.paragraph(10, 100, 50, "  aaaa bbbb\tcc\n\ndddddddddddddd  ", "F1", 10);
    ASSERT_EQ(pdf.ops().size(), 3u);
    EXPECT_NE(pdf.ops()[0].find("10.00 741.89 Td (aaaa bbbb)"), std::string::npos);
    EXPECT_NE(pdf.ops()[1].find("10.00 727.89 Td (cc)"), std::string::npos) << pdf.ops()[1];
    // A word wider than the line stands alone and overruns it.
    EXPECT_NE(pdf.ops()[2].find("(dddddddddddddd)"), std::string::npos);
    EXPECT_DOUBLE_EQ(next, 100 + 3 * 14);
    EXPECT_EQ(wrap("  aaaa bbbb\tcc\n\ndddddddddddddd  ", 50, "F1", 10),
              (std::vector<std::string>{"aaaa bbbb", "cc", "dddddddddddddd"}));

    EXPECT_DOUBLE_EQ(pdf.paragraph(0, 77, 100, " \t\n "), 77);
    EXPECT_DOUBLE_EQ(pdf.paragraph(0, 77, 100, ""), 77);
    EXPECT_EQ(pdf.ops().size(), 3u);

    Pdf one;
    EXPECT_DOUBLE_EQ(one.paragraph(0, 50, 10, "unbreakableword", "F1", 9, BLACK, 12), 62);
    EXPECT_EQ(one.ops().size(), 1u);
    EXPECT_DOUBLE_EQ(one.paragraph(0, 50, 10, "w", "F1", 9, BLACK, 0), 50 + 1.4 * 9);
    EXPECT_DOUBLE_EQ(one.paragraph(0, 50, 10, "w", "F1", 8.5), 50 + 11.9);
}

TEST(PdfFurnishings, HeaderDrawsBandRuleTitleSubtitleAndOptionalRightTexts) {
    for (const PageSize size : {A4, PageSize{300, 200}}) {
        Pdf pdf(size);
        EXPECT_EQ(pdf.header("Tidemark", "Everything under watch"), 124);
        ASSERT_EQ(pdf.ops().size(), 4u);
    }
    Pdf pdf;
    pdf.header("Tidemark", "Everything under watch", "March 2025", "DESK-7");
    ASSERT_EQ(pdf.ops().size(), 6u);
    EXPECT_EQ(pdf.ops()[0], "0.043 0.129 0.243 rg 0.00 757.89 595.28 84.00 re f");
    EXPECT_EQ(pdf.ops()[1], "0.980 0.750 0.180 rg 0.00 754.89 595.28 3.00 re f");
    EXPECT_EQ(pdf.ops()[2],
              "BT /F2 17 Tf 1.000 1.000 1.000 rg 48.00 801.89 Td (Norvane Tidemark) Tj ET");
    EXPECT_EQ(pdf.ops()[3],
              "BT /F1 9.5 Tf 0.650 0.750 0.850 rg 48.00 781.89 Td (Everything under watch) Tj ET");
    // "March 2025" is 10 characters of F2 11: 59.4 points left of w - 48.
    EXPECT_EQ(pdf.ops()[4],
              "BT /F2 11 Tf 0.980 0.750 0.180 rg 487.88 801.89 Td (March 2025) Tj ET");
    EXPECT_EQ(pdf.ops()[5], "BT /F3 8 Tf 0.650 0.750 0.850 rg 518.48 781.89 Td (DESK-7) Tj ET");
}

TEST(PdfFurnishings, FooterFallsBackToTheDefaultNote) {
    Pdf pdf;
    pdf.footer("", DAY);
    ASSERT_EQ(pdf.ops().size(), 2u);
    EXPECT_NE(pdf.ops()[0].find("48.00 40.00 Td (" + _esc(default_footer_note()) + ")"),
              std::string::npos);
    EXPECT_NE(pdf.ops()[0].find("(Norvane  \\267  "), std::string::npos) << pdf.ops()[0];
    EXPECT_EQ(default_footer_note().find("://"), std::string::npos);
    // "Generated 2025-03-03" is 20 characters of F3 7.5: 90 points left of w - 48.
    EXPECT_EQ(pdf.ops()[1],
              "BT /F3 7.5 Tf 0.420 0.450 0.500 rg 457.28 40.00 Td (Generated 2025-03-03) Tj ET");

    Pdf own;
    own.footer("my note", DAY);
    EXPECT_NE(own.ops()[0].find("(my note)"), std::string::npos);
}

TEST(PdfFurnishings, StatStripAdvancesByCaptionWidth) {
    Pdf pdf;
    const double next = pdf.stat_strip(124, {{7, "fifteen chars..", BLACK},
                                             {-3, std::string(20, 'c'), RED},
                                             {123456789012, "x", GREEN},
                                             {0, "last", GREY}});
    EXPECT_DOUBLE_EQ(next, 186);
    ASSERT_EQ(pdf.ops().size(), 9u);
    EXPECT_EQ(pdf.ops()[0], "0.960 0.970 0.980 rg 48.00 687.89 499.28 46.00 re f");
    EXPECT_NE(pdf.ops()[1].find("BT /F2 16 Tf 0.100 0.120 0.150 rg 62.00 715.89 Td (7) Tj"),
              std::string::npos);
    EXPECT_NE(pdf.ops()[2].find("BT /F1 8 Tf 0.420 0.450 0.500 rg 62.00 699.89 Td (fifteen"),
              std::string::npos);
    EXPECT_NE(pdf.ops()[3].find("162.00 715.89 Td (-3)"), std::string::npos);
    EXPECT_NE(pdf.ops()[5].find("282.00 715.89 Td (123456789012)"), std::string::npos);
    EXPECT_NE(pdf.ops()[7].find("382.00 715.89 Td (0)"), std::string::npos);
}

TEST(PdfReaders, QpdfAndPdftotextAcceptHostileTextAndManyPages) {
    test::TempDir dir;
    const std::string hostile =
        "a(b)c \\ ((( \\\\( \u20AC \u00B7 \u00E9 \u2014 \u00E4 \u4E2D tab\there";
    Pdf pdf;
    pdf.header("Tidemark", "Everything (under) watch", "March 2025", "DESK\\7");
    pdf.text(48, 150, hostile, "F1");
    pdf.text(48, 170, "courier bold", "F4", 10, RED);
    pdf.paragraph(48, 200, 200, std::string(300, 'w') + " after a very long word");
    for (int page = 0; page < 60; ++page) {
        pdf.add_page();
        for (int row = 0; row < 40; ++row) {
            pdf.text(48, 100 + row * 15,
                     "page " + std::to_string(page) + " row " + std::to_string(row));
        }
    }
    pdf.footer("", DAY);
    EXPECT_EQ(qpdf_complaints(pdf, dir), "");

    const std::string text = pdftotext(dir / "check.pdf", "-raw -f 1 -l 1");
    // Readers may merge the tab's four blanks; every other character must come back as written.
    EXPECT_NE(text.find("a(b)c \\ ((( \\\\( \u20AC \u00B7 \u00E9 \u2014 \u00E4 ? tab"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("tab +here"))) << text;
    EXPECT_NE(text.find("Everything (under) watch"), std::string::npos);
    EXPECT_NE(text.find("DESK\\7"), std::string::npos);
    EXPECT_NE(pdftotext(dir / "check.pdf", "-f 61 -l 61").find("page 59 row 39"),
              std::string::npos);
    const auto [status, info] = run("qpdf --show-npages '" + (dir / "check.pdf").string() + "'");
    EXPECT_EQ(info, "61\n");
}

TEST(PdfSave, WritesTheBuiltBytesAndReportsFailuresByPath) {
    test::TempDir dir;
    Pdf pdf;
    pdf.text(48, 40, "saved");
    dir.write("report.pdf", std::string(5000, 'x'));  // an older, longer file is replaced whole
    EXPECT_EQ(pdf.save(dir / "report.pdf"), dir / "report.pdf");
    EXPECT_EQ(test::read_file(dir / "report.pdf"), pdf.build());

    dir.write("plain-file", "x");
    for (const auto& bad : {dir / "missing" / "r.pdf", dir / "plain-file" / "r.pdf", dir.path()}) {
        SCOPED_TRACE(bad.string());
        try {
            pdf.save(bad);
            ADD_FAILURE() << "saved";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(bad.string()), std::string::npos) << what;
            EXPECT_GT(what.size(), bad.string().size() + 15) << "the reason is given: " << what;
        }
    }
}

// A file-size limit in a child of the test stands in for a full disk: the write runs out of room
// after 4 KiB (SIGXFSZ ignored, so the writer sees EFBIG, as it would see ENOSPC).
TEST(PdfSave, AWriteThatRunsOutOfRoomIsAFailureNotASuccess) {
    test::TempDir dir;
    Pdf pdf;
    for (int page = 0; page < 4; ++page) {
        pdf.add_page();
        for (int row = 0; row < 40; ++row) {
            pdf.text(48, 100 + row * 15, "row " + std::to_string(row) + " of a page that fills");
        }
    }
    ASSERT_GT(pdf.build().size(), 4096U);
    const int status = test::in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        try {
            pdf.save(dir / "report.pdf");
        } catch (const std::runtime_error&) {
            _exit(7);
        }
    });
    EXPECT_EQ(status, 7 << 8) << "the save did not fail";
}

}  // namespace
