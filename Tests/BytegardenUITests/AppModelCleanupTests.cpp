/*
 * Drives the application model through a cleanup from staging to outcome, against real files in a
 * temporary tree, a real Trash folder and a real database. Most tests scan the tree, open the
 * snapshot, plan a review of picked nodes, acknowledge and confirm it, then compare the flow, the
 * disk and the screens' state. Planning and moving finish later through the event loop, so a test
 * must wait for the flow to change before it reads the result. The last test needs no model: it
 * feeds hand-made receipts to the function that sorts results into moved, carried along and
 * stayed.
 */
#include "BytegardenUI/CleanupOutcome.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Platform/Trash.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Support/FileAttributes.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

// The process's threads, by number.
std::set<std::string> threadsNow() {
    std::set<std::string> threads;
    std::error_code error;
    // With the error overload, a folder that cannot be opened gives an end iterator, so the result
    // is an empty set and not an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
        threads.insert(entry.path().filename().string());
    return threads;
}

// Waits, without the event loop, until every one of `threads` has ended; false after 30 s.
bool waitUntilEnded(const std::set<std::string>& threads) {
    // The steady clock keeps the 30 seconds true even if the system time is set meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto now = threadsNow();
        // Threads started since the set was taken do not matter, only those named in it. An empty
        // set counts as ended at once, so a caller has to check first that it has something to
        // wait for.
        if (std::ranges::none_of(threads, [&](const std::string& thread) { return now.contains(thread); })) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        // A plain sleep leaves events posted to this thread undelivered. The test of a plan that
        // comes late depends on that: the finished plan has to stay in the queue until the next
        // snapshot is being opened.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Scans a small tree and walks the model through a review. review() and move() hand back the
// model's current flow, so read it before dismissCleanup(), after which there is none. move()
// expects a review to be open already.
class AppModelCleanupTests : public OpenTreeFixture {
protected:
    // docs/ (a report and a note below notes/), big.iso, keep.txt, and a volume's Trash .Trash-1000.
    ScanSnapshot scanTree() {
        // The sizes differ so that big.iso, at 5000 bytes, is the largest file by far. inner.bin
        // lies in a Trash folder and stands for an item that may be picked but must not be moved.
        writeFile("docs/report.txt", 100);
        writeFile("docs/notes/n1", 50);
        writeFile("big.iso", 5000);
        writeFile("keep.txt", 10);
        writeFile(".Trash-1000/files/inner.bin", 20);
        return scanAndOpen();
    }

    // Plans the IDs and waits for the new review.
    const CleanupFlow& review(const std::vector<NodeID>& picked) {
        // A review may still be open when the next is planned, so waiting for a flow to exist
        // would return the old one. The plan's ID tells them apart; with no earlier flow, `before`
        // is empty and the first plan already differs from it.
        std::optional<PlanID> before;
        if (model().cleanupFlow()) before = model().cleanupFlow()->plan.id;
        model().beginCleanup(picked);
        EXPECT_TRUE(waitFor([&] { return model().cleanupFlow() && model().cleanupFlow()->plan.id != before; }));
        return *model().cleanupFlow();
    }

    void acknowledge() {
        model().acknowledgeCleanup(true);
    }

    // Acknowledges, confirms and waits for the receipt or the error.
    const CleanupFlow& move() {
        acknowledge();
        model().confirmCleanup();
        // The done stage is reached by success and failure alike. What happened is read from the
        // receipt and the error: a move may end with a receipt, with an error, or with both when
        // the history could not be saved completely.
        EXPECT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
        return *model().cleanupFlow();
    }

    // Keeps the order of the items, so a comparison with a list of paths checks the sorting as
    // well as the content.
    static std::vector<std::string> paths(const std::vector<CleanupPlanItem>& items) {
        std::vector<std::string> result;
        for (const auto& item : items) result.push_back(item.node.relativePath);
        return result;
    }

    std::vector<std::string> trashed() const {
        std::vector<std::string> names;
        // The Trash folder may not exist until something is moved there, and iterating over a
        // missing folder would throw. No folder therefore reads as nothing trashed.
        if (!fs::exists(trash() / "files")) return names;
        for (const auto& entry : fs::directory_iterator(trash() / "files")) names.push_back(entry.path().filename());
        // Directory iteration has no defined order; sorting makes the names comparable with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Reads the stored node, not what a screen shows: it changes as soon as the database does,
    // even when the model has not been told. Use shownChild() to check what the user sees.
    bool isStale(const std::string& relativePath) { return node(relativePath).flags.contains(FileNodeFlags::stale); }

    // Looks only among the direct children of the folder the explore screen shows, by display
    // name. With the root shown, "docs" is found and a file inside docs is not.
    std::optional<FileNode> shownChild(const std::string& name) {
        for (const auto& child : model().explore()->children())
            if (child.displayName == name) return child;
        return std::nullopt;
    }

    // tree/ holds one application, Alpha.app; its snapshot is opened and its catalog read.
    ScanSnapshot openApplications() {
        writeInfoPlist(tree() / "Applications" / "Alpha.app", "org.example.alpha", PlistFormat::xml);
        writeFile("Applications/Alpha.app/Contents/MacOS/alpha", 10);
        auto applications = scanAndOpen();
        EXPECT_TRUE(waitForApplications(model()));
        return applications;
    }
    // Uninstalls Alpha as the applications screen does: its check scans the folder again, opens
    // that snapshot and reviews the application there.
    void reviewUninstall(const ScanSnapshot& applications) {
        // These assertions leave only this helper when they fail, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well. Together they also pin the starting state: one
        // application, a new snapshot open, and the earlier one remembered for the way back.
        ASSERT_TRUE(waitForApplications(model()));
        ASSERT_TRUE(model().applications());
        ASSERT_EQ(model().applications()->apps.size(), 1u);
        model().beginUninstall(model().applications()->apps.front());
        ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
        ASSERT_NE(model().snapshot(), applications);
        ASSERT_EQ(model().restoreSnapshotAfterCleanup(), applications);
        ASSERT_TRUE(model().uninstallTarget());
    }
};

} // namespace

// MARK: Queue

TEST_F(AppModelCleanupTests, StagingAnnouncesWhatWasAddedAndKeepsStagingOrder) {
    writeFile("a.txt", 1);
    writeFile("b.txt", 2);
    writeFile("c.txt", 3);
    // Scans without opening the snapshot in the model, so the first enqueue below meets a model
    // with nothing open.
    auto snapshot = scanToEnd(services(), tree());

    // Nothing open: nothing staged, nothing said.
    model().enqueue(std::vector<NodeID>{NodeID()});
    EXPECT_TRUE(model().queue().isEmpty());
    EXPECT_EQ(model().announcement(), "");

    ASSERT_TRUE(openAndWait(model(), snapshot));
    auto find = [&](const std::string& path) { return services().repository()->node(path, snapshot.id)->id; };
    const NodeID a = find("a.txt"), b = find("b.txt"), c = find("c.txt");

    QSignalSpy changes(&model(), &AppModel::queueChanged);
    // The vector gives b before a on purpose: the queue must keep this order and not sort by name
    // or path.
    model().enqueue(std::vector<NodeID>{b, a});
    EXPECT_EQ(model().announcement(), "2 items added to the cleanup queue.");
    // The overload for a set. a is already staged, so nothing is added, and the sentence counts
    // new items and not requested ones.
    model().enqueue(std::unordered_set<NodeID>{a});
    EXPECT_EQ(model().announcement(), "0 items added to the cleanup queue.");
    // Of the three, only c is new. A count of one uses the sentence without a number, and c goes
    // to the end: b, a, c.
    model().enqueue(std::vector<NodeID>{a, c, b});
    EXPECT_EQ(model().announcement(), "Added to the cleanup queue.");
    EXPECT_EQ(changes.count(), 3) << "every staging notifies, also one that adds nothing";
    EXPECT_EQ(model().queue().snapshotID, snapshot.id);
    EXPECT_EQ(model().queue().ids, (std::vector<NodeID>{b, a, c}));

    // A staged item whose node is gone is not listed, and stays staged.
    const NodeID gone;
    // The ID belongs to no stored node. The queue then counts four while queuedNodes() lists
    // three, so the two must not be used as if they were the same number.
    model().enqueue(std::vector<NodeID>{gone});
    std::vector<std::string> names;
    for (const auto& node : model().queuedNodes()) names.push_back(node.displayName);
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "a.txt", "c.txt"}));
    EXPECT_EQ(model().queue().count(), 4u);

    model().dequeue(a);
    EXPECT_EQ(model().queue().ids, (std::vector<NodeID>{b, c, gone}));
    model().clearQueue();
    EXPECT_TRUE(model().queue().isEmpty());
    // Clearing forgets the snapshot too, and not just the IDs, so the queue is no longer tied to
    // one.
    EXPECT_EQ(model().queue().snapshotID, std::nullopt);

    // A queue left from another snapshot starts again: what it held does not count against the new items.
    model().enqueue(std::vector<NodeID>{a, b});
    auto other = scanToEnd(services(), tree());
    ASSERT_TRUE(openAndWait(model(), other));
    const NodeID otherC = services().repository()->node("c.txt", other.id)->id;
    // The queue still holds a and b of the first snapshot. Staging c of the second replaces them,
    // as IDs of two snapshots must not share a queue, and the announcement counts one new item.
    model().enqueue(std::vector<NodeID>{otherC});
    EXPECT_EQ(model().queue().ids, (std::vector<NodeID>{otherC}));
    EXPECT_EQ(model().queue().snapshotID, other.id);
    EXPECT_EQ(model().announcement(), "Added to the cleanup queue.");
}

// MARK: Review

TEST_F(AppModelCleanupTests, TheReviewListsEveryPickedItemWhileThePlanKeepsOnlyWhatWillMove) {
    scanTree();
    QSignalSpy sheet(&model(), &AppModel::showCleanupSheetChanged);

    // Picked out of order, with docs twice and n1 both by itself and through its folder. Five
    // picks become four items: two to move, one covered by docs and one blocked.
    const auto& flow = review(ids({"docs/notes/n1", "docs", "big.iso", ".Trash-1000/files/inner.bin", "docs"}));

    EXPECT_TRUE(model().showCleanupSheet());
    EXPECT_EQ(sheet.count(), 1);
    EXPECT_EQ(flow.stage, CleanupFlow::Stage::reviewing);
    EXPECT_FALSE(flow.acknowledged);
    EXPECT_FALSE(flow.receipt);
    EXPECT_FALSE(flow.error);

    // Each picked item once, in path order, with its status.
    EXPECT_EQ(paths(flow.items),
              (std::vector<std::string>{".Trash-1000/files/inner.bin", "big.iso", "docs", "docs/notes/n1"}));
    EXPECT_EQ(paths(flow.actionable()), (std::vector<std::string>{"big.iso", "docs"}));
    EXPECT_EQ(paths(flow.covered()), (std::vector<std::string>{"docs/notes/n1"}));
    // A covered item names the folder that takes it along, which lets the review explain why it is
    // not moved by itself.
    EXPECT_EQ(flow.covered()[0].coveredBy, id("docs"));
    ASSERT_EQ(paths(flow.blocked()), (std::vector<std::string>{".Trash-1000/files/inner.bin"}));
    EXPECT_EQ(flow.blocked()[0].protection, ProtectionReason::trashFolder);

    // The stored plan: what will move and the protections, nothing else, not yet confirmed.
    EXPECT_EQ(flow.plan.snapshotID, snapshot().id);
    EXPECT_EQ(flow.plan.selectedNodeIDs, ids({"big.iso", "docs"}));
    // n1 is not added a second time, as it moves as part of docs; the blocked file adds nothing
    // either.
    EXPECT_EQ(flow.plan.estimatedBytes, node("big.iso").allocatedBytes + node("docs").allocatedBytes);
    const std::vector<CleanupProtection> protections{
        {id(".Trash-1000/files/inner.bin"), ProtectionReason::trashFolder}};
    EXPECT_EQ(flow.plan.protections, protections);
    // Reads the plan back from the store: planning already saves it, and the confirmation time
    // stays empty until the user confirms.
    auto stored = services().store()->plan(flow.plan.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->selectedNodeIDs, flow.plan.selectedNodeIDs);
    EXPECT_FALSE(stored->confirmedAt);
}

TEST_F(AppModelCleanupTests, AReviewNeedsAnOpenSnapshotAndItemsAndReportsAPlanningFailure) {
    writeFile("a.txt", 1);
    auto snapshot = scanToEnd(services(), tree());
    const NodeID a = services().repository()->node("a.txt", snapshot.id)->id;

    // This call and the three below that lack a snapshot or items must do nothing. Their effect is
    // checked at the end of the test, once background work has been drained, so a review that
    // opened late would be noticed too.
    model().beginCleanup({a}); // nothing open
    ASSERT_TRUE(openAndWait(model(), snapshot));
    model().beginCleanup({});
    model().beginCleanupOfSelection(); // nothing selected
    model().reviewQueue();             // nothing staged

    // The snapshot goes away under the open one: planning fails with the executor's sentence.
    services().store()->clearScanData();
    model().beginCleanup({a});
    ASSERT_TRUE(waitFor([&] { return model().errorMessage().has_value(); }));
    EXPECT_EQ(*model().errorMessage(), "The snapshot for this plan no longer exists.");
    // A check that something did not happen proves little while work is still under way; draining
    // first gives a late flow the chance to appear.
    drainBackgroundWork();
    EXPECT_FALSE(model().cleanupFlow());
    EXPECT_FALSE(model().showCleanupSheet());
}

TEST_F(AppModelCleanupTests, TheQueueAndTheSelectionOpenTheirOwnReviews) {
    scanTree();
    model().enqueue(ids({"keep.txt", "big.iso"}));
    model().reviewQueue();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    EXPECT_EQ(paths(model().cleanupFlow()->items), (std::vector<std::string>{"big.iso", "keep.txt"}));
    EXPECT_EQ(model().queue().count(), 2u) << "reviewing the queue does not empty it";

    // The first review stays open, so its plan ID is kept to recognise when the selection's review
    // has taken its place.
    const PlanID queued = model().cleanupFlow()->plan.id;
    model().setSelection({id("docs"), id("keep.txt")});
    model().beginCleanupOfSelection();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->plan.id != queued; }));
    EXPECT_EQ(paths(model().cleanupFlow()->items), (std::vector<std::string>{"docs", "keep.txt"}));
}

// MARK: Moving

TEST_F(AppModelCleanupTests, AConfirmedReviewMovesItsItemsToTheTrashAndRefreshesEveryScreen) {
    scanTree();
    // keep.txt is staged but is not part of the review below. It stays on disk, yet the queue is
    // empty afterwards: a move with a receipt clears the queue of its snapshot as a whole.
    model().enqueue(ids({"keep.txt", "docs"}));
    // The limit is exactly the size of big.iso, so the list holds that one file and also shows
    // that a file equal to the limit is included.
    model().setLargeFilesMinBytes(node("big.iso").logicalBytes);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    ASSERT_EQ(model().largeFiles(), std::vector<FileNode>{node("big.iso")});
    review(ids({"docs", "docs/notes/n1", "big.iso", ".Trash-1000/files/inner.bin"}));

    // Neither before the acknowledgement nor twice.
    model().confirmCleanup();
    EXPECT_EQ(model().cleanupFlow()->stage, CleanupFlow::Stage::reviewing);
    acknowledge();
    // Watches from here on, so signals sent while the review was being planned are not counted as
    // the move's refresh.
    QSignalSpy explore(&model(), &AppModel::exploreChanged);
    model().confirmCleanup();
    // The stage changes within the call, before the event loop runs again. That is what makes the
    // second confirmation below meet a move under way; if it started another, the receipt would
    // not hold exactly two actions.
    EXPECT_EQ(model().cleanupFlow()->stage, CleanupFlow::Stage::moving);
    model().confirmCleanup();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    const CleanupFlow& flow = *model().cleanupFlow();

    ASSERT_TRUE(flow.receipt);
    EXPECT_FALSE(flow.error);
    ASSERT_EQ(flow.receipt->actions.size(), 2u) << "one action per planned item, once";
    for (const auto& action : flow.receipt->actions) EXPECT_TRUE(action.result.isSucceeded());
    EXPECT_EQ(model().announcement(), "2 items moved to the Trash.");
    auto outcome = CleanupOutcome::of(flow);
    EXPECT_EQ(outcome.moved.size(), 2u);
    EXPECT_TRUE(outcome.notMoved.empty());

    // In the Trash with their records of where they were; nothing deleted, nothing else moved.
    EXPECT_EQ(trashed(), (std::vector<std::string>{"big.iso", "docs"}));
    EXPECT_EQ(readFile(trash() / "files" / "docs" / "notes" / "n1"), std::string(50, 'x'));
    EXPECT_EQ(readFile(trash() / "files" / "big.iso").size(), 5000u);
    for (auto name : {"big.iso", "docs"}) {
        auto info = readFile(trash() / "info" / (std::string(name) + ".trashinfo"));
        // The record needs the absolute path in encoded form. Including the line end in the search
        // makes the whole path match, so a longer path that merely starts the same way would not
        // pass.
        EXPECT_NE(info.find("Path=" + Trash::encodePath((tree() / name).string()) + "\n"), std::string::npos) << info;
    }
    EXPECT_FALSE(fs::exists(tree() / "docs"));
    EXPECT_TRUE(fs::exists(tree() / "keep.txt"));
    EXPECT_TRUE(fs::exists(tree() / ".Trash-1000" / "files" / "inner.bin"));

    // Every screen shows the move: the stale marks, a map to lay out again, lists to reload.
    EXPECT_GE(explore.count(), 1);
    EXPECT_TRUE(model().explore()->selection().empty());
    EXPECT_EQ(model().explore()->current().id, *snapshot().rootNodeID);
    // The snapshot is not scanned again after a move. Moved items stay listed in it and are marked
    // stale instead, and so is report.txt inside docs, which was never picked itself.
    EXPECT_TRUE(shownChild("docs")->flags.contains(FileNodeFlags::stale));
    EXPECT_TRUE(shownChild("big.iso")->flags.contains(FileNodeFlags::stale));
    EXPECT_FALSE(shownChild("keep.txt")->flags.contains(FileNodeFlags::stale));
    EXPECT_TRUE(isStale("docs/report.txt"));
    // What was computed from the snapshot before the move is dropped and not adjusted; the screens
    // have to load it again.
    EXPECT_FALSE(model().treemapScene());
    EXPECT_FALSE(model().insightsReport());
    EXPECT_TRUE(model().largeFiles().empty());
    EXPECT_TRUE(model().queue().isEmpty());
    EXPECT_EQ(model().recentCleanupActions().size(), 2u);

    // Done: the review closes and nothing else changes.
    auto route = model().route();
    model().dismissCleanup();
    ASSERT_TRUE(waitForOpening(model()));
    EXPECT_FALSE(model().cleanupFlow());
    EXPECT_FALSE(model().showCleanupSheet());
    EXPECT_EQ(model().route(), route);
}

// A folder named like another platform's bundle is a folder here: the file inside it is offered,
// reviewed and moved like any other.
TEST_F(AppModelCleanupTests, AFolderNamedLikeABundleIsAFolderWhoseFilesMove) {
    writeFile("gimp.plugin/brushes.dat", 10'000'000);
    scanAndOpen();
    EXPECT_EQ(node("gimp.plugin").kind, FileKind::directory);

    const CleanupFlow& flow = review(ids({"gimp.plugin/brushes.dat"}));
    EXPECT_EQ(paths(flow.actionable()), (std::vector<std::string>{"gimp.plugin/brushes.dat"}));
    EXPECT_TRUE(flow.blocked().empty());
    EXPECT_EQ(flow.plan.estimatedBytes, node("gimp.plugin/brushes.dat").allocatedBytes);
    move();
    EXPECT_EQ(model().announcement(), "1 item moved to the Trash.");
    // The Trash keeps the file under its own name, without the folder it came from, and that
    // folder stays where it was.
    EXPECT_EQ(trashed(), (std::vector<std::string>{"brushes.dat"}));
    EXPECT_TRUE(fs::is_directory(tree() / "gimp.plugin"));
    model().dismissCleanup();
}

TEST_F(AppModelCleanupTests, AnItemThatStayedIsCountedAndListedWithItsReason) {
    writeFile("a.txt", 10);
    writeFile("b.txt", 10);
    writeFile("c.txt", 10);
    scanAndOpen();
    review(ids({"a.txt", "b.txt", "c.txt"}));

    // After the review opened: b is touched on disk, c is moved away by another review.
    auto before = fs::last_write_time(tree() / "b.txt");
    // Shifts the modification time by 30 seconds without changing the size or content, so the time
    // alone must be enough for the executor to refuse b.
    fs::last_write_time(tree() / "b.txt", before + std::chrono::seconds(30));
    // Marks c in the database while its file stays in place. The move then skips it because of the
    // mark, whereas b is tried and fails on what the disk says.
    services().repository()->markStale({id("c.txt")});

    const auto& flow = move();
    ASSERT_TRUE(flow.receipt);
    EXPECT_EQ(model().announcement(), "1 item moved to the Trash.");

    auto outcome = CleanupOutcome::of(flow);
    EXPECT_EQ(outcome.count(), 3u) << "what was asked and what happened add up";
    ASSERT_EQ(outcome.moved.size(), 1u);
    EXPECT_EQ(outcome.moved[0].node->relativePath, "a.txt");
    EXPECT_TRUE(outcome.insideMoved.empty());
    ASSERT_EQ(outcome.notMoved.size(), 2u);
    EXPECT_EQ(outcome.notMoved[0].node->relativePath, "b.txt");
    EXPECT_EQ(outcome.notMoved[0].result, CleanupResult::failed("Modified since the scan; rescan and try again"));
    EXPECT_EQ(outcome.notMoved[1].node->relativePath, "c.txt");
    EXPECT_EQ(outcome.notMoved[1].result, CleanupResult::skipped("Already moved or changed after this scan"));

    EXPECT_EQ(trashed(), (std::vector<std::string>{"a.txt"}));
    EXPECT_TRUE(fs::exists(tree() / "b.txt"));
    EXPECT_TRUE(fs::exists(tree() / "c.txt"));
    // Attempts that moved nothing are recorded too: one success, one failure and one skip make
    // three actions.
    EXPECT_EQ(model().recentCleanupActions().size(), 3u);
}

TEST_F(AppModelCleanupTests, AMoveThatFailsAsAWholeStaysInTheReviewAndRefreshesNothing) {
    scanTree();
    model().enqueue(ids({"keep.txt"}));
    // The single pick is protected, so the review opens with nothing to move. Confirming it ends
    // in an error for the whole plan, without a receipt, unlike a move in which single items fail.
    const auto& reviewed = review(ids({".Trash-1000/files/inner.bin"}));
    EXPECT_TRUE(reviewed.actionable().empty());
    ASSERT_EQ(reviewed.blocked().size(), 1u);
    EXPECT_EQ(TrashCleanupExecutor::skipText(*reviewed.blocked()[0].protection),
              "The Trash itself");

    QSignalSpy explore(&model(), &AppModel::exploreChanged);
    QSignalSpy history(&model(), &AppModel::historyChanged);
    const auto& flow = move();
    EXPECT_EQ(flow.error, "Nothing in the plan can be moved.");
    EXPECT_FALSE(flow.receipt);
    EXPECT_TRUE(CleanupOutcome::of(flow).moved.empty());
    EXPECT_EQ(model().queue().count(), 1u);
    EXPECT_EQ(explore.count(), 0);
    EXPECT_EQ(history.count(), 0);
    // Still the sentence from staging keep.txt: a move that fails as a whole announces nothing,
    // and its error is shown in the review.
    EXPECT_EQ(model().announcement(), "Added to the cleanup queue.");
    EXPECT_TRUE(fs::exists(tree() / ".Trash-1000" / "files" / "inner.bin"));
}

TEST_F(AppModelCleanupTests, AnIncompleteHistoryShowsItsSentenceBesideTheReceiptAndStillRefreshes) {
    writeFile("a.txt", 10);
    scanAndOpen();
    services().database()->write([](SQLiteConnection& db) {
        // The trigger refuses just the insertion of cleanup actions and leaves the rest of the
        // database writable. The move therefore gets as far as a receipt, and the text 'disk full'
        // must turn up in the error's detail.
        db.execute("CREATE TRIGGER refuse BEFORE INSERT ON cleanup_action BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    });
    review(ids({"a.txt"}));

    // A move that cannot be logged first is not tried: nothing moved goes unrecorded.
    const auto& flow = move();
    ASSERT_TRUE(flow.receipt);
    ASSERT_EQ(flow.receipt->actions.size(), 1u);
    EXPECT_EQ(flow.receipt->actions[0].result, CleanupResult::failed("Not moved: the cleanup log could not be written"));
    ASSERT_TRUE(flow.error);
    // Searching backwards from position 0 can match only at the start, so this tests the fixed
    // beginning of the sentence. The database's own words follow it and are checked separately.
    EXPECT_EQ(flow.error->rfind("The items were handled, but the cleanup history could not be saved completely: ", 0),
              0u)
        << *flow.error;
    EXPECT_NE(flow.error->find("disk full"), std::string::npos);
    EXPECT_EQ(model().announcement(), "0 items moved to the Trash.");
    EXPECT_FALSE(shownChild("a.txt")->flags.contains(FileNodeFlags::stale));
    EXPECT_TRUE(trashed().empty());
    EXPECT_TRUE(fs::exists(tree() / "a.txt"));
}

// A database file that may not be written takes no log: the move stops before anything is tried and
// says so, not in the database's words.
TEST_F(AppModelCleanupTests, ACleanupLogThatCannotBeWrittenMovesNothingAndSaysSo) {
    writeFile("a.txt", 10);
    scanAndOpen();
    review(ids({"a.txt"}));
    FileAttributes attributes;
    // With a write-ahead log, new writes go to the file ending in -wal, so both files are locked;
    // the log may be absent, hence the check that it exists. This comes after the review, because
    // planning has to store its plan first.
    for (auto suffix : {"", "-wal"}) {
        const fs::path file = databaseFile().string() + suffix;
        if (fs::exists(file) && !attributes.add(file, FS_IMMUTABLE_FL))
            GTEST_SKIP() << "setting the immutable attribute needs root and a file system that keeps it";
    }

    const auto& flow = move();
    // Here no log can be started at all, so the whole move stops with one sentence and no receipt.
    // With the trigger in the test before, the refusal was noted per item.
    EXPECT_EQ(flow.error, "Not moved: the cleanup log could not be written");
    EXPECT_FALSE(flow.receipt);
    EXPECT_TRUE(trashed().empty());
    EXPECT_TRUE(fs::exists(tree() / "a.txt"));
}

// A staged folder that gained a file after the scan is not moved with it, however deep the file.
TEST_F(AppModelCleanupTests, AFolderThatChangedInsideSinceTheScanStaysWithWhatCameLater) {
    writeFile("keep/sub/old.bin", 300);
    writeFile("other.bin", 10);
    scanAndOpen();
    model().enqueue(ids({"keep", "other.bin"}));
    // The folder's own time is put back after the new file is written, so a check that looked at
    // keep alone would find it unchanged. Only a look further down reveals NEW-big.bin.
    const auto folderTime = fs::last_write_time(tree() / "keep");
    writeFile("keep/sub/NEW-big.bin", 5000);
    fs::last_write_time(tree() / "keep", folderTime); // only what is inside changed

    model().reviewQueue();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    const auto& flow = move();

    ASSERT_TRUE(flow.receipt);
    auto outcome = CleanupOutcome::of(flow);
    ASSERT_EQ(outcome.notMoved.size(), 1u);
    EXPECT_EQ(outcome.notMoved[0].node->relativePath, "keep");
    EXPECT_EQ(outcome.notMoved[0].result, CleanupResult::failed("Changed inside since the scan; rescan and try again"));
    EXPECT_EQ(model().announcement(), "1 item moved to the Trash.");
    // The receipt counts what really moved: keep was part of the plan's estimate but adds nothing
    // here.
    EXPECT_EQ(flow.receipt->estimatedBytesFreed, node("other.bin").allocatedBytes);
    EXPECT_EQ(readFile(tree() / "keep" / "sub" / "NEW-big.bin").size(), 5000u);
    EXPECT_EQ(trashed(), std::vector<std::string>{"other.bin"});
}

// MARK: Results that come late

// Its receipt is what the user must see, so the review is not closed while items move, by any way.
TEST_F(AppModelCleanupTests, AReviewCannotBeClosedWhileItsItemsMoveAndItsReceiptIsShown) {
    writeFile("a.txt", 10);
    scanAndOpen();
    ContentView window(model());
    window.show();
    review(ids({"a.txt"}));
    ASSERT_TRUE(window.sheet());
    acknowledge();
    model().confirmCleanup();

    // Three ways to close are tried in turn: the model's own call, the window's close and the
    // Escape key. Each must be refused while the stage is moving, and the sheet must stay visible
    // until the receipt has come.
    model().dismissCleanup();
    window.sheet()->close(); // the title bar's close button
    QTest::keyClick(window.sheet(), Qt::Key_Escape);
    EXPECT_TRUE(model().showCleanupSheet());
    ASSERT_TRUE(window.sheet());
    EXPECT_TRUE(window.sheet()->isVisible());
    EXPECT_EQ(model().cleanupFlow()->stage, CleanupFlow::Stage::moving);

    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    EXPECT_EQ(model().announcement(), "1 item moved to the Trash.");
    EXPECT_EQ(model().cleanupFlow()->receipt->actions.size(), 1u);
    EXPECT_EQ(trashed(), (std::vector<std::string>{"a.txt"}));
    EXPECT_TRUE(shownChild("a.txt")->flags.contains(FileNodeFlags::stale));
}

// The title bar and Escape end an uninstall review as "Cancel" does: nothing of it stays behind
// for a later, unrelated review to act on.
TEST_F(AppModelCleanupTests, ClosingTheSheetByTheWindowSystemEndsTheReviewAsCancelDoes) {
    auto applications = openApplications();
    ContentView window(model());
    window.show();
    // Both passes use the same model and window, so the second also shows that the first left no
    // remembered snapshot or uninstall target behind.
    for (bool byEscape : {false, true}) {
        SCOPED_TRACE(byEscape ? "Escape" : "title bar");
        ASSERT_NO_FATAL_FAILURE(reviewUninstall(applications));
        ASSERT_TRUE(window.sheet());

        if (byEscape) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(window.sheet(), &escape);
        } else {
            window.sheet()->close();
        }
        // Ending an uninstall review opens the applications' snapshot again, which takes time; the
        // checks below hold only once that has finished.
        ASSERT_TRUE(waitForOpening(model()));
        EXPECT_FALSE(window.sheet());
        EXPECT_FALSE(model().showCleanupSheet());
        EXPECT_FALSE(model().cleanupFlow());
        EXPECT_FALSE(model().restoreSnapshotAfterCleanup());
        EXPECT_FALSE(model().uninstallTarget());
        EXPECT_EQ(model().snapshot(), applications);
        EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
    }
}

TEST_F(AppModelCleanupTests, AMovesResultLeavesTheQueueOfASnapshotOpenedMeanwhileAlone) {
    writeFile("a.txt", 10);
    writeFile("b.txt", 10);
    scanAndOpen();
    // Scanned before the move, so that b.txt has a node in both snapshots, but not opened until
    // the move is under way.
    auto elsewhere = scanToEnd(services(), tree());

    // The receipt of a's move arrives while the queue holds items of another snapshot: the one
    // opened meanwhile. Every sentence is kept: the queue's own "Added…" may follow the receipt's.
    std::vector<std::string> announced;
    // A later announcement replaces the one before it, so reading the current one could miss the
    // receipt's sentence. Recording each change keeps it.
    QObject::connect(&model(), &AppModel::announcementChanged, &model(),
                     [&] { announced.push_back(model().announcement()); });
    review(ids({"a.txt"}));
    acknowledge();
    model().confirmCleanup();
    ASSERT_TRUE(openAndWait(model(), elsewhere));
    model().enqueue(std::vector<NodeID>{services().repository()->node("b.txt", elsewhere.id)->id});
    // A copy taken before the receipt arrives. Comparing whole queues afterwards covers the
    // snapshot as well as the IDs and their order.
    const CleanupQueue foreign = model().queue();
    ASSERT_EQ(foreign.snapshotID, elsewhere.id);

    ASSERT_TRUE(waitFor([&] {
        return std::find(announced.begin(), announced.end(), "1 item moved to the Trash.") != announced.end();
    }));
    EXPECT_EQ(model().queue(), foreign);
}

// A review planned for one snapshot never opens over another: 300 items of the old one would be
// reviewed, and moved, as if they belonged to what is shown. Here the plan comes back while the
// other snapshot is still being opened: its thread has posted it and ended before the opening is
// asked for, so it is delivered first.
TEST_F(AppModelCleanupTests, AReviewPlannedForASnapshotThatIsNoLongerOpenIsDropped) {
    writeFile("a.txt", 10);
    auto first = scanAndOpen();
    auto second = scanToEnd(services(), tree());
    // Opening a snapshot also starts monitoring. Letting that settle first keeps its threads out
    // of the difference taken below, which should hold the planning's.
    ASSERT_TRUE(waitForMonitoring(model()));
    const auto picked = ids({"a.txt"});

    const auto before = threadsNow();
    model().beginCleanup(picked);
    std::set<std::string> planning;
    // The threads there now that were not there before. set_difference needs sorted input, which
    // std::set gives.
    std::ranges::set_difference(threadsNow(), before, std::inserter(planning, planning.end()));
    ASSERT_FALSE(planning.empty());
    // Once the planning thread has ended, its result is already posted but not delivered, as no
    // events have run. openAndWait() then runs the event loop, and the plan arrives ahead of the
    // second snapshot.
    ASSERT_TRUE(waitUntilEnded(planning)) << "the plan never came back";
    ASSERT_TRUE(openAndWait(model(), second));
    drainBackgroundWork();

    EXPECT_EQ(model().snapshot(), second);
    EXPECT_FALSE(model().cleanupFlow());
    EXPECT_FALSE(model().showCleanupSheet());
    // The plan is dropped without a word: the user has moved on, so it is not reported as a
    // failure.
    EXPECT_FALSE(model().errorMessage());
    EXPECT_NE(first.id, second.id);
}

// After a process that ended during a move (here: one whose moved items were logged but never
// marked), the next start marks them, and the map shows them moved.
TEST_F(AppModelCleanupTests, MovedItemsThatWereNeverMarkedAreMarkedAtTheNextStart) {
    writeFile("a.txt", 10);
    writeFile("b.txt", 10);
    scanAndOpen();
    review(ids({"a.txt", "b.txt"}));
    move();
    // Clears bit 256 in each node's flags and leaves the other bits, so flags of 257 would become
    // 1. The check that follows shows this is the stale mark; the logged actions stay, and they
    // are what the next start works from.
    services().database()->write([](SQLiteConnection& db) { db.execute("UPDATE file_node SET flags = flags & ~256"); });
    ASSERT_FALSE(isStale("a.txt"));

    auto restarted = makeModel();
    ASSERT_TRUE(openAndWait(*restarted, snapshot()));
    // The marks may arrive after the snapshot has opened, so the test waits for the shown children
    // and does not check them once.
    ASSERT_TRUE(waitFor([&] {
        auto shown = restarted->explore()->children();
        return std::all_of(shown.begin(), shown.end(),
                           [](const FileNode& child) { return child.flags.contains(FileNodeFlags::stale); });
    }));
    EXPECT_TRUE(isStale("a.txt"));
    EXPECT_TRUE(isStale("b.txt"));
    restarted->shutdown();
}

TEST_F(AppModelCleanupTests, ClosingAnUninstallReviewReopensTheApplicationsSnapshot) {
    auto applications = openApplications();
    ASSERT_NO_FATAL_FAILURE(reviewUninstall(applications));

    model().dismissCleanup();
    ASSERT_TRUE(waitForOpening(model()));
    EXPECT_FALSE(model().cleanupFlow());
    EXPECT_FALSE(model().showCleanupSheet());
    EXPECT_FALSE(model().restoreSnapshotAfterCleanup());
    EXPECT_FALSE(model().uninstallTarget());
    EXPECT_EQ(model().snapshot(), applications);
    EXPECT_EQ(model().explore()->current().id, *applications.rootNodeID);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
}

// MARK: What a move did

TEST(CleanupOutcomeTests, OnlyAnItemCarriedAlongByAMovedFolderIsNotCountedAsStayed) {
    const SnapshotID snapshot;
    // Builds a plan item with a new node ID. The display name is what follows the last slash, so
    // "f/x" gives "x", and a path without a slash is its own name.
    auto item = [&](const std::string& path, FileKind kind) {
        auto slash = path.rfind('/');
        return CleanupPlanItem{FileNode(NodeID(), snapshot, std::nullopt, std::nullopt, path,
                                        slash == std::string::npos ? path : path.substr(slash + 1), kind, 1, 1,
                                        std::nullopt, 0, FileNodeFlags(), std::nullopt),
                               std::nullopt, std::nullopt};
    };
    struct Case {
        std::string path;
        FileKind kind;
        CleanupResult result;
        std::string expected; // "moved", "inside" or "stayed"
    };
    // An item counts as inside only if it was skipped for being in a planned folder and that
    // folder really moved. So "f/x" is inside; "fa" merely shares its first letter with "f"; "g/y"
    // stays because "g" failed; and "f/z" stays because it has a failure of its own.
    const std::vector<Case> cases{
        {"f", FileKind::directory, CleanupResult::succeeded(), "moved"},
        {"f/x", FileKind::regular, CleanupResult::skipped("Inside another folder in this plan"), "inside"},
        {"fa", FileKind::regular, CleanupResult::skipped("Inside another folder in this plan"), "stayed"},
        {"g", FileKind::package, CleanupResult::failed("Size changed since the scan"), "stayed"},
        {"g/y", FileKind::regular, CleanupResult::skipped("Inside another folder in this plan"), "stayed"},
        {"h", FileKind::regular, CleanupResult::skipped("Already moved or changed after this scan"), "stayed"},
        {"f/z", FileKind::regular, CleanupResult::failed("No longer exists at this location"), "stayed"},
    };
    std::vector<CleanupPlanItem> items;
    CleanupReceipt receipt;
    for (const auto& c : cases) {
        items.push_back(item(c.path, c.kind));
        CleanupAction action;
        // Action and item are joined by the node's ID, so the receipt must use the very ID the
        // item was made with.
        action.nodeID = items.back().id();
        action.result = c.result;
        receipt.actions.push_back(action);
    }
    // An action whose new ID matches no item. It must still be counted, as stayed and without a
    // node, or the totals would not add up.
    CleanupAction unknown;
    unknown.result = CleanupResult::skipped("Inside another folder in this plan");
    receipt.actions.push_back(unknown);

    auto outcome = CleanupOutcome::of(receipt, items);
    // Seven cases and the unknown one make eight: one moved, one inside and six that stayed.
    EXPECT_EQ(outcome.count(), receipt.actions.size());
    auto listed = [](const std::vector<CleanupOutcome::Entry>& entries) {
        std::vector<std::string> result;
        for (const auto& entry : entries) result.push_back(entry.node ? entry.node->relativePath : "?");
        return result;
    };
    for (const auto& c : cases) {
        const auto& list = c.expected == "moved" ? outcome.moved : c.expected == "inside" ? outcome.insideMoved
                                                                                          : outcome.notMoved;
        auto names = listed(list);
        EXPECT_NE(std::find(names.begin(), names.end(), c.path), names.end()) << c.path << " is " << c.expected;
    }
    // The entries keep the receipt's order, which puts "h" at index 3 for the check of its reason
    // below.
    EXPECT_EQ(listed(outcome.notMoved), (std::vector<std::string>{"fa", "g", "g/y", "h", "f/z", "?"}));
    EXPECT_EQ(outcome.notMoved[3].result.reasonText(), "Already moved or changed after this scan");

    CleanupFlow reviewing(CleanupPlan{}, items);
    EXPECT_EQ(CleanupOutcome::of(reviewing).count(), 0u) << "no receipt yet";
}
