#pragma once
// The Tidemark main window: the watch list as a column of cards, one per host, each with its
// certificate and registration clocks; adding and removing hosts; a check pass in the background;
// every outcome in the status line.
//
// The window's copy of the database follows the file: every add and remove is a read-modify-write
// of what is on disk, and the database a pass returns is adopted when it ends (re-read when the
// list was edited while the pass ran, so those edits survive). A file that cannot be read is never
// written over: the window opens, says so and refuses changes until the user has the broken file
// kept aside or quits.

#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/watch.h"
#include "kit/json.h"
#include "kit/ui.h"

namespace tidemark {

// Called on the pass's workers as each host's check ends: how many have ended (from 1) and how
// many the pass checks; the host text is left empty, since the checks end in any order.
using Progress = std::function<void(int index, int total, const std::string& host)>;
using PassFn = std::function<PassResult(const Progress& progress)>;

class Tidemark;

// What the window reaches outside itself; tests replace any of them.
struct WindowParts {
    // One check pass over the list on disk (see real_pass).
    PassFn pass;
    // "Save report", "Background checks" and the header badge.
    std::function<void(Tidemark&)> export_report;
    std::function<void(Tidemark&)> schedule_dialog;
    std::function<void(Tidemark&)> badge;
};

// run_pass with notification on, showing its summary through `alert` and reporting progress;
// `check` is the check of one host (by default the real one).
PassFn real_pass(AlertFn alert, CheckFn check = {});

class Tidemark {
  public:
    explicit Tidemark(WindowParts parts = {});
    Tidemark(const Tidemark&) = delete;
    Tidemark& operator=(const Tidemark&) = delete;

    void add();
    void remove(const std::string& host);
    void check();
    void done(std::optional<PassResult> result, std::optional<std::string> error);
    // Brings the list in line with `db`. Rows whose host and record are unchanged are kept, so an
    // add or a remove costs one row, not the whole list.
    void paint();
    void _badge();
    void schedule_dialog();
    void export_report();
    static constexpr std::size_t limit() { return MAX_HOSTS; }

    // One clock cell, added to `line`: its caption, value line and detail line.
    static QWidget* _clock(QWidget* parent, std::string_view label, const kit::Json* clock);
    // One asset row for `host` and its record (an empty object when never checked).
    QWidget* _row(const std::string& host, const kit::Json& record);

    // Whether the data file could not be read as a watch list; every change is refused while so.
    bool damaged() const { return damaged_.has_value() || unreadable_.has_value(); }
    // Offers to keep the broken file aside and start a new list, or to quit (Escape).
    void _offer_recovery();
    // Keeps the broken file beside itself under a new name and starts an empty list.
    void keep_aside();
    // What the list area shows with no rows: the empty-list note, or why the list cannot be read.
    QWidget* _empty_note();
    QWidget* _problem_note(const std::string& problem);

    int run();

    kit::ui::App app;
    kit::Json db;
    QLineEdit* entry;
    kit::ui::FlatButton* check_btn;
    kit::ui::FlatButton* pdf_btn;
    kit::ui::FlatButton* schedule_btn;
    kit::ui::Scroller* list;

  private:
    void build_bar();
    bool refuse_when_damaged();
    bool edit(const std::function<void(kit::Json&)>& change);
    void enter_damaged(const std::string& message);
    void say_progress(int index, int total, const std::string& host);

    WindowParts parts_;
    std::optional<std::string> damaged_;     // the file is not a watch list: never written over
    std::optional<std::string> unreadable_;  // the file could not be read at all (yet)
    bool passing_ = false;
    bool edited_during_pass_ = false;
    kit::JsonFile written_;  // what this window last wrote, so the next edit need not re-parse
    std::shared_ptr<kit::ui::Gate> progress_gate_;

    struct Row {
        QWidget* widget;
        kit::Json record;
    };
    std::map<std::string, Row> rows_;
    QPointer<QWidget> note_;  // the empty-list note or the unreadable-list note
};

// The asset rows' texts, shared with tests: the value line of a clock and its colour word.
struct ClockLine {
    std::string text;
    std::string_view colour;
};
ClockLine _clock_line(const kit::Json& clock);

}  // namespace tidemark
