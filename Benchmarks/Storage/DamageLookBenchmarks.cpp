// The look at the whole database file that damage met on a write calls for, on a file of about
// 2 GB, and the longest wait of the window's reads meanwhile: a thread reads a scope's snapshots
// (what the history shows) every 5 ms and records its slowest read. The write meets damage that
// is not in the file, so the look finds the file whole and nothing else is done. Build with
// CMAKE_BUILD_TYPE=Release.
//
// The file is made once per process in a temporary folder, and removed at the end; with
// BG_LOOK_DATABASE=/path/local.sqlite it is made there when missing and kept, so that two builds
// can be measured on the same file. BG_LOOK_DATABASE_BYTES sets its size (2,000,000,000).
//
// Beside it, on a modest history (BG_MEND_DATABASE_BYTES, 300,000,000), the search index made anew
// from the stored nodes as a mend makes it (dropped as tables, or left unread and the file rebuilt
// after), and the idle check that reads the index whole.
//
// The mend of an index with a damaged page: on a copy of that modest history, one leaf page of
// the nodes' size index zeroed, a write meets it; the time is that of the look, the index made
// anew without reading its pages, the look once more and the rebuild that gives the old pages back.
//
// The mends on the file of about 2 GB, each on a copy of it, with the peak of the process's
// resident memory (VmHWM, reset before each) and what is still resident once the mend has
// returned: an index made anew unread and the file rebuilt; the search index made anew from the
// stored nodes; the search index removed unread and the file rebuilt. And the idle check of the
// whole search index on that file. And the whole of what a write that meets a damaged index page
// calls for on it: the looks, the mend and the rebuild.

#include "Platform/Memory.hpp"
#include "Storage/IndexMend.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Support/SyntheticSnapshots.hpp"
#include "Support/LocalDatabaseCounters.hpp"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

using Clock = std::chrono::steady_clock;

struct LargeFile {
    std::unique_ptr<TemporaryFolder> folder; // none when the file is the caller's
    std::filesystem::path path;
    ScopeID scope; // of the last snapshot committed
};

// Commits snapshots of 112,001 nodes until the file is as large as asked.
LargeFile makeFile(const char* pathVariable, const char* bytesVariable, std::uintmax_t wanted) {
    LargeFile made;
    if (const char* given = std::getenv(pathVariable)) {
        made.path = given;
    } else {
        made.folder = std::make_unique<TemporaryFolder>();
        made.path = made.folder->path() / "local.sqlite";
    }
    if (const char* bytes = std::getenv(bytesVariable)) wanted = std::strtoull(bytes, nullptr, 10);
    auto database = LocalDatabase::open(made.path);
    SQLiteSnapshotRepository repository(database);
    const auto size = [&] {
        std::error_code ignored;
        return std::filesystem::file_size(made.path, ignored);
    };
    while (size() < wanted) {
        commitWideFolder(*database, repository);
        database->truncateLog();
    }
    made.scope = database->read([](SQLiteConnection& db) {
        return ScopeID::fromStorageValue(db.fetchText("SELECT scope_id FROM scan_snapshot LIMIT 1").value_or(""))
            .value_or(ScopeID());
    });
    return made;
}

LargeFile& largeFile() {
    static LargeFile file = makeFile("BG_LOOK_DATABASE", "BG_LOOK_DATABASE_BYTES", 2'000'000'000);
    return file;
}

LargeFile& modestFile() {
    static LargeFile file = makeFile("BG_MEND_DATABASE", "BG_MEND_DATABASE_BYTES", 300'000'000);
    return file;
}

void BM_LookAtDamagedFile(benchmark::State& state) {
    LargeFile& file = largeFile();
    Clock::duration worst{};
    std::int64_t reads = 0;
    std::int64_t failed = 0;
    for (auto _ : state) {
        auto database = LocalDatabase::open(file.path);
        SQLiteSnapshotRepository repository(database);
        if (repository.snapshots(file.scope).empty()) state.SkipWithError("the file holds no snapshot");

        std::atomic<bool> looking{true};
        Clock::duration slowest{};
        std::thread window([&] {
            while (looking) {
                const auto start = Clock::now();
                try {
                    benchmark::DoNotOptimize(repository.snapshots(file.scope));
                } catch (const std::exception&) {
                    ++failed;
                }
                slowest = std::max(slowest, Clock::now() - start);
                ++reads;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto start = Clock::now();
        try {
            database->write([](SQLiteConnection&) -> void {
                throw SQLiteError(SQLITE_CORRUPT, "database disk image is malformed");
            });
        } catch (const SQLiteError&) {
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        looking = false;
        window.join();
        worst = std::max(worst, slowest);
    }
    state.counters["file_gb"] = static_cast<double>(std::filesystem::file_size(file.path)) / 1e9;
    state.counters["longest_read_ms"] = std::chrono::duration<double, std::milli>(worst).count();
    state.counters["reads"] = static_cast<double>(reads);
    state.counters["failed_reads"] = static_cast<double>(failed);
}
BENCHMARK(BM_LookAtDamagedFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

void addNodeCounters(benchmark::State& state, LocalDatabase& database, const LargeFile& file) {
    state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(file.path)) / 1e6;
    state.counters["nodes"] = static_cast<double>(database.read([](SQLiteConnection& db) {
        return db.fetchInteger("SELECT count(*) FROM file_node").value_or(0);
    }));
}

// The mend's work on the writer: the index removed and filled again from `file_node`, in one
// transaction; unread, the file is rebuilt after (its old pages are used by nothing).
void BM_SearchIndexMendFromNodes(benchmark::State& state) {
    const bool unread = state.range(0) != 0;
    LargeFile& file = modestFile();
    auto database = LocalDatabase::open(file.path);
    for (auto _ : state) {
        database->queue().write([&](SQLiteConnection& db) { remakeSearchIndex(db, unread); });
        if (unread) database->reclaimSpace();
    }
    addNodeCounters(state, *database, file);
}
BENCHMARK(BM_SearchIndexMendFromNodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// The idle check of the whole index, found whole.
void BM_SearchIndexIdleCheck(benchmark::State& state) {
    LargeFile& file = modestFile();
    auto database = LocalDatabase::open(file.path);
    for (auto _ : state)
        if (!LocalDatabaseCounters::checkSearchIndex(*database)) state.SkipWithError("the index was found damaged");
    addNodeCounters(state, *database, file);
}
BENCHMARK(BM_SearchIndexIdleCheck)->Unit(benchmark::kMillisecond)->Iterations(2);

// The check made before every save: the structure's accounts of its segments and rows, and the
// term index's entries for every leaf with terms (the leaves without one read).
void BM_SearchIndexAccountsBeforeSave(benchmark::State& state) {
    LargeFile& file = modestFile();
    auto database = LocalDatabase::open(file.path);
    for (auto _ : state) database->read([](SQLiteConnection& db) { requireSearchIndexAccounts(db); });
    addNodeCounters(state, *database, file);
}
BENCHMARK(BM_SearchIndexAccountsBeforeSave)->Unit(benchmark::kMillisecond)->Iterations(20);

// `original` copied to `copy` with one leaf of the nodes' size index, well inside it, zeroed.
class DamagedCopies {
public:
    explicit DamagedCopies(const std::filesystem::path& original) : original_(original) {
        auto database = LocalDatabase::open(original);
        database->read([&](SQLiteConnection& db) {
            page_ = db.fetchInteger("SELECT pageno FROM dbstat WHERE name = 'file_node_snapshot_size' AND "
                                    "pagetype = 'leaf' ORDER BY path LIMIT 1 OFFSET 10")
                        .value_or(0);
            pageSize_ = db.fetchInteger("PRAGMA page_size").value_or(0);
        });
    }

    void make(const std::filesystem::path& copy) const {
        std::filesystem::copy_file(original_, copy, std::filesystem::copy_options::overwrite_existing);
        std::fstream bytes(copy, std::ios::binary | std::ios::in | std::ios::out);
        const std::string zeros(static_cast<std::size_t>(pageSize_), '\0');
        bytes.seekp((page_ - 1) * pageSize_);
        bytes.write(zeros.data(), pageSize_);
    }

private:
    std::filesystem::path original_;
    std::int64_t page_ = 0, pageSize_ = 0;
};

// The process's resident memory now (VmRSS) or at its peak since the last reset (VmHWM), in GB.
double residentGB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) != 0) continue;
        std::istringstream values(line.substr(std::string(field).size() + 1));
        double kiB = 0;
        values >> kiB;
        return kiB * 1024 / 1e9;
    }
    return 0;
}

// The peak is counted from here on, from what the process holds once the heap left free by the
// work before (another measurement's) is given back. Returns what is resident then.
double resetPeak() {
    returnFreedMemory();
    std::ofstream("/proc/self/clear_refs") << "5";
    return residentGB("VmRSS:");
}

void addMemoryCounters(benchmark::State& state, double before, double peak, double after,
                       const std::filesystem::path& file) {
    state.counters["file_gb"] = static_cast<double>(std::filesystem::file_size(file)) / 1e9;
    state.counters["rss_before_gb"] = before;
    state.counters["peak_rss_gb"] = peak;
    state.counters["rss_after_gb"] = after;
}

enum class LargeMend { indexUnread, searchIndexFromNodes, searchIndexUnread };

// Runs `work(database)` once an iteration on a copy that `copy(path)` makes afresh and that is
// opened anew; the resident memory before it, at its peak and after it, given with the size of
// `original`.
template <class Copy, class Work>
void onEachCopy(benchmark::State& state, const std::filesystem::path& original, Copy&& copy, Work&& work) {
    TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    double before = 0, peak = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        copy(path);
        auto database = LocalDatabase::open(path);
        before = std::max(before, resetPeak());
        state.ResumeTiming();
        work(database);
        state.PauseTiming();
        peak = std::max(peak, residentGB("VmHWM:"));
        after = std::max(after, residentGB("VmRSS:"));
        database.reset();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    addMemoryCounters(state, before, peak, after, original);
}

// A mend as the writer makes it after a look found what it mends: in the long work that holds
// writes, one transaction, and the rebuild after when pages were left unread.
void BM_MendOnLargeFile(benchmark::State& state) {
    const auto mend = static_cast<LargeMend>(state.range(0));
    const auto original = largeFile().path;
    onEachCopy(
        state, original,
        [&](const std::filesystem::path& path) {
            std::filesystem::copy_file(original, path, std::filesystem::copy_options::overwrite_existing);
        },
        [&](const std::shared_ptr<LocalDatabase>& database) {
            database->queue().longWork(false, "mending", [&](SQLiteConnection& db) {
                db.execute("BEGIN IMMEDIATE");
                switch (mend) {
                case LargeMend::indexUnread: remakeIndexes(db, {}, {"file_node_snapshot_size"}); break;
                case LargeMend::searchIndexFromNodes: remakeSearchIndex(db, false); break;
                case LargeMend::searchIndexUnread:
                    remakeSearchIndex(db, true);
                    recordReclaimOwed(db);
                    break;
                }
                db.execute("COMMIT");
            });
            if (mend != LargeMend::searchIndexFromNodes) database->reclaimSpace();
        });
}
BENCHMARK(BM_MendOnLargeFile)
    ->Arg(static_cast<int>(LargeMend::indexUnread))
    ->Arg(static_cast<int>(LargeMend::searchIndexFromNodes))
    ->Arg(static_cast<int>(LargeMend::searchIndexUnread))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The whole of what a write that meets a zeroed leaf of the nodes' size index calls for, on copies
// of `original`: the look, the index made anew unread, the look once more and the rebuild.
void mendMetByAWrite(benchmark::State& state, const std::filesystem::path& original) {
    const DamagedCopies damaged(original);
    std::int64_t notMended = 0;
    onEachCopy(
        state, original, [&](const std::filesystem::path& path) { damaged.make(path); },
        [&](const std::shared_ptr<LocalDatabase>& database) {
            try {
                database->write([](SQLiteConnection& db) {
                    db.fetchInteger("SELECT count(rowid) FROM file_node INDEXED BY file_node_snapshot_size");
                });
            } catch (const std::exception&) {
                ++notMended;
            }
        });
    state.counters["not_mended"] = static_cast<double>(notMended);
}

void BM_MendIndexWithDamagedPage(benchmark::State& state) { mendMetByAWrite(state, modestFile().path); }
BENCHMARK(BM_MendIndexWithDamagedPage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MendMetByAWriteOnLargeFile(benchmark::State& state) { mendMetByAWrite(state, largeFile().path); }
BENCHMARK(BM_MendMetByAWriteOnLargeFile)->Unit(benchmark::kMillisecond)->Iterations(1);

// The idle check of the whole index on the large file, found whole.
void BM_SearchIndexIdleCheckOnLargeFile(benchmark::State& state) {
    const auto& path = largeFile().path;
    auto database = LocalDatabase::open(path);
    const double before = resetPeak();
    for (auto _ : state)
        if (!LocalDatabaseCounters::checkSearchIndex(*database)) state.SkipWithError("the index was found damaged");
    addMemoryCounters(state, before, residentGB("VmHWM:"), residentGB("VmRSS:"), path);
}
BENCHMARK(BM_SearchIndexIdleCheckOnLargeFile)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
