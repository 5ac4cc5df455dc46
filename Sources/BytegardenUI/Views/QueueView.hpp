#pragma once
// The cleanup queue: the items staged for one later review, each with a Remove button, and the
// footer that opens one review for everything staged. It moves nothing itself.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "Domain/FileNode.hpp"

#include <QWidget>

#include <cstdint>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace bytegarden {

class AppModel;
class Callout;
class RowListView;
class ScreenHeader;

class QueueView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int spacing = 16;
    static constexpr int padding = 24;

    explicit QueueView(AppModel& model, QWidget* parent = nullptr);

    // "3 items · up to 1.2 MB on disk": the listed items, and the on-disk bytes of those the
    // review would move.
    static QString totalsLine(std::int64_t listed, std::int64_t bytes);
    static QString reviewTitle(std::int64_t count);

    ScreenHeader* header() const { return header_; }
    // The empty state's callout; hidden while items are listed.
    Callout* emptyCallout() const { return empty_; }
    RowListView* list() const { return list_; }
    QPushButton* reviewButton() const { return review_; }
    QPushButton* clearButton() const { return clear_; }
    QWidget* footer() const { return footer_; }

protected:
    // Ctrl+Backspace reviews everything staged, as the review button does, while items are listed.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void removeRow(int row);

    AppModel& model_;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
    // The listed nodes, in the rows' order, as the last refresh resolved them.
    std::vector<FileNode> listed_;

    ScreenHeader* header_;
    Callout* empty_;
    RowListView* list_;
    QWidget* footer_;
    QPushButton* review_;
    QPushButton* clear_;
};

} // namespace bytegarden
