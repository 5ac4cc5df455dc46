#include "Storage/LocalDatabase.hpp"

#include "Storage/Schema.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace bytegarden {

namespace {
SQLiteConfiguration configuration() {
    SQLiteConfiguration config;
    config.foreignKeys = true;
    // Reads of a large snapshot go through the mapped file instead of copying every page into
    // the connection's cache (a file database only).
    config.prepareConnection = [](SQLiteConnection& db) {
        db.execute("PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY; PRAGMA mmap_size = " +
                   std::to_string(LocalDatabase::mappedBytes));
        // Another process (an instance still saving a scan as it quits) may hold the file's
        // write lock for as long as a large commit takes: a write waits for it instead of failing.
        db.execute("PRAGMA busy_timeout = 120000");
    };
    return config;
}
} // namespace

LocalDatabase::LocalDatabase(std::unique_ptr<SQLiteQueue> queue, std::optional<std::filesystem::path> url)
    : queue_(std::move(queue)), url_(std::move(url)) {}

std::shared_ptr<LocalDatabase> LocalDatabase::open(const std::filesystem::path& url) {
    if (url.has_parent_path()) std::filesystem::create_directories(url.parent_path());
    auto queue = std::make_unique<SQLiteQueue>(url.string(), configuration());
    // Larger pages make the B-trees of a large snapshot shallower and its commit cheaper; the
    // size takes effect only when the file is created and is kept by an existing one.
    auto journalMode = queue->inDatabase([](SQLiteConnection& db) {
        db.execute("PRAGMA page_size = 16384");
        return db.fetchText("PRAGMA journal_mode = WAL");
    });
    Migrations::migrator().migrate(*queue);
    // SQLite opens a file it may not write read-only without a word, and a folder it may not
    // write (the log is made there) fails only at a commit: a database that cannot keep a scan
    // is refused here, so that the application falls back to one in memory and says so. No
    // write is tried: another process may hold the writer's lock for a while.
    queue->inDatabase([](SQLiteConnection& db) {
        if (sqlite3_db_readonly(db.handle(), "main") == 1)
            throw SQLiteError(SQLiteCodes::readOnly, "the database file cannot be written");
    });
    const auto folder = url.has_parent_path() ? url.parent_path() : std::filesystem::path(".");
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0)
        throw SQLiteError(SQLiteCodes::readOnly, "the database folder cannot be written");
    // Reads that need only committed data then run beside a long commit instead of behind it.
    // A file that cannot use WAL would make them wait on the writer's locks all the same, so it
    // keeps the one connection; so does one whose second connection SQLite refuses, since the
    // writer serves reads correctly, only not beside a commit.
    if (journalMode == "wal") {
        try {
            queue->openReadConnection();
        } catch (const SQLiteError&) {
        }
    }
    return std::shared_ptr<LocalDatabase>(new LocalDatabase(std::move(queue), url));
}

std::shared_ptr<LocalDatabase> LocalDatabase::inMemory() {
    auto queue = std::make_unique<SQLiteQueue>(":memory:", configuration());
    Migrations::migrator().migrate(*queue);
    return std::shared_ptr<LocalDatabase>(new LocalDatabase(std::move(queue), std::nullopt));
}

bool LocalDatabase::truncateLog() const {
    if (!url_) return true;
    return queue_->inDatabase([](SQLiteConnection& db) {
        // A reader still on an older state holds the log's start; wait for it a little, then
        // give the writer back its own wait for other processes' locks.
        const auto previous = db.fetchInteger("PRAGMA busy_timeout").value_or(0);
        sqlite3_busy_timeout(db.handle(), 2000);
        int rc = sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_timeout(db.handle(), int(previous));
        return rc == SQLITE_OK;
    });
}

void LocalDatabase::checkpoint() const {
    queue_->inDatabase([](SQLiteConnection& db) {
        db.execute("PRAGMA wal_autocheckpoint = " + std::to_string(automaticCheckpointPages));
        db.execute("PRAGMA wal_checkpoint(PASSIVE)");
    });
}

void LocalDatabase::releaseMemory() const {
    const auto release = [](SQLiteConnection& db) {
        sqlite3_db_release_memory(db.handle());
        // Only a change of the size maps the file anew; the next read maps it again.
        if (db.fetchInteger("PRAGMA mmap_size").value_or(0) != mappedBytes) return;
        db.execute("PRAGMA mmap_size = 0");
        db.execute("PRAGMA mmap_size = " + std::to_string(mappedBytes));
    };
    queue_->inDatabase(release);
    if (queue_->hasReadConnection()) queue_->read(release);
}

std::vector<std::string> LocalDatabase::integrityCheck() const {
    return read([](SQLiteConnection& db) { return db.fetchTexts("PRAGMA integrity_check"); });
}

std::string LocalDatabase::journalMode() const {
    return read([](SQLiteConnection& db) { return db.fetchText("PRAGMA journal_mode").value_or(""); });
}

std::vector<std::string> LocalDatabase::tableNames() const {
    return read([](SQLiteConnection& db) {
        return db.fetchTexts(
            "SELECT name FROM sqlite_master WHERE type IN ('table') AND name NOT LIKE 'sqlite_%' ORDER BY name");
    });
}

std::vector<std::string> LocalDatabase::appliedMigrations() const {
    return read([](SQLiteConnection& db) { return Migrations::migrator().appliedIdentifiers(db); });
}

} // namespace bytegarden
