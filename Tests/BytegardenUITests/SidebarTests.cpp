/*
 * Drives a real Sidebar widget against the AppModel that the fixture supplies, and checks what it
 * shows and what clicking it does. Most tests call showSidebar first, bring the model to a state
 * with openTree, a held scan or a volume reading, let the event loop settle, and then compare
 * widgets with the model. Clicks go the other way, from widget to model, and the tests read the
 * resulting route, filter or scan. The window tests build a ContentView instead and find the
 * sidebar inside it. Qt events must be processed between a change to the model and a check on a
 * widget, so the helpers end in settle.
 */
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/Sidebar.hpp"
#include "BytegardenUITests/FileDialogSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ScreenRendering.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Insights/DetectorCatalog.hpp"
#include "Presentation/Format.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <QToolButton>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// A decimal gigabyte, so 500 * GB is 500,000,000,000 bytes. The 64-bit type is needed because such
// products don't fit in 32 bits.
constexpr std::int64_t GB = 1'000'000'000;

// Holds one sidebar in a bare host widget. Tests that build a ContentView leave sidebar_ null, so
// they must not use shows(); click() works on any widget.
class SidebarTests : public ModelFixture {
protected:
    // The host is tall so that the sections have room. A second call replaces the host and deletes
    // the previous sidebar with it, so a reference returned earlier must not be used afterwards.
    Sidebar& showSidebar() {
        host_ = std::make_unique<QWidget>();
        host_->resize(260, 1400);
        auto* layout = new QVBoxLayout(host_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // Adding the sidebar to the layout makes it a child of host_, which then owns it; sidebar_
        // only points at it.
        sidebar_ = new Sidebar(model());
        layout->addWidget(sidebar_);
        host_->show();
        settle();
        return *sidebar_;
    }

    // The second pass gives events posted by the handlers of the first, such as a new layout
    // request, another chance to run before a test looks at the widgets.
    static void settle() {
        QApplication::processEvents();
        QApplication::processEvents();
    }

    // Asks whether the widget or a parent below the sidebar has been hidden, not whether its
    // pixels are on screen. A row scrolled out of view still counts as shown, while a box inside a
    // collapsed group does not.
    bool shows(QWidget* widget) const { return widget->isVisibleTo(sidebar_); }

    // A scanned tree, opened as the model opens a finished scan; with an application in it, the
    // snapshot has a catalog of applications.
    enum class Holding { files, anApplication };
    // Returns only once the snapshot is open, the watcher runs and the reading of application
    // facts has ended, so later checks don't race with that work. The checks are EXPECT because
    // gtest's ASSERT macros can't be used in a function that returns a value.
    ScanSnapshot openTree(Holding holding = Holding::files) {
        writeFile("a/one.bin", 4000);
        writeFile("b/two.bin", 2000);
        if (holding == Holding::anApplication) writeFile("Tool.app/tool", 1000);
        auto snapshot = scanToEnd(services(), tree());
        EXPECT_TRUE(openAndWait(model(), snapshot));
        EXPECT_TRUE(waitForMonitoring(model()));
        EXPECT_TRUE(waitFor([&] { return !model().isReadingApplicationFacts(); }));
        settle();
        return snapshot;
    }

    // The open folder's volume reads `capacity` and its watcher `changes` changes since the scan
    // (a new reading starts the count again, so the count comes after it).
    void showReadings(const VolumeCapacity& capacity, std::int64_t changes) {
        // The ASSERT macros leave only this helper when they fail; the calling test records the
        // failure and runs on.
        ASSERT_TRUE(showVolume(capacity));
        ASSERT_TRUE(waitForMonitoring(model()));
        ASSERT_TRUE(reportChanges(changes));
        settle();
    }

    void click(QWidget* widget) {
        // Clicks near the left edge, halfway down. A QCheckBox reacts only on its indicator and
        // label, so a click in the middle of a wide box with a short title could miss both.
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, QPoint(12, widget->height() / 2));
        settle();
    }

    // The rows that can be marked active for a screen. The scan rows are left out, as they start
    // scans. A new screen row belongs here too, or the test for exactly one active row won't look
    // at it.
    std::vector<SidebarRow*> snapshotRows() const {
        return {sidebar_->mapRow(),     sidebar_->listRow(), sidebar_->searchRow(), sidebar_->largeFilesRow(),
                sidebar_->insightsRow(), sidebar_->appsRow(), sidebar_->queueRow(),  sidebar_->historyRow(),
                sidebar_->settingsRow(), sidebar_->aboutRow()};
    }

    void TearDown() override {
        // The sidebar was built on model(), so it goes before the base fixture takes down what it
        // holds.
        host_.reset();
        ModelFixture::TearDown();
    }

    std::unique_ptr<QWidget> host_;
    Sidebar* sidebar_ = nullptr;
};

} // namespace

TEST_F(SidebarTests, WithNothingOpenOnlyTheScanActionsAndTheFooterShow) {
    Sidebar& sidebar = showSidebar();
    EXPECT_TRUE(shows(sidebar.scanSection()));
    EXPECT_TRUE(shows(sidebar.footerSection()));
    for (QWidget* section : {sidebar.volumeSection(), sidebar.thisScanSection(), sidebar.liveSection(),
                             sidebar.filterSection(), sidebar.cleanupSection()})
        EXPECT_FALSE(shows(section));
    // The order matters as well as the wording: the test that chooses a folder clicks
    // scanRows()[3], which is the fourth title here.
    std::vector<QString> titles;
    for (SidebarRow* row : sidebar.scanRows()) titles.push_back(row->text());
    EXPECT_EQ(titles, (std::vector<QString>{"Home folder…", "Whole computer…", "A volume…", "Choose folder…",
                                            "Applications…"}));
    EXPECT_EQ(sidebar.accessibleName(), QStringLiteral("Sidebar"));
}

TEST_F(SidebarTests, TheVolumeGaugeReadsTheCapacityAndWarnsWhenLow) {
    Sidebar& sidebar = showSidebar();
    // A scan of tree/ that read nothing leaves its folder the active one, with no snapshot open.
    ASSERT_TRUE(startHeldScan());
    ASSERT_TRUE(failHeldScan());
    ASSERT_FALSE(model().snapshot().has_value());
    struct Case {
        std::int64_t total, available, reserved;
        const char* percent;
        bool low;
    };
    // The gauge divides used by total less reserved. For the first case that is (500 - 40) / 500 =
    // 92%, with 8% free, so it is low. In the fourth, 0.1 of 1000 GB is 0.01%, which reads "<0.1%"
    // rather than zero. The last gives 400 / 480 = 83%; its 80 GB would be only 8% of the full
    // 1000 but is 16.7% of 480, so the low mark has to leave out the reserved blocks too.
    const Case cases[] = {
        {500 * GB, 40 * GB, 0, "92%", true},
        {500 * GB, 50 * GB, 0, "90%", false}, // exactly a tenth free is not low
        {0, 0, 0, "0%", false},
        {1000 * GB, 1000 * GB - 100'000'000, 0, "<0.1%", false},
        // Blocks reserved for root are neither used nor available: 400 of 480 GB, as df shows it.
        {1000 * GB, 80 * GB, 520 * GB, "83%", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} of {}", c.available, c.total));
        ASSERT_TRUE(showVolume(VolumeCapacity(c.total, c.available, c.reserved)));
        settle();
        ASSERT_TRUE(shows(sidebar.volumeSection())) << "shown whenever a reading is held, with no snapshot";
        EXPECT_EQ(sidebar.gauge()->percent(), QString::fromUtf8(c.percent));
        EXPECT_EQ(sidebar.gauge()->isLow(), c.low);
        std::int64_t used = c.total - c.available - c.reserved;
        // A total of 0 must give a fraction of 0 rather than a division by zero.
        EXPECT_DOUBLE_EQ(sidebar.gauge()->fraction(),
                         c.total > 0 ? double(used) / double(c.total - c.reserved) : 0.0);
        EXPECT_EQ(sidebar.totalValue()->text(), QString::fromStdString(Format::bytes(c.total)));
        EXPECT_EQ(sidebar.usedValue()->text(), QString::fromStdString(Format::bytes(used)));
        EXPECT_EQ(sidebar.availableValue()->text(), QString::fromStdString(Format::bytes(c.available)));
        Theme theme = Theme::of(&sidebar);
        // The low state is carried both by the colour of the available value and by the words
        // added to the accessible name below, so that it doesn't depend on seeing the colour.
        EXPECT_EQ(sidebar.availableValue()->palette().color(QPalette::WindowText),
                  theme.color(c.low ? theme.palette.danger : theme.palette.ink));
        QString label = QString::fromStdString("Volume: " + Format::bytes(used) + " of " + Format::bytes(c.total) +
                                               " used, " + Format::bytes(c.available) + " available");
        if (c.low) label += ", running low";
        EXPECT_EQ(sidebar.volumeStack()->accessibleName(), label);
    }
    // A folder that is gone has no volume to read.
    std::filesystem::remove_all(tree());
    // Access is asked for again after the folder has been removed. The model drops its old access
    // some time later, hence the wait before the capacity is checked.
    model().acquireScopeAccess();
    ASSERT_TRUE(waitFor([&] { return !model().scopeAccess().has_value(); }));
    ASSERT_FALSE(model().volumeCapacity().has_value());
    settle();
    EXPECT_FALSE(shows(sidebar.volumeSection()));
}

TEST_F(SidebarTests, AnOpenSnapshotShowsItsSectionsAndLiveOnlyWhileWatching) {
    Sidebar& sidebar = showSidebar();
    openTree();
    ASSERT_TRUE(model().isWatchingForChanges());
    for (QWidget* section : {sidebar.thisScanSection(), sidebar.liveSection(), sidebar.filterSection(),
                             sidebar.cleanupSection()})
        EXPECT_TRUE(shows(section));
    EXPECT_FALSE(shows(sidebar.appsRow())) << "no catalog yet";
    EXPECT_TRUE(sidebar.mapRow()->isActive());

    // Only the live section depends on the watcher. The snapshot stays open, so the sections that
    // describe it must remain.
    model().stopMonitoring();
    settle();
    EXPECT_FALSE(shows(sidebar.liveSection()));
    EXPECT_TRUE(shows(sidebar.thisScanSection()));
    EXPECT_TRUE(shows(sidebar.cleanupSection()));
}

TEST_F(SidebarTests, ExactlyTheRowOfTheShownScreenIsActive) {
    Sidebar& sidebar = showSidebar();
    auto snapshot = openTree(Holding::anApplication);
    ASSERT_TRUE(model().applications().has_value());
    AppModel& m = model();
    // A null active row stands for a screen without a row of its own: no row equals null, so each
    // of them is then expected to be inactive.
    struct Case {
        AppRoute route; // the screen `show` leads to
        std::function<void()> show;
        ExploreViewMode mode;
        SidebarRow* active;
    };
    // The view mode is paired with other screens on purpose. Search runs in table mode, for
    // instance, and the list row must stay inactive there, because the mode picks between map and
    // list only in the explorer. The held scan comes near the end since it is still running when
    // the welcome case follows.
    const Case cases[] = {
        {AppRoute::Explore{snapshot.id, std::nullopt}, [&] { m.backToExplore(); }, ExploreViewMode::treemap,
         sidebar.mapRow()},
        {AppRoute::Explore{snapshot.id, std::nullopt}, [&] { m.backToExplore(); }, ExploreViewMode::table,
         sidebar.listRow()},
        {AppRoute::Search{snapshot.id}, [&] { m.showSearch(); }, ExploreViewMode::table, sidebar.searchRow()},
        {AppRoute::LargeFiles{snapshot.id}, [&] { m.showLargeFiles(); }, ExploreViewMode::treemap,
         sidebar.largeFilesRow()},
        {AppRoute::Insights{snapshot.id}, [&] { m.showInsights(); }, ExploreViewMode::treemap, sidebar.insightsRow()},
        {AppRoute::Apps{}, [&] { m.showApplications(); }, ExploreViewMode::treemap, sidebar.appsRow()},
        {AppRoute::Queue{}, [&] { m.showQueue(); }, ExploreViewMode::treemap, sidebar.queueRow()},
        {AppRoute::History{}, [&] { m.showHistory(); }, ExploreViewMode::treemap, sidebar.historyRow()},
        {AppRoute::Settings{}, [&] { m.showSettings(); }, ExploreViewMode::treemap, sidebar.settingsRow()},
        {AppRoute::About{}, [&] { m.showAbout(); }, ExploreViewMode::treemap, sidebar.aboutRow()},
        {AppRoute::Scan{JobID()}, [&] { ASSERT_TRUE(startHeldScan()); }, ExploreViewMode::treemap, nullptr},
        {AppRoute::Welcome{}, [&] { m.showWelcome(); }, ExploreViewMode::table, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route.title());
        c.show();
        // Compares only which kind of route it is, so the empty folder and the default JobID in
        // the table need not match the real ones. It also stops the test if the scan case failed
        // to start, as an ASSERT inside that lambda leaves only the lambda.
        ASSERT_EQ(m.route().value.index(), c.route.value.index());
        model().setViewMode(c.mode);
        settle();
        for (SidebarRow* row : snapshotRows()) {
            EXPECT_EQ(row->isActive(), row == c.active) << row->text().toStdString();
            QAccessibleInterface* access = QAccessible::queryAccessibleInterface(row);
            ASSERT_NE(access, nullptr);
            EXPECT_EQ(access->role(), QAccessible::Button);
            // Screen readers get the same answer as the eye: the active row also reports itself as
            // selected.
            EXPECT_EQ(bool(access->state().selected), row == c.active);
        }
    }
}

TEST_F(SidebarTests, RowsLeadToTheirScreens) {
    Sidebar& sidebar = showSidebar();
    auto snapshot = openTree();

    click(sidebar.listRow());
    EXPECT_EQ(model().viewMode(), ExploreViewMode::table);
    EXPECT_TRUE(model().route().is<AppRoute::Explore>());
    // Leaves the explorer while the mode is still table, so the next click has to do two things:
    // return to the explorer and switch to the treemap.
    model().showAbout();
    click(sidebar.mapRow());
    EXPECT_EQ(model().viewMode(), ExploreViewMode::treemap);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{snapshot.id, *snapshot.rootNodeID}))
        << "back at the folder the explorer last showed";

    // The text would match one.bin, so empty results show that opening the search screen doesn't
    // itself start a search.
    model().setSearchText("one");
    click(sidebar.searchRow());
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Search{snapshot.id}));
    EXPECT_TRUE(model().searchResults().empty()) << "no query runs";
    click(sidebar.largeFilesRow());
    EXPECT_EQ(model().route(), AppRoute(AppRoute::LargeFiles{snapshot.id}));
    click(sidebar.queueRow());
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Queue{}));
    // The spy starts just before the first click, so its count covers these two clicks alone. The
    // second one doesn't change the route, yet it must still cause a reading.
    QSignalSpy history(&model(), &AppModel::historyChanged);
    click(sidebar.historyRow());
    EXPECT_EQ(model().route(), AppRoute(AppRoute::History{}));
    EXPECT_EQ(history.count(), 1) << "the history is read again";
    click(sidebar.historyRow());
    EXPECT_EQ(history.count(), 2) << "also from the history screen itself";
    click(sidebar.settingsRow());
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Settings{}));
    click(sidebar.aboutRow());
    EXPECT_EQ(model().route(), AppRoute(AppRoute::About{}));
}

TEST_F(SidebarTests, TitlesCountTheApplicationsAndTheStagedItems) {
    Sidebar& sidebar = showSidebar();
    openTree(Holding::anApplication);
    settle();
    ASSERT_TRUE(shows(sidebar.appsRow()));
    EXPECT_EQ(sidebar.appsRow()->text(), QStringLiteral("Applications · 1"));
    EXPECT_EQ(sidebar.queueRow()->text(), QStringLiteral("Cleanup queue"));

    // The expected count is taken from the children actually staged, not written as a number, so
    // files added to openTree don't break this test. An empty queue drops the count instead of
    // showing 0.
    std::vector<NodeID> ids;
    for (const auto& node : model().explore()->children()) ids.push_back(node.id);
    model().enqueue(ids);
    settle();
    EXPECT_EQ(sidebar.queueRow()->text(), QString::fromStdString(fmt::format("Cleanup queue · {}", ids.size())));
    model().clearQueue();
    settle();
    EXPECT_EQ(sidebar.queueRow()->text(), QStringLiteral("Cleanup queue"));
}

TEST_F(SidebarTests, WhileAScanRunsOnlyTheScanActionsAreDimmed) {
    Sidebar& sidebar = showSidebar();
    // The held scan stays in progress until failHeldScan ends it, which gives the test time to
    // look at the rows in between. A failed scan must enable them again just as a finished one
    // would.
    ASSERT_TRUE(startHeldScan());
    settle();
    for (SidebarRow* row : sidebar.scanRows()) EXPECT_FALSE(row->isEnabled());
    EXPECT_TRUE(sidebar.historyRow()->isEnabled());
    click(sidebar.historyRow());
    EXPECT_EQ(model().route(), AppRoute(AppRoute::History{}));
    ASSERT_TRUE(failHeldScan());
    settle();
    for (SidebarRow* row : sidebar.scanRows()) EXPECT_TRUE(row->isEnabled());
}

TEST_F(SidebarTests, TheLiveSectionCountsChangeNotifications) {
    struct Case {
        std::int64_t count;
        const char* text;
    };
    // Covers the three forms of the text: none, singular for exactly 1, and plural with thousands
    // separators. changesText is static, so no sidebar is needed yet.
    const Case cases[] = {
        {0, "No changes noticed since this scan."},
        {1, "1 change notification since this scan."},
        {2, "2 change notifications since this scan."},
        {1234, "1,234 change notifications since this scan."},
        {470973, "470,973 change notifications since this scan."},
    };
    for (const Case& c : cases) EXPECT_EQ(Sidebar::changesText(c.count), QString::fromUtf8(c.text));

    Sidebar& sidebar = showSidebar();
    openTree();
    EXPECT_EQ(sidebar.liveText()->text(), QStringLiteral("No changes noticed since this scan."));
    // With a count of 0 there is nothing to rescan for, so the button is hidden; it appears with
    // the first changes.
    EXPECT_FALSE(shows(sidebar.rescanButton()));
    ASSERT_TRUE(reportChanges(2));
    settle();
    EXPECT_EQ(sidebar.liveText()->text(), QStringLiteral("2 change notifications since this scan."));
    ASSERT_TRUE(shows(sidebar.rescanButton()));
    EXPECT_TRUE(sidebar.rescanButton()->isEnabled());
    // Scans the scope that is already open, so the live section and its count stay in place and
    // only the button's enabled state changes.
    ASSERT_TRUE(startHeldScan(model().activeScope()));
    settle();
    EXPECT_TRUE(shows(sidebar.rescanButton()));
    EXPECT_FALSE(sidebar.rescanButton()->isEnabled()) << "shown but not clickable while a scan runs";
}

TEST_F(SidebarTests, RescanNowAndChooseFolderStartTheirScans) {
    Sidebar& sidebar = showSidebar();
    openTree();
    ASSERT_TRUE(reportChanges(1));
    settle();
    click(sidebar.rescanButton());
    // Checked straight after the click, before waiting for the end, because the model holds a scan
    // only while one is under way.
    ASSERT_TRUE(model().scan().has_value()) << "the active scope is scanned again";
    EXPECT_EQ(model().scan()->scopeName, "tree");
    ASSERT_TRUE(waitForScanEnd());
    settle();
    EXPECT_FALSE(shows(sidebar.rescanButton())) << "the new snapshot's count starts again at 0";

    AppRoute before = model().route();
    click(sidebar.scanRows()[3]);
    QFileDialog* dialog = nullptr;
    // The lambda stores the dialog it finds while polling, so once the wait succeeds the pointer
    // is not null and the dialog can be rejected.
    ASSERT_TRUE(waitFor([&] { return (dialog = shownFileDialog()) != nullptr; }));
    dialog->reject();
    settle();
    EXPECT_FALSE(model().scan().has_value()) << "a cancelled panel starts nothing";
    EXPECT_EQ(model().route(), before);
}

TEST_F(SidebarTests, KindBoxesFadeKindsUntilTheLastAndShowEverythingClearsThem) {
    Sidebar& sidebar = showSidebar();
    openTree();
    // The boxes are used by position from here on, and the list of names fixes that order: 1 is
    // Files and 4 is Other.
    const auto& boxes = sidebar.kindBoxes();
    std::vector<QString> names;
    for (QCheckBox* box : boxes) {
        names.push_back(box->text());
        EXPECT_TRUE(box->isChecked());
    }
    EXPECT_EQ(names, (std::vector<QString>{"Folders", "Files", "Packages", "Links", "Other"}));
    EXPECT_FALSE(shows(sidebar.showEverythingButton()));

    click(boxes[1]); // Files
    EXPECT_FALSE(boxes[1]->isChecked());
    // Unticking one of five kinds turns the empty set, which means no filter, into an explicit set
    // of the 4 that remain. Ticking it again empties the set rather than storing five.
    EXPECT_EQ(model().mapFilter().kinds.size(), 4u);
    EXPECT_FALSE(model().mapFilter().kinds.contains(CategoryColor::regular));
    EXPECT_TRUE(shows(sidebar.showEverythingButton()));
    EXPECT_TRUE(shows(sidebar.filterCaption()));
    click(boxes[1]);
    EXPECT_TRUE(model().mapFilter().kinds.empty()) << "all five ticked is no kind filter";
    EXPECT_FALSE(shows(sidebar.showEverythingButton()));

    // Unticks the first four, leaving Other alone. The click on that last box must be refused,
    // since an empty set would mean that everything is shown.
    for (int i : {0, 1, 2, 3}) click(boxes[std::size_t(i)]);
    click(boxes[4]);
    EXPECT_TRUE(boxes[4]->isChecked()) << "the last ticked kind stays ticked";
    EXPECT_EQ(model().mapFilter().kinds, (std::unordered_set<CategoryColor>{CategoryColor::special}));

    click(sidebar.showEverythingButton());
    for (QCheckBox* box : boxes) EXPECT_TRUE(box->isChecked());
    EXPECT_FALSE(model().mapFilter().isActive());
    EXPECT_FALSE(shows(sidebar.showEverythingButton()));
    EXPECT_FALSE(shows(sidebar.filterCaption()));
}

TEST_F(SidebarTests, UsualSuspectsExpandAndToggleDetectorFilters) {
    Sidebar& sidebar = showSidebar();
    auto snapshot = openTree();
    EXPECT_FALSE(sidebar.showDetectors());
    const auto& detectors = DetectorCatalog::usualSuspects();
    ASSERT_EQ(sidebar.detectorBoxes().size(), detectors.size());
    // Xcode and its simulators leave nothing on this system: they are not offered.
    EXPECT_EQ(detectors.size(), DetectorCatalog::all().size() - 4);
    for (const ElidingCheckBox* box : sidebar.detectorBoxes())
        for (const char* elsewhere : {"Xcode DerivedData", "Xcode Archives", "iOS device support files",
                                      "Simulator devices and caches"})
            EXPECT_NE(box->fullTitle(), QString::fromUtf8(elsewhere));
    // The boxes exist from the start, one for each detector and in the same order, and the toggle
    // only shows them. That is why one index serves both lists below.
    EXPECT_FALSE(shows(sidebar.detectorBoxes()[0]));
    EXPECT_EQ(sidebar.detectorsToggle()->toolTip(),
              QStringLiteral("Keep only what Insights recognises, and the folders that contain it"));

    click(sidebar.detectorsToggle());
    ASSERT_TRUE(sidebar.showDetectors());
    for (std::size_t i = 0; i < detectors.size(); ++i) {
        EXPECT_TRUE(shows(sidebar.detectorBoxes()[i]));
        EXPECT_EQ(sidebar.detectorBoxes()[i]->fullTitle(), QString::fromStdString(detectors[i].title));
        EXPECT_EQ(sidebar.detectorBoxes()[i]->toolTip(), QString::fromStdString(detectors[i].whatItIs));
        EXPECT_FALSE(sidebar.detectorBoxes()[i]->isChecked());
    }
    click(sidebar.detectorBoxes()[1]);
    EXPECT_TRUE(model().mapFilter().detectors.contains(detectors[1].id));
    EXPECT_TRUE(sidebar.detectorBoxes()[1]->isChecked());
    EXPECT_TRUE(shows(sidebar.showEverythingButton()));
    click(sidebar.detectorBoxes()[1]);
    EXPECT_TRUE(model().mapFilter().detectors.empty());
    EXPECT_FALSE(sidebar.detectorBoxes()[1]->isChecked());

    // Opening a snapshot again refreshes the sidebar, which must not fold the list of detectors.
    ASSERT_TRUE(openAndWait(model(), snapshot));
    settle();
    EXPECT_TRUE(sidebar.showDetectors()) << "the group stays as the user left it";

    // A narrow sidebar cuts a long title to one line with an ellipsis.
    host_->resize(140, 1400);
    settle();
    ElidingCheckBox* box = sidebar.detectorBoxes()[0];
    // U+2026 is the ellipsis character. Only the displayed text is cut; fullTitle keeps the whole
    // title, so compare with that one.
    EXPECT_TRUE(box->text().endsWith(QChar(0x2026))) << box->text().toStdString();
    EXPECT_EQ(box->fullTitle(), QString::fromStdString(detectors[0].title));
}

TEST_F(SidebarTests, AtTheDefaultWindowSizeTheFooterIsInReachWithoutScrolling) {
    openTree(Holding::anApplication);
    showReadings(VolumeCapacity(500 * GB, 40 * GB), 470973);
    // Fading one kind makes the filter active, which adds its caption and the button that clears
    // it. With the low volume and the long change count, the column is taller than in its plain
    // state.
    model().setKindFilter(CategoryColor::regular, false);
    ContentView window(model());
    // A 1366 × 768 screen less a desktop panel and the title bar.
    EXPECT_LE(window.width(), 1366);
    // 768 - 32 - 40 leaves 696 pixels for the window's own height.
    EXPECT_LE(window.height(), 768 - 32 - 40);
    for (int height : {window.height(), ContentView::minimumHeight}) {
        window.resize(window.width(), height);
        window.show();
        settle();
        auto* sidebar = window.findChild<Sidebar*>();
        ASSERT_NE(sidebar, nullptr);
        for (SidebarRow* row : {sidebar->historyRow(), sidebar->settingsRow(), sidebar->aboutRow()}) {
            // Two checks are needed: the first finds the row within the window's bounds, the
            // second makes sure that no parent clips it away, as a scroll area could do.
            const QRect shown(row->mapTo(&window, QPoint(0, 0)), row->size());
            EXPECT_TRUE(window.rect().contains(shown)) << row->text().toStdString() << " at height " << height;
            EXPECT_FALSE(row->visibleRegion().isEmpty()) << row->text().toStdString() << " at height " << height;
        }
    }
    EXPECT_EQ(window.findChild<Sidebar*>()->liveText()->text(),
              QStringLiteral("470,973 change notifications since this scan."));
}

// On a short screen the sections above the footer scroll; the row of the screen shown is in view,
// whichever screen it is and however far down its section lies.
TEST_F(SidebarTests, AtTheMinimumWindowHeightTheShownScreensRowIsInView) {
    openTree(Holding::anApplication);
    showReadings(VolumeCapacity(500 * GB, 40 * GB), 12);
    ASSERT_TRUE(model().applications().has_value());
    ContentView window(model());
    window.resize(window.width(), ContentView::minimumHeight);
    window.show();
    settle();
    auto* sidebar = window.findChild<Sidebar*>();
    ASSERT_NE(sidebar, nullptr);
    // The detectors listed make the filter long, so the rows below it lie below the fold.
    if (!sidebar->showDetectors()) click(sidebar->detectorsToggle());
    settle();
    struct Case {
        const char* screen;
        std::function<void()> show;
        SidebarRow* row;
    };
    // The order moves the view both ways: from the queue to the map, then back down. Visiting the
    // queue twice shows that the row is brought into view again after the view has moved away.
    const Case cases[] = {
        {"cleanup queue", [&] { model().showQueue(); }, sidebar->queueRow()},
        {"applications", [&] { model().showApplications(); }, sidebar->appsRow()},
        {"map", [&] { model().backToExplore(); }, sidebar->mapRow()},
        {"cleanup queue again", [&] { model().showQueue(); }, sidebar->queueRow()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        c.show();
        settle();
        ASSERT_TRUE(c.row->isActive());
        QWidget* viewport = sidebar->scrollArea()->viewport();
        // In the viewport's coordinates, a row scrolled off the top has a negative y and one below
        // the fold lies past the height, so contains() fails for both, and also for a row that is
        // partly cut.
        const QRect shown(c.row->mapTo(viewport, QPoint(0, 0)), c.row->size());
        EXPECT_TRUE(viewport->rect().contains(shown)) << "the row at " << shown.y() << ", the view "
                                                      << viewport->height() << " high";
    }
}

TEST_F(SidebarTests, TheSidebarRendersInLightAndDark) {
    openTree(Holding::anApplication);
    showReadings(VolumeCapacity(500 * GB, 40 * GB), 3);
    model().setKindFilter(CategoryColor::regular, false);
    expectRendersInBothAppearances(model(), "sidebar");
    model().showHistory();
    // With 200 of 500 GB free the gauge is not low, so the two sets of renderings cover both the
    // warning state (40 GB free) and the normal one.
    showReadings(VolumeCapacity(500 * GB, 200 * GB), 3);
    expectRendersInBothAppearances(model(), "sidebar-history");

    // The whole column, detectors expanded, as tall as it needs.
    for (bool dark : {false, true}) {
        // Each pass builds a new sidebar, so the list of detectors has to be opened again and the
        // palette set again; the children inherit it from the host.
        Sidebar& sidebar = showSidebar();
        host_->setPalette(appearancePalette(dark));
        host_->resize(252, 1700);
        click(sidebar.detectorsToggle());
        QImage image = host_->grab().toImage();
        ASSERT_FALSE(image.isNull());
        // The picture is there to be looked at: the result of save is not checked, and only a null
        // image fails this part.
        image.save(QDir::temp().filePath(dark ? "bytegarden-screens/sidebar-column-dark.png"
                                              : "bytegarden-screens/sidebar-column-light.png"));
    }
}
