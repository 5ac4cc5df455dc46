#pragma once
// The large files screen: the biggest regular files of the open snapshot at or above a chosen
// size, staged, reviewed, revealed, previewed and exported as the CSV report.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "Domain/FileNode.hpp"

#include <QAbstractTableModel>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace bytegarden {

class AppModel;
class SurfaceTable;

// The listed files as rows: Name, Folder, Type, Size, On disk, Modified.
class LargeFilesModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { name, folder, type, size, onDisk, modified, columns };

    using QAbstractTableModel::QAbstractTableModel;

    // `kept`: why a file may not be moved, as the review says it, for the files it keeps.
    void setFiles(std::vector<FileNode> files, std::unordered_map<NodeID, QString> kept = {});
    const std::vector<FileNode>& files() const { return files_; }
    void setMutedColor(const QColor& color) { muted_ = color; }
    // What a screen reader hears for a row: the words the explorer's list gives the same item.
    void setSpokenRow(std::function<QString(const FileNode&)> spoken) { spoken_ = std::move(spoken); }

    // The node's folder: its relative path without the last component ("" in the scope root).
    static std::string folderPath(const std::string& relativePath);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<FileNode> files_;
    std::unordered_map<NodeID, QString> kept_;
    QColor muted_;
    std::function<QString(const FileNode&)> spoken_;
};

class LargeFilesView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 16;
    static constexpr int spacing = 12;
    static constexpr int pickerWidth = 180;
    static constexpr const char* suggestedName = "Bytegarden large files.csv";
    static const std::array<std::pair<const char*, std::int64_t>, 4> thresholds;

    explicit LargeFilesView(AppModel& model, QWidget* parent = nullptr);

    QComboBox* sizePicker() const { return picker_; }
    QLabel* countLine() const { return count_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* moveButton() const { return move_; }
    // Why the selection is not offered for the Trash; hidden while it is.
    QLabel* keptLine() const { return kept_; }
    SurfaceTable* table() const { return table_; }
    LargeFilesModel* rows() const { return rows_; }
    const std::unordered_set<NodeID>& selection() const { return selection_; }

    // The identifiers a right-click at `row` acts on (none: empty space).
    std::unordered_set<NodeID> clickedIdentifiers(const std::optional<int>& row) const;
    // The context menu for those identifiers.
    QList<QAction*> menuActions(const std::unordered_set<NodeID>& ids, QObject* parent);
    // The table's primary action.
    void activate(const std::unordered_set<NodeID>& ids);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void reloadRows();
    void selectionEdited();
    const FileNode* listed(const NodeID& id) const;
    // The listed files among `ids` that the review would keep from the Trash, in list order.
    std::vector<const FileNode*> kept(const std::unordered_set<NodeID>& ids) const;

    AppModel& model_;
    QComboBox* picker_;
    QLabel* count_;
    QPushButton* export_;
    QPushButton* add_;
    QPushButton* move_;
    QLabel* kept_;
    SurfaceTable* table_;
    LargeFilesModel* rows_;
    std::unordered_set<NodeID> selection_;
    bool applyingSelection_ = false;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
};

} // namespace bytegarden
