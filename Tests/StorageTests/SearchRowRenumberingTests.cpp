// Search rows numbered as an earlier version numbered them are renumbered as their nodes a short
// write at a time: whatever the numbers, every node ends with one row under its own number, the
// searches find what they found, and FTS5's own check passes. A quit keeps the steps done and the
// next start moves only the rows left; a save asked for meanwhile goes before the next step.
#include "Storage/LogRoom.hpp"
#include "Storage/Schema.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/SearchIndexMerges.hpp"
#include "Storage/SearchRowRenumbering.hpp"

#include "StorageTests/DamagedFileSupport.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "StorageTests/SmallVolume.hpp"
#include "Support/LocalDatabaseCounters.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/SearchInsightsSnapshots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bytegarden {
namespace {

using testing::SnapshotEntry;
using testing::StoredSnapshots;

const std::vector<std::string> words = {"apple", "banana", "cherry", "notes", "docs", "music"};

// A scan's entries: a few folders of files whose names begin with the words, `salt` making each
// scan's names its own.
std::vector<SnapshotEntry> scanEntries(int salt, int perWord) {
    std::vector<SnapshotEntry> entries;
    for (const char* folder : {"docs", "music"})
        for (const char* word : {"apple", "banana", "cherry"})
            for (int n = 0; n < perWord; ++n)
                entries.emplace_back(std::string(folder) + "/" + word + std::to_string(salt * 100 + n) + " notes.txt",
                                     FileKind::regular, 10 + n);
    return entries;
}

// What each word finds, node by node: a search's rows as the index holds them.
using Found = std::map<std::string, std::vector<std::int64_t>>;

Found searchIn(SQLiteConnection& db) {
    Found found;
    for (const auto& word : words)
        found[word] = db.fetchAll("SELECT DISTINCT node_seq FROM search_document WHERE search_document MATCH ? ORDER BY node_seq",
                                  {word + "*"}, [](const SQLiteRow& row) { return row.integerAt(0); });
    return found;
}

// What an index made anew from the nodes finds, without keeping it: the write rolls back.
Found searchMadeFromNodes(LocalDatabase& database) {
    struct NotKept {};
    Found found;
    try {
        database.queue().write([&](SQLiteConnection& db) {
            remakeSearchIndex(db, false);
            found = searchIn(db);
            throw NotKept{};
        });
    } catch (const NotKept&) {
    }
    return found;
}

std::int64_t countOf(LocalDatabase& database, const char* sql) {
    return database.read([&](SQLiteConnection& db) { return db.fetchInteger(sql).value_or(-1); });
}

std::int64_t unnumbered(LocalDatabase& database) {
    return countOf(database, "SELECT count(*) FROM search_document WHERE rowid IS NOT node_seq");
}

bool recorded(LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) { return Migrations::searchRowsNumberedAsNodes(db); });
}

// Every node has one row under its own number, and both checks of the index pass.
void expectNumberedAsNodes(LocalDatabase& database) {
    EXPECT_TRUE(recorded(database));
    EXPECT_EQ(unnumbered(database), 0);
    EXPECT_EQ(countOf(database, "SELECT count(*) FROM search_document"),
              countOf(database, "SELECT count(*) FROM file_node"));
    EXPECT_EQ(countOf(database, "SELECT count(*) FROM file_node WHERE seq NOT IN (SELECT rowid FROM search_document)"),
              0);
    database.write([](SQLiteConnection& db) {
        EXPECT_NO_THROW(db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')"));
        EXPECT_NO_THROW(requireSearchIndexAccounts(db));
    });
}

// The rows as an earlier version left them: the i-th row in node order under `numberOf(i, node)`,
// and the renumbering's record gone.
using Numbering = std::function<std::int64_t(std::size_t i, std::int64_t node, const std::vector<std::int64_t>& nodes)>;

void numberRows(SQLiteConnection& db, const Numbering& numberOf) {
    struct Row {
        std::string name, path;
        std::int64_t node, snapshot;
    };
    const auto rows = db.fetchAll("SELECT name, path, node_seq, snapshot_seq FROM search_document ORDER BY node_seq", {},
                                  [](const SQLiteRow& row) {
                                      return Row{row.text("name"), row.text("path"), row.integer("node_seq"),
                                                 row.integer("snapshot_seq")};
                                  });
    std::vector<std::int64_t> nodes;
    for (const auto& row : rows) nodes.push_back(row.node);
    db.execute("DELETE FROM search_document");
    for (std::size_t i = 0; i < rows.size(); ++i)
        db.execute("INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) VALUES (?, ?, ?, ?, ?)",
                   {numberOf(i, rows[i].node, nodes), rows[i].name, rows[i].path, rows[i].node, rows[i].snapshot});
    db.execute("DELETE FROM schema_migrations WHERE identifier = ?", {std::string(Migrations::searchRowNumbersIdentifier)});
}

// Every row under another node's number, across the scans, in an order that no rule of numbering
// gives (a fixed shuffle).
std::int64_t shuffled(std::size_t i, std::int64_t, const std::vector<std::int64_t>& nodes) {
    static std::map<std::size_t, std::vector<std::size_t>> orders;
    auto& order = orders[nodes.size()];
    if (order.empty()) {
        for (std::size_t k = 0; k < nodes.size(); ++k) order.push_back(k);
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
    }
    return nodes[order[i]];
}

struct NumberingCase {
    const char* name;
    Numbering numberOf;
    // Run on the rows so numbered: a second row of a node, a row of a node that is gone.
    std::function<void(SQLiteConnection&)> more;
};

const NumberingCase numberings[] = {
    {"after a first row gone", [](std::size_t, std::int64_t node, const auto&) { return node + 1; }, {}},
    {"each a number below its node", [](std::size_t, std::int64_t node, const auto&) { return node - 1; }, {}},
    {"swapped in pairs",
     [](std::size_t i, std::int64_t, const auto& nodes) { return nodes[(i ^ 1) < nodes.size() ? (i ^ 1) : i]; }, {}},
    {"shuffled across the scans", shuffled, {}},
    {"far above every node", [](std::size_t, std::int64_t node, const auto&) { return node + 1000000; }, {}},
    {"a node with a second row",
     [](std::size_t, std::int64_t node, const auto&) { return node + 3; },
     [](SQLiteConnection& db) {
         db.execute("INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) SELECT 2, name, path, "
                    "node_seq, snapshot_seq FROM search_document WHERE rowid = (SELECT max(rowid) FROM search_document)");
     }},
    {"a row whose node is gone",
     shuffled,
     [](SQLiteConnection& db) {
         db.execute("INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) VALUES "
                    "((SELECT max(seq) FROM file_node) + 5, 'gone', 'gone', 999999, 1)");
     }},
};

const SearchRowRenumbering::Limits shares[] = {{3, 1}, {16, 4}, {}};

TEST(SearchRowRenumbering, EveryNumberingOfAnEarlierVersionEndsWithEachRowNumberedAsItsNode) {
    for (const auto& numbering : numberings) {
        for (const auto share : shares) {
            SCOPED_TRACE(std::string(numbering.name) + ", " + std::to_string(share.read) + " rows read and " +
                         std::to_string(share.moved) + " moved a step");
            StoredSnapshots stored;
            for (int scan = 1; scan <= 3; ++scan) stored.commit(scanEntries(scan, 4));
            auto& database = *stored.database;
            const auto expected = searchMadeFromNodes(database);
            database.write([&](SQLiteConnection& db) {
                numberRows(db, numbering.numberOf);
                if (numbering.more) numbering.more(db);
            });
            ASSERT_GT(unnumbered(database), 0);
            ASSERT_FALSE(recorded(database));

            SearchRowRenumbering renumbering(share);
            const auto rows = countOf(database, "SELECT count(*) FROM search_document");
            std::int64_t read = 0;
            std::int64_t moved = 0;
            int steps = 0;
            for (bool done = false; !done; ++steps) {
                ASSERT_LT(steps, 10000) << "the steps come to an end";
                const auto step = database.write([&](SQLiteConnection& db) { return renumbering.step(db); });
                read += step.read;
                moved += step.moved;
                EXPECT_LE(step.read, share.read);
                EXPECT_LE(step.moved, 3 * share.moved) << "a step moves about its share, however the rows chain";
                done = step.done;
                if (!done && steps % 4 == 0) {
                    EXPECT_FALSE(recorded(database)) << "recorded only once all is done";
                    EXPECT_EQ(database.read(searchIn), expected) << "found the same during the renumbering";
                }
            }
            // With no other write in between, each step goes on where the last one ended: a row is
            // read again only once moved past the others.
            EXPECT_LE(read, rows + moved);
            expectNumberedAsNodes(database);
            EXPECT_EQ(database.read(searchIn), expected);
        }
    }
}

class SearchRowRenumberingOnFile : public ::testing::Test {
protected:
    bytegarden::testing::TemporaryFolder folder;
    std::filesystem::path path = folder.path() / "local.sqlite";
    Found expected;
    std::int64_t initiallyUnnumbered = 0;

    // Files of each word in each folder of a scan.
    virtual int perWord() const { return 5; }

    // A history of three scans as an earlier version numbered its search rows.
    void SetUp() override {
        StoredSnapshots stored(LocalDatabase::open(path));
        for (int scan = 1; scan <= 3; ++scan) stored.commit(scanEntries(scan, perWord()));
        expected = searchMadeFromNodes(*stored.database);
        stored.database->write([](SQLiteConnection& db) { numberRows(db, shuffled); });
        initiallyUnnumbered = unnumbered(*stored.database);
        ASSERT_GT(initiallyUnnumbered, 40);
    }
};

TEST_F(SearchRowRenumberingOnFile, AQuitKeepsTheStepsDoneAndTheNextStartMovesOnlyTheRowsLeft) {
    std::int64_t leftAtQuit = 0;
    {
        auto database = LocalDatabase::open(path);
        ASSERT_FALSE(recorded(*database)) << "left owed by the opening";
        int steps = 0;
        LocalDatabaseCounters::setRenumbering(*database, {16, 4},
                                              [&](SQLiteConnection&, const SearchRowRenumbering::Step&) {
                                                  if (++steps == 5) database->queue().stopLockWaits();
                                              });
        database->settleOwedWork();
        EXPECT_EQ(steps, 5) << "no step after the quit";
        EXPECT_FALSE(recorded(*database));
        leftAtQuit = unnumbered(*database);
        EXPECT_LT(leftAtQuit, initiallyUnnumbered) << "the steps done are kept";
        EXPECT_GT(leftAtQuit, 0);
        EXPECT_EQ(database->read(searchIn), expected);
    }
    auto next = LocalDatabase::open(path);
    EXPECT_FALSE(recorded(*next));
    EXPECT_EQ(unnumbered(*next), leftAtQuit);
    EXPECT_EQ(next->read(searchIn), expected);
    std::int64_t moved = 0;
    LocalDatabaseCounters::setRenumbering(*next, {},
                                          [&](SQLiteConnection&, const SearchRowRenumbering::Step& step) {
                                              moved += step.moved;
                                          });
    next->settleOwedWork();
    EXPECT_EQ(moved, leftAtQuit) << "each row left moved once, none done before moved again";
    expectNumberedAsNodes(*next);
    EXPECT_EQ(next->read(searchIn), expected);
}

// A step writes its moved rows as new segments of the index and merges none (a merge inside it
// would hold the writer for as long as the segments it met are large); the merges take turns of
// their own, which make the steps read no row again, and the index ends merged as a save leaves it.
TEST_F(SearchRowRenumberingOnFile, TheStepsMergeNothingThemselvesReadNoRowAgainAndLeaveTheIndexMerged) {
    // The rows the same steps read with nothing written between them.
    const auto alone = folder.path() / "alone.sqlite";
    std::filesystem::copy_file(path, alone);
    std::int64_t readAlone = 0;
    {
        auto copy = LocalDatabase::open(alone);
        SearchRowRenumbering renumbering({16, 4});
        for (bool done = false; !done;) {
            const auto step = copy->write([&](SQLiteConnection& db) { return renumbering.step(db); });
            readAlone += step.read;
            done = step.done;
        }
    }

    auto database = LocalDatabase::open(path);
    const auto segments = [&] {
        return database->read([](SQLiteConnection& db) { return requireSearchIndexSegments(db).segments; });
    };
    std::int64_t read = 0;
    int steps = 0;
    LocalDatabaseCounters::setRenumbering(*database, {16, 4},
                                          [&](SQLiteConnection&, const SearchRowRenumbering::Step& step) {
                                              read += step.read;
                                              // Steps that start over after every merge never end.
                                              if (++steps == 1000) database->queue().stopLockWaits();
                                          });
    auto last = segments();
    int merges = 0;
    LocalDatabaseCounters::watchRenumbering(*database, [&](OwedWork::Turn turn, std::chrono::steady_clock::duration) {
        const auto now = segments();
        if (turn == OwedWork::Turn::step) {
            EXPECT_TRUE(std::includes(now.begin(), now.end(), last.begin(), last.end()))
                << "a segment merged inside step " << steps;
        }
        if (turn == OwedWork::Turn::merge && now != last) ++merges;
        last = now;
    });
    database->settleOwedWork();
    EXPECT_GT(steps, 10);
    EXPECT_GT(merges, 0);
    EXPECT_EQ(read, readAlone) << "the merges between the steps made them read rows again";
    expectNumberedAsNodes(*database);
    EXPECT_EQ(database->read(searchIn), expected);
    EXPECT_FALSE(database->write([](SQLiteConnection& db) {
        return SearchIndexMerges::mergeStep(db, SearchIndexMerges::pagesAfterCommit);
    })) << "left to merge";
}

// A merge between steps that a write is asked for during gives way: it is cut short and rolled
// back, the write goes next, and the merge is made again after it. The index ends merged, whole
// and found as the nodes say.
TEST_F(SearchRowRenumberingOnFile, AMergeGivesWayToAWriteAskedForMeanwhileAndIsMadeAgainAfterIt) {
    auto database = LocalDatabase::open(path);
    std::thread write;
    std::atomic<bool> written{false};
    LocalDatabaseCounters::setRenumbering(*database, {16, 4}, {}, [&](SQLiteConnection& db) {
        // The first merge that finds segments enough to merge: a write asked for as it begins.
        if (write.joinable() || requireSearchIndexSegments(db).segments.size() < 4) return;
        write = std::thread([&] {
            database->write([&](SQLiteConnection& db) {
                db.execute("INSERT INTO user_preference (key, value_json, updated_at) VALUES ('asked', '1', 'now')");
                written = true;
            });
        });
        while (database->queue().writesWaiting() == 0) std::this_thread::yield();
    });
    int waysGiven = 0;
    std::optional<bool> writtenBeforeTheMergeAgain;
    LocalDatabaseCounters::watchRenumbering(*database, [&](OwedWork::Turn turn, std::chrono::steady_clock::duration) {
        // Heard once the turn is rolled back: the write may have run by then.
        if (turn == OwedWork::Turn::gaveWay) ++waysGiven;
        if (turn == OwedWork::Turn::merge && waysGiven > 0 && !writtenBeforeTheMergeAgain)
            writtenBeforeTheMergeAgain = written.load();
    });
    database->settleOwedWork();
    ASSERT_TRUE(write.joinable()) << "a merge found segments to merge";
    write.join();
    EXPECT_EQ(waysGiven, 1);
    EXPECT_EQ(writtenBeforeTheMergeAgain, std::optional(true));
    EXPECT_EQ(countOf(*database, "SELECT count(*) FROM user_preference WHERE key = 'asked'"), 1);
    expectNumberedAsNodes(*database);
    EXPECT_EQ(database->read(searchIn), expected);
    EXPECT_TRUE(testing::searchIndexWhole(*database));
    EXPECT_FALSE(database->write([](SQLiteConnection& db) {
        return SearchIndexMerges::mergeStep(db, SearchIndexMerges::pagesAfterCommit);
    })) << "left to merge";
}

// The save's writes each take their turn before the next step; its rows, numbered by the index
// meanwhile, are renumbered with the rest.
TEST_F(SearchRowRenumberingOnFile, ASaveAskedForMeanwhileIsSavedBeforeTheRenumberingEnds) {
    auto database = LocalDatabase::open(path);
    StoredSnapshots more(database);
    std::atomic<bool> saved{false};
    std::thread save;
    int steps = 0;
    int stepsAfterTheSave = 0;
    LocalDatabaseCounters::setRenumbering(
        *database, {16, 4}, [&](SQLiteConnection& db, const SearchRowRenumbering::Step& step) {
            ++steps;
            if (steps == 2)
                save = std::thread([&] {
                    more.commit(scanEntries(9, 5));
                    saved = true;
                });
            if (saved) {
                ++stepsAfterTheSave;
                EXPECT_EQ(db.fetchInteger("SELECT count(*) FROM scan_snapshot"), 4);
            }
            // The step ends once the save is done or waits for the writer: then it goes next.
            while (save.joinable() && !saved && database->queue().writesWaiting() == 0) std::this_thread::yield();
            if (step.done) {
                EXPECT_TRUE(saved) << "the save came before the last step";
            }
        });
    database->settleOwedWork();
    save.join();
    EXPECT_TRUE(saved);
    EXPECT_GT(stepsAfterTheSave, 0);
    expectNumberedAsNodes(*database);
    const auto withTheSave = searchMadeFromNodes(*database);
    EXPECT_GT(withTheSave.at("apple").size(), expected.at("apple").size());
    EXPECT_EQ(database->read(searchIn), withTheSave);
}

// Rows enough that the steps write into the log several times what it is let keep.
class SearchRowRenumberingOnALargerFile : public SearchRowRenumberingOnFile {
protected:
    int perWord() const override { return 150; }
};

// A read another program leaves open keeps in the log every page written after it began, however
// often the log is copied: the steps rest once the log keeps more than it is let keep, rather
// than grow it by all they write, and go on once the read has ended. The quit ends a rest, the
// steps done kept.
TEST_F(SearchRowRenumberingOnALargerFile, TheStepsRestWhileAReadLeftOpenKeepsTheLogFromTheFile) {
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "the quit comes during the rest" : "the read ends during the rest");
        const auto file = folder.path() / (quit ? "quit.sqlite" : "read-ends.sqlite");
        std::filesystem::copy_file(path, file);
        auto database = LocalDatabase::open(file);
        std::optional<testing::OtherConnection> reader;
        std::int64_t largestLog = 0;
        LocalDatabaseCounters::setRenumbering(*database, {64, 16}, [&](SQLiteConnection& db, const SearchRowRenumbering::Step&) {
            if (!reader) {
                reader.emplace(file.string());
                reader->execute("BEGIN");
                reader->fetchInteger("SELECT count(*) FROM search_document_content");
            }
            largestLog = std::max(largestLog, LogRoom::logSize(db).value_or(0));
        });
        int rests = 0;
        LocalDatabaseCounters::watchRenumbering(*database, [&](OwedWork::Turn turn, std::chrono::steady_clock::duration) {
            if (turn != OwedWork::Turn::rested) return;
            ++rests;
            if (quit) database->queue().stopLockWaits();
            else reader->execute("COMMIT");
        });
        database->settleOwedWork();
        EXPECT_EQ(rests, 1);
        EXPECT_LE(largestLog, 2 * LogRoom::sizeLimit) << "the log grew by what the steps wrote";
        if (quit) {
            EXPECT_FALSE(recorded(*database));
            EXPECT_LT(unnumbered(*database), initiallyUnnumbered) << "the steps done are kept";
            EXPECT_EQ(database->read(searchIn), expected);
        } else {
            expectNumberedAsNodes(*database);
            EXPECT_EQ(database->read(searchIn), expected);
        }
        reader.reset();
    }
}

// A disk that fills up ends the steps, and leaves no room taken by the log: a turn that failed gives
// its pages back at once, and a turn commits only when the disk has room to copy it into the file
// (committed, its pages would stay in the log, and the disk full, until room is made). The room
// that is gone went into the file with the steps done. With room again, the next start goes on
// from where the steps got to.
TEST_F(SearchRowRenumberingOnALargerFile, ADiskThatFillsUpEndsTheStepsAndTheLogGivesItsRoomBack) {
    // From less than a turn writes to about what all the steps need.
    for (const std::uintmax_t room : {std::uintmax_t{64} << 10, std::uintmax_t{512} << 10, std::uintmax_t{1536} << 10,
                                      std::uintmax_t{6} << 20}) {
        SCOPED_TRACE("room " + std::to_string(room));
        const testing::SmallVolume volume(folder.path() / ("volume-" + std::to_string(room)), 24);
        if (!volume.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
        const auto file = volume.path() / "local.sqlite";
        std::filesystem::copy_file(path, file);
        {
            auto database = LocalDatabase::open(file);
            // Steps of one size, not sized by the time the last one took.
            LocalDatabaseCounters::setRenumbering(*database, {});
            const auto pageSize = countOf(*database, "PRAGMA page_size");
            volume.fill(room);
            const auto before = volume.freeBytes();
            const auto fileBefore = static_cast<std::int64_t>(testing::fileSize(file));
            EXPECT_NO_THROW(database->settleOwedWork());
            const auto intoFile = static_cast<std::int64_t>(testing::fileSize(file)) - fileBefore;
            if (!recorded(*database)) {
                EXPECT_GE(volume.freeBytes() + intoFile, before - 2 * pageSize)
                    << "free before " << before << ", after " << volume.freeBytes() << ", into the file " << intoFile
                    << ", log " << LogRoom::logSize(file).value_or(-1);
            }
            EXPECT_EQ(database->read(searchIn), expected);
        }
        volume.emptyFiller();
        auto next = LocalDatabase::open(file);
        next->settleOwedWork();
        expectNumberedAsNodes(*next);
        EXPECT_EQ(next->read(searchIn), expected);
    }
}

} // namespace
} // namespace bytegarden
