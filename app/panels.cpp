#include "app/panels.h"

#include <QBoxLayout>
#include <QLabel>

#include "kit/theme.h"
#include "kit/ui.h"

namespace tidemark {

namespace ui = kit::ui;
namespace theme = kit::theme;

namespace {

QDialog* themed_dialog(QWidget* parent, const QString& title, const char* name) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    QPalette ground = dialog->palette();
    ground.setColor(QPalette::Window, ui::colour(theme::GROUND));
    dialog->setPalette(ground);
    dialog->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(0);
    return dialog;
}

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

// One alert: the dot and the host, at the right whether it was shown and its severity; under
// them the message.
QWidget* alert_row(QWidget* parent, const PassAlert& a) {
    const std::string_view ink = theme::severity(a.alert.severity);
    ui::Panel* card = ui::frame(parent, theme::CARD, false, QMargins(14, 9, 14, 9), theme::LINE);
    card->setObjectName("alert");
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    top->addWidget(ui::label(card, "\u25CF", ink, theme::Font{theme::SANS, 9, false}));
    top->addSpacing(8);
    ui::CutLabel* host = ui::cut_label(card, a.alert.host, theme::INK, theme::FONT_B);
    host->setObjectName("host");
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
    static_cast<QBoxLayout*>(card->layout())->addLayout(top);
    QLabel* message = ui::label(card, a.alert.message, theme::INK_2, theme::FONT_SUB);
    message->setObjectName("message");
    message->setWordWrap(true);
    message->setContentsMargins(18, 3, 0, 0);
    static_cast<QBoxLayout*>(card->layout())->addWidget(message);
    return card;
}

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

QDialog* last_check_panel(QWidget* parent, const std::optional<LastPass>& last) {
    QDialog* dialog = themed_dialog(parent, QStringLiteral("Last check"), "last_check");
    auto* column = static_cast<QBoxLayout*>(dialog->layout());
    column->addWidget(ui::heading(dialog, "Last check", 13));
    column->addSpacing(4);
    QLabel* summary = ui::label(dialog, summary_of(last), theme::INK_2);
    summary->setObjectName("summary");
    column->addWidget(summary);
    if (last && !last->alerts.empty()) {
        column->addSpacing(12);
        auto* list = new ui::Scroller(dialog);
        list->pack(column, 1);
        auto* stack = static_cast<QBoxLayout*>(list->inner->layout());
        stack->setSpacing(6);
        for (const PassAlert& a : last->alerts) {
            stack->addWidget(alert_row(list->inner, a));
        }
    }
    add_close(dialog);
    dialog->resize(680, last && !last->alerts.empty() ? 460 : 160);
    dialog->show();
    return dialog;
}

QDialog* card_dialog(QWidget* parent, const std::string& host,
                     const std::function<QWidget*(QWidget* parent)>& make) {
    QDialog* dialog = themed_dialog(parent, ui::text(host), "card");
    auto* column = static_cast<QBoxLayout*>(dialog->layout());
    column->addWidget(make(dialog));
    add_close(dialog);
    dialog->resize(760, dialog->sizeHint().height());
    dialog->show();
    return dialog;
}

}  // namespace tidemark
