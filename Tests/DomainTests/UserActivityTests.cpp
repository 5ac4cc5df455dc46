// The wait for a quiet user, told by the test's own clock: how long it waits, in what slices, and
// when a stop ends it.
#include "Domain/UserActivity.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bytegarden {
namespace {

using namespace std::chrono_literals;
using Clock = UserActivity::Clock;

TEST(UserActivity, WaitsUntilNoInputCameForTheQuietTime) {
    struct Case {
        const char* name;
        bool input;                   // input noted at the start
        Clock::duration before;       // time passed since then when the wait begins
        int stopAtWait;               // the stop is set at this wait (0: never)
        bool quiet;                   // what the wait returns
        std::vector<Clock::duration> waits; // each wait's end, from the input
    };
    const Case cases[] = {
        {"no input at all", false, 0ms, 0, true, {}},
        {"input long ago", true, 500ms, 0, true, {}},
        {"input just now", true, 0ms, 0, true, {100ms, 200ms, 300ms}},
        {"input a while ago", true, 250ms, 0, true, {300ms}},
        {"input, then a stop", true, 0ms, 2, false, {100ms, 200ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start{1h};
        Clock::time_point time = start;
        std::vector<Clock::duration> waits;
        bool stop = false;
        UserActivity activity(300ms, UserActivity::Hooks{
                                         [&] { return time; },
                                         [&](std::unique_lock<std::mutex>& lock, Clock::time_point until) {
                                             EXPECT_TRUE(lock.owns_lock());
                                             waits.push_back(until - start);
                                             time = until;
                                             if (static_cast<int>(waits.size()) == c.stopAtWait) stop = true;
                                         }});
        if (c.input) activity.noteInput();
        time += c.before;
        EXPECT_EQ(activity.waitForQuiet([&] { return stop; }), c.quiet);
        EXPECT_EQ(waits, c.waits);
    }
}

// Input that comes during the wait starts the quiet time again.
TEST(UserActivity, InputDuringTheWaitStartsTheQuietTimeAgain) {
    Clock::time_point time{1h};
    UserActivity* self = nullptr;
    std::vector<Clock::time_point> waits;
    UserActivity activity(100ms, UserActivity::Hooks{[&] { return time; },
                                                     [&](std::unique_lock<std::mutex>& lock, Clock::time_point until) {
                                                         waits.push_back(until);
                                                         time = until - 40ms;
                                                         if (waits.size() == 1) {
                                                             // Input from another thread, as the window notes it.
                                                             lock.unlock();
                                                             self->noteInput();
                                                             lock.lock();
                                                         } else {
                                                             time = until;
                                                         }
                                                     }});
    self = &activity;
    activity.noteInput();
    EXPECT_TRUE(activity.waitForQuiet({}));
    const Clock::time_point input{1h};
    EXPECT_EQ(waits, (std::vector<Clock::time_point>{input + 100ms, input + 60ms + 100ms}));
}

} // namespace
} // namespace bytegarden
