/*
 * Tests describe a tree in memory with TreeBuilder and hand it to RepositoryFixture, which stores
 * it and gives access to the repository and the database behind it. The builder keeps the snapshot
 * record, the node list and the path lookup in step as nodes are added, parents first. Committing
 * first inserts the scope and job that the snapshot names, then passes the snapshot and nodes to
 * the repository.
 */
#pragma once
// A small snapshot built by relative path, and a repository over an in-memory or a file database.

#include "Domain/FileNode.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/ScanSnapshot.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/UUIDBlob.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden::testing {

// Inserts a scope and a job with these IDs straight into the tables.
inline void insertScopeAndJob(LocalDatabase& database, const ScopeID& scopeID, const JobID& jobID) {
    database.write([&](SQLiteConnection& db) {
        // OR IGNORE lets several snapshots share a scope and job, as the rows already exist at the
        // second commit. The scope goes in first because the job refers to it.
        db.execute("INSERT OR IGNORE INTO volume_scope (id, volume_uuid, bookmark, display_name, permission_state, "
                   "created_at, updated_at) VALUES (?, 'volume', x'00', 'Scope', 'granted', "
                   "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
                   {scopeID.storageValue()});
        db.execute("INSERT OR IGNORE INTO scan_job (id, scope_id, phase, status, engine_version, "
                   "exclusion_policy_version) VALUES (?, ?, 'finished', 'completed', 'engine-1', 'none')",
                   {jobID.storageValue(), scopeID.storageValue()});
    });
}

class TreeBuilder {
public:
    explicit TreeBuilder(ScopeID scopeID = ScopeID(), JobID jobID = JobID()) {
        snapshot.scopeID = scopeID;
        snapshot.jobID = jobID;
        // The 123 milliseconds make a loss of precision visible when a stored snapshot is compared
        // with this one.
        snapshot.createdAt = Date(std::chrono::milliseconds(1'765'000'000'123));
        snapshot.engineVersion = "engine-1";
        snapshot.accountingPolicyVersion = "accounting-1";
        snapshot.exclusionPolicyVersion = "none";
        // The root is always nodes[0], and top-level paths find it as their parent under the empty
        // path.
        add("", FileKind::directory, 0);
    }

    // Adds a node whose parent is the node at the path less its last component.
    FileNode& add(const std::string& path, FileKind kind, std::int64_t logicalBytes,
                  std::optional<Date> modifiedAt = std::nullopt) {
        std::optional<NodeID> parent;
        std::string name = path;
        if (!path.empty()) {
            auto slash = path.rfind('/');
            // For "a/b/c" the parent is "a/b" and the name "c"; for "top" the parent is the root's
            // empty path.
            std::string parentPath = slash == std::string::npos ? "" : path.substr(0, slash);
            name = slash == std::string::npos ? path : path.substr(slash + 1);
            // Throws std::out_of_range if the parent has not been added yet.
            parent = byPath.at(parentPath);
        } else {
            name = "Scope";
        }
        // The number after "1:" starts at 100 for the root and rises with each node, so it is
        // unique within a tree.
        FileNode node(NodeID(), snapshot.id, parent, "1:" + std::to_string(nodes.size() + 100), path, name, kind,
                      logicalBytes, logicalBytes / 2, modifiedAt, 0, FileNodeFlags(), std::nullopt);
        if (path.empty()) {
            node.flags = FileNodeFlags::scopeRoot;
            snapshot.rootNodeID = node.id;
        }
        byPath.insert_or_assign(path, node.id);
        nodes.push_back(node);
        // The count includes the root.
        snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
        // The reference is good only until the next add(), which may move the vector's elements.
        return nodes.back();
    }

    const FileNode& at(const std::string& path) const {
        for (const auto& node : nodes)
            if (node.relativePath == path) return node;
        throw std::out_of_range(path);
    }

    ScanSnapshot snapshot;
    std::vector<FileNode> nodes;
    std::map<std::string, NodeID> byPath;
};

// Repository fixture over an in-memory database (false) or a file in a temporary folder (true).
class RepositoryFixture {
public:
    explicit RepositoryFixture(bool onFile) {
        if (onFile) {
            folder = std::make_unique<TemporaryFolder>();
            database = LocalDatabase::open(folder->path() / "Bytegarden" / "local.sqlite");
        } else {
            database = LocalDatabase::inMemory();
        }
        repository = std::make_unique<SQLiteSnapshotRepository>(database);
    }

    void commit(const TreeBuilder& tree) {
        // These rows have to be there before the repository stores a snapshot that names them.
        insertScopeAndJob(*database, tree.snapshot.scopeID, tree.snapshot.jobID);
        repository->commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes));
    }

    std::int64_t count(const std::string& table) {
        // A table name cannot be bound as a parameter, so it is joined into the SQL. The fallback
        // of -1 keeps a missing result apart from an empty table.
        return database
            ->read([&](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM " + table); })
            .value_or(-1);
    }

    // Members are destroyed in reverse order, so the repository and this reference to the database
    // go before the folder that holds the file.
    std::unique_ptr<TemporaryFolder> folder;
    std::shared_ptr<LocalDatabase> database;
    std::unique_ptr<SQLiteSnapshotRepository> repository;
};

} // namespace bytegarden::testing
