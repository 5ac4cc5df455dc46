#pragma once
// A transaction held open on another thread: a write whose changes are made but not committed
// until `commit()`, so a test can read beside it; or a read that holds the database's one read
// line, as a long search or the detectors do, so a test can see who waits for it; or the writer's
// turn held, so a test can order the blocks that wait for it.

#include "Storage/LocalDatabase.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace bytegarden::testing {

// Bounds every wait so that a read stuck behind the write fails the test instead of hanging it.
inline constexpr std::chrono::seconds heldWriteTimeout{30};

class HeldTransaction {
public:
    ~HeldTransaction() {
        release();
        if (thread_.joinable()) thread_.join();
    }
    HeldTransaction(const HeldTransaction&) = delete;
    HeldTransaction& operator=(const HeldTransaction&) = delete;

    // Lets the transaction's block return; a write then commits.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Releases the transaction and waits for its end; rethrows what it threw.
    void commit() {
        release();
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
    }

    // Whether it let itself go because its bound ran out before release() was called: whoever
    // waited for it was held that long.
    bool outlasted() const {
        std::lock_guard lock(mutex_);
        return outlasted_;
    }

    // Runs `read` on a thread of its own and returns its result. A read that is still waiting
    // when the bound is reached fails the test and releases the transaction, so it can finish.
    template <class F>
    auto besideIt(F read) -> decltype(read()) {
        auto result = std::async(std::launch::async, std::move(read));
        if (result.wait_for(heldWriteTimeout) != std::future_status::ready) {
            ADD_FAILURE() << "a read waited for the open write transaction";
            release();
        }
        return result.get();
    }

protected:
    // `enter` opens the transaction and calls its argument inside it; that call holds it until
    // released, or until `bound` has passed.
    HeldTransaction(std::function<void(const std::function<void()>& hold)> enter,
                    std::optional<std::chrono::milliseconds> bound) {
        thread_ = std::thread([this, enter = std::move(enter), bound] {
            try {
                enter([&] {
                    std::unique_lock lock(mutex_);
                    holding_ = true;
                    changed_.notify_all();
                    const auto released = [&] { return released_; };
                    if (!bound) changed_.wait(lock, released);
                    else if (!changed_.wait_for(lock, *bound, released)) outlasted_ = true;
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
            throw std::runtime_error("the transaction did not start");
        }
    }

private:
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    bool finished_ = false;
    bool outlasted_ = false;
    std::exception_ptr error_;
};

class HeldWrite final : public HeldTransaction {
public:
    HeldWrite(std::shared_ptr<LocalDatabase> database, std::function<void(SQLiteConnection&)> changes)
        : HeldTransaction(
              [database = std::move(database), changes = std::move(changes)](const std::function<void()>& hold) {
                  database->write([&](SQLiteConnection& db) {
                      changes(db);
                      hold();
                  });
              },
              std::nullopt) {}
};

// Holds the writer's turn, with no transaction open, until released: the blocks asked for
// meanwhile wait in line and run in the order they were asked, so a test can place one between
// two of another thread's.
class HeldWriterTurn final : public HeldTransaction {
public:
    explicit HeldWriterTurn(SQLiteQueue& queue)
        : HeldTransaction(
              [&queue](const std::function<void()>& hold) { queue.inDatabase([&](SQLiteConnection&) { hold(); }); },
              std::nullopt) {}
};

// Holds the read line until released, or until `bound` has passed at the latest (outlasted()).
class HeldRead final : public HeldTransaction {
public:
    HeldRead(std::shared_ptr<LocalDatabase> database, std::chrono::milliseconds bound)
        : HeldTransaction(
              [database = std::move(database)](const std::function<void()>& hold) {
                  database->read([&](SQLiteConnection&) { hold(); });
              },
              bound) {}
};

} // namespace bytegarden::testing
