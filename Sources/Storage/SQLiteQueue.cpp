#include "Storage/SQLiteQueue.hpp"

namespace bytegarden {

SQLiteQueue::SQLiteQueue(const std::string& path, SQLiteConfiguration configuration)
    : connection_(std::make_unique<SQLiteConnection>(path)) {
    connection_->execute(configuration.foreignKeys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
    if (configuration.prepareConnection) configuration.prepareConnection(*connection_);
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

void SQLiteQueue::throwIfNested() const {
    std::lock_guard lock(mutex_);
    if (owner_ == std::this_thread::get_id())
        throw SQLiteError(SQLiteCodes::misuse, "database accessed again from inside one of its own blocks");
}

SQLiteQueue::Access::Access(SQLiteQueue& queue) : queue_(queue) {
    std::unique_lock lock(queue_.mutex_);
    if (queue_.owner_ == std::this_thread::get_id())
        throw SQLiteError(SQLiteCodes::misuse, "database accessed again from inside one of its own blocks");
    std::uint64_t ticket = queue_.nextTicket_++;
    queue_.turn_.wait(lock, [&] { return queue_.serving_ == ticket; });
    queue_.owner_ = std::this_thread::get_id();
}

SQLiteQueue::Access::~Access() {
    {
        std::lock_guard lock(queue_.mutex_);
        queue_.owner_ = std::thread::id();
        ++queue_.serving_;
    }
    queue_.turn_.notify_all();
}

void SQLiteQueue::begin(bool writable) {
    if (writable) {
        connection_->cachedStatement("BEGIN IMMEDIATE").execute();
    } else {
        connection_->cachedStatement("PRAGMA query_only = 1").execute();
        try {
            connection_->cachedStatement("BEGIN DEFERRED").execute();
        } catch (...) {
            connection_->cachedStatement("PRAGMA query_only = 0").execute();
            throw;
        }
    }
}

void SQLiteQueue::commit(bool writable) {
    // A failing COMMIT (a deferred foreign key) leaves the transaction open; the caller's
    // catch rolls it back.
    connection_->cachedStatement("COMMIT").execute();
    if (!writable) connection_->cachedStatement("PRAGMA query_only = 0").execute();
}

void SQLiteQueue::rollback(bool writable) noexcept {
    try {
        if (connection_->inTransaction()) connection_->cachedStatement("ROLLBACK").execute();
    } catch (...) {
    }
    if (!writable) {
        try {
            connection_->cachedStatement("PRAGMA query_only = 0").execute();
        } catch (...) {
        }
    }
}

} // namespace bytegarden
