#pragma once
// The search screen: words of names and paths of the open snapshot, kind and size filters, the
// model's hits largest first, and a hit shown in the map.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "Domain/SearchRecords.hpp"

#include <QAbstractTableModel>
#include <QWidget>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace bytegarden {

class AppModel;
class Callout;
class SurfaceTable;

// The hits as rows: Name, Path, Kind, Size, Modified.
class SearchResultsModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { name, path, kind, size, modified, columns };

    using QAbstractTableModel::QAbstractTableModel;

    void setResults(std::vector<SearchResult> results);
    const std::vector<SearchResult>& results() const { return results_; }
    void setMutedColor(const QColor& color) { muted_ = color; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<SearchResult> results_;
    QColor muted_;
};

class SearchView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 16;
    static constexpr int spacing = 12;
    static constexpr int rowSpacing = 8;
    static constexpr int sizePickerWidth = 160;
    // The minimum-size choices, decimal units.
    static const std::array<std::pair<const char*, std::optional<std::int64_t>>, 5> sizeChoices;
    // The kinds a toggle is offered for, in order.
    static const std::array<FileKind, 4> toggledKinds;

    explicit SearchView(AppModel& model, QWidget* parent = nullptr);

    QLineEdit* queryField() const { return query_; }
    QPushButton* searchButton() const { return searchButton_; }
    QPushButton* kindToggle(FileKind kind) const;
    QComboBox* sizePicker() const { return sizePicker_; }
    QLabel* countLine() const { return count_; }
    Callout* errorCallout() const { return error_; }
    SurfaceTable* table() const { return table_; }
    SearchResultsModel* rows() const { return rows_; }

    // The empty-state sentence for the model's state now (empty while there are rows).
    QString emptyText() const;
    // The context menu of a clicked row (none: outside any row); empty when it offers nothing.
    QList<QAction*> rowActions(const std::optional<int>& row, QObject* parent);
    // Double-click: the row's item in the map.
    void activate(int row);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void announceOutcome();
    void refreshRows();
    std::optional<SearchResult> resultAt(int row) const;

    AppModel& model_;
    QLineEdit* query_;
    QPushButton* searchButton_;
    std::vector<QPushButton*> toggles_;
    // The outcome last announced; empty while a search runs.
    QString spokenOutcome_;
    QComboBox* sizePicker_;
    QLabel* count_;
    Callout* error_;
    SurfaceTable* table_;
    SearchResultsModel* rows_;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
};

} // namespace bytegarden
