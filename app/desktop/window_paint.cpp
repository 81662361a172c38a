// The main window's drawing: reading the database against today, the card view (cards kept while
// their record is unchanged), the table view, the count strip, the header's last check, the
// order and filter both views follow, and the notes shown instead of an empty or unreadable list.

#include <QBoxLayout>
#include <QCoreApplication>
#include <QScrollArea>
#include <QTimer>
#include <unordered_map>

#include "app/desktop/card_list.h"
#include "app/desktop/cards.h"
#include "app/desktop/table.h"
#include "app/desktop/window.h"
#include "kit/base/clock.h"
#include "kit/theme/theme.h"

namespace tidemark {

namespace ui = kit::ui;
namespace theme = kit::theme;
using kit::Json;

namespace {

inline constexpr std::string_view EMPTY_NOTE =
    "Nothing is being watched yet.\n\nAdd a domain or an internal host above. Tidemark will "
    "remember it, check the certificate and the registration, and tell you 30, 14 and 3 days "
    "before either runs out.";

QBoxLayout* box(QWidget* w) {
    return static_cast<QBoxLayout*>(w->layout());
}

bool listing_empty(const Json& db) {
    const Json& assets = field(db, "assets");
    return !assets.is_array() || assets.empty();
}

}  // namespace

ReadOptions Tidemark::read_options() const {
    ReadOptions o;
    o.now = parts_.now();
    return o;
}

void Tidemark::paint() {
    const ReadOptions options = read_options();
    read_on_ = kit::local_date_text(options.now);
    std::optional<LastPass> pass;
    try {
        pass = load_last_pass();
    } catch (const std::exception&) {
        // No folder to read it from: the header ages the local stamp alone.
    }
    const Line last = last_check_line(db, options, pass);
    last_check->setText(ui::text(last.text));
    ui::FlatButton::Look look = last_check->look();
    look.ink = ui::colour(last.colour);
    last_check->set_look(look);

    const std::vector<Reading> readings = read_all(db, options);
    const std::vector<SameHost> same = later_spellings(db);
    entries_ = entries_of(readings, same);
    paint_counts();
    follow_open(true);
    if (damaged() || listing_empty(db)) {
        show_note();
        return;
    }
    if (note_) {
        list->clear();  // the note and the space around it
        note_ = nullptr;
    }
    views->setCurrentIndex(view_ == View::table ? 1 : 0);
    if (view_ == View::cards) {
        cards_->set_hosts(db, options, same);
    } else {
        const auto today = local_date(options.now);
        std::vector<TableRow> rows;
        rows.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            rows.push_back(i < readings.size() ? table_row(readings[i], entries_[i], today)
                                               : same_row(entries_[i]));
        }
        // The lines the user had selected stay selected.
        const std::vector<std::string> selected = table->selected_hosts();
        table->model_rows()->set_rows(std::move(rows));
        for (const std::string& host : selected) {
            table->show_host(host, true);
        }
    }
    arrange();
}

void Tidemark::paint_counts() {
    const auto n = count_levels(entries_);
    for (const Level level : LEVELS) {
        const std::size_t i = kit::expiry::place(level);
        ui::FlatButton* b = counts[i];
        b->setText(ui::text(count_text(n[i], kit::expiry::word(level))));
        ui::FlatButton::Look look = b->look();
        look.ink = ui::colour(n[i] == 0 ? theme::INK_3 : theme::colour(level));
        look.active_ink = look.ink;
        b->set_look(look);
    }
}

std::size_t Tidemark::needing_attention() const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
            return kit::expiry::place(e.verdict) < kit::expiry::place(Level::notice);
        }));
}

void Tidemark::arrange() {
    const std::vector<std::size_t> order = arrange_entries();
    no_match->setVisible(order.empty() && !entries_.empty() && !damaged());
    if (view_ == View::table) {
        table->filter()->set_filter(needle_, levels_);
    } else if (!note_) {
        cards_->arrange(order);
    }
}

std::vector<std::size_t> Tidemark::arrange_entries() const {
    return tidemark::arrange(entries_, sort_, needle_, levels_);
}

std::vector<std::string> Tidemark::shown_hosts() const {
    std::vector<std::string> hosts;
    if (view_ == View::table) {
        for (int r = 0; r < table->filter()->rowCount(); ++r) {
            const QModelIndex at = table->filter()->mapToSource(table->filter()->index(r, 0));
            hosts.push_back(table->model_rows()->row(at.row()).entry.host);
        }
        return hosts;
    }
    if (note_) {
        return hosts;
    }
    for (const std::size_t at : arrange_entries()) {
        hosts.push_back(entries_[at].host);
    }
    return hosts;
}

void Tidemark::bring_into_view(const std::vector<std::string>& hosts) {
    if (hosts.empty()) {
        return;
    }
    // A host the filter would hide is the one thing the user wants to see now.
    const std::vector<std::size_t> order = arrange_entries();
    const bool hidden = std::none_of(order.begin(), order.end(), [&](std::size_t at) {
        return entries_[at].host == hosts.front();
    });
    if (hidden) {
        levels_.clear();
        for (ui::FlatButton* b : counts) {
            b->setChecked(false);
        }
        filter->blockSignals(true);
        filter->clear();
        filter->blockSignals(false);
        needle_.clear();
        arrange();
    }
    if (view_ == View::table) {
        table->show_host(hosts.front());
        return;
    }
    // Once the window has laid out the list: the view may have just been switched or resized.
    QTimer::singleShot(0, list->canvas, [hosts, cards = QPointer<CardList>(cards_)] {
        if (!cards) {
            return;
        }
        if (QWidget* card = cards->bring_into_view(hosts.front())) {
            highlight(card);
        }
        for (std::size_t i = 1; i < hosts.size(); ++i) {
            if (QWidget* other = cards->card(hosts[i])) {
                highlight(other);
            }
        }
    });
}

// ---- the notes instead of the list -------------------------------------------------------------

void Tidemark::show_note() {
    cards_->clear();
    table->model_rows()->set_rows({});
    no_match->hide();
    views->setCurrentIndex(0);
    // A list that cannot be read is not an empty one: say which it is, in place of the rows.
    const std::string problem = damaged_.value_or(unreadable_.value_or(""));
    const QString says = ui::text(problem.empty() ? EMPTY_NOTE : problem);
    if (note_ && note_->property("says").toString() == says) {
        return;
    }
    list->clear();
    note_ = problem.empty() ? empty_note() : problem_note(problem);
    note_->setProperty("says", says);
    QBoxLayout* stack = box(list->inner);
    stack->addSpacing(30);
    stack->addWidget(note_);
    stack->addSpacing(30);
}

QWidget* Tidemark::empty_note() {
    QLabel* note = ui::label(list->inner, EMPTY_NOTE, theme::INK_3);
    note->setObjectName("empty");
    note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return note;
}

QWidget* Tidemark::problem_note(const std::string& problem) {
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
    const bool damaged_file = damaged_.has_value();
    QLabel* next = ui::label(note,
                             damaged_file ? "Nothing is changed until it is dealt with: keep a "
                                            "copy and start a new list, or repair the file and "
                                            "open Tidemark again."
                                          : "Nothing is changed until it can be read; Tidemark "
                                            "tries again at the next change.",
                             theme::INK_3);
    next->setWordWrap(true);
    next->setMinimumWidth(1);
    stack->addWidget(next);
    if (damaged_file) {
        stack->addSpacing(12);
        auto* row = new QHBoxLayout;
        ui::FlatButton* keep =
            ui::button(note, "Keep a copy and start a new list", [this] { keep_aside(); });
        keep->setObjectName("keep");
        row->addWidget(keep);
        row->addStretch(1);
        stack->addLayout(row);
    }
    return note;
}

QWidget* Tidemark::_clock(QWidget* parent, std::string_view label, const Json& clock) const {
    const bool certificate = label == "Certificate";
    Json record = Json::object();
    record[certificate ? "ssl" : "domain"] = clock;
    ReadOptions options;
    options.now = now();
    const Reading r = read({}, record, options);
    return certificate ? certificate_cell(parent, r.ssl) : registration_cell(parent, r.domain);
}

}  // namespace tidemark
