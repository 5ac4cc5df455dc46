#include "Domain/AsyncChannel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace bytegarden;
using namespace std::chrono_literals;

TEST(AsyncChannel, DeliversInOrderThenEnds) {
    auto channel = AsyncChannel<int>::make();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(channel->push(i));
    channel->close();
    EXPECT_FALSE(channel->push(99)); // dropped after close
    EXPECT_EQ(channel->collect(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(channel->next(), std::nullopt);
    EXPECT_EQ(channel->next(), std::nullopt);
}

TEST(AsyncChannel, ErrorComesAfterTheBufferedElementsAndStays) {
    auto channel = AsyncChannel<std::string>::make();
    channel->push("a");
    channel->fail(std::runtime_error("broken"));
    channel->close(); // a second close changes nothing
    EXPECT_EQ(channel->next(), "a");
    for (int i = 0; i < 2; ++i) {
        try {
            channel->next();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "broken");
        }
    }
}

TEST(AsyncChannel, BlockingConsumerWakesForLaterElements) {
    auto channel = AsyncChannel<int>::make();
    auto consumer = std::async(std::launch::async, [channel] { return channel->collect(); });
    std::this_thread::sleep_for(10ms);
    channel->push(1);
    channel->push(2);
    channel->close();
    EXPECT_EQ(consumer.get(), (std::vector<int>{1, 2}));
}

TEST(AsyncChannel, TimedNextTellsTimeoutFromEnd) {
    auto channel = AsyncChannel<int>::make();
    bool ended = true;
    EXPECT_EQ(channel->next(1ms, ended), std::nullopt);
    EXPECT_FALSE(ended);
    channel->push(3);
    EXPECT_EQ(channel->next(1ms, ended), 3);
    EXPECT_FALSE(ended);
    channel->close();
    EXPECT_EQ(channel->next(1ms, ended), std::nullopt);
    EXPECT_TRUE(ended);
}

TEST(AsyncChannel, SeveralProducersLoseNothingAndKeepTheirOwnOrder) {
    constexpr int producers = 4, perProducer = 5000;
    auto channel = AsyncChannel<std::pair<int, int>>::make();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([channel, p] {
            for (int i = 0; i < perProducer; ++i) channel->push({p, i});
        });
    auto consumer = std::async(std::launch::async, [channel] { return channel->collect(); });
    for (auto& t : threads) t.join();
    channel->close();
    auto all = consumer.get();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(producers * perProducer));
    std::vector<int> lastSeen(producers, -1);
    for (auto [p, i] : all) {
        EXPECT_EQ(i, lastSeen[p] + 1);
        lastSeen[p] = i;
    }
}

TEST(AsyncChannel, SubscriberGetsBufferedAndLaterElementsOneAtATime) {
    auto channel = AsyncChannel<int>::make();
    channel->push(1);
    std::vector<int> seen;
    std::atomic<int> inHandler{0};
    std::atomic<bool> overlapped{false};
    std::promise<std::exception_ptr> ended;
    channel->subscribe(
        [&](int v) {
            if (inHandler.fetch_add(1) != 0) overlapped = true;
            seen.push_back(v);
            inHandler.fetch_sub(1);
        },
        [&](std::exception_ptr error) { ended.set_value(error); });
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p)
        threads.emplace_back([channel] {
            for (int i = 0; i < 1000; ++i) channel->push(2);
        });
    for (auto& t : threads) t.join();
    channel->fail(std::runtime_error("stop"));
    auto error = ended.get_future().get();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 3001u);
    EXPECT_EQ(seen.front(), 1);
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
}

TEST(AsyncChannel, SubscribingAfterTheEndStillReportsIt) {
    auto channel = AsyncChannel<int>::make();
    channel->push(7);
    channel->close();
    std::vector<int> seen;
    bool ended = false;
    channel->subscribe([&](int v) { seen.push_back(v); }, [&](std::exception_ptr e) { ended = !e; });
    EXPECT_EQ(seen, std::vector<int>{7});
    EXPECT_TRUE(ended);
    EXPECT_TRUE(channel->isClosed());
}
