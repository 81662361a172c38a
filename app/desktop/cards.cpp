#include "app/desktop/cards.h"

#include <QBoxLayout>
#include <QFontMetrics>
#include <QPointer>
#include <QTimer>
#include <array>

#include "app/core/alerting.h"
#include "app/listing/listing.h"
#include "kit/theme/theme.h"
#include "kit/ui/ui.h"

namespace tidemark {

namespace ui = kit::ui;
namespace theme = kit::theme;

namespace {

inline constexpr int DETAIL_CHARS = 40;
inline constexpr std::chrono::milliseconds HIGHLIGHT{1600};

// A card under construction: its panel, the column its parts are stacked in, and what it shows.
struct Card {
    ui::Panel* panel;
    QBoxLayout* column;
    const CardInput& input;
    const CardActions& actions;
    const Reading& reading() const { return input.reading; }
};

bool flag(const Json* record, std::string_view key) {
    if (record == nullptr) {
        return false;
    }
    const Json& v = field(*record, key);
    return v.is_boolean() && v.get<bool>();
}

bool never_checked(const Reading& r) {
    return r.record == nullptr || !r.record->is_object() || r.record->empty();
}

// A plain button of the top line, as quiet as the text around it. Not a Tab stop: Tab goes from
// the top bar to the list, not through every card.
ui::FlatButton* card_button(QWidget* parent, const char* text, const char* name,
                            const std::string& host,
                            const std::function<void(const std::string&)>& action) {
    auto* b = new ui::FlatButton(
        parent, QString::fromUtf8(text),
        ui::FlatButton::Look{ui::colour(theme::CARD), ui::colour(theme::INK_3),
                             ui::colour(theme::LINE), ui::colour(theme::INK_3),
                             ui::colour(theme::INK_3), ui::font(theme::FONT_SUB), 8, 3});
    b->setObjectName(name);
    b->setFocusPolicy(Qt::NoFocus);
    QObject::connect(b, &QAbstractButton::clicked, b, [action, host] {
        if (action) {
            action(host);
        }
    });
    return b;
}

// ---- the parts of a card, top to bottom --------------------------------------------------------

// The dot in the verdict's colour, the host, the INTERNAL tag; at the right the age of the check
// and Remove. Remove is not a Tab stop: Tab goes from the top bar to the list, not through every
// card.
void top_line(Card& c) {
    const Reading& r = c.reading();
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    QLabel* dot =
        ui::label(c.panel, "\u25CF", theme::colour(r.verdict), theme::Font{theme::SANS, 10, false});
    dot->setObjectName("dot");
    top->addWidget(dot);
    top->addSpacing(8);
    ui::CutLabel* name =
        ui::cut_label(c.panel, r.host, theme::INK, theme::Font{theme::SANS, 11, true});
    name->setObjectName("host");
    top->addWidget(name, 0);
    if (flag(r.record, "internal")) {
        top->addSpacing(8);
        QLabel* tag = ui::label(c.panel, "INTERNAL", theme::CYAN, theme::MONO_S);
        tag->setObjectName("internal");
        top->addWidget(tag);
        top->addSpacing(8);
    }
    top->addStretch(1);
    if (const auto checked = checked_line(r, c.input.today)) {
        QLabel* age = ui::label(c.panel, checked->text, checked->colour, theme::MONO_S);
        age->setObjectName("checked");
        top->addSpacing(12);
        top->addWidget(age);
        top->addSpacing(12);
    }
    static const Json no_record;
    const Json& notified = field(r.record != nullptr ? *r.record : no_record, "notified");
    if (c.actions.acknowledge &&
        (can_acknowledge(notified, "ssl") || can_acknowledge(notified, "domain"))) {
        top->addWidget(
            card_button(c.panel, "Acknowledge", "acknowledge", r.host, c.actions.acknowledge));
        top->addSpacing(4);
    }
    if (c.actions.thresholds) {
        top->addWidget(
            card_button(c.panel, "Thresholds", "thresholds", r.host, c.actions.thresholds));
        top->addSpacing(4);
    }
    // An internal host has no registration to date.
    if (c.actions.registration_date && !flag(r.record, "internal")) {
        top->addWidget(card_button(c.panel, "Set expiry date\u2026", "registration_date", r.host,
                                   c.actions.registration_date));
        top->addSpacing(4);
    }
    top->addWidget(card_button(c.panel, "Remove", "remove", r.host, c.actions.remove));
    c.column->addLayout(top);
}

void clock_cells(Card& c) {
    c.column->addSpacing(8);
    auto* clocks = new QHBoxLayout;
    clocks->setSpacing(0);
    // Top-aligned: the certificate cell grows with its trust, depth and note lines, and the
    // registration's caption stays level with the certificate's.
    clocks->addWidget(certificate_cell(c.panel, c.reading().ssl), 0, Qt::AlignTop);
    clocks->addSpacing(44);
    clocks->addWidget(registration_cell(c.panel, c.reading().domain), 0, Qt::AlignTop);
    clocks->addSpacing(44);
    clocks->addStretch(1);
    c.column->addLayout(clocks);
}

void not_checked_note(Card& c) {
    if (!never_checked(c.reading())) {
        return;
    }
    c.column->addSpacing(6);
    QLabel* note = ui::label(c.panel, "Not checked yet.", theme::INK_3, theme::FONT_SUB);
    note->setObjectName("note");
    c.column->addWidget(note);
}

using Part = void (*)(Card&);
inline constexpr std::array<Part, 3> PARTS{top_line, clock_cells, not_checked_note};

// ---- the lines of a clock cell -----------------------------------------------------------------

struct Cell {
    QWidget* widget;
    QBoxLayout* stack;
};

ui::CutLabel* line(Cell& cell, const char* name, std::string_view text, std::string_view colour,
                   const theme::Font& font) {
    ui::CutLabel* l = ui::cut_label(cell.widget, text, colour, font);
    l->setObjectName(name);
    cell.stack->addWidget(l);
    return l;
}

Cell begin_cell(QWidget* parent, std::string_view label) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(ui::text(label));
    widget->setFixedWidth(cell_width());
    auto* stack = new QVBoxLayout(widget);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    Cell cell{widget, stack};
    line(cell, "caption", ui::text(label).toUpper().toStdString(), theme::INK_3, theme::MONO_S);
    return cell;
}

void value_line(Cell& cell, const ClockReading& clock) {
    const Line value = clock_line(clock);
    line(cell, "value", value.text, value.colour, theme::MONO);
}

// Under the value line of a clock that cannot be reached: since when, why, and what was last seen.
void failure(Cell& cell, const ClockReading& clock) {
    for (const Line& l : failure_lines(clock)) {
        line(cell, "failure", l.text, l.colour, theme::MONO_S)->set_max_chars(DETAIL_CHARS);
    }
}

// A card says nothing of trust that holds, unless the last check could not judge it: then the
// last verdict shows with that beside it.
std::optional<Line> card_trust(const CertificateReading& ssl) {
    auto t = trust_line(ssl);
    if (!ssl.unjudged) {
        return t;
    }
    const std::string note = judging_text(ssl);
    if (t) {
        t->text += " \u00B7 " + note;
        return t;
    }
    return Line{ssl.trusted ? "trusted \u00B7 " + note : note, theme::INK_3};
}

void trust(Cell& cell, const CertificateReading& ssl) {
    if (const auto t = card_trust(ssl)) {
        line(cell, "trust", t->text, t->colour, theme::MONO_S);
    }
}

void detail_line(Cell& cell, const std::string& text) {
    if (!text.empty()) {
        line(cell, "detail", text, theme::INK_3, theme::MONO_S)->set_max_chars(DETAIL_CHARS);
    }
}

// The date the user entered, or its disagreement with the registry's.
void entered(Cell& cell, const RegistrationReading& domain) {
    if (const auto e = entered_line(domain)) {
        line(cell, "entered", e->text, e->colour, theme::MONO_S)->set_max_chars(DETAIL_CHARS);
    }
}

void acknowledged(Cell& cell, const ClockReading& clock) {
    if (clock.acknowledged) {
        line(cell, "acknowledged", "acknowledged", theme::INK_3, theme::MONO_S);
    }
}

}  // namespace

std::string card_shape(const Reading& r) {
    std::string shape;
    shape += card_trust(r.ssl) ? 't' : '-';
    shape += detail_of(r.ssl).empty() ? '-' : 'i';
    shape += std::to_string(depth_lines(r.ssl).size());
    shape += detail_of(r.domain).empty() ? '-' : 'r';
    shape += entered_line(r.domain) ? 'e' : '-';
    shape += never_checked(r) ? 'n' : '-';
    shape += flag(r.record, "internal") ? 'I' : '-';
    shape += r.checked_at ? 'c' : '-';
    shape += r.ssl.acknowledged ? 'a' : '-';
    shape += r.domain.acknowledged ? 'A' : '-';
    shape += std::to_string(failure_lines(r.ssl).size());
    shape += std::to_string(failure_lines(r.domain).size());
    return shape;
}

int cell_width() {
    // The fonts are fixed for the life of the program.
    static const int width = [] {
        const QFontMetrics value(ui::font(theme::MONO));
        const QFontMetrics small(ui::font(theme::MONO_S));
        const QString cut = QString(DETAIL_CHARS - 1, QLatin1Char('M')) + QStringLiteral("\u2026");
        return std::max({value.horizontalAdvance(QStringLiteral("0000-00-00   0000000 days")),
                         small.horizontalAdvance(QString(DETAIL_CHARS, QLatin1Char('M'))),
                         small.horizontalAdvance(cut)}) +
               2;
    }();
    return width;
}

QWidget* certificate_cell(QWidget* parent, const CertificateReading& ssl) {
    Cell cell = begin_cell(parent, "Certificate");
    value_line(cell, ssl);
    failure(cell, ssl);
    trust(cell, ssl);
    detail_line(cell, detail_of(ssl));
    for (const Line& more : depth_lines(ssl)) {
        line(cell, "depth", more.text, more.colour, theme::MONO_S)->set_max_chars(DETAIL_CHARS);
    }
    acknowledged(cell, ssl);
    return cell.widget;
}

QWidget* registration_cell(QWidget* parent, const RegistrationReading& domain) {
    Cell cell = begin_cell(parent, "Registration");
    value_line(cell, domain);
    entered(cell, domain);
    failure(cell, domain);
    detail_line(cell, detail_of(domain));
    acknowledged(cell, domain);
    return cell.widget;
}

QWidget* make_card(QWidget* parent, const CardInput& input, const CardActions& actions) {
    ui::Panel* panel = ui::frame(parent, theme::CARD, false, QMargins(17, 13, 17, 13), theme::LINE);
    panel->setObjectName(ui::text(input.reading.host));
    Card card{panel, static_cast<QBoxLayout*>(panel->layout()), input, actions};
    for (const Part part : PARTS) {
        part(card);
    }
    return panel;
}

QWidget* same_card(QWidget* parent, const std::string& host, const std::string& same_as,
                   const CardActions& actions) {
    ui::Panel* panel = ui::frame(parent, theme::CARD, false, QMargins(17, 9, 17, 9), theme::LINE);
    panel->setObjectName(ui::text(host));
    auto* top = new QHBoxLayout;
    top->setSpacing(0);
    // Where a host's card has its verdict's dot: the same width, no colour to read as a level.
    QLabel* dot = ui::label(panel, "\u25CB", theme::INK_3, theme::Font{theme::SANS, 10, false});
    dot->setObjectName("dot");
    top->addWidget(dot);
    top->addSpacing(8);
    ui::CutLabel* name =
        ui::cut_label(panel, host, theme::INK_3, theme::Font{theme::SANS, 11, false});
    name->setObjectName("host");
    top->addWidget(name, 0);
    top->addSpacing(12);
    ui::CutLabel* same = ui::cut_label(panel, "same as " + same_as, theme::INK_3, theme::MONO_S);
    same->setObjectName("same_as");
    top->addWidget(same, 0);
    top->addStretch(1);
    top->addSpacing(12);
    top->addWidget(card_button(panel, "Remove", "remove", host, actions.remove));
    static_cast<QBoxLayout*>(panel->layout())->addLayout(top);
    return panel;
}

void highlight(QWidget* card) {
    auto* panel = dynamic_cast<ui::Panel*>(card);
    if (panel == nullptr) {
        return;
    }
    panel->set_border(ui::colour(theme::CYAN));
    QTimer::singleShot(HIGHLIGHT, panel, [p = QPointer<ui::Panel>(panel)] {
        if (p) {
            p->set_border(ui::colour(theme::LINE));
        }
    });
}

}  // namespace tidemark
