// Many hosts at once: what a paste and an import file are read as, and what adding them does to a
// watch list.

#include "app/core/hostlist.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/record.h"
#include "app/core/watch.h"
#include "tests/support/profile.h"
#include "tests/support/records.h"

using kit::Json;
using tidemark::HostLine;

namespace {

// Keeps only the text of each piece, in order, so a test can compare it with a plain list of
// strings; line numbers are compared separately where they matter.
std::vector<std::string> texts(const std::vector<HostLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        out.push_back(l.text);
    }
    return out;
}

// Builds a list in the stored shape: the entries under "assets" in the order given, and an empty
// "state", meaning nothing has been checked yet. Hosts go in exactly as written, with no check for
// duplicates, which is what lets a test set up a list holding several spellings of one endpoint.
Json listing(const std::vector<std::string>& hosts) {
    Json db{{"assets", Json::array()}, {"state", Json::object()}};
    for (const auto& h : hosts) {
        db["assets"].push_back(Json{{"host", h}, {"added", "2025-01-01"}});
    }
    return db;
}

// One endpoint in each of the spellings a user may type or a hand edit may leave; the first of
// each is the one a list holds.
const std::string NFC = "b\u00fccher.test";
// Reads the same as NFC but differs in bytes: a plain u followed by a combining diaeresis, where
// NFC has the single code point. A byte comparison would take them for two hosts.
const std::string NFD = "bu\u0308cher.test";
const std::vector<std::vector<std::string>> ENDPOINTS = {
    {"host.test", "host.test:443", "HOST.TEST.", "Host.Test.:443", "https://host.test/path"},
    {"smtp://mail.test:25", "smtp://mail.test", "SMTP://Mail.Test.:25"},
    {"[::1]:443", "[::1]", "https://[::1]:443/"},
    {NFC, NFD, "xn--bcher-kva.test", "XN--BCHER-KVA.TEST.:443", "\uff42\u00fccher.test",
     "B\u00dcCHER.test"},
    {"127.0.0.1", "127.0.0.1:443"},
};

// `text` as UTF-16 with its byte-order mark, as Windows PowerShell 5 writes it.
std::string utf16(std::u16string_view text, bool big_endian) {
    // The mark is U+FEFF written in the chosen byte order, so its two bytes tell a reader which
    // order the rest is in.
    std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    // The loop goes by code unit, not by character. A character beyond the first plane is already
    // two units here, and both are written in turn, so surrogate pairs come out right.
    for (const char16_t u : text) {
        const auto hi = static_cast<char>(u >> 8);
        const auto lo = static_cast<char>(u & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    }
    return out;
}

}  // namespace

TEST(HostKey, EverySpellingOfAnEndpointIsOneKeyAndOtherPortsAreNot) {
    std::vector<std::string> keys;
    for (const auto& spellings : ENDPOINTS) {
        const std::string key = tidemark::host_key(spellings.front());
        for (const auto& s : spellings) {
            SCOPED_TRACE(s);
            EXPECT_EQ(tidemark::host_key(s), key);
        }
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"host.test", "smtp://mail.test", "[::1]",
                                              "xn--bcher-kva.test", "127.0.0.1"}));
    // A port other than the usual one is another endpoint, as is another upgrade's usual port.
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"host.test", "host.test:8443"},
             {"smtp://mail.test", "smtp://mail.test:587"},
             {"smtp://mail.test", "mail.test:25"},
             {"smtp://mail.test", "mail.test"},
             {"[::1]", "[::1]:8443"},
             {"host.test", "host.test.."},
         }) {
        // The last pair marks the limit of trimming: one dot at the end is the same name, as
        // HOST.TEST. shows above, but two dots are not.
        SCOPED_TRACE(a + " / " + b);
        EXPECT_NE(tidemark::host_key(a), tidemark::host_key(b));
    }
}

TEST(HostList, ASecondSpellingIsRefusedAsAlreadyWatched) {
    std::vector<std::string> listed;
    std::string pieces;
    for (const auto& spellings : ENDPOINTS) {
        listed.push_back(spellings.front());
        // Starts at 1 to leave out the spelling already in the list, so each piece pasted is some
        // other way of writing a watched endpoint.
        for (std::size_t i = 1; i < spellings.size(); ++i) {
            pieces += spellings[i] + "\n";
        }
    }
    Json db = listing(listed);
    const Json before = db;
    const auto batch = tidemark::add_hosts(db, tidemark::read_host_file(pieces), "2025-03-03", 50);
    EXPECT_TRUE(batch.added.empty());
    // The same text again, in another case or behind a URL, is the host already watched.
    EXPECT_EQ(batch.already, (std::vector<std::string>{"host.test", "[::1]:443", NFC}));
    for (const auto& r : batch.refused) {
        SCOPED_TRACE(r.piece.text);
        // rfind with position 0 is a test for a prefix. The prefix is 19 characters long, which is
        // where the substr below picks up the watched spelling; change the wording and that number
        // must change too.
        EXPECT_EQ(r.reason.rfind("already watched as ", 0), 0u);
        EXPECT_EQ(tidemark::host_key(r.reason.substr(19)), tidemark::host_key(r.piece.text));
    }
    // No piece may vanish: the groups leave 4 + 2 + 2 + 5 + 1 = 14 pieces, of which 3 count as
    // already watched and 11 are refused.
    EXPECT_EQ(batch.already.size() + batch.refused.size(), tidemark::read_host_file(pieces).size());
    // Compares the whole list, so a batch that adds nothing must also leave the existing entries
    // and the state untouched.
    EXPECT_EQ(db, before);

    // Within one batch too: the first spelling is added, a later one refused in its words.
    const auto fresh = tidemark::add_hosts(
        db, tidemark::split_hosts("new.test NEW.test.:443 new.test"), "2025-03-03", 50);
    EXPECT_EQ(fresh.added, (std::vector<std::string>{"new.test"}));
    EXPECT_EQ(fresh.already, (std::vector<std::string>{"new.test"}));
    ASSERT_EQ(fresh.refused.size(), 1u);
    EXPECT_EQ(fresh.refused[0].reason, "already watched as new.test");
    EXPECT_EQ(tidemark::batch_message(fresh),
              "Added 1; 1 already watched; 1 refused: NEW.test.:443 (already watched as new.test)");
}

// A hand-edited list that holds several spellings: the first is watched, the later ones are named
// as the same, checked never, and read as one host with the first one's record.
TEST(HostList, AListHoldingTwoSpellingsIsCheckedAndReadOncePerEndpoint) {
    test::Profile profile;
    std::vector<std::string> all;
    for (const auto& spellings : ENDPOINTS) {
        all.insert(all.end(), spellings.begin(), spellings.end());
    }
    profile.write(listing(all));

    const auto same = tidemark::later_spellings(profile.read());
    // 19 spellings of 5 endpoints leave 14 later ones. They are reported in list order, which the
    // checks on the first and last element rely on.
    ASSERT_EQ(same.size(), all.size() - ENDPOINTS.size());
    EXPECT_EQ(same[0].host, "host.test:443");
    EXPECT_EQ(same[0].same_as, "host.test");
    EXPECT_EQ(same.back().host, ENDPOINTS.back().back());
    EXPECT_EQ(same.back().same_as, "127.0.0.1");

    std::mutex lock;
    std::vector<std::string> calls;
    // Stands in for the network check: it notes which host was asked for and gives the same good
    // answer for each. The lock is there because a pass may call it from a worker thread.
    const tidemark::CheckFn check = [&](std::string_view host, bool,
                                        const kit::expiry::CheckOptions&) {
        {
            std::lock_guard guard(lock);
            calls.emplace_back(host);
        }
        Json r = Json::object();
        r["ok"] = true;
        r["host"] = std::string(host);
        r["internal"] = false;
        r["checked"] = "2025-03-03 09:00:00";
        r["ssl"] = test::cert({.expires = "2030-01-01T00:00:00+00:00", .days = 200});
        r["domain"] = test::registration({.expires = "2030-01-01T00:00:00+00:00", .days = 300});
        r["state"] = "ok";
        return r;
    };
    tidemark::PassOptions options;
    // With one job the calls come in list order, so they can be compared with the first spellings
    // directly; with more, the order could vary.
    options.jobs = 1;
    const auto pass = tidemark::run_pass(false, {}, check, options);
    std::vector<std::string> firsts;
    for (const auto& spellings : ENDPOINTS) {
        firsts.push_back(spellings.front());
    }
    EXPECT_EQ(calls, firsts);
    EXPECT_EQ(pass.db["assets"].size(), all.size()) << "the list itself is left as it was";
    // One record per endpoint, 5 in all, although the list still has 19 entries.
    EXPECT_EQ(pass.db["state"].size(), ENDPOINTS.size());

    const auto readings = tidemark::read_all(pass.db);
    std::vector<std::string> read;
    for (const auto& r : readings) {
        read.push_back(r.host);
        EXPECT_EQ(r.checked, "2025-03-03 09:00:00") << r.host;
    }
    EXPECT_EQ(read, firsts);

    // A record kept under another spelling than the entry's (a hand edit of the case) is found.
    Json renamed = listing({"Example.Test"});
    // The entry is Example.Test but the record sits under example.test, so a lookup by the entry's
    // exact text would miss it.
    renamed["state"]["example.test"] = pass.db["state"]["host.test"];
    ASSERT_EQ(tidemark::read_all(renamed).size(), 1u);
    EXPECT_EQ(tidemark::read_all(renamed)[0].checked, "2025-03-03 09:00:00");
}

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
        // A std::string rather than a char pointer, because UTF-16 text holds zero bytes that
        // would otherwise end it early.
        std::string content;
        std::vector<std::string> pieces;
        // Runs parallel to pieces: the line on which each one starts, counted from 1.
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
        // A spreadsheet saved as CSV with one column has no comma to tell its header by.
        {"the header of one column", "# export\n  Host \r\na.example\n", {"a.example"}, {3}},
        {"each header word in any case",
         "HOSTNAME\nhost\nDomain\nurl\n",
         {"host", "Domain", "url"},
         {2, 3, 4}},
        {"only the first line kept is a header",
         "a.example\nhost\n",
         {"a.example", "host"},
         {1, 2}},
        {"a word that is not exactly a column name",
         "hosts\nhost name\n",
         {"hosts", "host name"},
         {1, 2}},
        {"a header alone", "URL\r\n", {}, {}},
        {"UTF-16 LE, a header and CR LF",
         utf16(u"Host\r\na.example\r\nb\u00fccher.test\r\n", false),
         {"a.example", "b\u00fccher.test"},
         {2, 3}},
        {"UTF-16 BE csv, a character beyond the first plane in a field",
         utf16(u"domain,note\nb.example,\U0001F512 locked\n", true),
         {"b.example"},
         {2}},
        {"UTF-16 LE, a comment first", utf16(u"# \u65E5\nc.example", false), {"c.example"}, {2}},
        {"a byte-order mark alone", "\xFF\xFE", {}, {}},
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

// The list starts with 2 of 5 places taken. new.example, c.example and 2.example fill it in the
// order pasted, so 3.example is refused as one too many. The repeat of new.example counts as
// already watched because it was added earlier in the same batch.
TEST(HostList, AddingJudgesEachPieceAgainstTheListAndTheLimit) {
    Json db = listing({"Shop.Example", "b.example"});
    const auto batch = tidemark::add_hosts(
        db,
        tidemark::split_hosts("new.example SHOP.example not_a_host!! new.example "
                              "https://c.example/x 2.example 3.example"),
        "2025-03-03", 5);
    EXPECT_EQ(batch.added, (std::vector<std::string>{"new.example", "c.example", "2.example"}));
    // A match is reported in the pasted text's lower-case form, shop.example, not as the list
    // spells it.
    EXPECT_EQ(batch.already, (std::vector<std::string>{"shop.example", "new.example"}));
    ASSERT_EQ(batch.refused.size(), 2u);
    EXPECT_EQ(batch.refused[0].reason, "That does not look like a host name.");
    EXPECT_EQ(batch.refused[0].piece.text, "not_a_host!!");
    EXPECT_EQ(batch.refused[1].piece.text, "3.example");
    EXPECT_EQ(batch.refused[1].reason, tidemark::full_list_message(5));
    ASSERT_EQ(db["assets"].size(), 5u);
    // New entries go after the existing ones and carry the date passed in; the URL's scheme and
    // path are not kept.
    EXPECT_EQ(db["assets"][2], (Json{{"host", "new.example"}, {"added", "2025-03-03"}}));
    EXPECT_EQ(db["assets"][4]["host"], "2.example");

    EXPECT_EQ(tidemark::batch_message(batch),
              "Added 3; 2 already watched; 2 refused: not_a_host!! (That does not look like a "
              "host name.), 3.example (" +
                  tidemark::full_list_message(5) + ")");
}

// The message must stay short and printable whatever was pasted. Control characters become
// question marks, an empty text is named by its line number, and a text of 60 characters is cut to
// 40 with an ellipsis. Three refusals are spelled out and the fourth is folded into a final
// ellipsis, while the count still says 4. With nothing already watched, that part is left out.
TEST(HostList, TheMessageNamesAFewRefusalsSafely) {
    tidemark::HostBatch batch;
    batch.added = {"a.example"};
    for (const char* text : {"\x1b]0;title\x07", "", "x", "y"}) {
        tidemark::Refused refused;
        refused.piece = {7, text};
        refused.reason = "why";
        batch.refused.push_back(std::move(refused));
    }
    // Replaces "x", the third refusal and so the last one the message spells out, to show the cut
    // in length.
    batch.refused[2].piece.text = std::string(60, 'z');
    EXPECT_EQ(tidemark::batch_message(batch),
              "Added 1; 4 refused: ?]0;title? (why), line 7 (why), " + std::string(40, 'z') +
                  "\u2026 (why), \u2026");
}

TEST(HostList, PastTheLimitEveryLineIsRefusedAndRepeatsAreCounted) {
    std::string content = "host,owner\n";
    for (int i = 0; i < 3000; ++i) {
        // The remainder makes h0 to h1499 come twice, the second round starting only after the
        // first has ended.
        content += "h" + std::to_string(i % 1500) + ".example,team\n";
    }
    Json db = listing({});
    const auto batch =
        tidemark::add_hosts(db, tidemark::read_host_file(content), "2025-03-03", 1000);
    EXPECT_EQ(batch.added.size(), 1000u);
    EXPECT_EQ(db["assets"].size(), 1000u);
    // The first round adds h0 to h999 and refuses 500. In the second, the same 1000 must be
    // recognised although the list is full, so the test for a watched host has to come before the
    // test for the limit; otherwise they would be refused too.
    EXPECT_EQ(batch.already.size(), 1000u);
    EXPECT_EQ(batch.refused.size(), 1000u) << "the last 500 names, each time they come";
    EXPECT_EQ(batch.refused.back().piece.line, 3001u);
}
