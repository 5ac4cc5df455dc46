// Clearing the stored scans of a database file keeps its word: afterwards the file holds no name
// of the cleared scans in any of its bytes (nor in its search index), gives its space back, and
// works on as before with its scopes, rules and preferences; a process killed at any step of the
// clearing leaves no cleared name once the file is opened again.
#include "Storage/PassedOnFile.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/TemporaryFiles.hpp"
#include "StorageTests/KilledChild.hpp"
#include "StorageTests/SQLiteLocalStoreTestSupport.hpp"
#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"
#include "Support/LockAfterNextCommit.hpp"
#include "Support/LockWait.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/OtherProcessLock.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

// Two scans whose every folder and file name says "Marmalade Quokka".
void storeNamedScans(const std::shared_ptr<LocalDatabase>& database, int folders, int files) {
    SQLiteSnapshotRepository repository(database);
    for (int scan = 0; scan < 2; ++scan) {
        TreeBuilder tree;
        for (int d = 0; d < folders; ++d) {
            const auto folder = "Marmalade Quokka folder " + std::to_string(d);
            tree.add(folder, FileKind::directory, 0);
            for (int f = 0; f < files; ++f)
                tree.add(folder + "/Marmalade Quokka notes " + std::to_string(f) + ".txt", FileKind::regular, f);
        }
        insertScopeAndJob(*database, tree.snapshot.scopeID, tree.snapshot.jobID);
        repository.commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes));
        repository.checkpointAfterCommit();
    }
}

// The next start of the file at `path` does what the clearing still owed: afterwards the file
// is whole, and neither it nor its log holds a cleared name.
void expectTheNextStartFinishesTheClearing(const fs::path& path) {
    auto reopened = LocalDatabase::open(path);
    reopened->settleOwedWork();
    EXPECT_EQ(integrityCheck(*reopened), std::vector<std::string>{"ok"});
    for (const auto& file : {path.string(), path.string() + "-wal"})
        EXPECT_FALSE(fileHolds(file, "quokka")) << file;
}

TEST(ClearingTest, TheFileKeepsNoNameOfTheClearedScansAndGivesItsSpaceBack) {
    RepositoryFixture fixture(true);
    const auto path = *fixture.database->url();
    SQLiteLocalStore store(fixture.database);
    storeNamedScans(fixture.database, 40, 250);
    auto scope = makeScope("Kept scope");
    store.save(scope);
    UserPreference preference{PreferenceKey::accentTheme, PreferenceValue::fromString("ember"), millisecondsDate(1'000)};
    store.setPreference(preference);
    const auto indexTable = [&] {
        return fixture.database->read([](SQLiteConnection& db) {
            return db.fetchText("SELECT sql FROM sqlite_master WHERE name = 'search_document'");
        });
    };
    const auto indexBefore = indexTable();
    ASSERT_TRUE(fixture.database->truncateLog());
    const auto before = fileSize(path);
    ASSERT_TRUE(fileHolds(path, "quokka"));

    store.clearScanData();

    for (const char* table : {"search_document", "file_node", "scan_snapshot", "scan_job"})
        EXPECT_EQ(fixture.count(table), 0) << table;
    // As small as a new database (a page for each table and index) with a row or two more.
    RepositoryFixture empty(true);
    ASSERT_TRUE(empty.database->truncateLog());
    const auto after = fileSize(path);
    EXPECT_LE(after, fileSize(*empty.database->url()) + 2 * 16384) << "before " << before << ", after " << after;
    EXPECT_EQ(fileSize(path.string() + "-wal"), 0u);
    for (const auto& file : {path.string(), path.string() + "-wal", path.string() + "-shm"})
        EXPECT_FALSE(fileHolds(file, "quokka")) << file;

    // The rest is kept, the index is the schema's own, and the file works on.
    EXPECT_EQ(indexTable(), indexBefore);
    EXPECT_EQ(store.scope(scope.id), scope);
    EXPECT_EQ(store.preference(PreferenceKey::accentTheme), preference);
    EXPECT_EQ(integrityCheck(*fixture.database), std::vector<std::string>{"ok"});
    TreeBuilder next;
    next.add("Later", FileKind::directory, 0);
    fixture.commit(next);
    EXPECT_EQ(fixture.count("search_document"), 2);
    EXPECT_NO_THROW(fixture.database->write([](SQLiteConnection& db) {
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    }));
}

// A file system over the process's own that counts every write, sync and truncation SQLite asks
// of a file as one step and, once armed, kills the process (SIGKILL) before the step chosen: a
// crash between any two of them. For a forked child only: it becomes the default file system.
class StepKiller {
public:
    static void install() {
        static sqlite3_vfs vfs = [] {
            sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
            sqlite3_vfs ours = *real;
            ours.pNext = nullptr;
            ours.zName = "step-killer";
            ours.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
            ours.pAppData = real;
            ours.xOpen = open;
            return ours;
        }();
        sqlite3_vfs_register(&vfs, 1);
    }
    // From now on steps count; the process dies before step `at` (never for 0).
    static void arm(long at) {
        state().steps = 0;
        state().killAt = at;
        state().armed = true;
    }
    static long steps() { return state().steps; }

private:
    struct State {
        bool armed = false;
        long steps = 0;
        long killAt = 0;
    };
    static State& state() {
        static State instance;
        return instance;
    }
    static void step() {
        if (!state().armed) return;
        if (++state().steps == state().killAt) ::raise(SIGKILL);
    }

    // Our part of each open file; the real file system's part follows it.
    struct File {
        sqlite3_file base;
    };
    static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(file) + 1); }
    static const sqlite3_io_methods* on(sqlite3_file* file) { return real(file)->pMethods; }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* underlying = static_cast<sqlite3_vfs*>(vfs->pAppData);
        const int rc = underlying->xOpen(underlying, name, real(file), flags, outFlags);
        file->pMethods = real(file)->pMethods ? &methods : nullptr;
        return rc;
    }

    static constexpr sqlite3_io_methods methods = {
        3,
        [](sqlite3_file* f) { return on(f)->xClose(real(f)); },
        [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
            return on(f)->xRead(real(f), data, amount, offset);
        },
        [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
            step();
            return on(f)->xWrite(real(f), data, amount, offset);
        },
        [](sqlite3_file* f, sqlite3_int64 size) {
            step();
            return on(f)->xTruncate(real(f), size);
        },
        [](sqlite3_file* f, int flags) {
            step();
            return on(f)->xSync(real(f), flags);
        },
        [](sqlite3_file* f, sqlite3_int64* size) { return on(f)->xFileSize(real(f), size); },
        [](sqlite3_file* f, int lock) { return on(f)->xLock(real(f), lock); },
        [](sqlite3_file* f, int lock) { return on(f)->xUnlock(real(f), lock); },
        [](sqlite3_file* f, int* out) { return on(f)->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return on(f)->xFileControl(real(f), op, arg); },
        [](sqlite3_file* f) { return on(f)->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return on(f)->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return on(f)->xShmMap(real(f), page, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) { return on(f)->xShmLock(real(f), offset, n, flags); },
        [](sqlite3_file* f) { on(f)->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int deleting) { return on(f)->xShmUnmap(real(f), deleting); },
        [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
            return on(f)->xFetch(real(f), offset, amount, out);
        },
        [](sqlite3_file* f, sqlite3_int64 offset, void* page) { return on(f)->xUnfetch(real(f), offset, page); },
    };
};

// Clears the file at `path` in a child process that dies before step `killAt` of the clearing
// (0: never; it then writes how many steps the clearing took to `stepsFile`). True when the
// clearing ended before it.
bool clearInChild(const fs::path& path, long killAt, const fs::path& stepsFile) {
    return killAfterSignal(std::chrono::milliseconds(0), [&](const Signal& signal) {
        StepKiller::install();
        auto database = LocalDatabase::open(path);
        SQLiteLocalStore store(database);
        StepKiller::arm(killAt);
        store.clearScanData();
        std::ofstream(stepsFile) << StepKiller::steps();
        signal.send();
    });
}

TEST(ClearingTest, AKillAtAnyStepLeavesNoClearedNameOnceTheFileIsOpenedAgain) {
    TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    const auto pristine = folder.path() / "pristine.sqlite";
    const auto stepsFile = folder.path() / "steps";
    {
        auto database = LocalDatabase::open(path);
        storeNamedScans(database, 10, 40);
    }
    ASSERT_FALSE(fs::exists(path.string() + "-wal")) << "closing copied the log into the file";
    fs::copy_file(path, pristine);
    ASSERT_TRUE(clearInChild(path, 0, stepsFile));
    long steps = 0;
    std::ifstream(stepsFile) >> steps;
    ASSERT_GT(steps, 0);

    bool sawWhole = false;
    bool sawCleared = false;
    // An even spread of kills from the first step to the last, a few in each part of the
    // clearing (the deletion, the rebuild, the copy of the log into the file, its truncation).
    std::vector<long> kills;
    for (long at = 1; at <= steps; at += std::max(1L, steps / 24)) kills.push_back(at);
    if (kills.back() != steps) kills.push_back(steps);
    for (const long at : kills) {
        SCOPED_TRACE("killed before step " + std::to_string(at) + " of " + std::to_string(steps));
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
        fs::copy_file(pristine, path);
        EXPECT_FALSE(clearInChild(path, at, stepsFile));

        // The next start.
        auto database = LocalDatabase::open(path);
        database->settleOwedWork();
        EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
        const auto snapshots = database->read(
            [](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM scan_snapshot").value_or(-1); });
        if (snapshots == 2) {
            sawWhole = true; // killed before the clearing took effect: every scan is still there
            continue;
        }
        ASSERT_EQ(snapshots, 0);
        sawCleared = true;
        for (const auto& file : {path.string(), path.string() + "-wal"})
            EXPECT_FALSE(fileHolds(file, "quokka")) << file;
    }
    EXPECT_TRUE(sawWhole);
    EXPECT_TRUE(sawCleared);
}

// The file cannot be rebuilt right after the deletion (another process holds it): the clearing
// says so, the scans are gone all the same, and the next start rebuilds the file.
TEST(ClearingTest, ARebuildThatFailsAfterTheDeletionIsFinishedAtTheNextStart) {
    TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    auto database = LocalDatabase::open(path);
    storeNamedScans(database, 10, 40);
    ASSERT_TRUE(database->truncateLog());
    ASSERT_TRUE(fileHolds(path, "quokka"));
    {
        LockAfterNextCommit lock(database);
        EXPECT_ANY_THROW(SQLiteLocalStore(database).clearScanData());
    }
    const auto count = [&](const char* table) {
        return database->read([&](SQLiteConnection& db) {
            return db.fetchInteger(std::string("SELECT count(*) FROM ") + table).value_or(-1);
        });
    };
    EXPECT_EQ(count("scan_snapshot"), 0);
    EXPECT_EQ(count("search_document"), 0);

    database.reset();
    expectTheNextStartFinishesTheClearing(path);
}

// A rebuild the disk has no room for (its copy and the log take twice what the file holds) is
// not begun: the clearing says so in words that are true, and the next start with the room
// finishes it.
TEST(ClearingTest, ARebuildTheDiskHasNoRoomForIsRefusedInTrueWordsAndFinishedAtTheNextStart) {
    TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    auto database = LocalDatabase::open(path);
    storeNamedScans(database, 10, 40);
    ASSERT_TRUE(database->truncateLog());
    {
        TemporaryFiles::FreeBytesForTesting full(1'000'000);
        try {
            SQLiteLocalStore(database).clearScanData();
            ADD_FAILURE() << "the rebuild was made";
        } catch (const SpaceNotReclaimed& error) {
            EXPECT_THAT(error.what(), ::testing::MatchesRegex("the disk that holds the local database has 1 MB free, "
                                                              "and rebuilding the database needs [0-9]+ MB"));
        }
    }
    EXPECT_EQ(database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM scan_snapshot"); }),
              0);
    EXPECT_TRUE(fileHolds(path, "quokka")) << "the file was not rebuilt";
    database.reset();
    expectTheNextStartFinishesTheClearing(path);
}

// The file's user version while a rebuild is owed.
constexpr std::int64_t rebuildOwed = 1;

std::optional<std::int64_t> owedRecord(const LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) { return db.fetchInteger("PRAGMA user_version"); });
}

// The threads on which the database's writer ran a VACUUM, from now on; `onRebuild` runs on that
// thread as each begins.
class Rebuilds {
public:
    explicit Rebuilds(LocalDatabase& database, std::function<void()> onRebuild = {})
        : onRebuild_(std::move(onRebuild)) {
        database.queue().inDatabase(
            [&](SQLiteConnection& db) { sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &Rebuilds::ran, this); });
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    static int ran(unsigned, void* context, void*, void* text) {
        if (std::string_view(static_cast<const char*>(text)).starts_with("VACUUM")) {
            auto* self = static_cast<Rebuilds*>(context);
            {
                std::lock_guard lock(self->mutex_);
                self->threads_.push_back(std::this_thread::get_id());
            }
            if (self->onRebuild_) self->onRebuild_();
        }
        return 0;
    }
    std::function<void()> onRebuild_;
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// Another process reads from before the clearing to after its rebuild, so the log cannot be
// emptied yet: the file is rebuilt all the same, and the next start owes only the log's
// truncation, no second rebuild.
TEST(ClearingTest, ALogAnotherReaderKeepsIsAllThatIsOwed) {
    TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    auto database = LocalDatabase::open(path);
    storeNamedScans(database, 10, 40);
    OtherConnection reader(path.string(), SQLiteConnection::Mode::readOnly);
    reader.execute("BEGIN");
    ASSERT_EQ(reader.fetchInteger("SELECT count(*) FROM scan_snapshot"), 2);

    SQLiteLocalStore(database).clearScanData();
    EXPECT_FALSE(database->truncateLog()) << "the reader keeps the log";
    EXPECT_NE(owedRecord(*database), rebuildOwed);
    reader.execute("COMMIT");
    database.reset();

    auto reopened = LocalDatabase::open(path);
    Rebuilds rebuilds(*reopened);
    reopened->settleOwedWork();
    EXPECT_TRUE(rebuilds.threads().empty()) << "the file was rebuilt again";
    for (const auto& file : {path.string(), path.string() + "-wal"})
        EXPECT_FALSE(fileHolds(file, "quokka")) << file;
    EXPECT_EQ(integrityCheck(*reopened), std::vector<std::string>{"ok"});
    // Nothing is owed any more.
    reopened->settleOwedWork();
    reopened.reset();
    auto again = LocalDatabase::open(path);
    Rebuilds none(*again);
    again->settleOwedWork();
    EXPECT_TRUE(none.threads().empty());
}

// The application quits while the start makes the rebuild a clearing owes (seconds for a large
// file, and the writer is held meanwhile): the rebuild ends at once, rolled back, and stays owed;
// the file is whole, and the next start finishes the clearing.
TEST(ClearingTest, ARunningRebuildEndsWhenLockWaitsStopAndStaysOwed) {
    TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    {
        auto database = LocalDatabase::open(path);
        storeNamedScans(database, 10, 40);
        LockAfterNextCommit lock(database);
        EXPECT_THROW(SQLiteLocalStore(database).clearScanData(), SpaceNotReclaimed);
    }
    auto started = LocalDatabase::open(path);
    ASSERT_EQ(owedRecord(*started), rebuildOwed);
    Rebuilds rebuilds(*started, [&] { started->queue().stopLockWaits(); });

    started->settleOwedWork();

    ASSERT_EQ(rebuilds.threads().size(), 1u);
    EXPECT_EQ(owedRecord(*started), rebuildOwed) << "the rebuild ran to its end";
    EXPECT_EQ(integrityCheck(*started), std::vector<std::string>{"ok"});
    started.reset();
    expectTheNextStartFinishesTheClearing(path);
}

// While it lives, SQLite's default file layer (the one before it beneath): `onFirst` runs at the
// first write to a log file after arm(), on the writing thread. A rebuild writes the file's log
// only once it copies its temporary database back.
class LogWrites {
public:
    explicit LogWrites(std::function<void()> onFirst) {
        State& state = shared();
        state.base = sqlite3_vfs_find(nullptr);
        state.onFirst = std::move(onFirst);
        state.armed.store(false);
        state.writes.store(0);
        state.vfs = *state.base;
        state.vfs.pNext = nullptr;
        state.vfs.zName = "log-writes";
        state.vfs.szOsFile = static_cast<int>(sizeof(File)) + state.base->szOsFile;
        state.vfs.xOpen = &open;
        state.methods = *methodsOfBase();
        if (sqlite3_vfs_register(&state.vfs, 1) != SQLITE_OK) throw std::runtime_error("no log watch");
    }
    ~LogWrites() {
        sqlite3_vfs_unregister(&shared().vfs);
        sqlite3_vfs_register(shared().base, 1);
    }
    LogWrites(const LogWrites&) = delete;
    LogWrites& operator=(const LogWrites&) = delete;

    void arm() { shared().armed.store(true); }
    // Writes to a log file since arm().
    long long writes() const { return shared().writes.load(); }

private:
    struct File {
        sqlite3_file file;
        sqlite3_file* real;
    };
    struct State {
        sqlite3_vfs* base = nullptr;
        sqlite3_vfs vfs{};
        sqlite3_io_methods methods{};
        const sqlite3_io_methods* realMethods = nullptr;
        std::function<void()> onFirst;
        std::atomic<bool> armed{false};
        std::atomic<long long> writes{0};
    };
    static State& shared() {
        static State state;
        return state;
    }
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static const sqlite3_io_methods* methodsOfBase() {
        static sqlite3_io_methods m = [] {
            sqlite3_io_methods passed = passedOnMethods<&real>();
            passed.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
                State& state = shared();
                if (state.armed.load() && state.writes.fetch_add(1) == 0 && state.onFirst) state.onFirst();
                return real(f)->pMethods->xWrite(real(f), in, n, at);
            };
            return passed;
        }();
        return &m;
    }
    // Log files are watched; every other file is the layer beneath's own, in the same room.
    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        State& state = shared();
        if (!(flags & SQLITE_OPEN_WAL)) return state.base->xOpen(state.base, name, file, flags, outFlags);
        auto& ours = *reinterpret_cast<File*>(file);
        ours.real = reinterpret_cast<sqlite3_file*>(&ours + 1);
        const int rc = state.base->xOpen(state.base, name, ours.real, flags, outFlags);
        ours.file.pMethods = ours.real->pMethods ? &state.methods : nullptr;
        return rc;
    }
};

// The quit comes once the rebuild copies its temporary database back into the file, one step of
// SQLite's that no interruption of a statement reaches, as long as the file is large: the copy
// ends at its next page all the same, the rebuild rolls back and stays owed, and every scan is
// kept for the next start, which makes the rebuild.
TEST(ClearingTest, ARebuildCopyingItsTemporaryDataBackEndsWhenLockWaitsStop) {
    TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    {
        auto database = LocalDatabase::open(path);
        storeNamedScans(database, 40, 100);
        database->queue().inDatabase([](SQLiteConnection& db) { db.execute("PRAGMA user_version = 1"); });
    }
    std::shared_ptr<LocalDatabase> started;
    LogWrites log([&] { started->queue().stopLockWaits(); });
    started = LocalDatabase::open(path);
    ASSERT_EQ(owedRecord(*started), rebuildOwed);
    const auto snapshots = [](LocalDatabase& database) {
        return database.read(
            [](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM scan_snapshot"); });
    };
    ASSERT_EQ(snapshots(*started), 2);
    // A cache of a few pages: the copy writes its pages to the log as it goes, and reads the
    // temporary database's from its file.
    started->queue().inDatabase([](SQLiteConnection& db) { db.execute("PRAGMA cache_size = 4"); });
    {
        Rebuilds rebuilds(*started, [&] { log.arm(); });
        started->settleOwedWork();
        ASSERT_EQ(rebuilds.threads().size(), 1u);
    }
    ASSERT_GT(log.writes(), 0) << "the rebuild never copied its data back";
    EXPECT_EQ(owedRecord(*started), rebuildOwed) << "the rebuild's copy ran to its end";
    EXPECT_EQ(integrityCheck(*started), std::vector<std::string>{"ok"});
    started.reset();

    auto next = LocalDatabase::open(path);
    EXPECT_EQ(snapshots(*next), 2);
    next->settleOwedWork();
    EXPECT_EQ(owedRecord(*next), 0) << "the next start did not make the rebuild";
    EXPECT_EQ(snapshots(*next), 2);
    EXPECT_EQ(integrityCheck(*next), std::vector<std::string>{"ok"});
}

} // namespace

// Another process takes the file's write lock between the clearing's deletion and its rebuild, and
// the application quits meanwhile: the rebuild stops waiting for the lock at once, and is owed to
// the next start.
TEST(ClearingTest, ARebuildWaitingForAnotherProcessesLockGivesUpWhenLockWaitsStop) {
    TemporaryFolder folder;
    const auto path = folder.path() / "local.sqlite";
    auto database = LocalDatabase::open(path);
    storeNamedScans(database, 4, 10);
    OtherProcessLock other(path);
    // Right after the deletion's commit, before the rebuild.
    struct Hook {
        OtherProcessLock& other;
        std::atomic<bool> taken{false}; // read by the test's thread
        static int committed(void* self, sqlite3*, const char*, int) {
            auto& hook = *static_cast<Hook*>(self);
            if (!hook.taken.load()) hook.other.lock();
            hook.taken.store(true);
            return SQLITE_OK;
        }
    } hook{other};
    int checkpointPages = 0;
    database->queue().inDatabase([&](SQLiteConnection& db) {
        checkpointPages = static_cast<int>(db.fetchInteger("PRAGMA wal_autocheckpoint").value_or(0));
        sqlite3_wal_hook(db.handle(), &Hook::committed, &hook);
    });

    std::promise<pid_t> clearer;
    auto clearing = std::async(std::launch::async, [&] {
        clearer.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        SQLiteLocalStore(database).clearScanData();
    });
    const pid_t tid = clearer.get_future().get();
    EXPECT_TRUE(waitUntil([&] { return hook.taken && sleepsInNanosleep(tid); }, std::chrono::seconds(20)))
        << "the rebuild never waited for the lock";
    database->queue().stopLockWaits();
    const bool gaveUp = clearing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!gaveUp) other.unlock();
    EXPECT_TRUE(gaveUp) << "the rebuild still waited for the other process's lock";
    EXPECT_THROW(clearing.get(), SpaceNotReclaimed);
    if (gaveUp) other.unlock();
    database->queue().inDatabase([&](SQLiteConnection& db) { sqlite3_wal_autocheckpoint(db.handle(), checkpointPages); });
    database.reset();

    expectTheNextStartFinishesTheClearing(path);
}

// A move begun and never completed, its process ended, is looked for at the next start with what
// the scan recorded in and above its item: that scan stays whole, with its job, search rows, plans
// and log, and every other scan goes, name and all. A move the caller still runs settles its own
// item: it keeps nothing.
TEST(ClearingTest, TheScanABegunMoveNeedsStaysWholeAndEveryOtherGoes) {
    for (const bool underWay : {false, true}) {
        SCOPED_TRACE(underWay ? "a move still running here" : "a move of an ended process");
        RepositoryFixture fixture(true);
        SQLiteLocalStore store(fixture.database);
        TreeBuilder moved, other;
        moved.add("Kiwi folder", FileKind::directory, 0);
        moved.add("Kiwi folder/kiwi notes.txt", FileKind::regular, 3);
        moved.add("kiwi.txt", FileKind::regular, 2);
        other.add("Marmalade Quokka", FileKind::directory, 0);
        other.add("Marmalade Quokka/quokka notes.txt", FileKind::regular, 5);
        fixture.commit(moved);
        fixture.commit(other);
        const auto plannedOn = [&](const TreeBuilder& tree, const std::string& path) {
            CleanupPlan plan{PlanID(), tree.snapshot.id, {tree.at(path).id}, 3, {}, millisecondsDate(1'000),
                             millisecondsDate(2'000)};
            store.save(plan);
            return plan;
        };
        const auto action = [](const CleanupPlan& plan, const NodeID& node) {
            return CleanupAction{ActionID(),   plan.id,      node, CleanupOperation::trash, CleanupResult::succeeded(),
                                 std::nullopt, std::nullopt, millisecondsDate(3'000)};
        };
        const CleanupPlan plan = plannedOn(moved, "Kiwi folder");
        const CleanupPlan otherPlan = plannedOn(other, "Marmalade Quokka");
        store.save(action(plan, moved.at("kiwi.txt").id));
        store.save(action(otherPlan, other.at("Marmalade Quokka").id));
        const CleanupAction begun = action(plan, moved.at("Kiwi folder").id);
        store.begin(begun);
        const auto snapshot = fixture.repository->snapshot(moved.snapshot.id);
        const auto logged = store.actions(plan.id);
        const auto indexed = fixture.repository->searchDocumentCount(moved.snapshot.id);
        ASSERT_GT(indexed, 0);

        const auto kept = store.clearScanData(underWay ? std::vector<PlanID>{plan.id} : std::vector<PlanID>{});

        EXPECT_EQ(integrityCheck(*fixture.database), std::vector<std::string>{"ok"});
        EXPECT_EQ(fixture.database->read([](SQLiteConnection& db) {
            return db.fetchInteger("SELECT count(*) FROM pragma_foreign_key_check").value_or(-1);
        }), 0);
        EXPECT_EQ(fixture.repository->snapshot(other.snapshot.id), std::nullopt);
        EXPECT_EQ(store.plan(otherPlan.id), std::nullopt);
        EXPECT_EQ(store.job(other.snapshot.jobID), std::nullopt);
        EXPECT_FALSE(fileHolds(*fixture.database->url(), "quokka"));
        if (underWay) {
            EXPECT_EQ(kept, 0u);
            for (const char* table :
                 {"search_document", "cleanup_action", "cleanup_plan", "file_node", "scan_snapshot", "scan_job"})
                EXPECT_EQ(fixture.count(table), 0) << table;
            continue;
        }
        EXPECT_EQ(kept, 1u);
        EXPECT_EQ(fixture.repository->snapshot(moved.snapshot.id), snapshot);
        for (const auto& node : moved.nodes) EXPECT_EQ(fixture.repository->node(node.id), node) << node.relativePath;
        EXPECT_EQ(fixture.repository->searchDocumentCount(moved.snapshot.id), indexed);
        EXPECT_TRUE(store.job(moved.snapshot.jobID).has_value());
        EXPECT_EQ(store.plan(plan.id), plan);
        EXPECT_EQ(store.actions(plan.id), logged);
        ASSERT_EQ(store.pendingActions().size(), 1u);
        EXPECT_EQ(store.pendingActions()[0].id, begun.id);
        // Once settled, the next clearing takes it too.
        auto completed = begun;
        completed.recordedAt = millisecondsDate(4'000);
        store.complete(completed);
        EXPECT_EQ(store.clearScanData(), 0u);
        EXPECT_EQ(fixture.count("file_node"), 0);
    }
}
