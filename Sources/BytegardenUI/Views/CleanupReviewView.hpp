#pragma once
// The one review every road to the Trash ends in, shown as the main window's sheet: "Preparing
// review…" until the model's flow exists, then every picked item with its status and the
// acknowledgement, "Moving to Trash…" with Cancel while the model moves them (once cancelled, the
// item in hand may take as long as its mount: Close leaves it to finish), then the receipt. It
// keeps no state: it reads the model's cleanup flow and calls the model's operations.
#include "BytegardenUI/AppModelState.hpp"
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "Domain/ProtectedPaths.hpp"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bytegarden {

class AppModel;
class Callout;
class RowListView;

class CleanupReviewView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int spacing = 12;
    static constexpr int padding = 20;
    static constexpr int minimumSheetWidth = 620;
    static constexpr int idealSheetWidth = 720;
    static constexpr int minimumSheetHeight = 420;
    static constexpr int listMinimumHeight = 200;
    static constexpr int receiptListMinimumHeight = 120;
    static constexpr int receiptListMaximumHeight = 240;

    explicit CleanupReviewView(AppModel& model, QWidget* parent = nullptr);

    QSize sizeHint() const override;

    // The sheet's texts.
    static QString reviewSummary(std::int64_t count, std::int64_t bytes);
    static QString moveTitle(std::int64_t count);
    static std::string_view reasonText(ProtectionReason reason);
    // The same for that node: an item kept for the Trash says whether it is the Trash, lies in it
    // already, or holds it.
    static std::string_view reasonText(ProtectionReason reason, const FileNode& node);
    // What a move offered beside items the review keeps says of those: the one kept (or how many,
    // and the first) will not be touched, and why. Empty when none is kept.
    static QString leftOutText(const std::vector<std::pair<FileNode, ProtectionReason>>& leftOut);
    // The receipt's summary: what moved and, with a receipt, what that frees.
    static QString receiptSummary(const CleanupFlow& flow);
    static QString notMovedText(std::int64_t count);

    // What the sheet shows now, for tests: the stage's widgets, null when not shown.
    enum class Shown { preparing, reviewing, moving, done };
    Shown shown() const { return shown_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* summaryLabel() const { return summary_; }
    QLabel* progressLabel() const { return progress_; }
    RowListView* list() const { return list_; }
    QCheckBox* acknowledgement() const { return acknowledgement_; }
    // The acknowledgement's words, wrapped beside the box; a click on them toggles it.
    QLabel* acknowledgementLabel() const { return acknowledgementLabel_; }
    QPushButton* cancelButton() const { return cancel_; }
    // While items move: "Cancel", then "Close" once the move was asked to stop.
    QPushButton* stopButton() const { return stop_; }
    QPushButton* moveButton() const { return move_; }
    // The receipt's warning over the items that stayed, and its error over a move that failed.
    Callout* callout() const { return callout_; }
    Callout* errorCallout() const { return errorCallout_; }
    RowListView* notMovedList() const { return notMoved_; }
    QPushButton* rescanButton() const { return rescan_; }
    QPushButton* doneButton() const { return done_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // Escape cancels the review; Return presses "Done" on the receipt. Both are taken here in
    // every stage, so the sheet never closes itself behind the model's back.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void clear();
    void buildProgress(const QString& text);
    void buildReview(const CleanupFlow& flow);
    void buildReceipt(const CleanupFlow& flow);
    void updateReview(const CleanupFlow& flow);
    void buildMoving(const CleanupFlow& flow);
    void updateMoving(const CleanupFlow& flow);
    QWidget* buttonRow(QPushButton* first, QPushButton* second);
    void finishAndRescan();

    AppModel& model_;
    QVBoxLayout* column_;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
    // The stage and plan the widgets were built for; a change of either builds them anew.
    Shown shown_ = Shown::preparing;
    std::optional<PlanID> builtPlan_;
    bool built_ = false;

    QLabel* title_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* progress_ = nullptr;
    RowListView* list_ = nullptr;
    QCheckBox* acknowledgement_ = nullptr;
    QLabel* acknowledgementLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* move_ = nullptr;
    QPushButton* stop_ = nullptr;
    Callout* callout_ = nullptr;
    Callout* errorCallout_ = nullptr;
    RowListView* notMoved_ = nullptr;
    QPushButton* rescan_ = nullptr;
    QPushButton* done_ = nullptr;
};

} // namespace bytegarden
