/*
 * Sorts a receipt's actions in two passes over them: the first gathers the paths of what moved,
 * the second puts each action in one of three lists by its result and those paths.
 */
#include "BytegardenUI/CleanupOutcome.hpp"

#include "Domain/PathPolicy.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace bytegarden {

CleanupOutcome CleanupOutcome::of(const CleanupFlow& flow) {
    if (!flow.receipt) return {};
    return of(*flow.receipt, flow.items);
}

CleanupOutcome CleanupOutcome::of(const CleanupReceipt& receipt, const std::vector<CleanupPlanItem>& items) {
    // Points into `items` for the length of this call; of two items with the same id, the first is
    // kept.
    std::unordered_map<NodeID, const FileNode*> nodes;
    for (const auto& item : items) nodes.emplace(item.id(), &item.node);
    // Returns a copy, so the outcome doesn't depend on `items` afterwards.
    auto nodeOf = [&](const NodeID& id) -> std::optional<FileNode> {
        auto found = nodes.find(id);
        if (found == nodes.end()) return std::nullopt;
        return *found->second;
    };

    // Gathered before any sorting, since a skipped item may stand in the receipt ahead of its
    // folder. A moved item missing from `items` adds no path, so skips below it count as not
    // moved.
    std::vector<std::string_view> movedPaths;
    for (const auto& action : receipt.actions) {
        if (!action.result.isSucceeded()) continue;
        auto found = nodes.find(action.nodeID);
        if (found != nodes.end()) movedPaths.push_back(found->second->relativePath);
    }

    CleanupOutcome outcome;
    for (const auto& action : receipt.actions) {
        Entry entry{action.nodeID, nodeOf(action.nodeID), action.result};
        if (action.result.isSucceeded()) {
            outcome.moved.push_back(std::move(entry));
            continue;
        }
        // Only a skip whose folder really went counts as moved along; a skip for any other
        // reason, or below a folder that stayed, is an item that stayed.
        const bool carried = action.result.outcome == CleanupResult::Case::skipped && entry.node &&
                             std::any_of(movedPaths.begin(), movedPaths.end(), [&](std::string_view folder) {
                                 // With "a" moved, a skipped "a/b" is carried along, while a
                                 // failed "a/b" is not.
                                 return PathPolicy::isBelow(entry.node->relativePath, folder);
                             });
        (carried ? outcome.insideMoved : outcome.notMoved).push_back(std::move(entry));
    }
    return outcome;
}

} // namespace bytegarden
