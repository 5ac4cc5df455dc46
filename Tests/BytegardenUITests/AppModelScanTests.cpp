#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/FileDialogSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ScreenRenderSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Platform/Bookmark.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Support/HeldWrite.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QFileDialog>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <fmt/format.h>
#include <unistd.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// Records every route and every spoken sentence of a model, in order.
class Journal {
public:
    explicit Journal(AppModel& model) : model_(model) {
        QObject::connect(&model, &AppModel::routeChanged, &context_, [this] { routes.push_back(model_.route()); });
        QObject::connect(&model, &AppModel::announcementPosted, &context_,
                         [this](const QString& text) { sentences.push_back(text.toStdString()); });
        QObject::connect(&model, &AppModel::snapshotChanged, &context_, [this] {
            if (model_.snapshot()) opened.push_back(model_.snapshot()->id);
        });
    }
    bool said(const std::string& sentence) const {
        return std::find(sentences.begin(), sentences.end(), sentence) != sentences.end();
    }

    std::vector<AppRoute> routes;
    std::vector<std::string> sentences;
    std::vector<SnapshotID> opened;

private:
    AppModel& model_;
    QObject context_;
};

class AppModelScanTests : public ModelFixture {
protected:
    std::unique_ptr<bytegarden::testing::SlowMount> heldMount_;

    // A scanned tree: a/ with two files, b/ with one, and a file at the top.
    void fillTree() {
        writeFile("a/one.bin", 4000);
        writeFile("a/two.bin", 3000);
        writeFile("b/three.bin", 2000);
        writeFile("top.txt", 10);
    }

    // Waits for the scan to end and for its snapshot to be shown.
    bool waitForExplore() {
        return waitFor([&] { return !model().scan() && model().route().is<AppRoute::Explore>(); });
    }

    // Waits until the scan screen shows a scan that runs: its folder prepared, its job started.
    bool waitForRunningScan() {
        return waitFor([&] {
            const auto* scan = model().route().as<AppRoute::Scan>();
            return scan && services().coordinator()->job(scan->jobID).has_value();
        });
    }

    void TearDown() override {
        ModelFixture::TearDown();
        heldMount_.reset();
    }

    // A tree whose scan still walks when the test acts on it: where the machine has a slow mount,
    // the large tree mirrored there, one of its folders answering only once the test has ended;
    // elsewhere the large tree itself, which takes a while to walk.
    std::filesystem::path runningTree() {
        if (!heldMount_ && bytegarden::testing::SlowMount::unavailableReason().empty()) {
            heldMount_ = std::make_unique<bytegarden::testing::SlowMount>(slowTree());
            heldMount_->hang("d20");
        }
        return heldMount_ ? heldMount_->path() : slowTree();
    }

    // A tree that takes a while to walk, made once for the tests that act while a scan runs.
    static const std::filesystem::path& slowTree() {
        static TempFolder folder;
        static bool made = false;
        if (!made) {
            for (int d = 0; d < 40; ++d) {
                auto dir = folder.makeFolder(fmt::format("d{}", d));
                for (int f = 0; f < 1000; ++f) {
                    int fd = ::open((dir / fmt::format("f{}", f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                    if (fd >= 0) ::close(fd);
                }
            }
            made = true;
        }
        return folder.path();
    }

    // Lists the applications of tree/, which holds one (Tool.app), and returns it.
    InstalledApp listTool() {
        writeInfoPlist(tree() / "Applications" / "Tool.app", "org.example.tool", PlistFormat::xml);
        model().scanApplications(tree());
        EXPECT_TRUE(waitForScanEnd());
        EXPECT_TRUE(model().applications().has_value());
        // An uninstall asked for while the facts are still read waits for them instead of beginning.
        EXPECT_TRUE(waitFor([&] { return !model().isReadingApplicationFacts(); }));
        return model().applications()->apps.at(0);
    }
    // An applications scan of tree/ that runs until it is let go.
    bool startHeldApplicationsScan() {
        scanGate().hold();
        model().scanApplications(tree());
        return waitFor([&] { return scanHasStarted(model()); });
    }

    ScanOptions options() { return ScanOptions(2, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {}); }
};

ScanProgress progressOf(std::int64_t files) {
    ScanProgress progress;
    progress.phase = ScanPhase::enumerating;
    progress.counters.visited = files;
    progress.counters.files = files;
    progress.counters.logicalBytes = files * 1000;
    progress.elapsed = std::chrono::seconds(3);
    return progress;
}

} // namespace

// MARK: A scan from start to end

TEST_F(AppModelScanTests, AScanShowsTheScanScreenThenOpensItsSnapshotAndSaysItIsComplete) {
    fillTree();
    Journal journal(model());
    std::vector<std::string> phases; // the scan screen's phase text, as each progress arrived
    QObject context;
    QObject::connect(&model(), &AppModel::scanChanged, &context, [&] {
        if (model().scan() && model().scan()->presentation &&
            (phases.empty() || phases.back() != model().scan()->presentation->phaseLabel))
            phases.push_back(model().scan()->presentation->phaseLabel);
    });

    model().startScan(tree());
    ASSERT_TRUE(model().scan().has_value());
    EXPECT_EQ(model().scan()->scopeName, "tree");
    EXPECT_FALSE(model().scan()->presentation.has_value());
    // The folder is prepared off the GUI thread; the scope is the active one once it is.
    ASSERT_TRUE(waitFor([&] { return model().activeScope().has_value(); }));
    ASSERT_TRUE(waitForExplore());

    ASSERT_GE(journal.routes.size(), 2u);
    ASSERT_NE(journal.routes.front().as<AppRoute::Scan>(), nullptr) << "the scan screen comes first";
    // It shows "Preparing…" until the scan's job has started, then names that job.
    const AppRoute* lastScan = nullptr;
    for (const auto& route : journal.routes)
        if (route.is<AppRoute::Scan>()) lastScan = &route;
    const auto* scanRoute = lastScan->as<AppRoute::Scan>();
    auto job = services().coordinator()->job(scanRoute->jobID);
    ASSERT_TRUE(job.has_value()) << "the route names the real job";

    ASSERT_TRUE(model().snapshot().has_value());
    const auto& snapshot = *model().snapshot();
    EXPECT_EQ(snapshot.jobID, scanRoute->jobID);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Explore{snapshot.id, *snapshot.rootNodeID}));
    EXPECT_EQ(model().explore()->children().size(), 3u);
    EXPECT_EQ(model().summary()->completenessLabel, "Complete");
    EXPECT_EQ(journal.sentences.front(), "Scan started.");
    EXPECT_EQ(journal.sentences.back(), "Scan complete.");
    EXPECT_EQ(model().announcement(), "Scan complete.");
    EXPECT_EQ(model().intent(), ScanIntent::explore());
    ASSERT_GE(phases.size(), 2u);
    EXPECT_EQ(phases[phases.size() - 2], "Adding up sizes\u2026");
    EXPECT_EQ(phases.back(), "Saving snapshot\u2026");

    // The persisted state is read again: the new scope and its snapshot are there.
    ASSERT_EQ(model().recentScopes().size(), 1u);
    EXPECT_EQ(model().recentScopes()[0].id, snapshot.scopeID);
    ASSERT_EQ(model().history().size(), 1u);
    EXPECT_EQ(model().history()[0].snapshots.size(), 1u);
}

TEST_F(AppModelScanTests, ChoosingTheSameFolderAgainReusesItsScopeAndAFolderInsideMakesANewOne) {
    fillTree();
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    auto first = *model().activeScope();

    model().startScan(tree() / "." / "a" / ".."); // the same folder, standardized
    ASSERT_TRUE(waitFor([&] { return !model().scan() && model().history()[0].snapshots.size() == 2; }));
    EXPECT_EQ(model().activeScope()->id, first.id);
    EXPECT_EQ(model().activeScope()->bookmark, first.bookmark);
    EXPECT_EQ(model().recentScopes().size(), 1u);

    model().startScan(tree() / "a");
    ASSERT_TRUE(waitFor([&] { return !model().scan() && model().recentScopes().size() == 2; }));
    EXPECT_NE(model().activeScope()->id, first.id);
    EXPECT_EQ(model().activeScope()->displayName, "a");
}

// Two launches at once with the same folder: the second hands it over while the first one's scan
// of it is still being prepared, or already runs (its scope is stored, but the recent scopes are
// read again only at a scan's end). The folder keeps one scope: one recent place, one history entry.
TEST_F(AppModelScanTests, TwoRequestsForOneFolderBackToBackKeepOneScope) {
    for (const bool firstRuns : {false, true}) {
        const std::string name = firstRuns ? "runs" : "prepared";
        SCOPED_TRACE(name);
        writeFile(name + "/one.bin", 10);
        const QStringList items = BytegardenApp::commandLineItems({(tree() / name).string()}, "/");
        scanGate().hold();
        BytegardenApp::open(model(), items);
        if (firstRuns) {
            ASSERT_TRUE(waitFor([&] { return scanHasStarted(model()); }));
        }
        BytegardenApp::open(model(), items);
        scanGate().letGo();
        ASSERT_TRUE(waitForExplore());

        auto scopesOfFolder = [&](const std::vector<VolumeScope>& scopes) {
            return std::count_if(scopes.begin(), scopes.end(), [&](const VolumeScope& scope) {
                return Bookmark::storedPath(scope.bookmark) == (tree() / name).string();
            });
        };
        EXPECT_EQ(scopesOfFolder(services().store()->scopes()), 1);
        EXPECT_EQ(scopesOfFolder(model().recentScopes()), 1);
        EXPECT_EQ(std::count_if(model().history().begin(), model().history().end(),
                                [&](const auto& entry) { return entry.scope.displayName == name; }),
                  1);
    }
}

TEST_F(AppModelScanTests, RescanningMakesAnotherSnapshotOfTheActiveScopeAndOpensIt) {
    fillTree();
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    auto first = *model().snapshot();

    writeFile("c/new.bin", 50'000);
    model().rescanActiveScope();
    ASSERT_TRUE(waitFor([&] { return !model().scan() && model().snapshot() && model().snapshot()->id != first.id; }));
    EXPECT_EQ(model().snapshot()->scopeID, first.scopeID);
    EXPECT_EQ(model().explore()->children().front().displayName, "c");
    EXPECT_EQ(model().history()[0].snapshots.size(), 2u);
}

TEST_F(AppModelScanTests, RescanningWithoutAnActiveScopeDoesNothing) {
    QSignalSpy scan(&model(), &AppModel::scanChanged);
    model().rescanActiveScope();
    EXPECT_EQ(scan.count(), 0);
    EXPECT_FALSE(model().scan().has_value());
}

// MARK: Cancelling

TEST_F(AppModelScanTests, CancellingARunningScanOpensThePartialSnapshot) {
    Journal journal(model());
    model().startScan(runningTree());
    ASSERT_TRUE(waitForRunningScan());

    model().cancelScan();
    EXPECT_TRUE(model().scan()->isCancelling);
    ASSERT_TRUE(waitForExplore());

    EXPECT_EQ(model().summary()->completenessLabel, "Partial");
    EXPECT_EQ(journal.sentences.back(), "Scan cancelled. Showing partial results.");
}

// A scan stopped before its folder was listed leaves that folder unknown, not empty: the map says so,
// as the details do.
TEST_F(AppModelScanTests, AFolderTheCancelledScanNeverReadSaysItWasNotRead) {
    fillTree();
    ASSERT_TRUE(startHeldScan());
    ASSERT_TRUE(endHeldScan());
    ASSERT_TRUE(model().explore().has_value());
    ASSERT_EQ(model().summary()->completenessLabel, "Partial");
    EXPECT_TRUE(model().explore()->children().empty());

    TreemapView map(model());
    map.resize(800, 600);
    map.show();
    ASSERT_TRUE(waitFor([&] { return model().treemapScene().has_value(); }));
    QApplication::processEvents();
    EXPECT_TRUE(map.canvas()->emptyState()->isVisible());
    EXPECT_EQ(map.canvas()->emptyTitle()->text(), "This folder was not read.");
    EXPECT_EQ(map.canvas()->emptyDetail()->text(),
              "The scan stopped before reading it. Its contents are unknown, not empty.");
    const auto caveats = ExploreModel::caveats(model().explore()->current());
    // It was never opened: not "not read to the end".
    EXPECT_NE(std::find(caveats.begin(), caveats.end(), "Not read; the scan stopped before reading it"),
              caveats.end());
    // How many items it holds is not known either: not "0 items".
    EXPECT_NE(model().explore()->accessibilityLabel(model().explore()->current()).find("unknown item count"),
              std::string::npos);
    ExploreView screen(model());
    renderInBothAppearances(screen, "explore-cancelled-not-read");
}

// The job is unknown until `started` arrives; the request must wait for it, not vanish.
TEST_F(AppModelScanTests, ACancelAskedBeforeTheScanStartedStillCancelsIt) {
    Journal journal(model());
    // A scope already made: its scan starts at once, with nothing of the file system to ask first.
    model().startScan(model().findOrCreateScope(runningTree()));
    model().cancelScan(); // nothing has been delivered yet: the start runs on a worker
    EXPECT_TRUE(model().scan()->isCancelling);

    ASSERT_TRUE(waitForExplore());
    EXPECT_EQ(journal.sentences.back(), "Scan cancelled. Showing partial results.");
    EXPECT_EQ(model().snapshot()->completeness, SnapshotCompleteness::partial);
}

// The superseded scan runs on to its partial snapshot; none of its events may touch the new scan.
TEST_F(AppModelScanTests, ASupersededScansEventsNeverReachTheNewerScan) {
    fillTree();
    Journal journal(model());
    model().startScan(runningTree());
    ASSERT_TRUE(waitForRunningScan());
    const JobID superseded = model().route().as<AppRoute::Scan>()->jobID;

    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    const SnapshotID shown = model().snapshot()->id;
    // Let the old run end and its remaining events arrive: once every run has ended its stream,
    // what is left of them is queued on this thread.
    ASSERT_TRUE(waitFor([&] {
        auto job = services().coordinator()->job(superseded);
        return job && isTerminal(job->status());
    }));
    services().coordinator()->cancelAllAndWait();
    QCoreApplication::processEvents();

    EXPECT_EQ(model().snapshot()->id, shown);
    EXPECT_EQ(journal.opened, std::vector<SnapshotID>{shown});
    EXPECT_FALSE(journal.said("Scan cancelled. Showing partial results."));
    EXPECT_EQ(journal.sentences.back(), "Scan complete.");
    EXPECT_FALSE(model().scan().has_value());
    EXPECT_EQ(model().snapshot()->scopeID, model().activeScope()->id);
    ASSERT_FALSE(model().history().empty());
}

// A folder handed over while the scan before it saves what it read waits for that save (here held
// as long as a large snapshot's takes), and the scan screen says what it waits for.
TEST_F(AppModelScanTests, AScanAskedForDuringTheSaveOfTheOneBeforeSaysItWaitsForThatSave) {
    fillTree();
    ASSERT_TRUE(startHeldScan());
    TempFolder other;
    other.writeFile("one.txt", "x");
    {
        HeldWrite saving(services().database(), [](SQLiteConnection&) {});
        model().scanIfDirectory(other.path());
        scanGate().letGo();
        ASSERT_TRUE(waitFor([&] {
            return model().scan() && model().scan()->waitingNote == "Waiting for the previous scan to be saved\u2026";
        })) << model().scan().value_or(ScanState(JobID(), "")).waitingNote.value_or("no note");
        EXPECT_EQ(model().scan()->scopeName, other.path().filename().string());
        EXPECT_FALSE(model().scan()->presentation) << "the screen still reads Preparing…";
    }
    ASSERT_TRUE(waitFor([&] { return scanHasStarted(model()) || !model().scan(); }));
    EXPECT_FALSE(model().scan() && model().scan()->waitingNote) << "the note stays once the scan runs";
    ASSERT_TRUE(waitForExplore());
    EXPECT_EQ(model().activeScope()->displayName, other.path().filename().string());
}

// MARK: Each event's effect

TEST_F(AppModelScanTests, StartedProgressAndWarningsFillTheScanState) {
    ASSERT_TRUE(startHeldScan());
    Journal journal(model());
    JobID job;

    model().handle(ScanEvent::started(job));
    EXPECT_EQ(model().scan()->jobID, job);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Scan{job}));
    EXPECT_EQ(model().announcement(), "Scan started.");

    auto progress = progressOf(120);
    model().handle(ScanEvent::progress(progress));
    ASSERT_TRUE(model().scan()->presentation.has_value());
    EXPECT_EQ(*model().scan()->presentation, ScanProgressPresentation(progress));
    EXPECT_EQ(journal.sentences.size(), 1u) << "progress within 8 seconds of the last sentence is not spoken";

    model().handle(ScanEvent::warning(ScanWarning::inaccessible("a/locked", 13)));
    model().handle(ScanEvent::warning(ScanWarning::excluded("b/node_modules\x1b", RuleID())));
    model().handle(ScanEvent::warning(ScanWarning::warningsSuppressed(7)));
    model().handle(ScanEvent::warning(ScanWarning::warningsSuppressed(9)));
    EXPECT_EQ(model().scan()->warnings,
              (std::vector<std::string>{"Could not read: a/locked", "Excluded: b/node_modules\xEF\xBF\xBD"}));
    EXPECT_EQ(model().scan()->suppressedWarnings, 9) << "replaced, not added";
}

TEST_F(AppModelScanTests, AnUninstallCheckStaysOnTheApplicationsScreen) {
    const InstalledApp tool = listTool();
    ASSERT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
    scanGate().hold();
    model().beginUninstall(tool);
    ASSERT_TRUE(waitFor([&] { return scanHasStarted(model()); }));
    const auto* uninstall = model().intent().as<ScanIntent::Uninstall>();
    ASSERT_NE(uninstall, nullptr);
    EXPECT_EQ(uninstall->paths.front(), "Applications/Tool.app");
    model().handle(ScanEvent::started(JobID()));
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
    EXPECT_EQ(model().announcement(), "Scan started.");
}

TEST_F(AppModelScanTests, ProgressIsSpokenOnlyWhenMoreThanEightSecondsPassedSinceTheLastSentence) {
    ASSERT_TRUE(startHeldScan()); // says "Scan started."
    Journal journal(model());
    auto progress = progressOf(5);
    const std::string sentence = ScanProgressPresentation(progress).announcement;

    advanceClock(std::chrono::milliseconds(7900));
    model().handle(ScanEvent::progress(progress));
    EXPECT_TRUE(journal.sentences.empty());

    advanceClock(std::chrono::milliseconds(200));
    model().handle(ScanEvent::progress(progress));
    ASSERT_EQ(journal.sentences.size(), 1u);
    EXPECT_EQ(journal.sentences[0], sentence);

    model().handle(ScanEvent::progress(progress)); // the clock restarted with that sentence
    EXPECT_EQ(journal.sentences.size(), 1u);
}

TEST_F(AppModelScanTests, AtMostFiftyWarningLinesAreKept) {
    ASSERT_TRUE(startHeldScan());
    for (int i = 0; i < 60; ++i)
        model().handle(ScanEvent::warning(ScanWarning::inaccessible(fmt::format("locked/{}", i), 13)));
    ASSERT_EQ(model().scan()->warnings.size(), 50u);
    EXPECT_EQ(model().scan()->warnings.front(), "Could not read: locked/0");
    EXPECT_EQ(model().scan()->warnings.back(), "Could not read: locked/49");
    EXPECT_EQ(model().scan()->suppressedWarnings, 0);

    model().handle(ScanEvent::warning(ScanWarning::warningsSuppressed(50)));
    EXPECT_EQ(model().scan()->warnings.size(), 50u);
    EXPECT_EQ(model().scan()->suppressedWarnings, 50);
}

TEST_F(AppModelScanTests, EventsWithoutAScanStateChangeNoScanState) {
    model().handle(ScanEvent::progress(progressOf(1)));
    model().handle(ScanEvent::warning(ScanWarning::inaccessible("x", 13)));
    EXPECT_FALSE(model().scan().has_value());
}

// MARK: Endings

TEST_F(AppModelScanTests, ACancelledEventWithoutASnapshotShowsTheWelcomeScreen) {
    ASSERT_TRUE(startHeldApplicationsScan());
    ASSERT_TRUE(model().route().is<AppRoute::Scan>());
    ASSERT_EQ(model().intent(), ScanIntent::applications());

    model().handle(ScanEvent::cancelled(std::nullopt));
    ASSERT_TRUE(waitForOpening(model()));

    EXPECT_FALSE(model().scan().has_value());
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Welcome{}));
    EXPECT_EQ(model().intent(), ScanIntent::explore());
    EXPECT_EQ(model().announcement(), "Scan cancelled before anything was read.");

    // A snapshot that is not stored reads the same.
    ASSERT_TRUE(startHeldScan());
    model().handle(ScanEvent::completed(SnapshotID()));
    ASSERT_TRUE(waitForOpening(model()));
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Welcome{}));
    EXPECT_EQ(model().announcement(), "Scan cancelled before anything was read.");
}

TEST_F(AppModelScanTests, EachFailureCodeHasItsSentence) {
    struct Case {
        ScanFailureCode code;
        const char* sentence;
    };
    const Case cases[] = {
        {ScanFailureCode::scopeUnavailable,
         "The selected location is no longer available. Choose it again to grant access."},
        {ScanFailureCode::rootInaccessible,
         "That location could not be read. Choose a folder you have permission to open."},
        {ScanFailureCode::storageFailure,
         "The scan finished but its results could not be saved. Check free space and try again."},
        {ScanFailureCode::internalError, "The scan stopped unexpectedly. Please try again."},
    };
    const InstalledApp tool = listTool();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        ASSERT_TRUE(startHeldApplicationsScan());
        ASSERT_TRUE(model().route().is<AppRoute::Scan>());
        model().finishScan(ScanFailure(c.code, "the message is not shown"));
        EXPECT_FALSE(model().scan().has_value());
        EXPECT_EQ(model().route(), AppRoute(AppRoute::Welcome{}));
        EXPECT_EQ(model().intent(), ScanIntent::explore());
        EXPECT_EQ(model().errorMessage(), std::optional<std::string>(c.sentence));
        EXPECT_EQ(model().announcement(), c.sentence);
    }

    // A failed uninstall check goes back to the applications screen.
    model().dismissError();
    scanGate().hold();
    model().beginUninstall(tool);
    ASSERT_TRUE(model().intent().is<ScanIntent::Uninstall>());
    model().finishScan(ScanFailure(ScanFailureCode::internalError, ""));
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
    EXPECT_EQ(model().intent(), ScanIntent::explore());
}

TEST_F(AppModelScanTests, AScanOfAFolderThatIsGoneFailsWithItsSentence) {
    fillTree();
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    auto scope = *model().activeScope();
    std::filesystem::rename(tree(), folder().path() / "moved");
    Journal journal(model());

    model().startScan(scope);
    ASSERT_TRUE(waitForScanEnd());

    const std::string sentence = "The selected location is no longer available. Choose it again to grant access.";
    EXPECT_EQ(model().errorMessage(), std::optional<std::string>(sentence));
    EXPECT_EQ(journal.sentences.back(), sentence);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Welcome{}));
    EXPECT_EQ(model().activeScope()->id, scope.id) << "the failed scan's scope stays active";
}

TEST_F(AppModelScanTests, AStartThatCannotSaveItsJobEndsAsAnInternalError) {
    fillTree();
    services().database()->write([](SQLiteConnection& db) {
        db.execute("CREATE TRIGGER refuse_jobs BEFORE INSERT ON scan_job BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    });
    model().startScan(tree());
    ASSERT_TRUE(waitForScanEnd());
    EXPECT_EQ(model().errorMessage(), std::optional<std::string>("The scan stopped unexpectedly. Please try again."));
    EXPECT_EQ(model().announcement(), "The scan stopped unexpectedly. Please try again.");
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Welcome{}));
}

// A large commit, or one that failed for want of space, leaves the write-ahead log at its size and
// the volume full; the end of a scan, failed or finished, truncates it.
TEST_F(AppModelScanTests, TheEndOfAScanFailedOrFinishedTruncatesTheDatabaseLog) {
    const std::filesystem::path log = databaseFile().string() + "-wal";
    auto grow = [&] {
        services().database()->write([](SQLiteConnection& db) {
            db.execute("CREATE TABLE ballast(b BLOB); INSERT INTO ballast VALUES (zeroblob(4000000)); "
                       "DROP TABLE ballast;");
        });
        return std::filesystem::file_size(log);
    };
    ASSERT_GT(grow(), 1'000'000u);
    ASSERT_TRUE(startHeldScan());
    scanGate().letGo(true); // the scan fails
    ASSERT_TRUE(waitForScanEnd());
    scanGate().letGo();
    ASSERT_TRUE(model().errorMessage().has_value());
    EXPECT_TRUE(waitFor([&] { return std::filesystem::file_size(log) == 0; }));

    fillTree();
    // A truncation the failed scan's end still had on its way may come after one write: the log
    // is grown until it is seen grown.
    ASSERT_TRUE(waitFor([&] { return grow() > 1'000'000u; }));
    model().startScan(tree());
    ASSERT_TRUE(waitForExplore());
    EXPECT_TRUE(waitFor([&] { return std::filesystem::file_size(log) == 0; }));
    EXPECT_EQ(integrityCheck(*services().database()), std::vector<std::string>{"ok"});
}

TEST_F(AppModelScanTests, AFolderThatCannotBePreparedStartsNothing) {
    model().startScan(folder().path() / "missing");
    ASSERT_TRUE(waitForScanEnd()); // the folder is asked about off the GUI thread
    EXPECT_EQ(model().errorMessage(), std::optional<std::string>("That location could not be prepared for scanning."));
    EXPECT_FALSE(model().scan().has_value());

    // The applications intent does not outlive a start that never happened.
    model().scanApplications(folder().path() / "missing");
    ASSERT_TRUE(waitForScanEnd());
    EXPECT_EQ(model().intent(), ScanIntent::explore());
}

TEST_F(AppModelScanTests, StartingAScanClearsTheErrorSentence) {
    fillTree();
    model().scanIfDirectory(tree() / "gone"); // an old trouble
    ASSERT_TRUE(waitFor([&] { return model().errorMessage().has_value(); }));
    model().startScan(tree());
    EXPECT_FALSE(model().errorMessage().has_value());
    ASSERT_TRUE(waitForExplore());
}

TEST_F(AppModelScanTests, AnApplicationsScanOfAFolderWithoutApplicationsSaysSo) {
    fillTree();
    model().scanApplications(tree());
    EXPECT_EQ(model().intent(), ScanIntent::applications());
    ASSERT_TRUE(waitForScanEnd());
    EXPECT_EQ(model().errorMessage(),
              std::optional<std::string>("No applications were found in the folder you chose. Choose the whole "
                                         "computer (/), /opt, or your home folder."));
    EXPECT_TRUE(model().route().is<AppRoute::Explore>());
    EXPECT_EQ(model().intent(), ScanIntent::explore());
}

// MARK: Dropped and opened items

TEST_F(AppModelScanTests, DroppedItemsScanTheFirstFileURLIfItIsAFolder) {
    fillTree();
    auto other = folder().makeFolder("other");
    struct Case {
        const char* name;
        QList<QUrl> items;
        std::optional<std::string> scope; // the scope scanned, or none
        std::optional<std::string> error;
    };
    const std::string notAFolder = "Bytegarden scans folders and volumes. Choose a folder rather than a file.";
    const std::string unreadable = "That location could not be read. Choose a folder you have permission to open.";
    writeFile("a/b/decoy.bin", 10);
    const Case cases[] = {
        {"a folder", {QUrl::fromLocalFile(QString::fromStdString(tree().string()))}, "tree", std::nullopt},
        {"a file", {QUrl::fromLocalFile(QString::fromStdString((tree() / "top.txt").string()))}, std::nullopt,
         notAFolder},
        {"several",
         {QUrl("https://example.com/page"), QUrl::fromLocalFile(QString::fromStdString(other.string())),
          QUrl::fromLocalFile(QString::fromStdString(tree().string()))},
         "other",
         std::nullopt},
        {"nothing local", {QUrl("https://example.com/page")}, std::nullopt, std::nullopt},
        // Read as a URL given at launch is: tree/a/b is where the escaped slash would lead.
        {"an escaped slash", {QUrl::fromEncoded(QByteArray::fromStdString("file://" + tree().string() + "/a%2Fb"))},
         std::nullopt, unreadable},
        {"another host", {QUrl(QString::fromStdString("file://otherhost" + tree().string()))}, std::nullopt,
         unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model().dismissError();
        model().scanDroppedItems(c.items);
        // Whether it is a folder is asked off the GUI thread: a file is told apart a moment later.
        if (!c.scope) {
            ASSERT_TRUE(waitForScanEnd());
        }
        EXPECT_EQ(model().scan().has_value(), c.scope.has_value());
        if (c.scope) {
            EXPECT_EQ(model().scan()->scopeName, *c.scope);
            ASSERT_TRUE(waitForScanEnd());
            EXPECT_EQ(model().activeScope()->displayName, *c.scope);
        }
        EXPECT_EQ(model().errorMessage(), c.error);
    }
}

TEST_F(AppModelScanTests, AnApplicationBundleIsScannedAsAFolderAndAMissingPathIsNot) {
    makeFolder("Tool.app/Contents");
    writeFile("Tool.app/Contents/Info.plist", 100);
    model().scanIfDirectory(tree() / "Tool.app");
    ASSERT_TRUE(model().scan().has_value());
    ASSERT_TRUE(waitForExplore());
    EXPECT_EQ(model().activeScope()->displayName, "Tool.app");

    // Only what is there and is not a folder is "a file"; what cannot be reached says so.
    std::filesystem::create_symlink("loop", tree() / "loop");
    std::filesystem::create_symlink(tree() / "Tool.app", tree() / "link");
    const std::string notAFolder = "Bytegarden scans folders and volumes. Choose a folder rather than a file.";
    const std::string unreadable = "That location could not be read. Choose a folder you have permission to open.";
    // A path that leads nowhere is named and said not to exist.
    const auto missing = [](const std::filesystem::path& path) {
        return "\u201c" + path.string() + "\u201d does not exist. Check the path, or choose a folder to scan.";
    };
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {tree() / "gone", missing(tree() / "gone")},
        {tree() / "loop", unreadable},
        {tree() / "Tool.app/Contents/Info.plist/x", missing(tree() / "Tool.app/Contents/Info.plist/x")},
        {tree() / "Tool.app/Contents/Info.plist", notAFolder},
    };
    for (const auto& [path, sentence] : cases) {
        SCOPED_TRACE(path.string());
        model().dismissError();
        model().scanIfDirectory(path);
        ASSERT_TRUE(waitForScanEnd());
        EXPECT_FALSE(model().scan().has_value());
        EXPECT_EQ(model().errorMessage(), std::optional<std::string>(sentence));
    }
    model().dismissError();
    model().scanIfDirectory(tree() / "link");
    EXPECT_TRUE(model().scan().has_value()) << "a link to a folder is followed";
    ASSERT_TRUE(waitForExplore());
}

// A name that is not UTF-8 reaches the scan byte for byte, from the command line and over the
// bus to a running instance alike.
TEST_F(AppModelScanTests, AFolderNamedInBytesThatAreNotUTF8IsScannedItself) {
    const std::string name = "caf\xe9";
    writeFile(name + "/inside.bin", 10);
    writeFile("caf\xef\xbf\xbd/decoy.bin", 10); // where decoding to text would lead
    auto items = BytegardenApp::commandLineItems({"--", name}, tree().string());
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(BytegardenApp::commandLineItems({"-x", name, "--", "-y"}, "/w").size(), 2);
    EXPECT_TRUE(BytegardenApp::commandLineItems({"-x"}, "/w").isEmpty());

    BytegardenApp app(makeModel());
    app.open(items);
    AppModel& opened = app.model();
    ASSERT_TRUE(waitFor([&] { return !opened.scan() && opened.route().is<AppRoute::Explore>(); }));
    EXPECT_EQ(opened.errorMessage(), std::nullopt);
    ASSERT_EQ(opened.explore()->children().size(), 1u);
    EXPECT_EQ(opened.explore()->children()[0].displayName, "inside.bin");
}

// `Bytegarden file:///home/me/Downloads`, as a file manager or a terminal may give a folder: a local
// file URL is the folder it names, its escapes the path's bytes (also where they are not UTF-8). A
// URL of another host or scheme names no folder here, nor does one whose escapes would lead to
// another folder (an escaped NUL or slash, a malformed escape): each gets the refusal and starts no
// scan, though a folder lies where a looser reading would lead. The same holds on both roads: the
// command line, and a running instance handed the text over the bus as it is.
TEST_F(AppModelScanTests, ALocalFileURLIsTheFolderItNames) {
    writeFile("a b/one.bin", 10);
    writeFile("caf\xe9/two.bin", 10);
    writeFile("\xff/three.bin", 10);
    // Where a looser reading of the refused URLs below would lead.
    for (const std::string decoy : {"f1", "a/b", "\xfa", "T1", "g", "file:/otherhost/x"})
        writeFile(decoy + "/decoy.bin", 10);
    const std::string root = tree().string();
    const std::string refusal = "That location could not be read. Choose a folder you have permission to open.";
    // Relative texts are read in tree/, on both roads.
    struct InTree {
        QString before = QDir::currentPath();
        explicit InTree(const std::filesystem::path& tree) { QDir::setCurrent(QString::fromStdString(tree.string())); }
        ~InTree() { QDir::setCurrent(before); }
    } inTree(tree());
    struct Case {
        std::string argument;
        std::optional<std::string> found; // the one file in the folder opened; none when refused
    };
    for (const bool overTheBus : {false, true}) {
        for (const auto& c : std::vector<Case>{
                 {"file://" + root + "/a%20b", "one.bin"},
                 {"file://localhost" + root + "/a%20b/", "one.bin"},
                 {"FILE://LocalHost" + root + "/a b", "one.bin"},
                 {"file:" + root + "/caf%E9", "two.bin"},
                 {"file://" + root + "/caf%e9?query#top", "two.bin"},
                 {"file://" + root + "/%FF", "three.bin"},
                 {"file://otherhost" + root + "/a%20b", std::nullopt},
                 {"file://otherhost/x", std::nullopt},
                 {"smb://server" + root + "/a%20b", std::nullopt},
                 {"https://example.com" + root + "/a%20b", std::nullopt},
                 {"file://" + root + "/f1%00junk", std::nullopt},
                 {"file://" + root + "/a%2Fb", std::nullopt},
                 {"file://" + root + "/a%2fb", std::nullopt},
                 {"file://" + root + "/%zz", std::nullopt},
                 {"file://" + root + "/%%41", std::nullopt},
                 {"file://" + root + "/%4g", std::nullopt},
                 {"file://" + root + "/a%20b%2", std::nullopt},
             }) {
            SCOPED_TRACE((overTheBus ? "over the bus: " : "on the command line: ") + c.argument);
            model().dismissError();
            QStringList items{QString::fromStdString(c.argument)};
            if (!overTheBus) {
                ::testing::internal::CaptureStderr();
                items = BytegardenApp::commandLineItems({c.argument}, root);
                const std::string said = ::testing::internal::GetCapturedStderr();
                ASSERT_EQ(items.size(), 1);
                // A refused argument is named on the terminal, which the alert does not do.
                if (c.found) EXPECT_EQ(said.find("Bytegarden: "), std::string::npos) << said;
                else EXPECT_NE(said.find("Bytegarden: " + c.argument + " is not opened: "), std::string::npos) << said;
            }
            BytegardenApp::open(model(), items);
            if (c.found) {
                ASSERT_TRUE(waitFor([&] {
                    return !model().scan() && model().explore() && model().explore()->children().size() == 1 &&
                           model().explore()->children()[0].displayName == *c.found;
                }));
                EXPECT_EQ(model().errorMessage(), std::nullopt);
            } else {
                EXPECT_FALSE(model().scan().has_value()) << "a scan started";
                EXPECT_EQ(model().errorMessage(), std::optional<std::string>(refusal));
            }
        }
    }
}

// A folder given at launch, or handed to the running window, that cannot be scanned is named on the
// terminal with the system's reason; one that does not exist is named in the alert too.
TEST_F(AppModelScanTests, AFolderGivenAtLaunchThatCannotBeScannedIsNamedOnTheTerminal) {
    writeFile("file.txt", 10);
    const std::string missing = "\u201c" + (tree() / "gone").string() +
                                "\u201d does not exist. Check the path, or choose a folder to scan.";
    const std::string notAFolder = "Bytegarden scans folders and volumes. Choose a folder rather than a file.";
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"gone", missing, "No such file or directory"},
        {"file.txt", notAFolder, "it is not a folder"},
    };
    for (const auto& [name, sentence, reason] : cases) {
        SCOPED_TRACE(name);
        model().dismissError();
        ::testing::internal::CaptureStderr();
        BytegardenApp::open(model(), BytegardenApp::commandLineItems({name}, tree().string()));
        const bool ended = waitFor([&] { return !model().scan() && model().errorMessage().has_value(); });
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        EXPECT_EQ(model().errorMessage(), std::optional<std::string>(sentence));
        const std::string line = "Bytegarden: " + (tree() / name).string() + " is not scanned: " + reason + ".\n";
        EXPECT_NE(said.find(line), std::string::npos) << said;
    }
}

// A folder opened with the application starts its scan at once; the sentence that scans will not
// be kept must still be seen.
TEST_F(AppModelScanTests, TheInMemoryFallbackSentenceStaysWhenAScanStartsWithTheApplication) {
    fillTree();
    TempFolder unusable;
    std::ofstream(unusable.path() / "Bytegarden") << "not a folder";
    BytegardenApp app(BytegardenApp::makeModel([&] { return AppServices::live({}, unusable.path()); }));
    app.open({QString::fromStdString(tree().string())});
    AppModel& opened = app.model();
    const std::optional<std::string> sentence("The local database in “" + (unusable.path() / "Bytegarden").string() +
                                              "” could not be opened: not a directory. Scans will work but will not "
                                              "be kept after quitting.");
    EXPECT_EQ(opened.errorMessage(), sentence);
    ASSERT_TRUE(waitFor([&] { return !opened.scan() && opened.route().is<AppRoute::Explore>(); }));
    EXPECT_EQ(opened.errorMessage(), sentence);

    // Once read (the alert's OK), the next scan has nothing to keep.
    opened.dismissError();
    opened.scanIfDirectory(tree() / "gone"); // an old trouble
    ASSERT_TRUE(waitFor([&] { return opened.errorMessage().has_value(); }));
    opened.startScan(tree());
    EXPECT_EQ(opened.errorMessage(), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return !opened.scan(); }));
    opened.shutdown();
}

// From History (or any screen) "Explore" leads back to the running scan, its progress and Cancel.
TEST_F(AppModelScanTests, ExploreLeadsBackToARunningScanFromAnyScreen) {
    model().startScan(runningTree());
    ASSERT_TRUE(waitForRunningScan());
    const AppRoute scanning = model().route();

    model().showHistory();
    ASSERT_TRUE(model().route().is<AppRoute::History>());
    model().backToExplore();
    EXPECT_EQ(model().route(), scanning);

    model().cancelScan();
    ASSERT_TRUE(waitForExplore());
    model().showHistory();
    model().backToExplore();
    EXPECT_TRUE(model().route().is<AppRoute::Explore>()) << "no scan: the open snapshot";
}

// `Bytegarden FOLDER`: the application hands the folder to the model, which scans and opens it.
TEST_F(AppModelScanTests, AFolderOpenedWithTheApplicationIsScannedAndOpened) {
    fillTree();
    BytegardenApp app(makeModel());
    app.open({QString::fromStdString(tree().string())});
    AppModel& opened = app.model();
    ASSERT_TRUE(waitFor([&] { return !opened.scan() && opened.route().is<AppRoute::Explore>(); }));
    EXPECT_EQ(opened.activeScope()->displayName, "tree");
    EXPECT_EQ(opened.explore()->children().size(), 3u);
    EXPECT_EQ(opened.announcement(), "Scan complete.");
}

// MARK: The folder panel

TEST_F(AppModelScanTests, TheFolderPanelScansTheChosenFolderAndClosingItStartsNothing) {
    fillTree();
    QSignalSpy scan(&model(), &AppModel::scanChanged);

    model().chooseAndScan(tree());
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitFor([&] { return (dialog = shownFileDialog()) != nullptr; }));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Scan");
    EXPECT_EQ(dialog->windowTitle(), "Choose a folder to scan");
    dialog->reject();
    QCoreApplication::processEvents();
    EXPECT_EQ(scan.count(), 0);
    EXPECT_FALSE(model().scan().has_value());

    model().scanHome();
    ASSERT_TRUE(waitFor([&] { return (dialog = shownFileDialog()) != nullptr; }));
    dialog->setDirectory(QString::fromStdString(tree().string()));
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(model().scan().has_value());
    EXPECT_EQ(model().scan()->scopeName, "tree");
    ASSERT_TRUE(waitForExplore());

    // A link chosen in the panel stands for the folder it points to.
    auto pictures = folder().makeFolder("Pictures");
    std::filesystem::create_symlink(pictures, folder().path() / "link");
    model().chooseAndScan(folder().path());
    ASSERT_TRUE(waitFor([&] { return (dialog = shownFileDialog()) != nullptr; }));
    dialog->setDirectory(QString::fromStdString((folder().path() / "link").string()));
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_TRUE(waitForScanEnd());
    EXPECT_EQ(model().activeScope()->displayName, "Pictures");
    EXPECT_EQ(Bookmark::storedPath(model().activeScope()->bookmark), std::filesystem::canonical(pictures).string());
}
