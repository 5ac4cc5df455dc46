// Damage to the tables' indexes told apart from damage to the stored rows, on real files damaged
// as a disk or another program would. An index is made anew from its table, without reading a
// damaged page of it, and every snapshot stays; what the rows lost, or cannot give an index, sets
// the history aside once, as it was, and the next save goes into a new file without looking again.
#include "StorageTests/DamagedFileSupport.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"
#include "StorageTests/ScanIntoDatabase.hpp"
#include "Storage/TemporaryFiles.hpp"
#include "Support/SlowReadingFiles.hpp"
#include "Support/LocalDatabaseInspection.hpp"
#include "Support/LocalDatabaseCounters.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t pageSize = 16384;

// A connection of another program to a closed database file.
std::unique_ptr<SQLiteConnection> otherProgram(const fs::path& file) {
    auto db = std::make_unique<SQLiteConnection>(file.string());
    db->execute("PRAGMA busy_timeout = 10000");
    return db;
}

// Statements run by another program on a closed database file, one after another.
void byOtherProgram(const fs::path& file, std::initializer_list<const char*> statements) {
    auto db = otherProgram(file);
    for (const char* statement : statements) db->execute(statement);
}

// The history set aside once, as it was: one notice of damage, and the file it kept byte for byte
// what the damage left.
::testing::AssertionResult setAsideOnceAsItWas(const Notices& notices, const std::string& damaged) {
    if (notices.received.size() != 1u)
        return ::testing::AssertionFailure() << notices.received.size() << " notices, not one";
    const auto& notice = notices.received.front();
    if (notice.kind != DatabaseNotice::Kind::damaged) return ::testing::AssertionFailure() << "not a notice of damage";
    if (!notice.keptFile) return ::testing::AssertionFailure() << "no file kept";
    if (fileBytes(*notice.keptFile) != damaged) return ::testing::AssertionFailure() << "the kept file is not as it was";
    return ::testing::AssertionSuccess();
}

// The schema changed by hand, as SQLite's documentation shows it: for damage no statement of
// SQLite's own would make.
void bySchema(SQLiteConnection& db, const std::function<void()>& change) {
    const auto version = db.fetchInteger("PRAGMA schema_version").value_or(0);
    db.execute("PRAGMA writable_schema = ON");
    change();
    db.execute("PRAGMA schema_version = " + std::to_string(version + 1));
    db.execute("PRAGMA writable_schema = OFF");
}

// The pages of one b-tree of a closed file, in the order of its keys.
std::vector<std::int64_t> pagesOf(const fs::path& file, const std::string& tree, const std::string& type) {
    auto db = otherProgram(file);
    std::vector<std::int64_t> pages;
    db->forEachRow("SELECT pageno FROM dbstat WHERE name = ? AND pagetype = ? ORDER BY path", {tree, type},
                   [&](const SQLiteRow& row) { pages.push_back(row.integer("pageno")); });
    return pages;
}

std::string pageOf(const fs::path& file, std::int64_t page) {
    const auto bytes = fileBytes(file);
    return bytes.substr(static_cast<std::size_t>((page - 1) * pageSize), static_cast<std::size_t>(pageSize));
}

void writePage(const fs::path& file, std::int64_t page, const std::string& content) {
    std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
    bytes.seekp((page - 1) * pageSize);
    bytes.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Overwrites the first occurrence of `from` in `pages` of a closed file with `to`, of one length.
void replaceInPages(const fs::path& file, const std::vector<std::int64_t>& pages, const std::string& from,
                    const std::string& to) {
    for (auto page : pages) {
        auto content = pageOf(file, page);
        const auto at = content.find(from);
        if (at == std::string::npos) continue;
        content.replace(at, to.size(), to);
        writePage(file, page, content);
        return;
    }
    FAIL() << "not found in the pages";
}

// The integrity check's report, or the error that stopped it.
std::vector<std::string> checkOf(LocalDatabase& database) {
    try {
        return integrityCheck(database);
    } catch (const SQLiteError& error) {
        return {error.what()};
    }
}

// The names of the files made in a folder from its making on, as the kernel reports them: a
// file removed as soon as it is made is seen too.
class FilesMade {
public:
    explicit FilesMade(const fs::path& folder) : watch_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (watch_ < 0 || ::inotify_add_watch(watch_, folder.c_str(), IN_CREATE) < 0) ADD_FAILURE() << "no watch";
    }
    ~FilesMade() { ::close(watch_); }
    FilesMade(const FilesMade&) = delete;
    FilesMade& operator=(const FilesMade&) = delete;

    // Those made since the last call whose names begin with `prefix`.
    std::vector<std::string> named(const std::string& prefix) {
        std::vector<std::string> made;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const auto length = ::read(watch_, buffer, sizeof buffer);
            if (length <= 0) return made;
            for (const char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->mask & IN_Q_OVERFLOW) ADD_FAILURE() << "events were lost";
                if (event->len > 0 && std::string_view(event->name).starts_with(prefix)) made.emplace_back(event->name);
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int watch_;
};

std::vector<std::string> namesIn(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
    return names;
}

class DamagedIndexes : public ::testing::Test {
public:
    TemporaryFolder workspace;
    fs::path first = workspace.path() / "First";
    fs::path second = workspace.path() / "Second";
    fs::path third = workspace.path() / "Third";
    fs::path databasePath = workspace.path() / "Bytegarden" / "local.sqlite";

    void SetUp() override {
        makeTree(first, 5, 40);
        fs::create_directories(second);
        for (int f = 0; f < 30; ++f) std::ofstream(second / ("part " + std::to_string(f))) << f;
        fs::create_directories(third);
        for (int f = 0; f < 3; ++f) std::ofstream(third / ("late " + std::to_string(f))) << f;
    }

    // A history started anew with a scan of each folder in turn, closed again.
    std::vector<SnapshotID> historyAfresh(std::initializer_list<fs::path> folders) {
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        std::vector<SnapshotID> snapshots;
        for (const auto& folder : folders) {
            const auto outcome = scan(database, folder);
            if (!outcome.snapshot) throw std::runtime_error("a scan of " + folder.string() + " stored nothing");
            snapshots.push_back(*outcome.snapshot);
        }
        return snapshots;
    }

    static std::int64_t count(LocalDatabase& database, const std::string& sql) {
        return database.read([&](SQLiteConnection& db) { return db.fetchInteger(sql); }).value_or(-1);
    }
    // Whether every snapshot's nodes are found through each index of the node table as in it.
    static bool indexesAgree(LocalDatabase& database) {
        return database.read([](SQLiteConnection& db) {
            const auto rows = db.fetchInteger("SELECT count(*) FROM file_node NOT INDEXED");
            for (const auto& index :
                 db.fetchTexts("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'file_node'"))
                if (db.fetchInteger("SELECT count(rowid) FROM file_node INDEXED BY " + index) != rows) return false;
            return true;
        });
    }
};

// Damage confined to the pages of an index: the index is made anew from its table without its
// pages being read, the save that met it is stored, every snapshot stays, nothing is set aside,
// and the file's check passes (the old pages given back, none left unused).
TEST_F(DamagedIndexes, AnIndexWithADamagedPageIsMadeAnewWithoutReadingItAndEverySnapshotKept) {
    fs::path large = workspace.path() / "Large";
    makeTree(large, 20, 100);
    // The damaged page is one the next save's entries certainly meet: the last leaf of an index
    // whose entries sort by snapshot, and the root of one whose keys are random.
    struct Case {
        const char* name;
        const char* index;
        bool root; // else the last leaf
        char fill;
    };
    const Case cases[] = {
        {"a zeroed leaf page of an index", "file_node_snapshot_size", false, '\0'},
        {"the root page of the unique index that SQLite makes itself overwritten", "sqlite_autoindex_file_node_1",
         true, '\xA5'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SnapshotID> snapshots = historyAfresh({large, first, large});
        const auto leaves = pagesOf(databasePath, c.index, "leaf");
        ASSERT_GT(leaves.size(), 1u) << "the index has more than one page";
        // dbstat lists a tree from its root.
        const auto damaged = c.root ? pagesOf(databasePath, c.index, "internal").front() : leaves.back();
        writePage(databasePath, damaged, std::string(static_cast<std::size_t>(pageSize), c.fill));

        auto database = LocalDatabase::open(databasePath);
        ASSERT_NE(checkOf(*database), std::vector<std::string>{"ok"});
        Notices notices(*database);
        const auto outcome = scan(database, second);

        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        ASSERT_TRUE(outcome.snapshot);
        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        EXPECT_FALSE(anySetAside(databasePath.parent_path()));
        EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 4);
        database.reset();
        auto reopened = LocalDatabase::open(databasePath);
        // As at the start: a root no first step can read is met at opening, whose mend leaves the
        // old pages to the start's rebuild.
        reopened->settleOwedWork();
        EXPECT_EQ(integrityCheck(*reopened), std::vector<std::string>{"ok"});
        EXPECT_TRUE(indexesAgree(*reopened));
        SQLiteSnapshotRepository repository(reopened);
        for (const auto& snapshot : snapshots)
            EXPECT_EQ(repository.largestFiles(snapshot, 5000, 0).size(), snapshot == snapshots[1] ? 200u : 2000u);
    }
}

// Damage confined to an index's row of the schema (its definition garbled, its root page another
// b-tree's root, a page below one, or none, the row gone) is the index's damage, found at the
// opening: the row is written again as ours and the index made anew from its table, without a
// page the old row named being read or written. Every snapshot stays, nothing is set aside, and
// once the start's rebuild has run both checks pass.
TEST_F(DamagedIndexes, AnIndexDamagedInTheSchemaIsMadeAnewAndEverySnapshotKept) {
    fs::path large = workspace.path() / "Large";
    makeTree(large, 10, 100);
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const auto rootOf = [&](const std::string& tree) {
        return otherProgram(databasePath)
            ->fetchInteger("SELECT rootpage FROM sqlite_master WHERE name = ?", {tree})
            .value_or(0);
    };
    const auto setRootOf = [&](const std::string& index, std::int64_t root) {
        auto db = otherProgram(databasePath);
        bySchema(*db, [&] { db->execute("UPDATE sqlite_master SET rootpage = ? WHERE name = ?", {root, index}); });
    };
    const auto setRoot = [&](std::int64_t root) { setRootOf("file_node_snapshot_size", root); };
    const Case cases[] = {
        {"the definition garbled",
         [&] { replaceInPages(databasePath, {1}, "logical_bytes DESC", "lXgical_bytes DESC"); }},
        {"the row's type a table's",
         [&] {
             auto db = otherProgram(databasePath);
             bySchema(*db, [&] {
                 db->execute("UPDATE sqlite_master SET type = 'table' WHERE name = 'file_node_snapshot_size'");
             });
         }},
        {"the row's table another",
         [&] {
             auto db = otherProgram(databasePath);
             bySchema(*db, [&] {
                 db->execute("UPDATE sqlite_master SET tbl_name = 'scan_job' WHERE name = 'file_node_snapshot_size'");
             });
         }},
        {"the row's name garbled",
         [&] {
             auto db = otherProgram(databasePath);
             bySchema(*db, [&] {
                 db->execute("UPDATE sqlite_master SET name = 'file_node_snapshot_sizX' "
                             "WHERE name = 'file_node_snapshot_size'");
             });
         }},
        {"the row deleted",
         [&] {
             auto db = otherProgram(databasePath);
             bySchema(*db, [&] { db->execute("DELETE FROM sqlite_master WHERE name = 'file_node_snapshot_size'"); });
         }},
        {"the root page another index's root", [&] { setRoot(rootOf("file_node_snapshot_path")); }},
        {"the root page beyond the file", [&] { setRoot(std::int64_t{1} << 20); }},
        {"the root page the node table's", [&] { setRoot(rootOf("file_node")); }},
        // Pages of a b-tree like its own: a first step through it reads well.
        {"the root page a leaf of another index",
         [&] { setRoot(pagesOf(databasePath, "file_node_snapshot_path", "leaf").back()); }},
        {"the root page a leaf of its own",
         [&] { setRoot(pagesOf(databasePath, "file_node_snapshot_size", "leaf").front()); }},
        {"the path index's root page a leaf of the size index",
         [&] {
             setRootOf("file_node_snapshot_path", pagesOf(databasePath, "file_node_snapshot_size", "leaf").back());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<SnapshotID> snapshots = historyAfresh({large, second, large});
        ASSERT_GT(pagesOf(databasePath, "file_node_snapshot_path", "leaf").size(), 1u);
        c.damage();

        // Found at the opening, before any save writes through it.
        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        EXPECT_TRUE(indexesAgree(*database));
        // As at the start: what the mend left unused is given back.
        database->settleOwedWork();
        const auto outcome = scan(database, third);
        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        EXPECT_FALSE(anySetAside(databasePath.parent_path()));
        EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 4);
        EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
        EXPECT_TRUE(searchIndexWhole(*database));
        EXPECT_TRUE(indexesAgree(*database));
        EXPECT_EQ(database->read([](SQLiteConnection& db) {
            return db.fetchText("SELECT sql FROM sqlite_master WHERE name = 'file_node_snapshot_size'");
        }),
                  "CREATE INDEX file_node_snapshot_size ON file_node(snapshot_seq, logical_bytes DESC)");
        SQLiteSnapshotRepository repository(database);
        for (const auto& snapshot : snapshots)
            EXPECT_EQ(repository.largestFiles(snapshot, 5000, 0).size(), snapshot == snapshots[1] ? 30u : 1000u);
    }
}

// A table's row of the schema damaged is damage to what is stored: no row of a table is written
// again, and the history is set aside once, as it was, at the opening that meets it.
TEST_F(DamagedIndexes, ATableDamagedInTheSchemaSetsTheHistoryAsideOnce) {
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const Case cases[] = {
        {"the node table's definition garbled",
         [&] { replaceInPages(databasePath, {1}, "CREATE TABLE file_node", "CREATE TABLX file_node"); }},
        {"the node table's row deleted, an index's garbled too",
         [&] {
             replaceInPages(databasePath, {1}, "logical_bytes DESC", "lXgical_bytes DESC");
             byOtherProgram(databasePath,
                            {"PRAGMA writable_schema = ON", "DELETE FROM sqlite_master WHERE name = 'file_node'"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(databasePath.parent_path());
        {
            auto database = LocalDatabase::open(databasePath);
            ASSERT_TRUE(scan(database, second).snapshot);
        }
        c.damage();
        const auto damaged = fileBytes(databasePath);

        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        ASSERT_TRUE(setAsideOnceAsItWas(notices, damaged));
        const auto outcome = scan(database, first);
        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        EXPECT_EQ(notices.received.size(), 1u);
        EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 1);
    }
}

// A mend keeps no copy of the file in memory: the rebuild's copy of the file and its sorts go to
// files beside the database (removed as they are made), however large the file is against the
// connection's cache (small here, as a large file's is against it). A rebuild the disk has no
// room for is not begun: the index is made anew and the save stored all the same, every snapshot
// stays, and the rebuild stays owed to the next start that has the room.
TEST_F(DamagedIndexes, AMendKeepsItsTemporaryDataInFilesBesideTheDatabaseAndARebuildWaitsForRoom) {
    fs::path large = workspace.path() / "Large";
    makeTree(large, 20, 100);
    const std::string temporary = ".bytegarden-temp-";
    for (const bool room : {true, false}) {
        SCOPED_TRACE(room ? "with room for the rebuild" : "with 1 MB free on the disk");
        const std::vector<SnapshotID> snapshots = historyAfresh({large, first});
        writePage(databasePath, pagesOf(databasePath, "file_node_snapshot_size", "leaf").back(),
                  std::string(static_cast<std::size_t>(pageSize), '\0'));

        auto database = LocalDatabase::open(databasePath);
        database->queue().inDatabase([](SQLiteConnection& db) { db.execute("PRAGMA cache_size = 8"); });
        Notices notices(*database);
        FilesMade made(databasePath.parent_path());
        std::optional<TemporaryFiles::FreeBytesForTesting> full;
        if (!room) full.emplace(1'000'000);
        const auto outcome = scan(database, second);

        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        ASSERT_TRUE(outcome.snapshot);
        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 3);
        EXPECT_TRUE(indexesAgree(*database));
        EXPECT_EQ(database->queue().inDatabase([](SQLiteConnection& db) { return isReclaimOwed(db); }),
                  !room);
        if (room) {
            EXPECT_FALSE(made.named(temporary).empty()) << "the rebuild's copy went to a file beside";
        }
        EXPECT_TRUE(namesIn(databasePath.parent_path(), temporary).empty()) << "none is left";
        full.reset();
        database.reset();

        auto reopened = LocalDatabase::open(databasePath);
        reopened->settleOwedWork();
        EXPECT_EQ(integrityCheck(*reopened), std::vector<std::string>{"ok"});
        SQLiteSnapshotRepository repository(reopened);
        EXPECT_EQ(repository.largestFiles(snapshots[0], 5000, 0).size(), 2000u);
        EXPECT_EQ(repository.largestFiles(snapshots[1], 5000, 0).size(), 200u);
    }
}

// Damage in the stored rows, however the integrity check words it, sets the history aside once,
// as it was: no mend of an index makes it agree with rows that lost what they held, and a mend
// that cannot succeed is not tried again. The next save goes into the new file at once.
TEST_F(DamagedIndexes, DamagedRowsSetTheHistoryAsideOnceAsTheyWereAndAreNeverMendedAway) {
    struct Case {
        const char* name;
        // The folder scanned first; Third is scanned next.
        fs::path DamagedIndexes::*scanned;
        // Damages the closed file; returns what meets it, a write of the storage layer.
        std::function<std::function<void(const std::shared_ptr<LocalDatabase>&)>(const SnapshotID& first,
                                                                                 const SnapshotID& second)>
            damage;
        bool reportBeyondAHundredLines = false;
    };
    // The node table fits one page here: its last page, as the first scan left it.
    std::int64_t lastPage = 0;
    std::string olderImage;
    const auto deletion = [](const SnapshotID& snapshot) {
        return [snapshot](const std::shared_ptr<LocalDatabase>& database) {
            SQLiteSnapshotRepository(database).deleteSnapshot(snapshot);
        };
    };
    const Case cases[] = {
        // The report names only the unique index, whose making anew the rows refuse.
        {"two nodes with one uuid", &DamagedIndexes::second,
         [&](const SnapshotID&, const SnapshotID& second) {
             std::string from, to;
             {
                 auto db = otherProgram(databasePath);
                 const auto uuids = db->fetchAll(
                     "SELECT uuid FROM file_node WHERE snapshot_seq = (SELECT max(seq) FROM scan_snapshot) "
                     "ORDER BY seq LIMIT 2",
                     {}, [](const SQLiteRow& row) {
                         const auto bytes = row.blob("uuid");
                         return std::string(bytes.begin(), bytes.end());
                     });
                 from = uuids.at(1);
                 to = uuids.at(0);
             }
             replaceInPages(databasePath, pagesOf(databasePath, "file_node", "leaf"), from, to);
             return deletion(second);
         }},
        // A lost write: the node table's last page back at its older image, the indexes ahead of
        // it. The report says only that each index holds a number of entries other than the table.
        {"the node table's page older than its indexes", &DamagedIndexes::second,
         [&](const SnapshotID&, const SnapshotID& second) {
             writePage(databasePath, lastPage, olderImage);
             return [second](const std::shared_ptr<LocalDatabase>& database) {
                 database->write([&](SQLiteConnection& db) {
                     db.forEachRow("SELECT n.display_name FROM file_node n JOIN scan_snapshot s ON s.seq = n.snapshot_seq "
                                   "WHERE s.id = ? ORDER BY n.logical_bytes DESC",
                                   {second.storageValue()}, [](const SQLiteRow&) {});
                 });
             };
         }},
        // More than a hundred entries of an index that disagree with their rows, then a NULL
        // where a node's name must be.
        {"a NULL name behind a hundred and fifty entries at fault", &DamagedIndexes::first,
         [&](const SnapshotID& first, const SnapshotID&) {
             auto db = otherProgram(databasePath);
             const auto index = db->fetchOne("SELECT rootpage, sql FROM sqlite_master WHERE name = ?",
                                             {"file_node_snapshot_path"}, [](const SQLiteRow& row) {
                                                 return std::pair(row.integer("rootpage"), row.text("sql"));
                                             });
             const auto table = db->fetchText("SELECT sql FROM sqlite_master WHERE name = 'file_node'").value_or("");
             bySchema(*db, [&] { db->execute("DELETE FROM sqlite_master WHERE name = 'file_node_snapshot_path'"); });
             db->execute("UPDATE file_node SET relative_path = relative_path || '~' WHERE seq IN "
                         "(SELECT seq FROM file_node ORDER BY seq LIMIT 150)");
             bySchema(*db, [&] {
                 db->execute("INSERT INTO sqlite_master VALUES ('index', 'file_node_snapshot_path', 'file_node', ?, ?)",
                             {index->first, index->second});
             });
             auto loose = table;
             const std::string notNull = "display_name TEXT NOT NULL";
             loose.replace(loose.find(notNull), notNull.size(), "display_name TEXT");
             bySchema(*db, [&] { db->execute("UPDATE sqlite_master SET sql = ? WHERE name = 'file_node'", {loose}); });
             db->execute("UPDATE file_node SET display_name = NULL WHERE seq = (SELECT max(seq) FROM file_node)");
             bySchema(*db, [&] { db->execute("UPDATE sqlite_master SET sql = ? WHERE name = 'file_node'", {table}); });
             return deletion(first);
         },
         true},
        // The root of a table of several pages: no walk of the table gets past it, and the pages
        // below it are reached by nothing, as below a damaged index's root.
        {"the node table's root page overwritten", &DamagedIndexes::first,
         [&](const SnapshotID& first, const SnapshotID&) {
             const auto roots = pagesOf(databasePath, "file_node", "internal");
             EXPECT_EQ(roots.size(), 1u) << "the node table has pages below its root";
             writePage(databasePath, roots.front(), std::string(static_cast<std::size_t>(pageSize), '\xA5'));
             return deletion(first);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(databasePath.parent_path());
        std::optional<SnapshotID> firstSnapshot, secondSnapshot;
        {
            auto database = LocalDatabase::open(databasePath);
            firstSnapshot = scan(database, this->*c.scanned).snapshot;
            ASSERT_TRUE(firstSnapshot);
        }
        lastPage = pagesOf(databasePath, "file_node", "leaf").back();
        olderImage = pageOf(databasePath, lastPage);
        {
            auto database = LocalDatabase::open(databasePath);
            secondSnapshot = scan(database, third).snapshot;
            ASSERT_TRUE(secondSnapshot);
        }
        const auto meet = c.damage(*firstSnapshot, *secondSnapshot);
        const auto damaged = fileBytes(databasePath);

        auto database = LocalDatabase::open(databasePath);
        ASSERT_NE(checkOf(*database), std::vector<std::string>{"ok"});
        if (c.reportBeyondAHundredLines) {
            ASSERT_EQ(checkOf(*database).size(), 100u) << "the check's usual limit";
        }
        Notices notices(*database);
        // A read that meets it leaves the file as it is.
        try {
            database->readMending([&](SQLiteConnection& db) {
                db.forEachRow("SELECT * FROM file_node ORDER BY snapshot_seq, logical_bytes DESC", {},
                              [](const SQLiteRow&) {});
            });
        } catch (const SQLiteError&) {
        }
        EXPECT_TRUE(notices.received.empty());
        EXPECT_TRUE(fileBytes(databasePath) == damaged) << "a read changed the file";

        EXPECT_THROW(meet(database), StoreReplaced);

        ASSERT_TRUE(setAsideOnceAsItWas(notices, damaged));
        // The next save goes into the new file, and nothing is looked at or set aside again.
        const auto outcome = scan(database, first);
        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        EXPECT_EQ(notices.received.size(), 1u);
        EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 1);
        EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
    }
}

// Rows lost leave nodes whose parents are gone: a deletion that meets them is refused by a foreign
// key the rows should satisfy, which only lost rows explain. It is looked at, as a failed save is,
// and the history set aside once with its notice, whether the integrity check sees the loss (a
// page of the table written back at an older image, its indexes ahead of it) or only the foreign
// keys' check does (the rows gone with their entries, as another program's deletion leaves them);
// the deletion is not refused the same way again and again.
TEST_F(DamagedIndexes, ADeletionThatMeetsLostRowsSetsTheHistoryAsideOnce) {
    fs::path large = workspace.path() / "Large";
    makeTree(large, 10, 100);
    struct Case {
        const char* name;
        // Damages the closed file, given the page the second scan's first nodes went on as the
        // first scan left it.
        std::function<void(std::int64_t page, const std::string& olderImage)> damage;
    };
    const Case cases[] = {
        {"a lost write of a node page", [&](std::int64_t page, const std::string& olderImage) {
             writePage(databasePath, page, olderImage);
         }},
        {"a folder's row deleted with its entries", [&](std::int64_t, const std::string&) {
             byOtherProgram(databasePath, {"PRAGMA foreign_keys = OFF",
                                           "DELETE FROM file_node WHERE seq = (SELECT max(parent_seq) FROM file_node)"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(databasePath.parent_path());
        std::optional<SnapshotID> oldest;
        {
            auto database = LocalDatabase::open(databasePath);
            oldest = scan(database, first).snapshot;
            ASSERT_TRUE(oldest);
        }
        const auto page = pagesOf(databasePath, "file_node", "leaf").back();
        const auto olderImage = pageOf(databasePath, page);
        {
            auto database = LocalDatabase::open(databasePath);
            ASSERT_TRUE(scan(database, large).snapshot);
        }
        c.damage(page, olderImage);
        ASSERT_FALSE(otherProgram(databasePath)->fetchTexts("PRAGMA foreign_key_check(file_node)").empty())
            << "nodes left without their parents";
        const auto damaged = fileBytes(databasePath);

        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        SQLiteSnapshotRepository repository(database);
        EXPECT_THROW(repository.deleteSnapshot(*oldest), StoreReplaced);

        ASSERT_TRUE(setAsideOnceAsItWas(notices, damaged));
        // The new file holds nothing to delete, and the next save goes into it without a look.
        EXPECT_NO_THROW(repository.deleteSnapshot(*oldest));
        const auto outcome = scan(database, second);
        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        EXPECT_EQ(notices.received.size(), 1u);
        EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 1);
        EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
    }
}

} // namespace

namespace {

// Damage met again in a file no one changed since a look found it whole (an error that is no
// damage, met by every save) is not looked at again; once the file changes, it is.
TEST_F(DamagedIndexes, AFileLookedAtIsNotLookedAtAgainUntilItChanges) {
    auto database = LocalDatabase::open(databasePath);
    ASSERT_TRUE(scan(database, second).snapshot);
    Notices notices(*database);
    // Counts the reads of the connections opened from now on: the look's own.
    SlowReadingFiles looks(std::chrono::milliseconds(0));
    const auto meetDamage = [&] {
        EXPECT_THROW(database->write([](SQLiteConnection&) -> void {
            throw SQLiteError(SQLITE_CORRUPT, "database disk image is malformed");
        }),
                     SQLiteError);
    };

    meetDamage();
    const auto firstLook = looks.reads();
    EXPECT_GT(firstLook, 0) << "the file was looked at";
    meetDamage();
    EXPECT_EQ(looks.reads(), firstLook) << "the file was looked at again, no better";
    database->write([](SQLiteConnection& db) {
        db.execute("INSERT INTO user_preference (key, value_json, updated_at) VALUES ('k', '1', 'now')");
    });
    meetDamage();
    EXPECT_GT(looks.reads(), firstLook) << "the changed file was not looked at";
    EXPECT_TRUE(notices.received.empty());
    database.reset();
}

} // namespace

namespace {

// Rows deleted with their index entries leave a file SQLite calls whole, and a scan that shows
// less than was scanned: the checks say so once, in words that name it, and keep the scan for a
// later try instead of looking at the whole file round after round.
TEST_F(DamagedIndexes, AScanThatLostHalfItsRowsIsSaidOnceAndKept) {
    historyAfresh({first});
    byOtherProgram(databasePath,
                   {"PRAGMA foreign_keys = OFF",
                    "DELETE FROM file_node WHERE seq % 2 = 0 AND seq NOT IN "
                    "(SELECT parent_seq FROM file_node WHERE parent_seq IS NOT NULL)"});
    ASSERT_TRUE(otherProgram(databasePath)->fetchTexts("PRAGMA foreign_key_check(file_node)").empty());

    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    EXPECT_FALSE(LocalDatabaseCounters::checkSearchIndex(*database)) << "answered whole";
    EXPECT_FALSE(LocalDatabaseCounters::checkSearchIndex(*database));

    ASSERT_EQ(notices.received.size(), 1u) << "said once";
    EXPECT_EQ(notices.received.front().kind, DatabaseNotice::Kind::faultKept);
    EXPECT_NE(notices.received.front().words.find("lost some of its items"), std::string::npos)
        << notices.received.front().words;
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot WHERE checked_at IS NULL"), 1) << "kept for a later try";
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 1) << "the history was set aside";
}

} // namespace
