// Many hosts at once: what a paste and an import file are read as, and what adding them does to a
// watch list.

#include "app/core/hostlist.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using kit::Json;
using tidemark::HostLine;

namespace {

std::vector<std::string> texts(const std::vector<HostLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        out.push_back(l.text);
    }
    return out;
}

Json listing(const std::vector<std::string>& hosts) {
    Json db{{"assets", Json::array()}, {"state", Json::object()}};
    for (const auto& h : hosts) {
        db["assets"].push_back(Json{{"host", h}, {"added", "2025-01-01"}});
    }
    return db;
}

}  // namespace

TEST(HostList, PastedTextSplitsAtLinesCommasAndBlanks) {
    const auto pieces =
        tidemark::split_hosts("a.example, b.example\n\n  c.example\td.example,,\r\ne");
    EXPECT_EQ(texts(pieces),
              (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example", "e"}));
    EXPECT_EQ(pieces[2].line, 3u);
    EXPECT_EQ(pieces[4].line, 4u);
    EXPECT_TRUE(tidemark::split_hosts(" \n , ").empty());
    // Words without a dot, colon or slash are one text, not several single-label hosts.
    EXPECT_EQ(texts(tidemark::split_hosts("not a host!!, intranet x.example  https://y")),
              (std::vector<std::string>{"not a host!!", "intranet", "x.example", "https://y"}));
}

TEST(HostList, FilesAreReadAsListsOrCsv) {
    struct Row {
        const char* label;
        std::string content;
        std::vector<std::string> pieces;
        std::vector<std::size_t> lines;
    } rows[] = {
        {"one per line, comments and blanks skipped",
         "\xEF\xBB\xBF# my hosts\r\na.example\r\n\r\n   # indented comment\r\n"
         "https://b.example/path?q=1\r\n  c.example  ",
         {"a.example", "https://b.example/path?q=1", "c.example"},
         {2, 5, 6}},
        {"csv with a named column",
         "# export\nname,Hostname,notes\nweb,a.example,\"x, y\"\n\nmail,\"b.example\",z\n",
         {"a.example", "b.example"},
         {3, 5}},
        {"csv url column wins over a later host column",
         "url,host\nhttps://a.example/,b\n",
         {"https://a.example/"},
         {2}},
        {"csv without a header: the first column, first line included",
         "a.example,one\nb.example,two\n",
         {"a.example", "b.example"},
         {1, 2}},
        {"quoted fields with doubled quotes and line breaks",
         "host,note\n\"a.example\",\"said \"\"hi\"\"\nover two lines\"\nb.example,\n",
         {"a.example", "b.example"},
         {2, 4}},
        {"a short row has an empty host", "id,domain\n1\n2,b.example\n", {"", "b.example"}, {2, 3}},
        {"empty file", "", {}, {}},
        {"comments only", "# nothing\n\n", {}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        const auto pieces = tidemark::read_host_file(r.content);
        EXPECT_EQ(texts(pieces), r.pieces);
        std::vector<std::size_t> lines;
        for (const auto& p : pieces) {
            lines.push_back(p.line);
        }
        EXPECT_EQ(lines, r.lines);
    }
}

TEST(HostList, AddingJudgesEachPieceAgainstTheListAndTheLimit) {
    Json db = listing({"Shop.Example", "b.example"});
    const auto batch = tidemark::add_hosts(
        db,
        tidemark::split_hosts("new.example SHOP.example not_a_host!! new.example "
                              "https://c.example/x 2.example 3.example"),
        "2025-03-03", 5);
    EXPECT_EQ(batch.added, (std::vector<std::string>{"new.example", "c.example", "2.example"}));
    EXPECT_EQ(batch.already, (std::vector<std::string>{"shop.example", "new.example"}));
    ASSERT_EQ(batch.refused.size(), 2u);
    EXPECT_EQ(batch.refused[0].reason, "That does not look like a host name.");
    EXPECT_EQ(batch.refused[0].piece.text, "not_a_host!!");
    EXPECT_EQ(batch.refused[1].piece.text, "3.example");
    EXPECT_EQ(batch.refused[1].reason, tidemark::full_list_message(5));
    ASSERT_EQ(db["assets"].size(), 5u);
    EXPECT_EQ(db["assets"][2], (Json{{"host", "new.example"}, {"added", "2025-03-03"}}));
    EXPECT_EQ(db["assets"][4]["host"], "2.example");

    EXPECT_EQ(tidemark::batch_message(batch),
              "Added 3; 2 already watched; 2 refused: not_a_host!! (That does not look like a "
              "host name.), 3.example (" +
                  tidemark::full_list_message(5) + ")");
}

TEST(HostList, TheMessageNamesAFewRefusalsSafely) {
    tidemark::HostBatch batch;
    batch.added = {"a.example"};
    for (const char* text : {"\x1b]0;title\x07", "", "x", "y"}) {
        tidemark::Refused refused;
        refused.piece = {7, text};
        refused.reason = "why";
        batch.refused.push_back(std::move(refused));
    }
    batch.refused[2].piece.text = std::string(60, 'z');
    EXPECT_EQ(tidemark::batch_message(batch),
              "Added 1; 4 refused: ?]0;title? (why), line 7 (why), " + std::string(40, 'z') +
                  "\u2026 (why), \u2026");
}

TEST(HostList, PastTheLimitEveryLineIsRefusedAndRepeatsAreCounted) {
    std::string content = "host,owner\n";
    for (int i = 0; i < 3000; ++i) {
        content += "h" + std::to_string(i % 1500) + ".example,team\n";
    }
    Json db = listing({});
    const auto batch =
        tidemark::add_hosts(db, tidemark::read_host_file(content), "2025-03-03", 1000);
    EXPECT_EQ(batch.added.size(), 1000u);
    EXPECT_EQ(db["assets"].size(), 1000u);
    EXPECT_EQ(batch.already.size(), 1000u);
    EXPECT_EQ(batch.refused.size(), 1000u) << "the last 500 names, each time they come";
    EXPECT_EQ(batch.refused.back().piece.line, 3001u);
}
