#include "Storage/SQLiteQueue.hpp"

#include <sqlite3.h>

namespace bytegarden {

SQLiteQueue::SQLiteQueue(const std::string& path, SQLiteConfiguration configuration)
    : configuration_(std::move(configuration)), connection_(std::make_unique<SQLiteConnection>(path)) {
    prepare(*connection_);
}

void SQLiteQueue::prepare(SQLiteConnection& db) const {
    db.execute(configuration_.foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    if (configuration_.prepareConnection) configuration_.prepareConnection(db);
}

SQLiteQueue::~SQLiteQueue() {
    // Pending asynchronous writes still run, on the connection that is still open.
    std::unique_ptr<WorkerThread> worker;
    {
        std::lock_guard lock(workerMutex_);
        worker = std::move(worker_);
    }
    worker.reset();
}

WorkerThread& SQLiteQueue::worker() {
    std::lock_guard lock(workerMutex_);
    if (!worker_) worker_ = std::make_unique<WorkerThread>();
    return *worker_;
}

void SQLiteQueue::openReadConnection() {
    // The writer's own file name, so both connections open the same file however it was named.
    const char* file = sqlite3_db_filename(connection_->handle(), "main");
    if (!file || !*file)
        throw SQLiteError(SQLiteCodes::misuse, "a database in memory has no second connection");
    auto reader = std::make_unique<SQLiteConnection>(file, SQLiteConnection::Mode::readOnly);
    // WAL needs a reader to wait only in rare moments (a log being recovered or restarted);
    // wait them out instead of failing the read.
    prepare(*reader);
    reader->execute("PRAGMA busy_timeout = 5000");
    reader_ = std::move(reader);
}

void SQLiteQueue::throwIfNested() const {
    const auto self = std::this_thread::get_id();
    if (writerTurn_.heldBy(self) || readerTurn_.heldBy(self))
        throw SQLiteError(SQLiteCodes::misuse, "database accessed again from inside one of its own blocks");
}

SQLiteQueue::Access::Access(const SQLiteQueue& queue, Turn& turn) : turn_(turn) {
    // Only this thread can make itself an owner, so the check cannot race with another thread.
    queue.throwIfNested();
    std::unique_lock lock(turn_.mutex);
    std::uint64_t ticket = turn_.nextTicket++;
    turn_.next.wait(lock, [&] { return turn_.serving == ticket; });
    turn_.owner.store(std::this_thread::get_id());
}

SQLiteQueue::Access::~Access() {
    {
        std::lock_guard lock(turn_.mutex);
        turn_.owner.store(std::thread::id());
        ++turn_.serving;
    }
    turn_.next.notify_all();
}

void SQLiteQueue::begin(SQLiteConnection& db, Transaction kind) {
    switch (kind) {
    case Transaction::write:
        db.cachedStatement("BEGIN IMMEDIATE").execute();
        break;
    case Transaction::readOnly:
        // The connection itself is read-only.
        db.cachedStatement("BEGIN DEFERRED").execute();
        break;
    case Transaction::queryOnly:
        db.cachedStatement("PRAGMA query_only = 1").execute();
        try {
            db.cachedStatement("BEGIN DEFERRED").execute();
        } catch (...) {
            db.cachedStatement("PRAGMA query_only = 0").execute();
            throw;
        }
        break;
    }
}

void SQLiteQueue::commit(SQLiteConnection& db, Transaction kind) {
    // A failing COMMIT (a deferred foreign key) leaves the transaction open; the caller's
    // catch rolls it back.
    db.cachedStatement("COMMIT").execute();
    if (kind == Transaction::queryOnly) db.cachedStatement("PRAGMA query_only = 0").execute();
}

void SQLiteQueue::rollback(SQLiteConnection& db, Transaction kind) noexcept {
    try {
        if (db.inTransaction()) db.cachedStatement("ROLLBACK").execute();
    } catch (...) {
    }
    if (kind == Transaction::queryOnly) {
        try {
            db.cachedStatement("PRAGMA query_only = 0").execute();
        } catch (...) {
        }
    }
}

} // namespace bytegarden
