#include "kit/notify/notify.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "kit/theme/qt/theme_qt.h"

namespace kit::notify {

namespace {

QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// ---- the fallback window ---------------------------------------------------------------------

inline constexpr int WRAP = 460;

// Sized like a label with a wrap length: as wide as its longest line, never wider than WRAP
// unless one word alone is, so nothing of the text is clipped.
QLabel* wrapped_label(std::string_view text, std::string_view colour, const theme::Font& font) {
    auto* label = new QLabel(qtext(text));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFont(theme::qfont(font));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme::qcolor(colour));
    label->setPalette(palette);
    const QRect box = label->fontMetrics().boundingRect(
        QRect(0, 0, WRAP, 1 << 20), Qt::TextWordWrap | Qt::AlignLeft, label->text());
    label->setFixedSize(box.width(), std::max(box.height(), label->fontMetrics().height()));
    return label;
}

// One widget centred across the window, with space around it outside the widget itself.
QHBoxLayout* centred(QWidget* widget, QMargins space) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(space);
    row->addWidget(widget, 0, Qt::AlignHCenter);
    return row;
}

QString button_style() {
    return QStringLiteral(
               "QPushButton { background-color: %1; color: #FFFFFF; border: none;"
               " padding: 6px 18px; }")
        .arg(theme::qcolor(theme::BLUE).name(QColor::HexRgb).toUpper());
}

// Return, Enter and Escape close it as Close does. The button, which has the focus, passes them
// on: a button outside a dialog takes only the space bar.
class AlertWindow : public QWidget {
    Q_OBJECT

  public:
    using QWidget::QWidget;

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Escape:
                close();
                break;
            default:
                QWidget::keyPressEvent(event);
        }
    }
};

// The screen the user is looking at: that of the program's window in front, else of any window
// it shows (the main window), else the primary one.
QScreen* screen_for(const QWidget* alert) {
    const auto usable = [alert](const QWidget* w) {
        return w != nullptr && w != alert && w->isVisible() &&
               w->objectName() != QLatin1String("alert");
    };
    if (QWidget* active = QApplication::activeWindow(); usable(active)) {
        return active->screen();
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isWindow() && usable(w)) {
            return w->screen();
        }
    }
    return QGuiApplication::primaryScreen();
}

// Centred in the free area of a screen, frame included; a window larger than the area keeps its
// top left corner inside it, so the title bar and the start of the text stay reachable.
void centre(QWidget* window, const QScreen* screen) {
    const QRect area = screen->availableGeometry();
    const QSize size = window->frameGeometry().size();
    window->move(std::max(area.x(), area.x() + (area.width() - size.width()) / 2),
                 std::max(area.y(), area.y() + (area.height() - size.height()) / 2));
}

// Up, in front and able to take clicks. Under a modal dialog (the background-checks dialog's test
// button, a save dialog) a plain window would take no input and nobody could close it, so it
// joins the top of the modal stack instead.
void bring_up(QWidget* window) {
    if (QApplication::activeModalWidget() != nullptr) {
        window->setWindowModality(Qt::ApplicationModal);
    }
    QScreen* screen = screen_for(window);
    if (screen != nullptr) {
        window->adjustSize();
        window->setScreen(screen);
        centre(window, screen);
    }
    window->show();
    if (screen != nullptr) {
        centre(window, screen);  // the frame's size is known now where the window system tells it
    }
    window->raise();
    window->activateWindow();
}

std::string no_window(std::string_view reason, std::string_view title, std::string_view body) {
    std::string message = "Could not open the alert window: ";
    message.append(reason);
    message.append(". The alert was \"");
    message.append(title);
    message.append("\": ");
    message.append(body);
    return message;
}

// On the GUI thread: the window's own event loop runs until it is closed.
void show_and_wait(std::string_view title, std::string_view body) {
    QPointer<QWidget> window = detail::fallback_widget(title, body).release();
    window->setAttribute(Qt::WA_DeleteOnClose);
    QEventLoop loop;
    QObject::connect(window, &QObject::destroyed, &loop, &QEventLoop::quit);
    bring_up(window);
    loop.exec();
    // Still there when the application ended the loop from outside (it is quitting).
    delete window.data();
}

// On a worker: the GUI thread makes the window, and the worker waits until it is gone. Only the
// posted call and the window hold the promise, so a call that is dropped unrun (the application
// is going away) breaks it and the worker hears of it instead of waiting for ever.
void show_on_gui_thread(QCoreApplication* app, std::string_view title, std::string_view body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> closed = done->get_future();
    QMetaObject::invokeMethod(
        app,
        [done = std::move(done), title = std::string(title), body = std::string(body)] {
            try {
                auto window = detail::fallback_widget(title, body);
                window->setAttribute(Qt::WA_DeleteOnClose);
                bring_up(window.get());
                QObject::connect(window.get(), &QObject::destroyed, QCoreApplication::instance(),
                                 [done] { done->set_value(); });
                static_cast<void>(window.release());  // closing it deletes it
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    try {
        closed.get();
    } catch (const std::future_error&) {
        throw std::runtime_error(
            no_window("the application ended before the window was closed", title, body));
    }
}

// No application object yet (the unattended run): one is made for the window and goes with it.
// Serialised, since two application objects at once are not allowed.
void show_in_own_application(std::string_view title, std::string_view body) {
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    const Display display = find_display();
    if (!display.usable) {
        throw std::runtime_error(no_window(display.problem, title, body));
    }
    std::vector<std::string> args{"tidemark"};
    if (!display.platform.empty()) {
        args.insert(args.end(), {"-platform", display.platform});
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    QApplication app(argc, argv.data());
    show_and_wait(title, body);
}

}  // namespace

// ---- the window ------------------------------------------------------------------------------

namespace detail {

std::unique_ptr<QWidget> fallback_widget(std::string_view title, std::string_view body) {
    auto window = std::make_unique<AlertWindow>(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
    window->setObjectName(QStringLiteral("alert"));
    window->setWindowTitle(qtext(title));
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, theme::qcolor(theme::GROUND));
    window->setPalette(palette);
    window->setAutoFillBackground(true);

    QLabel* heading = wrapped_label(title, theme::AMBER, theme::FONT_H);
    heading->setObjectName(QStringLiteral("title"));
    QLabel* text = wrapped_label(body, theme::INK_2, theme::FONT);
    text->setObjectName(QStringLiteral("body"));
    auto* close = new QPushButton(QStringLiteral("Close"));
    close->setObjectName(QStringLiteral("close"));
    close->setFont(theme::qfont(theme::FONT_B));
    close->setStyleSheet(button_style());
    QObject::connect(close, &QPushButton::clicked, window.get(), &QWidget::close);

    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(centred(heading, QMargins(22, 20, 22, 6)));
    column->addLayout(centred(text, QMargins(22, 0, 22, 16)));
    column->addLayout(centred(close, QMargins(0, 0, 0, 20)));
    close->setFocus();
    return window;
}

}  // namespace detail

void fallback_window(std::string_view title, std::string_view body) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        show_in_own_application(title, body);
    } else if (qobject_cast<QApplication*>(app) == nullptr) {
        throw std::runtime_error(no_window("the program runs without windows", title, body));
    } else if (QThread::currentThread() == app->thread()) {
        show_and_wait(title, body);
    } else {
        show_on_gui_thread(app, title, body);
    }
}

void alert(std::string_view title, std::string_view body, std::string_view launch,
           Urgency urgency) {
    if (!toast(title, body, launch, urgency)) {
        fallback_window(title, body);
    }
}

}  // namespace kit::notify

#include "notify.moc"
