#pragma once
// What the detail column shows while a scan runs: the scope and phase, activity, three figures,
// the unreadable and excluded counts, the warning lines, and Cancel. Everything comes from the
// model's scan state; the one action is cancelScan().
#include "BytegardenUI/Views/CoalescedRefresh.hpp"

#include <QAbstractListModel>
#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace bytegarden {

class AppModel;
class Callout;
class Card;
class ScreenHeader;
class StatTile;

// The warning lines in arrival order, then "and N more" while warnings went unshown.
class WarningLinesModel final : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void setLines(std::vector<std::string> lines, std::int64_t notShown);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    static QString moreLine(std::int64_t count);

private:
    std::vector<std::string> lines_;
    std::int64_t notShown_ = 0;
};

class ScanView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 20;
    static constexpr int padding = 32;
    static constexpr int maximumWidth = 900;
    static constexpr int tileSpacing = 12;
    static constexpr int notesSpacing = 4;
    static constexpr int notesMaximumHeight = 160;
    static constexpr int lineSpacing = 2;

    explicit ScanView(AppModel& model, QWidget* parent = nullptr);

    ScreenHeader* header() const { return header_; }
    QProgressBar* progressBar() const { return progress_; }
    StatTile* itemsTile() const { return items_; }
    StatTile* bytesTile() const { return bytes_; }
    StatTile* elapsedTile() const { return elapsed_; }
    Callout* waitingCallout() const { return waiting_; }
    Callout* unreadableCallout() const { return unreadable_; }
    Callout* excludedCallout() const { return excluded_; }
    Card* notesCard() const { return notes_; }
    QListView* notesList() const { return notesList_; }
    WarningLinesModel* noteLines() const { return lines_; }
    QPushButton* cancelButton() const { return cancel_; }
    // The first stop: the column with the header, the figures and the notes.
    QWidget* column() const { return column_; }

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void refreshColors();
    void fitNotes();

    AppModel& model_;
    QWidget* column_;
    ScreenHeader* header_;
    QProgressBar* progress_;
    StatTile* items_;
    StatTile* bytes_;
    StatTile* elapsed_;
    Callout* waiting_;
    Callout* unreadable_;
    Callout* excluded_;
    Card* notes_;
    QLabel* notesHeading_;
    QListView* notesList_;
    WarningLinesModel* lines_;
    QLabel* footer_;
    QPushButton* cancel_;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
};

} // namespace bytegarden
