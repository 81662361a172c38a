#pragma once
// The compact view: one line per host in a table (Qt's model/view), with fixed columns, sortable
// by a click on a column head or by the window's sort choice, and filtered as the cards are.
// Delete asks to remove the selected hosts; Enter (or a double click) asks to show a host's card.
//
// The model holds plain rows worked out from the readings when the list is painted, so it never
// points into the window's database.

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/record.h"
#include "app/listing/listing.h"

namespace tidemark {

enum Column { HOST, CERTIFICATE, REGISTRATION, DETAIL, TRUST, CHECKED, COLUMNS };

// One host as a line of the table.
struct TableRow {
    Entry entry;
    Line certificate;
    Line registration;
    std::optional<int> certificate_days;
    std::optional<int> registration_days;
    // The whole text of a clock that cannot be reached (failure_text), for the cell's tooltip;
    // empty when the cell's text says it all.
    std::string certificate_tip;
    std::string registration_tip;
    std::string detail;  // issuer and registrar
    Line trust;  // "trusted", "NOT TRUSTED: <reason>", "not trusted (accepted): <reason>", or "—"
    Line checked;  // "today", "3 days ago", "never"
    std::optional<std::chrono::seconds> age;
};
TableRow table_row(const Reading& reading, const Entry& entry, std::chrono::year_month_day today);
// The quiet line of a later spelling (Entry::same_as): the host and "same as FIRST" in INK_3,
// "—" for the clocks, the trust and the check.
TableRow same_row(const Entry& entry);

// The rows, in list order. SORT_ROLE gives what a column sorts by.
class AssetModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    static constexpr int SORT_ROLE = Qt::UserRole + 1;
    using QAbstractTableModel::QAbstractTableModel;

    void set_rows(std::vector<TableRow> rows);
    const TableRow& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  private:
    std::vector<TableRow> rows_;
};

// The filter (text and levels) and the order: the sort choice, or a column once its head is
// clicked.
class AssetFilter : public QSortFilterProxyModel {
    Q_OBJECT

  public:
    explicit AssetFilter(AssetModel* model, QObject* parent = nullptr);

    void set_filter(std::string needle, std::set<std::string> levels);
    // Orders by the sort choice (the column heads show no sort mark then).
    void arrange(Sort sort);
    // Orders by a column, as a click on its head does.
    void sort_column(int column, Qt::SortOrder order);
    std::optional<int> column() const { return column_; }

  protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

  private:
    AssetModel* model_;
    std::string needle_;
    std::set<std::string> levels_;
    Sort sort_ = Sort::list;
    std::optional<int> column_;
};

// The table itself, in the theme's colours.
class AssetTable : public QTableView {
    Q_OBJECT

  public:
    explicit AssetTable(QWidget* parent);
    AssetModel* model_rows() const { return model_; }
    AssetFilter* filter() const { return filter_; }

    // The hosts of the selected lines, in the order shown.
    std::vector<std::string> selected_hosts() const;
    // Scrolls to a host's line and selects it (adding it to the selection when `add`); false when
    // it is not shown.
    bool show_host(const std::string& host, bool add = false);

    std::function<void(std::vector<std::string> hosts)> on_delete;
    std::function<void(const std::string& host)> on_open;

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    AssetModel* model_;
    AssetFilter* filter_;
};

}  // namespace tidemark
