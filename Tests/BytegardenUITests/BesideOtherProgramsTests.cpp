// Other programs beside the running application's database: a look with the sqlite3 shell, the scan
// tool storing a scan into the same file. The application holds SQLite's locks on its file all the
// while, so SQLite keeps the programs apart: a reader leaves the log in place, a writer waits its
// turn, and where the file is held by the application alone (a data home that maps no shared
// memory) another program is refused. Every scan reported stored is kept, and nothing is set aside.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUITests/LaunchSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/SharingFixture.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SearchIndexMerges.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/OtherProcessLock.hpp"
#include "Support/ProcessLocks.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <QCoreApplication>
#include <QEvent>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

// What the scan tool, another program, did with one scan into the database file.
struct ScanToolRun {
    bool stored = false;
    std::string said; // its standard error
};

class BesideOtherPrograms : public SharingFixture {
protected:
    bool lockHeld() const { return holdsLock(::getpid(), databaseFile()); }
    // The log and, where one is shared, its index: both still at their names.
    bool logInPlace() const {
        return fs::exists(databaseFile().string() + "-wal") && (alone() || fs::exists(databaseFile().string() + "-shm"));
    }
    std::vector<std::string> setAside() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(databaseFile().parent_path()))
            if (const auto name = entry.path().filename().string(); name.rfind("local-", 0) == 0) names.push_back(name);
        return names;
    }

    ScanToolRun storeWithScanTool(const fs::path& scanned) const {
        const auto said = folder().path() / "scan-tool.err";
        const auto output = folder().path() / "scan-tool.out";
        const int errors = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int printed = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        const pid_t tool = spawn({BG_SCAN_TOOL, scanned.string(), databaseFile().string()}, environment, errors, printed);
        ::close(errors);
        ::close(printed);
        int status = -1;
        if (tool > 0) ::waitpid(tool, &status, 0);
        std::ifstream text(said);
        return ScanToolRun{WIFEXITED(status) && WEXITSTATUS(status) == 0,
                           std::string(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>())};
    }
};

// The file as the next start finds it: its check and its snapshots.
struct Stored {
    std::vector<std::string> integrity;
    std::int64_t snapshots = 0;
};

Stored storedIn(const fs::path& file) {
    const auto database = LocalDatabase::open(file);
    return Stored{integrityCheck(*database), database->read([](SQLiteConnection& db) {
                      return db.fetchInteger("SELECT count(*) FROM scan_snapshot").value_or(0);
                  })};
}

} // namespace

// After start, each scan, a clearing and the rebuild a clearing owes, the application still holds
// its lock on the file, and a look at the file from another program leaves the log and its index
// where they are (refused at once where the application holds the file alone).
TEST_P(BesideOtherPrograms, TheApplicationKeepsItsLockAndALookFromOutsideLeavesTheLog) {
    writeFile("a.bin", 100);
    OtherProcessLock other(databaseFile());
    const auto look = [&](std::int64_t expected) {
        const auto said = other.read();
        if (alone()) EXPECT_EQ(said, "error: database is locked");
        else EXPECT_EQ(said, std::to_string(expected));
        EXPECT_TRUE(logInPlace()) << "the log and its index were removed under the application";
    };

    model().showHistory();
    ASSERT_TRUE(services().database()->ensureFileInPlace()); // the look the history takes as it opens
    EXPECT_TRUE(lockHeld()) << "after start";
    for (std::int64_t scans = 1; scans <= 2; ++scans) {
        SCOPED_TRACE(scans);
        ASSERT_TRUE(scanWithModel());
        EXPECT_TRUE(lockHeld()) << "after a scan";
        look(scans);
    }

    model().clearLocalData();
    ASSERT_TRUE(waitFor([&] { return !model().isClearingLocalData(); }));
    EXPECT_TRUE(lockHeld()) << "after a clearing";
    look(0);

    // A clearing cut short owes its rebuild, which the next start makes.
    services().database()->write([](SQLiteConnection& db) { recordReclaimOwed(db); });
    auto restarted = makeModel();
    ASSERT_TRUE(waitFor([&] {
        return services().database()->read([](SQLiteConnection& db) { return db.fetchInteger("PRAGMA user_version"); }) ==
               0;
    }));
    EXPECT_TRUE(lockHeld()) << "after a rebuild";
    look(0);
    restarted->shutdown();
}

// Rounds of the scan tool storing a scan of a small folder into the same file and the application
// scanning a folder: the file ends whole with every snapshot either program reported stored, and
// nothing set aside. Where the application holds the file alone, the scan tool is refused.
TEST_P(BesideOtherPrograms, ScansOfTheApplicationAndOfTheScanToolAreAllKept) {
    writeFile("a.bin", 100);
    const auto small = folder().makeFolder("small");
    std::ofstream(small / "one.txt") << "one";
    ASSERT_TRUE(scanWithModel());
    std::int64_t reported = 1;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const auto tool = storeWithScanTool(small);
        if (alone()) {
            EXPECT_FALSE(tool.stored);
            EXPECT_NE(tool.said.find("database is locked"), std::string::npos) << tool.said;
        } else {
            EXPECT_TRUE(tool.stored) << tool.said;
        }
        reported += tool.stored ? 1 : 0;
        EXPECT_TRUE(logInPlace()) << "the scan tool removed the log under the application";
        ASSERT_TRUE(scanWithModel());
        ++reported;
        EXPECT_TRUE(lockHeld()) << "after the application's scan";
    }
    EXPECT_EQ(reported, alone() ? 4 : 7);

    quit();
    const auto stored = storedIn(databaseFile());
    EXPECT_EQ(stored.integrity, std::vector<std::string>{"ok"});
    EXPECT_EQ(stored.snapshots, reported);
    EXPECT_EQ(setAside(), std::vector<std::string>{});
}

// The search index damaged while the application runs, from outside (another program, the disk):
// its configuration made unreadable before the scan tool's store, its structure before the
// application's next scan. Each meets it, makes the index anew in place from the stored nodes and
// is kept.
// No history is set aside, the file ends whole, and every snapshot's names are found. Only where
// the file is shared: where the application holds it alone, nothing else reaches it.
using BesideOtherProgramsSharingTheFile = BesideOtherPrograms;

TEST_P(BesideOtherProgramsSharingTheFile, ADamagedSearchIndexIsRebuiltInPlaceAndEveryScanKept) {
    writeFile("first.bin", 100);
    const auto small = folder().makeFolder("small");
    std::ofstream(small / "tooled.txt") << "one";
    ASSERT_TRUE(scanWithModel());
    const auto damageIndex = [&](const char* sql) {
        OtherConnection other(databaseFile().string());
        other.execute(sql);
    };

    // Its configuration unreadable: every store failed with FTS5's own text, which named no damage.
    damageIndex("UPDATE search_document_config SET v = 5 WHERE k = 'version'");
    const auto tool = storeWithScanTool(small);
    EXPECT_TRUE(tool.stored) << tool.said;
    damageIndex("UPDATE search_document_data SET block = x'A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5' WHERE id = 10");
    writeFile("second.bin", 100);
    ASSERT_TRUE(scanWithModel());
    quit();

    EXPECT_EQ(setAside(), std::vector<std::string>{});
    const auto stored = storedIn(databaseFile());
    EXPECT_EQ(stored.integrity, std::vector<std::string>{"ok"});
    EXPECT_EQ(stored.snapshots, 3);
    OtherConnection db(databaseFile().string());
    EXPECT_NO_THROW(db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')"));
    // The snapshots whose names the index finds, word by word.
    const auto snapshotsFinding = [&](const std::string& word) {
        return db.fetchInteger("SELECT count(DISTINCT snapshot_seq) FROM search_document WHERE search_document MATCH ?",
                               {"\"" + word + "\""});
    };
    EXPECT_EQ(snapshotsFinding("first"), 2);
    EXPECT_EQ(snapshotsFinding("second"), 1);
    EXPECT_EQ(snapshotsFinding("tooled"), 1);
}

// The scan tool leaves the search index as the window leaves it after a save: merged, so that
// histories made with the tool cost what the application's own cost. The index flushes a segment
// each few rows here (its hash's size made small), so that a save leaves many to merge.
TEST_P(BesideOtherProgramsSharingTheFile, TheScanToolLeavesTheSearchIndexMerged) {
    writeFile("first.bin", 100);
    const auto small = folder().makeFolder("small");
    for (int i = 0; i < 60; ++i) std::ofstream(small / ("tooled " + std::to_string(i) + ".txt")) << i;
    ASSERT_TRUE(scanWithModel());
    quit(); // nothing of the application's own upkeep comes after the tool's store
    OtherConnection(databaseFile().string())
        .execute("INSERT INTO search_document (search_document, rank) VALUES ('hashsize', 512)");

    const auto tool = storeWithScanTool(small);
    ASSERT_TRUE(tool.stored) << tool.said;

    // A merge step finds no level with segments to merge.
    OtherConnection db(databaseFile().string());
    EXPECT_FALSE(SearchIndexMerges::mergeStep(db, SearchIndexMerges::pagesAfterCommit))
        << "the scan tool left segments to merge";
}

// The data folder scanned and the database's own files previewed, by their names and by links: each
// shows its facts only, read without a descriptor of the file, so the application keeps its locks
// on the file and the log's index, and a lock on the log (SQLite takes none) is kept too. Any other
// file shows as ever.
class DatabaseFilePreview : public ModelFixture {
protected:
    void TearDown() override {
        // Closed, the window goes at the next turn of the event loop: not left to the next test.
        if (auto* window = QuickLookController::shared().window()) window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ModelFixture::TearDown();
    }

    // The preview of `file` once shown.
    PreviewWindow* shown(const fs::path& file) {
        QuickLookController& quickLook = QuickLookController::shared();
        quickLook.preview(file.string());
        PreviewWindow* window = quickLook.window();
        EXPECT_TRUE(window && waitFor([&] { return !window->isLoading(); }));
        return window;
    }
};

TEST_F(DatabaseFilePreview, ShowsTheFactsOfTheOpenDatabasesFilesAndKeepsTheLock) {
    const auto note = dataHome() / "Bytegarden" / "note.txt";
    std::ofstream(note) << "a note";
    const fs::path log = databaseFile().string() + "-wal", index = databaseFile().string() + "-shm";
    // The start's check of the search index opens a connection of SQLite's own beside ours,
    // whose close would drop the stand-in: it has ended first.
    startsCheckEnded();
    const StandInLock logLock(log);
    const auto locksHeld = [&] {
        return holdsLock(::getpid(), databaseFile()) && holdsLock(::getpid(), index) && holdsLock(::getpid(), log);
    };
    ASSERT_TRUE(logLock.taken());
    ASSERT_TRUE(locksHeld());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path file = databaseFile().string() + suffix;
        ASSERT_TRUE(fs::exists(file));
        const fs::path hard = tree() / ("hard" + std::string(suffix)), soft = tree() / ("soft" + std::string(suffix));
        fs::create_hard_link(file, hard);
        fs::create_symlink(file, soft);
        for (const fs::path& name : {file, hard, soft}) {
            SCOPED_TRACE(name.string());
            PreviewWindow* window = shown(name);
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->mode(), PreviewWindow::Mode::facts);
            EXPECT_EQ(window->facts().front(), QString::fromStdString(name.filename().string()));
            EXPECT_TRUE(locksHeld()) << "the preview dropped a lock of the application";
        }
    }
    PreviewWindow* window = shown(note);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->mode(), PreviewWindow::Mode::text);
    EXPECT_EQ(window->text(), "a note");
}

// The database of a start whose data folder could not be used lives in a private file: previewed
// by another name, it shows its facts, and the application keeps its lock on it.
TEST_F(DatabaseFilePreview, TheInMemoryDatabasesFileUnderAnotherNameShowsItsFactsAndKeepsTheLock) {
    const auto database = LocalDatabase::inMemory();
    const fs::path file = database->read(
        [](SQLiteConnection& db) { return std::string(sqlite3_db_filename(db.handle(), "main")); });
    ASSERT_FALSE(file.empty()) << "no private file";
    ASSERT_TRUE(holdsLock(::getpid(), file));
    const fs::path hard = folder().path() / "copy.sqlite";
    fs::create_hard_link(file, hard);
    PreviewWindow* window = shown(hard);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->mode(), PreviewWindow::Mode::facts);
    EXPECT_TRUE(holdsLock(::getpid(), file)) << "the preview dropped the lock";
}

INSTANTIATE_TEST_SUITE_P(, BesideOtherPrograms, ::testing::Bool(), SharingFixture::sharing);
INSTANTIATE_TEST_SUITE_P(, BesideOtherProgramsSharingTheFile, ::testing::Values(false),
                         [](const auto&) { return "Shared"; });

// One page of an index of the nodes damaged (zeroed, as a failing disk leaves it) while the
// application was closed: the scan tool's store meets it, makes the index anew from its table
// without reading its pages, and is kept with the application's scan. Nothing is set aside and
// the file ends whole.
TEST_P(BesideOtherProgramsSharingTheFile, AnIndexWithADamagedPageIsMadeAnewAndEveryScanKept) {
    for (int d = 0; d < 25; ++d)
        for (int f = 0; f < 100; ++f) writeFile("folder " + std::to_string(d) + "/file " + std::to_string(f), 1 + f);
    const auto small = folder().makeFolder("small");
    std::ofstream(small / "tooled.txt") << "one";
    ASSERT_TRUE(scanWithModel());
    quit();
    std::int64_t page = 0, pageSize = 0;
    {
        SQLiteConnection db(databaseFile().string());
        db.execute("PRAGMA busy_timeout = 10000");
        page = db.fetchInteger("SELECT pageno FROM dbstat WHERE name = 'file_node_snapshot_size' AND pagetype = 'leaf' "
                               "ORDER BY path DESC LIMIT 1")
                   .value_or(0);
        pageSize = db.fetchInteger("PRAGMA page_size").value_or(0);
        ASSERT_GT(db.fetchInteger("SELECT count(*) FROM dbstat WHERE name = 'file_node_snapshot_size' AND "
                                  "pagetype = 'leaf'")
                      .value_or(0),
                  1);
    }
    {
        std::fstream bytes(databaseFile(), std::ios::binary | std::ios::in | std::ios::out);
        const std::string zeros(static_cast<std::size_t>(pageSize), '\0');
        bytes.seekp((page - 1) * pageSize);
        bytes.write(zeros.data(), pageSize);
    }

    const auto tool = storeWithScanTool(small);

    EXPECT_TRUE(tool.stored) << tool.said;
    EXPECT_EQ(setAside(), std::vector<std::string>{});
    const auto stored = storedIn(databaseFile());
    EXPECT_EQ(stored.integrity, std::vector<std::string>{"ok"});
    EXPECT_EQ(stored.snapshots, 2);
    SQLiteConnection db(databaseFile().string());
    db.execute("PRAGMA busy_timeout = 10000");
    EXPECT_EQ(db.fetchInteger("SELECT count(rowid) FROM file_node INDEXED BY file_node_snapshot_size"),
              db.fetchInteger("SELECT count(*) FROM file_node NOT INDEXED"));
}
