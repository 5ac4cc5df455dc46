// A process named by its boot, number and start time: running while it runs, and no longer once it
// has ended, even though its number may be given again.
#include "Platform/ProcessIdentity.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace bytegarden;

TEST(ProcessIdentityTests, NamesThisProcessAndAnotherWhileTheyRun) {
    EXPECT_EQ(ProcessIdentity::of(::getpid()), ProcessIdentity::current());
    EXPECT_TRUE(ProcessIdentity::isRunning(ProcessIdentity::current()));

    pid_t child = 0;
    char program[] = "sleep";
    char seconds[] = "60";
    char* arguments[] = {program, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, program, nullptr, nullptr, arguments, environ), 0);
    const auto identity = ProcessIdentity::of(child);
    ASSERT_TRUE(identity.has_value());
    EXPECT_NE(*identity, ProcessIdentity::current());
    EXPECT_TRUE(ProcessIdentity::isRunning(*identity));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(ProcessIdentity::isRunning(*identity));

    for (const char* unnamed : {"", "boot", "boot/12", "other-boot/1/1"})
        EXPECT_FALSE(ProcessIdentity::isRunning(unnamed)) << unnamed;
}
