#pragma once
// The insights screen: one card for each storage sink the detectors found in the open snapshot,
// with its risk, its explanation and its matches to pick, then the breakdown by file type and kind.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "Insights/InsightsEngine.hpp"

#include <QAbstractTableModel>
#include <QWidget>

#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

class QLabel;
class QPushButton;
class QProgressBar;
class QScrollArea;
class QTableView;
class QVBoxLayout;

namespace bytegarden {

class AppModel;
class Callout;
class Card;
class InsightsView;

// Matches of one card (the first 200 of a list), each with its pick box, size and two buttons; a
// list of protected matches shows each one's reason instead of a pick box.
class InsightMatchesModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    // The reason column, last in the model, is shown after the path, in protected lists only.
    enum Column { path, size, map, finder, reason, columns };

    InsightMatchesModel(InsightsView& screen, const InsightResult& result, std::vector<const FileNode*> matches,
                        bool protectedList, QObject* parent = nullptr);

    void picksChanged();
    void setColors(const QColor& muted, const QColor& warning);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    const FileNode& match(int row) const { return *matches_[static_cast<std::size_t>(row)]; }

private:
    InsightsView& screen_;
    const InsightResult& result_;
    std::vector<const FileNode*> matches_;
    bool protected_;
    QColor muted_;
    QColor warning_;
};

// One detector's card.
class InsightCard final : public QWidget {
    Q_OBJECT
public:
    static constexpr int listedMatches = 200;
    static constexpr int spacing = 8;

    InsightCard(InsightsView& screen, const InsightResult& result, QWidget* parent = nullptr);

    const InsightResult& result() const { return result_; }
    // The picked matches of this card, in the result's order; protected ones are never picked.
    std::vector<NodeID> pickedMatches() const;
    bool isHighRisk() const;
    bool isOpen() const;

    QPushButton* showHideButton() const { return showHide_; }
    QPushButton* selectAllButton() const { return selectAll_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* reviewButton() const { return review_; }
    QTableView* matchList() const { return matches_; }
    QLabel* moreLine() const { return more_; }
    // The matches a review would keep, listed apart with their reasons, and the line that says how
    // much of the total they hold (none: nothing is protected).
    QTableView* protectedList() const { return protectedMatches_; }
    QLabel* protectedMoreLine() const { return protectedMore_; }
    QLabel* protectedLine() const { return protectedLine_; }
    QLabel* riskLabel() const { return riskLabel_; }
    // "… of this is protected and is not offered for the Trash."
    static QString protectedText(std::int64_t bytes, bool all);
    Card* card() const { return card_; }

    // Reads the screen's open cards and picks again.
    void refresh();

private:
    void refreshColors();
    // One list of matches with its "Showing the largest 200 of …" line when it is longer.
    QTableView* addList(std::vector<const FileNode*> matches, bool protectedList, InsightMatchesModel*& model,
                        QLabel*& more);

    InsightsView& screen_;
    const InsightResult& result_;
    std::vector<const FileNode*> movable_;
    std::vector<const FileNode*> kept_;
    Card* card_;
    QLabel* riskLabel_;
    QWidget* riskDot_;
    std::vector<QLabel*> inkLabels_;
    std::vector<QLabel*> mutedLabels_;
    QPushButton* showHide_;
    QPushButton* selectAll_;
    QPushButton* clear_;
    QPushButton* add_;
    QPushButton* review_;
    bool listsMade_ = false;
    QTableView* matches_ = nullptr;
    InsightMatchesModel* matchesModel_ = nullptr;
    QLabel* more_ = nullptr;
    QLabel* protectedLine_ = nullptr;
    QLabel* protectedHeader_ = nullptr;
    QTableView* protectedMatches_ = nullptr;
    InsightMatchesModel* protectedModel_ = nullptr;
    QLabel* protectedMore_ = nullptr;
};

class InsightsView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 24;
    static constexpr int spacing = 16;
    static constexpr int maximumWidth = 980;
    static constexpr int breakdownSpacing = 12;
    static constexpr int kindCardWidth = 280;
    static constexpr int shownFileTypes = 12;

    explicit InsightsView(AppModel& model, QWidget* parent = nullptr);

    AppModel& model() const { return model_; }

    // The screen's own state: the open cards and the picked matches (one set for all cards).
    const std::set<std::string>& expanded() const { return expanded_; }
    const std::unordered_set<NodeID>& picked() const { return picked_; }
    void setOpen(const std::string& detectorID, bool open);
    void pick(const std::vector<NodeID>& ids, bool on);

    const std::vector<InsightCard*>& cards() const { return cards_; }
    InsightCard* card(const std::string& detectorID) const;
    Callout* errorCallout() const { return error_; }
    QWidget* progressRow() const { return progress_; }
    QLabel* noResultsLabel() const { return noResults_; }
    QWidget* breakdownRow() const { return breakdown_; }

    // The section at the foot of the screen for a report.
    static QWidget* breakdown(const InsightsReport& report, QWidget* parent = nullptr);
    // The length of one file-type bar in an area `width` wide.
    static double barLength(std::int64_t bytes, std::int64_t total, double width);
    // The sum of every extension entry's bytes, at least 1.
    static std::int64_t fileTypeTotal(const std::vector<BreakdownEntry>& extensions);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void rebuildBody();
    void refreshCards();

    AppModel& model_;
    QScrollArea* scroll_;
    QVBoxLayout* column_;
    Callout* error_;
    QWidget* progress_;
    QWidget* body_ = nullptr;
    QLabel* noResults_ = nullptr;
    QWidget* breakdown_ = nullptr;
    std::vector<InsightCard*> cards_;
    // The report the cards show, kept whole while they refer into it.
    std::shared_ptr<const InsightsReport> shown_;
    std::set<std::string> expanded_;
    std::unordered_set<NodeID> picked_;
    bool indicatorOnScreen_ = false;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
    CoalescedRefresh cardRefreshes_{this, model_, [this] { refreshCards(); }};
};

} // namespace bytegarden
