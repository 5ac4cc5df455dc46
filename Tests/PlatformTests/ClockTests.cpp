/*
 * Checks that the boot clock does not run backwards and that a sleeper returns true after a full
 * sleep but false once interrupted, a state that lasts for later sleeps too.
 */
#include "Platform/Clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace bytegarden {
namespace {

using namespace std::chrono_literals;

TEST(BootClockTest, NeverGoesBackwards) {
    auto first = BootClock::now();
    auto second = BootClock::now();
    EXPECT_GE(second, first);
    EXPECT_GT(first.time_since_epoch().count(), 0);
}

TEST(InterruptibleSleeperTest, SleepsTheWholeDurationWhenLeftAlone) {
    InterruptibleSleeper sleeper;
    auto start = BootClock::now();
    EXPECT_TRUE(sleeper.sleepFor(20ms));
    EXPECT_GE(BootClock::now() - start, 20ms);
    // Each sleep starts afresh.
    EXPECT_TRUE(sleeper.sleepFor(1ms));
    EXPECT_TRUE(sleeper.sleepFor(0ms));
}

TEST(InterruptibleSleeperTest, InterruptEndsASleepAndEveryLaterOne) {
    InterruptibleSleeper sleeper;
    bool finished = true;
    std::thread sleeping([&] { finished = sleeper.sleepFor(std::chrono::hours(1)); });
    std::this_thread::sleep_for(10ms);
    sleeper.interrupt();
    // Joining comes before the check of finished, which the other thread writes; an interrupt that
    // ran ahead of the sleep would give the same false.
    sleeping.join();
    EXPECT_FALSE(finished);
    EXPECT_TRUE(sleeper.isInterrupted());
    EXPECT_FALSE(sleeper.sleepFor(std::chrono::hours(1)));
    sleeper.interrupt();
    EXPECT_FALSE(sleeper.sleepFor(1ms));
}

} // namespace
} // namespace bytegarden
