// Nothing reaches the Trash that the last check did not see. The whole folder is walked after
// everything the move may wait for (the log behind another process's lock, the Trash's folders and
// information), a mount that appears inside it in the moment before the rename brings it back out of
// the Trash, so does an entry made inside it once the walk had read its folder, and the information
// written for an item names the folder it really was in.
#include "CleanupTestSupport.hpp"

#include "Platform/Trash.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Support/LockWait.hpp"
#include "Support/Unprivileged.hpp"
#include "Support/WithoutProc.hpp"


#include <future>
#include <thread>

using namespace bytegarden;
using namespace bytegarden::cleanuptest;

namespace {

const std::string changedInside = "Changed inside since the scan; rescan and try again";
const std::string mountedInside = "Another disk or folder is mounted inside this folder; unmount it first";
const std::string folderMoved = "A folder above it was moved since the scan; rescan and try again";

class LastCheck : public CleanupFixture {
protected:
    // cache/old.bin and the empty folder cache/sub/inside, scanned; the plan of cache/, confirmed.
    PlanID scannedCache(TrashCleanupExecutor& cleaner) {
        writeText(scopeDir / "cache" / "old.bin", "old");
        fs::create_directories(scopeDir / "cache" / "sub" / "inside");
        auto snapshotID = scan();
        auto plan = cleaner.makePlan({id("cache")}, snapshotID);
        cleaner.confirm(plan.id);
        return plan.id;
    }

    // The plan's run while the log is locked (see the fixture), which must have waited for the lock.
    TrashCleanupExecutor::TrashRun runWhileLocked(TrashCleanupExecutor& cleaner, const PlanID& planID,
                                                  const std::function<void()>& meanwhile) {
        auto locked = runWhileTheLogIsLocked(cleaner, planID, meanwhile);
        EXPECT_TRUE(locked.waited) << "the move never waited for the lock";
        if (!locked.run) throw std::runtime_error("the move did not end");
        return *locked.run;
    }

    // How the file system numbers an entry made where another one was: with a number of its own, or
    // with the one that entry had (as a file system that hands a freed number straight back does).
    enum class Numbers { own, handedBack };

    // Runs every kind of change below a folder after its walk read it; each brings its folder back,
    // but for one that only a number handed back could tell from bytes written in place.
    void expectEveryChangeBringsItsFolderBack(const fs::path& trashFolder, Numbers numbers);

    // The same on a mount whose folders report times that never move (as some network and
    // user-space file systems do), and which keeps no birth time.
    void expectEveryChangeToldWhereFolderTimesNeverMove(bytegarden::testing::SlowMount::InodeNumbers numbers);

    // The one action failed with `text`, logged as ended; nothing reached the Trash.
    void expectStayed(const TrashCleanupExecutor::TrashRun& run, const PlanID& planID, const std::string& text) {
        ASSERT_EQ(run.receipt.actions.size(), 1u);
        EXPECT_EQ(run.receipt.actions[0].result, CleanupResult::failed(text));
        EXPECT_EQ(run.receipt.estimatedBytesFreed, 0);
        EXPECT_EQ(readText(scopeDir / "cache" / "old.bin"), "old");
        for (auto part : {"files", "info"})
            EXPECT_TRUE(!fs::exists(trash / part) || fs::is_empty(trash / part)) << part;
        EXPECT_FALSE(repository->node(id("cache"))->flags.contains(FileNodeFlags::stale));
        EXPECT_TRUE(store->pendingActions().empty());
        auto logged = store->actions(planID);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].result, CleanupResult::failed(text));
    }
};

} // namespace

// Two levels down, where the folder's own modification time does not tell.
TEST_F(LastCheck, AFileWrittenInsideWhileTheMoveWaitsForTheLogKeepsTheFolder) {
    auto cleaner = executor();
    const PlanID planID = scannedCache(*cleaner);

    auto run = runWhileLocked(*cleaner, planID,
                                      [&] { writeText(scopeDir / "cache" / "sub" / "unreviewed.txt", "unreviewed"); });

    expectStayed(run, planID, changedInside);
    EXPECT_EQ(readText(scopeDir / "cache" / "sub" / "unreviewed.txt"), "unreviewed");
}

TEST_F(LastCheck, AFolderMountedInsideWhileTheMoveWaitsForTheLogKeepsTheFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    auto cleaner = executor();
    const PlanID planID = scannedCache(*cleaner);
    writeText(root / "mounted-source" / "mounted.txt", "mounted");
    MountsBelow mounts(root);
    bool bound = false;

    auto run = runWhileLocked(*cleaner, planID, [&] {
        bound = mounts.bind(root / "mounted-source", scopeDir / "cache" / "sub" / "inside");
    });

    if (!bound) GTEST_SKIP() << "cannot bind-mount a folder here";
    expectStayed(run, planID, mountedInside);
    EXPECT_EQ(readText(scopeDir / "cache" / "sub" / "inside" / "mounted.txt"), "mounted");
}

// No check before a rename closes the moment between it and the rename: a mount that arrived in the
// Trash with the folder goes back with it, and emptying the Trash never meets it.
TEST_F(LastCheck, AFolderThatGotAMountInsideRightBeforeTheRenameComesBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    MountsBelow mounts(root);
    bool mounted = false;
    auto cleaner = executor([&](const std::string& path) {
        if (path != (scopeDir / "cache").string()) return;
        mounted = mounts.disk(scopeDir / "cache" / "sub" / "inside");
        if (mounted) writeText(scopeDir / "cache" / "sub" / "inside" / "mounted.txt", "mounted");
    });
    const PlanID planID = scannedCache(*cleaner);

    auto run = cleaner->run(planID);

    if (!mounted) GTEST_SKIP() << "cannot mount a file system here";
    expectStayed(run, planID, mountedInside);
    EXPECT_EQ(readText(scopeDir / "cache" / "sub" / "inside" / "mounted.txt"), "mounted") << "the mount came back too";
}

// The information names the item's path as the user knows it; a restore puts the item there. When
// that path no longer leads to the folder the item is in, nothing moves.
TEST_F(LastCheck, AnItemWhoseFolderMovedRightBeforeTheRenameStays) {
    struct Case {
        std::string folder;
        std::function<void(const fs::path& folder, const fs::path& away)> change;
        bool moves;
    };
    const Case cases[] = {
        {"moved-away", [](const fs::path& f, const fs::path& away) { fs::rename(f, away); }, false},
        {"a-link-to-another",
         [&](const fs::path& f, const fs::path& away) {
             fs::rename(f, away);
             writeText(root / "decoy" / "file.txt", "decoy");
             fs::create_directory_symlink(root / "decoy", f);
         },
         false},
        {"another-folder",
         [](const fs::path& f, const fs::path& away) {
             fs::rename(f, away);
             writeText(f / "file.txt", "another");
         },
         false},
        // The path still leads to the item, through the link.
        {"a-link-to-itself",
         [](const fs::path& f, const fs::path& away) {
             fs::rename(f, away);
             fs::create_directory_symlink(away, f);
         },
         true},
    };
    for (const auto& c : cases) writeText(scopeDir / c.folder / "file.txt", "precious");
    auto snapshotID = scan();
    auto cleaner = executor([&](const std::string& path) {
        for (const auto& c : cases)
            if (path == (scopeDir / c.folder / "file.txt").string()) c.change(scopeDir / c.folder, root / c.folder);
    });
    std::vector<NodeID> selection;
    for (const auto& c : cases) selection.push_back(id(c.folder + "/file.txt"));

    auto receipt = planAndRun(*cleaner, selection, snapshotID).receipt;

    ASSERT_EQ(receipt.actions.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const NodeID item = id(c.folder + "/file.txt");
        auto action = actionFor(receipt.actions, item);
        ASSERT_NE(action, nullptr);
        const bool stale = repository->node(item)->flags.contains(FileNodeFlags::stale);
        if (c.moves) {
            EXPECT_EQ(action->result, CleanupResult::succeeded());
            EXPECT_TRUE(stale);
        } else {
            EXPECT_EQ(action->result, CleanupResult::failed(folderMoved));
            EXPECT_EQ(readText(root / c.folder / "file.txt"), "precious");
            EXPECT_FALSE(stale);
        }
    }
    EXPECT_EQ(readText(root / "decoy" / "file.txt"), "decoy");
    EXPECT_EQ(readText(scopeDir / "another-folder" / "file.txt"), "another");
    EXPECT_EQ(trashedNames(), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(readText(trash / "files" / "file.txt"), "precious");
    std::vector<std::string> infos;
    for (const auto& entry : fs::directory_iterator(trash / "info")) infos.push_back(entry.path().filename());
    EXPECT_EQ(infos, std::vector<std::string>{"file.txt.trashinfo"});
    EXPECT_NE(readText(trash / "info" / "file.txt.trashinfo")
                  .find("\nPath=" + Trash::encodePath((scopeDir / "a-link-to-itself" / "file.txt").string()) + "\n"),
              std::string::npos);
    EXPECT_TRUE(store->pendingActions().empty());
}

// The kernel refuses to rename what something is mounted on; the reason names the mount, not a use.
TEST_F(LastCheck, AnItemMountedOnRightBeforeTheRenameStaysAndSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    writeText(scopeDir / "file.txt", "own");
    writeText(scopeDir / "folder" / "own.txt", "own");
    writeText(root / "sources" / "file.txt", "mounted");
    writeText(root / "sources" / "folder" / "mounted.txt", "mounted");
    auto snapshotID = scan();
    MountsBelow mounts(root);
    int mounted = 0;
    auto cleaner = executor([&](const std::string& path) {
        for (auto name : {"file.txt", "folder"})
            if (path == (scopeDir / name).string() && mounts.bind(root / "sources" / name, scopeDir / name)) ++mounted;
    });

    auto receipt = planAndRun(*cleaner, {id("file.txt"), id("folder")}, snapshotID).receipt;

    if (mounted != 2) GTEST_SKIP() << "cannot bind-mount here";
    ASSERT_EQ(receipt.actions.size(), 2u);
    EXPECT_EQ(receipt.actions[0].result, CleanupResult::failed("Another file is mounted on this item; unmount it first"));
    EXPECT_EQ(receipt.actions[1].result,
              CleanupResult::failed("Another disk or folder is mounted on this folder; unmount it first"));
    EXPECT_TRUE(trashedNames().empty());
    EXPECT_EQ(readText(scopeDir / "file.txt"), "mounted");
    EXPECT_EQ(readText(scopeDir / "folder" / "mounted.txt"), "mounted");
}

// Without /proc the system lists no mounts and gives no path of a descriptor: a file, which holds no
// mount, moves; a folder stays, and the reason says its mounts could not be checked.
TEST_F(LastCheck, WithoutAListOfMountsAFileMovesAndAFolderStaysSayingWhy) {
    if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
    writeText(scopeDir / "file.txt", "file");
    writeText(scopeDir / "folder" / "own.txt", "own");
    auto snapshotID = scan();
    auto planner = executor();
    auto plan = planner->makePlan({id("file.txt"), id("folder")}, snapshotID);
    planner->confirm(plan.id);
    const std::string databasePath = (root / "db" / "local.sqlite").string();

    auto results = bytegarden::test::inChildProcess(
        bytegarden::test::leaveProcBehind,
        [&] {
            auto db = LocalDatabase::open(databasePath);
            auto repo = std::make_shared<SQLiteSnapshotRepository>(db);
            auto local = std::make_shared<SQLiteLocalStore>(db);
            TrashCleanupExecutor cleaner(repo, local, local, resolver, ProtectedPathPolicy::defaultPolicy(),
                                         realHomeFolder());
            std::string out;
            for (const auto& action : cleaner.run(plan.id).receipt.actions)
                out += (action.result.isSucceeded() ? std::string("moved") : action.result.reason) + "\n";
            return out;
        });

    if (!results) GTEST_SKIP() << "cannot unmount /proc in a mount namespace of its own";
    EXPECT_EQ(*results, "moved\nCould not check whether another disk or folder is mounted inside this folder: the "
                        "system's list of mounts cannot be read\n");
    EXPECT_EQ(trashedNames(), std::vector<std::string>{"file.txt"});
    EXPECT_EQ(readText(scopeDir / "folder" / "own.txt"), "own");
}

// The walk never looks back at a folder it has read: whatever came into the tree after that, up to
// the rename, brings the folder back out of the Trash, also where the folder's own time was put back
// after the change (as an archive being unpacked or a copy that keeps times does). Every case folder
// was last changed long before the walk, so that its stamp alone never has it listed again.
//
// A folder made again under its name, holding a file made again under its name, is told by its new
// inode number, by its folder's stamp, or by its birth time. Where none of them tells (the number
// handed back, folder times that stand still, no birth time kept), the folder is taken for the one
// it replaced and the file for that file written in place: the folder moves, with the new bytes.
void LastCheck::expectEveryChangeBringsItsFolderBack(const fs::path& trashFolder, Numbers numbers) {
    struct Case {
        std::string folder;
        std::function<void(const fs::path& folder, const fs::path& outside)> change; // none: untouched
        fs::path changed; // relative to the folder: what the change left, found there afterwards
        std::string content;
        // Whether it moves where the numbers of what it removed are handed back to what it made.
        bool movesWithNumbersHandedBack = false;
    };
    // The inode numbers of the folder made again and of the file in it, before and after.
    std::vector<ino_t> replacedNumbers;
    const Case cases[] = {
        {"untouched", {}, "a/f", "precious"},
        {"written-two-down", [](const fs::path& f, const fs::path&) { writeText(f / "a" / "new.txt", "new"); },
         "a/new.txt", "new"},
        {"written-at-the-top", [](const fs::path& f, const fs::path&) { writeText(f / "new.txt", "new"); }, "new.txt",
         "new"},
        {"written-at-the-top-time-put-back",
         [](const fs::path& f, const fs::path&) {
             const timespec before = lstatOf(f).st_mtim;
             writeText(f / "new.txt", "new");
             setModified(f, before);
         },
         "new.txt", "new"},
        {"replaced-at-the-top-time-put-back",
         [](const fs::path& f, const fs::path& outside) {
             const timespec before = lstatOf(f).st_mtim;
             writeText(outside, "new");
             fs::rename(outside, f / "top.txt");
             setModified(f, before);
         },
         "top.txt", "new"},
        {"renamed-over-a-file",
         [](const fs::path& f, const fs::path& outside) {
             writeText(outside, "new");
             fs::rename(outside, f / "a" / "f");
         },
         "a/f", "new"},
        {"moved-between-folders",
         [](const fs::path& f, const fs::path&) { fs::rename(f / "a" / "f", f / "b" / "f"); }, "b/f", "precious"},
        // Moved aside, not removed: while the old folder lives its number is its own, unless the
        // file system hands it back all the same.
        {"folder-replaced",
         [&](const fs::path& f, const fs::path& outside) {
             for (const auto& entry : {f / "b" / "deep", f / "b" / "deep" / "g"}) replacedNumbers.push_back(lstatOf(entry).st_ino);
             fs::rename(f / "b" / "deep", outside);
             writeText(f / "b" / "deep" / "g", "new");
             for (const auto& entry : {f / "b" / "deep", f / "b" / "deep" / "g"}) replacedNumbers.push_back(lstatOf(entry).st_ino);
         },
         "b/deep/g", "new", true},
    };
    const timespec longAgo{::time(nullptr) - 3600, 0};
    for (const auto& c : cases) {
        const fs::path folder = scopeDir / c.folder;
        writeText(folder / "top.txt", "precious");
        writeText(folder / "a" / "f", "precious");
        writeText(folder / "b" / "deep" / "g", "precious");
        for (const auto& inside : {folder / "b" / "deep", folder / "b", folder / "a", folder}) setModified(inside, longAgo);
    }
    auto snapshotID = scan();
    // Beside the folders, on their file system.
    auto outside = [&](const Case& c) { return scopeDir / ("outside-" + c.folder); };
    auto cleaner = executor([&](const std::string& path) {
        for (const auto& c : cases)
            if (c.change && path == (scopeDir / c.folder).string()) c.change(scopeDir / c.folder, outside(c));
    });
    std::vector<NodeID> selection;
    for (const auto& c : cases) selection.push_back(id(c.folder));

    auto receipt = planAndRun(*cleaner, selection, snapshotID).receipt;

    // The fixture gave what it stands for: the old numbers back, or new ones.
    ASSERT_EQ(replacedNumbers.size(), 4u);
    EXPECT_EQ(replacedNumbers[0] == replacedNumbers[2], numbers == Numbers::handedBack);
    EXPECT_EQ(replacedNumbers[1] == replacedNumbers[3], numbers == Numbers::handedBack);
    ASSERT_EQ(receipt.actions.size(), std::size(cases));
    std::vector<std::string> movedNames, movedInformation;
    std::int64_t movedBytes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto action = actionFor(receipt.actions, id(c.folder));
        ASSERT_NE(action, nullptr);
        const bool stale = repository->node(id(c.folder))->flags.contains(FileNodeFlags::stale);
        const bool moves = !c.change || (numbers == Numbers::handedBack && c.movesWithNumbersHandedBack);
        if (moves) {
            EXPECT_EQ(action->result, CleanupResult::succeeded());
            EXPECT_TRUE(stale);
            if (c.change) {
                EXPECT_EQ(readText(trashFolder / "files" / c.folder / c.changed), c.content);
            }
            movedNames.push_back(c.folder);
            movedInformation.push_back(c.folder + ".trashinfo");
            movedBytes += repository->node(id(c.folder))->allocatedBytes;
            continue;
        }
        EXPECT_EQ(action->result, CleanupResult::failed(changedInside));
        EXPECT_EQ(readText(scopeDir / c.folder / c.changed), c.content);
        EXPECT_FALSE(stale);
    }
    auto namesIn = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::sort(movedNames.begin(), movedNames.end());
    std::sort(movedInformation.begin(), movedInformation.end());
    EXPECT_EQ(namesIn(trashFolder / "files"), movedNames);
    EXPECT_EQ(namesIn(trashFolder / "info"), movedInformation);
    EXPECT_EQ(receipt.estimatedBytesFreed, movedBytes);
    // The folder moved aside keeps what it held.
    EXPECT_EQ(readText(scopeDir / "outside-folder-replaced" / "g"), "precious");
    EXPECT_TRUE(store->pendingActions().empty());
}

// On the local disk the folders' stamps tell what came into them.
TEST_F(LastCheck, AnythingChangedInsideAfterTheWalkReadItBringsTheFolderBack) {
    expectEveryChangeBringsItsFolderBack(trash, Numbers::own);
}

void LastCheck::expectEveryChangeToldWhereFolderTimesNeverMove(bytegarden::testing::SlowMount::InodeNumbers numbers) {
    using bytegarden::testing::SlowMount;
    if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(root / "share");
    SlowMount mount(root / "share", SlowMount::FolderTimes::fixed, numbers);
    scopeDir = mount.path();
    resolver = std::make_shared<TestResolver>(scopeDir.string());
    const auto before = lstatOf(scopeDir).st_ctim;
    writeText(scopeDir / "probe" / "x", "x");
    const auto after = lstatOf(scopeDir).st_ctim;
    ASSERT_TRUE(after.tv_sec == before.tv_sec && after.tv_nsec == before.tv_nsec) << "the folder times move";
    EntryStatus probe;
    ASSERT_EQ(statEntry(AT_FDCWD, (scopeDir / "probe").c_str(), probe), 0);
    ASSERT_FALSE(probe.bornAt) << "the mount reports birth times";
    fs::remove_all(scopeDir / "probe");

    expectEveryChangeBringsItsFolderBack(scopeDir / (".Trash-" + std::to_string(::getuid())),
                                         numbers == SlowMount::InodeNumbers::handedBack ? Numbers::handedBack
                                                                                        : Numbers::own);
}

// A file system whose folders report times that never move (as some network and user-space ones
// do): the folders are told by what they list, and an untouched one still moves.
TEST_F(LastCheck, AnythingChangedInsideIsToldWhereFolderTimesNeverMove) {
    expectEveryChangeToldWhereFolderTimesNeverMove(bytegarden::testing::SlowMount::InodeNumbers::own);
}

// The same where a number freed by a removal is handed straight back to what is made again under
// that name, and no birth time is kept: a folder made again is the folder it replaced, its file
// that file written in place.
TEST_F(LastCheck, WhereNumbersComeBackAndNoBirthTimeIsKeptAFolderMadeAgainIsTheOneItReplaced) {
    expectEveryChangeToldWhereFolderTimesNeverMove(bytegarden::testing::SlowMount::InodeNumbers::handedBack);
}

// A folder that changed and cannot come back (its name was taken meanwhile) stays in the Trash with
// its information, and the move says so.
TEST_F(LastCheck, AChangedFolderWhoseNameWasTakenStaysInTheTrashAndSaysSo) {
    const PlanID planID = [&] {
        auto planner = executor();
        return scannedCache(*planner);
    }();
    const fs::path cache = scopeDir / "cache";
    auto cleaner = std::make_shared<TrashCleanupExecutor>(
        repository, store, store, resolver, ProtectedPathPolicy::defaultPolicy(), realHomeFolder(),
        [&](const std::string& path) {
            if (path == cache.string()) writeText(cache / "sub" / "late.txt", "late");
        },
        [&](const std::string& path) {
            if (path == cache.string()) writeText(cache / "new.txt", "taken");
        });

    auto run = cleaner->run(planID);

    ASSERT_EQ(run.receipt.actions.size(), 1u);
    EXPECT_EQ(run.receipt.actions[0].result,
              CleanupResult::failed("Changed inside as it moved, and it could not come back: it is in the Trash, "
                                    "and can be restored from there"));
    EXPECT_EQ(readText(cache / "new.txt"), "taken");
    EXPECT_EQ(trashedNames(), std::vector<std::string>{"cache"});
    EXPECT_EQ(readText(trash / "files" / "cache" / "sub" / "late.txt"), "late");
    EXPECT_TRUE(fs::exists(trash / "info" / "cache.trashinfo"));
    EXPECT_TRUE(repository->node(id("cache"))->flags.contains(FileNodeFlags::stale));
    EXPECT_TRUE(store->pendingActions().empty());
}
