/*
 * Drives the cleanup review sheet through a real scan, plan and move in a temporary folder, and
 * checks what it shows at each stage. A test writes files, scans them, has the model plan a
 * review, then reads rows, texts and button states from the view. Files must exist before
 * scanAndOpen(), and IDs can be looked up only after it, because node() searches the open snapshot
 * and throws for a path it lacks. The model is the shared state: clicks and keys change it, and an
 * existing view follows once events run, so settle() or waitFor() comes between a model change and
 * reading that view.
 */
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "Presentation/Format.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Support/HeldWrite.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

// Adds two kinds of waiting to the fixture: review() waits for the model to produce a plan,
// settle() for the view to catch up with the model. A test that changes the model under an
// existing view usually needs the second as well as the first.
class CleanupReviewViewTests : public OpenTreeFixture {
protected:
    // Plans the IDs and waits for their new review.
    void review(const std::vector<NodeID>& picked) {
        // A flow from an earlier review may still be open and would satisfy a plain "is there a
        // flow" check at once. Comparing plan IDs waits for the new one; with no earlier flow,
        // before stays empty and the first plan's ID already differs from it.
        std::optional<PlanID> before;
        if (model().cleanupFlow()) before = model().cleanupFlow()->plan.id;
        model().beginCleanup(picked);
        ASSERT_TRUE(waitFor([&] { return model().cleanupFlow() && model().cleanupFlow()->plan.id != before; }));
    }

    // Lets the view's coalesced refresh run.
    static void settle() {
        QApplication::processEvents();
        // The second pass handles what the first one posted, such as a refresh queued in answer to
        // a change delivered there.
        QApplication::processEvents();
    }

    // Each row as "# header" or its stacked texts joined by " | ".
    static std::vector<std::string> shown(const RowListView& list) {
        std::vector<std::string> result;
        for (const auto& row : list.rows()) {
            std::string line = row.isHeader ? "# " : "";
            // The separator goes before each text but the first, so a row with one text reads as
            // that text alone and a name with a reason reads as "name | reason".
            for (std::size_t i = 0; i < row.texts.size(); ++i)
                line += (i ? " | " : "") + row.texts[i].text.toStdString();
            result.push_back(line);
        }
        return result;
    }
};

} // namespace

TEST_F(CleanupReviewViewTests, TheReviewListsEveryPickedItemWithItsStatusAndMovesOnlyOnceAcknowledged) {
    writeFile("docs/report.txt", 100);
    writeFile("docs/notes/n1", 50);
    writeFile("big.iso", 5000);
    writeFile(".Trash-1000/files/inner.bin", 20);
    scanAndOpen();
    CleanupReviewView view(model());
    // The view is built before a review exists, so this is its state without a flow; it returns to
    // the same state after Escape at the end of the test.
    EXPECT_EQ(view.shown(), CleanupReviewView::Shown::preparing);
    EXPECT_EQ(view.progressLabel()->text(), "Preparing review…");

    // The four picks cover the three groups: two that can move, one that lies inside the picked
    // docs, and one that is already in the Trash.
    review(ids({"docs", "docs/notes/n1", "big.iso", ".Trash-1000/files/inner.bin"}));
    settle();
    ASSERT_EQ(view.shown(), CleanupReviewView::Shown::reviewing);
    EXPECT_EQ(view.titleLabel()->text(), "Move to Trash");
    // The nested n1 goes along with docs, so it is neither counted as an item nor added to the
    // total; the blocked file is left out too. That makes 2 items from 4 picks.
    const auto total = node("docs").allocatedBytes + node("big.iso").allocatedBytes;
    EXPECT_EQ(view.summaryLabel()->text(), CleanupReviewView::reviewSummary(2, total));
    EXPECT_TRUE(view.summaryLabel()->text().startsWith("2 items will move to the Trash, freeing up to "));
    EXPECT_EQ(shown(*view.list()), (std::vector<std::string>{
                                       "# Will move to Trash",
                                       "big.iso",
                                       "docs",
                                       "# Already inside a folder above",
                                       "docs/notes/n1",
                                       "# Blocked (will not be touched)",
                                       ".Trash-1000/files/inner.bin | Already in the Trash.",
                                   }));
    // Indexes into rows() count the headers: 0 is the first header, 1 big.iso, 2 docs, 3 the
    // second header and 4 docs/notes/n1.
    EXPECT_EQ(view.list()->rows()[1].symbol, "doc");
    EXPECT_EQ(view.list()->rows()[2].symbol, "folder");
    EXPECT_EQ(view.list()->rows()[4].texts[0].tone, Tone::muted) << "only what will move is in ink";
    EXPECT_EQ(view.moveButton()->text(), "Move 2 items to Trash");

    // Move waits for the acknowledgement, and unticking takes it back.
    EXPECT_TRUE(view.acknowledgement()->isEnabled());
    EXPECT_FALSE(view.moveButton()->isEnabled());
    view.acknowledgement()->click();
    settle();
    EXPECT_TRUE(model().cleanupFlow()->acknowledged);
    EXPECT_TRUE(view.moveButton()->isEnabled());
    view.acknowledgement()->click();
    settle();
    EXPECT_FALSE(model().cleanupFlow()->acknowledged);
    EXPECT_FALSE(view.moveButton()->isEnabled());
    renderInBothAppearances(view, "review", {720, 640});

    // While the model moves, the sheet shows only that. The move waits for the database, so it
    // is stopped before its first item and a new review of the same items opens afterwards.
    {
        // The writer lives until the end of this block, so cancelCleanup() is called while the
        // move is still waiting. Cancelling after the block would let the move race ahead and
        // trash the files the rest of the test needs.
        HeldWrite writer(services().database(), [](SQLiteConnection&) {});
        view.acknowledgement()->click();
        model().confirmCleanup();
        settle();
        EXPECT_EQ(view.shown(), CleanupReviewView::Shown::moving);
        EXPECT_EQ(view.progressLabel()->text(), "Moving to Trash…");
        // This tests the pointer, not the enabled state: while moving there is no Move button at
        // all.
        EXPECT_FALSE(view.moveButton());
        model().cancelCleanup();
    }
    // A cancelled move still runs to its done stage and keeps its flow, and the next review starts
    // only after that.
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    // A failed ASSERT inside review() only returns from review(), so this wrapper is what ends the
    // test before it reads a flow that never came.
    ASSERT_NO_FATAL_FAILURE(review(ids({"docs", "docs/notes/n1", "big.iso", ".Trash-1000/files/inner.bin"})));
    settle();
    ASSERT_EQ(view.shown(), CleanupReviewView::Shown::reviewing);

    // Return does not move anything; Escape cancels like Cancel, and nothing moved.
    view.acknowledgement()->click();
    // The box is ticked first so that Move is enabled; otherwise Return would move nothing for the
    // wrong reason.
    settle();
    QTest::keyClick(view.acknowledgement(), Qt::Key_Return);
    EXPECT_EQ(model().cleanupFlow()->stage, CleanupFlow::Stage::reviewing);
    QTest::keyClick(view.acknowledgement(), Qt::Key_Escape);
    EXPECT_FALSE(model().cleanupFlow());
    EXPECT_FALSE(model().showCleanupSheet());
    EXPECT_TRUE(fs::exists(tree() / "big.iso"));
    settle();
    EXPECT_EQ(view.shown(), CleanupReviewView::Shown::preparing);
}

TEST_F(CleanupReviewViewTests, TheAcknowledgementReadsWholeAtEveryWidthTheSheetAllowsAndItsWordsToggleIt) {
    writeFile("big.iso", 5000);
    scanAndOpen();
    review(ids({"big.iso"}));
    CleanupReviewView view(model());
    settle();
    ASSERT_EQ(view.shown(), CleanupReviewView::Shown::reviewing);
    const QString text =
        "I understand these items will move to the Trash. I can restore them from the Trash until I empty it.";
    QCheckBox* box = view.acknowledgement();
    QLabel* words = view.acknowledgementLabel();
    EXPECT_EQ(box->accessibleName(), text);
    EXPECT_EQ(words->text(), text);
    EXPECT_EQ(words->buddy(), box);
    for (int width : {CleanupReviewView::minimumSheetWidth, 660, CleanupReviewView::idealSheetWidth}) {
        SCOPED_TRACE(width);
        view.resize(width, CleanupReviewView::minimumSheetHeight);
        // The sheet is shown and events run before measuring, so that the layout has applied the
        // new width to the label and the box.
        view.show();
        settle();
        // Every line the words need fits inside the sheet, and the box's own part is not cut either.
        EXPECT_GE(words->height(), words->heightForWidth(words->width()));
        // The label's own coordinates start at its corner, so they are mapped to the sheet's
        // before the two rectangles are compared.
        EXPECT_TRUE(view.rect().contains(QRect(words->mapTo(&view, QPoint()), words->size())));
        EXPECT_GE(box->width(), box->sizeHint().width());
        // QRect::right() is left + width - 1, so a box at 0 with width 20 ends at 19 and words
        // starting at 20 pass: touching is allowed, overlapping is not.
        EXPECT_LT(box->geometry().right(), words->geometry().left());
    }
    EXPECT_GT(words->heightForWidth(words->width()), words->fontMetrics().height()) << "wraps at the narrowest";
    renderInBothAppearances(view, "review-narrow", {CleanupReviewView::minimumSheetWidth, 560});

    // A click on the words toggles the box and the model's acknowledgement; Space on the box still does.
    QTest::mouseClick(words, Qt::LeftButton, {}, QPoint(words->width() / 2, words->height() / 2));
    settle();
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(model().cleanupFlow()->acknowledged);
    EXPECT_TRUE(view.moveButton()->isEnabled());
    QTest::keyClick(box, Qt::Key_Space);
    settle();
    EXPECT_FALSE(model().cleanupFlow()->acknowledged);
    EXPECT_FALSE(view.moveButton()->isEnabled());
}

TEST_F(CleanupReviewViewTests, NothingMovableLeavesTheToggleAndMoveDisabled) {
    writeFile(".Trash-1000/files/inner.bin", 20);
    // A hex escape runs on for as long as hex digits follow. It ends here because "n" is not one;
    // a name starting with a to f would need the literal split.
    writeFile("a\x01\xE2\x80\xAEname.txt", 20);
    scanAndOpen();
    review(ids({".Trash-1000/files/inner.bin"}));
    CleanupReviewView view(model());
    // No settle() is needed, since a view built while a flow is open shows it from the start.
    ASSERT_EQ(view.shown(), CleanupReviewView::Shown::reviewing);
    EXPECT_EQ(view.summaryLabel()->text(), "Nothing in this selection can be moved.");
    EXPECT_EQ(shown(*view.list()),
              (std::vector<std::string>{"# Blocked (will not be touched)",
                                        ".Trash-1000/files/inner.bin | Already in the Trash."}));
    EXPECT_FALSE(view.acknowledgement()->isEnabled());
    EXPECT_FALSE(view.acknowledgementLabel()->isEnabled());
    QTest::mouseClick(view.acknowledgementLabel(), Qt::LeftButton);
    EXPECT_FALSE(model().cleanupFlow()->acknowledged) << "the words of a disabled box toggle nothing";
    EXPECT_FALSE(view.moveButton()->isEnabled());
    EXPECT_EQ(view.moveButton()->text(), "Move 0 items to Trash");
    // Even acknowledged by other means, nothing can move.
    model().acknowledgeCleanup(true);
    settle();
    // Move needs both the acknowledgement and at least one movable item, so the tick alone leaves
    // it disabled.
    EXPECT_FALSE(view.moveButton()->isEnabled());

    // One movable item reads in the singular; its unsafe name is shown in its display-safe form.
    review(ids({"a\x01\xE2\x80\xAEname.txt"}));
    settle();
    EXPECT_EQ(view.moveButton()->text(), "Move 1 item to Trash");
    EXPECT_TRUE(view.summaryLabel()->text().startsWith("1 item will move to the Trash"));
    // The control byte and the three-byte UTF-8 character after it each become one U+FFFD, which
    // gives two marks, not four. Row 0 is the header.
    EXPECT_EQ(view.list()->rows()[1].texts[0].text, QString::fromUtf8("a\uFFFD\uFFFDname.txt"));
}

TEST_F(CleanupReviewViewTests, TheReceiptCountsAndListsEveryItemThatStayedWithItsReason) {
    writeFile("a.txt", 10);
    writeFile("b.txt", 10);
    writeFile("c.txt", 10);
    scanAndOpen();
    review(ids({"a.txt", "b.txt", "c.txt"}));
    CleanupReviewView view(model());
    view.show();

    // After the review opened: b is touched on disk, c is moved away by another review.
    auto before = fs::last_write_time(tree() / "b.txt");
    // Both changes come between planning and moving: the plan still holds all three files, and it
    // is the move that has to notice and leave b and c behind. The 30 seconds make the new time
    // clearly differ from the scanned one.
    fs::last_write_time(tree() / "b.txt", before + std::chrono::seconds(30));
    // Only the repository's record changes; c.txt itself stays on disk, so its reason in the
    // receipt comes from the record.
    services().repository()->markStale({id("c.txt")});

    view.acknowledgement()->click();
    settle();
    view.moveButton()->click();
    // The click sets the stage before it returns, while the move finishes in the background, hence
    // the wait that follows.
    EXPECT_EQ(model().cleanupFlow()->stage, CleanupFlow::Stage::moving);
    ASSERT_TRUE(waitFor([&] { return view.shown() == CleanupReviewView::Shown::done; }));

    EXPECT_EQ(view.titleLabel()->text(), "Done");
    // The expected figure is taken from the receipt, so this checks the wording and formatting,
    // not the estimate.
    EXPECT_EQ(view.summaryLabel()->text(),
              QString::fromStdString("1 item moved to the Trash, up to " +
                                     Format::bytes(model().cleanupFlow()->receipt->estimatedBytesFreed) +
                                     " to be freed when you empty it."));
    ASSERT_TRUE(view.callout());
    EXPECT_EQ(view.callout()->text(),
              "2 items were not moved. Each reason is listed below; rescan to refresh the map.");
    EXPECT_EQ(CleanupReviewView::notMovedText(1),
              "1 item was not moved. Each reason is listed below; rescan to refresh the map.");
    EXPECT_EQ(shown(*view.notMovedList()),
              (std::vector<std::string>{"b.txt | Modified since the scan; rescan and try again",
                                        "c.txt | Already moved or changed after this scan"}));
    // Items left behind are reported in the ordinary callout; the error callout is for a move that
    // fails as a whole.
    EXPECT_FALSE(view.errorCallout());
    EXPECT_TRUE(fs::exists(trash() / "files" / "a.txt"));
    renderInBothAppearances(view, "receipt", {720, 640});

    // Escape does not close the receipt; Return is "Done".
    QTest::keyClick(view.doneButton(), Qt::Key_Escape);
    EXPECT_TRUE(model().cleanupFlow());
    QTest::keyClick(view.doneButton(), Qt::Key_Return);
    EXPECT_FALSE(model().cleanupFlow());
    EXPECT_FALSE(model().showCleanupSheet());
}

TEST_F(CleanupReviewViewTests, AMoveThatFailsAsAWholeShowsOnlyItsError) {
    writeFile(".Trash-1000/files/inner.bin", 20);
    scanAndOpen();
    review(ids({".Trash-1000/files/inner.bin"}));
    CleanupReviewView view(model());
    // The sheet offers no Move here; the model is asked directly.
    model().acknowledgeCleanup(true);
    // The plan holds only a blocked item, so the move ends in the done stage with an error instead
    // of counts.
    model().confirmCleanup();
    ASSERT_TRUE(waitFor([&] { return view.shown() == CleanupReviewView::Shown::done; }));
    EXPECT_EQ(view.titleLabel()->text(), "Could not complete");
    ASSERT_TRUE(view.errorCallout());
    EXPECT_EQ(view.errorCallout()->text(), "Nothing in the plan can be moved.");
    EXPECT_EQ(view.errorCallout()->kind(), Callout::Kind::danger);
    // The three accessors return null here, so the summary, the callout and the list are absent,
    // not just empty.
    EXPECT_FALSE(view.summaryLabel());
    EXPECT_FALSE(view.callout());
    EXPECT_FALSE(view.notMovedList());
    renderInBothAppearances(view, "receipt-error", {720, 480});
}

TEST_F(CleanupReviewViewTests, TheMainWindowPresentsTheReviewAsAWindowModalSheet) {
    writeFile("a.txt", 10);
    scanAndOpen();
    ContentView window(model());
    window.show();
    model().beginCleanup(ids({"a.txt"}));
    // The window opens the sheet itself in answer to the model. The sheet may appear while the
    // plan is still being made, so reaching the reviewing state is waited for separately.
    ASSERT_TRUE(waitFor([&] { return window.sheet() != nullptr; }));
    EXPECT_EQ(window.sheet()->windowModality(), Qt::WindowModal);
    auto* view = window.sheet()->findChild<CleanupReviewView*>();
    ASSERT_TRUE(view);
    ASSERT_TRUE(waitFor([&] { return view->shown() == CleanupReviewView::Shown::reviewing; }));
    view->cancelButton()->click();
    EXPECT_FALSE(model().showCleanupSheet());
    // Cancel clears the model's flag at once, but the window drops its sheet later, through the
    // event loop.
    EXPECT_TRUE(waitFor([&] { return window.sheet() == nullptr; }));
}
