/*
 * Checks that parallelFor covers a range exactly once, stays on the shared workers and the caller,
 * and reports the first failure in range order. AheadWork is checked alone and with ranges nested
 * inside it, including when no worker is free to take it. The last two tests fork, since a child
 * process inherits the memory of the pool but none of its threads. Slices run at the same time, so
 * whatever they record goes through atomics or a mutex and is read once the call has returned.
 */
#include "Domain/ParallelFor.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace bytegarden;

namespace {

struct RangeCase {
    std::size_t count;
    std::size_t minimumSlice;
};

// Takes one pair of range length and smallest slice for each run.
class ParallelForRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParallelForRanges, EveryIndexIsVisitedOnceInSlicesOfTheSmallestSizeAtLeast) {
    const auto [count, minimumSlice] = GetParam();
    // Atomic because slices on different threads write here. An index handed out twice would show
    // as 2 and a skipped one as 0.
    std::vector<std::atomic<int>> visits(count);
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::size_t>> slices;
    parallelFor(count, minimumSlice, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) ++visits[i];
        std::lock_guard guard(lock);
        slices.emplace_back(begin, end);
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(visits[i].load(), 1) << "index " << i;
    // Slices finish in no fixed order, so they are sorted by their start to find which one is last
    // in the range.
    std::sort(slices.begin(), slices.end());
    for (std::size_t s = 0; s < slices.size(); ++s) {
        // No slice may be empty, so a count of 0 must not call the function at all.
        EXPECT_LT(slices[s].first, slices[s].second);
        // Only the last slice may be shorter.
        if (s + 1 < slices.size()) {
            EXPECT_GE(slices[s].second - slices[s].first, minimumSlice);
        }
    }
}

// The pair 5 and 1000 has a range smaller than its smallest slice, so its slice is also the last
// one and may be short.
INSTANTIATE_TEST_SUITE_P(Sizes, ParallelForRanges,
                         ::testing::Values(RangeCase{0, 1}, RangeCase{1, 1}, RangeCase{5, 1000}, RangeCase{12345, 7},
                                           RangeCase{100'000, 1}, RangeCase{100'000, 4096}));

TEST(ParallelForTests, SlicesRunOnTheSharedWorkersAndTheCallerOnlyHoweverManyCalls) {
    std::mutex lock;
    std::set<pid_t> threads; // kernel thread IDs, never reused this soon
    // Threads started anew for each call would add new IDs over 50 calls and break the bound
    // below, which allows one ID for each worker and one for the caller.
    for (int call = 0; call < 50; ++call)
        parallelFor(64, 1, [&](std::size_t, std::size_t) {
            std::lock_guard guard(lock);
            threads.insert(gettid());
        });
    EXPECT_LE(threads.size(), sharedWorkerCount() + 1);
}

TEST(ParallelForTests, TheFirstFailingSliceInRangeOrderIsRethrownOnceAllHaveEnded) {
    // Every slice reaching past 500 fails, with its first index as its message.
    std::atomic<int> running{0};
    std::mutex lock;
    std::vector<std::size_t> failedBegins;
    std::size_t finished = 0;
    try {
        parallelFor(1000, 10, [&](std::size_t begin, std::size_t end) {
            ++running;
            // Slices follow one another, so those ending at 500 or before cover everything up to
            // the first failing one. If that one is [500, 510), 500 indexes must have finished; if
            // it is [490, 510), 490.
            const bool fails = end > 500;
            {
                std::lock_guard guard(lock);
                if (fails) failedBegins.push_back(begin);
                else finished += end - begin;
            }
            // Counted down before the throw, so failing slices also bring the count back to zero.
            --running;
            if (fails) throw std::runtime_error(std::to_string(begin));
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        ASSERT_FALSE(failedBegins.empty());
        // Later slices may fail sooner in time, so the expected message comes from the smallest
        // start and not from the first entry.
        const std::size_t first = *std::min_element(failedBegins.begin(), failedBegins.end());
        EXPECT_EQ(error.what(), std::to_string(first));
        EXPECT_EQ(finished, first) << "every slice before the first failing one ran";
    }
    EXPECT_EQ(running.load(), 0);
}

// Ranges inside ranges and inside ahead work, from several threads at once: every wait is met by
// its own thread's share, never by a worker that may be busy.
TEST(ParallelForTests, NestedRangesAndAheadWorkFromSeveralThreadsAllFinish) {
    constexpr std::size_t outer = 64, inner = 2000;
    std::vector<std::thread> callers;
    std::vector<std::uint64_t> sums(4);
    // The sums have their final size before any thread starts, and each caller writes its own
    // element.
    for (std::size_t c = 0; c < sums.size(); ++c)
        callers.emplace_back([&, c] {
            // Declared before the ahead work that refers to it, so it outlives that work.
            std::atomic<std::uint64_t> sum{0};
            AheadWork ahead([&] {
                parallelFor(outer, 1, [&](std::size_t begin, std::size_t end) {
                    for (std::size_t o = begin; o < end; ++o)
                        parallelFor(inner, 100, [&](std::size_t b, std::size_t e) {
                            // Each slice adds up locally and touches the shared atomic once.
                            std::uint64_t part = 0;
                            for (std::size_t i = b; i < e; ++i) part += i;
                            sum += part;
                        });
                });
            });
            ahead.get();
            sums[c] = sum.load();
        });
    for (auto& caller : callers) caller.join();
    // The indexes 0 to 1999 add up to 1,999,000, and 64 outer rounds make 127,936,000.
    const std::uint64_t expected = outer * (inner * (inner - 1) / 2);
    for (auto sum : sums) EXPECT_EQ(sum, expected);
}

TEST(AheadWorkTests, GetRethrowsTheWorksExceptionAndAnEmptyOneWaitsForNothing) {
    AheadWork failing([] { throw std::runtime_error("made badly"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    // Handing over the exception uses the work up, as a result would.
    EXPECT_FALSE(failing.valid());
    AheadWork empty;
    EXPECT_NO_THROW(empty.get());
}

TEST(AheadWorkTests, WorkNoWorkerHasTakenRunsOnTheThreadThatWaitsForIt) {
    const std::size_t workers = sharedWorkerCount();
    // Every worker held by a job of its own, so the work behind them is not taken.
    std::latch release(1);
    // Counts the workers that have entered their job.
    std::latch holding(static_cast<std::ptrdiff_t>(workers));
    std::vector<AheadWork> held;
    for (std::size_t i = 0; i < workers; ++i)
        held.emplace_back([&] {
            holding.count_down();
            release.wait();
        });
    // Until each worker is known to be held, one could still take the work made next, and the
    // thread check would prove nothing.
    holding.wait();
    std::thread::id ranOn;
    AheadWork work([&] { ranOn = std::this_thread::get_id(); });
    // The workers stay blocked until the release further down, so this returns only because the
    // waiting thread does the work itself.
    work.get();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // Dropped before anyone started it, it never runs.
    std::atomic<bool> ran{false};
    std::optional<AheadWork> dropped(std::in_place, [&] { ran = true; });
    // Must come before the release, or a freed worker could start the work first.
    dropped.reset();
    release.count_down();
    // Waits for the held jobs, which refer to the latches, and gives the freed workers a chance to
    // run anything wrongly left in the queue.
    for (auto& job : held) job.get();
    EXPECT_FALSE(ran.load());
}

TEST(ParallelForTests, AForkedChildRunsRangesOnItsOneThread) {
    parallelFor(1000, 1, [](std::size_t, std::size_t) {}); // the workers exist before the fork
    const pid_t child = fork();
    // The fork copies only the calling thread, so the child has no workers and must do the whole
    // range itself.
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<std::size_t> visited{0};
        bool oneThread = true;
        const auto self = std::this_thread::get_id();
        parallelFor(1000, 1, [&](std::size_t begin, std::size_t end) {
            visited += end - begin;
            if (std::this_thread::get_id() != self) oneThread = false;
        });
        // Leaves at once with the result as exit status, so the child neither goes on through the
        // remaining tests nor runs the parent's exit handlers.
        _exit(visited == 1000 && oneThread && sharedWorkerCount() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, for which the exit status has no meaning.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child's own threads may be given the ids the workers had in the parent: each starts, is
// and is waited for as any other thread, under the thread checker too.
TEST(ParallelForTests, AForkedChildStartsAndEndsThreadsOfItsOwn) {
    ASSERT_GT(sharedWorkerCount(), 0u); // the workers exist before the fork
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<int> ran{0};
        // Joining each round before the next lets thread ids be used again within the child as
        // well.
        for (int round = 0; round < 4; ++round) {
            std::vector<std::thread> threads;
            for (int i = 0; i < 16; ++i) threads.emplace_back([&] { ++ran; });
            for (auto& thread : threads) thread.join();
        }
        _exit(ran == 4 * 16 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
