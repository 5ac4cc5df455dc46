/*
 * Runs whole scans through a harness and checks what a start, a cancel, a teardown and a quit
 * leave in the storage double, in the coordinator's own answers and on the event stream. The usual
 * path is to start a scan, drain its stream, then compare the first and last events with the
 * stored job and snapshot. Where a run has to stand still, the resolver is closed before the start
 * and opened once the held state has been checked.
 */
#include "Scan/ScanCoordinator.hpp"

#include "Support/ScanRunHarness.hpp"

#include <gtest/gtest.h>

#include <future>

namespace bytegarden {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::ScanHarness;
using testing::StoreFailure;
using testing::waitUntil;

TEST(ScanCoordinatorTest, StoresTheScopeAndARunningJobBeforeReturning) {
    ScanHarness h;
    auto scope = h.scopeOf(h.temp.makeFolder("tree"));
    // Closed before the start, so the run is held and the checks below see the job as first saved,
    // not as a quick scan of an empty folder would leave it.
    h.resolver->close();
    auto stream = h.coordinator->start(scope, ScanHarness::options());

    auto saves = h.storage->jobSaves();
    ASSERT_EQ(saves.size(), 1u);
    const auto& job = saves[0];
    EXPECT_EQ(h.storage->scope(scope.id), scope);
    EXPECT_EQ(job.scopeID, scope.id);
    EXPECT_EQ(job.status(), ScanStatus::running);
    EXPECT_EQ(job.phase, ScanPhase::enumerating);
    EXPECT_TRUE(job.startedAt);
    EXPECT_FALSE(job.endedAt);
    EXPECT_EQ(job.counters, ScanCounters());
    EXPECT_EQ(job.engineVersion, "scan-engine-0.1.0");
    EXPECT_EQ(job.exclusionPolicyVersion, "none");
    EXPECT_FALSE(job.failureMessage);
    // While the scan runs, the coordinator knows the job as stored.
    EXPECT_EQ(h.coordinator->job(job.id), job);

    // However late the reader comes, the first event is `started` with the new job.
    h.resolver->open();
    // The scan is let run to its end before anything reads the stream, so the first event must
    // have been kept for the late reader.
    ASSERT_TRUE(waitUntil([&] { return isTerminal(h.coordinator->job(job.id)->status()); }));
    auto outcome = drain(stream);
    ASSERT_FALSE(outcome.events.empty());
    auto* started = outcome.events.front().as<ScanEvent::Started>();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->jobID, job.id);

    auto final = h.coordinator->job(job.id);
    EXPECT_EQ(final->status(), ScanStatus::completed);
    EXPECT_TRUE(final->endedAt);
    // The tree is one empty folder, so the only item visited is that folder itself.
    EXPECT_EQ(final->counters.visited, 1);
}

// The scope is saved before the job. If the scope's save fails, nothing is stored; if the job's
// save fails, the scope stays behind. Either way the caller gets the exception, the resolver is
// not asked and nothing is committed.
TEST(ScanCoordinatorTest, AFailedSaveAtTheStartStartsNothing) {
    struct Case {
        bool scopeFails;
        bool scopeStored;
    } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        // A new harness for each case keeps the failing hook and the counts of one case out of the
        // next.
        ScanHarness h;
        if (c.scopeFails)
            h.storage->failScopeSave = [](const VolumeScope&) { return true; };
        else
            h.storage->failJobSave = [](const ScanJob&) { return true; };
        auto scope = h.scopeOf(h.temp.makeFolder("tree"));
        EXPECT_THROW(h.coordinator->start(scope, ScanHarness::options()), StoreFailure);
        EXPECT_EQ(h.storage->scope(scope.id).has_value(), c.scopeStored);
        EXPECT_TRUE(h.storage->jobSaves().empty());
        EXPECT_EQ(h.resolver->accesses, 0);
        EXPECT_EQ(h.storage->commitCount(), 0);
    }
}

TEST(ScanCoordinatorTest, CancelOfAnUnknownOrEndedJobChangesNothing) {
    ScanHarness h;
    h.coordinator->cancel(JobID());

    auto outcome = drain(h.coordinator->start(h.scopeOf(h.temp.makeFolder("tree")), ScanHarness::options()));
    ASSERT_FALSE(outcome.failure);
    auto id = outcome.events.front().as<ScanEvent::Started>()->jobID;
    // Counted after the stream has ended, so any save made by the late cancel would show as a
    // higher number.
    auto savesBefore = h.storage->jobSaves().size();
    h.coordinator->cancel(id);
    EXPECT_EQ(h.storage->jobSaves().size(), savesBefore);
    EXPECT_EQ(h.storage->job(id)->status(), ScanStatus::completed);
    EXPECT_EQ(h.coordinator->job(id)->status(), ScanStatus::completed);
}

TEST(ScanCoordinatorTest, TwoScansWithoutACancelBothRunToTheirEnd) {
    ScanHarness h;
    h.temp.writeFile("one/file");
    h.temp.writeFile("two/a/file");
    auto first = h.coordinator->start(h.scopeOf(h.temp.path() / "one"), ScanHarness::options());
    // Started before the first stream is drained, so the two runs may overlap.
    auto second = h.coordinator->start(h.scopeOf(h.temp.path() / "two"), ScanHarness::options());
    auto a = drain(first);
    auto b = drain(second);
    ASSERT_FALSE(a.failure);
    ASSERT_FALSE(b.failure);
    auto* doneA = a.events.back().as<ScanEvent::Completed>();
    auto* doneB = b.events.back().as<ScanEvent::Completed>();
    ASSERT_TRUE(doneA && doneB);
    EXPECT_NE(doneA->snapshotID, doneB->snapshotID);
    EXPECT_NE(a.events.front().as<ScanEvent::Started>()->jobID, b.events.front().as<ScanEvent::Started>()->jobID);
    // The scope's folder counts as a node: "one" and its file make 2, while "two", "a" and its
    // file make 3.
    EXPECT_EQ(h.storage->nodesOf(doneA->snapshotID).size(), 2u);
    EXPECT_EQ(h.storage->nodesOf(doneB->snapshotID).size(), 3u);
}

TEST(ScanCoordinatorTest, TeardownCancelsARunningScanWhichStillEndsItsStream) {
    ScanHarness h;
    for (int d = 0; d < 40; ++d) h.temp.writeFile("tree/d" + std::to_string(d) + "/file");
    auto stream = h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options(1));
    // The stream is held by the test itself, so it can still be drained after the coordinator is
    // gone.
    h.coordinator.reset();
    auto outcome = drain(stream);
    ASSERT_FALSE(outcome.failure);
    auto& last = outcome.events.back();
    // Both ends are right, because the walk may finish before the teardown's cancel reaches it.
    EXPECT_TRUE(last.as<ScanEvent::Completed>() || last.as<ScanEvent::Cancelled>());
}

// The owner's quit: a scan held before its walk is cancelled, and the call returns only once
// the run has stored its partial snapshot and cancelled job and ended its stream.
TEST(ScanCoordinatorTest, CancelAllAndWaitReturnsOnceTheCancelledRunHasEnded) {
    ScanHarness h;
    for (int d = 0; d < 40; ++d) h.temp.writeFile("tree/d" + std::to_string(d) + "/file");
    h.resolver->close();
    auto stream = h.coordinator->start(h.scopeOf(h.temp.path() / "tree"), ScanHarness::options(2));
    // From here the run is known to be held at the resolver, so the cancel meets a scan that has
    // not walked yet.
    ASSERT_TRUE(h.resolver->waitForHeldScan());

    // On a thread of its own, since the call blocks until the run ends and the run needs this
    // thread to open the resolver.
    auto stopped = std::async(std::launch::async, [&] { h.coordinator->cancelAllAndWait(); });
    // The flag is set before the wait: the held run then walks as a cancelled scan.
    ASSERT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    h.resolver->open();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    stopped.get();

    // Checked before draining: the stream has to be closed by the time the call has returned.
    EXPECT_TRUE(stream->isClosed());
    auto outcome = drain(stream);
    ASSERT_FALSE(outcome.failure);
    const auto* cancelled = outcome.events.back().as<ScanEvent::Cancelled>();
    ASSERT_NE(cancelled, nullptr);
    ASSERT_TRUE(cancelled->snapshotID);
    const JobID job = outcome.events.front().as<ScanEvent::Started>()->jobID;
    ASSERT_TRUE(h.storage->job(job));
    EXPECT_EQ(h.storage->job(job)->status(), ScanStatus::cancelled);
    ASSERT_TRUE(h.storage->snapshot(*cancelled->snapshotID));
    EXPECT_EQ(h.storage->snapshot(*cancelled->snapshotID)->completeness, SnapshotCompleteness::partial);
}

} // namespace
} // namespace bytegarden
