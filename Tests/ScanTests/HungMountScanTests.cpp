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

// Once nothing has been read for the notice, the scan names the folder it waits on (the scope's
// own, or the one a walker lists), and takes the name back when the folder answers.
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
        auto options = ScanHarness::options(2);
        options.waitingNotice = 200ms;
        auto stream = h.coordinator->start(scope, options);

        std::vector<ScanEvent> events;
        while (auto event = stream->next()) {
            events.push_back(*event);
            if (const auto* waiting = event->as<ScanEvent::Waiting>(); waiting && waiting->folder) {
                EXPECT_EQ(*waiting->folder, c.named.string());
                EXPECT_GE(mount->waiting(), 1);
                mount->answer();
            }
        }
        mount->answer();
        std::vector<std::optional<std::string>> said;
        for (const auto& event : events)
            if (const auto* waiting = event.as<ScanEvent::Waiting>()) said.push_back(waiting->folder);
        EXPECT_EQ(said, (std::vector<std::optional<std::string>>{c.named.string(), std::nullopt}));
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().as<ScanEvent::Completed>());
    }
}

} // namespace
} // namespace bytegarden
