#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUITests/ApplicationsTestSupport.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "Support/HeldWrite.hpp"
#include "Support/LockAfterNextCommit.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Platform/Trash.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteQueue.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <sqlite3.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

class AppModelSettingsTests : public ModelFixture {
protected:
    std::optional<PreferenceValue> stored(PreferenceKey key) {
        waitForPreferenceWrites();
        auto preference = services().store()->preference(key);
        return preference ? std::optional(preference->value) : std::nullopt;
    }

    // Runs SQL on the database's own connection, to make its writes fail as a full disk would.
    void execute(const std::string& sql) {
        services().database()->queue().write([&](SQLiteConnection& db) { db.execute(sql); });
    }

    // Scans a/one.bin and opens its acknowledged review, ready to confirm; false when either stalls.
    bool scanAndReviewOneFile() {
        writeFile("a/one.bin", 4000);
        model().startScan(tree());
        if (!waitForScanEnd()) return false;
        auto snapshot = *model().snapshot();
        auto file = *services().repository()->node("a/one.bin", snapshot.id);
        model().beginCleanup({file.id});
        if (!waitFor([&] { return model().cleanupFlow().has_value(); })) return false;
        model().acknowledgeCleanup(true);
        return true;
    }

    std::vector<std::string> patterns() {
        std::vector<std::string> out;
        for (const auto& rule : model().exclusionRules()) out.push_back(rule.pattern.text());
        return out;
    }
};

} // namespace

// MARK: Preferences

TEST_F(AppModelSettingsTests, EachSettingIsStoredAndReadBackAfterARestart) {
    model().setAnimationsEnabled(false);
    model().setPaletteStyle(PaletteStyle::graphite);
    model().setDiagnosticsOptIn(true);

    EXPECT_FALSE(model().animationsEnabled());
    EXPECT_EQ(model().paletteStyle(), PaletteStyle::graphite);
    EXPECT_TRUE(model().diagnosticsOptIn());
    EXPECT_EQ(stored(PreferenceKey::animationsEnabled), PreferenceValue::fromBool(false));
    EXPECT_EQ(stored(PreferenceKey::accentTheme), PreferenceValue::fromString("graphite"));
    EXPECT_EQ(stored(PreferenceKey::diagnosticsConsentVersion), PreferenceValue::fromString("privacy-2026-09-01"));

    auto restarted = makeModel();
    EXPECT_FALSE(restarted->animationsEnabled());
    EXPECT_EQ(restarted->paletteStyle(), PaletteStyle::graphite);
    EXPECT_TRUE(restarted->diagnosticsOptIn());
    restarted->shutdown();
}

// A snapshot commit holds the database's one writer for seconds: a switch flipped meanwhile takes
// effect at once and is stored once the writer is free.
TEST_F(AppModelSettingsTests, ASwitchFlippedWhileTheWriterIsBusyIsStoredAfterItWithoutWaiting) {
    auto held = std::make_unique<HeldWrite>(services().database(), [](SQLiteConnection&) {});
    model().setPaletteStyle(PaletteStyle::ember);
    model().setAnimationsEnabled(false);
    EXPECT_EQ(model().paletteStyle(), PaletteStyle::ember);
    EXPECT_TRUE(model().inOrderWritesPending()) << "the writes wait on their worker, not here";
    held.reset();
    EXPECT_EQ(stored(PreferenceKey::accentTheme), PreferenceValue::fromString("ember"));
    EXPECT_EQ(stored(PreferenceKey::animationsEnabled), PreferenceValue::fromBool(false));
}

// Rule edits and clearing wait for a running commit on the model's writer, never on the GUI
// thread: they return at once and take effect, in the order asked, once stored.
TEST_F(AppModelSettingsTests, RuleEditsAndClearingWhileTheWriterIsBusyReturnAtOnceAndApplyWhenStored) {
    writeFile("a/one.bin", 4000);
    auto snapshot = scanToEnd(services(), tree());
    model().addExclusion("build");
    waitForPreferenceWrites();
    model().loadPersisted();
    ASSERT_TRUE(openAndWait(model(), snapshot));
    const RuleID build = model().exclusionRules().front().id;

    auto held = std::make_unique<HeldWrite>(services().database(), [](SQLiteConnection&) {});
    model().addExclusion("*.tmp");
    model().removeExclusion(build);
    model().clearLocalData();
    EXPECT_TRUE(model().isClearingLocalData());
    model().clearLocalData(); // asked again while clearing: nothing more
    model().startScan(tree()); // starts once the clearing is applied
    EXPECT_EQ(patterns(), (std::vector<std::string>{"build"})) << "nothing applied before it is stored";
    EXPECT_EQ(model().snapshot(), snapshot);
    EXPECT_FALSE(model().scan().has_value());

    held.reset();
    waitForPreferenceWrites();
    EXPECT_EQ(patterns(), (std::vector<std::string>{"*.tmp"}));
    EXPECT_FALSE(model().isClearingLocalData());
    EXPECT_EQ(services().repository()->snapshot(snapshot.id), std::nullopt);
    ASSERT_TRUE(waitFor([&] { return model().scan().has_value(); }));
    ASSERT_TRUE(waitForScanEnd());
    ASSERT_TRUE(model().snapshot().has_value());
    EXPECT_NE(model().snapshot()->id, snapshot.id);
    EXPECT_TRUE(services().repository()->snapshot(model().snapshot()->id).has_value()) << "the new scan is kept";
}

TEST_F(AppModelSettingsTests, WithdrawnConsentStoresTheEmptyTextAndReadsAsNoConsent) {
    model().setDiagnosticsOptIn(true);
    model().setDiagnosticsOptIn(false);
    EXPECT_EQ(stored(PreferenceKey::diagnosticsConsentVersion), PreferenceValue::fromString(""));
    auto restarted = makeModel();
    EXPECT_FALSE(restarted->diagnosticsOptIn());
    restarted->shutdown();
}

TEST_F(AppModelSettingsTests, AFailedPreferenceWriteKeepsTheNewValueInTheModelOnly) {
    model().setPaletteStyle(PaletteStyle::ember);
    waitForPreferenceWrites();
    execute("CREATE TRIGGER refuse BEFORE INSERT ON user_preference BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
            "CREATE TRIGGER refuseUpdate BEFORE UPDATE ON user_preference BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    QSignalSpy changed(&model(), &AppModel::paletteStyleChanged);

    model().setPaletteStyle(PaletteStyle::spectrum);
    model().setAnimationsEnabled(false);

    EXPECT_EQ(model().paletteStyle(), PaletteStyle::spectrum);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(model().animationsEnabled());
    EXPECT_EQ(model().errorMessage(), std::nullopt);
    EXPECT_EQ(stored(PreferenceKey::accentTheme), PreferenceValue::fromString("ember"));
    EXPECT_EQ(stored(PreferenceKey::animationsEnabled), std::nullopt);
    // The next load brings the stored value back.
    model().loadPersisted();
    EXPECT_EQ(model().paletteStyle(), PaletteStyle::ember);
}

// MARK: Exclusion rules

TEST_F(AppModelSettingsTests, RulesAreTrimmedStoredAndCountedInThePolicy) {
    EXPECT_EQ(model().exclusionPolicy().version, "none");

    model().addExclusion("  node_modules \n");
    model().addExclusion(" \t\n ");
    model().addExclusion("\u00A0*.tmp\u2028");
    model().addExclusion("*.tmp");
    waitForPreferenceWrites();

    EXPECT_EQ(patterns(), (std::vector<std::string>{"node_modules", "*.tmp", "*.tmp"}));
    const auto& rule = model().exclusionRules().front();
    EXPECT_EQ(rule.pattern, ExclusionPattern::nameGlob("node_modules"));
    EXPECT_EQ(rule.scopeID, std::nullopt);
    EXPECT_TRUE(rule.enabled);
    EXPECT_EQ(rule.reason, "Added in Settings");
    EXPECT_EQ(rule.policyVersion, "user");
    EXPECT_EQ(model().exclusionPolicy().version, "user-3");
    EXPECT_EQ(model().exclusionPolicy().rules, model().exclusionRules());

    auto restarted = makeModel();
    EXPECT_EQ(restarted->exclusionRules(), model().exclusionRules());
    restarted->shutdown();
}

TEST_F(AppModelSettingsTests, RemovingARuleReReadsTheRules) {
    model().addExclusion("build");
    model().addExclusion("cache");
    waitForPreferenceWrites();
    auto first = model().exclusionRules().front().id;

    // Rules written elsewhere (another window's save) show up with the re-read.
    ExclusionRule other;
    other.pattern = ExclusionPattern::nameGlob("elsewhere");
    other.policyVersion = "user";
    other.createdAt = now();
    services().store()->save(other);

    model().removeExclusion(RuleID()); // no such rule
    waitForPreferenceWrites();
    EXPECT_EQ(patterns(), (std::vector<std::string>{"build", "cache", "elsewhere"}));

    model().removeExclusion(first);
    waitForPreferenceWrites();
    EXPECT_EQ(patterns(), (std::vector<std::string>{"cache", "elsewhere"}));
    EXPECT_EQ(model().exclusionPolicy().version, "user-2");
}

TEST_F(AppModelSettingsTests, AFailedRuleReadLeavesTheListEmpty) {
    model().addExclusion("build");
    waitForPreferenceWrites();
    execute("ALTER TABLE exclusion_rule RENAME TO exclusion_rule_gone;");
    model().addExclusion("cache");
    waitForPreferenceWrites();
    EXPECT_TRUE(model().exclusionRules().empty());
    EXPECT_EQ(model().exclusionPolicy().version, "none");
    EXPECT_EQ(model().errorMessage(), std::nullopt);
}

// MARK: Clearing local data

TEST_F(AppModelSettingsTests, ClearingRemovesScansAndKeepsScopesRulesAndPreferences) {
    writeFile("a/one.bin", 4000);
    writeInfoPlist(tree() / "Applications" / "Tool.app", "org.example.tool", PlistFormat::xml);
    auto snapshot = scanToEnd(services(), tree());
    model().addExclusion("*.tmp");
    waitForPreferenceWrites();
    model().setPaletteStyle(PaletteStyle::ember);
    model().loadPersisted();
    ASSERT_TRUE(openAndWait(model(), snapshot));
    ASSERT_TRUE(model().explore().has_value());
    ASSERT_FALSE(model().history().empty());
    ASSERT_TRUE(waitFor([&] { return model().isWatchingForChanges(); }));
    // An uninstall under review: its target and the snapshot it goes back to are set.
    ASSERT_TRUE(model().applications().has_value());
    ASSERT_EQ(model().applications()->apps.size(), 1u);
    model().beginUninstall(model().applications()->apps.front());
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    ASSERT_TRUE(model().uninstallTarget().has_value());
    ASSERT_EQ(model().restoreSnapshotAfterCleanup(), snapshot);

    model().clearLocalData();
    waitForPreferenceWrites();

    EXPECT_EQ(model().errorMessage(), std::nullopt);
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Welcome{}));
    EXPECT_EQ(model().announcement(), "Local scan data cleared.");
    EXPECT_FALSE(model().snapshot().has_value());
    EXPECT_FALSE(model().explore().has_value());
    EXPECT_FALSE(model().summary().has_value());
    EXPECT_FALSE(model().applications().has_value());
    EXPECT_EQ(model().uninstallTarget(), std::nullopt);
    EXPECT_EQ(model().restoreSnapshotAfterCleanup(), std::nullopt);
    EXPECT_FALSE(model().isWatchingForChanges());
    EXPECT_TRUE(model().history().empty());
    EXPECT_TRUE(model().recentCleanupActions().empty());
    EXPECT_EQ(services().repository()->snapshot(snapshot.id), std::nullopt);

    EXPECT_EQ(model().recentScopes().size(), 1u);
    EXPECT_EQ(model().exclusionRules().size(), 1u);
    EXPECT_EQ(model().paletteStyle(), PaletteStyle::ember);
    auto restarted = makeModel();
    EXPECT_EQ(restarted->recentScopes().size(), 1u);
    EXPECT_EQ(restarted->exclusionRules().size(), 1u);
    EXPECT_EQ(restarted->paletteStyle(), PaletteStyle::ember);
    EXPECT_TRUE(restarted->history().empty());
    restarted->shutdown();
}

// The queue, an open review and its flow name items of the cleared snapshots; a review still being
// planned would open on one of them.
TEST_F(AppModelSettingsTests, ClearingEmptiesTheQueueAndTheReviewAndWaitsForAReviewBeingPlanned) {
    ASSERT_TRUE(scanAndReviewOneFile());
    auto snapshot = *model().snapshot();
    auto file = services().repository()->node("a/one.bin", snapshot.id)->id;
    model().enqueue(std::vector<NodeID>{file});
    ASSERT_TRUE(model().showCleanupSheet());

    const PlanID first = model().cleanupFlow()->plan.id;
    model().beginCleanup({file}); // planned on a worker; its result has not arrived
    model().clearLocalData();
    EXPECT_EQ(model().errorMessage(), "Wait for the review to be prepared before clearing local data.");
    EXPECT_TRUE(services().repository()->snapshot(snapshot.id).has_value());
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->plan.id != first; }));

    model().dismissError();
    model().clearLocalData();
    waitForPreferenceWrites();
    EXPECT_EQ(model().announcement(), "Local scan data cleared.");
    EXPECT_EQ(model().errorMessage(), std::nullopt);
    EXPECT_TRUE(model().queue().isEmpty());
    EXPECT_FALSE(model().showCleanupSheet());
    EXPECT_FALSE(model().cleanupFlow().has_value());
}

TEST_F(AppModelSettingsTests, AFailedClearSaysSoAndKeepsTheOpenSnapshot) {
    writeFile("a/one.bin", 4000);
    auto snapshot = scanToEnd(services(), tree());
    model().loadPersisted();
    ASSERT_TRUE(openAndWait(model(), snapshot));
    execute("CREATE TRIGGER refuse BEFORE DELETE ON scan_job BEGIN SELECT RAISE(ABORT, 'disk full'); END;");

    model().clearLocalData();
    waitForPreferenceWrites();

    ASSERT_TRUE(model().errorMessage().has_value());
    EXPECT_TRUE(model().errorMessage()->starts_with("Could not clear local data: ")) << *model().errorMessage();
    EXPECT_EQ(model().snapshot(), snapshot);
    EXPECT_TRUE(model().explore().has_value());
    EXPECT_FALSE(model().history().empty());
    EXPECT_TRUE(services().repository()->snapshot(snapshot.id).has_value());
}

// The scans are cleared, but the file cannot be rebuilt right after (another process holds it):
// the cleared state shows, and the sentence says that the space is not given back yet.
TEST_F(AppModelSettingsTests, AClearingWhoseRebuildFailsShowsTheClearedStateAndSaysSo) {
    writeFile("a/one.bin", 4000);
    auto snapshot = scanToEnd(services(), tree());
    model().loadPersisted();
    ASSERT_TRUE(openAndWait(model(), snapshot));
    LockAfterNextCommit lock(services().database());

    model().clearLocalData();
    waitForPreferenceWrites();
    lock.release();

    EXPECT_EQ(model().errorMessage(), "Local scan data cleared, but the space it took could not be given back yet: "
                                      "database is locked. Bytegarden tries again the next time it starts.");
    EXPECT_EQ(model().route(), AppRoute(AppRoute::Welcome{}));
    EXPECT_FALSE(model().snapshot().has_value());
    EXPECT_FALSE(model().explore().has_value());
    EXPECT_TRUE(model().history().empty());
    EXPECT_EQ(services().repository()->snapshot(snapshot.id), std::nullopt);
}

// The rebuild that clearing could not make is made at the next start, on a thread of its own:
// the start, and with it the first window, does not wait for a rebuild as long as the file is large.
TEST_F(AppModelSettingsTests, TheRebuildAClearingOwesIsMadeAtTheNextStartOffTheStartingThread) {
    writeFile("a/one.bin", 4000);
    scanToEnd(services(), tree());
    {
        LockAfterNextCommit lock(services().database());
        EXPECT_THROW(services().store()->clearScanData(), SpaceNotReclaimed);
    }

    auto restarted = AppServices::live(std::map<std::string, std::string>{{"XDG_DATA_HOME", dataHome().string()}},
                                       dataHome());
    std::mutex mutex;
    std::vector<std::thread::id> rebuilds;
    using Seen = std::pair<std::mutex*, std::vector<std::thread::id>*>;
    Seen seen{&mutex, &rebuilds};
    restarted->database()->queue().inDatabase([&](SQLiteConnection& db) {
        sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, [](unsigned, void* context, void*, void* text) {
            if (!std::string_view(static_cast<const char*>(text)).starts_with("VACUUM")) return 0;
            auto* seen = static_cast<Seen*>(context);
            std::lock_guard lock(*seen->first);
            seen->second->push_back(std::this_thread::get_id());
            return 0;
        }, &seen);
    });
    auto model = std::make_unique<AppModel>(restarted);

    EXPECT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !rebuilds.empty();
    })) << "no rebuild after the start";
    {
        std::lock_guard lock(mutex);
        for (const auto& thread : rebuilds) EXPECT_NE(thread, std::this_thread::get_id());
    }
    // The rebuild runs to its end: nothing is owed any more. (Waited for before the quit, which
    // would stop the log's truncation from waiting for a read of the start, and leave it owed.)
    EXPECT_TRUE(waitFor([&] {
        return restarted->database()->queue().inDatabase(
                   [](SQLiteConnection& db) { return db.fetchInteger("PRAGMA user_version"); }) == 0;
    }));
    model->shutdown();
    model.reset();
    restarted->database()->queue().inDatabase(
        [](SQLiteConnection& db) { sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr); });
}

TEST_F(AppModelSettingsTests, ClearingIsRefusedWhileAScanOrAMoveToTheTrashRuns) {
    writeFile("a/one.bin", 4000);
    auto snapshot = scanToEnd(services(), tree());
    model().loadPersisted();
    ASSERT_TRUE(openAndWait(model(), snapshot));

    ASSERT_TRUE(startHeldScan());
    model().clearLocalData();
    waitForPreferenceWrites();
    EXPECT_EQ(model().errorMessage(), "Wait for the scan to finish before clearing local data.");
    EXPECT_TRUE(model().scan().has_value());
    ASSERT_TRUE(failHeldScan());

    // A move confirmed: its result comes back by a queued call, so it still runs here.
    auto file = *services().repository()->node("a/one.bin", snapshot.id);
    model().beginCleanup({file.id});
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow().has_value(); }));
    model().acknowledgeCleanup(true);
    model().confirmCleanup();
    model().clearLocalData();
    EXPECT_EQ(model().errorMessage(), "Wait for the move to the Trash to finish before clearing local data.");
    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));

    EXPECT_EQ(model().snapshot(), snapshot);
    EXPECT_TRUE(services().repository()->snapshot(snapshot.id).has_value());
}

TEST_F(AppModelSettingsTests, ClearingWhileARealScanRunsIsRefusedAndTheScanEndsWhole) {
    for (int i = 0; i < 50; ++i) writeFile("many/" + std::to_string(i) + ".bin", 100);
    model().startScan(tree());
    ASSERT_TRUE(model().scan().has_value());

    model().clearLocalData();
    waitForPreferenceWrites();
    EXPECT_EQ(model().errorMessage(), "Wait for the scan to finish before clearing local data.");

    ASSERT_TRUE(waitForScanEnd());
    ASSERT_TRUE(model().snapshot().has_value());
    auto snapshot = *model().snapshot();
    EXPECT_EQ(snapshot.completeness, SnapshotCompleteness::complete);
    EXPECT_TRUE(services().repository()->snapshot(snapshot.id).has_value());
    EXPECT_EQ(services().repository()->nodeCount(snapshot.id), 52);

    model().clearLocalData();
    waitForPreferenceWrites();
    EXPECT_EQ(model().announcement(), "Local scan data cleared.");
    EXPECT_EQ(services().repository()->snapshot(snapshot.id), std::nullopt);
}

TEST_F(AppModelSettingsTests, ClearingWhileAMoveToTheTrashRunsIsRefused) {
    ASSERT_TRUE(scanAndReviewOneFile());

    model().confirmCleanup();
    model().clearLocalData();
    waitForPreferenceWrites();
    EXPECT_EQ(model().errorMessage(), "Wait for the move to the Trash to finish before clearing local data.");

    ASSERT_TRUE(waitFor([&] { return model().cleanupFlow()->stage == CleanupFlow::Stage::done; }));
    EXPECT_EQ(model().cleanupFlow()->receipt->actions.size(), 1u);
    EXPECT_EQ(services().store()->recentActions(10).size(), 1u);
}

// A process that ended right after it renamed a folder into the Trash, before it looked at what
// had come into the folder since its last check, left its move begun. Local data cleared then
// keeps the scan that move needs, and the next start still compares the folder in the Trash with
// it: what came in unreviewed brings the folder back. Once settled, a clearing takes the rest.
TEST_F(AppModelSettingsTests, ClearingKeepsWhatAMoveCutShortNeedsAndTheNextStartStillChecksIt) {
    // The start's own look for such moves is over: the move below is one it never saw.
    ASSERT_TRUE(waitFor([&] { return services().cleanup().use_count() == 1; }));
    writeFile("b-folder/inside/x");
    writeFile("other.txt");
    const auto snapshot = scanToEnd(services(), tree());
    model().loadPersisted();
    const auto folder = *services().repository()->node("b-folder", snapshot.id);
    const auto plan = services().cleanup()->makePlan({folder.id}, snapshot.id);
    services().cleanup()->confirm(plan.id);
    services().store()->begin(CleanupAction{ActionID(), plan.id, folder.id, CleanupOperation::trash,
                                            CleanupResult::succeeded(), std::nullopt, std::nullopt, now()});
    writeFile("b-folder/inside/new.txt");
    const auto trashed = Trash::moveToTrash((tree() / "b-folder").string());

    model().clearLocalData();
    ASSERT_TRUE(waitForModelWrites(model()));
    EXPECT_EQ(model().announcement(), "Local scan data cleared, except what an unfinished move to the Trash still needs.");
    EXPECT_FALSE(model().errorMessage().has_value()) << *model().errorMessage();
    ASSERT_EQ(model().history().size(), 1u) << "the scan the move needs stays";
    ASSERT_EQ(model().recentCleanupActions().size(), 1u);
    EXPECT_EQ(model().recentCleanupActions()[0].result,
              CleanupResult::skipped(std::string(SQLiteLocalStore::pendingText)));

    auto restarted = makeModel();
    EXPECT_TRUE(waitFor([&] { return services().store()->pendingActions().empty(); }));
    EXPECT_TRUE(std::filesystem::exists(tree() / "b-folder" / "inside" / "new.txt"));
    EXPECT_TRUE(std::filesystem::exists(tree() / "b-folder" / "inside" / "x"));
    EXPECT_FALSE(std::filesystem::exists(trashed.trashedPath));
    const auto logged = services().store()->actions(plan.id);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].result, CleanupResult::failed("Changed inside since the scan; rescan and try again"));

    restarted->clearLocalData();
    ASSERT_TRUE(waitForModelWrites(*restarted));
    EXPECT_EQ(restarted->announcement(), "Local scan data cleared.");
    EXPECT_TRUE(restarted->history().empty());
    EXPECT_EQ(services().repository()->snapshot(snapshot.id), std::nullopt);
    restarted->shutdown();
}

// A move that was stopped and whose review was closed may still wait on its item for as long as its
// mount takes: it does not hold the clearing. Whatever it writes before the clearing goes with it,
// and whatever it writes after names a plan that is gone, which the database refuses.
TEST_F(AppModelSettingsTests, AStoppedAndDismissedMoveDoesNotHoldTheClearingAndLeavesNoRecord) {
    ASSERT_TRUE(scanAndReviewOneFile());
    QSignalSpy said(&model(), &AppModel::announcementPosted);
    model().confirmCleanup();
    model().cancelCleanup();
    model().dismissCleanup();
    ASSERT_FALSE(model().cleanupFlow().has_value());
    model().clearLocalData();
    EXPECT_TRUE(model().isClearingLocalData());
    waitForPreferenceWrites();
    EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const QList<QVariant>& arguments) {
        return arguments.at(0).toString() == QStringLiteral("Local scan data cleared.");
    }));

    // Every job that held the cleanup executor, the move among them, is done.
    ASSERT_TRUE(waitFor([&] { return services().cleanup().use_count() == 1; }));
    EXPECT_FALSE(model().errorMessage().has_value()) << *model().errorMessage();
    EXPECT_TRUE(services().store()->recentActions(10).empty());
    EXPECT_TRUE(services().store()->pendingActions().empty());
}
