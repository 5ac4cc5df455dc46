// Snapshot repository figures on a database file: the commit of a 1,000,000-node snapshot,
// the children of a folder with 100,000 items, the largest files and the two breakdowns, and
// how long a read of a folder waits while a 1,000,000-node snapshot commits beside it.
// Build with CMAKE_BUILD_TYPE=Release.

#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Support/SyntheticSnapshots.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

const char* const extensions[] = {"txt", "jpg", "png", "mov", "o", "swift", "json", "", "pdf", "zip", "dylib", "h"};

struct Batch {
    ScanSnapshot snapshot;
    std::vector<FileNode> nodes;
    NodeID bigFolder;
};

// A tree of `folders` folders under the root (two levels), each holding `filesPerFolder` files.
Batch makeBatch(const ScopeID& scope, const JobID& job, std::size_t folders, std::size_t filesPerFolder) {
    Batch batch;
    batch.snapshot = syntheticSnapshot(scope, job);
    std::mt19937_64 random(42);
    const auto& sid = batch.snapshot.id;
    FileNode root(NodeID(), sid, std::nullopt, "1:1", "", "Home", FileKind::directory, 0, 0, now(), 0,
                  FileNodeFlags::scopeRoot, std::nullopt);
    batch.snapshot.rootNodeID = root.id;
    batch.nodes.reserve(1 + folders * (filesPerFolder + 1));
    batch.nodes.push_back(root);
    for (std::size_t f = 0; f < folders; ++f) {
        std::string folderName = (f % 7 == 0 ? "Résumés " : "Project-") + std::to_string(f);
        std::string folderPath = "Library/Developer/" + folderName;
        FileNode folder(NodeID(), sid, root.id, "1:" + std::to_string(10 + f), folderPath, folderName,
                        FileKind::directory, 0, 0, now(), static_cast<std::int64_t>(filesPerFolder), FileNodeFlags(),
                        std::nullopt);
        if (f == 0) batch.bigFolder = folder.id;
        batch.nodes.push_back(folder);
        for (std::size_t i = 0; i < filesPerFolder; ++i) {
            const char* ext = extensions[random() % std::size(extensions)];
            std::string name = "file_" + std::to_string(i) + (*ext ? std::string(".") + ext : "");
            std::int64_t size = static_cast<std::int64_t>(random() % 10'000'000);
            batch.nodes.emplace_back(NodeID(), sid, folder.id, "1:" + std::to_string(random()),
                                     folderPath + "/" + name, name, FileKind::regular, size, size, now(), 0,
                                     FileNodeFlags(), std::nullopt);
        }
    }
    batch.snapshot.nodeCount = static_cast<std::int64_t>(batch.nodes.size());
    return batch;
}

// One database file with a committed 1,000,000-node snapshot and a 100,000-item folder,
// shared by the read benchmarks.
struct Shared {
    TemporaryFolder folder;
    std::shared_ptr<LocalDatabase> database;
    std::unique_ptr<SQLiteSnapshotRepository> repository;
    SnapshotID million;
    SnapshotID wide;
    NodeID wideFolder;

    Shared() {
        database = LocalDatabase::open(folder.path() / "local.sqlite");
        repository = std::make_unique<SQLiteSnapshotRepository>(database);
        ScopeID scope;
        JobID job;
        insertScopeAndJob(*database, scope, job);
        auto big = makeBatch(scope, job, 1000, 999);
        million = big.snapshot.id;
        repository->commit(big.snapshot, AsyncArray<FileNode>(std::move(big.nodes)));
        auto broad = makeBatch(scope, job, 1, 100'000);
        wide = broad.snapshot.id;
        wideFolder = broad.bigFolder;
        repository->commit(broad.snapshot, AsyncArray<FileNode>(std::move(broad.nodes)));
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

void sortByPath(std::vector<FileNode>& nodes) {
    std::sort(nodes.begin(), nodes.end(),
              [](const FileNode& a, const FileNode& b) { return a.relativePath < b.relativePath; });
}

enum class BatchOrder { folders, leavesFirst, paths };

// Commits fresh batches of `folders` × 1,000 nodes into a new database file, timing only the commit.
void commitBatches(benchmark::State& state, int folders, BatchOrder order) {
    for (auto _ : state) {
        state.PauseTiming();
        FreshDatabase fresh;
        auto batch = makeBatch(fresh.scope, fresh.job, folders, 999);
        if (order == BatchOrder::leavesFirst) std::reverse(batch.nodes.begin(), batch.nodes.end());
        if (order == BatchOrder::paths) sortByPath(batch.nodes);
        auto count = batch.nodes.size();
        AsyncArray<FileNode> nodes(std::move(batch.nodes));
        state.ResumeTiming();
        fresh.repository.commit(batch.snapshot, nodes);
        state.PauseTiming();
        state.SetItemsProcessed(state.items_processed() + static_cast<std::int64_t>(count));
        state.ResumeTiming();
    }
}

void BM_CommitMillionNodes(benchmark::State& state) { commitBatches(state, 1000, BatchOrder::folders); }
BENCHMARK(BM_CommitMillionNodes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// In relative path order, as a scan hands its nodes over.
void BM_CommitMillionNodesInPathOrder(benchmark::State& state) { commitBatches(state, 1000, BatchOrder::paths); }
BENCHMARK(BM_CommitMillionNodesInPathOrder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// As a scan hands its nodes over: in path order, with identifiers ascending in that order.
void orderAsScanned(std::vector<FileNode>& nodes) {
    sortByPath(nodes);
    std::vector<UUID> ids(nodes.size());
    for (auto& id : ids) id = UUID::fresh();
    std::sort(ids.begin(), ids.end());
    std::unordered_map<NodeID, NodeID> renamed;
    renamed.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) renamed.emplace(nodes[i].id, NodeID(ids[i]));
    for (auto& node : nodes) {
        node.id = renamed.at(node.id);
        if (node.parentID) node.parentID = renamed.at(*node.parentID);
    }
}

// A scan's 1,000,000-node commit into a new database file, or (argument 1) into one that already
// holds such a snapshot. Only the commit is timed; `checkpoint_ms` is the log's checkpoint that
// follows it once the scan has reported.
void BM_CommitMillionNodesAsScanned(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    double checkpointMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FreshDatabase fresh;
        auto& repository = fresh.repository;
        if (state.range(0) != 0) {
            auto earlier = makeBatch(fresh.scope, fresh.job, 1000, 999);
            orderAsScanned(earlier.nodes);
            repository.commit(earlier.snapshot, AsyncArray<FileNode>(std::move(earlier.nodes)));
            repository.checkpointAfterCommit();
        }
        auto batch = makeBatch(fresh.scope, fresh.job, 1000, 999);
        orderAsScanned(batch.nodes);
        auto count = batch.nodes.size();
        AsyncArray<FileNode> nodes(std::move(batch.nodes));
        state.ResumeTiming();
        repository.commit(batch.snapshot, nodes);
        state.PauseTiming();
        const auto checkpointStart = Clock::now();
        repository.checkpointAfterCommit();
        checkpointMs += std::chrono::duration<double, std::milli>(Clock::now() - checkpointStart).count();
        state.SetItemsProcessed(state.items_processed() + static_cast<std::int64_t>(count));
        state.ResumeTiming();
    }
    state.counters["checkpoint_ms"] = checkpointMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CommitMillionNodesAsScanned)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Children listed before their parents (allowed) must not slow the commit down.
void BM_CommitHundredThousandLeavesFirst(benchmark::State& state) {
    commitBatches(state, 100, BatchOrder::leavesFirst);
}
BENCHMARK(BM_CommitHundredThousandLeavesFirst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A window frame's read while a scan's snapshot is stored: the children of a folder of 1,000
// items, read over and over while a 1,000,000-node snapshot commits on another thread. The
// time reported is the slowest read of the run. `blocked_reads` counts reads during which the
// thread went to sleep (a lock, I/O, a busy wait); a slow read that never blocked was only
// preempted by a busy machine.
void BM_ChildrenOfThousandDuringMillionCommit(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Clock::duration worst{};
    Clock::duration total{};
    Clock::duration committed{};
    std::int64_t reads = 0;
    std::int64_t blocked = 0;
    for (auto _ : state) {
        TemporaryFolder folder;
        auto database = LocalDatabase::open(folder.path() / "local.sqlite");
        SQLiteSnapshotRepository repository(database);
        ScopeID scope;
        JobID job;
        insertScopeAndJob(*database, scope, job);
        auto small = makeBatch(scope, job, 1, 1000);
        const SnapshotID shown = small.snapshot.id;
        const NodeID thousand = small.bigFolder;
        repository.commit(small.snapshot, AsyncArray<FileNode>(std::move(small.nodes)));
        auto big = makeBatch(scope, job, 1000, 999);
        AsyncArray<FileNode> nodes(std::move(big.nodes));

        std::atomic<bool> committing{true};
        Clock::duration commitTook{};
        std::thread committer([&] {
            auto start = Clock::now();
            repository.commit(big.snapshot, nodes);
            commitTook = Clock::now() - start;
            committing = false;
        });
        Clock::duration slowest{};
        std::int64_t during = 0;
        while (committing) {
            rusage before{};
            rusage after{};
            getrusage(RUSAGE_THREAD, &before);
            auto start = Clock::now();
            auto children = repository.children(thousand, shown);
            auto took = Clock::now() - start;
            getrusage(RUSAGE_THREAD, &after);
            if (after.ru_nvcsw != before.ru_nvcsw) ++blocked;
            if (children.size() != 1000) state.SkipWithError("wrong child count");
            benchmark::DoNotOptimize(children);
            slowest = std::max(slowest, took);
            total += took;
            ++during;
        }
        committer.join();
        if (during == 0) state.SkipWithError("no read ran during the commit");
        state.SetIterationTime(std::chrono::duration<double>(slowest).count());
        worst = std::max(worst, slowest);
        committed += commitTook;
        reads += during;
    }
    state.counters["reads"] = static_cast<double>(reads);
    state.counters["blocked_reads"] = static_cast<double>(blocked);
    state.counters["worst_ms"] = std::chrono::duration<double, std::milli>(worst).count();
    state.counters["mean_ms"] = reads ? std::chrono::duration<double, std::milli>(total).count() / reads : 0.0;
    state.counters["commit_ms"] =
        std::chrono::duration<double, std::milli>(committed).count() / std::max<std::int64_t>(state.iterations(), 1);
}
BENCHMARK(BM_ChildrenOfThousandDuringMillionCommit)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void BM_ChildrenOfHundredThousand(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        auto children = s.repository->children(s.wideFolder, s.wide);
        if (children.size() != 100'000) state.SkipWithError("wrong child count");
        benchmark::DoNotOptimize(children);
    }
}
BENCHMARK(BM_ChildrenOfHundredThousand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargestFiles500(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        auto files = s.repository->largestFiles(s.million, 500, 0);
        if (files.size() != 500) state.SkipWithError("wrong file count");
        benchmark::DoNotOptimize(files);
    }
}
BENCHMARK(BM_LargestFiles500)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KindBreakdown(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) benchmark::DoNotOptimize(s.repository->kindBreakdown(s.million));
}
BENCHMARK(BM_KindBreakdown)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtensionBreakdown(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) benchmark::DoNotOptimize(s.repository->extensionBreakdown(s.million, 20));
}
BENCHMARK(BM_ExtensionBreakdown)->Unit(benchmark::kMillisecond)->UseRealTime();

// One storage-sink rule's worth of clauses, as the insights engine asks them (limit 5000).
void BM_PathClauses(benchmark::State& state) {
    auto& s = shared();
    std::vector<PathClause> clauses = {PathClause::pathSuffix("Library/Caches"),
                                       PathClause::pathContains("/DerivedData/"),
                                       PathClause::extensionIn({"vmdk", "dmg"}, 1),
                                       PathClause::largeFilesUnder("Downloads", 100'000'000),
                                       PathClause::nameEquals("node_modules", FileKind::directory)};
    for (auto _ : state) benchmark::DoNotOptimize(s.repository->nodes(s.million, clauses, 5000));
}
BENCHMARK(BM_PathClauses)->Unit(benchmark::kMillisecond)->UseRealTime();

// Planning a folder looks for a volume's Trash below it in the path index: the whole 1,000,000-node
// snapshot below its root (Arg 0), the 100,000 entries of one wide folder (Arg 1). Nothing matches,
// so every path below is read.
void BM_TrashFolderBelow(benchmark::State& state) {
    auto& s = shared();
    const auto folder = state.range(0) == 0 ? s.repository->root(s.million) : s.repository->node(s.wideFolder);
    if (!folder) return state.SkipWithError("no folder");
    for (auto _ : state)
        benchmark::DoNotOptimize(s.repository->anyPathBelow(*folder, ".Trash", [](std::string_view) { return true; }));
}
BENCHMARK(BM_TrashFolderBelow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the move reads of the same wide folder before it re-checks it, for scale.
void BM_DescendantsOfHundredThousand(benchmark::State& state) {
    auto& s = shared();
    const auto folder = s.repository->node(s.wideFolder);
    if (!folder) return state.SkipWithError("no folder");
    for (auto _ : state) benchmark::DoNotOptimize(s.repository->descendants(*folder));
}
BENCHMARK(BM_DescendantsOfHundredThousand)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
