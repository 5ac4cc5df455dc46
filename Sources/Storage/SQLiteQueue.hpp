#pragma once
// The one serialized writer: every write block runs on its connection, one at a time, in the
// order the callers asked (first come, first served). The calling thread waits.
//
// A file database may also have a second, read-only connection with a line of its own: read
// blocks then run there and see the last committed state, beside a running write (WAL keeps
// the two apart), instead of waiting for it. Without one, reads queue on the writer.
//
// A block that calls back into the same queue would wait for itself (or, on the read
// connection, miss its own uncommitted writes); instead the nested call throws SQLiteError
// (SQLITE_MISUSE) at once.

#include "Domain/WorkerThread.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/TemporaryFiles.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace bytegarden {

// A read refused at once (SQLITE_BUSY) because long work on the whole file holds what it needs:
// made again once that work has ended, it runs as ever.
class SQLiteRefusal : public SQLiteError {
public:
    explicit SQLiteRefusal(const std::string& refusal);
};

struct SQLiteConfiguration {
    bool foreignKeys = true;
    // The writer's connection refuses every write too (SQLITE_READONLY): for a file that may be
    // read but not written.
    bool readOnly = false;
    // With readOnly: the file is taken as one no process changes (see SQLiteConnection).
    bool unchanging = false;
    // Runs on each new connection (the read connection too) right after it is opened.
    std::function<void(SQLiteConnection&)> prepareConnection;
};

class SQLiteQueue {
public:
    // ":memory:" opens an anonymous in-memory database.
    SQLiteQueue(const std::string& path, SQLiteConfiguration configuration = {});
    // A queue for `path` whose writer starts as the in-memory database a failed reopen() leaves,
    // made ready by `setUp`: the file is opened by the first reopen() that succeeds.
    SQLiteQueue(const std::string& path, SQLiteConfiguration configuration,
                const std::function<void(SQLiteConnection&)>& setUpInMemory);
    ~SQLiteQueue();
    SQLiteQueue(const SQLiteQueue&) = delete;
    SQLiteQueue& operator=(const SQLiteQueue&) = delete;

    // Opens the read-only connection that read blocks use from then on. For a file database
    // in WAL mode whose schema is in place, before the queue is shared with other threads;
    // throws SQLITE_MISUSE for a database only this connection can reach (in memory).
    void openReadConnection();
    // Whether read blocks have a connection of their own now (a reopen may take it away).
    bool hasReadConnection();

    // Closes both connections once no block runs on either line, runs `whileClosed`, then opens
    // the writer at the same path again, runs `setUp` on it (outside any transaction) and opens
    // the read connection beside it when there was one. Closing writes nothing into the file
    // and removes no file by name: the file may be damaged, and the log and index files at the
    // path may belong to another file by then. When any step fails the writer becomes an
    // in-memory database made ready by `setUp` (reads queue on it) and false is returned, so
    // the queue always has a connection; `failure`, when given, then holds what failed. Not from
    // inside a block.
    bool reopen(const std::function<void()>& whileClosed, const std::function<void(SQLiteConnection&)>& setUp,
                std::exception_ptr* failure = nullptr);
    // Takes the connections of `opened`, a queue just opened at the same path and used by no other
    // thread, in place of its own once no block runs on either line, with the configuration they
    // were made with: `carry(before, after)` runs first, between its writer and theirs. Its own
    // connections close. Not from inside a block.
    void adopt(SQLiteQueue& opened,
               const std::function<void(SQLiteConnection& before, SQLiteConnection& after)>& carry);
    // From now on closing writes nothing into the file and removes no file by name (the log
    // stays as it is, beside the file). Not from inside a block.
    void keepLogFilesOnClose();

    // From now on a write that finds the file's write lock held by another process gives up at
    // once (SQLITE_BUSY) instead of waiting for it, and so does one waiting already; work that may
    // be left for later (a StoppableWork on the writer, a rebuild, longWork()) is cut short: for
    // the application's quit, which waits on nothing outside the process and on no rebuild. Any
    // thread.
    void stopLockWaits() noexcept;
    bool lockWaitsStopped() const noexcept { return lockWaitsStopped_.load(); }
    // Whether a write waits now for the file's write lock, which another process holds; and whether
    // one gave up on it since stopLockWaits(). For what the quit says of its last save. Any thread;
    // neither waits.
    bool writeWaitsForAnotherProcess() noexcept;
    // Hears true once a write has waited a while for another process's write lock, and false when
    // it goes on (or gives up); from the thread of the write. An empty watcher hears nothing.
    void watchLongLockWaits(std::function<void(bool waiting)> watcher);
    bool writeGaveUpForAnotherProcess() noexcept;
    // Blocks that wait now for the writer's turn: long work gives way to them, and a test's
    // fixture knows a write asked for is in line. Any thread; never waits for a block.
    std::uint64_t writesWaiting();

    // A transaction in which writes are refused (SQLITE_READONLY). It sees the database as
    // committed when its first statement runs; on the read connection a running write neither
    // delays it nor shows in it.
    // Without a read connection it queues on the writer, and while long work holds the writer
    // (see longWork()) it fails at once instead.
    template <class F>
    auto read(F&& block) -> std::invoke_result_t<F&, SQLiteConnection&> {
        // The read connection is looked at only in its line's turn: a reopen replaces it, or
        // takes it away, in the turns of both lines.
        {
            Access access(*this, readerTurn_);
            if (reader_) return runTransaction(block, *reader_, Transaction::readOnly);
        }
        Access access(*this, writerTurn_, Access::refusable);
        return runTransaction(block, *connection_, Transaction::queryOnly);
    }

    // Runs `block` on the read connection, outside any transaction, when there is one; false
    // when there is none.
    template <class F>
    bool onReadConnection(F&& block) {
        Access access(*this, readerTurn_);
        if (!reader_) return false;
        block(*reader_);
        return true;
    }

    // One transaction: committed when the block returns, rolled back whole when it throws.
    template <class F>
    auto write(F&& block) -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this, writerTurn_);
        return runTransaction(block, *connection_, Transaction::write);
    }

    // The same, for a write that may be left for later: it waits for another process's write
    // lock `longest` at most, and not at all once `stop` returns true (SQLITE_BUSY then).
    template <class F>
    auto write(F&& block, std::chrono::milliseconds longest, const std::function<bool()>& stop)
        -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this, writerTurn_);
        const LockBound bound{longest, stop};
        return runTransaction(block, *connection_, Transaction::write, &bound);
    }

    // One write transaction as write(), in the same turn as `around(db)`, which runs before the
    // transaction begins and returns a guard kept until it has ended (committed or rolled back):
    // for settings that cannot change inside a transaction.
    template <class Around, class F>
    auto writeWithin(Around&& around, F&& block) -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this, writerTurn_);
        auto guard = around(*connection_);
        return runTransaction(block, *connection_, Transaction::write);
    }

    // The same, for a write that may be left for later (as write() with `longest` and `stop`).
    template <class Around, class F>
    auto writeWithin(Around&& around, F&& block, std::chrono::milliseconds longest, const std::function<bool()>& stop)
        -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this, writerTurn_);
        auto guard = around(*connection_);
        const LockBound bound{longest, stop};
        return runTransaction(block, *connection_, Transaction::write, &bound);
    }

    // The same, and should it fail, `failed(db, error)` runs in the same turn once the transaction
    // is rolled back and the guard is gone, before the error goes on to the caller: nothing else
    // has written in between.
    template <class Around, class F, class Failed>
    auto writeWithin(Around&& around, F&& block, Failed&& failed) -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this, writerTurn_);
        try {
            auto guard = around(*connection_);
            return runTransaction(block, *connection_, Transaction::write);
        } catch (...) {
            failed(*connection_, std::current_exception());
            throw;
        }
    }

    // The same write transaction, run on the queue's one background worker, in the order asked;
    // the caller waits on the future. The queue runs every pending block before it goes away.
    template <class F>
    auto writeAsync(F block) -> std::future<std::invoke_result_t<F&, SQLiteConnection&>> {
        using Result = std::invoke_result_t<F&, SQLiteConnection&>;
        throwIfNested();
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        // Shared, so that a block that cannot be copied still fits in a task.
        auto shared = std::make_shared<F>(std::move(block));
        worker().post([this, promise, shared] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    write(*shared);
                    promise->set_value();
                } else {
                    promise->set_value(write(*shared));
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return future;
    }

    // Keeps read blocks from running, from the end of the one running now until the guard goes:
    // for a step on the writer that no read on the read connection may hold up (the log's
    // truncation). Only from inside a block of the writer's, whose turn it keeps.
    class ReadsPaused {
    public:
        explicit ReadsPaused(SQLiteQueue& queue);
        ~ReadsPaused();
        ReadsPaused(const ReadsPaused&) = delete;
        ReadsPaused& operator=(const ReadsPaused&) = delete;

    private:
        SQLiteQueue& queue_;
    };

    // Outside any transaction (pragmas that refuse to run inside one, migrations).
    template <class F>
    auto inDatabase(F&& block) -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this, writerTurn_);
        return block(*connection_);
    }

    // inDatabase() for a step that may be left for later: refused at once (SQLiteRefusal) while
    // long work holds the writer, instead of waiting for it.
    template <class F>
    auto inDatabaseUnlessRefused(F&& block) -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this, writerTurn_, Access::refusable);
        return block(*connection_);
    }

    // Work on the whole file that may take long (a look for damage, a rebuild of what is derived
    // from the stored rows), in the writer's turn and outside any transaction. `block` runs on the
    // writer or, with `beside`, on a connection of its own opened at the same file beside the two
    // (it reads the file afresh, with its log, and writes nothing into it on closing) unless the
    // writer holds the file alone: then on the writer. Writes wait for it; reads go on on the read
    // connection, and those that would wait for the writer (there is none) fail at once instead,
    // with SQLiteRefusal and `refusal`. stopLockWaits() cuts it short: a statement running then, or
    // begun after, fails with SQLITE_INTERRUPT. Not from inside a block.
    template <class F>
    auto longWork(bool beside, const std::string& refusal, F&& block) -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this, writerTurn_);
        const LongWork work(*this, beside, refusal);
        // Looked for at every step: a stop that came just before a statement began ends it before
        // a long single step of it does.
        const StoppableWork stoppable(work.connection(), 1);
        return block(work.connection());
    }

    // Copies what the log holds into the file without waiting for a reader or a writer, on a
    // connection of its own outside the writer's turn: saves go on meanwhile, and what one commits
    // during the copy stays in the log for the next, as do the pages a read begun before them
    // still needs. The bytes of the log it left uncopied (SQLiteConnection::copyLog()); none when
    // it copied nothing: no file (in memory), the writer holds the file alone, another copy runs,
    // or the quit cut it short. Not from inside a block.
    std::optional<std::int64_t> copyLogBeside();
    // The log copied beside the writer, else (when that copied nothing) in the writer's turn: the
    // bytes it left; none when nothing was copied (the quit). `copied`, when given, is told whether
    // the copy took the writer's turn and how long it held it (or took, beside).
    using LogCopied = std::function<void(bool inWritersTurn, std::chrono::steady_clock::duration)>;
    std::optional<std::int64_t> copyLog(const LogCopied& copied = {});

    // Waits for `duration`, or until stopLockWaits() is called: false then, at once. Any thread.
    bool restUnlessStopped(std::chrono::milliseconds duration);

private:
    // One connection's line: blocks run one at a time in ticket order. The mutex guards only
    // the tickets, never a running block, so each line waits for nothing but its own. The
    // owner is atomic so that the nested-use check touches no other line's mutex.
    struct Turn {
        std::mutex mutex;
        std::condition_variable next;
        std::uint64_t nextTicket = 0;
        std::uint64_t serving = 0;
        std::atomic<std::thread::id> owner{};
        // While set, refusable waits give up with this text; their tickets are skipped.
        std::optional<std::string> refusal;
        std::vector<std::uint64_t> givenUp;

        bool heldBy(std::thread::id thread) const noexcept { return owner.load() == thread; }
    };

    class Access {
    public:
        // A refusable access gives up (SQLiteRefusal) while long work holds the turn.
        enum Kind { waiting, refusable };
        Access(const SQLiteQueue& queue, Turn& turn, Kind kind = waiting);
        ~Access();
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

    private:
        Turn& turn_;
    };

    // The connection of longWork() and the refusal of reads that wait for the writer, for as
    // long as it lives; in the writer's turn.
    class LongWork {
    public:
        LongWork(SQLiteQueue& queue, bool beside, const std::string& refusal);
        ~LongWork();
        LongWork(const LongWork&) = delete;
        LongWork& operator=(const LongWork&) = delete;
        SQLiteConnection& connection() const noexcept { return own_ ? *own_ : *queue_.connection_; }

    private:
        SQLiteQueue& queue_;
        std::unique_ptr<SQLiteConnection> own_;
        // For as long as the work: the file read without its mapping, whose pages would stay
        // resident as the process's own (the whole file, read once), and temporary data in files
        // beside it rather than in memory.
        std::optional<ScopedPragma> unmapped_;
        std::optional<TemporaryFiles::Beside> temporary_;
    };

    // A read on the writer is made read-only by query_only; the read connection is read-only itself.
    enum class Transaction { write, queryOnly, readOnly };
    // A write's own bound on its wait for another process's lock.
    struct LockBound {
        std::chrono::milliseconds longest;
        const std::function<bool()>& stop;
    };

    void prepare(SQLiteConnection& db) const;
    std::unique_ptr<SQLiteConnection> readConnection() const;
    // A connection of its own to the writer's file, by the writer's own name for it (the same file
    // however it was named), never made (it may have gone from its path meanwhile), leaving the log
    // as it is when it closes (the writer and the read connection hold it). None while the writer
    // is a database in memory.
    std::unique_ptr<SQLiteConnection> connectionBeside();
    void keepLogOnClose();
    // Cuts short a copy of the log beside the writer's turn, waits for its end, and holds off the
    // next one for as long as the lock returned lives.
    std::unique_lock<std::mutex> holdOffLogCopies();
    void throwIfNested() const;
    static void take(Turn& turn);
    // The writer's turn, then the reader's, as every block that could hold both would take them;
    // given back in the other order as it goes.
    struct BothTurns {
        SQLiteQueue& queue;
        explicit BothTurns(SQLiteQueue& q) : queue(q) {
            take(queue.writerTurn_);
            take(queue.readerTurn_);
        }
        ~BothTurns() {
            leave(queue.readerTurn_);
            leave(queue.writerTurn_);
        }
        BothTurns(const BothTurns&) = delete;
        BothTurns& operator=(const BothTurns&) = delete;
    };
    // false when the turn's refusal came first: the ticket is given up.
    static bool takeUnlessRefused(Turn& turn, std::string& refusal);
    static void leave(Turn& turn);
    static void refuse(Turn& turn, std::optional<std::string> refusal);
    WorkerThread& worker();
    static void begin(SQLiteConnection& db, Transaction kind, const LockBound* bound);
    void tellLongLockWait(bool waiting) const;
    static void commit(SQLiteConnection& db, Transaction kind);
    static void rollback(SQLiteConnection& db, Transaction kind) noexcept;

    template <class F>
    static auto runTransaction(F& block, SQLiteConnection& db, Transaction kind, const LockBound* bound = nullptr)
        -> std::invoke_result_t<F&, SQLiteConnection&> {
        begin(db, kind, bound);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&, SQLiteConnection&>>) {
                block(db);
                commit(db, kind);
            } else {
                auto result = block(db);
                commit(db, kind);
                return result;
            }
        } catch (...) {
            rollback(db, kind);
            throw;
        }
    }

    SQLiteConfiguration configuration_;
    std::string path_;
    // Shared with every connection the queue opens (before them: it outlives them).
    std::atomic<bool> lockWaitsStopped_{false};
    // For restUnlessStopped(): the stop is set under it, so no rest misses it.
    std::mutex restMutex_;
    std::condition_variable resting_;
    // Held while the writer's connection is replaced, so that stopLockWaits() reaches a whole one.
    std::mutex connectionMutex_;
    std::unique_ptr<SQLiteConnection> connection_;
    // The connection longWork() opened beside the writer, while it lives.
    SQLiteConnection* beside_ = nullptr;
    // The connection copyLogBeside() copies the log on, while it lives.
    SQLiteConnection* logCopier_ = nullptr;
    // Held for as long as a copy of the log beside the writer's turn runs, and by a reopen or an
    // adoption while the file may change under the path: neither waits for the other's turn.
    std::mutex logCopy_;
    // Declared after the writer so that it closes first: the writer, closing last, checkpoints
    // the log and removes it.
    std::unique_ptr<SQLiteConnection> reader_;
    Turn writerTurn_;
    Turn readerTurn_;

    mutable std::mutex watcherMutex_;
    std::function<void(bool)> longLockWaitWatcher_;

    // Started by the first writeAsync; stopped (after its pending blocks) before the connections go.
    std::mutex workerMutex_;
    std::unique_ptr<WorkerThread> worker_;
};

} // namespace bytegarden
