#pragma once
// The kit's window layer on Qt Widgets: the main-window shell (`App`: header with badges, tagline,
// body, footer with the status line and the maker's link), background jobs whose outcome comes
// back to the window thread (`work`), a vertically scrolling list (`Scroller`), the themed widget
// factories and thin wrappers over the platform's dialogs.
//
// Widgets live on the window thread only. Factories return their widget unplaced (except `field`
// and `finding_row`); callers add them to a layout in the order they want them shown. Dialogs are
// reached through `Dialogs`, a set of functions a test replaces to answer them in advance.

#include <QAbstractButton>
#include <QBoxLayout>
#include <QColor>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/theme/theme.h"

namespace kit::ui {

// ---- colours and fonts -------------------------------------------------------------------------

QColor colour(std::string_view hex);
// Families in the theme's order of preference; the first one installed is used.
QFont font(const theme::Font& f);
QString text(std::string_view utf8);

// ---- files beside the program ------------------------------------------------------------------

// The full path of a data file shipped with the program: first the "resources" folder beside the
// executable, then the install prefix's data folder. When neither holds it, the path beside the
// executable (so a caller's open fails with a sensible name).
std::filesystem::path resource(std::string_view name);

// The per-user folder of a product (APPDATA, else the home folder, then Norvane/<product>),
// created with its parents; fails with a readable message when it cannot be created.
std::filesystem::path appdata(std::string_view product);

// ---- posting back to the window thread ---------------------------------------------------------

// A thread-safe way to have something called on a context object's thread later. Once the
// context has been destroyed (or the gate released) the gate is shut and posts are dropped, so a
// worker that outlives its window never touches freed memory. Make and release it on the
// context's thread; post from any thread.
class Gate {
  public:
    explicit Gate(QObject* context);
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    // Queues `fn` on the context's thread; false when the gate is shut.
    bool post(std::function<void()> fn);
    // Shuts the gate and drops calls still queued.
    void release();

  private:
    struct State {
        std::mutex mutex;
        QObject* sentinel = nullptr;  // a child of the context; posts are delivered to it
    };
    std::shared_ptr<State> state_;
};
std::shared_ptr<Gate> gate(QObject* context);

// Runs `fn` on a thread of `pool` and later calls `done(result, error)` on the context's thread:
// (value, none) when `fn` returned, (none, its what() text) when it threw. A given button is
// disabled and shows `busy_label` while the job runs, and is enabled with its old label again
// before `done` runs. Nothing is delivered when the context is gone by then. Returns at once; the
// pool's owner waits for the job (QThreadPool::waitForDone) before it lets go of what it uses.
template <class T>
void work(QThreadPool& pool, QObject* context, std::function<T()> fn,
          std::function<void(std::optional<T>, std::optional<std::string>)> done,
          QAbstractButton* button = nullptr,
          const QString& busy_label = QStringLiteral("Working…"));

// ---- dialogs -----------------------------------------------------------------------------------

// The platform's modal save-file dialog; the chosen full path, or empty text when cancelled.
std::string save_dialog(QWidget* parent, std::string_view default_name,
                        std::string_view kind = "PDF");
// The platform's modal open-file dialog, starting where the save dialog starts; the chosen full
// path, or empty text when cancelled. `filters` are Qt's "Text files (*.txt)" kind.
std::string open_dialog(QWidget* parent, std::string_view title, const QStringList& filters);
void warn(QWidget* parent, std::string_view title, std::string_view text);
void inform(QWidget* parent, std::string_view title, std::string_view text);
// A modal question drawn in the theme (ground, ink, the kit's buttons; the first choice primary)
// with one button per choice, in order; the index of the chosen one. Escape, or closing the
// dialog, answers `escape` (-1 when none is given: closed without a choice).
int choose(QWidget* parent, std::string_view title, std::string_view text,
           const std::vector<std::string>& choices, int escape = -1);

// The dialogs a window opens, as replaceable functions: `App` fills them with the real ones above,
// parented on its window; a test assigns its own to answer in advance.
struct Dialogs {
    std::function<std::string(std::string_view default_name, std::string_view kind)> save_dialog;
    std::function<std::string(std::string_view title, const QStringList& filters)> open_dialog;
    std::function<void(std::string_view title, std::string_view text)> warn;
    std::function<void(std::string_view title, std::string_view text)> inform;
    std::function<int(std::string_view title, std::string_view text,
                      const std::vector<std::string>& choices, int escape)>
        choose;
};
Dialogs real_dialogs(QWidget* parent);

// ---- the shell ---------------------------------------------------------------------------------

class App {
  public:
    App(std::string_view title, std::string_view tagline, int width = 1040, int height = 740,
        std::string_view icon = "icon.ico");
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Shows `text` in the status line in `colour` (INK_3 when none) and draws it at once, so it
    // is on screen even while the window thread goes on to something slow. What the last message
    // offered (`offer`, `on_status_click`) goes with it.
    void say(std::string_view text, std::optional<std::string_view> colour = std::nullopt);
    // Offers one action beside the current message, as a small button reading `label`, for
    // `lasting` or until the next message; pressing it withdraws the offer and runs `fn`.
    void offer(std::string_view label, std::function<void()> fn, std::chrono::milliseconds lasting);
    // Makes the current message clickable (a hand pointer): a left click runs `fn`.
    void on_status_click(std::function<void()> fn);
    // Adds a label to the right of the badges already in the header.
    QLabel* badge(std::string_view text, std::string_view colour);

    // Runs `fn` on a thread of the shell's own pool (ui::work); the shell waits for every job it
    // started before its window goes, so a job must end soon once its owner asks it to stop.
    template <class T>
    void work(std::function<T()> fn,
              std::function<void(std::optional<T>, std::optional<std::string>)> done,
              QAbstractButton* button = nullptr,
              const QString& busy_label = QStringLiteral("Working…")) {
        ui::work<T>(pool_, root, std::move(fn), std::move(done), button, busy_label);
    }
    // Jobs started through this shell that are still running.
    int busy() const { return pool_.activeThreadCount(); }
    // Waits up to `most` for every job started through this shell to end; whether they all have.
    bool wait(std::chrono::milliseconds most) {
        return pool_.waitForDone(static_cast<int>(most.count()));
    }

    // Shows the window and runs the event loop until it is closed; the loop's exit code.
    int run();

    QWidget* root;            // the main top-level window, owner of everything else
    QWidget* head_info;       // the header's area left of the badges, for the tool's own notes
    QWidget* head_right;      // the header's badge area
    QWidget* body;            // where the tool builds its content
    QLabel* status;           // the status line
    QAbstractButton* action;  // the status line's offered action; hidden unless offered
    QLabel* link;             // the footer's link to the maker's site
    Dialogs dialogs;
    // Opens a web address or a file with the desktop's default application; false on failure.
    std::function<bool(const QString& url)> open_url;

  private:
    // The parts the constructor makes, in order: the window itself (title, palette, size,
    // icon), the header with its tagline, the body, and the footer's status line, offered
    // action and link.
    void dress_window(std::string_view title, int width, int height, std::string_view icon);
    void add_header(QVBoxLayout* column, std::string_view title, std::string_view tagline);
    void add_body(QVBoxLayout* column);
    void add_footer(QVBoxLayout* column);
    QAbstractButton* offered_action();

    // The shell's jobs, one thread each: a job may wait for hours (a pass on its alert window),
    // so the pool has no small cap. ~App waits for them before the window goes.
    QThreadPool pool_;
    std::unique_ptr<QWidget> owner_;
    std::function<void()> offered_;
    std::function<void()> status_click_;
    QTimer* offer_timer_ = nullptr;
};

// ---- the scrolling list ------------------------------------------------------------------------

// A vertically scrolling area. Callers build their content in `inner` (its layout stacks children
// from the top); the content always spans the visible width and scrolls vertically. The wheel
// scrolls it only while the pointer is over it, whatever widget has the keyboard focus.
class Scroller : public QObject {
    Q_OBJECT

  public:
    explicit Scroller(QWidget* parent);
    // Adds `outer` to a layout (stretching it by `stretch`) and returns this Scroller.
    Scroller& pack(QBoxLayout* layout, int stretch = 1);
    // Destroys every child of `inner`.
    void clear();
    // Scrolls by -delta/120 (truncated) steps of a tenth of the visible height.
    void _wheel(int delta);

    QFrame* outer;
    QScrollArea* canvas;
    QScrollBar* bar;
    QWidget* inner;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool hooked_ = false;
};

// ---- widget factories --------------------------------------------------------------------------

// A flat button drawn in the theme's colours; the hover/pressed face is the "active" colour.
class FlatButton : public QAbstractButton {
    Q_OBJECT

  public:
    struct Look {
        QColor face, ink, active_face, active_ink, disabled_ink;
        QFont font;
        int pad_x, pad_y;
    };
    FlatButton(QWidget* parent, const QString& text, Look look);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    const Look& look() const { return look_; }
    void set_look(Look look);
    // The face and text colour it draws with now.
    QColor face_now() const;
    QColor ink_now() const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

  private:
    Look look_;
    bool hovered_ = false;
};

// A frame filled with `background` (and a 1-pixel `border` when given) whose box layout stacks
// its children vertically, or from the left when `horizontal`, inside `margins`, with no spacing.
class Panel : public QFrame {
    Q_OBJECT

  public:
    Panel(QWidget* parent, QColor background, std::optional<QColor> border);
    QColor background() const { return background_; }
    std::optional<QColor> border() const { return border_; }
    void set_border(std::optional<QColor> border);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor background_;
    std::optional<QColor> border_;
};
Panel* frame(QWidget* parent, std::string_view background, bool horizontal = false,
             QMargins margins = {}, std::optional<std::string_view> border = std::nullopt);

// A one-line label that may be given less width than its text: it then draws the text cut with
// "…" and shows the whole text as its tooltip. text() is always the whole text.
class CutLabel : public QLabel {
    Q_OBJECT

  public:
    explicit CutLabel(QWidget* parent);
    QSize minimumSizeHint() const override;
    // Texts longer than `n` characters are cut after n - 1 of them, whatever the width.
    void set_max_chars(int n);
    // The text as drawn at the label's present width.
    QString shown() const;
    // Whether the text is cut.
    bool cut() const { return shown() != text(); }

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

  private:
    void refresh_tip();
    int max_chars_ = 0;
};
CutLabel* cut_label(QWidget* parent, std::string_view text,
                    std::optional<std::string_view> colour = std::nullopt,
                    std::optional<theme::Font> font = std::nullopt);

// Fills `w` behind its children with `background` (a dialog's ground, for one).
void fill(QWidget* w, std::string_view background);

// A label's text colour as set by the factories; an invalid colour for no widget.
QColor ink_of(const QWidget* w);

QLabel* heading(QWidget* parent, std::string_view text, int size = 11);
QLabel* label(QWidget* parent, std::string_view text,
              std::optional<std::string_view> colour = std::nullopt,
              std::optional<theme::Font> font = std::nullopt);
QLineEdit* entry(QWidget* parent, int width = 32, std::optional<char32_t> show = std::nullopt);
FlatButton* button(QWidget* parent, std::string_view text, std::function<void()> command,
                   bool primary = false, bool danger = false);
// A CARD panel with a LINE border whose size is what the caller fixes (setFixedSize), never
// what its children ask for.
Panel* card(QWidget* parent);
QLineEdit* field(QWidget* parent, std::string_view caption, std::string_view value = "",
                 int width = 32, std::optional<char32_t> show = std::nullopt);
// `wrap`: "none", "char" or "word".
std::pair<QFrame*, QPlainTextEdit*> mono_box(QWidget* parent, int height = 14,
                                             std::string_view wrap = "none");
// One result line, placed across `parent`; returns what was placed: the row's card inside its
// pixel of padding.
Panel* finding_row(QWidget* parent, std::string_view severity, std::string_view title,
                   std::string_view detail, std::optional<std::string_view> fix = std::nullopt,
                   std::optional<std::string_view> evidence = std::nullopt);

// ---- reachable from the tests ------------------------------------------------------------------

namespace detail {

// What the save dialog is opened with: the default extension (added to a name typed without one),
// the proposed name, the file-type choices in order, and the folder it starts in: the user's
// documents folder, or the home folder when there is none (never the working folder, which for a
// program started from a menu or a scheduled task is anywhere).
struct SaveOptions {
    QString suffix;
    QString name;
    QStringList filters;
    QString folder;
};
SaveOptions save_options(std::string_view default_name, std::string_view kind = "PDF");

// The question of `choose`, built and not shown; its result code is 1 + the chosen index, or
// QDialog::Rejected (0).
std::unique_ptr<QDialog> choice_dialog(QWidget* parent, std::string_view title,
                                       std::string_view text,
                                       const std::vector<std::string>& choices);

// The worker behind `work`: runs `job` on `pool`, then `finish` with its error on the context's
// thread.
using Finish = std::function<void(std::optional<std::string> error)>;
void work(QThreadPool& pool, QObject* context, std::function<void()> job, Finish finish,
          QAbstractButton* button, const QString& busy_label);

}  // namespace detail

// `work` keeps its result in a slot the worker's two halves share.
template <class T>
void work(QThreadPool& pool, QObject* context, std::function<T()> fn,
          std::function<void(std::optional<T>, std::optional<std::string>)> done,
          QAbstractButton* button, const QString& busy_label) {
    auto slot = std::make_shared<std::optional<T>>();
    detail::work(
        pool, context, [fn = std::move(fn), slot] { slot->emplace(fn()); },
        [done = std::move(done), slot](std::optional<std::string> error) {
            done(error ? std::nullopt : std::move(*slot), std::move(error));
        },
        button, busy_label);
}

}  // namespace kit::ui
