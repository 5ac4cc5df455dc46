#pragma once
// The snapshot store: commits a finished scan with its nodes and search rows in one
// transaction, reads snapshots and nodes back, and answers the node-set and analytic queries.

#include "Domain/Breakdowns.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/ScanPorts.hpp"
#include "Domain/ScanSnapshot.hpp"
#include "Storage/LocalDatabase.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

class UserActivity;

class SQLiteSnapshotRepository final : public SnapshotRepository {
public:
    explicit SQLiteSnapshotRepository(std::shared_ptr<LocalDatabase> database);

    const std::shared_ptr<LocalDatabase>& database() const noexcept { return database_; }

    // MARK: SnapshotRepository

    // Stores the snapshot row, one file_node row and one search_document row per node, or
    // nothing: throws StorageError for a batch that is not one tree of this snapshot, and the
    // access layer's error for a refused row. The caller waits. The commit is durable when it
    // returns; its log is copied into the database file by checkpointAfterCommit(), which also
    // merges the search index's new segments and gives back the memory the commit used. A
    // NodeSource is read as it goes, its nodes made one at a time.
    void commit(const ScanSnapshot& snapshot, AsyncSequence<FileNode> nodes) override;
    // Checkpoints the log, merges the search segments the commit left (a short write transaction
    // at a time, so that other writes go between), truncates the log and gives back memory. The
    // merges not made are left to the next call: once `stopRequested` says so, while another
    // process holds the file's write lock, which is waited for a moment only, and while a read
    // left open keeps the log from the file for longer than the merges rest for it (half a minute).
    void checkpointAfterCommit(const std::function<bool()>& stopRequested = {}) override;
    // The user's input, which each step of the search index's merge after a commit waits to see
    // quiet (the checkpoint does not: it holds the writer). Set before the first commit.
    void setUserActivity(std::shared_ptr<UserActivity> activity) noexcept { userActivity_ = std::move(activity); }
    // How the merges after a commit rest while a read left open keeps the log from the file:
    // whether the rest ran its length (false: the quit ended it). The writer's own rest unless set.
    void setMergeRest(std::function<bool(std::chrono::milliseconds)> rest) { mergeRest_ = std::move(rest); }
    // Commits of at least this many nodes, and no fewer than are stored, make the size index
    // anew after their node rows instead of inserting into it row by row.
    void setSizeIndexRebuildMinimum(std::size_t nodes) noexcept { sizeIndexRebuildMinimum_ = nodes; }
    std::optional<ScanSnapshot> snapshot(const SnapshotID& id) override;
    // Newest first; equal creation texts: the later stored first.
    std::vector<ScanSnapshot> snapshots(const ScopeID& scopeID) override;
    std::optional<FileNode> root(const SnapshotID& snapshotID) override;
    std::optional<FileNode> node(const NodeID& id) override;
    // Largest logical size first, then display names in byte order.
    std::vector<FileNode> children(const NodeID& parentID, const SnapshotID& snapshotID) override;
    // Removes the snapshot, its nodes and its search rows; refused while a cleanup plan names it.
    void deleteSnapshot(const SnapshotID& snapshotID) override;

    // MARK: Further reads

    std::optional<FileNode> node(std::string_view relativePath, const SnapshotID& snapshotID);
    // Relative paths in byte order: the root first, a folder before its contents.
    std::vector<FileNode> allNodes(const SnapshotID& snapshotID);
    std::int64_t nodeCount(const SnapshotID& snapshotID);
    std::int64_t searchDocumentCount(const SnapshotID& snapshotID);
    // Replaces the snapshot's search rows with freshly folded ones.
    void rebuildSearchIndex(const SnapshotID& snapshotID);

    // MARK: Node sets, ancestors, stale marks and analytic queries

    // Stored nodes with these IDs, of any snapshot; order within each 400-ID chunk is the
    // database's. Unknown IDs yield nothing.
    std::vector<FileNode> nodes(const std::vector<NodeID>& ids);
    // Root first, direct parent last; at most 4096 ancestors.
    std::vector<FileNode> ancestors(const NodeID& id);
    // Everything below a folder in its snapshot, in one read: relative paths in byte order, each
    // beginning with the folder's path and "/" (compared byte for byte).
    std::vector<FileNode> descendants(const FileNode& folder);
    // Whether `accept` takes one of the paths below a folder in its snapshot that hold `text`; it
    // sees them in byte order until it takes one. Only the path index is read, not the nodes.
    bool anyPathBelow(const FileNode& folder, std::string_view text,
                      const std::function<bool(std::string_view path)>& accept);
    // The same one node at a time, each handed over as soon as it is read and then let go, so that
    // a large folder is never held whole as nodes.
    void forEachDescendant(const FileNode& folder, const std::function<void(FileNode&&)>& visit);
    // Sets the stale flag on each node and, for folders and packages, on everything below them
    // in the same snapshot (paths compared byte for byte).
    void markStale(const std::vector<NodeID>& nodeIDs);
    // Backslash, "%" and "_" escaped with a backslash, for LIKE ... ESCAPE '\'.
    static std::string escapeLike(std::string_view text);
    // Regular files of at least minBytes, largest first, then by relative path.
    std::vector<FileNode> largestFiles(const SnapshotID& snapshotID, std::int64_t limit, std::int64_t minBytes);
    // Regular files by extension, largest total first; "(no extension)" for the empty one.
    std::vector<BreakdownEntry> extensionBreakdown(const SnapshotID& snapshotID, std::int64_t limit);
    // Regular files, symbolic links and special files by kind, largest total first.
    std::vector<BreakdownEntry> kindBreakdown(const SnapshotID& snapshotID);
    // Nodes matching at least one clause, largest first, then by relative path.
    std::vector<FileNode> nodes(const SnapshotID& snapshotID, const std::vector<PathClause>& matching,
                                std::int64_t limit);

    // MARK: Row mappings

    // A whole scan_snapshot row; corruptRow("scan_snapshot") for a bad identifier,
    // completeness or creation date.
    static ScanSnapshot snapshotFrom(const SQLiteRow& row);
    // A row of `nodeQuery`; corruptRow("file_node") for a bad identifier or kind.
    static FileNode nodeFrom(const SQLiteRow& row);

    // The node columns with the parent's and the snapshot's IDs; operations append their tail.
    static const std::string nodeQuery;
    // The folder the snapshot of this row number scanned, as its scope's bookmark holds it (where
    // its relative paths start); none when the bookmark holds no path.
    static std::optional<std::string> scannedFolder(SQLiteConnection& db, std::int64_t snapshotSeq);

private:
    static std::int64_t insertSnapshot(const ScanSnapshot& snapshot, SQLiteConnection& db);
    static std::optional<std::int64_t> snapshotSeq(const SnapshotID& id, SQLiteConnection& db);
    static std::vector<FileNode> fetchNodes(SQLiteConnection& db, std::string_view sql,
                                            const SQLiteArguments& arguments, std::size_t expected = 0);
    static std::optional<FileNode> fetchNode(SQLiteConnection& db, std::string_view sql,
                                             const SQLiteArguments& arguments);

    std::shared_ptr<LocalDatabase> database_;
    // Below this the index mostly fits the processor's caches and its sort costs more than it
    // saves.
    std::size_t sizeIndexRebuildMinimum_ = 1'000'000;
    std::shared_ptr<UserActivity> userActivity_;
    std::function<bool(std::chrono::milliseconds)> mergeRest_;
};

} // namespace bytegarden
