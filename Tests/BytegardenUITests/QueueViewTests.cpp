/*
 * Checks the cleanup queue's screen against the model it is built on: items are staged with
 * enqueue(), then the header, rows, footer and buttons are read back, and clicks and keys are
 * checked by what they change in the model. Each test first scans and opens a folder, because the
 * paths it stages are turned into identifiers through that scan. When the model changes under a
 * view that is already shown, settle() runs before the widgets are read, and results that arrive
 * later are waited for with waitFor().
 */
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Views/QueueView.hpp"
#include "BytegardenUI/Views/RowList.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "Presentation/Format.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

class QueueViewTests : public OpenTreeFixture {
protected:
    // The second pass picks up work that handlers in the first one posted. Neither pass waits for
    // something that has not arrived yet, so a later result needs waitFor() before this.
    static void settle() {
        QApplication::processEvents();
        QApplication::processEvents();
    }
    static QString subtitle(const QueueView& view) { return view.header()->subtitleLabel()->text(); }
};

} // namespace

TEST_F(QueueViewTests, AnEmptyQueueShowsOnlyHowToStageItems) {
    writeFile("a.txt", 10);
    scanAndOpen();
    QueueView view(model());
    view.resize(1000, 700);
    view.show();
    settle();
    EXPECT_EQ(view.header()->titleLabel()->text(), "Cleanup queue");
    EXPECT_EQ(subtitle(view), "Nothing staged yet.");
    // isVisible() is true only while the parents are shown too, so view.show() has to come first;
    // without it the two checks for hidden parts below would pass whatever the view did.
    EXPECT_TRUE(view.emptyCallout()->isVisible());
    EXPECT_EQ(view.emptyCallout()->kind(), Callout::Kind::info);
    EXPECT_FALSE(view.list()->isVisible());
    EXPECT_FALSE(view.footer()->isVisible());

    // Identifiers that resolve to nothing are no items: the same empty state, no review offered.
    model().enqueue(std::vector<NodeID>{NodeID(), NodeID()});
    settle();
    // The queue keeps count of what was staged, while the view shows only what resolves to a node:
    // two here, none on screen.
    EXPECT_EQ(model().queue().count(), 2u);
    EXPECT_EQ(subtitle(view), "Nothing staged yet.");
    EXPECT_FALSE(view.footer()->isVisible());
    // The shortcut must not get round the hidden footer: with no item to review, it starts no
    // cleanup flow.
    QTest::keyClick(&view, Qt::Key_Backspace, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(model().cleanupFlow());
    renderInBothAppearances(view, "queue-empty");
}

TEST_F(QueueViewTests, RowsTotalsRemoveClearAndReview) {
    writeFile("docs/report.txt", 100);
    writeFile("big.iso", 5000);
    // The name holds a control character and a zero-width space (three UTF-8 bytes). Each is
    // expected on screen as one U+FFFD, so the row reads with two replacement marks between "odd"
    // and "name".
    writeFile("odd\x01\xE2\x80\x8Bname", 10);
    scanAndOpen();
    QueueView view(model());
    view.resize(1100, 700);
    view.show();

    // A folder and an item inside it both count; a gone identifier is staged but not listed.
    const NodeID gone;
    model().enqueue(std::vector<NodeID>{id("docs"), id("docs/report.txt"), gone, id("odd\x01\xE2\x80\x8Bname")});
    settle();

    // Four identifiers were staged and three resolve. The expected total is a plain sum over those
    // three, so the report is added as well as the folder that holds it.
    const auto nodes = model().queuedNodes();
    ASSERT_EQ(nodes.size(), 3u);
    const auto total = nodes[0].allocatedBytes + nodes[1].allocatedBytes + nodes[2].allocatedBytes;
    EXPECT_EQ(subtitle(view), QString::fromStdString("3 items · up to " + Format::bytes(total) + " on disk"));
    EXPECT_EQ(view.reviewButton()->text(), "Review 3 items for Trash…");
    EXPECT_EQ(view.clearButton()->text(), "Clear queue");
    ASSERT_EQ(view.list()->rows().size(), 3u);

    // Rows follow the order of staging with the unresolved identifier skipped, so the oddly named
    // file, staged fourth, is row 2.
    const Row& folder = view.list()->rows()[0];
    EXPECT_EQ(folder.symbol, "folder");
    EXPECT_EQ(folder.texts[0].text, "docs");
    EXPECT_EQ(folder.texts[1].text, "docs") << "the path line";
    EXPECT_TRUE(folder.texts[1].monospaced);
    EXPECT_EQ(folder.button, "Remove");

    const Row& inside = view.list()->rows()[1];
    EXPECT_EQ(inside.symbol, "doc");
    EXPECT_EQ(inside.texts[1].text, "docs/report.txt");

    const Row& odd = view.list()->rows()[2];
    EXPECT_EQ(odd.texts[0].text, QString::fromUtf8("odd\uFFFD\uFFFDname"));
    EXPECT_EQ(odd.buttonAccessibleName, QString::fromUtf8("Remove odd\uFFFD\uFFFDname from the queue"));
    renderInBothAppearances(view, "queue");

    // Remove drops that one row's item, by its button.
    view.show();
    settle();
    // The click goes to the list's viewport at the place buttonRect() gives for the row, so the
    // row has to be laid out by then; hence show() and settle() just before.
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, view.list()->buttonRect(2).center());
    settle();
    // Only the clicked row's item goes. The unresolved identifier, which has no row, stays in its
    // place, so a row's number is not a position in the queue.
    EXPECT_EQ(model().queue().ids, (std::vector<NodeID>{id("docs"), id("docs/report.txt"), gone}));
    ASSERT_EQ(view.list()->rows().size(), 2u);
    EXPECT_EQ(view.reviewButton()->text(), "Review 2 items for Trash…");

    // Ctrl+Backspace reviews everything staged, the gone identifier too, as the button does.
    QTest::keyClick(view.reviewButton(), Qt::Key_Backspace, Qt::ControlModifier);
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    EXPECT_TRUE(model().showCleanupSheet());
    model().dismissCleanup();

    view.clearButton()->click();
    settle();
    EXPECT_TRUE(model().queue().isEmpty());
    EXPECT_EQ(subtitle(view), "Nothing staged yet.");
    EXPECT_FALSE(view.list()->isVisible());
}

TEST_F(QueueViewTests, StaleItemsAreStruckThroughWithTheirCaveatsFirst) {
    writeFile("a.txt", 10);
    scanAndOpen();
    services().repository()->markStale({id("a.txt")});
    model().refreshAfterCleanup();
    model().enqueue(std::vector<NodeID>{id("a.txt")});
    // Built after the item is marked stale and staged, so the rows are there from construction and
    // no settle() is needed.
    QueueView view(model());
    ASSERT_EQ(view.list()->rows().size(), 1u);
    const Row& row = view.list()->rows()[0];
    EXPECT_TRUE(row.texts[0].struckThrough);
    ASSERT_EQ(row.texts.size(), 3u);
    EXPECT_TRUE(row.texts[2].text.startsWith("Moved or changed after this scan"));
    EXPECT_EQ(row.texts[2].tone, Tone::warning);
}

// An item staged before the review's answer for it came stays in the queue; once the answer
// says the review keeps it, its row says why and nothing counts it.
TEST_F(QueueViewTests, AnItemStagedBeforeTheReviewsAnswerIsShownKeptAndNotCounted) {
    // The sizes lie far apart, 300,000 against 5,000 bytes, so a total that wrongly included the
    // kept file would read differently.
    folder().writeFile("data/Trash/files/old.iso", std::string(300'000, 'x'));
    folder().writeFile("data/Trash/info/old.iso.trashinfo", "[Trash Info]\nPath=/x/old.iso\n");
    folder().writeFile("data/other-app/cache.bin", std::string(5'000, 'x'));
    const ScanSnapshot snapshot = scanToEnd(services(), dataHome());
    ASSERT_TRUE(openAndWait(model(), snapshot));
    const FileNode trashed = *services().repository()->node("Trash/files/old.iso", snapshot.id);
    const FileNode cache = *services().repository()->node("other-app/cache.bin", snapshot.id);
    // Neither is shown yet, so nothing has asked the review about them: the queue takes both.
    ASSERT_FALSE(model().protectionKnown(trashed.id));
    model().enqueue(std::vector<NodeID>{trashed.id, cache.id});
    ASSERT_EQ(model().queue().count(), 2u);

    QueueView view(model());
    view.resize(1000, 700);
    view.show();
    // Asked only once the view is up, so the checks below cover a view that updates when the
    // answers come, not one built with them known.
    model().askProtections({trashed, cache});
    ASSERT_TRUE(waitFor([&] { return model().protectionKnown(trashed.id) && model().protectionKnown(cache.id); }));
    settle();

    const QString reason = QStringLiteral("Already in the Trash.");
    // The subtitle counts both listed items but only the cache file's bytes, while the review
    // button counts only what can go: "2 items" above, "Review 1 item" below.
    EXPECT_EQ(subtitle(view), QString::fromStdString("2 items · up to " + Format::bytes(cache.allocatedBytes) + " on disk"));
    EXPECT_EQ(view.reviewButton()->text(), "Review 1 item for Trash…");
    EXPECT_TRUE(view.reviewButton()->isEnabled());
    ASSERT_EQ(view.list()->rows().size(), 2u);
    const Row& kept = view.list()->rows()[0];
    ASSERT_EQ(kept.texts[0].text, "old.iso");
    EXPECT_TRUE(kept.texts[0].faded);
    EXPECT_EQ(kept.texts.back().text, reason);
    EXPECT_EQ(kept.accessibleDescription, reason);
    EXPECT_EQ(view.list()->rowModel()->index(0).data(Qt::ToolTipRole).toString(), ScreenText::tooltip(reason));
    EXPECT_EQ(kept.button, "Remove") << "a kept item can still leave the queue";
    const Row& going = view.list()->rows()[1];
    EXPECT_FALSE(going.texts[0].faded);
    EXPECT_TRUE(going.accessibleDescription.isEmpty());
    renderInBothAppearances(view, "queue-kept");

    // With only what the review keeps left, there is nothing to review, and the button says why.
    model().dequeue(cache.id);
    settle();
    // The kept item is still listed, so the count is 1 while the total falls to zero bytes.
    EXPECT_EQ(subtitle(view), QString::fromStdString("1 item · up to " + Format::bytes(0) + " on disk"));
    EXPECT_FALSE(view.reviewButton()->isEnabled());
    EXPECT_EQ(view.reviewButton()->accessibleDescription(), reason);
    // The shortcut is held to the same rule as the disabled button and opens no review.
    QTest::keyClick(&view, Qt::Key_Backspace, Qt::ControlModifier);
    settle();
    EXPECT_FALSE(model().cleanupFlow());
}
