#include "kit/ui.h"

#include "kit/store.h"
#include "kit/theme_qt.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kit::ui {

namespace {

// The shell's top-level window: closing it ends the event loop even when another top-level
// window (a fallback alert raised by a running job) is still open.
class Shell : public QWidget {
  protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        QCoreApplication::quit();
    }
};

// The footer link: opens its address on a left click.
class Link : public QLabel {
  public:
    Link(QWidget* parent, std::function<void()> open) : QLabel(parent), open_(std::move(open)) {}

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            open_();
        }
    }

  private:
    std::function<void()> open_;
};

// The status line: a label that reports a left click.
class StatusLine : public QLabel {
  public:
    StatusLine(QWidget* parent, std::function<void()> clicked)
        : QLabel(parent), clicked_(std::move(clicked)) {}

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            clicked_();
        }
    }

  private:
    std::function<void()> clicked_;
};

void set_ink(QWidget* w, const QColor& ink) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, ink);
    p.setColor(QPalette::Text, ink);
    w->setPalette(p);
}

QBoxLayout* box(QWidget* w) {
    return qobject_cast<QBoxLayout*>(w->layout());
}

// The maker's address without its scheme, as the footer shows it.
QString site_host() {
    const QUrl url(text(theme::SITE));
    return url.host().isEmpty() ? text(theme::SITE) : url.host();
}

// The text area of mono_box, with inner padding around its text.
class MonoText : public QPlainTextEdit {
  public:
    MonoText(QWidget* parent, int lines) : QPlainTextEdit(parent), lines_(lines) {}
    void pad(int x, int y) {
        document()->setDocumentMargin(0);
        setViewportMargins(x, y, x, y);
        pad_y_ = y;
    }
    // Asks for `lines` lines; the box may give it more, and it fills what it is given.
    QSize sizeHint() const override {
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
    const QString t = text(s);
    qsizetype units = 0;
    for (qsizetype seen = 0; units < t.size() && seen < n; ++seen) {
        units += t.at(units).isHighSurrogate() && units + 1 < t.size() ? 2 : 1;
    }
    return t.left(units);
}

// The themed question: Return presses the button that has the focus, as Space does.
class Question : public QDialog {
  public:
    using QDialog::QDialog;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
        if (focused != nullptr &&
            (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            focused->click();
            return;
        }
        QDialog::keyPressEvent(event);
    }
};

}  // namespace

// ---- colours and fonts -------------------------------------------------------------------------

QColor colour(std::string_view hex) {
    return theme::qcolor(hex);
}

QFont font(const theme::Font& f) {
    return theme::qfont(f);
}

QFont sans(int points, bool bold) {
    return font(theme::Font{theme::SANS, points, bold});
}

QString text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// ---- files beside the program ------------------------------------------------------------------

std::filesystem::path resource(std::string_view name) {
    namespace fs = std::filesystem;
    const fs::path exe_dir = QCoreApplication::instance() != nullptr
                                 ? fs::path(QCoreApplication::applicationDirPath().toStdU16String())
                                 : fs::current_path();
    fs::path beside = exe_dir / "resources" / name;
    std::vector<fs::path> candidates{beside,
                                     exe_dir / ".." / "share" / "tidemark" / "resources" / name};
#ifdef TIDEMARK_RESOURCE_DIR
    candidates.push_back(fs::path(TIDEMARK_RESOURCE_DIR) / name);
#endif
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) {
            return c.lexically_normal();
        }
    }
    return beside;
}

std::filesystem::path appdata(std::string_view product) {
    return kit::store(product);
}

// ---- posting back to the window thread ---------------------------------------------------------

Gate::Gate(QObject* context) : state_(std::make_shared<State>()) {
    state_->sentinel = new QObject(context);
    QObject::connect(state_->sentinel, &QObject::destroyed, state_->sentinel, [state = state_] {
        std::lock_guard lock(state->mutex);
        state->sentinel = nullptr;
    });
}

bool Gate::post(std::function<void()> fn) {
    // Held while posting, so the sentinel cannot finish being destroyed in between: its
    // destructor waits for the lock and then discards what was queued for it.
    std::lock_guard lock(state_->mutex);
    if (state_->sentinel == nullptr) {
        return false;
    }
    return QMetaObject::invokeMethod(state_->sentinel, std::move(fn), Qt::QueuedConnection);
}

void Gate::release() {
    QObject* s = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        s = std::exchange(state_->sentinel, nullptr);
    }
    // Later, not now: release() may run inside a call that the sentinel is delivering.
    if (s != nullptr) {
        s->deleteLater();
    }
}

std::shared_ptr<Gate> gate(QObject* context) {
    return std::make_shared<Gate>(context);
}

void _work(QObject* context, std::function<void()> job, Finish finish, QAbstractButton* button,
           const QString& busy_label, const std::shared_ptr<std::atomic<int>>& running) {
    QPointer<QAbstractButton> btn(button);
    QString old_label;
    if (button != nullptr) {
        old_label = button->text();
        button->setEnabled(false);
        button->setText(busy_label);
    }
    auto g = gate(context);
    auto deliver = [finish = std::move(finish), btn, old_label,
                    g](std::optional<std::string> error) mutable {
        if (btn) {
            btn->setEnabled(true);
            btn->setText(old_label);
        }
        g->release();
        finish(std::move(error));
    };
    if (running) {
        ++*running;
    }
    std::thread([job = std::move(job), deliver = std::move(deliver), g, running]() mutable {
        std::optional<std::string> error;
        try {
            job();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "The job failed for an unknown reason.";
        }
        g->post([deliver = std::move(deliver), error = std::move(error)]() mutable {
            deliver(std::move(error));
        });
        if (running) {
            --*running;
        }
    }).detach();
}

// ---- dialogs -----------------------------------------------------------------------------------

namespace {

// The documents folder when it exists (on Linux it is only named by the desktop's settings and may
// never have been made), else the home folder.
QString documents_folder() {
    QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!docs.isEmpty() && QFileInfo(docs).isDir()) {
        return docs;
    }
    return QDir::homePath();
}

}  // namespace

SaveOptions _save_options(std::string_view default_name, std::string_view kind) {
    const QString ext = kind == "PDF" ? QStringLiteral("pdf") : QStringLiteral("txt");
    return SaveOptions{ext,
                       text(default_name),
                       {text(kind) + QStringLiteral(" file (*.") + ext + QStringLiteral(")"),
                        QStringLiteral("All files (*.*)")},
                       documents_folder()};
}

std::string save_dialog(QWidget* parent, std::string_view default_name, std::string_view kind) {
    const SaveOptions o = _save_options(default_name, kind);
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(o.suffix);
    dialog.setNameFilters(o.filters);
    dialog.setDirectory(o.folder);
    dialog.selectFile(o.name);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst().toStdString();
}

std::string open_dialog(QWidget* parent, std::string_view title, const QStringList& filters) {
    QFileDialog dialog(parent, text(title));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(filters);
    dialog.setDirectory(documents_folder());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst().toStdString();
}

void warn(QWidget* parent, std::string_view title, std::string_view body) {
    QMessageBox::warning(parent, text(title), text(body));
}

void inform(QWidget* parent, std::string_view title, std::string_view body) {
    QMessageBox::information(parent, text(title), text(body));
}

std::unique_ptr<QDialog> _choice_dialog(QWidget* parent, std::string_view title,
                                        std::string_view body,
                                        const std::vector<std::string>& choices) {
    auto dialog = std::make_unique<Question>(parent);
    dialog->setWindowTitle(text(title));
    QPalette pal = dialog->palette();
    pal.setColor(QPalette::Window, colour(theme::GROUND));
    dialog->setPalette(pal);
    dialog->setAutoFillBackground(true);

    auto* column = new QVBoxLayout(dialog.get());
    column->setContentsMargins(22, 20, 22, 20);
    column->setSpacing(0);
    QLabel* head = label(dialog.get(), title, theme::AMBER, theme::FONT_H);
    head->setObjectName(QStringLiteral("title"));
    column->addWidget(head);
    column->addSpacing(10);
    QLabel* words = label(dialog.get(), body, theme::INK_2);
    words->setObjectName(QStringLiteral("body"));
    words->setWordWrap(true);
    words->setMinimumWidth(460);
    words->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(words);
    column->addSpacing(18);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    QDialog* d = dialog.get();
    for (std::size_t i = 0; i < choices.size(); ++i) {
        FlatButton* b = button(
            d, choices[i], [d, i] { d->done(static_cast<int>(i) + 1); }, i == 0);
        b->setObjectName(QStringLiteral("choice%1").arg(i));
        row->addWidget(b);
        if (i == 0) {
            b->setFocus();
        }
    }
    column->addLayout(row);
    return dialog;
}

int choose(QWidget* parent, std::string_view title, std::string_view body,
           const std::vector<std::string>& choices, int escape) {
    const int result = _choice_dialog(parent, title, body, choices)->exec();
    // Escape and the window's close button reject the dialog.
    return result == QDialog::Rejected ? escape : result - 1;
}

Dialogs real_dialogs(QWidget* parent) {
    QPointer<QWidget> p(parent);
    return Dialogs{
        [p](std::string_view name, std::string_view kind) { return save_dialog(p, name, kind); },
        [p](std::string_view title, const QStringList& filters) {
            return open_dialog(p, title, filters);
        },
        [p](std::string_view title, std::string_view body) { warn(p, title, body); },
        [p](std::string_view title, std::string_view body) { inform(p, title, body); },
        [p](std::string_view title, std::string_view body, const std::vector<std::string>& c,
            int escape) { return choose(p, title, body, c, escape); }};
}

// ---- the shell ---------------------------------------------------------------------------------

App::App(std::string_view title, std::string_view tagline, int width, int height,
         std::string_view icon)
    : owner_(std::make_unique<Shell>()) {
    root = owner_.get();
    const QString name = QStringLiteral("Norvane ") + text(title);
    root->setWindowTitle(name);
    QPalette pal = root->palette();
    pal.setColor(QPalette::Window, colour(theme::GROUND));
    pal.setColor(QPalette::Base, colour(theme::GROUND));
    pal.setColor(QPalette::WindowText, colour(theme::INK_2));
    pal.setColor(QPalette::Button, colour(theme::CARD));
    pal.setColor(QPalette::ButtonText, colour(theme::INK));
    root->setPalette(pal);
    root->setAutoFillBackground(true);
    root->resize(width, height);
    root->setMinimumSize(880, 600);

    // A missing or unreadable icon leaves the toolkit's default one.
    const QIcon ico(QString::fromStdU16String(resource(icon).u16string()));
    if (!ico.availableSizes().isEmpty()) {
        root->setWindowIcon(ico);
    }

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(22, 16, 22, 6);
    header->setSpacing(0);
    header->addWidget(label(root, "Norvane " + std::string(title), theme::INK, theme::FONT_H));
    header->addStretch(1);
    head_info = frame(root, theme::GROUND, true);
    header->addWidget(head_info);
    head_right = frame(root, theme::GROUND, true);
    header->addWidget(head_right);
    column->addLayout(header);

    auto* tag_row = new QHBoxLayout;
    tag_row->setContentsMargins(22, 0, 22, 10);
    tag_row->addWidget(label(root, tagline, theme::INK_3, theme::FONT_SUB));
    column->addLayout(tag_row);

    body = frame(root, theme::GROUND);
    auto* body_row = new QHBoxLayout;
    body_row->setContentsMargins(22, 0, 22, 0);
    body_row->addWidget(body);
    column->addLayout(body_row, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(22, 6, 22, 12);
    footer->setSpacing(12);
    status = new StatusLine(root, [this] {
        if (status_click_) {
            status_click_();
        }
    });
    status->setTextFormat(Qt::PlainText);
    status->setFont(font(theme::MONO));
    set_ink(status, colour(theme::INK_3));
    // A long message is cut at the window's edge rather than widening the window.
    status->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    status->setMinimumWidth(1);
    footer->addWidget(status);
    // As tall as the status line, so offering it does not move the footer.
    auto* offered = new FlatButton(
        root, QString(),
        FlatButton::Look{colour(theme::CARD), colour(theme::INK), colour(theme::LINE),
                         QColor(0xFF, 0xFF, 0xFF), colour(theme::INK_3), font(theme::MONO), 10, 0});
    QObject::connect(offered, &QAbstractButton::clicked, root, [this] {
        auto fn = std::exchange(offered_, nullptr);
        action->hide();
        if (fn) {
            fn();
        }
    });
    offered->setObjectName(QStringLiteral("action"));
    action = offered;
    action->hide();
    footer->addWidget(action);
    footer->addStretch(1);
    offer_timer_ = new QTimer(root);
    offer_timer_->setSingleShot(true);
    QObject::connect(offer_timer_, &QTimer::timeout, root, [this] {
        offered_ = nullptr;
        action->hide();
    });
    open_url = [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); };
    link = new Link(root, [this] { open_url(text(theme::SITE)); });
    link->setText(site_host());
    link->setFont(font(theme::MONO));
    set_ink(link, colour(theme::CYAN));
    link->setCursor(Qt::PointingHandCursor);
    footer->addWidget(link);
    column->addLayout(footer);

    dialogs = real_dialogs(root);
}

App::~App() = default;

void App::say(std::string_view message, std::optional<std::string_view> ink) {
    status->setText(text(message));
    set_ink(status, colour(ink.value_or(theme::INK_3)));
    offered_ = nullptr;
    offer_timer_->stop();
    action->hide();
    status_click_ = nullptr;
    status->unsetCursor();
    // Drawn now, not when the event loop next runs: the caller may go on to something slow.
    if (status->isVisible()) {
        status->repaint();
    }
}

void App::offer(std::string_view label, std::function<void()> fn,
                std::chrono::milliseconds lasting) {
    offered_ = std::move(fn);
    action->setText(text(label));
    action->show();
    offer_timer_->start(lasting);
}

void App::on_status_click(std::function<void()> fn) {
    status_click_ = std::move(fn);
    status->setCursor(Qt::PointingHandCursor);
}

QLabel* App::badge(std::string_view message, std::string_view ink) {
    auto* b = label(head_right, message, ink, theme::MONO);
    box(head_right)->addSpacing(14);
    box(head_right)->addWidget(b);
    return b;
}

int App::run() {
    root->show();
    return QApplication::exec();
}

// ---- the scrolling list ------------------------------------------------------------------------

Scroller::Scroller(QWidget* parent) : QObject(parent) {
    outer = frame(parent, theme::GROUND);
    canvas = new QScrollArea(outer);
    canvas->setFrameShape(QFrame::NoFrame);
    canvas->setWidgetResizable(true);
    canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    canvas->setFocusPolicy(Qt::NoFocus);
    QPalette pal = canvas->palette();
    pal.setColor(QPalette::Window, colour(theme::GROUND));
    pal.setColor(QPalette::Base, colour(theme::GROUND));
    canvas->setPalette(pal);
    canvas->viewport()->setAutoFillBackground(true);
    bar = canvas->verticalScrollBar();
    bar->setStyleSheet(text("QScrollBar:vertical { background: " + std::string(theme::GROUND) +
                            "; width: 14px; margin: 0; border: none; }"
                            " QScrollBar::handle:vertical { background: " +
                            std::string(theme::CARD) +
                            "; min-height: 24px; border: none; }"
                            " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical"
                            " { height: 0; border: none; }"
                            " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
                            " { background: none; }"));
    inner = new QWidget;
    auto* stack = new QVBoxLayout(inner);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->setAlignment(Qt::AlignTop);
    canvas->setWidget(inner);
    box(outer)->addWidget(canvas, 1);
    canvas->viewport()->installEventFilter(this);
}

Scroller& Scroller::pack(QBoxLayout* layout, int stretch) {
    layout->addWidget(outer, stretch);
    return *this;
}

void Scroller::clear() {
    QLayout* stack = inner->layout();
    while (QLayoutItem* item = stack->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    qDeleteAll(inner->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void Scroller::_wheel(int delta) {
    const int units = -delta / 120;  // integer division truncates toward zero
    bar->setValue(bar->value() + units * bar->singleStep());
}

bool Scroller::eventFilter(QObject* watched, QEvent* event) {
    if (watched == canvas->viewport()) {
        switch (event->type()) {
            case QEvent::Enter:
                if (!hooked_) {
                    qApp->installEventFilter(this);
                    hooked_ = true;
                }
                break;
            case QEvent::Leave:
                if (hooked_) {
                    qApp->removeEventFilter(this);
                    hooked_ = false;
                }
                break;
            case QEvent::Resize:
                bar->setSingleStep(std::max(1, canvas->viewport()->height() / 10));
                break;
            default:
                break;
        }
    }
    if (hooked_ && event->type() == QEvent::Wheel) {
        _wheel(static_cast<QWheelEvent*>(event)->angleDelta().y());
        return true;
    }
    return false;
}

// ---- widget factories --------------------------------------------------------------------------

FlatButton::FlatButton(QWidget* parent, const QString& label, Look look)
    : QAbstractButton(parent), look_(std::move(look)) {
    setText(label);
    setFont(look_.font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FlatButton::set_look(Look look) {
    look_ = std::move(look);
    setFont(look_.font);
    updateGeometry();
    update();
}

QSize FlatButton::sizeHint() const {
    const QFontMetrics fm(look_.font);
    return {fm.horizontalAdvance(text()) + 2 * look_.pad_x, fm.height() + 2 * look_.pad_y};
}

QColor FlatButton::face_now() const {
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
    auto* layout = horizontal ? static_cast<QBoxLayout*>(new QHBoxLayout(f))
                              : static_cast<QBoxLayout*>(new QVBoxLayout(f));
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    return f;
}

CutLabel::CutLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
}

QSize CutLabel::minimumSizeHint() const {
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
        const QString first = clip(t.toStdString(), max_chars_);
        if (first.size() < t.size()) {
            t = clip(t.toStdString(), max_chars_ - 1) + QStringLiteral("\u2026");
        }
    }
    // A single line: a line break in a text from outside draws as a blank.
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return fontMetrics().elidedText(t, Qt::ElideRight, contentsRect().width());
}

void CutLabel::paintEvent(QPaintEvent*) {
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

QColor ink_of(const QWidget* w) {
    if (w == nullptr) {
        return {};
    }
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
        css += " QLineEdit { lineedit-password-character: " + std::to_string(*show) + "; }";
        e->setEchoMode(QLineEdit::Password);
    }
    e->setStyleSheet(text(css));
    const QFontMetrics fm(e->font());
    // Tk measures an entry in widths of the digit zero.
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
    QBoxLayout* stack = box(parent);
    stack->addSpacing(8);
    stack->addWidget(label(parent, caption, theme::INK_2, theme::FONT_SUB));
    stack->addSpacing(2);
    QLineEdit* e = entry(parent, width, show);
    e->setText(text(value));
    // Placed across: the entry fills the parent's width; 4 pixels of inner padding above and below.
    e->setMinimumWidth(e->width());
    e->setMaximumWidth(QWIDGETSIZE_MAX);
    e->setFixedHeight(e->sizeHint().height() + 8);
    stack->addWidget(e);
    return e;
}

std::pair<QFrame*, QPlainTextEdit*> mono_box(QWidget* parent, int height, std::string_view wrap) {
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
    t->setWordWrapMode(wrap == "char" ? QTextOption::WrapAnywhere : QTextOption::WordWrap);
    t->pad(10, 8);
    t->verticalScrollBar()->setStyleSheet(
        text("QScrollBar:vertical { background: " + std::string(theme::GROUND) +
             "; width: 14px; border: none; } QScrollBar::handle:vertical { background: " +
             std::string(theme::CARD) +
             "; min-height: 24px; } QScrollBar::add-line:vertical,"
             " QScrollBar::sub-line:vertical { height: 0; }"));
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
    box(top)->addStretch(1);
    box(top)->addWidget(label(top, text(severity).toUpper().toStdString(), ink, theme::MONO_S));
    box(in)->addWidget(top);

    auto line = [&](const QString& s, std::string_view c, const theme::Font& f, int above) {
        QLabel* l = label(in, "", c, f);
        l->setText(s);
        l->setWordWrap(true);
        l->setMaximumWidth(760 + 20);
        l->setContentsMargins(20, 0, 0, 0);
        box(in)->addSpacing(above);
        box(in)->addWidget(l);
    };
    line(text(detail), theme::INK_2, theme::FONT_SUB, 4);
    if (evidence) {
        line(clip(*evidence, 400), theme::CYAN, theme::MONO_S, 3);
    }
    if (fix) {
        line(QStringLiteral("Fix: ") + text(*fix), theme::GOOD, theme::FONT_SUB, 3);
    }
    QBoxLayout* stack = box(parent);
    if (stack != nullptr) {
        stack->addWidget(outer);
    }
    return outer;
}

}  // namespace kit::ui
