#include "app/window.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "app/alerting.h"
#include "app/report.h"
#include "app/schedule.h"
#include "kit/clock.h"
#include "kit/expiry.h"
#include "kit/net.h"
#include "kit/notify.h"
#include "kit/theme.h"

namespace tidemark {

namespace ui = kit::ui;
namespace theme = kit::theme;
using kit::Json;

namespace {

inline constexpr std::string_view TAGLINE =
    "Certificates, domains and DNS \u2014 checked on this machine, stored on this machine.";
inline constexpr std::string_view EMPTY_NOTE =
    "Nothing is being watched yet.\n\nAdd a domain or an internal host above. Tidemark will "
    "remember it, check the certificate and the registration, and tell you 30, 14 and 3 days "
    "before either runs out.";
inline constexpr std::string_view KEEP_COPY = "Keep a copy and start a new list";
inline constexpr std::string_view QUIT = "Quit";

// Thrown inside a read-modify-write to leave the file as it is.
struct Refusal {
    std::string message;
};

std::string fmt(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    const auto at = out.find("%s");
    return at == std::string::npos ? out : out.replace(at, 2, value);
}

std::string today() {
    return kit::local_time(std::chrono::system_clock::now(), "%Y-%m-%d");
}

// A path as UTF-8, the status line's encoding (string() is the ANSI code page on Windows).
std::string utf8(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

std::string stamp_for_name() {
    return kit::local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
}

// Text members of a record from a file that may have been edited by hand.
std::string text_of(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return {};
    }
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it != object.end() ? &*it : nullptr;
}

std::optional<long long> days_of(const Json& clock) {
    const Json* d = member(clock, "days");
    if (d == nullptr || !d->is_number_integer()) {
        return std::nullopt;
    }
    return d->is_number_unsigned()
               ? static_cast<long long>(std::min<std::uint64_t>(d->get<std::uint64_t>(), INT64_MAX))
               : d->get<long long>();
}

// The first `n` characters of a UTF-8 text, counted in code points.
std::string first_chars(const std::string& s, int n) {
    QString q = ui::text(s);
    int units = 0;
    for (int seen = 0; units < q.size() && seen < n; ++seen) {
        units += q.at(units).isHighSurrogate() && units + 1 < q.size() ? 2 : 1;
    }
    return q.left(units).toStdString();
}

bool listed(const Json& db, const std::string& host) {
    const Json* assets = member(db, "assets");
    if (assets == nullptr || !assets->is_array()) {
        return false;
    }
    return std::any_of(assets->begin(), assets->end(),
                       [&](const Json& a) { return text_of(a, "host") == host; });
}

std::size_t count_assets(const Json& db) {
    const Json* assets = member(db, "assets");
    return assets != nullptr && assets->is_array() ? assets->size() : 0;
}

// What is on disk now, or `fallback` when it cannot be read.
Json load_or(const Json& fallback) {
    try {
        return load();
    } catch (const std::exception&) {
        return fallback;
    }
}

// A label that may be narrower than its text: a very long host or error text is cut at the
// row's edge instead of pushing the row, and its Remove button, past the visible width.
void shrinkable(QLabel* l) {
    l->setMinimumWidth(1);
}

QBoxLayout* box(QWidget* w) {
    return static_cast<QBoxLayout*>(w->layout());
}

}  // namespace

ClockLine _clock_line(const Json& clock) {
    const std::optional<long long> days = days_of(clock);
    if (!days) {
        const std::string error = text_of(clock, "error");
        return {error.empty() ? "not known" : error, theme::INK_3};
    }
    const std::string when = first_chars(text_of(clock, "expires"), 10);
    const std::string state = text_of(clock, "state");
    const std::string_view ink = theme::severity(state.empty() ? "unknown" : state);
    if (*days < 0) {
        return {when + "   EXPIRED", ink};
    }
    return {when + "   " + std::to_string(*days) + " days", ink};
}

PassFn real_pass(AlertFn alert, CheckFn check) {
    return [alert = std::move(alert), check = std::move(check)](const Progress& progress) {
        PassOptions options;
        if (progress) {
            options.progress = [progress](std::size_t checked, std::size_t total) {
                progress(static_cast<int>(checked), static_cast<int>(total), {});
            };
        }
        return run_pass(true, alert, check, options);
    };
}

// ---- construction ------------------------------------------------------------------------------

Tidemark::Tidemark(WindowParts parts)
    : app("Tidemark", TAGLINE, 1080, 780), parts_(std::move(parts)) {
    if (!parts_.pass) {
        parts_.pass = real_pass([](const std::string& title, const std::string& body) {
            kit::notify::alert(title, body);
        });
    }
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
    list = &(new ui::Scroller(app.body))->pack(box(app.body), 1);
    QBoxLayout* stack = box(list->inner);
    stack->setSpacing(8);
    stack->setContentsMargins(0, 0, 0, 8);
    progress_gate_ = ui::gate(app.root);
    _badge();
    paint();
    if (unreadable_) {
        app.say(*unreadable_, theme::BAD);
    }
    if (damaged_) {
        app.say(*damaged_, theme::BAD);
        // Once the window is on screen, so the user sees what the question is about.
        QTimer::singleShot(0, app.root, [this] { _offer_recovery(); });
    }
}

void Tidemark::build_bar() {
    ui::Panel* bar = ui::frame(app.body, theme::GROUND, true);
    QBoxLayout* row = box(bar);
    entry = ui::entry(bar, 34);
    // Tk's inner padding: 5 pixels above and below the text.
    entry->setFixedHeight(entry->sizeHint().height() + 10);
    QObject::connect(entry, &QLineEdit::returnPressed, entry, [this] { add(); });
    row->addWidget(entry);
    row->addSpacing(8);
    row->addWidget(ui::button(
        bar, "Add asset", [this] { add(); }, true));
    row->addSpacing(8);
    check_btn = ui::button(bar, "Check now", [this] { check(); });
    row->addWidget(check_btn);
    row->addSpacing(8);
    pdf_btn = ui::button(bar, "Save report", [this] { export_report(); });
    row->addWidget(pdf_btn);
    row->addSpacing(8);
    row->addStretch(1);
    schedule_btn = ui::button(bar, "Background checks", [this] { schedule_dialog(); });
    row->addWidget(schedule_btn);
    box(app.body)->addWidget(bar);
    box(app.body)->addSpacing(12);
}

int Tidemark::run() {
    return app.run();
}

// ---- the damaged file --------------------------------------------------------------------------

void Tidemark::enter_damaged(const std::string& message) {
    damaged_ = message;
    paint();
    app.say(message, theme::BAD);
    QTimer::singleShot(0, app.root, [this] { _offer_recovery(); });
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
    _offer_recovery();
    return true;
}

void Tidemark::_offer_recovery() {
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
    } catch (const Refusal& r) {
        app.say(r.message, theme::AMBER);
        db = load_or(db);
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
    return true;
}

void Tidemark::add() {
    QString typed = entry->text().trimmed().toLower();
    if (typed.isEmpty()) {
        return;
    }
    const std::string host = kit::net::clean_host(typed.toStdString());
    if (!kit::net::is_host(host)) {
        app.say("That does not look like a host name.", theme::BAD);
        return;
    }
    const std::string full = "The watch list is full: it holds " + std::to_string(limit()) +
                             " hosts. Remove one to add another.";
    const bool added = edit([&](Json& disk) {
        // The file is the truth: another writer may have added the host or filled the list.
        if (listed(disk, host)) {
            throw Refusal{fmt("%s is already being watched.", host)};
        }
        if (count_assets(disk) >= limit()) {
            throw Refusal{full};
        }
        disk["assets"].push_back(Json{{"host", host}, {"added", today()}});
    });
    if (added) {
        entry->clear();
        app.say(fmt("Added %s. Press Check now to take the first reading.", host), theme::GOOD);
    }
}

void Tidemark::remove(const std::string& host) {
    const bool removed = edit([&](Json& disk) {
        Json& assets = disk["assets"];
        Json kept = Json::array();
        for (auto& a : assets) {
            if (text_of(a, "host") != host) {
                kept.push_back(std::move(a));
            }
        }
        assets = std::move(kept);
        disk["state"].erase(host);
    });
    if (removed) {
        app.say(fmt("Stopped watching %s.", host));
    }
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
    Progress progress = [gate = progress_gate_, this](int index, int total,
                                                      const std::string& host) {
        gate->post([this, index, total, host] { say_progress(index, total, host); });
    };
    app.work<PassResult>([pass = parts_.pass, progress] { return pass(progress); },
                         [this](std::optional<PassResult> r, std::optional<std::string> e) {
                             done(std::move(r), std::move(e));
                         },
                         check_btn, QStringLiteral("Checking\u2026"));
}

void Tidemark::say_progress(int index, int total, const std::string& /*host*/) {
    if (passing_) {
        app.say("Checked " + std::to_string(index) + " of " + std::to_string(total), theme::CYAN);
    }
}

void Tidemark::done(std::optional<PassResult> result, std::optional<std::string> error) {
    passing_ = false;
    if (error || !result) {
        // Another pass (an unattended run) holds the list: a warning, not a failure.
        const bool busy = error == ALREADY_RUNNING;
        app.say(error.value_or("The check failed."), busy ? theme::WARN : theme::BAD);
        return;
    }
    db = std::move(result->db);
    if (edited_during_pass_) {
        // The pass merged its records into the file as it stood when it ended; an add or a remove
        // made after that is on disk but not in the pass's copy.
        db = load_or(db);
    }
    paint();
    if (!result->alerts.empty()) {
        app.say(std::to_string(result->alerts.size()) + " thing(s) changed and were notified.",
                theme::WARN);
    } else {
        app.say("Checked. Nothing crossed a line \u2014 that is the good outcome.", theme::GOOD);
    }
}

void Tidemark::_badge() {
    if (parts_.badge) {
        parts_.badge(*this);
    } else {
        tidemark::_badge(app);
    }
}

void Tidemark::schedule_dialog() {
    if (parts_.schedule_dialog) {
        parts_.schedule_dialog(*this);
    } else {
        tidemark::schedule_dialog(app, {}, short_lived_hosts(db));
    }
}

void Tidemark::export_report() {
    if (parts_.export_report) {
        parts_.export_report(*this);
    } else {
        tidemark::export_report(app, db);
    }
}

// ---- drawing -----------------------------------------------------------------------------------

void Tidemark::paint() {
    QBoxLayout* stack = box(list->inner);
    const Json* assets = member(db, "assets");
    const Json* state = member(db, "state");
    static const Json none = Json::object();

    // A list that cannot be read is not an empty one: say which it is, in place of the rows.
    const std::string problem = damaged_.value_or(unreadable_.value_or(""));
    if (!problem.empty() || assets == nullptr || !assets->is_array() || assets->empty()) {
        for (auto& [host, row] : rows_) {
            delete row.widget;
        }
        rows_.clear();
        const QString shown = ui::text(problem.empty() ? EMPTY_NOTE : problem);
        if (!note_ || note_->property("says").toString() != shown) {
            list->clear();
            note_ = problem.empty() ? _empty_note() : _problem_note(problem);
            note_->setProperty("says", shown);
            stack->addSpacing(30);
            stack->addWidget(note_);
            stack->addSpacing(30);
        }
        return;
    }
    if (note_) {
        list->clear();  // the note and the space around it
    }

    std::map<std::string, Row> kept;
    int index = 0;
    for (const Json& asset : *assets) {
        const std::string host = text_of(asset, "host");
        if (kept.count(host) != 0) {
            continue;  // a host listed twice in a hand-edited file is shown once
        }
        const Json* found = state != nullptr ? member(*state, host) : nullptr;
        const Json& record = found != nullptr && found->is_object() ? *found : none;
        auto old = rows_.find(host);
        if (old != rows_.end() && old->second.record != record) {
            delete old->second.widget;
            rows_.erase(old);
            old = rows_.end();
        }
        Row row = old != rows_.end() ? std::move(old->second) : Row{_row(host, record), record};
        if (old != rows_.end()) {
            rows_.erase(old);
        }
        QLayoutItem* at = stack->itemAt(index);
        if (at == nullptr || at->widget() != row.widget) {
            stack->removeWidget(row.widget);
            stack->insertWidget(index, row.widget);
        }
        kept.emplace(host, std::move(row));
        ++index;
    }
    for (auto& [host, row] : rows_) {
        delete row.widget;
    }
    rows_ = std::move(kept);
}

QWidget* Tidemark::_empty_note() {
    QLabel* note = ui::label(list->inner, EMPTY_NOTE, theme::INK_3);
    note->setObjectName("empty");
    note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return note;
}

QWidget* Tidemark::_problem_note(const std::string& problem) {
    ui::Panel* note = ui::frame(list->inner, theme::GROUND);
    note->setObjectName("damaged");
    QBoxLayout* stack = box(note);
    QLabel* head = ui::label(note, "The watch list cannot be read.", theme::BAD, theme::FONT_B);
    head->setObjectName("title");
    stack->addWidget(head);
    stack->addSpacing(6);
    QLabel* why = ui::label(note, problem, theme::INK_2);
    why->setObjectName("why");
    why->setWordWrap(true);
    why->setMinimumWidth(1);
    stack->addWidget(why);
    stack->addSpacing(6);
    const bool damaged = damaged_.has_value();
    QLabel* next = ui::label(note,
                             damaged ? "Nothing is changed until it is dealt with: keep a copy "
                                       "and start a new list, or repair the file and open "
                                       "Tidemark again."
                                     : "Nothing is changed until it can be read; Tidemark tries "
                                       "again at the next change.",
                             theme::INK_3);
    next->setWordWrap(true);
    next->setMinimumWidth(1);
    stack->addWidget(next);
    if (damaged) {
        stack->addSpacing(12);
        auto* row = new QHBoxLayout;
        ui::FlatButton* keep = ui::button(note, KEEP_COPY, [this] { keep_aside(); });
        keep->setObjectName("keep");
        row->addWidget(keep);
        row->addStretch(1);
        stack->addLayout(row);
    }
    return note;
}

QWidget* Tidemark::_row(const std::string& host, const Json& record) {
    const std::string level = text_of(record, "state");
    const std::string_view dot = theme::severity(level.empty() ? "unknown" : level);

    ui::Panel* card =
        ui::frame(list->inner, theme::CARD, false, QMargins(17, 13, 17, 13), theme::LINE);
    card->setObjectName(ui::text(host));
    QBoxLayout* column = box(card);

    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    QLabel* mark = ui::label(card, "\u25CF", dot, theme::Font{theme::SANS, 10, false});
    mark->setObjectName("dot");
    top->addWidget(mark);
    top->addSpacing(8);
    QLabel* name = ui::label(card, host, theme::INK, theme::Font{theme::SANS, 11, true});
    name->setObjectName("host");
    shrinkable(name);
    top->addWidget(name);
    const Json* internal = member(record, "internal");
    if (internal != nullptr && internal->is_boolean() && internal->get<bool>()) {
        top->addSpacing(8);
        QLabel* tag = ui::label(card, "INTERNAL", theme::CYAN, theme::MONO_S);
        tag->setObjectName("internal");
        top->addWidget(tag);
        top->addSpacing(8);
    }
    top->addStretch(1);
    auto* remove_btn = new ui::FlatButton(
        card, QStringLiteral("Remove"),
        ui::FlatButton::Look{ui::colour(theme::CARD), ui::colour(theme::INK_3),
                             ui::colour(theme::LINE), ui::colour(theme::INK_3),
                             ui::colour(theme::INK_3), ui::font(theme::FONT_SUB), 8, 3});
    remove_btn->setObjectName("remove");
    QObject::connect(remove_btn, &QAbstractButton::clicked, remove_btn,
                     [this, host] { remove(host); });
    top->addWidget(remove_btn);
    column->addLayout(top);

    column->addSpacing(8);
    auto* clocks = new QHBoxLayout;
    clocks->setSpacing(0);
    auto clock_of = [&](std::string_view key) -> const Json* {
        const Json* c = member(record, key);
        return c != nullptr && c->is_object() ? c : nullptr;
    };
    clocks->addWidget(_clock(card, "Certificate", clock_of("ssl")));
    clocks->addSpacing(44);
    clocks->addWidget(_clock(card, "Registration", clock_of("domain")));
    clocks->addSpacing(44);
    clocks->addStretch(1);
    column->addLayout(clocks);

    if (record.empty()) {
        column->addSpacing(6);
        QLabel* note = ui::label(card, "Not checked yet.", theme::INK_3, theme::FONT_SUB);
        note->setObjectName("note");
        column->addWidget(note);
    }
    return card;
}

QWidget* Tidemark::_clock(QWidget* parent, std::string_view label, const Json* clock) {
    auto* cell = new QWidget(parent);
    cell->setObjectName(ui::text(label));
    auto* stack = new QVBoxLayout(cell);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    QLabel* caption =
        ui::label(cell, ui::text(label).toUpper().toStdString(), theme::INK_3, theme::MONO_S);
    caption->setObjectName("caption");
    stack->addWidget(caption);
    if (clock == nullptr) {
        QLabel* dash = ui::label(cell, "\u2014", theme::INK_3, theme::MONO);
        dash->setObjectName("value");
        stack->addWidget(dash);
        return cell;
    }
    const ClockLine line = _clock_line(*clock);
    QLabel* value = ui::label(cell, line.text, line.colour, theme::MONO);
    value->setObjectName("value");
    shrinkable(value);
    stack->addWidget(value);
    std::string detail = text_of(*clock, "issuer");
    if (detail.empty()) {
        detail = text_of(*clock, "registrar");
    }
    if (!detail.empty()) {
        QLabel* d = ui::label(cell, first_chars(detail, 40), theme::INK_3, theme::MONO_S);
        d->setObjectName("detail");
        stack->addWidget(d);
    }
    return cell;
}

}  // namespace tidemark
