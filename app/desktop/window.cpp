// The main window: construction, the commands of the top bar and the rows, the check pass and the
// damaged file. Drawing the views is in window_paint.cpp.

#include "app/desktop/window.h"

#include <QApplication>
#include <QHeaderView>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "app/cli/exports.h"
#include "app/core/alerting.h"
#include "app/core/entered.h"
#include "app/core/hostlist.h"
#include "app/core/last_pass.h"
#include "app/desktop/card_list.h"
#include "app/desktop/cards.h"
#include "app/desktop/panels.h"
#include "app/desktop/table.h"
#include "app/report/report.h"
#include "app/schedule/schedule_dialog.h"
#include "kit/base/clock.h"
#include "kit/expiry/expiry.h"
#include "kit/net/host.h"
#include "kit/notify/notify.h"
#include "kit/settings.h"
#include "kit/theme/theme.h"

namespace tidemark {

namespace ui = kit::ui;
namespace theme = kit::theme;
using kit::Json;

namespace {

inline constexpr std::string_view TAGLINE =
    "Certificates, domains and DNS \u2014 checked on this machine, stored on this machine.";
inline constexpr std::string_view KEEP_COPY = "Keep a copy and start a new list";
inline constexpr std::string_view QUIT = "Quit";
inline constexpr std::string_view WAITING = "Waiting for the alert to be closed\u2026";
// How long the readings of a pass gather before they are drawn.
inline constexpr std::chrono::milliseconds FILL_GATHER{100};
// How often the window looks whether the day has changed, so day counts follow the calendar.
inline constexpr std::chrono::minutes DAY_WATCH{5};
// How long after a change to the watched files they are read again: one write is a burst of
// events (the lock, the new file, the rename), and this is well within the second it may take.
inline constexpr std::chrono::milliseconds FOLLOW_AFTER{150};
// How often a closing window, waiting for its pass to stop, drops what the pass asked of it.
inline constexpr std::chrono::milliseconds STOP_POLL{50};

// Thrown inside a read-modify-write to leave the file as it is.
struct Refusal {
    std::string message;
};

// A listed host's asset entry; a null value (which the caller must not change) when it is not
// listed.
Json& entry_in(Json& db, const std::string& host) {
    static Json none;
    if (db.is_object() && db.contains("assets") && db["assets"].is_array()) {
        for (auto& entry : db["assets"]) {
            if (entry.is_object() && entry.contains("host") && entry["host"] == host) {
                return entry;
            }
        }
    }
    none = nullptr;
    return none;
}

// The same, read only.
const Json& listed_entry(const Json& db, const std::string& host) {
    static const Json none;
    const Json& assets = field(db, "assets");
    if (assets.is_array()) {
        for (const Json& entry : assets) {
            if (entry.is_object() && entry.contains("host") && entry["host"] == host) {
                return entry;
            }
        }
    }
    return none;
}

std::string fmt(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    const auto at = out.find("%s");
    return at == std::string::npos ? out : out.replace(at, 2, value);
}

std::string today() {
    return kit::local_date_text(std::chrono::system_clock::now());
}

// A path as UTF-8, the status line's encoding (string() is the ANSI code page on Windows).
std::string utf8(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

std::filesystem::path from_utf8(const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string stamp_for_name() {
    return kit::local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
}

std::size_t count_assets(const Json& db) {
    const Json& assets = field(db, "assets");
    return assets.is_array() ? assets.size() : 0;
}

// What is on disk now, or `fallback` when it cannot be read.
Json load_or(const Json& fallback) {
    try {
        return load();
    } catch (const std::exception&) {
        return fallback;
    }
}

QBoxLayout* box(QWidget* w) {
    return static_cast<QBoxLayout*>(w->layout());
}

QSettings choices() {
    return QSettings(QString::fromUtf8(kit::settings::COMPANY),
                     QString::fromUtf8(kit::settings::PRODUCT));
}

// The desktop alert of a pass started from the window: a toast, else the fallback window, which
// the pass waits on; the window says so meanwhile. None once the window is going (`stop`).
AlertFn desktop_alert(const Progress& progress, const std::stop_token& stop) {
    return [progress, stop](const std::string& title, const std::string& body) {
        const auto urgency =
            urgent_title(title) ? kit::notify::Urgency::critical : kit::notify::Urgency::normal;
        if (kit::notify::toast(title, body, kit::notify::LAUNCH, urgency) ||
            stop.stop_requested()) {
            return;
        }
        if (progress) {
            progress(Step{});
        }
        kit::notify::fallback_window(title, body);
    };
}

// A pass whose alert is made for the progress report it is given.
PassFn pass_alerting(std::function<AlertFn(const Progress&, const std::stop_token&)> alert_for,
                     CheckFn check) {
    return [alert_for = std::move(alert_for), check = std::move(check)](const Progress& progress,
                                                                        std::stop_token stop) {
        PassOptions options;
        options.stop = std::move(stop);
        if (progress) {
            options.progress = [progress](const HostChecked& ended) {
                progress(Step{.checked = static_cast<int>(ended.checked),
                              .total = static_cast<int>(ended.total),
                              .host = std::string(ended.host),
                              .record = ended.record,
                              .waiting_for = ended.running.empty()
                                                 ? std::string()
                                                 : std::string(ended.running.front())});
            };
        }
        return run_pass(true, alert_for(progress, options.stop), check, options);
    };
}

}  // namespace

PassFn real_pass() {
    return pass_alerting(desktop_alert, real_check);
}

PassFn real_pass(AlertFn alert, CheckFn check) {
    return pass_alerting(
        [alert = std::move(alert)](const Progress&, const std::stop_token&) { return alert; },
        std::move(check));
}

OwedFn real_owed() {
    return [](const std::stop_token& stop) { show_owed(desktop_alert(nullptr, stop)); };
}

OwedFn real_owed(AlertFn alert) {
    return [alert = std::move(alert)](const std::stop_token&) { show_owed(alert); };
}

void real_export_report(Tidemark& window) {
    tidemark::export_report(window.app, window.db, window.now());
}

void real_schedule_dialog(Tidemark& window) {
    tidemark::schedule_dialog(window.app, {}, short_lived_hosts(window.db));
}

void real_badge(Tidemark& window) {
    tidemark::_badge(window.app);
}

// ---- construction ------------------------------------------------------------------------------

Tidemark::Tidemark(WindowParts parts)
    : app(kit::settings::PRODUCT, TAGLINE, 1080, 780), parts_(std::move(parts)) {
    try {
        db = load();
    } catch (const DamagedFile& e) {
        db = empty_db();
        damaged_ = e.what();
    } catch (const std::exception& e) {
        // Unreadable for now (access denied, the folder missing): changes wait until it reads.
        db = empty_db();
        unreadable_ = e.what();
    }
    build_bar();
    build_strip();
    build_views();
    progress_gate_ = ui::gate(app.root);
    // A long list ends many checks a second: their readings are drawn together.
    fill_timer_ = new QTimer(app.root);
    fill_timer_->setSingleShot(true);
    fill_timer_->setInterval(FILL_GATHER);
    QObject::connect(fill_timer_, &QTimer::timeout, app.root, [this] {
        if (passing_) {
            paint();
        }
    });
    restore_choices();
    chain_tabs();
    _badge();
    paint();

    auto* find = new QShortcut(QKeySequence::Find, app.root);
    QObject::connect(find, &QShortcut::activated, app.root, [this] {
        filter->setFocus(Qt::ShortcutFocusReason);
        filter->selectAll();
    });
    auto* day = new QTimer(app.root);
    QObject::connect(day, &QTimer::timeout, app.root, [this] {
        if (kit::local_date_text(parts_.now()) != read_on_) {
            paint();
        }
    });
    day->start(DAY_WATCH);

    start_following();

    // Where the data went, said once (taken even when a worse problem has the line).
    const std::string moved = take_data_note();
    if (unreadable_) {
        app.say(*unreadable_, theme::BAD);
    } else if (damaged_) {
        app.say(*damaged_, theme::BAD);
        // Once the window is on screen, so the user sees what the question is about.
        QTimer::singleShot(0, app.root, [this] { offer_recovery(); });
    } else {
        // Alerts left unshown take the line after it, as the one thing there to click.
        if (!moved.empty()) {
            app.say(moved);
        }
        if (const auto last = load_last_pass(); last && not_shown(*last) > 0) {
            app.say(std::to_string(not_shown(*last)) +
                        " alert(s) of the last check could not be shown. Click to see them.",
                    theme::WARN);
            app.on_status_click([this] { last_check_panel(); });
        }
        // A pass killed before its summary, or one that could not show it, left its alerts
        // owed: they are shown now, once, unless a pass that runs will show them.
        app.work<bool>(
            [owed = parts_.owed, stop = stop_.get_token()] {
                if (owed) {
                    owed(stop);
                }
                return true;
            },
            [](std::optional<bool>, const std::optional<std::string>&) {});
    }
}

Tidemark::~Tidemark() {
    // A pass still running ends soon, saving nothing more and showing no alert.
    stop_.request_stop();
    // One that asked for its fallback alert window just before it was told waits for a window
    // that the ended event loop will never make: dropping the request ends that wait.
    while (!app.wait(STOP_POLL)) {
        QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    }
}

void Tidemark::build_bar() {
    ui::Panel* bar = ui::frame(app.body, theme::GROUND, true);
    QBoxLayout* row = box(bar);
    entry = ui::entry(bar, 34);
    // 5 pixels of inner padding above and below the text.
    entry->setFixedHeight(entry->sizeHint().height() + 10);
    // At the narrowest window the entry gives up some width so every button stays in view.
    entry->setMinimumWidth(entry->width() * 2 / 5);
    entry->setMaximumWidth(entry->width());
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    entry->setPlaceholderText(QStringLiteral("host, URL, or several pasted"));
    QObject::connect(entry, &QLineEdit::returnPressed, entry, [this] { add(); });
    row->addWidget(entry, 1);
    row->addSpacing(8);
    add_btn = ui::button(
        bar, "Add asset", [this] { add(); }, true);
    row->addWidget(add_btn);
    row->addSpacing(8);
    import_btn = ui::button(bar, "Import\u2026", [this] { import_file(); });
    row->addWidget(import_btn);
    row->addSpacing(8);
    check_btn = ui::button(bar, "Check now", [this] { check(); });
    row->addWidget(check_btn);
    row->addSpacing(8);
    pdf_btn = ui::button(bar, "Save report", [this] { export_report(); });
    row->addWidget(pdf_btn);
    row->addSpacing(8);
    // The view toggle: two halves of one control, the one shown pressed.
    const auto half = [&](std::string_view label, View v) {
        auto* toggle = new ui::FlatButton(
            bar, ui::text(label),
            ui::FlatButton::Look{ui::colour(theme::CARD), ui::colour(theme::INK),
                                 ui::colour(theme::LINE), QColor(0xFF, 0xFF, 0xFF),
                                 ui::colour(theme::INK_3), ui::font(theme::FONT_B), 10, 7});
        toggle->setCheckable(true);
        toggle->setAutoExclusive(true);
        QObject::connect(toggle, &QAbstractButton::clicked, toggle, [this, v] { set_view(v); });
        row->addWidget(toggle);
        return toggle;
    };
    cards_btn = half("Cards", View::cards);
    table_btn = half("Table", View::table);
    cards_btn->setObjectName("cards");
    table_btn->setObjectName("table");
    row->addSpacing(8);
    // Extra width goes to the entry first (up to its full width), then here.
    row->addStretch(0);
    schedule_btn = ui::button(bar, "Background checks", [this] { schedule_dialog(); });
    row->addWidget(schedule_btn);
    box(app.body)->addWidget(bar);
    box(app.body)->addSpacing(12);

    last_check = new ui::FlatButton(
        app.head_info, QString(),
        ui::FlatButton::Look{ui::colour(theme::GROUND), ui::colour(theme::INK_3),
                             ui::colour(theme::CARD), ui::colour(theme::INK),
                             ui::colour(theme::INK_3), ui::font(theme::MONO), 6, 0});
    last_check->setObjectName("last_check");
    last_check->setToolTip(QStringLiteral("Show the alerts of the last check"));
    QObject::connect(last_check, &QAbstractButton::clicked, last_check,
                     [this] { last_check_panel(); });
    box(app.head_info)->addWidget(last_check);
}

void Tidemark::build_strip() {
    ui::Panel* strip = ui::frame(app.body, theme::GROUND, true);
    strip->setObjectName("strip");
    QBoxLayout* row = box(strip);
    for (std::size_t i = 0; i < LEVELS.size(); ++i) {
        if (i > 0) {
            row->addWidget(ui::label(strip, "\u00B7", theme::INK_3, theme::MONO));
        }
        const std::string level(kit::expiry::word(LEVELS[i]));
        auto* toggle = new ui::FlatButton(
            strip, QString(),
            ui::FlatButton::Look{ui::colour(theme::GROUND), ui::colour(theme::colour(LEVELS[i])),
                                 ui::colour(theme::LINE), ui::colour(theme::colour(LEVELS[i])),
                                 ui::colour(theme::INK_3), ui::font(theme::MONO), 6, 3});
        toggle->setObjectName(ui::text(level));
        toggle->setCheckable(true);
        toggle->setToolTip(ui::text("Show only the " + level + " hosts (click again for all)"));
        QObject::connect(toggle, &QAbstractButton::clicked, toggle,
                         [this, level] { toggle_level(level); });
        row->addWidget(toggle);
        counts[i] = toggle;
    }
    row->addStretch(1);
    filter = ui::entry(strip, 26);
    filter->setObjectName("filter");
    filter->setPlaceholderText(QStringLiteral("Filter (Ctrl+F)"));
    filter->setClearButtonEnabled(true);
    filter->setFixedHeight(filter->sizeHint().height() + 4);
    // At the narrowest window the filter gives up width before the counts or the sort choice.
    filter->setMinimumWidth(filter->width() / 2);
    filter->setMaximumWidth(filter->width());
    filter->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    QObject::connect(filter, &QLineEdit::textChanged, filter, [this](const QString& text) {
        needle_ = needle_of(text.toStdString());
        arrange();
    });
    auto* escape =
        new QShortcut(QKeySequence(Qt::Key_Escape), filter, nullptr, nullptr, Qt::WidgetShortcut);
    QObject::connect(escape, &QShortcut::activated, filter, [this] { filter->clear(); });
    row->addWidget(filter, 1);
    row->addSpacing(8);
    sort_box = new QComboBox(strip);
    sort_box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    sort_box->setObjectName("sort");
    for (const Sort s : SORTS) {
        sort_box->addItem(ui::text("Sort: " + std::string(sort_label(s))), ui::text(sort_key(s)));
    }
    sort_box->setFont(ui::font(theme::MONO));
    sort_box->setStyleSheet(ui::text(
        "QComboBox { background: " + std::string(theme::CARD) +
        "; color: " + std::string(theme::INK) + "; border: 1px solid " + std::string(theme::LINE) +
        "; padding: 2px 8px; } QComboBox::drop-down { border: none; width: 14px; }"
        " QComboBox QAbstractItemView { background: " +
        std::string(theme::CARD) + "; color: " + std::string(theme::INK) +
        "; selection-background-color: " + std::string(theme::LINE) + "; }"));
    QObject::connect(sort_box, &QComboBox::activated, sort_box, [this](int index) {
        set_sort(sort_from_key(sort_box->itemData(index).toString().toStdString()));
    });
    row->addWidget(sort_box);
    box(app.body)->addWidget(strip);
    box(app.body)->addSpacing(8);
}

void Tidemark::build_views() {
    no_match = ui::label(app.body, "No host matches the filter.", theme::INK_3);
    no_match->setObjectName("no_match");
    no_match->hide();
    box(app.body)->addWidget(no_match);
    views = new QStackedWidget(app.body);
    list = new ui::Scroller(views);
    views->addWidget(list->outer);
    // Tab reaches the list as one stop; the arrow and page keys then scroll it.
    list->canvas->setFocusPolicy(Qt::StrongFocus);
    QBoxLayout* stack = box(list->inner);
    stack->setSpacing(8);
    stack->setContentsMargins(0, 0, 0, 8);
    CardActions actions;
    actions.remove = [this](const std::string& host) { remove(host); };
    actions.acknowledge = [this](const std::string& host) { acknowledge(host); };
    actions.thresholds = [this](const std::string& host) { edit_thresholds(host); };
    actions.registration_date = [this](const std::string& host) { edit_registration_date(host); };
    cards_ = new CardList(list, actions);
    table = new AssetTable(views);
    table->on_delete = [this](const std::vector<std::string>& hosts) { remove_hosts(hosts); };
    table->on_open = [this](const std::string& host) { show_card(host); };
    views->addWidget(table);
    box(app.body)->addWidget(views, 1);
}

// Entry, then the top bar's buttons, then the strip, then the list: not through every card.
void Tidemark::chain_tabs() {
    std::vector<QWidget*> order{entry,   add_btn,   import_btn, check_btn,
                                pdf_btn, cards_btn, table_btn,  schedule_btn};
    order.insert(order.end(), counts.begin(), counts.end());
    order.insert(order.end(), {filter, sort_box, list->canvas, table});
    for (std::size_t i = 1; i < order.size(); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
}

void Tidemark::restore_choices() {
    QSettings s = choices();
    sort_ = sort_from_key(s.value(QStringLiteral("sort")).toString().toStdString());
    view_ = s.value(QStringLiteral("view")).toString() == QStringLiteral("table") ? View::table
                                                                                  : View::cards;
    sort_box->setCurrentIndex(
        static_cast<int>(std::find(SORTS.begin(), SORTS.end(), sort_) - SORTS.begin()));
    (view_ == View::table ? table_btn : cards_btn)->setChecked(true);
    views->setCurrentIndex(view_ == View::table ? 1 : 0);
    table->filter()->arrange(sort_);
}

int Tidemark::run() {
    return app.run();
}

// ---- following the files -----------------------------------------------------------------------

void Tidemark::start_following() {
    watcher_ = new QFileSystemWatcher(app.root);
    follow_timer_ = new QTimer(app.root);
    follow_timer_->setSingleShot(true);
    follow_timer_->setInterval(FOLLOW_AFTER);
    QObject::connect(follow_timer_, &QTimer::timeout, app.root, [this] { follow_files(); });
    // The first event of a burst starts the wait; later ones do not push it back, so a stream of
    // writes is still shown every FOLLOW_AFTER.
    const auto changed = [this] {
        if (!follow_timer_->isActive()) {
            follow_timer_->start();
        }
    };
    QObject::connect(watcher_, &QFileSystemWatcher::fileChanged, app.root, changed);
    QObject::connect(watcher_, &QFileSystemWatcher::directoryChanged, app.root, changed);
    watch_files();
    if (const auto last = load_last_pass()) {
        seen_pass_ = last->finished;
        seen_hidden_ = not_shown(*last);
    }
}

void Tidemark::watch_files() {
    namespace fs = std::filesystem;
    try {
        const fs::path file = db_path();
        QStringList paths;
        for (const fs::path& p : {file.parent_path(), file, last_pass_path()}) {
            std::error_code ec;
            if (fs::exists(p, ec)) {
                paths.push_back(QString::fromStdString(utf8(p)));
            }
        }
        // Paths already watched are left as they are; a replaced file had dropped out.
        const QStringList watched = watcher_->files() + watcher_->directories();
        QStringList missing;
        for (const QString& p : paths) {
            if (!watched.contains(p)) {
                missing.push_back(p);
            }
        }
        if (!missing.isEmpty()) {
            watcher_->addPaths(missing);
        }
    } catch (const std::exception&) {
        // No folder to watch (yet): the next change the window makes creates it.
    }
}

void Tidemark::follow_files() {
    watch_files();
    Json disk;
    try {
        disk = load();
    } catch (const std::exception& e) {
        // What is shown stays as it was read; the file is left to whoever is writing it.
        const std::string problem = e.what();
        if (!damaged() && problem != follow_problem_) {
            app.say(problem + " The list shows what it held before.", theme::BAD);
        }
        follow_problem_ = problem;
        return;
    }
    follow_problem_.clear();
    if (damaged()) {
        damaged_.reset();
        unreadable_.reset();
        db = std::move(disk);
        paint();
        app.say("The watch list reads again.", theme::GOOD);
    } else if (disk != db) {
        db = std::move(disk);
        keep_filled();
        paint();
    }
    tell_outside_pass();
    // The last pass's record may have changed alone: the open panels read it again.
    follow_open(false);
}

void Tidemark::tell_outside_pass() {
    const auto last = load_last_pass();
    if (!last) {
        return;
    }
    const std::size_t hidden = not_shown(*last);
    if (last->finished == seen_pass_ && hidden == seen_hidden_) {
        return;
    }
    seen_pass_ = last->finished;
    seen_hidden_ = hidden;
    if (passing_) {
        return;  // the window's own pass: done() tells of it
    }
    // A pass run elsewhere showed its own alert. The ones it could not show are worth a line, as
    // when the window opens; a pass records its alerts before it shows them, so a line said too
    // early goes once they are marked shown.
    if (hidden > 0) {
        told_ = std::to_string(hidden) +
                " alert(s) of the last check could not be shown. Click to see them.";
        app.say(told_, theme::WARN);
        app.on_status_click([this] { last_check_panel(); });
    } else if (!told_.empty() && app.status->text() == ui::text(told_)) {
        app.say("");
        told_.clear();
    }
}

// ---- the damaged file --------------------------------------------------------------------------

void Tidemark::enter_damaged(const std::string& message) {
    damaged_ = message;
    paint();
    app.say(message, theme::BAD);
    QTimer::singleShot(0, app.root, [this] { offer_recovery(); });
}

bool Tidemark::refuse_when_damaged() {
    if (unreadable_) {
        try {
            db = load();
            unreadable_.reset();
            paint();
        } catch (const DamagedFile& e) {
            unreadable_.reset();
            enter_damaged(e.what());
            return true;
        } catch (const std::exception& e) {
            app.say(std::string(e.what()) + " Nothing is changed until it can be read.",
                    theme::BAD);
            return true;
        }
    }
    if (!damaged_) {
        return false;
    }
    app.say(*damaged_ + " Nothing is changed until it is dealt with.", theme::BAD);
    offer_recovery();
    return true;
}

void Tidemark::offer_recovery() {
    if (!damaged_) {
        return;
    }
    const std::string question =
        *damaged_ +
        "\n\nKeep the file as a copy beside itself and start a new, empty watch list, or quit "
        "and leave everything as it is?";
    // Escape means Quit: leaving everything as it is is the answer that changes nothing.
    const int choice = app.dialogs.choose("Watch list damaged", question,
                                          {std::string(KEEP_COPY), std::string(QUIT)}, 1);
    if (choice == 1) {
        app.root->close();
        return;
    }
    if (choice == 0) {
        keep_aside();
    }
    // Otherwise closed without a choice: stay open, refusing changes.
}

void Tidemark::keep_aside() {
    if (!damaged_) {
        return;
    }
    namespace fs = std::filesystem;
    try {
        const fs::path file = db_path();
        if (!fs::exists(file)) {
            // Mended or moved away by hand meanwhile: there is nothing left to keep.
            damaged_.reset();
            db = load();
            paint();
            app.say("The watch list reads again.", theme::GOOD);
            return;
        }
        fs::path copy = file;
        copy += ".damaged-" + stamp_for_name();
        for (int n = 2; fs::exists(copy); ++n) {
            copy = file;
            copy += ".damaged-" + stamp_for_name() + "-" + std::to_string(n);
        }
        fs::rename(file, copy);
        damaged_.reset();
        db = empty_db();
        paint();
        app.say("The damaged list was kept as " + utf8(copy) + ". Starting a new list.",
                theme::AMBER);
    } catch (const std::exception& e) {
        app.say(std::string("Could not keep a copy: ") + e.what(), theme::BAD);
    }
}

// ---- commands ----------------------------------------------------------------------------------

// One edit of the list through the writers' read-modify-write: true once it is on disk and
// shown; a refusal, a damaged file or a failed save is reported and changes nothing.
bool Tidemark::edit(const std::function<void(Json&)>& change) {
    if (refuse_when_damaged()) {
        return false;
    }
    try {
        db = update(change, &written_);
        keep_filled();
    } catch (const Refusal& r) {
        app.say(r.message, theme::AMBER);
        db = load_or(db);
        keep_filled();
        paint();
        return false;
    } catch (const DamagedFile& e) {
        enter_damaged(e.what());
        return false;
    } catch (const std::exception& e) {
        app.say(std::string("Could not save: ") + e.what(), theme::BAD);
        return false;
    }
    edited_during_pass_ = passing_;
    _badge();
    paint();
    follow_textfile();
    return true;
}

void Tidemark::follow_textfile() {
    const std::string why = refresh_textfile({}, now());
    if (why.empty()) {
        return;
    }
    // The caller says what it did next; this comes after it, so that it is what stays shown.
    QTimer::singleShot(0, app.root, [this, why] { app.say(why, theme::BAD); });
}

void Tidemark::add() {
    const std::vector<HostLine> pieces = split_hosts(entry->text().toStdString());
    if (pieces.empty()) {
        return;
    }
    if (pieces.size() == 1) {
        add_one(pieces.front());
    } else {
        add_many(pieces, false);
    }
}

void Tidemark::add_one(const HostLine& piece) {
    const std::string host = host_of(piece.text);
    if (host.empty()) {
        app.say(NOT_A_HOST, theme::BAD);
        return;
    }
    const bool added = edit([&](Json& disk) {
        // Judged as a paste or an import is, against the file: another writer may have added the
        // host or filled the list. One host typed is answered in words of its own.
        const HostBatch batch = add_hosts(disk, {piece}, today(), limit());
        if (!batch.already.empty()) {
            throw Refusal{fmt("%s is already being watched.", host)};
        }
        if (!batch.refused.empty()) {
            throw Refusal{batch.refused.front().reason};
        }
    });
    if (added) {
        entry->clear();
        app.say(fmt("Added %s. Press Check now to take the first reading.", host), theme::GOOD);
        bring_into_view({host});
    }
}

void Tidemark::add_many(const std::vector<HostLine>& pieces, bool from_file) {
    HostBatch batch;
    const bool written = edit([&](Json& disk) {
        batch = add_hosts(disk, pieces, today(), limit());
        if (batch.added.empty()) {
            throw Refusal{batch_message(batch)};  // nothing to write
        }
    });
    if (!written) {
        return;  // refused (said in AMBER) or failed (said in BAD)
    }
    if (!from_file) {
        // What was refused stays in the entry, to be mended and added again.
        std::string left;
        for (const Refused& r : batch.refused) {
            left += (left.empty() ? "" : " ") + r.piece.text;
        }
        entry->setText(ui::text(left));
    }
    app.say(batch_message(batch), batch.refused.empty() ? theme::GOOD : theme::AMBER);
    bring_into_view(batch.added);
}

void Tidemark::import_file() {
    const std::string path = app.dialogs.open_dialog(
        "Import hosts",
        {QStringLiteral("Host lists (*.txt *.csv)"), QStringLiteral("All files (*)")});
    if (!path.empty()) {
        import_file(path);
    }
}

void Tidemark::import_file(const std::string& path) {
    using Outcome = ImportBytes::Outcome;
    const ImportBytes got = read_import_file(from_utf8(path));
    if (got.outcome == Outcome::too_large) {
        app.say(path + " is too large to be a list of hosts.", theme::BAD);
        return;
    }
    if (got.outcome != Outcome::read) {
        app.say("Could not read " + path + ".", theme::BAD);
        return;
    }
    const std::string& content = got.bytes;
    const std::vector<HostLine> pieces = read_host_file(content);
    if (pieces.empty()) {
        app.say("No hosts found in " + path + ".", theme::AMBER);
        return;
    }
    add_many(pieces, true);
}

void Tidemark::remove(const std::string& host) {
    remove_hosts({host});
}

namespace {

// A host taken off the list, with what puts it back as it was.
struct Taken {
    std::size_t place;
    Json entry;
    Json record;  // null when it had none
};

}  // namespace

void Tidemark::remove_hosts(const std::vector<std::string>& hosts) {
    if (hosts.empty()) {
        return;
    }
    // Every spelling of a host goes with it, as on the command line: one endpoint is one entry,
    // and a later spelling left behind would be watched again in its place.
    std::set<std::string> gone;
    for (const std::string& host : hosts) {
        gone.insert(host_key(host));
    }
    auto taken = std::make_shared<std::vector<Taken>>();
    const bool removed = edit([&](Json& disk) {
        taken->clear();
        Json& assets = disk["assets"];
        Json& state = disk["state"];
        Json kept = Json::array();
        for (std::size_t i = 0; i < assets.size(); ++i) {
            const std::string host = text_field(assets[i], "host");
            if (gone.count(host_key(host)) == 0) {
                kept.push_back(std::move(assets[i]));
                continue;
            }
            Json record = state.contains(host) ? state[host] : Json();
            taken->push_back({i, std::move(assets[i]), std::move(record)});
            state.erase(host);
        }
        assets = std::move(kept);
    });
    if (!removed) {
        return;
    }
    // Named by its first spelling, the one the pass watched.
    app.say(gone.size() == 1
                ? fmt("Stopped watching %s.",
                      taken->empty() ? hosts.front() : text_field(taken->front().entry, "host"))
                : "Stopped watching " + std::to_string(gone.size()) + " hosts.");
    if (taken->empty()) {
        return;
    }
    // Undo puts back each host at its place, with its record and its notification keys, so
    // nothing it was already told about is raised again; every spelling it had comes back.
    app.offer(
        "Undo",
        [this, taken] {
            std::set<std::string> back;
            std::size_t full = 0;
            const bool restored = edit([&](Json& disk) {
                back.clear();
                full = 0;
                Json& assets = disk["assets"];
                Json& state = disk["state"];
                std::set<std::string> listed;
                for (const Json& a : assets) {
                    listed.insert(host_key(text_field(a, "host")));
                }
                for (const Taken& t : *taken) {
                    const std::string host = text_field(t.entry, "host");
                    if (listed.count(host_key(host)) != 0) {
                        continue;  // added again meanwhile
                    }
                    if (assets.size() >= limit()) {
                        ++full;
                        continue;
                    }
                    const std::size_t at = std::min(t.place, assets.size());
                    assets.insert(assets.begin() + static_cast<std::ptrdiff_t>(at), t.entry);
                    if (!t.record.is_null() && !state.contains(host)) {
                        state[host] = t.record;
                    }
                    back.insert(host_key(host));
                }
            });
            if (restored) {
                std::set<std::string> endpoints;
                for (const Taken& t : *taken) {
                    endpoints.insert(host_key(text_field(t.entry, "host")));
                }
                std::string said =
                    back.size() == 1 && endpoints.size() == 1
                        ? fmt("Put back %s.", text_field(taken->front().entry, "host"))
                        : "Put back " + std::to_string(back.size()) + " hosts.";
                if (full > 0) {
                    said +=
                        " " + std::to_string(full) + " did not fit: " + full_list_message(limit());
                }
                app.say(said, full > 0 ? theme::AMBER : theme::GOOD);
            }
        },
        UNDO_FOR);
}

void Tidemark::check() {
    if (refuse_when_damaged()) {
        return;
    }
    const std::size_t n = count_assets(db);
    if (n == 0) {
        app.say("Add something to watch first.", theme::AMBER);
        return;
    }
    app.say("Checking " + std::to_string(n) + " asset(s)\u2026", theme::CYAN);
    passing_ = true;
    edited_during_pass_ = false;
    Progress progress = [gate = progress_gate_, this](const Step& step) {
        gate->post([this, step] { say_progress(step); });
    };
    app.work<PassResult>(
        [pass = parts_.pass, progress, stop = stop_.get_token()] { return pass(progress, stop); },
        [this](std::optional<PassResult> r, const std::optional<std::string>& e) {
            done(std::move(r), e);
        },
        check_btn, QStringLiteral("Checking\u2026"));
}

void Tidemark::say_progress(const Step& step) {
    if (!passing_) {
        return;
    }
    if (step.checked > 0 && !step.host.empty()) {
        fill(step.host, step.record);
    }
    // An Undo on offer is worth more than the count of hosts checked.
    if (!app.action->isHidden()) {
        return;
    }
    if (step.checked == 0) {
        app.say(WAITING, theme::CYAN);
        return;
    }
    app.say(progress_line(static_cast<std::size_t>(step.checked),
                          static_cast<std::size_t>(step.total), step.waiting_for),
            theme::CYAN);
}

void Tidemark::fill(const std::string& host, Json record) {
    if (!db["state"].is_object() || listed_entry(db, host).is_null()) {
        return;  // removed while it was checked: the pass saves it no record either
    }
    Json& state = db["state"];
    auto [it, first] = filled_.try_emplace(host);
    if (first) {
        it->second.was = field(state, host);
    }
    it->second.record = record;
    state[host] = std::move(record);
    if (!fill_timer_->isActive()) {
        fill_timer_->start();
    }
}

void Tidemark::keep_filled() {
    if (!passing_ || !db["state"].is_object()) {
        return;
    }
    Json& state = db["state"];
    for (auto& [host, filled] : filled_) {
        if (!listed_entry(db, host).is_null()) {
            filled.was = field(state, host);
            state[host] = filled.record;
        }
    }
}

void Tidemark::unfill() {
    if (filled_.empty()) {
        return;
    }
    // What the file holds, or, when it cannot be read now, what the window had read of it.
    Json& state = db["state"];
    for (auto& [host, filled] : filled_) {
        if (filled.was.is_null()) {
            state.erase(host);
        } else {
            state[host] = std::move(filled.was);
        }
    }
    filled_.clear();
    db = load_or(db);
    paint();
}

void Tidemark::done(std::optional<PassResult> result, const std::optional<std::string>& error) {
    passing_ = false;
    fill_timer_->stop();
    if (error || !result) {
        unfill();
        // Another pass (an unattended run) holds the list: a warning, not a failure.
        const bool busy = error == ALREADY_RUNNING;
        app.say(error.value_or("The check failed."), busy ? theme::WARN : theme::BAD);
        return;
    }
    filled_.clear();
    db = std::move(result->db);
    follow_textfile();
    if (edited_during_pass_) {
        // The pass merged its records into the file as it stood when it ended; an add or a remove
        // made after that is on disk but not in the pass's copy.
        db = load_or(db);
    }
    paint();
    if (const auto last = load_last_pass()) {
        // This pass's record: nothing to tell a second time.
        seen_pass_ = last->finished;
        seen_hidden_ = not_shown(*last);
    }
    if (!result->alerts.empty()) {
        app.say(std::to_string(result->alerts.size()) + " thing(s) changed and were notified.",
                theme::WARN);
    } else if (const std::size_t attend = needing_attention(); attend > 0) {
        // Nothing new is no all-clear while hosts are still expired, critical or untrusted.
        app.say(
            "Checked. Nothing new; " + std::to_string(attend) + " host(s) still need attention.",
            theme::WARN);
    } else {
        app.say("Checked. Nothing crossed a line \u2014 that is the good outcome.", theme::GOOD);
    }
    if (!result->settings_problem.empty()) {
        // Said last, so it is what the status line shows: the user's own servers were not used.
        app.say(result->settings_problem, theme::WARN);
    }
    app.on_status_click([this] { last_check_panel(); });
}

void Tidemark::_badge() {
    parts_.badge(*this);
}

void Tidemark::schedule_dialog() {
    parts_.schedule_dialog(*this);
}

void Tidemark::export_report() {
    parts_.export_report(*this);
}

PanelActions Tidemark::panel_actions() {
    PanelActions actions;
    actions.state = [this](const std::string& host, Which which) {
        const Json& notified = field(field(field(db, "state"), host), "notified");
        if (can_acknowledge(notified, clock_key(which))) {
            return PanelActions::Clock::alerting;
        }
        return acknowledged(notified, clock_key(which)) ? PanelActions::Clock::acknowledged
                                                        : PanelActions::Clock::quiet;
    };
    actions.acknowledge = [this](const std::string& host, Which which) {
        return acknowledge(host, which);
    };
    return actions;
}

void Tidemark::last_check_panel() {
    std::erase_if(panels_, [](const QPointer<QDialog>& d) { return d.isNull(); });
    panels_.emplace_back(tidemark::last_check_panel(app.root, load_last_pass(), panel_actions()));
}

void Tidemark::follow_open(bool cards) {
    std::erase_if(panels_, [](const QPointer<QDialog>& d) { return d.isNull(); });
    if (!panels_.empty()) {
        const auto last = load_last_pass();
        const PanelActions actions = panel_actions();
        for (const QPointer<QDialog>& panel : panels_) {
            refill_last_check(panel, last, actions);
        }
    }
    if (!cards) {
        return;
    }
    std::erase_if(open_cards_, [](const OpenCard& c) { return c.dialog.isNull(); });
    for (OpenCard& open : open_cards_) {
        Json source = card_source(open.host);
        if (source.is_null()) {
            open.dialog->close();  // no longer watched, in any spelling
        } else if (source != open.source) {
            open.source = std::move(source);
            replace_card(open.dialog, [&](QWidget* parent) {
                return card_for(parent, open.host, open.actions);
            });
        }
    }
}

bool Tidemark::acknowledge(const std::string& host, std::optional<Which> which) {
    const std::string stamp = kit::write_stamp(parts_.now());
    std::string message;
    const bool saved = edit([&](Json& d) {
        const AckOutcome outcome = tidemark::acknowledge(d, host, which, stamp);
        if (!outcome.changed) {
            throw Refusal{outcome.message};
        }
        message = outcome.message;
    });
    if (saved) {
        app.say(message, theme::GOOD);
    }
    return saved;
}

void Tidemark::edit_thresholds(const std::string& host) {
    thresholds_dialog(app.root, host, entry_in(db, host),
                      [this, host](const std::vector<LadderSetting>& to) {
                          std::string now;
                          const bool saved = edit([&](Json& d) {
                              Json& asset = entry_in(d, host);
                              if (!asset.is_object()) {
                                  throw Refusal{fmt("%s is not being watched.", host)};
                              }
                              set_ladders(asset, to);
                              now = ladders_text(asset);
                          });
                          if (saved) {
                              app.say("Thresholds of " + host + ": " + now + ".", theme::GOOD);
                          }
                          return saved;
                      });
}

void Tidemark::edit_registration_date(const std::string& host) {
    registration_date_dialog(app.root, host, entry_in(db, host),
                             [this, host](std::optional<std::chrono::year_month_day> date) {
                                 const std::string stamp = kit::write_stamp(parts_.now());
                                 const bool saved = edit([&](Json& d) {
                                     Json& asset = entry_in(d, host);
                                     if (!asset.is_object()) {
                                         throw Refusal{fmt("%s is not being watched.", host)};
                                     }
                                     set_registration_expires(asset, date, stamp);
                                 });
                                 if (saved) {
                                     app.say(date ? "Registration of " + host + " expires " +
                                                        date_text(*date) + " (" +
                                                        std::string(ENTERED_BY_YOU) + ")."
                                                  : "Registration date of " + host + " removed.",
                                             theme::GOOD);
                                 }
                                 return saved;
                             });
}

namespace {

// The entry of a later spelling shown now; null when `host` is not one.
const Entry* later_spelling(const std::vector<Entry>& entries, const std::string& host) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return !e.same_as.empty() && e.host == host;
    });
    return it == entries.end() ? nullptr : &*it;
}

}  // namespace

QWidget* Tidemark::card_for(QWidget* parent, const std::string& host,
                            const CardActions& actions) const {
    if (const Entry* later = later_spelling(entries_, host)) {
        return same_card(parent, host, later->same_as, actions);
    }
    const Json& record = field(field(db, "state"), host);
    const Reading reading = read(host, record, listed_entry(db, host), read_options());
    return make_card(parent, CardInput{reading, local_date(parts_.now())}, actions);
}

Json Tidemark::card_source(const std::string& host) const {
    if (const Entry* later = later_spelling(entries_, host)) {
        return Json::array({"same as", later->same_as});
    }
    const Json& listed = listed_entry(db, host);
    if (listed.is_null()) {
        return nullptr;
    }
    return Json::array({listed, field(field(db, "state"), host), read_on_});
}

void Tidemark::show_card(const std::string& host) {
    auto dialog = std::make_shared<QPointer<QDialog>>();
    CardActions actions;
    actions.remove = [this, dialog](const std::string& h) {
        remove(h);
        if (*dialog) {
            (*dialog)->close();
        }
    };
    actions.thresholds = [this](const std::string& h) { edit_thresholds(h); };
    actions.registration_date = [this](const std::string& h) { edit_registration_date(h); };
    *dialog = card_dialog(app.root, host,
                          [&](QWidget* parent) { return card_for(parent, host, actions); });
    std::erase_if(open_cards_, [](const OpenCard& c) { return c.dialog.isNull(); });
    open_cards_.push_back({host, *dialog, card_source(host), actions});
}

// ---- choices -----------------------------------------------------------------------------------

void Tidemark::set_view(View v) {
    view_ = v;
    (v == View::table ? table_btn : cards_btn)->setChecked(true);
    choices().setValue(QStringLiteral("view"),
                       v == View::table ? QStringLiteral("table") : QStringLiteral("cards"));
    paint();
}

void Tidemark::set_sort(Sort s) {
    sort_ = s;
    sort_box->setCurrentIndex(
        static_cast<int>(std::find(SORTS.begin(), SORTS.end(), s) - SORTS.begin()));
    choices().setValue(QStringLiteral("sort"), ui::text(sort_key(s)));
    table->filter()->arrange(s);
    table->horizontalHeader()->setSortIndicatorShown(false);
    arrange();
}

void Tidemark::toggle_level(std::string_view level) {
    const std::string l(level);
    if (levels_.erase(l) == 0) {
        levels_.insert(l);
    }
    for (std::size_t i = 0; i < LEVELS.size(); ++i) {
        counts[i]->setChecked(levels_.count(std::string(kit::expiry::word(LEVELS[i]))) != 0);
    }
    arrange();
}

std::vector<std::string> detail::shown_hosts(const Tidemark& window) {
    return window.shown_hosts();
}

bool detail::damaged(const Tidemark& window) {
    return window.damaged();
}

}  // namespace tidemark
