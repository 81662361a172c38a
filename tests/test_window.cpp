// The main window on real widgets offscreen, over a data file in a temporary APPDATA: what the
// user types and clicks, what the rows and the status line then show, and what the file holds.

#include "app/window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

#include "app/watch.h"
#include "kit/store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_server.h"

namespace ui = kit::ui;
namespace theme = kit::theme;
namespace fs = std::filesystem;
using kit::Json;
using tidemark::Tidemark;

namespace {

QColor c(std::string_view hex) {
    return ui::colour(hex);
}

// A private per-user folder for one test: APPDATA points into a fresh temporary directory.
class Profile {
  public:
    Profile() {
        if (const char* v = std::getenv("APPDATA")) {
            old_ = v;
        }
        setenv("APPDATA", tmp_.path().c_str(), 1);
    }
    ~Profile() {
        if (old_) {
            setenv("APPDATA", old_->c_str(), 1);
        } else {
            unsetenv("APPDATA");
        }
    }
    fs::path file() const { return tmp_ / "Norvane" / "tidemark" / "assets.json"; }
    std::string bytes() const { return test::read_file(file()); }
    Json disk() const { return kit::load_json(file()); }

  private:
    test::TempDir tmp_;
    std::optional<std::string> old_;
};

Json db_of(const std::vector<std::pair<std::string, Json>>& hosts) {
    Json db = tidemark::empty_db();
    for (const auto& [host, record] : hosts) {
        db["assets"].push_back(Json{{"host", host}, {"added", "2025-03-03"}});
        if (!record.is_null()) {
            db["state"][host] = record;
        }
    }
    return db;
}

Json record(Json ssl, Json domain, std::string level = "ok", bool internal = false) {
    return Json{
        {"host", "x"},           {"checked", "2025-03-03 09:00:12"}, {"state", level},
        {"ssl", std::move(ssl)}, {"domain", std::move(domain)},      {"notified", Json::object()},
        {"internal", internal}};
}

QWidget* row(Tidemark& w, const std::string& host) {
    return w.list->inner->findChild<QWidget*>(QString::fromStdString(host),
                                              Qt::FindDirectChildrenOnly);
}

QLabel* in(QWidget* parent, const char* name) {
    return parent == nullptr ? nullptr : parent->findChild<QLabel*>(name);
}

QLabel* cell(Tidemark& w, const std::string& host, const char* clock, const char* line) {
    QWidget* r = row(w, host);
    return r == nullptr ? nullptr : in(r->findChild<QWidget*>(clock), line);
}

std::vector<std::string> shown_hosts(Tidemark& w) {
    std::vector<std::string> hosts;
    QLayout* stack = w.list->inner->layout();
    for (int i = 0; i < stack->count(); ++i) {
        if (QWidget* r = stack->itemAt(i)->widget(); r != nullptr && in(r, "host") != nullptr) {
            hosts.push_back(in(r, "host")->text().toStdString());
        }
    }
    return hosts;
}

void type(Tidemark& w, const QString& text) {
    w.entry->setText(text);
    QTest::keyClick(w.entry, Qt::Key_Return);
}

// The header badge asks the system's scheduler; these tests leave it alone.
tidemark::WindowParts quiet(tidemark::WindowParts parts) {
    if (!parts.badge) {
        parts.badge = [](Tidemark&) {};
    }
    return parts;
}

// A pass that is never run: the tests that use it never press "Check now".
tidemark::WindowParts no_pass() {
    tidemark::WindowParts parts;
    parts.pass = [](const tidemark::Progress&) -> tidemark::PassResult {
        throw std::logic_error("no pass expected");
    };
    return quiet(parts);
}

bool wait_for(const std::function<bool()>& pred) {
    return QTest::qWaitFor(pred, 10000);
}

}  // namespace

TEST(Window, OpensAsTheShellWithTheTopBarAndTheEmptyList) {
    Profile p;
    Tidemark w(no_pass());
    EXPECT_EQ(w.app.root->windowTitle(), "Norvane Tidemark");
    EXPECT_EQ(w.app.root->size(), QSize(1080, 780));
    EXPECT_EQ(w.check_btn->text(), "Check now");
    EXPECT_EQ(w.pdf_btn->text(), "Save report");
    EXPECT_EQ(w.schedule_btn->text(), "Background checks");
    EXPECT_TRUE(w.app.status->text().isEmpty());
    auto* note = w.list->inner->findChild<QLabel*>();
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->text().startsWith("Nothing is being watched yet.\n\nAdd a domain"));
    EXPECT_EQ(ui::ink_of(note), c(theme::INK_3));
    EXPECT_FALSE(fs::exists(p.file()));  // opening writes nothing
}

TEST(Window, AddCleansRefusesAndStores) {
    Profile p;
    Tidemark w(no_pass());
    struct Row {
        const char* label;
        QString typed;
        QString message;
        std::string_view colour;
        std::size_t listed;
        QString entry_after;
    } rows[] = {
        {"empty entry", "", "", theme::INK_3, 0, ""},
        {"blanks only", "   ", "", theme::INK_3, 0, "   "},
        {"nothing left once cleaned", "https://", "That does not look like a host name.",
         theme::BAD, 0, "https://"},
        {"not a host", "not a host!!", "That does not look like a host name.", theme::BAD, 0,
         "not a host!!"},
        {"a port out of range", "shop.example.com:70000", "That does not look like a host name.",
         theme::BAD, 0, "shop.example.com:70000"},
        {"cleaned", "  Shop.Example.COM ",
         "Added shop.example.com. Press Check now to take the first reading.", theme::GOOD, 1, ""},
        {"same host, other case", " SHOP.example.com", "shop.example.com is already being watched.",
         theme::AMBER, 1, " SHOP.example.com"},
        {"with a scheme", "https://shop.example.com/path",
         "shop.example.com is already being watched.", theme::AMBER, 1,
         "https://shop.example.com/path"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        w.app.say("");
        type(w, r.typed);
        EXPECT_EQ(w.app.status->text(), r.message);
        if (!r.message.isEmpty()) {
            EXPECT_EQ(ui::ink_of(w.app.status), c(r.colour));
        }
        EXPECT_EQ(w.entry->text(), r.entry_after);
        EXPECT_EQ(w.db["assets"].size(), r.listed);
        EXPECT_EQ(shown_hosts(w).size(), r.listed);
    }
    const Json disk = p.disk();
    ASSERT_EQ(disk["assets"].size(), 1u);
    EXPECT_EQ(disk["assets"][0]["host"], "shop.example.com");
    EXPECT_EQ(disk["assets"][0]["added"].get<std::string>().size(), 10u);  // YYYY-MM-DD
}

TEST(Window, AHostWithAnUpgradeSchemeIsStoredWithIt) {
    Profile p;
    Tidemark w(no_pass());
    type(w, " SMTP://Mail.Example.com:587/ ");
    EXPECT_EQ(w.app.status->text(),
              "Added smtp://mail.example.com:587. Press Check now to take the first reading.");
    type(w, "smtp://");
    EXPECT_EQ(w.app.status->text(), "That does not look like a host name.");
    type(w, "mail.example.com:587");
    EXPECT_EQ(w.app.status->text(),
              "Added mail.example.com:587. Press Check now to take the "
              "first reading.")
        << "the same server without the scheme is another entry";
    const Json disk = p.disk();
    ASSERT_EQ(disk["assets"].size(), 2u);
    EXPECT_EQ(disk["assets"][0]["host"], "smtp://mail.example.com:587");
    EXPECT_EQ(shown_hosts(w).front(), "smtp://mail.example.com:587");
}

TEST(Window, ANewHostIsShownAsNeverCheckedAndRemoveDropsItsRecord) {
    Profile p;
    tidemark::save(db_of({{"a.example", record(Json{{"state", "unknown"}, {"error", "boom"}},
                                               Json{{"state", "unknown"}})}}));
    Tidemark w(no_pass());
    ASSERT_NE(row(w, "a.example"), nullptr);
    EXPECT_EQ(in(row(w, "a.example"), "note"), nullptr);

    w.remove("a.example");
    EXPECT_EQ(w.app.status->text(), "Stopped watching a.example.");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::INK_3));
    EXPECT_EQ(row(w, "a.example"), nullptr);
    EXPECT_TRUE(p.disk()["state"].empty());
    EXPECT_TRUE(p.disk()["assets"].empty());

    type(w, "a.example");
    QWidget* r = row(w, "a.example");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ui::ink_of(in(r, "dot")), c(theme::INK_3));
    EXPECT_EQ(cell(w, "a.example", "Certificate", "value")->text(), "\u2014");
    EXPECT_EQ(cell(w, "a.example", "Registration", "value")->text(), "\u2014");
    EXPECT_EQ(cell(w, "a.example", "Certificate", "caption")->text(), "CERTIFICATE");
    EXPECT_EQ(in(r, "note")->text(), "Not checked yet.");
    EXPECT_EQ(in(r, "internal"), nullptr);

    // The row's own Remove button does the same.
    QTest::mouseClick(r->findChild<QAbstractButton*>("remove"), Qt::LeftButton);
    EXPECT_EQ(row(w, "a.example"), nullptr);
}

TEST(Window, TheListHoldsAThousandHosts) {
    Profile p;
    std::vector<std::pair<std::string, Json>> hosts;
    for (int i = 0; i < 999; ++i) {
        hosts.emplace_back("h" + std::to_string(i) + ".example", Json());
    }
    tidemark::save(db_of(hosts));
    Tidemark w(no_pass());
    type(w, "one-more.example");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::GOOD));
    EXPECT_EQ(p.disk()["assets"].size(), 1000u);
    const std::string before = p.bytes();
    type(w, "too-many.example");
    EXPECT_TRUE(w.app.status->text().contains("full"));
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::AMBER));
    EXPECT_EQ(p.bytes(), before);
    EXPECT_EQ(shown_hosts(w).size(), 1000u);
}

TEST(Window, ClockCellsShowDaysExpiryErrorsAndDetails) {
    Profile p;
    const std::string long_issuer(50, 'I');
    const Json unknown_domain = Json{{"state", "unknown"}, {"error", "internal host"}};
    tidemark::save(db_of({
        {"warn.example", record(Json{{"issuer", long_issuer},
                                     {"expires", "2025-06-01T23:59:59+00:00"},
                                     {"days", 12},
                                     {"state", "warning"}},
                                Json{{"expires", "2026-01-01"},
                                     {"days", 300},
                                     {"state", "ok"},
                                     {"registrar", "Registrar One"}},
                                "warning")},
        {"zero.example",
         record(Json{{"expires", "2025-06-01T23:59:59+00:00"}, {"days", 0}, {"state", "critical"}},
                Json{{"state", "unknown"}}, "critical")},
        {"gone.example",
         record(Json{{"expires", "2025-05-30T00:00:00+00:00"}, {"days", -2}, {"state", "expired"}},
                Json{{"days", nullptr}, {"state", "unknown"}}, "expired")},
        {"intranet", record(Json{{"state", "unknown"}, {"error", "connection refused"}},
                            unknown_domain, "unknown", true)},
    }));
    Tidemark w(no_pass());
    struct Row {
        const char* host;
        const char* clock;
        QString value;
        std::string_view colour;
        QString detail;  // empty: no detail line
    } rows[] = {
        {"warn.example", "Certificate", "2025-06-01   12 days", theme::AMBER, QString(40, 'I')},
        {"warn.example", "Registration", "2026-01-01   300 days", theme::GOOD, "Registrar One"},
        {"zero.example", "Certificate", "2025-06-01   0 days", theme::BAD, ""},
        {"zero.example", "Registration", "not known", theme::INK_3, ""},
        {"gone.example", "Certificate", "2025-05-30   EXPIRED", theme::BAD, ""},
        {"gone.example", "Registration", "not known", theme::INK_3, ""},
        {"intranet", "Certificate", "connection refused", theme::INK_3, ""},
        {"intranet", "Registration", "internal host", theme::INK_3, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.host) + " " + r.clock);
        QLabel* value = cell(w, r.host, r.clock, "value");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->text(), r.value);
        EXPECT_EQ(ui::ink_of(value), c(r.colour));
        QLabel* detail = cell(w, r.host, r.clock, "detail");
        EXPECT_EQ(detail ? detail->text() : QString(), r.detail);
    }
    EXPECT_EQ(ui::ink_of(in(row(w, "warn.example"), "dot")), c(theme::AMBER));
    EXPECT_EQ(ui::ink_of(in(row(w, "gone.example"), "dot")), c(theme::BAD));
    ASSERT_NE(in(row(w, "intranet"), "internal"), nullptr);
    EXPECT_EQ(ui::ink_of(in(row(w, "intranet"), "internal")), c(theme::CYAN));
    EXPECT_EQ(in(row(w, "warn.example"), "internal"), nullptr);
    EXPECT_EQ(in(row(w, "warn.example"), "note"), nullptr);
}

TEST(Window, HandEditedRecordsOfTheWrongShapeDrawAsUnknown) {
    Profile p;
    Json db = db_of({{"odd.example", Json()}, {"odd.example", Json()}, {"two.example", Json()}});
    db["state"]["odd.example"] = Json{{"state", 7},
                                      {"ssl", Json{{"days", "soon"}, {"error", 3}}},
                                      {"domain", "not a clock"},
                                      {"internal", "yes"}};
    db["state"]["two.example"] = "not a record";
    tidemark::save(db);
    Tidemark w(no_pass());
    EXPECT_EQ(shown_hosts(w), (std::vector<std::string>{"odd.example", "two.example"}));
    EXPECT_EQ(ui::ink_of(in(row(w, "odd.example"), "dot")), c(theme::INK_3));
    EXPECT_EQ(cell(w, "odd.example", "Certificate", "value")->text(), "not known");
    EXPECT_EQ(cell(w, "odd.example", "Registration", "value")->text(), "\u2014");
    EXPECT_EQ(in(row(w, "odd.example"), "internal"), nullptr);
    EXPECT_NE(in(row(w, "two.example"), "note"), nullptr);
}

// ---- check --------------------------------------------------------------------------------------

TEST(Window, CheckWithAnEmptyListStartsNothing) {
    Profile p;
    bool ran = false;
    tidemark::WindowParts parts;
    parts.pass = [&](const tidemark::Progress&) {
        ran = true;
        return tidemark::PassResult{};
    };
    Tidemark w(quiet(parts));
    QTest::mouseClick(w.check_btn, Qt::LeftButton);
    EXPECT_EQ(w.app.status->text(), "Add something to watch first.");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::AMBER));
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(w.check_btn->isEnabled());
}

TEST(Window, APassEndsWithItsOutcomeInTheStatusLine) {
    struct Row {
        const char* label;
        int alerts;
        bool fail;
        QString message;
        std::string_view colour;
    } rows[] = {
        {"three alerts", 3, false, "3 thing(s) changed and were notified.", theme::WARN},
        {"no alert", 0, false, "Checked. Nothing crossed a line \u2014 that is the good outcome.",
         theme::GOOD},
        {"failure", 0, true, "Could not write the watch list: disk full", theme::BAD},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        Profile p;
        tidemark::save(db_of({{"a.example", Json()}}));
        std::promise<void> release;
        auto go = release.get_future().share();
        tidemark::WindowParts parts;
        parts.pass = [&, go](const tidemark::Progress& progress) {
            progress(1, 1, "");
            go.wait();
            if (r.fail) {
                throw std::runtime_error("Could not write the watch list: disk full");
            }
            tidemark::PassResult result;
            result.db = db_of({{"a.example", record(Json{{"days", 40},
                                                         {"state", "ok"},
                                                         {"expires", "2025-07-01T00:00:00+00:00"}},
                                                    Json{{"state", "unknown"}})}});
            for (int i = 0; i < r.alerts; ++i) {
                result.alerts.push_back({"notice", "a.example", "m"});
            }
            return result;
        };
        Tidemark w(quiet(parts));
        QTest::mouseClick(w.check_btn, Qt::LeftButton);
        EXPECT_EQ(w.app.status->text(), "Checking 1 asset(s)\u2026");
        EXPECT_EQ(ui::ink_of(w.app.status), c(theme::CYAN));
        EXPECT_FALSE(w.check_btn->isEnabled());
        EXPECT_EQ(w.check_btn->text(), "Checking\u2026");
        EXPECT_TRUE(wait_for([&] { return w.app.status->text() == "Checked 1 of 1"; }));
        release.set_value();
        ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
        EXPECT_EQ(w.check_btn->text(), "Check now");
        EXPECT_EQ(w.app.status->text(), r.message);
        EXPECT_EQ(ui::ink_of(w.app.status), c(r.colour));
        // A failed pass leaves the list as it was; a finished one shows the new readings.
        QLabel* value = cell(w, "a.example", "Certificate", "value");
        EXPECT_EQ(value->text(), r.fail ? "\u2014" : "2025-07-01   40 days");
    }
}

// An unattended run holds the pass lock: the window's pass checks nothing and says so as a
// warning, and the list stays as it was.
TEST(Window, CheckNowWhileAnotherCheckRunsIsAWarning) {
    Profile p;
    tidemark::save(db_of({{"a.example", Json()}}));
    const std::string before = p.bytes();
    const kit::FileLock other(fs::path(p.file()) += ".pass");
    bool checked = false;
    tidemark::WindowParts parts;
    parts.pass = tidemark::real_pass([](const std::string&, const std::string&) {},
                                     [&](std::string_view, bool) {
                                         checked = true;
                                         return Json::object();
                                     });
    Tidemark w(quiet(parts));
    QTest::mouseClick(w.check_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
    EXPECT_EQ(w.app.status->text(), "A check is already running.");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::WARN));
    EXPECT_FALSE(checked);
    EXPECT_EQ(p.bytes(), before);
    EXPECT_EQ(shown_hosts(w), std::vector<std::string>{"a.example"});
}

// The status line counts the hosts whose checks have ended, in whatever order they end: the
// first host is still being checked when the other two are done.
TEST(Window, ThePassCountsTheHostsCheckedAsTheyEnd) {
    Profile p;
    tidemark::save(db_of({{"a.example", Json()}, {"b.example", Json()}, {"c.example", Json()}}));
    std::promise<void> release;
    auto go = release.get_future().share();
    tidemark::CheckFn check = [go](std::string_view host, bool) {
        if (host == "a.example") {
            go.wait();
        }
        return Json{{"ok", true},
                    {"host", std::string(host)},
                    {"internal", false},
                    {"checked", "2025-03-03 09:00:12"},
                    {"ssl", Json{{"state", "unknown"}, {"error", "Connection refused"}}},
                    {"domain", Json{{"state", "unknown"}, {"error", "not checked"}}},
                    {"state", "unknown"}};
    };
    tidemark::WindowParts parts;
    parts.pass = tidemark::real_pass([](const std::string&, const std::string&) {}, check);
    Tidemark w(quiet(parts));
    QTest::mouseClick(w.check_btn, Qt::LeftButton);
    EXPECT_TRUE(wait_for([&] { return w.app.status->text() == "Checked 2 of 3"; }))
        << w.app.status->text().toStdString();
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::CYAN));
    EXPECT_EQ(w.check_btn->text(), "Checking\u2026");
    release.set_value();
    ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
    EXPECT_EQ(shown_hosts(w), (std::vector<std::string>{"a.example", "b.example", "c.example"}));
}

TEST(Window, AnAddAndARemoveDuringAPassSurviveIt) {
    Profile p;
    tidemark::save(db_of({{"a.example", Json()}, {"b.example", Json()}}));
    std::promise<void> release, reached;
    auto go = release.get_future().share();
    tidemark::CheckFn slow = [go, &reached](std::string_view host, bool) {
        if (host == "a.example") {
            reached.set_value();
            go.wait();
        }
        return Json{{"ok", true},
                    {"host", std::string(host)},
                    {"internal", false},
                    {"checked", "2025-03-03 09:00:12"},
                    {"ssl", Json{{"issuer", "Test CA"},
                                 {"expires", "2030-01-01T00:00:00+00:00"},
                                 {"days", 1000},
                                 {"state", "ok"},
                                 {"trusted", true},
                                 {"error", nullptr}}},
                    {"domain", Json{{"state", "unknown"}, {"error", "not checked"}}},
                    {"state", "ok"}};
    };
    tidemark::WindowParts parts;
    parts.pass = tidemark::real_pass([](const std::string&, const std::string&) {}, slow);
    Tidemark w(quiet(parts));
    QTest::mouseClick(w.check_btn, Qt::LeftButton);
    reached.get_future().wait();

    type(w, "new.example");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::GOOD));
    w.remove("b.example");
    EXPECT_TRUE(w.schedule_btn->isEnabled());
    release.set_value();
    ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));

    EXPECT_EQ(shown_hosts(w), (std::vector<std::string>{"a.example", "new.example"}));
    EXPECT_EQ(cell(w, "a.example", "Certificate", "value")->text(), "2030-01-01   1000 days");
    EXPECT_NE(in(row(w, "new.example"), "note"), nullptr);
    const Json disk = p.disk();
    EXPECT_EQ(disk["assets"].size(), 2u);
    EXPECT_TRUE(disk["state"].contains("a.example"));
    EXPECT_FALSE(disk["state"].contains("b.example"));
    EXPECT_EQ(w.db, disk);
}

// ---- the file
// ------------------------------------------------------------------------------------

TEST(Window, ASaveThatFailsIsReportedAndChangesNothing) {
    Profile p;
    tidemark::save(db_of({{"a.example", Json()}}));
    fs::permissions(p.file(),
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = p.bytes();
    Tidemark w(no_pass());
    type(w, "b.example");
    EXPECT_TRUE(w.app.status->text().startsWith("Could not save: "));
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
    EXPECT_EQ(w.entry->text(), "b.example");  // what was typed is not lost
    EXPECT_EQ(shown_hosts(w), std::vector<std::string>{"a.example"});
    w.remove("a.example");
    EXPECT_TRUE(w.app.status->text().startsWith("Could not save: "));
    EXPECT_EQ(shown_hosts(w), std::vector<std::string>{"a.example"});
    EXPECT_EQ(p.bytes(), before);
}

TEST(Window, ADamagedFileIsNeverWrittenOverAndCanBeKeptAside) {
    for (int answer : {-1, 0, 1}) {
        SCOPED_TRACE(answer);
        Profile p;
        fs::create_directories(p.file().parent_path());
        test::TempDir scratch;
        const std::string broken = "{\"assets\": [{\"host\": \"a.example\"";
        std::ofstream(p.file(), std::ios::binary) << broken;
        Tidemark w(no_pass());
        w.app.root->show();
        int asked = 0;
        w.app.dialogs.choose = [&](std::string_view, std::string_view text,
                                   const std::vector<std::string>& choices, int escape) {
            ++asked;
            EXPECT_NE(text.find(p.file().string()), std::string_view::npos);
            EXPECT_EQ(choices,
                      (std::vector<std::string>{"Keep a copy and start a new list", "Quit"}));
            EXPECT_EQ(escape, 1) << "Escape means Quit";
            return answer;
        };
        EXPECT_TRUE(w.damaged());
        EXPECT_TRUE(w.app.status->text().contains(QString::fromStdString(p.file().string())));
        EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
        // The list area says what is wrong, not that nothing is watched.
        EXPECT_EQ(w.list->inner->findChild<QWidget*>("empty"), nullptr);
        QWidget* note = w.list->inner->findChild<QWidget*>("damaged");
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(in(note, "why")->text().contains(QString::fromStdString(p.file().string())));
        EXPECT_EQ(ui::ink_of(in(note, "title")), c(theme::BAD));
        ASSERT_TRUE(wait_for([&] { return asked == 1; }));

        if (answer == -1) {  // no choice: the window stays, refusing every change
            type(w, "b.example");
            EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
            QTest::mouseClick(w.check_btn, Qt::LeftButton);
            EXPECT_EQ(test::read_file(p.file()), broken);
            EXPECT_TRUE(w.app.root->isVisible());
            // The note's own button keeps the file aside, as the question's first choice does.
            QTest::mouseClick(w.list->inner->findChild<QAbstractButton*>("keep"), Qt::LeftButton);
            EXPECT_FALSE(w.damaged());
            EXPECT_FALSE(fs::exists(p.file()));
            EXPECT_NE(w.list->inner->findChild<QWidget*>("empty"), nullptr);
        } else if (answer == 0) {  // kept aside, then a new list
            EXPECT_FALSE(w.damaged());
            EXPECT_EQ(w.list->inner->findChild<QWidget*>("damaged"), nullptr);
            EXPECT_NE(w.list->inner->findChild<QWidget*>("empty"), nullptr);
            EXPECT_FALSE(fs::exists(p.file()));
            int copies = 0;
            for (const auto& e : fs::directory_iterator(p.file().parent_path())) {
                if (e.path().filename().string().starts_with("assets.json.damaged-")) {
                    ++copies;
                    EXPECT_EQ(test::read_file(e.path()), broken);
                }
            }
            EXPECT_EQ(copies, 1);
            type(w, "b.example");
            EXPECT_EQ(p.disk()["assets"][0]["host"], "b.example");
        } else {  // quit: the file stays as it was
            EXPECT_FALSE(w.app.root->isVisible());
            EXPECT_EQ(test::read_file(p.file()), broken);
        }
    }
}

TEST(Window, SaveReportWritesTheWindowsListWhereTheUserSays) {
    Profile p;
    tidemark::save(db_of({{"a.example", Json()}}));
    test::TempDir out;
    Tidemark w(no_pass());
    std::string proposed;
    w.app.dialogs.save_dialog = [&](std::string_view name, std::string_view) {
        proposed = std::string(name);
        return (out / "r.pdf").string();
    };
    QString opened;
    w.app.open_url = [&](const QString& url) {
        opened = url;
        return true;
    };
    QTest::mouseClick(w.pdf_btn, Qt::LeftButton);
    EXPECT_TRUE(proposed.starts_with("tidemark-"));
    EXPECT_EQ(w.app.status->text(), QString::fromStdString("Saved " + (out / "r.pdf").string()));
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::GOOD));
    EXPECT_TRUE(test::read_file(out / "r.pdf").starts_with("%PDF-1.4"));
    EXPECT_TRUE(opened.endsWith("r.pdf"));
}

TEST(Window, AFileThatCannotBeReadYetHoldsChangesUntilItCan) {
    Profile p;
    fs::create_directories(p.file());  // a folder where the file should be: reading it fails
    Tidemark w(no_pass());
    EXPECT_TRUE(w.damaged());
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
    type(w, "a.example");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
    EXPECT_EQ(w.entry->text(), "a.example");
    EXPECT_TRUE(fs::is_directory(p.file()));
    fs::remove(p.file());
    type(w, "a.example");
    EXPECT_FALSE(w.damaged());
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::GOOD));
    EXPECT_EQ(p.disk()["assets"].size(), 1u);
}

TEST(Window, AVeryLongHostIsCutAtTheEdgeAndKeepsItsRemoveButton) {
    Profile p;
    const std::string host = std::string(240, 'a') + ".example";
    tidemark::save(db_of({{host, Json()}}));
    Tidemark w(no_pass());
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    QCoreApplication::processEvents();
    auto* remove = row(w, host)->findChild<QAbstractButton*>("remove");
    const QPoint right = remove->mapTo(w.list->canvas->viewport(), remove->rect().topRight());
    EXPECT_LE(right.x(), w.list->canvas->viewport()->width());
    EXPECT_EQ(in(row(w, host), "host")->text().toStdString(), host);
}

TEST(Window, APassOverALoopbackHostShowsItsRealReading) {
    Profile p;
    test::TlsServer server;
    const std::string host = "localhost:" + std::to_string(server.port());
    std::vector<std::string> alerts;
    tidemark::WindowParts parts;
    parts.pass = tidemark::real_pass([&](const std::string& title, const std::string& body) {
        alerts.push_back(title + " | " + body);
    });
    Tidemark w(quiet(parts));
    type(w, QString::fromStdString(host));
    QTest::mouseClick(w.check_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
    // The test CA is not trusted here, so the one alert is the loss of trust.
    EXPECT_EQ(w.app.status->text(), "1 thing(s) changed and were notified.");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::WARN));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].starts_with("Tidemark: action needed | TLS certificate is not trusted"));
    EXPECT_TRUE(cell(w, host, "Certificate", "value")->text().contains(" days"));
    EXPECT_EQ(cell(w, host, "Registration", "value")->text(), "internal host");
    EXPECT_NE(in(row(w, host), "internal"), nullptr);
    EXPECT_EQ(in(row(w, host), "note"), nullptr);
}

TEST(Window, TheBadgeIsRebuiltAtStartAndAfterEachAddAndRemove) {
    Profile p;
    int badges = 0, dialogs = 0;
    tidemark::WindowParts parts = no_pass();
    parts.badge = [&](Tidemark&) { ++badges; };
    parts.schedule_dialog = [&](Tidemark&) { ++dialogs; };
    Tidemark w(parts);
    EXPECT_EQ(badges, 1);
    type(w, "a.example");
    EXPECT_EQ(badges, 2);
    type(w, "a.example");  // refused: nothing changed, nothing asked
    EXPECT_EQ(badges, 2);
    w.remove("a.example");
    EXPECT_EQ(badges, 3);
    QTest::mouseClick(w.schedule_btn, Qt::LeftButton);
    EXPECT_EQ(dialogs, 1);
}
