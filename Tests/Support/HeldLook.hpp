#pragma once
// Holds a look at the whole database file at the file, so that the look cannot end before the test
// lets it go: whatever the test sees meanwhile happened while the look was under way, and a look
// the quit cut short reads little of the file once let go, where one that went on reads all of it.
//
// Where the database holds its file alone (on the slow mount, where the writer itself looks), the
// mount holds every operation on the file; otherwise the reads of connections opened from then on
// (the look's own) wait at a gate, while the connections open already go on at full speed.
// Something held by mistake goes on after the guard, and gaveUp() tells: the test fails instead of
// hanging.
//
//   HeldLook held(mount, "Bytegarden/local.sqlite"); // mount null: the file is shared
//   held.hold();                 // or from within the writer, right before the look
//   ASSERT_TRUE(held.waitUntilHeld());
//   ... reads, the quit
//   held.letGo();
//   EXPECT_LT(held.operationsSinceLetGo(), pages / 2);
#include "SlowFuse/SlowMount.hpp"
#include "Support/SlowReadingFiles.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace bytegarden::testing {

class HeldLook {
public:
    // Made before anything opens the file it holds: where the file is shared, the look's
    // connection must open after.
    HeldLook(SlowMount* mount, std::string fileOnMount, std::chrono::milliseconds guard = std::chrono::seconds(60))
        : mount_(mount), file_(std::move(fileOnMount)), guard_(guard) {
        if (!mount_) slow_ = std::make_unique<SlowReadingFiles>(std::chrono::milliseconds(0));
    }
    ~HeldLook() { letGo(); }
    HeldLook(const HeldLook&) = delete;
    HeldLook& operator=(const HeldLook&) = delete;

    // From now on the file's operations (or the new connections' reads) wait; once only, so that
    // it may be called from a function the writer runs again. Any thread.
    void hold() {
        std::lock_guard lock(mutex_);
        if (holding_ || letGo_) return;
        holding_ = true;
        if (mount_) {
            mount_->hang(file_);
            watchdog_ = std::make_unique<MountWatchdog>(*mount_, guard_);
        } else {
            slow_->hold(guard_);
        }
    }
    // Whether an operation waits within `timeout`.
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return mount_ ? mount_->waitUntilWaiting(1, timeout) : slow_->waitUntilHeld(timeout);
    }
    // Whether an operation waits now.
    bool held() const { return mount_ ? mount_->waiting() > 0 : slow_->held() > 0; }
    // Held operations go on, and later ones are no longer held. Any thread.
    void letGo() {
        std::lock_guard lock(mutex_);
        if (letGo_) return;
        letGo_ = true;
        operationsAtLetGo_ = operations();
        if (mount_) {
            if (watchdog_) watchdog_->stop();
            mount_->answer();
        } else {
            slow_->letGo();
        }
    }
    // Operations on the file (reads of the look's connection, where shared) since letGo().
    long long operationsSinceLetGo() const { return operations() - operationsAtLetGo_.load(); }
    // Whether something waited past the guard, which then let it go.
    bool gaveUp() const {
        std::lock_guard lock(mutex_);
        return mount_ ? watchdog_ && watchdog_->fired() : slow_->gaveUp();
    }

private:
    long long operations() const { return mount_ ? mount_->served() : slow_->reads(); }

    SlowMount* mount_;
    std::string file_;
    std::chrono::milliseconds guard_;
    std::unique_ptr<SlowReadingFiles> slow_;
    std::unique_ptr<MountWatchdog> watchdog_;
    mutable std::mutex mutex_;
    bool holding_ = false;
    bool letGo_ = false;
    std::atomic<long long> operationsAtLetGo_{0};
};

} // namespace bytegarden::testing
