// A move to the Trash that meets a folder which stopped answering never holds the user: the sheet
// stops the move before its next item and can be closed while the item in hand waits, and
// quitting never waits for it. The folder is a slow file system (Tests/SlowFuse) whose operations
// below one folder are held until the test lets them go.
#include "BytegardenUI/CleanupOutcome.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

const std::string cancelledText = "Not moved: the move was cancelled";

class HungMoveTests : public ModelFixture {
protected:
    void SetUp() override {
        if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        ModelFixture::SetUp();
        source = folder().makeFolder("source");
        std::ofstream(source / "a.txt") << "a";
        fs::create_directories(source / "b-folder");
        std::ofstream(source / "b-folder" / "x") << "x";
        std::ofstream(source / "c.txt") << "c";
        mount.emplace(source);
    }
    void TearDown() override {
        if (mount) mount->answer();
        ModelFixture::TearDown();
        mount.reset();
    }

    // The mirrored folder scanned and open, its three items reviewed and acknowledged, and every
    // operation on b-folder/x held from now on: the move's re-check of b-folder waits there.
    void reviewWithAHungFolder() {
        snapshot = scanToEnd(services(), mount->path());
        model().open(*snapshot);
        std::vector<NodeID> picked;
        for (auto name : {"a.txt", "b-folder", "c.txt"})
            picked.push_back(services().repository()->node(name, snapshot->id)->id);
        model().beginCleanup(picked);
        ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
        model().acknowledgeCleanup(true);
        mount->hang("b-folder/x");
    }

    bool inTrash(const std::string& name) const {
        return fs::exists(source / (".Trash-" + std::to_string(::getuid())) / "files" / name);
    }

    fs::path source;
    std::optional<SlowMount> mount;
    std::optional<ScanSnapshot> snapshot;
};

// Lets the mount go after `limit` unless stopped first, so that a wait that should not happen
// fails the test instead of holding it.
class Watchdog {
public:
    Watchdog(SlowMount& mount, std::chrono::seconds limit)
        : thread_([this, &mount, limit] {
              std::unique_lock lock(mutex_);
              if (!stop_.wait_for(lock, limit, [&] { return stopped_; })) mount.answer();
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        stop_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopped_ = false;
    std::thread thread_;
};

} // namespace

TEST_F(HungMoveTests, CancelStopsTheMoveBeforeItsNextItemAndTheReceiptListsWhatMoved) {
    reviewWithAHungFolder();
    CleanupReviewView view(model());
    model().confirmCleanup();
    ASSERT_TRUE(mount->waitUntilWaiting());
    ASSERT_TRUE(waitFor([&] { return inTrash("a.txt"); }));
    ASSERT_TRUE(waitFor([&] { return view.shown() == CleanupReviewView::Shown::moving; }));
    ASSERT_TRUE(view.stopButton());
    EXPECT_EQ(view.stopButton()->text(), "Cancel");
    renderInBothAppearances(view, "moving", {720, 480});

    view.stopButton()->click();
    ASSERT_TRUE(waitFor([&] { return view.stopButton() && view.stopButton()->text() == "Close"; }));
    EXPECT_EQ(view.progressLabel()->text(), "Cancelling…");
    renderInBothAppearances(view, "moving-cancelled", {720, 480});
    EXPECT_TRUE(model().cleanupFlow()->cancelling);

    // The folder answers again: the item in hand is not moved, nor is any after it.
    mount->answer();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    const auto outcome = CleanupOutcome::of(*model().cleanupFlow());
    ASSERT_EQ(outcome.moved.size(), 1u);
    EXPECT_EQ(outcome.moved[0].node->relativePath, "a.txt");
    ASSERT_EQ(outcome.notMoved.size(), 2u);
    for (const auto& entry : outcome.notMoved) EXPECT_EQ(entry.result, CleanupResult::skipped(cancelledText));
    EXPECT_EQ(model().announcement(), "1 item moved to the Trash.");
    EXPECT_TRUE(inTrash("a.txt"));
    EXPECT_TRUE(fs::exists(source / "b-folder" / "x"));
    EXPECT_TRUE(fs::exists(source / "c.txt"));
}

TEST_F(HungMoveTests, ACancelledMoveCanBeClosedWhileItsItemStillWaits) {
    reviewWithAHungFolder();
    CleanupReviewView view(model());
    model().confirmCleanup();
    ASSERT_TRUE(mount->waitUntilWaiting());
    model().dismissCleanup();
    EXPECT_TRUE(model().showCleanupSheet()) << "a move not asked to stop keeps its review";

    ASSERT_TRUE(waitFor([&] { return view.stopButton() != nullptr; }));
    view.stopButton()->click();
    ASSERT_TRUE(waitFor([&] { return view.stopButton() && view.stopButton()->text() == "Close"; }));
    view.stopButton()->click();
    EXPECT_FALSE(model().showCleanupSheet());
    EXPECT_FALSE(model().cleanupFlow());
    EXPECT_GE(mount->waiting(), 1) << "closed while the item in hand still waits";

    // When the folder answers, what moved is still announced and shown.
    mount->answer();
    ASSERT_TRUE(waitFor([&] { return model().announcement() == "1 item moved to the Trash."; }));
    EXPECT_TRUE(inTrash("a.txt"));
    EXPECT_FALSE(inTrash("c.txt"));
}

TEST_F(HungMoveTests, QuittingDuringAMoveNeverWaitsForTheItemInHand) {
    reviewWithAHungFolder();
    model().confirmCleanup();
    ASSERT_TRUE(mount->waitUntilWaiting());
    {
        Watchdog watchdog(*mount, std::chrono::seconds(60));
        model().shutdown();
    }
    EXPECT_GE(mount->waiting(), 1) << "shutdown returned while the move still waited in the kernel";

    // What the left-behind thread does once the folder answers touches nothing that is gone.
    mount->answer();
    auto database = LocalDatabase::open(databaseFile());
    SQLiteLocalStore store(database);
    EXPECT_TRUE(waitFor([&] {
        auto logged = store.recentActions(10);
        return logged.size() == 3u && store.pendingActions().empty();
    }));
    EXPECT_TRUE(fs::exists(source / "b-folder" / "x"));
}

// A move stopped while its item waits on the folder holds nothing else: the next review is
// planned beside it, and local data can be cleared. What the move still writes once the folder
// answers names a plan that is gone: nothing of it is logged, and nothing more moves.
TEST_F(HungMoveTests, AStoppedMoveStuckOnItsItemHoldsNeitherTheNextReviewNorClearing) {
    reviewWithAHungFolder();
    model().confirmCleanup();
    ASSERT_TRUE(mount->waitUntilWaiting());
    model().clearLocalData();
    EXPECT_EQ(model().errorMessage(),
              std::optional<std::string>("Wait for the move to the Trash to finish before clearing local data."))
        << "a move that goes on is not cleared under";
    model().dismissError();
    model().cancelCleanup();
    model().dismissCleanup();
    ASSERT_FALSE(model().cleanupFlow());

    model().beginCleanup({services().repository()->node("c.txt", snapshot->id)->id});
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); })) << "the review waited for the move";
    EXPECT_EQ(model().cleanupFlow()->actionable().size(), 1u);
    model().dismissCleanup();

    model().clearLocalData();
    ASSERT_TRUE(waitFor([&] { return model().announcement() == "Local scan data cleared."; }))
        << model().errorMessage().value_or("");
    EXPECT_GE(mount->waiting(), 1) << "cleared while the item in hand still waits";

    mount->answer();
    ASSERT_TRUE(waitFor([&] { return model().announcement() == "1 item moved to the Trash."; }));
    EXPECT_TRUE(services().store()->recentActions(10).empty());
    EXPECT_TRUE(services().store()->pendingActions().empty());
    EXPECT_TRUE(fs::exists(source / "b-folder" / "x"));
    EXPECT_TRUE(fs::exists(source / "c.txt"));
}
