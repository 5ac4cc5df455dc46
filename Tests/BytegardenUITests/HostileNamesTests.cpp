// Names made to break a window: line breaks, controls, bidirectional overrides, joiners, invalid
// bytes and the longest names and paths a disk holds, on every screen that shows a name, at the
// usual size and the least one, with each item selected in turn.
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUITests/AppWindowFixture.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// The scanned folder's own name is hostile too: the title, the breadcrumb, History and the recent
// folders show it.
const std::string scopeName = "Scans\n\u202Eof\u2028today";

// Files of the folder "hostile", each large enough for Large Files.
const std::vector<std::string> hostileFiles = {
    "new\nline.dat",
    "carriage\rreturn.dat",
    "tab\tin.dat",
    "line\u2028and\u2029paragraph.dat",
    "\u202Etxt.exe",
    "zero\u200Dwidth\u200Cjoin\u200B.dat",
    std::string(251, 'n') + ".dat",
    "a" + [] {
        // Each U+0301 is a combining accent of two UTF-8 bytes, so the finished name is 1 + 200 +
        // 4 = 205 bytes, below the usual limit of 255, yet draws as one letter under a tall pile
        // of marks. The accents are not among the characters refused below; this name strains
        // layout and painting.
        std::string marks;
        for (int i = 0; i < 100; ++i) marks += "\u0301";
        return marks;
    }() + ".dat",
    "bad\xFF\xFE" "bytes.dat",
};

// Whatever a screen shows that is not one safe line: control and line-break characters, bidirectional
// controls and invisible characters.
bool unsafeToShow(char32_t c) {
    // Works on whole code points. Tab (U+0009) and line feed fall in the first range, U+200D in
    // 200B to 200F, U+202E in 2028 to 202E. Combining accents pass, and so does U+FFFD, the usual
    // replacement for bytes that do not decode.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// One text found on screen, with the widget and the kind of text it came from, so a failure can
// say where the character showed.
struct Shown {
    QString where;
    QString text;
};

void add(std::vector<Shown>& out, const QString& where, const QString& text) {
    if (!text.isEmpty()) out.push_back({where, text});
}

// Walks the accessible tree depth first. The budget is passed by reference and shared by the whole
// walk, so it bounds the number of nodes read, not the depth: with 5000, the 5001st valid node and
// whatever follows are left out. Null and invalid nodes end their branch without using it up.
void addAccessible(QAccessibleInterface* node, const QString& where, std::vector<Shown>& out, int& budget) {
    if (!node || !node->isValid() || --budget < 0) return;
    add(out, where + " (accessible name)", node->text(QAccessible::Name));
    add(out, where + " (accessible description)", node->text(QAccessible::Description));
    for (int i = 0; i < node->childCount(); ++i) addAccessible(node->child(i), where, out, budget);
}

// Every text the visible windows show or give to a screen reader: titles, labels, buttons, tooltips,
// accessible names, the rows of every list and table, and the accessible tree.
std::vector<Shown> shownTexts() {
    std::vector<Shown> out;
    // Goes over all top-level windows, not the main one alone, so that a dialog or sheet open at
    // the moment is read too.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        add(out, "window title", top->windowTitle());
        // findChildren goes down through all levels but leaves out the window itself, hence the
        // prepend.
        QList<QWidget*> widgets = top->findChildren<QWidget*>();
        widgets.prepend(top);
        for (QWidget* widget : widgets) {
            // Widgets on a page that is hidden keep their old texts; they are passed over because
            // nobody sees them now.
            if (!widget->isVisibleTo(top)) continue;
            const QString where = describeWidget(widget);
            add(out, where + " (tooltip)", widget->toolTip());
            add(out, where + " (accessible name)", widget->accessibleName());
            add(out, where + " (accessible description)", widget->accessibleDescription());
            if (auto* label = qobject_cast<QLabel*>(widget)) add(out, where, label->text());
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) add(out, where, button->text());
            // Rows are read from the model rather than from what is painted, so rows scrolled out
            // of view count as shown. Only rows at the root are visited, not children of a tree's
            // rows.
            if (auto* view = qobject_cast<QAbstractItemView*>(widget); view && view->model()) {
                const QAbstractItemModel& rows = *view->model();
                for (int row = 0; row < rows.rowCount(); ++row)
                    for (int column = 0; column < rows.columnCount(); ++column)
                        for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::AccessibleTextRole)}) {
                            const QVariant value = rows.index(row, column).data(role);
                            // A role that is not set, or holds a number or another type, is
                            // skipped without conversion.
                            if (value.typeId() == QMetaType::QString) add(out, where + " row", value.toString());
                        }
            }
        }
        // Each window starts with a budget of its own, so a large one cannot use up the share of
        // the next.
        int budget = 5000;
        addAccessible(QAccessible::queryAccessibleInterface(top), describeWidget(top), out, budget);
    }
    return out;
}

class HostileNamesTests : public AppWindowFixture {
protected:
    // The files are written before the application starts and scans, since the tests look
    // everything up in the snapshot of that one scan. A fatal failure in here keeps the test body
    // from running.
    void SetUp() override {
        ModelFixture::SetUp();
        const std::string scope = scopeName + "/";
        writeFile(scope + "Downloads/new\nline.dat", 5'200'000);
        writeFile(scope + "Downloads/plain.bin", 3'100'000);
        writeFile(scope + "Downloads/other.img", 8'400'000);
        // 1,100,000 bytes is just above the minimum of 1,000,000 that the Large Files screen is
        // given later; a smaller size would drop these names from it.
        for (const auto& name : hostileFiles) writeFile(scope + "hostile/" + name, 1'100'000);
        // A folder with a hostile name that Insights lists, and an application bundle named the same.
        writeFile(scope + "hostile/proj\n\u202E/node_modules/pkg/index.js", 4000);
        writeInfoPlist(tree() / scopeName / "Applications" / "Evil\n\u202ETool.app", "org.example.tool", PlistFormat::xml);
        // A path as long as the system takes, of folders with hostile names.
        std::string deep = "hostile";
        // A Linux path may have 4095 bytes before its terminating zero. Taken off are the scanned
        // folder's path, the slash after it and 16 bytes to spare.
        const std::size_t room = 4095 - (tree() / scopeName).string().size() - 1 - 16;
        while (deep.size() + 199 + 20 < room) deep += "/level\u2028" + std::string(190, 'd');
        // Each level adds 199 bytes: 6 for "/level", 3 for U+2028 and 190 letters. With a scanned
        // folder path of 40 bytes, room is 4038; twenty levels bring deep from 7 to 3987, and 5 +
        // 45 bytes more make 4037, a full path of 4078. The loop's margin of 20 keeps the
        // subtraction positive, and the last name stays at 217 bytes or less, within the limit for
        // one name.
        deepFile_ = deep + "/end\n" + std::string(room - deep.size() - 6, 'e');
        writeFile(scope + deepFile_, 1'100'000);

        startApp();
        window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
        appModel().startScan(tree() / scopeName);
        // Both conditions are needed: the scan must be over and its snapshot open in the explorer,
        // because the helpers below use explore() without checking it.
        ASSERT_TRUE(waitFor([&] { return !appModel().scan() && appModel().explore().has_value(); },
                            std::chrono::seconds(60)));
        QCoreApplication::processEvents();
    }

    std::optional<FileNode> node(const std::string& relativePath) {
        return appModel().services()->repository()->node(relativePath, appModel().explore()->snapshot().id);
    }
    // Gives up to ten ids, the nine listed names and the deep file. A name the snapshot does not
    // hold is left out.
    std::vector<NodeID> hostileIDs() {
        std::vector<NodeID> ids;
        for (const auto& name : hostileFiles)
            if (auto found = node("hostile/" + name)) ids.push_back(found->id);
        if (auto found = node(deepFile_)) ids.push_back(found->id);
        return ids;
    }
    // A missing folder ends this helper only, not its caller; the test stops at its next check of
    // HasFailure().
    void openFolder(const std::string& relativePath) {
        auto folder = node(relativePath);
        ASSERT_TRUE(folder.has_value()) << relativePath;
        appModel().drillDown(folder->id);
        QCoreApplication::processEvents();
    }

    // Every shown text, now, is one safe line; `step` says what was just done.
    void expectEverythingShownIsSafe(const std::string& step) {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // Grabbing renders the window, so the hostile names go through layout and painting before
        // their texts are read.
        ASSERT_FALSE(window().grab().isNull());
        // Counts characters, not texts: one name with a hundred bad characters gives five reports,
        // and the rest are counted silently.
        int failures = 0;
        for (const auto& shown : shownTexts())
            for (char32_t c : shown.text.toUcs4())
                if (unsafeToShow(c) && ++failures <= 5)
                    ADD_FAILURE() << step << ": " << shown.where.toStdString() << " shows U+" << std::hex
                                  << std::uint32_t(c) << " in \"" << shown.text.toStdString() << "\"";
    }

    // Selects each row of every list and table the window shows, one after another.
    void selectEachRow(const std::string& step) {
        for (QAbstractItemView* view : window().findChildren<QAbstractItemView*>()) {
            if (!view->isVisible() || !view->model()) continue;
            // The row count is asked again at each step, as selecting may change the model. Forty
            // rows per view bound the time, since each one costs a full grab and reading of all
            // texts.
            for (int row = 0; row < view->model()->rowCount() && row < 40; ++row) {
                view->setCurrentIndex(view->model()->index(row, 0));
                expectEverythingShownIsSafe(step + ", row " + std::to_string(row) + " of " +
                                            describeWidget(view).toStdString());
                // HasFailure() covers the whole test so far, so the first bad text ends the walk
                // instead of being reported again for each later row.
                if (HasFailure()) return;
            }
        }
    }

    // Selects each hostile item in the explorer, and points at its cell on the map.
    void selectEachItem(const std::string& step) {
        for (const NodeID& id : hostileIDs()) {
            appModel().select(id, false);
            // In the list there is no visible map, and an item without a cell in the current
            // layout has no placement; both are still selected and checked below, just not pointed
            // at.
            if (auto* canvas = window().findChild<MapCanvas*>(); canvas && canvas->isVisible() && appModel().treemapScene())
                if (auto placement = appModel().treemapScene()->layout.placement(id)) {
                    // The middle of the cell, in the canvas's own coordinates: x 10 and width 40
                    // give 30.
                    const QPoint cell(int(placement->rect.x + placement->rect.width / 2),
                                      int(placement->rect.y + placement->rect.height / 2));
                    QMouseEvent move(QEvent::MouseMove, QPointF(cell), QPointF(canvas->mapToGlobal(cell)), Qt::NoButton,
                                     Qt::NoButton, Qt::NoModifier);
                    // sendEvent delivers before it returns, so the event may live on the stack,
                    // and no real pointer is needed.
                    QApplication::sendEvent(canvas, &move);
                }
            if (auto shown = appModel().explore()->node(id)) {
                // The tooltip's lines are checked at their source, so the result does not depend
                // on a tooltip having opened. They are checked one by one, so the breaks between
                // them do not count.
                for (const QString& line : MapCanvas::tooltipLines(*shown, *appModel().explore()))
                    for (char32_t c : line.toUcs4()) {
                        EXPECT_FALSE(unsafeToShow(c)) << step << ": map tooltip " << line.toStdString();
                    }
            }
            expectEverythingShownIsSafe(step + ", item " + id.description());
            if (HasFailure()) return;
        }
    }

    // Relative to the scanned folder, as node() expects it.
    std::string deepFile_;
};

} // namespace

TEST_F(HostileNamesTests, EveryScreenShowsHostileNamesAsOneSafeLineAtEverySize) {
    struct Screen {
        const char* name;
        std::function<void()> open;
        // True where the items under "hostile" are selected one by one; the other screens only
        // have their rows selected.
        bool explorer = false;
    };
    const Screen screens[] = {
        {"map", [this] {
             appModel().setViewMode(ExploreViewMode::treemap);
             openFolder("hostile");
             EXPECT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
         }, true},
        {"list", [this] {
             appModel().setViewMode(ExploreViewMode::table);
             openFolder("hostile");
         }, true},
        {"Downloads on the map", [this] {
             appModel().setViewMode(ExploreViewMode::treemap);
             openFolder("Downloads");
             EXPECT_TRUE(waitFor([&] { return appModel().treemapScene().has_value(); }));
             // This file lies outside "hostile", so selectEachItem would not reach it; it is
             // selected here instead.
             if (auto file = node("Downloads/new\nline.dat")) appModel().select(file->id, false);
         }},
        {"deepest folder, its breadcrumb and title", [this] {
             appModel().setViewMode(ExploreViewMode::treemap);
             openFolder(std::filesystem::path(deepFile_).parent_path().string());
         }, true},
        {"Large Files", [this] {
             appModel().setLargeFilesMinBytes(1'000'000);
             appModel().showLargeFiles();
             EXPECT_TRUE(loadLargeFilesAndWait(appModel()));
         }},
        {"Search", [this] {
             // Eight of the nine listed names end in ".dat"; the one with the bidirectional
             // override does not.
             appModel().setSearchText("dat");
             appModel().showSearch();
             appModel().runSearch();
             EXPECT_TRUE(waitFor([&] { return !appModel().isSearching() && !appModel().searchResults().empty(); }));
         }},
        {"History", [this] {
             appModel().showHistory();
             EXPECT_TRUE(waitFor([&] { return !appModel().history().empty(); }));
         }},
        {"cleanup queue", [this] {
             appModel().enqueue(hostileIDs());
             appModel().showQueue();
         }},
        {"cleanup review", [this] {
             appModel().beginCleanup(hostileIDs());
             EXPECT_TRUE(waitFor([&] { return appModel().showCleanupSheet(); }));
         }},
        {"Insights", [this] {
             appModel().showInsights();
             EXPECT_TRUE(waitFor([&] { return appModel().insightsReport().has_value(); }));
         }},
        {"Applications", [this] {
             appModel().showApplications();
             EXPECT_TRUE(waitForApplications(appModel()));
         }},
        {"recent folders", [this] { appModel().showWelcome(); }},
    };
    // One application runs through all twelve screens, each at both sizes, so what one screen
    // leaves selected or queued is still there for the next.
    const QSize sizes[] = {{1366, 768}, window().minimumSize()};
    for (const Screen& screen : screens)
        for (const QSize& size : sizes) {
            const std::string step = std::string(screen.name) + " at " + std::to_string(size.width()) + " x " +
                                     std::to_string(size.height());
            SCOPED_TRACE(step);
            // Resized before opening, so the screen is built and laid out at the size under test.
            window().resize(size);
            screen.open();
            expectEverythingShownIsSafe(step);
            if (screen.explorer) selectEachItem(step);
            selectEachRow(step);
            // Left open, the cleanup sheet would stay up over the next screens and its texts would
            // be read with theirs.
            if (appModel().showCleanupSheet()) appModel().dismissCleanup();
            if (HasFailure()) return;
        }
}
