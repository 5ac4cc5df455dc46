#include "Scan/WalkCoordination.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace bytegarden;
using namespace std::chrono_literals;

namespace {

WorkItem item(const std::string& name) { return WorkItem(0, "/" + name, name); }

// Starts a caller of next() and waits until the queue holds it as a waiter, so arrival order is known.
std::future<std::optional<WorkItem>> waitingCaller(DirectoryQueue& queue, std::size_t waitersBefore) {
    auto future = std::async(std::launch::async, [&queue] { return queue.next(); });
    while (queue.waitingCount() <= waitersBefore) std::this_thread::sleep_for(1ms);
    return future;
}

ScanRecord recordNamed(const std::string& name) {
    ScanRecord r;
    r.parentIndex = 0;
    r.relativePath = name;
    r.displayName = name;
    return r;
}

} // namespace

TEST(CancellationFlag, OnceSetStaysSet) {
    CancellationFlag flag;
    EXPECT_FALSE(flag.isCancelled());
    flag.cancel();
    flag.cancel();
    EXPECT_TRUE(flag.isCancelled());
}

TEST(DirectoryQueue, FreshQueueEndsAtOnce) {
    DirectoryQueue queue;
    EXPECT_FALSE(queue.next().has_value());
}

TEST(DirectoryQueue, HandsOutLastInFirstOut) {
    DirectoryQueue queue;
    queue.push({item("a"), item("b"), item("c")});
    EXPECT_EQ(queue.pendingCount(), 3u);
    EXPECT_EQ(queue.next()->relativePath, "c");
    EXPECT_EQ(queue.next()->relativePath, "b");
    EXPECT_EQ(queue.next()->relativePath, "a");
    EXPECT_EQ(queue.activeCount(), 3);
    queue.push({});
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(DirectoryQueue, PushWakesTheMostRecentWaitersFirst) {
    DirectoryQueue queue;
    queue.push({item("root")});
    auto root = queue.next();
    ASSERT_TRUE(root);

    auto first = waitingCaller(queue, 0);
    auto second = waitingCaller(queue, 1);
    auto third = waitingCaller(queue, 2);
    queue.push({item("x"), item("y")});

    EXPECT_EQ(third.get()->relativePath, "y");
    EXPECT_EQ(second.get()->relativePath, "x");
    EXPECT_EQ(queue.activeCount(), 3);
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);

    queue.finish();
    queue.finish();
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    queue.finish(); // nothing active, nothing pending: the walk is over
    EXPECT_FALSE(first.get().has_value());
    EXPECT_FALSE(queue.next().has_value());
}

TEST(DirectoryQueue, FinishWithNothingPushedReleasesEveryWaiter) {
    DirectoryQueue queue;
    queue.push({item("root")});
    ASSERT_TRUE(queue.next());
    auto b = waitingCaller(queue, 0);
    auto c = waitingCaller(queue, 1);
    queue.finish();
    EXPECT_FALSE(b.get().has_value());
    EXPECT_FALSE(c.get().has_value());
}

TEST(DirectoryQueue, DrainClosesTheQueueAndTheLastFinishEndsTheWalk) {
    DirectoryQueue queue;
    queue.push({item("a"), item("b"), item("c")});
    ASSERT_EQ(queue.next()->relativePath, "c");
    ASSERT_EQ(queue.next()->relativePath, "b"); // two folders being listed, "a" pending
    queue.drain();
    EXPECT_EQ(queue.pendingCount(), 0u);
    queue.push({item("ignored")});
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_FALSE(queue.next().has_value()); // closed: nothing, though folders are still active
    queue.finish();
    EXPECT_EQ(queue.activeCount(), 1);
    queue.finish();
    EXPECT_EQ(queue.activeCount(), 0);
    EXPECT_FALSE(queue.next().has_value());
}

TEST(DirectoryQueue, WaitersWaitThroughADrainUntilTheLastFolderFinishes) {
    DirectoryQueue queue;
    queue.push({item("a"), item("b")});
    ASSERT_TRUE(queue.next());
    ASSERT_TRUE(queue.next());
    auto waiter = waitingCaller(queue, 0);
    queue.drain();
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    queue.finish();
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    queue.finish();
    EXPECT_FALSE(waiter.get().has_value());
}

TEST(DirectoryQueue, DrainWithNothingActiveReleasesWaitersAtOnce) {
    DirectoryQueue queue;
    queue.push({item("a")});
    ASSERT_TRUE(queue.next());
    auto waiter = waitingCaller(queue, 0);
    queue.finish(); // ends the walk already
    EXPECT_FALSE(waiter.get().has_value());
    queue.drain();
    EXPECT_FALSE(queue.next().has_value());
}

// A cancelled run that leaves a walker inside a folder that does not answer ends the walk for the
// others at once, and nothing the walker finds afterwards reaches the scan.
TEST(DirectoryQueue, AbandonReleasesEveryWaiterWhileAFolderIsStillListed) {
    DirectoryQueue queue;
    queue.push({item("a")});
    ASSERT_TRUE(queue.next()); // still listed by the walker left behind
    auto waiter = waitingCaller(queue, 0);
    queue.abandon();
    EXPECT_FALSE(waiter.get().has_value());
    queue.push({item("late")});
    EXPECT_FALSE(queue.next().has_value());
    queue.finish();
}

TEST(RecordStore, AClosedStoreDropsLaterAppendsAndMarks) {
    RecordStore store;
    ScanCounters one;
    one.visited = 1;
    std::vector<ScanRecord> batch{recordNamed("kept")};
    ASSERT_EQ(store.append(batch, one), 0);
    store.close();
    batch = {recordNamed("late")};
    EXPECT_EQ(store.append(batch, one), -1);
    EXPECT_TRUE(batch.empty());
    store.markInaccessible(0);
    auto contents = store.takeWithCounters();
    ASSERT_EQ(contents.records.size(), 1u);
    EXPECT_EQ(contents.records[0].displayName, "kept");
    EXPECT_FALSE(contents.records[0].flags.contains(FileNodeFlags::inaccessible));
    EXPECT_EQ(contents.counters.visited, 1);
    EXPECT_EQ(contents.counters.inaccessibleCount, 0);
}

TEST(RecordStore, AppendsBatchesAtConsecutivePositions) {
    RecordStore store;
    std::vector<ScanRecord> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(recordNamed(fmt::format("r{}", i)));
    ScanCounters counters;
    counters.visited = 10;
    counters.files = 10;
    EXPECT_EQ(store.append(batch, counters), 0);
    EXPECT_TRUE(batch.empty());

    batch = {recordNamed("x"), recordNamed("y"), recordNamed("z")};
    counters = ScanCounters();
    counters.visited = 3;
    counters.logicalBytes = 100;
    EXPECT_EQ(store.append(batch, counters), 10);
    EXPECT_EQ(store.append(std::vector<ScanRecord>{}, ScanCounters()), 13);

    store.markInaccessible(11);
    auto current = store.currentCounters();
    EXPECT_EQ(current.visited, 13);
    EXPECT_EQ(current.files, 10);
    EXPECT_EQ(current.logicalBytes, 100);
    EXPECT_EQ(current.inaccessibleCount, 1);

    auto contents = store.takeWithCounters();
    ASSERT_EQ(contents.records.size(), 13u);
    EXPECT_EQ(contents.records[11].relativePath, "y");
    EXPECT_TRUE(contents.records[11].flags.contains(FileNodeFlags::inaccessible));
    EXPECT_FALSE(contents.records[10].flags.contains(FileNodeFlags::inaccessible));
    EXPECT_EQ(contents.counters, current);
    EXPECT_EQ(store.take().size(), 0u);
    EXPECT_EQ(store.currentCounters(), current);
}

TEST(RecordStore, ConcurrentBatchesStayContiguousAcrossChunks) {
    RecordStore store;
    constexpr int threads = 6, batches = 40;
    std::vector<std::thread> workers;
    std::vector<std::vector<std::pair<std::int64_t, std::size_t>>> placed(threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int b = 0; b < batches; ++b) {
                // Sizes that straddle the list's chunks now and then.
                std::size_t size = static_cast<std::size_t>((t * 977 + b * 131) % 3000);
                std::vector<ScanRecord> batch;
                for (std::size_t k = 0; k < size; ++k)
                    batch.push_back(recordNamed(fmt::format("{}/{}/{}", t, b, k)));
                ScanCounters counters;
                counters.visited = static_cast<std::int64_t>(size);
                placed[static_cast<std::size_t>(t)].emplace_back(store.append(batch, counters), size);
            }
        });
    for (auto& w : workers) w.join();

    auto contents = store.takeWithCounters();
    EXPECT_EQ(contents.counters.visited, static_cast<std::int64_t>(contents.records.size()));
    for (int t = 0; t < threads; ++t)
        for (int b = 0; b < batches; ++b) {
            auto [first, size] = placed[static_cast<std::size_t>(t)][static_cast<std::size_t>(b)];
            for (std::size_t k = 0; k < size; ++k)
                ASSERT_EQ(contents.records[static_cast<std::size_t>(first) + k].relativePath,
                          fmt::format("{}/{}/{}", t, b, k));
        }
}

TEST(WarningEmitter, SendsUpToTheMaximumThenReportsTheRest) {
    struct Case {
        std::int64_t max;
        int emitted;
        std::size_t sentDuringWalk;
        std::optional<std::int64_t> suppressed;
    };
    for (const auto& c : {Case{200, 250, 200, 50}, Case{200, 200, 200, std::nullopt}, Case{200, 3, 3, std::nullopt},
                          Case{0, 2, 0, 2}}) {
        auto channel = AsyncChannel<ScanEvent>::make();
        WarningEmitter emitter(channel, c.max);
        std::vector<std::thread> threads;
        std::atomic<int> next{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i; (i = next++) < c.emitted;) emitter.emit(ScanWarning::inaccessible(fmt::format("p{}", i), 13));
            });
        for (auto& t : threads) t.join();
        std::size_t during = 0;
        bool ended = false;
        while (auto event = channel->next(0ms, ended)) ++during;
        EXPECT_EQ(during, c.sentDuringWalk);

        emitter.flushSuppressed();
        channel->close();
        auto rest = channel->collect();
        if (c.suppressed) {
            ASSERT_EQ(rest.size(), 1u);
            auto warning = rest[0].as<ScanWarning>();
            ASSERT_NE(warning, nullptr);
            ASSERT_NE(warning->as<ScanWarning::WarningsSuppressed>(), nullptr);
            EXPECT_EQ(warning->as<ScanWarning::WarningsSuppressed>()->count, *c.suppressed);
        } else {
            EXPECT_TRUE(rest.empty());
        }
    }
}

TEST(WarningEmitter, AClosedEmitterNeitherSendsNorCountsLaterWarnings) {
    auto channel = AsyncChannel<ScanEvent>::make();
    WarningEmitter emitter(channel, 10);
    emitter.emit(ScanWarning::inaccessible("early", 13));
    emitter.close();
    emitter.emit(ScanWarning::inaccessible("late", 13));
    channel->close();
    EXPECT_EQ(channel->collect().size(), 1u);
    EXPECT_EQ(emitter.count(), 1);
}

// The walk is named as waiting once the counts shown have stood still for the notice, however many
// calls the walkers made meanwhile, by the folder whose call has been outstanding the longest; the
// name goes as soon as the counts shown move.
class WaitWatchTest : public ::testing::Test {
protected:
    using Clock = WaitWatch::Clock;

    static ScanCounters counts(std::int64_t visited, std::int64_t bytes = 0) {
        ScanCounters counters;
        counters.visited = visited;
        counters.logicalBytes = bytes;
        return counters;
    }
    // What a walker adds to the store as it finishes a folder.
    void read(std::int64_t visited, std::int64_t bytes = 0) {
        store.append(std::vector<ScanRecord>{}, counts(visited - total.visited, bytes - total.logicalBytes));
        total = counts(visited, bytes);
    }
    std::optional<std::string> at(Clock::duration since) { return watch.sample(activity, shown, store, start + since); }

    const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
    WalkActivity activity{3};
    RecordStore store;
    ScanCounters total;
    ScanCounters shown; // as the latest progress report gave them
    WaitWatch watch{3s, start};
};

TEST_F(WaitWatchTest, CountsStandingStillNameTheFolderHoweverManyCallsGoOnUntilTheyMove) {
    using Name = std::optional<std::string>;
    read(1);
    shown = counts(1);
    activity.walker(0).enter("slow");
    EXPECT_EQ(at(100ms), std::nullopt) << "the counts just moved";
    // One call answered every second, none of it counted yet.
    for (int second = 1; second <= 9; ++second) {
        activity.walker(0).step();
        EXPECT_EQ(at(100ms + std::chrono::seconds(second)), second < 3 ? Name() : Name("slow")) << second;
    }
    // Read but not yet shown: the note stays, even as the walker goes on to the next folder.
    read(12, 4096);
    activity.walker(0).leave();
    activity.walker(0).enter("slow/inner");
    EXPECT_EQ(at(9300ms), Name("slow"));
    shown = counts(12, 4096);
    EXPECT_EQ(at(9400ms), std::nullopt) << "the counts moved";
    activity.walker(0).step();
    EXPECT_EQ(at(12300ms), std::nullopt);
    EXPECT_EQ(at(12400ms), Name("slow/inner"));
    // Only the size moving is moving too.
    read(12, 8192);
    shown = counts(12, 8192);
    EXPECT_EQ(at(12500ms), std::nullopt);
}

TEST_F(WaitWatchTest, NamesTheCallOutstandingLongestAndKeepsItWhileCallsTakeTurns) {
    using Name = std::optional<std::string>;
    activity.walker(0).enter("a");
    activity.walker(1).enter("b");
    // a's walker calls on every whole second, b's on every half: b's call is the older at 3.2 s.
    auto turn = [&](Clock::duration t) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
        if (ms % 1000 == 0) activity.walker(0).step();
        if (ms % 1000 == 500) activity.walker(1).step();
    };
    for (auto t = 500ms; t <= 2500ms; t += 500ms) {
        turn(t);
        EXPECT_EQ(at(t + 200ms), std::nullopt);
    }
    turn(3000ms);
    EXPECT_EQ(at(3200ms), Name("b"));
    // From here a's call is the older half of each second: the name stays on b.
    for (auto t = 3500ms; t <= 6500ms; t += 500ms) {
        turn(t);
        EXPECT_EQ(at(t + 200ms), Name("b")) << t.count();
    }
    // A call that has been outstanding the notice longer than b's takes the name.
    activity.walker(2).enter("c/stuck");
    EXPECT_EQ(at(6800ms), Name("b"));
    for (auto t = 7000ms; t <= 10000ms; t += 500ms) {
        turn(t);
        EXPECT_EQ(at(t + 200ms), Name("b")) << t.count();
    }
    turn(10500ms);
    EXPECT_EQ(at(10700ms), Name("c/stuck")) << "outstanding since 6.8 s, b's since 10.7 s";
    // Its folder answered with nothing in it: the counts did not move, and the older of the other
    // two calls is named.
    activity.walker(2).leave();
    EXPECT_EQ(at(10800ms), Name("a"));
    // Every walker between folders for a moment: the name stays.
    activity.walker(0).leave();
    activity.walker(1).leave();
    EXPECT_EQ(at(10900ms), Name("a"));
}

TEST_F(WaitWatchTest, NamesNothingWhileNoWalkerListsAFolder) {
    EXPECT_EQ(at(5s), std::nullopt);
    activity.walker(1).enter("x");
    activity.walker(1).leave();
    EXPECT_EQ(at(10s), std::nullopt);
}

TEST(WarningEmitter, DropsWarningsAfterTheStreamEnded) {
    auto channel = AsyncChannel<ScanEvent>::make();
    WarningEmitter emitter(channel, 10);
    channel->close();
    emitter.emit(ScanWarning::inaccessible("late", 2));
    EXPECT_TRUE(channel->collect().empty());
    EXPECT_EQ(emitter.count(), 1);
}
