#include "Accounting/TreeAggregator.hpp"

#include "Domain/ParallelFor.hpp"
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

ScanRecord& at(std::vector<ScanRecord>& records, std::size_t i) { return records[i]; }
ScanRecordList::Entry& at(ScanRecordList& records, std::size_t i) { return records.entry(i); }

template <class List>
AggregateTotals aggregateList(List& records) {
    AggregateTotals totals;
    const std::size_t count = records.size();
    if (count == 0) return totals;

    // One backward pass. When position i is reached, everything below it (all at larger positions)
    // has been added into it, so its sizes are final and it can be counted right there.
    const auto carriesPartial = FileNodeFlags::inaccessible | FileNodeFlags::partial;
    auto countIfInaccessible = [&](const auto& record) {
        if (!record.flags.contains(FileNodeFlags::inaccessible)) return;
        ++totals.inaccessibleCount;
        totals.inaccessibleBytes = saturatingAdd(totals.inaccessibleBytes, record.logicalBytes);
    };
    for (std::size_t i = count - 1; i >= 1; --i) {
        const auto& record = at(records, i);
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
        auto& parent = at(records, static_cast<std::size_t>(p));
        parent.logicalBytes = saturatingAdd(parent.logicalBytes, record.logicalBytes);
        parent.allocatedBytes = saturatingAdd(parent.allocatedBytes, record.allocatedBytes);
        parent.descendantCount = saturatingAdd(parent.descendantCount, saturatingAdd(record.descendantCount, 1));
        if (!record.flags.isDisjoint(carriesPartial)) parent.flags.insert(FileNodeFlags::partial);
    }
    countIfInaccessible(at(records, 0));

    totals.logicalBytes = at(records, 0).logicalBytes;
    totals.allocatedBytes = at(records, 0).allocatedBytes;
    totals.nodeCount = static_cast<std::int64_t>(count);
    return totals;
}

// A regular file's type, named the Linux way (a shared library's version suffix is no type); the
// other kinds have none.
std::optional<std::string> storedExtension(FileKind kind, std::string_view displayName) {
    if (kind != FileKind::regular) return std::nullopt;
    return FileNames::fileExtension(displayName);
}

std::optional<std::string> storedExtension(const ScanRecord& record) {
    return storedExtension(record.kind, record.displayName);
}

FileNode nodeFrom(const ScanRecord& record, const SnapshotID& snapshotID, std::optional<NodeID> parentID) {
    return FileNode(record.id, snapshotID, parentID, record.stableFileID, record.relativePath, record.displayName,
                    record.kind, record.logicalBytes, record.allocatedBytes, record.modifiedAt,
                    record.descendantCount, record.flags, storedExtension(record));
}

// The parent's position when it names an earlier record; none otherwise.
template <class Record>
std::optional<std::size_t> parentPositionOf(const Record& record, std::size_t i) {
    if (record.parentIndex && *record.parentIndex >= 0 && static_cast<std::size_t>(*record.parentIndex) < i)
        return static_cast<std::size_t>(*record.parentIndex);
    return std::nullopt;
}

std::vector<FileNode> nodesFromList(const std::vector<ScanRecord>& records, const SnapshotID& snapshotID) {
    std::vector<FileNode> nodes;
    nodes.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ScanRecord& record = records[i];
        std::optional<NodeID> parentID;
        if (auto parent = parentPositionOf(record, i)) parentID = records[*parent].id;
        nodes.push_back(nodeFrom(record, snapshotID, parentID));
    }
    return nodes;
}

FileNode nodeAt(const ScanRecordList& records, std::size_t i, const SnapshotID& snapshotID) {
    const ScanRecordList::Entry& e = records.entry(i);
    std::optional<NodeID> parentID;
    if (auto parent = parentPositionOf(e, i)) parentID = records.entry(*parent).id;
    return FileNode(e.id, snapshotID, parentID, records.stableFileID(i), records.relativePath(i),
                    std::string(records.displayName(i)), e.kind, e.logicalBytes, e.allocatedBytes, e.modifiedAt,
                    e.descendantCount, e.flags, storedExtension(e.kind, records.displayName(i)));
}

// Nodes made from the records one at a time, as they are read.
class RecordNodes final : public NodeSource {
public:
    RecordNodes(ScanRecordList records, const SnapshotID& snapshotID)
        : records_(std::move(records)), snapshotID_(snapshotID) {}

    std::size_t size() const override { return records_.size(); }
    FileNode at(std::size_t i) const override { return nodeAt(records_, i, snapshotID_); }

    std::optional<std::size_t> parentPosition(std::size_t i) const override {
        return parentPositionOf(records_.entry(i), i);
    }

    // Read off the records: the node itself is made once, for its row.
    void outline(std::size_t i, NodeOutline& into) const override {
        const ScanRecordList::Entry& e = records_.entry(i);
        into.id = e.id;
        into.snapshotID = snapshotID_;
        if (auto parent = parentPositionOf(e, i)) into.parentID = records_.entry(*parent).id;
        else into.parentID.reset();
        into.displayName.assign(records_.displayName(i));
        records_.relativePath(i, into.relativePath);
    }

private:
    ScanRecordList records_;
    SnapshotID snapshotID_;
};

// Fresh identifiers in ascending byte order: each is made larger than the one before it.
std::vector<UUID> orderedIdentifiers(std::size_t count) {
    std::vector<UUID> ids(count);
    for (UUID& id : ids) id = UUID::fresh();
    return ids;
}

void assignIdentifiers(ScanRecordList& records, const std::vector<UUID>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) records.entry(i).id = NodeID(ids[i]);
}

// Records per slice of the ordering's work shared among threads.
constexpr std::size_t minimumSlice = 65536;

} // namespace

AggregateTotals TreeAggregator::aggregate(ScanRecordList& records) { return aggregateList(records); }

AggregateTotals TreeAggregator::aggregate(std::vector<ScanRecord>& records) { return aggregateList(records); }

void TreeAggregator::orderByPath(ScanRecordList& records) {
    using Position = std::uint32_t;
    // A folder's entries sit below it under two keys: the high bit marks the second.
    constexpr Position below = Position{1} << 31;
    const std::size_t count = records.size();
    if (count < 3 || count >= below) return;
    for (std::size_t i = 1; i < count; ++i) {
        const auto& parent = records.entry(i).parentIndex;
        if (!parent || *parent < 0 || static_cast<std::size_t>(*parent) >= i) return;
    }
    const auto parentOf = [&](std::size_t i) { return static_cast<std::size_t>(*records.entry(i).parentIndex); };

    std::vector<Position> order;
    {
        // In byte order a folder's own path "f/name" and the paths below it "f/name/..." need
        // not be neighbours: a sibling "name-2" or "name.d" sorts between them. So among its
        // siblings a folder takes two places, its own under its name and its entries' under its
        // name and "/", and the paths come out in byte order going depth first over those places.
        std::vector<Position> entries(count, 0); // records directly below each record
        for (std::size_t i = 1; i < count; ++i) ++entries[parentOf(i)];
        std::vector<Position> firstPlace(count + 1, 0); // each record's places among its entries'
        for (std::size_t i = 1; i < count; ++i) firstPlace[parentOf(i) + 1] += entries[i] > 0 ? 2 : 1;
        for (std::size_t p = 1; p <= count; ++p) firstPlace[p] += firstPlace[p - 1];
        std::vector<Position> places(firstPlace[count]);
        {
            std::vector<Position> next(firstPlace.begin(), firstPlace.end() - 1);
            for (std::size_t i = 1; i < count; ++i) {
                places[next[parentOf(i)]++] = static_cast<Position>(i);
                if (entries[i] > 0) places[next[parentOf(i)]++] = static_cast<Position>(i) | below;
            }
        }
        entries = {};

        // The first eight bytes of each key, big-endian, settle most comparisons without reaching
        // the texts; "/" ends the key of the place below a folder.
        std::vector<std::uint64_t> leading(count);
        parallelFor(count, minimumSlice, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::string_view name = records.lastPathComponent(i);
                std::uint64_t key = 0;
                for (std::size_t b = 0; b < 8; ++b)
                    key = (key << 8) | (b < name.size() ? static_cast<unsigned char>(name[b]) : 0u);
                leading[i] = key;
            }
        });
        const auto leadingKey = [&](Position place) {
            const std::size_t i = place & ~below;
            if (!(place & below)) return leading[i];
            const std::size_t size = records.lastPathComponent(i).size();
            return size < 8 ? leading[i] | (std::uint64_t{'/'} << (8 * (7 - size))) : leading[i];
        };
        // Byte k of a place's key; -1 past its end.
        const auto keyByte = [&](std::string_view name, bool isBelow, std::size_t k) -> int {
            if (k < name.size()) return static_cast<unsigned char>(name[k]);
            return k == name.size() && isBelow ? '/' : -1;
        };
        const auto inByteOrder = [&](Position a, Position b) {
            const std::uint64_t keyA = leadingKey(a), keyB = leadingKey(b);
            if (keyA != keyB) return keyA < keyB;
            const std::string_view nameA = records.lastPathComponent(a & ~below);
            const std::string_view nameB = records.lastPathComponent(b & ~below);
            const std::size_t common = std::min(nameA.size(), nameB.size());
            if (int c = nameA.substr(0, common).compare(nameB.substr(0, common))) return c < 0;
            for (std::size_t k = common;; ++k) {
                const int byteA = keyByte(nameA, a & below, k), byteB = keyByte(nameB, b & below, k);
                if (byteA != byteB) return byteA < byteB;
                if (byteA < 0) return false;
            }
        };
        // Each folder's entries apart from every other folder's.
        parallelFor(count, minimumSlice, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p)
                if (firstPlace[p + 1] - firstPlace[p] > 1)
                    std::sort(places.begin() + firstPlace[p], places.begin() + firstPlace[p + 1], inByteOrder);
        });
        leading = {};

        order.reserve(count);
        order.push_back(0);
        struct Run {
            Position next, end;
        };
        std::vector<Run> stack{{firstPlace[0], firstPlace[1]}};
        while (!stack.empty()) {
            Run& run = stack.back();
            if (run.next == run.end) {
                stack.pop_back();
                continue;
            }
            const Position place = places[run.next++];
            const std::size_t i = place & ~below;
            if (place & below) stack.push_back({firstPlace[i], firstPlace[i + 1]});
            else order.push_back(static_cast<Position>(i));
        }
    }

    // Where each record goes; then the parents are renumbered and the records moved there, one
    // cycle of the permutation at a time (no second list).
    std::vector<Position> target(count);
    for (std::size_t k = 0; k < count; ++k) target[order[k]] = static_cast<Position>(k);
    order = {};
    for (std::size_t i = 1; i < count; ++i)
        records.entry(i).parentIndex = static_cast<std::int64_t>(target[parentOf(i)]);
    for (std::size_t i = 0; i < count; ++i) {
        while (target[i] != i) {
            const Position to = target[i];
            // The next stop of the cycle is known now: fetch it while this one is swapped.
            const Position next = target[to];
            __builtin_prefetch(&records.entry(next));
            __builtin_prefetch(reinterpret_cast<const char*>(&records.entry(next)) + 64);
            __builtin_prefetch(&target[target[next]]);
            std::swap(records.entry(i), records.entry(to));
            target[to] = to;
            target[i] = next;
        }
    }
}

void TreeAggregator::issueOrderedIdentifiers(ScanRecordList& records) {
    assignIdentifiers(records, orderedIdentifiers(records.size()));
}

void TreeAggregator::orderByPathIssuingIdentifiers(ScanRecordList& records) {
    const std::size_t count = records.size();
    // Drawn by a shared worker beside the ordering (here, after it, when none is free).
    std::vector<UUID> identifiers;
    AheadWork drawn([&identifiers, count] { identifiers = orderedIdentifiers(count); });
    orderByPath(records);
    drawn.get();
    assignIdentifiers(records, std::move(identifiers));
}

std::vector<FileNode> TreeAggregator::nodes(const ScanRecordList& records, const SnapshotID& snapshotID) {
    std::vector<FileNode> nodes;
    nodes.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) nodes.push_back(nodeAt(records, i, snapshotID));
    return nodes;
}

std::vector<FileNode> TreeAggregator::nodes(const std::vector<ScanRecord>& records, const SnapshotID& snapshotID) {
    return nodesFromList(records, snapshotID);
}

std::vector<FileNode> TreeAggregator::nodes(ScanRecordList&& records, const SnapshotID& snapshotID) {
    const ScanRecordList owned(std::move(records));
    return nodes(owned, snapshotID);
}

std::shared_ptr<const NodeSource> TreeAggregator::nodeSource(ScanRecordList&& records, const SnapshotID& snapshotID) {
    return std::make_shared<const RecordNodes>(std::move(records), snapshotID);
}

} // namespace bytegarden
