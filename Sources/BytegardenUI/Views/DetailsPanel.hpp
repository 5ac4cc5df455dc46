#pragma once
// The explorer's right-hand column: the current folder, the one selected item or a summary of
// several, with the item actions and the two cleanup actions. It keeps no state of its own.
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/ProtectedPaths.hpp"

#include <QPointer>
#include <QScrollArea>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QPushButton;
class QVBoxLayout;

namespace bytegarden {

class AppModel;

class DetailsPanel : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int padding = 16;
    static constexpr int spacing = 12;
    static constexpr int maxListedPaths = 12;

    explicit DetailsPanel(AppModel& model, QWidget* parent = nullptr);

    // What the trash section acts on, decided by the mode and the item.
    struct TrashTarget {
        std::vector<NodeID> ids;
        std::int64_t bytes = 0;
        std::int64_t count = 0;
        std::optional<std::string> blockedReason;
        // Blocked by the review's own rules: the reason is also the actions' tooltip.
        bool kept = false;
        // Beside items that may go, what the review would leave out and why; empty when nothing.
        QString leftOut;
    };

    // The button of a label, or none; for tests and the Ctrl+Backspace shortcut.
    QPushButton* button(const QString& label) const;
    QWidget* content() const { return content_; }

protected:
    bool viewportEvent(QEvent* event) override;

private:
    void scheduleRefresh() { refreshes_.schedule(); }
    void refresh();
    void buildSingle(QVBoxLayout* column, const FileNode& node, bool isCurrent);
    void buildSeveral(QVBoxLayout* column, const std::vector<FileNode>& nodes);
    void buildTrashSection(QVBoxLayout* column, const TrashTarget& target);
    // The review's answers for what the panel shows, as it was built with them: new answers
    // about other items change nothing here.
    std::vector<std::optional<ProtectionReason>> shownProtections() const;
    std::vector<std::optional<ProtectionReason>> builtWith_;

    AppModel& model_;
    // A screen the window let go of may outlive the model until its deferred deletion; a theme
    // change then must not reach the model.
    QPointer<AppModel> alive_;
    QWidget* content_ = nullptr;
    CoalescedRefresh refreshes_{this, model_, [this] { refresh(); }};
};

} // namespace bytegarden
