// Per-user storage: the folder, the exact file layout, broken and hostile files, interrupted and
// racing writers.

#include "kit/store/store.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/platform/files.h"
#include "tests/support/env_guard.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

namespace {

using kit::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using test::EnvGuard;

std::string crlf(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) {
        out += out.empty() ? "" : "\r\n";
        out += line;
    }
    return out;
}

using test::in_child;
using test::start_child;

Json doc_of_size(int hosts, const std::string& tag) {
    Json db = {{"assets", Json::array()}, {"state", Json::object()}, {"tag", tag}};
    for (int i = 0; i < hosts; ++i) {
        db["assets"].push_back({{"host", "h" + std::to_string(i) + ".example"}, {"added", tag}});
    }
    return db;
}

// ---- the per-user folder ----------------------------------------------------------------------

TEST(Store, FolderComesFromAppdataOrTheDataFolder) {
    test::TempDir dir;
    const auto appdata = (dir / "App Data \xc3\xa4\xe6\x97\xa5").string();
    const auto home = (dir / "home").string();
    const auto xdg = (dir / "xdg").string();
    const auto shared = fs::path(home) / ".local" / "share" / "Norvane" / "p";
    struct Row {
        const char* label;
        std::optional<std::string> appdata;
        std::optional<std::string> xdg;
        fs::path expected;
    };
    const Row rows[] = {
        {"APPDATA set, with blanks and non-ASCII", appdata, xdg,
         fs::path(appdata) / "Norvane" / "p"},
        {"APPDATA empty", std::string(), std::nullopt, shared},
        {"APPDATA unset", std::nullopt, std::nullopt, shared},
        {"XDG_DATA_HOME set", std::nullopt, xdg, fs::path(xdg) / "Norvane" / "p"},
        {"XDG_DATA_HOME empty", std::nullopt, std::string(), shared},
        {"XDG_DATA_HOME relative, so ignored", std::nullopt, std::string("rel"), shared},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EnvGuard h("HOME", home.c_str());
        EnvGuard a("APPDATA", row.appdata ? row.appdata->c_str() : nullptr);
        EnvGuard x("XDG_DATA_HOME", row.xdg ? row.xdg->c_str() : nullptr);
        EXPECT_EQ(kit::store("p"), row.expected);
        EXPECT_TRUE(fs::is_directory(row.expected));
        EXPECT_EQ(kit::store("p"), row.expected) << "an existing folder is not an error";
    }
}

TEST(Store, FolderThatCannotBeCreatedIsAnError) {
    test::TempDir dir;
    dir.write("Norvane", "a file where the folder should be");
    EnvGuard a("APPDATA", dir.path().c_str());
    try {
        kit::store("p");
        FAIL() << "no error";
    } catch (const kit::StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr("Could not create the folder"));
        EXPECT_THAT(e.what(), HasSubstr((dir / "Norvane" / "p").string()));
    }
    EXPECT_THROW(kit::save_json(dir / "Norvane" / "p" / "x.json", Json::object()), kit::StoreError);
}

// A failure of the platform layer under the store keeps its message and becomes the store's.
TEST(Store, APlatformFailureThroughTheStoreIsAStoreErrorWithTheSameMessage) {
    test::TempDir dir;
    dir.write("file", "a file where a folder should be");
    const auto under_file = dir / "file" / "x.json";
    struct Row {
        const char* label;
        std::function<void()> platform;
        std::function<void()> store;
    };
    const Row rows[] = {
        {"a whole-file write", [&] { kit::platform::write_atomically(under_file, "x"); },
         [&] { kit::write_atomically(under_file, "x"); }},
        {"a read of a folder", [&] { static_cast<void>(kit::platform::read_file(dir.path())); },
         [&] { static_cast<void>(kit::read_json(dir.path())); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string platform_message;
        try {
            row.platform();
            FAIL() << "the platform call did not fail";
        } catch (const kit::StoreError&) {
            FAIL() << "the platform layer threw the store's error";
        } catch (const kit::platform::FileError& e) {
            platform_message = e.what();
        }
        try {
            row.store();
            FAIL() << "the store call did not fail";
        } catch (const kit::StoreError& e) {
            EXPECT_EQ(e.what(), platform_message);
        }
    }
}

// ---- layout and round trip --------------------------------------------------------------------

TEST(Store, LayoutMatchesHandWrittenFileByteForByte) {
    // U+1F98A (beyond the BMP) as a surrogate pair, U+00E4 and U+65E5 as single escapes.
    const std::string fixture = crlf({
        R"({)",
        R"(  "assets": [)",
        R"(    {)",
        R"(      "host": "\ud83e\udd8a.example",)",
        R"(      "added": "2025-03-03")",
        R"(    })",
        R"(  ],)",
        R"(  "state": {)",
        R"(    "\ud83e\udd8a.example": {)",
        R"(      "host": "\ud83e\udd8a.example",)",
        R"(      "checked": "2025-03-03 09:00:12",)",
        R"(      "state": "unknown",)",
        R"(      "ssl": {)",
        R"(        "state": "unknown",)",
        R"(        "error": "b\u00e4d \u65e5 \"q\" \\ \n\t",)",
        R"(        "days": null)",
        R"(      },)",
        R"(      "domain": {)",
        R"(        "expires": null,)",
        R"(        "days": -3,)",
        R"(        "locked": false,)",
        R"(        "names": [])",
        R"(      },)",
        R"(      "notified": {},)",
        R"(      "internal": true)",
        R"(    })",
        R"(  },)",
        R"(  "last_run": "2025-03-03 09:00:40")",
        R"(})",
    });
    const std::string fox = "\xf0\x9f\xa6\x8a.example";
    Json db = Json::object();
    db["assets"] = Json::array({{{"host", fox}, {"added", "2025-03-03"}}});
    Json record = Json::object();
    record["host"] = fox;
    record["checked"] = "2025-03-03 09:00:12";
    record["state"] = "unknown";
    record["ssl"] = {{"state", "unknown"},
                     {"error",
                      "b\xc3\xa4"
                      "d \xe6\x97\xa5 \"q\" \\ \n\t"},
                     {"days", nullptr}};
    record["domain"] = {
        {"expires", nullptr}, {"days", -3}, {"locked", false}, {"names", Json::array()}};
    record["notified"] = Json::object();
    record["internal"] = true;
    db["state"][fox] = record;
    db["last_run"] = "2025-03-03 09:00:40";

    test::TempDir dir;
    const auto path = dir / "assets.json";
    EXPECT_EQ(kit::save_json(path, db), path);
    EXPECT_EQ(test::read_file(path), fixture);
    EXPECT_FALSE(fs::exists(dir / "assets.json.tmp"));

    const auto back = kit::load_json(dir.write("fixture.json", fixture));
    EXPECT_EQ(back, db);  // ordered: member order included
    EXPECT_EQ(back.dump(), db.dump());
}

// The writer builds the layout itself, for speed; it must write exactly what nlohmann's own
// serializer writes, with CR LF line ends, for every kind of value and every escape.
TEST(Store, LayoutIsNlohmannsDumpWithCrLf) {
    const std::string all_bytes = [] {
        std::string s;
        for (int c = 1; c < 0x80; ++c) {
            s += static_cast<char>(c);
        }
        return s;
    }();
    const std::vector<std::pair<const char*, Json>> rows = {
        {"scalars", Json::array({nullptr, true, false, 0, -1, 42, -9223372036854775807LL - 1,
                                 18446744073709551615ULL, 1.5, -0.0, 1e300, 3.14159265358979})},
        {"every ASCII character", Json::array({all_bytes})},
        {"non-ASCII and beyond the BMP",
         Json::object({{"\xC3\xA4\xE6\x97\xA5\xF0\x9F\xA6\x8A\xEF\xBF\xBF\xC2\x80", "\xE2\x80\xA8"},
                       {"", ""}})},
        {"empty containers nested",
         Json::object(
             {{"a", Json::array()},
              {"o", Json::object()},
              {"deep", Json::array({Json::array({Json::object({{"x", Json::array()}})})})}})},
        {"empty document", Json::object()},
    };
    const auto nlohmann_crlf = [](const Json& doc) {
        std::string out;
        for (const char c : doc.dump(2, ' ', true)) {
            if (c == '\n') {
                out += '\r';
            }
            out += c;
        }
        return out;
    };
    for (const auto& [label, doc] : rows) {
        SCOPED_TRACE(label);
        EXPECT_EQ(kit::detail::layout(doc), nlohmann_crlf(doc));
    }
    const auto bootstrap = Json::parse(test::corpus("rdap/bootstrap/iana-dns_2024-02-07.json"));
    EXPECT_EQ(kit::detail::layout(bootstrap), nlohmann_crlf(bootstrap));
}

TEST(Store, TextRoundTripsThroughAnAsciiFile) {
    const std::string texts[] = {
        "\xc3\xa4",                  // a-umlaut
        "\xe6\x97\xa5\xe6\x9c\xac",  // CJK
        "\xf0\x9f\x98\x80",          // emoji beyond the BMP
        "e\xcc\x81",                 // combining acute
        "\xef\xbb\xbf"
        "bom",             // U+FEFF inside text
        "\r\n\t\x01\x7f",  // control characters
        "\"quoted\" \\ /",
    };
    test::TempDir dir;
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const Json db = {{"assets", Json::array({{{"host", text}}})}, {text, {{"message", text}}}};
        const auto path = kit::save_json(dir / "a.json", db);
        const auto bytes = test::read_file(path);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto c = static_cast<unsigned char>(bytes[i]);
            ASSERT_LT(c, 0x80) << "non-ASCII byte at " << i;
            ASSERT_TRUE(c >= 0x20 || (c == '\r' && bytes[i + 1] == '\n') ||
                        (c == '\n' && i > 0 && bytes[i - 1] == '\r'))
                << "raw control byte at " << i;
        }
        EXPECT_EQ(bytes.front(), '{');
        EXPECT_EQ(bytes.back(), '}') << "no line end after the last brace";
        EXPECT_EQ(kit::load_json(path), db);
    }
}

TEST(Store, InvalidUtf8IsNeverWritten) {
    struct Row {
        const char* label;
        std::string in;
        std::string out;
    };
    const std::string fffd = "\xef\xbf\xbd";
    const Row rows[] = {
        {"valid text stays", "a\xc3\xa4\xf0\x9f\x98\x80", "a\xc3\xa4\xf0\x9f\x98\x80"},
        {"stray continuation byte",
         "a\x80"
         "b",
         "a" + fffd + "b"},
        {"overlong slash", "\xc0\xaf", fffd + fffd},
        {"encoded surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"cut sequence at the end", "ok\xe2\x82", "ok" + fffd + fffd},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"0xFF", "\xff", fffd},
    };
    test::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        Json data = {{"v", row.in}, {row.in, Json::array({row.in})}};
        const Json original = data;
        const auto path = kit::save_json(dir / "u.json", data);
        const Json expected = {{"v", row.out}, {row.out, Json::array({row.out})}};
        EXPECT_EQ(kit::load_json(path), expected) << "the file parses as valid JSON";
        EXPECT_EQ(kit::scrub_utf8(data), row.in != row.out);
        EXPECT_EQ(data, expected);
        EXPECT_EQ(original["v"], row.in) << "save_json leaves its argument alone";
    }
}

// ---- reading ----------------------------------------------------------------------------------

TEST(Store, MissingFileGivesTheFallback) {
    test::TempDir dir;
    EXPECT_EQ(kit::load_json(dir / "none" / "a.json"), Json::object());
    EXPECT_EQ(kit::load_json(dir / "a.json", Json::array({1})), Json::array({1}));
    EXPECT_EQ(kit::load_json(dir / "a.json", Json()), Json());
    EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(Store, ParseFailuresNameTheFileAndWhere) {
    struct Row {
        const char* label;
        std::string bytes;
        const char* where;
    };
    const Row rows[] = {
        {"empty file", "", "line 1, column 1"},
        {"second line", "{\r\n  \"a\": tru\r\n}", "line 2, column "},
        {"number overflow", "{\"a\":\n 1e999}", "line 2, column "},
        {"brackets deeper than the limit", std::string(100000, '['), "nested deeper than 256"},
    };
    test::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto path = dir.write("bad.json", row.bytes);
        try {
            kit::load_json(path);
            ADD_FAILURE() << "parsed";
        } catch (const kit::ParseError& e) {
            EXPECT_THAT(e.what(), HasSubstr("\"" + path.string() + "\""));
            EXPECT_THAT(e.detail(), HasSubstr(row.where));
        }
    }
    // Brackets inside a string are text, not nesting.
    const auto deep_text = "{\"a\": \"" + std::string(1000, '[') + "\"}";
    EXPECT_EQ(kit::load_json(dir.write("ok.json", deep_text))["a"], std::string(1000, '['));
}

TEST(Store, CorpusFilesAreReadOrRefusedByRule) {
    struct Row {
        const char* file;
        bool parses;
    };
    const Row rows[] = {
        {"i_number_huge_exp.json", false},
        {"i_number_too_big_pos_int.json", true},  // read as a floating-point number
        {"i_number_very_big_negative_int.json", true},
        {"i_string_1st_surrogate_but_2nd_missing.json", false},
        {"i_string_UTF-16LE_with_BOM.json", false},
        {"i_string_UTF-8_invalid_sequence.json", false},
        {"i_string_invalid_utf-8.json", false},
        {"i_string_lone_second_surrogate.json", false},
        {"i_string_overlong_sequence_2_bytes.json", false},
        {"i_structure_500_nested_arrays.json", false},  // beyond the depth limit
        {"i_structure_UTF-8_BOM_empty_object.json", true},
        {"n_number_NaN.json", false},
        {"n_number_infinity.json", false},
        {"n_object_trailing_comma.json", false},
        {"n_string_incomplete_surrogate_escape_invalid.json", false},
        {"n_string_unescaped_ctrl_char.json", false},
        {"n_structure_100000_opening_arrays.json", false},
        {"n_structure_UTF8_BOM_no_data.json", false},
        {"n_structure_no_data.json", false},
        {"n_structure_null-byte-outside-string.json", false},
        {"n_structure_object_with_trailing_garbage.json", false},
        {"n_structure_open_array_object.json", false},
        {"n_structure_trailing_#.json", false},
        {"n_structure_unclosed_object.json", false},
        {"y_object_duplicated_key.json", true},
    };
    test::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto bytes = test::corpus(std::string("json/") + row.file);
        const auto path = dir.write(row.file, bytes);
        if (row.parses) {
            EXPECT_NO_THROW(kit::load_json(path));
        } else {
            try {
                kit::load_json(path);
                ADD_FAILURE() << "parsed";
            } catch (const kit::ParseError& e) {
                EXPECT_THAT(e.detail(), HasSubstr("line "));
                for (const char c : std::string(e.what())) {
                    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20) << "raw byte in message";
                }
            }
        }
        EXPECT_EQ(test::read_file(path), bytes);
    }
    EXPECT_EQ(kit::load_json(dir / "y_object_duplicated_key.json"), Json({{"a", "c"}}))
        << "the last of two equal names wins";
    EXPECT_EQ(kit::load_json(dir / "i_structure_UTF-8_BOM_empty_object.json"), Json::object());
}

TEST(Store, RepeatedNameKeepsTheLastValueInTheFirstPlace) {
    for (const int members : {3, 40}) {  // both sides of the size where names get an index
        SCOPED_TRACE(members);
        std::string text = "{";
        Json expected = Json::object();
        for (int i = 0; i < members; ++i) {
            text += "\"k" + std::to_string(i) + "\": [" + std::to_string(i) + "], ";
            expected["k" + std::to_string(i)] = Json::array({i});
        }
        text += "\"k1\": {\"again\": true}}";
        expected["k1"] = {{"again", true}};
        test::TempDir dir;
        const auto got = kit::load_json(dir.write("d.json", text));
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got.dump(), expected.dump()) << "order kept";
    }
}

// The program's own files are written back whole: of two equal names one would be lost for good,
// so read_json and update_json refuse the file (and leave it); load_json takes the last.
TEST(Store, TheProgramsOwnFilesRefuseARepeatedNameWhereverItIs) {
    std::string wide = "{\"state\": {";
    for (int i = 0; i < 40; ++i) {  // past the size where names get an index
        wide += "\"h" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    }
    wide += "\"h7\": 0}}";
    struct Row {
        const char* text;
        const char* name;  // the repeated one; none when the text is fine
    };
    const Row rows[] = {
        {R"({"assets": [{"host": "a.test"}], "state": {}, "assets": []})", "assets"},
        {R"({"assets": [{"host": "a.test", "ports": [1], "host": "b.test"}]})", "host"},
        {R"([[{"deep": {"x": 1, "y": {}, "x": 2}}]])", "x"},
        {wide.c_str(), "h7"},
        {R"({"a": {"a": {"a": 1}}, "b": [{"a": 1}, {"a": 2}]})", nullptr},
    };
    test::TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto path = dir.write("own.json", row.text);
        EXPECT_NO_THROW(kit::load_json(path));
        if (row.name == nullptr) {
            EXPECT_NO_THROW(kit::read_json(path));
            continue;
        }
        const std::string detail =
            std::string("the member name \"") + row.name + "\" appears twice in one object";
        try {
            kit::read_json(path);
            ADD_FAILURE() << "read";
        } catch (const kit::RefusedFile& e) {
            EXPECT_EQ(e.detail(), detail);
            EXPECT_THAT(e.what(), HasSubstr(path.string()));
        }
        bool changed = false;
        EXPECT_THROW(kit::update_json(path, [&](Json&) { changed = true; }), kit::RefusedFile);
        EXPECT_FALSE(changed);
        EXPECT_EQ(test::read_file(path), row.text);
    }
}

// What stands where a document should be and is no plain file (a FIFO that nobody writes to), or
// is larger than 16 MB (a link to a huge file), is refused at once and left as it is. (A folder
// there fails as a file that cannot be opened yet does.)
TEST(Store, OnlyAPlainFileOfAtMost16MbIsRead) {
    alarm(60);  // a read that waits for a writer ends the run instead of hanging it
    test::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink("pipe", dir / "to-pipe");
    const auto sparse = [&](const char* name, std::uintmax_t size) {
        const auto file = dir.write(name, "");
        fs::resize_file(file, size);
        return file;
    };
    sparse("huge", kit::MAX_FILE_BYTES + 1);
    fs::create_symlink("huge", dir / "to-huge");
    const std::string not_plain = "it is not a plain file";
    const std::string too_large = "it is larger than 16 MB";
    const struct {
        const char* name;
        const std::string& detail;
    } rows[] = {
        {"pipe", not_plain},
        {"to-pipe", not_plain},
        {"huge", too_large},
        {"to-huge", too_large},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = dir / row.name;
        const std::vector<std::function<void()>> readers = {
            [&] { kit::read_json(path); },
            [&] { kit::load_json(path); },
            [&] { kit::update_json(path, [](Json& d) { d["x"] = 1; }); },
        };
        for (const auto& read : readers) {
            try {
                read();
                ADD_FAILURE() << "read";
            } catch (const kit::RefusedFile& e) {
                EXPECT_EQ(e.detail(), row.detail);
                EXPECT_EQ(e.what(), "Could not read \"" + path.string() + "\": " + row.detail);
            }
        }
    }
    EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
    EXPECT_EQ(fs::file_size(dir / "huge"), kit::MAX_FILE_BYTES + 1);
    // 16 MB itself is read (and found not to be JSON).
    EXPECT_THROW(kit::load_json(sparse("limit", kit::MAX_FILE_BYTES)), kit::ParseError);
    alarm(0);
}

// ---- failing and interrupted writes -----------------------------------------------------------

TEST(Store, FailedWritesLeaveThePreviousFile) {
    test::TempDir dir;
    const auto path = dir / "a.json";
    kit::save_json(path, doc_of_size(3, "old"));
    const auto before = test::read_file(path);

    {
        // A file-size limit stands in for a full disk: the temporary file is created afresh and
        // never through a link, so /dev/full linked in its place no longer reaches the writer.
        SCOPED_TRACE("no room for the new file");
        const int status = in_child([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit small{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &small);
            try {
                kit::save_json(path, doc_of_size(500, "new"));
            } catch (const kit::StoreError& e) {
                _exit(std::string(e.what()).find("File too large") != std::string::npos ? 7 : 8);
            }
        });
        EXPECT_EQ(status, 7 << 8);
        EXPECT_EQ(test::read_file(path), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a.json.tmp")));
    }
    {
        SCOPED_TRACE("read-only target");
        fs::permissions(path,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        try {
            kit::save_json(path, doc_of_size(50, "new"));
            ADD_FAILURE() << "saved";
        } catch (const kit::StoreError& e) {
            EXPECT_THAT(e.what(), HasSubstr("read-only"));
            EXPECT_THAT(e.what(), HasSubstr(path.string()));
        }
        EXPECT_EQ(test::read_file(path), before);
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    }
    {
        SCOPED_TRACE("the writer fails half-way");
        EXPECT_THROW(
            kit::detail::save_json(path, doc_of_size(50, "new"),
                                   [](kit::detail::SaveStep) { throw std::runtime_error("cut"); }),
            std::runtime_error);
        EXPECT_EQ(test::read_file(path), before);
    }
}

TEST(Store, StaleTempFileIsIgnoredThenReplaced) {
    test::TempDir dir;
    const auto path = dir / "a.json";
    kit::save_json(path, doc_of_size(2, "old"));
    dir.write("a.json.tmp", "{\"assets\": [trunc");
    EXPECT_EQ(kit::load_json(path), doc_of_size(2, "old"));
    kit::save_json(path, doc_of_size(3, "new"));
    EXPECT_EQ(kit::load_json(path), doc_of_size(3, "new"));
    EXPECT_FALSE(fs::exists(dir / "a.json.tmp"));
}

// Killed between writing its copy and the rename, a writer leaves a full-size temporary file;
// the next load removes it, unless a writer is at work (it holds the lock).
TEST(Store, AStaleTempFileGoesOnTheNextLoad) {
    test::TempDir dir;
    const auto path = dir / "a.json";
    kit::save_json(path, doc_of_size(5, "old"));
    const int status = in_child([&] {
        kit::detail::save_json(path, doc_of_size(500, "new"), [&](kit::detail::SaveStep step) {
            if (step == kit::detail::SaveStep::tmp_synced) {
                raise(SIGKILL);
            }
        });
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(dir / "a.json.tmp"));
    {
        const kit::FileLock writer_at_work(dir / "a.json.lock");
        EXPECT_EQ(kit::load_json(path)["tag"], "old");
        EXPECT_TRUE(fs::exists(dir / "a.json.tmp")) << "perhaps the copy of a writer at work";
    }
    EXPECT_EQ(kit::load_json(path)["tag"], "old");
    EXPECT_FALSE(fs::exists(dir / "a.json.tmp"));
}

TEST(Store, WriterKilledAtEachStepLeavesAWholeDocument) {
    struct Row {
        kit::detail::SaveStep step;
        const char* label;
        const char* expected;
    };
    const Row rows[] = {
        {kit::detail::SaveStep::tmp_half_written, "half the temp file written", "old"},
        {kit::detail::SaveStep::tmp_synced, "temp file written, not renamed", "old"},
        {kit::detail::SaveStep::renamed, "right after the rename", "new"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        test::TempDir dir;
        const auto path = dir / "a.json";
        kit::save_json(path, doc_of_size(5, "old"));
        const int status = in_child([&] {
            kit::detail::save_json(path, doc_of_size(500, "new"), [&](kit::detail::SaveStep step) {
                if (step == row.step) {
                    raise(SIGKILL);
                }
            });
        });
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(kit::load_json(path)["tag"], row.expected);
        kit::save_json(path, doc_of_size(7, "next"));
        EXPECT_EQ(kit::load_json(path)["tag"], "next");
        EXPECT_FALSE(fs::exists(dir / "a.json.tmp"));
    }
}

TEST(Store, WriterKilledDuringManySavesNeverLeavesABrokenFile) {
    test::TempDir dir;
    const auto path = dir / "a.json";
    const Json small = doc_of_size(3, "small");
    const Json large = doc_of_size(3000, "large");
    kit::save_json(path, small);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = start_child([&] {
            for (int i = 0;; ++i) {
                kit::save_json(path, i % 2 == 0 ? large : small);
            }
        });
        // Every read while the child writes parses; kill it after a varying number of them.
        for (int reads = 0; reads < 5 + round * 7; ++reads) {
            const auto tag = kit::load_json(path)["tag"];
            ASSERT_TRUE(tag == "small" || tag == "large");
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const auto tag = kit::load_json(path)["tag"];
        EXPECT_TRUE(tag == "small" || tag == "large");
    }
}

// ---- links and permissions --------------------------------------------------------------------

// Another local user who can write the folder plants links where the writer creates its files:
// none is followed, and what they point at is left alone.
TEST(Store, LinksPlantedAtTheTemporaryOrLockFileAreNeverFollowed) {
    {
        SCOPED_TRACE("a link at the temporary file, to a file the user can write");
        test::TempDir dir;
        const auto path = dir / "a.json";
        kit::save_json(path, doc_of_size(1, "old"));
        const auto victim = dir.write("victim", "precious");
        fs::create_symlink(victim, dir / "a.json.tmp");
        kit::save_json(path, doc_of_size(2, "new"));
        EXPECT_EQ(test::read_file(victim), "precious");
        EXPECT_FALSE(fs::is_symlink(path)) << "the data file became the planted link";
        EXPECT_EQ(kit::load_json(path)["tag"], "new");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "a.json.tmp")));
    }
    {
        SCOPED_TRACE("a link at the temporary file, to where nothing is yet");
        test::TempDir dir;
        const auto path = dir / "a.json";
        fs::create_symlink(dir / "made", dir / "a.json.tmp");
        kit::update_json(path, [](Json& d) { d["tag"] = "new"; });
        EXPECT_FALSE(fs::exists(dir / "made"));
        EXPECT_EQ(kit::load_json(path)["tag"], "new");
    }
    {
        SCOPED_TRACE("a link at the lock file");
        test::TempDir dir;
        const auto path = dir / "a.json";
        kit::save_json(path, doc_of_size(1, "old"));
        const auto before = test::read_file(path);
        fs::remove(dir / "a.json.lock");
        fs::create_symlink(dir / "made", dir / "a.json.lock");
        try {
            kit::update_json(path, [](Json& d) { d["tag"] = "new"; });
            ADD_FAILURE() << "saved";
        } catch (const kit::StoreError& e) {
            EXPECT_THAT(e.what(), HasSubstr((dir / "a.json.lock").string()));
            EXPECT_THAT(e.what(), HasSubstr("symbolic link"));
        }
        EXPECT_FALSE(fs::exists(dir / "made"));
        EXPECT_EQ(test::read_file(path), before);
    }
}

// Dotfiles kept in a repository and linked into place: the link stays and its target gets the
// new document, replaced by a sibling and a rename in the target's own folder.
TEST(Store, AFileThatIsALinkIsWrittenThroughToItsTarget) {
    test::TempDir dir;
    fs::create_directories(dir / "repo");
    fs::create_directories(dir / "app");
    const auto target = dir / "repo" / "tidemark.json";
    kit::save_json(target, doc_of_size(1, "old"));
    fs::permissions(target, fs::perms(0640));
    struct Row {
        const char* label;
        fs::path link_to;  // what the link at app/a.json holds
        fs::path file;     // where the document then is
    };
    fs::create_symlink("tidemark.json", dir / "repo" / "hop.json");
    const Row rows[] = {
        {"relative link", "../repo/tidemark.json", target},
        {"absolute link", target, target},
        {"a link to a link", "../repo/hop.json", target},
        {"a link to where nothing is yet", "../repo/fresh.json", dir / "repo" / "fresh.json"},
    };
    int round = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto link = dir / "app" / "a.json";
        fs::remove(link);
        fs::create_symlink(row.link_to, link);
        const auto tag = "v" + std::to_string(++round);
        kit::update_json(link, [&](Json& d) { d["tag"] = tag; });
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), row.link_to);
        EXPECT_EQ(kit::load_json(row.file)["tag"], tag);
        EXPECT_EQ(kit::load_json(link)["tag"], tag);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "repo" / "tidemark.json.tmp")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "app" / "a.json.tmp")));
    }
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640)) << "the target keeps its mode";
    EXPECT_TRUE(fs::is_symlink(dir / "repo" / "hop.json"));
}

// The list of watched hosts (internal machines among them) is nobody else's business, whatever
// the umask: folders made 0700, files 0600; a file or folder that exists keeps its mode.
TEST(Store, WhatIsCreatedIsPrivateWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        test::TempDir dir;
        fs::create_directories(dir / "shared");
        fs::permissions(dir / "shared", fs::perms(0755));
        const mode_t old_mask = umask(mask);
        const auto base = dir / "shared" / "appdata";
        EnvGuard a("APPDATA", base.c_str());
        const auto folder = kit::store("p");
        const auto path = folder / "a.json";
        kit::update_json(path, [](Json& d) { d["x"] = 1; });
        const auto kept = folder / "kept.json";
        kit::save_json(kept, Json::object());
        fs::permissions(kept, fs::perms(0644));
        kit::save_json(kept, Json::object({{"x", 2}}));
        umask(old_mask);

        EXPECT_EQ(fs::status(dir / "shared").permissions(), fs::perms(0755));
        for (const auto& f : {base, base / "Norvane", folder}) {
            SCOPED_TRACE(f.string());
            EXPECT_EQ(fs::status(f).permissions(), fs::perms(0700));
        }
        for (const auto& f : {path, folder / "a.json.lock"}) {
            SCOPED_TRACE(f.string());
            EXPECT_EQ(fs::status(f).permissions(), fs::perms(0600));
        }
        EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0644));
    }
}

// A file written for others (a report, an export) is readable by all whatever the umask, and one
// it replaces keeps its mode less write for group and world; the user's own files stay private
// when new and keep their mode exactly.
TEST(Store, AFileForOthersIsReadableByAllAndAReplacedOneKeepsItsModeLessWrite) {
    using kit::platform::Readers;
    struct Row {
        Readers readers;
        std::optional<fs::perms> had;  // none: a new file
        fs::perms mode;
    };
    const Row rows[] = {
        {Readers::everyone, std::nullopt, fs::perms(0644)},
        {Readers::everyone, fs::perms(0666), fs::perms(0644)},
        {Readers::everyone, fs::perms(0640), fs::perms(0640)},
        {Readers::everyone, fs::perms(0600), fs::perms(0600)},
        {Readers::all, std::nullopt, fs::perms(0644)},
        {Readers::all, fs::perms(0600), fs::perms(0644)},
        {Readers::all, fs::perms(0666), fs::perms(0644)},
        {Readers::owner, std::nullopt, fs::perms(0600)},
        {Readers::owner, fs::perms(0664), fs::perms(0664)},
    };
    for (const mode_t mask : {mode_t{0}, mode_t{027}, mode_t{077}}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(testing::Message()
                         << "umask " << mask << ", readers " << static_cast<int>(row.readers)
                         << ", had " << (row.had ? static_cast<int>(*row.had) : -1));
            test::TempDir dir;
            const auto file = dir / "out.txt";
            if (row.had) {
                dir.write("out.txt", "old");
                fs::permissions(file, *row.had);
            }
            const mode_t old_mask = umask(mask);
            kit::write_atomically(file, "new", row.readers);
            umask(old_mask);
            EXPECT_EQ(fs::status(file).permissions(), row.mode);
            EXPECT_EQ(test::read_file(file), "new");
        }
    }
}

// Two profiles whose data file is a link to one file (a root timer's and the user's): the root
// writer leaves the file the user's (owner, group, mode), and takes the locks beside the file
// itself, as lock files that the user can open.
TEST(Store, AWriterRunningAsAnotherUserLeavesTheFileAndItsLocksTheOwners) {
    if (geteuid() != 0 || test::ordinary_user().empty()) {
        GTEST_SKIP() << "Skipped: needs root and an ordinary user to own the file";
    }
    const passwd* user = getpwnam(test::ordinary_user().c_str());
    ASSERT_NE(user, nullptr);
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    test::TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), uid, gid), 0);
    fs::create_directories(dir / "user");
    fs::create_directories(dir / "root");
    ASSERT_EQ(chown((dir / "user").c_str(), uid, gid), 0);
    const auto file = dir / "user" / "assets.json";
    dir.write("user/assets.json", "{}");
    ASSERT_EQ(chown(file.c_str(), uid, gid), 0);
    fs::permissions(file, fs::perms(0640));
    const auto link = dir / "root" / "assets.json";
    fs::create_symlink(file, link);

    kit::update_json(link, [](Json& d) { d["root"] = true; });
    const auto pass_lock = kit::FileLock::try_take(kit::beside(link, ".pass"), link);
    ASSERT_TRUE(pass_lock.has_value());
    struct stat info {};
    for (const auto& f :
         {file, dir / "user" / "assets.json.lock", dir / "user" / "assets.json.pass"}) {
        SCOPED_TRACE(f.string());
        ASSERT_EQ(lstat(f.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, uid);
        EXPECT_EQ(info.st_gid, gid);
    }
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    for (const char* name : {"assets.json.lock", "assets.json.pass", "assets.json.tmp"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "root" / name))) << name;
    }

    // The user's own writer takes the same locks: the pass lock is held, the writers' lock free.
    TIDEMARK_AS_ORDINARY_USER([&] {
        EXPECT_FALSE(kit::FileLock::try_take(kit::beside(file, ".pass"), file).has_value());
        kit::update_json(file, [](Json& d) { d["user"] = true; });
    });
    EXPECT_EQ(kit::load_json(file), Json({{"root", true}, {"user", true}}));
}

// ---- read-modify-write and the lock -----------------------------------------------------------

TEST(Store, UpdateWritesTheChangeOrNothing) {
    test::TempDir dir;
    const auto path = dir / "sub" / "a.json";
    const auto first = kit::update_json(path, [](Json& d) { d["n"] = 1; });
    EXPECT_EQ(first, Json({{"n", 1}}));
    EXPECT_EQ(kit::load_json(path), first);

    const auto before = test::read_file(path);
    EXPECT_THROW(kit::update_json(path,
                                  [](Json& d) {
                                      d["n"] = 2;
                                      throw std::runtime_error("refused");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(test::read_file(path), before);

    const auto broken = dir.write("broken.json", "{\"n\": ");
    EXPECT_THROW(kit::update_json(broken, [](Json& d) { d["n"] = 3; }), kit::ParseError);
    EXPECT_EQ(test::read_file(broken), "{\"n\": ");

    const auto scrubbed = kit::update_json(path, [](Json& d) { d["bad"] = "\xff"; });
    EXPECT_EQ(scrubbed, kit::load_json(path)) << "returned as written";
}

// A writer's cache of what it last wrote stands in for the file only while the file holds
// exactly those bytes: another writer's change, or an edit that was refused, is never lost.
TEST(Store, UpdateUsesItsCacheOnlyWhileTheFileIsUnchanged) {
    test::TempDir dir;
    const auto path = dir / "a.json";
    kit::JsonFile cache;
    const auto bump = [&](const char* key) {
        return kit::update_json(
            path, [&](Json& d) { d[key] = d.value(key, 0) + 1; }, Json::object(), kit::LOCK_TIMEOUT,
            &cache, &cache);
    };
    bump("mine");
    EXPECT_EQ(cache.bytes, test::read_file(path));
    EXPECT_EQ(cache.data, kit::load_json(path));

    // Unchanged file: the cached document is edited (a marker only the cache holds shows it).
    cache.data["cached"] = true;
    EXPECT_EQ(bump("mine"), Json({{"mine", 2}, {"cached", true}}));

    // Another writer wrote meanwhile: the file is read again and its change kept.
    kit::update_json(path, [](Json& d) { d["theirs"] = 1; });
    EXPECT_EQ(bump("mine"), Json({{"mine", 3}, {"cached", true}, {"theirs", 1}}));

    // A refused edit spends the cache: the next call reads the file.
    const auto on_disk = kit::load_json(path);
    EXPECT_THROW(kit::update_json(
                     path, [](Json&) { throw std::runtime_error("refused"); }, Json::object(),
                     kit::LOCK_TIMEOUT, &cache, &cache),
                 std::runtime_error);
    EXPECT_FALSE(cache.bytes.has_value());
    EXPECT_EQ(bump("mine"), [&] {
        Json expected = on_disk;
        expected["mine"] = 4;
        return expected;
    }());
}

TEST(Store, LockKeepsOutASecondHolderUntilReleased) {
    test::TempDir dir;
    const auto lock_path = dir / "a.json.lock";
    std::optional<kit::FileLock> held(std::in_place, lock_path);
    try {
        kit::FileLock second(lock_path, std::chrono::milliseconds(30));
        ADD_FAILURE() << "locked twice";
    } catch (const kit::StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr(lock_path.string()));
    }
    EXPECT_EQ(in_child([&] {
                  try {
                      kit::FileLock other(lock_path, std::chrono::milliseconds(30));
                  } catch (const kit::StoreError&) {
                      _exit(7);
                  }
              }),
              7 << 8)
        << "another process is kept out too";
    held.reset();
    EXPECT_NO_THROW(kit::FileLock again(lock_path, std::chrono::milliseconds(30)));
}

TEST(Store, RacingProcessesLoseNoUpdate) {
    test::TempDir dir;
    const auto path = dir / "a.json";
    constexpr int per_writer = 100;
    std::vector<pid_t> writers;
    for (const char* name : {"a", "b", "c"}) {
        writers.push_back(start_child([&] {
            for (int i = 0; i < per_writer; ++i) {
                kit::update_json(path,
                                 [&](Json& d) { d[std::string(name) + std::to_string(i)] = i; });
            }
        }));
    }
    for (const pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(kit::load_json(path).size(), 3u * per_writer);
}

}  // namespace
