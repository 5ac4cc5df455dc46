// A move cut short is remembered: whenever the process dies during a move, the next start finds
// every moved item logged as moved and marked stale, every item still in place not, and no Trash
// information without its item. Each crash is a child process that kills itself with SIGKILL at one
// step of the move.
#include "CleanupTestSupport.hpp"

#include "Platform/Trash.hpp"
#include "Support/Unprivileged.hpp"
#include "Support/WithoutProc.hpp"

#include <signal.h>
#include <sys/wait.h>

using namespace bytegarden;
using namespace bytegarden::cleanuptest;

namespace {

const std::string stayedText = "The move was interrupted; the item stayed in place";

class MoveRecovery : public CleanupFixture {
protected:
    const std::vector<std::string> items{"a.txt", "b-folder", "c.txt"};

    SnapshotID freshTree() {
        std::error_code ignored;
        fs::remove_all(scopeDir, ignored);
        fs::remove_all(trash, ignored);
        fs::create_directories(scopeDir);
        writeText(scopeDir / "a.txt", "a");
        writeText(scopeDir / "b-folder" / "inside" / "x", "x");
        writeText(scopeDir / "c.txt", "c");
        return scan();
    }

    // Runs the move in a child process over its own connection; the child kills itself when
    // `killAt` says so for a path. Returns true when the child died by SIGKILL.
    bool runInChild(const PlanID& planID, const std::function<bool(const std::string& step, const std::string& path)>& killAt) {
        const std::string databasePath = (root / "db" / "local.sqlite").string();
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            try {
                auto db = LocalDatabase::open(databasePath);
                auto repo = std::make_shared<SQLiteSnapshotRepository>(db);
                auto local = std::make_shared<SQLiteLocalStore>(db);
                auto die = [&](const char* step, const std::string& path) {
                    if (killAt(step, path)) ::kill(::getpid(), SIGKILL);
                };
                TrashCleanupExecutor cleaner(
                    repo, local, local, resolver, ProtectedPathPolicy::defaultPolicy(), realHomeFolder(),
                    [&](const std::string& path) { die("before", path); },
                    [&](const std::string& path) { die("after", path); });
                cleaner.run(planID);
            } catch (...) {
                ::_exit(2);
            }
            ::kill(::getpid(), SIGKILL); // the whole run, then the end of the process
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // What the next start finds, through a connection of its own.
    void expectEveryItemAccountedFor(const std::string& trace) {
        SCOPED_TRACE(trace);
        auto db = LocalDatabase::open(root / "db" / "local.sqlite");
        auto repo = std::make_shared<SQLiteSnapshotRepository>(db);
        auto local = std::make_shared<SQLiteLocalStore>(db);
        TrashCleanupExecutor cleaner(repo, local, local, resolver, ProtectedPathPolicy::defaultPolicy(), realHomeFolder());
        cleaner.recoverInterruptedMoves();

        EXPECT_TRUE(local->pendingActions().empty());
        // No information is left in the Trash without its item.
        if (fs::exists(trash / "info")) {
            for (const auto& entry : fs::directory_iterator(trash / "info")) {
                EXPECT_TRUE(fs::exists(fs::symlink_status(trash / "files" / entry.path().stem())))
                    << "orphan " << entry.path().filename();
            }
        }
        auto logged = local->actions(lastPlan);
        for (const auto& name : items) {
            SCOPED_TRACE(name);
            const bool inTrash = fs::exists(fs::symlink_status(trash / "files" / name));
            const bool inPlace = fs::exists(fs::symlink_status(scopeDir / name));
            EXPECT_NE(inTrash, inPlace) << "an item is in one place";
            const bool stale = repo->node(id(name))->flags.contains(FileNodeFlags::stale);
            EXPECT_EQ(stale, inTrash);
            std::vector<CleanupResult> results;
            for (const auto& action : logged)
                if (action.nodeID == id(name)) results.push_back(action.result);
            EXPECT_LE(results.size(), 1u) << "one record an item";
            if (inTrash) {
                EXPECT_EQ(results, std::vector<CleanupResult>{CleanupResult::succeeded()}) << "no moved item without its record";
            } else {
                for (const auto& result : results) EXPECT_FALSE(result.isSucceeded());
            }
        }
    }
};

} // namespace

TEST_F(MoveRecovery, AKillAtEveryStepOfAMoveLeavesEveryMovedItemLoggedAndMarked) {
    struct KillPoint {
        std::string step; // "before": logged as begun, its Trash information written, not renamed;
                          // "after": renamed, not yet logged as done
        std::string item; // empty: the run ends whole
    };
    std::vector<KillPoint> points{{"", ""}};
    for (const auto& item : items)
        for (const char* step : {"before", "after"}) points.push_back({step, item});

    for (const auto& point : points) {
        const std::string trace = point.step + " " + point.item;
        auto snapshotID = freshTree();
        auto planner = executor();
        auto plan = planner->makePlan({id("a.txt"), id("b-folder"), id("c.txt")}, snapshotID);
        planner->confirm(plan.id);
        lastPlan = plan.id;

        const bool killed = runInChild(plan.id, [&](const std::string& step, const std::string& path) {
            return step == point.step && path == (scopeDir / point.item).string();
        });
        ASSERT_TRUE(killed) << trace;
        expectEveryItemAccountedFor(trace);

        if (point.step == "before") {
            // Its move was begun and never tried: it stayed, and the record says so.
            auto logged = store->actions(plan.id);
            auto action = std::find_if(logged.begin(), logged.end(),
                                       [&](const CleanupAction& a) { return a.nodeID == id(point.item); });
            ASSERT_NE(action, logged.end()) << trace;
            EXPECT_EQ(action->result, CleanupResult::failed(stayedText)) << trace;
        }
        if (point.step == "after") {
            EXPECT_TRUE(fs::exists(trash / "files" / point.item)) << trace;
        }
    }
}

// A run whose process ended before the moved items were marked (as every run of an earlier version
// that was cut short) gets its marks at the next start.
TEST_F(MoveRecovery, NodesLoggedAsMovedButNotMarkedAreMarkedAtTheNextStart) {
    auto snapshotID = freshTree();
    auto cleaner = executor();
    planAndRun(*cleaner, {id("a.txt"), id("b-folder")}, snapshotID);
    database->write([](SQLiteConnection& db) { db.execute("UPDATE file_node SET flags = flags & ~256"); });
    ASSERT_FALSE(repository->node(id("a.txt"))->flags.contains(FileNodeFlags::stale));

    EXPECT_EQ(cleaner->recoverInterruptedMoves(), 2u);

    for (auto path : {"a.txt", "b-folder", "b-folder/inside/x"})
        EXPECT_TRUE(repository->node(id(path))->flags.contains(FileNodeFlags::stale)) << path;
    EXPECT_FALSE(repository->node(id("c.txt"))->flags.contains(FileNodeFlags::stale));
    EXPECT_EQ(cleaner->recoverInterruptedMoves(), 0u) << "nothing left to do";
}

// A begun move whose scanned folder cannot be opened now stays begun for a later start.
TEST_F(MoveRecovery, ABegunMoveIsSettledOnlyWhereItsItemCanBeLookedFor) {
    auto snapshotID = freshTree();
    auto cleaner = executor();
    auto plan = cleaner->makePlan({id("c.txt")}, snapshotID);
    CleanupAction action{ActionID(), plan.id, id("c.txt"), CleanupOperation::trash, CleanupResult::succeeded(),
                         FileIdentity{}, std::nullopt, now()};
    store->begin(action);
    Trash::moveToTrash((scopeDir / "c.txt").string());

    resolver->refuse = true;
    EXPECT_EQ(cleaner->recoverInterruptedMoves(), 0u);
    EXPECT_EQ(store->pendingActions().size(), 1u);

    resolver->refuse = false;
    EXPECT_EQ(cleaner->recoverInterruptedMoves(), 1u);
    EXPECT_TRUE(store->pendingActions().empty());
    EXPECT_EQ(store->actions(plan.id).at(0).result, CleanupResult::succeeded());
    EXPECT_TRUE(repository->node(id("c.txt"))->flags.contains(FileNodeFlags::stale));
}

// A process killed between the rename and the look for mounts inside what arrived leaves a folder in
// the Trash with a live mount inside: emptying the Trash would delete what it mounts. The next start
// brings it back, never over what took its name meanwhile; what cannot come back stays in the Trash
// with its information, and the record says so. Never "succeeded"; nor where the system's list of
// mounts cannot be read (no /proc), so that none is known to be inside.
TEST_F(MoveRecovery, AFolderLeftInTheTrashWithAMountInsideComesBackAtTheNextStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    struct Case {
        std::string trace;
        bool mounted;     // a mount inside the folder in the Trash
        bool nameTaken;   // something else stands at the folder's name now
        bool withoutList; // the next start runs without /proc
        std::string text;
    };
    const Case cases[] = {
        {"mounted", true, false, false, "Another disk or folder is mounted inside this folder; unmount it first"},
        {"mounted, name taken", true, true, false,
         "Another disk or folder was mounted inside this folder as it moved, and it could not come back: it is in the "
         "Trash with the mount inside; unmount it there before emptying the Trash, then restore the folder"},
        {"no list of mounts", false, false, true,
         "Could not check whether another disk or folder is mounted inside this folder: the system's list of mounts "
         "cannot be read"},
    };
    writeText(root / "mount-source" / "mounted.txt", "mounted");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        auto snapshotID = freshTree();
        auto cleaner = executor();
        auto plan = cleaner->makePlan({id("b-folder")}, snapshotID);
        lastPlan = plan.id;
        store->begin(CleanupAction{ActionID(), plan.id, id("b-folder"), CleanupOperation::trash,
                                   CleanupResult::succeeded(), FileIdentity{}, std::nullopt, now()});
        // What the kill left: the folder renamed into the Trash with its information, a mount inside.
        const auto trashed = Trash::moveToTrash((scopeDir / "b-folder").string());
        MountsBelow mounts(root);
        if (c.mounted) {
            ASSERT_TRUE(mounts.bind(root / "mount-source", fs::path(trashed.trashedPath) / "inside"));
        }
        if (c.nameTaken) writeText(scopeDir / "b-folder" / "new.txt", "new");

        if (c.withoutList) {
            const std::string databasePath = (root / "db" / "local.sqlite").string();
            auto settled = bytegarden::test::inChildProcess(bytegarden::test::leaveProcBehind, [&] {
                auto db = LocalDatabase::open(databasePath);
                auto repo = std::make_shared<SQLiteSnapshotRepository>(db);
                auto local = std::make_shared<SQLiteLocalStore>(db);
                TrashCleanupExecutor next(repo, local, local, resolver, ProtectedPathPolicy::defaultPolicy(),
                                          realHomeFolder());
                return std::to_string(next.recoverInterruptedMoves());
            });
            if (!settled) GTEST_SKIP() << "cannot unmount /proc in a mount namespace of its own";
            EXPECT_EQ(*settled, "1");
        } else {
            EXPECT_EQ(cleaner->recoverInterruptedMoves(), 1u);
        }

        EXPECT_TRUE(store->pendingActions().empty());
        ASSERT_EQ(store->actions(plan.id).size(), 1u);
        EXPECT_EQ(store->actions(plan.id)[0].result, CleanupResult::failed(c.text));
        EXPECT_EQ(repository->node(id("b-folder"))->flags.contains(FileNodeFlags::stale), c.nameTaken);
        if (c.nameTaken) {
            EXPECT_EQ(readText(scopeDir / "b-folder" / "new.txt"), "new");
            EXPECT_EQ(readText(fs::path(trashed.trashedPath) / "inside" / "mounted.txt"), "mounted");
            EXPECT_TRUE(fs::exists(trashed.infoPath)) << "it can be restored from the Trash";
        } else {
            EXPECT_EQ(readText(scopeDir / "b-folder" / (c.mounted ? "inside/mounted.txt" : "inside/x")),
                      c.mounted ? "mounted" : "x");
            EXPECT_TRUE(fs::is_empty(trash / "files"));
            EXPECT_TRUE(fs::is_empty(trash / "info"));
        }
    }
}

// A process killed right after the rename, before the look at what came into the folder since its
// last check read it: the next start compares the folder in the Trash with what the snapshot
// recorded below it. What holds an entry nobody reviewed comes back, never over what took its name
// meanwhile; what cannot come back stays in the Trash with its information, and the record says so.
TEST_F(MoveRecovery, AFolderLeftInTheTrashWithAnUnreviewedEntryComesBackAtTheNextStart) {
    struct Case {
        std::string trace;
        bool written;   // a file made two levels down after the last check, before the rename
        bool nameTaken; // something else stands at the folder's name at the next start
        std::optional<std::string> text; // none: succeeded
    };
    const Case cases[] = {
        {"untouched", false, false, std::nullopt},
        {"written", true, false, "Changed inside since the scan; rescan and try again"},
        {"written, name taken", true, true,
         "Changed inside as it moved, and it could not come back: it is in the Trash, and can be restored from there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        auto snapshotID = freshTree();
        auto planner = executor();
        auto plan = planner->makePlan({id("b-folder")}, snapshotID);
        planner->confirm(plan.id);
        lastPlan = plan.id;
        const std::string folder = (scopeDir / "b-folder").string();

        const bool killed = runInChild(plan.id, [&](const std::string& step, const std::string& path) {
            if (path != folder) return false;
            if (step == "before" && c.written) writeText(scopeDir / "b-folder" / "inside" / "new.txt", "new");
            return step == "after";
        });
        ASSERT_TRUE(killed);
        ASSERT_TRUE(fs::exists(trash / "files" / "b-folder"));
        if (c.nameTaken) writeText(scopeDir / "b-folder" / "taken.txt", "taken");

        EXPECT_EQ(executor()->recoverInterruptedMoves(), 1u);

        EXPECT_TRUE(store->pendingActions().empty());
        const auto logged = store->actions(plan.id);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].result, c.text ? CleanupResult::failed(*c.text) : CleanupResult::succeeded());
        const bool back = c.written && !c.nameTaken;
        EXPECT_EQ(repository->node(id("b-folder"))->flags.contains(FileNodeFlags::stale), !back);
        const fs::path now = back ? scopeDir / "b-folder" : trash / "files" / "b-folder";
        EXPECT_EQ(readText(now / "inside" / "x"), "x");
        if (c.written) {
            EXPECT_EQ(readText(now / "inside" / "new.txt"), "new");
        }
        EXPECT_EQ(fs::exists(trash / "info" / "b-folder.trashinfo"), !back) << "it can be restored from the Trash";
        if (c.nameTaken) {
            EXPECT_EQ(readText(scopeDir / "b-folder" / "taken.txt"), "taken");
        }
    }
}
