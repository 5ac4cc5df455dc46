#pragma once
// A child process that the test kills with SIGKILL at a moment of its choosing, as a crash or a
// power cut would end the application: after the child's signal, or inside its write.
#include "Storage/SQLiteConnection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

namespace bytegarden::testing {

// A pipe from the child: it writes one byte at the moment the parent's kill should be aimed at.
class Signal {
public:
    Signal() { EXPECT_EQ(::pipe(ends_), 0); }
    ~Signal() {
        for (int end : ends_)
            if (end >= 0) ::close(end);
    }
    void send() const {
        const char byte = 1;
        if (::write(ends_[1], &byte, 1) != 1) ::_exit(3);
    }
    // In the parent: true when the byte came, false when the child ended without sending it.
    bool await() {
        ::close(ends_[1]);
        ends_[1] = -1;
        char byte = 0;
        return ::read(ends_[0], &byte, 1) == 1;
    }

private:
    int ends_[2] = {-1, -1};
};

// Runs `child` in a forked process; the child ends with status 2 when it throws, and after it
// either waits for the parent's kill or ends with status 0. The child's pid, or -1.
template <class Child>
pid_t forkChild(Signal& signal, Child&& child, bool awaitKill) {
    const pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid != 0) return pid;
    try {
        child(signal);
    } catch (...) {
        ::_exit(2);
    }
    if (awaitKill)
        for (;;) ::pause();
    ::_exit(0); // done without being caught
}

// Runs `child` in a forked process and kills it `delay` after its signal; returns whether the
// signal came (a child may also end itself with SIGKILL). The child dies by SIGKILL either way.
template <class Child>
bool killAfterSignal(std::chrono::milliseconds delay, Child&& child) {
    Signal signal;
    const pid_t pid = forkChild(signal, std::forward<Child>(child), true);
    if (pid < 0) return false;
    const bool signalled = signal.await();
    if (signalled) std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    return signalled;
}

// Whether another connection holds the database's write lock: a write transaction of our own
// is refused at once then.
inline bool writeLockHeld(SQLiteConnection& probe) {
    try {
        probe.execute("BEGIN IMMEDIATE");
    } catch (const SQLiteError& error) {
        if (error.primaryCode() == SQLITE_BUSY) return true;
        throw;
    }
    probe.execute("ROLLBACK");
    return false;
}

// Runs `child` in a forked process and kills it while it holds the write lock of the database at
// `path` after its signal: stopped there first, so the kill lands inside that transaction. True
// when it did; false when the child ended its writes (or never signalled) before it was caught.
template <class Child>
bool killInsideWrite(const std::filesystem::path& path, Child&& child) {
    Signal signal;
    const pid_t pid = forkChild(signal, std::forward<Child>(child), false);
    if (pid < 0) return false;
    bool inside = false;
    if (signal.await()) {
        SQLiteConnection probe(path.string());
        probe.execute("PRAGMA busy_timeout = 0");
        for (;;) {
            if (writeLockHeld(probe)) {
                ::kill(pid, SIGSTOP);
                // Still held with the child stopped: the kill comes before its transaction ends.
                if (writeLockHeld(probe)) {
                    inside = true;
                    break;
                }
                ::kill(pid, SIGCONT);
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(!inside || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << "child status " << status;
    return inside;
}

} // namespace bytegarden::testing
