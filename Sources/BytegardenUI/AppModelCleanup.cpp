// The cleanup queue and the review: staging items of the open snapshot, planning a review of
// every picked item, moving the reviewed items to the Trash through the executor, and bringing
// the screens up to date afterwards. Planning and moving look at the scanned folder, which may be
// on a mount that stopped answering: a plan is waited for on a thread of its own (the executor
// plans each on a thread of its own too), and each move runs on one, never on the pool that
// shutdown waits for. Their results come back to the GUI thread by queued calls.
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Presentation/Format.hpp"
#include "Scan/WalkCoordination.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <algorithm>

namespace bytegarden {

namespace {

struct PlannedReview {
    CleanupPlan plan;
    std::vector<CleanupPlanItem> items;
};

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "The cleanup could not be completed.";
}

} // namespace

// MARK: Queue

void AppModel::enqueue(const std::vector<NodeID>& asked) {
    if (!snapshot_) return;
    const SnapshotID snapshotID = snapshot_->id;
    // The queue holds only what the review would move, as far as its rules are known here.
    std::vector<NodeID> ids;
    for (const auto& id : asked)
        if (!protection(id)) ids.push_back(id);
    if (ids.empty() && !asked.empty()) return;
    // A queue of another snapshot starts again, so only what it holds for this one counts.
    const auto before = queue_.snapshotID == snapshotID ? queue_.count() : std::size_t{0};
    mutateQueue([&](CleanupQueue& queue) { queue.add(ids, snapshotID); });
    const auto added = static_cast<std::int64_t>(queue_.count() - before);
    announce(added == 1 ? std::string("Added to the cleanup queue.")
                        : Format::items(added) + " added to the cleanup queue.");
}

void AppModel::enqueue(const std::unordered_set<NodeID>& ids) { enqueue(std::vector<NodeID>(ids.begin(), ids.end())); }

void AppModel::dequeue(const NodeID& id) {
    mutateQueue([&](CleanupQueue& queue) { queue.remove(id); });
}

void AppModel::clearQueue() {
    mutateQueue([](CleanupQueue& queue) { queue.clear(); });
}

std::vector<FileNode> AppModel::queuedNodes() const {
    std::vector<FileNode> nodes;
    nodes.reserve(queue_.ids.size());
    for (const auto& id : queue_.ids) {
        std::optional<FileNode> node;
        if (explore_) node = explore_->node(id);
        if (!node) {
            try {
                node = services_->repository()->node(id);
            } catch (...) {
                node.reset();
            }
        }
        if (node) nodes.push_back(std::move(*node));
    }
    return nodes;
}

void AppModel::reviewQueue() { beginCleanup(queue_.ids); }

void AppModel::beginCleanupOfSelection() {
    if (!explore_) return;
    const auto& selection = explore_->selection();
    beginCleanup(std::vector<NodeID>(selection.begin(), selection.end()));
}

// MARK: Review

void AppModel::beginCleanup(const std::vector<NodeID>& ids) {
    if (!snapshot_ || ids.empty()) return;
    const SnapshotID snapshotID = snapshot_->id;
    const bool queued = runOnOwnThread<PlannedReview>(
        // The job holds the executor until its future has answered.
        [executor = services_->cleanup(), ids, snapshotID] {
            CleanupPlan plan = executor->plan(ids, snapshotID).get();
            // The review lists every picked item with its status; the stored plan keeps only
            // what will move and the protections.
            auto items = executor->planItems(ids, plan.snapshotID);
            return PlannedReview{std::move(plan), std::move(items)};
        },
        [snapshotID](AppModel& model, std::shared_future<PlannedReview> result) {
            --model.cleanupPlansPreparing_;
            // A review belongs to the snapshot it was planned in: once another is open, or being
            // opened, it is dropped, and an uninstall it was part of ends with it.
            if (!model.snapshot_ || model.snapshot_->id != snapshotID ||
                (model.openingSnapshot_ && model.openingTarget_ != snapshotID)) {
                if (model.restoreSnapshotAfterCleanup_ && !model.cleanupFlow_) model.abandonUninstall();
                return;
            }
            std::optional<CleanupFlow> flow;
            try {
                const PlannedReview& planned = result.get();
                flow.emplace(planned.plan, planned.items);
            } catch (...) {
                model.setErrorMessage(describe(std::current_exception()));
                return;
            }
            model.setCleanupFlow(std::move(flow));
            model.setShowCleanupSheet(true);
        });
    if (queued) ++cleanupPlansPreparing_;
}

void AppModel::acknowledgeCleanup(bool acknowledged) {
    if (!cleanupFlow_ || cleanupFlow_->stage != CleanupFlow::Stage::reviewing) return;
    if (cleanupFlow_->acknowledged == acknowledged) return;
    mutateCleanupFlow([&](std::optional<CleanupFlow>& flow) { flow->acknowledged = acknowledged; });
}

void AppModel::confirmCleanup() {
    if (!cleanupFlow_ || !cleanupFlow_->acknowledged || cleanupFlow_->stage != CleanupFlow::Stage::reviewing) return;
    mutateCleanupFlow([](std::optional<CleanupFlow>& flow) { flow->stage = CleanupFlow::Stage::moving; });
    const PlanID planID = cleanupFlow_->plan.id;
    const SnapshotID snapshotID = cleanupFlow_->plan.snapshotID;
    // Counted apart from the review, which the user may dismiss while the move still runs.
    auto cancel = trashMoveStarted(planID);
    // Each move runs on a thread of its own: one stuck on a mount holds no later move or plan.
    runOnOwnThread<CleanupReceipt>(
        [executor = services_->cleanup(), planID, cancel] {
            executor->confirm(planID);
            auto run = executor->run(planID, cancel.get());
            if (run.loggingFailure) throw CleanupLoggingError(std::move(run.receipt), *run.loggingFailure);
            return std::move(run.receipt);
        },
        [planID, snapshotID](AppModel& model, std::shared_future<CleanupReceipt> result) {
            model.finishCleanup(planID, snapshotID, result);
        });
}

void AppModel::cancelCleanup() {
    if (!cleanupFlow_ || cleanupFlow_->stage != CleanupFlow::Stage::moving || cleanupFlow_->cancelling) return;
    for (const auto& move : trashMoves_)
        if (move.planID == cleanupFlow_->plan.id) move.cancel->cancel();
    mutateCleanupFlow([](std::optional<CleanupFlow>& flow) { flow->cancelling = true; });
}

void AppModel::finishCleanup(const PlanID& planID, const SnapshotID& snapshotID,
                             const std::shared_future<CleanupReceipt>& result) {
    trashMoveEnded(planID);
    std::optional<CleanupReceipt> receipt;
    std::optional<std::string> error;
    try {
        receipt = result.get();
    } catch (const CleanupLoggingError& failure) {
        // The items were handled and the receipt tells how; only the history is incomplete.
        receipt = failure.receipt();
        error = failure.description();
    } catch (...) {
        error = describe(std::current_exception());
    }

    if (cleanupFlow_ && cleanupFlow_->plan.id == planID) {
        mutateCleanupFlow([&](std::optional<CleanupFlow>& flow) {
            flow->receipt = receipt;
            flow->error = error;
            flow->stage = CleanupFlow::Stage::done;
        });
    }
    // A move that failed as a whole changed nothing on disk: nothing to announce or refresh.
    if (!receipt) return;

    const auto moved = std::count_if(receipt->actions.begin(), receipt->actions.end(),
                                     [](const CleanupAction& action) { return action.result.isSucceeded(); });
    announce(Format::items(static_cast<std::int64_t>(moved)) + " moved to the Trash.");
    refreshAfterMove(snapshotID);
    finishUninstallIfNeeded(*receipt);
}

void AppModel::refreshAfterCleanup() {
    if (snapshot_) refreshAfterMove(snapshot_->id);
}

void AppModel::refreshAfterMove(const SnapshotID& movedIn) {
    if (!snapshot_ || !explore_) return;

    // Moved items are stale now: every answer is asked again.
    forgetProtections();
    reloadExplore();
    setInsightsReport(std::nullopt);
    setInsightsReport(std::nullopt);
    setLargeFiles({});
    // Items staged from another snapshot were not part of this move.
    if (queue_.snapshotID == movedIn) clearQueue();
    if (!mapFilter_.detectors.empty()) {
        loadInsights();
    } else {
        MapFilter filter = mapFilter_;
        filter.highlighted.clear();
        setMapFilter(std::move(filter));
    }
    loadHistory();
}

void AppModel::reloadExplore() {
    // An opening under way may have read the nodes before they changed: read again once it is in.
    if (openingSnapshot_) reloadAfterOpening_ = true;
    if (!snapshot_ || !explore_) return;
    try {
        ExploreModel fresh(*snapshot_, services_->repository(), explore_->current().id, explore_->sizeMode(),
                           explore_->colorMode);
        setExplore(std::move(fresh));
    } catch (...) {
        // The old explore state stays.
    }
    setTreemapScene(std::nullopt);
}

void AppModel::recoverInterruptedMoves() {
    // It looks for items on disk, perhaps on a mount that stopped answering: never on the pool
    // that shutdown waits for.
    runOnOwnThread<std::size_t>(
        [executor = services_->cleanup()] { return executor->recoverInterruptedMoves(); },
        [](AppModel& model, std::shared_future<std::size_t> result) {
            std::size_t changed = 0;
            try {
                changed = result.get();
            } catch (...) {
                return;
            }
            if (changed == 0) return;
            model.loadHistory();
            model.reloadExplore();
        });
}

void AppModel::dismissCleanup() {
    // The move runs on and its receipt must be seen: the review stays until the move is done,
    // unless the user stopped it (the item in hand may take as long as its mount).
    if (cleanupFlow_ && cleanupFlow_->stage == CleanupFlow::Stage::moving && !cleanupFlow_->cancelling) return;
    setShowCleanupSheet(false);
    setCleanupFlow(std::nullopt);
    if (!restoreSnapshotAfterCleanup_) return;
    // The review came from an uninstall: back to the applications it was started from.
    ScanSnapshot restore = *restoreSnapshotAfterCleanup_;
    setRestoreSnapshotAfterCleanup(std::nullopt);
    setUninstallTarget(std::nullopt);
    openThen(restore, std::nullopt, [](AppModel& model) { model.setRoute(AppRoute::Apps{}); });
}

} // namespace bytegarden
