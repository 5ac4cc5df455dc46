// What SQLite's locks cost when held by descriptions of our own rather than by the process, both
// measured in one run (argument 0: SQLite's own POSIX locks, 1: by description): many small
// transactions with a reader beside, each taking and giving back its locks, and the commit of a
// modest snapshot. Build with CMAKE_BUILD_TYPE=Release.

#include "Storage/DescriptionLocks.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Support/MachineLoad.hpp"
#include "Support/SyntheticSnapshots.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

// Chooses the locks for the connections opened next; none may be open.
void useLocks(const benchmark::State& state) {
    // The first connection of the process takes description locks: made first, so that the
    // choice made here stands.
    static const bool configured = (SQLiteConnection(":memory:"), true);
    (void)configured;
    if (state.range(0) != 0) DescriptionLocks::install();
    else DescriptionLocks::remove();
}

void label(benchmark::State& state) {
    state.SetLabel(state.range(0) != 0 && DescriptionLocks::inUse() ? "description locks" : "POSIX locks");
    recordLoad(state);
}

// One row written in a transaction of its own, and read back by a second connection, as the
// window's writer and reader do: every lock of the file and of the log's index taken and given back.
void BM_SmallTransactions(benchmark::State& state) {
    useLocks(state);
    TemporaryFolder folder;
    const std::string path = (folder.path() / "local.sqlite").string();
    SQLiteConnection writer(path);
    writer.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                   "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
    SQLiteConnection reader(path, SQLiteConnection::Mode::readOnly);
    std::int64_t written = 0;
    for (auto _ : state) {
        writer.execute("BEGIN IMMEDIATE");
        writer.execute("INSERT INTO item (name) VALUES (?)", {std::string("item ") + std::to_string(++written)});
        writer.execute("COMMIT");
        benchmark::DoNotOptimize(reader.fetchInteger("SELECT max(id) FROM item"));
    }
    state.SetItemsProcessed(written);
    label(state);
}
BENCHMARK(BM_SmallTransactions)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A scan's snapshot of 20,000 nodes committed into a new database file; only the commit is timed.
void BM_CommitModestSnapshot(benchmark::State& state) {
    useLocks(state);
    for (auto _ : state) {
        state.PauseTiming();
        {
            TemporaryFolder folder;
            auto database = LocalDatabase::open(folder.path() / "local.sqlite");
            SQLiteSnapshotRepository repository(database);
            ScopeID scope;
            JobID job;
            insertScopeAndJob(*database, scope, job);
            ScanSnapshot snapshot = syntheticSnapshot(scope, job);
            std::vector<FileNode> nodes;
            FileNode root(NodeID(), snapshot.id, std::nullopt, "1:1", "", "Home", FileKind::directory, 0, 0, now(),
                          0, FileNodeFlags::scopeRoot, std::nullopt);
            snapshot.rootNodeID = root.id;
            nodes.push_back(root);
            for (int i = 0; i < 20'000; ++i) {
                const std::string name = "file_" + std::to_string(i) + ".txt";
                nodes.emplace_back(NodeID(), snapshot.id, root.id, "1:" + std::to_string(i + 2), name, name,
                                   FileKind::regular, i, i, now(), 0, FileNodeFlags(), std::nullopt);
            }
            snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
            AsyncArray<FileNode> committed(std::move(nodes));
            state.ResumeTiming();
            repository.commit(snapshot, committed);
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    label(state);
}
BENCHMARK(BM_CommitModestSnapshot)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
