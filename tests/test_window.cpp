// The main window on real widgets offscreen, over a data file in a temporary APPDATA: what the
// user types and clicks, what the rows and the status line then show, and what the file holds.

#include "app/desktop/window.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QScrollBar>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/core/hostlist.h"
#include "app/core/last_pass.h"
#include "app/core/user_settings.h"
#include "app/core/watch.h"
#include "app/desktop/table.h"
#include "kit/base/clock.h"
#include "kit/expiry/expiry.h"
#include "kit/store/store.h"
#include "tests/support/certs.h"
#include "tests/support/names.h"
#include "tests/support/profile.h"
#include "tests/support/program.h"
#include "tests/support/records.h"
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

// A private per-user folder for one test (APPDATA points into it), which keeps the window's view
// choices too: each test's start from nothing and never reach the user's own.
class Profile : public test::Profile {
  public:
    Profile() {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((root() / "config").string()));
    }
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
    return test::record({.host = "x",
                         .checked = "2025-03-03 09:00:12",
                         .state = std::move(level),
                         .ssl = std::move(ssl),
                         .domain = std::move(domain),
                         .internal = internal});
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

// The hosts the list shows, in its order. The card view makes cards only near the visible part,
// so this asks the window rather than counting the cards.
std::vector<std::string> shown_hosts(Tidemark& w) {
    return tidemark::detail::shown_hosts(w);
}

// The window's widgets, found as a user finds them: by name, by type or by the text they show.
struct Seen {
    ui::FlatButton* add_btn;
    ui::FlatButton* import_btn;
    ui::FlatButton* cards_btn;
    ui::FlatButton* table_btn;
    ui::FlatButton* schedule_btn;
    ui::FlatButton* last_check;
    std::array<ui::FlatButton*, tidemark::LEVELS.size()> counts{};  // in the order of LEVELS
    QLineEdit* filter;
    QComboBox* sort_box;
    QStackedWidget* views;
    tidemark::AssetTable* table;
    QLabel* no_match;
};

ui::FlatButton* labelled(QWidget* root, const QString& text) {
    for (auto* b : root->findChildren<ui::FlatButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

Seen seen(Tidemark& w) {
    QWidget* root = w.app.root;
    Seen s{};
    s.add_btn = labelled(root, QStringLiteral("Add asset"));
    s.import_btn = labelled(root, QStringLiteral("Import\u2026"));
    s.schedule_btn = labelled(root, QStringLiteral("Background checks"));
    s.cards_btn = root->findChild<ui::FlatButton*>("cards");
    s.table_btn = root->findChild<ui::FlatButton*>("table");
    s.last_check = root->findChild<ui::FlatButton*>("last_check");
    auto* strip = root->findChild<QWidget*>("strip");
    for (std::size_t i = 0; i < s.counts.size(); ++i) {
        s.counts[i] =
            strip->findChild<ui::FlatButton*>(ui::text(kit::expiry::word(tidemark::LEVELS[i])));
    }
    s.filter = strip->findChild<QLineEdit*>("filter");
    s.sort_box = strip->findChild<QComboBox*>("sort");
    s.views = root->findChild<QStackedWidget*>();
    s.table = root->findChild<tidemark::AssetTable*>();
    s.no_match = root->findChild<QLabel*>("no_match");
    return s;
}

// The view and the sort order as the user picks and sees them: the toggle pressed, the choice
// made in the sort box.
void show_view(Tidemark& w, tidemark::View v) {
    QTest::mouseClick(v == tidemark::View::table ? seen(w).table_btn : seen(w).cards_btn,
                      Qt::LeftButton);
}

tidemark::View view_of(Tidemark& w) {
    return seen(w).table_btn->isChecked() ? tidemark::View::table : tidemark::View::cards;
}

void choose_sort(Tidemark& w, tidemark::Sort sort) {
    QComboBox* box = seen(w).sort_box;
    const int index = box->findData(ui::text(tidemark::sort_key(sort)));
    box->setCurrentIndex(index);
    emit box->activated(index);
}

tidemark::Sort sort_of(Tidemark& w) {
    return tidemark::sort_from_key(seen(w).sort_box->currentData().toString().toStdString());
}

void type(Tidemark& w, const QString& text) {
    w.entry->setText(text);
    QTest::keyClick(w.entry, Qt::Key_Return);
}

// The header badge asks the system's scheduler; these tests leave it alone.
tidemark::WindowParts quiet(tidemark::WindowParts parts) {
    parts.badge = [](Tidemark&) {};
    return parts;
}

// A pass that is never run: the tests that use it never press "Check now".
tidemark::WindowParts no_pass() {
    tidemark::WindowParts parts;
    parts.pass = [](const tidemark::Progress&, std::stop_token) -> tidemark::PassResult {
        throw std::logic_error("no pass expected");
    };
    return quiet(parts);
}

// A clock stopped at `day` (UTC midnight) plus `hours`, for days counted to "today".
tidemark::WindowParts at(tidemark::WindowParts parts, std::chrono::sys_days day, int hours = 0) {
    const auto now = std::chrono::system_clock::time_point(day) + std::chrono::hours(hours);
    parts.now = [now] { return now; };
    return parts;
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
    EXPECT_EQ(seen(w).schedule_btn->text(), "Background checks");
    EXPECT_TRUE(w.app.status->text().isEmpty());
    auto* note = w.list->inner->findChild<QLabel*>();
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->text().startsWith("Nothing is being watched yet.\n\nAdd a domain"));
    EXPECT_EQ(ui::ink_of(note), c(theme::INK_3));
    EXPECT_FALSE(fs::exists(p.db()));  // opening writes nothing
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
    const Json disk = p.read();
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
    const Json disk = p.read();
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
    EXPECT_TRUE(p.read()["state"].empty());
    EXPECT_TRUE(p.read()["assets"].empty());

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
    EXPECT_EQ(p.read()["assets"].size(), 1000u);
    const std::string before = p.bytes();
    type(w, "too-many.example");
    EXPECT_TRUE(w.app.status->text().contains("full"));
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::AMBER));
    EXPECT_TRUE(p.bytes() == before) << "the pass wrote the data file";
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
                                Json{{"expires", "2026-03-17"},
                                     {"days", 300},
                                     {"state", "ok"},
                                     {"registrar", "Registrar One"}},
                                "warning")},
        {"zero.example",
         record(Json{{"expires", "2025-05-20T23:59:59+00:00"}, {"days", 0}, {"state", "critical"}},
                Json{{"state", "unknown"}}, "critical")},
        {"gone.example",
         record(Json{{"expires", "2025-05-18T00:00:00+00:00"}, {"days", -2}, {"state", "expired"}},
                Json{{"days", nullptr}, {"state", "unknown"}}, "expired")},
        {"intranet", record(Json{{"state", "unknown"}, {"error", "connection refused"}},
                            unknown_domain, "unknown", true)},
        {"soon.example",
         record(Json{{"expires", "2025-06-09T23:59:59+00:00"}, {"days", 20}, {"state", "notice"}},
                Json{{"state", "unknown"}}, "notice")},
    }));
    // Days are counted to today, which here is 2025-05-20, noon UTC.
    Tidemark w(at(no_pass(), std::chrono::sys_days(std::chrono::May / 20 / 2025), 12));
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    struct Row {
        const char* host;
        const char* clock;
        QString value;
        std::string_view colour;
        QString detail;  // empty: no detail line
    } rows[] = {
        {"warn.example", "Certificate", "2025-06-01   12 days", theme::AMBER,
         QString(39, 'I') + "\u2026"},
        {"warn.example", "Registration", "2026-03-17   300 days", theme::GOOD, "Registrar One"},
        {"zero.example", "Certificate", "2025-05-20   0 days", theme::BAD, ""},
        {"zero.example", "Registration", "not known", theme::INK_3, ""},
        {"gone.example", "Certificate", "2025-05-18   EXPIRED", theme::BAD, ""},
        {"gone.example", "Registration", "not known", theme::INK_3, ""},
        {"intranet", "Certificate", "connection refused", theme::INK_3, ""},
        {"intranet", "Registration", "internal host", theme::INK_3, ""},
        {"soon.example", "Certificate", "2025-06-09   20 days", theme::CYAN, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.host) + " " + r.clock);
        QLabel* value = cell(w, r.host, r.clock, "value");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->text(), r.value);
        EXPECT_EQ(ui::ink_of(value), c(r.colour));
        // A cut detail line ends with an ellipsis and tells the whole text in its tooltip.
        auto* detail = dynamic_cast<ui::CutLabel*>(cell(w, r.host, r.clock, "detail"));
        EXPECT_EQ((detail ? detail->shown() : QString()).toStdString(), r.detail.toStdString());
        if (detail != nullptr && detail->cut()) {
            EXPECT_EQ(detail->text().toStdString(), long_issuer);
        }
        // The window's own clock cell, drawn from the stored clock, says the same.
        QWidget holder;
        const char* key = std::string_view(r.clock) == "Certificate" ? "ssl" : "domain";
        QWidget* drawn = w._clock(&holder, r.clock, w.db["state"][r.host][key]);
        auto* again = drawn->findChild<QLabel*>("value");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->text(), r.value);
        EXPECT_EQ(ui::ink_of(again), c(r.colour));
    }
    EXPECT_EQ(ui::ink_of(in(row(w, "warn.example"), "dot")), c(theme::AMBER));
    EXPECT_EQ(ui::ink_of(in(row(w, "gone.example"), "dot")), c(theme::BAD));
    EXPECT_EQ(ui::ink_of(in(row(w, "soon.example"), "dot")), c(theme::CYAN));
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
    parts.pass = [&](const tidemark::Progress&, std::stop_token) {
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
        parts.pass = [&, go](const tidemark::Progress& progress, std::stop_token) {
            progress({.checked = 1, .total = 1});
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
        Tidemark w(at(quiet(parts), std::chrono::sys_days(std::chrono::May / 22 / 2025)));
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
    const kit::FileLock other(fs::path(p.db()) += ".pass");
    bool checked = false;
    tidemark::WindowParts parts;
    parts.pass = tidemark::real_pass([](const std::string&, const std::string&) {},
                                     [&](std::string_view, bool, const kit::expiry::CheckOptions&) {
                                         checked = true;
                                         return Json::object();
                                     });
    Tidemark w(quiet(parts));
    QTest::mouseClick(w.check_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
    EXPECT_EQ(w.app.status->text(), "A check is already running.");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::WARN));
    EXPECT_FALSE(checked);
    EXPECT_TRUE(p.bytes() == before) << "the pass wrote the data file";
    EXPECT_EQ(shown_hosts(w), std::vector<std::string>{"a.example"});
}

// The status line counts the hosts whose checks have ended, in whatever order they end: the
// first host is still being checked when the other two are done.
TEST(Window, ThePassCountsTheHostsCheckedAsTheyEnd) {
    Profile p;
    tidemark::save(db_of({{"a.example", Json()}, {"b.example", Json()}, {"c.example", Json()}}));
    std::promise<void> release;
    auto go = release.get_future().share();
    tidemark::CheckFn check = [go](std::string_view host, bool, const kit::expiry::CheckOptions&) {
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
    // The line goes on to name a.example once its check is seen to have started
    // (WindowPass.CardsFillAsEachCheckEndsAndGoBackWhenThePassFails).
    EXPECT_TRUE(wait_for([&] { return w.app.status->text().startsWith("Checked 2 of 3"); }))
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
    tidemark::CheckFn slow = [go, &reached](std::string_view host, bool,
                                            const kit::expiry::CheckOptions&) {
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
    Tidemark w(at(quiet(parts), std::chrono::sys_days(std::chrono::April / 7 / 2027)));
    QTest::mouseClick(w.check_btn, Qt::LeftButton);
    reached.get_future().wait();

    type(w, "new.example");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::GOOD));
    w.remove("b.example");
    EXPECT_TRUE(seen(w).schedule_btn->isEnabled());
    release.set_value();
    ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));

    EXPECT_EQ(shown_hosts(w), (std::vector<std::string>{"a.example", "new.example"}));
    EXPECT_EQ(cell(w, "a.example", "Certificate", "value")->text(), "2030-01-01   1000 days");
    EXPECT_NE(in(row(w, "new.example"), "note"), nullptr);
    const Json disk = p.read();
    EXPECT_EQ(disk["assets"].size(), 2u);
    EXPECT_TRUE(disk["state"].contains("a.example"));
    EXPECT_FALSE(disk["state"].contains("b.example"));
    EXPECT_EQ(w.db, disk);
}

// ---- the file -----------------------------------------------------------------------------------

TEST(Window, ASaveThatFailsIsReportedAndChangesNothing) {
    Profile p;
    tidemark::save(db_of({{"a.example", Json()}}));
    fs::permissions(p.db(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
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
    EXPECT_TRUE(p.bytes() == before) << "the pass wrote the data file";
}

TEST(Window, ADamagedFileIsNeverWrittenOverAndCanBeKeptAside) {
    for (int answer : {-1, 0, 1}) {
        SCOPED_TRACE(answer);
        Profile p;
        fs::create_directories(p.db().parent_path());
        test::TempDir scratch;
        const std::string broken = "{\"assets\": [{\"host\": \"a.example\"";
        std::ofstream(p.db(), std::ios::binary) << broken;
        Tidemark w(no_pass());
        w.app.root->show();
        int asked = 0;
        w.app.dialogs.choose = [&](std::string_view, std::string_view text,
                                   const std::vector<std::string>& choices, int escape) {
            ++asked;
            EXPECT_NE(text.find(p.db().string()), std::string_view::npos);
            EXPECT_EQ(choices,
                      (std::vector<std::string>{"Keep a copy and start a new list", "Quit"}));
            EXPECT_EQ(escape, 1) << "Escape means Quit";
            return answer;
        };
        EXPECT_TRUE(tidemark::detail::damaged(w));
        EXPECT_TRUE(w.app.status->text().contains(QString::fromStdString(p.db().string())));
        EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
        // The list area says what is wrong, not that nothing is watched.
        EXPECT_EQ(w.list->inner->findChild<QWidget*>("empty"), nullptr);
        QWidget* note = w.list->inner->findChild<QWidget*>("damaged");
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(in(note, "why")->text().contains(QString::fromStdString(p.db().string())));
        EXPECT_EQ(ui::ink_of(in(note, "title")), c(theme::BAD));
        ASSERT_TRUE(wait_for([&] { return asked == 1; }));

        if (answer == -1) {  // no choice: the window stays, refusing every change
            type(w, "b.example");
            EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
            QTest::mouseClick(w.check_btn, Qt::LeftButton);
            EXPECT_EQ(test::read_file(p.db()), broken);
            EXPECT_TRUE(w.app.root->isVisible());
            // The note's own button keeps the file aside, as the question's first choice does.
            QTest::mouseClick(w.list->inner->findChild<QAbstractButton*>("keep"), Qt::LeftButton);
            EXPECT_FALSE(tidemark::detail::damaged(w));
            EXPECT_FALSE(fs::exists(p.db()));
            EXPECT_NE(w.list->inner->findChild<QWidget*>("empty"), nullptr);
        } else if (answer == 0) {  // kept aside, then a new list
            EXPECT_FALSE(tidemark::detail::damaged(w));
            EXPECT_EQ(w.list->inner->findChild<QWidget*>("damaged"), nullptr);
            EXPECT_NE(w.list->inner->findChild<QWidget*>("empty"), nullptr);
            EXPECT_FALSE(fs::exists(p.db()));
            int copies = 0;
            for (const auto& e : fs::directory_iterator(p.db().parent_path())) {
                if (e.path().filename().string().starts_with("assets.json.damaged-")) {
                    ++copies;
                    EXPECT_EQ(test::read_file(e.path()), broken);
                }
            }
            EXPECT_EQ(copies, 1);
            type(w, "b.example");
            EXPECT_EQ(p.read()["assets"][0]["host"], "b.example");
        } else {  // quit: the file stays as it was
            EXPECT_FALSE(w.app.root->isVisible());
            EXPECT_EQ(test::read_file(p.db()), broken);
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
    fs::create_directories(p.db());  // a folder where the file should be: reading it fails
    Tidemark w(no_pass());
    EXPECT_TRUE(tidemark::detail::damaged(w));
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
    type(w, "a.example");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
    EXPECT_EQ(w.entry->text(), "a.example");
    EXPECT_TRUE(fs::is_directory(p.db()));
    fs::remove(p.db());
    type(w, "a.example");
    EXPECT_FALSE(tidemark::detail::damaged(w));
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::GOOD));
    EXPECT_EQ(p.read()["assets"].size(), 1u);
}

TEST(Window, TheStatusLineSaysOnceWhereTheFormerDataWent) {
    Profile p;
    // No folder chosen, and a list where an older release kept it: the program's start moves it.
    const fs::path home = p.root() / "home";
    test::EnvGuard appdata("APPDATA", nullptr);
    test::EnvGuard home_var("HOME", home.c_str());
    test::EnvGuard xdg("XDG_DATA_HOME", nullptr);
    test::EnvGuard chosen("TIDEMARK_DATA", nullptr);
    test::EnvGuard note("TIDEMARK_DATA_NOTE", nullptr);
    kit::save_json(home / "Norvane" / "tidemark" / "assets.json",
                   db_of({{"moved.example", nullptr}}));
    const std::string line = tidemark::settle_data_folder();
    ASSERT_TRUE(line.starts_with("Moved the data from ")) << line;
    tidemark::hand_data_note(line);
    {
        Tidemark w(no_pass());
        EXPECT_EQ(w.app.status->text().toStdString(), line);
        EXPECT_EQ(shown_hosts(w), std::vector<std::string>{"moved.example"});
    }
    // Shown by one window only: the next start of the window (or a program it starts) has none.
    Tidemark again(no_pass());
    EXPECT_TRUE(again.app.status->text().isEmpty());
    EXPECT_EQ(shown_hosts(again), std::vector<std::string>{"moved.example"});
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
    // An address: the real pass looks a name up with the machine's resolver.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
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
    EXPECT_TRUE(alerts[0].starts_with("Tidemark: action needed | " + host +
                                      ": TLS certificate is not trusted"));
    EXPECT_TRUE(cell(w, host, "Certificate", "value")->text().contains(" days"));
    EXPECT_EQ(cell(w, host, "Registration", "value")->text(), "internal host");
    EXPECT_NE(in(row(w, host), "internal"), nullptr);
    EXPECT_EQ(in(row(w, host), "note"), nullptr);
}

// A server that resets the judging connection in passes 1 and 3 (both tries of it): no pass
// raises a trust alert, and the card and the table keep "trusted", saying that it could not be
// judged after the passes that could not judge it.
TEST(Window, ATrustFlapRaisesNothingAndShowsTheLastVerdict) {
    using test::Conduct;
    Profile p;
    test::trust_test_roots();
    // Per pass: the reading connection, then the judging one (twice when it fails). The host
    // was judged trusted once before.
    test::TlsServer server({.conduct = {Conduct::serve, Conduct::serve,                  // 0
                                        Conduct::serve, Conduct::reset, Conduct::reset,  // 1
                                        Conduct::serve, Conduct::serve,                  // 2
                                        Conduct::serve, Conduct::reset, Conduct::reset,  // 3
                                        Conduct::serve}});                               // 4
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::string> alerts;
    const tidemark::CheckFn check = [](std::string_view target, bool want,
                                       const kit::expiry::CheckOptions& given) {
        kit::expiry::CheckOptions options = given;
        options.probe = [](const std::string& name, int port, double timeout,
                           std::stop_token stop) {
            return kit::net::certificate(
                name, port, timeout,
                {.stop = std::move(stop), .judge_again_after = std::chrono::milliseconds(50)});
        };
        return kit::expiry::check(target, want, options);
    };
    tidemark::WindowParts parts;
    parts.pass = tidemark::real_pass(
        [&](const std::string& title, const std::string& body) {
            alerts.push_back(title + " | " + body);
        },
        check);
    Tidemark w(quiet(parts));
    type(w, QString::fromStdString(host));
    QTest::mouseClick(w.check_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
    ASSERT_EQ(tidemark::load()["state"][host]["ssl"]["trusted"], true);
    for (int pass = 1; pass <= 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        show_view(w, tidemark::View::cards);
        QTest::mouseClick(w.check_btn, Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
        const Json db = tidemark::load();
        const Json& record = db["state"][host];
        ASSERT_TRUE(record["checked"].is_string());
        const bool flapped = pass % 2 == 1;
        EXPECT_EQ(record["ssl"]["trusted"], flapped ? Json(nullptr) : Json(true));
        const std::string note =
            "could not be judged on " + record["checked"].get<std::string>().substr(0, 10);

        QLabel* trust = in(row(w, host)->findChild<QWidget*>("Certificate"), "trust");
        if (flapped) {
            ASSERT_NE(trust, nullptr);
            EXPECT_EQ(trust->text().toStdString(), "trusted \u00B7 " + note);
        } else {
            EXPECT_EQ(trust, nullptr) << "a card says nothing of trust that holds";
        }
        show_view(w, tidemark::View::table);
        QAbstractItemModel* m = seen(w).table->model();
        ASSERT_EQ(m->rowCount(), 1);
        EXPECT_EQ(m->index(0, tidemark::TRUST).data().toString().toStdString(),
                  flapped ? "trusted \u00B7 " + note : "trusted");
    }
    EXPECT_EQ(server.connections(), 12);
    for (const auto& a : alerts) {
        EXPECT_EQ(a.find("trusted"), std::string::npos) << a;
    }
}

// Closing the window mid-pass: the pass is told to stop, starts no further host and saves
// nothing, and the window waits only for the checks already talking to the stalled host.
TEST(Window, ClosingTheWindowStopsAPassOverAStalledHostAndSavesNothing) {
    Profile p;
    test::TlsServer server({.conduct = {test::Conduct::stall}});
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    std::vector<std::pair<std::string, Json>> hosts;
    constexpr int listed = 300;
    for (int i = 0; i < listed; ++i) {
        hosts.emplace_back("h" + std::to_string(i) + ".example", Json());
    }
    tidemark::save(db_of(hosts));
    const std::string before = p.bytes();

    std::atomic<int> started{0};
    std::promise<void> reached;
    std::once_flag first;
    tidemark::CheckFn stalled = [&](std::string_view, bool want_registration,
                                    const kit::expiry::CheckOptions&) {
        ++started;
        std::call_once(first, [&] { reached.set_value(); });
        kit::expiry::CheckOptions options;
        options.probe_timeout = 0.3;
        test::answer_names(options);
        return kit::expiry::check(target, want_registration, options);
    };
    bool alerted = false;
    tidemark::WindowParts parts;
    parts.pass = tidemark::real_pass(
        [&](const std::string&, const std::string&) { alerted = true; }, stalled);
    auto w = std::make_unique<Tidemark>(quiet(parts));
    QTest::mouseClick(w->check_btn, Qt::LeftButton);
    reached.get_future().wait();

    const auto closing = std::chrono::steady_clock::now();
    w.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(5));
    EXPECT_LT(started.load(), listed);
    EXPECT_TRUE(p.bytes() == before) << "the pass wrote the data file";
    EXPECT_FALSE(alerted);
}

// The real check of a host whose server accepts and then says nothing waits ten seconds a read;
// closing the window gives it up at once, and the pass writes nothing.
TEST(Window, ClosingTheWindowEndsTheRealCheckOfAStalledHostAtOnce) {
    Profile p;
    test::TlsServer server({.conduct = {test::Conduct::stall}});
    test::TlsServer other({.conduct = {test::Conduct::stall}});
    tidemark::save(db_of({{"127.0.0.1:" + std::to_string(server.port()), Json()},
                          {"127.0.0.1:" + std::to_string(other.port()), Json()}}));
    const std::string before = p.bytes();
    bool alerted = false;
    tidemark::WindowParts parts;
    parts.pass =
        tidemark::real_pass([&](const std::string&, const std::string&) { alerted = true; });
    auto w = std::make_unique<Tidemark>(quiet(parts));
    QTest::mouseClick(w->check_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return server.connections() > 0; }));

    const auto closing = std::chrono::steady_clock::now();
    w.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(3));
    EXPECT_TRUE(p.bytes() == before) << "the pass wrote the data file";
    EXPECT_FALSE(alerted);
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
    QTest::mouseClick(seen(w).schedule_btn, Qt::LeftButton);
    EXPECT_EQ(dialogs, 1);
}

// ---- the window at a glance ---------------------------------------------------------------------

namespace {

using namespace std::chrono;

// "Today" for the tests below: 2026-12-21, noon UTC.
const sys_days TODAY = December / 21 / 2026;
const auto NOW = system_clock::time_point(TODAY) + hours(12);

std::string local(system_clock::time_point t) {
    return kit::local_time(t, "%Y-%m-%d %H:%M:%S");
}

// A checked record: the certificate runs out `cert_days` after today (untrusted when a reason is
// given), the registration `reg_days` after today, checked `age_days` before today.
Json reading(int cert_days, int reg_days, int age_days = 0, const char* untrusted = nullptr,
             const char* issuer = "Test CA", const char* registrar = "Registrar One") {
    const auto iso = [](int days) {
        return kit::local_time(NOW + hours(24 * days), "%Y-%m-%d") + "T18:00:00+00:00";
    };
    return Json{{"host", "x"},
                {"checked", local(NOW - hours(24 * age_days))},
                {"state", "ok"},
                {"ssl", Json{{"issuer", issuer},
                             {"expires", iso(cert_days)},
                             {"days", cert_days + age_days},
                             {"state", "ok"},
                             {"trusted", untrusted == nullptr},
                             {"error", untrusted == nullptr ? Json() : Json(untrusted)}}},
                {"domain", Json{{"expires", iso(reg_days).substr(0, 10)},
                                {"days", reg_days + age_days},
                                {"state", "ok"},
                                {"registrar", registrar}}},
                {"notified", Json{{"ssl:30", "2026-11-20 09:00:00"}}},
                {"internal", false}};
}

// The fixed database: one host of each verdict, one untrusted far from its end.
Json fixed_db() {
    Json db = db_of({
        {"ok.example", reading(300, 400)},
        {"untrusted.example", reading(200, 300, 0, "self-signed certificate")},
        {"new.example", Json()},
        {"warn.example", reading(10, 500, 0, nullptr, "Other CA", "Gandi SAS")},
        {"gone.example", reading(-3, 200)},
        {"soon.example", reading(2, 100)},
        {"notice.example", reading(20, 90)},
    });
    db["last_run"] = local(NOW - hours(2));
    return db;
}

tidemark::WindowParts today_parts() {
    return at(no_pass(), TODAY, 12);
}

std::vector<std::string> hosts_of(std::initializer_list<const char*> names) {
    return {names.begin(), names.end()};
}

}  // namespace

TEST(WindowGlance, AnUntrustedCertificateFarFromItsEndIsCriticalWithItsReason) {
    Profile p;
    tidemark::save(fixed_db());
    Tidemark w(today_parts());
    QWidget* card = row(w, "untrusted.example");
    ASSERT_NE(card, nullptr);
    QLabel* trust = in(card->findChild<QWidget*>("Certificate"), "trust");
    ASSERT_NE(trust, nullptr);
    EXPECT_EQ(trust->text(), "NOT TRUSTED: self-signed certificate");
    EXPECT_EQ(ui::ink_of(trust), c(theme::BAD));
    EXPECT_EQ(ui::ink_of(in(card, "dot")), c(theme::BAD)) << "the dot follows the verdict";
    EXPECT_TRUE(cell(w, "untrusted.example", "Certificate", "value")->text().endsWith("200 days"));
    EXPECT_EQ(in(row(w, "ok.example")->findChild<QWidget*>("Certificate"), "trust"), nullptr);

    // Counted as critical, and first among the critical ones when most urgent come first.
    EXPECT_EQ(seen(w).counts[1]->text(), "2 critical");
    EXPECT_EQ(seen(w).counts[0]->text(), "1 expired");
    choose_sort(w, tidemark::Sort::urgency);
    EXPECT_EQ(shown_hosts(w),
              hosts_of({"gone.example", "soon.example", "untrusted.example", "warn.example",
                        "notice.example", "ok.example", "new.example"}));
    QTest::mouseClick(seen(w).counts[1], Qt::LeftButton);
    EXPECT_EQ(shown_hosts(w), hosts_of({"soon.example", "untrusted.example"}));
}

// Under the certificate's detail line: the intermediate that runs out first (and sets the
// card's level), addresses that disagreed, the notes; the registration stays level with it.
TEST(WindowGlance, TheCertificatesDepthReadsUnderItsDetailLine) {
    Profile p;
    Json db = fixed_db();
    Json& ssl = db["state"]["ok.example"]["ssl"];
    ssl["chain"] = {
        {"subject", "Short CA"},
        {"expires", kit::local_time(NOW + hours(24 * 20), "%Y-%m-%d") + "T18:00:00+00:00"},
        {"days", 20}};
    ssl["addresses"] = Json::array({{{"address", "127.0.0.1"}}, {{"address", "::1"}}});
    ssl["notes"] = Json::array({"SHA-1 signature"});
    tidemark::save(db);
    Tidemark w(today_parts());
    QWidget* certificate = row(w, "ok.example")->findChild<QWidget*>("Certificate");
    std::vector<std::string> depth;
    for (const QLabel* l : certificate->findChildren<QLabel*>("depth")) {
        depth.push_back(l->text().toStdString());
    }
    EXPECT_EQ(depth, (std::vector<std::string>{
                         "intermediate " + kit::local_time(NOW + hours(24 * 20), "%Y-%m-%d") +
                             "   20 days",
                         "addresses disagree (2)", "SHA-1 signature"}));
    EXPECT_EQ(ui::ink_of(in(row(w, "ok.example"), "dot")), c(theme::severity("notice")))
        << "the intermediate's level is the host's";
    EXPECT_TRUE(row(w, "notice.example")->findChildren<QLabel*>("depth").isEmpty());
    QWidget* registration = row(w, "ok.example")->findChild<QWidget*>("Registration");
    EXPECT_EQ(registration->geometry().top(), certificate->geometry().top());
}

// A host that stopped answering keeps its known expiry and level on its card and its table line,
// with the whole story on the card and in the cell's tooltip; an accepted certificate is quiet.
TEST(WindowGlance, AHostThatCannotBeReachedShowsWhatWasKnown) {
    Profile p;
    Json db = fixed_db();
    Json& soon = db["state"]["soon.example"];
    Json known = soon["ssl"];
    known["checked"] = local(NOW - hours(24));
    soon["ssl"] = Json{{"state", "unknown"},
                       {"error", "Connection refused"},
                       {"days", nullptr},
                       {"last_good", known},
                       {"failing_since", local(NOW - hours(2))}};
    db["state"]["warn.example"]["ssl"] = test::failed("Connection refused");
    db["state"]["untrusted.example"]["ssl"]["fingerprint"] = "ab12";
    db["assets"][1]["trusted_fingerprint"] = "ab12";
    tidemark::save(db);
    Tidemark w(today_parts());
    const std::string date = known["expires"].get<std::string>().substr(0, 10);
    const std::string story = "not reachable since " + local(NOW - hours(2)).substr(0, 10) +
                              " (Connection refused); last seen expiring " + date + ", 2 day(s)";

    QLabel* value = cell(w, "soon.example", "Certificate", "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->text().toStdString(), date + "   2 days");
    EXPECT_EQ(ui::ink_of(value), c(theme::BAD)) << "the known level's colour";
    EXPECT_EQ(ui::ink_of(in(row(w, "soon.example"), "dot")), c(theme::BAD));
    std::vector<std::string> failure;
    for (const QLabel* l : row(w, "soon.example")
                               ->findChild<QWidget*>("Certificate")
                               ->findChildren<QLabel*>("failure")) {
        failure.push_back(l->text().toStdString());
    }
    EXPECT_EQ(failure, (std::vector<std::string>{story.substr(0, story.find("; ")),
                                                 story.substr(story.find("; ") + 2)}));
    EXPECT_EQ(cell(w, "warn.example", "Certificate", "value")->text(),
              "could not be read: Connection refused");
    EXPECT_EQ(in(row(w, "warn.example")->findChild<QWidget*>("Certificate"), "failure"), nullptr);
    QLabel* trust = in(row(w, "untrusted.example")->findChild<QWidget*>("Certificate"), "trust");
    ASSERT_NE(trust, nullptr);
    EXPECT_EQ(trust->text(), "not trusted (accepted): self-signed certificate");
    EXPECT_EQ(ui::ink_of(trust), c(theme::INK_3));
    EXPECT_EQ(ui::ink_of(in(row(w, "untrusted.example"), "dot")), c(theme::GOOD))
        << "its dates alone give its level";

    show_view(w, tidemark::View::table);
    QAbstractItemModel* m = seen(w).table->model();
    const auto line = [&](const std::string& host) {
        for (int r = 0; r < m->rowCount(); ++r) {
            if (m->index(r, 0).data().toString().toStdString() == host) {
                return r;
            }
        }
        return -1;
    };
    const int s = line("soon.example");
    ASSERT_GE(s, 0);
    EXPECT_EQ(m->index(s, 1).data().toString(), "2 days \u00B7 unreachable");
    EXPECT_EQ(m->index(s, 1).data(Qt::ForegroundRole).value<QColor>(), c(theme::BAD));
    EXPECT_EQ(m->index(s, 1).data(Qt::ToolTipRole).toString().toStdString(), story);
    EXPECT_EQ(m->index(line("warn.example"), 1).data().toString(),
              "could not be read: Connection refused");
    const int u = line("untrusted.example");
    EXPECT_EQ(m->index(u, 4).data().toString(), "not trusted (accepted): self-signed certificate");
    EXPECT_EQ(m->index(u, 4).data(Qt::ForegroundRole).value<QColor>(), c(theme::INK_3));
}

TEST(WindowGlance, AListLastCheckedTwentyDaysAgoCountsToTodayAndSaysItIsStale) {
    Profile p;
    Json db = db_of({{"a.example", reading(5, 40, 20)},
                     {"b.example", reading(-10, 40, 20)},
                     {"fresh.example", reading(60, 90, 0)}});
    db["last_run"] = local(NOW - hours(24 * 20));
    tidemark::save(db);
    Tidemark w(today_parts());
    // The stored counts say 25 and 10 days: the reading says what is left today.
    EXPECT_TRUE(cell(w, "a.example", "Certificate", "value")->text().endsWith("   5 days"));
    EXPECT_EQ(ui::ink_of(cell(w, "a.example", "Certificate", "value")), c(theme::AMBER));
    EXPECT_TRUE(cell(w, "b.example", "Certificate", "value")->text().endsWith("   EXPIRED"));
    EXPECT_EQ(ui::ink_of(in(row(w, "b.example"), "dot")), c(theme::BAD));
    EXPECT_EQ(in(row(w, "a.example"), "checked")->text(), "checked 20 days ago");
    EXPECT_EQ(ui::ink_of(in(row(w, "a.example"), "checked")), c(theme::WARN));
    EXPECT_EQ(in(row(w, "fresh.example"), "checked")->text(), "checked today");
    EXPECT_EQ(ui::ink_of(in(row(w, "fresh.example"), "checked")), c(theme::INK_3));
    EXPECT_EQ(seen(w).last_check->text().toStdString(),
              "Last check: " + db["last_run"].get<std::string>().substr(0, 16));
    EXPECT_EQ(seen(w).last_check->ink_now(), c(theme::WARN));
}

TEST(WindowGlance, CountsFilterAndSortAreSharedByBothViewsAndRemembered) {
    Profile p;
    tidemark::save(fixed_db());
    {
        Tidemark w(today_parts());
        std::vector<std::string> counts;
        for (auto* b : seen(w).counts) {
            counts.push_back(b->text().toStdString());
        }
        EXPECT_EQ(counts, hosts_of({"1 expired", "2 critical", "1 warning", "1 notice", "1 ok",
                                    "1 unknown"}));
        EXPECT_EQ(sort_of(w), tidemark::Sort::list) << "list order until the user chooses";
        EXPECT_EQ(view_of(w), tidemark::View::cards);

        // Ctrl+F goes to the filter; it matches hosts, issuers and registrars.
        w.app.root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
        QTest::keyClick(w.app.root, Qt::Key_F, Qt::ControlModifier);
        EXPECT_TRUE(seen(w).filter->hasFocus());
        QTest::keyClicks(seen(w).filter, "gandi");
        EXPECT_EQ(shown_hosts(w), hosts_of({"warn.example"}));
        seen(w).filter->setText("other ca");
        EXPECT_EQ(shown_hosts(w), hosts_of({"warn.example"}));
        seen(w).filter->setText("nothing like it");
        EXPECT_TRUE(shown_hosts(w).empty());
        EXPECT_FALSE(seen(w).no_match->isHidden());
        QTest::keyClick(seen(w).filter, Qt::Key_Escape);
        EXPECT_EQ(shown_hosts(w).size(), 7u);

        // Two toggles show both levels; the table shows what the cards show.
        QTest::mouseClick(seen(w).counts[0], Qt::LeftButton);
        QTest::mouseClick(seen(w).counts[2], Qt::LeftButton);
        choose_sort(w, tidemark::Sort::name);
        EXPECT_EQ(shown_hosts(w), hosts_of({"gone.example", "warn.example"}));
        QTest::mouseClick(seen(w).table_btn, Qt::LeftButton);
        EXPECT_EQ(view_of(w), tidemark::View::table);
        EXPECT_EQ(seen(w).views->currentWidget(), static_cast<QWidget*>(seen(w).table));
        EXPECT_EQ(shown_hosts(w), hosts_of({"gone.example", "warn.example"}));
        QTest::mouseClick(seen(w).counts[0], Qt::LeftButton);
        QTest::mouseClick(seen(w).counts[2], Qt::LeftButton);
        EXPECT_EQ(shown_hosts(w).size(), 7u);
    }
    // The sort choice and the view come back at the next start; the filter does not.
    Tidemark again(today_parts());
    EXPECT_EQ(view_of(again), tidemark::View::table);
    EXPECT_EQ(sort_of(again), tidemark::Sort::name);
    EXPECT_EQ(seen(again).sort_box->currentText(), "Sort: Name");
    EXPECT_TRUE(seen(again).table_btn->isChecked());
    EXPECT_EQ(shown_hosts(again).front(), "gone.example");
    EXPECT_EQ(shown_hosts(again).size(), 7u);
}

TEST(WindowGlance, TheTableShowsFixedColumnsAndSortsByAClickOnAHead) {
    Profile p;
    tidemark::save(fixed_db());
    Tidemark w(today_parts());
    show_view(w, tidemark::View::table);
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    QAbstractItemModel* m = seen(w).table->model();
    std::vector<std::string> heads;
    for (int c = 0; c < m->columnCount(); ++c) {
        heads.push_back(m->headerData(c, Qt::Horizontal).toString().toStdString());
    }
    EXPECT_EQ(heads, hosts_of({"HOST", "CERTIFICATE", "REGISTRATION", "ISSUER / REGISTRAR", "TRUST",
                               "CHECKED"}));
    const auto line = [&](const std::string& host) {
        for (int r = 0; r < m->rowCount(); ++r) {
            if (m->index(r, 0).data().toString().toStdString() == host) {
                return r;
            }
        }
        return -1;
    };
    const int u = line("untrusted.example");
    ASSERT_GE(u, 0);
    EXPECT_TRUE(m->index(u, 1).data().toString().endsWith("   200 days"));
    EXPECT_EQ(m->index(u, 3).data().toString(), "Test CA \u00B7 Registrar One");
    EXPECT_EQ(m->index(u, 4).data().toString(), "NOT TRUSTED: self-signed certificate");
    EXPECT_EQ(m->index(u, 4).data(Qt::ForegroundRole).value<QColor>(), c(theme::BAD));
    EXPECT_EQ(m->index(u, 4).data(Qt::ToolTipRole).toString(),
              "NOT TRUSTED: self-signed certificate");
    EXPECT_EQ(m->index(u, 5).data().toString(), "today");
    EXPECT_EQ(m->index(line("new.example"), 5).data().toString(), "never");
    EXPECT_EQ(m->index(line("gone.example"), 1).data(Qt::ForegroundRole).value<QColor>(),
              c(theme::BAD));

    // A click on REGISTRATION sorts by its days, fewest first; a second click reverses.
    QHeaderView* head = seen(w).table->horizontalHeader();
    QTest::mouseClick(head->viewport(), Qt::LeftButton, {},
                      QPoint(head->sectionViewportPosition(2) + 5, head->height() / 2));
    EXPECT_EQ(shown_hosts(w).front(), "notice.example");
    EXPECT_EQ(shown_hosts(w).back(), "new.example") << "no count goes last";
    QTest::mouseClick(head->viewport(), Qt::LeftButton, {},
                      QPoint(head->sectionViewportPosition(2) + 5, head->height() / 2));
    EXPECT_EQ(shown_hosts(w).front(), "new.example");
    // The sort choice takes over again.
    choose_sort(w, tidemark::Sort::urgency);
    EXPECT_EQ(shown_hosts(w).front(), "gone.example");

    // About 30 lines in a window of the default size.
    const int lines =
        seen(w).table->viewport()->height() / seen(w).table->verticalHeader()->defaultSectionSize();
    EXPECT_GE(lines, 25);
}

TEST(WindowGlance, PastingMixedLinesAddsEachWithOneMessage) {
    Profile p;
    tidemark::save(db_of({{"old.example", Json()}}));
    Tidemark w(today_parts());
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    type(w, "a.example, B.example\nhttps://c.example/login\nOLD.example not_a_host!! a.example");
    EXPECT_EQ(w.app.status->text().toStdString(),
              "Added 3; 2 already watched; 1 refused: not_a_host!! (That does not look like a "
              "host name.)");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::AMBER));
    EXPECT_EQ(w.entry->text(), "not_a_host!!") << "what was refused stays to be mended";
    std::vector<std::string> disk;
    const Json saved = p.read();
    for (const auto& a : saved["assets"]) {
        disk.push_back(a["host"].get<std::string>());
    }
    EXPECT_EQ(disk, hosts_of({"old.example", "a.example", "b.example", "c.example"}));
    EXPECT_EQ(shown_hosts(w), disk);
    // The first new host is in view and stands out for a moment.
    ASSERT_TRUE(wait_for([&] {
        auto* card = dynamic_cast<ui::Panel*>(row(w, "a.example"));
        return card != nullptr && card->border() == c(theme::CYAN);
    }));
    ASSERT_TRUE(wait_for([&] {
        auto* card = dynamic_cast<ui::Panel*>(row(w, "a.example"));
        return card != nullptr && card->border() == c(theme::LINE);
    }));

    // One good host alone keeps the single message.
    type(w, "d.example");
    EXPECT_EQ(w.app.status->text(), "Added d.example. Press Check now to take the first reading.");
}

TEST(WindowGlance, ANewHostFarDownTheListIsScrolledIntoView) {
    Profile p;
    std::vector<std::pair<std::string, Json>> hosts;
    for (int i = 0; i < 200; ++i) {
        hosts.emplace_back("h" + std::to_string(i) + ".example", reading(100 + i, 300));
    }
    tidemark::save(db_of(hosts));
    Tidemark w(today_parts());
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    seen(w).filter->setText("h1");  // would hide the new host: the filter gives way
    type(w, "zz.example");
    ASSERT_TRUE(wait_for([&] { return row(w, "zz.example") != nullptr; }));
    EXPECT_TRUE(seen(w).filter->text().isEmpty());
    QWidget* card = row(w, "zz.example");
    QWidget* view = w.list->canvas->viewport();
    const QRect seen(card->mapTo(view, QPoint(0, 0)), card->size());
    EXPECT_TRUE(view->rect().contains(seen)) << "the new card is inside the visible part";
}

TEST(WindowGlance, ImportReadsATextOrCsvFileAsTheCommandLineDoes) {
    Profile p;
    test::TempDir files;
    const auto csv = files.write("hosts.csv",
                                 "name,domain,owner\nweb,a.example,me\n"
                                 "mail,\"b.example\",you\nbad,no host!!,x\n");
    Tidemark w(today_parts());
    std::vector<std::string> titles;
    std::string answer = csv.string();
    w.app.dialogs.open_dialog = [&](std::string_view title, const QStringList&) {
        titles.emplace_back(title);
        return answer;
    };
    QTest::mouseClick(seen(w).import_btn, Qt::LeftButton);
    EXPECT_EQ(titles, hosts_of({"Import hosts"}));
    EXPECT_EQ(w.app.status->text().toStdString(),
              "Added 2; 1 refused: no host!! (That does not look like a host name.)");
    EXPECT_EQ(shown_hosts(w), hosts_of({"a.example", "b.example"}));
    EXPECT_TRUE(w.entry->text().isEmpty()) << "an import leaves the entry alone";

    answer = files.write("empty.txt", "# nothing yet\n\n").string();
    QTest::mouseClick(seen(w).import_btn, Qt::LeftButton);
    EXPECT_EQ(w.app.status->text().toStdString(), "No hosts found in " + answer + ".");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::AMBER));
    answer = (files / "missing.txt").string();
    QTest::mouseClick(seen(w).import_btn, Qt::LeftButton);
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
    answer.clear();  // cancelled: nothing happens
    w.app.say("");
    QTest::mouseClick(seen(w).import_btn, Qt::LeftButton);
    EXPECT_TRUE(w.app.status->text().isEmpty());
}

// The window's Import reads as `import` does: a pipe, UTF-16 with a one-column header, the cap.
TEST(WindowGlance, ImportReadsAPipeAndUtf16UpToTheCap) {
    Profile p;
    test::TempDir files;
    Tidemark w(today_parts());
    std::string answer;
    w.app.dialogs.open_dialog = [&](std::string_view, const QStringList&) { return answer; };

    answer = (files / "pipe").string();
    ASSERT_EQ(mkfifo(answer.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(files / "pipe") << "fifo.example\n"; });
    QTest::mouseClick(seen(w).import_btn, Qt::LeftButton);
    writer.join();
    EXPECT_EQ(w.app.status->text().toStdString(), "Added 1");

    // "Host" and two hosts, little-endian with its byte-order mark, as PowerShell 5 writes.
    std::string utf16 = "\xFF\xFE";
    for (const char c : std::string_view("Host\r\na.example\r\nb.example\r\n")) {
        utf16 += {c, '\0'};
    }
    answer = files.write("hosts.txt", utf16).string();
    QTest::mouseClick(seen(w).import_btn, Qt::LeftButton);
    EXPECT_EQ(w.app.status->text().toStdString(), "Added 2");
    EXPECT_EQ(shown_hosts(w), hosts_of({"fifo.example", "a.example", "b.example"}));

    answer = files.write("big.txt", "c.example\n").string();
    fs::resize_file(answer, tidemark::MAX_IMPORT_BYTES + 1);
    QTest::mouseClick(seen(w).import_btn, Qt::LeftButton);
    EXPECT_EQ(w.app.status->text().toStdString(), answer + " is too large to be a list of hosts.");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
}

TEST(WindowGlance, DeleteRemovesTheSelectedHostsAndUndoPutsThemBackAsTheyWere) {
    Profile p;
    tidemark::save(fixed_db());
    const Json before = p.read();
    Tidemark w(today_parts());
    show_view(w, tidemark::View::table);
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    QItemSelectionModel* sel = seen(w).table->selectionModel();
    QAbstractItemModel* m = seen(w).table->model();
    sel->select(m->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    sel->select(m->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    seen(w).table->setFocus();
    QTest::keyClick(seen(w).table, Qt::Key_Delete);
    EXPECT_EQ(w.app.status->text(), "Stopped watching 2 hosts.");
    EXPECT_FALSE(w.app.action->isHidden());
    EXPECT_EQ(w.app.action->text(), "Undo");
    EXPECT_EQ(p.read()["assets"].size(), 5u);
    EXPECT_FALSE(p.read()["state"].contains("untrusted.example"));
    EXPECT_EQ(shown_hosts(w).size(), 5u);

    QTest::mouseClick(w.app.action, Qt::LeftButton);
    EXPECT_EQ(w.app.status->text(), "Put back 2 hosts.");
    EXPECT_TRUE(w.app.action->isHidden());
    EXPECT_EQ(p.read()["assets"], before["assets"]) << "each at its place";
    EXPECT_EQ(p.read()["state"]["untrusted.example"], before["state"]["untrusted.example"])
        << "with its record and its notification keys";

    // The offer lasts ten seconds, and goes with its message.
    w.remove("ok.example");
    EXPECT_FALSE(w.app.action->isHidden());
    EXPECT_EQ(Tidemark::UNDO_FOR, std::chrono::seconds(10));
    w.app.say("Something else.");
    EXPECT_TRUE(w.app.action->isHidden());
}

TEST(WindowGlance, EnterOnATableLineShowsThatHostsCard) {
    Profile p;
    tidemark::save(fixed_db());
    Tidemark w(today_parts());
    show_view(w, tidemark::View::table);
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    seen(w).table->setFocus();
    seen(w).table->setCurrentIndex(seen(w).table->model()->index(1, 0));
    QTest::keyClick(seen(w).table, Qt::Key_Return);
    auto* dialog = w.app.root->findChild<QDialog*>("card");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "untrusted.example");
    QWidget* card = dialog->findChild<QWidget*>("untrusted.example");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(in(card->findChild<QWidget*>("Certificate"), "trust")->text(),
              "NOT TRUSTED: self-signed certificate");
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(wait_for([&] { return w.app.root->findChild<QDialog*>("card") == nullptr; }));
}

TEST(WindowGlance, TabGoesFromTheEntryThroughTheButtonsToTheList) {
    Profile p;
    tidemark::save(fixed_db());
    Tidemark w(today_parts());
    std::vector<QWidget*> chain;
    for (QWidget* at = w.entry->nextInFocusChain(); at != w.entry && chain.size() < 200;
         at = at->nextInFocusChain()) {
        if ((at->focusPolicy() & Qt::TabFocus) && at->isEnabled()) {
            chain.push_back(at);
        }
    }
    const auto place = [&](QWidget* target) {
        return std::find(chain.begin(), chain.end(), target) - chain.begin();
    };
    EXPECT_EQ(place(seen(w).add_btn), 0);
    EXPECT_LT(place(seen(w).schedule_btn), place(seen(w).counts[0]));
    EXPECT_LT(place(seen(w).filter), place(w.list->canvas));
    EXPECT_LT(static_cast<std::size_t>(place(w.list->canvas)), chain.size());
    for (auto* remove : w.list->inner->findChildren<QAbstractButton*>("remove")) {
        EXPECT_EQ(remove->focusPolicy(), Qt::NoFocus) << "Remove is no Tab stop";
    }
}

TEST(WindowGlance, TheRegistrationColumnLinesUpAndCutTextsTellTheWholeText) {
    Profile p;
    Json db = fixed_db();
    db["state"]["warn.example"]["ssl"] =
        Json{{"state", "unknown"},
             {"error", "TLS handshake timed out after a very long wait at the peer's end"}};
    tidemark::save(db);
    Tidemark w(today_parts());
    w.app.root->resize(880, 600);
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    QCoreApplication::processEvents();
    std::set<int> columns;
    for (const char* host : {"ok.example", "untrusted.example", "new.example", "warn.example"}) {
        QWidget* reg = row(w, host)->findChild<QWidget*>("Registration");
        columns.insert(reg->mapTo(row(w, host), QPoint(0, 0)).x());
    }
    EXPECT_EQ(columns.size(), 1u) << "one x for every card's REGISTRATION cell";
    auto* error = dynamic_cast<ui::CutLabel*>(cell(w, "warn.example", "Certificate", "value"));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->cut());
    EXPECT_TRUE(error->shown().endsWith(QStringLiteral("\u2026")));
    EXPECT_EQ(error->toolTip(), error->text());
    auto* host = dynamic_cast<ui::CutLabel*>(in(row(w, "ok.example"), "host"));
    EXPECT_FALSE(host->cut());
    EXPECT_TRUE(host->toolTip().isEmpty());
}

TEST(WindowGlance, WhileThePassWaitsForItsAlertTheStatusLineSaysSo) {
    Profile p;
    tidemark::save(db_of({{"a.example", Json()}}));
    std::promise<void> release;
    auto go = release.get_future().share();
    tidemark::WindowParts parts;
    parts.pass = [go](const tidemark::Progress& progress, std::stop_token) {
        progress({.checked = 1, .total = 1});
        progress({});  // the fallback alert is up
        go.wait();
        return tidemark::PassResult{tidemark::load(), {}};
    };
    Tidemark w(quiet(parts));
    QTest::mouseClick(w.check_btn, Qt::LeftButton);
    EXPECT_TRUE(wait_for(
        [&] { return w.app.status->text() == "Waiting for the alert to be closed\u2026"; }));
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::CYAN));
    release.set_value();
    ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
}

TEST(WindowGlance, TheLastCheckPanelListsAnAlertThatCouldNotBeShown) {
    Profile p;
    tidemark::save(db_of({{"a.example", Json()}}));
    const auto expired = [](std::string_view host, bool, const kit::expiry::CheckOptions&) {
        return Json{{"ok", true},
                    {"host", std::string(host)},
                    {"internal", false},
                    {"checked", "2026-12-21 09:00:00"},
                    {"ssl", Json{{"issuer", "Test CA"},
                                 {"expires", "2026-12-18T00:00:00+00:00"},
                                 {"days", -3},
                                 {"state", "expired"},
                                 {"trusted", true},
                                 {"error", nullptr}}},
                    {"domain", Json{{"state", "unknown"}, {"error", "internal host"}}},
                    {"state", "expired"}};
    };
    {
        // No display for the alert: the pass fails to show it, and says so.
        tidemark::WindowParts parts;
        parts.pass = tidemark::real_pass(
            [](const std::string&, const std::string&) {
                throw std::runtime_error("The alert could not be shown: no display.");
            },
            expired);
        Tidemark w(at(quiet(parts), TODAY, 12));
        QTest::mouseClick(w.check_btn, Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
        EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
    }
    // The next time the window opens, the alert is still there, marked as not shown.
    Tidemark w(today_parts());
    EXPECT_EQ(w.app.status->text(),
              "1 alert(s) of the last check could not be shown. Click to see them.");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::WARN));
    QTest::mouseClick(w.app.status, Qt::LeftButton);
    auto* panel = w.app.root->findChild<QDialog*>("last_check");
    ASSERT_NE(panel, nullptr);
    const auto rows = panel->findChildren<QWidget*>("alert");
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(in(rows[0], "host")->text(), "a.example");
    EXPECT_EQ(in(rows[0], "severity")->text(), "CRITICAL");
    EXPECT_EQ(ui::ink_of(in(rows[0], "severity")), c(theme::BAD));
    EXPECT_EQ(in(rows[0], "message")->text(), "TLS certificate expired 3 day(s) ago.");
    ASSERT_NE(in(rows[0], "not_shown"), nullptr);
    EXPECT_TRUE(in(panel, "summary")->text().contains("1 not shown"));
    panel->close();

    // The header opens it too.
    QTest::mouseClick(seen(w).last_check, Qt::LeftButton);
    EXPECT_NE(w.app.root->findChild<QDialog*>("last_check"), nullptr);
}

TEST(WindowGlance, TheCardViewPlacesEveryCardItMakesOneUnderAnother) {
    Profile p;
    std::vector<std::pair<std::string, Json>> hosts;
    for (int i = 0; i < 300; ++i) {
        // Cards of several heights, the first of a height some screens down the list: plain,
        // untrusted (a trust line), never checked (a note).
        Json r = i % 40 == 30   ? reading(100 + i, 300, 0, "self-signed certificate")
                 : i % 40 == 35 ? Json()
                                : reading(100 + i, 300);
        hosts.emplace_back("h" + std::to_string(i) + ".example", r);
    }
    tidemark::save(db_of(hosts));
    Tidemark w(today_parts());
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    const auto check_layout = [&](const char* where) {
        SCOPED_TRACE(where);
        QCoreApplication::processEvents();
        std::vector<QRect> made;
        for (QWidget* card : w.list->inner->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!card->isHidden()) {
                made.push_back(card->geometry());
            }
        }
        ASSERT_FALSE(made.empty());
        ASSERT_LT(made.size(), 150u) << "only the cards near the view are made";
        std::sort(made.begin(), made.end(),
                  [](const QRect& a, const QRect& b) { return a.top() < b.top(); });
        for (std::size_t i = 1; i < made.size(); ++i) {
            EXPECT_GE(made[i].top(), made[i - 1].bottom() + 1 + 8) << "no overlap";
        }
    };
    check_layout("at the top");
    w.list->bar->setValue(w.list->bar->maximum() / 2);
    check_layout("in the middle");
    w.list->bar->setValue(w.list->bar->maximum());
    check_layout("at the end");
    EXPECT_NE(row(w, "h299.example"), nullptr) << "the last card is made when scrolled to";
}

// ---- acknowledgements and a host's own thresholds
// ----------------------------------------------

namespace {

ui::FlatButton* button_in(QWidget* parent, const char* name) {
    return parent == nullptr ? nullptr : parent->findChild<ui::FlatButton*>(name);
}

}  // namespace

// With a textfile folder set, the window's Acknowledge, Remove and Add rewrite it at once; one
// that cannot be written keeps the change and says why on the status line.
TEST(WindowAlerts, AcknowledgeRemoveAndAddRewriteTheTextfile) {
    Profile p;
    tidemark::save(fixed_db());
    test::TempDir textfiles;
    tidemark::set_textfile(textfiles.path().string());
    const auto prom = textfiles / "tidemark.prom";
    Tidemark w(today_parts());

    QTest::mouseClick(button_in(row(w, "notice.example"), "acknowledge"), Qt::LeftButton);
    EXPECT_NE(test::read_file(prom).find(
                  "\ntidemark_certificate_acknowledged{host=\"notice.example\"} 1\n"),
              std::string::npos);
    w.remove("ok.example");
    EXPECT_EQ(test::read_file(prom).find("host=\"ok.example\""), std::string::npos);
    type(w, "added.example");
    EXPECT_NE(test::read_file(prom).find("\ntidemark_hosts 7\n"), std::string::npos);

    fs::remove(prom);
    fs::create_directory(prom);
    w.remove("added.example");
    QTest::qWait(50);  // the textfile's line comes after the removal's own
    EXPECT_TRUE(w.app.status->text().startsWith("The textfile was not written: "))
        << w.app.status->text().toStdString();
    EXPECT_EQ(p.read()["assets"].size(), 6u) << "the removal stands";
}

TEST(WindowAlerts, ACardAcknowledgesItsAlertsAndTheRowSaysSo) {
    Profile p;
    Json db = fixed_db();
    db["state"]["ok.example"]["notified"] = Json::object();  // nothing told: nothing to acknowledge
    tidemark::save(db);
    Tidemark w(today_parts());
    EXPECT_EQ(button_in(row(w, "ok.example"), "acknowledge"), nullptr);
    EXPECT_EQ(button_in(row(w, "new.example"), "acknowledge"), nullptr);
    ui::FlatButton* ack = button_in(row(w, "notice.example"), "acknowledge");
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->text(), "Acknowledge");
    EXPECT_EQ(cell(w, "notice.example", "Certificate", "acknowledged"), nullptr);

    QTest::mouseClick(ack, Qt::LeftButton);
    EXPECT_EQ(w.app.status->text(),
              "Acknowledged the certificate of notice.example: nothing more is said about it "
              "until it is renewed.");
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::GOOD));
    const Json keys = p.read()["state"]["notice.example"]["notified"];
    EXPECT_EQ(keys["ssl:30"], "2026-11-20 09:00:00");
    EXPECT_EQ(keys["ssl:14"], "ack " + local(NOW));
    EXPECT_EQ(keys["ssl:renewal"], "ack " + local(NOW));

    QLabel* said = cell(w, "notice.example", "Certificate", "acknowledged");
    ASSERT_NE(said, nullptr);
    EXPECT_EQ(said->text(), "acknowledged");
    EXPECT_EQ(ui::ink_of(said), c(theme::INK_3));
    EXPECT_EQ(cell(w, "notice.example", "Registration", "acknowledged"), nullptr);
    EXPECT_EQ(button_in(row(w, "notice.example"), "acknowledge"), nullptr) << "nothing left";

    // The table's line says it too, in the detail column's INK_3.
    show_view(w, tidemark::View::table);
    const auto* model = seen(w).table->model_rows();
    bool found = false;
    for (int i = 0; i < model->rowCount(); ++i) {
        if (model->row(i).entry.host == "notice.example") {
            found = true;
            EXPECT_EQ(model->row(i).detail.rfind("acknowledged \u00B7 ", 0), 0u)
                << model->row(i).detail;
        } else {
            EXPECT_EQ(model->row(i).detail.find("acknowledged"), std::string::npos);
        }
    }
    EXPECT_TRUE(found);
}

TEST(WindowAlerts, ThresholdsAreEditedOnTheCardAndReadAtOnce) {
    Profile p;
    tidemark::save(fixed_db());
    Tidemark w(today_parts());
    EXPECT_EQ(ui::ink_of(cell(w, "ok.example", "Registration", "value")), c(theme::GOOD));
    QTest::mouseClick(button_in(row(w, "ok.example"), "thresholds"), Qt::LeftButton);
    auto* dialog = w.app.root->findChild<QDialog*>("thresholds");
    ASSERT_NE(dialog, nullptr);
    auto* ssl = dialog->findChild<QLineEdit*>("ssl");
    auto* domain = dialog->findChild<QLineEdit*>("domain");
    ASSERT_NE(ssl, nullptr);
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(ssl->text(), "");
    EXPECT_EQ(domain->text(), "");

    // Not a ladder: said in the dialog, which stays; nothing is written.
    const std::string before = p.bytes();
    domain->setText("400,30");
    QTest::mouseClick(dialog->findChild<ui::FlatButton*>("save"), Qt::LeftButton);
    auto* problem = dialog->findChild<QLabel*>("problem");
    EXPECT_TRUE(problem->text().startsWith("The thresholds of domain are three whole numbers"))
        << problem->text().toStdString();
    EXPECT_EQ(ui::ink_of(problem), c(theme::BAD));
    EXPECT_TRUE(p.bytes() == before) << "the pass wrote the data file";
    ASSERT_NE(w.app.root->findChild<QDialog*>("thresholds"), nullptr);

    domain->setText(" 400, 30, 7 ");
    QTest::keyClick(domain, Qt::Key_Return);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(w.app.root->findChild<QDialog*>("thresholds"), nullptr);
    EXPECT_EQ(p.read()["assets"][0]["thresholds"], Json::parse(R"({"domain": [400, 30, 7]})"));
    EXPECT_EQ(w.app.status->text(), "Thresholds of ok.example: ssl=default domain=400,30,7.");
    // 400 days to go is at its first step now: a notice, read at once.
    EXPECT_EQ(ui::ink_of(cell(w, "ok.example", "Registration", "value")),
              c(theme::severity("notice")));

    // Opened again, the dialog shows them; emptied, the standard ones are back.
    QTest::mouseClick(button_in(row(w, "ok.example"), "thresholds"), Qt::LeftButton);
    dialog = w.app.root->findChild<QDialog*>("thresholds");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLineEdit*>("domain")->text(), "400,30,7");
    dialog->findChild<QLineEdit*>("domain")->clear();
    QTest::mouseClick(dialog->findChild<ui::FlatButton*>("save"), Qt::LeftButton);
    EXPECT_FALSE(p.read()["assets"][0].contains("thresholds"));
    EXPECT_EQ(ui::ink_of(cell(w, "ok.example", "Registration", "value")), c(theme::GOOD));
}

// An internal host has no registration: its card offers no date to enter.
TEST(WindowAlerts, AnInternalHostsCardOffersNoRegistrationDate) {
    Profile p;
    Json db = fixed_db();
    db["state"]["ok.example"]["internal"] = true;
    tidemark::save(db);
    Tidemark w(today_parts());
    EXPECT_EQ(button_in(row(w, "ok.example"), "registration_date"), nullptr);
    EXPECT_NE(button_in(row(w, "new.example"), "registration_date"), nullptr);
}

// The date from the registrar's invoice, picked on the card: kept on the entry, read at once.
TEST(WindowAlerts, ARegistrationDateIsEnteredOnTheCardAndMarked) {
    Profile p;
    tidemark::save(fixed_db());
    Tidemark w(today_parts());
    EXPECT_EQ(cell(w, "new.example", "Registration", "value")->text(), "\u2014");
    ui::FlatButton* set = button_in(row(w, "new.example"), "registration_date");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->text(), "Set expiry date\u2026");
    QTest::mouseClick(set, Qt::LeftButton);
    auto* dialog = w.app.root->findChild<QDialog*>("registration_date");
    ASSERT_NE(dialog, nullptr);
    auto* picker = dialog->findChild<QDateEdit*>("date");
    ASSERT_NE(picker, nullptr);
    EXPECT_TRUE(picker->calendarPopup());
    EXPECT_EQ(dialog->findChild<ui::FlatButton*>("remove_date"), nullptr) << "nothing to remove";
    picker->setDate(QDate(2027, 1, 20));
    QTest::mouseClick(dialog->findChild<ui::FlatButton*>("save"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(w.app.root->findChild<QDialog*>("registration_date"), nullptr);

    const Json entry = p.read()["assets"][2];
    ASSERT_EQ(entry["host"], "new.example");
    EXPECT_EQ(entry["registration_expires"]["date"], "2027-01-20");
    EXPECT_EQ(entry["registration_expires"]["entered"], local(NOW));
    EXPECT_EQ(w.app.status->text(),
              "Registration of new.example expires 2027-01-20 (entered by you).");
    // Its last day ends 30 days and 12 hours from noon today: a notice.
    QLabel* value = cell(w, "new.example", "Registration", "value");
    EXPECT_EQ(value->text(), "2027-01-20   30 days");
    EXPECT_EQ(ui::ink_of(value), c(theme::severity("notice")));
    QLabel* mark = cell(w, "new.example", "Registration", "entered");
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->text(), "entered by you");

    // A registry's date wins over one entered, and the card says they differ.
    QTest::mouseClick(button_in(row(w, "ok.example"), "registration_date"), Qt::LeftButton);
    dialog = w.app.root->findChild<QDialog*>("registration_date");
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QDateEdit*>("date")->setDate(QDate(2027, 1, 20));
    QTest::mouseClick(dialog->findChild<ui::FlatButton*>("save"), Qt::LeftButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(cell(w, "ok.example", "Registration", "value")->text().toStdString(),
              kit::local_time(NOW + hours(24 * 400), "%Y-%m-%d") + "   399 days");
    QLabel* differs = cell(w, "ok.example", "Registration", "entered");
    ASSERT_NE(differs, nullptr);
    EXPECT_EQ(differs->text(), "your entered date 2027-01-20 differs");
    EXPECT_EQ(ui::ink_of(differs), c(theme::WARN));

    // The table marks it beside the count.
    show_view(w, tidemark::View::table);
    const auto* model = seen(w).table->model_rows();
    for (int i = 0; i < model->rowCount(); ++i) {
        const auto& r = model->row(i);
        SCOPED_TRACE(r.entry.host);
        EXPECT_EQ(r.registration.text.ends_with("\u00B7 entered by you"),
                  r.entry.host == "new.example");
    }
    show_view(w, tidemark::View::cards);

    // Opened again, it holds the date and can remove it.
    QTest::mouseClick(button_in(row(w, "new.example"), "registration_date"), Qt::LeftButton);
    dialog = w.app.root->findChild<QDialog*>("registration_date");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QDateEdit*>("date")->date(), QDate(2027, 1, 20));
    ui::FlatButton* remove = dialog->findChild<ui::FlatButton*>("remove_date");
    ASSERT_NE(remove, nullptr);
    QTest::mouseClick(remove, Qt::LeftButton);
    EXPECT_FALSE(p.read()["assets"][2].contains("registration_expires"));
    EXPECT_EQ(cell(w, "new.example", "Registration", "value")->text(), "\u2014");
    EXPECT_EQ(cell(w, "new.example", "Registration", "entered"), nullptr);
}

TEST(WindowAlerts, TheLastCheckPanelAcknowledgesTheClockOfAnAlert) {
    Profile p;
    tidemark::save(fixed_db());
    const std::string finished = local(NOW - hours(2));
    tidemark::record_pass(finished,
                          {{"notice", "notice.example", "TLS certificate expires in 20 day(s)."},
                           {"critical", "untrusted.example",
                            "TLS certificate is not trusted: self-signed certificate"}});
    Tidemark w(today_parts());
    QTest::mouseClick(seen(w).last_check, Qt::LeftButton);
    auto* panel = w.app.root->findChild<QDialog*>("last_check");
    ASSERT_NE(panel, nullptr);
    const auto rows = panel->findChildren<QWidget*>("alert");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(button_in(rows[1], "acknowledge"), nullptr) << "trust is not a step";
    ui::FlatButton* ack = button_in(rows[0], "acknowledge");
    ASSERT_NE(ack, nullptr);
    QLabel* done = in(rows[0], "acknowledged");
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->isHidden());

    QTest::mouseClick(ack, Qt::LeftButton);
    EXPECT_TRUE(ack->isHidden());
    EXPECT_FALSE(done->isHidden());
    EXPECT_EQ(done->text(), "acknowledged");
    EXPECT_EQ(ui::ink_of(done), c(theme::INK_3));
    EXPECT_EQ(p.read()["state"]["notice.example"]["notified"]["ssl:3"], "ack " + local(NOW));
    EXPECT_NE(cell(w, "notice.example", "Certificate", "acknowledged"), nullptr);
    panel->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Opened again: it says so at once.
    QTest::mouseClick(seen(w).last_check, Qt::LeftButton);
    panel = w.app.root->findChild<QDialog*>("last_check");
    const auto again = panel->findChildren<QWidget*>("alert");
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(button_in(again[0], "acknowledge"), nullptr);
    ASSERT_NE(in(again[0], "acknowledged"), nullptr);
    EXPECT_FALSE(in(again[0], "acknowledged")->isHidden());
}

// With a key recorded, Acknowledge quiets the clock the key names, whatever the words say: the
// certificate's for "ssl:" keys, the registration's for "domain:" ones.
TEST(WindowAlerts, TheLastCheckPanelAcknowledgesByTheAlertsKey) {
    Profile p;
    tidemark::save(fixed_db());
    kit::save_json(tidemark::last_pass_path(),
                   Json{{"finished", local(NOW - hours(2))},
                        {"alerts", Json::array({
                                       {{"severity", "notice"},
                                        {"host", "notice.example"},
                                        {"message",
                                         "Cannot check: Connection refused (since "
                                         "2026-12-20)."},
                                        {"shown", true},
                                        {"key", "ssl:unreachable"}},
                                       {{"severity", "critical"},
                                        {"host", "notice.example"},
                                        {"message",
                                         "The registration is no longer found at "
                                         "the registry."},
                                        {"shown", true},
                                        {"key", "domain:gone"}},
                                   })}});
    Tidemark w(today_parts());
    QTest::mouseClick(seen(w).last_check, Qt::LeftButton);
    auto* panel = w.app.root->findChild<QDialog*>("last_check");
    ASSERT_NE(panel, nullptr);
    const auto rows = panel->findChildren<QWidget*>("alert");
    ASSERT_EQ(rows.size(), 2);
    // Only the certificate has alerted (ssl:30): the registration has nothing to quiet.
    EXPECT_EQ(button_in(rows[1], "acknowledge"), nullptr);
    ui::FlatButton* ack = button_in(rows[0], "acknowledge");
    ASSERT_NE(ack, nullptr) << "an unreachable certificate is acknowledged by its key";
    QTest::mouseClick(ack, Qt::LeftButton);
    EXPECT_TRUE(ack->isHidden());
    EXPECT_EQ(p.read()["state"]["notice.example"]["notified"]["ssl:3"], "ack " + local(NOW));
    EXPECT_FALSE(p.read()["state"]["notice.example"]["notified"].contains("domain:3"));
}

// A pass that raised nothing is the good outcome only when nothing on the list needs attention.
TEST(Window, APassWithNothingNewStillCountsTheHostsThatNeedAttention) {
    struct Row {
        const char* label;
        std::vector<std::pair<std::string, Json>> hosts;
        QString message;
        std::string_view colour;
    };
    const Row rows[] = {
        {"ok, notice and never checked",
         {{"ok.example", reading(300, 400)},
          {"notice.example", reading(20, 90)},
          {"new.example", Json()}},
         "Checked. Nothing crossed a line \u2014 that is the good outcome.",
         theme::GOOD},
        {"expired, critical and warning",
         {{"gone.example", reading(-3, 200)},
          {"soon.example", reading(2, 100)},
          {"warn.example", reading(10, 500)},
          {"ok.example", reading(300, 400)}},
         "Checked. Nothing new; 3 host(s) still need attention.",
         theme::WARN},
        {"untrusted far from its end",
         {{"untrusted.example", reading(200, 300, 0, "self-signed certificate")}},
         "Checked. Nothing new; 1 host(s) still need attention.",
         theme::WARN},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        Profile p;
        tidemark::save(db_of(r.hosts));
        tidemark::WindowParts parts = today_parts();
        parts.pass = [&](const tidemark::Progress&, std::stop_token) {
            return tidemark::PassResult{db_of(r.hosts), {}};
        };
        Tidemark w(parts);
        QTest::mouseClick(w.check_btn, Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
        EXPECT_EQ(w.app.status->text(), r.message);
        EXPECT_EQ(ui::ink_of(w.app.status), c(r.colour));
    }
}

// ---- following the file ------------------------------------------------------------------------

namespace {

// Spins the event loop for a while, so the window's watcher sees what there is to see.
void settle(std::chrono::milliseconds for_ms = 400ms) {
    QTest::qWait(static_cast<int>(for_ms.count()));
}

}  // namespace

// Another process rewrites the list: the window shows it without being asked, in both views,
// keeping the table's selection and the cards' scroll.
TEST(WindowFollows, AnotherWritersChangeShowsAndKeepsSelectionAndScroll) {
    Profile p;
    std::vector<std::pair<std::string, Json>> hosts;
    for (int i = 0; i < 40; ++i) {
        hosts.emplace_back("h" + std::to_string(i) + ".example", reading(300, 400));
    }
    tidemark::save(db_of(hosts));
    Tidemark w(today_parts());
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));

    // The cards, scrolled down to the middle; the host near the top changes from outside.
    QScrollBar* bar = w.list->canvas->verticalScrollBar();
    ASSERT_TRUE(wait_for([&] { return bar->maximum() > 0; }));
    bar->setValue(bar->maximum() / 2);
    const int scrolled = bar->value();
    hosts[20].second = reading(-3, 200);
    hosts.emplace_back("added.example", Json());
    p.write(db_of(hosts));
    ASSERT_TRUE(wait_for([&] { return shown_hosts(w).size() == hosts.size(); }));
    EXPECT_EQ(shown_hosts(w).back(), "added.example");
    EXPECT_EQ(bar->value(), scrolled) << "the scroll stays where the user left it";
    ASSERT_TRUE(wait_for([&] { return row(w, "h20.example") != nullptr; }));
    EXPECT_EQ(ui::ink_of(cell(w, "h20.example", "Certificate", "value")),
              c(theme::severity("expired")));

    // The table, two lines selected; the file changes again.
    show_view(w, tidemark::View::table);
    tidemark::AssetTable* table = seen(w).table;
    ASSERT_TRUE(table->show_host("h3.example"));
    ASSERT_TRUE(table->show_host("h7.example", true));
    hosts[3].second = reading(2, 100);
    p.write(db_of(hosts));
    ASSERT_TRUE(wait_for([&] {
        return tidemark::detail::shown_hosts(w).size() == hosts.size() &&
               p.read()["state"]["h3.example"] == w.db["state"]["h3.example"];
    }));
    EXPECT_EQ(table->selected_hosts(), hosts_of({"h3.example", "h7.example"}));
}

// A rewrite that does not read leaves the list as it was and says why, without touching the
// file; once it reads again, the window follows it again.
TEST(WindowFollows, ADamagedRewriteLeavesTheListAndSaysWhy) {
    Profile p;
    tidemark::save(fixed_db());
    Tidemark w(today_parts());
    const auto before = shown_hosts(w);
    const std::string broken = "{\"assets\": [ this is not JSON";
    p.write_bytes(broken);
    ASSERT_TRUE(wait_for(
        [&] { return w.app.status->text().contains("The list shows what it held before."); }));
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::BAD));
    EXPECT_EQ(shown_hosts(w), before);
    EXPECT_FALSE(tidemark::detail::damaged(w)) << "what is shown can still be worked with";
    settle();
    EXPECT_EQ(p.bytes(), broken) << "never written over";

    Json mended = fixed_db();
    mended["assets"].erase(mended["assets"].begin());
    p.write(mended);
    ASSERT_TRUE(wait_for([&] { return shown_hosts(w).size() == before.size() - 1; }));
    EXPECT_EQ(row(w, "ok.example"), nullptr);
}

// A list that could not be read when the window opened is shown once it is mended.
TEST(WindowFollows, AListDamagedAtTheStartIsShownOnceMended) {
    Profile p;
    p.write_bytes("not a list");
    Tidemark w(today_parts());
    // Closed without a choice: the window stays open, refusing changes.
    w.app.dialogs.choose = [](std::string_view, std::string_view, const std::vector<std::string>&,
                              int) { return -1; };
    settle(50ms);
    ASSERT_TRUE(tidemark::detail::damaged(w));
    p.write(fixed_db());
    ASSERT_TRUE(wait_for([&] { return !tidemark::detail::damaged(w); }));
    EXPECT_EQ(w.app.status->text(), "The watch list reads again.");
    EXPECT_EQ(shown_hosts(w).size(), fixed_db()["assets"].size());
}

// The window's own writes come back through the watcher too: they change nothing on screen, and
// a selection made before them is still there after.
TEST(WindowFollows, OwnWritesKeepTheSelection) {
    Profile p;
    tidemark::save(fixed_db());
    Tidemark w(today_parts());
    show_view(w, tidemark::View::table);
    tidemark::AssetTable* table = seen(w).table;
    ASSERT_TRUE(table->show_host("warn.example"));
    type(w, "added.example");
    EXPECT_EQ(w.app.status->text(),
              "Added added.example. Press Check now to take the first "
              "reading.");
    table->show_host("warn.example");
    settle();
    EXPECT_EQ(table->selected_hosts(), hosts_of({"warn.example"}));
    EXPECT_EQ(w.app.status->text(),
              "Added added.example. Press Check now to take the first "
              "reading.")
        << "nothing to say about the window's own write";
}

// The case that was seen: `tidemark check` run in a terminal while the window is open. The
// window shows the new "Last check" and the host's reading without a restart.
TEST(WindowFollows, ACheckRunFromOutsideIsShown) {
    const fs::path roots = test::trust_test_roots();
    test::CertTerms near_terms;
    near_terms.not_after = std::chrono::days(2) + std::chrono::hours(1);
    near_terms.not_before = -std::chrono::days(200);
    test::TlsServer server(
        {.chain = test::pki().chain_of(test::pki().intermediate.issue(near_terms))});
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    Profile p;
    tidemark::save(db_of({{host, Json()}}));
    Tidemark w(quiet({}));
    EXPECT_EQ(seen(w).last_check->text(), "Last check: never");
    ASSERT_NE(cell(w, host, "Certificate", "value"), nullptr);
    const QString before = cell(w, host, "Certificate", "value")->text();

    const auto started = std::chrono::steady_clock::now();
    test::Running check = test::start(TIDEMARK_EXE, {"check", "--no-alert", "--quiet"},
                                      {.env = {"SSL_CERT_FILE=" + roots.string()}});
    ASSERT_TRUE(check.started());
    std::optional<std::chrono::steady_clock::duration> ended;
    const bool shown = QTest::qWaitFor(
        [&] {
            if (!ended && !check.running()) {
                ended = std::chrono::steady_clock::now() - started;
            }
            QLabel* value = cell(w, host, "Certificate", "value");
            return value != nullptr && value->text() != before &&
                   seen(w).last_check->text() != "Last check: never";
        },
        30000);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto ms = [](auto d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::cout << "[ followed ] the window showed the outside check " << ms(took)
              << " ms after it was started"
              << (ended ? " (the check had ended after " + std::to_string(ms(*ended)) + " ms)"
                        : std::string(" (the check was still ending)"))
              << std::endl;
    const test::Outcome outcome = check.wait();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_TRUE(shown) << "not shown within 30 s";
    EXPECT_TRUE(cell(w, host, "Certificate", "value")->text().contains("2 days"));
    EXPECT_EQ(ui::ink_of(cell(w, host, "Certificate", "value")), c(theme::severity("critical")));
}

// Alerts a pass left owed (killed before its summary, or unable to show it) are shown once by
// the window as it opens, and not by the next window; an alert no longer owed is not.
TEST(WindowAlerts, TheWindowShowsOnceAsItOpensWhatAPassLeftOwed) {
    Profile p;
    tidemark::save(fixed_db());
    const tidemark::Alert owed{"critical", "soon.example", "TLS certificate expires in 2 day(s).",
                               "ssl:3"};
    const tidemark::Alert done{"notice", "notice.example", "TLS certificate expires in 20 day(s).",
                               "ssl:30"};
    tidemark::record_pass(tidemark::LastPass{
        local(NOW - hours(1)),
        {{done, false, tidemark::Delivery::done}, {owed, false, tidemark::Delivery::due}},
        {}});
    std::mutex lock;
    std::vector<std::string> bodies;
    tidemark::WindowParts parts = today_parts();
    parts.owed = tidemark::real_owed([&](const std::string&, const std::string& body) {
        const std::lock_guard guard(lock);
        bodies.push_back(body);
    });
    const auto seen_bodies = [&] {
        const std::lock_guard guard(lock);
        return bodies;
    };
    {
        Tidemark w(parts);
        ASSERT_TRUE(wait_for([&] { return !seen_bodies().empty(); }));
        EXPECT_TRUE(w.app.wait(std::chrono::seconds(10)));
    }
    {
        Tidemark again(parts);
        EXPECT_TRUE(again.app.wait(std::chrono::seconds(10)));
    }
    EXPECT_EQ(seen_bodies(),
              std::vector<std::string>{"soon.example: TLS certificate expires in 2 day(s)."});
    const auto last = tidemark::load_last_pass();
    ASSERT_TRUE(last);
    ASSERT_EQ(last->alerts.size(), 2u);
    EXPECT_FALSE(last->alerts[0].shown);
    EXPECT_TRUE(last->alerts[1].shown);
}

// A pass run elsewhere that could not show its alerts says so, as when the window opens; one that
// showed them (marked so once shown) leaves the status line alone.
TEST(WindowFollows, APassRunElsewhereTellsOfTheAlertsItCouldNotShow) {
    Profile p;
    tidemark::save(fixed_db());
    Tidemark w(today_parts());
    w.app.say("ready");
    const std::vector<tidemark::Alert> alerts{
        {"critical", "soon.example", "TLS certificate expires in 2 day(s).", "ssl:3"}};

    tidemark::record_pass(local(NOW - hours(1)), alerts);
    ASSERT_TRUE(wait_for([&] {
        return w.app.status->text() ==
               "1 alert(s) of the last check could not be shown. Click to see them.";
    }));
    EXPECT_EQ(ui::ink_of(w.app.status), c(theme::WARN));
    // Shown after all (the fallback window was closed): the line goes.
    tidemark::mark_shown(local(NOW - hours(1)));
    ASSERT_TRUE(wait_for([&] { return w.app.status->text().isEmpty(); }));

    w.app.say("ready");
    tidemark::record_pass(local(NOW), alerts);
    tidemark::mark_shown(local(NOW));
    settle();
    EXPECT_EQ(w.app.status->text(), "ready");
}

// ---- two spellings of one host -----------------------------------------------------------------

namespace {

// The one of several widgets of that name that is on screen: a view that was just drawn again
// lets go of the old one only once the event in hand is done.
template <typename T = QWidget>
T* visible_child(QWidget* parent, const char* name) {
    if (parent == nullptr) {
        return nullptr;
    }
    for (T* child : parent->findChildren<T*>(name)) {
        if (child->isVisibleTo(parent)) {
            return child;
        }
    }
    return nullptr;
}

std::vector<QWidget*> visible_rows(QWidget* panel) {
    std::vector<QWidget*> rows;
    for (QWidget* r : panel->findChildren<QWidget*>("alert")) {
        if (r->isVisibleTo(panel)) {
            rows.push_back(r);
        }
    }
    return rows;
}

std::vector<std::string> listed(const Json& db) {
    std::vector<std::string> hosts;
    for (const Json& a : db["assets"]) {
        hosts.push_back(a["host"].get<std::string>());
    }
    return hosts;
}

}  // namespace

// A hand-edited list may name one endpoint twice. The later spelling is a quiet line at the end
// of both views in every order, read from nothing (not even a record stored under it) and counted
// under no level; Remove of either spelling takes every spelling, and Undo puts them all back.
TEST(WindowSpellings, ALaterSpellingIsShownAsTheSameAndGoesWithTheFirst) {
    Profile p;
    Json db = db_of({{"Example.test", reading(2, 400)},
                     {"example.test:443", Json()},
                     {"other.test", reading(300, 400)}});
    db["state"]["example.test:443"] = reading(-3, 100);
    p.write(db);
    const std::string before = p.bytes();
    Tidemark w(today_parts());
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    const auto in_order = hosts_of({"Example.test", "other.test", "example.test:443"});
    EXPECT_EQ(shown_hosts(w), in_order);
    EXPECT_EQ(p.bytes(), before) << "reading changes nothing";

    QWidget* later = row(w, "example.test:443");
    ASSERT_NE(later, nullptr);
    ASSERT_NE(in(later, "same_as"), nullptr);
    EXPECT_EQ(in(later, "same_as")->text(), "same as Example.test");
    for (const char* quiet : {"same_as", "host", "dot"}) {
        SCOPED_TRACE(quiet);
        EXPECT_EQ(ui::ink_of(in(later, quiet)), c(theme::INK_3));
    }
    EXPECT_EQ(later->findChild<QWidget*>("Certificate"), nullptr) << "no clocks";
    EXPECT_EQ(in(later, "checked"), nullptr);
    EXPECT_EQ(in(later, "note"), nullptr) << "not a host waiting for its first check";
    EXPECT_EQ(in(row(w, "Example.test"), "checked")->text(), "checked today");
    const auto count = [&](kit::expiry::Level level) {
        return seen(w).counts[kit::expiry::place(level)]->text();
    };
    EXPECT_EQ(count(kit::expiry::Level::critical), "1 critical");
    EXPECT_EQ(count(kit::expiry::Level::ok), "1 ok");
    EXPECT_EQ(count(kit::expiry::Level::unknown), "0 unknown");
    EXPECT_EQ(count(kit::expiry::Level::expired), "0 expired") << "its record is not read";

    // By name "example.test:443" would go between the two; it stays at the end.
    for (const auto sort : tidemark::SORTS) {
        SCOPED_TRACE(std::string(tidemark::sort_key(sort)));
        choose_sort(w, sort);
        EXPECT_EQ(shown_hosts(w), in_order);
    }
    choose_sort(w, tidemark::Sort::list);
    seen(w).filter->setText(QStringLiteral("example"));
    EXPECT_EQ(shown_hosts(w), hosts_of({"Example.test", "example.test:443"}));
    seen(w).filter->clear();
    QTest::mouseClick(seen(w).counts[kit::expiry::place(kit::expiry::Level::critical)],
                      Qt::LeftButton);
    EXPECT_EQ(shown_hosts(w), hosts_of({"Example.test"})) << "it has no level to pass";
    QTest::mouseClick(seen(w).counts[kit::expiry::place(kit::expiry::Level::critical)],
                      Qt::LeftButton);

    show_view(w, tidemark::View::table);
    EXPECT_EQ(shown_hosts(w), in_order);
    QAbstractItemModel* m = seen(w).table->model();
    EXPECT_EQ(m->index(2, tidemark::DETAIL).data().toString(), "same as Example.test");
    for (const int column :
         {tidemark::CERTIFICATE, tidemark::REGISTRATION, tidemark::TRUST, tidemark::CHECKED}) {
        SCOPED_TRACE(column);
        EXPECT_EQ(m->index(2, column).data().toString(), "\u2014");
    }
    for (const int column : {tidemark::HOST, tidemark::DETAIL}) {
        EXPECT_EQ(m->index(2, column).data(Qt::ForegroundRole).value<QColor>(), c(theme::INK_3));
    }
    EXPECT_EQ(m->index(1, tidemark::HOST).data(Qt::ForegroundRole).value<QColor>(), c(theme::INK));

    // Enter on its line shows its quiet card.
    seen(w).table->setFocus();
    seen(w).table->setCurrentIndex(m->index(2, 0));
    QTest::keyClick(seen(w).table, Qt::Key_Return);
    auto* dialog = w.app.root->findChild<QDialog*>("card");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(in(dialog->findChild<QWidget*>("example.test:443"), "same_as")->text(),
              "same as Example.test");
    dialog->close();

    // Remove on the later spelling's card: both spellings go, each with its record.
    show_view(w, tidemark::View::cards);
    ASSERT_TRUE(wait_for([&] { return row(w, "example.test:443") != nullptr; }));
    QTest::mouseClick(button_in(row(w, "example.test:443"), "remove"), Qt::LeftButton);
    EXPECT_EQ(w.app.status->text(), "Stopped watching Example.test.");
    EXPECT_EQ(listed(p.read()), hosts_of({"other.test"}));
    EXPECT_EQ(p.read()["state"].size(), 1u);
    EXPECT_EQ(shown_hosts(w), hosts_of({"other.test"}));
    QTest::mouseClick(w.app.action, Qt::LeftButton);
    EXPECT_EQ(w.app.status->text(), "Put back Example.test.");
    EXPECT_EQ(p.read()["assets"], db["assets"]) << "each spelling at its place";
    for (const auto& [host, record] : db["state"].items()) {
        EXPECT_EQ(p.read()["state"][host], record) << host;
    }
    EXPECT_EQ(shown_hosts(w), in_order);

    // Delete on the first spelling's line takes the later one too.
    show_view(w, tidemark::View::table);
    ASSERT_TRUE(seen(w).table->show_host("Example.test"));
    seen(w).table->setFocus();
    QTest::keyClick(seen(w).table, Qt::Key_Delete);
    EXPECT_EQ(listed(p.read()), hosts_of({"other.test"}));
    EXPECT_EQ(shown_hosts(w), hosts_of({"other.test"}));
}

// The Last check panel and a card opened on its own follow what another process writes, as the
// list does: the panel's alerts and how their clocks stand, keeping its scroll; the card's
// reading; and the card closes once its host is no longer watched.
TEST(WindowFollows, TheLastCheckPanelAndAnOpenCardFollowTheFiles) {
    Profile p;
    std::vector<std::pair<std::string, Json>> hosts;
    std::vector<tidemark::Alert> alerts;
    for (int i = 0; i < 30; ++i) {
        const std::string host = "h" + std::to_string(i) + ".example";
        hosts.emplace_back(host, reading(20, 400));
        alerts.push_back({"notice", host, "TLS certificate expires in 20 day(s).", "ssl:30"});
    }
    tidemark::save(db_of(hosts));
    tidemark::record_pass(local(NOW - hours(2)), alerts);
    Tidemark w(today_parts());
    show_view(w, tidemark::View::table);
    w.app.root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.app.root));
    ASSERT_TRUE(seen(w).table->show_host("h0.example"));
    seen(w).table->setFocus();
    QTest::keyClick(seen(w).table, Qt::Key_Return);
    auto* card = w.app.root->findChild<QDialog*>("card");
    ASSERT_NE(card, nullptr);
    const auto value = [&] {
        return in(visible_child(visible_child(card, "h0.example"), "Certificate"), "value");
    };
    ASSERT_NE(value(), nullptr);
    EXPECT_TRUE(value()->text().contains("20 days"));

    QTest::mouseClick(seen(w).last_check, Qt::LeftButton);
    auto* panel = w.app.root->findChild<QDialog*>("last_check");
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    const auto bar = [&] {
        QWidget* body = visible_child(panel, "body");
        auto* list = body == nullptr ? nullptr : body->findChild<ui::Scroller*>();
        return list == nullptr ? nullptr : list->bar;
    };
    ASSERT_TRUE(wait_for([&] { return bar() != nullptr && bar()->maximum() > 0; }));
    bar()->setValue(bar()->maximum() / 2);
    const int scrolled = bar()->value();
    ASSERT_GT(scrolled, 0);

    // A check elsewhere finds h0 two days from its end and records a new pass.
    hosts[0].second = reading(2, 400);
    hosts[0].second["notified"]["ssl:3"] = local(NOW);
    p.write(db_of(hosts));
    alerts[0] = {"critical", "h0.example", "TLS certificate expires in 2 day(s).", "ssl:3"};
    tidemark::record_pass(local(NOW - hours(1)), alerts);
    ASSERT_TRUE(wait_for([&] {
        const auto rows = visible_rows(panel);
        return rows.size() == alerts.size() && in(rows[0], "severity")->text() == "CRITICAL";
    }));
    EXPECT_EQ(in(visible_rows(panel)[0], "message")->text(),
              "TLS certificate expires in 2 day(s).");
    ASSERT_NE(visible_child<ui::FlatButton>(visible_rows(panel)[0], "acknowledge"), nullptr);
    ASSERT_TRUE(wait_for([&] { return bar()->value() == scrolled; }))
        << "the scroll stays where the user left it: " << bar()->value();
    ASSERT_TRUE(wait_for([&] { return value() != nullptr && value()->text().contains("2 days"); }));
    EXPECT_EQ(ui::ink_of(value()), c(theme::severity("critical")));

    // Acknowledged elsewhere (`tidemark ack`): the panel says so, with no button left to press.
    hosts[0].second["notified"] =
        Json{{"ssl:30", "ack " + local(NOW)}, {"ssl:3", "ack " + local(NOW)}};
    p.write(db_of(hosts));
    ASSERT_TRUE(
        wait_for([&] { return visible_child(visible_rows(panel)[0], "acknowledged") != nullptr; }));
    EXPECT_EQ(visible_child<ui::FlatButton>(visible_rows(panel)[0], "acknowledge"), nullptr);

    // No longer watched: its card closes; the panel stays.
    hosts.erase(hosts.begin());
    p.write(db_of(hosts));
    ASSERT_TRUE(wait_for([&] { return w.app.root->findChild<QDialog*>("card") == nullptr; }));
    EXPECT_NE(w.app.root->findChild<QDialog*>("last_check"), nullptr);
}

// During "Check now" each host's card and table line show its new reading as its check ends,
// while stall.example holds the pass; it is let go only once the others are seen to change. When
// its check then fails, the pass saves nothing and the cards go back to what the file holds.
TEST(WindowPass, CardsFillAsEachCheckEndsAndGoBackWhenThePassFails) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the pass fails" : "the pass saves");
        Profile p;
        tidemark::save(db_of({{"a.example", reading(300, 400)},
                              {"stall.example", reading(300, 400)},
                              {"c.example", reading(300, 400)}}));
        std::promise<void> stalled;
        std::promise<void> release;
        const auto go = release.get_future().share();
        std::once_flag let_go;
        const auto let_stall_go = [&] { std::call_once(let_go, [&] { release.set_value(); }); };
        std::shared_ptr<void> guard(nullptr, [&](void*) { let_stall_go(); });
        const auto started = stalled.get_future().share();
        tidemark::WindowParts parts;
        parts.pass = tidemark::real_pass(
            [](const std::string&, const std::string&) {},
            [&, go, started](std::string_view host, bool, const kit::expiry::CheckOptions&) {
                if (host == "stall.example") {
                    stalled.set_value();
                    go.wait();
                    if (fails) {
                        throw std::runtime_error("stall.example broke the pass");
                    }
                } else {
                    started.wait();  // so the stalling host is among those still running
                }
                Json fresh = reading(70, 400);
                fresh["ok"] = true;
                fresh["host"] = std::string(host);
                fresh.erase("notified");
                return fresh;
            });
        Tidemark w(at(quiet(parts), TODAY, 12));
        const auto days_of = [&](const char* host) {
            QLabel* value = cell(w, host, "Certificate", "value");
            return value == nullptr ? QString() : value->text().section(QStringLiteral("   "), 1);
        };
        EXPECT_EQ(days_of("a.example"), "300 days");
        QTest::mouseClick(w.check_btn, Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] {
            return days_of("a.example") == "70 days" && days_of("c.example") == "70 days";
        }));
        EXPECT_FALSE(w.check_btn->isEnabled()) << "the pass is still running";
        EXPECT_EQ(days_of("stall.example"), "300 days");
        EXPECT_TRUE(wait_for([&] {
            return w.app.status->text() == "Checked 2 of 3; waiting for stall.example";
        })) << w.app.status->text().toStdString();
        show_view(w, tidemark::View::table);
        const auto* model = seen(w).table->model_rows();
        ASSERT_EQ(model->rowCount(), 3);
        EXPECT_EQ(model->row(0).certificate_days, 70);
        EXPECT_EQ(model->row(1).certificate_days, 300);
        show_view(w, tidemark::View::cards);
        EXPECT_EQ(tidemark::load()["state"]["a.example"]["ssl"]["days"], 300) << "saved at the end";

        let_stall_go();
        ASSERT_TRUE(wait_for([&] { return w.check_btn->isEnabled(); }));
        const QString after = fails ? "300 days" : "70 days";
        for (const char* host : {"a.example", "stall.example", "c.example"}) {
            SCOPED_TRACE(host);
            EXPECT_EQ(days_of(host), after);
        }
    }
}
