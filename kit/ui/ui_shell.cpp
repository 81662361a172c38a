// The main-window shell (`App`), the files shipped beside the program, and the scrolling list.

#include <QApplication>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <system_error>
#include <vector>

#include "kit/settings.h"
#include "kit/store/store.h"
#include "kit/ui/ui.h"
#include "kit/ui/ui_parts.h"

namespace kit::ui {

namespace {

// Threads of the shell's pool: far more than jobs a user can start at once, so none waits.
constexpr int MAX_JOBS = 256;

// The top-level window of `App`. Closing it ends the event loop that `App::run` is waiting in.
class Shell : public QWidget {
    Q_OBJECT

  protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        QCoreApplication::quit();
    }
};

// A label that reports a left click: the status line and the footer's link.
class ClickLabel : public QLabel {
    Q_OBJECT

  public:
    // `clicked` is called without a test for emptiness, so it must hold a function.
    ClickLabel(QWidget* parent, std::function<void()> clicked)
        : QLabel(parent), clicked_(std::move(clicked)) {}

  protected:
    // The click counts on release, and only inside the label, so a user can press, drag away and
    // let go without triggering it.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            clicked_();
        }
    }

  private:
    std::function<void()> clicked_;
};

QString site_host() {
    const QUrl url(text(theme::SITE));
    // An address written without a scheme parses as a path and has no host; the whole text is
    // shown then.
    return url.host().isEmpty() ? text(theme::SITE) : url.host();
}

}  // namespace

// ---- files beside the program ------------------------------------------------------------------

std::filesystem::path resource(std::string_view name) {
    namespace fs = std::filesystem;
    // applicationDirPath() needs an application object, so without one the search starts from the
    // working folder.
    const fs::path exe_dir = QCoreApplication::instance() != nullptr
                                 ? fs::path(QCoreApplication::applicationDirPath().toStdU16String())
                                 : fs::current_path();
    fs::path beside = exe_dir / "resources" / name;
    // The order decides which copy wins when several exist: beside the executable, then the
    // install prefix, then the folder fixed at build time, if there is one.
    std::vector<fs::path> candidates{beside,
                                     exe_dir / ".." / "share" / "tidemark" / "resources" / name};
#ifdef TIDEMARK_RESOURCE_DIR
    candidates.push_back(fs::path(TIDEMARK_RESOURCE_DIR) / name);
#endif
    for (const auto& c : candidates) {
        std::error_code ec;
        // The error_code overload makes a candidate that cannot be examined count as absent
        // instead of throwing.
        if (fs::is_regular_file(c, ec)) {
            // Removes the ".." textually: "bin/../share/tidemark" becomes "share/tidemark".
            return c.lexically_normal();
        }
    }
    return beside;
}

std::filesystem::path appdata(std::string_view product) {
    return kit::store(product);
}

// ---- the shell ---------------------------------------------------------------------------------

App::App(std::string_view title, std::string_view tagline, int width, int height,
         std::string_view icon)
    : owner_(std::make_unique<Shell>()) {
    pool_.setMaxThreadCount(MAX_JOBS);
    // `owner_` owns the window and `root` is a plain alias for it. It must be set before the steps
    // below, which all build on `root`.
    root = owner_.get();
    dress_window(title, width, height, icon);

    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The three parts go into the column in the order they are called, which is their order on
    // screen from top to bottom.
    add_header(column, title, tagline);
    add_body(column);
    add_footer(column);

    dialogs = real_dialogs(root);
}

void App::dress_window(std::string_view title, int width, int height, std::string_view icon) {
    const QString name = QString::fromUtf8(settings::COMPANY) + u' ' + text(title);
    root->setWindowTitle(name);
    QPalette pal = root->palette();
    // Child widgets inherit these colours unless they set their own.
    pal.setColor(QPalette::Window, colour(theme::GROUND));
    pal.setColor(QPalette::Base, colour(theme::GROUND));
    pal.setColor(QPalette::WindowText, colour(theme::INK_2));
    pal.setColor(QPalette::Button, colour(theme::CARD));
    pal.setColor(QPalette::ButtonText, colour(theme::INK));
    root->setPalette(pal);
    root->setAutoFillBackground(true);
    root->resize(width, height);
    // The minimum wins over the requested size: a width of 600 ends up as 880.
    root->setMinimumSize(880, 600);

    // A missing or unreadable icon leaves the toolkit's default one.
    const QIcon ico(QString::fromStdU16String(resource(icon).u16string()));
    // A QIcon made from a missing file is still not null, so the test is whether it offers any
    // size.
    if (!ico.availableSizes().isEmpty()) {
        root->setWindowIcon(ico);
    }
}

void App::add_header(QVBoxLayout* column, std::string_view title, std::string_view tagline) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(22, 16, 22, 6);
    header->setSpacing(0);
    header->addWidget(label(root, std::string(settings::COMPANY) + " " + std::string(title),
                            theme::INK, theme::FONT_H));
    // The stretch takes the spare width and pushes the two areas to the right edge.
    header->addStretch(1);
    head_info = frame(root, theme::GROUND, true);
    header->addWidget(head_info);
    // `badge` appends to this panel's box layout, so it has to come from `frame`.
    head_right = frame(root, theme::GROUND, true);
    header->addWidget(head_right);
    column->addLayout(header);

    auto* tag_row = new QHBoxLayout;
    tag_row->setContentsMargins(22, 0, 22, 10);
    tag_row->addWidget(label(root, tagline, theme::INK_3, theme::FONT_SUB));
    column->addLayout(tag_row);
}

void App::add_body(QVBoxLayout* column) {
    body = frame(root, theme::GROUND);
    auto* body_row = new QHBoxLayout;
    body_row->setContentsMargins(22, 0, 22, 0);
    body_row->addWidget(body);
    // The body has the only stretch in the column, so it gets the extra height when the window
    // grows.
    column->addLayout(body_row, 1);
}

void App::add_footer(QVBoxLayout* column) {
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(22, 6, 22, 12);
    footer->setSpacing(12);
    // The handler looks up `status_click_` at the moment of the click, so `on_status_click` and
    // `say` can change it without touching the label.
    status = new ClickLabel(root, [this] {
        if (status_click_) {
            status_click_();
        }
    });
    // Messages may contain characters such as "<"; plain text shows them as they are instead of
    // reading them as markup.
    status->setTextFormat(Qt::PlainText);
    status->setFont(font(theme::MONO));
    set_ink(status, colour(theme::INK_3));
    // A long message is cut at the window's edge rather than widening the window.
    status->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    status->setMinimumWidth(1);
    footer->addWidget(status);
    action = offered_action();
    footer->addWidget(action);
    footer->addStretch(1);
    open_url = [](const QString& url) { return QDesktopServices::openUrl(QUrl(url)); };
    // The link goes through the `open_url` member at click time, so a function assigned later is
    // the one that runs.
    link = new ClickLabel(root, [this] { open_url(text(theme::SITE)); });
    link->setText(site_host());
    link->setFont(font(theme::MONO));
    set_ink(link, colour(theme::CYAN));
    link->setCursor(Qt::PointingHandCursor);
    footer->addWidget(link);
    column->addLayout(footer);
}

// The status line's offered action, hidden, with the timer that withdraws an offer.
QAbstractButton* App::offered_action() {
    // As tall as the status line, so offering it does not move the footer.
    auto* offered = new FlatButton(
        root, QString(),
        FlatButton::Look{colour(theme::CARD), colour(theme::INK), colour(theme::LINE),
                         QColor(0xFF, 0xFF, 0xFF), colour(theme::INK_3), font(theme::MONO), 10, 0});
    // The offer is taken out and the button hidden before `fn` runs. `fn` may itself call `say` or
    // `offer`; hiding afterwards would wipe out a new offer it had just made.
    QObject::connect(offered, &QAbstractButton::clicked, root, [this] {
        auto fn = std::exchange(offered_, nullptr);
        action->hide();
        if (fn) {
            fn();
        }
    });
    offered->setObjectName(QStringLiteral("action"));
    offered->hide();
    offer_timer_ = new QTimer(root);
    offer_timer_->setSingleShot(true);
    // When the time is up the function is dropped as well as the button, which releases whatever
    // it captured.
    QObject::connect(offer_timer_, &QTimer::timeout, root, [this] {
        offered_ = nullptr;
        action->hide();
    });
    return offered;
}

// The wait has no time limit, so a job that never ends blocks here. Members are destroyed after
// this body in reverse order of declaration, so the window in `owner_` goes before `pool_`, but
// only once the jobs have finished.
App::~App() {
    // What the jobs post back is dropped once the window is gone; what they hold is their own.
    pool_.waitForDone();
}

// Starts a new message and resets everything tied to the old one, so call it before `offer` or
// `on_status_click`; called after them, it would remove what they set.
void App::say(std::string_view message, std::optional<std::string_view> ink) {
    status->setText(text(message));
    set_ink(status, colour(ink.value_or(theme::INK_3)));
    offered_ = nullptr;
    // Without this, the old offer's timer could fire later and withdraw an offer made for the new
    // message.
    offer_timer_->stop();
    action->hide();
    status_click_ = nullptr;
    status->unsetCursor();
    // Drawn now, not when the event loop next runs: the caller may go on to something slow.
    if (status->isVisible()) {
        // repaint() draws synchronously, whereas update() would only queue the drawing for the
        // event loop.
        status->repaint();
    }
}

// Replaces an offer that is still showing. Starting the timer again restarts it, so the new offer
// gets its full time. The message itself is left as it is.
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
    // The gap goes before each badge, the first included, which also separates the badges from
    // `head_info`.
    box(head_right)->addSpacing(14);
    box(head_right)->addWidget(b);
    return b;
}

int App::run() {
    root->show();
    // Returns once the window's close handler has asked the application to quit.
    return QApplication::exec();
}

// ---- the scrolling list ------------------------------------------------------------------------

Scroller::Scroller(QWidget* parent) : QObject(parent) {
    outer = frame(parent, theme::GROUND);
    canvas = new QScrollArea(outer);
    canvas->setFrameShape(QFrame::NoFrame);
    // The content is resized to the viewport's width; together with the disabled horizontal bar
    // this keeps it from scrolling sideways.
    canvas->setWidgetResizable(true);
    canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is always there keeps the viewport's width the same when the content grows past
    // the visible height.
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
    // Keeps a short list together at the top instead of spreading its rows over the height.
    stack->setAlignment(Qt::AlignTop);
    // The scroll area takes ownership of `inner`. The layout must already be in place, because Qt
    // does not show content whose layout is added after this call.
    canvas->setWidget(inner);
    box(outer)->addWidget(canvas, 1);
    // The viewport, not the scroll area around it, receives the enter, leave and resize events
    // that eventFilter needs.
    canvas->viewport()->installEventFilter(this);
}

Scroller& Scroller::pack(QBoxLayout* layout, int stretch) {
    layout->addWidget(outer, stretch);
    return *this;
}

// Widgets are deleted at once, not through deleteLater, so this must not be called from a handler
// of a widget inside `inner`.
void Scroller::clear() {
    QLayout* stack = inner->layout();
    while (QLayoutItem* item = stack->takeAt(0)) {
        // widget() is null for a spacing or a nested layout, and deleting null does nothing.
        delete item->widget();
        delete item;
    }
    // Catches the children the loop did not reach, such as widgets placed in a nested layout or in
    // no layout at all.
    qDeleteAll(inner->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void Scroller::_wheel(int delta) {
    // One notch up (120) gives -1, a step towards the top; -240 gives 2 steps down; a small
    // movement of 60 gives 0 and does not scroll.
    const int units = -delta / 120;  // integer division truncates toward zero
    // setValue() clamps to the bar's range, so scrolling past either end stops there.
    bar->setValue(bar->value() + units * bar->singleStep());
}

// Watches the viewport at all times and the whole application while the pointer is over it. The
// application-wide filter is what catches wheel events bound for other widgets. Moving onto a
// child of the viewport sends the viewport no Leave, so the filter stays on over the list's rows.
bool Scroller::eventFilter(QObject* watched, QEvent* event) {
    if (watched == canvas->viewport()) {
        switch (event->type()) {
            case QEvent::Enter:
                // `hooked_` pairs each install with one removal. While hooked, the viewport's own
                // events pass through here twice, and the flag makes the second pass do nothing.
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
                // The step follows the height: 400 pixels give 40. The lower bound of 1 keeps the
                // wheel working in a viewport under 10 pixels high.
                bar->setSingleStep(std::max(1, canvas->viewport()->height() / 10));
                break;
            default:
                break;
        }
    }
    if (hooked_ && event->type() == QEvent::Wheel) {
        _wheel(static_cast<QWheelEvent*>(event)->angleDelta().y());
        // Swallowing the event keeps the scroll area or a focused widget from handling the same
        // turn again. A purely sideways turn has y = 0, so it is swallowed without moving
        // anything.
        return true;
    }
    return false;
}

}  // namespace kit::ui

#include "ui_shell.moc"
