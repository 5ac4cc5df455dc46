/*
 * Checks the history screen's cleanup log and snapshot lists, from nothing stored to a full log.
 * Snapshots come from scans run through the model, while log entries come either from a cleanup
 * carried through to its end or straight from the store. The view takes both from the model, so
 * the log has to be loaded there before its rows can be checked.
 */
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Views/HistoryView.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

class HistoryViewTests : public OpenTreeFixture {
protected:
    // The second pass handles events that were posted while the first one ran.
    static void settle() {
        QApplication::processEvents();
        QApplication::processEvents();
    }

    // Scans tree/ through the model, as the user does, to its end.
    ScanSnapshot scanThroughModel() {
        // The waits follow the scan's course: it appears in the model, it ends, and its snapshot
        // is opened.
        model().startScan(tree());
        EXPECT_TRUE(waitFor([&] { return model().scan().has_value(); }));
        EXPECT_TRUE(waitForScanEnd());
        EXPECT_TRUE(waitFor([&] { return model().snapshot().has_value(); }));
        return *model().snapshot();
    }

    // With the default node the action points at no item of a snapshot. The time is the same for
    // each action until logActions() spaces them out.
    static CleanupAction action(CleanupResult result, NodeID node = NodeID()) {
        CleanupAction logged;
        logged.nodeID = node;
        logged.result = std::move(result);
        logged.recordedAt = dateFromUnixSeconds(1'800'000'000);
        return logged;
    }

    // Logs the actions, newest first, under a plan of a snapshot of tree/ that the model has not
    // heard of (it lists no snapshot), and has the model read the log.
    void logActions(std::vector<CleanupAction> actions) {
        // The actions refer to their plan by id, so the plan is made and saved before them.
        CleanupPlan plan;
        plan.snapshotID = scanToEnd(services(), tree()).id;
        plan.createdAt = dateFromUnixSeconds(1'800'000'000);
        services().store()->save(plan);
        for (std::size_t i = 0; i < actions.size(); ++i) {
            actions[i].planID = plan.id;
            // Each action is one second older than the one before it: index 0 keeps 1'800'000'000
            // and index 2 gets 1'799'999'998. Sorting by time, newest first, thus gives back the
            // order of the vector.
            actions[i].recordedAt -= std::chrono::seconds(i);
        }
        services().store()->save(actions);
        model().loadHistory();
    }
};

} // namespace

TEST_F(HistoryViewTests, NothingStoredShowsOnlyNoScansYet) {
    HistoryView view(model());
    ASSERT_TRUE(view.emptyCard());
    EXPECT_FALSE(view.logCard());
    EXPECT_TRUE(view.scopeCards().empty());
    renderInBothAppearances(view, "history-empty");

    // A log without snapshots shows both.
    logActions({action(CleanupResult::succeeded())});
    // The view was built before the log existed, so this also checks that it follows the model's
    // change without being rebuilt.
    settle();
    EXPECT_TRUE(view.emptyCard());
    ASSERT_TRUE(view.logCard());
    EXPECT_EQ(view.logList()->rows()[0].texts[1].text, "item no longer in a snapshot");
}

TEST_F(HistoryViewTests, TwoSnapshotsAndACleanupOpenAndScanAgain) {
    writeFile("a.txt", 10);
    writeFile("b.txt", 10);
    const ScanSnapshot older = scanThroughModel();
    const ScanSnapshot newer = scanThroughModel();
    // Everything below tells the two snapshots apart by id, so two equal ids would make the checks
    // meaningless.
    ASSERT_NE(older.id, newer.id);

    // Move a.txt of the newer snapshot to the Trash through the review.
    model().beginCleanup({services().repository()->node("a.txt", newer.id)->id});
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    // The flow must exist before it is acknowledged and confirmed, hence the wait above. It is
    // dismissed only once its stage is done.
    model().acknowledgeCleanup(true);
    model().confirmCleanup();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    model().dismissCleanup();
    model().loadHistory();

    HistoryView view(model());
    EXPECT_FALSE(view.emptyCard());
    ASSERT_TRUE(view.logCard());
    ASSERT_EQ(view.logList()->rows().size(), 1u);
    const Row& logged = view.logList()->rows()[0];
    EXPECT_EQ(logged.symbol, "checkmark.circle");
    EXPECT_EQ(logged.symbolTone, Tone::info);
    EXPECT_EQ(logged.texts[1].text, "a.txt");
    EXPECT_EQ(logged.trailing.text, "moved to Trash");

    // Both scans cover the same folder, so they share one card, whose list holds the two
    // snapshots.
    ASSERT_EQ(view.scopeCards().size(), 1u);
    ASSERT_EQ(view.snapshotLists().size(), 1u);
    const auto& rows = view.snapshotLists()[0]->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].texts[0].text, HistoryView::dateText(newer.createdAt)) << "newest first";
    EXPECT_EQ(rows[1].texts[0].text, HistoryView::dateText(older.createdAt));
    EXPECT_EQ(rows[0].badge, "Complete");
    EXPECT_EQ(rows[0].badgeTone, Tone::info);
    EXPECT_EQ(rows[1].button, "Open");
    EXPECT_EQ(rows[1].buttonAccessibleName, "Open snapshot from " + HistoryView::dateText(older.createdAt));
    renderInBothAppearances(view, "history");

    // "Scan again" waits while a scan runs.
    ASSERT_EQ(view.scanAgainButtons().size(), 1u);
    EXPECT_TRUE(view.scanAgainButtons()[0]->isEnabled());
    // The scan is held so that the disabled button can be seen while it runs; making it fail ends
    // it, and the button comes back.
    ASSERT_TRUE(startHeldScan());
    EXPECT_FALSE(view.scanAgainButtons()[0]->isEnabled());
    ASSERT_TRUE(failHeldScan());
    EXPECT_TRUE(view.scanAgainButtons()[0]->isEnabled());

    // Open the older snapshot from its row's button.
    view.show();
    settle();
    RowListView* list = view.snapshotLists()[0];
    // Row 1 is the older snapshot, as the list runs newest first. The click goes to the viewport,
    // at the centre of the button's rectangle, after the view was shown and its events handled.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->buttonRect(1).center());
    ASSERT_TRUE(waitForOpening(model()));
    ASSERT_TRUE(model().snapshot());
    EXPECT_EQ(model().snapshot()->id, older.id);
    EXPECT_TRUE(model().route().is<AppRoute::Explore>());
}

TEST_F(HistoryViewTests, LogRowsShowTheOutcomeOfEachActionAndOnlyTheNewestFifty) {
    struct Case {
        CleanupResult result;
        const char* symbol;
        Tone tone;
        const char* outcome;
    };
    // A failed and a skipped action share symbol and tone, so only the message they carry tells
    // their rows apart.
    const Case cases[] = {
        {CleanupResult::succeeded(), "checkmark.circle", Tone::info, "moved to Trash"},
        {CleanupResult::failed("Size changed since the scan"), "xmark.circle", Tone::warning,
         "Size changed since the scan"},
        {CleanupResult::skipped("Inside another folder in this plan"), "xmark.circle", Tone::warning,
         "Inside another folder in this plan"},
    };
    std::vector<CleanupAction> actions;
    // The three cases go in first and so are the newest, landing in rows 0 to 2; 197 successes
    // then fill the log up to 200.
    for (const auto& c : cases) actions.push_back(action(c.result));
    while (actions.size() < 200) actions.push_back(action(CleanupResult::succeeded()));
    logActions(actions);
    HistoryView view(model());
    // Of the 200 logged actions, the 150 oldest are left out.
    ASSERT_EQ(view.logList()->rows().size(), 50u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Row& row = view.logList()->rows()[i];
        EXPECT_EQ(row.symbol, cases[i].symbol);
        EXPECT_EQ(row.symbolTone, cases[i].tone);
        EXPECT_EQ(row.trailing.text, cases[i].outcome);
        EXPECT_GE(row.texts[0].width, HistoryView::timeColumnWidth);
    }
}
