/*
 * Runs an application model against a real folder tree with two app bundles and checks how it
 * lists applications, follows whether they run and uninstalls them with the files they left
 * behind. The fixture writes the tree for each test, and a helper scans it, opens the snapshot and
 * waits for the facts read from the bundles afterwards. An uninstall goes from the request through
 * a check scan, a review to confirm and the move, then back to the applications snapshot. Much of
 * this ends in the background, so the tests wait for a state before they rely on it.
 */
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BundleInfo.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Support/HeldWrite.hpp"

#include <QSignalSpy>

#include <sys/stat.h>

#include <optional>

#include <gtest/gtest.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// A disk with two applications and the home folder of their user:
//   Applications/Alpha.app           XML Info.plist, org.example.alpha, not running
//   Users/me/Applications/Beta.app   binary Info.plist, org.example.beta, running (on request)
//   Users/me/.cache, .config, .local/share   what Alpha left behind
//   Users/me/Library/...             files of the same names in a folder of the other platform's,
//                                    never looked at here
class AppModelApplicationsTests : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        alpha_ = tree() / "Applications" / "Alpha.app";
        beta_ = tree() / "Users" / "me" / "Applications" / "Beta.app";
        writeInfoPlist(alpha_, "org.example.alpha", PlistFormat::xml);
        writeFile("Applications/Alpha.app/Contents/MacOS/alpha", 5000);
        writeInfoPlist(beta_, "org.example.beta", PlistFormat::binary);
        writeFile("Users/me/Library/Caches/org.example.alpha/cache.db", 300);
        writeFile("Users/me/Library/Application Support/Alpha/state.json", 200);
        writeFile("Users/me/Library/Preferences/org.example.alpha.plist", 100);
        writeFile("Users/me/Library/Caches/org.example.other/keep.db", 100);
        writeFile("Users/me/.cache/org.example.alpha/cache.db", 300);
        writeFile("Users/me/.local/share/Alpha/state.json", 200);
        // The folder is in lower case here but capitalised under .local/share; the uninstall test
        // expects both to be found for Alpha.
        writeFile("Users/me/.config/alpha/settings.ini", 100);
        // Belongs to an identifier that no app in the tree has, so it must survive the uninstall
        // of Alpha.
        writeFile("Users/me/.cache/org.example.other/keep.db", 100);
    }
    // Puts the home folder inside the scanned tree, which makes its path below the root Users/me
    // and brings the places under it within reach of an uninstall check.
    std::optional<std::filesystem::path> homeFolder() const override { return tree() / "Users" / "me"; }
    // The programs run from bundles below the test's folders, so they are released before the base
    // fixture is torn down.
    void TearDown() override {
        program_.reset();
        decoy_.reset();
        ModelFixture::TearDown();
    }

    // Returns once the program is really up, so that a later reading of the running state finds
    // it. A failed ASSERT leaves only this helper: the failure is recorded, but the calling test
    // goes on.
    void startBeta() {
        program_ = std::make_unique<RunningProgram>(beta_, "beta");
        ASSERT_TRUE(waitFor([&] { return program_->hasStarted(); }));
    }

    // Waits for what the applications' files tell, read after the opening.
    ScanSnapshot scanAndOpen() {
        // The checks here are EXPECT because ASSERT returns without a value, which a function
        // returning a snapshot does not allow.
        auto snapshot = scanToEnd(services(), tree());
        EXPECT_TRUE(openAndWait(model(), snapshot));
        EXPECT_TRUE(waitForApplications(model()));
        return snapshot;
    }

    // Looks the app up by name in the catalog of this moment and returns a copy. A copy does not
    // follow later changes, so the waiting lambdas call this again on each pass. It is empty
    // without a catalog or a matching entry, so a test that dereferences the result relies on the
    // app being listed.
    std::optional<InstalledApp> app(const std::string& name) const {
        if (!model_().applications()) return std::nullopt;
        for (const auto& entry : model_().applications()->apps)
            if (entry.name == name) return entry;
        return std::nullopt;
    }
    // Gives the const lookup above access to the non-const model(). Casting const away is allowed
    // because gtest creates the fixture as a non-const object.
    AppModel& model_() const { return const_cast<AppModelApplicationsTests*>(this)->model(); }

    std::filesystem::path alpha_;
    std::filesystem::path beta_;
    std::unique_ptr<RunningProgram> program_;
    // A second program, started from a bundle of the same relative path in another folder, to show
    // that it is not mistaken for Beta.
    std::unique_ptr<RunningProgram> decoy_;
};

} // namespace

// MARK: Bundle identifiers

TEST(BundleInfoTests, ReadsTheIdentifierOfXmlBinaryAndFlatBundlesAndNothingElse) {
    TempFolder folder;
    auto xml = folder.path() / "Xml.app";
    auto binary = folder.path() / "Binary.app";
    auto missingKey = folder.path() / "NoKey.app";
    writeInfoPlist(xml, "org.example.xml", PlistFormat::xml);
    writeInfoPlist(binary, "org.example.binary", PlistFormat::binary);
    writeInfoPlist(missingKey, std::nullopt, PlistFormat::binary);
    // A flat bundle keeps its Info.plist at the top.
    auto flat = folder.path() / "Flat.app";
    // The helper writes to Contents/Info.plist, so the list is made in a bundle of its own and
    // then copied to the top of the flat one.
    writeInfoPlist(folder.path() / "flat-source", "org.example.flat", PlistFormat::xml);
    std::filesystem::create_directories(flat);
    std::filesystem::copy_file(folder.path() / "flat-source" / "Contents" / "Info.plist", flat / "Info.plist");
    auto garbage = folder.makeFolder("Garbage.app/Contents");
    folder.writeFile("Garbage.app/Contents/Info.plist", "not a property list at all");
    // Well-formed XML, but with an array at the top where a dictionary would hold the identifier's
    // key.
    auto array = folder.path() / "Array.app";
    folder.writeFile("Array.app/Contents/Info.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>");
    // A FIFO in the plist's place must not stall the reader.
    folder.makeFolder("Fifo.app/Contents");
    ASSERT_EQ(::mkfifo((folder.path() / "Fifo.app/Contents/Info.plist").c_str(), 0600), 0);

    EXPECT_EQ(BundleInfo::identifier(xml), "org.example.xml");
    EXPECT_EQ(BundleInfo::identifier(binary), "org.example.binary");
    EXPECT_EQ(BundleInfo::identifier(flat), "org.example.flat");
    EXPECT_EQ(BundleInfo::identifier(missingKey), std::nullopt);
    EXPECT_EQ(BundleInfo::identifier(folder.path() / "Garbage.app"), std::nullopt);
    EXPECT_EQ(BundleInfo::identifier(array), std::nullopt);
    // Nothing ever opens this pipe for writing, so a plain blocking open would wait here for good.
    EXPECT_EQ(BundleInfo::identifier(folder.path() / "Fifo.app"), std::nullopt);
    EXPECT_EQ(BundleInfo::identifier(folder.path() / "Nowhere.app"), std::nullopt);

    // The answer is the .app folder itself, without the Contents/MacOS/tool below it. A path with
    // no .app part has no enclosing bundle.
    EXPECT_EQ(BundleInfo::enclosingBundle("/opt/Tool.app/Contents/MacOS/tool"), std::filesystem::path("/opt/Tool.app"));
    EXPECT_EQ(BundleInfo::enclosingBundle("/usr/bin/tool"), std::nullopt);
}

TEST(AppModelRelativePathTests, PathsBelowARootAndNothingElse) {
    struct Case {
        const char* url;
        const char* root;
        std::optional<std::string> expected;
    };
    // An equal path gives an empty string, which is a result and differs from no result. A
    // trailing slash on either side changes nothing. /home/meadow begins with the letters of
    // /home/me but is not below it, so whole path parts have to be compared. /home/me/../you leads
    // to /home/you and is refused, although its text starts with the root.
    const Case cases[] = {
        {"/home/me", "/", "home/me"},
        {"/home/me/", "/home/me", ""},
        {"/home/me", "/home", "me"},
        {"/home/me/Library", "/home/me/", "Library"},
        {"/home/meadow", "/home/me", std::nullopt},
        {"/home", "/home/me", std::nullopt},
        {"/srv/apps", "/home/me", std::nullopt},
        {"/home/me/../you", "/home/me", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppModel::relativePath(c.url, c.root), c.expected) << c.url << " under " << c.root;
}

// MARK: Catalog

TEST_F(AppModelApplicationsTests, OpeningListsTheAppsWithIdentifiersRunningStateAndTheHomeFolder) {
    // Started before the scan, so the reading that follows the opening already finds it running.
    startBeta();
    auto snapshot = scanAndOpen();

    ASSERT_TRUE(model().applications().has_value());
    EXPECT_EQ(model().applications()->snapshotID, snapshot.id);
    ASSERT_EQ(model().applications()->apps.size(), 2u);
    auto alpha = app("Alpha");
    auto beta = app("Beta");
    // Both are checked before the lines below dereference them.
    ASSERT_TRUE(alpha && beta);
    EXPECT_EQ(alpha->relativePath, "Applications/Alpha.app");
    EXPECT_EQ(alpha->bundleIdentifier, "org.example.alpha");
    EXPECT_EQ(beta->bundleIdentifier, "org.example.beta");
    EXPECT_FALSE(alpha->isRunning);
    EXPECT_TRUE(beta->isRunning);
    // The bundle was created by the user who runs the test, so it has no foreign owner.
    EXPECT_FALSE(alpha->isOwnedByAnotherUser);

    EXPECT_EQ(model().applicationsScope(), model().activeScope());
    // The home folder lies inside the scope, which is also why the next check expects the library
    // places to be included.
    EXPECT_EQ(model().applicationsHomeRelativePath(), "Users/me");
    EXPECT_TRUE(model().uninstallChecksLibrary());
    EXPECT_EQ(model().iconPath(*alpha), alpha_);
    EXPECT_EQ(model().iconPath(*beta), beta_);
}

// What only the applications' files tell (identifiers, running state) is read off the GUI thread:
// the opening shows the catalog at once, and an uninstall asked before the answer waits for it
// rather than start with half the picture.
TEST_F(AppModelApplicationsTests, AnUninstallAskedBeforeTheApplicationsAreReadWaitsForThem) {
    startBeta();
    // Calls the steps of scanAndOpen directly, because that helper would also wait for the facts
    // that have to be still pending here.
    ASSERT_TRUE(openAndWait(model(), scanToEnd(services(), tree())));
    ASSERT_TRUE(model().isReadingApplicationFacts());
    // Until the facts arrive, an empty identifier and a false running state only mean not yet
    // known: Beta is in fact running at this point.
    EXPECT_EQ(app("Alpha")->bundleIdentifier, std::nullopt);
    EXPECT_FALSE(app("Beta")->isRunning);

    // Beta runs: once that is known, its uninstall ends with the reason.
    model().beginUninstall(*app("Beta"));
    // The request is accepted at once, with its target set and the check shown as under way, yet
    // no scan starts while the facts are pending.
    EXPECT_TRUE(model().isCheckingRelatedFiles());
    EXPECT_EQ(model().uninstallTarget(), app("Beta")->id);
    EXPECT_FALSE(model().scan().has_value());
    ASSERT_TRUE(waitFor([&] { return !model().isReadingApplicationFacts(); }));
    EXPECT_EQ(model().errorMessage(), "Beta cannot be uninstalled: quit it first.");
    EXPECT_FALSE(model().isCheckingRelatedFiles());
    EXPECT_EQ(model().uninstallTarget(), std::nullopt);
    EXPECT_FALSE(model().scan().has_value());

    // Alpha's check looks for the places named after its identifier, which came after the opening.
    ASSERT_TRUE(openAndWait(model(), scanToEnd(services(), tree())));
    ASSERT_TRUE(model().isReadingApplicationFacts());
    model().beginUninstall(*app("Alpha"));
    EXPECT_FALSE(model().scan().has_value());
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    std::vector<std::string> reviewed;
    for (const auto& item : model().cleanupFlow()->actionable()) reviewed.push_back(item.node.relativePath);
    EXPECT_NE(std::find(reviewed.begin(), reviewed.end(), "Users/me/.cache/org.example.alpha"), reviewed.end());
    model().dismissCleanup();
}

// A user whose home folder lies outside the scanned folder.
class AppModelApplicationsAwayFromHomeTests : public AppModelApplicationsTests {
protected:
    // The test's tree does not contain this path, so there is no home path relative to the scope
    // and an uninstall has only the bundle to look at.
    std::optional<std::filesystem::path> homeFolder() const override { return "/nonexistent-home/me"; }
};

TEST_F(AppModelApplicationsAwayFromHomeTests, AScopeOutsideTheHomeFolderChecksTheAppOnly) {
    scanAndOpen();
    ASSERT_TRUE(model().applications().has_value());
    EXPECT_EQ(model().applicationsHomeRelativePath(), std::nullopt);
    EXPECT_FALSE(model().uninstallChecksLibrary());
}

TEST_F(AppModelApplicationsTests, ShowingTheAppsNeedsACatalogAndRefreshesTheRunningState) {
    // Nothing has been scanned yet, so there is no catalog to show and the route stays where it
    // was.
    model().showApplications();
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Welcome{}));

    scanAndOpen();
    ASSERT_FALSE(app("Beta")->isRunning);
    // Beta starts after its state was read, so the list still says it is not running. Showing the
    // applications makes the model look again, and the answer arrives later, hence the wait.
    startBeta();
    model().showApplications();
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
    EXPECT_TRUE(waitFor([&] { return app("Beta")->isRunning; }));
}

TEST_F(AppModelApplicationsTests, QuitAsksTheRunningAppToTerminateAndTheListFollows) {
    startBeta();
    scanAndOpen();
    ASSERT_TRUE(app("Beta")->isRunning);

    model().quitApplication(*app("Alpha")); // not running: nothing to ask
    model().quitApplication(*app("Beta"));

    ASSERT_TRUE(waitFor([&] { return program_->endingSignal().has_value(); }));
    // SIGTERM lets a program catch the signal and close in its own way, which SIGKILL would not.
    EXPECT_EQ(program_->endingSignal(), SIGTERM);
    // The test does not ask for the list again, so the model has to notice the end of the program
    // by itself.
    EXPECT_TRUE(waitFor([&] { return !app("Beta")->isRunning; }));
}

TEST_F(AppModelApplicationsTests, TheCatalogKeepsItsOwnSnapshotAndScopeWhenAnotherIsOpen) {
    auto appsSnapshot = scanAndOpen();
    ASSERT_FALSE(app("Beta")->isRunning);

    // Another scope without applications at scan time, where a program of the same relative
    // path runs afterwards: opening it keeps the catalog, and nothing of the catalog may reach it.
    auto other = folder().makeFolder("other");
    folder().writeFile("other/Users/me/Applications/readme.txt", "x");
    auto otherSnapshot = scanToEnd(services(), other);
    ASSERT_TRUE(openAndWait(model(), otherSnapshot));
    // From here on the open snapshot and the catalog's snapshot differ, and the catalog's relative
    // paths would point into the wrong folder if they were joined to the open scope.
    ASSERT_EQ(model().snapshot()->id, otherSnapshot.id);
    ASSERT_EQ(model().applications()->snapshotID, appsSnapshot.id);
    decoy_ = std::make_unique<RunningProgram>(other / "Users" / "me" / "Applications" / "Beta.app", "beta");
    ASSERT_TRUE(waitFor([&] { return decoy_->hasStarted(); }));

    // Users/me/Applications/Beta.app exists below both roots by now; the icon has to come from the
    // one the catalog was scanned in.
    EXPECT_EQ(model().iconPath(*app("Beta")), beta_);
    model().showApplications();
    // The flag was false already, so looking before the new reading has ended would prove nothing.
    ASSERT_TRUE(waitForApplications(model()));
    EXPECT_FALSE(app("Beta")->isRunning);
    model().quitApplication(*app("Beta"));
    ASSERT_TRUE(waitForApplications(model()));
    // The decoy got no signal, and the system still reports it as running. The second check rules
    // out that the first one passed because the decoy could not be found at all.
    EXPECT_EQ(decoy_->endingSignal(), std::nullopt);
    EXPECT_TRUE(SystemBridges::runningApplication((other / "Users/me/Applications/Beta.app").string()).has_value());

    // An application of another snapshot is not one of the catalog's.
    InstalledApp stranger = *app("Beta");
    // The id is a real one, but it belongs to the root of the other snapshot. Name and path still
    // match Beta, so only a lookup by id can tell the two apart.
    stranger.id = *otherSnapshot.rootNodeID;
    EXPECT_EQ(model().iconPath(stranger), std::nullopt);
}

TEST_F(AppModelApplicationsTests, OpeningASnapshotWithoutAppsKeepsTheCatalogScopeAndHomePath) {
    auto appsSnapshot = scanAndOpen();
    auto scope = model().applicationsScope();
    auto other = folder().makeFolder("plain");
    folder().writeFile("plain/file.txt", "x");
    ASSERT_TRUE(openAndWait(model(), scanToEnd(services(), other)));

    // Catalog, scope and home path have to stay together: the relative paths in the catalog have a
    // meaning only against the root they were scanned from.
    EXPECT_EQ(model().applications()->snapshotID, appsSnapshot.id);
    EXPECT_EQ(model().applicationsScope(), scope);
    EXPECT_EQ(model().applicationsHomeRelativePath(), "Users/me");
}

// MARK: Uninstall

TEST_F(AppModelApplicationsTests, ABlockedUninstallNamesTheReasonAndStartsNothing) {
    // Written before the scan so that it is listed as a third app. It lies in the same folder as
    // Alpha and is still refused.
    writeInfoPlist(tree() / "Applications" / "Safari.app", "com.apple.Safari", PlistFormat::xml);
    startBeta();
    scanAndOpen();
    // Alpha is uninstalled first: it is then marked as moved.
    model().beginUninstall(*app("Alpha"));
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    model().acknowledgeCleanup(true);
    model().confirmCleanup();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    model().dismissCleanup();
    // The mark can arrive after the move is done, and without it the request for Alpha below would
    // not be refused for the expected reason.
    ASSERT_TRUE(waitFor([&] { return app("Alpha")->isRemoved; }));
    ASSERT_TRUE(waitForApplications(model()));
    struct Case {
        const char* name;
        const char* sentence;
    };
    const Case cases[] = {
        {"Beta", "Beta cannot be uninstalled: quit it first."},
        {"Alpha", "Alpha cannot be uninstalled: already moved to the trash."},
        {"Safari", "Safari cannot be uninstalled: part of the operating system."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the sentence of the round before, so the one compared below must come from this
        // request.
        model().dismissError();
        model().beginUninstall(*app(c.name));
        EXPECT_EQ(model().errorMessage(), std::string(c.sentence));
        EXPECT_FALSE(model().scan().has_value());
        EXPECT_EQ(model().uninstallTarget(), std::nullopt);
        // The intent is still to explore, so the refusal came before anything of an uninstall was
        // set up.
        EXPECT_EQ(model().intent(), ScanIntent::explore());
    }
}

TEST_F(AppModelApplicationsTests, AnUninstallDoesNothingWhileAScanRunsOrForAnAppOfNoCatalog) {
    scanAndOpen();
    // The scan is held open, so it is certain to be running when the uninstall is asked for.
    ASSERT_TRUE(startHeldScan());
    model().beginUninstall(*app("Alpha"));
    EXPECT_EQ(model().uninstallTarget(), std::nullopt);
    EXPECT_EQ(model().intent(), ScanIntent::explore());
    ASSERT_TRUE(failHeldScan());

    InstalledApp stranger = *app("Alpha");
    // Everything but the id still matches Alpha, so a lookup by name or path would wrongly accept
    // it.
    stranger.id = NodeID();
    model().beginUninstall(stranger);
    EXPECT_EQ(model().uninstallTarget(), std::nullopt);
    EXPECT_FALSE(model().scan().has_value());
}

TEST_F(AppModelApplicationsTests, ACheckWithNothingToMoveOrCancelledLeavesNoTargetAndReturnsToTheApps) {
    struct Case {
        bool removeApp;
        bool cancelled;
        const char* sentence;
    };
    const Case cases[] = {
        {true, false, "The app is no longer where the scan found it. Rescan to refresh the list."},
        {false, true, "The check was cancelled; nothing was moved."},
    };
    // Both rounds use the same model and tree. Each one scans and opens again, so the second
    // starts from a fresh catalog and from the files the first put back.
    for (const auto& c : cases) {
        auto appsSnapshot = scanAndOpen();
        // Copied before the check begins, since the request and the comparison below need the
        // entry as it was listed.
        auto alpha = *app("Alpha");
        if (c.removeApp) {
            // Neither the app nor anything it left is there by the time the check looks.
            std::filesystem::rename(alpha_, tree() / "moved-away");
            std::filesystem::rename(tree() / "Users", tree() / "users-away");
        }
        // The gate closes before the request, otherwise the check could finish before it is
        // cancelled.
        if (c.cancelled) scanGate().hold();
        model().beginUninstall(alpha);
        ASSERT_EQ(model().uninstallTarget(), alpha.id);
        // The snapshot to return to is remembered when the check begins, because the check may
        // open one of its own.
        ASSERT_EQ(model().restoreSnapshotAfterCleanup(), appsSnapshot);
        if (c.cancelled) {
            // Cancelling comes after the scan has started and before the gate opens, so it hits a
            // scan in progress. Letting go then allows the held scan to end.
            ASSERT_TRUE(waitFor([&] { return scanHasStarted(model()); }));
            model().cancelScan();
            scanGate().letGo();
        }
        ASSERT_TRUE(waitForScanEnd());
        // The end of the scan is not the end of the way back: the applications snapshot may still
        // be opening.
        ASSERT_TRUE(waitForOpening(model()));

        EXPECT_EQ(model().uninstallTarget(), std::nullopt);
        EXPECT_EQ(model().restoreSnapshotAfterCleanup(), std::nullopt);
        EXPECT_EQ(model().snapshot()->id, appsSnapshot.id);
        EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
        EXPECT_EQ(model().errorMessage(), std::string(c.sentence));
        EXPECT_FALSE(model().cleanupFlow().has_value());
        if (c.removeApp) {
            // Restores both folders for the next round, whose scan expects to find Alpha and the
            // home folder again.
            std::filesystem::rename(tree() / "moved-away", alpha_);
            std::filesystem::rename(tree() / "users-away", tree() / "Users");
        }
    }
}

// MARK: Through the scan flow

TEST_F(AppModelApplicationsTests, AnApplicationsScanShowsOnlyACatalogOfTheSnapshotItOpened) {
    model().scanApplications(tree());
    ASSERT_TRUE(waitForScanEnd());
    ASSERT_TRUE(model().applications().has_value());
    // The catalog has to come from this very scan, not from an earlier one that is still kept.
    EXPECT_EQ(model().applications()->snapshotID, model().snapshot()->id);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
    EXPECT_EQ(model().announcement(), "Applications listed.");

    auto plain = folder().makeFolder("plain");
    folder().writeFile("plain/file.txt", "x");
    model().scanApplications(plain);
    ASSERT_TRUE(waitForScanEnd());
    // Opening a snapshot without apps keeps an earlier catalog, as tested above. That a catalog
    // exists is therefore not enough to show the applications: this scan found none, so the
    // message appears and the route is a different one.
    EXPECT_EQ(model().errorMessage(),
              "No applications were found in the folder you chose. Choose the whole computer (/), /opt, or your "
              "home folder.");
    EXPECT_NE(model().route(), AppRoute(AppRoute::Apps{}));
}

TEST_F(AppModelApplicationsTests, UninstallChecksTheAppAndItsHomeFolderPlacesIntoTheReviewThenMarksItRemoved) {
    // The user's rules would hide the cache; the check never applies them.
    model().addExclusion("*.db");
    model().addExclusion("Caches");
    model().scanApplications(tree());
    ASSERT_TRUE(waitForScanEnd());
    ASSERT_TRUE(waitForApplications(model()));
    // A copy, because the model opens the check's snapshot later and this one is compared with it
    // and with the one restored at the end.
    auto appsSnapshot = *model().snapshot();
    auto alpha = *app("Alpha");

    model().beginUninstall(alpha);
    EXPECT_TRUE(model().isCheckingRelatedFiles());
    EXPECT_EQ(model().uninstallTarget(), alpha.id);
    EXPECT_EQ(model().restoreSnapshotAfterCleanup(), appsSnapshot);
    const auto* intent = model().intent().as<ScanIntent::Uninstall>();
    ASSERT_NE(intent, nullptr);
    // The paths are relative to the scope's root, and the bundle comes before the places it left
    // files in.
    EXPECT_EQ(intent->paths.front(), "Applications/Alpha.app");
    EXPECT_NE(std::find(intent->paths.begin(), intent->paths.end(), "Users/me/.cache/org.example.alpha"),
              intent->paths.end());
    // The other platform's places are not this one's.
    for (const auto& path : intent->paths) EXPECT_EQ(path.find("Library"), std::string::npos) << path;

    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
    EXPECT_FALSE(model().isCheckingRelatedFiles());
    // The uninstall intent lasts only as long as the check; the target stays set until the review
    // is dismissed.
    EXPECT_EQ(model().intent(), ScanIntent::explore());
    EXPECT_NE(model().snapshot()->id, appsSnapshot.id); // the check's snapshot is open
    EXPECT_EQ(model().applications()->snapshotID, appsSnapshot.id);
    std::vector<std::string> reviewed;
    for (const auto& item : model().cleanupFlow()->actionable()) reviewed.push_back(item.node.relativePath);
    // Sorted so that the comparison does not depend on the order in which the review lists its
    // items.
    std::sort(reviewed.begin(), reviewed.end());
    // Three ways of naming lead to the places in the home folder: .cache uses the identifier
    // org.example.alpha, .config the lower-case name alpha and .local/share the name Alpha. The
    // cache of org.example.other matches none of them.
    EXPECT_EQ(reviewed, (std::vector<std::string>{
                            "Applications/Alpha.app",
                            "Users/me/.cache/org.example.alpha",
                            "Users/me/.config/alpha",
                            "Users/me/.local/share/Alpha",
                        }));

    model().acknowledgeCleanup(true);
    model().confirmCleanup();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    ASSERT_TRUE(waitFor([&] { return app("Alpha")->isRemoved; }));
    EXPECT_EQ(model().announcement(), "Alpha moved to the Trash.");
    EXPECT_FALSE(std::filesystem::exists(alpha_));
    EXPECT_FALSE(std::filesystem::exists(tree() / "Users/me/.cache/org.example.alpha"));
    // What must still be there: the cache of another identifier, the Library folder that shares
    // Alpha's identifier, and the other app.
    EXPECT_TRUE(std::filesystem::exists(tree() / "Users/me/.cache/org.example.other/keep.db"));
    EXPECT_TRUE(std::filesystem::exists(tree() / "Users/me/Library/Caches/org.example.alpha"));
    EXPECT_TRUE(std::filesystem::exists(beta_));

    // Closing the review brings the applications snapshot back and clears both the target and the
    // snapshot remembered for the return.
    model().dismissCleanup();
    ASSERT_TRUE(waitForOpening(model()));
    EXPECT_EQ(model().snapshot()->id, appsSnapshot.id);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
    EXPECT_EQ(model().uninstallTarget(), std::nullopt);
    EXPECT_EQ(model().restoreSnapshotAfterCleanup(), std::nullopt);
    // Built again from the applications snapshot, which carries the stale mark once it is stored.
    EXPECT_TRUE(waitFor([&] { return app("Alpha")->isRemoved; }));
    EXPECT_FALSE(app("Beta")->isRemoved);
}

TEST_F(AppModelApplicationsTests, TheCatalogReadAgainWhileTheStaleMarkWaitsToBeStoredShowsTheAppRemoved) {
    model().scanApplications(tree());
    ASSERT_TRUE(waitForScanEnd());
    ASSERT_TRUE(waitForApplications(model()));
    model().beginUninstall(*app("Alpha"));
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));

    // Once the move is done, a commit holds the writer: the mark queues behind it, while the
    // catalog is read again from the stored snapshot, which does not have it yet.
    std::optional<HeldWrite> held;
    // The context object of the connection below. It is declared after the held write and so
    // destroyed before it, which ends the connection while the variable its lambda uses still
    // exists.
    QObject guard;
    QObject::connect(&model(), &AppModel::cleanupFlowChanged, &guard, [&] {
        // The signal can come more than once, but only one write may be held. The order of the two
        // tests matters as well: once a write is held, the flow is not read any more, and after
        // the dismissal it may be empty.
        if (held || model().cleanupFlow()->stage != CleanupFlow::Stage::done) return;
        // The body changes nothing; keeping the writer busy is all that is needed.
        held.emplace(services().database(), [](SQLiteConnection&) {});
    });
    model().acknowledgeCleanup(true);
    model().confirmCleanup();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    EXPECT_TRUE(app("Alpha")->isRemoved);

    model().dismissCleanup();
    EXPECT_TRUE(waitForOpening(model()));
    // The catalog has been built again from a snapshot that lacks the mark, so the removal must
    // come from what the model itself still knows.
    EXPECT_TRUE(app("Alpha")->isRemoved);
    // Shows that the mark really was still waiting; otherwise the check above could have passed on
    // the stored one.
    EXPECT_TRUE(model().inOrderWritesPending());
    held->commit();
    EXPECT_TRUE(waitForModelWrites(model()));
    // Checked once more after the write, when the stored mark takes over from the pending one.
    EXPECT_TRUE(app("Alpha")->isRemoved);
}

TEST_F(AppModelApplicationsTests, WhenTheBundleFailsItsRecheckTheAppIsNotMarkedRemoved) {
    model().scanApplications(tree());
    ASSERT_TRUE(waitForScanEnd());
    model().beginUninstall(*app("Alpha"));
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));

    // Changed after the check: the bundle no longer matches what was scanned.
    writeFile("Applications/Alpha.app/Contents/MacOS/alpha", 9000);
    // Rewriting a file deep inside does not touch the modification time of the bundle folder
    // itself. Setting that back by a full hour makes the change visible on the folder too,
    // whatever the resolution of the file system's clock.
    std::filesystem::last_write_time(alpha_, std::filesystem::last_write_time(alpha_) - std::chrono::hours(1));
    model().acknowledgeCleanup(true);
    model().confirmCleanup();
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));

    EXPECT_TRUE(std::filesystem::exists(alpha_));
    EXPECT_FALSE(app("Alpha")->isRemoved);
    // Four items were reviewed. The bundle fails its recheck and stays, the three places in the
    // home folder are moved, and so the sentence counts items instead of naming Alpha.
    EXPECT_EQ(model().announcement(), "3 items moved to the Trash.");
}

TEST_F(AppModelApplicationsTests, ACheckThatFailsLeavesNoUninstallTarget) {
    model().scanApplications(tree());
    ASSERT_TRUE(waitForScanEnd());
    ASSERT_TRUE(waitForApplications(model()));
    auto alpha = *app("Alpha");
    // The scope's folder is gone by the time the check starts.
    std::filesystem::rename(tree(), folder().path() / "tree-gone");

    model().beginUninstall(alpha);
    ASSERT_TRUE(waitForScanEnd());
    // The check has failed by now, so the tree can go back to its place before the results are
    // compared.
    std::filesystem::rename(folder().path() / "tree-gone", tree());

    // The check never got a snapshot to open, so the model is expected to be back at the
    // applications with nothing left of the uninstall.
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Apps{}));
    EXPECT_EQ(model().errorMessage(), "The selected location is no longer available. Choose it again to grant access.");
    EXPECT_EQ(model().uninstallTarget(), std::nullopt);
    EXPECT_EQ(model().restoreSnapshotAfterCleanup(), std::nullopt);
}
