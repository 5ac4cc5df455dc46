/*
 * Drives the Insights screen against real scans of a temporary folder and checks what its cards,
 * breakdown panels and error callout say and do. Each view test first shapes the tree on disk,
 * then scans and opens it, then shows the screen, because the report describes the scan and not
 * later changes. The report is either started by showing the screen or loaded beforehand, and both
 * paths are covered. Picks belong to the screen rather than to one card, so several tests change
 * one card and read the result from another or from the screen.
 */
#include "BytegardenUI/Views/InsightsView.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUITests/CleanupTestSupport.hpp"
#include "BytegardenUITests/ScreenTestSupport.hpp"
#include "Presentation/Format.hpp"
#include "Storage/SQLiteConnection.hpp"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTableView>
#include <QTest>

#include <unistd.h>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;
namespace fs = std::filesystem;

namespace {

// A developer's folder: two projects with dependencies, a repository, build output and a large
// installer (sparse, so it costs no disk).
class InsightsViewTests : public OpenTreeFixture {
protected:
    // The base fixture goes first. The files must exist before a test calls scanAndOpen(), so a
    // test that needs more of them adds them before that call.
    void SetUp() override {
        OpenTreeFixture::SetUp();
        writeFile("web/node_modules/left-pad/index.js", 30'000);
        // A node_modules inside another one. It lies within the match for web/node_modules, so it
        // must not raise the number of matches.
        writeFile("web/node_modules/left-pad/node_modules/inner/x.js", 100);
        writeFile("api/node_modules/express/lib.js", 20'000);
        writeFile("web/.git/objects/pack/pack-1.pack", 40'000);
        writeFile("web/.git/HEAD", 20);
        writeFile("api/build/out.o", 5000);
        writeFile("api/src/main.ts", 300);
        fs::path installer = writeFile("Downloads/Tool Installer.dmg", 1);
        fs::resize_file(installer, 60'000'000);
    }

    // Must run before waitForCards() or cardIDs(), since both go through screen_, which is null
    // until then.
    InsightsView& show() {
        screen_ = new InsightsView(model());
        host_ = std::make_unique<ScreenHost>(screen_);
        host_->show();
        return *screen_;
    }
    // Delivers the events queued so far. Tests call it after a click or a pick so that the card
    // has redrawn its labels and buttons before they are read.
    static void settle() { QApplication::processEvents(); }
    // Also ends when the screen says it found nothing, so true means that the report was drawn,
    // not that there is a card to look up.
    bool waitForCards() {
        return waitFor([&] {
            settle();
            return !screen_->cards().empty() || screen_->noResultsLabel();
        });
    }

    std::vector<std::string> cardIDs() const {
        std::vector<std::string> ids;
        for (auto* card : screen_->cards()) ids.push_back(card->result().id());
        return ids;
    }

    InsightsView* screen_ = nullptr;
    std::unique_ptr<ScreenHost> host_;
};

} // namespace

TEST_F(InsightsViewTests, ShowingWithoutAReportComputesItAndExplainsEachSink) {
    auto snapshot = scanAndOpen();
    InsightsView& screen = show();
    // Read straight after show(), before waitForCards() processes the events that bring the report
    // in and hide the row.
    EXPECT_TRUE(screen.progressRow()->isVisible()) << "analyzing until the report arrives";
    ASSERT_TRUE(waitForCards());
    EXPECT_FALSE(screen.progressRow()->isVisible());
    auto ids = cardIDs();
    // Sorted so that the comparison is about which cards exist and does not depend on their order
    // on the screen.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"build-output", "git", "installers", "node_modules"}));

    InsightCard& modules = *screen.card("node_modules");
    EXPECT_EQ(modules.showHideButton()->text().toStdString(), "Show 2 items") << "nested copies count once";
    EXPECT_EQ(modules.riskLabel()->text().toStdString(), "Usually safe to remove");
    EXPECT_FALSE(modules.addButton()->isVisible());
    EXPECT_EQ(modules.accessibleName().toStdString(),
              "JavaScript dependencies (node_modules), " + Format::bytes(modules.result().totalAllocated) +
                  ", Usually safe to remove");

    // Open, pick one match with its box, stage it, then send both to review.
    QTest::mouseClick(modules.showHideButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(modules.showHideButton()->text().toStdString(), "Hide matches");
    ASSERT_NE(modules.matchList(), nullptr);
    EXPECT_EQ(modules.matchList()->model()->rowCount(), 2);
    EXPECT_EQ(modules.moreLine(), nullptr);
    QAbstractItemModel* matches = modules.matchList()->model();
    // Ticks the box through the model, the same role a click on the box would write, so the test
    // needs no pixel position for it.
    EXPECT_TRUE(matches->setData(matches->index(0, 0), Qt::Checked, Qt::CheckStateRole));
    settle();
    EXPECT_EQ(modules.addButton()->text().toStdString(), "Add 1 to queue");
    EXPECT_TRUE(modules.addButton()->isEnabled());
    EXPECT_EQ(modules.addButton()->toolTip().toStdString(), "Stage for one review later");
    EXPECT_TRUE(modules.reviewButton()->toolTip().isEmpty());
    modules.addButton()->click();
    // One match is in the queue, yet it stays picked: staging is a copy of the picks, not a move.
    EXPECT_EQ(model().queue().count(), 1U);
    EXPECT_EQ(model().announcement(), "Added to the cleanup queue.");
    // One match was picked already, and selecting all gives 2 and not 3, as a match counts once
    // however often it is picked.
    modules.selectAllButton()->click();
    settle();
    EXPECT_EQ(modules.reviewButton()->text().toStdString(), "Review 2 for Trash\u2026");
    renderLightAndDark(*host_, "insights");
    modules.reviewButton()->click();
    // The review is prepared after the click returns, so the flow has to be waited for before it
    // is dereferenced below.
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    EXPECT_EQ(model().cleanupFlow()->actionable().size(), 2U);
    EXPECT_EQ(screen.picked().size(), 2U) << "picks stay after the review opened";

    // Closing keeps the picks; the map button opens the match in the map.
    modules.showHideButton()->click();
    settle();
    EXPECT_FALSE(modules.addButton()->isVisible());
    modules.showHideButton()->click();
    settle();
    // The label is rebuilt from the picks kept by the screen, so both matches are still counted
    // after the card was closed and opened again.
    EXPECT_EQ(modules.addButton()->text().toStdString(), "Add 2 to queue");
    model().dismissCleanup();
    // Asked for again after reopening, so that the test does not rely on the list from before the
    // card was closed.
    QTableView* list = modules.matchList();
    QRect mapCell = list->visualRect(list->model()->index(1, InsightMatchesModel::map));
    // visualRect() answers in viewport coordinates, so the click goes to the viewport and not to
    // the table itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, mapCell.center());
    EXPECT_TRUE(std::holds_alternative<AppRoute::Explore>(model().route().value));
    EXPECT_EQ(model().viewMode(), ExploreViewMode::treemap);
}

TEST_F(InsightsViewTests, HighRiskMatchesCannotBeStagedOrReviewed) {
    scanAndOpen();
    model().showInsights();
    // Here the report is ready before the screen exists, so a single settle() must be enough to
    // show the cards, without waitForCards().
    ASSERT_TRUE(waitFor([&] { return model().insightsReport().has_value(); }));
    InsightsView& screen = show();
    settle();
    ASSERT_FALSE(screen.cards().empty()) << "a computed report shows at once";
    InsightCard& git = *screen.card("git");
    EXPECT_EQ(git.riskLabel()->text().toStdString(), "Keep unless you are sure");
    git.showHideButton()->click();
    settle();
    QAbstractItemModel* matches = git.matchList()->model();
    EXPECT_FALSE(matches->flags(matches->index(0, 0)) & Qt::ItemIsEnabled);
    // Refused by the model itself, not just greyed out in the view, so no other caller can tick
    // the row either.
    EXPECT_FALSE(matches->setData(matches->index(0, 0), Qt::Checked, Qt::CheckStateRole));
    // Selecting all still picks the match and the label counts it. What holds it back is that both
    // buttons stay disabled, each with its own reason in the tooltip.
    git.selectAllButton()->click();
    settle();
    EXPECT_EQ(git.addButton()->text().toStdString(), "Add 1 to queue");
    EXPECT_FALSE(git.addButton()->isEnabled());
    EXPECT_FALSE(git.reviewButton()->isEnabled());
    EXPECT_EQ(git.addButton()->toolTip().toStdString(),
              "High-risk items are not staged from Insights; handle them from their own tool.");
    EXPECT_EQ(git.reviewButton()->toolTip().toStdString(),
              "High-risk items are not offered for Trash from Insights; handle them from their own tool.");
    git.clearButton()->click();
    settle();
    EXPECT_TRUE(screen.picked().empty());
}

TEST_F(InsightsViewTests, ManyMatchesListTheLargest200AndPicksAreSharedBetweenCards) {
    // 200 more disk images beside the installer, largest first; the sixth and the eighth largest
    // lie in Downloads, so the downloads card lists those two as well (sparse: no disk used).
    for (int i = 0; i < 200; ++i) {
        const std::string folder = i == 5 || i == 7 ? "Downloads" : "Archive";
        // Sizes fall from 300,000,000 bytes for disk-0 to 101,000,000 for disk-199. The
        // 60,000,000-byte installer is therefore the smallest of the 201 and the one left off the
        // list of 200.
        fs::resize_file(writeFile(folder + "/disk-" + std::to_string(i) + ".dmg", 1), 300'000'000 - i * 1'000'000);
    }
    scanAndOpen();
    model().loadInsights();
    ASSERT_TRUE(waitFor([&] { return model().insightsReport().has_value(); }));
    InsightsView& screen = show();
    settle();
    ASSERT_NE(screen.card("installers"), nullptr);
    ASSERT_NE(screen.card("downloads"), nullptr);
    InsightCard& many = *screen.card("installers");
    InsightCard& few = *screen.card("downloads");
    many.showHideButton()->click();
    few.showHideButton()->click();
    settle();
    EXPECT_EQ(many.matchList()->model()->rowCount(), 200);
    ASSERT_NE(many.moreLine(), nullptr);
    EXPECT_EQ(many.moreLine()->text().toStdString(), "Showing the largest 200 of 201.");
    EXPECT_EQ(few.moreLine(), nullptr);

    // A node both cards list shows picked in both; "Clear" in one clears it in the other too.
    QAbstractItemModel* small = few.matchList()->model();
    small->setData(small->index(0, 0), Qt::Checked, Qt::CheckStateRole);
    settle();
    // Row 5 is disk-5 with 295,000,000 bytes, which is also the first row of the downloads card,
    // its larger entry before disk-7 with 293,000,000.
    EXPECT_EQ(many.matchList()->model()->index(5, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(many.addButton()->text().toStdString(), "Add 1 to queue");
    many.selectAllButton()->click();
    settle();
    EXPECT_EQ(many.addButton()->text().toStdString(), "Add 201 to queue") << "beyond the 200 listed";
    EXPECT_EQ(few.addButton()->text().toStdString(), "Add 2 to queue");
    few.clearButton()->click();
    settle();
    // The two matches of the downloads card leave the shared picks: 201 - 2 = 199.
    EXPECT_EQ(many.addButton()->text().toStdString(), "Add 199 to queue");
    renderLightAndDark(*host_, "insights-many");
}

// Dependencies of a site the user threw away (in a volume's Trash) sit beside the projects' own and
// those in a folder named like a bundle: the card keeps its whole total, says how much of it a review
// would keep, and lists that apart with the review's own reason; the Trash card offers nothing at all.
TEST_F(InsightsViewTests, MatchesAReviewWouldKeepAreListedApartWithItsReasons) {
    // The Trash folder at the top of a volume carries the user's number in its name, so it is
    // built for whoever runs the test.
    const std::string trash = ".Trash-" + std::to_string(::getuid());
    writeFile(trash + "/files/old-site/node_modules/lib.js", 8000);
    writeFile("Thing.app/Contents/Resources/node_modules/x.js", 4000);
    scanAndOpen();
    InsightsView& screen = show();
    ASSERT_TRUE(waitForCards());

    InsightCard& modules = *screen.card("node_modules");
    const InsightResult& result = modules.result();
    // The projects' two, the one in the Trash and the one in Thing.app. The counts below split
    // these four into three that can be reviewed and one that is kept.
    ASSERT_EQ(result.count(), 4U);
    std::int64_t total = 0;
    std::int64_t kept = 0;
    // The expected sums are added up from the matches, because the allocated size of a file
    // depends on the file system the test runs on.
    for (const auto& match : result.matches) {
        total += match.allocatedBytes;
        if (match.relativePath.starts_with(trash)) kept += match.allocatedBytes;
    }
    EXPECT_EQ(result.totalAllocated, total) << "the total stays every match's";
    EXPECT_EQ(result.protectedAllocated(), kept);
    // protection() gives the reason a review would keep the node, and an empty optional when the
    // match may be offered.
    EXPECT_EQ(result.protection(node(trash + "/files/old-site/node_modules").id), ProtectionReason::trashFolder);
    EXPECT_EQ(result.protection(node("Thing.app/Contents/Resources/node_modules").id), std::nullopt); // a folder here
    EXPECT_EQ(result.protection(node("web/node_modules").id), std::nullopt);
    // isVisibleTo() asks whether the label would show if the card did, so the answer does not
    // depend on the widgets around the card.
    EXPECT_TRUE(modules.riskLabel()->isVisibleTo(&modules));
    ASSERT_NE(modules.protectedLine(), nullptr);
    EXPECT_EQ(modules.protectedLine()->text().toStdString(),
              Format::bytes(kept) + " of this is protected and is not offered for the Trash.");

    modules.showHideButton()->click();
    settle();
    ASSERT_NE(modules.matchList(), nullptr);
    EXPECT_EQ(modules.matchList()->model()->rowCount(), 3);
    ASSERT_NE(modules.protectedList(), nullptr);
    QAbstractItemModel* kept2 = modules.protectedList()->model();
    ASSERT_EQ(kept2->rowCount(), 1);
    std::vector<std::string> listed;
    for (int row = 0; row < 1; ++row) {
        // An invalid value for the check state makes the view draw no box at all, whereas
        // Unchecked would draw an empty one.
        EXPECT_FALSE(kept2->data(kept2->index(row, 0), Qt::CheckStateRole).isValid()) << "no pick box";
        EXPECT_FALSE(kept2->setData(kept2->index(row, 0), Qt::Checked, Qt::CheckStateRole));
        listed.push_back(kept2->data(kept2->index(row, 0)).toString().toStdString() + " | " +
                         kept2->data(kept2->index(row, InsightMatchesModel::reason)).toString().toStdString());
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{
                          trash + "/files/old-site/node_modules | Already in the Trash.",
                      }));
    // Only what a review would move is picked, staged or reviewed.
    modules.selectAllButton()->click();
    settle();
    EXPECT_EQ(modules.reviewButton()->text().toStdString(), "Review 3 for Trash\u2026");
    EXPECT_EQ(modules.pickedMatches().size(), 3U);

    // Every match of the Trash card is the Trash: no risk is told and nothing can be picked.
    InsightCard& bin = *screen.card("trash");
    EXPECT_FALSE(bin.riskLabel()->isVisibleTo(&bin));
    ASSERT_NE(bin.protectedLine(), nullptr);
    EXPECT_EQ(bin.protectedLine()->text().toStdString(), "All of this is protected and is not offered for the Trash.");
    bin.showHideButton()->click();
    settle();
    // A list with no rows is not created: with every match protected, matchList() is null and just
    // the protected list exists.
    EXPECT_EQ(bin.matchList(), nullptr);
    ASSERT_NE(bin.protectedList(), nullptr);
    EXPECT_EQ(bin.protectedList()->model()->rowCount(), 1);
    EXPECT_FALSE(bin.selectAllButton()->isVisibleTo(&bin));
    EXPECT_FALSE(bin.reviewButton()->isVisibleTo(&bin));
    renderLightAndDark(*host_, "insights-protected");
    auto* scroll = screen.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Brings the Trash card into view so that the second rendering shows it.
    scroll->ensureWidgetVisible(&bin);
    renderLightAndDark(*host_, "insights-protected-trash");
}

TEST_F(InsightsViewTests, TheBreakdownBarsShareOneScale) {
    struct Case {
        std::int64_t bytes;
        std::int64_t total;
        double width;
        double length;
    };
    const Case cases[] = {
        {100, 100, 300, 300}, // a single entry spans the area
        {25, 100, 300, 75},
        {0, 100, 300, 2}, // a stub for nothing
        {1, 1'000'000, 300, 2},
    };
    // The length is the share of the total times the width, with a floor of 2: 25 of 100 over 300
    // gives 75, while 1 of 1,000,000 would give 0.0003 and becomes 2.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(InsightsView::barLength(c.bytes, c.total, c.width), c.length);
    // No entries, or entries of zero bytes, still total 1, so the scale never has a total of zero.
    EXPECT_EQ(InsightsView::fileTypeTotal({}), 1);
    EXPECT_EQ(InsightsView::fileTypeTotal({{"a", 0, 1}, {"b", 0, 1}}), 1);

    // A folder of plain files and a link that no detector knows: twelve files of twelve types,
    // 9,000 bytes in all, the largest 1,000 bytes, and a link to a ten-byte target.
    for (const auto& entry : fs::directory_iterator(tree())) fs::remove_all(entry.path());
    writeFile("f.ext0", 1000);
    // These ten hold 799 down to 790 bytes, 7,945 together. With the 1,000 of f.ext0 and the 55 of
    // README that makes 9,000.
    for (int i = 1; i <= 10; ++i) writeFile("f.ext" + std::to_string(i), static_cast<std::size_t>(800 - i));
    writeFile("README", 55);
    // The target does not exist and need not: a link's own size is the length of its target text,
    // ten bytes here.
    fs::create_symlink("0123456789", tree() / "link");
    scanAndOpen();
    model().loadInsights();
    ASSERT_TRUE(waitFor([&] { return model().insightsReport().has_value(); }));
    InsightsView& screen = show();
    settle();
    ASSERT_NE(screen.noResultsLabel(), nullptr);
    EXPECT_EQ(screen.noResultsLabel()->text().toStdString(), "None of the known storage sinks were found in this scan.");
    QWidget* types = screen.breakdownRow()->findChild<QWidget*>("ByFileType");
    QWidget* kinds = screen.breakdownRow()->findChild<QWidget*>("ByKind");
    ASSERT_TRUE(types && kinds);
    EXPECT_EQ(kinds->width(), 280);
    std::vector<std::string> rows;
    // Rows are told from other direct children, such as a heading, by having an accessible name.
    for (QWidget* row : types->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!row->accessibleName().isEmpty()) rows.push_back(row->accessibleName().toStdString());
    // Eleven extensions and README, which has none. The link adds no row here and appears under
    // the kinds instead.
    ASSERT_EQ(rows.size(), 12U);
    EXPECT_EQ(rows[0], "ext0, 1 KB, 1 item");
    std::vector<std::string> kindRows;
    for (QWidget* row : kinds->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!row->accessibleName().isEmpty()) kindRows.push_back(row->accessibleName().toStdString());
    EXPECT_EQ(kindRows, (std::vector<std::string>{"Regular, 9 KB, 12 items", "Symlink, 10 bytes, 1 item"}));
    renderLightAndDark(*host_, "insights-breakdown");
}

TEST_F(InsightsViewTests, AFailedRunShowsTheCalloutWithTheIndicator) {
    scanAndOpen();
    // Renamed after the scan was opened and before the screen starts its computation, so the
    // snapshot loads normally and the report's queries are what fail.
    services().database()->write([](SQLiteConnection& db) { db.execute("ALTER TABLE file_node RENAME TO gone"); });
    InsightsView& screen = show();
    ASSERT_TRUE(waitFor([&] {
        settle();
        return screen.errorCallout()->isVisible();
    }));
    EXPECT_EQ(screen.errorCallout()->text().toStdString(), "Insights could not be computed for this snapshot.");
    // The callout joins the progress row rather than replacing it, so a change that hides the row
    // on failure breaks this test.
    EXPECT_TRUE(screen.progressRow()->isVisible());
    EXPECT_TRUE(screen.cards().empty());
    renderLightAndDark(*host_, "insights-error");
}
