#include "Platform/ThreadPriority.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A user without the right to raise a nice value again could lower a thread but never bring it
// back: that thread (a shared worker, the watcher) would stay below everything for good.
TEST(ThreadPriorityTest, AThreadThatCouldNotComeBackIsNeverLowered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without the right";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NICE, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        bool lowered = false;
        {
            const ThreadPriority::IdleWhile upkeep;
            lowered = ThreadPriority::isIdle();
        }
        _exit(lowered || ThreadPriority::isIdle() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace bytegarden
