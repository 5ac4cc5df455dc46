// The term index checked against every search row: damage that leaves the rows as they were and
// that FTS5's own check reports (SQLite's passes, and a search misses rows without an error) is
// found by one round of the idle check, whichever rows it hit, and the index is made anew from
// the nodes. Names the tokenizer finds no word in, or only words outside ASCII, are no damage.
#include "Domain/PathPolicy.hpp"
#include "Storage/DerivedDataCheck.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Support/LocalDatabaseCounters.hpp"
#include "StorageTests/DamagedFileSupport.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "StorageTests/ScanIntoDatabase.hpp"
#include "Support/LocalDatabaseCounters.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;

constexpr int archives = 40;

// An album, an archive folder of compressed logs and a folder of notes, in that order by path, as
// a scan's rows are numbered: the rows of the last logs lie well inside the scan's rows. Of all
// the words, only "gz" begins with a g.
void makeLogTree(const fs::path& root) {
    fs::create_directories(root / "album");
    for (int n = 0; n < 20; ++n) std::ofstream(root / "album" / ("photo " + std::to_string(n) + ".jpg")) << n;
    fs::create_directories(root / "archive");
    for (int n = 0; n < archives; ++n) std::ofstream(root / "archive" / ("day " + std::to_string(n) + ".log.gz")) << n;
    fs::create_directories(root / "notes");
    for (int n = 0; n < 20; ++n) std::ofstream(root / "notes" / ("note " + std::to_string(n) + ".txt")) << n;
}

// The nodes, of every snapshot, that a search for their own name does not find. The rows are
// numbered as their nodes: the search reads no row's content, which a damaged list of rows may
// name without holding.
std::int64_t namesNotFound(LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) {
        std::int64_t missing = 0;
        db.forEachRow("SELECT seq, display_name FROM file_node", {}, [&](const SQLiteRow& row) {
            const auto found = db.fetchInteger(
                "SELECT count(*) FROM search_document WHERE search_document MATCH ? AND rowid = ?",
                {"name : " + doubleQuoted(PathPolicy::normalizedForSearch(row.text("display_name"))),
                 row.integer("seq")});
            if (found != 1) ++missing;
        });
        return missing;
    });
}

// How many rows of the oldest scan a search finds, by their numbers alone.
std::int64_t foundInOldest(LocalDatabase& database, const std::string& expression) {
    return database.read([&](SQLiteConnection& db) {
        return db.fetchInteger("SELECT count(*) FROM search_document WHERE search_document MATCH ? AND rowid "
                               "BETWEEN (SELECT min(seq) FROM file_node WHERE snapshot_seq = "
                               "(SELECT min(seq) FROM scan_snapshot)) AND (SELECT max(seq) FROM file_node WHERE "
                               "snapshot_seq = (SELECT min(seq) FROM scan_snapshot))",
                               {expression});
    }).value_or(-1);
}

// The search row of the oldest scan's "day 20.log.gz" updated to another name as FTS5 updates
// it, then its content given back the old text: the term index holds the other name for it.
void giveBackTheTrueName(const fs::path& file) {
    OtherConnection db(file.string());
    const auto row = db.fetchOne(
        "SELECT id, c0, c1 FROM search_document_content WHERE c2 = (SELECT seq FROM file_node WHERE display_name "
        "= 'day 20.log.gz' AND snapshot_seq = (SELECT min(seq) FROM scan_snapshot))",
        {}, [](const SQLiteRow& r) { return std::tuple(r.integerAt(0), r.text("c0"), r.text("c1")); });
    ASSERT_TRUE(row);
    const auto& [id, name, path] = *row;
    db.execute("UPDATE search_document SET name = 'qqqghost' WHERE rowid = ?", {id});
    db.execute("UPDATE search_document_content SET c0 = ?, c1 = ? WHERE id = ?", {name, path, id});
}

// Flips a byte of each of the last `count` steps between the rows of the list of "gz" on its
// leaf of the oldest segment, as a failing disk would: the leaf reads as whole, and those rows
// are listed under numbers of no row with the word.
void flipRowStepsOfGz(const fs::path& file, int count) {
    OtherConnection db(file.string());
    std::optional<std::pair<std::int64_t, std::vector<std::uint8_t>>> leaf;
    // A segment's pages are keyed from its number shifted by 37; the word is stored after a
    // byte naming the main index, "0", which the word before it shares: one byte shared, two new.
    static constexpr std::uint8_t marker[] = {0x01, 0x02, 'g', 'z'};
    db.forEachRow("SELECT id, block FROM search_document_data WHERE id >= 1 << 37 ORDER BY id", {},
                  [&](const SQLiteRow& row) {
                      const auto block = row.blobAt(1);
                      if (leaf || std::search(block.begin(), block.end(), std::begin(marker), std::end(marker)) ==
                                      block.end())
                          return;
                      leaf.emplace(row.integerAt(0), std::vector<std::uint8_t>(block.begin(), block.end()));
                  });
    ASSERT_TRUE(leaf) << "a leaf holds the word";
    auto& bytes = leaf->second;
    const std::size_t dataEnd = std::size_t{bytes[2]} << 8 | bytes[3];
    std::size_t at = static_cast<std::size_t>(
                         std::search(bytes.begin(), bytes.end(), std::begin(marker), std::end(marker)) - bytes.begin()) +
                     sizeof marker;
    // Its first row's number, then each row's positions (their size, doubled) and the step to the next.
    ASSERT_TRUE(varint(bytes, at));
    std::vector<std::size_t> steps;
    for (int row = 0; row < archives; ++row) {
        const auto size = varint(bytes, at);
        ASSERT_TRUE(size);
        at += *size / 2;
        ASSERT_LE(at, dataEnd) << "the list ends on the leaf";
        if (row + 1 == archives) break;
        steps.push_back(at);
        ASSERT_LT(bytes[at], 0x40) << "a step of one byte";
        ASSERT_TRUE(varint(bytes, at));
    }
    ASSERT_GE(steps.size(), static_cast<std::size_t>(count));
    for (auto step = steps.end() - count; step != steps.end(); ++step) bytes[*step] ^= 0x40;
    db.execute("UPDATE search_document_data SET block = ? WHERE id = ?",
               {SQLiteBlob(bytes.begin(), bytes.end()), leaf->first});
}

// The steps SQLite's machine takes for each part of the oldest scan's check, on a connection of
// the test's own: what a part reads, told by counting rather than by the clock.
std::vector<std::int64_t> stepsOfEachPart(const fs::path& file) {
    OtherConnection db(file.string(), SQLiteConnection::Mode::readOnly);
    std::int64_t steps = 0;
    sqlite3_progress_handler(
        db.handle(), 1,
        [](void* counted) {
            ++*static_cast<std::int64_t*>(counted);
            return 0;
        },
        &steps);
    db.execute("BEGIN");
    const auto scan = db.fetchInteger("SELECT min(seq) FROM scan_snapshot").value_or(0);
    std::vector<std::int64_t> each;
    for (int part = 0; part < derivedPartCount; ++part) {
        const auto before = steps;
        const auto finding = checkDerivedPart(db, scan, static_cast<DerivedPart>(part));
        EXPECT_FALSE(finding.any()) << part << ": " << finding.what;
        each.push_back(steps - before);
    }
    db.execute("COMMIT");
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    return each;
}

class SearchTermsCheck : public ::testing::Test {
protected:
    TemporaryFolder workspace;
    fs::path logs = workspace.path() / "Logs";
    fs::path databasePath = workspace.path() / "Bytegarden" / "local.sqlite";

    void SetUp() override { makeLogTree(logs); }

    // Two scans of the logs in a file made afresh, closed.
    void twoScansAfresh() {
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        for (int n = 0; n < 2; ++n) ASSERT_TRUE(scan(database, logs).snapshot);
    }
};

TEST_F(SearchTermsCheck, TermIndexDamageOfAnOlderScanIsFoundWithinOneRoundAndTheIndexMadeAnew) {
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* missed; // a search that misses rows of the oldest scan
        std::int64_t expected;
    };
    const Case cases[] = {
        {"a row's content given back its true name after an update to another",
         [&] { giveBackTheTrueName(databasePath); }, "name : \"day 20 log gz\"", 1},
        {"bytes flipped in a leaf of the term index", [&] { flipRowStepsOfGz(databasePath, 29); }, "gz", archives},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(twoScansAfresh());
        ASSERT_NO_FATAL_FAILURE(c.make());
        auto database = LocalDatabase::open(databasePath);
        Notices notices(*database);
        ASSERT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
        ASSERT_FALSE(searchIndexWhole(*database)) << "FTS5's own check reports it";
        ASSERT_LT(foundInOldest(*database, c.missed), c.expected) << "the damage is there";

        EXPECT_TRUE(database->checkAtStart());
        const auto rounds = LocalDatabaseCounters::idleRoundsMade(*database);
        while (LocalDatabaseCounters::idleRoundsMade(*database) == rounds) EXPECT_TRUE(LocalDatabaseCounters::checkIdleSlice(*database));

        EXPECT_EQ(foundInOldest(*database, c.missed), c.expected);
        EXPECT_EQ(foundInOldest(*database, "qqqghost"), 0);
        EXPECT_EQ(namesNotFound(*database), 0);
        EXPECT_TRUE(searchIndexWhole(*database));
        EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 0u) << "found by the rows, not by a look at the whole file";
        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        EXPECT_FALSE(anySetAside(databasePath.parent_path()));
    }
}

// A scan's check reads what the scan holds: the scans stored after it add nothing to any part.
// The term index is merged into one segment each time, as the merges at rest leave it, so that
// the steps tell the rows read rather than how many segments a term is looked for in.
TEST_F(SearchTermsCheck, EachPartOfAScansCheckReadsAsMuchWhateverScansAreStoredAfterIt) {
    const auto scans = [&](int count) {
        {
            auto database = LocalDatabase::open(databasePath);
            for (int n = 0; n < count; ++n) ASSERT_TRUE(scan(database, logs).snapshot);
        }
        OtherConnection(databasePath.string())
            .execute("INSERT INTO search_document (search_document) VALUES ('optimize')");
    };
    ASSERT_NO_FATAL_FAILURE(scans(1));
    const auto alone = stepsOfEachPart(databasePath);
    ASSERT_NO_FATAL_FAILURE(scans(15));
    const auto among = stepsOfEachPart(databasePath);
    for (int part = 0; part < derivedPartCount; ++part) {
        const auto at = static_cast<std::size_t>(part);
        EXPECT_LE(among[at], alone[at] * 3 / 2) << "part " << part << ": " << alone[at] << " steps alone";
    }
}

// Every row's name and path are read as the tokenizer reads them: names it finds no word in,
// words outside ASCII alone, and quotes, are no damage to any part of the check.
TEST_F(SearchTermsCheck, NamesOfSeparatorsOrWordsOutsideASCIIAreNoDamage) {
    const auto odd = workspace.path() / "Odd";
    for (const char* name : {"---", "...", "🙂", "日本語", "ёлка.txt", "say \"hi\"", "_", "naïve café"}) {
        fs::create_directories(odd / "~~~" / name);
        std::ofstream(odd / "~~~" / name / name) << name;
    }
    auto database = LocalDatabase::open(databasePath);
    ASSERT_TRUE(scan(database, odd).snapshot);
    database->read([](SQLiteConnection& db) {
        const auto scan = db.fetchInteger("SELECT max(seq) FROM scan_snapshot").value_or(0);
        for (int part = 0; part < derivedPartCount; ++part) {
            const auto finding = checkDerivedPart(db, scan, static_cast<DerivedPart>(part));
            EXPECT_FALSE(finding.any()) << part << ": " << finding.what;
        }
    });
}

// The check a write makes of the rows it added reads the segments it wrote and the row total, not
// the older segments: damage of an older segment's term index is left to the whole accounts, and
// damage of the new segment's, or a row total that did not grow by the rows added, is found.
TEST(AddedSearchIndexAccounts, TheNewSegmentsAndTheRowTotalAreCheckedAndNoOlderSegment) {
    struct Case {
        const char* name;
        bool olderTermsGone;  // every entry of the older segments' term index deleted first
        bool newerTermsGone;  // every entry of the new segment's deleted after the rows went in
        std::int64_t told;    // rows the write says it added, of the 300 it added
        bool addedWhole;
        bool wholeWhole;
    };
    const Case cases[] = {
        {"nothing damaged", false, false, 300, true, true},
        {"an older segment's term index gone", true, false, 300, true, false},
        {"the new segment's term index gone", false, true, 300, false, false},
        {"a row more told than added", false, false, 301, false, true},
    };
    const auto insertRows = [](SQLiteConnection& db, std::int64_t first) {
        for (std::int64_t n = first; n < first + 300; ++n)
            db.execute("INSERT INTO search_document (rowid, name, path, node_seq, snapshot_seq) VALUES (?, ?, ?, ?, 1)",
                       {n, "file " + std::to_string(n), "folder/file " + std::to_string(n), n});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto database = LocalDatabase::inMemory();
        database->write([&](SQLiteConnection& db) { insertRows(db, 1); });
        database->write([&](SQLiteConnection& db) { insertRows(db, 301); });
        database->write([&](SQLiteConnection& db) {
            if (c.olderTermsGone) db.execute("DELETE FROM search_document_idx");
            const SearchIndexTally before = requireSearchIndexSegments(db);
            ASSERT_EQ(before.segments.size(), 2u);
            EXPECT_EQ(before.rows, 600);
            insertRows(db, 601);
            // Written out of the index's memory into its tables.
            db.execute("SAVEPOINT written");
            db.execute("RELEASE written");
            if (c.newerTermsGone) {
                std::string older;
                for (const auto segment : before.segments)
                    older += (older.empty() ? "" : ", ") + std::to_string(segment);
                db.execute("DELETE FROM search_document_idx WHERE segid NOT IN (" + older + ")");
                ASSERT_GT(db.changes(), 0);
            }
            if (c.addedWhole)
                EXPECT_NO_THROW(requireAddedSearchIndexAccounts(db, before, c.told));
            else
                EXPECT_THROW(requireAddedSearchIndexAccounts(db, before, c.told), SQLiteError);
            if (c.wholeWhole)
                EXPECT_NO_THROW(requireSearchIndexAccounts(db));
            else
                EXPECT_THROW(requireSearchIndexAccounts(db), SQLiteError);
        });
    }
}

} // namespace
