#include "Storage/LocalDatabaseOpening.hpp"

#include "Storage/IndexMend.hpp"
#include "Storage/LogRoom.hpp"
#include "Storage/Migrations.hpp"
#include "Storage/SetAside.hpp"
#include "Storage/StorageError.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bytegarden {

namespace opening {

SQLiteConfiguration configuration(Sharing sharing, std::chrono::milliseconds firstRead) {
    SQLiteConfiguration config;
    config.foreignKeys = true;
    // Reads of a large snapshot go through the mapped file instead of copying every page into
    // the connection's cache (a file database only).
    config.prepareConnection = [sharing, firstRead](SQLiteConnection& db) {
        // Another program's last connection out holds the whole file while it folds its log back
        // in: the first read of the schema (by `synchronous` below) waits for that, a few seconds
        // at most, so that a program holding the file alone for good (where shared memory cannot
        // be had) still refuses this one soon.
        db.execute("PRAGMA busy_timeout = " + std::to_string(firstRead.count()));
        // Before anything reads the file: only then does SQLite keep the index in memory of its own.
        if (sharing == Sharing::exclusive) db.execute("PRAGMA locking_mode = EXCLUSIVE");
        db.execute("PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY; PRAGMA mmap_size = " +
                   std::to_string(mappedBytes));
        // The searches' connection; the writer's cache is sized by each save for itself.
        if (sqlite3_db_readonly(db.handle(), "main") == 1)
            db.execute("PRAGMA cache_size = " + std::to_string(-cachedKiBPastMapping));
        // Another process (an instance still saving a scan as it quits) may hold the file's
        // write lock for as long as a large commit takes: a write waits for it instead of failing.
        db.execute("PRAGMA busy_timeout = 120000");
        db.execute("PRAGMA journal_size_limit = " + std::to_string(LogRoom::sizeLimit));
    };
    return config;
}

// Larger pages make the B-trees of a large snapshot shallower and its commit cheaper; the size
// takes effect only when the file is created and is kept by an existing one.
std::string prepareFile(SQLiteConnection& db) {
    db.execute("PRAGMA page_size = 16384");
    auto journalMode = db.fetchText("PRAGMA journal_mode = WAL").value_or("");
    Migrations::migrator().migrate(db);
    // An index whose row of the schema is gone or names it wrongly is made anew at once: nothing
    // else would meet it (a save writes on without it).
    mendIndexRows(db);
    return journalMode;
}

} // namespace opening

namespace {

namespace fs = std::filesystem;
using opening::configuration;
using opening::firstReadWait;
using opening::prepareFile;
using opening::Sharing;

// Whether SQLite could not make or map the log's index in shared memory.
bool sharedIndexFailed(const SQLiteError& error) {
    switch (error.code()) {
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP:
    case SQLITE_IOERR_SHMLOCK: return true;
    default: return false;
    }
}

std::unique_ptr<SQLiteQueue> openFile(const fs::path& url, Sharing sharing, std::chrono::milliseconds firstRead) {
    auto queue = std::make_unique<SQLiteQueue>(url.string(), configuration(sharing, firstRead));
    std::string journalMode;
    try {
        journalMode = queue->inDatabase([](SQLiteConnection& db) { return prepareFile(db); });
    } catch (const SQLiteError& error) {
        // A damaged file is kept with its log as they are; so is a log that could not be read.
        if (isDamage(error) || sharedIndexFailed(error)) queue->keepLogFilesOnClose();
        throw;
    }
    // SQLite opens a file it may not write read-only without a word, and a folder it may not
    // write (the log is made there) fails only at a commit: a database that cannot keep a scan
    // is refused here, so that the application says so. No write is tried: another process may
    // hold the writer's lock for a while.
    queue->inDatabase([](SQLiteConnection& db) {
        if (sqlite3_db_readonly(db.handle(), "main") == 1)
            throw SQLiteError(SQLiteCodes::readOnly, "the database file cannot be written");
    });
    const auto folder = url.has_parent_path() ? url.parent_path() : fs::path(".");
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0)
        throw SQLiteError(SQLiteCodes::readOnly, "the database folder cannot be written");
    // Reads that need only committed data then run beside a long commit instead of behind it.
    // A file that cannot use WAL would make them wait on the writer's locks all the same, so it
    // keeps the one connection; so does one whose second connection SQLite refuses, since the
    // writer serves reads correctly, only not beside a commit, and one held by the writer alone.
    if (journalMode == "wal" && sharing == Sharing::shared) {
        try {
            queue->openReadConnection();
        } catch (const SQLiteError&) {
        }
    }
    return queue;
}

std::unique_ptr<SQLiteQueue> openFile(const fs::path& url, std::chrono::milliseconds firstRead) {
    try {
        return openFile(url, Sharing::shared, firstRead);
    } catch (const SQLiteError& error) {
        if (!sharedIndexFailed(error)) throw;
    }
    // A file system that maps no shared pages (some network and user-space ones): the file keeps
    // the log, held by this process alone while it runs.
    return openFile(url, Sharing::exclusive, firstRead);
}

// mendIndexRows() on a connection of its own to the closed file, which SQLite may not open as a
// database of ours.
bool mendIndexRowsOf(const fs::path& url) {
    try {
        SQLiteConnection db(url.string(), SQLiteConnection::Mode::existing);
        // A file left as it was is kept aside with its log as it is.
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        db.execute("PRAGMA busy_timeout = " + std::to_string(firstReadWait.count()));
        return mendIndexRows(db);
    } catch (const SQLiteError&) {
        return false;
    }
}

} // namespace

namespace opening {

std::unique_ptr<SQLiteQueue> openAtPath(const fs::path& url, std::optional<DatabaseNotice>& notice,
                                        std::chrono::milliseconds firstRead) {
    std::unique_ptr<SQLiteQueue> queue;
    try {
        queue = openFile(url, firstRead);
    } catch (const SQLiteError& error) {
        if (!isDamage(error)) throw;
    }
    // A schema SQLite cannot read because of the rows of our indexes alone: those rows are written
    // again and the indexes made anew, every table as it was.
    if (!queue && mendIndexRowsOf(url)) {
        try {
            queue = openFile(url, firstRead);
        } catch (const SQLiteError& error) {
            if (!isDamage(error)) throw;
        }
    }
    if (!queue) {
        // Closed by now (the queue went with the throw): the file and its log move together.
        auto kept = setAside(url, "damaged");
        queue = openFile(url, firstRead);
        notice = DatabaseNotice{DatabaseNotice::Kind::damaged, url, kept};
    }
    return queue;
}

} // namespace opening

} // namespace bytegarden
