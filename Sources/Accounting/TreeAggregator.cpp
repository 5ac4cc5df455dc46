#include "Accounting/TreeAggregator.hpp"

#include "Domain/Saturating.hpp"
#include "Platform/FileNames.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A regular file's type, named the Linux way (a shared library's version suffix is no type); the
// other kinds have none.
std::optional<std::string> storedExtension(const ScanRecord& record) {
    if (record.kind != FileKind::regular) return std::nullopt;
    return FileNames::fileExtension(record.displayName);
}

FileNode nodeFrom(const ScanRecord& record, const SnapshotID& snapshotID, std::optional<NodeID> parentID) {
    return FileNode(record.id, snapshotID, parentID, record.stableFileID, record.relativePath, record.displayName,
                    record.kind, record.logicalBytes, record.allocatedBytes, record.modifiedAt,
                    record.descendantCount, record.flags, storedExtension(record));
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

// Sorts identifiers by their bytes. Random ones spread evenly over their leading bits, so one
// counting pass on those bits puts a few in each bucket, and each bucket is then sorted alone.
void sortByBytes(std::vector<UUID>& ids) {
    const std::size_t count = ids.size();
    if (count < 4096) {
        std::sort(ids.begin(), ids.end());
        return;
    }
    unsigned bits = 1;
    while (bits < 24 && (std::size_t{1} << (bits + 1)) <= count / 2) ++bits;
    const auto bucket = [bits](const UUID& id) {
        const std::uint32_t lead = std::uint32_t{id.bytes[0]} << 24 | std::uint32_t{id.bytes[1]} << 16 |
                                   std::uint32_t{id.bytes[2]} << 8 | std::uint32_t{id.bytes[3]};
        return lead >> (32 - bits);
    };
    std::vector<std::size_t> start((std::size_t{1} << bits) + 1, 0);
    for (const UUID& id : ids) ++start[bucket(id) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::vector<UUID> sorted(count);
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (const UUID& id : ids) sorted[next[bucket(id)]++] = id;
    }
    for (std::size_t b = 0; b + 1 < start.size(); ++b)
        if (start[b + 1] - start[b] > 1) std::sort(sorted.begin() + start[b], sorted.begin() + start[b + 1]);
    ids = std::move(sorted);
}

} // namespace

AggregateTotals TreeAggregator::aggregate(ScanRecordList& records) { return aggregateList(records); }

AggregateTotals TreeAggregator::aggregate(std::vector<ScanRecord>& records) { return aggregateList(records); }

void TreeAggregator::orderByPath(ScanRecordList& records) {
    using Position = std::uint32_t;
    const std::size_t count = records.size();
    if (count < 3 || count > std::numeric_limits<Position>::max()) return;
    for (std::size_t i = 1; i < count; ++i) {
        const auto& parent = records[i].parentIndex;
        if (!parent || *parent < 0 || static_cast<std::size_t>(*parent) >= i) return;
    }

    std::vector<Position> order;
    {
        // Each folder's entries as one run of `children`, found through `firstChild`.
        std::vector<Position> firstChild(count + 1, 0);
        for (std::size_t i = 1; i < count; ++i) ++firstChild[static_cast<std::size_t>(*records[i].parentIndex) + 1];
        for (std::size_t p = 1; p <= count; ++p) firstChild[p] += firstChild[p - 1];
        std::vector<Position> children(count - 1);
        for (std::size_t i = 1; i < count; ++i)
            children[firstChild[static_cast<std::size_t>(*records[i].parentIndex)]++] = static_cast<Position>(i);
        for (std::size_t p = count; p > 0; --p) firstChild[p] = firstChild[p - 1];
        firstChild[0] = 0;

        // Siblings share their parent's path, so their last components decide. The first eight
        // bytes of each, big-endian, settle most comparisons without reaching the texts.
        const auto lastComponent = [&](std::size_t i) {
            const std::string& path = records[i].relativePath;
            const auto slash = path.rfind('/');
            return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
        };
        std::vector<std::uint64_t> leading(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string_view name = lastComponent(i);
            std::uint64_t key = 0;
            for (std::size_t b = 0; b < 8; ++b)
                key = (key << 8) | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
            leading[i] = key;
        }
        const auto byPath = [&](Position a, Position b) {
            if (leading[a] != leading[b]) return leading[a] < leading[b];
            return lastComponent(a) < lastComponent(b);
        };
        for (std::size_t p = 0; p < count; ++p)
            if (firstChild[p + 1] - firstChild[p] > 1)
                std::sort(children.begin() + firstChild[p], children.begin() + firstChild[p + 1], byPath);
        leading = {};

        order.reserve(count);
        std::vector<Position> stack{0};
        while (!stack.empty()) {
            const Position at = stack.back();
            stack.pop_back();
            order.push_back(at);
            for (Position c = firstChild[at + 1]; c > firstChild[at]; --c) stack.push_back(children[c - 1]);
        }
    }

    // Where each record goes; then the parents are renumbered and the records moved there, one
    // cycle of the permutation at a time (no second list).
    std::vector<Position> target(count);
    for (std::size_t k = 0; k < count; ++k) target[order[k]] = static_cast<Position>(k);
    order = {};
    for (std::size_t i = 1; i < count; ++i)
        records[i].parentIndex = static_cast<std::int64_t>(target[static_cast<std::size_t>(*records[i].parentIndex)]);
    for (std::size_t i = 0; i < count; ++i) {
        while (target[i] != i) {
            const Position to = target[i];
            // The next stop of the cycle is known now: fetch it while this one is swapped.
            const Position next = target[to];
            __builtin_prefetch(&records[next]);
            __builtin_prefetch(reinterpret_cast<const char*>(&records[next]) + 64);
            __builtin_prefetch(reinterpret_cast<const char*>(&records[next]) + 128);
            __builtin_prefetch(&target[target[next]]);
            std::swap(records[i], records[to]);
            target[to] = to;
            target[i] = next;
        }
    }
}

void TreeAggregator::issueOrderedIdentifiers(ScanRecordList& records) {
    std::vector<UUID> ids(records.size());
    for (UUID& id : ids) id = UUID::random();
    sortByBytes(ids);
    for (std::size_t i = 0; i < ids.size(); ++i) records[i].id = NodeID(ids[i]);
}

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
        auto extension = storedExtension(record);
        nodes.emplace_back(record.id, snapshotID, parentID, std::move(record.stableFileID),
                           std::move(record.relativePath), std::move(record.displayName), record.kind,
                           record.logicalBytes, record.allocatedBytes, record.modifiedAt, record.descendantCount,
                           record.flags, std::move(extension));
    });
    return nodes;
}

} // namespace bytegarden
