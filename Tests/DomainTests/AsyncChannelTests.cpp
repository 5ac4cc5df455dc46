/*
 * Exercises a channel that producer threads push into and that is drained either by blocking reads
 * (next, collect) or by a subscription that calls handlers. Buffered elements come out before the
 * end, which is either clean or carries the error given to fail. Subscriptions given an executor
 * are stepped by hand through ManualExecutor, so deliveries can be counted; the others run
 * handlers on another thread, where a promise or a Gate fixes the order of events. The last test
 * covers WorkerThread, a task queue with its own thread, up to its destruction by one of its own
 * tasks.
 */
#include "Domain/AsyncChannel.hpp"

#include "Support/Gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace bytegarden;
using namespace std::chrono_literals;
using bytegarden::testing::Gate;

TEST(AsyncChannel, DeliversInOrderThenEnds) {
    auto channel = AsyncChannel<int>::make();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(channel->push(i));
    channel->close();
    EXPECT_FALSE(channel->push(99)); // dropped after close
    // The extra parentheses stop the macro from splitting its arguments at the commas inside the
    // braces.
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
    // Two rounds show that the error is not used up by the first read: next() throws it again each
    // time.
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
    // Gives the consumer time to block in collect() before anything is pushed. The expected result
    // is the same if it starts late, so the sleep cannot make the test fail.
    std::this_thread::sleep_for(10ms);
    channel->push(1);
    channel->push(2);
    channel->close();
    EXPECT_EQ(consumer.get(), (std::vector<int>{1, 2}));
}

TEST(AsyncChannel, TimedNextTellsTimeoutFromEnd) {
    auto channel = AsyncChannel<int>::make();
    // Starts as true so that the first, timed-out call has to write false. The return value alone
    // can't tell the cases apart, since both a timeout and the end give nullopt.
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
    // Close only after every producer has joined: a push after close is refused, and the count
    // below would fall short of 4 * 5000 = 20000.
    channel->close();
    auto all = consumer.get();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(producers * perProducer));
    // Producers may interleave freely, so only the order within each one is checked. Starting at
    // -1 makes 0 the first value expected from each producer.
    std::vector<int> lastSeen(producers, -1);
    for (auto [p, i] : all) {
        EXPECT_EQ(i, lastSeen[p] + 1);
        lastSeen[p] = i;
    }
}

// Runs the posted tasks when the test says so, like an event loop's queued calls.
class ManualExecutor {
public:
    // The returned function keeps a pointer to this object, so the ManualExecutor must outlive
    // whatever may still post through it.
    Executor executor() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        };
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    // Runs tasks on the calling thread until the queue is empty, including tasks that are posted
    // by the ones being run.
    void runAll() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) return;
                // The task is moved out under the lock but called after the lock is released. A
                // task that posts again would otherwise lock the same non-recursive mutex twice on
                // one thread.
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

TEST(AsyncChannel, SubscriberGetsBufferedAndLaterElementsOneAtATime) {
    auto channel = AsyncChannel<int>::make();
    channel->push(1);
    std::vector<int> seen;
    std::atomic<int> inHandler{0};
    std::atomic<bool> overlapped{false};
    std::promise<std::exception_ptr> ended;
    auto subscription = channel->subscribe(
        [&](int v) {
            // A non-zero count before the add means another call is still inside the handler, so
            // overlapping deliveries are caught even though seen itself has no lock.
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
    // Waiting for the end handler makes it right to read seen here, because the end is reported
    // after the last element: 1 buffered before subscribing plus 3 * 1000 pushed later gives 3001.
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
    ManualExecutor executor;
    std::vector<int> seen;
    bool ended = false;
    // ended becomes true only if the end handler runs with a null exception_ptr, which is how a
    // clean close differs from a failure.
    auto subscription = channel->subscribe(
        executor.executor(), [&](int v) { seen.push_back(v); }, [&](std::exception_ptr e) { ended = !e; });
    executor.runAll();
    EXPECT_EQ(seen, std::vector<int>{7});
    EXPECT_TRUE(ended);
    EXPECT_TRUE(channel->isClosed());
}

TEST(AsyncChannel, ProducersOnlyEnqueueAndPostOneDeliveryWhenTheChannelTurnsBusy) {
    auto channel = AsyncChannel<int>::make();
    ManualExecutor executor;
    std::vector<int> seen;
    int ends = 0;
    auto subscription = channel->subscribe(
        executor.executor(), [&](int v) { seen.push_back(v); }, [&](std::exception_ptr) { ++ends; });
    EXPECT_EQ(executor.pending(), 0u);
    for (int i = 0; i < 3; ++i) channel->push(i);
    EXPECT_TRUE(seen.empty()); // nothing runs on the pushing thread
    // Three pushes leave one task, not three: the first posts a delivery and the others join the
    // buffer that this delivery will drain.
    EXPECT_EQ(executor.pending(), 1u);
    executor.runAll();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));

    channel->push(3);
    channel->close();
    // The earlier delivery has finished, so a new push has to post again; the close that follows
    // shares that task.
    EXPECT_EQ(executor.pending(), 1u);
    executor.runAll();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(executor.pending(), 0u);
}

TEST(AsyncChannel, ASlowHandlerNeverHoldsUpTheProducer) {
    auto channel = AsyncChannel<int>::make();
    Gate release;
    std::atomic<int> delivered{0};
    std::promise<void> ended;
    std::thread::id handlerThread;
    auto subscription = channel->subscribe(
        [&](int) {
            handlerThread = std::this_thread::get_id();
            // Holds the first delivery until the gate opens. Since delivered is raised after the
            // wait, it must still be 0 when the producer has finished.
            release.wait();
            ++delivered;
        },
        [&](std::exception_ptr) { ended.set_value(); });
    // The producer pushes, and closes, while the handler is still busy with the first element.
    auto producer = std::async(std::launch::async, [channel] {
        for (int i = 0; i < 100; ++i) channel->push(i);
        channel->close();
        return std::this_thread::get_id();
    });
    const bool producerReturned = producer.wait_for(10s) == std::future_status::ready;
    // EXPECT rather than ASSERT, so that a failure still goes on to open the gate. Returning early
    // would leave the handler waiting on it.
    EXPECT_TRUE(producerReturned);
    EXPECT_EQ(delivered, 0);
    release.open();
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(delivered, 100);
    // handlerThread is a plain variable, so it is read only after the ended promise has been
    // fulfilled, when no handler call is still to come.
    EXPECT_NE(handlerThread, producer.get());
}

TEST(AsyncChannel, AThrowingHandlerEndsTheStreamWithItsError) {
    auto channel = AsyncChannel<int>::make();
    ManualExecutor executor;
    std::vector<int> seen;
    std::exception_ptr endError;
    int ends = 0;
    auto subscription = channel->subscribe(
        executor.executor(),
        [&](int v) {
            seen.push_back(v);
            if (v == 2) throw std::runtime_error("handler failed");
        },
        [&](std::exception_ptr error) {
            ++ends;
            endError = error;
        });
    for (int i = 1; i <= 4; ++i) channel->push(i);
    executor.runAll();
    // Elements 3 and 4 were already buffered when the handler threw on 2, and they are discarded
    // rather than delivered.
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(ends, 1);
    ASSERT_TRUE(endError);
    try {
        std::rethrow_exception(endError);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "handler failed");
    }
    // The stream has ended: later elements are refused and nothing more is posted.
    EXPECT_TRUE(channel->isClosed());
    EXPECT_FALSE(channel->push(5));
    EXPECT_EQ(executor.pending(), 0u);

    // On a delivery thread too: an end handler that throws is ignored, and the process goes on.
    auto other = AsyncChannel<int>::make();
    std::promise<std::exception_ptr> otherEnded;
    auto otherSubscription = other->subscribe([](int) { throw std::logic_error("no"); },
                                              [&](std::exception_ptr error) {
                                                  // The promise is set before the throw, so the test
                                                  // can get the error even though the handler then
                                                  // fails.
                                                  otherEnded.set_value(error);
                                                  throw std::runtime_error("ignored");
                                              });
    other->push(1);
    auto future = otherEnded.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(std::rethrow_exception(future.get()), std::logic_error);
}

TEST(AsyncChannel, DroppingTheSubscriptionStopsDelivery) {
    auto channel = AsyncChannel<int>::make();
    ManualExecutor executor;
    int seen = 0, ends = 0;
    auto subscription = channel->subscribe(
        executor.executor(), [&](int) { ++seen; }, [&](std::exception_ptr) { ++ends; });
    channel->push(1);
    // The push above has already posted a delivery. Cancelling does not take it back from the
    // executor, so when runAll runs it, it has to find the subscription gone and call neither
    // handler.
    subscription.cancel();
    channel->push(2);
    channel->close();
    executor.runAll();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(ends, 0);

    // A handler may drop its own subscription (on its own delivery thread) without waiting for itself.
    auto other = AsyncChannel<int>::make();
    // An optional lets the handler destroy the subscription with reset() while the test function
    // still owns the variable.
    std::optional<AsyncChannel<int>::Subscription> own;
    std::promise<void> dropped;
    std::atomic<int> calls{0};
    std::mutex ownMutex;
    {
        // Held across the assignment so that the handler, which takes the same lock on the
        // delivery thread, can't reset own while it is being written.
        std::lock_guard lock(ownMutex);
        own = other->subscribe([&](int) {
            ++calls;
            {
                std::lock_guard lock(ownMutex);
                own.reset();
            }
            dropped.set_value();
        });
    }
    other->push(1);
    other->push(2);
    ASSERT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
    other->close();
    EXPECT_EQ(calls, 1);
}

TEST(WorkerThread, RunsTasksInOrderAndFinishesThemBeforeItEnds) {
    std::vector<int> order;
    std::thread::id worker;
    {
        WorkerThread thread;
        for (int i = 0; i < 50; ++i) thread.post([&, i] {
            order.push_back(i);
            worker = std::this_thread::get_id();
        });
        thread.post([] { throw std::runtime_error("dropped"); });
    }
    // The closing brace above destroys the WorkerThread, which finishes the queued tasks first, so
    // order can be read without a lock. Reaching this line also shows that a throwing task does
    // not end the process.
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());

    // Destroyed by its own task: the rest still runs, and nothing waits for itself.
    auto owned = std::make_shared<std::unique_ptr<WorkerThread>>(std::make_unique<WorkerThread>());
    // Kept separately because the first task empties the unique_ptr; the second post must not go
    // through owned while that may be happening.
    WorkerThread* raw = owned->get();
    Gate posted;
    std::promise<void> last;
    raw->post([owned, &posted] {
        // Delays the destruction until the second task is queued. Without the gate, the worker
        // could be destroyed before the test thread calls post on it again.
        posted.wait();
        owned->reset();
    });
    raw->post([&] { last.set_value(); });
    posted.open();
    EXPECT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
}
