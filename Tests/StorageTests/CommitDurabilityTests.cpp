// A snapshot's commit is whole or absent whenever the process dies: during the commit, right
// after the scan has reported it, or while the log is being copied into the database file
// afterwards. Each crash is a child process killed with SIGKILL; the parent then opens the file.
#include "Accounting/AccountingPolicy.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "StorageTests/HookedRepository.hpp"
#include "StorageTests/KilledChild.hpp"
#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"
#include "Support/EndedProcess.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

std::int64_t count(LocalDatabase& database, const std::string& sql) {
    return database.read([&](SQLiteConnection& db) { return db.fetchInteger(sql); }).value_or(-1);
}

// Every snapshot in the file is whole (its nodes and search rows all there), the file and the
// search index pass their checks, and the number of snapshots is returned.
std::int64_t expectWholeSnapshotsOnly(const fs::path& path) {
    auto database = LocalDatabase::open(path);
    EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
    EXPECT_NO_THROW(database->write([](SQLiteConnection& db) {
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    }));
    const auto snapshots = count(*database, "SELECT count(*) FROM scan_snapshot");
    EXPECT_EQ(count(*database, "SELECT count(*) FROM file_node"),
              count(*database, "SELECT coalesce(sum(node_count), 0) FROM scan_snapshot"));
    EXPECT_EQ(count(*database, "SELECT count(*) FROM search_document"),
              count(*database, "SELECT count(*) FROM file_node"));
    // A commit may drop the size index and make it again: it is there whatever the kill left.
    EXPECT_EQ(count(*database, "SELECT count(*) FROM sqlite_schema WHERE name = 'file_node_snapshot_size'"), 1);
    return snapshots;
}

// Also with the size index made anew by the commit (the minimum lowered to every commit).
class CommitDurabilityTest : public ::testing::TestWithParam<bool> {
protected:
    void commit(const fs::path& path, const TreeBuilder& tree, const Signal& signal) {
        auto database = LocalDatabase::open(path);
        SQLiteSnapshotRepository repository(database);
        if (GetParam()) repository.setSizeIndexRebuildMinimum(1);
        signal.send();
        repository.commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes));
    }
};

INSTANTIATE_TEST_SUITE_P(SizeIndex, CommitDurabilityTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "MadeAnew" : "Inserted"; });

TEST_P(CommitDurabilityTest, AKillDuringTheCommitLeavesTheSnapshotWholeOrAbsent) {
    TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    TreeBuilder tree;
    for (int d = 0; d < 20; ++d) {
        tree.add("d" + std::to_string(d), FileKind::directory, 0);
        for (int f = 0; f < 150; ++f)
            tree.add("d" + std::to_string(d) + "/file " + std::to_string(f) + ".txt", FileKind::regular, f);
    }
    {
        auto database = LocalDatabase::open(path);
        insertScopeAndJob(*database, tree.snapshot.scopeID, tree.snapshot.jobID);
    }
    bool sawNone = false;
    bool sawWhole = false;
    // One kill lands inside the commit's transaction for certain: nothing of it is kept.
    bool landedInside = false;
    for (int attempt = 0; attempt < 5 && !landedInside; ++attempt) {
        landedInside = killInsideWrite(path, [&](const Signal& signal) { commit(path, tree, signal); });
        const auto snapshots = expectWholeSnapshotsOnly(path);
        ASSERT_EQ(snapshots, landedInside ? 0 : 1) << "attempt " << attempt;
        if (snapshots == 1) {
            // The commit ended before it was caught: start again from an empty file.
            fs::remove(path);
            fs::remove(path.string() + "-wal");
            fs::remove(path.string() + "-shm");
            auto database = LocalDatabase::open(path);
            insertScopeAndJob(*database, tree.snapshot.scopeID, tree.snapshot.jobID);
        }
    }
    ASSERT_TRUE(landedInside) << "no kill landed inside the commit";
    sawNone = true;
    for (int delay : {0, 5, 30, 200}) {
        SCOPED_TRACE(delay);
        const bool signalled = killAfterSignal(std::chrono::milliseconds(delay),
                                               [&](const Signal& signal) { commit(path, tree, signal); });
        EXPECT_TRUE(signalled);
        const auto snapshots = expectWholeSnapshotsOnly(path);
        EXPECT_LE(snapshots, 1);
        (snapshots == 0 ? sawNone : sawWhole) = true;
        if (snapshots == 1) break; // a second commit of the same snapshot would be refused
    }
    // Not asserted: whether a timed kill finds the commit done depends on the machine.
    RecordProperty("outcomes", std::string(sawNone ? "none " : "") + (sawWhole ? "whole" : ""));
}

class ScanCrashTest : public ::testing::Test {
protected:
    TemporaryFolder workspace;
    fs::path scanned = workspace.path() / "Scanned";
    fs::path databasePath = workspace.path() / "local.sqlite";

    void SetUp() override {
        for (int d = 0; d < 10; ++d) {
            const auto sub = scanned / ("folder " + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < 100; ++f) std::ofstream(sub / ("file " + std::to_string(f))) << f;
        }
    }

    // In the child: one scan of the folder, whose checkpoint after the event is `atCheckpoint`
    // (and whose commit is followed by `afterCommit`).
    void scan(const std::function<void(const std::shared_ptr<LocalDatabase>&)>& atCheckpoint,
              std::function<void()> afterCommit = nullptr) {
        auto database = LocalDatabase::open(databasePath);
        auto repository = std::make_shared<HookedRepository>(
            std::make_shared<SQLiteSnapshotRepository>(database),
            HookedRepository::Hooks{std::move(afterCommit), [=] { atCheckpoint(database); }});
        auto store = std::make_shared<SQLiteLocalStore>(database);
        ScanCoordinator coordinator(repository, store, store, std::make_shared<BookmarkScopeResolver>(false),
                                    AccountingPolicy::v1);
        auto scope = volumeScopeForSelectedURL(scanned.string(), std::nullopt, false);
        ScanOptions options(4, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
        auto events = coordinator.start(scope, options)->collect();
        if (events.empty() || !events.back().as<ScanEvent::Completed>()) ::_exit(4);
        for (;;) ::pause();
    }

    // The completed scan's snapshot and job are in the file, whole.
    void expectCompletedScanStored() {
        EXPECT_EQ(expectWholeSnapshotsOnly(databasePath), 1);
        auto database = LocalDatabase::open(databasePath);
        EXPECT_EQ(count(*database, "SELECT node_count FROM scan_snapshot"), 1 + 10 + 10 * 100);
        EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_job WHERE status = 'completed'"), 1);
    }
};

TEST_F(ScanCrashTest, AKillRightAfterCompletedKeepsTheSnapshotFromTheLog) {
    const bool signalled = killAfterSignal(std::chrono::milliseconds(0), [&](const Signal&) {
        // The scan has reported completion and its job is saved; nothing is copied yet.
        scan([](const std::shared_ptr<LocalDatabase>&) { ::raise(SIGKILL); });
    });
    EXPECT_FALSE(signalled);
    auto wal = databasePath;
    wal += "-wal";
    EXPECT_GT(fileSize(wal), 0u) << "the snapshot should have been only in the log";
    expectCompletedScanStored();
}

TEST_F(ScanCrashTest, AKillDuringTheCheckpointKeepsTheSnapshot) {
    for (int delay : {0, 2, 10}) {
        SCOPED_TRACE(delay);
        fs::remove(databasePath);
        fs::remove(fs::path(databasePath.string() + "-wal"));
        fs::remove(fs::path(databasePath.string() + "-shm"));
        const bool signalled = killAfterSignal(std::chrono::milliseconds(delay), [&](const Signal& signal) {
            scan([&](const std::shared_ptr<LocalDatabase>& database) {
                signal.send();
                database->checkpoint();
            });
        });
        EXPECT_TRUE(signalled);
        expectCompletedScanStored();
    }
}

// The process ends right after the commit, before the scan could end its job: the next start
// completes the job from its stored snapshot, with the counts the scan had saved.
TEST_F(ScanCrashTest, AKillRightAfterTheCommitLeavesAJobTheNextStartCompletes) {
    const bool signalled = killAfterSignal(std::chrono::milliseconds(0), [&](const Signal&) {
        scan([](const std::shared_ptr<LocalDatabase>&) {}, [] { ::raise(SIGKILL); });
    });
    EXPECT_FALSE(signalled);
    auto database = LocalDatabase::open(databasePath);
    SQLiteLocalStore store(database);
    SQLiteSnapshotRepository repository(database);
    auto scope = store.scopes().at(0);
    auto snapshots = repository.snapshots(scope.id);
    ASSERT_EQ(snapshots.size(), 1u);

    EXPECT_EQ(store.settleInterruptedJobs(), 1);

    auto job = store.job(snapshots.front().jobID);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status(), ScanStatus::completed);
    EXPECT_EQ(job->phase, ScanPhase::finished);
    EXPECT_FALSE(job->failureMessage);
    EXPECT_EQ(job->endedAt, std::optional<Date>(snapshots.front().createdAt));
    EXPECT_EQ(job->counters.visited, 1 + 10 + 10 * 100);
    EXPECT_EQ(job->counters.files, 10 * 100);
    EXPECT_EQ(job->counters.directories, 1 + 10);
}

// A job of a process that still runs (this one) is left alone; one whose process ended, and that
// stored nothing, failed as interrupted.
TEST_F(ScanCrashTest, OnlyJobsOfEndedProcessesAreEndedAtStart) {
    auto database = LocalDatabase::open(databasePath);
    SQLiteLocalStore store(database);
    auto scope = volumeScopeForSelectedURL(scanned.string(), std::nullopt, false);
    store.save(scope);
    auto runningJob = [&] {
        return ScanJob(JobID(), scope.id, now(), std::nullopt, ScanPhase::enumerating, ScanStatus::running,
                       ScanCounters{}, "engine", "none", std::nullopt);
    };
    const auto ours = runningJob();
    store.save(ours);
    const auto orphan = runningJob();
    store.save(orphan);
    bytegarden::test::leaveToEndedProcess(*database, orphan.id);

    EXPECT_EQ(store.settleInterruptedJobs(), 1);

    EXPECT_EQ(store.job(ours.id)->status(), ScanStatus::running);
    auto ended = store.job(orphan.id);
    EXPECT_EQ(ended->status(), ScanStatus::failed);
    EXPECT_EQ(ended->failureMessage, std::optional<std::string>("interrupted"));
    EXPECT_TRUE(ended->endedAt.has_value());
}

// The commit syncs its own end, and the log is copied into the database file only when the
// scan asks for it: not in the commit, nor in the writes right after it (the job's save).
TEST(CommitCheckpointTest, TheLogIsCopiedOnlyWhenAskedAfterTheCommit) {
    RepositoryFixture fixture(true);
    const auto path = fixture.folder->path() / "Bytegarden" / "local.sqlite";
    // A log this small would be copied at the end of any write that checkpoints by itself.
    fixture.database->queue().inDatabase([](SQLiteConnection& db) { db.execute("PRAGMA wal_autocheckpoint = 1"); });
    TreeBuilder tree;
    for (int i = 0; i < 400; ++i) tree.add("f" + std::to_string(i), FileKind::regular, i);
    insertScopeAndJob(*fixture.database, tree.snapshot.scopeID, tree.snapshot.jobID);
    fixture.database->checkpoint();
    fixture.database->queue().inDatabase([](SQLiteConnection& db) { db.execute("PRAGMA wal_autocheckpoint = 1"); });
    const auto before = fileSize(path);

    fixture.repository->commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes));
    insertScopeAndJob(*fixture.database, ScopeID(), JobID());
    EXPECT_EQ(fileSize(path), before);
    const auto setting = [&](const char* pragma) {
        return fixture.database->queue().inDatabase([&](SQLiteConnection& db) { return db.fetchInteger(pragma); });
    };
    EXPECT_EQ(setting("PRAGMA synchronous"), 1) << "NORMAL again after the commit";
    EXPECT_EQ(setting("PRAGMA wal_autocheckpoint"), 0);

    fixture.repository->checkpointAfterCommit();
    EXPECT_GT(fileSize(path), before);
    EXPECT_EQ(setting("PRAGMA wal_autocheckpoint"), LocalDatabase::automaticCheckpointPages);
    EXPECT_EQ(fixture.count("file_node"), 401);

    // A refused commit owes no checkpoint: the log checkpoints itself again.
    fixture.database->queue().inDatabase([](SQLiteConnection& db) { db.execute("PRAGMA wal_autocheckpoint = 0"); });
    EXPECT_THROW(fixture.repository->commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes)), SQLiteError);
    EXPECT_EQ(setting("PRAGMA wal_autocheckpoint"), LocalDatabase::automaticCheckpointPages);
    EXPECT_EQ(setting("PRAGMA synchronous"), 1);
}

} // namespace
