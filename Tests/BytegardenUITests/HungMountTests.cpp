// The application with a folder on a mount that stops answering (a network share gone quiet):
// starting a scan of it, the scan screen while it waits, its Cancel, a preview of one of its
// files and quitting never wait for the mount.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/InstanceChannel.hpp"
#include "BytegardenUI/QuickLookController.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/StatTile.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/ScanView.hpp"
#include "BytegardenUITests/FileDialogSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ScreenRendering.hpp"
#include "SlowFuse/HeldCall.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Support/OtherConnection.hpp"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <functional>
#include <future>

using namespace bytegarden;
using namespace bytegarden::testing;
using namespace std::chrono_literals;

namespace {

// A scope folder mirrored through the slow file system: a file at the top, a folder `held` whose
// inner folder a test may hold, and another folder beside it.
class HungMountTests : public ModelFixture {
protected:
    void SetUp() override {
        if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        ModelFixture::SetUp();
        writeFile("top.txt", 10);
        writeFile("held/x.txt", 20);
        writeFile("held/inner/deep.txt", 30);
        writeFile("other/y.txt", 40);
        mount_ = std::make_unique<SlowMount>(tree());
    }
    void TearDown() override {
        app_.reset();
        if (mount_) mount_->answer();
        ModelFixture::TearDown();
        mount_.reset();
    }

    SlowMount& mount() { return *mount_; }
    // Until the mount holds `count` calls, running the event loop meanwhile (the scan's start
    // comes back to the GUI thread).
    bool waitUntilHeld(long count = 1) {
        return waitFor([&] { return mount_->waiting() >= count; }, 30s);
    }
    // The application around a model of its own on the fixture's graph.
    BytegardenApp& app() {
        if (!app_) app_ = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(model().services()));
        return *app_;
    }

    // Holds every call on the mount, and returns once a call of its own is held too. The returned
    // call ends once the mount answers.
    std::future<void> hangInForce() {
        mount_->hang();
        auto held = holdACall(*mount_);
        EXPECT_TRUE(held.valid());
        return held;
    }

    bool waitForExploreOf(AppModel& model) {
        return waitFor([&] { return !model.scan() && model.route().is<AppRoute::Explore>(); }, 30s);
    }

    // The text of the first visible callout below `screen` that begins with `start`.
    static QString calloutStarting(QWidget& screen, const QString& start) {
        for (auto* callout : screen.findChildren<Callout*>())
            if (callout->isVisibleTo(&screen) && callout->text().startsWith(start)) return callout->text();
        return {};
    }

    std::unique_ptr<SlowMount> mount_;
    std::unique_ptr<BytegardenApp> app_;
};

} // namespace

// MARK: Starting a scan

// Every road to a scan asks about the folder off the GUI thread: the scan screen shows
// "Preparing…" while the mount does not answer, and the scan runs once it does.
TEST_F(HungMountTests, EveryRoadToAScanShowsPreparingWhileTheFolderDoesNotAnswer) {
    const QString folder = QString::fromStdString(mount().path().string());
    const QStringList items = BytegardenApp::commandLineItems({mount().path().string()}, "/");
    struct Road {
        const char* name;
        std::function<void()> hangAndTake;
    };
    AppModel& model = app().model();
    std::future<void> held;
    const std::vector<Road> roads{
        {"folder panel",
         [&] {
             model.chooseAndScan(mount().path());
             QFileDialog* dialog = nullptr;
             ASSERT_TRUE(waitFor([&] { return (dialog = shownFileDialog()) != nullptr; }));
             held = hangInForce();
             // The user's confirmation: what the panel then hands over is ours to prepare.
             static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
         }},
        {"drop",
         [&] {
             held = hangInForce();
             model.scanDroppedItems({QUrl::fromLocalFile(folder)});
         }},
        {"command line",
         [&] {
             held = hangInForce();
             app().open(items);
         }},
        {"hand-over",
         [&] {
             held = hangInForce();
             InstanceChannel(&app(), [&](const QStringList& handed) { app().openHandedOver(handed); }).Open(items);
         }},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        MountWatchdog watchdog(mount(), 8s);
        road.hangAndTake();
        ASSERT_TRUE(waitFor([&] { return model.scan().has_value() && model.route().is<AppRoute::Scan>(); }));
        EXPECT_FALSE(watchdog.fired()) << "the scan's start waited for the folder";
        EXPECT_FALSE(model.scan()->presentation.has_value()) << "Preparing…";
        EXPECT_EQ(model.scan()->scopeName, "mount");
        watchdog.stop();
        mount().answer();
        held.get();
        ASSERT_TRUE(waitForExploreOf(model));
        EXPECT_EQ(model.activeScope()->displayName, "mount");
    }
    EXPECT_EQ(model.recentScopes().size(), 1u) << "the folder is one scope whichever way it came";
}

// A Cancel while the folder is still being asked about returns to the screen the scan was asked
// from; nothing started, nothing is stored.
TEST_F(HungMountTests, ACancelWhileTheFolderIsPreparedReturnsToTheScreenBefore) {
    model().startScan(mount().path());
    ASSERT_TRUE(waitForExploreOf(model()));
    const AppRoute explorer = model().route();
    const auto snapshots = model().history().front().snapshots.size();

    mount().hang();
    model().startScan(mount().path());
    ASSERT_TRUE(model().route().is<AppRoute::Scan>());
    model().cancelScan();
    EXPECT_FALSE(model().scan().has_value());
    EXPECT_EQ(model().route(), explorer);
    EXPECT_EQ(model().announcement(), "Scan cancelled before anything was read.");
    EXPECT_FALSE(model().errorMessage().has_value());

    mount().answer();
    model().loadHistory();
    EXPECT_EQ(model().history().front().snapshots.size(), snapshots);
}

// MARK: The scan screen while the scan waits

// The elapsed time counts on and the screen names the folder the scan waits on, whether the scope's
// folder itself does not answer (the model prepares it) or one a walker lists.
TEST_F(HungMountTests, TheScanScreenCountsOnAndNamesTheFolderThatDoesNotAnswer) {
    struct Case {
        std::string held;
        std::filesystem::path named;
    };
    const std::vector<Case> cases{{"", mount().path()}, {"held/inner", mount().path() / "held"}};
    ContentView window(model());
    window.resize(1100, 760);
    window.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        c.held.empty() ? mount().hang() : mount().hang(c.held);
        MountWatchdog watchdog(mount(), 15s);
        model().startScan(mount().path());
        ASSERT_TRUE(waitFor([&] { return qobject_cast<ScanView*>(window.screen()) != nullptr; }));
        auto* screen = qobject_cast<ScanView*>(window.screen());
        const QString expected = QStringLiteral("Waiting for %1 to answer…").arg(QString::fromStdString(c.named.string()));
        EXPECT_TRUE(waitFor([&] { return screen->elapsedTile()->value() != QStringLiteral("0:00"); }, 10s));
        EXPECT_TRUE(waitFor([&] { return calloutStarting(*screen, "Waiting for ") == expected; }, 10s))
            << calloutStarting(*screen, "Waiting for ").toStdString();
        EXPECT_FALSE(watchdog.fired()) << "the window waited for the folder";
        watchdog.stop();
        if (!c.held.empty()) expectRendersInBothAppearances(model(), "scan-waiting");

        mount().answer();
        ASSERT_TRUE(waitForExploreOf(model()));
    }
}

// Cancel returns from the scan screen at once, leaving a walker that waits on a folder behind.
TEST_F(HungMountTests, CancelReturnsWhileAWalkerStillWaitsOnAFolderThatDoesNotAnswer) {
    mount().hang("held/inner");
    MountWatchdog watchdog(mount(), 15s);
    model().startScan(mount().path());
    ASSERT_TRUE(waitFor([&] { return model().route().is<AppRoute::Scan>() && model().scan()->presentation; }));
    ASSERT_TRUE(waitUntilHeld());

    model().cancelScan();
    ASSERT_TRUE(waitForExploreOf(model()));
    EXPECT_FALSE(watchdog.fired()) << "the cancel waited for the folder";
    EXPECT_GE(mount().waiting(), 1);
    EXPECT_EQ(model().summary()->completenessLabel, "Partial");
    EXPECT_EQ(model().announcement(), "Scan cancelled. Showing partial results.");
}

// The commit sends no progress: the elapsed time counts on while the snapshot is saved.
TEST_F(HungMountTests, TheElapsedTimeCountsOnWhileTheSnapshotIsSaved) {
    // The walk waits on the mount until the database is held, so the commit surely waits for it.
    mount().hang("held");
    model().startScan(mount().path());
    ASSERT_TRUE(waitUntilHeld());
    OtherConnection other(databaseFile().string());
    other.execute("BEGIN IMMEDIATE");
    mount().answer();

    ASSERT_TRUE(waitFor([&] {
        return model().scan() && model().scan()->presentation &&
               model().scan()->presentation->phaseLabel == "Saving snapshot\u2026";
    }));
    ContentView window(model());
    window.show();
    auto* screen = qobject_cast<ScanView*>(window.screen());
    ASSERT_NE(screen, nullptr);
    const QString saving = screen->elapsedTile()->value();
    const bool counted = waitFor([&] { return screen->elapsedTile()->value() != saving; }, 5s);
    const bool stillSaving = model().scan().has_value();
    other.execute("COMMIT");
    EXPECT_TRUE(counted && stillSaving) << "Elapsed stood at " << saving.toStdString() << " while saving";
    ASSERT_TRUE(waitForExploreOf(model()));
}

// MARK: Preview and quitting

// The preview reads its file on a thread nothing waits for: quitting (which waits for Qt's global
// pool) is not held by a file that does not answer.
TEST_F(HungMountTests, APreviewOfAFileThatDoesNotAnswerLeavesNothingForQuittingToWaitFor) {
    mount().hang("held");
    QuickLookController::shared().preview((mount().path() / "held" / "x.txt").string());
    ASSERT_TRUE(waitUntilHeld());
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(0));
    ASSERT_NE(QuickLookController::shared().window(), nullptr);
    EXPECT_TRUE(QuickLookController::shared().window()->isLoading());
    QuickLookController::shared().window()->close();
    mount().answer();
}

// Quitting while the watcher, a scan and a preview each wait on the mount: the window goes, the
// model's work stops and the database closes without waiting for the mount.
TEST_F(HungMountTests, QuittingClosesTheDatabaseWhateverTheMountDoes) {
    std::weak_ptr<AppServices> servicesLeft;
    {
        auto services = AppServices::live({{"XDG_DATA_HOME", dataHome().string()}}, dataHome());
        servicesLeft = services;
        app_ = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(std::move(services)));
    }
    AppModel& model = app_->model();
    app_->showMainWindow();
    model.startScan(mount().path());
    ASSERT_TRUE(waitForExploreOf(model));
    const ScanSnapshot snapshot = *model.snapshot();

    // The watcher's first walk, a scan's walker and the preview each wait inside `held`.
    mount().hang("held");
    ASSERT_TRUE(openAndWait(model, snapshot));
    ASSERT_TRUE(waitFor([&] { return model.isWatchingForChanges(); }));
    model.startScan(mount().path());
    QuickLookController::shared().preview((mount().path() / "held" / "x.txt").string());
    ASSERT_TRUE(waitUntilHeld(3));

    MountWatchdog watchdog(mount(), 15s);
    app_->shutdown();
    EXPECT_FALSE(app_->mainWindow().isVisible());
    app_.reset();
    EXPECT_FALSE(watchdog.fired()) << "quitting waited for the mount";
    EXPECT_TRUE(servicesLeft.expired()) << "the database is still held";
    EXPECT_GE(mount().waiting(), 1);
    watchdog.stop();
    if (auto* preview = QuickLookController::shared().window()) preview->close();
}
