// A damaged search index, or an index whose entries disagree with its table, is mended where it
// is: each is derived from the stored rows, so it is made anew from them, every snapshot stays,
// and the write that met the damage is made. Damage in the
// stored rows themselves still sets the history aside. The look at the whole file that tells the
// two apart holds up no read (a read that would have to wait for it fails at once instead) and
// ends with the quit, leaving the file where it is.
#include "Domain/PathPolicy.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "StorageTests/DamagedFileSupport.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "StorageTests/ScanIntoDatabase.hpp"
#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"
#include "Support/HeldLook.hpp"
#include "Support/HeldWrite.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/LocalDatabaseCounters.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t pageSize = 16384;

// How many of a snapshot's nodes the index finds for a word.
std::int64_t found(LocalDatabase& database, const SnapshotID& snapshot, const std::string& word) {
    return database.read([&](SQLiteConnection& db) {
        return db.fetchInteger("SELECT count(*) FROM search_document JOIN scan_snapshot s ON s.seq = snapshot_seq "
                               "WHERE s.id = ? AND search_document MATCH ?",
                               {snapshot.storageValue(), "\"" + word + "\"*"});
    }).value_or(-1);
}

// Until `blocks` blocks wait in line for the writer's turn.
void untilWaiting(SQLiteQueue& queue, std::uint64_t blocks) {
    while (queue.writesWaiting() < blocks) std::this_thread::yield();
}

// Damages a closed database with a connection of its own, as another program or the disk would.
void damage(const fs::path& file, const std::string& sql) {
    OtherConnection db(file.string());
    // Needs no shared memory, which the slow mount does not map.
    db.execute("PRAGMA locking_mode = EXCLUSIVE");
    db.execute(sql);
}

// The parameter: whether the database lies on the slow pass-through mount, which maps no shared
// memory, so that the database holds its file alone and reads queue on its writer.
class DamagedDatabaseFile : public ::testing::TestWithParam<bool> {
protected:
    TemporaryFolder workspace;
    fs::path first = workspace.path() / "First";
    fs::path second = workspace.path() / "Second";
    fs::path databasePath = workspace.path() / "Bytegarden" / "local.sqlite";

    bool alone() const { return GetParam(); }

    void SetUp() override {
        makeTree(first, 5, 40);
        fs::create_directories(second);
        for (int f = 0; f < 30; ++f) std::ofstream(second / ("part " + std::to_string(f))) << f;
        if (alone()) {
            if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
            fs::create_directories(workspace.path() / "data");
            mount_ = std::make_unique<SlowMount>(workspace.path() / "data");
            databasePath = mount_->path() / "Bytegarden" / "local.sqlite";
        }
    }
    void TearDown() override { mount_.reset(); }

    std::int64_t count(LocalDatabase& database, const std::string& sql) {
        return database.read([&](SQLiteConnection& db) { return db.fetchInteger(sql); }).value_or(-1);
    }

    void expectFoundBeforeTheSaveWrites(const std::function<void()>& make);

    // A folder whose scans leave segments of several pages: an emptied term index hides their
    // terms, and a read of their accounts takes many of SQLite's steps.
    fs::path largerTree() {
        const auto larger = workspace.path() / "Larger";
        if (!fs::exists(larger)) makeTree(larger, 20, 50);
        return larger;
    }

    std::unique_ptr<SlowMount> mount_;
};

// The index's structure record overwritten, gone or zeroed, as any damage that makes the index's
// constructor or its changes fail: every commit met it, and nothing was stored again.
TEST_P(DamagedDatabaseFile, ASearchIndexDamagedIsRebuiltInPlaceAndTheScanThatMetItIsStored) {
    struct Case {
        const char* name;
        const char* damage;
    };
    const Case cases[] = {
        {"structure overwritten",
         "UPDATE search_document_data SET block = x'A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5' WHERE id = 10"},
        {"structure gone", "DELETE FROM search_document_data WHERE id = 10"},
        // Answered with a bare constraint failure on every change, not as damage.
        {"structure zeroed", "UPDATE search_document_data SET block = zeroblob(16) WHERE id = 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        const auto before = scan(database, first);
        ASSERT_TRUE(before.snapshot);
        // Met afresh, as the next start meets it: the connection that wrote the index keeps its
        // structure in memory.
        database.reset();
        damage(databasePath, c.damage);
        database = LocalDatabase::open(databasePath);
        ASSERT_FALSE(searchIndexWhole(*database));
        Notices notices(*database);

        const auto outcome = scan(database, second);

        ASSERT_FALSE(outcome.failure) << outcome.failure->what();
        ASSERT_TRUE(outcome.snapshot);
        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        EXPECT_FALSE(anySetAside(databasePath.parent_path()));
        EXPECT_TRUE(searchIndexWhole(*database));
        EXPECT_EQ(found(*database, *before.snapshot, "file"), 5 * 40);
        EXPECT_EQ(found(*database, *outcome.snapshot, "part"), 30);
        // As the next start reads it.
        database.reset();
        auto reopened = LocalDatabase::open(databasePath);
        EXPECT_EQ(count(*reopened, "SELECT count(*) FROM scan_snapshot"), 2);
        EXPECT_EQ(integrityCheck(*reopened), std::vector<std::string>{"ok"});
        EXPECT_TRUE(searchIndexWhole(*reopened));
        EXPECT_EQ(found(*reopened, *outcome.snapshot, "part"), 30);
    }
}

// How many of the stored nodes a search for their own name does not find.
std::int64_t namesNotFound(LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) {
        std::int64_t missing = 0;
        db.forEachRow("SELECT seq, display_name FROM file_node", {}, [&](const SQLiteRow& row) {
            const auto found = db.fetchInteger(
                "SELECT count(*) FROM search_document WHERE search_document MATCH ? AND node_seq = ?",
                {"name : " + doubleQuoted(PathPolicy::normalizedForSearch(row.text("display_name"))),
                 row.integer("seq")});
            if (found != 1) ++missing;
        });
        return missing;
    });
}

// Cuts the structure's record of its first segment short by half its pages, as a lost write of
// the record in the middle of a merge would leave it. Every number in the record is small enough
// for one byte.
void cutFirstSegmentShort(const fs::path& file) {
    OtherConnection db(file.string());
    // Needs no shared memory, which the slow mount does not map.
    db.execute("PRAGMA locking_mode = EXCLUSIVE");
    std::vector<std::uint8_t> record;
    db.forEachRow("SELECT block FROM search_document_data WHERE id = 10", {}, [&](const SQLiteRow& row) {
        record.assign(row.blobAt(0).begin(), row.blobAt(0).end());
    });
    // The cookie, the numbers of levels and segments and the write counter; the first level's
    // merge state and its number of segments; then the first segment's number, first and last page.
    constexpr std::size_t last = 4 + 3 + 2 + 2;
    ASSERT_GT(record.size(), last);
    for (std::size_t at = 4; at <= last; ++at) ASSERT_LT(record[at], 0x80) << at;
    ASSERT_GE(record[last], 4) << "a segment of a few pages";
    record[last] = static_cast<std::uint8_t>(record[last] / 2);
    db.execute("UPDATE search_document_data SET block = ? WHERE id = 10", {SQLiteBlob(record.begin(), record.end())});
}

// A scan of `folder` (30 files named "part ...") saved onto a search index damaged silently: the
// damage met (by the save, before it wrote, or before it), looked at once and mended in place.
void expectSavedAndTheIndexMendedWithOneLook(const std::shared_ptr<LocalDatabase>& database, const fs::path& folder,
                                            const Notices& notices) {
    const auto outcome = scan(database, folder);
    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    ASSERT_TRUE(outcome.snapshot);
    EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u) << "one look at the one damage";
    EXPECT_EQ(namesNotFound(*database), 0) << "every name the nodes hold is found";
    EXPECT_EQ(found(*database, *outcome.snapshot, "part"), 30);
    EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
    EXPECT_TRUE(searchIndexWhole(*database));
}

// Damage of the search index that raises no error when a save writes beside it, and that FTS5's own
// check (which no idle moment makes where the file is held alone) may pass: an emptied term index,
// which leads no lookup to its page; a segment whose last pages its structure has lost, as a lost
// write of it in the middle of a merge leaves it; a segment whose pages are gone. Each is found
// before the save writes, the index made anew from the nodes, and the save then made: every name
// is found as soon as it ends. The idle check, which where the file is held alone makes only the
// index's accounts, finds each before any save as well.
// One damage of the kind above, found by the save and, made again, found when idle first. A test
// for each kind, so that the runs on the slow mount spread over the shards.
void DamagedDatabaseFile::expectFoundBeforeTheSaveWrites(const std::function<void()>& make) {
    const auto larger = largerTree();
    for (const bool idleFirst : {false, true}) {
        SCOPED_TRACE(idleFirst ? "found when idle" : "found by the save");
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(scan(database, larger).snapshot);
        database.reset();
        ASSERT_NO_FATAL_FAILURE(make());
        database = LocalDatabase::open(databasePath);
        Notices notices(*database);

        if (idleFirst) {
            EXPECT_TRUE(LocalDatabaseCounters::checkSearchIndex(*database));
            EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u);
            EXPECT_EQ(namesNotFound(*database), 0) << "every name the nodes hold is found";
        }
        ASSERT_NO_FATAL_FAILURE(expectSavedAndTheIndexMendedWithOneLook(database, second, notices));

        EXPECT_TRUE(LocalDatabaseCounters::checkSearchIndex(*database));
        EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u);
        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        EXPECT_FALSE(anySetAside(databasePath.parent_path()));
        EXPECT_TRUE(searchIndexWhole(*database));
    }
}

TEST_P(DamagedDatabaseFile, SilentDamageOfTheSearchIndexIsFoundBeforeTheSaveWritesTermIndexEmptied) {
    expectFoundBeforeTheSaveWrites([&] { damage(databasePath, "DELETE FROM search_document_idx"); });
}

TEST_P(DamagedDatabaseFile, SilentDamageOfTheSearchIndexIsFoundBeforeTheSaveWritesSegmentCutShort) {
    expectFoundBeforeTheSaveWrites([&] { cutFirstSegmentShort(databasePath); });
}

TEST_P(DamagedDatabaseFile, SilentDamageOfTheSearchIndexIsFoundBeforeTheSaveWritesSegmentPagesGone) {
    expectFoundBeforeTheSaveWrites(
        [&] { damage(databasePath, "DELETE FROM search_document_data WHERE id BETWEEN 2 << 37 AND (3 << 37) - 1"); });
}

// The index's whole accounts are read before the first save of an open file, and before a later one
// only once another connection has written or a write of ours failed: damage another program
// leaves while the file is open, between two saves, is still found before the second writes.
TEST_P(DamagedDatabaseFile, TheWholeAccountsAreReadAgainOnlyOnceTheFileChangedOtherwiseThanByOurSaves) {
    if (alone()) GTEST_SKIP() << "no other program writes a file held alone";
    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    auto& accounts = database->searchIndexAccounts();
    ASSERT_TRUE(scan(database, first).snapshot);
    const auto reads = accounts.wholeReads();
    EXPECT_EQ(reads, 1u);
    ASSERT_TRUE(scan(database, first).snapshot);
    EXPECT_EQ(accounts.wholeReads(), reads) << "only our own saves wrote since";

    // A write of ours that failed, for want of room, say.
    EXPECT_THROW(database->write([](SQLiteConnection&) { throw SQLiteError(SQLITE_FULL, "database or disk is full"); }),
                 SQLiteError);
    ASSERT_TRUE(scan(database, first).snapshot);
    EXPECT_EQ(accounts.wholeReads(), reads + 1) << "after a failed write";
    EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 0u);

    OtherConnection(databasePath.string()).execute("DELETE FROM search_document_idx");
    ASSERT_NO_FATAL_FAILURE(expectSavedAndTheIndexMendedWithOneLook(database, second, notices));
    EXPECT_EQ(accounts.wholeReads(), reads + 3) << "after another program wrote, and after the mend";
}

// A scan that runs has the accounts read for its save meanwhile: the save reads them no more.
// What the read ahead finds damaged it leaves to the save, which mends it as ever.
TEST_P(DamagedDatabaseFile, TheAccountsAreReadWhileAScanRunsAndItsSaveReadsThemNoMoreUnlessFoundDamaged) {
    if (alone()) GTEST_SKIP() << "no other program writes a file held alone";
    ASSERT_TRUE(scan(LocalDatabase::open(databasePath), first).snapshot);
    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    auto& accounts = database->searchIndexAccounts();
    const auto scanRuns = [&] {
        database->scanRunning(true);
        LocalDatabaseCounters::settleReadAhead(*database);
    };
    scanRuns();
    EXPECT_EQ(accounts.wholeReads(), 1u) << "read while the scan ran";
    ASSERT_TRUE(scan(database, first).snapshot);
    EXPECT_EQ(accounts.wholeReads(), 1u) << "the save found them read";
    database->scanRunning(false);

    OtherConnection(databasePath.string()).execute("DELETE FROM search_document_idx");
    scanRuns();
    EXPECT_EQ(accounts.wholeReads(), 2u);
    EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 0u) << "the read ahead mends nothing itself";
    expectSavedAndTheIndexMendedWithOneLook(database, second, notices);
}

// The read ahead is a read: a write asked for while it waits for the writer goes first, and the
// read is made after it.
TEST_P(DamagedDatabaseFile, TheReadAheadGivesWayToAWriteAskedForMeanwhile) {
    auto database = LocalDatabase::open(databasePath);
    ASSERT_TRUE(scan(database, first).snapshot);
    database.reset();
    database = LocalDatabase::open(databasePath);
    auto& accounts = database->searchIndexAccounts();
    auto& queue = database->queue();

    HeldWriterTurn held(queue);
    database->scanRunning(true);
    untilWaiting(queue, 1);
    std::uint64_t readsWhenWritten = 0;
    auto write = std::async(std::launch::async, [&] {
        database->write([&](SQLiteConnection& db) {
            readsWhenWritten = accounts.wholeReads();
            db.execute("CREATE TABLE written_meanwhile (x)");
        });
    });
    untilWaiting(queue, 2);
    held.commit();
    write.get();
    LocalDatabaseCounters::settleReadAhead(*database);

    EXPECT_EQ(readsWhenWritten, 0u) << "the write went before the read";
    EXPECT_EQ(LocalDatabaseCounters::readAheadWaysGiven(*database), 1u);
    EXPECT_EQ(accounts.wholeReads(), 1u) << "read after the write";
    ASSERT_TRUE(scan(database, second).snapshot);
    EXPECT_EQ(accounts.wholeReads(), 1u) << "the save found them read";
    database->scanRunning(false);
}

// A write asked for once the read ahead has begun goes first too: the read lets it go before any
// step of SQLite's that it cannot cut short (a count of a table is one), not after.
TEST_P(DamagedDatabaseFile, AWriteAskedForAsTheReadAheadBeginsGoesBeforeAnyStepTheReadCannotCutShort) {
    auto database = LocalDatabase::open(databasePath);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(scan(database, largerTree()).snapshot);
    database.reset();
    database = LocalDatabase::open(databasePath);
    auto& queue = database->queue();

    // The statements the writer's connection begins, in order; at the read's first look at the
    // index, a write is asked for, and the read goes on once it waits.
    struct Seen {
        LocalDatabase* database;
        SQLiteQueue* queue;
        std::mutex mutex;
        std::vector<std::string> statements;
        std::future<void> write;
    } seen{database.get(), &queue, {}, {}, {}};
    queue.inDatabase([&](SQLiteConnection& db) {
        sqlite3_trace_v2(
            db.handle(), SQLITE_TRACE_STMT,
            [](unsigned, void* context, void*, void* text) {
                auto& seen = *static_cast<Seen*>(context);
                std::lock_guard lock(seen.mutex);
                seen.statements.emplace_back(static_cast<const char*>(text));
                // The read's first look at the index, past its begin.
                if (!seen.write.valid() && seen.statements.back().starts_with("SELECT block FROM search_document_data")) {
                    seen.write = std::async(std::launch::async, [&seen] {
                        seen.database->write([](SQLiteConnection& db) { db.execute("CREATE TABLE written_meanwhile (x)"); });
                    });
                    untilWaiting(*seen.queue, 1);
                }
                return 0;
            },
            &seen);
    });
    database->scanRunning(true);
    LocalDatabaseCounters::settleReadAhead(*database);
    queue.inDatabase([](SQLiteConnection& db) { sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr); });
    ASSERT_TRUE(seen.write.valid());
    seen.write.get();
    database->scanRunning(false);

    const auto at = [&](std::string_view statement) {
        return std::find_if(seen.statements.begin(), seen.statements.end(),
                            [&](const std::string& text) { return text.starts_with(statement); }) -
               seen.statements.begin();
    };
    const auto written = at("CREATE TABLE written_meanwhile");
    const auto counted = at("SELECT count(*) FROM search_document_docsize");
    ASSERT_LT(written, std::ssize(seen.statements));
    ASSERT_LT(counted, std::ssize(seen.statements)) << "the read was made whole after the write";
    EXPECT_LT(written, counted) << "the write waited for the count";
    EXPECT_EQ(LocalDatabaseCounters::readAheadWaysGiven(*database), 1u);
    EXPECT_EQ(database->searchIndexAccounts().wholeReads(), 2u) << "begun, then gone on with after the write";
}

// A read of the whole accounts cut short (by a write that waited) is gone on with by the next, which
// reads only what it had not: unless another connection has written since, or the index's
// structure has changed, when the next reads them whole again.
TEST_P(DamagedDatabaseFile, AReadOfTheAccountsCutShortIsGoneOnWithWhileTheIndexStaysAsItWas) {
    auto database = LocalDatabase::open(databasePath);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(scan(database, largerTree()).snapshot);
    auto& queue = database->queue();
    // SQLite's steps of a read on the writer, cut short at `cutAt` of them when given.
    const auto stepsOfARead = [&](SearchIndexAccountsRead& accounts, std::optional<std::int64_t> cutAt) {
        struct Count {
            std::int64_t steps = 0;
            std::optional<std::int64_t> cutAt;
        } count{0, cutAt};
        queue.inDatabase([&](SQLiteConnection& db) {
            sqlite3_progress_handler(
                db.handle(), 1,
                [](void* context) {
                    auto& count = *static_cast<Count*>(context);
                    return ++count.steps == count.cutAt ? 1 : 0;
                },
                &count);
            try {
                accounts.require(db);
                EXPECT_FALSE(cutAt) << "not cut short";
            } catch (const SQLiteError& error) {
                EXPECT_EQ(error.primaryCode(), SQLITE_INTERRUPT) << error.what();
            }
            sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
        });
        return count.steps;
    };
    const auto stepsOfAWholeRead = [&] {
        SearchIndexAccountsRead fresh;
        return stepsOfARead(fresh, std::nullopt);
    };

    const auto whole = stepsOfAWholeRead();
    {
        SearchIndexAccountsRead accounts;
        stepsOfARead(accounts, whole / 2);
        // A write of ours beside the index, as a scan's job written as it ends.
        database->write([](SQLiteConnection& db) { db.execute("UPDATE volume_scope SET display_name = display_name || ' '"); });
        EXPECT_LT(stepsOfARead(accounts, std::nullopt), whole) << "went on from where the first stopped";
        EXPECT_EQ(accounts.wholeReads(), 2u);
    }
    {
        // A save of ours changes the structure: what was read of it before is read again.
        SearchIndexAccountsRead accounts;
        stepsOfARead(accounts, whole / 2);
        ASSERT_TRUE(scan(database, second).snapshot);
        EXPECT_EQ(stepsOfARead(accounts, std::nullopt), stepsOfAWholeRead());
    }
    if (alone()) return;
    {
        // Another program's write, however small: the same.
        SearchIndexAccountsRead accounts;
        stepsOfARead(accounts, stepsOfAWholeRead() / 2);
        OtherConnection(databasePath.string()).execute("UPDATE volume_scope SET display_name = display_name || ' '");
        EXPECT_EQ(stepsOfARead(accounts, std::nullopt), stepsOfAWholeRead());
    }
}

// Another program that writes after the save has read the accounts, before the save has the write
// lock: the save reads them again under the lock and mends what that program left before it writes.
TEST_P(DamagedDatabaseFile, DamageLeftBetweenTheSavesReadAndItsWriteLockIsFoundBeforeItWrites) {
    if (alone()) GTEST_SKIP() << "no other program writes a file held alone";
    ASSERT_TRUE(scan(LocalDatabase::open(databasePath), largerTree()).snapshot);
    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    auto& accounts = database->searchIndexAccounts();
    auto& queue = database->queue();

    TreeBuilder tree;
    for (int n = 0; n < 30; ++n) tree.add("part " + std::to_string(n), FileKind::regular, 10);
    insertScopeAndJob(*database, tree.snapshot.scopeID, tree.snapshot.jobID);
    SQLiteSnapshotRepository repository(database);

    auto firstHold = std::make_unique<HeldWriterTurn>(queue);
    auto save = std::async(std::launch::async, [&] { repository.commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes)); });
    untilWaiting(queue, 1); // the save's look at the file's header
    std::unique_ptr<HeldWriterTurn> secondHold;
    auto holding = std::async(std::launch::async, [&] { secondHold = std::make_unique<HeldWriterTurn>(queue); });
    untilWaiting(queue, 2);
    firstHold->commit();
    holding.get();
    untilWaiting(queue, 1); // the save's read of the accounts
    std::uint64_t readsBeforeTheOtherWrite = 0;
    auto otherProgram = std::async(std::launch::async, [&] {
        queue.inDatabase([&](SQLiteConnection&) {
            readsBeforeTheOtherWrite = accounts.wholeReads();
            OtherConnection(databasePath.string()).execute("DELETE FROM search_document_idx");
        });
    });
    untilWaiting(queue, 2);
    secondHold->commit();
    otherProgram.get();
    ASSERT_NO_THROW(save.get());

    EXPECT_EQ(readsBeforeTheOtherWrite, 1u) << "read before the other program wrote";
    EXPECT_EQ(LocalDatabaseCounters::looksMade(*database), 1u);
    EXPECT_EQ(namesNotFound(*database), 0) << "every name the nodes hold is found";
    EXPECT_EQ(found(*database, tree.snapshot.id, "part"), 30);
    EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
    EXPECT_TRUE(searchIndexWhole(*database));
}

// The index damaged and the node table's pages too: the stored rows cannot be made anew, so the
// history is set aside as it was, and the scan goes into a new file.
TEST_P(DamagedDatabaseFile, ATableDamagedBesideTheSearchIndexStillSetsTheHistoryAside) {
    std::vector<std::int64_t> nodePages;
    {
        auto database = LocalDatabase::open(databasePath);
        ASSERT_TRUE(scan(database, first).snapshot);
        nodePages = rootPagesOf(*database, "file_node");
    }
    damage(databasePath, "UPDATE search_document_data SET block = x'A5A5A5A5A5A5A5A5' WHERE id = 10");
    overwritePages(databasePath, nodePages, pageSize);
    const auto damaged = fileBytes(databasePath);

    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    const auto outcome = scan(database, first);

    ASSERT_FALSE(outcome.failure) << outcome.failure->what();
    ASSERT_EQ(notices.received.size(), 1u);
    EXPECT_EQ(notices.received.front().kind, DatabaseNotice::Kind::damaged);
    ASSERT_TRUE(notices.received.front().keptFile);
    EXPECT_TRUE(fileBytes(*notices.received.front().keptFile) == damaged);
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 1);
    EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
}

// The root page of one index of the file.
std::int64_t rootPageOf(LocalDatabase& database, const std::string& index) {
    return database.read([&](SQLiteConnection& db) {
        return db.fetchInteger("SELECT rootpage FROM sqlite_master WHERE name = ?", {index});
    }).value_or(0);
}

// Flips one bit in a closed file, as a failing disk would: the first `word` in its `page`, then
// with a capital first letter.
void flipFirstLetter(const fs::path& file, std::int64_t page, const std::string& word) {
    std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
    std::string content(static_cast<std::size_t>(pageSize), '\0');
    bytes.seekg((page - 1) * pageSize);
    bytes.read(content.data(), pageSize);
    const auto at = content.find(word);
    ASSERT_NE(at, std::string::npos) << "no \"" << word << "\" on page " << page;
    bytes.seekp((page - 1) * pageSize + static_cast<std::int64_t>(at));
    bytes.put(static_cast<char>(word.front() ^ 0x20));
}

// One entry of an index over the nodes no longer agrees with its row, as a flipped bit leaves it:
// the index is made anew from its table, in place, with the search index when that is damaged
// too, and everything stored stays.
TEST_P(DamagedDatabaseFile, IndexEntriesThatDisagreeWithTheirTableAreMadeAnewInPlace) {
    struct Case {
        const char* name;
        bool searchIndexToo; // met by the next scan, else by deleting the first snapshot
    };
    const Case cases[] = {{"met by a deletion", false}, {"beside a damaged search index, met by a scan", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(databasePath.parent_path());
        auto database = LocalDatabase::open(databasePath);
        const auto before = scan(database, first);
        ASSERT_TRUE(before.snapshot);
        const auto other = scan(database, second);
        ASSERT_TRUE(other.snapshot);
        const auto page = rootPageOf(*database, "file_node_snapshot_path");
        database.reset();
        ASSERT_NO_FATAL_FAILURE(flipFirstLetter(databasePath, page, "folder 3/file 17"));
        if (c.searchIndexToo) damage(databasePath, "DELETE FROM search_document_data WHERE id = 10");
        database = LocalDatabase::open(databasePath);
        ASSERT_NE(integrityCheck(*database), std::vector<std::string>{"ok"});
        Notices notices(*database);

        std::optional<SnapshotID> stored;
        if (c.searchIndexToo) {
            const auto outcome = scan(database, second);
            ASSERT_FALSE(outcome.failure) << outcome.failure->what();
            stored = outcome.snapshot;
        } else {
            ASSERT_NO_THROW(SQLiteSnapshotRepository(database).deleteSnapshot(*before.snapshot));
        }

        EXPECT_TRUE(notices.received.empty()) << "nothing was set aside or started anew";
        EXPECT_FALSE(anySetAside(databasePath.parent_path()));
        EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), c.searchIndexToo ? 3 : 1);
        database.reset();
        auto reopened = LocalDatabase::open(databasePath);
        EXPECT_EQ(integrityCheck(*reopened), std::vector<std::string>{"ok"});
        EXPECT_TRUE(searchIndexWhole(*reopened));
        EXPECT_EQ(found(*reopened, *other.snapshot, "part"), 30);
        if (c.searchIndexToo) {
            ASSERT_TRUE(stored);
            EXPECT_EQ(found(*reopened, *stored, "part"), 30);
            EXPECT_EQ(found(*reopened, *before.snapshot, "file"), 5 * 40);
        }
    }
}

// A file of some size, so that a look at all of it reads many pages.
void fill(LocalDatabase& database, int pages) {
    database.write([&](SQLiteConnection& db) {
        db.execute("CREATE TABLE IF NOT EXISTS filler (b BLOB)");
        db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO filler SELECT zeroblob(?) FROM n",
                   {pages, pageSize - 100});
    });
    ASSERT_TRUE(database.truncateLog());
}

// Damage that one connection reports makes the database look at the whole file, here held at the
// file until the test lets it go. Meanwhile every read goes on at once, or, where the file is held
// alone and reads queue on the writer, fails at once with a sentence that says why; the quit cuts
// the look short, the error met goes on, and the file stays where it is, as it was.
class LookAtTheFile : public DamagedDatabaseFile {
protected:
    void TearDown() override {
        held_.reset();
        DamagedDatabaseFile::TearDown();
    }

    // Once the database is open: where it is shared, the look's own connection is held, and the
    // connections open already go on.
    void holdLooks() { held_ = std::make_unique<HeldLook>(mount_.get(), "Bytegarden/local.sqlite"); }

    std::unique_ptr<HeldLook> held_;
};

TEST_P(LookAtTheFile, HoldsUpNoReadAndEndsWithTheQuit) {
    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    ASSERT_TRUE(scan(database, first).snapshot);
    fill(*database, 150);
    holdLooks();
    const auto pages = count(*database, "PRAGMA page_count");
    ASSERT_GT(pages, 150);
    const auto bytes = fileBytes(databasePath);
    const auto names = namesIn(databasePath.parent_path());
    held_->hold();

    auto reported = std::async(std::launch::async, [&] {
        try {
            database->write([](SQLiteConnection&) -> void {
                throw SQLiteError(SQLITE_CORRUPT, "database disk image is malformed");
            });
        } catch (const SQLiteError& error) {
            return std::string(error.what());
        }
        return std::string("(no error)");
    });
    ASSERT_TRUE(held_->waitUntilHeld()) << "no look at the file began";

    // Reads while the look is held: a read that waited for it would wait until the guard let the
    // look go.
    int refused = 0, answered = 0;
    for (int turn = 0; turn < 20; ++turn) {
        try {
            EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 1);
            ++answered;
        } catch (const SQLiteError& error) {
            EXPECT_EQ(error.primaryCode(), SQLITE_BUSY);
            EXPECT_STREQ(error.what(), "the local database is being checked for damage");
            ++refused;
        }
    }
    EXPECT_FALSE(held_->gaveUp()) << "a read waited for the look";
    EXPECT_TRUE(held_->held()) << "the look went on while held";
    EXPECT_EQ(alone() ? refused : answered, 20)
        << (alone() ? "a read that would wait for the writer was served" : "the read connection refused a read");

    // The quit, while the look cannot end: once let go, the look stops at once.
    database->queue().stopLockWaits();
    EXPECT_EQ(reported.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the look ended while held";
    held_->letGo();
    ASSERT_EQ(reported.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the look never ended";
    EXPECT_LT(held_->operationsSinceLetGo(), pages / 2) << "the look read on after the quit";
    EXPECT_FALSE(held_->gaveUp());
    EXPECT_EQ(reported.get(), "database disk image is malformed") << "the error met goes on";
    EXPECT_TRUE(notices.received.empty());
    EXPECT_EQ(namesIn(databasePath.parent_path()), names) << "nothing was set aside";
    database.reset();
    held_.reset();
    EXPECT_TRUE(fileBytes(databasePath) == bytes) << "the file is as it was";
}

// A thread that must not wait (the window's) is never made to look: damage it meets goes on to it
// at once, as it was met, and the file stays as it is. A look would be held until the guard.
TEST_P(LookAtTheFile, IsNeverMadeOnAThreadThatMustNotWait) {
    auto database = LocalDatabase::open(databasePath);
    Notices notices(*database);
    ASSERT_TRUE(scan(database, first).snapshot);
    fill(*database, 150);
    holdLooks();
    held_->hold();

    {
        const bytegarden::NoLookOnThisThread noLook;
        EXPECT_THROW(database->write([](SQLiteConnection&) -> void {
            throw SQLiteError(SQLITE_CORRUPT, "database disk image is malformed");
        }),
                     SQLiteError);
    }
    EXPECT_FALSE(held_->gaveUp()) << "the thread waited for a look";
    EXPECT_FALSE(held_->held());
    held_->letGo();
    if (!alone()) {
        EXPECT_EQ(held_->operationsSinceLetGo(), 0) << "the file was looked at";
    }
    EXPECT_TRUE(notices.received.empty());
    EXPECT_EQ(count(*database, "SELECT count(*) FROM scan_snapshot"), 1);
}

const auto sharing = [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "HeldAlone" : "Shared");
};
INSTANTIATE_TEST_SUITE_P(, DamagedDatabaseFile, ::testing::Bool(), sharing);
INSTANTIATE_TEST_SUITE_P(, LookAtTheFile, ::testing::Bool(), sharing);

} // namespace
