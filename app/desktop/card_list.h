#pragma once
// The card view's list: one card per host shown, in the order shown, stacked 8 pixels apart in a
// scrolling area. Only the cards in and near the visible part exist as widgets; the others are
// made when scrolled to, so opening, sorting and filtering a list of 1000 hosts costs a screenful
// of cards, not a thousand.
//
// Where each card sits comes from its height: measured once a card exists, and for a card not
// made yet the measured height of the cards of its shape (cards.h's card_shape). A card whose
// measure differs from its guess moves the cards below it, never the one the user looks at.

#include <QObject>
#include <QPointer>
#include <map>
#include <string>
#include <vector>

#include "app/core/hostlist.h"
#include "app/core/record.h"
#include "app/desktop/cards.h"
#include "kit/base/json.h"
#include "kit/ui/ui.h"

namespace tidemark {

class CardList : public QObject {
    Q_OBJECT

  public:
    CardList(kit::ui::Scroller* area, CardActions actions);

    // The listed hosts with their records, in list order, read at `options.now`, then the later
    // spellings `same` of those hosts (later_spellings(db)), each as its quiet card (same_card).
    // Cards whose host, entry and record are unchanged (and read on the same day) are kept.
    void set_hosts(const Json& db, const ReadOptions& options, const std::vector<SameHost>& same);
    // Shows the hosts at these places of the list, in this order.
    void arrange(const std::vector<std::size_t>& order);
    // Drops every card (the list area is about to show a note instead).
    void clear();
    // Scrolls a shown host's card into view and returns it; null when it is not shown.
    QWidget* bring_into_view(const std::string& host);
    // The card of a host when it exists now.
    QWidget* card(const std::string& host) const;

    // The space between two cards and below the last.
    static constexpr int GAP = 8;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Host {
        std::string name;
        Json entry;  // its ladders are read from it
        Json record;
        std::string shape;
        int height = -1;  // measured; -1 until its card has been made once
        QPointer<QWidget> widget;
        std::string same_as;  // a later spelling: the first spelling; empty for a host
    };
    int height_of(const Host& h) const;
    QWidget* make(Host& h);
    void measure(Host& h, QWidget* w);
    void place();
    void refresh();

    kit::ui::Scroller* area_;
    CardActions actions_;
    ReadOptions options_;
    std::chrono::year_month_day today_{};
    std::vector<Host> hosts_;            // list order
    std::vector<std::size_t> order_;     // places in hosts_, in the order shown
    std::vector<int> tops_;              // y of each shown card
    std::map<std::string, int> shapes_;  // measured height per shape
    bool refreshing_ = false;
};

}  // namespace tidemark
