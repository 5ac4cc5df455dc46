// A scan of a folder on a mount that stops answering: it says which folder it waits on, and a
// cancel ends it at once, leaving behind whatever still waits in the kernel.
#include "Scan/DirectoryWalker.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/ScanRunHarness.hpp"

#include <gtest/gtest.h>

#include <future>

namespace bytegarden {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::Outcome;
using testing::ScanHarness;
using testing::SlowMount;
using testing::waitUntil;

class HungMountScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        h.temp.writeFile("share/top.txt", "top");
        h.temp.writeFile("share/held/inner/deep.txt", "deep");
        h.temp.writeFile("share/held/x.txt", "x");
        h.temp.writeFile("share/other/y.txt", "y");
        mount = std::make_unique<SlowMount>(h.temp.path() / "share");
    }
    void TearDown() override {
        // The mount goes first: a walker left behind is let go before the harness is.
        mount.reset();
        ASSERT_TRUE(waitUntil([] { return DirectoryWorker::running() == 0; }, 20s));
    }

    // Cancels the scan once it has started and the mount holds one of its calls; the scan's whole
    // stream when it ended while that call was still held, none otherwise.
    std::optional<Outcome> cancelWhileHeld(const ScanEventStream& stream) {
        auto first = stream->next();
        EXPECT_TRUE(first && first->as<ScanEvent::Started>());
        EXPECT_TRUE(mount->waitUntilWaiting());
        h.coordinator->cancel(first->as<ScanEvent::Started>()->jobID);
        auto ended = std::async(std::launch::async, [&] { return drain(stream); });
        const bool endedWhileHeld = ended.wait_for(10s) == std::future_status::ready && mount->waiting() >= 1;
        mount->answer();
        Outcome outcome = ended.get();
        if (!endedWhileHeld) return std::nullopt;
        outcome.events.insert(outcome.events.begin(), *first);
        return outcome;
    }

    std::vector<std::string> childNames(const SnapshotID& snapshot, const NodeID& parent) {
        std::vector<std::string> names;
        for (const auto& node : h.storage->children(parent, snapshot)) names.push_back(node.displayName);
        std::sort(names.begin(), names.end());
        return names;
    }

    ScanHarness h;
    std::unique_ptr<SlowMount> mount;
};

TEST_F(HungMountScanTest, ACancelEndsTheScanWhileAWalkerStillWaitsOnAFolderThatDoesNotAnswer) {
    auto scope = h.scopeOf(mount->path());
    mount->hang("held/inner");
    auto stream = h.coordinator->start(scope, ScanHarness::options(2));

    auto outcome = cancelWhileHeld(stream);
    ASSERT_TRUE(outcome) << "the cancelled scan waited for the folder that does not answer";
    ASSERT_FALSE(outcome->failure);
    const auto* cancelled = outcome->events.back().as<ScanEvent::Cancelled>();
    ASSERT_TRUE(cancelled && cancelled->snapshotID);
    auto snapshot = h.storage->snapshot(*cancelled->snapshotID);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->completeness, SnapshotCompleteness::partial);
    auto root = h.storage->root(snapshot->id);
    ASSERT_TRUE(root);
    auto top = childNames(snapshot->id, root->id);
    EXPECT_TRUE(std::find(top.begin(), top.end(), "top.txt") != top.end());
    ASSERT_TRUE(std::find(top.begin(), top.end(), "held") != top.end());
    // The folder the walker was left in holds nothing: what it read is dropped.
    for (const auto& node : h.storage->children(root->id, snapshot->id))
        if (node.displayName == "held") {
            EXPECT_TRUE(childNames(snapshot->id, node.id).empty());
        }

    // Once its folder answers, the walker left behind ends, and the snapshot stays as it was.
    ASSERT_TRUE(waitUntil([] { return DirectoryWorker::running() == 0; }, 20s));
    EXPECT_EQ(h.storage->snapshot(snapshot->id)->nodeCount, snapshot->nodeCount);
    EXPECT_TRUE(childNames(snapshot->id, root->id) == top);
    auto job = h.storage->job(outcome->events.front().as<ScanEvent::Started>()->jobID);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status(), ScanStatus::cancelled);
}

TEST_F(HungMountScanTest, ACancelWhileTheScopesFolderDoesNotAnswerEndsTheScanWithNothingStored) {
    auto scope = h.scopeOf(mount->path());
    mount->hang();
    auto stream = h.coordinator->start(scope, ScanHarness::options(2));

    auto outcome = cancelWhileHeld(stream);
    ASSERT_TRUE(outcome) << "the cancelled scan waited for the scope's folder";
    ASSERT_FALSE(outcome->failure);
    const auto* cancelled = outcome->events.back().as<ScanEvent::Cancelled>();
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(cancelled->snapshotID) << "nothing was read";
    EXPECT_TRUE(h.storage->snapshots(scope.id).empty());
    auto job = h.storage->job(outcome->events.front().as<ScanEvent::Started>()->jobID);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status(), ScanStatus::cancelled);
    EXPECT_EQ(job->phase, ScanPhase::finished);
}

// While the mount holds a call, the scan names the folder it waits on (the scope's own, or the one
// a walker lists), and takes the name back as soon as the folder answers. The notice is short, so a
// busy machine may make the counts stand still for it elsewhere too: such names are let be, as long
// as the note goes with them. One walker, so that no other walker's call competes for the name.
TEST_F(HungMountScanTest, AScanThatReadsNothingNamesTheFolderItWaitsOnUntilItAnswers) {
    struct Case {
        std::string held;
        std::filesystem::path named;
    };
    const std::vector<Case> cases{{"", mount->path()}, {"held/inner", mount->path() / "held"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        auto scope = h.scopeOf(mount->path());
        c.held.empty() ? mount->hang() : mount->hang(c.held);
        auto options = ScanHarness::options(1, 100ms);
        options.waitingNotice = 200ms;
        auto stream = h.coordinator->start(scope, options);

        bool answered = false;
        std::optional<std::optional<std::string>> firstAfterAnswer, last;
        std::vector<ScanEvent> events;
        while (auto event = stream->next()) {
            events.push_back(*event);
            const auto* waiting = event->as<ScanEvent::Waiting>();
            if (!waiting) continue;
            last = waiting->folder;
            if (answered && !firstAfterAnswer) firstAfterAnswer = waiting->folder;
            if (!answered && waiting->folder == c.named.string()) {
                EXPECT_TRUE(mount->waitUntilWaiting()) << "named, yet the mount holds no call";
                mount->answer();
                answered = true;
            }
        }
        mount->answer();
        EXPECT_TRUE(answered) << "the folder was never named while the mount held it";
        EXPECT_EQ(firstAfterAnswer, std::make_optional(std::optional<std::string>()))
            << "the note did not go when the folder answered";
        EXPECT_EQ(last, std::make_optional(std::optional<std::string>())) << "the note outlived the walk";
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().as<ScanEvent::Completed>());
    }
}

// A folder whose every call takes a second: while it is listed the counts stand still though a call
// is answered every second, and the scan names the folder until the counts move.
TEST_F(HungMountScanTest, AFolderWhoseCallsEachTakeASecondIsNamedWhileTheCountsStandStill) {
    auto scope = h.scopeOf(mount->path());
    // Listing held/inner takes its opening, its status, two reads of its names and the name and
    // status of its one entry, a second each: the counts stand still for at least seven seconds.
    mount->delay(1000ms, "held/inner");
    const std::string slow = (mount->path() / "held" / "inner").string();
    auto stream = h.coordinator->start(scope, ScanHarness::options(2, 100ms));

    using Clock = std::chrono::steady_clock;
    std::optional<std::int64_t> shown, shownWhenNamed;
    Clock::time_point shownSince = Clock::now();
    bool named = false, went = false, stoodStillUnnamed = false;
    std::vector<ScanEvent> events;
    while (auto event = stream->next()) {
        events.push_back(*event);
        if (const auto* progress = event->as<ScanProgress>()) {
            if (shown != progress->counters.visited) shownSince = Clock::now();
            shown = progress->counters.visited;
            if (went && shown == shownWhenNamed) stoodStillUnnamed = true;
        } else if (const auto* waiting = event->as<ScanEvent::Waiting>()) {
            if (waiting->folder == slow && !named) {
                named = true;
                shownWhenNamed = shown;
                const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shownSince);
                RecordProperty("namedAfterCountsStoodStillMs", std::to_string(after.count()));
            } else if (!waiting->folder && named) {
                went = true;
            }
        }
    }
    EXPECT_TRUE(named) << "the folder was never named while the counts stood at " << shown.value_or(-1);
    EXPECT_TRUE(went) << "the note outlived the walk";
    // The note goes with the counts it came with: either they moved, or the walk is over.
    EXPECT_FALSE(stoodStillUnnamed) << "the note went while the counts still stood at " << shownWhenNamed.value_or(-1);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().as<ScanEvent::Completed>());
}

} // namespace
} // namespace bytegarden
