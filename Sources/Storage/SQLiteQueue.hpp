#pragma once
// The one serialized connection: every read and write block runs on it, one at a time, in
// the order the callers asked (first come, first served). The calling thread waits.
//
// A block that calls back into the same queue would wait for itself; instead the nested call
// throws SQLiteError (SQLITE_MISUSE) at once.

#include "Domain/WorkerThread.hpp"
#include "Storage/SQLiteConnection.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace bytegarden {

struct SQLiteConfiguration {
    bool foreignKeys = true;
    // Runs on the new connection right after it is opened.
    std::function<void(SQLiteConnection&)> prepareConnection;
};

class SQLiteQueue {
public:
    // ":memory:" opens an anonymous in-memory database.
    SQLiteQueue(const std::string& path, SQLiteConfiguration configuration = {});
    ~SQLiteQueue();
    SQLiteQueue(const SQLiteQueue&) = delete;
    SQLiteQueue& operator=(const SQLiteQueue&) = delete;

    // A transaction in which writes are refused (SQLITE_READONLY).
    template <class F>
    auto read(F&& block) -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this);
        return runTransaction(block, false);
    }

    // One transaction: committed when the block returns, rolled back whole when it throws.
    template <class F>
    auto write(F&& block) -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this);
        return runTransaction(block, true);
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

    // Outside any transaction (pragmas that refuse to run inside one, migrations).
    template <class F>
    auto inDatabase(F&& block) -> std::invoke_result_t<F&, SQLiteConnection&> {
        Access access(*this);
        return block(*connection_);
    }

private:
    class Access {
    public:
        explicit Access(SQLiteQueue& queue);
        ~Access();
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;

    private:
        SQLiteQueue& queue_;
    };

    void throwIfNested() const;
    WorkerThread& worker();
    void begin(bool writable);
    void commit(bool writable);
    void rollback(bool writable) noexcept;

    template <class F>
    auto runTransaction(F& block, bool writable) -> std::invoke_result_t<F&, SQLiteConnection&> {
        begin(writable);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&, SQLiteConnection&>>) {
                block(*connection_);
                commit(writable);
            } else {
                auto result = block(*connection_);
                commit(writable);
                return result;
            }
        } catch (...) {
            rollback(writable);
            throw;
        }
    }

    std::unique_ptr<SQLiteConnection> connection_;
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
    std::thread::id owner_;

    // Started by the first writeAsync; stopped (after its pending blocks) before the connection goes.
    std::mutex workerMutex_;
    std::unique_ptr<WorkerThread> worker_;
};

} // namespace bytegarden
