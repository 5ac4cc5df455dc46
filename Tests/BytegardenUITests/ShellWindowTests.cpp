#include "BytegardenUITests/ShellSupport.hpp"

#include <QLabel>

#include "BytegardenUI/Announcer.hpp"
#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/PlaceholderView.hpp"
#include "BytegardenUI/Views/SettingsWindow.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUITests/FolderOpenerSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/QtTestApp.hpp"
#include "Storage/SQLiteLocalStore.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace bytegarden;
using bytegarden::testing::memoryServices;
using bytegarden::testing::scanToEnd;
using bytegarden::testing::TempFolder;
using bytegarden::testing::waitFor;
using bytegarden::testing::openAndWait;

namespace {

// The window's model over a real database; tree/ holds the folder "inner".
class ShellWindowTests : public bytegarden::testing::ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        writeFile("inner/file.bin", 4096);
    }
    // tree/ scanned to its end by a scan the model did not run.
    ScanSnapshot scanTree() { return scanToEnd(services(), tree()); }
    NodeID inner(const ScanSnapshot& snapshot) { return services().repository()->node("inner", snapshot.id)->id; }
    // tree/'s scope, stored before any snapshot of it and read by the model: the model's history
    // holds no entry for it until it is read again.
    VolumeScope scopeWithoutSnapshots() {
        auto scope = volumeScopeForSelectedURL(tree().string(), std::nullopt, false);
        services().store()->save(scope);
        model().loadPersisted();
        return scope;
    }
};

QString text(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// MARK: Menu commands

TEST_F(ShellWindowTests, GoMenuIsEnabledByWhatIsOpen) {
    writeFile("Applications/Alpha.app/Contents/MacOS/alpha", 5000);
    auto snapshot = scanTree();
    AppCommands commands(model());
    QAction* needSnapshot[] = {commands.explore(), commands.search(), commands.largeFiles(), commands.insights(),
                               commands.cleanupQueue()};
    for (QAction* action : needSnapshot) EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    EXPECT_FALSE(commands.applications()->isEnabled());
    EXPECT_FALSE(commands.enclosingFolder()->isEnabled());
    for (QAction* action : {commands.history(), commands.map(), commands.list(), commands.scanFolder()})
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    // "Explore" also leads back to a running scan.
    ASSERT_TRUE(startHeldScan());
    EXPECT_TRUE(commands.explore()->isEnabled());
    EXPECT_FALSE(commands.search()->isEnabled());
    ASSERT_TRUE(failHeldScan());
    EXPECT_FALSE(commands.explore()->isEnabled());

    // Opening the snapshot also lists the application in it.
    ASSERT_TRUE(openAndWait(model(), snapshot));
    for (QAction* action : needSnapshot) EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
    EXPECT_TRUE(commands.applications()->isEnabled());

    // At the scope root there is no enclosing folder; one folder deeper there is.
    EXPECT_FALSE(commands.enclosingFolder()->isEnabled());
    model().drillDown(inner(snapshot));
    EXPECT_TRUE(commands.enclosingFolder()->isEnabled());
}

TEST_F(ShellWindowTests, CommandsActOnTheModel) {
    auto& model = this->model();
    AppCommands commands(model);
    EXPECT_EQ(AppCommands::of(model), &commands);
    // Stored after the model read the history, so the history it holds is out of date.
    auto snapshot = scanToEnd(services(), scopeWithoutSnapshots());

    model.showSettings();
    commands.list()->trigger();
    EXPECT_EQ(model.viewMode(), ExploreViewMode::table);
    EXPECT_TRUE(model.route().is<AppRoute::Settings>()); // the mode waits for the explorer
    commands.map()->trigger();
    EXPECT_EQ(model.viewMode(), ExploreViewMode::treemap);

    ASSERT_TRUE(openAndWait(model, snapshot));
    commands.cleanupQueue()->trigger();
    EXPECT_TRUE(model.route().is<AppRoute::Queue>());
    commands.explore()->trigger();
    EXPECT_EQ(model.route(), AppRoute(AppRoute::Explore{snapshot.id, model.explore()->current().id}));

    // History reloads the history before it is shown, whichever screen was shown.
    commands.history()->trigger();
    EXPECT_EQ(model.history().size(), 1u);
    EXPECT_TRUE(model.route().is<AppRoute::History>());

    QSignalSpy settings(&commands, &AppCommands::settingsRequested);
    commands.settings()->trigger();
    EXPECT_EQ(settings.count(), 1);
}

TEST_F(ShellWindowTests, EveryKeySequenceIsBoundOnce) {
    auto app = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(memoryServices()));
    std::multiset<QString> bound;
    for (QAction* action : app->mainWindow().findChildren<QAction*>())
        for (const QKeySequence& key : action->shortcuts()) bound.insert(key.toString());
    for (QAction* action : app->commands().findChildren<QAction*>())
        for (const QKeySequence& key : action->shortcuts()) bound.insert(key.toString());
    const QString expected[] = {"Ctrl+O", "Ctrl+1", "Ctrl+F", "Ctrl+3", "Ctrl+4", "Ctrl+5", "Ctrl+6",
                                "Ctrl+2", "Ctrl+Up", "Ctrl+Shift+M", "Ctrl+Shift+L", "Ctrl+,"};
    for (const QString& key : expected) EXPECT_EQ(bound.count(key), 1u) << key.toStdString();
    for (const QString& key : bound) EXPECT_EQ(bound.count(key), 1u) << key.toStdString();
}

// MARK: Main window

TEST_F(ShellWindowTests, WindowOpensOnTheWelcomeRouteWithItsTitle) {
    BytegardenApp app(std::make_unique<AppModel>(memoryServices()));
    app.showMainWindow();
    auto& window = app.mainWindow();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Bytegarden — Welcome"));
    EXPECT_EQ(window.minimumSize(), QSize(960, 640));
    EXPECT_EQ(window.sidebar()->minimumWidth(), 220);
    EXPECT_EQ(window.sidebar()->maximumWidth(), 320);
    EXPECT_TRUE(window.screen() != nullptr);
    EXPECT_EQ(window.screenCase(), AppRoute().value.index());
    EXPECT_FALSE(window.alert());
    QStringList menus;
    for (QAction* menu : window.menuBar()->actions()) menus << menu->text();
    EXPECT_EQ(menus, (QStringList{"&File", "&Go"}));
}

// However narrow the user makes it, the window keeps room for what its screen needs: the sidebar,
// the explorer's map or list and the details beside it, never drawn over one another. A screen that
// needs less lets the window be made as small as ever again.
TEST_F(ShellWindowTests, TheNarrowestWindowHoldsTheExplorerWhole) {
    auto snapshot = scanTree();
    auto& model = this->model();
    ASSERT_TRUE(openAndWait(model, snapshot));
    ContentView window(model);
    window.show();
    const QSize smallest(ContentView::minimumWidth, ContentView::minimumHeight);
    const auto within = [&](const QWidget* inner, const QWidget* outer) {
        return QRect(outer->mapTo(&window, QPoint()), outer->size())
            .contains(QRect(inner->mapTo(&window, QPoint()), inner->size()));
    };
    for (ExploreViewMode mode : {ExploreViewMode::treemap, ExploreViewMode::table}) {
        SCOPED_TRACE(mode == ExploreViewMode::treemap ? "map" : "list");
        model.setViewMode(mode);
        ASSERT_TRUE(waitFor([&] { return window.minimumSize().width() > smallest.width(); }));
        window.resize(smallest);
        QApplication::processEvents();
        auto* explorer = window.findChild<QWidget*>(QStringLiteral("ExploreView"));
        auto* work = window.findChild<QWidget*>(QStringLiteral("WorkArea"));
        auto* details = window.findChild<QWidget*>(QStringLiteral("DetailsPanel"));
        ASSERT_TRUE(explorer && work && details);
        EXPECT_GE(window.sidebar()->width(), ContentView::sidebarMinimumWidth);
        EXPECT_GE(details->width(), details->minimumWidth());
        EXPECT_GE(explorer->width(), explorer->minimumSizeHint().width());
        EXPECT_TRUE(within(details, work));
        EXPECT_TRUE(within(explorer, window.detailColumn()));
    }
    model.showHistory();
    EXPECT_TRUE(waitFor([&] { return window.minimumSize() == smallest; }));
}

TEST_F(ShellWindowTests, TitleFollowsTheRouteAndTheOpenFolder) {
    auto snapshot = scanTree();
    auto& model = this->model();
    ContentView window(model);
    struct Case {
        std::function<void()> go;
        const char* title;
    };
    const Case cases[] = {
        {[&] { EXPECT_TRUE(startHeldScan()); }, "Bytegarden — Scanning"},
        {[&] {
             EXPECT_TRUE(failHeldScan());
             ASSERT_TRUE(openAndWait(model, snapshot));
             model.showLargeFiles();
         },
         "Bytegarden — Large files"},
        {[&] { model.showQueue(); }, "Bytegarden — Cleanup queue"},
    };
    for (const auto& c : cases) {
        c.go();
        EXPECT_EQ(window.windowTitle(), QString::fromUtf8(c.title));
    }
    model.drillDown(inner(snapshot));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Bytegarden — inner"));
}

TEST_F(ShellWindowTests, TitleShowsFolderNamesInTheirDisplaySafeForm) {
    TempFolder folder;
    folder.writeFile(std::string("bad\u202Ename\tx/f.bin"), "x");
    auto services = memoryServices();
    auto snapshot = scanToEnd(*services, folder.path());
    AppModel model(services);
    ContentView window(model);
    ASSERT_TRUE(openAndWait(model, snapshot));
    model.drillDown(model.explore()->children().front().id);
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Bytegarden — bad\uFFFDname\uFFFDx"));
    EXPECT_EQ(ContentView::titleFor(model), "Bytegarden — bad\uFFFDname\uFFFDx");
}

TEST_F(ShellWindowTests, RouteSwitchKeepsTheScreenForAnotherPayloadAndRemakesItForAnotherCase) {
    auto snapshot = scanTree();
    auto& model = this->model();
    ContentView window(model);
    ASSERT_TRUE(openAndWait(model, snapshot));
    QPointer<QWidget> explorer = window.screen();
    model.drillDown(inner(snapshot));
    EXPECT_EQ(window.screen(), explorer.data());

    model.showQueue();
    EXPECT_NE(window.screen(), explorer.data());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(explorer.isNull());

    // Returning to a case makes its screen anew.
    QPointer<QWidget> queue = window.screen();
    model.backToExplore();
    model.showQueue();
    EXPECT_NE(window.screen(), queue.data());
    EXPECT_EQ(window.screen()->parentWidget(), window.detailColumn());
}

// The screen switched away from goes with its window, even before its deletion came round: left as
// a window of its own, its map would be read (by the accessibility tree) after the model is gone.
TEST_F(ShellWindowTests, AScreenSwitchedAwayGoesWithItsWindow) {
    auto snapshot = scanTree();
    QPointer<QWidget> explorer;
    {
        ContentView window(model());
        ASSERT_TRUE(openAndWait(model(), snapshot));
        explorer = window.screen();
        model().showQueue();
        ASSERT_FALSE(explorer.isNull());
        EXPECT_FALSE(explorer->isWindow());
        EXPECT_FALSE(explorer->isVisible());
    }
    EXPECT_TRUE(explorer.isNull());
}

TEST_F(ShellWindowTests, ToolbarFollowsTheQueueAndTheScan) {
    auto& model = this->model();
    const VolumeScope scope = scopeWithoutSnapshots();
    ContentView window(model);
    EXPECT_FALSE(window.queueAction()->isVisible());
    EXPECT_TRUE(window.scanAction()->isEnabled());

    // Stored after the model read the history, so the history it holds is out of date.
    auto snapshot = scanToEnd(services(), scope);
    ASSERT_TRUE(openAndWait(model, snapshot));
    model.enqueue(std::vector<NodeID>{inner(snapshot)});
    EXPECT_TRUE(window.queueAction()->isVisible());
    EXPECT_EQ(window.queueAction()->text(), QStringLiteral("Cleanup queue: 1"));
    window.queueAction()->trigger();
    EXPECT_TRUE(model.route().is<AppRoute::Queue>());

    ASSERT_TRUE(startHeldScan());
    EXPECT_FALSE(window.scanAction()->isEnabled());
    ASSERT_TRUE(failHeldScan());
    EXPECT_TRUE(window.scanAction()->isEnabled());

    window.historyAction()->trigger();
    EXPECT_TRUE(model.route().is<AppRoute::History>());
    EXPECT_EQ(model.history().size(), 1u); // reloaded from the scope list
}

TEST_F(ShellWindowTests, SearchFieldSearchesOnlyWithAnOpenSnapshot) {
    auto snapshot = scanTree();
    auto& model = this->model();
    ContentView window(model);
    QTest::keyClicks(window.searchField(), "inner");
    EXPECT_EQ(model.searchText(), "inner");
    EXPECT_TRUE(model.route().is<AppRoute::Welcome>()); // typing alone searches nothing

    QTest::keyClick(window.searchField(), Qt::Key_Return);
    EXPECT_TRUE(model.route().is<AppRoute::Welcome>());

    ASSERT_TRUE(openAndWait(model, snapshot));
    model.setSearchText("");
    EXPECT_EQ(window.searchField()->text(), QString());
    QTest::keyClick(window.searchField(), Qt::Key_Return);
    EXPECT_EQ(model.route(), AppRoute(AppRoute::Search{snapshot.id}));
}

TEST_F(ShellWindowTests, AlertShowsTheSentenceAndOkClearsIt) {
    TempFolder home;
    std::ofstream(home.path() / "Bytegarden") << "not a folder";
    BytegardenApp app(BytegardenApp::makeModel([&] { return AppServices::live({}, home.path()); }));
    app.showMainWindow();
    auto& window = app.mainWindow();
    ASSERT_TRUE(window.alert());
    EXPECT_EQ(window.alert()->text(), QStringLiteral("Something went wrong"));
    EXPECT_EQ(window.alert()->informativeText(),
              text("The local database in “" + (home.path() / "Bytegarden").string() +
                   "” could not be opened: not a directory. Scans will work but will not be kept after quitting."));

    QSignalSpy error(&app.model(), &AppModel::errorMessageChanged);
    window.alert()->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(app.model().errorMessage());
    EXPECT_EQ(error.count(), 1);
    EXPECT_FALSE(window.alert());

    // A new sentence presents the alert again; clearing it in the model closes it.
    // "Show in Folder" with no folder open.
    app.model().revealInFileManager(FileNode(NodeID(), SnapshotID(), std::nullopt, std::nullopt, "left", "left",
                                             FileKind::regular, 1, 1, std::nullopt, 0, {}, std::nullopt));
    ASSERT_TRUE(window.alert());
    EXPECT_EQ(window.alert()->informativeText(), QStringLiteral("This item is not accessible right now."));
    // A sentence may carry a file's name: it is shown as it is, never read as markup.
    auto* sentence = window.alert()->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_TRUE(sentence);
    EXPECT_EQ(sentence->textFormat(), Qt::PlainText);
    app.model().dismissError();
    EXPECT_FALSE(window.alert());
}

// The box is as wide as its words need, which for a short sentence left too little of its title bar
// for the title: it is held wide enough for the title in a bold face twice over, room for the title
// bar's icon and buttons, also once another sentence takes the place of the first, and a long
// sentence wraps in that width.
TEST_F(ShellWindowTests, TheAlertIsWideEnoughForItsTitle) {
    auto snapshot = scanTree();
    auto& model = this->model();
    ContentView window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto wideEnough = [&](const char* what) {
        QMessageBox* alert = window.alert();
        ASSERT_TRUE(alert) << what;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(alert)) << what;
        QFont bold = alert->font();
        bold.setBold(true);
        const int needed = 2 * QFontMetrics(bold).horizontalAdvance(alert->windowTitle());
        // A box laid out anew takes its size once the layout's request has been handled.
        EXPECT_TRUE(waitFor([&] { return alert->width() >= needed; })) << what << ": " << alert->width() << " of " << needed;
        EXPECT_LE(alert->width(), window.windowHandle()->screen()->availableGeometry().width()) << what;
    };
    // A short sentence: no folder is open.
    const std::string first = "This item is not accessible right now.";
    model.revealInFileManager(FileNode(NodeID(), SnapshotID(), std::nullopt, std::nullopt, "left", "left",
                                       FileKind::regular, 1, 1, std::nullopt, 0, {}, std::nullopt));
    ASSERT_EQ(model.errorMessage(), first);
    wideEnough("a short sentence");
    // A long one in its place while the alert is open: no file manager and no folder program here.
    ASSERT_TRUE(openAndWait(model, snapshot));
    bytegarden::testing::FolderOpeners openers;
    model.revealInFileManager(*model.node(inner(snapshot)));
    ASSERT_TRUE(waitFor([&] { return model.errorMessage() && *model.errorMessage() != first; }));
    wideEnough("a long sentence in its place");
    model.dismissError();
    EXPECT_FALSE(window.alert());
}

TEST_F(ShellWindowTests, ReviewSheetFollowsTheFlagBothWays) {
    auto snapshot = scanTree();
    auto& model = this->model();
    ContentView window(model);
    window.show();
    ASSERT_TRUE(openAndWait(model, snapshot));
    const std::vector<NodeID> picked{inner(snapshot)};
    // The review is planned on a worker; the sheet shows when the plan is there.
    model.beginCleanup(picked);
    ASSERT_TRUE(waitFor([&] { return model.showCleanupSheet(); }));
    ASSERT_TRUE(window.sheet());
    EXPECT_TRUE(window.sheet()->isVisible());
    window.sheet()->reject(); // closed by the window system
    EXPECT_FALSE(model.showCleanupSheet());
    EXPECT_FALSE(window.sheet());

    model.beginCleanup(picked);
    ASSERT_TRUE(waitFor([&] { return model.showCleanupSheet(); }));
    model.dismissCleanup();
    EXPECT_FALSE(window.sheet());
}

TEST_F(ShellWindowTests, SettingsWindowIsMadeOnceAndRaised) {
    BytegardenApp app(std::make_unique<AppModel>(memoryServices()));
    app.commands().settings()->trigger();
    auto* settings = &app.settingsWindow();
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->windowTitle(), QStringLiteral("Settings"));
    app.showSettings();
    EXPECT_EQ(&app.settingsWindow(), settings);
}

// The settings window and the preview belong to the main window: transient for it, whole on its
// screen's available area (the offscreen screen is smaller than the settings scene), closed by
// Escape and Ctrl+W. Where they stand under a window manager: WindowManagerTests.
TEST_F(ShellWindowTests, SettingsAndThePreviewOpenOverTheMainWindowAndCloseByKeys) {
    BytegardenApp app(std::make_unique<AppModel>(memoryServices()));
    app.showMainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app.mainWindow()));
    const QRect area = app.mainWindow().QWidget::screen()->availableGeometry();
    auto describe = [](const QRect& r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
    };

    app.showSettings();
    SettingsWindow& settings = app.settingsWindow();
    // The keys go where the user is: the active window.
    auto active = [](QWidget* window) { return waitFor([&] { return QApplication::activeWindow() == window; }); };
    ASSERT_TRUE(active(&settings));
    ASSERT_NE(settings.windowHandle(), nullptr);
    EXPECT_EQ(settings.windowHandle()->transientParent(), app.mainWindow().windowHandle());
    EXPECT_TRUE(area.contains(settings.frameGeometry()))
        << describe(settings.frameGeometry()) << " in " << describe(area);
    QTest::keyClick(&settings, Qt::Key_Escape);
    EXPECT_FALSE(settings.isVisible()) << "Escape closes the settings";
    app.showSettings();
    ASSERT_TRUE(active(&settings));
    QTest::keyClick(&settings, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(settings.isVisible()) << "Ctrl+W closes the settings";

    TempFolder folder;
    const auto file = folder.writeFile("notes.txt", "A few words.");
    QuickLookController::shared().preview(file.string());
    QPointer<PreviewWindow> preview = QuickLookController::shared().window();
    ASSERT_NE(preview, nullptr);
    ASSERT_TRUE(active(preview));
    EXPECT_EQ(preview->windowHandle()->transientParent(), app.mainWindow().windowHandle());
    EXPECT_TRUE(area.contains(preview->frameGeometry())) << describe(preview->frameGeometry()) << " in " << describe(area);
    QTest::keyClick(preview, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(!preview || !preview->isVisible()) << "Ctrl+W closes the preview";
}

TEST_F(ShellWindowTests, DetailColumnStandsOnTheCanvasOfTheAppearance) {
    // The desktop's palette decides here: no portal's answer left by another test.
    Appearance::shared().setPortalScheme(std::nullopt);
    AppModel model(memoryServices());
    ContentView window(model);
    window.resize(1100, 720);
    window.show();
    QApplication::processEvents();
    const char* folder = std::getenv("BG_SCREENSHOT_DIR");
    struct Case {
        QColor windowColor;
        QColor canvas;
        const char* name;
    };
    const Case cases[] = {{QApplication::palette().color(QPalette::Window), QColor("#F7F8FB"), "light"},
                          {QColor("#202020"), QColor("#111827"), "dark"}};
    QPalette original = QApplication::palette();
    for (const auto& c : cases) {
        QPalette palette = original;
        if (c.windowColor.lightness() < 128) {
            // A dark desktop's palette, as a dark style sheet or theme would give it.
            palette.setColor(QPalette::Window, c.windowColor);
            palette.setColor(QPalette::Button, c.windowColor);
            palette.setColor(QPalette::Base, QColor("#2a2a2a"));
            for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
                palette.setColor(role, QColor("#eeeeee"));
        }
        QApplication::setPalette(palette);
        QApplication::processEvents();
        // The palette style changes the accents, never the canvas.
        model.setPaletteStyle(PaletteStyle::ember);
        QApplication::processEvents();
        // Drawn as the events the change posts arrive, however long a loaded machine takes.
        QImage image;
        QPoint corner;
        const bool drawn = waitFor([&] {
            image = window.grab().toImage();
            corner = window.detailColumn()->mapTo(&window, QPoint(4, window.detailColumn()->height() - 4));
            return image.pixelColor(corner).name() == c.canvas.name().toLower();
        });
        EXPECT_TRUE(drawn) << c.name << ": " << image.pixelColor(corner).name().toStdString();
        if (folder) image.save(QString("%1/main-window-%2.png").arg(folder, c.name));
        model.setPaletteStyle(PaletteStyle::classic);
    }
    QApplication::setPalette(original);
}

TEST_F(ShellWindowTests, AnnouncementsAreSpokenFromTheMainWindow) {
    BytegardenApp app(std::make_unique<AppModel>(memoryServices()));
    QSignalSpy spoken(&app.announcer(), &Announcer::announced);
    app.model().announce("Scan complete.");
    app.model().announce("Scan complete.");
    EXPECT_EQ(spoken.count(), 2);
    EXPECT_EQ(app.announcer().lastAnnouncement(), QStringLiteral("Scan complete."));
    ASSERT_TRUE(app.announcer().voice());
    EXPECT_EQ(app.announcer().voice()->window(), &app.mainWindow());
}

TEST_F(ShellWindowTests, AScanMakesItsExploreScreenWhileItCommitsAndWatchesOnlyAfterItsMapIsPainted) {
    auto& model = this->model();
    ContentView window(model);
    window.resize(1200, 800);
    window.show();
    QPointer<QWidget> prepared;
    QObject::connect(&model, &AppModel::scanChanged, &window, [&] {
        if (!prepared && model.scan() && model.scan()->isCommitting) prepared = window.preparedExploreScreen();
    });
    // The first paint of the opened folder's map, and whether the watcher came before it.
    struct PaintWatch final : QObject {
        std::function<void(QObject*)> painted;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint) painted(watched);
            return false;
        }
    } watch;
    bool mapPainted = false, watchedBeforePaint = false;
    watch.painted = [&](QObject* watched) {
        if (qobject_cast<MapCanvas*>(watched) && model.snapshot() && model.treemapScene() &&
            model.treemapScene()->rootID == model.snapshot()->rootNodeID)
            mapPainted = true;
    };
    qApp->installEventFilter(&watch);
    QObject::connect(&model, &AppModel::watcherChanged, &window, [&] {
        if (model.watcher() && !mapPainted) watchedBeforePaint = true;
    });

    model.startScan(tree());
    ASSERT_TRUE(waitForScanEnd());
    ASSERT_TRUE(prepared) << "made while the snapshot was written";
    EXPECT_EQ(window.screen(), prepared.data()) << "the screen made then shows the snapshot";
    EXPECT_TRUE(prepared->isVisible());
    EXPECT_EQ(window.preparedExploreScreen(), nullptr);
    EXPECT_TRUE(waitFor([&] { return model.isWatchingForChanges(); }));
    EXPECT_TRUE(mapPainted);
    EXPECT_FALSE(watchedBeforePaint);
    qApp->removeEventFilter(&watch);

    // Another screen in between: the explore screen is made again, and no screen is left prepared.
    model.showQueue();
    model.backToExplore();
    EXPECT_NE(window.screen(), prepared.data());
    EXPECT_EQ(window.preparedExploreScreen(), nullptr);
}
