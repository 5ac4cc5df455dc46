#pragma once
// The roll-up of sizes, descendant counts and partial marks from children to parents, and the
// conversion of a scan's records into the nodes of its snapshot.
#include "Accounting/ScanRecord.hpp"
#include "Domain/DomainError.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Identifiers.hpp"
#include "Domain/ScanPorts.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace bytegarden {

struct AggregateTotals {
    std::int64_t logicalBytes = 0;
    std::int64_t allocatedBytes = 0;
    std::int64_t inaccessibleBytes = 0;
    std::int64_t inaccessibleCount = 0;
    std::int64_t nodeCount = 0;

    bool operator==(const AggregateTotals&) const = default;
};

struct TreeAggregator {
    TreeAggregator() = delete;

    // One backward pass in place: every record adds its sizes and one more than its descendant
    // count to its parent, and an inaccessible or partial record makes its parent partial. Throws
    // DomainError::invariantViolated when a non-root record has no parent or a parent at or after
    // its own position (records already passed keep their changes). Sums saturate.
    static AggregateTotals aggregate(ScanRecordList& records);
    static AggregateTotals aggregate(std::vector<ScanRecord>& records);

    // Reorders the records by their relative paths in byte order and renumbers the parent
    // positions (a folder's path is a prefix of its entries', so parents still come first): a
    // commit in this order appends to the node table and its path and parent indexes instead of
    // writing all over them. Siblings share their folder's path, so their last path components
    // decide. Run it after aggregate(), which vouches for the parent positions; a list it would
    // refuse is left as it is.
    static void orderByPath(ScanRecordList& records);

    // Gives every record a fresh identifier, handed out in ascending byte order along the list
    // (the first record gets the smallest): the commit then fills the unique index on the
    // identifiers at its end instead of at random places. Run it after orderByPath(); only list
    // positions link the records, so the identifiers made during the walk are simply replaced.
    static void issueOrderedIdentifiers(ScanRecordList& records);
    // orderByPath() and issueOrderedIdentifiers() in one: the identifiers are made on a thread of
    // their own while the records are ordered.
    static void orderByPathIssuingIdentifiers(ScanRecordList& records);

    // One node per record, in record order; each parentID is the id of the record at parentIndex.
    // A regular file's extension is its type as FileNames names it. Run it after aggregate(), which
    // vouches for the parent positions. The rvalue form frees the records once the nodes are made.
    static std::vector<FileNode> nodes(const ScanRecordList& records, const SnapshotID& snapshotID);
    static std::vector<FileNode> nodes(ScanRecordList&& records, const SnapshotID& snapshotID);
    static std::vector<FileNode> nodes(const std::vector<ScanRecord>& records, const SnapshotID& snapshotID);
    // The same nodes, each made only when it is read: the source owns the records, and a commit
    // reading it never holds the whole list of nodes.
    static std::shared_ptr<const NodeSource> nodeSource(ScanRecordList&& records, const SnapshotID& snapshotID);
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::AggregateTotals> {
    std::size_t operator()(const bytegarden::AggregateTotals& t) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(t.logicalBytes);
        h = bytegarden::mixHash(h, std::hash<std::int64_t>{}(t.allocatedBytes));
        h = bytegarden::mixHash(h, std::hash<std::int64_t>{}(t.inaccessibleBytes));
        h = bytegarden::mixHash(h, std::hash<std::int64_t>{}(t.inaccessibleCount));
        return bytegarden::mixHash(h, std::hash<std::int64_t>{}(t.nodeCount));
    }
};
