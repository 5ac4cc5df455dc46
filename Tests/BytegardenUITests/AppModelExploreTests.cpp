#include "BytegardenUITests/ExploreTestSupport.hpp"
#include "BytegardenUITests/FolderOpenerSupport.hpp"
#include "BytegardenUITests/LaunchSupport.hpp"

#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Support/HeldWrite.hpp"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

extern char** environ;

using namespace bytegarden;
using bytegarden::testing::ModelFixture;
using bytegarden::testing::layOutAndWait;
using bytegarden::testing::ModelOnDisk;
using bytegarden::testing::scanToEnd;
using bytegarden::testing::TempFolder;
using bytegarden::testing::waitFor;
using bytegarden::testing::waitForModelWrites;
using bytegarden::testing::openAndWait;
using bytegarden::testing::loadLargeFilesAndWait;

namespace {

// What the user is told when nothing could show an item, by why.
const std::string noFolderProgram = SystemBridges::whyNotShown(SystemBridges::FolderPrograms::none);
const std::string onlyThisApplication = SystemBridges::whyNotShown(SystemBridges::FolderPrograms::onlyThisApplication);

// The open snapshot of a/ (big.bin, small.txt, sub/deep.txt), b.bin, c.txt, empty/, x.app/Contents/info.
class AppModelExploreTests : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        writeFile("a/big.bin", 6000);
        writeFile("a/small.txt", 10);
        writeFile("a/sub/deep.txt", 500);
        writeFile("b.bin", 3000);
        writeFile("c.txt", 100);
        makeFolder("empty");
        writeFile("x.app/Contents/info", 50);
        snapshot = scanToEnd(services(), tree());
        ASSERT_TRUE(openAndWait(model(), snapshot));
        ASSERT_TRUE(model().explore().has_value());
    }

    FileNode at(const std::string& path) { return node(snapshot, path); }
    AppRoute exploreRoute(const std::string& folder) { return AppRoute::Explore{snapshot.id, at(folder).id}; }
    // The node of `relativePath` ("" for the root) in a snapshot.
    FileNode node(const ScanSnapshot& in, const std::string& relativePath) {
        auto found = relativePath.empty() ? services().repository()->root(in.id)
                                          : services().repository()->node(relativePath, in.id);
        if (!found) throw std::runtime_error("no node at " + relativePath);
        return *found;
    }

    ScanSnapshot snapshot;
};

} // namespace

// MARK: Folder moves

TEST_F(AppModelExploreTests, ShowInMapMovesWithinTheOpenSnapshotAndKeepsItsLiveState) {
    model().loadInsights();
    ASSERT_TRUE(waitFor([&] { return model().insightsReport().has_value(); }));
    model().setLargeFilesMinBytes(1);
    ASSERT_TRUE(loadLargeFilesAndWait(model()));
    ASSERT_FALSE(model().largeFiles().empty());
    ASSERT_TRUE(reportChanges(7));
    model().setViewMode(ExploreViewMode::table);
    const bool watching = model().isWatchingForChanges();
    QSignalSpy access(&model(), &AppModel::scopeAccessChanged);
    QSignalSpy report(&model(), &AppModel::insightsReportChanged);

    model().reveal(at("a/sub/deep.txt").id);

    EXPECT_EQ(model().route(), exploreRoute("a/sub"));
    EXPECT_EQ(model().explore()->selection(), std::unordered_set<NodeID>{at("a/sub/deep.txt").id});
    EXPECT_EQ(model().viewMode(), ExploreViewMode::treemap);
    EXPECT_FALSE(model().treemapScene().has_value());
    // Nothing of the open snapshot starts again.
    EXPECT_EQ(model().changesSinceScan(), 7);
    EXPECT_EQ(model().isWatchingForChanges(), watching);
    EXPECT_EQ(access.count(), 0);
    EXPECT_EQ(report.count(), 0);
    EXPECT_TRUE(model().insightsReport().has_value());
    EXPECT_FALSE(model().largeFiles().empty());

    model().reveal(at("").id); // the scope root: its own folder, nothing selected
    EXPECT_EQ(model().route(), exploreRoute(""));
    EXPECT_TRUE(model().explore()->selection().empty());
    EXPECT_EQ(model().changesSinceScan(), 7);
}

TEST_F(AppModelExploreTests, DrillingDownAndUpFollowsTheRouteDropsTheSceneAndNamesTheFolder) {
    ASSERT_TRUE(layOutAndWait(model(), {800, 600}, NestedTreemapOptions::defaultOptions()));
    ASSERT_TRUE(model().treemapScene().has_value());

    model().drillDown(at("a").id);
    EXPECT_EQ(model().explore()->current().id, at("a").id);
    EXPECT_EQ(model().route(), exploreRoute("a"));
    EXPECT_FALSE(model().treemapScene().has_value());
    EXPECT_EQ(model().announcement(), "Opened a, 3 items.");

    // A file cannot be opened: the folder that stays open is announced again.
    ASSERT_TRUE(layOutAndWait(model(), {800, 600}, NestedTreemapOptions::defaultOptions()));
    model().drillDown(at("a/big.bin").id);
    EXPECT_EQ(model().explore()->current().id, at("a").id);
    EXPECT_FALSE(model().treemapScene().has_value());
    EXPECT_EQ(model().announcement(), "Opened a, 3 items.");

    model().drillDown(at("a/sub").id);
    EXPECT_EQ(model().route(), exploreRoute("a/sub"));
    model().drillUp();
    EXPECT_EQ(model().route(), exploreRoute("a"));
    EXPECT_EQ(model().explore()->primarySelection(), at("a/sub").id); // the folder just left

    model().drillDown(at("a/sub").id);
    model().jump(model().explore()->breadcrumbs().front());
    EXPECT_EQ(model().route(), exploreRoute(""));
    EXPECT_TRUE(model().explore()->selection().empty());
}

TEST_F(AppModelExploreTests, DrillingUpAtTheRootChangesNothing) {
    ASSERT_TRUE(layOutAndWait(model(), {800, 600}, NestedTreemapOptions::defaultOptions()));
    QSignalSpy route(&model(), &AppModel::routeChanged);
    QSignalSpy scene(&model(), &AppModel::treemapSceneChanged);
    QSignalSpy explore(&model(), &AppModel::exploreChanged);

    model().drillUp();

    EXPECT_EQ(route.count(), 0);
    EXPECT_EQ(scene.count(), 0);
    EXPECT_EQ(explore.count(), 0);
    EXPECT_TRUE(model().treemapScene().has_value());
}

TEST_F(AppModelExploreTests, ANodeOfNoSnapshotLeavesTheFolderAndStillFollowsIt) {
    model().drillDown(at("a").id);
    model().drillDown(NodeID()); // names nothing stored: the failure is dropped
    EXPECT_EQ(model().route(), exploreRoute("a"));
    EXPECT_EQ(model().explore()->current().id, at("a").id);
}

TEST(AppModelExploreWithoutSnapshot, OperationsDoNothing) {
    ModelOnDisk disk;
    AppModel& model = *disk.model;
    QSignalSpy route(&model, &AppModel::routeChanged);
    QSignalSpy explore(&model, &AppModel::exploreChanged);

    model.drillDown(NodeID());
    model.drillUp();
    model.jump(Breadcrumb{NodeID(), "a"});
    model.reveal(NodeID());
    model.select(NodeID(), false);
    model.moveSelection(1);
    model.setSizeMode(SizeMode::allocated);
    model.setColorMode(ColorMode::age);
    model.updateTreemapScene({800, 600}, NestedTreemapOptions::defaultOptions());

    EXPECT_EQ(route.count(), 0);
    EXPECT_EQ(explore.count(), 0);
    EXPECT_FALSE(model.treemapScene().has_value());
    EXPECT_TRUE(model.announcement().empty());
}

TEST(AppModelExploreNames, AnnouncementsShowTheDisplaySafeName) {
    TempFolder tree;
    const std::string name = "evil\u202Etxt.exe\x01";
    tree.writeFile(name + "/inside.txt", "x");
    ModelOnDisk disk;
    auto snapshot = disk.scan(tree);
    ASSERT_TRUE(openAndWait(*disk.model, snapshot));

    disk.model->drillDown(disk.node(snapshot, name).id);

    EXPECT_EQ(disk.model->announcement(), "Opened evil\uFFFDtxt.exe\uFFFD, 1 item.");
}

TEST_F(AppModelExploreTests, AFolderOfManyItemsOpensOnceItsListIsReadAndAMoveMadeMeanwhileWins) {
    for (int i = 0; i <= 20'000; ++i) writeFile("wide/f" + std::to_string(i));
    const ScanSnapshot big = scanToEnd(services(), tree());
    const NodeID wide = node(big, "wide").id, a = node(big, "a").id;
    ASSERT_TRUE(openAndWait(model(), big));

    model().drillDown(wide);
    EXPECT_EQ(model().explore()->current().id, *big.rootNodeID) << "its list is read on a worker first";
    ASSERT_TRUE(waitFor([&] { return model().explore()->current().id == wide; }));
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{big.id, wide}));
    EXPECT_EQ(model().explore()->children().size(), 20'001u);
    EXPECT_EQ(model().announcement(), "Opened wide, 20,001 items.");

    // Opened afresh, nothing read yet: the folder moved to while the list is read stays open.
    ASSERT_TRUE(openAndWait(model(), big));
    model().drillDown(wide);
    model().drillDown(a);
    EXPECT_EQ(model().explore()->current().id, a);
    EXPECT_FALSE(waitFor([&] { return model().explore()->current().id != a; }, std::chrono::seconds(2)));
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{big.id, a}));
}

// MARK: Selection and modes

TEST_F(AppModelExploreTests, SelectionChangesInPlaceAndKeepsSceneAndRoute) {
    ASSERT_TRUE(layOutAndWait(model(), {800, 600}, NestedTreemapOptions::defaultOptions()));
    QSignalSpy explore(&model(), &AppModel::exploreChanged);
    QSignalSpy scene(&model(), &AppModel::treemapSceneChanged);
    QSignalSpy route(&model(), &AppModel::routeChanged);
    const auto& children = model().explore()->children();
    const NodeID first = children[0].id, second = children[1].id, third = children[2].id;

    model().select(second, false);
    EXPECT_EQ(model().explore()->selection(), std::unordered_set<NodeID>{second});
    model().select(third, true);
    EXPECT_EQ(model().explore()->selection(), (std::unordered_set<NodeID>{second, third}));
    EXPECT_EQ(model().explore()->primarySelection(), third);

    model().moveSelection(-1);
    EXPECT_EQ(model().explore()->selection(), std::unordered_set<NodeID>{second});
    model().moveSelection(-10); // clamped to the first
    EXPECT_EQ(model().explore()->primarySelection(), first);

    model().setSelection({first, third});
    EXPECT_EQ(model().explore()->selection(), (std::unordered_set<NodeID>{first, third}));
    model().select(std::nullopt, false);
    EXPECT_TRUE(model().explore()->selection().empty());

    EXPECT_EQ(explore.count(), 6);
    EXPECT_EQ(scene.count(), 0);
    EXPECT_EQ(route.count(), 0);
}

TEST_F(AppModelExploreTests, ColouringKeepsTheSceneAndAMeasureChangeRebuildsIt) {
    ASSERT_TRUE(layOutAndWait(model(), {800, 600}, NestedTreemapOptions::defaultOptions()));
    QSignalSpy scene(&model(), &AppModel::treemapSceneChanged);

    model().setColorMode(ColorMode::age);
    EXPECT_EQ(model().explore()->colorMode, ColorMode::age);
    EXPECT_EQ(scene.count(), 0);
    model().updateTreemapScene({800, 600}, NestedTreemapOptions::defaultOptions());
    EXPECT_EQ(scene.count(), 0); // reused

    model().setSizeMode(SizeMode::allocated);
    EXPECT_EQ(model().explore()->sizeMode(), SizeMode::allocated);
    EXPECT_FALSE(model().treemapScene().has_value());
    ASSERT_TRUE(layOutAndWait(model(), {800, 600}, NestedTreemapOptions::defaultOptions()));
    ASSERT_TRUE(model().treemapScene().has_value());
    EXPECT_EQ(model().treemapScene()->sizeMode, SizeMode::allocated);
    // Weights are now the bytes on disk.
    for (const auto& cell : model().treemapScene()->layout.placements) {
        if (cell.depth != 0) continue;
        EXPECT_EQ(cell.weight, static_cast<double>(model().treemapScene()->nodes.at(cell.id).allocatedBytes));
    }
}

// MARK: Map scene

TEST_F(AppModelExploreTests, SceneIsKeptForTheSameSizeFolderAndMeasureOnly) {
    QSignalSpy scene(&model(), &AppModel::treemapSceneChanged);
    QSignalSpy explore(&model(), &AppModel::exploreChanged);

    model().updateTreemapScene({0, 300}, NestedTreemapOptions::defaultOptions());
    EXPECT_FALSE(model().treemapScene().has_value());

    ASSERT_TRUE(layOutAndWait(model(), {800, 600}, NestedTreemapOptions::defaultOptions()));
    ASSERT_EQ(scene.count(), 1);
    // The lists it read are kept in the explore state without a notice: the screens that watch it
    // (the details panel, the header) would be built again for nothing.
    EXPECT_EQ(explore.count(), 0);
    const auto& built = *model().treemapScene();
    EXPECT_EQ(built.rootID, at("").id);
    EXPECT_EQ(built.size, (SceneSize{800, 600}));

    NestedTreemapOptions other;
    other.padding = 9;
    model().updateTreemapScene({800, 600}, other); // options are not compared
    EXPECT_EQ(scene.count(), 1);
    EXPECT_EQ(model().treemapScene()->layout.options.padding, NestedTreemapOptions::defaultOptions().padding);

    model().updateTreemapScene({0, 300}, other); // an empty size leaves the scene as it is
    EXPECT_EQ(scene.count(), 1);
    EXPECT_TRUE(model().treemapScene().has_value());

    ASSERT_TRUE(layOutAndWait(model(), {800, 601}, other));
    EXPECT_EQ(scene.count(), 2);
    EXPECT_EQ(model().treemapScene()->layout.options.padding, 9);
}

TEST_F(AppModelExploreTests, SceneOpensReadableFoldersAndKeepsEveryNodeItLoaded) {
    ASSERT_TRUE(layOutAndWait(model(), {1600, 1200}, NestedTreemapOptions::defaultOptions()));
    const auto& scene = *model().treemapScene();

    // The children of the current folder, and the child lists read while opening cells.
    for (const char* path : {"a", "b.bin", "c.txt", "empty", "x.app", "a/big.bin", "a/sub", "a/sub/deep.txt"})
        EXPECT_TRUE(scene.nodes.contains(at(path).id)) << path;
    auto placed = [&](const std::string& path) { return scene.layout.placement(at(path).id); };
    ASSERT_TRUE(placed("a").has_value());
    EXPECT_TRUE(placed("a")->isExpanded);
    EXPECT_FALSE(placed("b.bin")->isExpanded);

    // Later look-ups by identifier come from the explore state's caches.
    EXPECT_TRUE(model().explore()->cachedChildren(at("a").id).has_value());
    EXPECT_TRUE(model().explore()->cachedChildren(at("a/sub").id).has_value());
    EXPECT_FALSE(model().explore()->cachedChildren(at("empty").id).has_value()); // empty folders stay closed
}

TEST(AppModelSceneBudget, AFolderLargerThanTheBudgetIsStillOpenedAndNothingAfterIt) {
    // p holds one large file and four empty ones (loaded, never placed); q comes after p.
    TempFolder tree;
    tree.writeFile("p/large.bin", std::string(50000, 'x'));
    for (int i = 0; i < 4; ++i) tree.writeFile("p/empty" + std::to_string(i), "");
    tree.writeFile("q/one.bin", std::string(30000, 'x'));
    tree.writeFile("q/two.bin", std::string(10000, 'x'));
    ModelOnDisk disk;
    auto snapshot = disk.scan(tree);
    ASSERT_TRUE(openAndWait(*disk.model, snapshot));

    NestedTreemapOptions options;
    options.maxCells = 4; // more than the cells placed, fewer than the children loaded
    ASSERT_TRUE(layOutAndWait(*disk.model, {1000, 800}, options));

    const auto& scene = *disk.model->treemapScene();
    EXPECT_TRUE(scene.layout.placement(disk.node(snapshot, "p").id)->isExpanded);
    EXPECT_FALSE(scene.layout.placement(disk.node(snapshot, "q").id)->isExpanded);
    EXPECT_FALSE(scene.nodes.contains(disk.node(snapshot, "q/one.bin").id));
    EXPECT_LT(scene.layout.placements.size(), 4u);
}

TEST_F(AppModelExploreTests, ALayoutOfAFolderLeftBeforeItCameIsNeverShown) {
    std::vector<NodeID> shown;
    QObject::connect(&model(), &AppModel::treemapSceneChanged, &model(), [&] {
        if (model().treemapScene()) shown.push_back(model().treemapScene()->rootID);
    });
    model().updateTreemapScene({800, 600}, NestedTreemapOptions::defaultOptions());
    model().drillDown(at("a").id);
    ASSERT_TRUE(layOutAndWait(model(), {800, 600}));
    EXPECT_EQ(shown, std::vector<NodeID>{at("a").id});

    // Nor one of a size the map has left meanwhile.
    shown.clear();
    model().updateTreemapScene({700, 500}, NestedTreemapOptions::defaultOptions());
    ASSERT_TRUE(layOutAndWait(model(), {640, 480}));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(model().treemapScene()->size, (SceneSize{640, 480}));
}

// MARK: Node look-ups and file locations

TEST_F(AppModelExploreTests, NodesAreFoundInTheExploreStateOrTheRepository) {
    EXPECT_EQ(model().node(at("a/sub/deep.txt").id)->relativePath, "a/sub/deep.txt");
    EXPECT_FALSE(model().node(NodeID()).has_value());

    TempFolder other;
    other.writeFile("elsewhere.txt", "x");
    auto second = scanToEnd(services(), other.path());
    auto foreign = node(second, "elsewhere.txt");
    EXPECT_EQ(model().node(foreign.id)->displayName, "elsewhere.txt"); // identifiers are unique across snapshots
}

TEST_F(AppModelExploreTests, LocationsLieInsideTheGrantedFolder) {
    ASSERT_TRUE(model().scopeAccess().has_value());
    const std::filesystem::path base(model().scopeAccess()->url());

    EXPECT_EQ(model().path(at("")), base);
    EXPECT_EQ(model().path(at("a/sub"))->string(), (base / "a" / "sub").string() + "/");
    EXPECT_EQ(model().path(at("x.app"))->string(), (base / "x.app").string() + "/"); // a folder, whatever its name
    EXPECT_EQ(model().path(at("a/big.bin")), base / "a" / "big.bin");

    FileNode escaping = at("c.txt");
    for (const char* path : {"../c.txt", "/etc/passwd", "a//b", "a/./b"}) {
        escaping.relativePath = path;
        EXPECT_FALSE(model().path(escaping).has_value()) << path;
    }
}

TEST_F(AppModelExploreTests, WithoutAccessRevealAndPreviewSayTheItemIsNotAccessible) {
    // The scanned folder is gone: opening the snapshot again leaves it open without access.
    std::filesystem::rename(tree(), folder().path() / "moved");
    ASSERT_TRUE(openAndWait(model(), snapshot));
    ASSERT_TRUE(waitFor([&] { return !model().scopeAccess().has_value(); }));
    const auto item = at("c.txt");
    EXPECT_FALSE(model().path(item).has_value());

    model().revealInFileManager(item);
    EXPECT_EQ(model().errorMessage(), "This item is not accessible right now.");
    model().dismissError();
    model().quickLook(item);
    EXPECT_EQ(model().errorMessage(), "This item is not accessible right now.");
}

TEST_F(AppModelExploreTests, RevealingHandsTheItemsLocationToTheDesktop) {
    const std::filesystem::path base(model().scopeAccess()->url());
    bytegarden::testing::FolderOpeners openers;
    openers.install(bytegarden::testing::ownDesktopID);
    openers.install("files.desktop", "%f");
    // Without a file manager on the session bus, the enclosing folder is opened by the program the
    // desktop lists for folders after this one.
    model().revealInFileManager(at("a/sub"));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(openers.ran("files.desktop")); }));
    EXPECT_EQ(openers.arguments("files.desktop"), std::vector<std::string>{(base / "a").string()});
    EXPECT_FALSE(model().errorMessage().has_value());
}

TEST_F(AppModelExploreTests, RevealingWithNothingToShowTheItemSaysSo) {
    // No file manager answers (none on this session bus) and no program opens a folder (none is
    // installed in this session, whatever the toolkit's platform would do): the user is told.
    bytegarden::testing::FolderOpeners openers;
    model().revealInFileManager(at("a/sub"));
    ASSERT_TRUE(waitFor([&] { return model().errorMessage().has_value(); }));
    EXPECT_EQ(model().errorMessage(), noFolderProgram);
}

TEST_F(AppModelExploreTests, RevealingWhereOnlyThisApplicationOpensFoldersSaysSoAndScansNothing) {
    // Installed into a prefix listed first, this application is the desktop's program for folders:
    // it is never handed the folder, which it would scan as a second snapshot.
    bytegarden::testing::FolderOpeners openers;
    openers.install(bytegarden::testing::ownDesktopID, "%F");
    const auto snapshotsBefore = services().repository()->snapshots(snapshot.scopeID).size();
    model().revealInFileManager(at("a/big.bin"));
    ASSERT_TRUE(waitFor([&] { return model().errorMessage().has_value(); }));
    EXPECT_EQ(model().errorMessage(), onlyThisApplication);
    EXPECT_FALSE(std::filesystem::exists(openers.ran(bytegarden::testing::ownDesktopID)));
    EXPECT_EQ(services().repository()->snapshots(snapshot.scopeID).size(), snapshotsBefore);
    EXPECT_FALSE(model().scan().has_value());
}

TEST_F(AppModelExploreTests, RevealingWhereACopyOfThisApplicationsEntryComesFirstScansNothing) {
    // Our entry under another name runs this very program (here through a link to it): it is ours
    // all the same, and is never handed the folder, which it would scan as a second snapshot.
    bytegarden::testing::FolderOpeners openers;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto link = openers.work() / "bytegarden";
    std::filesystem::create_symlink(self, link);
    openers.installCommand("bytegarden.desktop", "\"" + link.string() + "\" %F");
    // Were it started all the same, it would run no test.
    bytegarden::testing::ScopedEnvironment filter("GTEST_FILTER", "NoSuchTest.None");
    const auto snapshotsBefore = services().repository()->snapshots(snapshot.scopeID).size();
    model().revealInFileManager(at("a/big.bin"));
    ASSERT_TRUE(waitFor([&] { return model().errorMessage().has_value(); })) << "the folder went to this program";
    EXPECT_EQ(model().errorMessage(), onlyThisApplication);
    EXPECT_EQ(services().repository()->snapshots(snapshot.scopeID).size(), snapshotsBefore);
    EXPECT_FALSE(model().scan().has_value());
}

namespace {
// What a file manager on the session bus is asked to show.
class FileManagerStub final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("ShowItems")) return false;
        {
            std::lock_guard lock(mutex_);
            shown_ += message.arguments().value(0).toStringList();
        }
        connection.send(message.createReply());
        return true;
    }
    QStringList shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    QStringList shown_;
};

constexpr const char* revealedURIFile = "BYTEGARDEN_TEST_REVEALED_URI_FILE";
} // namespace

// A name that is not UTF-8 is stored with U+FFFD; the desktop is handed the name on disk: the file
// manager's URI percent-encodes its bytes, and a folder program given %f gets them as they are.
TEST_F(AppModelExploreTests, RevealingANameThatIsNotUTF8HandsOnItsBytes) {
    const std::string odd = "bad\xff\xfe";
    const std::string stored = "bad\xEF\xBF\xBD\xEF\xBF\xBD";
    writeFile("a/" + odd + "name.bin", 10);
    writeFile(odd + "/inner.bin", 10);
    const auto again = scanToEnd(services(), tree());
    ASSERT_TRUE(openAndWait(model(), again));
    const std::filesystem::path base(model().scopeAccess()->url());

    if (const char* file = std::getenv(revealedURIFile)) {
        // In a process of its own, whose session bus is the test's (the toolkit picks it once).
        FileManagerStub fileManager;
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                            QStringLiteral("bytegarden-file-manager"));
        ASSERT_TRUE(bus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager));
        ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
        model().revealInFileManager(node(again, "a/" + stored + "name.bin"));
        ASSERT_TRUE(waitFor([&] { return !fileManager.shown().isEmpty(); })) << "the file manager was not asked";
        std::ofstream(file) << fileManager.shown().join(QLatin1Char('\n')).toStdString() << "\n"
                            << SystemBridges::fileUri(base.string()).toStdString() << "\n";
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("bytegarden-file-manager"));
        return;
    }

    // Through a folder program given %f.
    {
        bytegarden::testing::FolderOpeners openers;
        openers.install("paths.desktop", "%f");
        model().revealInFileManager(node(again, stored + "/inner.bin"));
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(openers.ran("paths.desktop")); }));
        EXPECT_EQ(openers.arguments("paths.desktop"), std::vector<std::string>{(base / odd).string()});
        EXPECT_FALSE(model().errorMessage().has_value());
    }

    // Through the file manager on a session bus of the test's own, in a process of its own.
    bytegarden::testing::SessionBus daemon;
    if (daemon.address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
    const auto answer = folder().path() / "revealed";
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("GTEST_") && !text.starts_with("DBUS_SESSION_BUS_ADDRESS=")) environment.emplace_back(text);
    }
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + daemon.address());
    environment.push_back(std::string(revealedURIFile) + "=" + answer.string());
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const pid_t child = bytegarden::testing::spawn(
        {std::filesystem::read_symlink("/proc/self/exe").string(),
         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
        environment);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream read(answer);
    std::string uri, childBase;
    std::getline(read, uri);
    std::getline(read, childBase);
    EXPECT_EQ(uri, childBase + "/a/bad%FF%FEname.bin");
    EXPECT_TRUE(uri.starts_with("file:///")) << uri;
}

// MARK: Item actions

TEST_F(AppModelExploreTests, CopyingAPathPutsTheStoredTextOnTheClipboard) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText("before");

    model().copyRelativePath(at("a/sub/deep.txt"));
    EXPECT_EQ(clipboard->text().toStdString(), "a/sub/deep.txt");

    model().copyRelativePath(at(""));
    EXPECT_EQ(clipboard->text().toStdString(), at("").displayName);

    FileNode odd = at("c.txt");
    odd.relativePath = "odd\u202Ename.txt"; // copied as stored, not made display-safe
    model().copyRelativePath(odd);
    EXPECT_EQ(clipboard->text().toStdString(), "odd\u202Ename.txt");
    EXPECT_TRUE(model().announcement().empty());
}

// A name that is not UTF-8 leaves by every road as its bytes: the clipboard's text is the path as
// stored, and beside it the file itself, its URI made from the bytes on disk; the preview opens
// the file on disk, not the stored text.
TEST_F(AppModelExploreTests, ANameThatIsNotUTF8IsCopiedAndPreviewedByItsBytes) {
    writeFile("a/raw\xff\xfe", 10);
    const auto again = scanToEnd(services(), tree());
    ASSERT_TRUE(openAndWait(model(), again));
    const std::string base = model().scopeAccess()->url();
    const FileNode item = node(again, "a/raw\xEF\xBF\xBD\xEF\xBF\xBD");
    QClipboard* clipboard = QGuiApplication::clipboard();
    const auto uriList = [&] { return clipboard->mimeData()->data(QStringLiteral("text/uri-list")).toStdString(); };

    model().copyRelativePath(item);
    EXPECT_EQ(clipboard->text().toStdString(), item.relativePath);
    ASSERT_TRUE(waitFor([&] { return !uriList().empty(); }));
    EXPECT_EQ(uriList(), SystemBridges::fileUri(base).toStdString() + "/a/raw%FF%FE\r\n");
    EXPECT_EQ(clipboard->text().toStdString(), item.relativePath) << "the text stays beside the URI";

    // A name stored as it is on disk: both at once; a folder's URI without its trailing "/".
    model().copyRelativePath(node(again, "a/sub"));
    EXPECT_EQ(clipboard->text().toStdString(), "a/sub");
    EXPECT_EQ(uriList(), SystemBridges::fileUri(base).toStdString() + "/a/sub\r\n");

    model().quickLook(item);
    ASSERT_TRUE(waitFor([&] { return QuickLookController::shared().url() == base + "/a/raw\xff\xfe"; }));
    EXPECT_FALSE(model().errorMessage().has_value());
    if (auto* window = QuickLookController::shared().window()) window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(AppModelExploreTests, ExcludingANameMakesARuleForThatNameOnly) {
    struct Case {
        std::string name;
        std::string lookalike; // a name the rule must not match
        std::string announced;
    };
    const Case cases[] = {
        {"*.log", "server.log", "*.log"},
        {"[draft] notes", "d notes", "[draft] notes"},
        {" padded ", "padded", " padded "},
        {"back\\slash?", "back\\slashy", "back\\slash?"},
        {"bidi\u202Ename", "bidi\u202Ename2", "bidi\uFFFDname"},
    };
    for (const auto& c : cases) {
        FileNode item = at("c.txt");
        item.displayName = c.name;
        const auto before = model().exclusionRules().size();

        model().excludeName(item);
        ASSERT_TRUE(waitForModelWrites(model()));

        ASSERT_EQ(model().exclusionRules().size(), before + 1) << c.name;
        const auto& rule = model().exclusionRules().back();
        EXPECT_TRUE(rule.pattern.matches(c.name, c.name, FileKind::regular)) << c.name;
        EXPECT_FALSE(rule.pattern.matches(c.lookalike, c.lookalike, FileKind::regular)) << c.name;
        EXPECT_FALSE(rule.scopeID.has_value());
        EXPECT_TRUE(rule.enabled);
        EXPECT_EQ(rule.reason, "Added in Settings");
        EXPECT_EQ(rule.policyVersion, "user");
        EXPECT_EQ(model().announcement(), c.announced + " will be excluded from the next scan.");
    }
    // Stored, not only held by the model.
    EXPECT_EQ(services().store()->exclusionRules().size(), std::size(cases));
}

TEST_F(AppModelExploreTests, AnExclusionThatCannotBeSavedIsNotAnnounced) {
    services().database()->write([](SQLiteConnection& db) {
        db.execute("CREATE TRIGGER refuse_rules BEFORE INSERT ON exclusion_rule BEGIN SELECT RAISE(ABORT, 'no'); END");
    });
    model().announce("earlier");

    model().excludeName(at("c.txt"));
    ASSERT_TRUE(waitForModelWrites(model()));

    EXPECT_TRUE(model().exclusionRules().empty());
    EXPECT_EQ(model().announcement(), "earlier");
}

TEST_F(AppModelExploreTests, AnExclusionMadeDuringACommitIsAnnouncedOnceStored) {
    auto held = std::make_unique<bytegarden::testing::HeldWrite>(services().database(), [](SQLiteConnection&) {});
    model().announce("earlier");
    model().excludeName(at("c.txt"));
    EXPECT_TRUE(model().exclusionRules().empty());
    EXPECT_EQ(model().announcement(), "earlier") << "not said before it is saved";

    held.reset();
    ASSERT_TRUE(waitForModelWrites(model()));
    ASSERT_EQ(model().exclusionRules().size(), 1u);
    EXPECT_EQ(model().announcement(), "c.txt will be excluded from the next scan.");
}

