#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "Support/Gate.hpp"
#include "Support/HeldWrite.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Support/LocalDatabaseCounters.hpp"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

class AppModelSnapshotTests : public ModelFixture {
protected:
    // A scanned tree: a/ (two files), b/ (one file) and a file at the top.
    ScanSnapshot scanTree() {
        plantTree();
        return scanToEnd(services(), tree());
    }
    void plantTree() {
        writeFile("a/one.bin", 4000);
        writeFile("a/two.bin", 3000);
        writeFile("b/three.bin", 2000);
        writeFile("top.txt", 10);
    }

    // The watcher adds its watches on its own thread, so a change made at once may come before
    // them: the file is written again on every check until the condition holds.
    std::function<bool()> touchingUntil(std::function<bool()> condition) {
        return [this, condition] {
            if (condition()) return true;
            writeFile("touched.bin", 3);
            return false;
        };
    }

    // Scans the scope again to its end: another snapshot of the same scope.
    ScanSnapshot scanAgain(const VolumeScope& scope) {
        ScanOptions options(2, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
        auto stream = services().coordinator()->start(scope, options);
        std::optional<SnapshotID> id;
        while (auto event = stream->next())
            if (auto* completed = event->as<ScanEvent::Completed>()) id = completed->snapshotID;
        return *services().repository()->snapshot(*id);
    }

    std::optional<FileNode> child(const std::string& name) {
        for (const auto& node : model().explore()->children())
            if (node.displayName == name) return node;
        return std::nullopt;
    }
};

} // namespace

// MARK: Opening

TEST_F(AppModelSnapshotTests, OpeningShowsTheRootWithItsSummaryAccessAndLiveReadings) {
    auto snapshot = scanTree();
    QSignalSpy route(&model(), &AppModel::routeChanged);

    ASSERT_TRUE(openAndWait(model(), snapshot));

    ASSERT_TRUE(model().explore().has_value());
    const auto& explore = *model().explore();
    EXPECT_EQ(explore.snapshot().id, snapshot.id);
    EXPECT_EQ(explore.current().id, *snapshot.rootNodeID);
    ASSERT_EQ(explore.children().size(), 3u);
    EXPECT_EQ(explore.children()[0].displayName, "a"); // largest first
    EXPECT_EQ(explore.sizeMode(), SizeMode::logical);
    EXPECT_EQ(explore.colorMode, ColorMode::kind);

    EXPECT_EQ(model().snapshot(), snapshot);
    ASSERT_TRUE(model().summary().has_value());
    EXPECT_EQ(*model().summary(), SnapshotSummary(snapshot));
    EXPECT_EQ(model().summary()->itemCount, "7 items");
    EXPECT_EQ(model().summary()->completenessLabel, "Complete");
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{snapshot.id, *snapshot.rootNodeID}));
    EXPECT_EQ(route.count(), 1);

    ASSERT_TRUE(model().activeScope().has_value());
    EXPECT_EQ(model().activeScope()->id, snapshot.scopeID);
    ASSERT_TRUE(model().scopeAccess().has_value());
    EXPECT_EQ(model().scopeAccess()->url(), tree().string());
    EXPECT_TRUE(waitFor([&] { return model().volumeCapacity().has_value(); })) << "read on a worker";
    EXPECT_GT(model().volumeCapacity()->totalBytes, 0);
    EXPECT_TRUE(waitFor([&] { return model().isWatchingForChanges(); })) << "made on a worker";
    EXPECT_TRUE(model().capacityTask() != nullptr);
    EXPECT_EQ(model().changesSinceScan(), 0);
    EXPECT_FALSE(model().errorMessage().has_value());
}

TEST_F(AppModelSnapshotTests, OpeningAtAFolderShowsItAndAStrangerFolderShowsTheRoot) {
    auto snapshot = scanTree();
    ASSERT_TRUE(openAndWait(model(), snapshot));
    auto a = child("a");
    ASSERT_TRUE(a);

    ASSERT_TRUE(openAndWait(model(), snapshot, a->id));
    EXPECT_EQ(model().explore()->current().id, a->id);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{snapshot.id, a->id}));

    ASSERT_TRUE(openAndWait(model(), snapshot, NodeID())); // not in the snapshot
    EXPECT_EQ(model().explore()->current().id, *snapshot.rootNodeID);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{snapshot.id, *snapshot.rootNodeID}));
}

TEST_F(AppModelSnapshotTests, ReopeningKeepsMeasureColouringQueueAndDetectorsButDropsPerOpeningState) {
    // The tree is scanned under a name the dependencies detector knows, so its one match, and
    // the one node highlighted, is the scanned folder itself.
    plantTree();
    auto snapshot = scanAgain(volumeScopeForSelectedURL(tree().string(), "node_modules", false));
    ASSERT_TRUE(openAndWait(model(), snapshot));
    model().setSizeMode(SizeMode::allocated);
    model().setColorMode(ColorMode::age);
    auto a = child("a");
    model().enqueue(std::vector<NodeID>{a->id});
    model().toggleKindFilter(CategoryColor::regular);
    model().toggleDetectorFilter("node_modules");
    ASSERT_TRUE(waitFor([&] { return model().insightsReport().has_value(); }));
    ASSERT_EQ(model().mapFilter().highlighted, std::unordered_set<NodeID>{*snapshot.rootNodeID});
    model().setLargeFilesMinBytes(1);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    ASSERT_FALSE(model().largeFiles().empty());
    ASSERT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));
    auto oldWatcher = model().watcher();

    ASSERT_TRUE(openAndWait(model(), snapshot));

    EXPECT_EQ(model().explore()->sizeMode(), SizeMode::allocated);
    EXPECT_EQ(model().explore()->colorMode, ColorMode::age);
    EXPECT_EQ(model().queue().count(), 1u);
    EXPECT_EQ(model().mapFilter().detectors.size(), 1u);
    EXPECT_EQ(model().mapFilter().highlighted.size(), 1u);
    EXPECT_TRUE(model().largeFiles().empty());
    EXPECT_FALSE(model().insightsReport().has_value());
    EXPECT_FALSE(model().treemapScene().has_value());
    // Monitoring is renewed on every opening.
    EXPECT_FALSE(model().isWatchingForChanges());
    EXPECT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));
    EXPECT_NE(model().watcher(), oldWatcher);

    // Another snapshot of the same scope: the kinds stay, the rest of the filter and the queue go.
    writeFile("c/four.bin", 100);
    auto second = scanAgain(*model().activeScope());
    auto scope = model().activeScope();
    ASSERT_TRUE(openAndWait(model(), second));
    EXPECT_EQ(model().activeScope(), scope);
    EXPECT_EQ(model().explore()->sizeMode(), SizeMode::allocated);
    EXPECT_EQ(model().mapFilter().kinds, std::unordered_set<CategoryColor>{CategoryColor::regular});
    EXPECT_TRUE(model().mapFilter().detectors.empty());
    EXPECT_TRUE(model().mapFilter().highlighted.empty());
    EXPECT_TRUE(model().queue().isEmpty());
    EXPECT_FALSE(model().queue().snapshotID.has_value());
}

TEST_F(AppModelSnapshotTests, OpeningAnotherSnapshotLetsGoOfTheNodesTheFormerOneHeld) {
    auto first = scanTree();
    ASSERT_TRUE(openAndWait(model(), first));
    model().drillDown(child("a")->id);
    ASSERT_TRUE(layOutAndWait(model(), {800, 600}));
    std::weak_ptr<const std::vector<FileNode>> inFolder = model().explore()->sharedChildren();
    model().drillUp();
    ASSERT_TRUE(layOutAndWait(model(), {800, 600}));
    std::weak_ptr<const std::vector<FileNode>> atTop = model().explore()->sharedChildren();
    ASSERT_FALSE(inFolder.expired());

    writeFile("c/four.bin", 100);
    ASSERT_TRUE(openAndWait(model(), scanAgain(*model().activeScope())));

    // A closed snapshot's child lists stay with nobody: not the explore state, not the map.
    EXPECT_TRUE(inFolder.expired());
    EXPECT_TRUE(atTop.expired());
}

TEST_F(AppModelSnapshotTests, OpeningASnapshotOfAnotherScopeSwitchesScopeAndAccess) {
    auto first = scanTree();
    auto otherFolder = folder().makeFolder("other");
    folder().writeFile("other/x.bin", "12345");
    auto second = scanToEnd(services(), otherFolder);

    ASSERT_TRUE(openAndWait(model(), first));
    ASSERT_TRUE(openAndWait(model(), second));

    EXPECT_EQ(model().activeScope()->id, second.scopeID);
    EXPECT_EQ(model().scopeAccess()->url(), otherFolder.string());
    EXPECT_EQ(model().explore()->snapshot().id, second.id);
    EXPECT_EQ(model().explore()->children().size(), 1u);
}

TEST_F(AppModelSnapshotTests, AScopeWhoseFolderIsGoneOpensWithoutAccessOrMonitoringAndSilently) {
    auto snapshot = scanTree();
    std::filesystem::rename(tree(), folder().path() / "moved");
    QSignalSpy access(&model(), &AppModel::scopeAccessChanged);

    ASSERT_TRUE(openAndWait(model(), snapshot));

    // Whether the folder is still there is asked on a worker: lstat on a mount that stopped
    // answering never returns. Until the answer, the path is the one the bookmark holds.
    ASSERT_TRUE(model().scopeAccess().has_value()) << "the file system is never asked on the GUI thread";
    EXPECT_EQ(model().scopeAccess()->url(), tree().string());
    ASSERT_TRUE(waitFor([&] { return !model().scopeAccess().has_value(); }));

    EXPECT_EQ(model().explore()->snapshot().id, snapshot.id);
    EXPECT_TRUE(model().activeScope().has_value());
    EXPECT_FALSE(model().scopeAccess().has_value());
    EXPECT_EQ(access.count(), 2);
    EXPECT_FALSE(model().volumeCapacity().has_value());
    EXPECT_FALSE(model().isWatchingForChanges());
    EXPECT_FALSE(model().errorMessage().has_value());
}

// A folder that comes back, or a later opening, never meets an answer meant for an earlier one.
TEST_F(AppModelSnapshotTests, AnAnswerAboutTheFolderThatArrivesAfterAnotherOpeningIsIgnored) {
    auto first = scanTree();
    auto otherFolder = folder().makeFolder("other");
    auto second = scanToEnd(services(), otherFolder);
    std::filesystem::rename(tree(), folder().path() / "moved");

    ASSERT_TRUE(openAndWait(model(), first)); // its folder is gone: the worker will say so
    ASSERT_TRUE(openAndWait(model(), second));

    ASSERT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));
    ASSERT_TRUE(model().scopeAccess().has_value());
    EXPECT_EQ(model().scopeAccess()->url(), otherFolder.string());
    EXPECT_EQ(model().watcher()->watchedPath(), otherFolder.string());
}

// Whoever reacts to a change during the switch never sees one scope's nodes with the other's folder.
TEST_F(AppModelSnapshotTests, DuringAScopeSwitchTheExploreStateAndTheAccessNeverDisagree) {
    auto first = scanTree();
    auto otherFolder = folder().makeFolder("other");
    folder().writeFile("other/x.bin", "12345");
    auto second = scanToEnd(services(), otherFolder);
    ASSERT_TRUE(openAndWait(model(), first));

    std::vector<std::pair<SnapshotID, std::string>> seen;
    auto look = [&] {
        if (model().explore() && model().scopeAccess())
            seen.emplace_back(model().explore()->snapshot().id, model().scopeAccess()->url());
    };
    QObject context;
    for (auto signal : {&AppModel::exploreChanged, &AppModel::scopeAccessChanged, &AppModel::activeScopeChanged,
                        &AppModel::snapshotChanged, &AppModel::watcherChanged, &AppModel::volumeCapacityChanged})
        QObject::connect(&model(), signal, &context, look);

    ASSERT_TRUE(openAndWait(model(), second));

    ASSERT_FALSE(seen.empty());
    for (const auto& [snapshot, url] : seen) {
        if (snapshot == first.id) EXPECT_EQ(url, tree().string());
        else EXPECT_EQ(url, otherFolder.string());
    }
    EXPECT_EQ(seen.back(), std::make_pair(second.id, otherFolder.string()));
}

// A failed opening must not leave the open snapshot under the other scope's folder.
TEST_F(AppModelSnapshotTests, ASnapshotThatCannotBeOpenedLeavesScopeAccessAndMonitoringAsTheyWere) {
    auto first = scanTree();
    auto otherFolder = folder().makeFolder("other");
    auto second = scanToEnd(services(), otherFolder);
    ASSERT_TRUE(openAndWait(model(), first));
    ASSERT_TRUE(waitForMonitoring(model()));
    auto watcher = model().watcher();
    QSignalSpy scope(&model(), &AppModel::activeScopeChanged);
    QSignalSpy access(&model(), &AppModel::scopeAccessChanged);

    ScanSnapshot broken = second;
    broken.id = SnapshotID(); // not stored: the explore state cannot be built

    ASSERT_TRUE(openAndWait(model(), broken));

    EXPECT_EQ(model().errorMessage(), std::optional<std::string>("This snapshot could not be opened."));
    EXPECT_EQ(scope.count(), 0);
    EXPECT_EQ(access.count(), 0);
    EXPECT_EQ(model().activeScope()->id, first.scopeID);
    EXPECT_EQ(model().scopeAccess()->url(), tree().string());
    EXPECT_EQ(model().watcher(), watcher);
    EXPECT_EQ(model().snapshot(), first);
    EXPECT_EQ(model().explore()->snapshot().id, first.id);
}

// MARK: Reading what an opening shows

// A long read holds the database's one read line (a search, the detectors over a large snapshot):
// opening a snapshot meanwhile does not wait for it, shows nothing of the snapshot until what it
// shows is read, and then shows it whole.
TEST_F(AppModelSnapshotTests, OpeningWhileTheReadLineIsBusyWaitsForItOnAWorker) {
    auto first = scanTree();
    auto otherFolder = folder().makeFolder("other");
    folder().writeFile("other/x.bin", "12345");
    auto second = scanToEnd(services(), otherFolder);
    ASSERT_TRUE(openAndWait(model(), first));
    QSignalSpy route(&model(), &AppModel::routeChanged);
    QSignalSpy explore(&model(), &AppModel::exploreChanged);
    {
        HeldRead held(services().database(), std::chrono::seconds(10));
        model().open(second);
        EXPECT_FALSE(held.outlasted()) << "the opening read on the GUI thread";
        EXPECT_TRUE(model().isOpeningSnapshot());
        EXPECT_EQ(model().snapshot(), first) << "the screen before stays";
        EXPECT_EQ(model().activeScope()->id, first.scopeID);
        EXPECT_EQ(route.count(), 0);
        EXPECT_EQ(explore.count(), 0);
    }
    ASSERT_TRUE(waitFor([&] { return !model().isOpeningSnapshot(); }));
    EXPECT_EQ(model().snapshot(), second);
    EXPECT_EQ(model().activeScope()->id, second.scopeID);
    EXPECT_EQ(model().explore()->children().size(), 1u);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{second.id, *second.rootNodeID}));
    EXPECT_EQ(route.count(), 1);
}

// The end of a scan reads its snapshot and what opening it shows on a worker as well: the scan
// screen stays until they are read, then the explorer shows the snapshot at once.
TEST_F(AppModelSnapshotTests, TheEndOfAScanOpensItsSnapshotWithoutWaitingForTheReadLine) {
    plantTree();
    ASSERT_TRUE(startHeldScan());
    {
        HeldRead held(services().database(), std::chrono::seconds(10));
        scanGate().letGo();
        ASSERT_TRUE(waitFor([&] { return model().isOpeningSnapshot() || held.outlasted(); }));
        EXPECT_FALSE(held.outlasted()) << "the end of the scan read on the GUI thread";
        EXPECT_TRUE(model().scan().has_value()) << "the scan screen stays";
        EXPECT_TRUE(model().route().is<AppRoute::Scan>());
    }
    ASSERT_TRUE(waitForScanEnd());
    EXPECT_FALSE(model().isOpeningSnapshot());
    ASSERT_TRUE(model().explore().has_value());
    EXPECT_EQ(model().explore()->children().size(), 3u);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{model().snapshot()->id, *model().snapshot()->rootNodeID}));
    EXPECT_EQ(model().announcement(), "Scan complete.");
}

// What comes after an opening still being read wins, and that reading, when it arrives, changes
// nothing: another opening, a scan's start, clearing the local data.
TEST_F(AppModelSnapshotTests, AnOpeningStillBeingReadGivesWayToWhatCameAfterIt) {
    auto first = scanTree();
    auto otherFolder = folder().makeFolder("other");
    auto other = scanToEnd(services(), otherFolder);
    struct Case {
        const char* name;
        std::function<void(AppModel&)> after;
        std::function<bool(const AppModel&)> settled;
        std::function<void(const AppModel&)> check;
    };
    const std::vector<Case> cases{
        {"another opening", [&](AppModel& m) { m.open(first); }, [](const AppModel&) { return true; },
         [&](const AppModel& m) {
             EXPECT_EQ(m.snapshot(), first);
             EXPECT_EQ(m.route(), AppRoute(AppRoute::Explore{first.id, *first.rootNodeID}));
         }},
        {"a scan's start",
         [&](AppModel& m) {
             scanGate().hold();
             m.startScan(tree());
         },
         [](const AppModel& m) { return scanHasStarted(m); },
         [](const AppModel& m) {
             EXPECT_FALSE(m.snapshot().has_value());
             EXPECT_TRUE(m.route().is<AppRoute::Scan>());
         }},
        {"clearing local data", [](AppModel& m) { m.clearLocalData(); },
         [](const AppModel& m) { return !m.isClearingLocalData(); },
         [](const AppModel& m) {
             EXPECT_FALSE(m.snapshot().has_value());
             EXPECT_EQ(m.route(), AppRoute(AppRoute::Welcome{}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checksBefore = LocalDatabaseCounters::idleChecksMade(*services().database());
        auto opened = makeModel();
        // The start's check of the search index takes the file's write lock while it reads: held
        // with every read below, it would hold the scan's first write as long.
        waitFor([&] { return LocalDatabaseCounters::idleChecksMade(*services().database()) > checksBefore; });
        std::vector<SnapshotID> shown;
        QObject::connect(opened.get(), &AppModel::snapshotChanged, [&] {
            if (opened->snapshot()) shown.push_back(opened->snapshot()->id);
        });
        {
            HeldRead held(services().database(), std::chrono::seconds(20));
            opened->open(other);
            c.after(*opened);
        }
        EXPECT_TRUE(waitFor([&] { return !opened->isOpeningSnapshot() && c.settled(*opened); }));
        scanGate().letGo();
        // Shutting down waits for every background job; a reading still to arrive is delivered here.
        opened->shutdown();
        QCoreApplication::processEvents();
        EXPECT_EQ(std::count(shown.begin(), shown.end(), other.id), 0);
        EXPECT_FALSE(opened->isOpeningSnapshot());
        c.check(*opened);
    }
}

// MARK: Live readings

TEST_F(AppModelSnapshotTests, ChangesBelowTheScopeRaiseTheCountAndReopeningResetsIt) {
    auto snapshot = scanTree();
    ASSERT_TRUE(openAndWait(model(), snapshot));
    ASSERT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));
    ASSERT_TRUE(waitFor(touchingUntil([&] { return model().changesSinceScan() > 0; })));
    EXPECT_EQ(model().changesSinceScan(), model().watcher()->total());

    ASSERT_TRUE(openAndWait(model(), snapshot));
    EXPECT_EQ(model().changesSinceScan(), 0);
}

// A count on its way from the old watcher must not land on the newly opened scope.
TEST_F(AppModelSnapshotTests, ACountThatArrivesAfterMonitoringMovedOnIsIgnored) {
    auto first = scanTree();
    auto otherFolder = folder().makeFolder("other");
    auto second = scanToEnd(services(), otherFolder);
    ASSERT_TRUE(openAndWait(model(), first));
    ASSERT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));
    auto watcher = model().watcher();

    // The watcher counts the change and posts it; the model does not run the post yet.
    ASSERT_TRUE(waitUntil(touchingUntil([&] { return watcher->total() > 0; })));
    model().stopMonitoring(); // as an opening does: the old watcher's post, if any, is queued by now
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(model().changesSinceScan(), 0);

    ASSERT_TRUE(openAndWait(model(), second));
    EXPECT_EQ(model().changesSinceScan(), 0);
    EXPECT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));
    EXPECT_EQ(model().changesSinceScan(), 0);
}

TEST_F(AppModelSnapshotTests, TheCapacityIsReadOnAcquiringAndAgainByTheLoop) {
    auto snapshot = scanTree();
    ASSERT_TRUE(openAndWait(model(), snapshot));
    // Other programs write to the same volume meanwhile: the total is the volume's, the room
    // left moves.
    auto reading = VolumeCapacity::read(tree().string());
    EXPECT_FALSE(model().volumeCapacity().has_value()) << "statvfs is never called on the GUI thread";
    ASSERT_TRUE(waitFor([&] { return model().volumeCapacity().has_value(); }));
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(model().volumeCapacity()->totalBytes, reading->totalBytes);

    // The loop reads again within its five-second period.
    const VolumeCapacity stale(1, 1);
    ASSERT_TRUE(showVolume(stale));
    showRealVolume();
    EXPECT_TRUE(waitFor([&] { return model().volumeCapacity() != stale; }, std::chrono::seconds(8)));
    EXPECT_TRUE(model().volumeCapacity().has_value());

    // Stopping ends the watcher and the loop; the reading and the access stay.
    auto task = model().capacityTask();
    model().stopMonitoring();
    EXPECT_TRUE(task->isCancelled());
    EXPECT_FALSE(model().isWatchingForChanges());
    EXPECT_EQ(model().capacityTask(), nullptr);
    EXPECT_TRUE(model().volumeCapacity().has_value());
    EXPECT_TRUE(model().scopeAccess().has_value());
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The work that starts at the first paint (the watcher's set-up, held here before it ends) keeps
// off the window's way: a click on the map right after the paint is answered in its own event,
// and the map shows it at the next paint, while that work has still not ended.
TEST_F(AppModelSnapshotTests, AClickOnTheMapRightAfterThePaintIsAnsweredWhileTheWatcherIsSetUp) {
    auto snapshot = scanTree();
    Gate release;
    std::atomic<bool> settingUp{false};
    beforeWatcherSetUp([&] {
        settingUp = true;
        release.wait();
    });
    ExploreView screen(model());
    screen.resize(800, 600);
    screen.show();
    ASSERT_TRUE(openAndWait(model(), snapshot));
    ASSERT_TRUE(waitFor([&] { return settingUp.load() && model().treemapScene().has_value(); }))
        << "the first paint starts the watcher's set-up";
    auto* canvas = screen.findChild<MapCanvas*>();
    ASSERT_NE(canvas, nullptr);
    QApplication::processEvents();

    const FileNode a = *services().repository()->node("a", snapshot.id);
    const auto placement = model().treemapScene()->layout.placement(a.id);
    ASSERT_TRUE(placement.has_value());
    const auto& r = placement->rect;
    PaintCounter counter(*canvas);
    // The folder's header band, where the folder itself is hit.
    QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(int(r.x + 8), int(r.y + 6)));
    EXPECT_EQ(model().explore()->selection(), (std::unordered_set<NodeID>{a.id}));
    QApplication::processEvents();
    EXPECT_GE(counter.paints, 1) << "the next frame shows the selection";
    EXPECT_FALSE(model().isWatchingForChanges()) << "the set-up was still under way";

    release.open();
    EXPECT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));
}

TEST_F(AppModelSnapshotTests, WhileAnExploreScreenIsShownTheWatcherWaitsForItsFirstPaint) {
    auto snapshot = scanTree();
    // Monitoring begins once the folder's access is confirmed, after the opening: the watcher then
    // either waits for the paint or is being made. Told by the model's state as monitoring begins,
    // not by how long a watcher takes to appear, which a loaded machine may stretch past any bound.
    const auto monitoringBegan = [&] {
        return waitFor([&] { return model().isWatcherAwaitingPaint() || model().isWatchingForChanges(); });
    };
    model().setExploreScreenShown(true);
    ASSERT_TRUE(openAndWait(model(), snapshot));
    ASSERT_TRUE(monitoringBegan());
    EXPECT_TRUE(model().isWatcherAwaitingPaint());
    EXPECT_FALSE(model().isWatchingForChanges());
    model().explorePainted();
    EXPECT_FALSE(model().isWatcherAwaitingPaint());
    EXPECT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));

    // Painted before monitoring began: nothing is left to wait for.
    ASSERT_TRUE(openAndWait(model(), snapshot));
    model().explorePainted();
    ASSERT_TRUE(monitoringBegan());
    EXPECT_FALSE(model().isWatcherAwaitingPaint());
    EXPECT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));

    // A screen that never paints holds the watcher back for a while only.
    ASSERT_TRUE(openAndWait(model(), snapshot));
    ASSERT_TRUE(monitoringBegan());
    EXPECT_TRUE(model().isWatcherAwaitingPaint());
    EXPECT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));

    // With the screen gone there is no paint to wait for.
    model().setExploreScreenShown(false);
    ASSERT_TRUE(openAndWait(model(), snapshot));
    ASSERT_TRUE(monitoringBegan());
    EXPECT_FALSE(model().isWatcherAwaitingPaint());
    EXPECT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));
}
