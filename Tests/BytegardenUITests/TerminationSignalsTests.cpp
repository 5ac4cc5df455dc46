// SIGTERM and SIGINT are never lost: the first asks the application to quit, and should that quit
// be held up, the next one ends the process. Each case runs in a child process.
#include "BytegardenUI/TerminationSignals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace bytegarden;

TEST(TerminationSignals, TheFirstSignalAsksToQuitAndEveryLaterOneEndsTheProcess) {
    for (int sent : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sent);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int ready = TerminationSignals::install();
            if (ready < 0) ::_exit(3);
            ::raise(sent);
            char byte = 0;
            if (::read(ready, &byte, 1) != 1) ::_exit(4); // the first one asks to quit
            // The quit is held up; the next signal must still end the process.
            ::raise(sent);
            ::_exit(5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sent)
            << (WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status)) : "status " + std::to_string(status));
    }
}
