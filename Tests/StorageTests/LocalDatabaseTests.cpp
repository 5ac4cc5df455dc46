#include "Storage/LocalDatabase.hpp"
#include "Storage/LogRoom.hpp"
#include "Storage/Migrations.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/Schema.hpp"
#include "StorageTests/LocalDatabaseTestSupport.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/HeldWrite.hpp"
#include "Support/LockWait.hpp"
#include "Support/LocalDatabaseCounters.hpp"
#include "Support/LocalDatabaseInspection.hpp"
#include "Support/OtherConnection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>

using namespace bytegarden;
using bytegarden::testing::HeldWrite;
using bytegarden::testing::OtherConnection;
using bytegarden::testing::SlowMount;
using bytegarden::testing::fileSize;
using bytegarden::testing::TemporaryFolder;

namespace {
const std::vector<std::string> allMigrations = {"0001-initial-schema", "0002-file-extension", "0003-scan-job-owner",
                                                "0004-search-rows-numbered-as-nodes", "0005-snapshot-check"};

void insertScope(SQLiteConnection& db, const std::string& id) {
    db.execute("INSERT INTO volume_scope (id, volume_uuid, bookmark, display_name, permission_state, created_at, "
               "updated_at) VALUES (?, 'v', x'00', 'Scope', 'granted', '2026-01-01T00:00:00.000Z', "
               "'2026-01-01T00:00:00.000Z')",
               {id});
}
} // namespace

TEST(LocalDatabaseTest, OpenCreatesFoldersFileAndBothMigrations) {
    TemporaryFolder folder;
    auto url = folder.path() / "Application Support" / "Bytegarden" / "local.sqlite";
    {
        auto database = LocalDatabase::open(url);
        EXPECT_TRUE(std::filesystem::exists(url));
        EXPECT_EQ(database->url(), url);
        EXPECT_EQ(journalMode(*database), "wal");
        EXPECT_EQ(appliedMigrations(*database), allMigrations);
        EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
        // Both connections, the writer and the one that reads, are set up alike.
        auto settings = [](SQLiteConnection& db) {
            return std::make_tuple(db.fetchInteger("PRAGMA foreign_keys"), db.fetchInteger("PRAGMA synchronous"),
                                   db.fetchInteger("PRAGMA temp_store"), db.fetchInteger("PRAGMA mmap_size"));
        };
        const auto expected = std::make_tuple(std::optional<std::int64_t>(1), std::optional<std::int64_t>(1),
                                              std::optional<std::int64_t>(2), std::optional<std::int64_t>(1 << 30));
        EXPECT_EQ(database->read(settings), expected);
        EXPECT_EQ(database->queue().inDatabase(settings), expected);
        database->write([](SQLiteConnection& db) { insertScope(db, "A"); });
    }
    // Reopening applies nothing and keeps the rows.
    auto again = LocalDatabase::open(url);
    EXPECT_EQ(appliedMigrations(*again), allMigrations);
    auto count = again->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope"); });
    EXPECT_EQ(count, 1);
}

TEST(LocalDatabaseTest, FileWithOnlyTheFirstMigrationGainsTheExtensionColumn) {
    TemporaryFolder folder;
    auto url = folder.path() / "old.sqlite";
    {
        SQLiteQueue queue(url.string());
        SQLiteMigrator first;
        first.registerMigration("0001-initial-schema",
                                [](SQLiteConnection& db) { db.execute(Migrations::initialSchemaScript); });
        first.registerMigration("9999-someone-else", [](SQLiteConnection&) {});
        first.migrate(queue);
        queue.write([](SQLiteConnection& db) {
            insertScope(db, "S");
            db.execute("INSERT INTO scan_job (id, scope_id, phase, status, engine_version, exclusion_policy_version) "
                       "VALUES ('J', 'S', 'finished', 'completed', 'e', 'x')");
            db.execute("INSERT INTO scan_snapshot (id, scope_id, job_id, created_at, completeness, logical_bytes, "
                       "allocated_bytes, inaccessible_bytes, inaccessible_count, node_count, engine_version, "
                       "accounting_policy_version, exclusion_policy_version) VALUES ('N', 'S', 'J', "
                       "'2026-01-01T00:00:00.000Z', 'complete', 0, 0, 0, 0, 1, 'e', 'a', 'x')");
            db.execute("INSERT INTO file_node (uuid, snapshot_seq, relative_path, display_name, kind, logical_bytes, "
                       "allocated_bytes) VALUES (x'00112233445566778899AABBCCDDEEFF', 1, 'a.txt', 'a.txt', "
                       "'regular', 1, 1)");
        });
    }
    auto database = LocalDatabase::open(url);
    EXPECT_EQ(appliedMigrations(*database), allMigrations);
    auto extension = database->read(
        [](SQLiteConnection& db) { return db.fetchText("SELECT extension FROM file_node"); });
    EXPECT_EQ(extension, "");
    // The unknown identifier stays recorded.
    auto recorded = database->read([](SQLiteConnection& db) {
        return db.fetchInteger("SELECT count(*) FROM schema_migrations WHERE identifier = '9999-someone-else'");
    });
    EXPECT_EQ(recorded, 1);
}

// A migration that would take long on the file is left owed by the opening, the later ones
// applied; migrateOwed() applies it, and one that fails there rolls back and stays owed.
TEST(LocalDatabaseTest, MigrationLeftOwedByTheOpeningIsAppliedByTheOwedWork) {
    SQLiteConnection db(":memory:");
    bool long_ = true;
    bool fails = true;
    SQLiteMigrator migrator;
    migrator.registerMigration("1-table", [](SQLiteConnection& c) { c.execute("CREATE TABLE t (x)"); });
    migrator.registerMigration(
        "2-long",
        [&](SQLiteConnection& c) {
            c.execute("INSERT INTO t VALUES (2)");
            if (fails) throw SQLiteError(SQLITE_INTERRUPT, "cut short");
        },
        true, [&](SQLiteConnection&) { return long_; });
    migrator.registerMigration("3-later", [](SQLiteConnection& c) { c.execute("INSERT INTO t VALUES (3)"); });
    const auto rows = [&] { return db.fetchTexts("SELECT group_concat(x) FROM t"); };

    migrator.migrate(db);
    EXPECT_EQ(migrator.appliedIdentifiers(db), (std::vector<std::string>{"1-table", "3-later"}));
    EXPECT_FALSE(migrator.isCurrent(db));
    EXPECT_TRUE(migrator.isReadable(db)) << "a migration that may be owed is never needed to read";
    EXPECT_THROW(migrator.migrateOwed(db), SQLiteError);
    EXPECT_EQ(rows(), std::vector<std::string>{"3"});
    EXPECT_EQ(migrator.appliedIdentifiers(db), (std::vector<std::string>{"1-table", "3-later"}));
    fails = false;
    migrator.migrateOwed(db);
    EXPECT_TRUE(migrator.isCurrent(db));
    EXPECT_EQ(rows(), std::vector<std::string>{"3,2"});

    // Where it would not take long, the opening applies it as any other.
    SQLiteConnection fresh(":memory:");
    long_ = false;
    migrator.migrate(fresh);
    EXPECT_TRUE(migrator.isCurrent(fresh));
}

TEST(LocalDatabaseTest, InMemoryHasTheSameTablesAndNoFileOfTheUser) {
    TemporaryFolder folder;
    auto file = LocalDatabase::open(folder.path() / "f.sqlite");
    auto memory = LocalDatabase::inMemory();
    EXPECT_FALSE(memory->url().has_value());
    EXPECT_EQ(tableNames(*memory), tableNames(*file));
    EXPECT_EQ(appliedMigrations(*memory), allMigrations);
    // Each in-memory database starts empty.
    memory->write([](SQLiteConnection& db) { insertScope(db, "A"); });
    auto fresh = LocalDatabase::inMemory();
    EXPECT_EQ(fresh->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope"); }),
              0);
}

TEST(LocalDatabaseTest, OpenFailsWhenTheFolderCannotBeMade) {
    TemporaryFolder folder;
    auto blocker = folder.path() / "file";
    { std::ofstream(blocker) << "x"; }
    EXPECT_THROW(LocalDatabase::open(blocker / "sub" / "local.sqlite"), std::filesystem::filesystem_error);
}

// A file system that answers normally but maps no shared pages (some network and user-space file
// systems; the slow pass-through with no rule) cannot hold the log's shared index: the file opens
// all the same, keeps what is written, and gives it back when opened again, with what an earlier
// process left committed in the log alone.
TEST(LocalDatabaseTest, AFileSystemWithoutSharedMemoryKeepsWhatIsWritten) {
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        bool leftInLog; // a process elsewhere committed a row and ended without copying its log
    };
    const Case cases[] = {{"new", false}, {"left-in-log", true}};
    TemporaryFolder folder;
    for (const auto& c : cases) {
        const auto own = folder.path() / c.name / "local.sqlite";
        std::filesystem::create_directories(own.parent_path());
        if (c.leftInLog) {
            auto earlier = LocalDatabase::open(own);
            earlier->write([](SQLiteConnection& db) { insertScope(db, "earlier"); });
            earlier->queue().keepLogFilesOnClose();
        }
    }
    SlowMount mount(folder.path());
    const auto scopes = [](const LocalDatabase& database) {
        return database.read([](SQLiteConnection& db) { return db.fetchTexts("SELECT id FROM volume_scope ORDER BY id"); });
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto url = mount.path() / c.name / "local.sqlite";
        std::vector<std::string> expected = c.leftInLog ? std::vector<std::string>{"earlier"} : std::vector<std::string>{};
        {
            std::shared_ptr<LocalDatabase> database;
            ASSERT_NO_THROW(database = LocalDatabase::open(url));
            EXPECT_EQ(scopes(*database), expected);
            database->write([](SQLiteConnection& db) { insertScope(db, "kept"); });
            EXPECT_EQ(journalMode(*database), "wal");
        }
        expected.push_back("kept");
        auto again = LocalDatabase::open(url);
        EXPECT_EQ(scopes(*again), expected);
        EXPECT_EQ(integrityCheck(*again), std::vector<std::string>{"ok"});
    }
}

TEST(LocalDatabaseTest, AFileThatIsNoDatabaseIsKeptAsideAndANewOneStarted) {
    TemporaryFolder folder;
    auto url = folder.path() / "garbage.sqlite";
    const std::string garbage(4096, 'x');
    { std::ofstream(url) << garbage; }
    auto database = LocalDatabase::open(url);
    EXPECT_EQ(appliedMigrations(*database), allMigrations);
    std::vector<DatabaseNotice> notices;
    database->setNoticeHandler([&](const DatabaseNotice& notice) { notices.push_back(notice); });
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, DatabaseNotice::Kind::damaged);
    EXPECT_EQ(notices[0].path, url);
    ASSERT_TRUE(notices[0].keptFile);
    EXPECT_EQ(notices[0].keptFile->parent_path(), folder.path());
    EXPECT_EQ(notices[0].keptFile->filename().string().rfind("garbage-damaged-", 0), 0u);
    std::ifstream kept(*notices[0].keptFile, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), garbage);
}

TEST(LocalDatabaseTest, WriteBlockRollsBackWholeWhenItThrows) {
    auto database = LocalDatabase::inMemory();
    EXPECT_THROW(database->write([](SQLiteConnection& db) {
        insertScope(db, "A");
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    // A constraint failure in the middle also undoes the earlier rows.
    EXPECT_THROW(database->write([](SQLiteConnection& db) {
        insertScope(db, "B");
        insertScope(db, "B");
    }),
                 SQLiteError);
    EXPECT_EQ(database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope"); }),
              0);
}

TEST(LocalDatabaseTest, ReadBlockRefusesWrites) {
    TemporaryFolder folder;
    for (const auto& database : {LocalDatabase::inMemory(), LocalDatabase::open(folder.path() / "local.sqlite")}) {
        SCOPED_TRACE(database->url() ? "file" : "memory");
        try {
            database->read([](SQLiteConnection& db) { insertScope(db, "A"); });
            FAIL() << "a read block wrote";
        } catch (const SQLiteError& error) {
            EXPECT_EQ(error.primaryCode(), SQLiteCodes::readOnly);
        }
        // The connection is writable again afterwards.
        database->write([](SQLiteConnection& db) { insertScope(db, "A"); });
    }
}

TEST(LocalDatabaseTest, NestedUseThrowsInsteadOfDeadlocking) {
    TemporaryFolder folder;
    for (const auto& database : {LocalDatabase::inMemory(), LocalDatabase::open(folder.path() / "local.sqlite")}) {
        SCOPED_TRACE(database->url() ? "file" : "memory");
        auto nestedRead = [&] {
            database->read([&](SQLiteConnection&) { return database->read([](SQLiteConnection&) { return 1; }); });
        };
        auto nestedWrite = [&] {
            database->write([&](SQLiteConnection&) { database->write([](SQLiteConnection&) {}); });
        };
        auto nestedAsync = [&] {
            database->write([&](SQLiteConnection&) { database->writeAsync([](SQLiteConnection&) {}).get(); });
        };
        // On a file the read would not see the block's own uncommitted rows, so it is refused too.
        auto readInWrite = [&] {
            database->write([&](SQLiteConnection&) { database->read([](SQLiteConnection&) {}); });
        };
        auto writeInRead = [&] {
            database->read([&](SQLiteConnection&) { database->write([](SQLiteConnection&) {}); });
        };
        auto asyncInRead = [&] {
            database->read([&](SQLiteConnection&) { database->writeAsync([](SQLiteConnection&) {}).get(); });
        };
        for (auto& nested : {std::function<void()>(nestedRead), std::function<void()>(nestedWrite),
                             std::function<void()>(nestedAsync), std::function<void()>(readInWrite),
                             std::function<void()>(writeInRead), std::function<void()>(asyncInRead)}) {
            try {
                nested();
                FAIL() << "nested access did not throw";
            } catch (const SQLiteError& error) {
                EXPECT_EQ(error.code(), SQLiteCodes::misuse);
            }
        }
        // The queue still serves blocks afterwards.
        EXPECT_EQ(database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT 7"); }), 7);
        database->write([](SQLiteConnection& db) { insertScope(db, "A"); });
    }
}

TEST(LocalDatabaseTest, AFileReadsCommittedRowsBesideAnOpenWrite) {
    TemporaryFolder folder;
    auto database = LocalDatabase::open(folder.path() / "local.sqlite");
    ASSERT_TRUE(database->queue().hasReadConnection());
    database->write([](SQLiteConnection& db) { insertScope(db, "A"); });
    auto names = [&] {
        return database->read(
            [](SQLiteConnection& db) { return db.fetchTexts("SELECT id FROM volume_scope ORDER BY id"); });
    };

    HeldWrite held(database, [](SQLiteConnection& db) {
        insertScope(db, "B");
        db.execute("DELETE FROM volume_scope WHERE id = 'A'");
    });
    // The writer holds its BEGIN IMMEDIATE with uncommitted rows; the read neither waits nor sees them.
    EXPECT_EQ(held.besideIt(names), std::vector<std::string>{"A"});
    EXPECT_EQ(held.besideIt([&] { return integrityCheck(*database); }), std::vector<std::string>{"ok"});
    held.commit();
    EXPECT_EQ(names(), std::vector<std::string>{"B"});
}

TEST(LocalDatabaseTest, ReadersBesideAWriterSeeOnlyWholeTransactions) {
    TemporaryFolder folder;
    auto database = LocalDatabase::open(folder.path() / "local.sqlite");
    constexpr int writes = 60;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; i < writes; ++i) {
            database->write([&](SQLiteConnection& db) {
                insertScope(db, std::to_string(i) + "-a");
                insertScope(db, std::to_string(i) + "-b");
            });
        }
        writing = false;
    });
    std::atomic<int> torn{0};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            std::int64_t last = 0;
            auto count = [&] {
                return database->read(
                    [](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope").value_or(-1); });
            };
            for (bool more = true; more;) {
                more = writing; // one more read after the last write
                auto seen = count();
                if (seen % 2 != 0) ++torn;
                if (seen < last) ++backwards;
                last = seen;
            }
            if (last != 2 * writes) ++backwards;
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
}

// A read asked while the connections are being replaced runs on the connection there when its
// turn comes: the file's read connection again, or the writer in memory when the file could not
// be opened again (then there is no read connection).
TEST(LocalDatabaseTest, AReadQueuedBehindAReopenRunsOnTheConnectionThereAfterIt) {
    for (const bool reopenFails : {true, false}) {
        SCOPED_TRACE(reopenFails ? "the reopen fails" : "the reopen succeeds");
        TemporaryFolder folder;
        auto database = LocalDatabase::open(folder.path() / "local.sqlite");
        database->write([](SQLiteConnection& db) { insertScope(db, "A"); });
        const auto scopes = [&] {
            return database->read(
                [](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope").value_or(-1); });
        };
        std::promise<void> inside, finish;
        auto longRead = std::async(std::launch::async, [&] {
            return database->read([&](SQLiteConnection& db) {
                inside.set_value();
                finish.get_future().wait();
                return db.fetchInteger("SELECT count(*) FROM volume_scope").value_or(-1);
            });
        });
        inside.get_future().wait();
        auto reopened = std::async(std::launch::async, [&] {
            return database->queue().reopen(
                [&] {
                    if (reopenFails) throw std::runtime_error("the file cannot be opened again");
                },
                [](SQLiteConnection& db) { Migrations::migrator().migrate(db); });
        });
        // Not a measure of time: it lets the reopen take its turns first, behind the long read,
        // and the second read queue behind the reopen.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto second = std::async(std::launch::async, scopes);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finish.set_value();

        EXPECT_EQ(longRead.get(), 1);
        EXPECT_EQ(reopened.get(), !reopenFails);
        EXPECT_EQ(second.get(), reopenFails ? 0 : 1);
        EXPECT_EQ(database->queue().hasReadConnection(), !reopenFails);
        EXPECT_NO_THROW(database->releaseMemory());
        EXPECT_EQ(scopes(), reopenFails ? 0 : 1);
    }
}

// Reads and memory releases beside reopens touch the connections only in their turn (the thread
// sanitizer's build checks that none looks at one being replaced).
TEST(LocalDatabaseTest, ReadsAndMemoryReleasesBesideReopensSeeWholeConnections) {
    TemporaryFolder folder;
    auto database = LocalDatabase::open(folder.path() / "local.sqlite");
    database->write([](SQLiteConnection& db) { insertScope(db, "A"); });
    std::atomic<bool> reopening{true};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            while (reopening) {
                if (r == 0) database->releaseMemory();
                const auto seen = database->read([](SQLiteConnection& db) {
                    return db.fetchInteger("SELECT count(*) FROM volume_scope").value_or(-1);
                });
                if (seen != 1) ++wrong;
            }
        });
    }
    for (int i = 0; i < 30; ++i)
        EXPECT_TRUE(database->queue().reopen([] {}, [](SQLiteConnection& db) { Migrations::migrator().migrate(db); }));
    reopening = false;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(database->queue().hasReadConnection());
}

// The fallback database, too, answers the screens' reads beside a long commit instead of after it.
TEST(LocalDatabaseTest, InMemoryReadsCommittedRowsBesideAnOpenWrite) {
    auto database = LocalDatabase::inMemory();
    database->write([](SQLiteConnection& db) { insertScope(db, "A"); });
    HeldWrite held(database, [](SQLiteConnection& db) { insertScope(db, "B"); });
    const auto scopes = [&] {
        return database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope"); });
    };
    EXPECT_EQ(held.besideIt(scopes), 1);
    held.commit();
    EXPECT_EQ(scopes(), 2);
}

TEST(LocalDatabaseTest, InMemoryLeavesNoFileBehind) {
    std::filesystem::path folder;
    {
        auto database = LocalDatabase::inMemory();
        const char* file = database->queue().inDatabase(
            [](SQLiteConnection& db) { return sqlite3_db_filename(db.handle(), "main"); });
        ASSERT_TRUE(file && *file);
        folder = std::filesystem::path(file).parent_path();
        EXPECT_TRUE(std::filesystem::exists(folder));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(LocalDatabaseTest, BlocksFromManyThreadsRunOneAtATime) {
    auto database = LocalDatabase::inMemory();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                database->write([&](SQLiteConnection& db) {
                    if (inside.fetch_add(1) != 0) overlapped = true;
                    insertScope(db, std::to_string(t) + "-" + std::to_string(i));
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope"); }),
              160);
}

TEST(LocalDatabaseTest, AsyncWriteCommitsAndReportsErrors) {
    auto database = LocalDatabase::inMemory();
    auto done = database->writeAsync([](SQLiteConnection& db) {
        insertScope(db, "A");
        return db.lastInsertRowID();
    });
    EXPECT_EQ(done.get(), 1);
    auto failing = database->writeAsync([](SQLiteConnection& db) { insertScope(db, "A"); });
    EXPECT_THROW(failing.get(), SQLiteError);
}

TEST(LocalDatabaseTest, AsyncWritesRunInOrderOnOneWorker) {
    auto database = LocalDatabase::inMemory();
    std::vector<std::future<std::thread::id>> futures;
    for (int i = 0; i < 20; ++i)
        futures.push_back(database->writeAsync([i](SQLiteConnection& db) {
            insertScope(db, std::to_string(i));
            return std::this_thread::get_id();
        }));
    std::set<std::thread::id> threads;
    for (auto& future : futures) threads.insert(future.get());
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    auto ids = database->read([](SQLiteConnection& db) {
        return db.fetchAll("SELECT id FROM volume_scope ORDER BY rowid", {},
                           [](const SQLiteRow& row) { return row.text("id"); });
    });
    ASSERT_EQ(ids.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ids[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(LocalDatabaseTest, ReleasingTheDatabaseRunsItsPendingAsyncWritesFirst) {
    TemporaryFolder folder;
    auto url = folder.path() / "local.sqlite";
    std::vector<std::future<std::int64_t>> futures;
    {
        auto database = LocalDatabase::open(url);
        for (int i = 0; i < 5; ++i)
            futures.push_back(database->writeAsync([i](SQLiteConnection& db) {
                insertScope(db, std::to_string(i));
                return db.lastInsertRowID();
            }));
    }
    for (auto& future : futures) {
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_GT(future.get(), 0);
    }
    auto database = LocalDatabase::open(url);
    EXPECT_EQ(database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope"); }),
              5);
}

TEST(LocalDatabaseTest, RowsAreReadByNameWithTypeChecks) {
    auto database = LocalDatabase::inMemory();
    database->read([](SQLiteConnection& db) {
        auto row = db.fetchOne("SELECT 1 AS i, 2.5 AS r, 'x' AS t, x'0102' AS b, NULL AS n", {},
                               [](const SQLiteRow& row) {
                                   EXPECT_EQ(row.integer("i"), 1);
                                   EXPECT_EQ(row.real("r"), 2.5);
                                   EXPECT_EQ(row.real("i"), 1.0);
                                   EXPECT_EQ(row.text("t"), "x");
                                   EXPECT_EQ(row.blob("b"), (SQLiteBlob{1, 2}));
                                   EXPECT_TRUE(row.isNull("n"));
                                   EXPECT_EQ(row.optionalText("n"), std::nullopt);
                                   EXPECT_THROW(row.integer("t"), SQLiteError);
                                   EXPECT_THROW(row.text("n"), SQLiteError);
                                   EXPECT_THROW(row.text("missing"), SQLiteError);
                                   EXPECT_THROW(row.optionalInteger("t"), SQLiteError);
                                   return true;
                               });
        EXPECT_EQ(row, true);
    });
}

TEST(LocalDatabaseTest, ExecuteChecksArgumentCountsAndRunsScripts) {
    auto database = LocalDatabase::inMemory();
    database->write([](SQLiteConnection& db) {
        db.execute("CREATE TABLE t (a, b); INSERT INTO t VALUES (?, ?); INSERT INTO t VALUES (?, ?);",
                   {1, "one", 2, std::optional<std::string>()});
        EXPECT_EQ(db.fetchInteger("SELECT count(*) FROM t WHERE b IS NULL"), 1);
        EXPECT_THROW(db.execute("INSERT INTO t VALUES (?, ?)", {1}), SQLiteError);
        EXPECT_THROW(db.execute("INSERT INTO t VALUES (?, ?)", {1, 2, 3}), SQLiteError);
        auto& cached = db.cachedStatement("SELECT count(*) FROM t");
        EXPECT_EQ(&cached, &db.cachedStatement("SELECT count(*) FROM t"));
    });
}

TEST(LocalDatabaseTest, TruncatingTheLogEmptiesItAndKeepsTheWritersWaitForOtherProcesses) {
    TemporaryFolder folder;
    auto database = LocalDatabase::open(folder.path() / "f.sqlite");
    const auto busyTimeout = [&] {
        return database->write([](SQLiteConnection& db) { return db.fetchInteger("PRAGMA busy_timeout"); });
    };
    const auto before = busyTimeout();
    ASSERT_GT(before.value_or(0), 0);
    for (int i = 0; i < 50; ++i) database->write([&](SQLiteConnection& db) { insertScope(db, std::to_string(i)); });
    ASSERT_GT(std::filesystem::file_size(folder.path() / "f.sqlite-wal"), 0u);
    EXPECT_TRUE(database->truncateLog());
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "f.sqlite-wal"), 0u);
    // A write after it still waits for another process's lock instead of failing at once.
    EXPECT_EQ(busyTimeout(), before);
}

// The log is copied into the file on a connection of its own, without the writer's turn: a write
// held open meanwhile neither waits for it nor has its rows copied, and commits after it.
TEST(LocalDatabaseTest, TheLogIsCopiedIntoTheFileBesideAWriteHeldOpen) {
    TemporaryFolder folder;
    const auto file = folder.path() / "f.sqlite";
    auto database = LocalDatabase::open(file);
    for (int i = 0; i < 20; ++i) database->write([&](SQLiteConnection& db) { insertScope(db, std::to_string(i)); });
    const auto inTheFileItself = [&] {
        // The file alone, as it stands, without its log.
        const auto alone = folder.path() / "alone.sqlite";
        std::filesystem::copy_file(file, alone, std::filesystem::copy_options::overwrite_existing);
        SQLiteConnection db(alone.string(), SQLiteConnection::Mode::readWrite);
        if (db.fetchInteger("SELECT count(*) FROM sqlite_master WHERE name = 'volume_scope'") != 1) return std::int64_t{-1};
        return db.fetchInteger("SELECT count(*) FROM volume_scope").value_or(-1);
    };
    ASSERT_EQ(inTheFileItself(), -1) << "the writes were copied into the file already";

    HeldWrite held(database, [](SQLiteConnection& db) { insertScope(db, "held"); });
    EXPECT_TRUE(held.besideIt([&] { return database->queue().copyLogBeside(); }));
    EXPECT_EQ(inTheFileItself(), 20);
    held.commit();
    EXPECT_EQ(database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope"); }),
              21);
    EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
}

// SQLite keeps the log beside the file the path's links lead to: the log is looked for there, so
// that its size is seen and a log left by a process that ended in the middle of its work calls
// for every scan to be checked again, whatever links lead to the file.
TEST(LocalDatabaseTest, TheLogIsSeenWhereSQLiteKeepsItWhateverLinksLeadToTheFile) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // The path the database is opened at, made to lead to `real/local.sqlite`.
        std::function<fs::path(const fs::path& root)> lead;
    };
    const std::vector<Case> cases = {
        {"the file itself", [](const fs::path& root) { return root / "real" / "local.sqlite"; }},
        {"a link to the file",
         [](const fs::path& root) {
             fs::create_directories(root / "data");
             fs::create_symlink(root / "real" / "local.sqlite", root / "data" / "local.sqlite");
             return root / "data" / "local.sqlite";
         }},
        {"a relative link through another",
         [](const fs::path& root) {
             fs::create_directories(root / "data");
             fs::create_symlink("../real/local.sqlite", root / "data" / "hop.sqlite");
             fs::create_symlink("hop.sqlite", root / "data" / "local.sqlite");
             return root / "data" / "local.sqlite";
         }},
        {"a linked folder",
         [](const fs::path& root) {
             fs::create_directory_symlink(root / "real", root / "data");
             return root / "data" / "local.sqlite";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        fs::create_directories(folder.path() / "real");
        const auto path = c.lead(folder.path());
        const auto log = folder.path() / "real" / "local.sqlite-wal";
        LocalDatabase::open(path).reset();
        {
            auto database = LocalDatabase::open(path);
            ASSERT_TRUE(database->checkAtStart());
            EXPECT_FALSE(LocalDatabaseCounters::everyScanOwed(*database)) << "a clean end calls for nothing";
        }
        ASSERT_FALSE(fs::exists(log));
        {
            // Another program that ends as a killed one would: its log stays.
            SQLiteConnection db(path.string());
            sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            insertScope(db, "left");
        }
        ASSERT_GT(fileSize(log), 0u) << "SQLite keeps it there";
        EXPECT_EQ(fs::weakly_canonical(LogRoom::logPath(path)), log);
        EXPECT_EQ(LogRoom::logSize(path), static_cast<std::int64_t>(fileSize(log)));

        auto database = LocalDatabase::open(path);
        ASSERT_TRUE(database->checkAtStart());
        EXPECT_TRUE(LocalDatabaseCounters::everyScanOwed(*database)) << "the log left was not seen";
        EXPECT_EQ(database->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope"); }),
                  1);
    }
}

// Where no other connection may copy it, nothing is copied and the caller copies it in the
// writer's turn: a database in memory, a writer that holds the file alone, a file closed by a
// reopen, a queue stopped by the quit.
TEST(LocalDatabaseTest, TheLogIsNotCopiedBesideWhereNoOtherConnectionMay) {
    TemporaryFolder folder;
    const auto written = [](SQLiteQueue& queue, bool alone) {
        queue.inDatabase([&](SQLiteConnection& db) {
            db.execute("PRAGMA journal_mode = WAL");
            if (alone) db.execute("PRAGMA locking_mode = EXCLUSIVE");
            db.execute("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
        });
    };
    SQLiteQueue inMemory(":memory:");
    written(inMemory, false);
    EXPECT_FALSE(inMemory.copyLogBeside());
    SQLiteQueue alone((folder.path() / "alone.sqlite").string());
    written(alone, true);
    EXPECT_FALSE(alone.copyLogBeside());
    // While a reopen has the file closed (it may be set aside or replaced meanwhile).
    SQLiteQueue reopened((folder.path() / "reopened.sqlite").string());
    written(reopened, false);
    bool copiedWhileClosed = true;
    ASSERT_TRUE(reopened.reopen(
        [&] { copiedWhileClosed = std::async(std::launch::async, [&] { return reopened.copyLogBeside().has_value(); }).get(); },
        [](SQLiteConnection&) {}));
    EXPECT_FALSE(copiedWhileClosed);
    EXPECT_TRUE(reopened.copyLogBeside());
    SQLiteQueue stopped((folder.path() / "stopped.sqlite").string());
    written(stopped, false);
    ASSERT_TRUE(stopped.copyLogBeside());
    stopped.stopLockWaits();
    EXPECT_FALSE(stopped.copyLogBeside());
}

// A copy of the log tells what it left there: nothing once it copied all, and the pages written
// after a read still open began, which the file must not have while the read needs it as it was.
TEST(LocalDatabaseTest, ACopyOfTheLogBesideTellsWhatAReadLeftOpenKeepsInTheLog) {
    TemporaryFolder folder;
    const auto file = folder.path() / "f.sqlite";
    auto database = LocalDatabase::open(file);
    database->write([](SQLiteConnection& db) { insertScope(db, "before"); });
    EXPECT_EQ(database->queue().copyLogBeside(), std::optional<std::int64_t>(0));
    OtherConnection reader(file.string());
    reader.execute("BEGIN");
    ASSERT_EQ(reader.fetchInteger("SELECT count(*) FROM volume_scope"), 1);
    for (int i = 0; i < 20; ++i) database->write([&](SQLiteConnection& db) { insertScope(db, std::to_string(i)); });
    const auto left = database->queue().copyLogBeside();
    ASSERT_TRUE(left);
    EXPECT_GT(*left, 0);
    EXPECT_EQ(reader.fetchInteger("SELECT count(*) FROM volume_scope"), 1);
    reader.execute("COMMIT");
    EXPECT_EQ(database->queue().copyLogBeside(), std::optional<std::int64_t>(0));
}

// What the log took in beside a read left open, as its headers tell it, is what SQLite's copy
// leaves: whether the log grew at its end (the read began before the copy) or started over within
// its space and was cut back (the read began after a whole copy, which its size cannot tell).
TEST(LocalDatabaseTest, WhatTheLogTookInIsWhatACopyLeavesBesideAReadLeftOpen) {
    for (const bool copiedFirst : {false, true}) {
        SCOPED_TRACE(copiedFirst ? "a read begun after a whole copy" : "a read begun before the copy");
        TemporaryFolder folder;
        const auto file = folder.path() / "f.sqlite";
        auto database = LocalDatabase::open(file);
        const auto write = [&](std::int64_t kibibytes) {
            database->write([&](SQLiteConnection& db) {
                db.execute("CREATE TABLE IF NOT EXISTS ballast (b BLOB)");
                db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                           "INSERT INTO ballast SELECT randomblob(1024) FROM n",
                           {kibibytes});
            });
        };
        write(8 << 10);
        if (copiedFirst) {
            ASSERT_EQ(database->queue().copyLogBeside(), std::optional<std::int64_t>(0));
        }
        OtherConnection reader(file.string());
        reader.execute("BEGIN");
        ASSERT_EQ(reader.fetchInteger("SELECT count(*) FROM ballast"), 8 << 10);
        const auto then = LogRoom::logWritten(file);
        ASSERT_TRUE(then);
        for (int i = 0; i < 3; ++i) write(1 << 10);
        const auto now = LogRoom::logWritten(file);
        ASSERT_TRUE(now);
        if (copiedFirst) {
            EXPECT_LT(*LogRoom::logSize(file), 8 << 20) << "the log started over and was cut back";
        }
        const auto left = database->queue().copyLogBeside();
        ASSERT_TRUE(left);
        EXPECT_GT(*left, 3 << 20);
        EXPECT_EQ(LogRoom::writtenSince(*then, *now), *left);
        reader.execute("COMMIT");
        ASSERT_TRUE(database->truncateLog());
        EXPECT_EQ(LogRoom::logWritten(file), std::optional(LogRoom::LogWritten{}));
    }
}

// A rest ends as the quit stops the lock waits, whichever thread stops them, and none begins after.
TEST(LocalDatabaseTest, ARestEndsAtTheQuit) {
    SQLiteQueue queue(":memory:");
    EXPECT_TRUE(queue.restUnlessStopped(std::chrono::milliseconds(0)));
    auto resting = std::async(std::launch::async, [&] { return queue.restUnlessStopped(std::chrono::hours(1)); });
    queue.stopLockWaits();
    EXPECT_FALSE(resting.get());
    EXPECT_FALSE(queue.restUnlessStopped(std::chrono::hours(1)));
}

// Another program's last connection out holds the whole file for a moment, as it folds the log
// back in; an opening meanwhile waits for it from its very first read, and opens once it is
// free, instead of failing with "database is locked".
TEST(LocalDatabaseTest, AnOpeningWaitsWhileAnotherHoldsTheWholeFile) {
    TemporaryFolder folder;
    const auto file = folder.path() / "f.sqlite";
    LocalDatabase::open(file)->write([](SQLiteConnection& db) { insertScope(db, "kept"); });
    // That lock: the pending and reserved bytes and the shared range, for writing.
    const int whole = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000000;
    lock.l_len = 512;
    ASSERT_EQ(::fcntl(whole, F_OFD_SETLK, &lock), 0);

    std::promise<pid_t> opener;
    std::atomic<bool> ended{false};
    std::shared_ptr<LocalDatabase> opened;
    std::exception_ptr failure;
    std::thread opening([&] {
        opener.set_value(::gettid());
        try {
            opened = LocalDatabase::open(file);
        } catch (...) {
            failure = std::current_exception();
        }
        ended = true;
    });
    const pid_t tid = opener.get_future().get();
    while (!ended && !bytegarden::testing::sleepsInNanosleep(tid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool waited = !ended;
    lock.l_type = F_UNLCK;
    ::fcntl(whole, F_OFD_SETLK, &lock);
    ::close(whole);
    opening.join();

    EXPECT_TRUE(waited) << "the opening did not wait for the lock";
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        FAIL() << error.what();
    }
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM volume_scope"); }), 1);
}

// A connection's setting changed for a block is back as it was after it, also when the block
// throws; one already at the asked value is left alone.
TEST(ScopedPragmaTest, PutsTheConnectionsValueBackAfterTheBlock) {
    SQLiteConnection db(":memory:");
    db.execute("PRAGMA cache_size = -2000");
    {
        ScopedPragma larger(db, "cache_size", -64000);
        EXPECT_EQ(db.fetchInteger("PRAGMA cache_size"), -64000);
    }
    EXPECT_EQ(db.fetchInteger("PRAGMA cache_size"), -2000);

    EXPECT_THROW(
        {
            ScopedPragma larger(db, "cache_size", -64000);
            throw std::runtime_error("the block failed");
        },
        std::runtime_error);
    EXPECT_EQ(db.fetchInteger("PRAGMA cache_size"), -2000);

    {
        ScopedPragma same(db, "cache_size", -2000);
        db.execute("PRAGMA cache_size = -3000"); // changed on purpose inside the block
    }
    EXPECT_EQ(db.fetchInteger("PRAGMA cache_size"), -3000) << "nothing to put back";
}
