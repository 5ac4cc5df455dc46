#pragma once
// What a finished move did to each item it planned, sorted for the review's receipt. Every action
// of the receipt lands in exactly one list, so what the user asked to move and what was moved add
// up: an item that stayed where it was is never hidden among the ones carried along by a folder.
#include "BytegardenUI/AppModelState.hpp"
#include "Cleanup/CleanupPlanItem.hpp"
#include "Domain/CleanupRecords.hpp"

#include <optional>
#include <vector>

namespace bytegarden {

struct CleanupOutcome {
    struct Entry {
        NodeID nodeID;
        std::optional<FileNode> node; // from the review's items; none when the review did not list it
        CleanupResult result;
    };

    std::vector<Entry> moved;       // succeeded
    std::vector<Entry> insideMoved; // skipped only because a folder or package above it moved, taking it along
    std::vector<Entry> notMoved;    // failed, or skipped for any other reason; the result gives the reason

    std::size_t count() const noexcept { return moved.size() + insideMoved.size() + notMoved.size(); }

    // In the receipt's order; every list is empty while the flow has no receipt.
    static CleanupOutcome of(const CleanupFlow& flow);
    static CleanupOutcome of(const CleanupReceipt& receipt, const std::vector<CleanupPlanItem>& items);
};

} // namespace bytegarden
