/*
 * Walks one main window through its feature screens in a single test, over a snapshot scanned from
 * disk. Each command is triggered on the shared model, and the widget the window then shows is
 * cast to the view type expected. Screens that get their data later are waited for through the
 * model before they are checked.
 */
#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/Views/ApplicationsView.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/InsightsView.hpp"
#include "BytegardenUI/Views/LargeFilesView.hpp"
#include "BytegardenUI/Views/SearchView.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// The main window over a real snapshot, reached through the Go menu. BG_REAL_FOLDER scans that
// folder instead of the small tree (with BG_SCREENSHOT_DIR, each screen is kept as an image).
class FeatureScreensWindowTests : public ModelFixture {
protected:
    // The planted files feed the later steps: film.mov is what the query "film" finds, and the one
    // bundle gives the Applications screen its single row.
    void SetUp() override {
        ModelFixture::SetUp();
        writeFile("project/node_modules/pkg/index.js", 4000);
        writeFile("project/.git/HEAD", 20);
        writeFile("Media/film.mov", 2'000'000);
        writeInfoPlist(tree() / "Applications" / "Tool.app", "org.example.tool", PlistFormat::xml);
    }

    // Pending events are handled first so that the image shows the current state; without the
    // variable nothing is saved.
    void grab(ContentView& window, const char* name) {
        QApplication::processEvents();
        if (const char* folder = std::getenv("BG_SCREENSHOT_DIR"))
            window.grab().save(QString("%1/window-%2.png").arg(folder, name));
    }
};

} // namespace

TEST_F(FeatureScreensWindowTests, EveryFeatureScreenOpensFromTheGoMenuOnARealSnapshot) {
    const char* real = std::getenv("BG_REAL_FOLDER");
    std::filesystem::path scanned = real ? std::filesystem::path(real) : tree();
    AppCommands commands(model());
    ContentView window(model());
    window.resize(1400, 900);
    window.show();
    ASSERT_TRUE(openAndWait(model(), scanToEnd(services(), scanned)));
    QApplication::processEvents();

    commands.largeFiles()->trigger();
    QApplication::processEvents();
    ASSERT_NE(qobject_cast<LargeFilesView*>(window.screen()), nullptr);
    // QComboBox emits activated only when a user picks an entry, so the test emits it itself for
    // the first size.
    emit qobject_cast<LargeFilesView*>(window.screen())->sizePicker()->activated(0);
    grab(window, "large-files");

    commands.insights()->trigger();
    ASSERT_NE(qobject_cast<InsightsView*>(window.screen()), nullptr);
    ASSERT_TRUE(waitFor([&] { return model().insightsReport().has_value(); }, std::chrono::seconds(60)));
    grab(window, "insights");

    // The toolbar's field and the screen's field show one query; Return in the toolbar searches.
    commands.search()->trigger();
    QApplication::processEvents();
    auto* search = qobject_cast<SearchView*>(window.screen());
    ASSERT_NE(search, nullptr);
    // The typed word must match something, since the results are checked below; a real folder
    // therefore needs an entry that "doc" finds.
    QTest::keyClicks(window.searchField(), real ? "doc" : "film");
    QApplication::processEvents();
    EXPECT_EQ(search->queryField()->text(), window.searchField()->text());
    QTest::keyClick(window.searchField(), Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return !model().isSearching(); })) << "the query runs on a worker";
    QApplication::processEvents();
    EXPECT_FALSE(model().searchResults().empty());
    grab(window, "search");

    // Only the small tree has a known number of applications, so the exact row count is checked
    // there alone.
    if (!real) {
        ASSERT_TRUE(commands.applications()->isEnabled());
        commands.applications()->trigger();
        QApplication::processEvents();
        ASSERT_NE(qobject_cast<ApplicationsView*>(window.screen()), nullptr);
        EXPECT_EQ(qobject_cast<ApplicationsView*>(window.screen())->rows()->rowCount(), 1);
        grab(window, "applications");
    }
}
