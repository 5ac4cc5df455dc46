// Application model figures on a database file: opening a 1,000,000-node snapshot until its
// explore state stands at the root with the root's children sorted, its summary made and its
// scope's access and live readings renewed. Build with CMAKE_BUILD_TYPE=Release.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace bytegarden;

namespace {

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

const char* const extensions[] = {"txt", "jpg", "png", "mov", "o", "swift", "json", "", "pdf", "zip", "dylib", "h"};

// A snapshot of `folders` folders under the root, each holding `filesPerFolder` files.
std::pair<ScanSnapshot, std::vector<FileNode>> makeSnapshot(const ScopeID& scope, const JobID& job,
                                                            std::size_t folders, std::size_t filesPerFolder) {
    ScanSnapshot snapshot;
    snapshot.scopeID = scope;
    snapshot.jobID = job;
    snapshot.createdAt = now();
    snapshot.engineVersion = "engine-1";
    snapshot.accountingPolicyVersion = "accounting-1";
    snapshot.exclusionPolicyVersion = "none";
    std::mt19937_64 random(42);
    const auto& sid = snapshot.id;
    std::vector<FileNode> nodes;
    nodes.reserve(1 + folders * (filesPerFolder + 1));
    std::int64_t total = 0;
    FileNode root(NodeID(), sid, std::nullopt, "1:1", "", "Home", FileKind::directory, 0, 0, now(), 0,
                  FileNodeFlags::scopeRoot, std::nullopt);
    snapshot.rootNodeID = root.id;
    nodes.push_back(root);
    for (std::size_t f = 0; f < folders; ++f) {
        std::string folderName = (f % 7 == 0 ? "Résumés " : "Project-") + std::to_string(f);
        FileNode folder(NodeID(), sid, root.id, "1:" + std::to_string(10 + f), folderName, folderName,
                        FileKind::directory, 0, 0, now(), static_cast<std::int64_t>(filesPerFolder), FileNodeFlags(),
                        std::nullopt);
        std::size_t folderIndex = nodes.size();
        nodes.push_back(folder);
        std::int64_t folderBytes = 0;
        for (std::size_t i = 0; i < filesPerFolder; ++i) {
            const char* ext = extensions[random() % std::size(extensions)];
            std::string name = "file_" + std::to_string(i) + (*ext ? std::string(".") + ext : "");
            std::int64_t size = static_cast<std::int64_t>(random() % 10'000'000);
            folderBytes += size;
            nodes.emplace_back(NodeID(), sid, folder.id, "1:" + std::to_string(random()), folderName + "/" + name,
                               name, FileKind::regular, size, size, now(), 0, FileNodeFlags(), std::nullopt);
        }
        nodes[folderIndex].logicalBytes = nodes[folderIndex].allocatedBytes = folderBytes;
        total += folderBytes;
    }
    nodes[0].logicalBytes = nodes[0].allocatedBytes = total;
    nodes[0].descendantCount = static_cast<std::int64_t>(nodes.size() - 1);
    snapshot.logicalBytes = snapshot.allocatedBytes = total;
    snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
    return {snapshot, std::move(nodes)};
}

// A data folder with one scope (a real folder, so access and monitoring are taken as in use),
// a 1,000,000-node snapshot and a small one of the same scope, and a model over them.
struct Shared {
    TemporaryFolder folder;
    std::shared_ptr<AppServices> services;
    std::unique_ptr<AppModel> model;
    ScanSnapshot million;
    ScanSnapshot small;

    Shared() {
        auto dataHome = folder.path() / "data";
        auto scanned = folder.path() / "scanned";
        std::filesystem::create_directories(dataHome);
        std::filesystem::create_directories(scanned);
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        services = AppServices::live({{"XDG_DATA_HOME", dataHome.string()}}, dataHome);

        auto scope = volumeScopeForSelectedURL(scanned.string(), std::nullopt, false);
        services->store()->save(scope);
        ScanJob job(JobID(), scope.id, now(), now(), ScanPhase::finished, ScanStatus::completed, ScanCounters(),
                    "engine-1", "none", std::nullopt);
        services->store()->save(job);

        auto [big, bigNodes] = makeSnapshot(scope.id, job.id, 1000, 999);
        million = big;
        services->repository()->commit(big, AsyncArray<FileNode>(std::move(bigNodes)));
        auto [little, littleNodes] = makeSnapshot(scope.id, job.id, 3, 3);
        small = little;
        services->repository()->commit(little, AsyncArray<FileNode>(std::move(littleNodes)));

        model = std::make_unique<AppModel>(services);
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

// Each timed opening switches from the small snapshot to the large one, as choosing it in the
// history does.
void BM_OpenMillionNodeSnapshot(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        state.PauseTiming();
        s.model->open(s.small);
        QCoreApplication::processEvents();
        state.ResumeTiming();

        s.model->open(s.million);
        benchmark::DoNotOptimize(s.model->explore()->children().data());

        state.PauseTiming();
        if (s.model->explore()->children().size() != 1000 || s.model->errorMessage()) {
            state.SkipWithError("the snapshot did not open at its root");
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenMillionNodeSnapshot)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shared().model->shutdown();
    return 0;
}
