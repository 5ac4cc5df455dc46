// How a scan's events reach a subscriber: on the subscriber's executor, never on the scan's own
// threads, so that a slow, throwing or releasing subscriber cannot hold up or break the scan.
#include "Scan/ScanCoordinator.hpp"
#include "Scan/ScanRun.hpp"

#include "Support/Gate.hpp"
#include "Support/ScanRunHarness.hpp"
#include "Support/Unprivileged.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <system_error>

#include <sys/resource.h>

namespace bytegarden {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::Gate;
using testing::ScanHarness;
using testing::waitUntil;

// Needs a harness whose start has already returned: with no saved job there is no front to read,
// and with several scans this gives only the first one saved.
JobID onlyJob(const testing::StorageDouble& storage) { return storage.jobSaves().front().id; }

// A job the coordinator does not know counts as not ended, so this can be polled.
bool hasEnded(const ScanCoordinator& coordinator, const JobID& id) {
    auto job = coordinator.job(id);
    return job && isTerminal(job->status());
}

TEST(ScanEventDelivery, ASlowSubscriberNeverHoldsUpTheScan) {
    ScanHarness h;
    for (int d = 0; d < 20; ++d) h.temp.writeFile("tree/d" + std::to_string(d) + "/file");
    auto stream = h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options(2, 1ms));
    Gate release;
    // Filled by the event handler and read by the test only after the end handler has set the
    // promise, so it needs no lock.
    std::vector<ScanEvent> events;
    std::promise<std::exception_ptr> ended;
    auto subscription = stream->subscribe(
        [&](ScanEvent event) {
            // The first event stops here until the gate opens, while the 1 ms progress interval
            // can go on adding events behind it.
            release.wait();
            events.push_back(std::move(event));
        },
        [&](std::exception_ptr error) { ended.set_value(error); });

    // The handler is stuck on the first event, yet the walk, the ticker and the commit go on.
    const auto id = onlyJob(*h.storage);
    // The end is read from the coordinator, as the stream cannot deliver it yet. The result is
    // kept and not asserted, so that the gate is opened even if the wait fails and the handler is
    // not left stuck.
    const bool scanEnded = waitUntil([&] { return hasEnded(*h.coordinator, id); });
    EXPECT_TRUE(scanEnded);
    EXPECT_EQ(h.storage->snapshotCount(), 1u);

    release.open();
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    // A null pointer means that the stream ended without an error.
    EXPECT_FALSE(future.get());
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.front().as<ScanEvent::Started>());
    EXPECT_TRUE(events.back().as<ScanEvent::Completed>());
}

TEST(ScanEventDelivery, AThrowingSubscriberEndsItsStreamNotTheProcess) {
    ScanHarness h;
    for (int d = 0; d < 5; ++d) h.temp.writeFile("tree/d" + std::to_string(d) + "/file");
    auto stream = h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options(2, 1ms));
    // Atomic because the handler may run on another thread than the test.
    std::atomic<int> calls{0};
    std::promise<std::exception_ptr> ended;
    auto subscription = stream->subscribe(
        [&](ScanEvent) {
            ++calls;
            throw std::runtime_error("subscriber failed");
        },
        [&](std::exception_ptr error) { ended.set_value(error); });

    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto error = future.get();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
    // A scan that completes sends at least a started and a completed event, so a count of 1 shows
    // that delivery stopped at the throw.
    EXPECT_EQ(calls, 1);

    // The scan itself is not the subscriber's business: it still ends and stores its snapshot.
    const auto id = onlyJob(*h.storage);
    // The stream may have ended long before the scan did, so the job's status is polled instead.
    ASSERT_TRUE(waitUntil([&] { return hasEnded(*h.coordinator, id); }));
    EXPECT_EQ(h.coordinator->job(id)->status(), ScanStatus::completed);
    EXPECT_EQ(h.storage->snapshotCount(), 1u);
}

TEST(ScanEventDelivery, ReleasingTheCoordinatorFromTheEndOfItsOwnStream) {
    // An executor that runs each delivery at once puts the end handler on the scan's own thread.
    ScanHarness h;
    h.temp.writeFile("tree/file");
    auto stream = h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options(1));
    std::promise<void> released;
    auto subscription = stream->subscribe(
        [](std::function<void()> task) { task(); }, [](ScanEvent) {},
        [&](std::exception_ptr) {
            // Destroys the coordinator while the run that called this handler may still be further
            // up the same stack. A teardown that waited here for that run would wait for itself.
            h.coordinator.reset();
            released.set_value();
        });
    ASSERT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
    // Polled, since the run may reach its release only after the end handler has returned. It has
    // to get there although the coordinator is gone.
    EXPECT_TRUE(waitUntil([&] { return h.resolver->releases == 1; }));
}

// Forwards to the double; while held, a save waits at the gate.
class HeldScopeStore final : public VolumeScopeStore {
public:
    explicit HeldScopeStore(std::shared_ptr<testing::StorageDouble> inner) : inner_(std::move(inner)) {}
    void save(const VolumeScope& scope) override {
        // Set before the wait, so the test knows that a save has begun. A promise can be set only
        // once, so one store serves a single save.
        entered.set_value();
        gate.wait();
        inner_->save(scope);
    }
    // Reads do not pass the gate; only a save is held.
    std::optional<VolumeScope> scope(const ScopeID& id) override { return inner_->scope(id); }
    std::vector<VolumeScope> scopes() override { return inner_->scopes(); }

    std::promise<void> entered;
    Gate gate;

private:
    std::shared_ptr<testing::StorageDouble> inner_;
};

TEST(ScanEventDelivery, CancelAndJobDoNotWaitForASlowSaveAtTheStart) {
    ScanHarness h;
    auto scopes = std::make_shared<HeldScopeStore>(h.storage);
    // Built apart from the harness's own coordinator so that scope saves go through the held
    // store, while the other storage goes straight to the double.
    ScanCoordinator coordinator(h.storage, h.storage, scopes, h.resolver, AccountingPolicy::v1);
    auto scope = h.scopeOf(h.temp.makeFolder("tree"));
    // Runs on another thread because it stays inside the save until the gate opens.
    auto starting = std::async(std::launch::async, [&] { return coordinator.start(scope, ScanHarness::options()); });
    ASSERT_EQ(scopes->entered.get_future().wait_for(10s), std::future_status::ready);

    // The database is busy (the save waits): the coordinator still answers at once.
    auto other = std::async(std::launch::async, [&] {
        // An unknown job is enough here: the calls would hang if the start kept a lock they need
        // during its save.
        coordinator.cancel(JobID());
        return coordinator.job(JobID()).has_value();
    });
    const bool answered = other.wait_for(5s) == std::future_status::ready;
    // Opened before the result is checked. The futures come from std::async, whose destructor
    // waits for the task, so with the gate still closed a failed check would hang the test.
    scopes->gate.open();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(other.get());
    auto outcome = drain(starting.get());
    ASSERT_FALSE(outcome.failure);
    EXPECT_TRUE(outcome.events.back().as<ScanEvent::Completed>());
}

TEST(ScanEventDelivery, ZeroConcurrencySetAfterCreationStillWalksTheTree) {
    ScanHarness h;
    h.temp.writeFile("tree/a/file");
    h.temp.writeFile("tree/b");
    auto options = ScanHarness::options();
    // Set on the finished options, so the scan itself has to cope with a count of zero.
    options.maxConcurrency = 0;
    auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), options));
    ASSERT_FALSE(outcome.failure);
    auto* completed = outcome.events.back().as<ScanEvent::Completed>();
    ASSERT_TRUE(completed);
    // The nodes are "tree", "a", the file in "a", and "b", which makes 4.
    EXPECT_EQ(h.storage->nodesOf(completed->snapshotID).size(), 4u);
    EXPECT_EQ(h.storage->snapshot(completed->snapshotID)->completeness, SnapshotCompleteness::complete);
}

TEST(ScanEventDelivery, ATickThatThrowsEndsTheTickerNotTheProcess) {
    std::atomic<int> ticks{0};
    ProgressTicker ticker(1ms, [&] {
        ++ticks;
        // An exception that left the ticker's thread would terminate the process, so it has to be
        // caught there and kept for failure().
        throw std::bad_alloc();
    });
    ASSERT_TRUE(waitUntil([&] { return ticks > 0; }));
    ticker.stop();
    // The ticker runs every millisecond, so one that carried on after the throw could count
    // further before the stop.
    EXPECT_EQ(ticks, 1);
    ASSERT_TRUE(ticker.failure());
    EXPECT_THROW(std::rethrow_exception(ticker.failure()), std::bad_alloc);
}

TEST(ScanEventDelivery, AScanWhoseThreadCannotStartFailsOnItsStream) {
    // The lambda asserts nothing itself: it hands its findings back as one string, which is
    // compared at the end.
    auto report = test::asUnprivileged([]() -> std::string {
        if (!test::keepThreadsFromStarting()) return "skip";
        ScanHarness h;
        ScanEventStream stream;
        try {
            // The start has to return a stream even though no thread can run the scan; the failure
            // belongs on that stream. If it throws, the message becomes the report and the
            // comparison fails with it.
            stream = h.coordinator->start(h.scopeOf(h.temp.makeFolder("tree")), ScanHarness::options());
        } catch (const std::exception& error) {
            return std::string("start threw: ") + error.what();
        }
        auto outcome = drain(stream);
        const auto id = onlyJob(*h.storage);
        // The parts are, in order, a lone started event, the failure's code, the stored job's
        // status and the coordinator's status, so the store and the coordinator must both say
        // failed.
        std::string out = outcome.events.size() == 1 && outcome.events[0].as<ScanEvent::Started>() ? "started" : "?";
        out += outcome.failure ? " " + std::string(toText(outcome.failure->code())) : " no failure";
        out += " " + std::string(toText(h.storage->job(id)->status()));
        out += " " + std::string(toText(h.coordinator->job(id)->status()));
        return out;
    });
    // No report at all is treated like "skip", so a system that cannot set up the condition does
    // not fail the test.
    if (!report || *report == "skip") GTEST_SKIP() << "cannot keep threads from starting here";
    EXPECT_EQ(*report, "started internalError failed failed");
}

} // namespace
} // namespace bytegarden
