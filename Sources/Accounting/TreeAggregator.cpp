#include "Accounting/TreeAggregator.hpp"

#include "Domain/Saturating.hpp"

#include <string>

namespace bytegarden {

namespace {

template <class List>
AggregateTotals aggregateList(List& records) {
    AggregateTotals totals;
    const std::size_t count = records.size();
    if (count == 0) return totals;

    // One backward pass. When position i is reached, everything below it (all at larger positions)
    // has been added into it, so its sizes are final and it can be counted right there.
    const auto carriesPartial = FileNodeFlags::inaccessible | FileNodeFlags::partial;
    auto countIfInaccessible = [&](const ScanRecord& record) {
        if (!record.flags.contains(FileNodeFlags::inaccessible)) return;
        ++totals.inaccessibleCount;
        totals.inaccessibleBytes = saturatingAdd(totals.inaccessibleBytes, record.logicalBytes);
    };
    for (std::size_t i = count - 1; i >= 1; --i) {
        const ScanRecord& record = records[i];
        if (!record.parentIndex)
            throw DomainError::invariantViolated("non-root record " + std::to_string(i) + " has no parent");
        const std::int64_t p = *record.parentIndex;
        if (p < 0)
            throw DomainError::invariantViolated("record " + std::to_string(i) + " has invalid parent " +
                                                 std::to_string(p));
        if (static_cast<std::size_t>(p) >= i)
            throw DomainError::invariantViolated("record " + std::to_string(i) + " has parent " + std::to_string(p) +
                                                 " discovered after it");
        countIfInaccessible(record);
        ScanRecord& parent = records[static_cast<std::size_t>(p)];
        parent.logicalBytes = saturatingAdd(parent.logicalBytes, record.logicalBytes);
        parent.allocatedBytes = saturatingAdd(parent.allocatedBytes, record.allocatedBytes);
        parent.descendantCount = saturatingAdd(parent.descendantCount, saturatingAdd(record.descendantCount, 1));
        if (!record.flags.isDisjoint(carriesPartial)) parent.flags.insert(FileNodeFlags::partial);
    }
    countIfInaccessible(records[0]);

    totals.logicalBytes = records[0].logicalBytes;
    totals.allocatedBytes = records[0].allocatedBytes;
    totals.nodeCount = static_cast<std::int64_t>(count);
    return totals;
}

FileNode nodeFrom(const ScanRecord& record, const SnapshotID& snapshotID, std::optional<NodeID> parentID) {
    return FileNode(record.id, snapshotID, parentID, record.stableFileID, record.relativePath, record.displayName,
                    record.kind, record.logicalBytes, record.allocatedBytes, record.modifiedAt,
                    record.descendantCount, record.flags, std::nullopt);
}

template <class List>
std::vector<FileNode> nodesFromList(const List& records, const SnapshotID& snapshotID) {
    std::vector<FileNode> nodes;
    nodes.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ScanRecord& record = records[i];
        std::optional<NodeID> parentID;
        if (record.parentIndex && *record.parentIndex >= 0 && static_cast<std::size_t>(*record.parentIndex) < i)
            parentID = records[static_cast<std::size_t>(*record.parentIndex)].id;
        nodes.push_back(nodeFrom(record, snapshotID, parentID));
    }
    return nodes;
}

} // namespace

AggregateTotals TreeAggregator::aggregate(ScanRecordList& records) { return aggregateList(records); }

AggregateTotals TreeAggregator::aggregate(std::vector<ScanRecord>& records) { return aggregateList(records); }

std::vector<FileNode> TreeAggregator::nodes(const ScanRecordList& records, const SnapshotID& snapshotID) {
    return nodesFromList(records, snapshotID);
}

std::vector<FileNode> TreeAggregator::nodes(const std::vector<ScanRecord>& records, const SnapshotID& snapshotID) {
    return nodesFromList(records, snapshotID);
}

std::vector<FileNode> TreeAggregator::nodes(ScanRecordList&& records, const SnapshotID& snapshotID) {
    std::vector<FileNode> nodes;
    nodes.reserve(records.size());
    // A parent always comes earlier, so its identifier is read from the nodes already built; the
    // records behind can be freed chunk by chunk.
    std::move(records).consume([&](ScanRecord&& record) {
        std::optional<NodeID> parentID;
        if (record.parentIndex && *record.parentIndex >= 0 &&
            static_cast<std::size_t>(*record.parentIndex) < nodes.size())
            parentID = nodes[static_cast<std::size_t>(*record.parentIndex)].id;
        nodes.emplace_back(record.id, snapshotID, parentID, std::move(record.stableFileID),
                           std::move(record.relativePath), std::move(record.displayName), record.kind,
                           record.logicalBytes, record.allocatedBytes, record.modifiedAt, record.descendantCount,
                           record.flags, std::nullopt);
    });
    return nodes;
}

} // namespace bytegarden
