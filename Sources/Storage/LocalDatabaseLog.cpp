// The upkeep of the write-ahead log: checkpoints, its truncation, the room a large write needs,
// and the rebuild a clearing owes.

#include "Storage/LocalDatabase.hpp"

#include "Platform/Memory.hpp"
#include "Storage/Schema.hpp"
#include "Storage/TemporaryFiles.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace bytegarden {

namespace {

namespace fs = std::filesystem;

// The header's user version while a clearing's freed pages may still hold what it removed; 0
// otherwise. VACUUM keeps it, with the header's other fields.
constexpr std::int64_t reclaimOwed = 1;
// The file is rebuilt, but older frames of the log may still hold what the clearing removed.
constexpr std::int64_t logTruncationOwed = 2;

std::int64_t owedRecord(SQLiteConnection& db) { return db.fetchInteger("PRAGMA user_version").value_or(0); }

std::optional<std::int64_t> logSize(SQLiteConnection& db) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return std::nullopt;
    struct stat status {};
    if (::stat((std::string(file) + "-wal").c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::int64_t>(status.st_size);
}

// How much the file grows when the log is copied into it: the copy grows it to the database's
// size and rewrites the pages it has in place. 0 for a database that is no file.
std::int64_t logGrowth(SQLiteConnection& db) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    if (!file || !*file) return 0;
    const auto pages = db.fetchInteger("PRAGMA page_count").value_or(0);
    const auto pageSize = db.fetchInteger("PRAGMA page_size").value_or(0);
    struct stat status {};
    if (::stat(file, &status) != 0) return 0;
    return pages * pageSize - static_cast<std::int64_t>(status.st_size);
}

// Whether a copy of the log into the file leaves at least `margin` bytes of the file system free.
bool roomToCopyLog(SQLiteConnection& db, std::int64_t margin) {
    const std::int64_t growth = logGrowth(db);
    if (growth <= 0) return true;
    struct statvfs volume {};
    if (::statvfs(fs::path(sqlite3_db_filename(db.handle(), "main")).parent_path().c_str(), &volume) != 0) return true;
    const auto available = static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
    return available >= growth + margin;
}

// An amount of bytes as the user reads it.
std::string amount(std::int64_t bytes) {
    char text[32];
    const double value = static_cast<double>(bytes);
    if (value >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", value / 1e9);
    else if (value >= 1e6)
        std::snprintf(text, sizeof text, "%.0f MB", value / 1e6);
    else
        std::snprintf(text, sizeof text, "%.0f kB", value / 1e3);
    return text;
}

} // namespace

NoRoomError::NoRoomError(const std::string& work, std::int64_t needed, std::int64_t available)
    : SQLiteError(SQLITE_FULL, "the disk that holds the local database has " + amount(available) + " free, and " + work +
                                   " needs " + (needed > available ? amount(needed) : "more than that")) {}

// The rebuild copies the pages in use into a temporary file beside the database, then writes the
// copy into the log before the log goes back into the file: twice what the file holds, on the
// data folder's file system, with a little to spare; a mend writes an index anew beside its sort.
// Refused before anything is written when the file system has less room: a disk filled to its
// last byte fails other programs' writes too, and work left owed loses nothing.
void LocalDatabase::requireRoom(SQLiteConnection& db, const std::string& work, bool failed) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    const auto available = file && *file ? TemporaryFiles::freeBytes(fs::path(file).parent_path()) : std::nullopt;
    const auto pageSize = db.fetchInteger("PRAGMA page_size").value_or(0);
    const auto used = db.fetchInteger("PRAGMA page_count").value_or(0) - db.fetchInteger("PRAGMA freelist_count").value_or(0);
    constexpr std::int64_t spare = 32 * 1024 * 1024;
    const std::int64_t needed = 2 * used * pageSize + spare;
    if (!available) {
        if (failed) throw SQLiteError(SQLITE_FULL, "the disk that holds the local database has no room for " + work);
        return;
    }
    if (failed || *available < needed) throw NoRoomError(work, needed, *available);
}

bool LocalDatabase::roomToCheckpoint(SQLiteConnection& db) {
    // A little to spare for the writes that follow.
    constexpr std::int64_t margin = 4 * 1024 * 1024;
    return roomToCopyLog(db, margin);
}

bool LocalDatabase::truncate(SQLiteConnection& db) {
    if (!roomToCheckpoint(db)) return false;
    // A reader still on an older state holds the log's start; wait for it a little (not at all
    // once the application quits), then give the writer back its own wait for other processes'
    // locks.
    const LockWait wait(db, std::chrono::seconds(2));
    if (db.workStopped()) return false;
    int rc = sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return rc == SQLITE_OK;
}

bool LocalDatabase::truncateLog() const {
    if (!isFileBacked()) return true;
    return queue_->inDatabase([](SQLiteConnection& db) { return truncate(db); });
}

void LocalDatabase::makeRoomForLargeWrite(SQLiteConnection& db) const {
    // Pages the log holds beyond the file's end would take new room to copy; pages within it are
    // copied in place, after a failure as well as now, so they are left to the usual checkpoints.
    if (!isFileBacked() || logGrowth(db) <= 0 || !roomToCopyLog(db, 0)) return;
    // Without waiting: reads go on beside it, and only the frames a read started before the
    // last write still needs stay in the log.
    sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void LocalDatabase::giveBackLog(SQLiteConnection& db, const std::exception_ptr& error) const noexcept {
    // Work cut short by the quit waits for no read either: the next start gives the room back.
    if (!isFileBacked() || db.workStopped()) return;
    try {
        try {
            std::rethrow_exception(error);
        } catch (const SQLiteError& failure) {
            // A damaged file is kept aside with its log as they are; a write that found the file
            // locked wrote nothing, and the lock would only hold the truncation up.
            if (isDamage(failure) || isHeld(failure)) return;
        } catch (...) {
        }
        // The failed write's frames are needed by no one. A read of ours that began while the log
        // held frames would keep it whole: it ends first, and the next waits.
        SQLiteQueue::ReadsPaused paused(*queue_);
        truncate(db);
    } catch (...) {
        // What the next truncation gives back, or the log's own limit once it starts over.
    }
}

void LocalDatabase::checkpoint() const {
    if (!isFileBacked()) return;
    queue_->inDatabase([](SQLiteConnection& db) {
        if (!roomToCheckpoint(db)) return;
        db.execute("PRAGMA wal_autocheckpoint = " + std::to_string(automaticCheckpointPages));
        truncate(db);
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
    queue_->onReadConnection(release);
}

void LocalDatabase::recordReclaimOwed(SQLiteConnection& db) {
    db.execute("PRAGMA user_version = " + std::to_string(reclaimOwed));
}

bool LocalDatabase::isReclaimOwed(SQLiteConnection& db) { return owedRecord(db) == reclaimOwed; }

void LocalDatabase::reclaimSpace() const { rebuild(true); }

void LocalDatabase::rebuild(bool waitForOthers) const {
    queue_->inDatabase([&](SQLiteConnection& db) {
        // Neither waited for nor run to its end once the application quits: the rebuild rolls
        // back and is owed to the next start.
        const StoppableWork stoppable(db);
        const LockWait wait(db, waitForOthers ? std::nullopt : std::optional(std::chrono::milliseconds(0)));
        makeRoomForLargeWrite(db);
        requireRoom(db, "rebuilding the database");
        // The whole file is read once and copied twice: neither its pages nor the copy are kept
        // in memory.
        const ScopedPragma unmapped(db, "mmap_size", 0);
        const TemporaryFiles::Beside temporary(db);
        try {
            db.execute("VACUUM");
        } catch (...) {
            giveBackLog(db, std::current_exception());
            throw;
        }
    });
    // The rebuild's pages and sorts went through the heap: given back, not kept for later.
    returnFreedMemory();
    // The log's older frames may hold what was removed as well: the record goes once it is
    // empty. Until then the log alone is owed; the rebuild is done. Copying the rebuilt file's
    // log back is as long as the rebuild, and left to the next start by a quit.
    const bool truncated = !isFileBacked() || queue_->inDatabase([](SQLiteConnection& db) {
        const StoppableWork stoppable(db);
        return truncate(db);
    });
    if (!truncated) {
        lowerOwedRecord(logTruncationOwed, waitForOthers);
        return;
    }
    if (lowerOwedRecord(0, waitForOthers)) truncateLog();
}

bool LocalDatabase::lowerOwedRecord(std::int64_t to, bool waitForOthers) const {
    try {
        return queue_->inDatabase([&](SQLiteConnection& db) {
            const auto owed = owedRecord(db);
            if (owed == 0 || owed == to) return false;
            const LockWait wait(db, waitForOthers ? std::nullopt : std::optional(std::chrono::milliseconds(0)));
            db.execute("PRAGMA user_version = " + std::to_string(to));
            return true;
        });
    } catch (const SQLiteError&) {
        // The record stays as it was: the next start does what it says.
        return false;
    }
}

void LocalDatabase::settleOwedWork() const {
    if (!url_ || readOnly_ || inMemoryNow_.load()) return;
    // Another instance holding the file leaves the work to a later start; this one does not
    // wait for it.
    try {
        // The migrations the opening left owed (the search index made anew from the nodes), on the
        // writer: a save meanwhile waits for them there. The quit cuts them short; each rolls back
        // and stays owed.
        queue_->inDatabase([](SQLiteConnection& db) {
            if (Migrations::migrator().isCurrent(db)) return;
            const StoppableWork stoppable(db);
            const LockWait wait(db, std::chrono::milliseconds(0));
            Migrations::migrator().migrateOwed(db);
        });
        returnFreedMemory();
    } catch (const SQLiteError&) {
    }
    try {
        const auto owed = queue_->inDatabase(owedRecord);
        if (owed == reclaimOwed) {
            rebuild(false);
            return;
        }
        // A log left larger than it keeps (a process that ended in a large write) is given back.
        const bool large = queue_->inDatabase([](SQLiteConnection& db) { return logSize(db).value_or(0) > logSizeLimit; });
        if (owed != logTruncationOwed && !large) return;
        if (truncateLog() && lowerOwedRecord(0, false)) truncateLog();
    } catch (const SQLiteError&) {
    }
}

} // namespace bytegarden
