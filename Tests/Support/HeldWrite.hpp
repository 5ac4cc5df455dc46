#pragma once
// A write transaction held open on another thread: its changes are made but not committed
// until `commit()`, so a test can read beside it.

#include "Storage/LocalDatabase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace bytegarden::testing {

// Bounds every wait so that a read stuck behind the write fails the test instead of hanging it.
inline constexpr std::chrono::seconds heldWriteTimeout{30};

class HeldWrite {
public:
    HeldWrite(std::shared_ptr<LocalDatabase> database, std::function<void(SQLiteConnection&)> changes) {
        thread_ = std::thread([this, database = std::move(database), changes = std::move(changes)] {
            try {
                database->write([&](SQLiteConnection& db) {
                    changes(db);
                    std::unique_lock lock(mutex_);
                    holding_ = true;
                    changed_.notify_all();
                    changed_.wait(lock, [&] { return released_; });
                });
            } catch (...) {
                std::lock_guard lock(mutex_);
                error_ = std::current_exception();
            }
            std::lock_guard lock(mutex_);
            finished_ = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, heldWriteTimeout, [&] { return holding_ || finished_; }) || !holding_) {
            lock.unlock();
            commit();
            throw std::runtime_error("the write transaction did not start");
        }
    }

    ~HeldWrite() {
        release();
        if (thread_.joinable()) thread_.join();
    }
    HeldWrite(const HeldWrite&) = delete;
    HeldWrite& operator=(const HeldWrite&) = delete;

    // Lets the write block return; the transaction then commits.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Releases the write and waits for its commit; rethrows what the write threw.
    void commit() {
        release();
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
    }

    // Runs `read` on a thread of its own and returns its result. A read that is still waiting
    // when the bound is reached fails the test and releases the write, so it can finish.
    template <class F>
    auto besideIt(F read) -> decltype(read()) {
        auto result = std::async(std::launch::async, std::move(read));
        if (result.wait_for(heldWriteTimeout) != std::future_status::ready) {
            ADD_FAILURE() << "a read waited for the open write transaction";
            release();
        }
        return result.get();
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    bool finished_ = false;
    std::exception_ptr error_;
};

} // namespace bytegarden::testing
