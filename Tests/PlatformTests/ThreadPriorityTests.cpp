#include "Platform/ThreadPriority.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace bytegarden {
namespace {

// On a thread of its own, so the test's thread keeps its policy whatever happens.
TEST(ThreadPriorityTest, IdleWhileItLivesAndOrdinaryAgainAfterANestedOneGoes) {
    bool before = true, during = false, nested = false, afterNested = false, after = true;
    std::thread([&] {
        before = ThreadPriority::isIdle();
        {
            const ThreadPriority::IdleWhile upkeep;
            during = ThreadPriority::isIdle();
            {
                // Already idle: the inner one neither lowers nor restores.
                const ThreadPriority::IdleWhile inner;
                nested = ThreadPriority::isIdle();
            }
            afterNested = ThreadPriority::isIdle();
        }
        after = ThreadPriority::isIdle();
    }).join();
    EXPECT_FALSE(before);
    EXPECT_TRUE(during);
    EXPECT_TRUE(nested);
    EXPECT_TRUE(afterNested);
    EXPECT_FALSE(after);
}

} // namespace
} // namespace bytegarden
