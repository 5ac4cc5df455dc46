// Clearing the stored scans must stay linear in the number of nodes: the node table refers to
// itself, and a per-node search of it would make "Clear local data" take hours on a real disk.
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/StorageDate.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace bytegarden;

// Builds the data to clear: one scope, one job and one snapshot, then `nodes` rows in file_node
// with a matching search_document row for each, linked by node_seq.
void fill(LocalDatabase& database, SQLiteLocalStore& store, std::int64_t nodes) {
    VolumeScope scope;
    scope.volumeUUID = "V";
    scope.displayName = "Root";
    scope.createdAt = scope.updatedAt = now();
    store.save(scope);
    ScanJob job(JobID(), scope.id, now(), std::nullopt, ScanPhase::finished, ScanStatus::completed, {}, "e", "none",
                std::nullopt);
    store.save(job);
    database.write([&](SQLiteConnection& db) {
        db.execute("INSERT INTO scan_snapshot (id, scope_id, job_id, created_at, completeness, logical_bytes, "
                   "allocated_bytes, inaccessible_bytes, inaccessible_count, node_count, engine_version, "
                   "accounting_policy_version, exclusion_policy_version) VALUES (?, ?, ?, ?, 'complete', 0, 0, 0, "
                   "0, ?, 'e', 'a', 'none')",
                   {SnapshotID().storageValue(), scope.id.storageValue(), job.id.storageValue(),
                    StorageDate::format(now()), nodes});
        // Taken before the loop, because the inserts there change the connection's last row ID.
        auto snapshotSeq = db.lastInsertRowID();
        auto& node = db.cachedStatement(
            "INSERT INTO file_node (seq, uuid, snapshot_seq, parent_seq, relative_path, display_name, kind, "
            "logical_bytes, allocated_bytes) VALUES (?, randomblob(16), ?, ?, ?, ?, 'regular', 1, 1)");
        auto& search = db.cachedStatement(
            "INSERT INTO search_document (name, path, node_seq, snapshot_seq) VALUES (?, ?, ?, ?)");
        for (std::int64_t i = 1; i <= nodes; ++i) {
            std::string name = std::to_string(i);
            name.insert(name.begin(), 'n');
            // The parents form a binary tree: node 1 is the root with a null parent, nodes 2 and 3
            // get parent 1, node 5 gets 5 / 2 = 2. As i / 2 is below i, a parent's row exists
            // before its children's.
            node.bind({i, snapshotSeq, i == 1 ? SQLiteValue(nullptr) : SQLiteValue(i / 2), name, name});
            node.execute();
            search.bind({name, name, i, snapshotSeq});
            search.execute();
        }
    });
}

// Clearing uses up the data, so each iteration fills a new in-memory database with the timer
// paused; only clearScanData is timed.
void BM_ClearScanData(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto database = LocalDatabase::inMemory();
        SQLiteLocalStore store(database);
        fill(*database, store, state.range(0));
        state.ResumeTiming();
        store.clearScanData();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// With sizes ten times apart, linear clearing keeps items per second roughly level, while a
// per-node search of the table would cut the rate about tenfold at 100,000.
BENCHMARK(BM_ClearScanData)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
