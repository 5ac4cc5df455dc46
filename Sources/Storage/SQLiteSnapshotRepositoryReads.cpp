#include "Storage/ForeignKeySuspension.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/SQLiteSnapshotRepositoryDetail.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/UUIDBlob.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace bytegarden {

namespace {
SQLiteValue blob(const NodeID& id) {
    auto bytes = UUIDBlob::encode(id.rawValue);
    return SQLiteBlob(bytes.begin(), bytes.end());
}
} // namespace

std::optional<ScanSnapshot> SQLiteSnapshotRepository::snapshot(const SnapshotID& id) {
    return database_->read([&](SQLiteConnection& db) {
        return db.fetchOne("SELECT * FROM scan_snapshot WHERE id = ?", {id.storageValue()},
                           [](const SQLiteRow& row) { return snapshotFrom(row); });
    });
}

std::vector<ScanSnapshot> SQLiteSnapshotRepository::snapshots(const ScopeID& scopeID) {
    return database_->read([&](SQLiteConnection& db) {
        return db.fetchAll("SELECT * FROM scan_snapshot WHERE scope_id = ? ORDER BY created_at DESC, seq DESC",
                           {scopeID.storageValue()}, [](const SQLiteRow& row) { return snapshotFrom(row); });
    });
}

std::optional<FileNode> SQLiteSnapshotRepository::root(const SnapshotID& snapshotID) {
    return database_->read([&](SQLiteConnection& db) -> std::optional<FileNode> {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return std::nullopt;
        return fetchNode(db, nodeQuery + " WHERE n.snapshot_seq = ? AND n.parent_seq IS NULL", {*seq});
    });
}

std::optional<FileNode> SQLiteSnapshotRepository::node(const NodeID& id) {
    return database_->read([&](SQLiteConnection& db) { return fetchNode(db, nodeQuery + " WHERE n.uuid = ?", {blob(id)}); });
}

std::optional<FileNode> SQLiteSnapshotRepository::node(std::string_view relativePath, const SnapshotID& snapshotID) {
    return database_->read([&](SQLiteConnection& db) -> std::optional<FileNode> {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return std::nullopt;
        return fetchNode(db, nodeQuery + " WHERE n.snapshot_seq = ? AND n.relative_path = ?", {*seq, relativePath});
    });
}

std::vector<FileNode> SQLiteSnapshotRepository::children(const NodeID& parentID, const SnapshotID& snapshotID) {
    // The planner would otherwise walk the whole snapshot in size order to save the sort; the
    // (snapshot, parent) index reaches just the folder's rows, which are then ordered here:
    // largest logical size first, then display names in byte order (std::string compares
    // bytes as unsigned, like SQLite's binary collation), equal rows in the database's order.
    // The parent's ID and the snapshot's ID are the ones just matched, so they are neither
    // joined again nor selected for every child; nor are the unused sequence numbers.
    static const std::string query =
        "SELECT n.uuid, n.stable_file_id, n.relative_path, n.display_name, n.kind, n.logical_bytes,\n"
        "       n.allocated_bytes, n.modified_at, n.descendant_count, n.flags, n.extension\n"
        "FROM file_node n INDEXED BY file_node_snapshot_parent\n"
        "WHERE n.snapshot_seq = ? AND n.parent_seq = (SELECT seq FROM file_node WHERE uuid = ?)";
    auto rows = database_->read([&](SQLiteConnection& db) -> std::vector<FileNode> {
        std::vector<FileNode> rows;
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return rows;
        auto parent = blob(parentID);
        // Counted on the index alone, so the list is allocated once.
        auto count = db.fetchInteger("SELECT count(*) FROM file_node INDEXED BY file_node_snapshot_parent\n"
                                     "WHERE snapshot_seq = ? AND parent_seq = (SELECT seq FROM file_node WHERE uuid = ?)",
                                     {*seq, parent})
                         .value_or(0);
        rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
        snapshotdetail::NodeDecoder decoder(snapshotID, parentID);
        SQLiteStatement statement(db.handle(), query);
        statement.bind({*seq, parent});
        while (statement.step()) decoder.decodeInto(statement.row(), rows);
        return rows;
    });
    // Compact keys keep the sort in cache (names are read only for equal sizes); the position
    // breaks ties, as a stable sort would.
    struct Key {
        std::int64_t bytes;
        std::size_t position;
    };
    std::vector<Key> order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) order.push_back(Key{rows[i].logicalBytes, i});
    std::sort(order.begin(), order.end(), [&rows](const Key& a, const Key& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        if (int c = rows[a.position].displayName.compare(rows[b.position].displayName); c != 0) return c < 0;
        return a.position < b.position;
    });
    // Put in place by following the permutation's cycles: no second list of nodes to fault in
    // and free, and each node is moved once.
    std::vector<bool> placed(rows.size(), false);
    for (std::size_t start = 0; start < rows.size(); ++start) {
        if (placed[start] || order[start].position == start) continue;
        FileNode held = std::move(rows[start]);
        std::size_t slot = start;
        for (;;) {
            placed[slot] = true;
            const std::size_t from = order[slot].position;
            if (from == start) {
                rows[slot] = std::move(held);
                break;
            }
            rows[slot] = std::move(rows[from]);
            slot = from;
        }
    }
    return rows;
}

std::vector<FileNode> SQLiteSnapshotRepository::allNodes(const SnapshotID& snapshotID) {
    return database_->read([&](SQLiteConnection& db) -> std::vector<FileNode> {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return {};
        return fetchNodes(db, nodeQuery + " WHERE n.snapshot_seq = ? ORDER BY n.relative_path", {*seq});
    });
}

std::int64_t SQLiteSnapshotRepository::nodeCount(const SnapshotID& snapshotID) {
    return database_->read([&](SQLiteConnection& db) -> std::int64_t {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return 0;
        return db.fetchInteger("SELECT count(*) FROM file_node WHERE snapshot_seq = ?", {*seq}).value_or(0);
    });
}

std::int64_t SQLiteSnapshotRepository::searchDocumentCount(const SnapshotID& snapshotID) {
    return database_->read([&](SQLiteConnection& db) -> std::int64_t {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return 0;
        return db.fetchInteger("SELECT count(*) FROM search_document WHERE snapshot_seq = ?", {*seq}).value_or(0);
    });
}

void SQLiteSnapshotRepository::deleteSnapshot(const SnapshotID& snapshotID) {
    // With enforcement on, each deleted node would scan the whole file_node table for children
    // (no index leads with parent_seq). Enforcement is suspended instead, so the nodes are
    // deleted here rather than by the cascade, and the tables whose keys can point at the
    // deleted rows are checked before the commit: a cleanup plan naming the snapshot, or a node
    // elsewhere whose parent was removed, fails the deletion and leaves everything in place.
    // No write of ours leaves a node whose parent or snapshot is missing, nor gives a node a
    // parent in another snapshot (which the deletion would leave so): such a node means rows were
    // lost, damage looked at as a failed save's is. A plan naming the snapshot is the deletion
    // refused, as ever.
    database_->guarded([&] {
        writeWithForeignKeysSuspended(
            database_->queue(),
            [&](SQLiteConnection& db) {
                auto seq = snapshotSeq(snapshotID, db);
                if (!seq) return;
                requireSearchIndexAccounts(db);
                db.execute("DELETE FROM search_document WHERE snapshot_seq = ?", {*seq});
                db.execute("DELETE FROM file_node WHERE snapshot_seq = ?", {*seq});
                db.execute("DELETE FROM scan_snapshot WHERE seq = ?", {*seq});
                if (db.fetchOne("PRAGMA foreign_key_check(file_node)", {}, [](const SQLiteRow&) { return true; }))
                    throw SQLiteError(SQLITE_CORRUPT, "FOREIGN KEY constraint failed: a node's parent or snapshot is "
                                                      "missing");
            },
            {"cleanup_plan"});
    });
}

void SQLiteSnapshotRepository::rebuildSearchIndex(const SnapshotID& snapshotID) {
    database_->write([&](SQLiteConnection& db) {
        auto seq = snapshotSeq(snapshotID, db);
        if (!seq) return;
        db.execute("DELETE FROM search_document WHERE snapshot_seq = ?", {*seq});
        insertSearchRows(db, *seq);
    });
}

} // namespace bytegarden
