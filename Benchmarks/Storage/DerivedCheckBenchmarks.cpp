// The start's check of the history and the idle check's slices, on histories of 1, 10, 25 and 52
// stored scans of the generated tree of the history benchmarks (GeneratedHistory.hpp; its
// entries and the histories' sizes from BYTEGARDEN_HISTORY_BENCH_ENTRIES and _SCANS), each with the
// longest time another connection waited for the file's write lock meanwhile (a save's wait) and
// the longest the database's own writer held it (the marks of checked scans).
//
// "before" is the start's check as it was: the search index's accounts and FTS5's own
// 'integrity-check', in one write transaction on a connection of its own. "after" is
// checkAtStart(). The idle slices are those of one whole round through the history; their time is
// given as the mean and the longest, the quick check of the whole file among them. The parts of
// one scan's check are timed each on its own.
//
// The histories are made once per process in a temporary folder (each grown from the one before
// and copied), and removed at the end; with BG_CHECK_FOLDER=/path they are made there when missing
// and kept. Build with CMAKE_BUILD_TYPE=Release.
//
// The paced checks run on a clock of their own that moves by the processor time each turn took
// and then to the next turn due: the processor time of the check thread in each simulated minute,
// while every scan of the history waits for its first check (catching up), or is checked again
// after an unclean end, and once all are checked (at rest).

#include "Storage/DerivedDataCheck.hpp"
#include "Storage/IdleChecks.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/PacedReads.hpp"
#include "Storage/StorageDate.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Support/GeneratedHistory.hpp"
#include "Support/LocalDatabaseCounters.hpp"
#include "Support/MachineLoad.hpp"
#include "Support/SyntheticSnapshots.hpp"

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <time.h>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const GeneratedTree& tree() {
    static const GeneratedTree made(entryCount());
    return made;
}

// One scan of the tree, committed; marked checked as the check after each commit leaves it, the
// check itself left to the benchmarks that time it.
void commitScan(LocalDatabase& database, SQLiteSnapshotRepository& repository, std::int64_t scan) {
    ScopeID scope;
    JobID job;
    insertScopeAndJob(database, scope, job);
    ScanSnapshot snapshot = syntheticSnapshot(scope, job);
    auto nodes = tree().scan(snapshot, static_cast<std::uint64_t>(scan) + 1);
    repository.commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
    repository.checkpointAfterCommit();
    database.write([](SQLiteConnection& db) {
        db.execute("UPDATE scan_snapshot SET checked_at = ? WHERE checked_at IS NULL", {StorageDate::format(now())});
    });
    std::fprintf(stderr, "history: scan %lld committed\n", static_cast<long long>(scan) + 1);
}

std::chrono::nanoseconds threadTime() {
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

// The histories by their number of scans, each a file of its own.
const fs::path& history(int scans) {
    static std::unique_ptr<TemporaryFolder> temporary;
    static fs::path folder;
    static std::map<int, fs::path> made;
    if (folder.empty()) {
        if (const char* given = std::getenv("BG_CHECK_FOLDER")) {
            folder = given;
            fs::create_directories(folder);
        } else {
            temporary = std::make_unique<TemporaryFolder>();
            folder = temporary->path();
        }
    }
    if (const auto found = made.find(scans); found != made.end()) return found->second;
    const auto path = folder / ("history-" + std::to_string(scans) + "-" + std::to_string(entryCount()) + ".sqlite");
    if (!fs::exists(path)) {
        // Grown from the largest made so far that is smaller.
        int from = 0;
        for (const auto& [smaller, file] : made)
            if (smaller < scans) {
                from = smaller;
                fs::copy_file(file, path, fs::copy_options::overwrite_existing);
            }
        auto database = LocalDatabase::open(path);
        SQLiteSnapshotRepository repository(database);
        for (int scan = from; scan < scans; ++scan) commitScan(*database, repository, scan);
        database->truncateLog();
    }
    return made.emplace(scans, path).first->second;
}

// Another connection to the file that takes its write lock again and again for as long as it
// lives: the longest it waited is the longest the lock was held by others meanwhile.
class WriteLockProbe {
public:
    explicit WriteLockProbe(const fs::path& file) : db_(file.string(), SQLiteConnection::Mode::existing) {
        db_.execute("PRAGMA busy_timeout = 600000");
        thread_ = std::thread([this] {
            while (!done_.load()) {
                const auto start = Clock::now();
                db_.execute("BEGIN IMMEDIATE");
                longest_ = std::max(longest_, Clock::now() - start);
                db_.execute("ROLLBACK");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~WriteLockProbe() { stop(); }
    WriteLockProbe(const WriteLockProbe&) = delete;
    WriteLockProbe& operator=(const WriteLockProbe&) = delete;

    double stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        return std::chrono::duration<double, std::milli>(longest_).count();
    }

private:
    SQLiteConnection db_;
    std::atomic<bool> done_{false};
    Clock::duration longest_{};
    std::thread thread_;
};

// The longest the database's writer held the write lock while this lives: from the end of each
// BEGIN IMMEDIATE to the end of its COMMIT or ROLLBACK, as its statements' ends are traced.
class WriterHolds {
public:
    explicit WriterHolds(LocalDatabase& database) : database_(database) {
        database_.queue().inDatabase([this](SQLiteConnection& db) {
            sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, &WriterHolds::ended, this);
        });
    }
    ~WriterHolds() {
        database_.queue().inDatabase(
            [](SQLiteConnection& db) { sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr); });
    }
    WriterHolds(const WriterHolds&) = delete;
    WriterHolds& operator=(const WriterHolds&) = delete;

    double longest() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

private:
    static int ended(unsigned, void* self, void* statement, void*) {
        auto& holds = *static_cast<WriterHolds*>(self);
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql.starts_with("BEGIN IMMEDIATE")) {
            holds.began_ = Clock::now();
        } else if (holds.began_ && (sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK"))) {
            holds.longest_ = std::max(holds.longest_, Clock::now() - *holds.began_);
            holds.began_.reset();
        }
        return 0;
    }

    LocalDatabase& database_;
    std::optional<Clock::time_point> began_;
    Clock::duration longest_{};
};

void addHistoryCounters(benchmark::State& state, const fs::path& file, int scans) {
    state.counters["scans"] = scans;
    state.counters["nodes"] = static_cast<double>(scans) * static_cast<double>(entryCount());
    state.counters["file_mb"] = static_cast<double>(fs::file_size(file)) / 1e6;
    recordLoad(state);
}

// Runs `check(database)` once an iteration on the history of state.range(0) scans, with a probe
// beside it: the longest the probe waited for the write lock, and the longest the database's
// writer held it, are given with the history's size.
template <class Check>
void withLockProbe(benchmark::State& state, Check&& check) {
    const int scans = static_cast<int>(state.range(0));
    const auto& file = history(scans);
    auto database = LocalDatabase::open(file);
    double longestWait = 0;
    double longestHold = 0;
    for (auto _ : state) {
        WriteLockProbe probe(file);
        const WriterHolds holds(*database);
        check(*database);
        state.PauseTiming();
        longestWait = std::max(longestWait, probe.stop());
        longestHold = std::max(longestHold, holds.longest());
        state.ResumeTiming();
    }
    addHistoryCounters(state, file, scans);
    state.counters["longest_lock_wait_ms"] = longestWait;
    state.counters["longest_lock_hold_ms"] = longestHold;
}

// The start's check as it was, on a connection of its own: holds the write lock throughout.
void BM_StartCheckBefore(benchmark::State& state) {
    const auto& file = history(static_cast<int>(state.range(0)));
    withLockProbe(state, [&](LocalDatabase&) {
        SQLiteConnection own(file.string(), SQLiteConnection::Mode::existing);
        sqlite3_db_config(own.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        own.execute("PRAGMA busy_timeout = 600000");
        own.execute("BEGIN IMMEDIATE");
        requireSearchIndexAccounts(own);
        own.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
        own.execute("ROLLBACK");
    });
}

void BM_StartCheckAfter(benchmark::State& state) {
    withLockProbe(state, [&](LocalDatabase& database) {
        if (!database.checkAtStart()) state.SkipWithError("the history was found damaged");
    });
}

// One whole round of the idle check, slice by slice: the time of the round, the mean and the
// longest slice, and the longest wait for the write lock meanwhile.
void BM_IdleSlices(benchmark::State& state) {
    double longestSlice = 0;
    std::int64_t slices = 0;
    withLockProbe(state, [&](LocalDatabase& database) {
        const auto rounds = LocalDatabaseCounters::idleRoundsMade(database);
        while (LocalDatabaseCounters::idleRoundsMade(database) == rounds) {
            const auto start = Clock::now();
            if (!LocalDatabaseCounters::checkIdleSlice(database)) state.SkipWithError("the history was found damaged");
            longestSlice = std::max(longestSlice, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            ++slices;
        }
    });
    state.counters["slices_per_round"] = static_cast<double>(slices) / static_cast<double>(state.iterations());
    state.counters["longest_slice_ms"] = longestSlice;
}

// Each part of the oldest scan's check, as one idle slice reads it: the time of each, in order,
// the term index's shares among them. The time of the whole is the scan's share of a round; the
// longer the history, the more segments a lookup in the term index reads.
void BM_ScanParts(benchmark::State& state) {
    const int scans = static_cast<int>(state.range(0));
    const auto& file = history(scans);
    std::vector<double> longest(derivedPartCount, 0.0);
    std::vector<double> longestCPU(derivedPartCount, 0.0);
    for (auto _ : state) {
        SQLiteConnection own(file.string(), SQLiteConnection::Mode::existing);
        own.execute("PRAGMA query_only = 1");
        const auto scan = own.fetchInteger("SELECT min(seq) FROM scan_snapshot").value_or(0);
        for (int part = 0; part < derivedPartCount; ++part) {
            const auto start = Clock::now();
            const auto startCPU = threadTime();
            own.execute("BEGIN");
            if (checkDerivedPart(own, scan, static_cast<DerivedPart>(part)).any())
                state.SkipWithError("the history was found damaged");
            own.execute("COMMIT");
            const auto at = static_cast<std::size_t>(part);
            longest[at] = std::max(longest[at], std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            longestCPU[at] =
                std::max(longestCPU[at], std::chrono::duration<double, std::milli>(threadTime() - startCPU).count());
        }
    }
    addHistoryCounters(state, file, scans);
    // The processor time too: on a shared machine the time passed says more of the load than of the part.
    double termsCPU = 0;
    for (int part = 0; part < derivedPartCount; ++part) {
        const auto at = static_cast<std::size_t>(part);
        state.counters["part_" + std::to_string(part) + "_ms"] = longest[at];
        state.counters["part_" + std::to_string(part) + "_cpu_ms"] = longestCPU[at];
        if (part >= static_cast<int>(DerivedPart::searchTerms) &&
            part < static_cast<int>(DerivedPart::searchTerms) + searchTermShares)
            termsCPU += longestCPU[at];
    }
    state.counters["search_terms_cpu_ms"] = termsCPU;
}

// The read of the search index's whole accounts that the first save after the file is opened
// makes before it, on a connection set as the writer's (the mapping, its cache): warm, the file's
// pages already in memory.
void BM_WholeAccounts(benchmark::State& state) {
    const int scans = static_cast<int>(state.range(0));
    const auto& file = history(scans);
    SQLiteConnection own(file.string(), SQLiteConnection::Mode::existing);
    own.execute("PRAGMA query_only = 1");
    own.execute("PRAGMA mmap_size = " + std::to_string(std::int64_t{1} << 30));
    const auto read = [&] {
        const auto start = Clock::now();
        own.execute("BEGIN");
        requireSearchIndexAccounts(own);
        own.execute("COMMIT");
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // The first, as the file is found (cold only if the system's cache was dropped before).
    const double first = read();
    double longest = 0;
    for (auto _ : state) longest = std::max(longest, read());
    addHistoryCounters(state, file, scans);
    state.counters["first_ms"] = first;
    state.counters["longest_ms"] = longest;
}

} // namespace

namespace {

// The file as the database's own checks read it: a connection of its own for each read.
class OwnReads final : public CheckedFile {
public:
    explicit OwnReads(LocalDatabase& database) : database_(database) {}
    bool checksApply() const noexcept override { return true; }
    bool readsBeside() const noexcept override { return true; }
    bool stopped() const noexcept override { return false; }
    bool writesInBulk() const noexcept override { return false; }
    std::optional<LogRoom::LogWritten> logWritten() const noexcept override { return std::nullopt; }
    void readBeside(const std::function<void(SQLiteConnection&)>& work, const std::function<bool()>& stop) override {
        ++reads;
        readOnConnectionOfItsOwn(database_.url()->string(), work, stop);
    }
    void readOnQueue(const std::function<void(SQLiteConnection&)>& work) override {
        ++reads;
        database_.read(work);
    }
    void markChecked(std::int64_t snapshotSeq, const std::function<bool()>&) override {
        database_.write([&](SQLiteConnection& db) {
            db.execute("UPDATE scan_snapshot SET checked_at = ? WHERE seq = ?", {StorageDate::format(now()), snapshotSeq});
        });
    }
    std::int64_t reads = 0;

private:
    LocalDatabase& database_;
};

class NothingFound final : public CheckFindings {
public:
    Seen seen() const noexcept override { return {}; }
    Outcome searchRowsAtFault() override { return {.whole = false, .kept = "search rows"}; }
    Outcome faultFound(Seen) override { return {.whole = false, .kept = "fault"}; }
    void say(const std::string&) override {}
};

// The paced checks on a copy of the history whose scans are all unchecked, or all checked and
// opened after an unclean end (`uncleanEnd`, the start's check counted in the first minute), to
// the end of their catching up and then for an hour at rest, on the simulated clock.
void pacedChecks(benchmark::State& state, bool uncleanEnd) {
    const int scans = static_cast<int>(state.range(0));
    const auto& file = history(scans);
    const auto copy = file.parent_path() / ("paced-" + file.filename().string());
    double catchingUpMinutes = 0, catchingUpPerMinute = 0, busiestMinute = 0, restPerMinute = 0;
    std::int64_t restReads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        auto database = LocalDatabase::open(copy);
        database->write([&](SQLiteConnection& db) {
            db.execute("UPDATE scan_snapshot SET checked_at = ?",
                       {uncleanEnd ? SQLiteValue(StorageDate::format(now())) : SQLiteValue()});
        });
        state.ResumeTiming();
        OwnReads reads(*database);
        NothingFound found;
        CheckPacing::Clock::time_point clock{};
        std::map<std::int64_t, std::chrono::nanoseconds> perMinute;
        std::optional<CheckPacing::Clock::time_point> restSince;
        std::chrono::nanoseconds restSpent{0};
        // The processor time since the last count, counted in the minute the clock is in, and the
        // clock moved by it: after each turn, and before each rest within one.
        auto counted = threadTime();
        const auto count = [&] {
            const auto spent = threadTime() - counted;
            counted += spent;
            if (restSince)
                restSpent += spent;
            else
                perMinute[std::chrono::duration_cast<std::chrono::minutes>(clock.time_since_epoch()).count()] += spent;
            clock += spent;
        };
        CheckPacing pacing;
        pacing.now = [&] { return clock; };
        pacing.threadTime = threadTime;
        pacing.onBattery = [] { return false; };
        pacing.restUntil = [&](CheckPacing::Clock::time_point until) {
            count();
            clock = std::max(clock, until);
        };
        IdleChecks checks(reads, found, uncleanEnd, pacing);
        if (uncleanEnd) {
            counted = threadTime();
            checks.checkAtStart();
            count();
        }
        // Turns until one says only news brings work, then an hour of rest.
        std::int64_t readsAtRest = 0;
        while (!restSince || clock - *restSince < std::chrono::hours(1)) {
            counted = threadTime();
            const auto next = checks.turn();
            count();
            if (!next && !restSince) {
                restSince = clock;
                readsAtRest = reads.reads;
            }
            clock = next ? std::max(clock, *next) : clock + std::chrono::minutes(1);
        }
        state.PauseTiming();
        const double minutes = std::chrono::duration<double, std::ratio<60>>(restSince->time_since_epoch()).count();
        std::chrono::nanoseconds total{0};
        for (const auto& [minute, spent] : perMinute) {
            total += spent;
            busiestMinute = std::max(busiestMinute, std::chrono::duration<double, std::milli>(spent).count());
        }
        catchingUpMinutes = minutes;
        catchingUpPerMinute = std::chrono::duration<double, std::milli>(total).count() / std::max(minutes, 1.0);
        restPerMinute = std::chrono::duration<double, std::milli>(restSpent).count() / 60.0;
        restReads = reads.reads - readsAtRest;
        database.reset();
        fs::remove(copy);
        state.ResumeTiming();
    }
    addHistoryCounters(state, file, scans);
    state.counters["catching_up_sim_minutes"] = catchingUpMinutes;
    state.counters["catching_up_cpu_ms_per_min"] = catchingUpPerMinute;
    state.counters["busiest_minute_cpu_ms"] = busiestMinute;
    state.counters["rest_cpu_ms_per_min"] = restPerMinute;
    state.counters["rest_reads"] = static_cast<double>(restReads);
}

void BM_PacedChecks(benchmark::State& state) { pacedChecks(state, false); }
void BM_PacedChecksAfterAnUncleanEnd(benchmark::State& state) { pacedChecks(state, true); }

} // namespace

int main(int argc, char** argv) {
    // Each size's histories made in turn, the smaller first, each grown from the one before.
    for (const int scans : historySizes()) {
        const auto each = [&](const char* name, void (*run)(benchmark::State&), int iterations) {
            benchmark::RegisterBenchmark(name, run)->Arg(scans)->Unit(benchmark::kMillisecond)->Iterations(iterations);
        };
        each("BM_StartCheckBefore", BM_StartCheckBefore, 3);
        each("BM_StartCheckAfter", BM_StartCheckAfter, 3);
        each("BM_IdleSlices", BM_IdleSlices, 1);
        each("BM_ScanParts", BM_ScanParts, 1);
        each("BM_WholeAccounts", BM_WholeAccounts, 5);
        each("BM_PacedChecks", BM_PacedChecks, 1);
        each("BM_PacedChecksAfterAnUncleanEnd", BM_PacedChecksAfterAnUncleanEnd, 1);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
