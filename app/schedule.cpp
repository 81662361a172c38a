#include "app/schedule.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <array>
#include <exception>
#include <string>
#include <vector>

#include "app/alerting.h"
#include "kit/notify.h"
#include "kit/platform/process_qt.h"
#include "kit/theme.h"
#include "kit/ui.h"

namespace tidemark {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using kit::platform::Ran;
using kit::platform::run;

// What is left of a time budget; never negative, so a late step still gets a prompt no.
milliseconds left(Clock::time_point deadline) {
    const auto rest = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::max(rest, milliseconds(0));
}

// What a scheduler said, its error output first, each trimmed.
std::array<QString, 2> said(const Ran& ran) {
    return {kit::platform::console_text(ran.err).trimmed(),
            kit::platform::console_text(ran.out).trimmed()};
}

// A refusal in the scheduler's own words: its error output, else its standard output.
QString refusal(const Ran& ran) {
    for (const auto& text : said(ran)) {
        if (!text.isEmpty()) {
            return text;
        }
    }
    return QString::fromLatin1(REFUSED_TEXT);
}

// systemctl's refusal in its own words, except that a missing session bus (systemctl --user
// outside a desktop login) reads as a sentence; without words, which command failed and how.
QString systemd_refusal(const Ran& ran, const QStringList& step) {
    static const QRegularExpression no_bus(QStringLiteral("Failed to connect to .*bus"));
    for (const auto& text : said(ran)) {
        if (text.contains(no_bus)) {
            return QString::fromLatin1(NO_SESSION_BUS_TEXT);
        }
        if (!text.isEmpty()) {
            return text;
        }
    }
    const QString command = QStringLiteral("systemctl --user ") + step.join(QLatin1Char(' '));
    return ran.exit_code >= 0
               ? QStringLiteral("%1 failed with exit status %2 and gave no reason.")
                     .arg(command)
                     .arg(ran.exit_code)
               : QStringLiteral("%1 ended abnormally and gave no reason.").arg(command);
}

QString cadence_word(Cadence cadence) {
    return QString::fromLatin1(cadence == Cadence::daily ? "daily" : "weekly");
}

QString scheduled_text(Cadence cadence) {
    return QString::fromLatin1(cadence == Cadence::daily ? SCHEDULED_DAILY_TEXT : SCHEDULED_TEXT);
}

// ---- Windows: schtasks -------------------------------------------------------------------------

const QString SCHTASKS = QStringLiteral("schtasks");

QStringList qt_list(const std::vector<std::u16string>& args) {
    QStringList out;
    for (const auto& arg : args) {
        out << QString::fromStdU16String(arg);
    }
    return out;
}

bool schtasks_exists(const Timeouts& t) {
    const auto ran = run(SCHTASKS, qt_list(_schtasks_query()), t.query);
    return ran.finished && ran.exit_code == 0;
}

// schtasks /Create has no switch for it, so the promise to catch up on a missed run is kept by
// the task's StartWhenAvailable setting, set afterwards. Its outcome changes nothing.
void start_when_available(const Timeouts& t) {
    run(QStringLiteral("powershell"), qt_list(_start_when_available()), t.settings);
}

TaskResult schtasks_install(const QString& exe_path, Cadence cadence, const Timeouts& t) {
    const auto ran =
        run(SCHTASKS, qt_list(_schtasks_create(exe_path.toStdU16String(), cadence)), t.create);
    if (!ran.finished) {
        return {false, ran.failure};
    }
    if (ran.exit_code != 0) {
        return {false, refusal(ran)};
    }
    start_when_available(t);
    return {true, scheduled_text(cadence)};
}

Cadence schtasks_cadence(const Timeouts& t) {
    const auto ran = run(SCHTASKS, qt_list(_schtasks_query_xml()), t.query);
    if (!ran.finished || ran.exit_code != 0) {
        return Cadence::off;
    }
    // The bytes as written: the definition may come in UTF-16 whatever the console's code page.
    return _cadence_of_task({ran.out.constData(), static_cast<std::size_t>(ran.out.size())});
}

bool schtasks_remove(const Timeouts& t) {
    return run(SCHTASKS, qt_list(_schtasks_delete()), t.remove).finished;
}

// ---- Linux: a systemd user timer ---------------------------------------------------------------

const QString SYSTEMCTL = QStringLiteral("systemctl");

QString unit_path(const char* unit) {
    return _unit_dir() + QLatin1Char('/') + QLatin1String(unit);
}

Ran systemctl(QStringList args, milliseconds timeout) {
    args.prepend(QStringLiteral("--user"));
    return run(SYSTEMCTL, args, timeout);
}

bool systemd_exists(const Timeouts& t) {
    const auto ran = systemctl({"is-enabled", TIMER_UNIT}, t.query);
    return ran.finished && ran.exit_code == 0;
}

// The timer's own unit file tells a daily check from a weekly one; a timer whose file cannot be
// read was made weekly, as every timer before the daily one.
Cadence systemd_cadence(const Timeouts& t) {
    if (!systemd_exists(t)) {
        return Cadence::off;
    }
    QFile timer(unit_path(TIMER_UNIT));
    if (timer.open(QIODevice::ReadOnly) &&
        timer.readAll().contains("\nOnCalendar=*-*-* 09:00:00\n")) {
        return Cadence::daily;
    }
    return Cadence::weekly;
}

// Writes a unit whole (a crash leaves the old one or the new one, never half of either).
QString write_unit(const char* unit, const QString& text) {
    QSaveFile file(unit_path(unit));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        return QStringLiteral("Could not write %1: %2").arg(file.fileName(), file.errorString());
    }
    return {};
}

TaskResult systemd_install(const QString& exe_path, Cadence cadence, const Timeouts& t) {
    const QString service = _service_text(exe_path, cadence);
    if (service.isEmpty()) {
        return {false,
                QStringLiteral("systemd cannot start a program at this path: %1").arg(exe_path)};
    }
    const bool existed =
        QFileInfo::exists(unit_path(SERVICE_UNIT)) || QFileInfo::exists(unit_path(TIMER_UNIT));
    if (!QDir().mkpath(_unit_dir())) {
        return {false, QStringLiteral("Could not create the folder %1.").arg(_unit_dir())};
    }
    for (const auto& [unit, text] :
         {std::pair{SERVICE_UNIT, service}, std::pair{TIMER_UNIT, _timer_text(cadence)}}) {
        if (const auto problem = write_unit(unit, text); !problem.isEmpty()) {
            return {false, problem};
        }
    }
    // One budget for the whole creation; the reload makes the manager read units it has cached.
    const auto deadline = Clock::now() + t.create;
    QStringList step{QStringLiteral("daemon-reload")};
    Ran ran = systemctl(step, left(deadline));
    if (ran.finished && ran.exit_code == 0) {
        step = QStringList{QStringLiteral("enable"), QStringLiteral("--now"),
                           QString::fromLatin1(TIMER_UNIT)};
        ran = systemctl(step, left(deadline));
    }
    if (ran.finished && ran.exit_code == 0) {
        return {true, scheduled_text(cadence)};
    }
    if (!existed) {
        // Nothing half-made stays behind.
        QFile::remove(unit_path(SERVICE_UNIT));
        QFile::remove(unit_path(TIMER_UNIT));
    }
    if (ran.timed_out) {
        return {false, kit::platform::late_text(
                           SYSTEMCTL, t.create)};  // the budget, not what the last step had left
    }
    return {false, ran.finished ? systemd_refusal(ran, step) : ran.failure};
}

bool systemd_remove(const Timeouts& t) {
    const auto deadline = Clock::now() + t.remove;
    const bool ran = systemctl({"disable", "--now", TIMER_UNIT}, left(deadline)).finished;
    // Removed even when systemctl could not be run, so the timer cannot come back at the next
    // login.
    QFile::remove(unit_path(TIMER_UNIT));
    QFile::remove(unit_path(SERVICE_UNIT));
    if (ran) {
        systemctl({"daemon-reload"}, left(deadline));
    }
    return ran;
}

// The executable of a systemd command line, in double quotes. systemd expands specifiers in it
// (so % is doubled) but no variables (so $ stays), and refuses to start a program whose path
// holds a quote, an apostrophe, a backslash or a control character.
std::optional<QString> systemd_quoted(const QString& path) {
    QString out = QStringLiteral("\"");
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == QLatin1Char('"') ||
            c == QLatin1Char('\'') || c == QLatin1Char('\\')) {
            return std::nullopt;
        }
        if (c == QLatin1Char('%')) {
            out += c;
        }
        out += c;
    }
    return out + QLatin1Char('"');
}

}  // namespace

// ---- the operations ----------------------------------------------------------------------------

bool task_exists(const Timeouts& timeouts, Route route) {
    return route == Route::schtasks ? schtasks_exists(timeouts) : systemd_exists(timeouts);
}

TaskResult install_task(const QString& exe_path, const Timeouts& timeouts, Route route) {
    return install_schedule(exe_path, Cadence::weekly, timeouts, route);
}

TaskResult install_schedule(const QString& exe_path, Cadence cadence, const Timeouts& timeouts,
                            Route route) {
    if (cadence == Cadence::off) {
        remove_task(timeouts, route);
        return {true, QString::fromLatin1(REMOVED_TEXT)};
    }
    return route == Route::schtasks ? schtasks_install(exe_path, cadence, timeouts)
                                    : systemd_install(exe_path, cadence, timeouts);
}

Cadence task_cadence(const Timeouts& timeouts, Route route) {
    return route == Route::schtasks ? schtasks_cadence(timeouts) : systemd_cadence(timeouts);
}

bool remove_task(const Timeouts& timeouts, Route route) {
    return route == Route::schtasks ? schtasks_remove(timeouts) : systemd_remove(timeouts);
}

QString _own_executable() {
    QString path = QCoreApplication::instance() != nullptr
                       ? QCoreApplication::applicationFilePath()
                       : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    // Qt writes forward slashes; the Task Scheduler is handed the path as Windows writes it.
    return QDir::toNativeSeparators(path);
}

QString _body_text(Route route) {
    const char* what =
        route == Route::schtasks ? "a Windows scheduled task" : "a systemd user timer";
    return QStringLiteral(
               "Tidemark can install %1 that runs a check every\n"
               "Monday morning and shows a notification only if something crossed a line.\n"
               "If the machine was off, it catches up on the next start.\n"
               "\n"
               "No server is involved. Nothing about your assets leaves this computer.")
        .arg(QString::fromLatin1(what));
}

QString _task_command(const QString& exe_path) {
    return QString::fromStdU16String(_task_command(exe_path.toStdU16String()));
}

QString _windows_command_line(const QStringList& args) {
    return kit::platform::windows_command_line(args);
}

QString _unit_dir() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) {
        config = QDir::homePath() + QStringLiteral("/.config");
    }
    return config + QStringLiteral("/systemd/user");
}

QString _service_text(const QString& exe_path, Cadence cadence) {
    const auto quoted = systemd_quoted(exe_path);
    if (!quoted || !QDir::isAbsolutePath(exe_path)) {
        return {};
    }
    return QStringLiteral(
               "[Unit]\n"
               "Description=%1 %3 check\n"
               "\n"
               "[Service]\n"
               "Type=oneshot\n"
               "ExecStart=%2 --check\n")
        .arg(QString::fromLatin1(TASK_NAME), *quoted, cadence_word(cadence));
}

QString _timer_text(Cadence cadence) {
    // Persistent: a run missed while the machine was off is made up at the next start.
    return QStringLiteral(
               "[Unit]\n"
               "Description=%1 %3 check\n"
               "\n"
               "[Timer]\n"
               "OnCalendar=%4\n"
               "Persistent=true\n"
               "Unit=%2\n"
               "\n"
               "[Install]\n"
               "WantedBy=timers.target\n")
        .arg(QString::fromLatin1(TASK_NAME), QString::fromLatin1(SERVICE_UNIT),
             cadence_word(cadence),
             QString::fromLatin1(cadence == Cadence::daily ? "*-*-* 09:00:00"
                                                           : "Mon *-*-* 09:00:00"));
}

// ---- the dialog and the badge ------------------------------------------------------------------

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

void show_state(QLabel* state, bool scheduled) {
    if (scheduled) {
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
    QPalette ground = dialog->palette();
    ground.setColor(QPalette::Window, ui::colour(theme::GROUND));
    dialog->setPalette(ground);
    dialog->setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(24, 20, 24, 20);
    outer->setSizeConstraint(QLayout::SetFixedSize);  // as large as its content, whatever it says
    auto* body = ui::frame(dialog, theme::GROUND);
    outer->addWidget(body);
    auto* column = qobject_cast<QBoxLayout*>(body->layout());

    column->addWidget(ui::heading(body, "Check quietly in the background"), 0, Qt::AlignLeft);
    column->addSpacing(6);
    auto* text = ui::label(body, _body_text(scheduler.route).toStdString(), theme::INK_2);
    text->setObjectName(QStringLiteral("body"));
    column->addWidget(text, 0, Qt::AlignLeft);
    column->addSpacing(12);

    auto* state = ui::label(body, "");
    state->setObjectName(QStringLiteral("state"));
    paint(state, QStringLiteral("Asking the scheduler…"), theme::INK_3);
    column->addWidget(state, 0, Qt::AlignLeft);
    column->addSpacing(8);
    auto* choices = ui::frame(body, theme::GROUND, true);
    choices->setObjectName(QStringLiteral("choices"));
    column->addWidget(choices, 0, Qt::AlignLeft);
    auto* choice_row = qobject_cast<QBoxLayout*>(choices->layout());
    const Choice choice{choice_button(choices, "Every Monday at 09:00", "weekly"),
                        choice_button(choices, "Every day at 09:00", "daily")};
    choice.weekly->setChecked(true);
    choice_row->addWidget(choice.weekly);
    choice_row->addSpacing(16);
    choice_row->addWidget(choice.daily);
    column->addSpacing(8);
    auto* message = ui::label(body, "", theme::INK_2);
    message->setObjectName(QStringLiteral("message"));
    column->addWidget(message, 0, Qt::AlignLeft);
    column->addSpacing(14);

    auto* row = ui::frame(body, theme::GROUND, true);
    column->addWidget(row, 0, Qt::AlignLeft);
    auto* buttons = qobject_cast<QBoxLayout*>(row->layout());

    // Turn on: the scheduler's answer, the state from a fresh question, then the badge's own.
    struct Enabled {
        TaskResult made;
        Cadence scheduled = Cadence::off;
        Cadence badge = Cadence::off;
    };
    auto enable = [&app, scheduler, dialog, row, state, message, choice] {
        const QString exe = _own_executable();
        const Cadence wanted = choice.chosen();
        const int question = next_badge_question(app.head_right);
        in_background<Enabled>(
            app, dialog, row,
            [scheduler, exe, wanted] {
                Enabled e;
                e.made = install_schedule(exe, wanted, scheduler.timeouts, scheduler.route);
                e.scheduled = task_cadence(scheduler.timeouts, scheduler.route);
                e.badge = task_cadence(scheduler.timeouts, scheduler.route);
                return e;
            },
            [&app, question, state, message](const Enabled& e) {
                paint(message, shown(e.made.message), e.made.ok ? theme::GOOD : theme::BAD);
                show_state(state, e.scheduled != Cadence::off);
                show_badge(app, question, e.badge);
            });
    };
    // Turn off: the removal's answer is not looked at; the badge asks the scheduler.
    auto disable = [&app, scheduler, dialog, row, state, message] {
        const int question = next_badge_question(app.head_right);
        in_background<Cadence>(
            app, dialog, row,
            [scheduler] {
                remove_task(scheduler.timeouts, scheduler.route);
                return task_cadence(scheduler.timeouts, scheduler.route);
            },
            [&app, question, state, message](const Cadence& badge) {
                paint(message, QString::fromLatin1(REMOVED_TEXT), theme::INK_2);
                show_state(state, false);
                show_badge(app, question, badge);
            });
    };
    auto try_alert = [dialog, row, message, alert = scheduler.alert] {
        dialog->busy = true;
        row->setEnabled(false);
        try {
            if (alert) {
                alert("Tidemark", "This is what an alert looks like.");
            } else {
                kit::notify::alert("Tidemark", "This is what an alert looks like.");
            }
        } catch (const std::exception& e) {
            paint(message,
                  shown(QStringLiteral("The notification could not be shown: %1")
                            .arg(QString::fromUtf8(e.what()))),
                  theme::BAD);
        }
        row->setEnabled(true);
        dialog->busy = false;
    };

    auto* on = ui::button(row, "Turn on", enable, true);
    auto* off = ui::button(row, "Turn off", disable);
    auto* test = ui::button(row, "Test a notification", try_alert);
    auto* close = ui::button(row, "Close", [dialog] { dialog->close(); });
    on->setObjectName(QStringLiteral("turn_on"));
    off->setObjectName(QStringLiteral("turn_off"));
    test->setObjectName(QStringLiteral("test"));
    close->setObjectName(QStringLiteral("close"));
    buttons->addWidget(on);
    buttons->addSpacing(8);
    buttons->addWidget(off);
    buttons->addSpacing(8);
    buttons->addWidget(test);
    buttons->addSpacing(8);
    buttons->addWidget(close);
    buttons->addSpacing(8);

    dialog->show();
    in_background<Cadence>(
        app, dialog, row, [scheduler] { return task_cadence(scheduler.timeouts, scheduler.route); },
        [state, message, choice, short_lived](const Cadence& on) {
            show_state(state, on != Cadence::off);
            choice.follow(on);
            advise(message, on, short_lived);
        });
    return dialog;
}

}  // namespace tidemark
