// A scan's commit against the number of snapshots the file holds: the generated tree of the
// search's history benchmarks (GeneratedHistory.hpp), its records made as a scan makes them
// (rolled up, in path order, identifiers issued ascending) and committed as a scan hands them
// over, into one history that grows: at each history size the next scan is committed and timed,
// and the scans up to the next size are committed after it, each with the upkeep the application
// makes after a save. Counters: commit_s, the commit's time; lock_s, the longest the writer held
// the file's write lock within it (from its BEGIN IMMEDIATE to its COMMIT or ROLLBACK); accounts_s,
// the read of the search index's whole accounts that the first save after the file is opened
// makes before it (a later save of the same process makes it only once another connection wrote);
// ahead_s, the same read made ahead while the scan runs, and write_wait_ms, the wait of a write
// asked for meanwhile (to which the read gives way); save_reads, how many times the timed save
// read them itself (0 once they were read ahead). The timed commit is the first after the file is
// opened again, its scan begun (and the read ahead made) before it; file_GiB, the file's size
// after it. Build with CMAKE_BUILD_TYPE=Release.
//
// Settings (environment):
//   BYTEGARDEN_HISTORY_BENCH_ENTRIES  entries of the tree (default 180000)
//   BYTEGARDEN_HISTORY_BENCH_SCANS    history sizes, comma-separated, ascending (default 1,10,25,52)
//   BYTEGARDEN_COMMIT_BENCH_DIR       where the history is kept between runs (default: the build tree)
// The history is kept, so that a later run goes on from where it is; a size it has passed already
// is skipped then (remove the file to measure from the start).
#include "Accounting/TreeAggregator.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Support/CompletedScans.hpp"
#include "Support/GeneratedHistory.hpp"
#include "Support/LocalDatabaseCounters.hpp"
#include "Support/MachineLoad.hpp"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path historyFile() {
    const char* folder = std::getenv("BYTEGARDEN_COMMIT_BENCH_DIR");
    return std::filesystem::path(folder ? folder : BYTEGARDEN_COMMIT_FIXTURES) /
           ("history-" + std::to_string(entryCount()) + ".sqlite");
}

// The records of one scan of the tree, as the walk and the roll-up leave them: new identifiers,
// the same names, sizes that vary a little from scan to scan.
ScanRecordList scannedRecords(const GeneratedTree& tree, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<ScanRecord> records(tree.size());
    for (std::size_t i = 0; i < tree.size(); ++i) {
        ScanRecord& record = records[i];
        const bool file = tree.kind(i) == FileKind::regular;
        if (tree.parent(i) >= 0) record.parentIndex = tree.parent(i);
        record.stableFileID = "2049:" + std::to_string(i + 2);
        record.relativePath = tree.path(i);
        record.displayName = tree.name(i);
        record.kind = tree.kind(i);
        record.logicalBytes = file ? static_cast<std::int64_t>(rng() % 5'000'000) : 4096;
        record.allocatedBytes = (record.logicalBytes + 4095) / 4096 * 4096;
        record.modifiedAt = dateFromUnixSeconds(1.6e9 + static_cast<double>(rng() % 100'000'000));
    }
    records[0].flags = FileNodeFlags::scopeRoot;
    ScanRecordList list(std::move(records));
    TreeAggregator::aggregate(list);
    TreeAggregator::orderByPathIssuingIdentifiers(list);
    return list;
}

// The longest the writer held the file's write lock, from the end of its BEGIN IMMEDIATE to the
// end of its COMMIT or ROLLBACK, as SQLite's statement profile tells them.
struct LockHolds {
    std::optional<Clock::time_point> since;
    Clock::duration longest{};

    static int traced(unsigned type, void* context, void* statement, void*) {
        if (type != SQLITE_TRACE_PROFILE) return 0;
        auto& holds = *static_cast<LockHolds*>(context);
        const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        const std::string_view sql = text ? text : "";
        const auto now = Clock::now();
        if (sql.starts_with("BEGIN IMMEDIATE") || sql.starts_with("BEGIN EXCLUSIVE")) {
            holds.since = now;
        } else if ((sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK") || sql.starts_with("END")) && holds.since) {
            holds.longest = std::max(holds.longest, now - *holds.since);
            holds.since.reset();
        }
        return 0;
    }
};

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class History {
public:
    History() : tree_(entryCount()) {
        std::filesystem::create_directories(historyFile().parent_path());
        open();
        const auto scopes = store_->scopes();
        scope_ = scopes.empty() ? savedScope(*store_) : scopes.front();
    }

    // The file closed and opened again, as by a window opened for a scan.
    void reopen() {
        store_.reset();
        repository_.reset();
        database_.reset();
        open();
    }

    // A scan begins, and a write is asked for a moment later, as the scan's start writes its job:
    // the time until what the database reads ahead for the save is read, and the write's wait.
    struct Begun {
        Clock::duration ahead{};
        Clock::duration writeWaited{};
    };
    Begun scanBegins() {
        Begun begun;
        const auto start = Clock::now();
        database_->scanRunning(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto asked = Clock::now();
        database_->write([](SQLiteConnection& db) { db.execute("PRAGMA user_version"); });
        begun.writeWaited = Clock::now() - asked;
        LocalDatabaseCounters::settleReadAhead(*database_);
        begun.ahead = Clock::now() - start;
        database_->scanRunning(false);
        return begun;
    }

    std::int64_t scans() const {
        return database_->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM scan_snapshot"); })
            .value_or(0);
    }

    // Commits the next scan, then makes the upkeep after it; the commit's time and longest lock hold.
    std::pair<Clock::duration, Clock::duration> commitNext() {
        const auto scanNumber = static_cast<std::uint64_t>(scans()) + 1;
        ScanSnapshot snapshot = completedScanSnapshot(*store_, scope_);
        ScanRecordList records = scannedRecords(tree_, scanNumber);
        snapshot.nodeCount = static_cast<std::int64_t>(records.size());
        snapshot.rootNodeID = records.entry(0).id;
        snapshot.logicalBytes = records.entry(0).logicalBytes;
        snapshot.allocatedBytes = records.entry(0).allocatedBytes;
        const auto nodes = TreeAggregator::nodeSource(std::move(records), snapshot.id);

        LockHolds holds;
        database_->queue().inDatabase([&](SQLiteConnection& db) {
            sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, &LockHolds::traced, &holds);
        });
        const auto start = Clock::now();
        repository_->commit(snapshot, AsyncSequence<FileNode>(nodes));
        const auto took = Clock::now() - start;
        database_->queue().inDatabase(
            [](SQLiteConnection& db) { sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr); });
        repository_->checkpointAfterCommit({});
        std::fprintf(stderr, "history: %lld scans stored, the last committed in %.2f s\n",
                     static_cast<long long>(scanNumber), secondsOf(took));
        return {took, holds.longest};
    }

    // The search index's whole accounts read as the first save after the opening reads them.
    Clock::duration readAccounts() {
        const auto start = Clock::now();
        database_->queue().inDatabase([](SQLiteConnection& db) {
            db.execute("BEGIN");
            requireSearchIndexAccounts(db);
            db.execute("COMMIT");
        });
        return Clock::now() - start;
    }

    // How many reads of the index's whole accounts the saves and their read ahead began.
    std::uint64_t wholeReads() { return database_->searchIndexAccounts().wholeReads(); }

private:
    void open() {
        database_ = LocalDatabase::open(historyFile());
        repository_ = std::make_shared<SQLiteSnapshotRepository>(database_);
        store_ = std::make_unique<SQLiteLocalStore>(database_);
    }

    GeneratedTree tree_;
    std::shared_ptr<LocalDatabase> database_;
    std::shared_ptr<SQLiteSnapshotRepository> repository_;
    std::unique_ptr<SQLiteLocalStore> store_;
    VolumeScope scope_;
};

History& history() {
    static History opened;
    return opened;
}

void commitIntoHistory(benchmark::State& state, int scans) {
    auto& h = history();
    while (h.scans() < scans) h.commitNext();
    if (h.scans() > scans) {
        state.SkipWithError("the history has passed this size already");
        for (auto _ : state) {
        }
        return;
    }
    Clock::duration took{}, held{};
    History::Begun begun;
    std::uint64_t readsInTheSave = 0;
    for (auto _ : state) {
        state.PauseTiming();
        h.reopen();
        begun = h.scanBegins();
        const auto readsBefore = h.wholeReads();
        state.ResumeTiming();
        std::tie(took, held) = h.commitNext();
        state.SetIterationTime(secondsOf(took));
        readsInTheSave = h.wholeReads() - readsBefore;
    }
    state.counters["ahead_s"] = secondsOf(begun.ahead);
    state.counters["write_wait_ms"] = secondsOf(begun.writeWaited) * 1000.0;
    // 0 when the read ahead had them read and no other program wrote before the save's lock.
    state.counters["save_reads"] = static_cast<double>(readsInTheSave);
    state.counters["accounts_s"] = secondsOf(h.readAccounts());
    state.counters["commit_s"] = secondsOf(took);
    state.counters["lock_s"] = secondsOf(held);
    state.counters["nodes"] = static_cast<double>(entryCount());
    std::error_code error;
    state.counters["file_GiB"] =
        static_cast<double>(std::filesystem::file_size(historyFile(), error)) / (1024.0 * 1024.0 * 1024.0);
    recordLoad(state);
}

} // namespace

int main(int argc, char** argv) {
    for (const int scans : historySizes())
        benchmark::RegisterBenchmark(("CommitIntoHistory/scans:" + std::to_string(scans)).c_str(), commitIntoHistory,
                                     scans)
            ->Unit(benchmark::kSecond)
            ->Iterations(1)
            ->UseManualTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
