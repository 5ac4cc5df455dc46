#pragma once
// Small stored snapshots for the search and insights tests: a list of paths becomes a tree
// (missing folders added, folder sizes rolled up) committed through the repository.
#include "Domain/FileNode.hpp"
#include "Domain/ScanJob.hpp"
#include "Domain/ScanSnapshot.hpp"
#include "Domain/VolumeScope.hpp"
#include "Platform/Bookmark.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden::testing {

struct SnapshotEntry {
    std::string path;
    FileKind kind = FileKind::regular;
    std::int64_t logicalBytes = 0;  // own bytes; folders also get everything below them
    std::optional<std::int64_t> allocatedBytes;  // own bytes; the logical size when none
    std::optional<Date> modifiedAt;
    FileNodeFlags flags;
    // A folder's count of items below it, when it stands for more than the entries listed.
    std::optional<std::int64_t> descendantCount;

    SnapshotEntry() = default;
    SnapshotEntry(std::string path, FileKind kind = FileKind::regular, std::int64_t logicalBytes = 0,
                  std::optional<std::int64_t> allocatedBytes = std::nullopt,
                  std::optional<Date> modifiedAt = std::nullopt, FileNodeFlags flags = {})
        : path(std::move(path)), kind(kind), logicalBytes(logicalBytes), allocatedBytes(allocatedBytes),
          modifiedAt(modifiedAt), flags(flags) {}
};

class StoredSnapshots {
public:
    std::shared_ptr<LocalDatabase> database;
    std::shared_ptr<SQLiteSnapshotRepository> repository;
    SQLiteLocalStore store;
    ScopeID scopeID;
    // Node of each path of the last commit ("" is the root).
    std::map<std::string, FileNode> nodes;

    explicit StoredSnapshots(std::shared_ptr<LocalDatabase> onDatabase = LocalDatabase::inMemory())
        : database(std::move(onDatabase)), repository(std::make_shared<SQLiteSnapshotRepository>(database)),
          store(database) {
        VolumeScope scope;
        scope.id = scopeID;
        scope.volumeUUID = "test-volume";
        scope.displayName = "Scope";
        scope.createdAt = scope.updatedAt = now();
        store.save(scope);
    }

    // The scope is the folder at `path` (which exists): its bookmark holds the folder's path, where
    // the relative paths of its snapshots start.
    void scanned(const std::string& path) {
        auto scope = *store.scope(scopeID);
        scope.bookmark = Bookmark::make(path);
        store.save(scope);
    }

    // `reversed` hands the nodes to the commit in reverse path order (children before parents).
    SnapshotID commit(const std::vector<SnapshotEntry>& entries, bool reversed = false) {
        ScanJob job(JobID(), scopeID, now(), now(), ScanPhase::finished, ScanStatus::completed, {},
                    "scan-engine-0.1.0", "none", std::nullopt);
        store.save(job);
        ScanSnapshot snapshot;
        snapshot.scopeID = scopeID;
        snapshot.jobID = job.id;
        snapshot.createdAt = now();

        std::map<std::string, SnapshotEntry> tree;
        tree[""] = SnapshotEntry{"", FileKind::directory};
        for (const auto& entry : entries) {
            tree[entry.path] = entry;
            for (auto slash = entry.path.rfind('/'); slash != std::string::npos && slash > 0;
                 slash = entry.path.rfind('/', slash - 1)) {
                auto folder = entry.path.substr(0, slash);
                if (!tree.contains(folder)) tree[folder] = SnapshotEntry{folder, FileKind::directory};
            }
        }
        std::map<std::string, std::int64_t> logical, allocated, descendants;
        for (const auto& [path, entry] : tree) {
            std::int64_t own = entry.logicalBytes;
            std::int64_t ownAllocated = entry.allocatedBytes.value_or(entry.logicalBytes);
            for (std::string up = path;;) {
                logical[up] += own;
                allocated[up] += ownAllocated;
                if (up != path) descendants[up] += 1;
                if (up.empty()) break;
                auto slash = up.rfind('/');
                up = slash == std::string::npos ? std::string() : up.substr(0, slash);
            }
        }

        nodes.clear();
        std::map<std::string, NodeID> ids;
        for (const auto& [path, entry] : tree) ids[path] = NodeID();
        std::vector<FileNode> list;
        for (const auto& [path, entry] : tree) {
            std::optional<NodeID> parent;
            std::string name = "Scope";
            if (!path.empty()) {
                auto slash = path.rfind('/');
                parent = ids[slash == std::string::npos ? std::string() : path.substr(0, slash)];
                name = slash == std::string::npos ? path : path.substr(slash + 1);
            }
            FileNode node(ids[path], snapshot.id, parent, std::to_string(list.size()), path, name, entry.kind,
                          logical[path], allocated[path], entry.modifiedAt,
                          entry.descendantCount.value_or(descendants[path]),
                          path.empty() ? FileNodeFlags::scopeRoot : entry.flags, std::nullopt);
            nodes.emplace(path, node);
            list.push_back(std::move(node));
        }
        if (reversed) std::reverse(list.begin(), list.end());
        snapshot.nodeCount = static_cast<std::int64_t>(list.size());
        snapshot.rootNodeID = ids[""];
        snapshot.logicalBytes = logical[""];
        snapshot.allocatedBytes = allocated[""];
        snapshot.engineVersion = "scan-engine-0.1.0";
        snapshot.accountingPolicyVersion = "accounting-1";
        snapshot.exclusionPolicyVersion = "none";
        repository->commit(snapshot, AsyncArray<FileNode>(std::move(list)));
        return snapshot.id;
    }

    const FileNode& node(const std::string& path) const { return nodes.at(path); }
};

} // namespace bytegarden::testing
