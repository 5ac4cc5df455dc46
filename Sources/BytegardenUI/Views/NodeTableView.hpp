#pragma once
// The list mode of the explore screen: the current folder's children as a sortable table with
// the same actions as the map. Rows are data (one QAbstractTableModel), never widgets.
#include "BytegardenUI/Theme/Theme.hpp"
#include "Domain/FileNode.hpp"
#include "Presentation/ExploreModel.hpp"

#include <QAbstractTableModel>
#include <QIcon>
#include <QPointer>
#include <QColor>
#include <QWidget>

#include <array>
#include <optional>
#include <string>

#include <string_view>
#include <unordered_map>
#include <set>
#include <unordered_set>
#include <vector>

class QMenu;
class QTableView;

namespace bytegarden {

class AppModel;

// Seconds since 1970 of the node's modification time, or -1 without one: the Modified column's key.
double sortableModified(const FileNode& node);

class NodeTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { name, size, onDisk, share, items, modified, notes, columnTotal };
    struct SortKey {
        Column column;
        Qt::SortOrder order;
        bool operator==(const SortKey&) const = default;
    };
    static constexpr double fadedOpacity = 0.38;
    // Data roles beyond Qt's own, read by the name delegate.
    enum Role { FadedRole = Qt::UserRole + 1, QueuedRole, StaleRole, SymbolRole, NodeIDRole };

    explicit NodeTableModel(AppModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The sort order, first key first; rows equal under every key keep the folder's order.
    const std::vector<SortKey>& sortOrder() const { return sortOrder_; }
    void setSortOrder(std::vector<SortKey> order);
    // A header click: the column's key goes first, or reverses when it already was first.
    void sortBy(Column column);
    static bool isSortable(Column column);
    // Size, On disk, Share and Items: figures, in digits of equal width.
    static bool isFigure(Column column);
    static QFont figureFont();
    // One text of each shape that a column of figures shows for the rows held, its digits written
    // as "0": texts that differ only in their digits are as wide as each other. Worked out when the
    // rows change, for the view to size the column by; empty for the other columns.
    const std::vector<QString>& figureShapes(Column column) const;

    const FileNode& node(int row) const { return (*shown_)[rows_[std::size_t(row)]]; }
    int rowOf(const NodeID& id) const;

    // Re-reads the folder when it changed; else only the rows' looks.
    void exploreChanged();
    void looksChanged();
    // The colours of the view's theme: the notes' warning and the icons' categories.
    void setTheme(const Theme& theme);

    static std::string_view symbol(const FileNode& node);

private:
    void sortRows();
    std::string figureText(const FileNode& node, Column column) const;
    void collectFigureShapes();

    AppModel& model_;
    // The list may outlive the model until its deferred deletion; nothing reads it then.
    QPointer<AppModel> alive_;
    std::vector<SortKey> sortOrder_;
    // The children the rows show, held: the explore state may move to another folder before the
    // view is told, and the rows must still name what they showed until the reset.
    ExploreModel::NodeList shown_;
    // The folder the rows belong to (the base of their shares) and the measure they were read in.
    std::optional<FileNode> shownFolder_;
    SizeMode shownMeasure_ = SizeMode::logical;
    // Positions in the held children, in the shown order.
    std::vector<std::uint32_t> rows_;
    // Made at the first look-up after a reset: a new folder with nothing selected needs none.
    mutable std::unordered_map<NodeID, int> rowOfID_;
    mutable bool rowOfIDMade_ = false;
    // Each child's place in name order (equal names share one), worked out once per folder.
    std::vector<std::uint32_t> nameRanks_;
    std::array<std::vector<QString>, columnTotal> figureShapes_;
    Theme theme_;
    mutable std::unordered_map<std::string, QIcon> icons_;
};

class NodeTableView : public QWidget {
    Q_OBJECT
public:
    explicit NodeTableView(AppModel& model, QWidget* parent = nullptr);

    QTableView* table() const { return table_; }
    NodeTableModel* tableModel() const { return rows_; }

    // The identifiers a menu or a double click at a row acts on: the selection when the row is
    // selected, else the row alone; none for no row.
    std::unordered_set<NodeID> affected(int row) const;
    // The menu for a set of rows, built at once; the caller shows and owns it.
    QMenu* contextMenu(const std::unordered_set<NodeID>& ids);
    // What the keyboard's menu (Shift+F10, the Menu key) acts on: the selection, else the shown folder.
    std::unordered_set<NodeID> keyboardTargets() const;

protected:
    // Space previews the selected row, as it does in the map; the keyboard's menu opens at the
    // current row for the selection, or for the shown folder.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void exploreChanged();
    void showSelection();
    void selectionEdited();
    void refreshAccessibleName();
    // Gives every column but Name the width of its title and of the texts it shows, and Name the rest.
    void fitColumns();
    // What a column of figures needs for its widest text, in the table's font.
    int figureWidth(NodeTableModel::Column column) const;

    AppModel& model_;
    // A queued refresh may come after the model is gone.
    QPointer<AppModel> alive_;
    NodeTableModel* rows_;
    QTableView* table_;
    bool syncing_ = false;
    bool fitting_ = false;
    // Columns the user resized keep their width.
    std::set<int> userSized_;
};

} // namespace bytegarden
