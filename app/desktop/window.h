#pragma once
// The Tidemark main window: the watch list as a column of cards, one per host, or as a compact
// table; a strip of counts per verdict that filter the list; a sort choice and a filter field;
// adding hosts one at a time, pasted many at once or imported from a file; removing them with an
// Undo; a check pass in the background; the last pass's alerts in a panel; every outcome in the
// status line.
//
// Every record is read through the record reader (app/core/record.h): days are counted to today,
// not taken from the check. The window's copy of the database follows the file: every add and
// remove is a read-modify-write of what is on disk, and the database a pass returns is adopted when
// it ends (re-read when the list was edited while the pass ran, so those edits survive). A file
// that cannot be read is never written over: the window opens, says so and refuses changes until
// the user has the broken file kept aside or quits.
//
// It also follows what other processes write: a change to the data file or to the last pass's
// record (a command-line or background check, a hand edit) is read again and shown within a
// second, keeping the selection and the scroll, in the list and in the open Last check panels and
// cards on their own; a file that no longer reads leaves the list as it was and the status line
// says why.
//
// A list edited by hand may name one host in several spellings (hostlist.h): each later one is
// a quiet line at the end of both views, "same as HOST", and removing any spelling removes all.
//
// The sort choice and the view (cards or table) are remembered between runs (QSettings).

#include <QComboBox>
#include <QDialog>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/alerting.h"
#include "app/core/hostlist.h"
#include "app/core/record.h"
#include "app/core/watch.h"
#include "app/desktop/cards.h"
#include "app/desktop/panels.h"
#include "app/listing/listing.h"
#include "kit/base/json.h"
#include "kit/ui/ui.h"

namespace tidemark {

class AssetTable;
class CardList;

// What a pass tells the window as it goes, on its workers: a host's check has ended (how many
// have, from 1, of how many the pass checks; the host, its new record and the first host still
// being checked, in list order, empty when none is), or, with `checked` 0, the pass waits for its
// fallback alert to be closed.
struct Step {
    int checked = 0;
    int total = 0;
    std::string host{};
    kit::Json record{};
    std::string waiting_for{};
};
using Progress = std::function<void(const Step& step)>;
// A pass told to stop (the window closing) ends soon and saves nothing more (PassOptions::stop).
using PassFn = std::function<PassResult(const Progress& progress, std::stop_token stop)>;

class Tidemark;

// Reachable from the tests: what the window knows beyond what it draws at once. The hosts shown,
// in the order shown, in the current view (the card view makes cards only near the visible part);
// whether the data file could not be read as a watch list, so every change is refused.
namespace detail {
std::vector<std::string> shown_hosts(const Tidemark& window);
bool damaged(const Tidemark& window);
}  // namespace detail

// run_pass with notification on, reporting progress. The first shows its summary as a toast,
// else in the fallback window, and checks each host for real; the second shows it through
// `alert` and checks each host with `check`.
PassFn real_pass();
PassFn real_pass(AlertFn alert, CheckFn check = real_check);

// Shows the alerts a pass left owed (show_owed) as the window opens, on a worker; told to stop
// when the window goes. The first through the desktop alert of a pass started from the window,
// the second through `alert`.
using OwedFn = std::function<void(const std::stop_token& stop)>;
OwedFn real_owed();
OwedFn real_owed(AlertFn alert);

// What the window's "Save report", "Background checks" and header badge do outside the tests.
void real_export_report(Tidemark& window);
void real_schedule_dialog(Tidemark& window);
void real_badge(Tidemark& window);

// What the window reaches outside itself; the defaults are the real ones, and tests replace any
// of them.
struct WindowParts {
    // One check pass over the list on disk.
    PassFn pass = real_pass();
    // What passes left to be shown, once as the window opens.
    OwedFn owed = real_owed();
    std::function<void(Tidemark&)> export_report = real_export_report;
    std::function<void(Tidemark&)> schedule_dialog = real_schedule_dialog;
    std::function<void(Tidemark&)> badge = real_badge;
    // The clock that days and ages are counted to.
    std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };
};

enum class View { cards, table };

class Tidemark {
  public:
    explicit Tidemark(WindowParts parts = {});
    ~Tidemark();
    Tidemark(const Tidemark&) = delete;
    Tidemark& operator=(const Tidemark&) = delete;

    // The entry's text: one host, or several pasted (lines, commas or blanks).
    void add();
    void remove(const std::string& host);
    void check();
    // Brings both views in line with `db`, read against the present day. Cards whose host and
    // record are unchanged are kept, so an add or a remove costs one card, not the whole list.
    void paint();
    // Draws one clock cell into `parent` as the cards draw theirs: `clock` is the stored `ssl`
    // clock when `label` is "Certificate", else the stored `domain` clock, read against the
    // window's present day.
    QWidget* _clock(QWidget* parent, std::string_view label, const kit::Json& clock) const;
    void _badge();
    static constexpr std::size_t limit() { return MAX_HOSTS; }
    // How long a removal offers its Undo in the status line.
    static constexpr std::chrono::seconds UNDO_FOR{10};

    int run();

    kit::ui::App app;
    kit::Json db;
    QLineEdit* entry;
    kit::ui::FlatButton* check_btn;
    kit::ui::FlatButton* pdf_btn;
    kit::ui::Scroller* list;  // the card view

  private:
    friend void real_export_report(Tidemark& window);
    friend std::vector<std::string> detail::shown_hosts(const Tidemark& window);
    friend bool detail::damaged(const Tidemark& window);

    // Reads a text or CSV file of hosts, as the command line's import does.
    void import_file();
    void import_file(const std::string& path);
    // Removes hosts in one write, offering Undo in the status line for UNDO_FOR.
    void remove_hosts(const std::vector<std::string>& hosts);
    void done(std::optional<PassResult> result, const std::optional<std::string>& error);
    // After a write that changes what the metrics say: the textfile follows; why it could not
    // is said on the status line after what the write itself says.
    void follow_textfile();
    void schedule_dialog();
    void export_report();
    // The Last check panel: every alert of the last pass with its host, severity and message.
    void last_check_panel();
    // A host's card on its own, as Enter on a table line shows it.
    void show_card(const std::string& host);
    // The card of a listed host or of a later spelling, as the card view draws it.
    QWidget* card_for(QWidget* parent, const std::string& host, const CardActions& actions) const;
    // What a card on its own is drawn from, to tell when it must be drawn again.
    kit::Json card_source(const std::string& host) const;
    // Brings the open Last check panels and cards on their own in line with what the window
    // read (a card whose host is no longer listed closes); `cards` also the cards.
    void follow_open(bool cards);
    // Acknowledges a host's alerts (`which` clock, or every one that has alerted), as
    // `tidemark ack` does; true once it is on disk.
    bool acknowledge(const std::string& host, std::optional<Which> which = std::nullopt);
    // The host's thresholds in their dialog; Save keeps them in its asset entry.
    void edit_thresholds(const std::string& host);
    // The host's registration date in its dialog; OK keeps it in its asset entry, as `tidemark
    // set --registration-expires` does.
    void edit_registration_date(const std::string& host);

    // The view shown, the sort choice and the levels toggled in the count strip.
    void set_view(View view);
    void set_sort(Sort sort);
    void toggle_level(std::string_view level);
    // The hosts shown, in the order shown, in the current view.
    std::vector<std::string> shown_hosts() const;

    // Whether the data file could not be read as a watch list; every change is refused while so.
    bool damaged() const { return damaged_.has_value() || unreadable_.has_value(); }
    // Offers to keep the broken file aside and start a new list, or to quit (Escape).
    void offer_recovery();
    // Keeps the broken file beside itself under a new name and starts an empty list.
    void keep_aside();

    // The moment days and ages are counted to (WindowParts::now).
    TimePoint now() const { return parts_.now(); }

    void start_following();
    // Watches the data file, the last pass's record and their folder; re-added after each change,
    // since a writer replaces a file by renaming a new one over it.
    void watch_files();
    // Reads what another process wrote and shows it when it differs from what is shown.
    void follow_files();
    // Says when a pass run elsewhere left alerts it could not show.
    void tell_outside_pass();
    // What the Last check panel's Acknowledge buttons read and do.
    PanelActions panel_actions();

    void build_bar();
    void build_strip();
    void build_views();
    void chain_tabs();
    void restore_choices();
    bool refuse_when_damaged();
    bool edit(const std::function<void(kit::Json&)>& change);
    void enter_damaged(const std::string& message);
    void say_progress(const Step& step);
    // Shows a host's new reading while the pass runs, before the file holds it.
    void fill(const std::string& host, kit::Json record);
    // The readings shown so far put back over `db` when it was read again during the pass.
    void keep_filled();
    // What the file holds again in place of the readings shown, the pass having failed.
    void unfill();
    void add_one(const HostLine& piece);
    void add_many(const std::vector<HostLine>& pieces, bool from_file);
    void bring_into_view(const std::vector<std::string>& hosts);
    void arrange();
    std::vector<std::size_t> arrange_entries() const;
    void paint_counts();
    // How many hosts of the last paint read worse than notice (an untrusted one reads critical).
    std::size_t needing_attention() const;
    void show_note();
    ReadOptions read_options() const;
    QWidget* empty_note();
    QWidget* problem_note(const std::string& problem);

    kit::ui::FlatButton* add_btn;
    kit::ui::FlatButton* import_btn;
    kit::ui::FlatButton* cards_btn;
    kit::ui::FlatButton* table_btn;
    kit::ui::FlatButton* schedule_btn;
    // The count strip: one toggle per level, in the order of LEVELS.
    std::array<kit::ui::FlatButton*, kit::expiry::LEVEL_COUNT> counts{};
    QLineEdit* filter;
    QComboBox* sort_box;
    kit::ui::FlatButton* last_check;  // "Last check: ..." in the header
    QStackedWidget* views;
    AssetTable* table;  // the table view
    QLabel* no_match;   // shown when the filter hides every host

    WindowParts parts_;
    std::optional<std::string> damaged_;     // the file is not a watch list: never written over
    std::optional<std::string> unreadable_;  // the file could not be read at all (yet)
    bool passing_ = false;
    bool edited_during_pass_ = false;
    kit::JsonFile written_;  // what this window last wrote, so the next edit need not re-parse
    std::shared_ptr<kit::ui::Gate> progress_gate_;
    // The readings this pass has shown before saving them, with what each host's record was
    // before (null: none), and the repaint that gathers a burst of them.
    struct Filled {
        kit::Json record;
        kit::Json was;
    };
    std::map<std::string, Filled> filled_;
    QTimer* fill_timer_ = nullptr;
    std::stop_source stop_;  // asked to stop when the window goes, told to every pass

    View view_ = View::cards;
    Sort sort_ = Sort::list;
    std::set<std::string> levels_;
    std::string needle_;

    // What the last paint read: one entry per listed host, in list order, and the local date
    // it was read on.
    std::vector<Entry> entries_;
    std::string read_on_;

    QFileSystemWatcher* watcher_ = nullptr;
    QTimer* follow_timer_ = nullptr;  // gathers the burst of events one write makes
    std::string follow_problem_;      // what the last re-read found wrong, said once
    std::string seen_pass_;           // the `finished` stamp of the last pass already told of
    std::size_t seen_hidden_ = 0;     // and how many of its alerts were not shown then
    std::string told_;                // the line said of a pass run elsewhere

    // The Last check panels and the cards on their own that are open, which follow what the
    // window reads as the list does.
    std::vector<QPointer<QDialog>> panels_;
    struct OpenCard {
        std::string host;
        QPointer<QDialog> dialog;
        kit::Json source;  // card_source when it was drawn
        CardActions actions;
    };
    std::vector<OpenCard> open_cards_;

    CardList* cards_ = nullptr;  // the card view's cards, in `list`
    QPointer<QWidget> note_;     // the empty-list note or the unreadable-list note
};

}  // namespace tidemark
