/*
 * Checks the explore screen's widgets (map, list, legend, header and details panel) against real
 * folder trees that are scanned into a database and opened in the application model. A test
 * changes the model or sends clicks and keys to a widget, lets the event loop run where the
 * widgets catch up on a later turn, and reads back the model, the widgets or the texts they paint.
 * Each fixture plants a tree whose sizes give a known order and known counts. Some tests edit
 * stored rows and open the snapshot again, to reach states a plain scan would not give. Tests that
 * change the palette, the appearance or the shared preview put them back, since other tests run in
 * the same process.
 */
#include "BytegardenUITests/ExploredTreeFixture.hpp"

#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/ApplicationLook.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/DetailsPanel.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUI/Views/PlaceholderView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/MapViewState.hpp"
#include "BytegardenUI/Views/TreemapCell.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "BytegardenUITests/PixelContrast.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "BytegardenUITests/TextRecording.hpp"
#include "Presentation/Format.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace bytegarden;
using bytegarden::testing::ModelOnDisk;
using bytegarden::testing::ExploredTreeTest;
using bytegarden::testing::pixelsNear;
using bytegarden::testing::renderInBothAppearances;
using bytegarden::testing::TempFolder;
using bytegarden::testing::waitFor;
using bytegarden::testing::openAndWait;

namespace {

// a/ (big.bin, small.txt, sub/deep.txt), b.bin, c.txt, empty/, x.app/Contents/info
void plantTree(const TempFolder& tree) {
    // The sizes fix what the tests expect. a/ holds 60000 + 10 + 500 = 60510 bytes, shown as 61
    // KB, in 4 items counted all the way down (sub and deep.txt are two of them) but only 3
    // directly inside. By size the root lists a, b.bin (30000), x.app (5000), c.txt (100), empty
    // (0). A changed size or an added file breaks those orders and counts.
    tree.writeFile("a/big.bin", std::string(60000, 'x'));
    tree.writeFile("a/small.txt", std::string(10, 'x'));
    tree.writeFile("a/sub/deep.txt", std::string(500, 'x'));
    tree.writeFile("b.bin", std::string(30000, 'x'));
    tree.writeFile("c.txt", std::string(100, 'x'));
    // Weighs nothing, so it gets no cell in the map, yet the list shows it: the legend's "1 item
    // not drawn" is this folder.
    tree.makeFolder("empty");
    tree.writeFile("x.app/Contents/info", std::string(5000, 'x'));
}

// The texts of the panel's labels, as shown now.
QStringList labelsOf(const DetailsPanel& panel) {
    // Asks the panel for its content on each call, so a content widget replaced since the last
    // call is not read through an old pointer.
    QStringList out;
    for (auto* label : panel.content()->findChildren<QLabel*>()) out << label->text();
    return out;
}

// A menu as a list of strings: a disabled action gets " (off)" after its text, so one comparison
// covers wording, order and state.
QStringList texts(const QMenu& menu) {
    QStringList out;
    // A separator keeps its place in the list, so a position here is also the position in
    // menu.actions().
    for (QAction* action : menu.actions())
        out << (action->isSeparator() ? QStringLiteral("—") : action->text() + (action->isEnabled() ? "" : " (off)"));
    return out;
}

// The tree is planted once by the override, and the tests then name items by their path in it,
// relative to the scanned folder. The two point helpers read the model's current scene, so they
// need one that places the path asked for.
class ExploreViewTests : public ExploredTreeTest {
protected:
    void plant(const TempFolder& t) override { plantTree(t); }

    // The middle of an item's cell in the scene, in map content coordinates.
    QPoint centreOf(const std::string& path) {
        // Suits files. The middle of an expanded folder may lie on a cell nested in it, so tests
        // that mean the folder itself use headerOf.
        auto placement = model().treemapScene()->layout.placement(at(path).id);
        EXPECT_TRUE(placement.has_value()) << path;
        const auto& r = placement->rect;
        return QPoint(int(r.x + r.width / 2), int(r.y + r.height / 2));
    }
    // A point in a container's header band, where the container itself is hit.
    QPoint headerOf(const std::string& path) {
        // 8 across and 6 down from the cell's corner: past the border, and still above the cells
        // nested below the header.
        const LayoutRect r = model().treemapScene()->layout.placement(at(path).id)->rect;
        return QPoint(int(r.x + 8), int(r.y + 6));
    }
};

} // namespace

// MARK: Map view

TEST_F(ExploreViewTests, ZoomStepsStopAtTheBoundsAndAPinchMultipliesWhatTheButtonsSet) {
    // Each step multiplies the zoom by 1.5 within the bounds 1 and 8: 1, 1.5, 2.25, 3.375, 5.0625,
    // 7.59375, and then 11.39 is held at 8. The text does not round a half up, so 3.375 reads
    // 337%.
    auto map = shownMap();
    EXPECT_EQ(map->zoomText()->text(), "100%");
    EXPECT_FALSE(map->zoomOutButton()->isEnabled());
    EXPECT_FALSE(map->resetZoomButton()->isEnabled());
    for (const char* expected : {"150%", "225%", "337%", "506%", "759%", "800%"}) {
        map->zoomInButton()->click();
        EXPECT_EQ(map->zoomText()->text(), expected);
    }
    // At the upper bound the button turns off, as the other two do at 100%. Stepping out starts
    // from the held value, not from the 11.39 it would have been: 8 / 1.5 = 5.333, so 533%.
    EXPECT_FALSE(map->zoomInButton()->isEnabled());
    map->zoomOutButton()->click();
    EXPECT_EQ(map->zoomText()->text(), "533%");

    // The layout follows the zoomed size of the map area (the view less its margins and the zoom controls).
    map->resetZoomButton()->click();
    map->zoomInButton()->click();
    const QSize area = map->mapArea()->size();
    EXPECT_EQ(area.width(), 784);
    // Waits for the size and not merely for a scene, since the scene of the former zoom may still
    // be there. The exact comparison is sound: 784 * 1.5 = 1176 has no rounding.
    ASSERT_TRUE(waitFor(
        [&] { return model().treemapScene() && model().treemapScene()->size.width == area.width() * 1.5; }));
    EXPECT_EQ(model().treemapScene()->size.height, area.height() * 1.5);

    // Pinch factors within one gesture apply to the zoom it began with, not to each other: 0.5 is
    // held at the lower bound 1, and 2.7 then gives 2.7, where multiplying the two would give
    // 1.35.
    map->setZoom(1);
    map->pinchChanged(0.5);
    EXPECT_EQ(map->zoom(), 1.0);
    map->pinchChanged(2.7);
    // Ending the gesture makes 2.7 the base for what follows, so the button gives 2.7 * 1.5 =
    // 4.05.
    map->pinchEnded();
    map->zoomInButton()->click();
    EXPECT_NEAR(map->zoom(), 4.05, 1e-9);
    // A new gesture starts from 4.05, and 4.05 * 3 = 12.15 is held at 8. The bound is returned as
    // it is, so this comparison needs no tolerance.
    map->pinchChanged(3.0);
    EXPECT_EQ(map->zoom(), 8.0);
}

TEST_F(ExploreViewTests, TabReachesTheZoomButtonsAfterTheHeaderAndTheirKeysPressThem) {
    ExploreView screen(model());
    screen.resize(1280, 800);
    screen.show();
    screen.activateWindow();
    // Focus moves by Tab only in an active window, so the keys wait until it is one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
    ASSERT_TRUE(waitFor([&] { return model().treemapScene().has_value(); }));
    auto* map = qobject_cast<TreemapView*>(screen.contentView());
    ASSERT_NE(map, nullptr);
    // The last segment of the last picker in the header, from where the next Tab leaves the header
    // for the map.
    QWidget* lastPicker = screen.header()->viewPicker()->segment(int(std::size(allExploreViewModes)) - 1);
    // Presses Tab `count` times and returns the widgets reached, in order. It sets the focus back
    // to the picker first, so each call is independent of where the last one ended.
    auto tabsFromThePicker = [&](int count) {
        lastPicker->setFocus(Qt::TabFocusReason);
        std::vector<QWidget*> reached;
        for (int i = 0; i < count; ++i) {
            // Sent to whatever has the focus at this step, because each Tab moves it on.
            QTest::keyClick(screen.focusWidget(), Qt::Key_Tab);
            reached.push_back(screen.focusWidget());
        }
        return reached;
    };
    // At 100% zooming out and resetting are off, and Tab passes them by.
    EXPECT_EQ(tabsFromThePicker(2), (std::vector<QWidget*>{map->zoomInButton(), map->canvas()}));
    // At 150% all three buttons are on, so four Tabs are needed to reach the canvas.
    map->zoomInButton()->click();
    EXPECT_EQ(tabsFromThePicker(4), (std::vector<QWidget*>{map->zoomOutButton(), map->zoomInButton(),
                                                           map->resetZoomButton(), map->canvas()}));
    EXPECT_EQ(map->zoomOutButton()->accessibleName(), "Zoom out");
    EXPECT_EQ(map->zoomInButton()->accessibleName(), "Zoom in");
    EXPECT_EQ(map->resetZoomButton()->accessibleName(), "Reset zoom");

    // Space and Return press the focused button; Return does not open the selected folder.
    map->zoomInButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(map->zoomInButton(), Qt::Key_Space);
    EXPECT_EQ(map->zoomText()->text(), "225%");
    // With a folder selected, a Return that got past the button would have something to open.
    // Without the selection the check below would pass for the wrong reason.
    model().select(at("a").id, false);
    const NodeID shown = model().explore()->current().id;
    map->zoomOutButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(map->zoomOutButton(), Qt::Key_Return);
    EXPECT_EQ(map->zoomText()->text(), "150%");
    // Gives an opening that was only posted the chance to happen before the folder is compared.
    QApplication::processEvents();
    EXPECT_EQ(model().explore()->current().id, shown);
}

TEST_F(ExploreViewTests, MapAsksForALayoutOfEachFolderAndAgainWhenTheSceneIsDropped) {
    auto map = shownMap();
    // The scene carries the id of the folder it was laid out for, which is how the tests tell a
    // new layout from an old one.
    EXPECT_EQ(model().treemapScene()->rootID, model().explore()->current().id);

    model().drillDown(at("a").id);
    // Asks only for some scene, so it relies on drillDown dropping the root's scene at once. Were
    // the old one kept until the new one is ready, the next line would read the root's id.
    ASSERT_TRUE(waitFor([&] { return model().treemapScene().has_value(); }));
    EXPECT_EQ(model().treemapScene()->rootID, at("a").id);

    // A cleanup's refresh drops the scene and keeps folder, measure and size: the map asks again.
    model().refreshAfterCleanup();
    // Checked before any event runs: the drop has to be immediate, or the wait below would be met
    // by the scene that was already there.
    ASSERT_FALSE(model().treemapScene().has_value());
    EXPECT_TRUE(waitFor([&] { return model().treemapScene().has_value(); }));
}

TEST_F(ExploreViewTests, TooltipStaysInsideTheContentAtEveryCorner) {
    struct Case {
        QSizeF content;
        QPointF pointer;
        QPointF corner;
    };
    // The tooltip's corner is normally 14 right of the pointer and 18 below it. Near the right
    // edge it is held at the width less 268, so pointers at 900 and 990 both give 732. Near the
    // bottom it goes 96 above the pointer: 750 gives 654 and 790 gives 694. Neither coordinate
    // falls below 0, as in the last two cases, where 200 - 268 and 50 - 96 would be negative.
    const Case cases[] = {
        {{1000, 800}, {500, 100}, {514, 118}}, {{1000, 800}, {900, 100}, {732, 118}},
        {{1000, 800}, {5, 750}, {19, 654}},    {{1000, 800}, {990, 790}, {732, 694}},
        {{200, 800}, {150, 10}, {0, 28}},      {{1000, 100}, {5, 50}, {19, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(MapCanvas::tooltipOffset(c.content, c.pointer), c.corner) << c.pointer.x();
}

TEST_F(ExploreViewTests, HoverShowsTheItemsTooltipAndLeavingHidesIt) {
    auto map = shownMap();
    MapCanvas* canvas = map->canvas();
    // The pointer's move and its leaving are handed to the map itself. Through the window system
    // they would meet what earlier tests left in the process: Qt drops a move to where its pointer
    // already is, and QtTest keeps a button down after a double click.
    const QPoint cell = centreOf("b.bin");
    QMouseEvent move(QEvent::MouseMove, QPointF(cell), QPointF(canvas->mapToGlobal(cell)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(canvas, &move);
    // Once the map reports the hovered item the tooltip has to be up already, so the next check
    // does not wait.
    ASSERT_TRUE(waitFor([&] { return map->hovered() == at("b.bin").id; }));
    EXPECT_TRUE(canvas->tooltip()->isVisible());
    // The lines come from a static function of the node and the explore model, so they can be
    // compared without reading the tooltip widget.
    const auto lines = MapCanvas::tooltipLines(at("b.bin"), *model().explore());
    EXPECT_EQ(lines, (QStringList{"b.bin", "File · 30 KB", QString::fromStdString("in " + tree.path().filename().string())}));
    // Counts everything below a/, sub/deep.txt included, which makes 4. The announcement on
    // opening the folder counts its direct children and says 3.
    EXPECT_EQ(MapCanvas::tooltipLines(at("a"), *model().explore())[1], "Folder · 61 KB · 4 items");

    // No wait after this event: leaving has to clear the hover and hide the tooltip while it is
    // being handled, so that no tooltip stays behind for an item the pointer has left.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(canvas, &leave);
    EXPECT_FALSE(map->hovered().has_value());
    EXPECT_FALSE(canvas->tooltip()->isVisible());
}

TEST_F(ExploreViewTests, ClicksSelectCtrlClicksToggleAndEmptySpaceClears) {
    auto map = shownMap();
    MapCanvas* canvas = map->canvas();
    // A function and not a kept reference, so each check reads the explore model that the
    // application model holds at that moment.
    const auto& explore = [&]() -> const ExploreModel& { return *model().explore(); };

    QTest::mouseClick(canvas, Qt::LeftButton, {}, centreOf("b.bin"));
    EXPECT_EQ(explore().selection(), (std::unordered_set<NodeID>{at("b.bin").id}));
    // With Ctrl the click adds to the selection, and the item clicked last becomes the primary
    // one.
    QTest::mouseClick(canvas, Qt::LeftButton, Qt::ControlModifier, centreOf("c.txt"));
    EXPECT_EQ(explore().selection(), (std::unordered_set<NodeID>{at("b.bin").id, at("c.txt").id}));
    EXPECT_EQ(explore().primarySelection(), at("c.txt").id);
    // The second Ctrl+click on the same cell takes it out again and leaves the other item
    // selected.
    QTest::mouseClick(canvas, Qt::LeftButton, Qt::ControlModifier, centreOf("c.txt"));
    EXPECT_EQ(explore().selection(), (std::unordered_set<NodeID>{at("b.bin").id}));

    // The header band of a container hits the container itself.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, headerOf("a"));
    EXPECT_EQ(explore().primarySelection(), at("a").id);

    // The right and bottom edges lie outside every half-open cell.
    const auto& size = model().treemapScene()->size;
    // At exactly x = width nothing is hit, because a cell holds its left and top edges but not its
    // right and bottom ones. Neighbours sharing an edge therefore never both claim a point.
    EXPECT_FALSE(canvas->hitTest(QPointF(size.width, size.height / 2)).has_value());
    // Two points past the scene's right edge and without Ctrl, so it counts as a click on empty
    // space and clears the selection.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(int(size.width) + 2, 2));
    EXPECT_TRUE(explore().selection().empty());
}

TEST_F(ExploreViewTests, DoubleClickOpensFoldersAndPackagesAndOnlySelectsFiles) {
    auto map = shownMap();
    // A file has nothing to open: the folder shown stays the root, and the double click does what
    // a single one would.
    QTest::mouseDClick(map->canvas(), Qt::LeftButton, {}, centreOf("b.bin"));
    EXPECT_EQ(model().explore()->current().id, snapshot.rootNodeID);
    EXPECT_EQ(model().explore()->selection(), (std::unordered_set<NodeID>{at("b.bin").id}));

    // Aimed at the header, since a double click further down could land on a cell inside a/ and
    // act on that instead.
    QTest::mouseDClick(map->canvas(), Qt::LeftButton, {}, headerOf("a"));
    EXPECT_EQ(model().explore()->current().id, at("a").id);
    // The 3 items are big.bin, small.txt and sub, the direct children of a/.
    EXPECT_EQ(model().announcement(), "Opened a, 3 items.");
}

TEST_F(ExploreViewTests, ContextMenuTargetsTheCellUnderThePointerNotAStaleHover) {
    auto map = shownMap();
    MapCanvas* canvas = map->canvas();

    // The menu is handed over to the caller, so each one is held by a unique_ptr and freed at the
    // end of the test.
    std::unique_ptr<QMenu> file(canvas->contextMenu(QPointF(centreOf("c.txt"))));
    // The first entry is the item's name as a disabled title. A file's menu has no Open, so
    // everything after the title stands one place earlier than in a folder's menu.
    EXPECT_EQ(texts(*file), (QStringList{"c.txt (off)", "Preview", "Show in File Manager", "Copy path", "—",
                                         "Move to Trash…", "Add to cleanup queue",
                                         "Exclude \"c.txt\" from future scans"}));

    // The hover still names another cell; the menu follows the pointer.
    map->setHover(at("b.bin").id, QPointF(centreOf("b.bin")));
    std::unique_ptr<QMenu> folder(canvas->contextMenu(QPointF(headerOf("a"))));
    EXPECT_EQ(texts(*folder).mid(0, 3), (QStringList{"a (off)", "Open", "Preview"}));

    // Trash and queue act on the selection together with the menu's item.
    model().select(at("b.bin").id, false);
    // Position 7 is "Add to cleanup queue" in a folder's menu: title, Open, Preview, Show in File
    // Manager, Copy path, separator, Move to Trash, then this. The menu was built before b.bin was
    // selected, yet both items are queued, so the action reads the selection when it is triggered.
    // A new entry above it shifts this index.
    folder->actions()[7]->trigger();
    EXPECT_EQ(model().queue().count(), 2u);
    // Built anew because the wording is chosen when the menu is made; the menu above keeps its old
    // text.
    std::unique_ptr<QMenu> staged(canvas->contextMenu(QPointF(headerOf("a"))));
    EXPECT_TRUE(texts(*staged).contains("Remove from cleanup queue"));

    // With no cell under the pointer and nothing selected.
    model().select(std::nullopt, false);
    // No point at all, as opposed to a point that hits nothing: the menu then holds a single
    // disabled hint, so it is never blank.
    std::unique_ptr<QMenu> none(canvas->contextMenu(std::nullopt));
    EXPECT_EQ(texts(*none), QStringList{"Hover a cell for actions (off)"});
}

TEST_F(ExploreViewTests, EmptyFoldersAndCellsTooSmallToDraw) {
    auto map = shownMap();
    model().drillDown(at("empty").id);
    // Compares the root id, so that a scene of the former folder cannot end the wait.
    ASSERT_TRUE(waitFor([&] { return model().treemapScene() && model().treemapScene()->rootID == at("empty").id; }));
    QApplication::processEvents();
    EXPECT_TRUE(map->canvas()->emptyState()->isVisible());
    EXPECT_EQ(map->canvas()->emptyTitle()->text(), "This folder is empty.");
    // The second line is kept for folders whose emptiness needs a reason, such as one that is not
    // listed.
    EXPECT_FALSE(map->canvas()->emptyDetail()->isVisible());

    // A layout made by hand, with one cell for each way of being too small: 2.9 by 100 fails on
    // its width and 100 by 2 on its height. 3 by 3 is just large enough, which leaves 2 hidden.
    NestedTreemapLayout<NodeID> layout;
    for (auto [w, h] : {std::pair{2.9, 100.0}, {3.0, 3.0}, {100.0, 2.0}})
        layout.placements.push_back({NodeID(), std::nullopt, LayoutRect{0, 0, w, h}, 0, 1, false});
    EXPECT_EQ(MapCanvas::hiddenCellsText(layout, TreemapView::minimumCell), "+2 too small to draw");
    // Removes the first and the last placement, leaving only the 3 by 3 cell. With nothing hidden
    // there is no text at all, not a "+0".
    layout.placements.erase(layout.placements.begin());
    layout.placements.pop_back();
    EXPECT_FALSE(MapCanvas::hiddenCellsText(layout, TreemapView::minimumCell).has_value());
    // Set when the layout itself stopped short. It needs a message even though every placement it
    // did make can be drawn.
    layout.truncated = true;
    EXPECT_EQ(MapCanvas::hiddenCellsText(layout, TreemapView::minimumCell), "Zoom in to see more");
}

// A folder's header and a file's label never show a cut number: the size is whole or left out, and
// a name that must give way ends with an ellipsis.
TEST_F(ExploreViewTests, AMapHeaderKeepsItsSizeWholeAndShortensTheName) {
    // The same paint object draws the cells and supplies the font metrics for the widths below, so
    // the expected cuts hold whatever font the machine has.
    const CellPaint paint(Theme(ColorScheme::light, PaletteStyle::classic), model().mapFilter(), ColorMode::kind,
                          MapViewState::options().headerHeight, TreemapView::minimumCell, now());
    // A copy: its name and size can be changed freely without touching the stored item or the
    // model.
    FileNode node = at("a");
    node.displayName = "share";
    node.logicalBytes = 10'500'000;
    const QString size = QString::fromStdString(Format::bytes(node.logicalBytes));
    // The cases below spell this text out, so a change in number formatting stops the test here
    // instead of failing each case in a puzzling way.
    ASSERT_EQ(size, "10.5 MB");
    const QFontMetricsF& metrics = paint.headerMetrics;
    // The texts one cell draws, `width` points wide.
    auto drawn = [&](double width, bool expanded, double height = 60) {
        // Records the strings given to the painter in place of pixels, so a cut or missing size
        // shows up as text.
        bytegarden::testing::TextRecordingDevice device(QSize(400, 100));
        QPainter painter(&device);
        const NestedPlacement<NodeID> placement{node.id, std::nullopt, LayoutRect{0, 0, width, height}, 0, 1,
                                                expanded};
        drawCell(painter, placement, node, *model().explore(), paint, Qt::white, false, false);
        painter.end();
        return device.texts();
    };
    // Name and size are parted by two spaces and drawn as one string, so the width is measured
    // over the whole of it.
    const double whole = metrics.horizontalAdvance("share  10.5 MB");
    const double shortened = metrics.horizontalAdvance("sh\u2026  10.5 MB");
    struct Case {
        double room;
        QString expected; // empty: only that no digit is drawn
    };
    // Four rooms, each narrower than the one before: all fits; the name is cut to "sh…"; only the
    // ellipsis is left of the name; and at 30 not even that fits beside the size, so the size goes
    // as a whole. The extra point in the first three keeps rounding from tipping a text that just
    // fits.
    for (const Case& c : {Case{whole + 1, "share  10.5 MB"}, Case{shortened + 1, "sh\u2026  10.5 MB"},
                          Case{metrics.horizontalAdvance("\u2026  10.5 MB") + 1, "\u2026  10.5 MB"}, Case{30, ""}}) {
        SCOPED_TRACE(c.room);
        // The header's room runs from 5 points into the cell to 4 points short of its inner right edge.
        const auto texts = drawn(c.room + 10, true);
        // Exactly one string, as the header draws name and size together. Two would mean that they
        // were laid out apart and could overlap.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_LE(metrics.horizontalAdvance(texts[0]), c.room);
        if (!c.expected.isEmpty()) EXPECT_EQ(texts[0].toStdString(), c.expected.toStdString());
        else EXPECT_FALSE(texts[0].contains(QRegularExpression("[0-9]"))) << texts[0].toStdString();
    }

    // A file's size on its second line fits whole or is not drawn; its name gives way with an ellipsis.
    node.displayName = "shared-projects";
    // The size on a file's second line has a font of its own, so it is measured with its own
    // metrics and not the header's.
    const double sizeWidth = paint.sizeMetrics.horizontalAdvance(size);
    // The two widths lie on either side of the point where the size fits: with 7 points to spare
    // it is left out and only the name is drawn, with 9 it appears.
    const auto narrow = drawn(std::max(41.0, sizeWidth + 7), false);
    EXPECT_EQ(narrow.size(), 1u);
    EXPECT_TRUE(narrow[0].endsWith("\u2026")) << narrow[0].toStdString();
    const auto wide = drawn(sizeWidth + 9, false);
    // The name comes first and the size second, which is why the size is read at index 1.
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[1].toStdString(), size.toStdString());
}

// The Coverage tile's detail is a sentence: at any width of the screen it is painted whole, on as
// many lines as it takes, and the tile is tall enough for all of them.
TEST_F(ExploreViewTests, TheCoverageSentenceIsPaintedWhole) {
    // The stored row and the snapshot handed to the model below get the same count and
    // completeness, so the summary comes out the same from either.
    disk.execute("UPDATE scan_snapshot SET inaccessible_count = 3, completeness = 'partial' WHERE id = '" +
                 snapshot.id.storageValue() + "'");
    // A whole-computer scan stopped early, with items it could not read: the longest sentence.
    ScanSnapshot withGaps = snapshot;
    withGaps.inaccessibleCount = 3;
    withGaps.completeness = SnapshotCompleteness::partial;
    ASSERT_TRUE(openAndWait(model(), withGaps));
    ASSERT_TRUE(model().summary()->completenessDetail.has_value());
    const QString sentence = QString::fromStdString(*model().summary()->completenessDetail);
    // Pins the sentence itself, so that the comparison with the painted lines further down cannot
    // pass on a shorter one.
    ASSERT_EQ(sentence, "The scan stopped early. Totals cover only what was read, and 3 items could not be read.");

    ExploreView screen(model());
    screen.show();
    // Starts at the least width the screen asks for, where the sentence needs the most lines, and
    // goes on to widths where it needs fewer.
    for (int width : {screen.minimumSizeHint().width(), 1024, 1280}) {
        SCOPED_TRACE(width);
        screen.resize(width, 800);
        QApplication::processEvents();
        StatTile* coverage = screen.tiles()[3];
        // The height the tile asks for depends on its width, so it is compared afresh at each
        // width. A tile kept at a fixed height would clip the last line.
        EXPECT_GE(coverage->height(), coverage->heightForWidth(coverage->width()));
        const auto painted = bytegarden::testing::paintedTexts(*coverage);
        ASSERT_GE(painted.size(), 3u);
        // The first two painted texts are the tile's other ones and the rest are the lines of the
        // sentence. Joined with spaces they must give it back exactly, so a word lost or cut at a
        // line break fails here.
        EXPECT_EQ(QStringList(painted.begin() + 2, painted.end()).join(' ').toStdString(), sentence.toStdString());
    }
    renderInBothAppearances(screen, "explore-coverage", {screen.minimumSizeHint().width(), 800});
}

TEST_F(ExploreViewTests, AFolderNotReadOrNotListedSaysSoInsteadOfEmpty) {
    // A kernel file system holds no disk space: the scan records /proc without listing it.
    ASSERT_TRUE(openAndWait(model(), bytegarden::testing::scanToEnd(*disk.services, "/proc")));
    ASSERT_TRUE(model().explore().has_value());
    auto map = shownMap();
    EXPECT_TRUE(map->canvas()->emptyState()->isVisible());
    EXPECT_EQ(map->canvas()->emptyTitle()->text(), "This folder is not listed.");
    EXPECT_EQ(map->canvas()->emptyDetail()->text(),
              "It lies on a kernel file system, which holds no disk space.");
    EXPECT_TRUE(map->canvas()->emptyDetail()->isVisibleTo(map->canvas()));
    {
        // In a block of its own, so this second screen is gone before another snapshot is opened.
        ExploreView screen(model());
        renderInBothAppearances(screen, "explore-not-listed");
    }

    // A scanned folder that could not be read is not empty: what it holds is unknown.
    TempFolder other;
    other.makeFolder("locked");
    // The scanned folder is the locked one itself, so the flag set next lands on the root of the
    // snapshot, which is the folder the map shows.
    const ScanSnapshot locked = bytegarden::testing::scanToEnd(*disk.services, other.path() / "locked");
    // Marks only that root: the row without a parent in this one snapshot. Or-ing the bit in keeps
    // the other flags, and the assertion after the reopening confirms that it is the inaccessible
    // one.
    disk.execute("UPDATE file_node SET flags = flags | 2 WHERE parent_seq IS NULL AND snapshot_seq = "
                 "(SELECT seq FROM scan_snapshot WHERE id = '" + locked.id.storageValue() + "')");
    // Opened after the update, so that the model reads the changed row and not values it had
    // loaded before.
    ASSERT_TRUE(openAndWait(model(), locked));
    ASSERT_TRUE(model().explore()->current().flags.contains(FileNodeFlags::inaccessible));
    // A scene of the folder opened before must not end the wait, so the ids are compared.
    ASSERT_TRUE(waitFor([&] {
        return model().treemapScene() && model().treemapScene()->rootID == model().explore()->current().id;
    }));
    QApplication::processEvents();
    EXPECT_EQ(map->canvas()->emptyTitle()->text(), "This folder could not be read.");
    // With the keys in the map, which shows so by its ring.
    ExploreView screen(model());
    screen.resize(1280, 800);
    screen.show();
    screen.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
    auto* shown = qobject_cast<TreemapView*>(screen.contentView());
    ASSERT_NE(shown, nullptr);
    // The focus is given with the Tab reason, as the keyboard would give it, in a window already
    // active.
    shown->canvas()->setFocus(Qt::TabFocusReason);
    renderInBothAppearances(screen, "explore-not-read");
}

TEST_F(ExploreViewTests, MapOffersOneAccessibleElementPerDrawnCell) {
    auto map = shownMap();
    // Qt keeps the interface in its own cache, so the test must not delete it.
    QAccessibleInterface* area = QAccessible::queryAccessibleInterface(map->canvas());
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(area->text(QAccessible::Name).startsWith("Storage map of "));
    // Cells too small to draw get no child, so assistive technology is offered the same cells as
    // the eye.
    ASSERT_EQ(area->childCount(), int(map->canvas()->drawnCells().size()));
    ASSERT_GT(area->childCount(), 0);
    QAccessibleInterface* first = area->child(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->role(), QAccessible::Button);
    // The press goes through the accessibility action, not through a mouse event, and must select
    // an item just as a click does.
    first->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(model().explore()->selection().size(), 1u);
}

// MARK: Explorer screen

TEST_F(ExploreViewTests, ScreenShowsThePlaceholderWithoutASummary) {
    // A model with no scan at all, unlike the fixture's, so the screen has nothing to show but its
    // placeholder.
    AppModel empty(bytegarden::testing::memoryServices());
    ExploreView screen(empty);
    EXPECT_FALSE(screen.showsContent());
    EXPECT_EQ(screen.placeholder()->titleLabel()->text(), "Nothing to explore yet");
    // Not taken, so the key is free to go elsewhere. An open but empty folder, in contrast, takes
    // its keys and does nothing with them.
    EXPECT_FALSE(screen.handleKey(Qt::Key_Down));
}

TEST_F(ExploreViewTests, KeysMoveTheSelectionOpenAndClear) {
    ExploreView screen(model());
    screen.resize(1280, 800);
    screen.show();
    auto* map = qobject_cast<TreemapView*>(screen.contentView());
    ASSERT_NE(map, nullptr);
    // A reference to the open folder's list, used only until another folder is opened further
    // down.
    const auto& children = model().explore()->children();

    // With nothing selected, Down starts at the first child. Up from there stays on it and does
    // not wrap round to the last.
    QTest::keyClick(map->canvas(), Qt::Key_Down);
    EXPECT_EQ(model().explore()->primarySelection(), children.front().id);
    QTest::keyClick(map->canvas(), Qt::Key_Up);
    EXPECT_EQ(model().explore()->primarySelection(), children.front().id);
    // Seven presses where four would reach the last of the five children: the extra ones show that
    // the selection stops at the end. Right moves along the same list as Down.
    for (std::size_t i = 0; i < children.size() + 2; ++i) QTest::keyClick(map->canvas(), Qt::Key_Right);
    EXPECT_EQ(model().explore()->primarySelection(), children.back().id);
    QTest::keyClick(map->canvas(), Qt::Key_Escape);
    EXPECT_TRUE(model().explore()->selection().empty());

    model().select(at("a").id, false);
    QTest::keyClick(map->canvas(), Qt::Key_Return);
    EXPECT_EQ(model().explore()->current().id, at("a").id);

    // In an empty folder the keys change nothing and go no further.
    model().drillDown(at("empty").id);
    for (int key : {Qt::Key_Down, Qt::Key_Return, Qt::Key_Space, Qt::Key_Escape}) EXPECT_TRUE(screen.handleKey(key));
    EXPECT_TRUE(model().explore()->selection().empty());
    EXPECT_FALSE(model().errorMessage().has_value());
}

TEST_F(ExploreViewTests, HeaderFollowsTheFolderAndThePickersChangeTheModel) {
    ExploreView screen(model());
    screen.resize(1280, 800);
    screen.show();
    QApplication::processEvents();
    ExploreHeader* header = screen.header();
    // The scanned folder is the top; there is nothing above it to go to.
    EXPECT_FALSE(header->upButton()->isEnabled());

    model().drillDown(at("a/sub").id);
    // The header follows the model on a later turn, so the button is waited for before the crumbs
    // are read.
    ASSERT_TRUE(waitFor([&] { return header->upButton()->isEnabled(); }));
    QApplication::processEvents();
    auto crumbs = header->breadcrumbs()->widget()->findChildren<QToolButton*>("CrumbButton");
    // The root and a/ are buttons. The open folder, sub, is a plain label, since going to it would
    // change nothing.
    ASSERT_EQ(crumbs.size(), 2);
    EXPECT_EQ(crumbs[1]->accessibleName(), "Go to a");
    EXPECT_EQ(header->breadcrumbs()->widget()->findChild<QLabel*>("CurrentFolder")->text(), "sub");
    crumbs[0]->click();
    EXPECT_EQ(model().explore()->current().id, snapshot.rootNodeID);

    // Segment 1 is the second choice of each picker: size on disk, colour by age, and the list.
    header->measurePicker()->segment(1)->click();
    EXPECT_EQ(model().explore()->sizeMode(), SizeMode::allocated);
    header->colorPicker()->segment(1)->click();
    EXPECT_EQ(model().explore()->colorMode, ColorMode::age);
    header->viewPicker()->segment(1)->click();
    EXPECT_EQ(model().viewMode(), ExploreViewMode::table);
    // The screen swaps its content widget when the view mode changes, so the type of the new one
    // is waited for. The legend explains the map's colours and goes with it.
    ASSERT_TRUE(waitFor([&] { return qobject_cast<NodeTableView*>(screen.contentView()) != nullptr; }));
    EXPECT_EQ(screen.legend(), nullptr);
}

// The chosen segment of each picker stands out from the others (3:1, as a control's part must) in
// both appearances, and its title reads on it.
TEST_F(ExploreViewTests, TheChosenSegmentOfEachPickerIsPlainToSee) {
    ApplicationLook look;
    ExploreView screen(model());
    screen.resize(1280, 800);
    screen.show();
    ExploreHeader* header = screen.header();
    for (ColorScheme scheme : allColorSchemes) {
        SCOPED_TRACE(std::string(toText(scheme)));
        // Sets the scheme on the object shared by the whole process, which is why the test hands
        // it back at the end.
        Appearance::shared().setPortalScheme(scheme);
        QApplication::processEvents();
        for (SegmentedPicker* picker : {header->measurePicker(), header->colorPicker(), header->viewPicker()}) {
            // Brought to a plain 32-bit format, so that colours are read the same way whatever
            // format the grab came in.
            const QImage image = picker->grab().toImage().convertToFormat(QImage::Format_RGB32);
            const int chosen = picker->selected();
            ASSERT_GE(chosen, 0);
            auto face = [&](int index) { return bytegarden::testing::backgroundIn(image, picker->segment(index)->geometry()); };
            // 1 - chosen is the other of the first two segments, so this works only while the
            // chosen segment is 0 or 1.
            const QColor chosenFace = face(chosen), otherFace = face(1 - chosen);
            EXPECT_GE(bytegarden::testing::contrast(chosenFace, otherFace), 3.0)
                << picker->accessibleName().toStdString() << ": " << chosenFace.name().toStdString() << " beside "
                << otherFace.name().toStdString();
            // Shrunk by 4 on each side to leave out the segment's border, whose colour could
            // otherwise pass for the title's.
            const QRect title = picker->segment(chosen)->geometry().adjusted(4, 4, -4, -4);
            // The title is text to be read, so it is held to 4.5 where the segment's face needs
            // only 3. The strongest colour in the area stands for the letters, as the pixels at
            // their edges are blends.
            EXPECT_GE(bytegarden::testing::contrast(bytegarden::testing::strongestIn(image, title, chosenFace), chosenFace), 4.5)
                << picker->accessibleName().toStdString();
        }
    }
    // Returns the shared appearance to having no scheme set, so later tests do not inherit the
    // last one tried here.
    Appearance::shared().setPortalScheme(std::nullopt);
}

// Every entry of the location bar is on screen: shown, sized, and inside the bar's visible part.
::testing::AssertionResult crumbsArePainted(ExploreHeader& header, int expected) {
    // The bar is checked first: entries inside a bar of no height would be there and still show
    // nothing.
    QScrollArea* bar = header.breadcrumbs();
    if (!bar->isVisible() || bar->height() <= 0 || bar->viewport()->height() <= 0)
        return ::testing::AssertionFailure() << "the bar is " << bar->width() << " × " << bar->height();
    QList<QWidget*> entries;
    for (auto* button : bar->widget()->findChildren<QToolButton*>("CrumbButton")) entries << button;
    for (auto* label : bar->widget()->findChildren<QLabel*>("CurrentFolder")) entries << label;
    for (auto* chevron : bar->widget()->findChildren<QLabel*>("CrumbSeparator")) entries << chevron;
    // For n folders the bar holds n - 1 buttons, one label for the open folder and n - 1 chevrons,
    // 2n - 1 in all. For root, a and sub that is 2 + 1 + 2 = 5. Too many means that old entries
    // were left standing, too few that one was not made.
    int live = 0;
    for (QWidget* entry : entries) {
        if (entry->isHidden()) continue; // one going away with its deferred deletion
        ++live;
        // An entry can have a size and still be scrolled or clipped out of sight; only its visible
        // region tells that.
        if (entry->size().isEmpty() || entry->visibleRegion().isEmpty())
            return ::testing::AssertionFailure() << entry->objectName().toStdString() << " has no visible area";
    }
    // Each folder but the first brings a chevron.
    if (live != 2 * expected - 1)
        return ::testing::AssertionFailure() << live << " entries visible, " << 2 * expected - 1 << " expected";
    return ::testing::AssertionSuccess();
}

TEST_F(ExploreViewTests, BreadcrumbsArePaintedAfterEveryKindOfNavigation) {
    ExploreView screen(model());
    AppCommands commands(model());
    screen.resize(1280, 800);
    screen.show();
    // The double click below needs the place of a/ in the scene, so a layout has to exist first.
    ASSERT_TRUE(waitFor([&] { return model().treemapScene().has_value(); }));
    auto* map = qobject_cast<TreemapView*>(screen.contentView());
    ASSERT_NE(map, nullptr);
    ExploreHeader& header = *screen.header();
    // Several turns of the event loop, because work done in one turn can post more for the next,
    // such as a layout after the entries were rebuilt.
    auto settled = [&] {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    };
    settled();
    EXPECT_TRUE(crumbsArePainted(header, 1));

    // A double-click into a folder of the map.
    const LayoutRect a = model().treemapScene()->layout.placement(at("a").id)->rect;
    // A point in the header band of a/, as in headerOf, so that the folder is opened and not
    // something inside it.
    QTest::mouseDClick(map->canvas(), Qt::LeftButton, {}, QPoint(int(a.x + 8), int(a.y + 6)));
    ASSERT_EQ(model().explore()->current().id, at("a").id);
    settled();
    EXPECT_TRUE(crumbsArePainted(header, 2)) << "after a double-click";

    model().drillDown(at("a/sub").id);
    settled();
    EXPECT_TRUE(crumbsArePainted(header, 3)) << "after opening a folder";

    // Ctrl+Up, the Go menu's command.
    commands.enclosingFolder()->trigger();
    ASSERT_EQ(model().explore()->current().id, at("a").id);
    settled();
    EXPECT_TRUE(crumbsArePainted(header, 2)) << "after Ctrl+Up";

    // A click on the root's breadcrumb.
    QToolButton* root = nullptr;
    // With a/ open, the root's is the only live button, as a/ itself is a label. Buttons left from
    // the former folder are hidden and passed over.
    for (auto* button : header.breadcrumbs()->widget()->findChildren<QToolButton*>("CrumbButton"))
        if (button->isVisible()) root = button;
    ASSERT_NE(root, nullptr);
    root->click();
    ASSERT_EQ(model().explore()->current().id, snapshot.rootNodeID);
    settled();
    EXPECT_TRUE(crumbsArePainted(header, 1)) << "after a breadcrumb click";
}

TEST_F(ExploreViewTests, LegendTogglesKindsAndSaysWhatIsNotDrawn) {
    ExploreView screen(model());
    screen.resize(1280, 800);
    screen.show();
    QApplication::processEvents();
    ExploreLegend* legend = screen.legend();
    ASSERT_NE(legend, nullptr);
    // One entry for each kind of item. Their order matters, since the test reaches Files by its
    // index, 1.
    ASSERT_EQ(legend->items().size(), 5u);
    EXPECT_FALSE(legend->showAllButton()->isVisible());
    EXPECT_EQ(legend->hintText(),
              "Double-click a folder to open it · Ctrl+click to select several · right-click for actions");
    // The empty folder weighs nothing in the map.
    EXPECT_EQ(legend->notDrawn()->text(), "1 item not drawn — see the list");

    legend->items()[1]->click();
    // The click changes the filter in the model, and the legend shows it only afterwards, so the
    // faded look is waited for.
    ASSERT_TRUE(waitFor([&] { return legend->items()[1]->isFaded(); }));
    EXPECT_EQ(legend->items()[1]->toolTip(), "Show files again");
    EXPECT_EQ(legend->items()[1]->accessibleName(), "Files, faded");
    EXPECT_TRUE(legend->showAllButton()->isVisible());
    EXPECT_EQ(legend->hintText(), "Faint cells are filtered from view, not from the totals");
    // Clears the kinds from the filter, which is what an unfiltered map looks like: an empty set
    // fades nothing.
    legend->showAllButton()->click();
    EXPECT_TRUE(model().mapFilter().kinds.empty());
}

TEST_F(ExploreViewTests, ANarrowLegendWrapsWholeLabelsAndCutsNone) {
    // From a line per phrase to one line: the hint and the count wrap at a different place in each.
    const int widths[] = {200, 240, 300, 360, 420, 480, 560, 640, 760, 1000};
    for (auto mode : allColorModes) {
        // Set before the legend is made, so it is built with the entries of this mode.
        model().setColorMode(mode);
        ExploreLegend legend(model());
        legend.show();
        ASSERT_EQ(legend.items().size(), 5u);
        ASSERT_FALSE(legend.notDrawn()->isHidden());
        // The texts that may wrap: the phrases of the hint and then the count of items not drawn.
        // Together with the colour entries they make up `shown`, everything a dot can stand
        // beside.
        std::vector<QLabel*> texts(legend.hintParts().begin(), legend.hintParts().end());
        texts.push_back(legend.notDrawn());
        std::vector<QWidget*> shown(legend.items().begin(), legend.items().end());
        shown.insert(shown.end(), texts.begin(), texts.end());
        for (int width : widths) {
            SCOPED_TRACE(std::string(toText(mode)) + " at " + std::to_string(width));
            // Given just the height it asks for at this width, as a layout would. If that height
            // were too small, the containment checks below would fail.
            legend.resize(width, legend.heightForWidth(width));
            QApplication::processEvents();
            for (LegendItem* item : legend.items()) {
                // An entry keeps at least the width it asks for, so its label is moved to another
                // line and never squeezed.
                EXPECT_GE(item->width(), item->sizeHint().width()) << item->text().toStdString();
                EXPECT_TRUE(legend.rect().contains(item->geometry())) << item->text().toStdString();
            }
            for (QLabel* text : texts) {
                EXPECT_TRUE(legend.rect().contains(text->geometry())) << text->text().toStdString();
                EXPECT_GE(text->height(), text->hasHeightForWidth() ? text->heightForWidth(text->width())
                                                                     : text->sizeHint().height());
                EXPECT_FALSE(text->text().contains(QStringLiteral("·"))) << "a dot is the row's, never a label's";
            }
            // A dot stands only between two items of one line: right after one, right before the next.
            // A phrase or count that starts its line goes without.
            auto sameLine = [](const QRect& a, const QRect& b) { return std::abs(a.center().y() - b.center().y()) <= 1; };
            // Whether something on the line of `on` ends right before x. QRect::right() is the
            // last pixel inside, left + width - 1, hence the + 1 to get the edge.
            auto endsAt = [&](int x, const QRect& on) {
                return std::any_of(shown.begin(), shown.end(), [&](QWidget* w) {
                    return w->geometry().right() + 1 == x && sameLine(w->geometry(), on);
                });
            };
            const std::vector<QRect> dots = legend.separators();
            for (const QRect& dot : dots) {
                EXPECT_TRUE(legend.rect().contains(dot));
                EXPECT_TRUE(endsAt(dot.left(), dot)) << "a dot begins a line at y " << dot.y();
                EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](QLabel* text) {
                    return text->geometry().left() == dot.right() + 1 && sameLine(text->geometry(), dot);
                })) << "a dot ends a line at y " << dot.y();
            }
            // The three texts that can have a dot before them. The hint's first phrase follows the
            // colour entries and is not among them.
            for (QLabel* text : {legend.hintParts()[1], legend.hintParts()[2], legend.notDrawn()}) {
                const QRect frame = text->geometry();
                const bool introduced =
                    std::any_of(dots.begin(), dots.end(), [&](const QRect& dot) { return dot.right() + 1 == frame.left(); });
                // First on its line: nothing else shown on the same line lies further left.
                const bool first = std::none_of(shown.begin(), shown.end(), [&](QWidget* w) {
                    return w != text && sameLine(w->geometry(), frame) && w->geometry().left() < frame.left();
                });
                // Exactly one of the two must hold. Both would be a dot at the start of a line,
                // neither would be two texts run together with nothing between them.
                EXPECT_NE(introduced, first) << text->text().toStdString();
            }
        }
        // Wide enough, it stays one line with the hint at the trailing edge, a dot before each phrase and the count.
        legend.resize(1600, legend.heightForWidth(1600));
        QApplication::processEvents();
        for (QLabel* text : texts)
            EXPECT_NEAR(text->geometry().center().y(), legend.items().front()->geometry().center().y(), 2);
        EXPECT_GT(legend.notDrawn()->geometry().right(), 1600 - 40);
        EXPECT_EQ(legend.separators().size(), 3u);
    }
    // Drawn as the screen holds it: in a column that gives it the height its width needs.
    model().setColorMode(ColorMode::kind);
    QWidget frame;
    auto* column = new QVBoxLayout(&frame);
    // Keeps the layout from forcing its own minimum size on the frame, so that the narrow widths
    // below are really used.
    column->setSizeConstraint(QLayout::SetNoConstraint);
    column->setContentsMargins(0, 0, 0, 0);
    // Owned by the frame, which deletes it at the end of the test; unlike the legends above it is
    // not on the stack.
    auto* legend = new ExploreLegend(model(), &frame);
    column->addWidget(legend);
    // Takes up any height left over, so the legend is not stretched beyond what it asks for.
    column->addStretch(1);
    for (int width : {360, 560})
        renderInBothAppearances(frame, "legend-" + std::to_string(width), {width, legend->heightForWidth(width)});
}

// MARK: List

TEST_F(ExploreViewTests, TableSortsByTheClickedColumnAndKeepsTheSelectionInStep) {
    NodeTableView list(model());
    list.resize(900, 500);
    list.show();
    QTableView* table = list.table();
    NodeTableModel* rows = list.tableModel();
    // Reads the names through the table's model, in the order of its rows, so it shows the sorting
    // as the view gets it.
    auto names = [&] {
        QStringList out;
        for (int r = 0; r < rows->rowCount(); ++r) out << rows->data(rows->index(r, 0), Qt::DisplayRole).toString();
        return out;
    };
    // By size, largest first, before any click: 60510, 30000, 5000, 100 and 0 bytes.
    EXPECT_EQ(names(), (QStringList{"a", "b.bin", "x.app", "c.txt", "empty"}));
    EXPECT_EQ(table->horizontalHeader()->sortIndicatorSection(), int(NodeTableModel::size));

    // Emits the header's own signal in place of a mouse click. The first click on another column
    // sorts it ascending, the next on the same one reverses it.
    table->horizontalHeader()->sectionClicked(NodeTableModel::name);
    EXPECT_EQ(names(), (QStringList{"a", "b.bin", "c.txt", "empty", "x.app"}));
    table->horizontalHeader()->sectionClicked(NodeTableModel::name);
    EXPECT_EQ(names(), (QStringList{"x.app", "empty", "c.txt", "b.bin", "a"}));
    // Share and Notes do not sort.
    table->horizontalHeader()->sectionClicked(NodeTableModel::share);
    EXPECT_EQ(rows->sortOrder().front().column, NodeTableModel::name);

    // affected() turns the row under the pointer into the items the menu acts on. Nothing is
    // selected yet, so it is that row alone.
    std::unique_ptr<QMenu> file(list.contextMenu(list.affected(names().indexOf("c.txt"))));
    EXPECT_EQ(texts(*file).front(), "Open (off)");

    // One direction, table to model, is in place at once. The other, model to table, arrives on a
    // later turn and is waited for below.
    table->selectRow(names().indexOf("c.txt"));
    EXPECT_EQ(model().explore()->selection(), (std::unordered_set<NodeID>{at("c.txt").id}));
    model().select(at("b.bin").id, true);
    ASSERT_TRUE(waitFor([&] { return table->selectionModel()->selectedRows().size() == 2; }));

    // b.bin is one of the two selected rows, so the menu is for both of them. x.app below is not
    // selected, so its menu is for x.app alone and leaves the selection out.
    std::unique_ptr<QMenu> two(list.contextMenu(list.affected(names().indexOf("b.bin"))));
    EXPECT_EQ(texts(*two), (QStringList{"Move 2 items to Trash…", "Add 2 items to cleanup queue"}));
    std::unique_ptr<QMenu> other(list.contextMenu(list.affected(names().indexOf("x.app"))));
    EXPECT_EQ(texts(*other).mid(0, 2), (QStringList{"Open", "Preview"}));
    // With no items the actions are still listed but off, so the menu never opens blank.
    std::unique_ptr<QMenu> none(list.contextMenu({}));
    EXPECT_EQ(texts(*none), (QStringList{"Move to Trash… (off)", "Add to cleanup queue (off)"}));
    EXPECT_EQ(table->accessibleName().left(12), "Contents of ");
}

namespace {

// Names as a real folder holds them: hard links (whose note is long), a name with an accent, a name
// too long for any list.
class ListColumnsTests : public ExploredTreeTest {
protected:
    static constexpr const char* longName = "a name far too long to be shown whole in any list of this window, however wide the window is made.bin";
    void plant(const TempFolder& t) override {
        // Five entries lie directly in the root: the two hard links, the accented name, the long
        // name and photos. The window test waits for just that number of rows.
        t.writeFile("hardlink.target.bin", std::string(40000, 'x'));
        // A second name for the same file, made after the file itself because a hard link needs an
        // existing target.
        std::filesystem::create_hard_link(t.path() / "hardlink.target.bin", t.path() / "hardlink.alias.bin");
        t.writeFile("odd name \u00e9", std::string(3000, 'x'));
        t.writeFile(longName, std::string(20, 'x'));
        t.writeFile("photos/one.jpg", std::string(9000, 'x'));
        t.writeFile("photos/two.jpg", std::string(8000, 'x'));
        // Modified days ago: a time of a moment ago reads otherwise a second later, between the
        // paint and the test's reading of the rows.
        const auto daysAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(72);
        // Last of all, since adding a file to photos would set that folder's time to now again.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(t.path()))
            std::filesystem::last_write_time(entry.path(), daysAgo);
    }
};

} // namespace

// In the window at its default size: no column keeps width the names need, and a name is drawn
// once, whole where it fits and cut with its ellipsis where it cannot.
TEST_F(ListColumnsTests, TheNameColumnTakesTheFreeWidthAndEachNameIsDrawnOnce) {
    model().setViewMode(ExploreViewMode::table);
    ContentView window(model());
    window.resize(ContentView::defaultWidth, ContentView::defaultHeight);
    window.show();
    NodeTableView* list = nullptr;
    // Looks the list up anew on each try, since the window may not have made it yet, and then
    // waits for the five rows of the root.
    ASSERT_TRUE(waitFor([&] {
        list = window.findChild<NodeTableView*>();
        return list && list->isVisible() && list->tableModel()->rowCount() == 5;
    }));
    QApplication::processEvents();
    QTableView* table = list->table();
    QHeaderView* header = table->horizontalHeader();
    NodeTableModel* rows = list->tableModel();

    // Column 0 is the name; the others are added up so the sum with it can be compared with the
    // visible width. Equal widths mean neither a gap nor anything to scroll.
    int others = 0;
    for (int c = 1; c < NodeTableModel::columnTotal; ++c) others += header->sectionSize(c);
    EXPECT_EQ(header->sectionSize(NodeTableModel::name) + others, table->viewport()->width()) << "nothing to scroll";
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0);

    // Every text is drawn whole, and a name once. Where the room is short the names keep nine
    // characters and the notes take what is left, then give way (the details panel says them too);
    // in a wider window the notes stand whole and the names take the rest.
    auto expectWhole = [&](int lastColumn, qsizetype longestWholeName) {
        // The texts as the viewport draws them, so a name painted twice is counted twice.
        const std::vector<QString> painted = bytegarden::testing::paintedTexts(*table->viewport());
        auto times = [&](const QString& text) { return std::count(painted.begin(), painted.end(), text); };
        for (int row = 0; row < rows->rowCount(); ++row) {
            const QString name = rows->data(rows->index(row, NodeTableModel::name), Qt::DisplayRole).toString();
            // The long name can never be whole; its row is left out here and checked on its own
            // below.
            if (name == QString::fromUtf8(longName)) continue;
            if (name.size() <= longestWholeName) {
                EXPECT_EQ(times(name), 1) << name.toStdString() << " is drawn whole, once";
            }
            for (int c = 1; c <= lastColumn; ++c) {
                const QString text = rows->data(rows->index(row, c), Qt::DisplayRole).toString();
                if (!text.isEmpty()) {
                    // At least once and not exactly once, because several rows can show the same
                    // text, the same time for example.
                    EXPECT_GE(times(text), 1) << name.toStdString() << ": " << text.toStdString();
                }
            }
        }
        // Matches a piece with the name's beginning or one with its middle. One match means one
        // cut line; a second line of a wrapped name, or a second drawing of it, would make two.
        const auto cut = std::count_if(painted.begin(), painted.end(), [](const QString& text) {
            return text.startsWith(QStringLiteral("a na")) || text.contains(QStringLiteral("in any list"));
        });
        EXPECT_EQ(cut, 1) << "the long name is drawn once";
        EXPECT_EQ(times(QString::fromUtf8(longName)), 0) << "and cut";
    };
    // At the default width the notes may be cut, so the check ends at the Modified column. Only
    // names of up to nine characters must be whole: photos, with six, is one, while the accented
    // name has ten.
    expectWhole(NodeTableModel::modified, 9);
    window.resize(1600, 900);
    QApplication::processEvents();
    SCOPED_TRACE("1600 wide");
    // With room to spare, the notes are included and every name but the long one has to be whole.
    expectWhole(NodeTableModel::notes, 100);
}

TEST_F(ExploreViewTests, TableShowsItemsSharesAndFadesFilteredNames) {
    NodeTableView list(model());
    NodeTableModel* rows = list.tableModel();
    const int a = rows->rowOf(at("a").id);
    const int c = rows->rowOf(at("c.txt").id);
    // All 4 items below a/, not its 3 direct children. A file holds none and shows a dash, not a
    // zero.
    EXPECT_EQ(rows->data(rows->index(a, NodeTableModel::items), Qt::DisplayRole).toString(), "4 items");
    EXPECT_EQ(rows->data(rows->index(c, NodeTableModel::items), Qt::DisplayRole).toString(), "—");
    EXPECT_EQ(rows->data(rows->index(a, NodeTableModel::name), NodeTableModel::SymbolRole).toString(), "folder.fill");
    // No wait follows: the rows have to look at the filter when they are asked and not keep what
    // they showed before.
    model().setKindFilter(CategoryColor::directory, false);
    EXPECT_TRUE(rows->data(rows->index(a, NodeTableModel::name), NodeTableModel::FadedRole).toBool());
    EXPECT_FALSE(rows->data(rows->index(c, NodeTableModel::name), NodeTableModel::FadedRole).toBool());
    // Fading is only seen, so the spoken text has to say it as well.
    EXPECT_TRUE(rows->data(rows->index(a, NodeTableModel::name), Qt::AccessibleTextRole).toString().endsWith(", filtered"));
}

// A folder a cancelled scan never opened: its zeros are nothing read, not an empty folder.
TEST_F(ExploreViewTests, AFolderTheScanNeverReadShowsItsSizesAsUnknownNotZero) {
    // Makes the row look as an unfinished scan would leave it: the flag that says it was not read,
    // and zeros for both sizes and the count. Without the flag the zeros would mean an empty
    // folder.
    disk.execute("UPDATE file_node SET flags = flags | " + std::to_string(FileNodeFlags::notRead.rawValue) +
                 ", logical_bytes = 0, allocated_bytes = 0, descendant_count = 0 WHERE relative_path = 'a'");
    // Opened again so that the changed row is read from the database.
    ASSERT_TRUE(openAndWait(model(), snapshot));
    ASSERT_TRUE(at("a").flags.contains(FileNodeFlags::notRead));
    NodeTableView list(model());
    NodeTableModel* rows = list.tableModel();
    const int a = rows->rowOf(at("a").id);
    // A share cannot be worked out from an unknown size, so the list shows a dash there, while the
    // details panel below says unknown.
    const std::pair<NodeTableModel::Column, const char*> shown[] = {
        {NodeTableModel::size, "unknown"},
        {NodeTableModel::onDisk, "unknown"},
        {NodeTableModel::share, "—"},
        {NodeTableModel::items, "unknown"},
        {NodeTableModel::notes, "Not read; the scan stopped before reading it"},
    };
    for (const auto& [column, text] : shown)
        EXPECT_EQ(rows->data(rows->index(a, column), Qt::DisplayRole).toString().toStdString(), text) << column;
    const std::string spoken = model().explore()->accessibilityLabel(at("a"));
    // Spoken text is checked from both sides: it says that the size is unknown, and it does not
    // also speak the stored zero.
    EXPECT_NE(spoken.find("unknown size"), std::string::npos) << spoken;
    EXPECT_EQ(spoken.find("0 bytes"), std::string::npos) << spoken;

    DetailsPanel panel(model());
    panel.resize(320, 700);
    model().select(at("a").id, false);
    QApplication::processEvents();
    QStringList facts;
    // Picks out the labels that name a fact and its value, as in "Size: unknown", and leaves the
    // headings and the rest.
    for (auto* label : panel.content()->findChildren<QLabel*>())
        if (label->accessibleName().contains(QStringLiteral(": "))) facts << label->accessibleName();
    for (const char* fact : {"Size: unknown", "On disk: unknown", "Share of folder: unknown", "Items: unknown"})
        EXPECT_TRUE(facts.contains(QString::fromUtf8(fact))) << fact << " in " << facts.join(" | ").toStdString();

    // A file beside it keeps its sizes.
    const int c = rows->rowOf(at("c.txt").id);
    // Unknown belongs to the flagged folder alone; c.txt next to it still shows its 100 bytes.
    EXPECT_NE(rows->data(rows->index(c, NodeTableModel::size), Qt::DisplayRole).toString(), "unknown");
}

TEST_F(ExploreViewTests, ListRowsKeepWhatTheyShowedUntilTheResetAfterAFolderMove) {
    NodeTableView list(model());
    list.resize(900, 500);
    list.show();
    QApplication::processEvents();
    NodeTableModel* rows = list.tableModel();
    ASSERT_EQ(rows->rowCount(), 5);
    auto name = [&](int row) { return rows->data(rows->index(row, NodeTableModel::name), Qt::DisplayRole).toString(); };
    EXPECT_EQ(name(4), "empty");

    // Five rows to three: the list hears of it on a later turn. Meanwhile the view may ask for any
    // row it shows (a paint, assistive technology), and every row still reads as it did.
    model().drillDown(at("a").id);
    // The model has moved on while the list still has five rows. Rows 3 and 4 have no counterpart
    // in the new list of three, so a row that looked itself up in the model's children would read
    // past their end.
    ASSERT_EQ(model().explore()->children().size(), 3u);
    ASSERT_EQ(rows->rowCount(), 5);
    // Nothing is compared in this loop; it shows that every cell can be asked for each role while
    // list and model disagree.
    for (int row = 0; row < rows->rowCount(); ++row)
        for (int column = 0; column < NodeTableModel::columnTotal; ++column)
            for (int role : {int(Qt::DisplayRole), int(Qt::AccessibleTextRole), int(Qt::DecorationRole),
                             int(NodeTableModel::FadedRole), int(NodeTableModel::NodeIDRole)})
                rows->data(rows->index(row, column), role);
    EXPECT_EQ(name(4), "empty");
    EXPECT_EQ(rows->node(4).id, at("empty").id);
    // Paints right away and not on a later turn, so the drawing too happens while the rows are out
    // of step.
    list.table()->viewport()->repaint();

    ASSERT_TRUE(waitFor([&] { return rows->rowCount() == 3; }));
    EXPECT_EQ(name(0), "big.bin");
    // The share is now of the folder opened: 60000 of 60510 bytes, about 99%. Measured against the
    // whole scan's 95610 it would be about 63%.
    EXPECT_EQ(rows->data(rows->index(0, NodeTableModel::share), Qt::DisplayRole).toString().toStdString(),
              Format::percent(at("a/big.bin").logicalBytes, at("a").logicalBytes));
}

TEST_F(ExploreViewTests, SpaceInTheListPreviewsTheSelectedRow) {
    model().setViewMode(ExploreViewMode::table);
    ExploreView screen(model());
    screen.resize(1280, 800);
    screen.show();
    QApplication::processEvents();
    auto* list = qobject_cast<NodeTableView*>(screen.contentView());
    ASSERT_NE(list, nullptr);
    QTableView* table = list->table();
    table->setFocus();
    table->selectRow(list->tableModel()->rowOf(at("b.bin").id));
    ASSERT_EQ(model().explore()->primarySelection(), at("b.bin").id);

    // Sent to the table itself, which has a use of its own for Space: the preview must come first,
    // or the row's selection would change.
    QTest::keyClick(table, Qt::Key_Space);
    QuickLookController& quickLook = QuickLookController::shared();
    ASSERT_TRUE(quickLook.url().has_value());
    EXPECT_EQ(*quickLook.url(), model().path(at("b.bin"))->string());
    EXPECT_EQ(model().explore()->selection(), (std::unordered_set<NodeID>{at("b.bin").id}))
        << "Space previews, it does not toggle the row";
    // The controller is shared by the whole process, so a window left open would still be there
    // for the tests that follow.
    if (quickLook.window()) quickLook.window()->close();
}

// MARK: Details panel

TEST_F(ExploreViewTests, DetailsElideALongPathInTheMiddleAndShowItWholeOnHover) {
    const std::string deep = "Projects/api-gateway-service-with-a-long-name/src/handlers/authentication/token-refresh.ts";
    // Added after the fixture's scan, so the tree is scanned again and the new snapshot opened.
    // The earlier one has no node for this path.
    tree.writeFile(deep, "x");
    snapshot = disk.scan(tree);
    ASSERT_TRUE(openAndWait(model(), snapshot));
    DetailsPanel panel(model());
    // The narrowest the panel gets beside the map, where a path of this length cannot fit.
    panel.resize(ExploreView::detailsMinWidth, 700);
    panel.show();
    model().reveal(at(deep).id);
    QApplication::processEvents();
    QApplication::processEvents();

    auto* path = panel.content()->findChild<QLabel*>("PathValue");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->toolTip().toStdString(), deep);
    EXPECT_LE(panel.content()->width(), panel.viewport()->width()) << "the column is never widened by the path";
    // The label's right edge, measured in the content's coordinates, has to lie within the visible
    // width. A label that ran on behind the edge would hide the end of the path.
    EXPECT_LE(path->mapTo(panel.content(), QPoint(path->width(), 0)).x(), panel.viewport()->width());
    const QString shown = path->text();
    EXPECT_TRUE(shown.contains(QStringLiteral("…"))) << shown.toStdString();
    // Both ends survive: the top folder says where the file is and the ending says what it is, so
    // the middle is what gets cut.
    EXPECT_TRUE(shown.startsWith("Projects/")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("refresh.ts")) << shown.toStdString();

    // A path that fits is shown whole.
    model().reveal(at("Projects").id);
    QApplication::processEvents();
    QApplication::processEvents();
    // Found again, because the panel may have replaced its content for the new selection and the
    // old pointer would then be dead.
    path = panel.content()->findChild<QLabel*>("PathValue");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->text(), QStringLiteral("Projects"));
}

// A line feed kept in the path made the label two lines tall while it fitted and one line once it
// was elided, so the scroll bar it brought narrowed the label back to one line and went away again.
TEST_F(ExploreViewTests, ALineFeedInAPathLeavesTheDetailsStillAtEveryWidthAndHeight) {
    tree.writeFile("Downloads/new\nline.dat", std::string(5'200'000, 'x'));
    tree.writeFile("Downloads/plain.bin", std::string(3'100'000, 'x'));
    tree.writeFile("Downloads/other.img", std::string(8'400'000, 'x'));
    snapshot = disk.scan(tree);
    ASSERT_TRUE(openAndWait(model(), snapshot));
    model().drillDown(at("Downloads").id);
    model().select(at("Downloads/new\nline.dat").id, false);
    DetailsPanel panel(model());
    // Far wider and taller than needed, so the path is whole and no scroll bar takes any width
    // while the sizes below are measured.
    panel.resize(ExploreView::detailsMaxWidth * 2, 2000);
    panel.show();
    QApplication::processEvents();
    QApplication::processEvents();
    auto* path = panel.content()->findChild<QLabel*>("PathValue");
    ASSERT_NE(path, nullptr);

    // Where the whole path just fits, and the height of the content around it: the widths a scroll
    // bar's width on either side of that, and the heights a line on either side.
    const int fullWidth = path->sizeHint().width();
    const int besideThePath = panel.viewport()->width() - path->width();
    const int bar = panel.verticalScrollBar()->sizeHint().width();
    const int line = path->fontMetrics().lineSpacing();
    const QWidget* content = panel.widget();
    const int contentHeight = content->hasHeightForWidth() ? content->heightForWidth(panel.viewport()->width())
                                                          : content->sizeHint().height();
    // Both loops go in steps of 2 about the critical size: from one scroll bar's width below it to
    // two above, and from two lines below the content's height to one above. Only there can a
    // scroll bar's coming or going change whether the path fits.
    for (int width = fullWidth + besideThePath - bar; width <= fullWidth + besideThePath + 2 * bar; width += 2)
        for (int height = contentHeight - 2 * line; height <= contentHeight + line; height += 2) {
            SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
            panel.resize(width, height);
            QApplication::processEvents();
            // Taken after one turn of events and compared after another. A bar that comes and goes
            // in turn would differ between the two, while one that has settled, shown or not, is
            // the same.
            const bool bars = panel.verticalScrollBar()->isVisible();
            const int viewportWidth = panel.viewport()->width();
            QApplication::processEvents();
            path = panel.content()->findChild<QLabel*>("PathValue");
            ASSERT_NE(path, nullptr);
            EXPECT_FALSE(path->text().contains(QLatin1Char('\n'))) << path->text().toStdString();
            // Less than two lines, whether elided or whole, so cutting the path never changes the
            // height of the content.
            EXPECT_LT(path->height(), 2 * line) << "one line tall";
            EXPECT_EQ(panel.verticalScrollBar()->isVisible(), bars) << "the scroll bar stays as it was";
            EXPECT_EQ(panel.viewport()->width(), viewportWidth);
            // Stops at the first size that fails, so one fault is not reported again for every
            // size after it.
            if (HasFailure()) return;
        }
    // The line feed is shown as the replacement character and not dropped, so the name still shows
    // that something stands there.
    EXPECT_EQ(path->toolTip(), QString::fromUtf8("Downloads/new\uFFFDline.dat"));
    renderInBothAppearances(panel, "details-line-feed", {ExploreView::detailsIdealWidth, 700});
}

TEST_F(ExploreViewTests, ADisabledTrashButtonLooksDisabledAndAnEnabledOneIsRed) {
    DetailsPanel panel(model());
    panel.resize(320, 700);
    panel.show();
    QApplication::processEvents();
    // Taken from the theme the panel is using, so the test holds for whatever red that theme has.
    const QColor danger = toQColor(Theme::of(&panel).palette.danger);
    const QColor disabledText = QApplication::palette().color(QPalette::Disabled, QPalette::ButtonText);

    // The scanned folder itself: disabled, and drawn as every disabled button is.
    QPushButton* folder = panel.button("Move to Trash…");
    ASSERT_NE(folder, nullptr);
    EXPECT_FALSE(folder->isEnabled());
    EXPECT_EQ(folder->palette().color(QPalette::Disabled, QPalette::ButtonText), disabledText);
    // Counts pixels on the drawn button, since a style sheet or a palette role could still paint
    // it red although the disabled colour is right.
    EXPECT_EQ(pixelsNear(*folder, danger), 0) << "a disabled button drawn red";

    model().select(at("c.txt").id, false);
    QApplication::processEvents();
    // Asked for again after the selection changed, since the panel may have built new buttons.
    QPushButton* item = panel.button("Move to Trash…");
    ASSERT_TRUE(item->isEnabled());
    EXPECT_EQ(item->palette().color(QPalette::Active, QPalette::ButtonText), danger);
    EXPECT_GT(pixelsNear(*item, danger), 0);
}

TEST_F(ExploreViewTests, DetailsDescribeTheFolderAnItemOrTheSelection) {
    DetailsPanel panel(model());
    panel.resize(320, 700);
    auto labels = [&] { return labelsOf(panel); };
    // With nothing selected the panel describes the open folder, here the scanned one. It has no
    // share of a folder above it and is already open, so neither the share nor the Open button is
    // offered.
    EXPECT_TRUE(labels().contains("This folder"));
    EXPECT_FALSE(labels().contains("Share of folder"));
    EXPECT_EQ(panel.button("Open"), nullptr);
    EXPECT_FALSE(panel.button("Move to Trash…")->isEnabled());
    EXPECT_TRUE(labels().contains("The scanned folder itself cannot be moved."));
    EXPECT_FALSE(labels().contains("Path"));

    model().select(at("c.txt").id, false);
    QApplication::processEvents();
    EXPECT_TRUE(labels().contains("Share of folder"));
    EXPECT_TRUE(labels().contains("TXT"));
    EXPECT_TRUE(panel.button("Move to Trash…")->isEnabled());
    panel.button("Add to cleanup queue")->click();
    QApplication::processEvents();
    // Once queued the button stays in place under another name and turned off, so the same item
    // cannot be added twice from here.
    EXPECT_FALSE(panel.button("In the cleanup queue")->isEnabled());

    // Adds to the selection and does not replace it: with c.txt that makes two, and the panel
    // turns from one item's facts to the pair.
    model().select(at("b.bin").id, true);
    QApplication::processEvents();
    EXPECT_TRUE(labels().contains("2 items"));
    EXPECT_TRUE(panel.button("Move 2 items to Trash…")->isEnabled());
    EXPECT_TRUE(panel.button("Add 2 to cleanup queue")->isEnabled());
    panel.button("Clear selection")->click();
    QApplication::processEvents();
    EXPECT_TRUE(labels().contains("This folder"));
}

// The lists a map layout read on its way are kept for the next one; the details show nothing of
// them, so the panel keeps the widgets it has.
TEST_F(ExploreViewTests, ALayoutArrivingLeavesTheDetailsPanelAsItIs) {
    DetailsPanel panel(model());
    panel.resize(320, 700);
    QApplication::processEvents();
    // The pointer serves as the identity of the content: were the panel rebuilt, it would be
    // another one.
    const QWidget* shown = panel.content();
    // The layout has to bring something new for the test to mean anything, so the list of a/ must
    // not be there before it and must be there after.
    ASSERT_FALSE(model().explore()->hasCachedChildren(at("a").id));
    ASSERT_TRUE(bytegarden::testing::layOutAndWait(model(), {800, 600}));
    ASSERT_TRUE(model().explore()->hasCachedChildren(at("a").id)) << "the layout opened a/ and kept its list";
    QApplication::processEvents();
    EXPECT_EQ(panel.content(), shown);
}

TEST_F(ExploreViewTests, AFolderOpenedBelowTheScannedOneMovesLikeAnyItem) {
    model().drillDown(at("a").id);
    DetailsPanel panel(model());
    panel.resize(320, 700);
    QApplication::processEvents();
    auto labels = [&] { return labelsOf(panel); };
    EXPECT_TRUE(labels().contains("This folder"));
    // The note and the disabled buttons belong to the root of the scan, not to whichever folder is
    // open.
    EXPECT_FALSE(labels().contains("The scanned folder itself cannot be moved."));
    ASSERT_NE(panel.button("Move to Trash…"), nullptr);
    EXPECT_TRUE(panel.button("Move to Trash…")->isEnabled());
    EXPECT_TRUE(panel.button("Add to cleanup queue")->isEnabled());
    panel.button("Add to cleanup queue")->click();
    // Nothing was selected, so the button acted on the open folder itself.
    EXPECT_TRUE(model().queue().contains(at("a").id));
    renderInBothAppearances(panel, "details-subfolder", {320, 700});

    // Back at the scanned folder, it stays.
    model().drillUp();
    // Whatever drillUp leaves selected is cleared, so that the panel describes the scanned folder
    // and not an item in it.
    model().select(std::nullopt, false);
    QApplication::processEvents();
    EXPECT_TRUE(labels().contains("The scanned folder itself cannot be moved."));
    EXPECT_FALSE(panel.button("Move to Trash…")->isEnabled());
}

// MARK: Rendering

TEST_F(ExploreViewTests, ExplorerPaintsInLightAndDark) {
    // When this variable names a folder, the images are saved there. Unset, the test still paints
    // and checks every screen and writes nothing.
    const char* folder = std::getenv("BG_SCREENSHOT_DIR");
    // The palette belongs to the whole application. It is kept here and put back after the loop.
    QPalette original = QApplication::palette();
    // The light pass comes first and uses the palette as found; the dark colours are then laid
    // over a copy of it.
    for (bool dark : {false, true}) {
        if (dark) {
            QPalette palette = original;
            palette.setColor(QPalette::Window, QColor("#202020"));
            palette.setColor(QPalette::Button, QColor("#202020"));
            palette.setColor(QPalette::Base, QColor("#2a2a2a"));
            palette.setColor(QPalette::AlternateBase, QColor("#313131"));
            for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
                palette.setColor(role, QColor("#eeeeee"));
            QApplication::setPalette(palette);
        }
        for (auto mode : allExploreViewModes) {
            model().setViewMode(mode);
            // A new screen for each mode, made after the palette and the view mode are set, so it
            // is painted with them from the start.
            ExploreView screen(model());
            screen.resize(1280, 800);
            screen.show();
            // Only the map has a layout to wait for; the list can be painted as it is.
            ASSERT_TRUE(waitFor([&] { return mode == ExploreViewMode::table || model().treemapScene().has_value(); }));
            model().select(at("a").id, false);
            QApplication::processEvents();
            QImage image = screen.grab().toImage();
            // A grabbed image is in device pixels: at a ratio of 2 it measures 2560 by 1600, so
            // the expected size is scaled too.
            EXPECT_EQ(image.size(), QSize(1280, 800) * image.devicePixelRatio());
            if (folder)
                image.save(QString("%1/explore-%2-%3.png")
                               .arg(folder, dark ? "dark" : "light", mode == ExploreViewMode::table ? "list" : "map"));
        }
    }
    QApplication::setPalette(original);
}
