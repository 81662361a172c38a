/*
 * Builds and updates the dialogs opened over a parent widget: the last pass's alerts, one host's
 * card, and the editors for a host's thresholds and registration date. Each starts from
 * themed_dialog, which installs the vertical layout that later code fetches with dialog->layout(),
 * and is shown without blocking, so results come back through callbacks. The first two can be
 * updated while open: refill_last_check finds its widget by object name, replace_card by a
 * property, and both hand over to swap_in. The editors pass their values to a save callback and
 * close only when it returns true.
 */
#include "app/desktop/panels.h"

#include <QBoxLayout>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QVariant>
#include <utility>

#include "app/core/entered.h"
#include "kit/theme/theme.h"
#include "kit/ui/ui.h"

namespace tidemark {

namespace ui = kit::ui;
namespace theme = kit::theme;

namespace {

// The dialog deletes itself when closed, so a caller that keeps the pointer must not use it after
// that. The column made here is why other functions may cast dialog->layout() to QBoxLayout
// without a check.
QDialog* themed_dialog(QWidget* parent, const QString& title, const char* name) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    ui::fill(dialog, theme::GROUND);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(0);
    return dialog;
}

// Call this after the content is in the column, since the row is appended at the bottom. swap_in
// inserts at the old widget's own index, so the row stays last through later replacements.
void add_close(QDialog* dialog) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    ui::FlatButton* close = ui::button(
        dialog, "Close", [dialog] { dialog->close(); }, true);
    close->setObjectName("close");
    row->addWidget(close);
    auto* column = static_cast<QBoxLayout*>(dialog->layout());
    column->addSpacing(14);
    column->addLayout(row);
    close->setFocus();
}

// The clock an alert's Acknowledge quiets: by its notification key when the pass recorded one
// (every alert has one: "ssl:trust", "chain:14", "status:client hold", "domain:gone", ...), the
// certificate's for "ssl:" and "chain:", the registration's for "domain:" and "status:"; from
// its words, as before keys were recorded, when not.
std::optional<Which> clock_to_quiet(const Alert& alert) {
    const std::string_view key = alert.key;
    if (key.empty()) {
        return clock_of(alert);
    }
    if (key.starts_with("ssl:") || key.starts_with("chain:")) {
        return Which::certificate;
    }
    if (key.starts_with("domain:") || key.starts_with("status:")) {
        return Which::registration;
    }
    // A key with another prefix gives no clock, and the alert's words are not tried. The row then
    // has no Acknowledge, and shows() adds no state for it.
    return std::nullopt;
}

// At the right of an alert whose clock has alerted: Acknowledge, or "acknowledged" once it is.
void acknowledgement(QWidget* card, QHBoxLayout* top, const PassAlert& a,
                     const PanelActions& actions) {
    const auto which = clock_to_quiet(a.alert);
    // Adds nothing unless there is a clock and both callbacks are set; a caller that leaves one
    // out gets plain rows.
    if (!which || !actions.state || !actions.acknowledge) {
        return;
    }
    const auto now = actions.state(a.alert.host, *which);
    if (now == PanelActions::Clock::quiet) {
        return;
    }
    // The label is made even when the clock is not acknowledged yet, and hidden further down, so
    // that a click can trade the button for it without rebuilding the row.
    QLabel* done = ui::label(card, "acknowledged", theme::INK_3, theme::MONO_S);
    done->setObjectName("acknowledged");
    top->addSpacing(12);
    top->addWidget(done);
    if (now == PanelActions::Clock::acknowledged) {
        return;
    }
    done->hide();
    ui::FlatButton* ack = ui::button(card, "Acknowledge", {});
    ack->setObjectName("acknowledge");
    top->addWidget(ack);
    // The host, the clock and the callback are copied into the handler, because `a` and `actions`
    // are references that may be gone by the time of the click. With the button as context, the
    // connection ends when the button does.
    QObject::connect(
        ack, &QAbstractButton::clicked, ack,
        [ack, done, acknowledge = actions.acknowledge, host = a.alert.host, which = *which] {
            // On false the button stays, so the user can try again. If the callback refills the
            // panel, both widgets still exist here, since swap_in only schedules their deletion.
            if (acknowledge(host, which)) {
                ack->hide();
                done->show();
            }
        });
}

// One alert: the dot and the host, at the right whether it was shown and its severity (and
// Acknowledge); under them the message.
QWidget* alert_row(QWidget* parent, const PassAlert& a, const PanelActions& actions) {
    const std::string_view ink = theme::severity(a.alert.severity);
    ui::Panel* card = ui::frame(parent, theme::CARD, false, QMargins(14, 9, 14, 9), theme::LINE);
    card->setObjectName("alert");
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    top->addWidget(ui::label(card, "\u25CF", ink, theme::Font{theme::SANS, 9, false}));
    top->addSpacing(8);
    ui::CutLabel* host = ui::cut_label(card, a.alert.host, theme::INK, theme::FONT_B);
    host->setObjectName("host");
    // The stretch of 1 gives the host the spare width and so pushes the tags, the severity and
    // Acknowledge to the right edge.
    top->addWidget(host, 1);
    if (!a.shown) {
        QLabel* tag = ui::label(card, "NOT SHOWN", theme::AMBER, theme::MONO_S);
        tag->setObjectName("not_shown");
        tag->setToolTip(QStringLiteral("This alert could not be shown on the desktop."));
        top->addSpacing(12);
        top->addWidget(tag);
    }
    top->addSpacing(12);
    QLabel* level =
        ui::label(card, ui::text(a.alert.severity).toUpper().toStdString(), ink, theme::MONO_S);
    level->setObjectName("severity");
    top->addWidget(level);
    acknowledgement(card, top, a, actions);
    static_cast<QBoxLayout*>(card->layout())->addLayout(top);
    QLabel* message = ui::label(card, a.alert.message, theme::INK_2, theme::FONT_SUB);
    message->setObjectName("message");
    message->setWordWrap(true);
    message->setContentsMargins(18, 3, 0, 0);
    static_cast<QBoxLayout*>(card->layout())->addWidget(message);
    return card;
}

// For three alerts, one of them not shown, and a finish text of T, this gives "Finished T: 3
// alert(s), 1 not shown on the desktop." With no alerts and an empty finish text it gives
// "Finished at an unknown time. Nothing crossed a line."
std::string summary_of(const std::optional<LastPass>& last) {
    if (!last) {
        return "No check pass has been recorded yet.";
    }
    std::string s = "Finished " + (last->finished.empty() ? "at an unknown time" : last->finished);
    if (last->alerts.empty()) {
        return s + ". Nothing crossed a line.";
    }
    s += ": " + std::to_string(last->alerts.size()) + " alert(s)";
    if (const std::size_t hidden = not_shown(*last); hidden > 0) {
        s += ", " + std::to_string(hidden) + " not shown on the desktop";
    }
    return s + ".";
}

}  // namespace

std::size_t not_shown(const LastPass& last) {
    return static_cast<std::size_t>(std::count_if(last.alerts.begin(), last.alerts.end(),
                                                  [](const PassAlert& a) { return !a.shown; }));
}

namespace {

// What a Last check panel shows, as one text: a panel whose rows would read the same is left as
// it is.
std::string shows(const std::optional<LastPass>& last, const PanelActions& actions) {
    // Whatever alert_row draws from the data has to be part of this text. Something drawn but left
    // out here would stay stale on an open panel, because refill_last_check would see no
    // difference.
    std::string out = summary_of(last);
    if (!last) {
        return out;
    }
    for (const PassAlert& a : last->alerts) {
        // The key is not drawn, but it decides which clock Acknowledge acts on, so a changed key
        // has to rebuild the row too.
        out += '\n' + a.alert.host + '\t' + a.alert.severity + '\t' + a.alert.message + '\t' +
               a.alert.key + (a.shown ? "\tshown" : "\t");
        const auto which = clock_to_quiet(a.alert);
        if (which && actions.state) {
            // The clock's state counts as well, so an acknowledgement made elsewhere reaches an
            // open panel at its next refill.
            out += '\t' + std::to_string(static_cast<int>(actions.state(a.alert.host, *which)));
        }
    }
    return out;
}

// The panel's heading, summary and rows, in one widget that a refill replaces.
QWidget* panel_body(QDialog* dialog, const std::optional<LastPass>& last,
                    const PanelActions& actions) {
    auto* body = new QWidget(dialog);
    body->setObjectName("body");
    // Fixed when the body is built. A click on Acknowledge changes the row but not this text, so
    // once `state` reports the new value the next refill rebuilds the body.
    body->setProperty("shows", ui::text(shows(last, actions)));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(ui::heading(body, "Last check", 13));
    column->addSpacing(4);
    QLabel* summary = ui::label(body, summary_of(last), theme::INK_2);
    summary->setObjectName("summary");
    column->addWidget(summary);
    if (last && !last->alerts.empty()) {
        column->addSpacing(12);
        auto* list = new ui::Scroller(body);
        list->pack(column, 1);
        auto* stack = static_cast<QBoxLayout*>(list->inner->layout());
        stack->setSpacing(6);
        for (const PassAlert& a : last->alerts) {
            stack->addWidget(alert_row(list->inner, a, actions));
        }
    } else {
        // Without a list to take the spare height, the stretch keeps the heading and the summary
        // at the top.
        column->addStretch(1);
    }
    return body;
}

inline constexpr int PANEL_WIDTH = 680;
inline constexpr int PANEL_HEIGHT = 460;  // with alerts to list
inline constexpr int PANEL_SHORT = 160;   // with none

// Puts `fresh` in place of `old` in the dialog's column; `old` goes once the event in hand is
// done, since the click that led here may be one of its buttons'.
void swap_in(QDialog* dialog, QWidget* old, QWidget* fresh, int stretch) {
    // The new widget goes in while the old one still holds its index, so it takes the same place.
    // If the old one is not in the column, the new one goes to the top.
    auto* column = static_cast<QBoxLayout*>(dialog->layout());
    const int at = column->indexOf(old);
    column->insertWidget(at < 0 ? 0 : at, fresh, stretch);
    column->removeWidget(old);
    // Found no more as what the dialog shows, while it waits to go.
    old->setObjectName(QString());
    old->setProperty("card", false);
    old->hide();
    old->deleteLater();
    fresh->show();  // now, not once the layout gets round to it: no moment with neither
}

}  // namespace

QDialog* last_check_panel(QWidget* parent, const std::optional<LastPass>& last,
                          const PanelActions& actions) {
    QDialog* dialog = themed_dialog(parent, QStringLiteral("Last check"), "last_check");
    static_cast<QBoxLayout*>(dialog->layout())->addWidget(panel_body(dialog, last, actions), 1);
    add_close(dialog);
    // A missing pass and a pass without alerts both open at the short height, 680 by 160.
    dialog->resize(PANEL_WIDTH, last && !last->alerts.empty() ? PANEL_HEIGHT : PANEL_SHORT);
    dialog->show();
    return dialog;
}

void refill_last_check(QDialog* panel, const std::optional<LastPass>& last,
                       const PanelActions& actions) {
    auto* old = panel->findChild<QWidget*>(QStringLiteral("body"), Qt::FindDirectChildrenOnly);
    // Leaving an unchanged body alone keeps its scroll position and focus, so this can be called
    // as often as wanted.
    if (old == nullptr || old->property("shows").toString() == ui::text(shows(last, actions))) {
        return;
    }
    // Read before the swap, as the new body comes with a scroller of its own. A body without
    // alerts has none, which counts as position 0.
    const auto* was = old->findChild<ui::Scroller*>();
    const int scrolled = was != nullptr ? was->bar->value() : 0;
    QWidget* fresh = panel_body(panel, last, actions);
    swap_in(panel, old, fresh, 1);
    // The panel only grows: opened at 680 by 160, it becomes 680 by 460 when alerts arrive, while
    // one widened to 900 keeps its width. It is not shrunk when the alerts go.
    if (last && !last->alerts.empty() && panel->height() < PANEL_HEIGHT) {
        panel->resize(std::max(panel->width(), PANEL_WIDTH), PANEL_HEIGHT);
    }
    if (scrolled > 0) {
        // Once the new rows are laid out and the bar knows its range.
        QTimer::singleShot(0, fresh, [fresh = QPointer<QWidget>(fresh), scrolled] {
            // The panel may be closed, or refilled again, before the timer fires; the guarded
            // pointer is then null.
            if (fresh) {
                if (auto* now = fresh->findChild<ui::Scroller*>()) {
                    now->bar->setValue(scrolled);
                }
            }
        });
    }
}

// `make` is called once, with the dialog as parent, and is not kept. The widget it returns is
// marked with the "card" property, which is how replace_card finds it later.
QDialog* card_dialog(QWidget* parent, const std::string& host,
                     const std::function<QWidget*(QWidget* parent)>& make) {
    QDialog* dialog = themed_dialog(parent, ui::text(host), "card");
    auto* column = static_cast<QBoxLayout*>(dialog->layout());
    QWidget* card = make(dialog);
    card->setProperty("card", true);
    column->addWidget(card);
    add_close(dialog);
    // The height is taken after the card and the Close row are in, so it fits what the dialog
    // holds.
    dialog->resize(760, dialog->sizeHint().height());
    dialog->show();
    return dialog;
}

// Without a marked card in the column, nothing happens and `make` is not called.
void replace_card(QDialog* dialog, const std::function<QWidget*(QWidget* parent)>& make) {
    auto* column = static_cast<QBoxLayout*>(dialog->layout());
    for (int i = 0; i < column->count(); ++i) {
        QWidget* old = column->itemAt(i)->widget();
        // Spacings and nested layouts, such as the Close row, are items without a widget, hence
        // the null check.
        if (old != nullptr && old->property("card").toBool()) {
            QWidget* card = make(dialog);
            card->setProperty("card", true);
            swap_in(dialog, old, card, 0);
            // Stop here: swap_in has changed the column this loop walks.
            return;
        }
    }
}

// `entry` is read only while the dialog is built, but `save` is copied into the handler, since
// this function returns while the dialog is still open.
QDialog* thresholds_dialog(QWidget* parent, const std::string& host, const kit::Json& entry,
                           const std::function<bool(const std::vector<LadderSetting>&)>& save) {
    QDialog* dialog = themed_dialog(parent, QStringLiteral("Thresholds"), "thresholds");
    dialog->setWindowModality(Qt::WindowModal);
    auto* column = static_cast<QBoxLayout*>(dialog->layout());
    column->addWidget(ui::heading(dialog, "Thresholds of " + host, 13));
    column->addSpacing(4);
    column->addWidget(ui::label(dialog,
                                "The days before the end at which you are told, largest first, "
                                "such as 60,30,7.\nLeave a line empty for the standard steps "
                                "(30, 14 and 3 days; fewer for a short-lived certificate).",
                                theme::INK_2, theme::FONT_SUB));
    const auto steps_of = [&](const char* clock) {
        // A clock without steps of its own starts as an empty line, which is also how the user
        // asks for the standard steps.
        const auto own = host_ladder(entry, clock);
        return own ? ladder_text(*own) : std::string();
    };
    auto* fields = ui::frame(dialog, theme::GROUND);
    column->addWidget(fields);
    QLineEdit* ssl = ui::field(fields, "Certificate", steps_of("ssl"), 24);
    ssl->setObjectName("ssl");
    QLineEdit* domain = ui::field(fields, "Registration", steps_of("domain"), 24);
    domain->setObjectName("domain");
    column->addSpacing(10);
    QLabel* problem = ui::label(dialog, "", theme::BAD, theme::FONT_SUB);
    problem->setObjectName("problem");
    problem->setWordWrap(true);
    column->addWidget(problem);

    // Both lines are parsed before `save` is called, so a mistake in the second one leaves the
    // first unsaved too. The captured widgets are children of the dialog and live as long as it
    // does.
    const auto keep = [dialog, ssl, domain, problem, save] {
        std::vector<LadderSetting> settings;
        for (const auto& [clock, box] : {std::pair{"ssl", ssl}, std::pair{"domain", domain}}) {
            const std::string typed = box->text().trimmed().toStdString();
            if (typed.empty()) {
                // An empty line is passed on as a setting without steps, not skipped, so `save`
                // gets an entry for both clocks, "ssl" first.
                settings.push_back({clock, std::nullopt});
                continue;
            }
            std::string why;
            // The clock's name is put in front of what was typed: 60,30,7 in the Certificate line
            // is parsed as "ssl=60,30,7".
            const auto s = parse_ladder(std::string(clock) + "=" + typed, &why);
            if (!s) {
                problem->setText(ui::text(why));
                box->setFocus();
                return;
            }
            settings.push_back(*s);
        }
        // On false the dialog stays open with the typed text intact.
        if (save(settings)) {
            dialog->close();
        }
    };
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    ui::FlatButton* ok = ui::button(dialog, "Save", keep, true);
    ok->setObjectName("save");
    ui::FlatButton* cancel = ui::button(dialog, "Cancel", [dialog] { dialog->close(); });
    cancel->setObjectName("cancel");
    row->addWidget(ok);
    row->addSpacing(8);
    row->addWidget(cancel);
    column->addSpacing(14);
    column->addLayout(row);
    QObject::connect(ssl, &QLineEdit::returnPressed, dialog, keep);
    QObject::connect(domain, &QLineEdit::returnPressed, dialog, keep);
    ssl->setFocus();
    dialog->resize(520, dialog->sizeHint().height());
    dialog->show();
    return dialog;
}

// `save` receives the chosen date, or nothing when the user removes the one held. As with the
// thresholds, it is copied, and the dialog closes only if it returns true.
QDialog* registration_date_dialog(
    QWidget* parent, const std::string& host, const kit::Json& entry,
    const std::function<bool(std::optional<std::chrono::year_month_day>)>& save) {
    QDialog* dialog =
        themed_dialog(parent, QStringLiteral("Registration date"), "registration_date");
    dialog->setWindowModality(Qt::WindowModal);
    auto* column = static_cast<QBoxLayout*>(dialog->layout());
    column->addWidget(ui::heading(dialog, "Registration of " + host, 13));
    column->addSpacing(4);
    column->addWidget(ui::label(dialog,
                                "The last day the domain is paid for, from your registrar's "
                                "invoice.\nIt is used while the registry gives no date; the "
                                "registry's own date always wins.",
                                theme::INK_2, theme::FONT_SUB));
    // Decides two things: the picker starts at the held date, or at today without one, and "Remove
    // date" exists only when there is a date to remove.
    const auto held = entered_date(entry);
    auto* picker = new QDateEdit(dialog);
    picker->setObjectName("date");
    picker->setCalendarPopup(true);
    picker->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    // The chrono month and day convert explicitly to unsigned only, hence the double casts:
    // 2031-03-09 becomes QDate(2031, 3, 9). The OK handler converts back the same way.
    picker->setDate(held ? QDate(static_cast<int>(held->year()),
                                 static_cast<int>(static_cast<unsigned>(held->month())),
                                 static_cast<int>(static_cast<unsigned>(held->day())))
                         : QDate::currentDate());
    column->addSpacing(10);
    column->addWidget(picker);

    const auto keep = [dialog, save](std::optional<std::chrono::year_month_day> date) {
        if (save(date)) {
            dialog->close();
        }
    };
    auto* row = new QHBoxLayout;
    if (held) {
        ui::FlatButton* remove = ui::button(dialog, "Remove date", [keep] { keep(std::nullopt); });
        remove->setObjectName("remove_date");
        row->addWidget(remove);
    }
    // The stretch comes after "Remove date", which leaves that button alone at the left, away from
    // OK and Cancel.
    row->addStretch(1);
    ui::FlatButton* ok = ui::button(
        dialog, "OK",
        [picker, keep] {
            // The picker is read at the click, so the date saved is the one on display then.
            const QDate d = picker->date();
            keep(std::chrono::year_month_day{std::chrono::year(d.year()),
                                             std::chrono::month(static_cast<unsigned>(d.month())),
                                             std::chrono::day(static_cast<unsigned>(d.day()))});
        },
        true);
    ok->setObjectName("save");
    ui::FlatButton* cancel = ui::button(dialog, "Cancel", [dialog] { dialog->close(); });
    cancel->setObjectName("cancel");
    row->addWidget(ok);
    row->addSpacing(8);
    row->addWidget(cancel);
    column->addSpacing(14);
    column->addLayout(row);
    picker->setFocus();
    dialog->resize(420, dialog->sizeHint().height());
    dialog->show();
    return dialog;
}

}  // namespace tidemark
