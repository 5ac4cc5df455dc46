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

// The walk is named as waiting only when no walker has read anything for the notice, and then by
// the folder of the walker that has stood still the longest.
TEST(WaitWatch, NamesTheFolderOfTheWalkerStillLongestOnceNothingWasReadForTheNotice) {
    using Clock = WaitWatch::Clock;
    const auto start = Clock::time_point{} + std::chrono::hours(1);
    WalkActivity activity(3);
    WaitWatch watch(3s, start);
    activity.walker(0).enter("a/slow");
    activity.walker(1).enter("b/stuck");
    EXPECT_EQ(watch.sample(activity, start + 1s), std::nullopt) << "both just began";
    activity.walker(0).step();
    EXPECT_EQ(watch.sample(activity, start + 2s), std::nullopt);
    EXPECT_EQ(watch.sample(activity, start + 4s), std::nullopt) << "something was read 2 s ago";
    EXPECT_EQ(watch.sample(activity, start + 5s), std::optional<std::string>("b/stuck"));
    activity.walker(1).leave(); // its folder answered and is done
    EXPECT_EQ(watch.sample(activity, start + 6s), std::nullopt);
    EXPECT_EQ(watch.sample(activity, start + 9s), std::optional<std::string>("a/slow"));
}

TEST(WarningEmitter, DropsWarningsAfterTheStreamEnded) {
    auto channel = AsyncChannel<ScanEvent>::make();
    WarningEmitter emitter(channel, 10);
    channel->close();
    emitter.emit(ScanWarning::inaccessible("late", 2));
    EXPECT_TRUE(channel->collect().empty());
    EXPECT_EQ(emitter.count(), 1);
}
