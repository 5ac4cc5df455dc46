/*
 * Records the time of the last input under a mutex and lets a caller block until the quiet time
 * has passed since then. Each input wakes the waiters, which work out a new deadline.
 */
#include "Domain/UserActivity.hpp"

#include <algorithm>

namespace bytegarden {

UserActivity::UserActivity(Clock::duration quietFor, Hooks hooks) : quietFor_(quietFor), hooks_(std::move(hooks)) {}

UserActivity::Clock::time_point UserActivity::now() const { return hooks_.now ? hooks_.now() : Clock::now(); }

void UserActivity::noteInput() {
    {
        std::lock_guard lock(mutex_);
        anyInput_ = true;
        lastInput_ = now();
    }
    input_.notify_all();
}

bool UserActivity::waitForQuiet(const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Runs with the mutex held, so stop must not call noteInput.
        if (stop && stop()) return false;
        const auto at = now();
        if (!anyInput_ || at - lastInput_ >= quietFor_) return true;
        // With 2 s of quiet wanted and input 0.5 s ago, this waits 100 ms, not 1.5 s, then asks
        // stop again.
        const auto until = std::min(lastInput_ + quietFor_, at + stopLook);
        if (hooks_.wait) hooks_.wait(lock, until);
        else input_.wait_until(lock, until);
    }
}

} // namespace bytegarden
