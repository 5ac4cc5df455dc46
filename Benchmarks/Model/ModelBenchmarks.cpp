// Application model figures on a database file: the map scene of a folder with 100,000 children,
// first with its child lists still to be read, then again with them cached (a resize).
// Build with CMAKE_BUILD_TYPE=Release.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace bytegarden;

namespace {

constexpr std::size_t children = 100'000;
constexpr std::size_t folders = 2'000; // among the children, ten files each
constexpr std::size_t filesPerFolder = 10;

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
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

ScanSnapshot commitWideFolder(AppServices& services) {
    ScopeID scope;
    JobID job;
    services.database()->write([&](SQLiteConnection& db) {
        db.execute("INSERT INTO volume_scope (id, volume_uuid, bookmark, display_name, permission_state, "
                   "created_at, updated_at) VALUES (?, 'v', x'00', 'Home', 'granted', '2026-01-01T00:00:00.000Z', "
                   "'2026-01-01T00:00:00.000Z')",
                   {scope.storageValue()});
        db.execute("INSERT INTO scan_job (id, scope_id, phase, status, engine_version, exclusion_policy_version) "
                   "VALUES (?, ?, 'finished', 'completed', 'engine-1', 'none')",
                   {job.storageValue(), scope.storageValue()});
    });
    ScanSnapshot snapshot;
    snapshot.scopeID = scope;
    snapshot.jobID = job;
    snapshot.createdAt = now();
    snapshot.engineVersion = "engine-1";
    snapshot.accountingPolicyVersion = "accounting-1";
    snapshot.exclusionPolicyVersion = "none";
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
    services.repository()->commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
    return snapshot;
}

struct Shared {
    TemporaryFolder data;
    std::shared_ptr<AppServices> services;
    ScanSnapshot snapshot;
    std::unique_ptr<AppModel> model;

    Shared() {
        services = AppServices::live({}, data.path());
        snapshot = commitWideFolder(*services);
        model = std::make_unique<AppModel>(services);
        model->setSnapshot(snapshot);
    }

    void freshExploreState() const {
        model->setExplore(ExploreModel(snapshot, services->repository(), std::nullopt, SizeMode::logical,
                                       ColorMode::kind));
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

constexpr SceneSize mapSize{1600, 1000};

// The first scene after opening the folder: the opened cells' child lists are read.
void FirstSceneOfAHundredThousandChildren(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        state.PauseTiming();
        s.freshExploreState();
        s.model->setTreemapScene(std::nullopt);
        state.ResumeTiming();
        s.model->updateTreemapScene(mapSize, NestedTreemapOptions::defaultOptions());
        benchmark::DoNotOptimize(s.model->treemapScene()->layout.placements.size());
    }
}
BENCHMARK(FirstSceneOfAHundredThousandChildren)->Unit(benchmark::kMillisecond);

// A new size for the same folder: every child list comes from the explore state's caches.
void ResizedSceneOfAHundredThousandChildren(benchmark::State& state) {
    auto& s = shared();
    s.freshExploreState();
    s.model->updateTreemapScene(mapSize, NestedTreemapOptions::defaultOptions());
    double width = mapSize.width;
    for (auto _ : state) {
        width = width == mapSize.width ? mapSize.width + 1 : mapSize.width;
        s.model->updateTreemapScene({width, mapSize.height}, NestedTreemapOptions::defaultOptions());
        benchmark::DoNotOptimize(s.model->treemapScene()->layout.placements.size());
    }
}
BENCHMARK(ResizedSceneOfAHundredThousandChildren)->Unit(benchmark::kMillisecond);

// Redraws, hovering and selection ask again at the same size: the scene is kept.
void UnchangedSceneRequest(benchmark::State& state) {
    auto& s = shared();
    s.model->updateTreemapScene(mapSize, NestedTreemapOptions::defaultOptions());
    for (auto _ : state) s.model->updateTreemapScene(mapSize, NestedTreemapOptions::defaultOptions());
}
BENCHMARK(UnchangedSceneRequest);

} // namespace
