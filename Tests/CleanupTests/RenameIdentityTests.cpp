// The entry renamed into the Trash is the entry the re-check examined. What the move may wait for
// (the log behind another process's lock, a slow Trash) comes before its last look at the entry,
// and the entry that arrived in the Trash is looked at once more. A folder swapped for a new one at
// any of those moments stays where it went, and the new one stays where it is.
#include "CleanupTestSupport.hpp"

#include "SlowFuse/SlowMount.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Support/LockWait.hpp"

#include <future>
#include <thread>

using namespace bytegarden;
using namespace bytegarden::cleanuptest;

namespace {

const std::string replacedText = "Replaced by a different item since the scan";

class RenameIdentity : public CleanupFixture {
protected:
    // cache/ holding old.bin, as the scan sees it.
    static void makeCache(const fs::path& scope) { writeText(scope / "cache" / "old.bin", "old"); }

    // The folder goes to `away`, and a new one of its name, holding precious.txt, takes its place.
    static void swap(const fs::path& scope, const fs::path& away) {
        fs::rename(scope / "cache", away);
        writeText(scope / "cache" / "precious.txt", "precious");
    }

    // The plan of cache/, confirmed.
    PlanID confirmedPlan(TrashCleanupExecutor& cleaner, const SnapshotID& snapshotID) {
        auto plan = cleaner.makePlan({id("cache")}, snapshotID);
        cleaner.confirm(plan.id);
        return plan.id;
    }

    // Nothing went to `trashFolder`, both folders are where they are, and the move says why.
    void expectNothingMoved(const TrashCleanupExecutor::TrashRun& run, const fs::path& scope, const fs::path& away,
                            const fs::path& trashFolder) {
        ASSERT_EQ(run.receipt.actions.size(), 1u);
        EXPECT_EQ(run.receipt.actions[0].result, CleanupResult::failed(replacedText));
        EXPECT_EQ(run.receipt.estimatedBytesFreed, 0);
        EXPECT_EQ(readText(scope / "cache" / "precious.txt"), "precious");
        EXPECT_EQ(readText(away / "old.bin"), "old");
        for (auto part : {"files", "info"})
            EXPECT_TRUE(!fs::exists(trashFolder / part) || fs::is_empty(trashFolder / part)) << part;
        EXPECT_FALSE(repository->node(id("cache"))->flags.contains(FileNodeFlags::stale));
        EXPECT_TRUE(store->pendingActions().empty());
    }
};

} // namespace

// Another process holds the database's write lock while the folder's move waits to be logged.
TEST_F(RenameIdentity, AFolderSwappedWhileTheMoveWaitsForTheLogIsNotTheOneMoved) {
    makeCache(scopeDir);
    auto snapshotID = scan();
    auto cleaner = executor();
    const PlanID planID = confirmedPlan(*cleaner, snapshotID);

    auto [waited, run] = runWhileTheLogIsLocked(*cleaner, planID, [&] { swap(scopeDir, root / "away"); });

    ASSERT_TRUE(waited) << "the move never waited for the lock";
    ASSERT_TRUE(run);
    expectNothingMoved(*run, scopeDir, root / "away", trash);
}

// A file removed and made again under its name, with its size and time, may get its old number
// back (ext4 hands a freed one straight out): only its birth time tells the two apart, and the
// move's last check reads it. Here the file is made again while the move waits for the log.
TEST_F(RenameIdentity, AFileMadeAgainUnderItsNumberIsToldByItsBirthTimeAtTheMove) {
    const fs::path file = scopeDir / "report.txt";
    writeText(file, "old");
    if (!keepsBirthTime(file)) GTEST_SKIP() << "this file system keeps no birth time";
    auto snapshotID = scan();
    auto cleaner = executor();
    auto plan = cleaner->makePlan({id("report.txt")}, snapshotID);
    cleaner->confirm(plan.id);
    const struct stat before = lstatOf(file);

    bool numberHandedBack = false;
    auto [waited, run] = runWhileTheLogIsLocked(*cleaner, plan.id, [&] {
        // Another program beside the test may take the freed number first: made again until it
        // comes back, a few times.
        for (int attempt = 0; attempt < 20 && !numberHandedBack; ++attempt) {
            fs::remove(file);
            writeText(file, "new");
            const struct stat after = lstatOf(file);
            numberHandedBack = after.st_dev == before.st_dev && after.st_ino == before.st_ino;
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
    });

    ASSERT_TRUE(waited) << "the move never waited for the lock";
    if (!numberHandedBack) GTEST_SKIP() << "the file system gave the file made again a number of its own";
    ASSERT_TRUE(run);
    ASSERT_EQ(run->receipt.actions.size(), 1u);
    EXPECT_EQ(run->receipt.actions[0].result, CleanupResult::failed(replacedText));
    EXPECT_EQ(readText(file), "new");
    for (auto part : {"files", "info"})
        EXPECT_TRUE(!fs::exists(trash / part) || fs::is_empty(trash / part)) << part;
}

// The scanned folder is on a mount whose Trash (at its top) answers only when told to.
TEST_F(RenameIdentity, AFolderSwappedWhileTheMoveWaitsForASlowTrashIsNotTheOneMoved) {
    using bytegarden::testing::SlowMount;
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    const fs::path source = root / "share";
    makeCache(source);
    SlowMount mount(source);
    scopeDir = mount.path();
    resolver = std::make_shared<TestResolver>(scopeDir.string());
    auto snapshotID = scan();
    auto cleaner = executor();
    const PlanID planID = confirmedPlan(*cleaner, snapshotID);

    const std::string mountTrash = ".Trash-" + std::to_string(::getuid());
    mount.hang(mountTrash);
    std::optional<TrashCleanupExecutor::TrashRun> run;
    std::thread moving([&] { run = cleaner->run(planID); });
    const bool held = mount.waitUntilWaiting();
    // Beside the mount: it answers at once for everything but its Trash anyway.
    swap(source, root / "away");
    mount.answer();
    moving.join();

    ASSERT_TRUE(held) << "the move never reached the Trash";
    ASSERT_TRUE(run);
    expectNothingMoved(*run, source, root / "away", source / mountTrash);
}

// The swap comes after the last look and before the rename: the entry that arrived in the Trash
// is not the one checked, and it goes back.
TEST_F(RenameIdentity, AFolderSwappedRightBeforeTheRenameGoesBackWhereItWas) {
    makeCache(scopeDir);
    auto snapshotID = scan();
    auto cleaner = executor([&](const std::string& path) {
        if (path == (scopeDir / "cache").string()) swap(scopeDir, root / "away");
    });

    auto run = cleaner->run(confirmedPlan(*cleaner, snapshotID));

    expectNothingMoved(run, scopeDir, root / "away", trash);
}
