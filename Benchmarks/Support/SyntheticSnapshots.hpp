#pragma once
// Synthetic snapshots for the benchmarks: a throwaway database folder, the scope and job rows a
// snapshot refers to, and the wide folder of 100,000 children that the map and list figures use.

#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace bytegarden::benchmarks {

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bytegarden-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The rows a snapshot's scope and job keys point to; a second call with the same keys is a no-op.
inline void insertScopeAndJob(LocalDatabase& database, const ScopeID& scope, const JobID& job) {
    database.write([&](SQLiteConnection& db) {
        db.execute("INSERT OR IGNORE INTO volume_scope (id, volume_uuid, bookmark, display_name, permission_state, "
                   "created_at, updated_at) VALUES (?, 'v', x'00', 'Home', 'granted', '2026-01-01T00:00:00.000Z', "
                   "'2026-01-01T00:00:00.000Z')",
                   {scope.storageValue()});
        db.execute("INSERT OR IGNORE INTO scan_job (id, scope_id, phase, status, engine_version, "
                   "exclusion_policy_version) VALUES (?, ?, 'finished', 'completed', 'engine-1', 'none')",
                   {job.storageValue(), scope.storageValue()});
    });
}

// A new database file with one scope and one job, for a benchmark that commits into it.
struct FreshDatabase {
    TemporaryFolder folder;
    std::shared_ptr<LocalDatabase> database = LocalDatabase::open(folder.path() / "local.sqlite");
    SQLiteSnapshotRepository repository{database};
    ScopeID scope;
    JobID job;
    FreshDatabase() { insertScopeAndJob(*database, scope, job); }
};

// A snapshot record with its versions filled in; the nodes, root and count are the caller's.
inline ScanSnapshot syntheticSnapshot(const ScopeID& scope, const JobID& job) {
    ScanSnapshot snapshot;
    snapshot.scopeID = scope;
    snapshot.jobID = job;
    snapshot.createdAt = now();
    snapshot.engineVersion = "engine-1";
    snapshot.accountingPolicyVersion = "accounting-1";
    snapshot.exclusionPolicyVersion = "none";
    return snapshot;
}

// Commits a snapshot whose root holds 100,000 children: 2,000 folders of ten files, the rest files.
inline ScanSnapshot commitWideFolder(LocalDatabase& database, SQLiteSnapshotRepository& repository) {
    constexpr std::size_t children = 100'000;
    constexpr std::size_t folders = 2'000; // among the children, ten files each
    constexpr std::size_t filesPerFolder = 10;
    ScopeID scope;
    JobID job;
    insertScopeAndJob(database, scope, job);
    ScanSnapshot snapshot = syntheticSnapshot(scope, job);
    const auto& sid = snapshot.id;
    std::mt19937_64 random(42);
    std::vector<FileNode> nodes;
    nodes.reserve(1 + children + folders * filesPerFolder);
    FileNode root(NodeID(), sid, std::nullopt, "1:1", "", "Home", FileKind::directory, 0, 0, now(),
                  static_cast<std::int64_t>(children + folders * filesPerFolder), FileNodeFlags::scopeRoot,
                  std::nullopt);
    snapshot.rootNodeID = root.id;
    nodes.push_back(root);
    for (std::size_t i = 0; i < children; ++i) {
        if (i < folders) {
            std::string name = "Folder " + std::to_string(i);
            FileNode folder(NodeID(), sid, root.id, "1:" + std::to_string(nodes.size()), name, name,
                            FileKind::directory, 0, 0, now(), filesPerFolder, FileNodeFlags(), std::nullopt);
            std::int64_t total = 0;
            std::vector<FileNode> files;
            for (std::size_t f = 0; f < filesPerFolder; ++f) {
                std::string file = "part-" + std::to_string(f) + ".bin";
                auto size = static_cast<std::int64_t>(random() % 50'000'000);
                total += size;
                files.emplace_back(NodeID(), sid, folder.id, "2:" + std::to_string(nodes.size() + f),
                                   name + "/" + file, file, FileKind::regular, size, size, now(), 0, FileNodeFlags(),
                                   std::nullopt);
            }
            folder.logicalBytes = folder.allocatedBytes = total;
            nodes.push_back(folder);
            for (auto& file : files) nodes.push_back(std::move(file));
        } else {
            std::string name = "file_" + std::to_string(i) + ".dat";
            auto size = static_cast<std::int64_t>(random() % 10'000'000);
            nodes.emplace_back(NodeID(), sid, root.id, "1:" + std::to_string(nodes.size()), name, name,
                               FileKind::regular, size, size, now(), 0, FileNodeFlags(), std::nullopt);
        }
    }
    snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
    repository.commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
    return snapshot;
}

} // namespace bytegarden::benchmarks
