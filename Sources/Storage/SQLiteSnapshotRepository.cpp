#include "Storage/SQLiteSnapshotRepository.hpp"

#include "Domain/ParallelFor.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/UserActivity.hpp"
#include "Storage/LogRoom.hpp"
#include "Storage/SQLiteSnapshotRepositoryDetail.hpp"
#include "Storage/Schema.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/SearchIndexMerges.hpp"
#include "Storage/StorageDate.hpp"
#include "Storage/StorageError.hpp"
#include "Storage/TemporaryFiles.hpp"
#include "Storage/UUIDBlob.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace bytegarden {

namespace {

const char* const snapshotInsert =
    "INSERT INTO scan_snapshot (id, scope_id, job_id, created_at, completeness, logical_bytes, allocated_bytes,\n"
    "  inaccessible_bytes, inaccessible_count, node_count, root_node_id, engine_version,\n"
    "  accounting_policy_version, exclusion_policy_version)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

const char* const nodeBaseQuery = "SELECT coalesce(max(seq), 0) + 1 FROM file_node";

const std::string nodeInsert =
    "INSERT INTO file_node (seq, uuid, snapshot_seq, parent_seq, stable_file_id, relative_path, display_name, kind,\n"
    "  logical_bytes, allocated_bytes, modified_at, descendant_count, flags, extension)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A search row takes its node's number, so that a snapshot's search rows are one range.
const std::string searchInsert =
    "INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) VALUES (?, ?, ?, ?, ?)";

const char* const storedCountQuery = "SELECT count(*) FROM file_node WHERE snapshot_seq = ?";

constexpr std::int64_t noParent = -1;

// List positions by node ID, the later of two nodes with one ID winning. Open addressing in a
// few parts of one table, each part filled by one worker from the whole list (one pass each, no
// locks); the part and the first slot come from a hash of the ID. One allocation,
// made here: it goes back to the system as a whole when the index goes.
class PositionIndex {
public:
    explicit PositionIndex(const std::vector<FileNode>& nodes) {
        const std::size_t count = nodes.size();
        partCount_ = count < 65536 ? 1 : 8;
        partSize_ = 16;
        while (partSize_ < (count / partCount_) * 3 / 2 + 16) partSize_ *= 2;
        slots_.assign(partSize_ * partCount_, Slot{});
        auto fill = [&](std::size_t part) {
            for (std::size_t i = 0; i < count; ++i) {
                const UUID& id = nodes[i].id.rawValue;
                const std::uint64_t key = hash(id);
                if (key % partCount_ != part) continue;
                Slot& slot = find(id, key);
                std::memcpy(slot.id, id.bytes.data(), sizeof slot.id);
                slot.position = i + 1;
            }
        };
        parallelFor(partCount_, 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t part = begin; part < end; ++part) fill(part);
        });
    }

    std::optional<std::size_t> find(const UUID& id) const {
        const Slot& slot = const_cast<PositionIndex*>(this)->find(id, hash(id));
        if (slot.position == 0) return std::nullopt;
        return slot.position - 1;
    }

private:
    struct Slot {
        std::uint8_t id[16] = {};
        std::size_t position = 0; // list position + 1; 0: empty
    };

    // The slot holding `id`, or the empty slot of its part where it belongs.
    Slot& find(const UUID& id, std::uint64_t key) {
        Slot* part = slots_.data() + (key % partCount_) * partSize_;
        const std::size_t mask = partSize_ - 1;
        for (std::size_t at = (key / partCount_) & mask;; at = (at + 1) & mask) {
            Slot& slot = part[at];
            if (slot.position == 0 || std::memcmp(slot.id, id.bytes.data(), sizeof slot.id) == 0) return slot;
        }
    }

    // All sixteen bytes, mixed: identifiers made by hand (tests, imports) need not be random.
    static std::uint64_t hash(const UUID& id) {
        std::uint64_t a, b;
        std::memcpy(&a, id.bytes.data(), sizeof a);
        std::memcpy(&b, id.bytes.data() + 8, sizeof b);
        std::uint64_t x = a ^ (b * 0x9e3779b97f4a7c15ULL);
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    std::size_t partCount_ = 1;
    std::size_t partSize_ = 16;
    std::vector<Slot> slots_;
};

// The nodes of a commit: a list in memory, or a source that makes each node as it is read (a
// scan's records), so that the commit never holds them all as nodes.
class CommitNodes {
public:
    explicit CommitNodes(const std::vector<FileNode>& list) : list_(&list) {}
    explicit CommitNodes(const NodeSource& source) : source_(&source) {}

    std::size_t size() const { return list_ ? list_->size() : source_->size(); }

    // What the checks and the search rows read of the node at position i: the list's own fields,
    // or a source's outline read into `scratch`. A source's nodes are made once, for their rows.
    struct Fields {
        const NodeID& id;
        const SnapshotID& snapshotID;
        const std::optional<NodeID>& parentID;
        const std::string& displayName;
        const std::string& relativePath;
    };
    Fields fields(std::size_t i, NodeOutline& scratch) const {
        if (list_) {
            const FileNode& node = (*list_)[i];
            return {node.id, node.snapshotID, node.parentID, node.displayName, node.relativePath};
        }
        source_->outline(i, scratch);
        return {scratch.id, scratch.snapshotID, scratch.parentID, scratch.displayName, scratch.relativePath};
    }
    const std::vector<FileNode>* list() const { return list_; }
    const NodeSource* source() const { return source_; }

private:
    const std::vector<FileNode>* list_ = nullptr;
    const NodeSource* source_ = nullptr;
};

// What the checks make of a batch before the write block, so the connection is held only
// for the inserts.
struct PreparedBatch {
    // A source knows its parents' positions; a list's are found by identifier, noParent for a root.
    const NodeSource* source = nullptr;
    std::vector<std::int64_t> parentPositions;
    std::size_t firstFailure = std::numeric_limits<std::size_t>::max();
    std::optional<StorageError> failure;
    // Positions in the order the rows are written; empty: list order.
    std::vector<std::size_t> insertionOrder;
    // Whether the rows go in in path order (but for a few steps back).
    bool pathOrdered = false;
    // Whether each node's identifier is larger than the one before it.
    bool identifiersAscending = false;

    std::int64_t parentPosition(std::size_t i) const {
        if (!source) return parentPositions[i];
        const auto parent = source->parentPosition(i);
        return parent ? static_cast<std::int64_t>(*parent) : noParent;
    }
};

// Rows are written parents first. A child written before its parent leaves a deferred
// foreign-key violation open, and while one is open SQLite searches the whole file_node table
// for orphans on every further insert (no index starts with parent_seq): quadratic time.
// Numbers stay base + list position whatever the writing order. Parents of a cycle cannot
// all come first; those nodes keep their list order after everything else.
std::vector<std::size_t> parentsFirstOrder(const std::vector<std::int64_t>& parentPositions) {
    const std::size_t count = parentPositions.size();
    bool listOrderWorks = true;
    for (std::size_t i = 0; i < count && listOrderWorks; ++i)
        if (parentPositions[i] != noParent && static_cast<std::size_t>(parentPositions[i]) >= i) listOrderWorks = false;
    if (listOrderWorks) return {};

    constexpr std::size_t unknown = std::numeric_limits<std::size_t>::max();
    constexpr std::size_t inCycle = unknown - 1;
    std::vector<std::size_t> depth(count, unknown);
    std::vector<std::size_t> path;
    for (std::size_t start = 0; start < count; ++start) {
        if (depth[start] != unknown) continue;
        // Walk up to a node of known depth (or a root), then fill the depths on the way down.
        std::size_t current = start;
        path.clear();
        while (depth[current] == unknown) {
            path.push_back(current);
            depth[current] = inCycle; // provisional: met again on this walk means a cycle
            if (parentPositions[current] == noParent) break;
            current = static_cast<std::size_t>(parentPositions[current]);
        }
        std::size_t base;
        if (parentPositions[path.back()] == noParent) {
            base = 0;
            depth[path.back()] = 0;
            path.pop_back();
        } else {
            base = depth[current]; // known depth, or inCycle
        }
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            base = base == inCycle ? inCycle : base + 1;
            depth[*it] = base;
        }
    }
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
    return order;
}

PreparedBatch prepareBatch(const ScanSnapshot& snapshot, const CommitNodes& nodes) {
    const std::size_t count = nodes.size();
    PreparedBatch batch;
    batch.source = nodes.source();
    std::optional<PositionIndex> positions;
    if (const auto* list = nodes.list()) {
        batch.parentPositions.assign(count, noParent);
        positions.emplace(*list);
    }

    // The checks each node must pass before its row is written; only the first failing node
    // in list order matters.
    std::mutex failureLock;
    std::atomic<std::size_t> pathOrderBreaks{0};
    std::atomic<bool> identifierSteps{true};
    parallelFor(count, 4096, [&](std::size_t begin, std::size_t end) {
        // Two nodes at a time: this one and the one before, for the path order.
        NodeOutline scratch[2];
        std::optional<CommitNodes::Fields> previous;
        if (begin > 0) previous.emplace(nodes.fields(begin - 1, scratch[(begin - 1) % 2]));
        // Steps back in path order; with few, the commit can do with a small page cache.
        std::size_t breaks = 0;
        bool ascending = true;
        for (std::size_t i = begin; i < end; ++i) {
            const CommitNodes::Fields node = nodes.fields(i, scratch[i % 2]);
            if (previous && node.relativePath < previous->relativePath) ++breaks;
            if (previous && !(previous->id < node.id)) ascending = false;
            previous.emplace(node);
            std::optional<StorageError> error;
            if (node.snapshotID != snapshot.id) {
                error = StorageError::nodeBelongsToOtherSnapshot();
            } else if (!PathPolicy::isSafeRelativePath(node.relativePath)) {
                error = StorageError::unsafeRelativePath(node.relativePath);
            } else if (node.parentID) {
                if (batch.source) {
                    if (!batch.source->parentPosition(i)) error = StorageError::parentNotInBatch();
                } else if (auto found = positions->find(node.parentID->rawValue)) {
                    batch.parentPositions[i] = static_cast<std::int64_t>(*found);
                } else {
                    error = StorageError::parentNotInBatch();
                }
            }
            if (error) {
                std::lock_guard lock(failureLock);
                if (i < batch.firstFailure) {
                    batch.firstFailure = i;
                    batch.failure = std::move(error);
                }
                return; // later nodes of this slice cannot fail earlier
            }
        }
        pathOrderBreaks += breaks;
        if (!ascending) identifierSteps = false;
    });
    // A failing batch is written in list order, so that the rows before the failing node
    // (and any constraint error among them) come first, as the checks are specified. A source
    // gives every parent before its children.
    if (!batch.failure && !batch.source) batch.insertionOrder = parentsFirstOrder(batch.parentPositions);
    batch.pathOrdered = batch.insertionOrder.empty() && pathOrderBreaks * 1024 <= count;
    batch.identifiersAscending = batch.insertionOrder.empty() && identifierSteps;
    return batch;
}

// What the writer needs of each node, made by the shared workers one window ahead of the inserts:
// only two windows exist at any time, and the making costs the writer nothing but the wait for
// a window that is not done yet. The item of the node at a list position is made by
// `make(position, item)`.
template <class Item>
class AheadWindows {
public:
    // A multiple of the rows one node insert takes, so that no statement's rows straddle two
    // windows: a window's items are gone once a step of the next window has been asked for.
    static constexpr std::size_t windowSize = 4096;

    using Make = std::function<void(std::size_t position, Item& into)>;

    // The first window is made at once, beside whatever the writer does before it asks.
    AheadWindows(std::size_t count, const std::vector<std::size_t>& order, Make make)
        : count_(count), order_(order), make_(std::move(make)) {
        if (count_ > 0) makeAhead(0);
    }
    AheadWindows(const AheadWindows&) = delete;
    AheadWindows& operator=(const AheadWindows&) = delete;

    // The item of the node written at `step`; steps must come in order.
    const Item& at(std::size_t step) {
        const std::size_t index = step / windowSize;
        if (index != current_) {
            pending_.get(); // rethrows a failure of the making
            current_ = index;
            if ((index + 1) * windowSize < count_) makeAhead(index + 1);
        }
        return windows_[index % 2][step % windowSize];
    }

private:
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    // On a shared worker; one not free by the time the window is asked for leaves it to the writer.
    void makeAhead(std::size_t index) {
        pending_ = AheadWork([this, index] { fill(index, windows_[index % 2]); });
    }

    void fill(std::size_t index, std::vector<Item>& into) const {
        const std::size_t first = index * windowSize;
        into.resize(std::min(windowSize, count_ - first));
        parallelFor(into.size(), 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t step = first + k;
                make_(order_.empty() ? step : order_[step], into[k]);
            }
        });
    }

    std::size_t count_;
    const std::vector<std::size_t>& order_;
    Make make_;
    std::vector<Item> windows_[2];
    std::size_t current_ = none;
    AheadWork pending_; // declared last: waited for before the windows go
};

// A node's folded name and path, as its search row takes them.
struct SearchTexts {
    std::string name;
    std::string path;
};

// The page cache a commit needs. In path order (as a scan delivers its nodes) the node table,
// the path index and the parent index grow at their ends: their pages are filled once, spill
// to the log and are not touched again, and only the pages that take writes all over the
// place must stay, those of the size index (of this snapshot, unless the commit makes that
// index anew: SizeIndexRebuild) and, unless the identifiers ascend, of the UUID index (of the
// whole file). Ascending ones (as a scan issues them) go into that index in one sweep from its
// start to its end, each page wanted for a short stretch only. In any other order the path
// index takes random writes too, and large batches then want most of the transaction cached,
// bounded. The size index's share is less than its size: with 24 bytes a node a commit of
// 3,200,000 nodes reads back about 2 % of the pages it writes, as with 64, and a larger cache
// costs more than it saves (its upkeep, and the commit's peak memory). The cache is set back
// after the commit, which frees the pages.
class CommitCache {
public:
    CommitCache(SQLiteConnection& db, const PreparedBatch& batch, std::size_t nodes, std::int64_t storedNodeBound) {
        constexpr std::int64_t orderedBytesPerNewNode = 24;
        constexpr std::int64_t orderedBytesPerStoredNode = 32;
        constexpr std::int64_t unorderedBytesPerNewNode = 1024;
        constexpr std::int64_t maximumKiB = 1024LL * 1024;
        const std::int64_t wanted =
            batch.pathOrdered ? static_cast<std::int64_t>(nodes) * orderedBytesPerNewNode +
                                    (batch.identifiersAscending
                                         ? 0
                                         : std::max<std::int64_t>(storedNodeBound, 0) * orderedBytesPerStoredNode)
                              : static_cast<std::int64_t>(nodes) * unorderedBytesPerNewNode;
        const std::int64_t wantedKiB = std::min<std::int64_t>(maximumKiB, wanted / 1024);
        auto current = db.fetchInteger("PRAGMA cache_size");
        auto pageSize = db.fetchInteger("PRAGMA page_size");
        if (!current || !pageSize) return;
        // Negative values are KiB, positive ones pages.
        const std::int64_t currentKiB = *current < 0 ? -*current : *current * (*pageSize / 1024);
        if (wantedKiB > currentKiB) size_.emplace(db, "cache_size", -wantedKiB);
    }

private:
    std::optional<ScopedPragma> size_;
};

// The commit's own settings, changed outside its transaction. Its end is made durable by
// syncing the log (synchronous FULL), and the log does not checkpoint itself at that end (nor
// at the writes right after it, the job's save among them), so neither the commit nor the
// scan's "completed" waits for the copy into the database file: LocalDatabase::checkpoint()
// makes it afterwards. A commit that fails leaves nothing to copy and turns the automatic
// checkpoints back on.
class DurableCommitSettings {
public:
    explicit DurableCommitSettings(SQLiteConnection& db)
        : db_(db), exceptions_(std::uncaught_exceptions()), synchronous_(db, "synchronous", fullSynchronous) {
        db_.execute("PRAGMA wal_autocheckpoint = 0");
    }
    ~DurableCommitSettings() {
        if (std::uncaught_exceptions() <= exceptions_) return;
        try {
            db_.execute("PRAGMA wal_autocheckpoint = " + std::to_string(LocalDatabase::automaticCheckpointPages));
        } catch (...) {
        }
    }
    DurableCommitSettings(const DurableCommitSettings&) = delete;
    DurableCommitSettings& operator=(const DurableCommitSettings&) = delete;

private:
    static constexpr std::int64_t fullSynchronous = 2;
    SQLiteConnection& db_;
    int exceptions_;
    ScopedPragma synchronous_;
};

// Turns the file's mapping off for the commit, outside its transaction (a change inside one may
// not take). The commit reads the indexes of every stored snapshot; through the mapping each page
// read would stay resident as the process's own memory, through the cache it stays bounded.
struct UnmappedCommitReads {
    explicit UnmappedCommitReads(SQLiteConnection& db) : mapping(db, "mmap_size", 0) {}
    ScopedPragma mapping;
};

// Foreign keys are not enforced in the commit's transaction, switched outside it (SQLite
// ignores the change inside one). Each row would look up its snapshot and its parent, and the
// immediate reference to the snapshot would make a statement of many rows keep a journal of its
// own: enforced, the node rows cost a third more. What enforcement would refuse is refused all
// the same: every parent is a node of the batch (the batch's checks), every node's snapshot is
// the row just inserted, and the snapshot's scope and job are looked up (requireScopeAndJob).
struct ForeignKeysOff {
    explicit ForeignKeysOff(SQLiteConnection& db) : enforcement(db, "foreign_keys", 0) {}
    ScopedPragma enforcement;
};

// The size index (snapshot, size) takes a snapshot's rows in path order, so their sizes in no
// order: each row lands on a random page of it, which costs little while the index fits the
// processor's caches and, on a large disk, more than the table and its other indexes together
// (half the node rows' time at 3,200,000 nodes). A commit of many rows, at least as many as are
// stored, drops the index for its node rows and makes it again after them from a sort, in the
// same transaction and from the index's own stored definition: the sort reads the table once
// and writes the index in order.
class SizeIndexRebuild {
public:
    static bool wanted(SQLiteConnection& db, std::size_t newRows, std::size_t minimumRows) {
        if (newRows == 0 || newRows < minimumRows) return false;
        const auto stored = db.fetchInteger("SELECT coalesce(sum(node_count), 0) FROM scan_snapshot");
        return stored && *stored <= static_cast<std::int64_t>(newRows);
    }

    // Before the node rows. An index that is not there (or not as the schema makes it) is left
    // as it is.
    explicit SizeIndexRebuild(SQLiteConnection& db)
        : definition_(db.fetchText("SELECT sql FROM sqlite_schema WHERE type = 'index' AND name = ? AND "
                                   "tbl_name = 'file_node'",
                                   {std::string(indexName)})) {
        if (definition_) db.execute("DROP INDEX " + std::string(indexName));
    }

    // After the node rows. SQLite sorts in runs as large as the page cache, on worker threads,
    // spilled to temporary files; with temporary storage in memory (the connection's own setting)
    // it sorts all rows in one run, three times slower. Runs of a few megabytes sort fastest.
    // Temporary files only for the sort, beside the database (refused while the connection holds
    // temporary tables: the sort runs in memory): the statements around it keep their journals
    // in memory.
    void make(SQLiteConnection& db) const {
        if (!definition_) return;
        constexpr std::int64_t sortRunKiB = 8 * 1024;
        ScopedPragma runs(db, "cache_size", -sortRunKiB);
        ScopedPragma threads(db, "threads", std::clamp<std::int64_t>(std::thread::hardware_concurrency(), 1, 4));
        const TemporaryFiles::Beside files(db);
        db.execute(*definition_);
    }

private:
    static constexpr std::string_view indexName = "file_node_snapshot_size";
    std::optional<std::string> definition_;
};

// The settings a commit runs within, set before its transaction and set back after it.
struct CommitSettings {
    DurableCommitSettings durable;
    UnmappedCommitReads unmapped;
    ForeignKeysOff foreignKeys;
};

// The snapshot row's references, refused as enforcement would refuse them. The scan wrote both
// before its commit, so a file without them is not the one it wrote them to (one opened in the
// meantime, after a wait for another program, say): the caller writes them again and commits once more.
void requireScopeAndJob(const ScanSnapshot& snapshot, SQLiteConnection& db) {
    const auto found = db.fetchInteger(
        "SELECT EXISTS (SELECT 1 FROM volume_scope WHERE id = ?) AND EXISTS (SELECT 1 FROM scan_job WHERE id = ?)",
        {snapshot.scopeID.storageValue(), snapshot.jobID.storageValue()});
    if (found.value_or(0) == 0)
        throw StoreReplaced("the scan's folder and job are not in the local database file now");
}

// Node rows per insert statement. SQLite opens a statement's cursors on the table and its
// indexes once per run: one row per run seeks every row's place from the roots and pays the
// statement's start and end each time, where one run of many rows appends each row next to the
// one before (the node table, its identifier and path indexes). OR FAIL: a constraint that
// fails midway ends the statement without a journal of its own (without it SQLite keeps one to
// undo the statement's earlier rows); the failure rolls the whole transaction back anyway.
constexpr std::size_t nodeRowsPerInsert = 64;
// The rows are bound without copies, so no statement may hold rows of a window already refilled.
static_assert(AheadWindows<std::optional<FileNode>>::windowSize % nodeRowsPerInsert == 0);

const std::string& nodeInsertOfRows() {
    static const std::string sql = [] {
        const auto values = nodeInsert.find("VALUES ");
        const std::string tuple = nodeInsert.substr(values + 7);
        std::string text = "INSERT OR FAIL" + nodeInsert.substr(6, values + 7 - 6);
        for (std::size_t row = 0; row < nodeRowsPerInsert; ++row) text += (row == 0 ? "" : ", ") + tuple;
        return text;
    }();
    return sql;
}

constexpr int nodeColumns = 14;

// Binds the node's fourteen values from placeholder `first` + 1 on.
void bindNodeRow(SQLiteStatement& insert, int first, const FileNode& node, std::int64_t number,
                 std::int64_t snapshotSeq, std::optional<std::int64_t> parentNumber) {
    insert.bindInteger(first + 1, number);
    insert.bindBlob(first + 2, node.id.rawValue.bytes.data(), node.id.rawValue.bytes.size());
    insert.bindInteger(first + 3, snapshotSeq);
    if (parentNumber) insert.bindInteger(first + 4, *parentNumber);
    else insert.bindNull(first + 4);
    if (node.stableFileID) insert.bindText(first + 5, *node.stableFileID);
    else insert.bindNull(first + 5);
    insert.bindText(first + 6, node.relativePath);
    insert.bindText(first + 7, node.displayName);
    insert.bindText(first + 8, toText(node.kind));
    insert.bindInteger(first + 9, node.logicalBytes);
    insert.bindInteger(first + 10, node.allocatedBytes);
    if (node.modifiedAt) insert.bindReal(first + 11, unixSeconds(*node.modifiedAt));
    else insert.bindNull(first + 11);
    insert.bindInteger(first + 12, node.descendantCount);
    insert.bindInteger(first + 13, node.flags.rawValue);
    insert.bindText(first + 14, node.fileExtension);
}

// One step of merging the search index's segments in a write transaction of its own (see
// SearchIndexMerges). Another process (an instance saving a scan) may hold the file's write lock
// for minutes: the step waits for it a moment only, and not once `stop` says so, and throws
// SQLITE_BUSY then; the merges keep.
bool mergeSearchSegments(LocalDatabase& database, const std::function<bool()>& stop) {
    constexpr auto longestLockWait = std::chrono::milliseconds(250);
    return database.guarded([&] {
        return database.queue().write(
            [](SQLiteConnection& db) { return SearchIndexMerges::mergeStep(db, SearchIndexMerges::pagesAfterCommit); },
            longestLockWait, stop);
    });
}

// How many times the merges after a commit rest while a read left open keeps the log from the
// file (1, 2, 4, 8 and 16 s: half a minute): a read of the window's own ends within them; one left
// open for longer leaves the merges to the next upkeep, the segments searchable meanwhile.
constexpr int mergeRests = 5;
// A rest looks this often whether the upkeep is to stop.
constexpr std::chrono::milliseconds restLooksForStop{250};

} // namespace

const std::string SQLiteSnapshotRepository::nodeQuery =
    "SELECT n.seq, n.uuid, n.parent_seq, n.stable_file_id, n.relative_path, n.display_name, n.kind, n.logical_bytes,\n"
    "       n.allocated_bytes, n.modified_at, n.descendant_count, n.flags, n.extension,\n"
    "       p.uuid AS parent_uuid, s.id AS snapshot_id\n"
    "FROM file_node n\n"
    "JOIN scan_snapshot s ON s.seq = n.snapshot_seq\n"
    "LEFT JOIN file_node p ON p.seq = n.parent_seq";

SQLiteSnapshotRepository::SQLiteSnapshotRepository(std::shared_ptr<LocalDatabase> database)
    : database_(std::move(database)) {}

std::int64_t SQLiteSnapshotRepository::insertSnapshot(const ScanSnapshot& snapshot, SQLiteConnection& db) {
    db.execute(snapshotInsert,
               {snapshot.id.storageValue(), snapshot.scopeID.storageValue(), snapshot.jobID.storageValue(),
                StorageDate::format(snapshot.createdAt), std::string(toText(snapshot.completeness)),
                snapshot.logicalBytes, snapshot.allocatedBytes, snapshot.inaccessibleBytes,
                snapshot.inaccessibleCount, snapshot.nodeCount,
                snapshot.rootNodeID ? SQLiteValue(snapshot.rootNodeID->storageValue()) : SQLiteValue(),
                snapshot.engineVersion, snapshot.accountingPolicyVersion, snapshot.exclusionPolicyVersion});
    return db.lastInsertRowID();
}

std::optional<std::int64_t> SQLiteSnapshotRepository::snapshotSeq(const SnapshotID& id, SQLiteConnection& db) {
    auto& statement = db.cachedStatement("SELECT seq FROM scan_snapshot WHERE id = ?");
    std::string text = id.storageValue();
    statement.bindText(1, text);
    std::optional<std::int64_t> seq;
    if (statement.step()) {
        auto row = statement.row();
        if (row.storageClass(0) == SQLITE_INTEGER) seq = row.integerAt(0);
    }
    statement.reset();
    return seq;
}

void SQLiteSnapshotRepository::commit(const ScanSnapshot& snapshot, AsyncSequence<FileNode> sequence) {
    // A file deleted under the application would take the snapshot with it when it quits.
    if (!database_->ensureFileInPlace())
        throw StoreReplaced("the local database file was deleted or replaced and has been opened again");
    // A list is used as it is, and a source of nodes read as it goes; any other sequence is read
    // to its end before anything is written.
    std::vector<FileNode> gathered;
    std::optional<CommitNodes> given;
    if (const auto* array = sequence.asArray()) {
        given.emplace(array->elements());
    } else if (const auto* source = dynamic_cast<const NodeSource*>(sequence.asIndexed())) {
        given.emplace(*source);
    } else {
        gathered = sequence.collect();
        given.emplace(gathered);
    }
    const CommitNodes& nodes = *given;
    const std::size_t count = nodes.size();
    PreparedBatch batch = prepareBatch(snapshot, nodes);

    const auto settings = [](SQLiteConnection& db) {
        return CommitSettings{DurableCommitSettings(db), UnmappedCommitReads(db), ForeignKeysOff(db)};
    };
    auto& accounts = database_->searchIndexAccounts();
    const auto writeRows = [&](SQLiteConnection& db) {
        requireScopeAndJob(snapshot, db);
        // The index's whole accounts, which grow with the history, were read before the write
        // lock: read again here only when another program wrote in between (or this write is made
        // again after a mend), so that what it left is still found before the rows go in.
        accounts.requireWithin(db);
        // A structure that has lost track of its segments raises no error: the new rows would
        // be written over it, and every earlier segment forgotten for good.
        const SearchIndexTally searchIndexBefore = requireSearchIndexSegments(db);
        // Counted before the snapshot's own row is there.
        const bool rebuildSizeIndex = SizeIndexRebuild::wanted(db, count, sizeIndexRebuildMinimum_);
        const std::int64_t snapshotSeq = insertSnapshot(snapshot, db);
        const std::int64_t base = db.fetchInteger(nodeBaseQuery).value_or(1);
        if (count > 0 && base > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(count - 1))
            throw SQLiteError(SQLITE_FULL, "no node sequence numbers left for this snapshot");
        CommitCache cache(db, batch, count, base - 1);
        const auto positionAt = [&](std::size_t step) {
            return batch.insertionOrder.empty() ? step : batch.insertionOrder[step];
        };
        // Search rows go in number order: the index takes ascending numbers without a flush.
        const std::vector<std::size_t> numberOrder;
        AheadWindows<SearchTexts> searchTexts(count, numberOrder, [&](std::size_t i, SearchTexts& into) {
            thread_local NodeOutline scratch;
            const auto node = nodes.fields(i, scratch);
            into.name = PathPolicy::normalizedForSearch(node.displayName);
            into.path = PathPolicy::normalizedForSearch(node.relativePath);
        });

        // All node rows first, then all search rows: each table and its indexes fill in one run
        // instead of taking turns. The checks (and their refusal) go with the node rows.
        std::optional<SizeIndexRebuild> sizeIndex;
        if (rebuildSizeIndex) sizeIndex.emplace(db);
        {
            // Nodes made from a scan's records are made ahead, beside the inserts; a list's are there.
            std::optional<AheadWindows<std::optional<FileNode>>> made;
            if (nodes.source())
                made.emplace(count, batch.insertionOrder, [&](std::size_t i, std::optional<FileNode>& into) {
                    into.emplace(nodes.source()->at(i));
                });
            const auto nodeAt = [&](std::size_t step) -> const FileNode& {
                if (made) return *made->at(step);
                return (*nodes.list())[positionAt(step)];
            };
            const auto parentNumber = [&](std::size_t i) -> std::optional<std::int64_t> {
                const std::int64_t parent = batch.parentPosition(i);
                if (parent == noParent) return std::nullopt;
                return base + parent;
            };
            std::size_t step = 0;
            // A failing batch is written row by row up to the failing node.
            if (!batch.failure) {
                auto& insertNodes = db.cachedStatement(nodeInsertOfRows());
                for (; count - step >= nodeRowsPerInsert; step += nodeRowsPerInsert) {
                    for (std::size_t row = 0; row < nodeRowsPerInsert; ++row) {
                        const std::size_t i = positionAt(step + row);
                        bindNodeRow(insertNodes, static_cast<int>(row) * nodeColumns, nodeAt(step + row),
                                    base + static_cast<std::int64_t>(i), snapshotSeq, parentNumber(i));
                    }
                    insertNodes.execute();
                }
            }
            auto& insertNode = db.cachedStatement(nodeInsert);
            for (; step < count; ++step) {
                const std::size_t i = positionAt(step);
                if (i == batch.firstFailure) throw *batch.failure;
                bindNodeRow(insertNode, 0, nodeAt(step), base + static_cast<std::int64_t>(i), snapshotSeq,
                            parentNumber(i));
                insertNode.execute();
            }
        }

        if (sizeIndex) sizeIndex->make(db);

        // A file whose older search rows are not renumbered yet may hold these numbers among them.
        const bool byNode = Migrations::searchRowsNumberedAsNodes(db);
        SearchIndexMerges::BulkWrite bulk(db);
        auto& insertSearch = db.cachedStatement(searchInsert);
        for (std::size_t step = 0; step < count; ++step) {
            const auto& texts = searchTexts.at(step);
            const std::int64_t number = base + static_cast<std::int64_t>(step);
            if (byNode) insertSearch.bindInteger(1, number);
            else insertSearch.bindNull(1);
            insertSearch.bindText(2, texts.name);
            insertSearch.bindText(3, texts.path);
            insertSearch.bindInteger(4, number);
            insertSearch.bindInteger(5, snapshotSeq);
            insertSearch.execute();
        }
        bulk.finish();
        requireAddedSearchIndexAccounts(db, searchIndexBefore, static_cast<std::int64_t>(count));

        const std::int64_t stored = db.fetchInteger(storedCountQuery, {snapshotSeq}).value_or(0);
        if (stored != static_cast<std::int64_t>(count) || static_cast<std::int64_t>(count) != snapshot.nodeCount)
            throw StorageError::nodeCountMismatch(snapshot.nodeCount, stored);
    };
    // The file deleted or replaced while the commit ran (its folder made a file, say): the rows
    // went into a file no one can open again, or could not be written at all. Either way the
    // caller writes them again where the database is now.
    const auto ensureFileStayed = [this] {
        if (!database_->ensureFileInPlace())
            throw StoreReplaced("the local database file was deleted or replaced and has been opened again");
    };
    try {
        // The search index's whole accounts are read on the writer's connection before it takes the
        // file's write lock (not on the read line, which a long search may hold), unless read there
        // since (ahead, while the scan ran): what they find damaged is made anew before the rows go in.
        database_->guarded([&] {
            database_->queue().inDatabase([&](SQLiteConnection& db) { accounts.require(db); });
        });
        database_->largeWrite(settings, writeRows);
    } catch (const SQLiteError& error) {
        if (!isDamage(error)) ensureFileStayed();
        throw;
    }
    ensureFileStayed();
}

void SQLiteSnapshotRepository::checkpointAfterCommit(const std::function<bool()>& stopRequested) {
    const std::function<bool()> stop = [&] { return stopRequested && stopRequested(); };
    database_->checkpoint();
    bool otherWriter = false;
    try {
        // A merge step writes for a while and takes the processor: each waits for the user to
        // be quiet, so that a click is not answered behind it.
        const auto quiet = [&] { return !userActivity_ || userActivity_->waitForQuiet(stop); };
        const auto rest = [&](std::chrono::milliseconds length) {
            if (stop()) return false;
            if (mergeRest_) return mergeRest_(length);
            for (auto rested = std::chrono::milliseconds(0); rested < length; rested += restLooksForStop) {
                if (stop() || !database_->queue().restUnlessStopped(std::min(restLooksForStop, length - rested)))
                    return false;
            }
            return true;
        };
        // A read left open (another program's) keeps in the log every page written after it
        // began, and each step would grow the log by all it writes: a step follows only a copy
        // that left no more than the log is let keep.
        const auto logCopied = [&] {
            return LogRoom::copiedWithinLimit([&] { return database_->copyLog(); }, rest, mergeRests);
        };
        while (!stop() && quiet() && logCopied() && mergeSearchSegments(*database_, stop)) {
        }
    } catch (const SQLiteError& error) {
        // Another process writing, a full disk, a file in trouble: the segments stay as they
        // are, searchable, and the next upkeep merges them.
        otherWriter = error.primaryCode() == SQLITE_BUSY;
    }
    // The truncation would wait for the other writer's lock as well, and the next upkeep makes it.
    if (!otherWriter) database_->truncateLog();
    // The commit read the indexes of every stored snapshot; none of that is needed now.
    database_->releaseMemory();
    // The new scan is checked against its rows by the idle check's thread, not on this one.
    database_->scanStored();
}

// MARK: - Row mappings

ScanSnapshot SQLiteSnapshotRepository::snapshotFrom(const SQLiteRow& row) {
    try {
        auto id = SnapshotID::fromStorageValue(row.textView("id"));
        auto scopeID = ScopeID::fromStorageValue(row.textView("scope_id"));
        auto jobID = JobID::fromStorageValue(row.textView("job_id"));
        auto completeness = parseSnapshotCompleteness(row.textView("completeness"));
        std::optional<Date> createdAt;
        if (!row.isNull("created_at")) createdAt = StorageDate::parse(row.textView("created_at"));
        if (!id || !scopeID || !jobID || !completeness || !createdAt) throw StorageError::corruptRow("scan_snapshot");

        std::optional<NodeID> rootNodeID;
        int rootIndex = row.columnIndex("root_node_id");
        if (row.storageClass(rootIndex) == SQLITE_TEXT) rootNodeID = NodeID::fromStorageValue(row.textAt(rootIndex));

        ScanSnapshot snapshot;
        snapshot.id = *id;
        snapshot.scopeID = *scopeID;
        snapshot.jobID = *jobID;
        snapshot.createdAt = *createdAt;
        snapshot.completeness = *completeness;
        snapshot.rootNodeID = rootNodeID;
        snapshot.logicalBytes = row.integer("logical_bytes");
        snapshot.allocatedBytes = row.integer("allocated_bytes");
        snapshot.inaccessibleBytes = row.integer("inaccessible_bytes");
        snapshot.inaccessibleCount = row.integer("inaccessible_count");
        snapshot.nodeCount = row.integer("node_count");
        snapshot.engineVersion = row.text("engine_version");
        snapshot.accountingPolicyVersion = row.text("accounting_policy_version");
        snapshot.exclusionPolicyVersion = row.text("exclusion_policy_version");
        return snapshot;
    } catch (const SQLiteError&) {
        throw StorageError::corruptRow("scan_snapshot");
    }
}

FileNode SQLiteSnapshotRepository::nodeFrom(const SQLiteRow& row) {
    snapshotdetail::NodeDecoder decoder;
    return decoder.decode(row);
}

namespace snapshotdetail {

std::string nodeQueryIndexedBy(std::string_view index) {
    std::string query = SQLiteSnapshotRepository::nodeQuery;
    const std::string_view from = "FROM file_node n\n";
    auto at = query.find(from);
    std::string indexed = "FROM file_node n INDEXED BY ";
    indexed += index;
    indexed += '\n';
    query.replace(at, from.size(), indexed);
    return query;
}

template <class Make>
auto NodeDecoder::build(const SQLiteRow& row, Make&& make) {
    const auto corrupt = [] { return StorageError::corruptRow("file_node"); };
    try {
        if (!columns_) {
            const bool known = knownSnapshotID_.has_value();
            columns_ = Columns{row.columnIndex("uuid"),
                               known ? -1 : row.columnIndex("snapshot_id"),
                               row.columnIndex("kind"),
                               known ? -1 : row.columnIndex("parent_uuid"),
                               row.columnIndex("modified_at"),    row.columnIndex("stable_file_id"),
                               row.columnIndex("relative_path"),  row.columnIndex("display_name"),
                               row.columnIndex("logical_bytes"),  row.columnIndex("allocated_bytes"),
                               row.columnIndex("descendant_count"), row.columnIndex("flags"),
                               row.columnIndex("extension")};
        }
        const Columns& c = *columns_;
        const auto text = [&](int index) {
            if (row.storageClass(index) != SQLITE_TEXT) throw corrupt();
            return row.textAt(index);
        };
        const auto integer = [&](int index) {
            if (row.storageClass(index) != SQLITE_INTEGER) throw corrupt();
            return row.integerAt(index);
        };

        if (row.storageClass(c.uuid) != SQLITE_BLOB) throw corrupt();
        auto id = UUIDBlob::decode(row.blobAt(c.uuid));
        if (!id) throw corrupt();

        std::optional<NodeID> parentID;
        if (knownSnapshotID_) {
            lastSnapshotID_ = knownSnapshotID_;
            parentID = knownParentID_;
        } else {
            std::string_view snapshotText = text(c.snapshotID);
            if (!lastSnapshotID_ || snapshotText != lastSnapshotText_) {
                lastSnapshotID_ = SnapshotID::fromStorageValue(snapshotText);
                lastSnapshotText_ = std::string(snapshotText);
            }
            if (!lastSnapshotID_) throw corrupt();
            if (row.storageClass(c.parentUUID) == SQLITE_BLOB)
                if (auto parent = UUIDBlob::decode(row.blobAt(c.parentUUID))) parentID = NodeID(*parent);
        }

        auto kind = parseFileKind(text(c.kind));
        if (!kind) throw corrupt();

        std::optional<Date> modifiedAt;
        switch (row.storageClass(c.modifiedAt)) {
        case SQLITE_NULL: break;
        case SQLITE_FLOAT:
        case SQLITE_INTEGER: {
            double seconds = row.realAt(c.modifiedAt);
            // Beyond what a nanosecond date can hold (about year 2262) is no real time.
            if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e9) throw corrupt();
            modifiedAt = dateFromUnixSeconds(seconds);
            break;
        }
        default: throw corrupt();
        }

        std::optional<std::string> stableFileID;
        if (row.storageClass(c.stableFileID) != SQLITE_NULL) stableFileID = std::string(text(c.stableFileID));

        std::optional<std::string> extension;
        if (row.storageClass(c.extension) != SQLITE_NULL) extension = std::string(text(c.extension));

        const std::int64_t logicalBytes = integer(c.logicalBytes);
        const std::int64_t allocatedBytes = integer(c.allocatedBytes);
        const std::int64_t descendantCount = integer(c.descendantCount);
        const std::int64_t flags = integer(c.flags);
        return make(NodeID(*id), *lastSnapshotID_, parentID, std::move(stableFileID),
                    std::string(text(c.relativePath)), std::string(text(c.displayName)), *kind, logicalBytes,
                    allocatedBytes, modifiedAt, descendantCount, FileNodeFlags(flags), std::move(extension));
    } catch (const SQLiteError&) {
        throw corrupt();
    }
}

FileNode NodeDecoder::decode(const SQLiteRow& row) {
    return build(row, [](auto&&... values) { return FileNode(std::forward<decltype(values)>(values)...); });
}

void NodeDecoder::decodeInto(const SQLiteRow& row, std::vector<FileNode>& nodes) {
    build(row, [&](auto&&... values) { nodes.emplace_back(std::forward<decltype(values)>(values)...); });
}

} // namespace snapshotdetail

std::vector<FileNode> SQLiteSnapshotRepository::fetchNodes(SQLiteConnection& db, std::string_view sql,
                                                           const SQLiteArguments& arguments, std::size_t expected) {
    snapshotdetail::NodeDecoder decoder;
    std::vector<FileNode> nodes;
    nodes.reserve(expected);
    SQLiteStatement statement(db.handle(), sql);
    statement.bind(arguments);
    while (statement.step()) decoder.decodeInto(statement.row(), nodes);
    return nodes;
}

std::optional<FileNode> SQLiteSnapshotRepository::fetchNode(SQLiteConnection& db, std::string_view sql,
                                                            const SQLiteArguments& arguments) {
    SQLiteStatement statement(db.handle(), sql);
    statement.bind(arguments);
    if (!statement.step()) return std::nullopt;
    return nodeFrom(statement.row());
}

} // namespace bytegarden
