#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/QtTestApp.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Platform/UserFolders.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/EndedProcess.hpp"
#include "Support/ScopedEnvironment.hpp"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

using namespace bytegarden;
using bytegarden::testing::memoryServices;
using bytegarden::testing::scanToEnd;
using bytegarden::testing::TempFolder;
using bytegarden::testing::openAndWait;

namespace {

class AppModelTests : public bytegarden::testing::QtAppTest {};

void storePreference(SQLiteLocalStore& store, PreferenceKey key, PreferenceValue value) {
    store.setPreference(UserPreference{key, std::move(value), now()});
}

ExclusionRule rule(const std::string& glob, Date createdAt) {
    ExclusionRule rule;
    rule.pattern = ExclusionPattern::nameGlob(glob);
    rule.policyVersion = "user-1";
    rule.createdAt = createdAt;
    return rule;
}

} // namespace

// MARK: Observation contract

TEST_F(AppModelTests, EqualAssignmentIsSilentAndADifferentOneNotifiesOnce) {
    AppModel model(memoryServices());
    QSignalSpy route(&model, &AppModel::routeChanged);
    QSignalSpy error(&model, &AppModel::errorMessageChanged);
    QSignalSpy minimum(&model, &AppModel::largeFilesMinBytesChanged);

    model.showWelcome();
    EXPECT_EQ(route.count(), 0);
    model.showQueue();
    model.showQueue(); // the Go menu's "Cleanup Queue" chosen twice
    EXPECT_EQ(route.count(), 1);

    // A dropped item that is not there, twice: the same sentence.
    // "Show in Folder" with no folder open, twice: the same sentence.
    const FileNode item(NodeID(), SnapshotID(), std::nullopt, std::nullopt, "left", "left", FileKind::regular, 1, 1,
                        std::nullopt, 0, {}, std::nullopt);
    model.revealInFileManager(item);
    model.revealInFileManager(item);
    EXPECT_EQ(error.count(), 1);
    model.dismissError(); // the alert's OK
    model.revealInFileManager(item);
    EXPECT_EQ(error.count(), 3);

    model.setLargeFilesMinBytes(10'000'000);
    EXPECT_EQ(minimum.count(), 0);
    model.setLargeFilesMinBytes(1);
    EXPECT_EQ(minimum.count(), 1);
}

TEST_F(AppModelTests, NonComparablePropertiesNotifyOnEveryAssignment) {
    TempFolder folder;
    folder.writeFile("inner/f.bin", "abc");
    auto services = memoryServices();
    AppModel model(services);
    ASSERT_TRUE(openAndWait(model, scanToEnd(*services, folder.path())));
    ASSERT_TRUE(bytegarden::testing::waitForMonitoring(model));
    // Each operation assigns its property the same value (or an equal-looking one) every time it
    // runs: the second run notifies as often as the first.
    struct Case {
        const char* name;
        std::function<void()> operation;
        void (AppModel::*signal)();
    };
    const Case cases[] = {
        {"scan", [&] { model.finishScan(ScanFailure(ScanFailureCode::internalError, "")); }, &AppModel::scanChanged},
        {"history", [&] { model.loadHistory(); }, &AppModel::historyChanged},
        {"cleanupFlow", [&] { model.dismissCleanup(); }, &AppModel::cleanupFlowChanged},
        {"scopeAccess", [&] { model.acquireScopeAccess(); }, &AppModel::scopeAccessChanged},
        {"explore", [&] { model.clearLocalData(); ASSERT_TRUE(bytegarden::testing::waitForModelWrites(model)); },
         &AppModel::exploreChanged},
        {"treemapScene", [&] { model.clearLocalData(); ASSERT_TRUE(bytegarden::testing::waitForModelWrites(model)); },
         &AppModel::treemapSceneChanged},
    };
    for (const auto& c : cases) {
        QSignalSpy spy(&model, c.signal);
        c.operation();
        const auto once = spy.count();
        EXPECT_GT(once, 0) << c.name;
        c.operation();
        EXPECT_EQ(spy.count(), 2 * once) << c.name;
    }

    // The watcher goes when monitoring stops and comes with the next grant.
    model.acquireScopeAccess();
    ASSERT_TRUE(bytegarden::testing::waitForMonitoring(model));
    QSignalSpy watcher(&model, &AppModel::watcherChanged);
    model.stopMonitoring();
    EXPECT_EQ(watcher.count(), 1);
}

TEST_F(AppModelTests, InPlaceChangesAlwaysNotifyOnce) {
    TempFolder folder;
    folder.writeFile("inner/f.bin", "abc");
    auto services = memoryServices();
    AppModel model(services);
    const ScanSnapshot snapshot = scanToEnd(*services, folder.path());
    ASSERT_TRUE(openAndWait(model, snapshot));
    model.beginCleanup({*snapshot.rootNodeID});
    ASSERT_TRUE(bytegarden::testing::waitFor([&] { return model.cleanupFlow().has_value(); }));
    QSignalSpy flow(&model, &AppModel::cleanupFlowChanged);
    // The acknowledgement toggled twice ends as it began and still notifies twice.
    model.acknowledgeCleanup(true);
    model.acknowledgeCleanup(false);
    EXPECT_EQ(flow.count(), 2);
    EXPECT_FALSE(model.cleanupFlow()->acknowledged);

    QSignalSpy kinds(&model, &AppModel::searchKindsChanged);
    model.includeSearchKind(FileKind::regular, true);
    model.includeSearchKind(FileKind::regular, false);
    EXPECT_EQ(kinds.count(), 2);
}

TEST_F(AppModelTests, RepeatedAnnouncementIsStoredSilentlyButSpokenEachTime) {
    AppModel model(memoryServices());
    QSignalSpy stored(&model, &AppModel::announcementChanged);
    QSignalSpy spoken(&model, &AppModel::announcementPosted);
    auto before = model.lastAnnouncementAt();
    model.announce("Scan complete.");
    model.announce("Scan complete.");
    EXPECT_EQ(stored.count(), 1);
    EXPECT_EQ(spoken.count(), 2);
    EXPECT_EQ(model.announcement(), "Scan complete.");
    EXPECT_GT(model.lastAnnouncementAt(), before);
    // An empty sentence is kept but not spoken.
    model.announce("");
    EXPECT_EQ(spoken.count(), 2);
    EXPECT_EQ(model.announcement(), "");
}

// MARK: Start-up

TEST_F(AppModelTests, FreshDatabaseGivesEveryDefault) {
    AppModel model(memoryServices());
    EXPECT_TRUE(model.route().is<AppRoute::Welcome>());
    EXPECT_EQ(model.viewMode(), ExploreViewMode::treemap);
    EXPECT_EQ(model.largeFilesMinBytes(), 10'000'000);
    EXPECT_TRUE(model.animationsEnabled());
    EXPECT_FALSE(model.diagnosticsOptIn());
    EXPECT_EQ(model.paletteStyle(), PaletteStyle::classic);
    EXPECT_EQ(model.intent(), ScanIntent::explore());
    EXPECT_FALSE(model.errorMessage());
    EXPECT_TRUE(model.recentScopes().empty());
    EXPECT_TRUE(model.exclusionRules().empty());
    EXPECT_TRUE(model.history().empty());
    EXPECT_TRUE(model.recentCleanupActions().empty());
    EXPECT_TRUE(model.queue().isEmpty());
    EXPECT_FALSE(model.mapFilter().isActive());
    EXPECT_FALSE(model.scan() || model.explore() || model.snapshot() || model.watcher() || model.scanTask());
    EXPECT_EQ(model.homeDirectoryForRelatedFiles(), std::filesystem::path(realHomeFolder()));
    EXPECT_LE(model.lastAnnouncementAt(), BootClock::now());
}

// The sentence and standard error name the folder that keeps the database and the reason.
TEST_F(AppModelTests, UnusableDatabaseFallsBackToMemoryWithTheSentence) {
    struct Case {
        const char* name;
        const char* inTheWay; // a file where the folder goes, or a folder where the file goes
        bool folder;
        const char* reason;
    };
    const Case cases[] = {
        {"a file for the folder", "Bytegarden", false, "not a directory"},
        {"a folder for the file", "Bytegarden/local.sqlite", true, "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder home;
        if (c.folder) std::filesystem::create_directories(home.path() / c.inTheWay);
        else std::ofstream(home.path() / c.inTheWay) << "in the way";
        ::testing::internal::CaptureStderr();
        auto model = BytegardenApp::makeModel([&] { return AppServices::live({}, home.path()); });
        const std::string said = ::testing::internal::GetCapturedStderr();
        const std::string sentence = "The local database in “" + (home.path() / "Bytegarden").string() +
                                     "” could not be opened: " + c.reason +
                                     ". Scans will work but will not be kept after quitting.";
        EXPECT_EQ(model->errorMessage(), sentence);
        EXPECT_NE(said.find(sentence), std::string::npos) << said;
        EXPECT_EQ(model->services()->databaseLocation(), "in memory");
        EXPECT_FALSE(model->services()->isSandboxed());
        EXPECT_TRUE(model->route().is<AppRoute::Welcome>());
    }
    // A failure that names nothing keeps the plain sentence.
    auto unnamed = BytegardenApp::makeModel([]() -> std::shared_ptr<AppServices> { throw std::runtime_error("?"); });
    EXPECT_EQ(unnamed->errorMessage(), std::optional<std::string>(BytegardenApp::fallbackSentence));

    TempFolder home;
    auto usable = BytegardenApp::makeModel([&] { return AppServices::live({}, home.path() / "ok"); });
    EXPECT_FALSE(usable->errorMessage());
}

// Every road into a data folder that cannot be used names the database's folder and the reason, in
// the notice and on standard error: the launch's own (the process environment, its database opened
// on a thread of its own), and the live graph asked for directly. One folder in the way of the data
// folder itself is no different from one in the way of the database's folder. A symbolic link that
// points nowhere is named as such, wherever it stands on the way.
TEST_F(AppModelTests, EveryRoadIntoAnUnusableDataFolderNamesTheFolderAndTheReason) {
    struct Case {
        const char* name;
        const char* dataHome; // $XDG_DATA_HOME, in a temporary folder
        const char* inTheWay; // a file there, a folder where the database file goes, or a link
        bool folder;
        const char* reason;   // none: the link in the way is named
        const char* linkTo = nullptr; // a target that does not exist
    };
    const Case cases[] = {
        {"the data folder is a file", "data", "data", false, "not a directory"},
        {"the database's folder is a file", "data", "data/Bytegarden", false, "not a directory"},
        {"a folder for the database file", "data", "data/Bytegarden/local.sqlite", true, "unable to open database file"},
        {"a file on the way to the data folder", "file/data", "file", false, "not a directory"},
        {"the data folder is a link to nothing", "data", "data", false, nullptr, "gone"},
        {"the database's folder is a link to nothing", "data", "data/Bytegarden", false, nullptr, "../gone"},
        {"a link to nothing on the way to the data folder", "link/data", "link", false, nullptr, "/nonexistent-target"},
    };
    struct Road {
        const char* name;
        std::function<std::unique_ptr<AppModel>()> make;
    };
    const Road roads[] = {
        {"the launch", [] { return BytegardenApp::makeModel(); }},
        {"the live graph", [] { return BytegardenApp::makeModel([] { return AppServices::live(); }); }},
    };
    for (const auto& road : roads)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(road.name) + ": " + c.name);
            TempFolder home;
            const auto inTheWay = home.path() / c.inTheWay;
            if (c.linkTo) {
                std::filesystem::create_directories(inTheWay.parent_path());
                std::filesystem::create_symlink(c.linkTo, inTheWay);
            } else if (c.folder) {
                std::filesystem::create_directories(inTheWay);
            } else {
                home.writeFile(c.inTheWay, "in the way");
            }
            const auto dataHome = home.path() / c.dataHome;
            bytegarden::testing::ScopedEnvironment given("XDG_DATA_HOME", dataHome.string());
            ::testing::internal::CaptureStderr();
            auto model = road.make();
            const std::string said = ::testing::internal::GetCapturedStderr();
            const std::string reason = c.reason ? c.reason : "the link “" + inTheWay.string() + "” points nowhere";
            const std::string sentence = "The local database in “" + (dataHome / "Bytegarden").string() +
                                         "” could not be opened: " + reason +
                                         ". Scans will work but will not be kept after quitting.";
            EXPECT_EQ(model->errorMessage(), sentence);
            EXPECT_NE(said.find("Bytegarden: " + sentence + "\n"), std::string::npos) << said;
            EXPECT_EQ(model->services()->databaseLocation(), "in memory");
        }
}

// A data folder on a file system that maps no shared memory (the slow pass-through with no rule):
// the database opens there, with no sentence, and keeps the scans.
TEST_F(AppModelTests, ADataFolderWithoutSharedMemoryKeepsTheScans) {
    if (auto why = bytegarden::testing::SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    TempFolder home, tree;
    std::ofstream(tree.path() / "one.bin") << "x";
    bytegarden::testing::SlowMount mount(home.path());
    {
        auto model = BytegardenApp::makeModel([&] { return AppServices::live({}, mount.path()); });
        EXPECT_EQ(model->errorMessage(), std::nullopt);
        EXPECT_EQ(model->services()->databaseLocation(), (mount.path() / "Bytegarden" / "local.sqlite").string());
        scanToEnd(*model->services(), tree.path());
    }
    auto again = AppServices::live({}, mount.path());
    AppModel model(again);
    ASSERT_EQ(model.recentScopes().size(), 1u);
    EXPECT_EQ(again->repository()->snapshots(model.recentScopes().front().id).size(), 1u);
}

// The user's data folder did not answer as the application started: nothing asks it again before
// the window (the live graph is not tried), scans are kept in memory, and the sentence names the
// folder, also once a scan started with the application runs.
TEST_F(AppModelTests, ASilentDataFolderKeepsScansInMemoryAndSaysWhichFolder) {
    TempFolder tree;
    std::ofstream(tree.path() / "one.bin") << "x";
    bool asked = false;
    auto model = BytegardenApp::makeModel(
        [&]() -> std::shared_ptr<AppServices> {
            asked = true;
            return nullptr;
        },
        std::string("/mnt/share/home/.local/share"));
    EXPECT_FALSE(asked);
    const std::optional<std::string> sentence("The data folder “/mnt/share/home/.local/share” does not answer. Scans "
                                              "will work but will not be kept after quitting.");
    EXPECT_EQ(model->errorMessage(), sentence);
    EXPECT_EQ(model->services()->databaseLocation(), "in memory");

    BytegardenApp app(std::move(model));
    app.open({QString::fromStdString(tree.string())});
    EXPECT_EQ(app.model().errorMessage(), sentence);
    ASSERT_TRUE(bytegarden::testing::waitFor(
        [&] { return !app.model().scan() && app.model().route().is<AppRoute::Explore>(); }));
    EXPECT_EQ(app.model().errorMessage(), sentence);
}

// SQLite opens a file it may not write read-only without a word; every scan would then fail
// with a retry sentence that cannot help. A file that can be read is shown read-only, and the
// sentence says so. Root writes every file, so each start runs as "nobody".
TEST_F(AppModelTests, ADatabaseThatCannotBeWrittenShowsItsHistoryReadOnlyAndSaysSo) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        fs::perms folder;
        fs::perms file;
    };
    const Case cases[] = {
        {"read-only file", fs::perms::all, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read},
        {"read-only folder", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec,
         fs::perms::all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder home, tree;
        scanToEnd(*AppServices::live({}, home.path()), tree.path()); // the file exists and holds a scan
        const auto file = home.path() / "Bytegarden" / "local.sqlite";
        fs::permissions(home.path(), fs::perms::all);
        fs::permissions(tree.path(), fs::perms::all);
        fs::permissions(home.path() / "Bytegarden", c.folder);
        fs::permissions(file, c.file);

        const auto expected = file.string() + "|The local database “" + file.string() +
                              "” cannot be written. Its scans are shown read-only, and new scans cannot be kept "
                              "until it can be written.|1|refused";
        const auto started = [&] {
            auto model = BytegardenApp::makeModel([&] { return AppServices::live({}, home.path()); });
            const auto said = model->errorMessage().value_or("");
            model->dismissError();
            model->startScan(tree.path());
            const bool refused = !model->scan() && model->errorMessage() == std::optional<std::string>(said);
            return model->services()->databaseLocation() + "|" + said + "|" + std::to_string(model->history().size()) +
                   "|" + (refused ? "refused" : "scanning");
        };
        // In a process started afresh, not a fork of this one, whose other threads may hold a lock
        // (the allocator's) the child would wait for forever. It keeps root as its saved user, to
        // clear its own folders away after.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                const bool root = ::geteuid() == 0;
                std::string said = "could not start as another user";
                if (!root || (::setresgid(65534, 65534, 0) == 0 && ::setresuid(65534, 65534, 0) == 0)) said = started();
                if (root && ::setresuid(0, 0, 0) == 0 && ::setresgid(0, 0, 0) == 0) {
                    std::error_code ignored;
                    fs::permissions(home.path() / "Bytegarden", fs::perms::owner_all, ignored);
                    fs::remove_all(home.path(), ignored);
                    fs::remove_all(tree.path(), ignored);
                }
                std::fprintf(stderr, "%s\n", said == expected ? "started read-only" : said.c_str());
                std::fflush(stderr);
                ::_exit(said == expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "started read-only");
        fs::permissions(home.path() / "Bytegarden", fs::perms::owner_all);
    }
}

// A scan killed with its process left its job "running"; the next start ends it as interrupted,
// and leaves alone the job of a process that still runs.
TEST_F(AppModelTests, JobsLeftRunningByAnEndedProcessAreMarkedFailedAtStart) {
    TempFolder data, tree;
    ScanSnapshot finished;
    std::optional<ScanJob> ghost;
    std::optional<ScanJob> live;
    {
        auto services = AppServices::live({}, data.path());
        finished = scanToEnd(*services, tree.path());
        const auto running = [&] {
            return ScanJob(JobID(), finished.scopeID, now(), std::nullopt, ScanPhase::enumerating,
                           ScanStatus::running, ScanCounters{}, "engine", "none", std::nullopt);
        };
        ghost.emplace(running());
        live.emplace(running());
        services->store()->save(*ghost);
        // The ghost's process has ended by the time the application starts again.
        bytegarden::test::leaveToEndedProcess(*services->database(), ghost->id);
        services->store()->save(*live);
    }

    auto services = AppServices::live({}, data.path());
    AppModel model(services);
    std::optional<ScanJob> ended;
    EXPECT_TRUE(bytegarden::testing::waitFor([&] {
        ended = services->store()->job(ghost->id);
        return ended && ended->status() != ScanStatus::running;
    }));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status(), ScanStatus::failed);
    EXPECT_EQ(ended->failureMessage, std::optional<std::string>("interrupted"));
    EXPECT_TRUE(ended->endedAt.has_value());
    EXPECT_EQ(services->store()->job(finished.jobID)->status(), ScanStatus::completed);
    EXPECT_EQ(services->store()->job(live->id)->status(), ScanStatus::running);
    model.shutdown();
}

TEST_F(AppModelTests, StoredStateIsLoadedWhenTheModelIsCreated) {
    TempFolder data;
    TempFolder older, newer, empty;
    newer.writeFile("big.bin", std::string(9000, 'x'));
    older.writeFile("small.bin", "x");
    ScopeID scanned1, scanned2;
    {
        auto services = AppServices::live({}, data.path());
        scanned1 = scanToEnd(*services, older.path()).scopeID;
        scanned2 = scanToEnd(*services, newer.path()).scopeID;
        // A scope without snapshots, saved last, so it is the most recently updated.
        services->store()->save(volumeScopeForSelectedURL(empty.string(), std::nullopt, false));
        auto& store = *services->store();
        store.save(rule("*.tmp", now() - std::chrono::hours(2)));
        store.save(rule("node_modules", now() - std::chrono::hours(1)));
        storePreference(store, PreferenceKey::accentTheme, PreferenceValue::fromString("ember"));
        storePreference(store, PreferenceKey::diagnosticsConsentVersion, PreferenceValue::fromString("old-consent"));
        storePreference(store, PreferenceKey::animationsEnabled, PreferenceValue::fromString("no"));
    }
    AppModel model(AppServices::live({}, data.path()));

    ASSERT_EQ(model.recentScopes().size(), 3u);
    EXPECT_EQ(model.recentScopes()[1].id, scanned2);
    EXPECT_EQ(model.recentScopes()[2].id, scanned1);
    ASSERT_EQ(model.exclusionRules().size(), 2u);
    EXPECT_EQ(model.exclusionRules()[0].pattern, ExclusionPattern::nameGlob("*.tmp"));
    EXPECT_EQ(model.paletteStyle(), PaletteStyle::ember);
    EXPECT_TRUE(model.diagnosticsOptIn());
    EXPECT_TRUE(model.animationsEnabled()); // a text where a flag belongs is ignored
    // The scope without snapshots has no entry; the others keep the scope order.
    ASSERT_EQ(model.history().size(), 2u);
    EXPECT_EQ(model.history()[0].scope.id, scanned2);
    EXPECT_EQ(model.history()[1].scope.id, scanned1);
    EXPECT_EQ(model.history()[0].snapshots.size(), 1u);
}

TEST_F(AppModelTests, PreferencesAreTakenOnlyFromTheirOwnKindOfValue) {
    struct Case {
        PreferenceKey key;
        PreferenceValue value;
        bool animations;
        bool diagnostics;
        PaletteStyle style;
    };
    const Case cases[] = {
        {PreferenceKey::accentTheme, PreferenceValue::fromString("neon"), true, false, PaletteStyle::classic},
        {PreferenceKey::accentTheme, PreferenceValue::fromString("Ember"), true, false, PaletteStyle::classic},
        {PreferenceKey::accentTheme, PreferenceValue::fromString("graphite"), true, false, PaletteStyle::graphite},
        {PreferenceKey::diagnosticsConsentVersion, PreferenceValue::fromString("privacy-2026-09-01"), true, true,
         PaletteStyle::classic},
        {PreferenceKey::diagnosticsConsentVersion, PreferenceValue::fromString(""), true, false,
         PaletteStyle::classic},
        {PreferenceKey::diagnosticsConsentVersion, PreferenceValue::fromBool(true), true, false,
         PaletteStyle::classic},
        {PreferenceKey::animationsEnabled, PreferenceValue::fromBool(false), false, false, PaletteStyle::classic},
        {PreferenceKey::animationsEnabled, PreferenceValue::fromInt(0), true, false, PaletteStyle::classic},
    };
    for (const auto& c : cases) {
        auto services = memoryServices();
        storePreference(*services->store(), c.key, c.value);
        AppModel model(services);
        EXPECT_EQ(model.animationsEnabled(), c.animations) << toText(c.key);
        EXPECT_EQ(model.diagnosticsOptIn(), c.diagnostics) << toText(c.key);
        EXPECT_EQ(model.paletteStyle(), c.style) << toText(c.key);
    }
}

TEST_F(AppModelTests, CleanupLogKeepsTheNewest200Actions) {
    TempFolder folder;
    folder.writeFile("f.bin", "abc");
    auto services = memoryServices();
    auto snapshot = scanToEnd(*services, folder.path());
    CleanupPlan plan;
    plan.snapshotID = snapshot.id;
    plan.createdAt = now();
    services->store()->save(plan);
    std::vector<CleanupAction> actions;
    for (int i = 0; i < 250; ++i) {
        CleanupAction action;
        action.planID = plan.id;
        action.nodeID = *snapshot.rootNodeID;
        action.result = CleanupResult::succeeded();
        action.recordedAt = now() - std::chrono::minutes(250 - i); // the last one is the newest
        actions.push_back(action);
    }
    services->store()->save(actions);

    AppModel model(services);
    ASSERT_EQ(model.recentCleanupActions().size(), 200u);
    EXPECT_EQ(model.recentCleanupActions().front().id, actions.back().id);
    EXPECT_EQ(model.recentCleanupActions().back().id, actions[50].id);
}

// MARK: Navigation

TEST_F(AppModelTests, RouteOperationsSetTheirRoutes) {
    AppModel model(memoryServices());
    struct Case {
        void (AppModel::*operation)();
        std::size_t routeCase;
    };
    const Case cases[] = {
        {&AppModel::showSettings, AppRoute(AppRoute::Settings{}).value.index()},
        {&AppModel::showAbout, AppRoute(AppRoute::About{}).value.index()},
        {&AppModel::showQueue, AppRoute(AppRoute::Queue{}).value.index()},
        {&AppModel::showHistory, AppRoute(AppRoute::History{}).value.index()},
        {&AppModel::showWelcome, AppRoute(AppRoute::Welcome{}).value.index()},
    };
    for (const auto& c : cases) {
        (model.*c.operation)();
        EXPECT_EQ(model.route().value.index(), c.routeCase);
    }
}

TEST_F(AppModelTests, ShowHistoryReloadsTheHistoryFirst) {
    TempFolder folder;
    folder.writeFile("f.bin", "abc");
    auto services = memoryServices();
    AppModel model(services);
    scanToEnd(*services, folder.path());
    model.loadPersisted(); // the scope list and its history, as after a finished scan
    ASSERT_EQ(model.history().size(), 1u);
    // Scanned again elsewhere: the history read before has one snapshot of it.
    ScanOptions options(2, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
    auto stream = services->coordinator()->start(model.recentScopes().at(0), options);
    while (stream->next()) {
    }
    ASSERT_EQ(model.history()[0].snapshots.size(), 1u);
    QSignalSpy history(&model, &AppModel::historyChanged);
    model.showHistory();
    EXPECT_EQ(history.count(), 1);
    EXPECT_EQ(model.history().size(), 1u);
    EXPECT_EQ(model.history()[0].snapshots.size(), 2u);
    EXPECT_TRUE(model.route().is<AppRoute::History>());
}

TEST_F(AppModelTests, BackToExploreNeedsAnOpenSnapshotAndNamesTheCurrentFolder) {
    TempFolder folder;
    folder.writeFile("inner/f.bin", "abc");
    auto services = memoryServices();
    AppModel model(services);
    model.showSettings();
    model.backToExplore();
    EXPECT_TRUE(model.route().is<AppRoute::Settings>());

    auto snapshot = scanToEnd(*services, folder.path());
    ASSERT_TRUE(openAndWait(model, snapshot));
    model.showSettings();
    model.backToExplore();
    EXPECT_EQ(model.route(), AppRoute(AppRoute::Explore{snapshot.id, snapshot.rootNodeID}));

    NodeID inner;
    for (const auto& child : services->repository()->children(*snapshot.rootNodeID, snapshot.id))
        if (child.displayName == "inner") inner = child.id;
    model.drillDown(inner);
    model.showSettings();
    model.backToExplore();
    EXPECT_EQ(model.route(), AppRoute(AppRoute::Explore{snapshot.id, inner}));
}

// MARK: Background work and shutdown

TEST_F(AppModelTests, ResultsReachTheModelOnItsThreadAndNeverAfterItIsGone) {
    auto model = std::make_unique<AppModel>(memoryServices());
    std::optional<int> delivered;
    std::thread::id deliveredOn;
    model->runOnPool<int>([] { return 42; },
                                [&](AppModel&, std::shared_future<int> result) {
                                    delivered = result.get();
                                    deliveredOn = std::this_thread::get_id();
                                });
    EXPECT_TRUE(QTest::qWaitFor([&] { return delivered.has_value(); }, 5000));
    EXPECT_EQ(delivered, 42);
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());

    // A failure arrives as the result's exception.
    std::optional<std::string> failure;
    model->runOnPool<int>([]() -> int { throw std::runtime_error("no disk"); },
                                [&](AppModel&, std::shared_future<int> result) {
                                    try {
                                        result.get();
                                    } catch (const std::exception& error) {
                                        failure = error.what();
                                    }
                                });
    EXPECT_TRUE(QTest::qWaitFor([&] { return failure.has_value(); }, 5000));
    EXPECT_EQ(failure, "no disk");

    // A step posted for a model that is gone is dropped.
    bool ran = false;
    QPointer<AppModel> weak(model.get());
    model.reset();
    AppModel::postToModel(weak, [&](AppModel&) { ran = true; });
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST_F(AppModelTests, ShutdownStopsTheTasksAndWaitsForBackgroundWork) {
    TempFolder folder;
    folder.writeFile("inner/f.bin", "abc");
    auto gate = std::make_shared<bytegarden::testing::ScanGate>();
    AppServices::StandIns standIns;
    standIns.scanResolver = gate;
    auto services = memoryServices(standIns);
    AppModel model(services);
    ASSERT_TRUE(openAndWait(model, scanToEnd(*services, folder.path()))); // monitoring runs the capacity task
    ASSERT_TRUE(bytegarden::testing::waitForMonitoring(model));
    gate->hold();
    model.startScan(folder.path());
    ASSERT_TRUE(bytegarden::testing::waitFor([&] { return gate->waiting() == 1 && bytegarden::testing::scanHasStarted(model); }));
    const JobID job = model.scan()->jobID;
    const TaskHandle scanTask = model.scanTask();
    const TaskHandle capacity = model.capacityTask();
    ASSERT_TRUE(scanTask && capacity);

    // The scan's run ends only once this job lets it go: shutdown, waiting for the scan, must
    // still be waiting for the job too.
    std::vector<std::string> steps;
    std::atomic<bool> finished = false;
    model.runOnPool<void>(
        [&] {
            if (bytegarden::testing::waitUntil([&] { return scanTask->isCancelled(); })) steps.push_back("cancel scan");
            if (!capacity->isCancelled()) steps.push_back("wait for scan");
            gate->letGo();
            finished = true;
        },
        [](AppModel&, std::shared_future<void>) {});

    model.shutdown();
    EXPECT_TRUE(finished);
    const auto ended = services->coordinator()->job(job);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(isTerminal(ended->status())) << "the scan's run was waited for";
    steps.push_back(capacity->isCancelled() ? "cancel capacity" : "capacity left running");
    EXPECT_EQ(steps, (std::vector<std::string>{"cancel scan", "wait for scan", "cancel capacity"}));
    EXPECT_TRUE(scanTask->isCancelled());
    EXPECT_TRUE(capacity->isCancelled());
    EXPECT_FALSE(model.runOnPool<int>([] { return 1; }, [](AppModel&, std::shared_future<int>) {}));
}
