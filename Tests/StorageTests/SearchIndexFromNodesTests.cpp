// The search index is made again from the stored nodes whatever its damage: a configuration it
// cannot read, content rows gone and then its structure, a structure zeroed after its segments
// were merged into one (which raises no error), entries of its term index gone (some, half or
// all of them), a page of its data zeroed. The next save (or the idle check, or a search) finds
// it, looks once, makes the index anew from `file_node` and goes on; every snapshot stays, every
// name the nodes hold is found, both checks pass, and nothing is set aside.
#include "Domain/PathPolicy.hpp"
#include "StorageTests/DamagedFileSupport.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "StorageTests/ScanIntoDatabase.hpp"
#include "Support/LocalDatabaseCounters.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t pageSize = 16384;

// Names that begin with every letter, each file's first word its own.
void makeWordTree(const fs::path& root, int filesPerWord) {
    static const char* const words[] = {"apple",  "banana", "cherry", "delta",  "echo",    "fig",    "grape",
                                        "hotel",  "india",  "juliet", "kilo",   "lima",    "mango",  "nectar",
                                        "olive",  "papaya", "quince", "romeo",  "sierra",  "tango",  "umbrella",
                                        "victor", "walnut", "xray",   "yankee", "zucchini"};
    for (const char* word : words) {
        const auto folder = root / word;
        fs::create_directories(folder);
        for (int n = 0; n < filesPerWord; ++n)
            std::ofstream(folder / (std::string(word) + std::to_string(n) + " notes.txt")) << n;
    }
}

// The nodes, of every snapshot, that a search for their own name does not find.
std::int64_t namesNotFound(LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) {
        struct Node {
            std::int64_t seq;
            std::string name;
        };
        const auto nodes = db.fetchAll("SELECT seq, display_name FROM file_node", {}, [](const SQLiteRow& row) {
            return Node{row.integer("seq"), row.text("display_name")};
        });
        std::int64_t missing = 0;
        for (const auto& node : nodes) {
            const auto found = db.fetchInteger(
                "SELECT count(*) FROM search_document WHERE search_document MATCH ? AND node_seq = ?",
                {"name : " + doubleQuoted(PathPolicy::normalizedForSearch(node.name)), node.seq});
            if (found != 1) ++missing;
        }
        return missing;
    });
}

std::int64_t count(LocalDatabase& database, const std::string& sql) {
    return database.read([&](SQLiteConnection& db) { return db.fetchInteger(sql); }).value_or(-1);
}

// Damages a closed database as another program would, with the sqlite3 shell's statements.
void damage(const fs::path& file, const std::string& sql) {
    SQLiteConnection db(file.string());
    db.execute("PRAGMA busy_timeout = 10000");
    db.execute(sql);
}

// Zeroes one page of the search index's data table in a closed file, as a failing disk would:
// a leaf, or its root when that is all it has.
void zeroDataPage(const fs::path& file) {
    std::int64_t page = 0;
    {
        SQLiteConnection db(file.string());
        db.execute("PRAGMA busy_timeout = 10000");
        page = db.fetchInteger("SELECT pageno FROM dbstat WHERE name = 'search_document_data' "
                               "ORDER BY pagetype = 'leaf' DESC, pageno LIMIT 1")
                   .value_or(0);
        // Into the file itself, so that the bytes below are the page's only copy.
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ASSERT_GT(page, 0);
    std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
    const std::string zeros(static_cast<std::size_t>(pageSize), '\0');
    bytes.seekp((page - 1) * pageSize);
    bytes.write(zeros.data(), pageSize);
}

struct Damage {
    const char* name;
    bool optimizeFirst; // its segments merged into one before the damage, as FTS5's 'optimize' does
    std::function<void(const fs::path&)> make;
};

const auto bySQL = [](std::string sql) { return [sql](const fs::path& file) { damage(file, sql); }; };

const std::vector<Damage>& damages() {
    static const std::vector<Damage> all = {
        {"configuration's version changed", false,
         bySQL("UPDATE search_document_config SET v = 5 WHERE k = 'version'")},
        {"configuration's version deleted", false, bySQL("DELETE FROM search_document_config WHERE k = 'version'")},
        // Rebuilt from its own copy, the index would lack these names for good.
        {"content rows deleted, then the structure damaged", false,
         bySQL("DELETE FROM search_document_content WHERE rowid IN "
               "(SELECT rowid FROM search_document_content ORDER BY rowid LIMIT 50);"
               "UPDATE search_document_data SET block = x'A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5' WHERE id = 10")},
        // Raises no error: the next write would forget every earlier segment.
        {"structure zeroed after its segments were merged", true,
         bySQL("UPDATE search_document_data SET block = zeroblob(length(block)) WHERE id = 10")},
        // Raises no error either: words from o to t are found nowhere.
        {"page index entries deleted", true,
         bySQL("DELETE FROM search_document_idx WHERE term >= x'306F' AND term < x'3075'")},
        {"a page of its data zeroed", false, [](const fs::path& file) { zeroDataPage(file); }},
    };
    return all;
}

class SearchIndexFromNodes : public ::testing::Test {
protected:
    TemporaryFolder workspace;
    fs::path first = workspace.path() / "First";
    fs::path second = workspace.path() / "Second";
    fs::path databasePath = workspace.path() / "Bytegarden" / "local.sqlite";

    void SetUp() override {
        makeWordTree(first, 40);
        makeWordTree(second, 3);
    }

    // The first scan and the second in a file made afresh, closed.
    void twoScansAfresh() {
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        ASSERT_TRUE(scan(database, first).snapshot);
        ASSERT_TRUE(scan(database, second).snapshot);
    }

    // A history of one scan, damaged as `what` says while closed, then opened again.
    std::shared_ptr<LocalDatabase> damagedHistory(const Damage& what) {
        fs::remove_all(databasePath.parent_path());
        {
            auto database = LocalDatabase::open(databasePath);
            EXPECT_TRUE(scan(database, first).snapshot);
            if (what.optimizeFirst)
                database->queue().write([](SQLiteConnection& db) {
                    db.execute("INSERT INTO search_document (search_document) VALUES ('optimize')");
                });
        }
        what.make(databasePath);
        return LocalDatabase::open(databasePath);
    }

    // Everything stored is there and found, the file whole by both checks, as the next start reads it.
    void expectWholeAndFound(std::shared_ptr<LocalDatabase>& database, std::int64_t snapshots) {
        EXPECT_FALSE(anySetAside(databasePath.parent_path())) << "nothing was set aside";
        database.reset();
        auto reopened = LocalDatabase::open(databasePath);
        EXPECT_EQ(count(*reopened, "SELECT count(*) FROM scan_snapshot"), snapshots);
        EXPECT_EQ(integrityCheck(*reopened), std::vector<std::string>{"ok"});
        EXPECT_TRUE(searchIndexWhole(*reopened));
        EXPECT_EQ(count(*reopened, "SELECT count(*) FROM search_document"),
                  count(*reopened, "SELECT count(*) FROM file_node"));
        EXPECT_EQ(namesNotFound(*reopened), 0) << "every name the nodes hold is found";
    }
};

TEST_F(SearchIndexFromNodes, TheNextSaveMakesTheIndexAnewFromTheNodesAndLooksOnce) {
    for (const auto& what : damages()) {
        SCOPED_TRACE(what.name);
        auto database = damagedHistory(what);
        ASSERT_FALSE(searchIndexWhole(*database)) << "the damage is there";
        Notices notices(*database);

        const auto outcome = scan(database, second);
        // Damage the save could not see is found at the next idle moment.
        EXPECT_TRUE(LocalDatabaseCounters::checkSearchIndex(*database));

        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        EXPECT_TRUE(outcome.snapshot);
        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u) << "one look at the one damage";
        // A later save meets nothing.
        EXPECT_TRUE(scan(database, second).snapshot);
        EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u);
        expectWholeAndFound(database, 3);
    }
}

// The two kinds that raise no error are found by the idle check before any save, and a search that
// meets a damaged page has the index made anew and answers.
TEST_F(SearchIndexFromNodes, SilentDamageIsFoundWhenIdleAndASearchHasDamageMendedThenAnswers) {
    for (const auto* name : {"structure zeroed after its segments were merged", "page index entries deleted"}) {
        SCOPED_TRACE(name);
        const auto& what = *std::find_if(damages().begin(), damages().end(),
                                         [&](const Damage& d) { return std::string(d.name) == name; });
        auto database = damagedHistory(what);
        EXPECT_TRUE(LocalDatabaseCounters::checkSearchIndex(*database));
        EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u);
        EXPECT_TRUE(LocalDatabaseCounters::checkSearchIndex(*database));
        EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u) << "a whole index is not looked at";
        expectWholeAndFound(database, 1);
    }
    {
        SCOPED_TRACE("a search meets a zeroed page");
        auto database = damagedHistory(damages().back());
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            const std::string prefix = std::string("\"") + letter + "\"*";
            EXPECT_NO_THROW(database->readMending([&](SQLiteConnection& db) {
                return db.fetchInteger("SELECT count(*) FROM search_document WHERE search_document MATCH ?", {prefix});
            })) << letter;
        }
        EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u);
        expectWholeAndFound(database, 1);
    }
}

// The term index, which leads each lookup of a term to its page, emptied or half gone on a history
// of three scans: FTS5's own check passes the first, and searches find nothing without an error.
// The next save finds it before it writes, and so does the idle check before any save.
TEST_F(SearchIndexFromNodes, ATermIndexEmptiedOrHalfGoneIsFoundBeforeTheNextSaveAndWhenIdle) {
    const Damage damages[] = {
        {"term index emptied", false, bySQL("DELETE FROM search_document_idx")},
        {"term index half gone", false, bySQL("DELETE FROM search_document_idx WHERE (pgno >> 1) % 2 = 0")},
    };
    const auto history = [&](const Damage& what) {
        fs::remove_all(databasePath.parent_path());
        {
            auto database = LocalDatabase::open(databasePath);
            for (int n = 0; n < 3; ++n) EXPECT_TRUE(scan(database, n == 1 ? second : first).snapshot);
        }
        what.make(databasePath);
        auto database = LocalDatabase::open(databasePath);
        EXPECT_GT(namesNotFound(*database), 0) << "the damage is there";
        return database;
    };
    for (const auto& what : damages) {
        SCOPED_TRACE(what.name);
        {
            SCOPED_TRACE("the next save");
            auto database = history(what);
            Notices notices(*database);
            const auto outcome = scan(database, second);
            ASSERT_FALSE(outcome.failure) << outcome.failure->what();
            EXPECT_TRUE(outcome.snapshot);
            EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u) << "found by the save itself";
            EXPECT_EQ(namesNotFound(*database), 0);
            EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
            expectWholeAndFound(database, 4);
        }
        {
            SCOPED_TRACE("the idle check");
            auto database = history(what);
            Notices notices(*database);
            EXPECT_TRUE(LocalDatabaseCounters::checkSearchIndex(*database));
            EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u);
            EXPECT_EQ(namesNotFound(*database), 0);
            EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
            expectWholeAndFound(database, 3);
        }
    }
}

// The rows of the schema that name the search index's own tables, changed as another program
// would: the index is made anew from the nodes at the opening, without reading the pages the rows
// named. The next save completes, every snapshot stays, every name is found, nothing is set aside.
TEST_F(SearchIndexFromNodes, TheSearchIndexsSchemaRowsAtFaultHaveTheIndexMadeAnewAndEverySnapshotKept) {
    const auto bySchema = [](const std::string& change) {
        return [change](const fs::path& file) {
            SQLiteConnection db(file.string());
            db.execute("PRAGMA busy_timeout = 10000");
            const auto version = db.fetchInteger("PRAGMA schema_version").value_or(0);
            db.execute("PRAGMA writable_schema = ON");
            db.execute(change);
            db.execute("PRAGMA schema_version = " + std::to_string(version + 1));
            db.execute("PRAGMA writable_schema = OFF");
        };
    };
    const Damage damages[] = {
        {"its configuration's row deleted", false,
         bySchema("DELETE FROM sqlite_master WHERE name = 'search_document_config'")},
        {"its data's root the sizes' root", false,
         bySchema("UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM sqlite_master WHERE name = "
                  "'search_document_docsize') WHERE name = 'search_document_data'")},
        {"its content's definition garbled", false,
         bySchema("UPDATE sqlite_master SET sql = replace(sql, 'c3', 'cX') WHERE name = 'search_document_content'")},
    };
    for (const auto& what : damages) {
        SCOPED_TRACE(what.name);
        ASSERT_NO_FATAL_FAILURE(twoScansAfresh());
        what.make(databasePath);
        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        const auto outcome = scan(database, second);
        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        database->settleOwedWork();
        expectWholeAndFound(database, 3);
    }
}

// One search row given the number of another node of its scan: FTS5's own check passes it, and a
// search for the one name finds the other file. The check after the scan's commit finds it in the
// new scan, and the idle check's round finds it in an older one; the index is made again from the
// nodes, without a look at the whole file, and nothing is set aside.
TEST_F(SearchIndexFromNodes, ASearchRowGivenAnotherNodesNumberIsFoundAndTheIndexMadeAgain) {
    // In the newest or the oldest scan, through a connection of another program.
    // With `unclean`, the other program ends as a killed one would: its log stays beside the file.
    const auto giveAnotherNumber = [&](const char* scan, bool unclean = false) {
        SQLiteConnection db(databasePath.string());
        if (unclean) sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        db.execute("PRAGMA busy_timeout = 10000");
        const std::string ofScan = std::string("(SELECT ") + scan + "(seq) FROM scan_snapshot)";
        db.execute("UPDATE search_document_content SET c2 = (SELECT seq FROM file_node WHERE display_name = "
                   "'banana1 notes.txt' AND snapshot_seq = " + ofScan + ") WHERE c2 = (SELECT seq FROM file_node "
                   "WHERE display_name = 'apple1 notes.txt' AND snapshot_seq = " + ofScan + ")");
        ASSERT_EQ(db.changes(), 1);
    };
    const auto expectFound = [&](std::shared_ptr<LocalDatabase>& database, const Notices& notices) {
        EXPECT_EQ(namesNotFound(*database), 0);
        EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 0u) << "found by its rows, not by a look at the whole file";
        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        expectWholeAndFound(database, 2);
    };
    {
        SCOPED_TRACE("after the commit");
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        ASSERT_TRUE(scan(database, second).snapshot);
        database->checkNewestScan();
        ASSERT_TRUE(scan(database, first).snapshot);
        giveAnotherNumber("max");
        EXPECT_TRUE(searchIndexWhole(*database)) << "FTS5's own check passes it";
        EXPECT_GT(namesNotFound(*database), 0) << "the damage is there";
        // As the idle check's thread does once told of the new scan.
        database->checkNewestScan();
        expectFound(database, notices);
    }
    {
        SCOPED_TRACE("by the idle check");
        ASSERT_NO_FATAL_FAILURE(twoScansAfresh());
        giveAnotherNumber("min");
        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        ASSERT_TRUE(searchIndexWhole(*database)) << "FTS5's own check passes it";
        ASSERT_GT(namesNotFound(*database), 0) << "the damage is there";
        EXPECT_TRUE(database->checkAtStart()) << "the start's check reads only what does not grow";
        EXPECT_GT(namesNotFound(*database), 0);
        const auto rounds = LocalDatabaseCounters::idleRoundsMade(*database);
        while (LocalDatabaseCounters::idleRoundsMade(*database) == rounds) EXPECT_TRUE(LocalDatabaseCounters::checkIdleSlice(*database));
        expectFound(database, notices);
    }
    {
        SCOPED_TRACE("by the idle check after an unclean end");
        ASSERT_NO_FATAL_FAILURE(twoScansAfresh());
        giveAnotherNumber("min", true);
        ASSERT_GT(fileSize(databasePath.string() + "-wal"), 0u) << "the log is left behind";
        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        ASSERT_GT(namesNotFound(*database), 0) << "the damage is there";
        EXPECT_TRUE(database->checkAtStart());
        EXPECT_EQ(LocalDatabaseCounters::idleSlicesMade(*database), 0u) << "the re-check is left to the paced slices";
        const auto rounds = LocalDatabaseCounters::idleRoundsMade(*database);
        while (LocalDatabaseCounters::idleRoundsMade(*database) == rounds) EXPECT_TRUE(LocalDatabaseCounters::checkIdleSlice(*database));
        expectFound(database, notices);
    }
}

// Clearing the stored scans makes the index anew without reading the old one, which cannot be read.
TEST_F(SearchIndexFromNodes, ClearingMakesAnIndexThatCannotBeReadAnew) {
    auto database = damagedHistory(damages().front());
    SQLiteLocalStore store(database);
    ASSERT_NO_THROW(store.clearScanData());
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 0);
    EXPECT_TRUE(searchIndexWhole(*database));
    EXPECT_TRUE(scan(database, second).snapshot);
    expectWholeAndFound(database, 1);
}

} // namespace
