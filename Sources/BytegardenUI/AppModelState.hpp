#pragma once
// The small records the application model keeps in its observed properties. Plain values;
// none of them is stored in the database.
#include "Cleanup/CleanupPlanItem.hpp"
#include "Domain/CleanupRecords.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Identifiers.hpp"
#include "Domain/ScanSnapshot.hpp"
#include "Domain/VolumeScope.hpp"
#include "Platform/Clock.hpp"
#include "Presentation/ExploreModel.hpp"
#include "Presentation/ScanTexts.hpp"
#include "Treemap/NestedTreemap.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace bytegarden {

// MARK: Explorer view mode

enum class ExploreViewMode { treemap, table };
inline constexpr std::array<ExploreViewMode, 2> allExploreViewModes{ExploreViewMode::treemap, ExploreViewMode::table};
std::string_view toText(ExploreViewMode mode);
// Exact and case-sensitive: only "treemap" and "table".
std::optional<ExploreViewMode> parseExploreViewMode(std::string_view text);
std::string exploreViewModeLabel(ExploreViewMode mode);

// MARK: Running scan

// The running scan as the screens show it. Not comparable: every assignment notifies.
struct ScanState {
    JobID jobID;
    std::string scopeName;
    std::optional<ScanProgressPresentation> presentation;
    std::vector<std::string> warnings;
    std::int64_t suppressedWarnings = 0;
    // Warning events that came after the held lines were full: not shown, but still counted.
    std::int64_t droppedWarnings = 0;
    bool isCancelling = false;
    // The snapshot is being written: the explore screen can be made meanwhile.
    bool isCommitting = false;
    // "Waiting for <folder> to answer…" while the counts shown have stood still for a while, or the
    // wait for the save of the scan before it.
    std::optional<std::string> waitingNote;
    // The time the scan has taken, counted on between progress reports (the preparation and the
    // commit send none): the later of the last report's and the time counted here since.
    std::string elapsedLabel = "0:00";
    std::chrono::nanoseconds elapsed{};
    BootClock::time_point elapsedCountedAt = BootClock::now();

    ScanState(JobID jobID, std::string scopeName) : jobID(jobID), scopeName(std::move(scopeName)) {}
};

// MARK: Map scene

struct SceneSize {
    double width = 0;
    double height = 0;
    bool operator==(const SceneSize&) const = default;
};

// The last computed map layout of one folder. Not comparable.
struct TreemapScene {
    NestedTreemapLayout<NodeID> layout;
    std::unordered_map<NodeID, FileNode> nodes;
    SceneSize size;
    NodeID rootID;
    SizeMode sizeMode = SizeMode::logical;
    // The node of each placement, by index, pointing into `nodes` (null where it has none), so
    // painting looks nothing up. Found here when not given; a copy points into its own nodes.
    std::vector<const FileNode*> cellNodes;

    TreemapScene() = default;
    TreemapScene(NestedTreemapLayout<NodeID> layout, std::unordered_map<NodeID, FileNode> nodes, SceneSize size,
                 NodeID rootID, SizeMode sizeMode, std::vector<const FileNode*> cellNodes = {});
    TreemapScene(const TreemapScene& other);
    TreemapScene& operator=(const TreemapScene& other);
    // A moved map keeps its nodes where they are.
    TreemapScene(TreemapScene&&) noexcept = default;
    TreemapScene& operator=(TreemapScene&&) noexcept = default;

private:
    void findCellNodes();
};

// MARK: Scan intent

// Why the running scan was started.
struct ScanIntent {
    struct Explore {
        bool operator==(const Explore&) const = default;
    };
    struct Applications {
        bool operator==(const Applications&) const = default;
    };
    struct Uninstall {
        NodeID appID;
        std::vector<std::string> paths; // the application's own path first, then its related places
        bool operator==(const Uninstall&) const = default;
    };

    std::variant<Explore, Applications, Uninstall> value = Explore{};

    static ScanIntent explore() { return {Explore{}}; }
    static ScanIntent applications() { return {Applications{}}; }
    static ScanIntent uninstall(NodeID appID, std::vector<std::string> paths) {
        return {Uninstall{appID, std::move(paths)}};
    }

    template <class Case>
    bool is() const noexcept {
        return std::holds_alternative<Case>(value);
    }
    template <class Case>
    const Case* as() const noexcept {
        return std::get_if<Case>(&value);
    }

    bool operator==(const ScanIntent&) const = default;
};

// MARK: Cleanup review

// One cleanup review from planning to receipt. Not comparable.
struct CleanupFlow {
    enum class Stage { reviewing, moving, done };

    CleanupPlan plan;
    std::vector<CleanupPlanItem> items;
    Stage stage = Stage::reviewing;
    bool acknowledged = false;
    // Moving: the user asked to stop; the item in hand is finished, the rest stays.
    bool cancelling = false;
    std::optional<CleanupReceipt> receipt;
    std::optional<std::string> error;

    CleanupFlow(CleanupPlan plan, std::vector<CleanupPlanItem> items)
        : plan(std::move(plan)), items(std::move(items)) {}

    // Computed from items on every read, in their order. An item both protected and covered is
    // listed as blocked and as covered.
    std::vector<CleanupPlanItem> actionable() const;
    std::vector<CleanupPlanItem> blocked() const;
    std::vector<CleanupPlanItem> covered() const;
};

// MARK: History

struct HistoryEntry {
    VolumeScope scope;
    std::vector<ScanSnapshot> snapshots; // newest first
};

// MARK: Background work

// A handle of asynchronous work the model started (the scan's consumer, the capacity loop),
// compared by identity. cancel() asks the work to stop; wait() blocks until the work's own
// threads are done. Only the model's shutdown waits, and a waiter never needs the GUI thread.
class ModelTask {
public:
    ModelTask() = default;
    ModelTask(const ModelTask&) = delete;
    ModelTask& operator=(const ModelTask&) = delete;

    // Run once by the first cancel(), on the cancelling thread.
    void setCancelHandler(std::function<void()> handler);
    // Blocks until the work's threads have stopped; run by wait().
    void setWaiter(std::function<void()> waiter);

    void cancel();
    bool isCancelled() const;
    void wait();

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> cancelHandler_;
    std::function<void()> waiter_;
};

using TaskHandle = std::shared_ptr<ModelTask>;

} // namespace bytegarden

template <>
struct std::hash<bytegarden::ScanIntent> {
    std::size_t operator()(const bytegarden::ScanIntent& intent) const noexcept;
};
