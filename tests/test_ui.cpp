// The window shell and widgets, on real widgets offscreen: texts, colours and fonts as the theme
// gives them, background jobs and their button, the scrolling list and its wheel rule, dialogs.

#include "kit/ui/ui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QWheelEvent>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace ui = kit::ui;
namespace theme = kit::theme;

namespace {

QColor c(std::string_view hex) {
    return ui::colour(hex);
}

// Waits (running the event loop) until `pred` holds; false after `ms`.
template <class P>
bool wait_for(P pred, int ms = 5000) {
    return QTest::qWaitFor(pred, ms);
}

}  // namespace

TEST(Shell, BuildsTheWindowWithTitleSizesAndFooter) {
    ui::App app("Tidemark", "A tagline.", 1080, 780, "no-such-icon.ico");
    EXPECT_EQ(app.root->windowTitle(), "Norvane Tidemark");
    EXPECT_EQ(app.root->size(), QSize(1080, 780));
    EXPECT_EQ(app.root->minimumSize(), QSize(880, 600));
    EXPECT_EQ(app.root->palette().color(QPalette::Window), c(theme::GROUND));
    EXPECT_TRUE(app.status->text().isEmpty());
    EXPECT_EQ(app.link->text(), QUrl(ui::text(theme::SITE)).host());
    EXPECT_EQ(ui::ink_of(app.link), c(theme::CYAN));

    // The missing icon file does not keep the window from opening.
    app.root->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app.root));

    QString opened;
    app.open_url = [&](const QString& url) {
        opened = url;
        return true;
    };
    QTest::mouseClick(app.link, Qt::LeftButton);
    EXPECT_EQ(opened, ui::text(theme::SITE));
}

TEST(Shell, SayReplacesTheStatusInTheGivenColourOrInk3) {
    ui::App app("T", "t");
    app.root->show();
    app.say("Checking 3 asset(s)…", theme::CYAN);
    EXPECT_EQ(app.status->text(), "Checking 3 asset(s)…");
    EXPECT_EQ(ui::ink_of(app.status), c(theme::CYAN));
    EXPECT_EQ(app.status->font().family(), ui::font(theme::MONO).family());
    app.say("Stopped watching a.example.");
    EXPECT_EQ(ui::ink_of(app.status), c(theme::INK_3));
    app.say("");
    EXPECT_TRUE(app.status->text().isEmpty());
}

TEST(Shell, BadgesLineUpLeftToRightInTheHeader) {
    ui::App app("T", "t");
    QLabel* first = app.badge("Scheduled", theme::GOOD);
    QLabel* second = app.badge("Beta", theme::INK_3);
    app.root->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app.root));
    EXPECT_EQ(first->parentWidget(), app.head_right);
    EXPECT_EQ(ui::ink_of(first), c(theme::GOOD));
    EXPECT_EQ(first->font().pointSize(), theme::MONO.size);
    EXPECT_EQ(second->x() - (first->x() + first->width()), 14);
    EXPECT_GT(first->x(), 14 - 1);
}

TEST(Shell, ResourceLooksBesideTheExecutableFirst) {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::path(QCoreApplication::applicationDirPath().toStdString()) / "resources";
    fs::create_directories(dir);
    const fs::path file = dir / "probe-resource.txt";
    std::ofstream(file) << "x";
    EXPECT_EQ(ui::resource("probe-resource.txt"), file.lexically_normal());
    fs::remove(file);
    // Not found anywhere: the place beside the executable, so an open fails with that name.
    EXPECT_EQ(ui::resource("probe-resource.txt"), dir / "probe-resource.txt");
}

TEST(Shell, TheShippedIconIsReadable) {
    const auto ico =
        std::filesystem::path(TIDEMARK_CORPUS) / ".." / ".." / "resources" / "icon.ico";
    const QIcon icon(QString::fromStdString(ico.string()));
    EXPECT_GE(icon.availableSizes().size(), 4);
    EXPECT_FALSE(icon.pixmap(32).isNull());
}

TEST(Shell, AppdataFollowsAppdataThenTheDataFolder) {
    test::TempDir tmp;
    test::ScopedEnv env;
    env.set("HOME", (tmp / "home").string());
    env.unset("XDG_DATA_HOME");
    struct Row {
        const char* label;
        std::optional<std::string> appdata;
        std::filesystem::path expected;
    } rows[] = {
        {"set", (tmp / "roaming").string(), tmp / "roaming" / "Norvane" / "tidemark"},
        {"empty", std::string(), tmp / "home" / ".local" / "share" / "Norvane" / "tidemark"},
        {"unset", std::nullopt, tmp / "home" / ".local" / "share" / "Norvane" / "tidemark"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.appdata) {
            env.set("APPDATA", *row.appdata);
        } else {
            env.unset("APPDATA");
        }
        EXPECT_EQ(ui::appdata("tidemark"), row.expected);
        EXPECT_TRUE(std::filesystem::is_directory(row.expected));
    }
}

// ---- work ---------------------------------------------------------------------------------------

TEST(Work, ButtonIsBusyWhileTheJobRunsAndRestoredBeforeDone) {
    QWidget w;
    ui::FlatButton* b = ui::button(&w, "Check now", {});
    QThreadPool pool;
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failure" : "success");
        std::promise<void> release;
        auto gate = release.get_future().share();
        bool called = false;
        bool enabled_in_done = false;
        QString label_in_done;
        std::optional<int> result;
        std::optional<std::string> error;
        ui::work<int>(
            pool, &w,
            [gate, fail]() -> int {
                gate.wait();
                if (fail) {
                    throw std::runtime_error("registry did not answer");
                }
                return 42;
            },
            [&](std::optional<int> r, std::optional<std::string> e) {
                called = true;
                enabled_in_done = b->isEnabled();
                label_in_done = b->text();
                result = r;
                error = e;
            },
            b, "Checking…");
        EXPECT_FALSE(b->isEnabled());
        EXPECT_EQ(b->text(), "Checking…");
        EXPECT_EQ(ui::ink_of(b), c(theme::INK_3));
        QCoreApplication::processEvents();
        EXPECT_FALSE(called);
        release.set_value();
        ASSERT_TRUE(wait_for([&] { return called; }));
        EXPECT_TRUE(enabled_in_done);
        EXPECT_EQ(label_in_done, "Check now");
        if (fail) {
            EXPECT_FALSE(result);
            EXPECT_EQ(error, "registry did not answer");
        } else {
            EXPECT_EQ(result, 42);
            EXPECT_FALSE(error);
        }
    }
}

TEST(Work, WithoutAButtonOnlyRunsTheJobAndDone) {
    QObject context;
    QThreadPool pool;
    std::thread::id worker, in_done;
    bool called = false;
    ui::work<std::string>(
        pool, &context,
        [&] {
            worker = std::this_thread::get_id();
            return std::string("x");
        },
        [&](std::optional<std::string> r, std::optional<std::string> e) {
            called = true;
            EXPECT_EQ(r, "x");
            EXPECT_FALSE(e);
            in_done = std::this_thread::get_id();
        });
    ASSERT_TRUE(wait_for([&] { return called; }));
    EXPECT_TRUE(worker != std::this_thread::get_id());
    EXPECT_TRUE(in_done == std::this_thread::get_id());
}

TEST(Work, AResultWhoseContextIsGoneIsDropped) {
    QThreadPool pool;
    auto context = std::make_unique<QObject>();
    std::promise<void> release;
    auto gate = release.get_future().share();
    bool called = false;
    ui::work<int>(
        pool, context.get(),
        [gate] {
            gate.wait();
            return 1;
        },
        [&](std::optional<int>, std::optional<std::string>) { called = true; });
    EXPECT_EQ(pool.activeThreadCount(), 1);
    context.reset();
    release.set_value();
    ASSERT_TRUE(pool.waitForDone(10000));
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(called);
}

// ---- Scroller -----------------------------------------------------------------------------------

namespace {

struct ListFixture {
    QWidget window;
    QWidget* elsewhere;
    ui::Scroller* list;

    explicit ListFixture(int rows = 60) {
        auto* column = new QVBoxLayout(&window);
        elsewhere = ui::entry(&window);
        column->addWidget(elsewhere);
        list = &(new ui::Scroller(&window))->pack(column);
        for (int i = 0; i < rows; ++i) {
            list->inner->layout()->addWidget(ui::label(list->inner, "row " + std::to_string(i)));
        }
        window.resize(400, 320);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
    }
    void enter() {
        QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(list->canvas->viewport(), &e);
    }
    void leave() {
        QEvent e(QEvent::Leave);
        QCoreApplication::sendEvent(list->canvas->viewport(), &e);
    }
    void wheel(QWidget* target, int delta) {
        QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &e);
    }
};

}  // namespace

TEST(Scroller, WheelScrollsByTenthsOfTheViewWhilePointerIsOverIt) {
    ListFixture f;
    QScrollBar* bar = f.list->bar;
    ASSERT_GT(bar->maximum(), 0);
    const int step = f.list->canvas->viewport()->height() / 10;
    EXPECT_EQ(bar->singleStep(), step);
    struct Row {
        const char* label;
        int delta;
        int units;  // positive: down
    } rows[] = {{"+120 one up", 120, -1}, {"-120 one down", -120, 1}, {"+240 two up", 240, -2},
                {"+60 nothing", 60, 0},   {"-60 nothing", -60, 0},    {"-359 two down", -359, 2}};
    f.enter();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        bar->setValue(bar->maximum() / 2);
        const int before = bar->value();
        // Sent to a row inside the list and to the entry outside it: both scroll the list while
        // the pointer is over it, whichever widget would otherwise take the wheel.
        f.wheel(f.list->inner->findChild<QLabel*>(), row.delta);
        EXPECT_EQ(bar->value(), before + row.units * step);
        bar->setValue(before);
        f.wheel(f.elsewhere, row.delta);
        EXPECT_EQ(bar->value(), before + row.units * step);
    }
    f.leave();
    bar->setValue(bar->maximum() / 2);
    const int before = bar->value();
    f.wheel(f.elsewhere, -120);
    EXPECT_EQ(bar->value(), before);
}

TEST(Scroller, ContentSpansTheWidthAndRowsExtendTheScrollRange) {
    ListFixture f(3);
    EXPECT_EQ(f.list->inner->width(), f.list->canvas->viewport()->width());
    f.window.resize(600, 320);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.list->inner->width(), f.list->canvas->viewport()->width());
    EXPECT_EQ(f.list->bar->maximum(), 0);
    for (int i = 0; i < 80; ++i) {
        f.list->inner->layout()->addWidget(ui::label(f.list->inner, "more"));
    }
    EXPECT_TRUE(wait_for([&] { return f.list->bar->maximum() > 0; }));
}

TEST(Scroller, ClearEmptiesTheList) {
    ListFixture f(5);
    f.list->clear();
    EXPECT_TRUE(f.list->inner->findChildren<QWidget*>().isEmpty());
    EXPECT_EQ(f.list->inner->layout()->count(), 0);
    f.list->clear();  // on an empty list: nothing happens
    EXPECT_EQ(f.list->inner->layout()->count(), 0);
}

// ---- factories ----------------------------------------------------------------------------------

TEST(Factories, ButtonsTakeTheirColoursFromTheirKind) {
    QWidget w;
    const QColor white(0xFF, 0xFF, 0xFF);
    struct Row {
        const char* label;
        bool primary, danger;
        QColor face, ink, active;
    } rows[] = {
        {"ordinary", false, false, c(theme::CARD), c(theme::INK), c(theme::LINE)},
        {"primary", true, false, c(theme::BLUE), white, c(theme::CYAN)},
        {"danger", false, true, QColor("#7A2020"), white, c(theme::LINE)},
        {"danger and primary", true, true, QColor("#7A2020"), white, c(theme::CYAN)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        int clicks = 0;
        ui::FlatButton* b = ui::button(
            &w, "Add asset", [&] { ++clicks; }, row.primary, row.danger);
        EXPECT_EQ(b->face_now(), row.face);
        EXPECT_EQ(b->ink_now(), row.ink);
        EXPECT_EQ(b->look().active_face, row.active);
        EXPECT_EQ(b->look().active_ink, white);
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_TRUE(b->font().bold());
        const QFontMetrics fm(b->font());
        EXPECT_EQ(b->sizeHint(), QSize(fm.horizontalAdvance("Add asset") + 32, fm.height() + 14));
        b->show();
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_EQ(clicks, 1);
        b->setEnabled(false);
        EXPECT_EQ(b->ink_now(), c(theme::INK_3));
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_EQ(clicks, 1);
    }
}

// Tests find the kit's widgets by their type: a plain Qt widget of the base class beside one
// (made first, so a lookup by the base type meets it first) is never taken for it.
TEST(Factories, TheKitsWidgetsAreTheirOwnTypesToQt) {
    QWidget w;
    auto* plain_button = new QPushButton(QStringLiteral("Plain"), &w);
    auto* plain_frame = new QFrame(&w);
    auto* plain_label = new QLabel(&w);
    ui::FlatButton* themed = ui::button(&w, "Check now", {});
    ui::Panel* panel = ui::card(&w);
    ui::CutLabel* cut = ui::cut_label(&w, "a.example");
    ui::Scroller scroller(&w);

    EXPECT_EQ(w.findChild<ui::FlatButton*>(), themed);
    EXPECT_EQ(w.findChildren<ui::FlatButton*>().size(), 1);
    EXPECT_EQ(qobject_cast<ui::FlatButton*>(plain_button), nullptr);
    EXPECT_EQ(w.findChild<ui::Panel*>(), panel);
    EXPECT_EQ(qobject_cast<ui::Panel*>(plain_frame), nullptr);
    EXPECT_EQ(w.findChild<ui::CutLabel*>(), cut);
    EXPECT_EQ(qobject_cast<ui::CutLabel*>(plain_label), nullptr);
    EXPECT_STREQ(scroller.metaObject()->className(), "kit::ui::Scroller");
}

TEST(Factories, LabelsHeadingsAndEntries) {
    QWidget w;
    QLabel* l = ui::label(&w, "<b>not markup</b>\nsecond line");
    EXPECT_EQ(ui::ink_of(l), c(theme::INK_2));
    EXPECT_EQ(l->font().pointSize(), theme::FONT.size);
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_FALSE(l->wordWrap());
    EXPECT_TRUE(l->alignment() & Qt::AlignLeft);

    QLabel* h = ui::heading(&w, "Check quietly in the background");
    EXPECT_EQ(ui::ink_of(h), c(theme::INK));
    EXPECT_EQ(h->font().pointSize(), 11);
    EXPECT_TRUE(h->font().bold());

    QLineEdit* e = ui::entry(&w, 34);
    EXPECT_EQ(e->font().pointSize(), theme::MONO.size);
    EXPECT_GE(e->width(), QFontMetrics(e->font()).horizontalAdvance(QString(34, '0')));
    EXPECT_EQ(e->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(ui::entry(&w, 10, U'*')->echoMode(), QLineEdit::Password);
}

// ---- dialogs ------------------------------------------------------------------------------------

TEST(Dialogs, SaveOptionsFollowTheKind) {
    const auto pdf = ui::detail::save_options("tidemark-2025-03-03.pdf");
    EXPECT_EQ(pdf.suffix, "pdf");
    EXPECT_EQ(pdf.name, "tidemark-2025-03-03.pdf");
    EXPECT_EQ(pdf.filters, QStringList({"PDF file (*.pdf)", "All files (*.*)"}));
    const auto txt = ui::detail::save_options("notes", "Text");
    EXPECT_EQ(txt.suffix, "txt");
    EXPECT_EQ(txt.filters, QStringList({"Text file (*.txt)", "All files (*.*)"}));
}

TEST(Dialogs, TheRealSaveDialogOpensWithThoseOptionsAndCancelGivesEmpty) {
    QWidget parent;
    QStringList filters;
    QString suffix;
    QTimer::singleShot(0, &parent, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        filters = d->nameFilters();
        suffix = d->defaultSuffix();
        d->reject();
    });
    EXPECT_EQ(ui::save_dialog(&parent, "tidemark-2025-03-03.pdf"), "");
    EXPECT_EQ(suffix, "pdf");
    EXPECT_EQ(filters.value(0), "PDF file (*.pdf)");
}

TEST(Dialogs, TheSaveDialogStartsInTheDocumentsFolderElseHome) {
    test::TempDir home;
    test::EnvGuard h("HOME", home.path().c_str());
    test::EnvGuard x("XDG_CONFIG_HOME", (home / "config").c_str());
    const auto folder = [] { return ui::detail::save_options("r.pdf").folder.toStdString(); };
    EXPECT_EQ(folder(), home.path().string()) << "no documents folder yet: home";
    std::filesystem::create_directories(home / "Documents");
    EXPECT_EQ(folder(), (home / "Documents").string());
    // The desktop's own name for it.
    home.write("config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    std::filesystem::create_directories(home / "Papers");
    EXPECT_EQ(folder(), (home / "Papers").string());

    // The real dialog opens there, whatever the working folder is.
    QWidget parent;
    QString shown;
    QTimer::singleShot(0, &parent, [&] {
        auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        shown = d->directory().absolutePath();
        d->reject();
    });
    EXPECT_EQ(ui::save_dialog(&parent, "r.pdf"), "");
    EXPECT_EQ(shown.toStdString(), (home / "Papers").string());
}

TEST(Dialogs, ChooseGivesTheIndexOfTheClickedChoice) {
    QWidget parent;
    QTimer::singleShot(0, &parent, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        for (auto* b : box->findChildren<QAbstractButton*>()) {
            if (b->text() == "Quit") {
                b->click();
            }
        }
    });
    EXPECT_EQ(ui::choose(&parent, "t", "body", {"Keep a copy and start a new list", "Quit"}), 1);
}

TEST(Dialogs, TheQuestionIsDrawnInTheThemeAndEscapeGivesItsChoice) {
    QWidget parent;
    const std::vector<std::string> choices{"Keep a copy and start a new list", "Quit"};
    const auto dialog = ui::detail::choice_dialog(&parent, "Watch list damaged", "body", choices);
    EXPECT_EQ(dialog->palette().color(QPalette::Window), c(theme::GROUND));
    EXPECT_TRUE(dialog->autoFillBackground());
    EXPECT_EQ(dialog->windowTitle(), "Watch list damaged");
    EXPECT_EQ(ui::ink_of(dialog->findChild<QLabel*>("title")), c(theme::AMBER));
    EXPECT_EQ(ui::ink_of(dialog->findChild<QLabel*>("body")), c(theme::INK_2));
    auto* first = dialog->findChild<ui::FlatButton*>("choice0");
    auto* second = dialog->findChild<ui::FlatButton*>("choice1");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->text().toStdString(), choices[0]);
    EXPECT_EQ(first->look().face, c(theme::BLUE)) << "the first choice is the primary one";
    EXPECT_EQ(second->look().face, c(theme::CARD));

    struct Row {
        const char* label;
        int escape;
        std::function<void(QWidget*)> answer;
        int expected;
    } rows[] = {
        {"escape means the escape choice", 1,
         [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, 1},
        {"escape without one is no choice", -1,
         [](QWidget* d) { QTest::keyClick(d, Qt::Key_Escape); }, -1},
        {"closing the window is escape", 1, [](QWidget* d) { d->close(); }, 1},
        {"return presses the focused button", 1,
         [](QWidget* d) {
             d->findChild<QWidget*>("choice0")->setFocus();
             QTest::keyClick(d->focusWidget(), Qt::Key_Return);
         },
         0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        QTimer::singleShot(0, &parent, [&] {
            QWidget* d = QApplication::activeModalWidget();
            ASSERT_NE(d, nullptr);
            r.answer(d);
        });
        EXPECT_EQ(ui::choose(&parent, "t", "body", choices, r.escape), r.expected);
    }
}

TEST(Factories, FieldAndFindingRowPlaceWhatTheyMake) {
    QWidget w;
    auto* column = new QVBoxLayout(&w);
    QLineEdit* e = ui::field(&w, "Password", "secret", 20, U'*');
    EXPECT_EQ(column->count(), 4);  // space, caption, space, entry
    EXPECT_EQ(e->text(), "secret");
    EXPECT_EQ(e->echoMode(), QLineEdit::Password);

    const std::string evidence(450, 'e');
    ui::Panel* r = ui::finding_row(&w, "high", "Weak cipher", "Detail.", "Turn it off.", evidence);
    EXPECT_EQ(column->indexOf(r), 4);
    QStringList texts;
    for (auto* l : r->findChildren<QLabel*>()) {
        texts << l->text();
    }
    EXPECT_TRUE(texts.contains("HIGH"));
    EXPECT_TRUE(texts.contains("Fix: Turn it off."));
    EXPECT_TRUE(texts.contains(QString(400, 'e')));
    for (auto* l : r->findChildren<QLabel*>()) {
        if (l->text() == "HIGH" || l->text() == "\u25CF") {
            EXPECT_EQ(ui::ink_of(l), c(theme::HIGH));
        }
    }
    ui::Panel* unknown = ui::finding_row(&w, "odd", "t", "d");
    for (auto* l : unknown->findChildren<QLabel*>()) {
        if (l->text() == "ODD") {
            EXPECT_EQ(ui::ink_of(l), c(theme::INK_3));
        }
    }
}

TEST(Factories, FindingRowsStandApartAndCutEvidenceByCharacters) {
    auto list = std::unique_ptr<ui::Panel>(ui::frame(nullptr, theme::GROUND));
    std::string evidence;
    for (int i = 0; i < 450; ++i) {
        evidence += "\U0001F512";  // beyond the BMP: two UTF-16 units each
    }
    ui::Panel* first =
        ui::finding_row(list.get(), "high", "Weak cipher", "Detail.", std::nullopt, evidence);
    ui::finding_row(list.get(), "low", "Old protocol", "Detail.");
    list->adjustSize();
    list->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list.get()));
    const QImage img = list->grab().toImage();
    const QRect r = first->geometry();
    const int mid_x = r.center().x();
    const int mid_y = r.center().y();
    // One pixel of the ground on every side of the card, so two rows never run together.
    EXPECT_EQ(QColor(img.pixel(mid_x, r.bottom())), c(theme::GROUND));
    EXPECT_EQ(QColor(img.pixel(mid_x, r.bottom() - 1)), c(theme::CARD));
    EXPECT_EQ(QColor(img.pixel(mid_x, r.bottom() + 1)), c(theme::GROUND));
    EXPECT_EQ(QColor(img.pixel(r.left(), mid_y)), c(theme::GROUND));
    EXPECT_EQ(QColor(img.pixel(r.left() + 1, mid_y)), c(theme::CARD));

    QString shown;
    for (auto* l : first->findChildren<QLabel*>()) {
        if (l->text().startsWith(QString::fromUcs4(U"\U0001F512"))) {
            shown = l->text();
        }
    }
    EXPECT_EQ(shown.toUcs4().size(), 400);
    EXPECT_EQ(shown.size(), 800);  // no half character at the cut
}

TEST(Factories, MonoBoxAsksForItsLinesAndFillsWhatItIsGiven) {
    QWidget w;
    auto* column = new QVBoxLayout(&w);
    column->setContentsMargins(0, 0, 0, 0);
    auto [frame, area] = ui::mono_box(&w, 3);
    column->addWidget(frame);
    const int asked = QFontMetrics(area->font()).lineSpacing() * 3 + 16;  // 8 above and below
    EXPECT_EQ(area->sizeHint().height(), asked);
    w.resize(300, asked + 200);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(area->height(), frame->height() - 2);  // all of the box inside its 1-pixel border
    EXPECT_GT(area->height(), asked);
}
