// The local database keeps its word when its file meets trouble: a scan that meets damaged pages
// or a file deleted under it is kept in a new file (the damaged one kept aside, never deleted),
// a full disk leaves the next scan its job and its true reason, and every scan's end leaves no
// log behind.
#include "Accounting/AccountingPolicy.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "StorageTests/HookedRepository.hpp"
#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t pageSize = 16384;

void makeTree(const fs::path& root, int folders, int files) {
    for (int d = 0; d < folders; ++d) {
        const auto sub = root / ("folder " + std::to_string(d));
        fs::create_directories(sub);
        for (int f = 0; f < files; ++f) std::ofstream(sub / ("file " + std::to_string(f))) << f;
    }
}

struct Outcome {
    std::optional<SnapshotID> snapshot; // of the completed event
    std::optional<ScanFailure> failure;
    std::optional<JobID> job;
};

// One scan of `folder` through a coordinator over `database`, to the end of its run (the
// coordinator waits for it as it goes, the checkpoint after the commit included).
Outcome scan(const std::shared_ptr<LocalDatabase>& database, const fs::path& folder,
             std::function<void()> beforeCheckpoint = nullptr) {
    auto inner = std::make_shared<SQLiteSnapshotRepository>(database);
    HookedRepository::Hooks hooks;
    if (beforeCheckpoint)
        hooks.checkpoint = [inner, beforeCheckpoint = std::move(beforeCheckpoint)] {
            beforeCheckpoint();
            inner->checkpointAfterCommit();
        };
    auto repository = std::make_shared<HookedRepository>(inner, std::move(hooks));
    auto store = std::make_shared<SQLiteLocalStore>(database);
    ScanCoordinator coordinator(repository, store, store, std::make_shared<BookmarkScopeResolver>(false),
                                AccountingPolicy::v1);
    ScanOptions options(4, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
    Outcome outcome;
    ScanEventStream stream;
    try {
        stream = coordinator.start(volumeScopeForSelectedURL(folder.string(), std::nullopt, false), options);
    } catch (const std::exception& error) {
        outcome.failure = ScanFailure(ScanFailureCode::internalError, error.what());
        return outcome;
    }
    try {
        while (auto event = stream->next()) {
            if (const auto* started = event->as<ScanEvent::Started>()) outcome.job = started->jobID;
            if (const auto* completed = event->as<ScanEvent::Completed>()) outcome.snapshot = completed->snapshotID;
        }
    } catch (const ScanFailure& failure) {
        outcome.failure = failure;
    }
    return outcome;
}

// Notices as the database hands them on.
struct Notices {
    std::vector<DatabaseNotice> received;
    explicit Notices(LocalDatabase& database) {
        database.setNoticeHandler([this](const DatabaseNotice& notice) { received.push_back(notice); });
    }
};

class DatabaseTroubleTest : public ::testing::Test {
protected:
    TemporaryFolder workspace;
    fs::path scanned = workspace.path() / "Scanned";
    fs::path databasePath = workspace.path() / "Bytegarden" / "local.sqlite";

    void SetUp() override { makeTree(scanned, 5, 40); }

    std::int64_t count(LocalDatabase& database, const std::string& sql) {
        return database.read([&](SQLiteConnection& db) { return db.fetchInteger(sql); }).value_or(-1);
    }
};

TEST_F(DatabaseTroubleTest, AScanThatMeetsDamagedPagesIsKeptInANewFileAndTheDamagedOneIsKeptAside) {
    std::vector<std::int64_t> nodePages;
    {
        auto database = LocalDatabase::open(databasePath);
        ASSERT_TRUE(scan(database, scanned).snapshot);
        nodePages = database->read([](SQLiteConnection& db) {
            std::vector<std::int64_t> pages;
            db.forEachRow("SELECT rootpage FROM sqlite_master WHERE tbl_name = 'file_node'", {},
                          [&](const SQLiteRow& row) { pages.push_back(row.integer("rootpage")); });
            return pages;
        });
    }
    // The node table's pages and its indexes' are overwritten, as a failing disk would.
    {
        std::fstream file(databasePath, std::ios::binary | std::ios::in | std::ios::out);
        const std::string garbage(pageSize, '\xA5');
        for (auto page : nodePages) {
            file.seekp((page - 1) * pageSize);
            file.write(garbage.data(), pageSize);
        }
    }
    const auto damaged = fileBytes(databasePath);

    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    const auto outcome = scan(database, scanned);

    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    ASSERT_TRUE(outcome.snapshot);
    ASSERT_EQ(notices.received.size(), 1u);
    const auto& notice = notices.received.front();
    EXPECT_EQ(notice.kind, DatabaseNotice::Kind::damaged);
    EXPECT_EQ(notice.path, databasePath);
    ASSERT_TRUE(notice.keptFile);
    EXPECT_EQ(notice.keptFile->parent_path(), databasePath.parent_path());
    EXPECT_TRUE(fileBytes(*notice.keptFile) == damaged) << "the damaged file is kept as it was";

    // The scan that met the damage is in the new file, whole, with its scope and job.
    SQLiteSnapshotRepository repository(database);
    auto snapshot = repository.snapshot(*outcome.snapshot);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(repository.nodeCount(snapshot->id), 1 + 5 + 5 * 40);
    EXPECT_EQ(SQLiteLocalStore(database).job(snapshot->jobID)->status(), ScanStatus::completed);
    EXPECT_EQ(database->integrityCheck(), std::vector<std::string>{"ok"});
    EXPECT_EQ(count(*LocalDatabase::open(databasePath), "SELECT count(*) FROM scan_snapshot"), 1);
}

TEST_F(DatabaseTroubleTest, ADamagedFileIsKeptAsideWithItsLogAndIndexFiles) {
    const auto original = workspace.path() / "original.sqlite";
    auto writer = LocalDatabase::open(original);
    ASSERT_TRUE(scan(writer, scanned).snapshot);
    insertScopeAndJob(*writer, ScopeID(), JobID()); // in the log only
    // The file as a process that ended left it: its log and index files beside it.
    fs::create_directories(databasePath.parent_path());
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::copy_file(original.string() + suffix, databasePath.string() + suffix);
    ASSERT_GT(fileSize(databasePath.string() + "-wal"), 0u);
    {
        std::fstream file(databasePath, std::ios::binary | std::ios::in | std::ios::out);
        file.write("not a database!!", 16);
    }
    const std::string parts[] = {fileBytes(databasePath), fileBytes(databasePath.string() + "-wal"),
                                 fileBytes(databasePath.string() + "-shm")};
    ASSERT_GT(parts[2].size(), 0u);

    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);

    ASSERT_EQ(notices.received.size(), 1u);
    ASSERT_TRUE(notices.received.front().keptFile);
    const auto kept = notices.received.front().keptFile->string();
    EXPECT_TRUE(fileBytes(kept) == parts[0]);
    EXPECT_TRUE(fileBytes(kept + "-wal") == parts[1]);
    // The index is rebuilt from the log by whoever opens it; it moved with the file.
    EXPECT_EQ(fileSize(kept + "-shm"), parts[2].size());
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 0) << "the new file starts empty";
    EXPECT_TRUE(scan(database, scanned).snapshot);
}

// The header overwritten while the file is open: the connections keep their own copy of it and
// would write on into a file no one can open again; the check before the commit finds it, and
// the scan goes into a new file.
TEST_F(DatabaseTroubleTest, AHeaderOverwrittenWhileOpenIsFoundBeforeTheCommit) {
    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    ASSERT_TRUE(scan(database, scanned).snapshot);
    ASSERT_TRUE(database->truncateLog());
    const std::string garbage(100, '\x5A');
    {
        std::fstream file(databasePath, std::ios::binary | std::ios::in | std::ios::out);
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }

    const auto outcome = scan(database, scanned);

    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    ASSERT_TRUE(outcome.snapshot);
    ASSERT_EQ(notices.received.size(), 1u);
    EXPECT_EQ(notices.received.front().kind, DatabaseNotice::Kind::damaged);
    ASSERT_TRUE(notices.received.front().keptFile);
    EXPECT_EQ(fileBytes(*notices.received.front().keptFile).substr(0, garbage.size()), garbage);
    database.reset();
    auto reopened = LocalDatabase::open(databasePath);
    EXPECT_EQ(count(*reopened, "SELECT count(*) FROM scan_snapshot"), 1);
    EXPECT_TRUE(SQLiteSnapshotRepository(reopened).snapshot(*outcome.snapshot));
}

// The file alone, or its whole folder, deleted while the database is open.
TEST_F(DatabaseTroubleTest, AFileDeletedWhileOpenIsMadeAnewBeforeTheNextCommit) {
    for (const bool folderToo : {false, true}) {
        SCOPED_TRACE(folderToo ? "the folder deleted" : "the file deleted");
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        ASSERT_TRUE(scan(database, scanned).snapshot);
        if (folderToo) fs::remove_all(databasePath.parent_path());
        else
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(databasePath.string() + suffix);

        const auto outcome = scan(database, scanned);

        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        ASSERT_TRUE(outcome.snapshot);
        ASSERT_EQ(notices.received.size(), 1u);
        EXPECT_EQ(notices.received.front().kind, DatabaseNotice::Kind::deleted);
        EXPECT_EQ(notices.received.front().path, databasePath);
        EXPECT_FALSE(notices.received.front().keptFile);
        // What is kept is in the file at the path, read as the next start would.
        database.reset();
        auto reopened = LocalDatabase::open(databasePath);
        EXPECT_EQ(count(*reopened, "SELECT count(*) FROM scan_snapshot"), 1);
        EXPECT_TRUE(SQLiteSnapshotRepository(reopened).snapshot(*outcome.snapshot));
        EXPECT_EQ(SQLiteLocalStore(reopened).job(*outcome.job)->status(), ScanStatus::completed);
    }
}

// After a commit, whatever became of the scan, the log is copied into the file and truncated.
TEST_F(DatabaseTroubleTest, EveryScanEndTruncatesTheLog) {
    auto database = LocalDatabase::open(databasePath);
    ASSERT_TRUE(scan(database, scanned).snapshot);
    EXPECT_EQ(fileSize(databasePath.string() + "-wal"), 0u);

    // A commit that fails grows the log too.
    database->write([](SQLiteConnection& db) {
        db.execute("CREATE TRIGGER refuse_snapshots AFTER INSERT ON file_node WHEN NEW.display_name = 'file 39' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    const auto refused = scan(database, scanned);
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->code(), ScanFailureCode::storageFailure);
    EXPECT_EQ(fileSize(databasePath.string() + "-wal"), 0u);
}

// Mounts a small file system for the database, where root may mount one; skips otherwise.
class FullDiskTest : public DatabaseTroubleTest {
protected:
    fs::path volume = workspace.path() / "volume";

    void SetUp() override {
        DatabaseTroubleTest::SetUp();
        fs::create_directories(volume);
        if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=16m") != 0)
            GTEST_SKIP() << "cannot mount a small file system here (needs root)";
        mounted = true;
        databasePath = volume / "local.sqlite";
    }
    void TearDown() override {
        if (mounted) ::umount2(volume.c_str(), MNT_DETACH);
    }

    // Fills the file system but for about `left` bytes.
    void fill(std::size_t left) {
        const auto filler = volume / "filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::string chunk(64 * 1024, 'f');
            while (out.write(chunk.data(), chunk.size())) out.flush();
        }
        const auto size = fileSize(filler);
        fs::resize_file(filler, size > left ? size - left : 0);
    }

    bool mounted = false;
};

TEST_F(FullDiskTest, AFullDiskDuringTheCheckpointLeavesTheNextScanItsJobAndItsTrueReason) {
    auto database = LocalDatabase::open(databasePath);
    // The disk fills up while the first scan's log waits to be copied into the file.
    ASSERT_TRUE(scan(database, scanned, [&] { fill(256 * 1024); }).snapshot);

    const auto bigger = workspace.path() / "Bigger";
    makeTree(bigger, 20, 150);
    const auto outcome = scan(database, bigger);

    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->code(), ScanFailureCode::storageFailure) << outcome.failure->what();
    ASSERT_TRUE(outcome.job) << "the scan started and has its job";
    auto job = SQLiteLocalStore(database).job(*outcome.job);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status(), ScanStatus::failed);
    ASSERT_TRUE(job->failureMessage);
    EXPECT_NE(job->failureMessage->find("full"), std::string::npos) << *job->failureMessage;
    // The first scan is still whole.
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 1);
    EXPECT_EQ(database->integrityCheck(), std::vector<std::string>{"ok"});
}

} // namespace
