#pragma once
// Another connection takes the database file's write lock right after the next commit of the
// database's own writer, and the writer stops waiting for locks: its next write after that
// commit fails at once (SQLITE_BUSY, "database is locked"), as when another process holds the
// file. release(), or the end of this object, gives the lock back and the writer its waits.

#include "Storage/LocalDatabase.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace bytegarden::testing {

class LockAfterNextCommit {
public:
    explicit LockAfterNextCommit(std::shared_ptr<LocalDatabase> database) : database_(std::move(database)) {
        // A scan's save leaves the copy of its log to the upkeep after its stream has ended, which
        // turns the automatic checkpoints back on, SQLite's own hook with them in place of ours:
        // that upkeep goes first.
        waitUntil([&] { return checkpointsBackOn(); }, std::chrono::minutes(1));
        database_->queue().inDatabase([&](SQLiteConnection& db) {
            busyTimeout_ = static_cast<int>(db.fetchInteger("PRAGMA busy_timeout").value_or(0));
            checkpointPages_ = static_cast<int>(db.fetchInteger("PRAGMA wal_autocheckpoint").value_or(0));
            sqlite3_wal_hook(db.handle(), &LockAfterNextCommit::committed, this);
        });
    }
    ~LockAfterNextCommit() { release(); }
    LockAfterNextCommit(const LockAfterNextCommit&) = delete;
    LockAfterNextCommit& operator=(const LockAfterNextCommit&) = delete;

    void release() {
        if (released_) return;
        released_ = true;
        {
            std::lock_guard lock(mutex_);
            if (other_) other_->execute("ROLLBACK");
            other_.reset();
        }
        database_->queue().inDatabase([&](SQLiteConnection& db) {
            sqlite3_wal_autocheckpoint(db.handle(), checkpointPages_); // its own hook again
            sqlite3_busy_timeout(db.handle(), busyTimeout_);
        });
    }

private:
    bool checkpointsBackOn() {
        return database_->queue().inDatabase([](SQLiteConnection& db) {
            return db.fetchInteger("PRAGMA wal_autocheckpoint").value_or(0) == LocalDatabase::automaticCheckpointPages;
        });
    }

    static int committed(void* context, sqlite3* db, const char*, int) {
        auto* self = static_cast<LockAfterNextCommit*>(context);
        std::lock_guard lock(self->mutex_);
        if (self->taken_) return SQLITE_OK;
        self->taken_ = true;
        sqlite3_busy_timeout(db, 0);
        self->other_ = std::make_unique<OtherConnection>(sqlite3_db_filename(db, "main"));
        self->other_->execute("BEGIN IMMEDIATE");
        return SQLITE_OK;
    }

    std::shared_ptr<LocalDatabase> database_;
    int busyTimeout_ = 0;
    int checkpointPages_ = 0;
    std::mutex mutex_;
    bool taken_ = false;
    bool released_ = false;
    std::unique_ptr<OtherConnection> other_;
};

} // namespace bytegarden::testing
