#pragma once
// The history: the newest cleanup actions with their outcomes, then every stored snapshot grouped
// by the scope it was taken of, each to open again, each scope to scan again. It loads nothing:
// the ways in reload the model's history first.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "Domain/Date.hpp"

#include <QWidget>

#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bytegarden {

class AppModel;
class Card;
class RowListView;

class HistoryView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int maximumWidth = 900;
    static constexpr int shownActions = 50;
    static constexpr int timeColumnWidth = 150;

    explicit HistoryView(AppModel& model, QWidget* parent = nullptr);

    // The time column's width for the log's time text.
    static int timeColumnWidthFor(const RowText& text);

    // The abbreviated date and shortened time in the local time zone: "Dec 12, 2026 at 6:14 PM".
    static QString dateText(Date date);

    // What is shown, for tests: null or empty when not shown.
    Card* emptyCard() const { return empty_; }
    Card* logCard() const { return log_; }
    RowListView* logList() const { return logList_; }
    const std::vector<Card*>& scopeCards() const { return scopeCards_; }
    const std::vector<RowListView*>& snapshotLists() const { return snapshotLists_; }
    const std::vector<QPushButton*>& scanAgainButtons() const { return scanAgain_; }

private:
    void scheduleRebuild() { rebuilds_.schedule(); }
    void rebuild();
    void updateScanButtons();

    AppModel& model_;
    QVBoxLayout* column_;
    CoalescedRefresh rebuilds_{this, model_, [this] { rebuild(); }};

    Card* empty_ = nullptr;
    Card* log_ = nullptr;
    RowListView* logList_ = nullptr;
    std::vector<Card*> scopeCards_;
    std::vector<RowListView*> snapshotLists_;
    std::vector<QPushButton*> scanAgain_;
};

} // namespace bytegarden
