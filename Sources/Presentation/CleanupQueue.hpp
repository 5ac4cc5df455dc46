/*
 * Keeps an ordered list of distinct node ids tied to one snapshot: add stages ids and switches
 * snapshots, remove and clear take them out, and the hash below agrees with the defaulted,
 * order-sensitive equality.
 */
#pragma once
#include "Domain/Identifiers.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

namespace bytegarden {

// The node identifiers of one snapshot staged for a later review, in staging order.
struct CleanupQueue {
    std::optional<SnapshotID> snapshotID;
    std::vector<NodeID> ids;

    std::size_t count() const { return ids.size(); }
    bool isEmpty() const { return ids.empty(); }
    bool contains(const NodeID& id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

    // Staging for another snapshot starts the list again for that snapshot.
    template <class Sequence>
    void add(const Sequence& incoming, const SnapshotID& snapshot) {
        if (snapshotID != snapshot) {
            snapshotID = snapshot;
            ids.clear();
        }
        // Seeding the set with what is already staged drops repeats from both sources: [a, b] plus
        // incoming [b, c, c] gives [a, b, c].
        std::unordered_set<NodeID> staged(ids.begin(), ids.end());
        for (const NodeID& id : incoming)
            if (staged.insert(id).second) ids.push_back(id);
    }

    void remove(const NodeID& id) { ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end()); }
    void clear() {
        ids.clear();
        snapshotID.reset();
    }

    bool operator==(const CleanupQueue&) const = default;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::CleanupQueue> {
    std::size_t operator()(const bytegarden::CleanupQueue& queue) const noexcept {
        // Doubling and adding one gives an odd number even after wrap-around, so a present
        // snapshot never starts from the 0 that means none.
        std::size_t s = queue.snapshotID ? std::hash<bytegarden::SnapshotID>{}(*queue.snapshotID) * 2 + 1 : 0;
        s = s * 31 + queue.ids.size();
        for (const auto& id : queue.ids) s = s * 31 + std::hash<bytegarden::NodeID>{}(id);
        return s;
    }
};
