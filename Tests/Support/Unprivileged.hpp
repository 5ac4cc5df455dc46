#pragma once
// Root reads every folder, so tests of unreadable folders run their body in a child process that
// has dropped to "nobody"; other tests lower a limit in a child process of their own.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace bytegarden::test {

// Waits a few seconds at most until this process runs on one thread, before a fork: a thread an
// earlier test left to end by itself may hold a lock the child would then wait for forever, and the
// thread sanitizer refuses a child that starts threads after a fork of several. (A process of the
// toolkit always runs several.)
inline void awaitSingleThread() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto threads = [] {
        std::error_code error;
        auto count = std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                                   std::filesystem::directory_iterator());
        return error ? 1 : count;
    };
    while (threads() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Keeps this process from starting one more thread, for a child process's test of what does without
// one; false where it cannot (root ignores the limit).
inline bool keepThreadsFromStarting() {
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return false;
    try {
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

// How a child process of runChildProcess() ended, with what its body wrote.
struct ChildRun {
    enum class Ended { wrote, notPrepared, failed };
    Ended ended = Ended::failed; // failed: no child, or its body threw, crashed or could not write
    std::string out;
    explicit operator bool() const noexcept { return ended == Ended::wrote; }
};

// Runs `prepare`, then `body`, in a child process, and tells how it ended: notPrepared when
// `prepare` returns false. Not for a process of the toolkit, whose threads never end: start a
// process afresh there (a death test in the "threadsafe" style).
template <class Prepare, class Body>
inline ChildRun runChildProcess(Prepare prepare, Body body) {
    constexpr int notPrepared = 3;
    ChildRun run;
    int fds[2];
    if (::pipe(fds) != 0) return run;
    // The child of a fork has only the forking thread: a lock another one held then (the
    // allocator's) stays held in the child for good.
    awaitSingleThread();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return run;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (!prepare()) ::_exit(notPrepared);
        // The child never goes back to the suite: that would run the rest of it a second time.
        std::string out;
        try {
            out = body();
        } catch (...) {
            ::_exit(5);
        }
        ssize_t written = ::write(fds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) run.ended = ChildRun::Ended::wrote;
    else if (WIFEXITED(status) && WEXITSTATUS(status) == notPrepared) run.ended = ChildRun::Ended::notPrepared;
    return run;
}

// The same, with only what the body wrote, or none when `prepare` returns false or the body throws.
template <class Prepare, class Body>
inline std::optional<std::string> inChildProcess(Prepare prepare, Body body) {
    auto run = runChildProcess(std::move(prepare), std::move(body));
    if (!run) return std::nullopt;
    return std::move(run.out);
}

// Runs `body` in a child process with the privileges of "nobody" when this process is root (root
// reads every folder), and returns what the child wrote, or none when privileges cannot be dropped
// or the body throws.
template <class Body>
inline std::optional<std::string> asUnprivileged(Body body) {
    return inChildProcess(
        [] {
            return ::geteuid() != 0 ||
                   (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0);
        },
        std::move(body));
}

} // namespace bytegarden::test
