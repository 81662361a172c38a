// The colours and fonts of the theme as Qt's, and the themed widgets with their factories.

#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <string>

#include "kit/theme/qt/theme_qt.h"
#include "kit/ui/ui.h"
#include "kit/ui/ui_parts.h"

namespace kit::ui {

namespace {

// Turns theme colours and fonts into Qt values and builds the window layer's widgets from them.
// The factories create each widget under the given parent, so Qt's parent ownership frees it.
// Containers come from frame(), which installs a box layout that box() later finds again, and
// composites such as finding_row() nest these frames and add labels to them. Ink travels through
// the palette: set_ink() writes it, CutLabel paints with it and ink_of() reads it back. FlatButton
// instead paints from its own Look and its hover, press, check and enabled state.
class MonoText : public QPlainTextEdit {
    Q_OBJECT

  public:
    MonoText(QWidget* parent, int lines) : QPlainTextEdit(parent), lines_(lines) {}
    void pad(int x, int y) {
        // The document's own margin is cleared so that the viewport margins alone set the inset.
        // The vertical part is kept because sizeHint() has to add it back.
        document()->setDocumentMargin(0);
        setViewportMargins(x, y, x, y);
        pad_y_ = y;
    }
    // Asks for `lines` lines; the box may give it more, and it fills what it is given.
    QSize sizeHint() const override {
        // The width stays Qt's own. The height follows the current font: 10 lines of 15 pixels
        // with a padding of 8 ask for 10 * 15 + 2 * 8 = 166.
        return {QPlainTextEdit::sizeHint().width(),
                QFontMetrics(font()).lineSpacing() * lines_ + 2 * pad_y_};
    }

  private:
    int lines_;
    int pad_y_ = 0;
};

// The first `n` characters of `s`, counted in code points so a character beyond the BMP is
// never split into half a surrogate pair.
QString clip(std::string_view s, qsizetype n) {
    // Counting happens on the UTF-16 form, where `units` is the cut position and `seen` the
    // characters passed. For "a", an emoji and "b" with n = 2, units goes 0, 1, 3, and left(3)
    // keeps the whole emoji. An n of zero or less gives an empty string.
    const QString t = text(s);
    qsizetype units = 0;
    for (qsizetype seen = 0; units < t.size() && seen < n; ++seen) {
        units += t.at(units).isHighSurrogate() && units + 1 < t.size() ? 2 : 1;
    }
    return t.left(units);
}

}  // namespace

// ---- colours and fonts -------------------------------------------------------------------------

QColor colour(std::string_view hex) {
    return theme::qcolor(hex);
}

QFont font(const theme::Font& f) {
    return theme::qfont(f);
}

QString text(std::string_view utf8) {
    // The size is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

void set_ink(QWidget* w, const QColor& ink) {
    QPalette p = w->palette();
    // Both roles are set because labels draw with WindowText while text editors draw with Text.
    p.setColor(QPalette::WindowText, ink);
    p.setColor(QPalette::Text, ink);
    w->setPalette(p);
}

// Null when the widget has no layout or one that is not a box layout, so callers either check the
// result or require such a parent.
QBoxLayout* box(QWidget* w) {
    return qobject_cast<QBoxLayout*>(w->layout());
}

// ---- widget factories --------------------------------------------------------------------------

FlatButton::FlatButton(QWidget* parent, const QString& label, Look look)
    : QAbstractButton(parent), look_(std::move(look)) {
    setText(label);
    setFont(look_.font);
    setCursor(Qt::PointingHandCursor);
    // Reachable with the Tab key, but a mouse click does not move the focus here.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FlatButton::set_look(Look look) {
    look_ = std::move(look);
    setFont(look_.font);
    // A new font or padding changes sizeHint(), so the layout has to ask again; update() alone
    // would only repaint at the old size.
    updateGeometry();
    update();
}

QSize FlatButton::sizeHint() const {
    const QFontMetrics fm(look_.font);
    // A label 40 wide and 15 high with paddings 16 and 7 gives 72 by 29.
    return {fm.horizontalAdvance(text()) + 2 * look_.pad_x, fm.height() + 2 * look_.pad_y};
}

QColor FlatButton::face_now() const {
    // A disabled button keeps the plain face even while hovered or checked.
    return isEnabled() && (isDown() || hovered_ || isChecked()) ? look_.active_face : look_.face;
}

QColor FlatButton::ink_now() const {
    if (!isEnabled()) {
        return look_.disabled_ink;
    }
    return isDown() || hovered_ || isChecked() ? look_.active_ink : look_.ink;
}

void FlatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), face_now());
    p.setFont(look_.font);
    p.setPen(ink_now());
    p.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
        p.setPen(QPen(ink_now(), 1, Qt::DotLine));
        // drawRect() with a one-pixel pen covers one pixel more than the rectangle's width and
        // height. Taking 3 off the right and bottom therefore leaves the same 2-pixel gap as on
        // the left and top.
        p.drawRect(rect().adjusted(2, 2, -3, -3));
    }
}

void FlatButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void FlatButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

Panel::Panel(QWidget* parent, QColor background, std::optional<QColor> border)
    : QFrame(parent), background_(background), border_(border) {}

void Panel::set_border(std::optional<QColor> border) {
    // The border is drawn inside the panel's own rectangle, so a change needs a repaint but no new
    // layout.
    border_ = border;
    update();
}

void Panel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    if (border_) {
        p.setPen(*border_);
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

Panel* frame(QWidget* parent, std::string_view background, bool horizontal, QMargins margins,
             std::optional<std::string_view> border) {
    auto* f = new Panel(parent, colour(background),
                        border ? std::optional<QColor>(colour(*border)) : std::nullopt);
    QPalette pal = f->palette();
    pal.setColor(QPalette::Window, colour(background));
    f->setPalette(pal);
    // Constructing the layout with `f` installs it there, which is what lets box(f) find it. The
    // casts give both branches one common type.
    auto* layout = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(f))
                              : static_cast<QBoxLayout*>(new QVBoxLayout(f));
    layout->setContentsMargins(margins);
    // No automatic gaps: distances between children come from margins and explicit addSpacing()
    // calls.
    layout->setSpacing(0);
    return f;
}

CutLabel::CutLabel(QWidget* parent) : QLabel(parent) {
    // Keeps QLabel's size hints in step with paintEvent(), which draws the characters as they are.
    setTextFormat(Qt::PlainText);
}

QSize CutLabel::minimumSizeHint() const {
    // Lets a layout squeeze the label down to a lone ellipsis, where QLabel would insist on room
    // for its text.
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")),
            QLabel::minimumSizeHint().height()};
}

void CutLabel::set_max_chars(int n) {
    max_chars_ = n;
    update();
}

QString CutLabel::shown() const {
    QString t = text();
    if (max_chars_ > 0) {
        // The limit includes the ellipsis: with 5, "abcdefgh" becomes "abcd" plus the ellipsis,
        // while "abcde" stays whole. A limit of zero or less is no limit.
        const QString first = clip(t.toStdString(), max_chars_);
        if (first.size() < t.size()) {
            t = clip(t.toStdString(), max_chars_ - 1) + QStringLiteral("\u2026");
        }
    }
    // A single line: a line break in a text from outside draws as a blank.
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Elided last, since a text within the character limit can still be too wide for the label.
    return fontMetrics().elidedText(t, Qt::ElideRight, contentsRect().width());
}

void CutLabel::paintEvent(QPaintEvent*) {
    // A new text or character limit triggers a repaint, so checking here keeps the tooltip current
    // without a hook in the setters.
    refresh_tip();
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), static_cast<int>(alignment()), shown());
}

void CutLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refresh_tip();
}

void CutLabel::refresh_tip() {
    const QString tip = cut() ? text() : QString();
    // This runs on each paint and resize, so an unchanged tooltip is left alone.
    if (toolTip() != tip) {
        setToolTip(tip);
    }
}

CutLabel* cut_label(QWidget* parent, std::string_view message, std::optional<std::string_view> ink,
                    std::optional<theme::Font> f) {
    auto* l = new CutLabel(parent);
    l->setText(text(message));
    l->setFont(font(f.value_or(theme::FONT)));
    set_ink(l, colour(ink.value_or(theme::INK_2)));
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

void fill(QWidget* w, std::string_view background) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, colour(background));
    w->setPalette(p);
    // Without this a plain child widget would not paint its Window colour.
    w->setAutoFillBackground(true);
}

QColor ink_of(const QWidget* w) {
    if (w == nullptr) {
        return {};
    }
    // A FlatButton's ink depends on its state and not on its palette, so the button is asked
    // directly. A null widget has already given an invalid colour.
    if (const auto* b = dynamic_cast<const FlatButton*>(w)) {
        return b->ink_now();
    }
    return w->palette().color(QPalette::WindowText);
}

QLabel* heading(QWidget* parent, std::string_view message, int size) {
    return label(parent, message, theme::INK, theme::Font{theme::SANS, size, true});
}

QLabel* label(QWidget* parent, std::string_view message, std::optional<std::string_view> ink,
              std::optional<theme::Font> f) {
    auto* l = new QLabel(parent);
    // Plain text: host names and messages come from outside and must never be read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setText(text(message));
    l->setFont(font(f.value_or(theme::FONT)));
    set_ink(l, colour(ink.value_or(theme::INK_2)));
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

QLineEdit* entry(QWidget* parent, int width, std::optional<char32_t> show) {
    auto* e = new QLineEdit(parent);
    e->setFont(font(theme::MONO));
    std::string css = "QLineEdit { background: " + std::string(theme::CARD_2) +
                      "; color: " + std::string(theme::INK) + "; border: 1px solid " +
                      std::string(theme::LINE) +
                      "; padding: 0 1px; }"
                      " QLineEdit:focus { border: 1px solid palette(highlight); }";
    if (show) {
        // The style sheet wants the code point as a decimal number: an asterisk is written as 42.
        css += " QLineEdit { lineedit-password-character: " + std::to_string(*show) + "; }";
        e->setEchoMode(QLineEdit::Password);
    }
    e->setStyleSheet(text(css));
    const QFontMetrics fm(e->font());
    // `width` counts characters as wide as the digit zero; the rest is the border and the
    // padding on both sides.
    e->setFixedWidth(fm.horizontalAdvance(QLatin1Char('0')) * width + 2 + 2 + 4);
    return e;
}

FlatButton* button(QWidget* parent, std::string_view label_text, std::function<void()> command,
                   bool primary, bool danger) {
    const QColor white(0xFF, 0xFF, 0xFF);
    FlatButton::Look look{colour(theme::CARD),
                          colour(theme::INK),
                          colour(theme::LINE),
                          white,
                          colour(theme::INK_3),
                          font(theme::FONT_B),
                          16,
                          7};
    // Danger takes precedence over primary for the face and ink; with both set, primary only
    // selects the active face.
    if (danger) {
        look.face = QColor(0x7A, 0x20, 0x20);
        look.ink = white;
        look.active_face = primary ? colour(theme::CYAN) : colour(theme::LINE);
    } else if (primary) {
        look.face = colour(theme::BLUE);
        look.ink = white;
        look.active_face = colour(theme::CYAN);
    }
    auto* b = new FlatButton(parent, text(label_text), look);
    QObject::connect(b, &QAbstractButton::clicked, b, [command = std::move(command)] {
        // Calling an empty std::function throws, so a button made without a command simply does
        // nothing.
        if (command) {
            command();
        }
    });
    return b;
}

Panel* card(QWidget* parent) {
    return frame(parent, theme::CARD, false, {}, theme::LINE);
}

QLineEdit* field(QWidget* parent, std::string_view caption, std::string_view value, int width,
                 std::optional<char32_t> show) {
    // The parent must already have a box layout, as one from frame() does, because the result is
    // used directly.
    QBoxLayout* stack = box(parent);
    stack->addSpacing(8);
    stack->addWidget(label(parent, caption, theme::INK_2, theme::FONT_SUB));
    stack->addSpacing(2);
    QLineEdit* e = entry(parent, width, show);
    e->setText(text(value));
    // Placed across: the entry fills the parent's width; 4 pixels of inner padding above and below.
    e->setMinimumWidth(e->width());
    // entry() fixed the width; lifting the maximum lets the field grow while the minimum still
    // guarantees the requested characters.
    e->setMaximumWidth(QWIDGETSIZE_MAX);
    e->setFixedHeight(e->sizeHint().height() + 8);
    stack->addWidget(e);
    return e;
}

std::pair<QFrame*, QPlainTextEdit*> mono_box(QWidget* parent, int height, std::string_view wrap) {
    // The one-pixel margin keeps the editor off the border line that the panel draws along its
    // inner edge.
    Panel* f = frame(parent, theme::CARD_2, true, QMargins(1, 1, 1, 1), theme::LINE);
    auto* t = new MonoText(f, height);
    t->setFrameShape(QFrame::NoFrame);
    t->setFont(font(theme::MONO));
    QPalette pal = t->palette();
    pal.setColor(QPalette::Base, colour(theme::CARD_2));
    pal.setColor(QPalette::Text, colour(theme::INK_2));
    t->setPalette(pal);
    t->setCursorWidth(1);
    t->setLineWrapMode(wrap == "none" ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    // Any value other than "none" or "char" wraps at words. With "none" this mode has no effect,
    // since line wrapping is off.
    t->setWordWrapMode(wrap == "char" ? QTextOption::WrapAnywhere : QTextOption::WordWrap);
    t->pad(10, 8);
    t->verticalScrollBar()->setStyleSheet(
        text("QScrollBar:vertical { background: " + std::string(theme::GROUND) +
             "; width: 14px; border: none; } QScrollBar::handle:vertical { background: " +
             std::string(theme::CARD) +
             "; min-height: 24px; } QScrollBar::add-line:vertical,"
             " QScrollBar::sub-line:vertical { height: 0; }"));
    // A permanent bar keeps the text width, and so the wrapping, the same when the content
    // outgrows the box.
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box(f)->addWidget(t, 1);
    return {f, t};
}

Panel* finding_row(QWidget* parent, std::string_view severity, std::string_view title,
                   std::string_view detail, std::optional<std::string_view> fix,
                   std::optional<std::string_view> evidence) {
    const std::string_view ink = theme::severity(severity);
    // The pixel of padding lies outside the card: the parent's ground shows around it, so rows
    // stacked one under another stand apart.
    auto* outer = new Panel(parent, QColor(Qt::transparent), std::nullopt);
    auto* around = new QVBoxLayout(outer);
    around->setContentsMargins(1, 1, 1, 1);
    around->setSpacing(0);
    Panel* card = frame(outer, theme::CARD);
    around->addWidget(card);
    Panel* in = frame(card, theme::CARD, false, QMargins(14, 10, 14, 10));
    box(card)->addWidget(in);

    Panel* top = frame(in, theme::CARD, true);
    box(top)->addWidget(label(top, "\u25CF", ink, theme::Font{theme::SANS, 9, false}));
    box(top)->addSpacing(8);
    box(top)->addWidget(label(top, title, theme::INK, theme::FONT_B));
    // The stretch takes the spare width and pushes the severity word to the right edge.
    box(top)->addStretch(1);
    // label() takes UTF-8, hence the way back from QString. The temporary string lives until the
    // whole statement ends, so the view into it stays valid during the call.
    box(top)->addWidget(label(top, text(severity).toUpper().toStdString(), ink, theme::MONO_S));
    box(in)->addWidget(top);

    auto line = [&](const QString& s, std::string_view c, const theme::Font& f, int above) {
        QLabel* l = label(in, "", c, f);
        l->setText(s);
        l->setWordWrap(true);
        // The maximum includes the 20-pixel left margin set below, leaving at most 760 for the
        // text.
        l->setMaximumWidth(760 + 20);
        l->setContentsMargins(20, 0, 0, 0);
        box(in)->addSpacing(above);
        box(in)->addWidget(l);
    };
    line(text(detail), theme::INK_2, theme::FONT_SUB, 4);
    if (evidence) {
        // Evidence is cut to its first 400 characters, with no ellipsis to mark the cut.
        line(clip(*evidence, 400), theme::CYAN, theme::MONO_S, 3);
    }
    if (fix) {
        line(QStringLiteral("Fix: ") + text(*fix), theme::GOOD, theme::FONT_SUB, 3);
    }
    QBoxLayout* stack = box(parent);
    // Under a parent without a box layout the row is still created and returned, and the caller
    // has to place it.
    if (stack != nullptr) {
        stack->addWidget(outer);
    }
    return outer;
}

}  // namespace kit::ui

#include "moc_ui.cpp"  // NOLINT(bugprone-suspicious-include): moc's output for ui.h
#include "ui_widgets.moc"
