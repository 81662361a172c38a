// The "Background checks" dialog and the header's badge: both drive the scheduler through the
// operations of app/schedule/schedule.h, on background jobs, and show what it answers.

#include "app/schedule/schedule_dialog.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "app/core/alerting.h"
#include "kit/settings.h"
#include "kit/theme/theme.h"
#include "kit/ui/ui.h"

namespace tidemark {

namespace {

namespace ui = kit::ui;
namespace theme = kit::theme;

void paint(QLabel* label, const QString& text, std::string_view colour) {
    label->setText(text);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, ui::colour(colour));
    p.setColor(QPalette::Text, ui::colour(colour));
    label->setPalette(p);
}

// Scheduled only when the scheduler said which check runs: an answer that cannot be read is
// no promise of one (the badge says so).
void show_state(QLabel* state, Cadence on) {
    if (on == Cadence::weekly || on == Cadence::daily) {
        paint(state, QStringLiteral("Currently scheduled."), theme::GOOD);
    } else {
        paint(state, QStringLiteral("Not scheduled."), theme::INK_3);
    }
}

// The label does not wrap and the dialog grows with it, so a scheduler that answers with pages
// of output is shown by its first lines.
QString shown(const QString& message) {
    constexpr qsizetype MAX_LINES = 12;
    constexpr qsizetype MAX_WIDTH = 200;
    QStringList lines = message.split(QLatin1Char('\n'));
    const bool more = lines.size() > MAX_LINES;
    lines = lines.mid(0, MAX_LINES);
    for (auto& line : lines) {
        line = line.trimmed();
        if (line.size() > MAX_WIDTH) {
            line = line.left(MAX_WIDTH) + QStringLiteral("…");
        }
    }
    if (more) {
        lines << QStringLiteral("…");
    }
    return lines.join(QLatin1Char('\n'));
}

// While a job of the dialog runs (a scheduler call, a test notification) its buttons are busy and
// it refuses to close: the notification's handler runs a local event loop that must not be
// destroyed under it, and a scheduler answer has the dialog's lines to land in.
class ChecksDialog : public QDialog {
    Q_OBJECT

  public:
    using QDialog::QDialog;
    bool busy = false;

  protected:
    void closeEvent(QCloseEvent* event) override {
        if (busy) {
            event->ignore();
        } else {
            QDialog::closeEvent(event);
        }
    }
    void reject() override {
        if (!busy) {
            QDialog::reject();
        }
    }
};

void clear_badges(QWidget* area) {
    if (auto* layout = area->layout()) {
        // Spacing items too, or every rebuild would push the badge further left.
        while (QLayoutItem* item = layout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    }
    qDeleteAll(area->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

// Badge answers may come back out of order (a slow query, then a quick one): each question gets a
// number, and only the answer to the latest one is shown.
constexpr const char* BADGE_ASKED = "tidemark_badge_asked";

int next_badge_question(QWidget* area) {
    const int n = area->property(BADGE_ASKED).toInt() + 1;
    area->setProperty(BADGE_ASKED, n);
    return n;
}

void show_badge(kit::ui::App& app, int question, Cadence cadence) {
    if (app.head_right->property(BADGE_ASKED).toInt() != question) {
        return;
    }
    clear_badges(app.head_right);
    if (cadence == Cadence::daily) {
        app.badge("Scheduled daily", theme::GOOD);
    } else if (cadence == Cadence::weekly) {
        app.badge("Scheduled weekly", theme::GOOD);
    } else if (cadence == Cadence::unknown) {
        app.badge("Schedule unknown", theme::WARN);
    } else {
        app.badge("Not scheduled", theme::INK_3);
    }
}

// The choice of check that Turn on installs, and the advice beside a weekly one.
struct Choice {
    QRadioButton* weekly = nullptr;
    QRadioButton* daily = nullptr;

    Cadence chosen() const { return daily->isChecked() ? Cadence::daily : Cadence::weekly; }
    // Follows what the scheduler has: the check that is on, weekly when none is.
    void follow(Cadence on) const { (on == Cadence::daily ? daily : weekly)->setChecked(true); }
};

QRadioButton* choice_button(QWidget* parent, const char* text, const char* name) {
    auto* b = new QRadioButton(QString::fromLatin1(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFont(ui::font(theme::FONT));
    QPalette p = b->palette();
    p.setColor(QPalette::WindowText, ui::colour(theme::INK_2));
    p.setColor(QPalette::Window, ui::colour(theme::GROUND));
    // The indicator: the entries' face, with the mark in the text colour.
    p.setColor(QPalette::Base, ui::colour(theme::CARD_2));
    p.setColor(QPalette::Text, ui::colour(theme::INK));
    b->setPalette(p);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Short-lived certificates renew between two weekly checks: said while the weekly one is on.
void advise(QLabel* message, Cadence on, int short_lived) {
    if (on == Cadence::weekly && short_lived > 0) {
        paint(message, QString::fromStdString(short_lived_text(short_lived)), theme::AMBER);
    }
}

// Runs `ask` (scheduler calls, which may take up to their time-outs) as a background job while the
// dialog's buttons are busy, then `answer` with its result on the window thread. The job is the
// main window's, so it is counted with the others and its answer is dropped when the window is
// gone; the dialog cannot be closed until then.
template <class T>
void in_background(kit::ui::App& app, ChecksDialog* dialog, QWidget* buttons,
                   std::function<T()> ask, std::function<void(const T&)> answer) {
    dialog->busy = true;
    buttons->setEnabled(false);
    dialog->setCursor(Qt::BusyCursor);
    QPointer<ChecksDialog> guard(dialog);
    app.work<T>(std::move(ask), [guard, buttons, answer = std::move(answer)](
                                    std::optional<T> result, const std::optional<std::string>&) {
        if (!guard) {
            return;
        }
        guard->busy = false;
        buttons->setEnabled(true);
        guard->unsetCursor();
        // The operations never fail outward, so a result is always there.
        if (result) {
            answer(*result);
        }
    });
}

// The dialog's lines, top to bottom: what it does, whether a check is on, the choice of check, a
// message line, and the row of buttons.
struct Lines {
    QLabel* state = nullptr;
    Choice choice;
    QLabel* message = nullptr;
    QWidget* row = nullptr;
};

Lines lay_out(QDialog* dialog, Route route) {
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(24, 20, 24, 20);
    outer->setSizeConstraint(QLayout::SetFixedSize);  // as large as its content, whatever it says
    auto* body = ui::frame(dialog, theme::GROUND);
    outer->addWidget(body);
    auto* column = qobject_cast<QBoxLayout*>(body->layout());

    column->addWidget(ui::heading(body, "Check quietly in the background"), 0, Qt::AlignLeft);
    column->addSpacing(6);
    auto* text = ui::label(body, explanation_text(route).toStdString(), theme::INK_2);
    text->setObjectName(QStringLiteral("body"));
    column->addWidget(text, 0, Qt::AlignLeft);
    column->addSpacing(12);

    Lines lines;
    lines.state = ui::label(body, "");
    lines.state->setObjectName(QStringLiteral("state"));
    paint(lines.state, QStringLiteral("Asking the scheduler…"), theme::INK_3);
    column->addWidget(lines.state, 0, Qt::AlignLeft);
    column->addSpacing(8);
    auto* choices = ui::frame(body, theme::GROUND, true);
    choices->setObjectName(QStringLiteral("choices"));
    column->addWidget(choices, 0, Qt::AlignLeft);
    auto* choice_row = qobject_cast<QBoxLayout*>(choices->layout());
    lines.choice = Choice{choice_button(choices, "Every Monday at 09:00", "weekly"),
                          choice_button(choices, "Every day at 09:00", "daily")};
    lines.choice.weekly->setChecked(true);
    choice_row->addWidget(lines.choice.weekly);
    choice_row->addSpacing(16);
    choice_row->addWidget(lines.choice.daily);
    column->addSpacing(8);
    lines.message = ui::label(body, "", theme::INK_2);
    lines.message->setObjectName(QStringLiteral("message"));
    column->addWidget(lines.message, 0, Qt::AlignLeft);
    column->addSpacing(14);

    lines.row = ui::frame(body, theme::GROUND, true);
    column->addWidget(lines.row, 0, Qt::AlignLeft);
    return lines;
}

// Turn on: the scheduler's answer, the state from a fresh question, then the badge's own.
std::function<void()> turn_on(kit::ui::App& app, const Scheduler& scheduler, ChecksDialog* dialog,
                              const Lines& lines) {
    struct Enabled {
        TaskResult made;
        Cadence scheduled = Cadence::off;
        Cadence badge = Cadence::off;
    };
    return [&app, scheduler, dialog, lines] {
        const QString exe = own_executable();
        const Cadence wanted = lines.choice.chosen();
        const int question = next_badge_question(app.head_right);
        in_background<Enabled>(
            app, dialog, lines.row,
            [scheduler, exe, wanted] {
                Enabled e;
                e.made = install_schedule(exe, wanted, scheduler.timeouts, scheduler.route);
                e.scheduled = task_cadence(scheduler.timeouts, scheduler.route);
                e.badge = task_cadence(scheduler.timeouts, scheduler.route);
                return e;
            },
            [&app, question, lines](const Enabled& e) {
                paint(lines.message, shown(e.made.message), e.made.ok ? theme::GOOD : theme::BAD);
                show_state(lines.state, e.scheduled);
                show_badge(app, question, e.badge);
            });
    };
}

// Turn off: the removal's answer, then the badge from a fresh question to the scheduler.
std::function<void()> turn_off(kit::ui::App& app, const Scheduler& scheduler, ChecksDialog* dialog,
                               const Lines& lines) {
    struct Disabled {
        TaskResult removed;
        Cadence badge = Cadence::off;
    };
    return [&app, scheduler, dialog, lines] {
        const int question = next_badge_question(app.head_right);
        in_background<Disabled>(
            app, dialog, lines.row,
            [scheduler] {
                Disabled d;
                d.removed = install_schedule({}, Cadence::off, scheduler.timeouts, scheduler.route);
                d.badge = task_cadence(scheduler.timeouts, scheduler.route);
                return d;
            },
            [&app, question, lines](const Disabled& d) {
                paint(lines.message, shown(d.removed.message),
                      d.removed.ok ? theme::INK_2 : theme::BAD);
                show_state(lines.state, d.removed.ok ? Cadence::off : d.badge);
                show_badge(app, question, d.badge);
            });
    };
}

// Shows a sample alert; the dialog stays busy while its handler runs.
std::function<void()> test_alert(const Scheduler& scheduler, ChecksDialog* dialog,
                                 const Lines& lines) {
    return [dialog, lines, alert = scheduler.alert] {
        dialog->busy = true;
        lines.row->setEnabled(false);
        try {
            alert(kit::settings::PRODUCT, "This is what an alert looks like.");
        } catch (const std::exception& e) {
            paint(lines.message,
                  shown(QStringLiteral("The notification could not be shown: %1")
                            .arg(QString::fromUtf8(e.what()))),
                  theme::BAD);
        }
        lines.row->setEnabled(true);
        dialog->busy = false;
    };
}

void add_buttons(kit::ui::App& app, const Scheduler& scheduler, ChecksDialog* dialog,
                 const Lines& lines) {
    auto* buttons = qobject_cast<QBoxLayout*>(lines.row->layout());
    const std::pair<const char*, const char*> names[] = {{"Turn on", "turn_on"},
                                                         {"Turn off", "turn_off"},
                                                         {"Test a notification", "test"},
                                                         {"Close", "close"}};
    const std::function<void()> actions[] = {
        turn_on(app, scheduler, dialog, lines), turn_off(app, scheduler, dialog, lines),
        test_alert(scheduler, dialog, lines), [dialog] { dialog->close(); }};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        auto* b = ui::button(lines.row, names[i].first, actions[i], i == 0);
        b->setObjectName(QString::fromLatin1(names[i].second));
        buttons->addWidget(b);
        buttons->addSpacing(8);
    }
}

}  // namespace

void _badge(kit::ui::App& app, const Scheduler& scheduler) {
    const int question = next_badge_question(app.head_right);
    app.work<Cadence>(
        [scheduler] { return task_cadence(scheduler.timeouts, scheduler.route); },
        [&app, question](std::optional<Cadence> on, const std::optional<std::string>&) {
            show_badge(app, question, on.value_or(Cadence::off));
        });
}

QDialog* schedule_dialog(kit::ui::App& app, const Scheduler& scheduler, int short_lived) {
    // Owned by the main window: it stays above it and has no taskbar entry of its own.
    auto* dialog = new ChecksDialog(app.root);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Background checks"));
    dialog->setWindowModality(Qt::WindowModal);
    ui::fill(dialog, theme::GROUND);
    const Lines lines = lay_out(dialog, scheduler.route);
    add_buttons(app, scheduler, dialog, lines);

    dialog->show();
    in_background<Cadence>(
        app, dialog, lines.row,
        [scheduler] { return task_cadence(scheduler.timeouts, scheduler.route); },
        [lines, short_lived](const Cadence& cadence) {
            show_state(lines.state, cadence);
            lines.choice.follow(cadence);
            advise(lines.message, cadence, short_lived);
        });
    return dialog;
}

}  // namespace tidemark

#include "schedule_dialog.moc"
