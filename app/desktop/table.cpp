#include "app/desktop/table.h"

#include "app/core/entered.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <limits>
#include <map>

#include "kit/theme/theme.h"
#include "kit/ui/ui.h"

namespace tidemark {

namespace ui = kit::ui;
namespace theme = kit::theme;

namespace {

inline constexpr std::array<std::string_view, COLUMNS> HEADS{
    "HOST", "CERTIFICATE", "REGISTRATION", "ISSUER / REGISTRAR", "TRUST", "CHECKED"};

// The verdict's dot before a host, one picture per colour.
const QPixmap& dot(std::string_view colour) {
    static std::map<std::string, QPixmap, std::less<>> made;
    const auto it = made.find(colour);
    if (it != made.end()) {
        return it->second;
    }
    QPixmap pixmap(10, 10);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ui::colour(colour));
    p.drawEllipse(QRectF(1, 1, 8, 8));
    return made.emplace(std::string(colour), pixmap).first->second;
}

// Before a later spelling's host, in the place of the dot: nothing that reads as a level.
const QPixmap& no_dot() {
    static const QPixmap blank = [] {
        QPixmap pixmap(10, 10);
        pixmap.fill(Qt::transparent);
        return pixmap;
    }();
    return blank;
}

Line cell_of(const TableRow& r, int column) {
    switch (column) {
        case HOST:
            return {r.entry.host, r.entry.same_as.empty() ? theme::INK : theme::INK_3};
        case CERTIFICATE:
            return r.certificate;
        case REGISTRATION:
            return r.registration;
        case DETAIL:
            return {r.detail, theme::INK_3};
        case TRUST:
            return r.trust;
        case CHECKED:
            return r.checked;
        default:
            return {};
    }
}

// Days sort with the fewest first; a clock without a count after every clock with one.
long long days_key(const std::optional<int>& days) {
    return days ? *days : std::numeric_limits<long long>::max();
}

QVariant sort_key(const TableRow& r, int column) {
    switch (column) {
        case HOST:
            return QString::fromStdString(r.entry.host);
        case CERTIFICATE:
            return days_key(r.certificate_days);
        case REGISTRATION:
            return days_key(r.registration_days);
        case DETAIL:
            return QString::fromStdString(r.detail).toLower();
        case TRUST:
            return QString::fromStdString(r.trust.text);
        case CHECKED:
            return static_cast<long long>(r.age ? r.age->count()
                                                : std::numeric_limits<long long>::max());
        default:
            return {};
    }
}

}  // namespace

TableRow table_row(const Reading& reading, const Entry& entry, std::chrono::year_month_day today) {
    TableRow row;
    row.entry = entry;
    row.certificate = compact_line(reading.ssl);
    row.registration = compact_line(reading.domain);
    row.certificate_tip = failure_text(reading.ssl);
    row.registration_tip = failure_text(reading.domain);
    if (const auto e = entered_line(reading.domain)) {
        // The mark, as the unreachable one, follows the count; the whole story is the tip's.
        if (reading.domain.entered()) {
            row.registration.text += " \u00B7 " + std::string(ENTERED_BY_YOU);
        }
        row.registration_tip += (row.registration_tip.empty() ? "" : "\n") + e->text;
    }
    row.certificate_days = reading.ssl.days;
    row.registration_days = reading.domain.days;
    const std::string issuer = detail_of(reading.ssl);
    const std::string registrar = detail_of(reading.domain);
    row.detail =
        issuer.empty() || registrar.empty() ? issuer + registrar : issuer + " \u00B7 " + registrar;
    if (reading.ssl.acknowledged || reading.domain.acknowledged) {
        // In the column's INK_3, first, so it is seen however narrow the column is.
        row.detail = row.detail.empty() ? "acknowledged" : "acknowledged \u00B7 " + row.detail;
    }
    if (const auto t = trust_line(reading.ssl)) {
        row.trust = *t;
    } else if (reading.ssl.trusted == true) {
        row.trust = {"trusted", theme::INK_3};
    } else {
        row.trust = {reading.ssl.unjudged ? "" : "\u2014", theme::INK_3};
    }
    if (reading.ssl.unjudged) {
        const std::string note = judging_text(reading.ssl);
        row.trust.text = row.trust.text.empty() ? note : row.trust.text + " \u00B7 " + note;
    }
    if (auto c = checked_line(reading, today)) {
        // The column head says what the words are about.
        if (c->text.starts_with("checked ")) {
            c->text.erase(0, 8);
        }
        row.checked = *c;
    } else {
        row.checked = {"never", theme::INK_3};
    }
    row.age = reading.age;
    return row;
}

TableRow same_row(const Entry& entry) {
    const Line none{"\u2014", theme::INK_3};
    TableRow row;
    row.entry = entry;
    row.certificate = row.registration = row.trust = row.checked = none;
    row.detail = "same as " + entry.same_as;
    return row;
}

// ---- the model ---------------------------------------------------------------------------------

void AssetModel::set_rows(std::vector<TableRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int AssetModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int AssetModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMNS;
}

QVariant AssetModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const TableRow& r = row(index.row());
    switch (role) {
        case Qt::ToolTipRole:
            if (index.column() == CERTIFICATE && !r.certificate_tip.empty()) {
                return ui::text(r.certificate_tip);
            }
            if (index.column() == REGISTRATION && !r.registration_tip.empty()) {
                return ui::text(r.registration_tip);
            }
            return ui::text(cell_of(r, index.column()).text);
        case Qt::DisplayRole:
            return ui::text(cell_of(r, index.column()).text);
        case Qt::ForegroundRole:
            return ui::colour(cell_of(r, index.column()).colour);
        case Qt::DecorationRole:
            if (index.column() != HOST) {
                return {};
            }
            return r.entry.same_as.empty() ? QVariant(dot(theme::colour(r.entry.verdict)))
                                           : QVariant(no_dot());
        case SORT_ROLE:
            return sort_key(r, index.column());
        default:
            return {};
    }
}

QVariant AssetModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= COLUMNS) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return ui::text(HEADS[static_cast<std::size_t>(section)]);
    }
    if (role == Qt::TextAlignmentRole) {
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    }
    return {};
}

// ---- the filter and the order ------------------------------------------------------------------

AssetFilter::AssetFilter(AssetModel* model, QObject* parent)
    : QSortFilterProxyModel(parent), model_(model) {
    setSourceModel(model);
    setSortRole(AssetModel::SORT_ROLE);
    sort(0, Qt::AscendingOrder);
}

void AssetFilter::set_filter(std::string needle, std::set<std::string> levels) {
    needle_ = std::move(needle);
    levels_ = std::move(levels);
    invalidateRowsFilter();
}

void AssetFilter::arrange(Sort sort_choice) {
    sort_ = sort_choice;
    column_.reset();
    if (sortColumn() != 0 || sortOrder() != Qt::AscendingOrder) {
        sort(0, Qt::AscendingOrder);
    } else {
        invalidate();
    }
}

void AssetFilter::sort_column(int column, Qt::SortOrder order) {
    column_ = column;
    if (sortColumn() != column || sortOrder() != order) {
        sort(column, order);
    } else {
        invalidate();
    }
}

bool AssetFilter::filterAcceptsRow(int source_row, const QModelIndex&) const {
    return passes(model_->row(source_row).entry, needle_, levels_);
}

bool AssetFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const Entry& a = model_->row(left.row()).entry;
    const Entry& b = model_->row(right.row()).entry;
    if (!column_) {
        return goes_before(a, b, sort_);
    }
    const QVariant ka = left.data(AssetModel::SORT_ROLE);
    const QVariant kb = right.data(AssetModel::SORT_ROLE);
    const auto order = QVariant::compare(ka, kb);
    if (order != QPartialOrdering::Equivalent) {
        return order == QPartialOrdering::Less;
    }
    return a.place < b.place;  // ties keep list order
}

// ---- the view ----------------------------------------------------------------------------------

AssetTable::AssetTable(QWidget* parent) : QTableView(parent) {
    model_ = new AssetModel(this);
    filter_ = new AssetFilter(model_, this);
    setModel(filter_);
    setObjectName(QStringLiteral("table"));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setAlternatingRowColors(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFont(ui::font(theme::MONO));

    QPalette pal = palette();
    pal.setColor(QPalette::Base, ui::colour(theme::GROUND));
    pal.setColor(QPalette::AlternateBase, ui::colour(theme::NAVY));
    pal.setColor(QPalette::Window, ui::colour(theme::GROUND));
    pal.setColor(QPalette::Text, ui::colour(theme::INK));
    pal.setColor(QPalette::Highlight, ui::colour(theme::LINE));
    pal.setColor(QPalette::HighlightedText, ui::colour(theme::INK));
    setPalette(pal);
    verticalScrollBar()->setStyleSheet(ui::text(
        "QScrollBar:vertical { background: " + std::string(theme::GROUND) +
        "; width: 14px; margin: 0; border: none; } QScrollBar::handle:vertical { background: " +
        std::string(theme::CARD) +
        "; min-height: 24px; border: none; } QScrollBar::add-line:vertical,"
        " QScrollBar::sub-line:vertical { height: 0; border: none; }"
        " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));

    const QFontMetrics fm(font());
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(fm.height() + 5);
    QHeaderView* head = horizontalHeader();
    head->setFont(ui::font(theme::MONO_S));
    head->setHighlightSections(false);
    head->setSectionsClickable(true);
    head->setSortIndicatorShown(false);
    head->setStyleSheet(ui::text(
        "QHeaderView::section { background: " + std::string(theme::GROUND) +
        "; color: " + std::string(theme::INK_3) + "; border: none; border-bottom: 1px solid " +
        std::string(theme::LINE) + "; padding: 3px 6px; }"));
    const int date = fm.horizontalAdvance(QStringLiteral("0000-00-00   0000 days")) + 24;
    head->setMinimumSectionSize(40);
    head->resizeSection(HOST, fm.horizontalAdvance(QString(30, QLatin1Char('m'))));
    head->resizeSection(CERTIFICATE, date);
    head->resizeSection(REGISTRATION, date);
    head->resizeSection(
        TRUST, fm.horizontalAdvance(QStringLiteral("NOT TRUSTED: self-signed certificate")) + 12);
    head->resizeSection(CHECKED, fm.horizontalAdvance(QStringLiteral("99 days ago")) + 24);
    head->setSectionResizeMode(DETAIL, QHeaderView::Stretch);

    // The order is kept here: the head flips its own mark on a click before it reports it.
    QObject::connect(head, &QHeaderView::sectionClicked, this, [this, head](int column) {
        const bool again = filter_->column() == column;
        const Qt::SortOrder order = again && filter_->sortOrder() == Qt::AscendingOrder
                                        ? Qt::DescendingOrder
                                        : Qt::AscendingOrder;
        filter_->sort_column(column, order);
        head->setSortIndicator(column, order);
        head->setSortIndicatorShown(true);
    });
    QObject::connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& i) {
        if (on_open && i.isValid()) {
            on_open(model_->row(filter_->mapToSource(i).row()).entry.host);
        }
    });
}

std::vector<std::string> AssetTable::selected_hosts() const {
    QModelIndexList rows = selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<std::string> hosts;
    for (const QModelIndex& i : rows) {
        hosts.push_back(model_->row(filter_->mapToSource(i).row()).entry.host);
    }
    return hosts;
}

bool AssetTable::show_host(const std::string& host, bool add) {
    for (int r = 0; r < filter_->rowCount(); ++r) {
        const QModelIndex i = filter_->index(r, HOST);
        if (model_->row(filter_->mapToSource(i).row()).entry.host != host) {
            continue;
        }
        if (add) {
            selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
            return true;
        }
        scrollTo(i, QAbstractItemView::PositionAtCenter);
        selectionModel()->setCurrentIndex(
            i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        return true;
    }
    return false;
}

void AssetTable::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Delete && on_delete) {
        auto hosts = selected_hosts();
        if (!hosts.empty()) {
            on_delete(std::move(hosts));
        }
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && on_open &&
        currentIndex().isValid()) {
        on_open(model_->row(filter_->mapToSource(currentIndex()).row()).entry.host);
        return;
    }
    QTableView::keyPressEvent(event);
}

}  // namespace tidemark

#include "moc_table.cpp"  // NOLINT(bugprone-suspicious-include): moc's output for table.h
