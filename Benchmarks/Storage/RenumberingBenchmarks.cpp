// The renumbering of the search rows a history stored before they were numbered as their nodes
// owes at the first start after the update: how long it holds the writer at once (what a save or
// a scan's start waits for at most). Whole: the renumbering as one transaction (the migration's
// own form). Steps: the start's own work, a short write at a time, each turn timed from its
// beginning to its commit. Goal: every turn under 100 ms at every history size.
//
// The history's rows are numbered as an earlier version numbered them: the index chose each number,
// one past the node's (a first row gone), so every row moves.
//
// Settings (environment):
//   BYTEGARDEN_RENUMBER_BENCH_ENTRIES  entries of each scan (default 180000)
//   BYTEGARDEN_RENUMBER_BENCH_SCANS    history sizes, comma-separated (default 1,10,25)
//   BYTEGARDEN_RENUMBER_BENCH_DIR      where the histories are kept between runs (default: the build tree)
#include "Storage/LocalDatabase.hpp"
#include "Storage/Migrations.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/Schema.hpp"
#include "Storage/OwedWork.hpp"
#include "Support/CompletedScans.hpp"
#include "Support/GeneratedHistory.hpp"
#include "Support/LocalDatabaseCounters.hpp"
#include "Support/MachineLoad.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace bytegarden;

namespace {

using Clock = std::chrono::steady_clock;

std::size_t entryCount() {
    const char* text = std::getenv("BYTEGARDEN_RENUMBER_BENCH_ENTRIES");
    return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 180'000;
}

std::vector<int> historySizes() { return benchmarks::historySizes("BYTEGARDEN_RENUMBER_BENCH_SCANS", "1,10,25"); }

std::filesystem::path fixtureFolder() {
    if (const char* text = std::getenv("BYTEGARDEN_RENUMBER_BENCH_DIR")) return text;
    return BYTEGARDEN_RENUMBER_FIXTURES;
}

std::filesystem::path historyFile(int scans) {
    return fixtureFolder() / ("before-update-" + std::to_string(entryCount()) + "-" + std::to_string(scans) + ".sqlite");
}

// The history of `scans` scans as an earlier version stored it, made once (from the next smaller
// one when there is one) and kept.
void makeHistory(int scans) {
    const auto file = historyFile(scans);
    if (std::filesystem::exists(file)) return;
    std::filesystem::create_directories(file.parent_path());
    const std::string part = file.string() + ".part";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(part + suffix);
    for (int smaller = scans - 1; smaller > 0; --smaller) {
        if (std::filesystem::exists(historyFile(smaller))) {
            std::filesystem::copy_file(historyFile(smaller), part);
            break;
        }
    }
    {
        auto database = LocalDatabase::open(part);
        SQLiteLocalStore store(database);
        auto repository = std::make_shared<SQLiteSnapshotRepository>(database);
        auto scopes = store.scopes();
        const VolumeScope scope = scopes.empty() ? benchmarks::savedScope(store) : scopes.front();
        // Saves number their rows as the index chooses until the update is recorded; a first row,
        // gone after them, puts every row one past its node.
        database->write([&](SQLiteConnection& db) {
            db.execute("DELETE FROM schema_migrations WHERE identifier = ?",
                       {std::string(Migrations::searchRowNumbersIdentifier)});
            if (scopes.empty())
                db.execute("INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) "
                           "VALUES (1, 'x', 'x', 0, 0)");
        });
        auto have = database->read([](SQLiteConnection& db) {
            return db.fetchInteger("SELECT count(*) FROM scan_snapshot").value_or(0);
        });
        for (; have < scans; ++have) {
            ScanSnapshot snapshot = benchmarks::completedScanSnapshot(store, scope);
            static const benchmarks::GeneratedTree tree(entryCount());
            auto nodes = tree.scan(snapshot, static_cast<std::uint64_t>(have) + 1);
            repository->commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
            repository->checkpointAfterCommit({});
            std::fprintf(stderr, "history of %d: %lld scans stored\n", scans, static_cast<long long>(have + 1));
        }
        database->write([](SQLiteConnection& db) { db.execute("DELETE FROM search_document WHERE rowid = 1"); });
        database->truncateLog();
    }
    std::filesystem::rename(part, file);
}

// A copy of the history, opened as the start opens its file: the renumbering is owed.
std::shared_ptr<LocalDatabase> openedCopy(int scans) {
    makeHistory(scans);
    const auto copy = fixtureFolder() / ("measured-" + std::to_string(scans) + ".sqlite");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + suffix);
    std::filesystem::copy_file(historyFile(scans), copy);
    return LocalDatabase::open(copy);
}

void finish(benchmark::State& state, LocalDatabase& database, std::int64_t rows) {
    const bool renumbered = database.read([](SQLiteConnection& db) {
        return Migrations::searchRowsNumberedAsNodes(db) &&
               db.fetchInteger("SELECT count(*) FROM search_document WHERE rowid <> node_seq").value_or(-1) == 0;
    });
    if (!renumbered) state.SkipWithError("the rows were not all renumbered");
    state.counters["rows"] = static_cast<double>(rows);
}

std::int64_t rowsOf(LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) {
        return db.fetchInteger("SELECT count(*) FROM search_document_content").value_or(0);
    });
}

// The whole renumbering in one transaction: the writer held from its beginning to its commit.
void whole(benchmark::State& state, int scans) {
    for (auto _ : state) {
        auto database = openedCopy(scans);
        const auto rows = rowsOf(*database);
        const auto began = Clock::now();
        database->queue().inDatabase([](SQLiteConnection& db) { Migrations::migrator().migrateOwed(db); });
        const std::chrono::duration<double> held = Clock::now() - began;
        state.SetIterationTime(held.count());
        state.counters["longest_hold_ms"] = held.count() * 1000;
        state.counters["steps"] = 1;
        finish(state, *database, rows);
        benchmarks::recordLoad(state);
    }
}

// The start's own work, each of its turns on the writer (a step, a merge of the index's segments
// between steps, a copy of the log when it cannot be made beside) timed from its beginning to its
// commit; the total is the renumbering's from its first turn to its last. The copies of the log
// beside the writer's turn are timed apart, and its rests (while a read keeps the log from the
// file) counted: they hold no turn. Meanwhile a block asks for the writer every second, as a
// save's first turn does, and the wait of each is timed (a merge gives way to it; a block that
// commits nothing leaves the steps their place).
void steps(benchmark::State& state, int scans) {
    for (auto _ : state) {
        auto database = openedCopy(scans);
        std::vector<Clock::duration> waits;
        std::atomic<bool> ended{false};
        std::thread asking([&] {
            while (!ended) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                const auto asked = Clock::now();
                database->queue().inDatabase([&](SQLiteConnection&) { waits.push_back(Clock::now() - asked); });
            }
        });
        struct Joined {
            std::atomic<bool>& ended;
            std::thread& thread;
            ~Joined() {
                ended = true;
                if (thread.joinable()) thread.join();
            }
        } joined{ended, asking};
        const auto rows = rowsOf(*database);
        std::map<OwedWork::Turn, std::pair<std::int64_t, Clock::duration>> turns;
        Clock::duration longest{0};
        std::vector<Clock::duration> holds;
        LocalDatabaseCounters::watchRenumbering(*database, [&](OwedWork::Turn kind, Clock::duration held) {
            auto& [count, longestOfKind] = turns[kind];
            ++count;
            longestOfKind = std::max(longestOfKind, held);
            if (kind == OwedWork::Turn::logCopyBeside || kind == OwedWork::Turn::rested) return;
            longest = std::max(longest, held);
            holds.push_back(held);
        });
        const auto began = Clock::now();
        database->settleOwedWork();
        const std::chrono::duration<double> total = Clock::now() - began;
        state.SetIterationTime(total.count());
        const auto ms = [](Clock::duration held) { return std::chrono::duration<double, std::milli>(held).count(); };
        state.counters["longest_hold_ms"] = ms(longest);
        std::sort(holds.begin(), holds.end());
        if (!holds.empty()) {
            state.counters["median_hold_ms"] = ms(holds[holds.size() / 2]);
            state.counters["p99_hold_ms"] = ms(holds[holds.size() * 99 / 100]);
        }
        state.counters["holds_over_100ms"] = static_cast<double>(
            std::count_if(holds.begin(), holds.end(), [](Clock::duration held) { return held > std::chrono::milliseconds(100); }));
        ended = true;
        asking.join();
        asking = std::thread();
        std::sort(waits.begin(), waits.end());
        if (!waits.empty()) {
            state.counters["longest_wait_ms"] = ms(waits.back());
            state.counters["p99_wait_ms"] = ms(waits[waits.size() * 99 / 100]);
        }
        state.counters["waits_over_100ms"] = static_cast<double>(
            std::count_if(waits.begin(), waits.end(), [](Clock::duration waited) { return waited > std::chrono::milliseconds(100); }));
        state.counters["ways_given"] = static_cast<double>(turns[OwedWork::Turn::gaveWay].first);
        state.counters["rests"] = static_cast<double>(turns[OwedWork::Turn::rested].first);
        state.counters["steps"] = static_cast<double>(turns[OwedWork::Turn::step].first);
        state.counters["longest_step_ms"] = ms(turns[OwedWork::Turn::step].second);
        state.counters["merges"] = static_cast<double>(turns[OwedWork::Turn::merge].first);
        state.counters["longest_merge_ms"] = ms(turns[OwedWork::Turn::merge].second);
        state.counters["longest_log_copy_ms"] = ms(turns[OwedWork::Turn::logCopy].second);
        state.counters["longest_log_copy_beside_ms"] = ms(turns[OwedWork::Turn::logCopyBeside].second);
        finish(state, *database, rows);
        benchmarks::recordLoad(state);
    }
}

} // namespace

int main(int argc, char** argv) {
    for (const int scans : historySizes()) {
        benchmark::RegisterBenchmark(("RenumberingWhole/scans:" + std::to_string(scans)).c_str(), whole, scans)
            ->Unit(benchmark::kSecond)
            ->UseManualTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark(("RenumberingSteps/scans:" + std::to_string(scans)).c_str(), steps, scans)
            ->Unit(benchmark::kSecond)
            ->UseManualTime()
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
