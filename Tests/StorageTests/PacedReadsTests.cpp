// A connection opened through the paced reads' VFS reads the file and its log as any other, and
// asks the thread's question within SQLite's longest single step, its check of the whole file,
// where the progress handler is never asked.
#include "Storage/PacedReads.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// Keeps one writing connection open through each test: SQLite folds the log into the file and
// removes it when the last connection closes, so writer_ is what leaves pages in both places for
// the others to read.
class PacedReadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Some thousands of pages, the newest in the log: read from both.
        writer_.emplace(path_, SQLiteConnection::Mode::readWrite);
        // Past a threshold of log pages, a commit would by default checkpoint by itself; 0 turns
        // that off, so the later update stays in the log.
        writer_->execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                         "CREATE TABLE item(id INTEGER PRIMARY KEY, body BLOB NOT NULL); "
                         "CREATE INDEX item_body ON item(body)");
        writer_->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                         "INSERT INTO item(body) SELECT randomblob(200) FROM n");
        // Moves the inserted rows into the database file and empties the log, so that afterwards
        // the log holds only what the update writes.
        writer_->execute("PRAGMA wal_checkpoint(TRUNCATE)");
        writer_->execute("UPDATE item SET body = randomblob(200) WHERE id % 7 = 0");
    }

    std::unique_ptr<SQLiteConnection> paced() {
        auto db = std::make_unique<SQLiteConnection>(path_, SQLiteConnection::Mode::existing, pacedReadsVfs());
        // With memory mapping off, SQLite gets its pages through the VFS's read calls and not from
        // a mapping that would bypass them.
        db->execute("PRAGMA mmap_size = 0");
        return db;
    }

    // Order matters: path_ is built from folder_, and writer_, declared last, is destroyed first,
    // closing its connection before the folder object goes.
    TemporaryFolder folder_;
    std::string path_ = (folder_.path() / "paced.sqlite").string();
    std::optional<SQLiteConnection> writer_;
};

TEST_F(PacedReadsTest, TheCheckOfTheWholeFileAsksAsItReadsAndFindsWhatTheDefaultFinds) {
    const auto answers = [](SQLiteConnection& db) {
        return std::make_pair(db.fetchTexts("PRAGMA quick_check"),
                              db.fetchInteger("SELECT count(*) FROM item WHERE id % 7 = 0 AND length(body) = 200"));
    };
    SQLiteConnection plain(path_, SQLiteConnection::Mode::existing);
    const auto expected = answers(plain);
    ASSERT_EQ(expected.first, std::vector<std::string>{"ok"});
    // Integer division gives 2857, the ids 7, 14 and so on up to 19999.
    ASSERT_EQ(expected.second, 20000 / 7);

    const auto pacedConnection = paced();
    auto& db = *pacedConnection;
    EXPECT_EQ(answers(db), expected) << "outside a pace";
    int asked = 0;
    const std::function<bool()> goesOn = [&] { return ++asked, true; };
    {
        const PacedReads pace(db.handle(), goesOn);
        EXPECT_EQ(db.fetchTexts("PRAGMA quick_check"), expected.first);
        EXPECT_GT(asked, 10) << "asked within the check's walk of the pages";
        EXPECT_EQ(answers(db), expected);
    }
    const int askedWithin = asked;
    // The thread opens a connection of its own, and is joined before the counter is compared, so
    // nothing races on it.
    std::thread([&] {
        EXPECT_EQ(answers(*paced()), expected);
    }).join();
    EXPECT_EQ(answers(db), expected);
    EXPECT_EQ(asked, askedWithin) << "asked by reads out of the pace, or of another thread";
}

TEST_F(PacedReadsTest, AnAnswerToStopCutsTheStatementShortAndIsAskedNoMore) {
    const auto pacedConnection = paced();
    auto& db = *pacedConnection;
    int asked = 0;
    int outerAsked = 0;
    const std::function<bool()> outer = [&] { return ++outerAsked, true; };
    // Answers true at the first and second question and false at the third, which is where the
    // check must end.
    const std::function<bool()> stopsAtTheThird = [&] { return ++asked < 3; };
    const PacedReads outerPace(db.handle(), outer);
    {
        const PacedReads pace(db.handle(), stopsAtTheThird);
        try {
            db.fetchTexts("PRAGMA quick_check");
            ADD_FAILURE() << "the check went on";
        } catch (const SQLiteError& error) {
            EXPECT_EQ(error.primaryCode(), SQLITE_INTERRUPT) << error.what();
        }
        EXPECT_EQ(asked, 3);
        // The stop ends one statement, not the connection: a second full check succeeds within the
        // same pace, and the count stays at 3 because a pace that was told to stop asks no
        // further.
        EXPECT_EQ(db.fetchTexts("PRAGMA quick_check"), std::vector<std::string>{"ok"}) << "the next statement runs";
        EXPECT_EQ(asked, 3);
    }
    // The inner pace replaces the outer one while it lasts, even after its own question has been
    // answered with a stop.
    EXPECT_EQ(outerAsked, 0);
    EXPECT_EQ(db.fetchTexts("PRAGMA quick_check"), std::vector<std::string>{"ok"});
    EXPECT_GT(outerAsked, 0) << "the pace around it asked again once it ended";
}

} // namespace
