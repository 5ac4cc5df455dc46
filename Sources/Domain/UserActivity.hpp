#pragma once
// When the user last gave the window input, so that work no one waits for (the search index's
// merge after a commit) waits for a quiet moment: a click right after a scan is answered first.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace bytegarden {

class UserActivity {
public:
    using Clock = std::chrono::steady_clock;
    // The machine's own, or a test's: `now` tells the time, `wait` waits with the lock held
    // (released meanwhile) until `until` at most, and returns sooner on input.
    struct Hooks {
        std::function<Clock::time_point()> now;
        std::function<void(std::unique_lock<std::mutex>&, Clock::time_point until)> wait;
    };

    // Quiet once no input came for `quietFor`. Quiet from the start.
    explicit UserActivity(Clock::duration quietFor, Hooks hooks = {});
    UserActivity(const UserActivity&) = delete;
    UserActivity& operator=(const UserActivity&) = delete;

    // Any thread; the window calls it for each press, key and wheel turn.
    void noteInput();
    // Returns once no input came for the quiet time: true, or false when `stop` said so first
    // (looked at once at least every `stopLook`, so that a quit is not held by a busy user).
    bool waitForQuiet(const std::function<bool()>& stop);

    static constexpr Clock::duration stopLook = std::chrono::milliseconds(100);

private:
    Clock::time_point now() const;

    const Clock::duration quietFor_;
    const Hooks hooks_;
    std::mutex mutex_;
    std::condition_variable input_;
    bool anyInput_ = false;
    Clock::time_point lastInput_{};
};

} // namespace bytegarden
