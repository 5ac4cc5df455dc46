#include "Storage/SQLiteQueue.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace bytegarden {

SQLiteRefusal::SQLiteRefusal(const std::string& refusal) : SQLiteError(SQLITE_BUSY, refusal) {}

SQLiteQueue::SQLiteQueue(const std::string& path, SQLiteConfiguration configuration)
    : configuration_(std::move(configuration)), path_(path),
      connection_(std::make_unique<SQLiteConnection>(
          path, !configuration_.readOnly   ? SQLiteConnection::Mode::readWrite
                : configuration_.unchanging ? SQLiteConnection::Mode::unchanging
                                            : SQLiteConnection::Mode::readOnly)) {
    try {
        prepare(*connection_);
    } catch (...) {
        // A file that cannot even be set up (damaged, perhaps) is left as it is, log and all.
        keepLogOnClose();
        throw;
    }
}

SQLiteQueue::SQLiteQueue(const std::string& path, SQLiteConfiguration configuration,
                         const std::function<void(SQLiteConnection&)>& setUpInMemory)
    : configuration_(std::move(configuration)), path_(path),
      connection_(std::make_unique<SQLiteConnection>(":memory:")) {
    prepare(*connection_);
    setUpInMemory(*connection_);
}

void SQLiteQueue::prepare(SQLiteConnection& db) const {
    db.setLockWaitsStopped(&lockWaitsStopped_);
    db.setWriteLockWaitWatcher([this](bool waiting) { tellLongLockWait(waiting); });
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

void SQLiteQueue::stopLockWaits() noexcept {
    {
        std::lock_guard lock(restMutex_);
        lockWaitsStopped_.store(true);
    }
    resting_.notify_all();
    std::lock_guard lock(connectionMutex_);
    if (connection_) connection_->interruptStoppableWork();
    if (beside_) beside_->interruptStoppableWork();
    if (logCopier_) logCopier_->interruptStoppableWork();
}

bool SQLiteQueue::restUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(restMutex_);
    return !resting_.wait_for(lock, duration, [&] { return lockWaitsStopped_.load(); });
}

bool SQLiteQueue::writeWaitsForAnotherProcess() noexcept {
    std::lock_guard lock(connectionMutex_);
    return connection_ && connection_->waitsForLock();
}

void SQLiteQueue::watchLongLockWaits(std::function<void(bool)> watcher) {
    std::lock_guard lock(watcherMutex_);
    longLockWaitWatcher_ = std::move(watcher);
}

void SQLiteQueue::tellLongLockWait(bool waiting) const {
    std::lock_guard lock(watcherMutex_);
    if (longLockWaitWatcher_) longLockWaitWatcher_(waiting);
}

bool SQLiteQueue::writeGaveUpForAnotherProcess() noexcept {
    std::lock_guard lock(connectionMutex_);
    return connection_ && connection_->gaveUpWaitingForLock();
}

void SQLiteQueue::openReadConnection() { reader_ = readConnection(); }

bool SQLiteQueue::hasReadConnection() {
    Access access(*this, readerTurn_);
    return reader_ != nullptr;
}

std::unique_ptr<SQLiteConnection> SQLiteQueue::readConnection() const {
    // The writer's own file name, so both connections open the same file however it was named.
    const char* file = sqlite3_db_filename(connection_->handle(), "main");
    if (!file || !*file)
        throw SQLiteError(SQLiteCodes::misuse, "a database in memory has no second connection");
    auto reader = std::make_unique<SQLiteConnection>(file, SQLiteConnection::Mode::readOnly);
    // WAL needs a reader to wait only in rare moments (a log being recovered or restarted);
    // wait them out instead of failing the read.
    prepare(*reader);
    reader->execute("PRAGMA busy_timeout = 5000");
    return reader;
}

bool SQLiteQueue::reopen(const std::function<void()>& whileClosed,
                         const std::function<void(SQLiteConnection&)>& setUp, std::exception_ptr* failure) {
    throwIfNested();
    // The writer's line first, as every block that could hold both would take them.
    const BothTurns both(*this);
    const auto noLogCopy = holdOffLogCopies();

    const bool hadReader = reader_ != nullptr;
    keepLogOnClose();
    reader_.reset();
    const auto replace = [&](std::unique_ptr<SQLiteConnection> connection) {
        std::lock_guard lock(connectionMutex_);
        connection_ = std::move(connection);
    };
    replace(nullptr);
    try {
        whileClosed();
        replace(std::make_unique<SQLiteConnection>(path_));
        prepare(*connection_);
        setUp(*connection_);
        if (hadReader) reader_ = readConnection();
        return true;
    } catch (...) {
        if (failure) *failure = std::current_exception();
        reader_.reset();
        replace(std::make_unique<SQLiteConnection>(":memory:"));
        prepare(*connection_);
        setUp(*connection_);
        return false;
    }
}

void SQLiteQueue::adopt(SQLiteQueue& opened,
                        const std::function<void(SQLiteConnection& before, SQLiteConnection& after)>& carry) {
    throwIfNested();
    const BothTurns both(*this);
    const auto noLogCopy = holdOffLogCopies();

    carry(*connection_, *opened.connection_);
    // The quit stops their waits from now on, as it stops ours.
    for (auto* connection : {opened.connection_.get(), opened.reader_.get()})
        if (connection) connection->setLockWaitsStopped(&lockWaitsStopped_);
    configuration_ = std::move(opened.configuration_);
    reader_ = std::move(opened.reader_);
    std::unique_ptr<SQLiteConnection> before;
    {
        std::lock_guard lock(connectionMutex_);
        before = std::exchange(connection_, std::move(opened.connection_));
    }
}

void SQLiteQueue::keepLogFilesOnClose() {
    Access writer(*this, writerTurn_);
    take(readerTurn_);
    keepLogOnClose();
    leave(readerTurn_);
}

void SQLiteQueue::keepLogOnClose() {
    // The last connection to close would copy the log into the file and remove the log and its
    // index by name: without that checkpoint it does neither.
    for (auto* connection : {connection_.get(), reader_.get()})
        if (connection) sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void SQLiteQueue::throwIfNested() const {
    const auto self = std::this_thread::get_id();
    if (writerTurn_.heldBy(self) || readerTurn_.heldBy(self))
        throw SQLiteError(SQLiteCodes::misuse, "database accessed again from inside one of its own blocks");
}

void SQLiteQueue::take(Turn& turn) {
    std::unique_lock lock(turn.mutex);
    std::uint64_t ticket = turn.nextTicket++;
    turn.next.wait(lock, [&] { return turn.serving == ticket; });
    turn.owner.store(std::this_thread::get_id());
}

bool SQLiteQueue::takeUnlessRefused(Turn& turn, std::string& refusal) {
    std::unique_lock lock(turn.mutex);
    std::uint64_t ticket = turn.nextTicket++;
    turn.next.wait(lock, [&] { return turn.serving == ticket || turn.refusal; });
    if (turn.serving != ticket) {
        refusal = *turn.refusal;
        turn.givenUp.push_back(ticket);
        return false;
    }
    turn.owner.store(std::this_thread::get_id());
    return true;
}

std::uint64_t SQLiteQueue::writesWaiting() {
    std::lock_guard lock(writerTurn_.mutex);
    const bool running = writerTurn_.owner.load() != std::thread::id();
    const std::uint64_t unserved = writerTurn_.nextTicket - writerTurn_.serving - writerTurn_.givenUp.size();
    return running && unserved > 0 ? unserved - 1 : unserved;
}

void SQLiteQueue::leave(Turn& turn) {
    {
        std::lock_guard lock(turn.mutex);
        turn.owner.store(std::thread::id());
        ++turn.serving;
        // Tickets given up are passed over; each was handed out after the one served then.
        for (auto at = std::find(turn.givenUp.begin(), turn.givenUp.end(), turn.serving); at != turn.givenUp.end();
             at = std::find(turn.givenUp.begin(), turn.givenUp.end(), turn.serving)) {
            turn.givenUp.erase(at);
            ++turn.serving;
        }
    }
    turn.next.notify_all();
}

void SQLiteQueue::refuse(Turn& turn, std::optional<std::string> refusal) {
    {
        std::lock_guard lock(turn.mutex);
        turn.refusal = std::move(refusal);
    }
    turn.next.notify_all();
}

SQLiteQueue::ReadsPaused::ReadsPaused(SQLiteQueue& queue) : queue_(queue) {
    // The writer's line first, as every block that holds both takes them.
    if (!queue_.writerTurn_.heldBy(std::this_thread::get_id()))
        throw SQLiteError(SQLiteCodes::misuse, "reads paused from outside a block of the writer's");
    take(queue_.readerTurn_);
}

SQLiteQueue::ReadsPaused::~ReadsPaused() { leave(queue_.readerTurn_); }

SQLiteQueue::Access::Access(const SQLiteQueue& queue, Turn& turn, Kind kind) : turn_(turn) {
    // Only this thread can make itself an owner, so the check cannot race with another thread.
    queue.throwIfNested();
    if (kind == waiting) {
        take(turn_);
        return;
    }
    std::string refusal;
    if (!takeUnlessRefused(turn_, refusal)) throw SQLiteRefusal(refusal);
}

SQLiteQueue::LongWork::LongWork(SQLiteQueue& queue, bool beside, const std::string& refusal) : queue_(queue) {
    // Held alone, the file refuses a second connection: the writer does the work.
    if (beside && queue_.connection_->fetchText("PRAGMA locking_mode").value_or("") != "exclusive") {
        own_ = queue_.connectionBeside();
        if (!own_) throw SQLiteError(SQLiteCodes::misuse, "a database in memory has no second connection");
        queue_.prepare(*own_);
        std::lock_guard lock(queue_.connectionMutex_);
        queue_.beside_ = own_.get();
    }
    refuse(queue_.writerTurn_, refusal);
    try {
        unmapped_.emplace(connection(), "mmap_size", 0);
        temporary_.emplace(connection());
    } catch (const SQLiteError&) {
        // The work runs as the connection is set; the first statement that fails says why.
    }
}

SQLiteQueue::LongWork::~LongWork() {
    temporary_.reset();
    unmapped_.reset();
    // What the work read is not kept in the writer's cache.
    if (!own_) sqlite3_db_release_memory(queue_.connection_->handle());
    refuse(queue_.writerTurn_, std::nullopt);
    if (!own_) return;
    std::lock_guard lock(queue_.connectionMutex_);
    queue_.beside_ = nullptr;
}

SQLiteQueue::Access::~Access() { leave(turn_); }

std::unique_ptr<SQLiteConnection> SQLiteQueue::connectionBeside() {
    std::string file;
    {
        std::lock_guard lock(connectionMutex_);
        const char* name = connection_ ? sqlite3_db_filename(connection_->handle(), "main") : nullptr;
        if (name) file = name;
    }
    if (file.empty()) return nullptr;
    auto own = std::make_unique<SQLiteConnection>(file, SQLiteConnection::Mode::existing);
    sqlite3_db_config(own->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return own;
}

std::unique_lock<std::mutex> SQLiteQueue::holdOffLogCopies() {
    {
        std::lock_guard lock(connectionMutex_);
        if (logCopier_) logCopier_->interruptStoppableWork();
    }
    return std::unique_lock(logCopy_);
}

std::optional<std::int64_t> SQLiteQueue::copyLogBeside() {
    if (lockWaitsStopped()) return std::nullopt;
    // Another copy runs, or the file is being replaced: the writer copies it in its turn.
    std::unique_lock copying(logCopy_, std::try_to_lock);
    if (!copying.owns_lock()) return std::nullopt;
    try {
        // None while the writer is a database in memory (a reopen that failed).
        const auto beside = connectionBeside();
        if (!beside) return std::nullopt;
        SQLiteConnection& own = *beside;
        own.setLockWaitsStopped(&lockWaitsStopped_);
        {
            std::lock_guard lock(connectionMutex_);
            logCopier_ = &own;
        }
        struct Unlisted {
            SQLiteQueue& queue;
            ~Unlisted() {
                std::lock_guard lock(queue.connectionMutex_);
                queue.logCopier_ = nullptr;
            }
        } unlisted{*this};
        const StoppableWork stoppable(own);
        // A connection finds the log at its first read; until then it has none to copy. A writer
        // holding the file alone refuses the read at once.
        own.execute("PRAGMA busy_timeout = 0");
        own.fetchInteger("PRAGMA schema_version");
        if (lockWaitsStopped()) return std::nullopt;
        return own.copyLog();
    } catch (const SQLiteError&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> SQLiteQueue::copyLog(const LogCopied& copied) {
    using Clock = std::chrono::steady_clock;
    if (lockWaitsStopped()) return std::nullopt;
    const auto began = Clock::now();
    if (const auto left = copyLogBeside()) {
        if (copied) copied(false, Clock::now() - began);
        return left;
    }
    Clock::time_point turnBegan;
    const auto left = inDatabase([&](SQLiteConnection& db) {
        turnBegan = Clock::now();
        const StoppableWork stoppable(db);
        return db.copyLog();
    });
    if (copied) copied(true, Clock::now() - turnBegan);
    return left;
}

void SQLiteQueue::begin(SQLiteConnection& db, Transaction kind, const LockBound* bound) {
    switch (kind) {
    case Transaction::write: {
        // The one place a write waits for another process (its write lock): never once the
        // queue's lock waits are stopped. A BEGIN that gives up opened nothing.
        const LockWait wait(db, bound ? std::optional(bound->longest) : std::nullopt,
                            bound ? bound->stop : std::function<bool()>(),
                            db.writeLockWaitWatcher());
        db.cachedStatement("BEGIN IMMEDIATE").execute();
        break;
    }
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
