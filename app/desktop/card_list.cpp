#include "app/desktop/card_list.h"

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <unordered_map>

#include "app/listing/listing.h"
#include "kit/base/clock.h"

namespace tidemark {

namespace {

// Cards are made this far above and below the visible part, so a small scroll shows cards that
// are ready, and a window not shown yet still has its first screenfuls made.
inline constexpr int AHEAD = 1200;
// Cards further than this from the visible part are let go.
inline constexpr int KEEP = 4000;
// The shape of a later spelling's card: one line, unlike any shape card_shape gives.
inline constexpr std::string_view SAME_SHAPE = "same";

}  // namespace

CardList::CardList(kit::ui::Scroller* area, CardActions actions)
    : QObject(area->inner), area_(area), actions_(std::move(actions)) {
    area_->canvas->viewport()->installEventFilter(this);
    QObject::connect(area_->bar, &QScrollBar::valueChanged, this, [this] { refresh(); });
}

void CardList::set_hosts(const Json& db, const ReadOptions& options,
                         const std::vector<SameHost>& same) {
    const bool new_day = kit::local_date_text(options.now) != kit::local_date_text(options_.now);
    options_ = options;
    today_ = local_date(options.now);
    std::unordered_map<std::string, std::size_t> old;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        old.emplace(hosts_[i].name, i);
    }
    std::vector<Host> fresh;
    const std::vector<Reading> readings = read_all(db, options);
    fresh.reserve(readings.size());
    for (const Reading& r : readings) {
        const auto it = old.find(r.host);
        if (it != old.end()) {
            Host& was = hosts_[it->second];
            if (!new_day && was.same_as.empty() && was.record == *r.record &&
                was.entry == *r.entry) {
                fresh.push_back(std::move(was));
                old.erase(it);
                continue;
            }
        }
        fresh.push_back(Host{r.host, *r.entry, *r.record, card_shape(r), -1, nullptr, {}});
    }
    for (const SameHost& later : same) {
        const auto it = old.find(later.host);
        if (it != old.end() && hosts_[it->second].same_as == later.same_as) {
            fresh.push_back(std::move(hosts_[it->second]));
            old.erase(it);
            continue;
        }
        fresh.push_back(
            Host{later.host, Json(), Json(), std::string(SAME_SHAPE), -1, nullptr, later.same_as});
    }
    for (const auto& [name, at] : old) {
        delete hosts_[at].widget.data();
    }
    hosts_ = std::move(fresh);
    order_.clear();
}

void CardList::arrange(const std::vector<std::size_t>& order) {
    order_ = order;
    std::vector<bool> shown(hosts_.size(), false);
    for (const std::size_t at : order_) {
        shown[at] = true;
    }
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (!shown[i]) {
            delete hosts_[i].widget.data();
        }
    }
    place();
    refresh();
}

void CardList::clear() {
    for (Host& h : hosts_) {
        delete h.widget.data();
    }
    hosts_.clear();
    order_.clear();
    tops_.clear();
    area_->inner->setMinimumHeight(0);
}

int CardList::height_of(const Host& h) const {
    if (h.height >= 0) {
        return h.height;
    }
    const auto it = shapes_.find(h.shape);
    return it != shapes_.end() ? it->second : -1;
}

QWidget* CardList::make(Host& h) {
    if (!h.widget) {
        QWidget* w = nullptr;
        if (h.same_as.empty()) {
            const Reading r = read(h.name, h.record, h.entry, options_);
            w = make_card(area_->inner, CardInput{r, today_}, actions_);
        } else {
            w = same_card(area_->inner, h.name, h.same_as, actions_);
        }
        h.widget = w;
        measure(h, w);
        w->show();
    }
    return h.widget;
}

void CardList::measure(Host& h, QWidget* w) {
    h.height = w->sizeHint().height();
    shapes_.try_emplace(h.shape, h.height);
}

void CardList::place() {
    tops_.resize(order_.size());
    int y = 0;
    for (std::size_t i = 0; i < order_.size(); ++i) {
        Host& h = hosts_[order_[i]];
        if (height_of(h) < 0) {
            make(h);  // the first card of its shape: its measure serves the others
        }
        tops_[i] = y;
        y += height_of(h) + GAP;
    }
    // Every card that exists sits at its place, also one made only to be measured.
    const int width = std::max(1, area_->canvas->viewport()->width());
    for (std::size_t i = 0; i < order_.size(); ++i) {
        const Host& h = hosts_[order_[i]];
        if (h.widget) {
            h.widget->setGeometry(0, tops_[i], width, h.height);
        }
    }
    QWidget* inner = area_->inner;
    inner->setMinimumHeight(y);
    // Now, not when the layout next runs: a caller may scroll to a card at once.
    inner->resize(inner->width(), std::max(y, area_->canvas->viewport()->height()));
}

void CardList::refresh() {
    if (refreshing_ || order_.empty()) {
        return;
    }
    refreshing_ = true;
    const int width = std::max(1, area_->canvas->viewport()->width());
    for (int round = 0; round < 3; ++round) {
        const int top = area_->bar->value();
        const int bottom = top + area_->canvas->viewport()->height();
        // The card at the top of the view stays where it is if a card above it is re-measured.
        const auto first = std::upper_bound(tops_.begin(), tops_.end(), top);
        const std::size_t anchor =
            first == tops_.begin() ? 0 : static_cast<std::size_t>(first - tops_.begin()) - 1;
        const int anchor_offset = tops_[anchor] - top;

        bool moved = false;
        auto from = std::upper_bound(tops_.begin(), tops_.end(), top - AHEAD);
        std::size_t i =
            from == tops_.begin() ? 0 : static_cast<std::size_t>(from - tops_.begin()) - 1;
        for (; i < order_.size() && tops_[i] <= bottom + AHEAD; ++i) {
            Host& h = hosts_[order_[i]];
            const int guessed = height_of(h);
            const bool existed = h.widget;
            QWidget* w = make(h);
            moved = moved || (!existed && h.height != guessed);
            w->setGeometry(0, tops_[i], width, h.height);
        }
        // Let go of cards far out of view.
        for (std::size_t j = 0; j < order_.size(); ++j) {
            Host& h = hosts_[order_[j]];
            if (h.widget && (tops_[j] + h.height < top - KEEP || tops_[j] > bottom + KEEP)) {
                delete h.widget.data();
            }
        }
        if (!moved) {
            break;
        }
        place();
        area_->bar->setValue(tops_[anchor] - anchor_offset);
    }
    refreshing_ = false;
}

QWidget* CardList::bring_into_view(const std::string& host) {
    for (std::size_t i = 0; i < order_.size(); ++i) {
        Host& h = hosts_[order_[i]];
        if (h.name != host) {
            continue;
        }
        QWidget* w = make(h);
        const int view = area_->canvas->viewport()->height();
        const int value = area_->bar->value();
        if (tops_[i] < value) {
            area_->bar->setValue(tops_[i]);
        } else if (tops_[i] + h.height + GAP > value + view) {
            area_->bar->setValue(tops_[i] + h.height + GAP - view);
        }
        refresh();
        return h.widget ? h.widget.data() : w;
    }
    return nullptr;
}

QWidget* CardList::card(const std::string& host) const {
    for (const Host& h : hosts_) {
        if (h.name == host) {
            return h.widget;
        }
    }
    return nullptr;
}

bool CardList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == area_->canvas->viewport() && event->type() == QEvent::Resize) {
        refresh();
    }
    return false;
}

}  // namespace tidemark

#include "moc_card_list.cpp"  // NOLINT(bugprone-suspicious-include): moc's output
