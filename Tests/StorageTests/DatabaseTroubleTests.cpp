// The local database keeps its word when its file meets trouble: a scan that meets damaged pages
// or a file deleted under it is kept in a new file (the damaged one kept aside, never deleted),
// a full disk leaves the next scan its job and its true reason, and every scan's end leaves no
// log behind.
#include "Accounting/AccountingPolicy.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Scan/ScanCoordinator.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/SetAside.hpp"
#include "Storage/StorageDate.hpp"
#include "StorageTests/DamagedFileSupport.hpp"
#include "StorageTests/ScanIntoDatabase.hpp"
#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"
#include "StorageTests/SmallVolume.hpp"
#include "Support/OtherProcessLock.hpp"
#include "Support/ProcessLocks.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t pageSize = 16384;

// The kinds of notice a database sends, kept past the test's own scope: the database's threads
// may still tell it as it closes.
class NoticesHeard {
public:
    explicit NoticesHeard(LocalDatabase& database) {
        database.setNoticeHandler([heard = heard_](const DatabaseNotice& notice) {
            std::lock_guard lock(heard->mutex);
            heard->kinds.push_back(notice.kind);
            heard->changed.notify_all();
        });
    }
    // Whether a notice of `kind` came (the wait a guard against a hang only).
    bool heard(DatabaseNotice::Kind kind) const {
        std::unique_lock lock(heard_->mutex);
        return heard_->changed.wait_for(lock, std::chrono::minutes(2), [&] {
            return std::find(heard_->kinds.begin(), heard_->kinds.end(), kind) != heard_->kinds.end();
        });
    }
    bool heardHeld() const { return heard(DatabaseNotice::Kind::held); }
    std::vector<DatabaseNotice::Kind> kinds() const {
        std::lock_guard lock(heard_->mutex);
        return heard_->kinds;
    }

private:
    struct Heard {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<DatabaseNotice::Kind> kinds;
    };
    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
};

// While it lives, the first time SQLite's own `open` call makes `file`, the folder holding it is
// removed just before: a removal of the folder that ends between its making and the file's opening.
class FolderRemovedAtOpening {
public:
    explicit FolderRemovedAtOpening(fs::path file) {
        // Named as SQLite names it, through any link in the folder's path.
        state().file = fs::weakly_canonical(file.parent_path()) / file.filename();
        state().removals.store(0);
        vfs()->xSetSystemCall(vfs(), "open", nullptr);
        state().open = reinterpret_cast<Open>(vfs()->xGetSystemCall(vfs(), "open"));
        vfs()->xSetSystemCall(vfs(), "open", reinterpret_cast<sqlite3_syscall_ptr>(&opening));
    }
    ~FolderRemovedAtOpening() { vfs()->xSetSystemCall(vfs(), "open", nullptr); }
    FolderRemovedAtOpening(const FolderRemovedAtOpening&) = delete;
    FolderRemovedAtOpening& operator=(const FolderRemovedAtOpening&) = delete;
    int removals() const { return state().removals.load(); }

private:
    using Open = int (*)(const char*, int, int);
    struct State {
        fs::path file;
        Open open = nullptr;
        std::atomic<int> removals{0};
    };
    static State& state() {
        static State instance;
        return instance;
    }
    static sqlite3_vfs* vfs() { return sqlite3_vfs_find("unix"); }
    static int opening(const char* name, int flags, int mode) {
        int expected = 0;
        if ((flags & O_CREAT) && fs::path(name) == state().file && !fs::exists(name) &&
            state().removals.compare_exchange_strong(expected, 1)) {
            std::error_code ignored;
            fs::remove_all(state().file.parent_path(), ignored);
        }
        return state().open(name, flags, mode);
    }
};

class DatabaseTroubleTest : public ::testing::Test {
protected:
    TemporaryFolder workspace;
    fs::path scanned = workspace.path() / "Scanned";
    fs::path databasePath = workspace.path() / "Bytegarden" / "local.sqlite";

    // The file at the path, once the other program let it go, holds the scan's snapshot, and
    // only it, beside the program's own table.
    void expectKeptBesideTheOtherProgramsTable(const std::optional<SnapshotID>& snapshot) {
        ASSERT_TRUE(snapshot);
        auto reopened = LocalDatabase::open(databasePath);
        EXPECT_EQ(count(*reopened, "SELECT count(*) FROM scan_snapshot"), 1);
        EXPECT_TRUE(SQLiteSnapshotRepository(reopened).snapshot(*snapshot));
        EXPECT_EQ(count(*reopened, "SELECT count(*) FROM sqlite_master WHERE name = 'other_program'"), 1);
    }

    // Another program makes a database of its own at the path and holds the whole file.
    void anotherProgramMakesAndHoldsTheFile() {
        fs::create_directories(databasePath.parent_path());
        other.emplace(databasePath, OtherProcessLock::makesTheFile);
        other->holdAlone();
    }
    // Another program holds the history at the path so that no one even reads it, as a program
    // that keeps no log beside the file can.
    void anotherProgramHoldsTheHistory() {
        SQLiteConnection(databasePath.string(), SQLiteConnection::Mode::existing).fetchText("PRAGMA journal_mode = DELETE");
        other.emplace(databasePath);
        other->holdAlone();
    }
    // The database opened while `other` holds the file, waiting for it: it says so to `notices`.
    ::testing::AssertionResult openWhileHeld(std::shared_ptr<LocalDatabase>& database) {
        database = LocalDatabase::open(databasePath, LocalDatabase::WhenHeld::wait);
        notices.emplace(*database);
        if (!notices->heardHeld()) return ::testing::AssertionFailure() << "no word that another program holds the file";
        return ::testing::AssertionSuccess();
    }

    std::optional<OtherProcessLock> other;
    std::optional<NoticesHeard> notices;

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
        nodePages = rootPagesOf(*database, "file_node");
    }
    // The node table's pages and its indexes' are overwritten, as a failing disk would.
    overwritePages(databasePath, nodePages, pageSize);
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
    EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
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

// Another program opens the path after each file is moved aside (the sqlite3 shell, say): it never
// finds a log beside no file, which SQLite deletes as the log of an empty one, so the kept copy
// holds the rows that were only in its log.
TEST_F(DatabaseTroubleTest, AnOpeningBetweenTheMovesLeavesTheKeptCopyItsLog) {
    fs::create_directories(databasePath.parent_path());
    {
        SQLiteConnection db(databasePath.string());
        db.execute("CREATE TABLE rows (x INTEGER); INSERT INTO rows VALUES (1)");
        db.execute("PRAGMA journal_mode = WAL");
        db.execute("PRAGMA wal_autocheckpoint = 0");
        db.execute("INSERT INTO rows VALUES (2), (3), (4)"); // in the log only
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    ASSERT_GT(fileSize(databasePath.string() + "-wal"), 0u);
    int openings = 0;
    const auto openThePath = [&] {
        ++openings;
        sqlite3* other = nullptr;
        sqlite3_open_v2(databasePath.c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_exec(other, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    };

    const auto kept = setAside(databasePath, "damaged", openThePath);

    // At least once with the log moved and the file still there (its index may go with that
    // program's close), and once with the file moved.
    EXPECT_GE(openings, 2);
    SQLiteConnection keptCopy(kept.string(), SQLiteConnection::Mode::existing);
    EXPECT_EQ(keptCopy.fetchInteger("SELECT count(*) FROM rows"), 4);
}

// Damage that one connection reported but that is not in the file (as when another program wrote
// beside a connection that had lost its locks): the file opened afresh is whole, so the history is
// never set aside. It stays where it is with every snapshot, the error goes on to the caller, and
// the next scan is kept beside the others.
TEST_F(DatabaseTroubleTest, AWholeFileIsNeverSetAsideForDamageOneConnectionReported) {
    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    ASSERT_TRUE(scan(database, scanned).snapshot);

    EXPECT_THROW(database->write([](SQLiteConnection&) -> void {
        throw SQLiteError(SQLITE_CORRUPT, "database disk image is malformed");
    }),
                 SQLiteError);

    EXPECT_TRUE(notices.received.empty());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(databasePath.parent_path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"local.sqlite", "local.sqlite-shm", "local.sqlite-wal"}));
    ASSERT_TRUE(scan(database, scanned).snapshot);
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 2);
    EXPECT_TRUE(notices.received.empty());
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

// The folder's removal still under way as the file is made anew: its files gone, and the folder
// itself removed between the opening's making of it and the file's opening (SQLite's own `open`
// call, as `rm -rf` of the folder ends just then). The folder is made again and the scan kept
// in a file at the path, not in memory.
TEST_F(DatabaseTroubleTest, AFolderRemovedAsTheFileIsMadeAnewIsMadeAgain) {
    fs::remove_all(databasePath.parent_path());
    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    ASSERT_TRUE(scan(database, scanned).snapshot);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(databasePath.string() + suffix);
    FolderRemovedAtOpening removal(databasePath);

    const auto outcome = scan(database, scanned);

    EXPECT_EQ(removal.removals(), 1);
    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    ASSERT_TRUE(outcome.snapshot);
    ASSERT_EQ(notices.received.size(), 1u);
    EXPECT_EQ(notices.received.front().kind, DatabaseNotice::Kind::deleted);
    database.reset();
    auto reopened = LocalDatabase::open(databasePath);
    EXPECT_EQ(count(*reopened, "SELECT count(*) FROM scan_snapshot"), 1);
    EXPECT_TRUE(SQLiteSnapshotRepository(reopened).snapshot(*outcome.snapshot));
}

// Every way through the check that the file is still in place, and through a commit, which checks
// it before and after, leaves the process holding its lock on the file open then: a descriptor of
// the file opened and closed beside SQLite would drop every lock the process has on it, and another
// program would then checkpoint and remove the log, or write beside the open database.
TEST_F(DatabaseTroubleTest, EveryCheckOfTheFileKeepsTheProcessLockOnIt) {
    struct Case {
        const char* name;
        std::function<void(LocalDatabase&)> trouble;
    };
    const Case cases[] = {
        {"in place", [](LocalDatabase&) {}},
        {"deleted",
         [&](LocalDatabase&) {
             for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(databasePath.string() + suffix);
         }},
        {"header overwritten",
         [&](LocalDatabase& database) {
             ASSERT_TRUE(database.truncateLog());
             std::fstream file(databasePath, std::ios::binary | std::ios::in | std::ios::out);
             file.write(std::string(100, '\x5A').data(), 100);
         }},
    };
    const auto locked = [&] { return holdsLock(::getpid(), databasePath); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        EXPECT_TRUE(database->ensureFileInPlace());
        EXPECT_TRUE(locked()) << "after the check at start";
        ASSERT_TRUE(scan(database, scanned).snapshot);
        EXPECT_TRUE(locked()) << "after a commit";

        c.trouble(*database);
        database->ensureFileInPlace();
        EXPECT_TRUE(locked()) << "after the check";
        ASSERT_TRUE(scan(database, scanned).snapshot);
        EXPECT_TRUE(locked()) << "after the next commit";
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_TRUE(LocalDatabase::isOpenDatabaseFile(databasePath.string() + suffix)) << suffix;
        EXPECT_TRUE(locked()) << "after asking about its files";
    }
    EXPECT_FALSE(LocalDatabase::isOpenDatabaseFile(scanned / "folder 0" / "file 0"));
    EXPECT_FALSE(LocalDatabase::isOpenDatabaseFile(databasePath)) << "once no database has it open";
}

// The data folder made a file while the database is open: nothing can be started at the path,
// so the data lives in memory from then on, and the scan that met it is kept there as every
// later one, for as long as the process runs.
TEST_F(DatabaseTroubleTest, AFolderMadeAFileKeepsTheScansInMemory) {
    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    fs::remove_all(databasePath.parent_path());
    std::ofstream(databasePath.parent_path()) << "in the way";

    const auto first = scan(database, scanned);
    const auto second = scan(database, scanned);

    ASSERT_FALSE(first.failure) << first.failure->what();
    ASSERT_FALSE(second.failure) << second.failure->what();
    ASSERT_EQ(notices.received.size(), 1u) << "one notice, and the data it kept stays";
    EXPECT_EQ(notices.received.front().kind, DatabaseNotice::Kind::unusable);
    SQLiteSnapshotRepository repository(database);
    EXPECT_TRUE(repository.snapshot(*first.snapshot));
    EXPECT_TRUE(repository.snapshot(*second.snapshot));
    EXPECT_EQ(SQLiteLocalStore(database).job(*first.job)->status(), ScanStatus::completed);
}

// The files moved away while the database is open, and another program makes a database of its own
// at the path and holds the whole file: the commit that finds it waits for it, however long it
// holds it, with one notice saying so; nothing goes to memory. Once the other program lets go, the
// scan is kept in that file beside the other program's table.
TEST_F(DatabaseTroubleTest, AFileAnotherProgramHoldsAtThePathIsWaitedForAndKeepsTheScan) {
    auto database = LocalDatabase::open(databasePath);
    const NoticesHeard notices(*database);
    ASSERT_TRUE(scan(database, scanned).snapshot);
    const auto away = workspace.path() / "away";
    fs::create_directories(away);
    for (const char* suffix : {"", "-wal", "-shm"})
        if (fs::exists(databasePath.string() + suffix))
            fs::rename(databasePath.string() + suffix, away / (std::string("local.sqlite") + suffix));
    OtherProcessLock other(databasePath, OtherProcessLock::makesTheFile);
    other.holdAlone();

    auto scanning = std::async(std::launch::async, [&] { return scan(database, scanned); });
    ASSERT_TRUE(notices.heardHeld()) << "no word that another program holds the file";
    EXPECT_EQ(scanning.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the scan waits for it";
    other.commit();
    const auto outcome = scanning.get();

    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    EXPECT_EQ(notices.kinds(), (std::vector{DatabaseNotice::Kind::held, DatabaseNotice::Kind::replaced}));
    database.reset();
    expectKeptBesideTheOtherProgramsTable(outcome.snapshot);
}

// A save that meets another program's write lock in a file open all along waits for it: after a
// while the database says that another program is using the file, and once the lock is let go the
// save goes on, is kept, and the wait is said to be over, with nothing else changed.
TEST_F(DatabaseTroubleTest, ASaveWaitingForAnotherProgramsLockSaysSoAndThatTheWaitIsOver) {
    auto database = LocalDatabase::open(databasePath);
    NoticesHeard notices(*database);
    OtherProcessLock other(databasePath);
    other.lock();
    auto scanning = std::async(std::launch::async, [&] { return scan(database, scanned); });
    ASSERT_TRUE(notices.heardHeld()) << "the wait was not told";
    EXPECT_EQ(scanning.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the save waits for it";
    other.unlock();
    const auto outcome = scanning.get();

    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    ASSERT_TRUE(outcome.snapshot);
    ASSERT_TRUE(notices.heard(DatabaseNotice::Kind::writeWaitOver));
    EXPECT_EQ(notices.kinds(), (std::vector{DatabaseNotice::Kind::held, DatabaseNotice::Kind::writeWaitOver}));
    EXPECT_TRUE(SQLiteSnapshotRepository(database).snapshot(*outcome.snapshot));
}

// A mend that meets another program's write lock waits for it as a save does, and says so: the
// check after a commit finds a search row at fault, and the mend of the search index waits for
// the lock; once it is let go the mend goes on and the wait is said to be over.
TEST_F(DatabaseTroubleTest, AMendWaitingForAnotherProgramsLockSaysSoAndThatTheWaitIsOver) {
    auto database = LocalDatabase::open(databasePath);
    ASSERT_TRUE(scan(database, scanned).snapshot);
    {
        SQLiteConnection db(databasePath.string());
        db.execute("PRAGMA busy_timeout = 10000");
        db.execute("UPDATE search_document_content SET c2 = (SELECT min(seq) FROM file_node WHERE display_name = "
                   "'file 2') WHERE c2 = (SELECT min(seq) FROM file_node WHERE display_name = 'file 1')");
        ASSERT_EQ(db.changes(), 1);
    }
    NoticesHeard notices(*database);
    OtherProcessLock other(databasePath);
    other.lock();
    auto checking = std::async(std::launch::async, [&] { database->checkNewestScan(); });
    ASSERT_TRUE(notices.heardHeld()) << "the mend's wait was not told";
    EXPECT_EQ(checking.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the mend waits for it";
    other.unlock();
    checking.get();

    ASSERT_TRUE(notices.heard(DatabaseNotice::Kind::writeWaitOver));
    EXPECT_EQ(notices.kinds(), (std::vector{DatabaseNotice::Kind::held, DatabaseNotice::Kind::writeWaitOver}));
}

// Another program has made a database of its own at the path and holds the whole file as the
// application opens it: the opening is not refused and nothing goes to memory for good. The
// database says that another program is using the file, a scan made meanwhile waits for it, and
// once the program lets go the file is opened and the scan kept in it beside the program's table.
TEST_F(DatabaseTroubleTest, AFileAnotherProgramHoldsAtTheOpeningIsWaitedForAndKeepsTheScan) {
    anotherProgramMakesAndHoldsTheFile();
    std::shared_ptr<LocalDatabase> database;
    ASSERT_TRUE(openWhileHeld(database));
    auto scanning = std::async(std::launch::async, [&] { return scan(database, scanned); });
    EXPECT_EQ(scanning.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the scan waits for it";
    other->commit();
    const auto outcome = scanning.get();

    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    EXPECT_EQ(notices->kinds(), (std::vector{DatabaseNotice::Kind::held, DatabaseNotice::Kind::freed}));
    // Opened as at any opening: reads go on beside a commit.
    EXPECT_TRUE(database->queue().hasReadConnection());
    database.reset();
    expectKeptBesideTheOtherProgramsTable(outcome.snapshot);
}

// The history itself held at the opening, and found damaged once free (the table of applied
// migrations, read by every opening, overwritten while the other program held it): the file is
// kept aside as at any opening, and the scan made meanwhile is kept in the new file at the path,
// not in memory.
TEST_F(DatabaseTroubleTest, AHistoryHeldAtTheOpeningAndFoundDamagedOnceFreeIsKeptAsideAndTheScanKept) {
    std::int64_t root = 0;
    {
        auto before = LocalDatabase::open(databasePath);
        ASSERT_TRUE(scan(before, scanned).snapshot);
        root = rootPagesOf(*before, "schema_migrations").at(0);
    }
    anotherProgramHoldsTheHistory();
    {
        std::fstream file(databasePath, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((root - 1) * pageSize);
        const std::string zeros(pageSize, '\0');
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    std::shared_ptr<LocalDatabase> database;
    ASSERT_TRUE(openWhileHeld(database));

    auto scanning = std::async(std::launch::async, [&] { return scan(database, scanned); });
    other->commit();
    const auto outcome = scanning.get();

    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    EXPECT_EQ(notices->kinds(), (std::vector{DatabaseNotice::Kind::held, DatabaseNotice::Kind::damaged,
                                             DatabaseNotice::Kind::freed}));
    EXPECT_TRUE(anySetAside(databasePath.parent_path()));
    database.reset();
    auto reopened = LocalDatabase::open(databasePath);
    EXPECT_EQ(count(*reopened, "SELECT count(*) FROM scan_snapshot"), 1);
    ASSERT_TRUE(outcome.snapshot);
    EXPECT_TRUE(SQLiteSnapshotRepository(reopened).snapshot(*outcome.snapshot)) << "kept in the file at the path";
}

// A setting and exclusion rules chosen while the file is held at the opening are kept in memory
// until it opens, then written into it: none is lost with the connection in memory, and one
// stored before is replaced by the newer choice.
TEST_F(DatabaseTroubleTest, SettingsAndRulesWrittenWhileTheFileIsHeldAtTheOpeningAreKeptInIt) {
    const Date at = StorageDate::parse("2026-01-02T03:04:05.000Z").value();
    const UserPreference before{PreferenceKey::accentTheme, PreferenceValue::fromString("blue"), at};
    const UserPreference chosen{PreferenceKey::accentTheme, PreferenceValue::fromString("graphite"), at};
    const UserPreference added{PreferenceKey::animationsEnabled, PreferenceValue::fromBool(false), at};
    ExclusionRule rule;
    rule.pattern = ExclusionPattern::nameGlob("*.cache");
    rule.reason = "Added in Settings";
    rule.policyVersion = "user";
    rule.createdAt = at;
    {
        auto history = LocalDatabase::open(databasePath);
        SQLiteLocalStore(history).setPreference(before);
    }
    anotherProgramHoldsTheHistory();
    std::shared_ptr<LocalDatabase> database;
    ASSERT_TRUE(openWhileHeld(database));

    SQLiteLocalStore store(database);
    store.setPreference(chosen);
    store.setPreference(added);
    store.save(rule);
    EXPECT_EQ(database->changesKeptUntilTheFileOpens(), 3);
    other->commit();
    ASSERT_TRUE(notices->heard(DatabaseNotice::Kind::freed));

    EXPECT_EQ(notices->kinds(), (std::vector{DatabaseNotice::Kind::held, DatabaseNotice::Kind::freed}));
    EXPECT_EQ(database->changesKeptUntilTheFileOpens(), 0);
    database.reset();
    SQLiteLocalStore file(LocalDatabase::open(databasePath));
    EXPECT_EQ(file.preference(PreferenceKey::accentTheme), chosen);
    EXPECT_EQ(file.preference(PreferenceKey::animationsEnabled), added);
    const auto rules = file.exclusionRules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].id, rule.id);
    EXPECT_EQ(rules[0].pattern, rule.pattern);
}

// The file comes free between the scan's last word to the database before its commit (its job,
// kept in memory meanwhile) and the commit: the commit meets a file without the scan's scope and
// job, which go in then, and the scan is kept there.
TEST_F(DatabaseTroubleTest, AFileFreedJustBeforeTheCommitKeepsTheScan) {
    anotherProgramMakesAndHoldsTheFile();
    std::shared_ptr<LocalDatabase> database;
    ASSERT_TRUE(openWhileHeld(database));

    bool freed = false, opened = false;
    const auto outcome = scan(database, scanned, nullptr, [&] {
        if (std::exchange(freed, true)) return;
        other->commit();
        opened = notices->heard(DatabaseNotice::Kind::freed);
    });

    ASSERT_TRUE(opened) << "the file was not opened before the commit";
    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    database.reset();
    expectKeptBesideTheOtherProgramsTable(outcome.snapshot);
}

// The same file held as the database closes (the application quits): the wait ends at once and
// nothing of ours is written into the file, however long the program goes on holding it.
TEST_F(DatabaseTroubleTest, ADatabaseWaitingForAFileAnotherProgramHoldsClosesAtOnce) {
    anotherProgramMakesAndHoldsTheFile();
    std::shared_ptr<LocalDatabase> database;
    ASSERT_TRUE(openWhileHeld(database));

    // Ends while the other program still holds the file (it lets go two minutes on, at the latest).
    database.reset();

    other->commit();
    EXPECT_EQ(other->read(), "error: no such table: scan_snapshot") << "nothing of ours was written into it";
}

// The folder made a file, or deleted, while the commit writes: the rows went into files no one
// can open again. The commit says so, and written again they are kept where the database is now.
TEST_F(DatabaseTroubleTest, AFolderGoneWhileTheCommitWritesIsFoundAfterIt) {
    for (const bool madeAFile : {true, false}) {
        SCOPED_TRACE(madeAFile ? "the folder made a file" : "the folder deleted");
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        SQLiteSnapshotRepository repository(database);
        TreeBuilder tree;
        tree.add("a", FileKind::regular, 10);
        insertScopeAndJob(*database, tree.snapshot.scopeID, tree.snapshot.jobID);
        // As the commit inserts its snapshot's row.
        struct Gone {
            fs::path folder;
            bool madeAFile;
            static void now(sqlite3_context* context, int, sqlite3_value**) {
                const auto* gone = static_cast<Gone*>(sqlite3_user_data(context));
                fs::remove_all(gone->folder);
                if (gone->madeAFile) std::ofstream(gone->folder) << "in the way";
                sqlite3_result_null(context);
            }
        } gone{databasePath.parent_path(), madeAFile};
        database->queue().inDatabase([&](SQLiteConnection& db) {
            sqlite3_create_function(db.handle(), "folder_gone", 0, SQLITE_UTF8, &gone, &Gone::now, nullptr, nullptr);
            db.execute("CREATE TEMP TRIGGER folder_goes AFTER INSERT ON main.scan_snapshot BEGIN SELECT folder_gone(); END");
        });

        EXPECT_THROW(repository.commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes)), StoreReplaced);

        ASSERT_EQ(notices.received.size(), 1u);
        EXPECT_EQ(notices.received.front().kind,
                  madeAFile ? DatabaseNotice::Kind::unusable : DatabaseNotice::Kind::deleted);
        insertScopeAndJob(*database, tree.snapshot.scopeID, tree.snapshot.jobID);
        repository.commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes));
        EXPECT_TRUE(repository.snapshot(tree.snapshot.id));
        if (madeAFile) {
            fs::remove(databasePath.parent_path());
            continue;
        }
        database.reset();
        EXPECT_TRUE(SQLiteSnapshotRepository(LocalDatabase::open(databasePath)).snapshot(tree.snapshot.id));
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

// A small file system for the database, where root may mount one; skips otherwise.
class FullDiskTest : public DatabaseTroubleTest {
protected:
    std::optional<SmallVolume> small;
    fs::path volume;

    void SetUp() override {
        DatabaseTroubleTest::SetUp();
        small.emplace(workspace.path() / "volume", 16);
        if (!small->mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
        volume = small->path();
        databasePath = volume / "local.sqlite";
    }
    void TearDown() override { small.reset(); }

    void fill(std::size_t left) { small->fill(left); }
    std::int64_t freeBytes() const { return small->freeBytes(); }
};

// A mend the file system has no room for (the search index made anew from the nodes, on a disk
// all but full): rolled back, and its words say how much room it needs and how much is free, not
// that the file is damaged beyond repair. Every snapshot stays, nothing is set aside, and with
// room again the next save mends it and is kept.
TEST_F(FullDiskTest, AMendTheDiskHasNoRoomForSaysHowMuchItNeedsAndLosesNothing) {
    const auto larger = workspace.path() / "Larger";
    makeTree(larger, 20, 50);
    auto database = LocalDatabase::open(databasePath);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(scan(database, larger).snapshot);
    database.reset();
    SQLiteConnection(databasePath.string(), SQLiteConnection::Mode::existing).execute("DELETE FROM search_document_idx");
    database = LocalDatabase::open(databasePath);
    fill(64 * 1024);
    const auto before = freeBytes();

    try {
        database->write([](SQLiteConnection& db) { requireSearchIndexAccounts(db); });
        ADD_FAILURE() << "the mend was made";
    } catch (const NoRoomError& error) {
        EXPECT_THAT(error.what(), ::testing::MatchesRegex("the disk that holds the local database has [0-9]+ kB free, "
                                                          "and mending the database needs [0-9]+ MB"));
    }
    EXPECT_GE(freeBytes(), before - 2 * pageSize) << "the mend's pages in the log are given back";
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 3);
    EXPECT_FALSE(anySetAside(volume));

    small->emptyFiller();
    const auto outcome = scan(database, scanned);
    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 4);
    EXPECT_TRUE(searchIndexWhole(*database));
}

TEST_F(FullDiskTest, AFullDiskDuringTheCheckpointLeavesTheNextScanItsJobAndItsTrueReason) {
    auto database = LocalDatabase::open(databasePath);
    // The disk fills up while the first scan's log waits to be copied into the file.
    ASSERT_TRUE(scan(database, scanned, [&] { fill(256 * 1024); }).snapshot);

    const auto bigger = workspace.path() / "Bigger";
    makeTree(bigger, 40, 150);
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
    EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
}

// A commit too large for the room left fails and gives the room back at once, also on a fresh
// file whose schema is still in the log: what the log held is copied into the file before the
// commit, so giving its frames back needs no room; and also while a read of ours that began
// before the commit holds the log for longer than the truncation waits for readers. What was
// stored stays, and the next commit fits and ends up in the file itself.
TEST_F(FullDiskTest, ACommitThatDoesNotFitGivesTheRoomBackAndKeepsWhatWasStored) {
    TreeBuilder big;
    for (int d = 0; d < 100; ++d) {
        const auto folder = "folder " + std::to_string(d);
        big.add(folder, FileKind::directory, 0);
        for (int f = 0; f < 400; ++f) big.add(folder + "/a file of a large scan " + std::to_string(f), FileKind::regular, f);
    }
    const auto smallTree = [] {
        TreeBuilder tree;
        tree.add("kept.txt", FileKind::regular, 10);
        return tree;
    };
    struct Case {
        const char* name;
        bool storedBefore;
        bool reading;
    };
    for (const Case& c : {Case{"a fresh file", false, false}, Case{"a file that holds a snapshot", true, false},
                          Case{"a fresh file read from", false, true}}) {
        SCOPED_TRACE(c.name);
        const bool storedBefore = c.storedBefore;
        for (const auto& entry : fs::directory_iterator(volume)) fs::remove_all(entry.path());
        auto database = LocalDatabase::open(databasePath);
        SQLiteSnapshotRepository repository(database);
        std::optional<SnapshotID> kept;
        if (storedBefore) {
            auto tree = smallTree();
            insertScopeAndJob(*database, tree.snapshot.scopeID, tree.snapshot.jobID);
            repository.commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes));
            repository.checkpointAfterCommit();
            kept = tree.snapshot.id;
        }
        insertScopeAndJob(*database, big.snapshot.scopeID, big.snapshot.jobID);
        fill(1024 * 1024);

        // Twice: a failed attempt leaves the next one all the room it had.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            const auto before = freeBytes();
            std::future<void> read;
            if (c.reading && attempt == 1) {
                std::promise<void> reading;
                auto started = reading.get_future();
                read = std::async(std::launch::async, [&] {
                    database->read([&](SQLiteConnection& db) {
                        db.fetchInteger("SELECT count(*) FROM scan_job");
                        reading.set_value();
                        // Until the commit has filled the disk, then longer than the truncation
                        // waits for readers.
                        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                        while (freeBytes() > pageSize && std::chrono::steady_clock::now() < giveUp)
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        std::this_thread::sleep_for(std::chrono::seconds(3));
                    });
                });
                started.wait();
            }
            try {
                repository.commit(big.snapshot, AsyncArray<FileNode>(big.nodes));
                ADD_FAILURE() << "the commit fitted";
            } catch (const SQLiteError& error) {
                EXPECT_EQ(error.primaryCode(), SQLITE_FULL) << error.what();
            }
            EXPECT_GE(freeBytes(), before - 2 * pageSize)
                << "free before " << before << ", after " << freeBytes() << ", log " << fileSize(databasePath.string() + "-wal");
            EXPECT_TRUE(database->truncateLog());
            if (read.valid()) read.get();
        }

        if (kept) {
            EXPECT_TRUE(repository.snapshot(*kept));
        }
        auto later = smallTree();
        insertScopeAndJob(*database, later.snapshot.scopeID, later.snapshot.jobID);
        ASSERT_NO_THROW(repository.commit(later.snapshot, AsyncArray<FileNode>(later.nodes)));
        repository.checkpointAfterCommit();
        // The file alone, without its log, holds it.
        const auto copy = workspace.path() / "copy.sqlite";
        fs::remove(copy);
        fs::copy_file(databasePath, copy);
        auto alone = LocalDatabase::openReadOnly(copy);
        SQLiteSnapshotRepository fromFile(alone);
        EXPECT_TRUE(fromFile.snapshot(later.snapshot.id));
        if (kept) {
            EXPECT_TRUE(fromFile.snapshot(*kept));
        }
        EXPECT_EQ(fromFile.snapshot(big.snapshot.id), std::nullopt);
        EXPECT_EQ(integrityCheck(*alone), std::vector<std::string>{"ok"});
    }
}

} // namespace
