/*
 * Runs whole cleanups on real files and compares what they leave behind: the disk, the Trash, the
 * receipt, the logged actions and the stale marks in the snapshot. A test writes files, scans
 * them, and then alters the disk or the database before or during the run, so the order of these
 * steps is what each case is about. A refused item has to be unchanged in all of these places, a
 * moved one has to show up in them alike. Database triggers stand for a log that fails, and a hook
 * of the executor for a change at the last moment. The tests without the fixture check only
 * wording and the comparison of paths.
 */
#include "CleanupTestSupport.hpp"

#include "Platform/Trash.hpp"

#include <future>
#include <set>

using namespace bytegarden;
using namespace bytegarden::cleanuptest;

namespace {

const std::string coveredText = "Inside another folder in this plan";
// Given by the check before a move. An item that vanishes after that check fails in the move
// itself and gets the shorter "No longer exists".
const std::string goneText = "No longer exists at this location";
const std::string kindText = "Changed into a different kind of item since the scan";

// Adds nanoseconds and carries full seconds, because a file time is only accepted with its
// nanoseconds below 1000000000. For example 999700000 + 600000 gives 1000300000, which becomes
// 300000 and one second more.
timespec plus(timespec t, long nanoseconds) {
    t.tv_nsec += nanoseconds;
    while (t.tv_nsec >= 1000000000) {
        t.tv_nsec -= 1000000000;
        ++t.tv_sec;
    }
    return t;
}

} // namespace

class TrashMove : public CleanupFixture {
protected:
    // A confirmed plan stored as it is, also with IDs that planning would have left out.
    PlanID storeConfirmedPlan(const SnapshotID& snapshotID, std::vector<NodeID> selected) {
        // Both dates are set by hand, so neither makePlan nor confirm is involved and the
        // selection reaches run as given. Tests use this to show that run judges the items itself
        // and does not rely on planning.
        CleanupPlan plan;
        plan.snapshotID = snapshotID;
        plan.selectedNodeIDs = std::move(selected);
        plan.createdAt = now();
        plan.confirmedAt = now();
        store->save(plan);
        return plan.id;
    }

    // Finds an action by the item's path, since the order of a receipt differs from that of the
    // selection. The result refers into the receipt, which must therefore outlive it. A missing
    // action throws, which fails the test.
    const CleanupAction& actionFor(const CleanupReceipt& receipt, const std::string& path) {
        for (const auto& action : receipt.actions)
            if (action.nodeID == id(path)) return action;
        throw std::runtime_error("no action for " + path);
    }

    // The path is the stored one, which for names that are not UTF-8 differs from the one on disk.
    // It must belong to a scanned item, as the node is used without a check.
    bool isStale(const std::string& path) { return repository->node(id(path))->flags.contains(FileNodeFlags::stale); }
};

TEST_F(TrashMove, MovesEachUnchangedItemOnceLogsEveryItemAndDeletesNothing) {
    writeText(scopeDir / "docs" / "report.txt", "report");
    writeText(scopeDir / "docs" / "notes" / "n1", "note");
    writeText(scopeDir / "big file.iso", std::string(10000, 'x'));
    writeText(scopeDir / "keep.txt", "keep");
    auto snapshotID = scan();
    auto cleaner = executor();
    // Deliberately unsorted and overlapping: the scanned folder itself, a file, the folder that
    // holds this file, and an independent file.
    auto planID = storeConfirmedPlan(snapshotID, {id(""), id("docs/notes/n1"), id("docs"), id("big file.iso")});

    auto run = cleaner->run(planID);
    const auto& receipt = run.receipt;
    EXPECT_FALSE(run.loggingFailure);

    // One action per planned item, in path order.
    ASSERT_EQ(receipt.actions.size(), 4u);
    std::vector<std::string> order;
    for (const auto& action : receipt.actions) order.push_back(repository->node(action.nodeID)->relativePath);
    // Sorted by path, a folder comes before what it holds. So docs is already dealt with when
    // docs/notes/n1 turns up, and that item is skipped as covered instead of being reported as
    // missing.
    EXPECT_EQ(order, (std::vector<std::string>{"", "big file.iso", "docs", "docs/notes/n1"}));
    EXPECT_EQ(actionFor(receipt, "").result, CleanupResult::skipped("The scanned folder itself"));
    EXPECT_EQ(actionFor(receipt, "big file.iso").result, CleanupResult::succeeded());
    EXPECT_EQ(actionFor(receipt, "docs").result, CleanupResult::succeeded());
    EXPECT_EQ(actionFor(receipt, "docs/notes/n1").result, CleanupResult::skipped(coveredText));
    for (const auto& action : receipt.actions) {
        auto node = *repository->node(action.nodeID);
        EXPECT_EQ(action.planID, planID);
        EXPECT_EQ(action.operation, CleanupOperation::trash);
        // The action records the item as the scan saw it, taken from the node's stored values.
        // Nothing is recorded about its state after the move.
        EXPECT_EQ(action.preMetadata, (FileIdentity{node.stableFileID, node.kind, node.logicalBytes, node.modifiedAt}));
        EXPECT_FALSE(action.postMetadata);
        EXPECT_GE(action.recordedAt, receipt.startedAt);
        EXPECT_LE(action.recordedAt, receipt.endedAt);
    }
    // The receipt in memory and the rows in the log must tell the same story, skipped items
    // included.
    EXPECT_TRUE(sameAsStored(store->actions(planID), receipt.actions));
    EXPECT_EQ(receipt.planID, planID);
    // Only the two items that were moved themselves count. The size of n1 is already part of docs
    // and must not be added a second time.
    EXPECT_EQ(receipt.estimatedBytesFreed,
              repository->node(id("docs"))->allocatedBytes + repository->node(id("big file.iso"))->allocatedBytes);

    // The folder went whole, once; nothing was deleted.
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"big file.iso", "docs"}));
    EXPECT_EQ(readText(trash / "files" / "docs" / "report.txt"), "report");
    EXPECT_EQ(readText(trash / "files" / "docs" / "notes" / "n1"), "note");
    EXPECT_EQ(readText(trash / "files" / "big file.iso").size(), 10000u);
    EXPECT_EQ(readText(scopeDir / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(scopeDir / "docs"));
    // The info file has to hold the original path in encoded form, which matters here for the
    // space in the name. The line break in the search makes sure that the path ends there and is
    // not just the start of a longer one.
    EXPECT_NE(readText(trash / "info" / "big file.iso.trashinfo").find("Path=" + Trash::encodePath((scopeDir / "big file.iso").string()) + "\n"),
              std::string::npos);

    // The mark reaches everything below a moved folder: docs/report.txt was not in the plan and is
    // stale all the same.
    for (auto path : {"docs", "docs/notes/n1", "docs/report.txt", "big file.iso"}) EXPECT_TRUE(isStale(path)) << path;
    EXPECT_FALSE(isStale("keep.txt"));
    // Each opening of the scanned folder has to be matched by a release. Later tests check the
    // same after errors, where a release is easily lost.
    EXPECT_EQ(resolver->accesses.load(), resolver->releases.load());

    // Everything movable is gone now: a second run has nothing to do and changes nothing.
    try {
        // The stored plan still lists all four items, but the stale marks and the rule for the
        // scanned folder leave none to move. Running it again is therefore an error and, as the
        // count below shows, logs no further actions.
        cleaner->run(planID);
        ADD_FAILURE() << "second run did something";
    } catch (const CleanupError& error) {
        EXPECT_EQ(error, CleanupError::nothingToDo());
    }
    EXPECT_EQ(store->actions(planID).size(), 4u);
}

// Each case changes one thing between scan and move, and the message must name that change. Two
// cases must still go through: a time shift small enough to be tolerated, and an untouched
// package.
TEST_F(TrashMove, AnItemThatChangedSinceTheScanStaysWhereItIs) {
    // "make" builds the item before the scan and "change" alters it afterwards; both get the full
    // path. "failure" holds the expected text.
    struct Case {
        std::string path;
        std::function<void(const fs::path&)> make;
        std::function<void(const fs::path&)> change;
        std::optional<std::string> failure; // none: moved
    };
    auto file = [](const fs::path& p) { writeText(p, "12345"); };
    auto folder = [](const fs::path& p) { writeText(p / "inside", "12345"); };
    // Puts the old modification time back after a change, so that the time cannot be what gives
    // the change away. For folder-content-grew this is the time of the folder itself; the file
    // inside keeps its new size and time, and only a look inside the folder finds them.
    auto keepTime = [](const fs::path& p, const std::function<void()>& change) {
        auto before = lstatOf(p).st_mtim;
        change();
        setModified(p, before);
    };
    // The two touched files mark the tolerance for times from both sides: 600000 nanoseconds later
    // is refused, 400000 is accepted. The size is the same in both, so time alone decides.
    const Case cases[] = {
        {"grown.txt", file, [&](const fs::path& p) { keepTime(p, [&] { writeText(p, "123456"); }); },
         "Size changed since the scan"},
        {"touched-600us.txt", file, [](const fs::path& p) { setModified(p, plus(lstatOf(p).st_mtim, 600000)); },
         "Modified since the scan; rescan and try again"},
        {"touched-400us.txt", file, [](const fs::path& p) { setModified(p, plus(lstatOf(p).st_mtim, 400000)); },
         std::nullopt},
        {"replaced.txt", file,
         [](const fs::path& p) {
             auto before = lstatOf(p).st_mtim;
             // The new file is written while the old one still exists, so the two cannot share a
             // file number. Length and time are equal, which leaves the identity as the only
             // difference.
             writeText(p.string() + ".new", "12345");
             setModified(p.string() + ".new", before);
             fs::rename(p.string() + ".new", p);
         },
         "Replaced by a different item since the scan"},
        {"now-a-folder", file, [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }, kindText},
        {"now-a-link", file,
         [](const fs::path& p) {
             // The link leads to the very file that was scanned. A check that followed it would
             // find nothing changed, so the link itself has to be looked at.
             fs::rename(p, p.string() + ".real");
             fs::create_symlink(p.string() + ".real", p);
         },
         kindText},
        {"folder-now-file", folder, [](const fs::path& p) { fs::remove_all(p); writeText(p, "12345"); }, kindText},
        {"vanished.txt", file, [](const fs::path& p) { fs::remove(p); }, goneText},
        {"folder-content-grew", folder,
         [&](const fs::path& p) { keepTime(p, [&] { writeText(p / "inside", "1234567890"); }); },
         "Changed inside since the scan; rescan and try again"},
        {"Bundle.app", folder, [](const fs::path&) {}, std::nullopt},
    };
    for (const auto& c : cases) c.make(scopeDir / c.path);
    // Bundle.app is an ordinary folder on disk that the snapshot lists as a package. The check
    // before the move must accept a folder where the snapshot says package, or no package could
    // ever be moved.
    auto snapshotID = scan(packagesAt({"Bundle.app"}));
    ASSERT_EQ(repository->node(id("Bundle.app"))->kind, FileKind::package);
    for (const auto& c : cases) c.change(scopeDir / c.path);

    std::vector<NodeID> selection;
    for (const auto& c : cases) selection.push_back(id(c.path));
    auto receipt = planAndRun(*executor(), selection, snapshotID).receipt;

    // One action per case, refused or not. They come in path order while the table is not sorted,
    // hence the lookup by path below.
    ASSERT_EQ(receipt.actions.size(), std::size(cases));
    std::set<std::string> expectedInTrash;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto& action = actionFor(receipt, c.path);
        if (c.failure) {
            EXPECT_EQ(action.result, CleanupResult::failed(*c.failure));
            // A refused item was not moved, so it keeps its place in the snapshot and can still be
            // selected.
            EXPECT_FALSE(isStale(c.path));
        } else {
            EXPECT_EQ(action.result, CleanupResult::succeeded());
            expectedInTrash.insert(c.path);
            EXPECT_TRUE(isStale(c.path));
        }
    }
    auto names = trashedNames();
    // Compared as a whole set, so an item that should have stayed is found in the Trash just as
    // surely as a missing one is noticed.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expectedInTrash);
    // What changed is still there, links and their targets included.
    EXPECT_EQ(readText(scopeDir / "grown.txt"), "123456");
    // is_symlink looks at the entry itself, so this holds only if the link was left in place.
    EXPECT_TRUE(fs::is_symlink(scopeDir / "now-a-link"));
    EXPECT_EQ(readText(scopeDir / "now-a-link.real"), "12345");
    EXPECT_TRUE(fs::is_directory(scopeDir / "now-a-folder"));
}

// A stored name has the bytes that are not UTF-8 replaced by U+FFFD, so it cannot simply be turned
// back into a path. The move has to find the entry on disk whose name reads like the stored text,
// tell those that read alike apart by their identity, and then work with the real bytes.
TEST_F(TrashMove, NamesThatAreNotUTF8AreFoundByTheirStoredTextAndIdentityAndMovedByTheirBytes) {
    const std::string fffd = "\xEF\xBF\xBD";
    writeText(scopeDir / "bad\xFE.txt", "fe");   // stored as "bad�.txt"
    writeText(scopeDir / "bad\xFF.txt", "ff!");  // stored as "bad�.txt (2)"
    writeText(scopeDir / "dir\xFF" / "inner.txt", "inner");
    writeText(scopeDir / "dir\xFF" / "keep.txt", "keep");
    writeText(scopeDir / "whole\xC0" / "x", "x");
    writeText(scopeDir / "grown\xFF.txt", "12345");
    auto snapshotID = scan();
    // Makes sure which of the two files got the suffix: "ff!" has 3 bytes, "fe" has 2. The rest of
    // the test depends on it.
    ASSERT_EQ(repository->node(id("bad" + fffd + ".txt (2)"))->logicalBytes, 3);
    // Putting the old time back leaves the size as the visible change, which shows that the checks
    // also work for an item found through its replaced name.
    auto before = lstatOf(scopeDir / "grown\xFF.txt").st_mtim;
    writeText(scopeDir / "grown\xFF.txt", "123456");
    setModified(scopeDir / "grown\xFF.txt", before);

    // These are stored paths. In the one of inner.txt it is the folder that has the unreadable
    // byte, so each part of a path has to be matched, not just the last.
    const std::string moved = "bad" + fffd + ".txt (2)", inner = "dir" + fffd + "/inner.txt",
                      whole = "whole" + fffd, grown = "grown" + fffd + ".txt";
    auto receipt = planAndRun(*executor(), {id(moved), id(inner), id(whole), id(grown)}, snapshotID).receipt;

    ASSERT_EQ(receipt.actions.size(), 4u);
    EXPECT_EQ(actionFor(receipt, moved).result, CleanupResult::succeeded());
    EXPECT_EQ(actionFor(receipt, inner).result, CleanupResult::succeeded());
    EXPECT_EQ(actionFor(receipt, whole).result, CleanupResult::succeeded());
    EXPECT_EQ(actionFor(receipt, grown).result, CleanupResult::failed("Size changed since the scan"));

    // The right items went, under their own bytes; the sibling that reads the same stayed.
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"bad\xFF.txt", "inner.txt", "whole\xC0"}));
    EXPECT_EQ(readText(trash / "files" / "bad\xFF.txt"), "ff!");
    EXPECT_EQ(readText(trash / "files" / "whole\xC0" / "x"), "x");
    EXPECT_EQ(readText(scopeDir / "bad\xFE.txt"), "fe");
    EXPECT_FALSE(fs::exists(scopeDir / "bad\xFF.txt"));
    EXPECT_EQ(readText(scopeDir / "dir\xFF" / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(scopeDir / "dir\xFF" / "inner.txt"));
    EXPECT_EQ(readText(scopeDir / "grown\xFF.txt"), "123456");
    EXPECT_NE(readText(trash / "info" / "bad\xFF.txt.trashinfo")
                  .find("Path=" + Trash::encodePath((scopeDir / "bad\xFF.txt").string()) + "\n"),
              std::string::npos);
    // The byte FF is written as %FF, so the info file stays plain text and still leads back to the
    // exact folder.
    EXPECT_NE(readText(trash / "info" / "inner.txt.trashinfo").find("dir%FF/inner.txt\n"), std::string::npos);
    EXPECT_TRUE(isStale(moved));
    EXPECT_TRUE(isStale(inner));
    // The sibling differs from the moved file only by the suffix in its stored name, so a mark set
    // by the wrong text would show up here.
    EXPECT_FALSE(isStale("bad" + fffd + ".txt"));
    EXPECT_FALSE(isStale(grown));
    EXPECT_EQ(receipt.estimatedBytesFreed, repository->node(id(moved))->allocatedBytes +
                                               repository->node(id(inner))->allocatedBytes +
                                               repository->node(id(whole))->allocatedBytes);
}

// Stored names with a clash suffix depend on which files lay side by side at the scan. Once one of
// them is gone, the same text may fit another file, so the text can only suggest an entry and the
// identity has to confirm it.
TEST_F(TrashMove, AClashSuffixThatPassedToAnotherItemNeverMovesTheWrongOne) {
    const std::string fffd = "\xEF\xBF\xBD";
    writeText(scopeDir / "bad\xFE.txt", "fe");
    writeText(scopeDir / "bad\xFF.txt", "ff!");
    auto snapshotID = scan();
    // The first goes away: a scan now would give its stored name to the second, without " (2)".
    fs::rename(scopeDir / "bad\xFE.txt", root / "gone-elsewhere");

    auto receipt =
        planAndRun(*executor(), {id("bad" + fffd + ".txt"), id("bad" + fffd + ".txt (2)")}, snapshotID).receipt;

    ASSERT_EQ(receipt.actions.size(), 2u);
    // The remaining file now reads exactly like this stored name. Moving it on the strength of the
    // name would put the wrong file in the Trash; its identity shows that it is another.
    EXPECT_EQ(actionFor(receipt, "bad" + fffd + ".txt").result,
              CleanupResult::failed("Replaced by a different item since the scan"));
    // This file is still the one scanned, and it is found although nothing beside it now explains
    // the "(2)" in its stored name.
    EXPECT_EQ(actionFor(receipt, "bad" + fffd + ".txt (2)").result, CleanupResult::succeeded());
    EXPECT_EQ(trashedNames(), std::vector<std::string>{"bad\xFF.txt"});
    EXPECT_EQ(readText(trash / "files" / "bad\xFF.txt"), "ff!");
    EXPECT_EQ(readText(root / "gone-elsewhere"), "fe");
}

TEST_F(TrashMove, ALinkThatReplacedAFolderOnTheWayIsNeverFollowed) {
    writeText(scopeDir / "dir" / "file.txt", "precious");
    auto snapshotID = scan();
    // The folder moves away and a link to it takes its place: the item itself is unchanged.
    fs::create_directories(root / "elsewhere");
    // The file keeps its number, size and time through the rename of its folder, so none of these
    // can reveal what happened.
    fs::rename(scopeDir / "dir", root / "elsewhere" / "dir");
    fs::create_directory_symlink(root / "elsewhere" / "dir", scopeDir / "dir");
    auto node = *repository->node(id("dir/file.txt"));
    // An empty result means no objection. This confirms that the situation is the intended one:
    // the item passes its own check, and the refusal below can only come from looking at the
    // folders above it.
    ASSERT_FALSE(TrashCleanupExecutor::revalidate((scopeDir / "dir" / "file.txt").string(), node))
        << "a check by path alone would follow the link";

    auto receipt = planAndRun(*executor(), {id("dir/file.txt")}, snapshotID).receipt;

    ASSERT_EQ(receipt.actions.size(), 1u);
    EXPECT_EQ(receipt.actions[0].result, CleanupResult::failed("A folder above it was replaced since the scan"));
    EXPECT_EQ(readText(root / "elsewhere" / "dir" / "file.txt"), "precious");
    EXPECT_TRUE(trashedNames().empty());
    EXPECT_EQ(receipt.estimatedBytesFreed, 0);
}

// The hook runs after an item has passed its check and before it is moved, which is the gap that
// no check can close. The move itself then has to fail cleanly, and the item after it must go on
// as usual.
TEST_F(TrashMove, AnItemThatVanishesRightBeforeTheMoveFailsWithTheTrashError) {
    writeText(scopeDir / "going.txt", "x");
    writeText(scopeDir / "staying.txt", "y");
    auto snapshotID = scan();
    std::vector<std::string> seen;
    auto cleaner = executor([&](const std::string& path) {
        seen.push_back(path);
        if (path == (scopeDir / "going.txt").string()) fs::remove(path);
    });

    auto receipt = planAndRun(*cleaner, {id("going.txt"), id("staying.txt")}, snapshotID).receipt;

    // The hook was called for both items, so going.txt had passed the check and was not already
    // refused there.
    EXPECT_EQ(seen, (std::vector<std::string>{(scopeDir / "going.txt").string(), (scopeDir / "staying.txt").string()}));
    EXPECT_EQ(actionFor(receipt, "going.txt").result, CleanupResult::failed("No longer exists"));
    EXPECT_EQ(actionFor(receipt, "staying.txt").result, CleanupResult::succeeded());
    EXPECT_TRUE(fs::exists(trash / "info" / "staying.txt.trashinfo"));
    // The info file belongs to an item in the Trash. A failed move must not leave one behind that
    // points to nothing.
    EXPECT_FALSE(fs::exists(trash / "info" / "going.txt.trashinfo"));
}

TEST_F(TrashMove, AProtectedItemIsNeverMoved) {
    writeText(scopeDir / "sys" / "config", "keep me");
    writeText(scopeDir / "junk.bin", "junk");
    auto snapshotID = scan();
    // Declares a folder of the test as part of the system, so that protection can be tried without
    // going near real system files.
    ProtectedPathPolicy policy("test", {(scopeDir / "sys").string()}, {}, std::nullopt);
    auto cleaner = executor({}, policy);

    // Planned while the scanned folder could not be opened, so the path rules were skipped then.
    resolver->refuse = true;
    auto plan = cleaner->makePlan({id("sys"), id("junk.bin")}, snapshotID);
    // Both items got into the plan, the protected one too. So what keeps sys in place below is the
    // check made by the run itself.
    EXPECT_EQ(plan.selectedNodeIDs.size(), 2u);
    resolver->refuse = false;
    cleaner->confirm(plan.id);

    auto receipt = cleaner->run(plan.id).receipt;
    // Skipped and not failed: the rule decides before the item is touched, and the other item of
    // the plan is still moved.
    EXPECT_EQ(actionFor(receipt, "sys").result,
              CleanupResult::skipped("Part of the operating system; Bytegarden never touches system locations"));
    EXPECT_EQ(actionFor(receipt, "junk.bin").result, CleanupResult::succeeded());
    EXPECT_EQ(readText(scopeDir / "sys" / "config"), "keep me");
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"junk.bin"}));

    // A plan of protected items only moves nothing.
    auto onlyProtected = storeConfirmedPlan(snapshotID, {id("sys"), id("sys/config")});
    try {
        cleaner->run(onlyProtected);
        ADD_FAILURE() << "a protected item was handled";
    } catch (const CleanupError& error) {
        EXPECT_EQ(error, CleanupError::nothingToDo());
    }
    EXPECT_EQ(readText(scopeDir / "sys" / "config"), "keep me");
    // The refusal applies to the plan as a whole, so not even skipped items are logged.
    EXPECT_TRUE(store->actions(onlyProtected).empty());
}

// The three refusals are met one after another on the way to a move: an unknown plan, one that is
// not confirmed, and a scanned folder that cannot be opened. Each step removes one obstacle, so
// that the next one is what stops the move.
TEST_F(TrashMove, RefusalsComeBeforeAnythingIsMovedOrLogged) {
    writeText(scopeDir / "f.txt", "f");
    auto snapshotID = scan();
    auto cleaner = executor();
    auto plan = cleaner->makePlan({id("f.txt")}, snapshotID);

    auto expectError = [&](const PlanID& planID, CleanupError expected) {
        try {
            // The error of the move arrives through get(), so without that call it would go
            // unnoticed.
            cleaner->moveToTrash(planID).get();
            ADD_FAILURE() << "no error";
        } catch (const CleanupError& error) {
            EXPECT_EQ(error, expected);
        }
    };
    expectError(PlanID(), CleanupError::planNotFound());
    expectError(plan.id, CleanupError::notConfirmed());
    cleaner->confirm(plan.id);
    resolver->refuse = true;
    expectError(plan.id, CleanupError::scopeUnavailable());

    EXPECT_EQ(readText(scopeDir / "f.txt"), "f");
    EXPECT_TRUE(store->actions(plan.id).empty());
    EXPECT_FALSE(isStale("f.txt"));
    EXPECT_EQ(resolver->accesses.load(), resolver->releases.load());
}

// An item whose move cannot be logged first is not moved: no moved item is without its record.
TEST_F(TrashMove, ALoggingFailureLosesNoOtherActionAndStillMarksAndReportsTheMoves) {
    for (auto name : {"a.txt", "b.txt", "c.txt"}) writeText(scopeDir / name, name);
    auto snapshotID = scan();
    // The trigger is tied to the ID of b.txt, so writing its action fails while those of its
    // neighbours succeed.
    auto refused = id("b.txt").storageValue();
    database->write([&](SQLiteConnection& db) {
        db.execute("CREATE TRIGGER refuse_one BEFORE INSERT ON cleanup_action WHEN NEW.node_id = '" + refused +
                   "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    });
    auto cleaner = executor();
    auto plan = cleaner->makePlan({id("a.txt"), id("b.txt"), id("c.txt")}, snapshotID);
    cleaner->confirm(plan.id);

    try {
        // Throws only after the whole plan was worked through. The error carries the full receipt,
        // as otherwise the caller would not learn which items were moved.
        cleaner->moveToTrash(plan.id).get();
        ADD_FAILURE() << "the logging failure went unreported";
    } catch (const CleanupLoggingError& error) {
        // The database's own words are kept apart from the result of the item, which speaks of the
        // log in general terms.
        EXPECT_NE(error.loggingFailure().find("disk full"), std::string::npos) << error.loggingFailure();
        const auto& receipt = error.receipt();
        ASSERT_EQ(receipt.actions.size(), 3u);
        EXPECT_EQ(receipt.actions[0].result, CleanupResult::succeeded());
        EXPECT_EQ(receipt.actions[1].result, CleanupResult::failed("Not moved: the cleanup log could not be written"));
        EXPECT_EQ(receipt.actions[2].result, CleanupResult::succeeded());
        auto logged = store->actions(plan.id);
        // The receipt has three actions, the log two, because b.txt has no row. The second row
        // therefore belongs to the third action.
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_TRUE(sameAsStored(logged[0], receipt.actions[0]));
        EXPECT_TRUE(sameAsStored(logged[1], receipt.actions[2]));
    }
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(readText(scopeDir / "b.txt"), "b.txt");
    // The logging failure must not stop the marking: a.txt and c.txt are gone from their places
    // and would otherwise still be offered as present.
    for (auto name : {"a.txt", "c.txt"}) EXPECT_TRUE(isStale(name)) << name;
    EXPECT_FALSE(isStale("b.txt"));
    EXPECT_EQ(resolver->accesses.load(), resolver->releases.load());
}

// The confirmation is the move's first write: a log that cannot take it says so in the words of an
// item that stayed, not in the database's.
TEST_F(TrashMove, AConfirmationThatCannotBeWrittenSaysTheLogCouldNotBeWritten) {
    writeText(scopeDir / "a.txt", "a");
    auto snapshotID = scan();
    auto cleaner = executor();
    auto plan = cleaner->makePlan({id("a.txt")}, snapshotID);
    // Refuses each change of a stored plan. The plan itself is already saved by makePlan, so it is
    // the confirmation that fails.
    database->write([](SQLiteConnection& db) {
        db.execute("CREATE TRIGGER refuse BEFORE UPDATE ON cleanup_plan BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    });

    try {
        cleaner->confirm(plan.id);
        ADD_FAILURE() << "the confirmation was written";
    } catch (const CleanupLogUnwritable& error) {
        EXPECT_STREQ(error.what(), "Not moved: the cleanup log could not be written");
        EXPECT_NE(error.storeFailure().find("disk I/O error"), std::string::npos);
    }
    // The failed confirmation left the stored plan unconfirmed, so a run that follows is refused
    // as well and nothing is moved.
    EXPECT_THROW(cleaner->run(plan.id), CleanupError);
    EXPECT_EQ(readText(scopeDir / "a.txt"), "a");
    EXPECT_TRUE(store->actions(plan.id).empty());
}

TEST_F(TrashMove, AFailedStaleMarkComesAfterTheActionsWereLogged) {
    writeText(scopeDir / "a.txt", "a");
    auto snapshotID = scan();
    auto cleaner = executor();
    auto plan = cleaner->makePlan({id("a.txt")}, snapshotID);
    cleaner->confirm(plan.id);
    // Set up after the scan and the confirmation, so that the only write it hits is the marking of
    // moved items as stale.
    database->write([](SQLiteConnection& db) {
        db.execute("CREATE TRIGGER refuse_marks BEFORE UPDATE ON file_node BEGIN SELECT RAISE(ABORT, 'no'); END");
    });

    // The kind of error is left open here. What counts is the state after it: the file is in the
    // Trash and its action is in the log, so the move can still be traced although the snapshot
    // was not updated.
    EXPECT_ANY_THROW(cleaner->run(plan.id));
    EXPECT_EQ(store->actions(plan.id).size(), 1u);
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(resolver->accesses.load(), resolver->releases.load());
}

// With "/" as the scanned folder, the root already ends in the slash that other roots lack.
// Joining it with a path, or testing whether a path lies below it, must cope with that.
TEST_F(TrashMove, ItemsBelowTheFileSystemRootPassTheRootTest) {
    writeText(scopeDir / "f.txt", "f");
    const std::string prefix = scopeDir.relative_path().string();
    // Rewrites the snapshot as if the scan had started at "/". With the test folder at /tmp/x, for
    // example, f.txt becomes tmp/x/f.txt. The node of the scanned folder keeps its empty path.
    auto snapshotID = scan([&](FileNode& node) {
        if (!node.relativePath.empty()) node.relativePath = prefix + "/" + node.relativePath;
    });
    // Replaced after the scan, which needed the real folder, and before the executor is made,
    // which is to work from "/".
    resolver = std::make_shared<TestResolver>("/");
    auto receipt = planAndRun(*executor(), {id(prefix + "/f.txt")}, snapshotID).receipt;
    ASSERT_EQ(receipt.actions.size(), 1u);
    EXPECT_EQ(receipt.actions[0].result, CleanupResult::succeeded());
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"f.txt"}));
}

// Where a refusal is given, it decides the text: ESTALE and EBUSY each appear with several
// refusals and read differently every time. Without one the error number decides, and a number
// that has no wording of its own, such as EMFILE, falls back to the system's message. The refusals
// ending in "Kept" must say that the item did end up in the Trash, since the user has to act
// there.
TEST(TrashMoveTexts, FailedMovesAreDescribedByTheirError) {
    const std::pair<TrashError, std::string> cases[] = {
        {TrashError(ENOENT, "x"), "No longer exists"},
        {TrashError(EROFS, "x"), "The volume is read-only"},
        {TrashError(EACCES, "x"),
         "The system did not allow moving this item (permission). Items installed for all users need administrator "
         "rights to move"},
        {TrashError(EPERM, "x"),
         "The system did not allow moving this item (permission). Items installed for all users need administrator "
         "rights to move"},
        {TrashError(ENOSPC, "x"), "No space left on the Trash's volume (error 28)"},
        {TrashError(EXDEV, "x"), "The item is on another volume than its Trash (error 18)"},
        {TrashError(EMFILE, "x"), "Could not move to Trash: Too many open files (error 24)"},
        {TrashError(ESTALE, "x", TrashError::Refusal::itemReplaced), "Replaced by a different item since the scan"},
        {TrashError(ESTALE, "x", TrashError::Refusal::itemReplacedKept),
         "Replaced by a different item since the scan; the item found in its place went to the Trash and can be "
         "restored from there"},
        {TrashError(ESTALE, "x", TrashError::Refusal::folderMoved),
         "A folder above it was moved since the scan; rescan and try again"},
        {TrashError(EBUSY, "x", TrashError::Refusal::mountedInside),
         "Another disk or folder is mounted inside this folder; unmount it first"},
        {TrashError(EBUSY, "x", TrashError::Refusal::mountedInsideKept),
         "Another disk or folder was mounted inside this folder as it moved, and it could not come back: it is in the "
         "Trash with the mount inside; unmount it there before emptying the Trash, then restore the folder"},
        {TrashError(EBUSY, "x", TrashError::Refusal::mountsUnknown),
         "Could not check whether another disk or folder is mounted inside this folder: the system's list of mounts "
         "cannot be read"},
        {TrashError(EBUSY, "x", TrashError::Refusal::mountsUnknownKept),
         "Whether another disk or folder was mounted inside this folder could not be checked as it moved, and it could "
         "not come back: it is in the Trash; make sure nothing is mounted in it there before emptying the Trash, then "
         "restore the folder"},
        {TrashError(EBUSY, "x", TrashError::Refusal::mountedOn), "Another file is mounted on this item; unmount it first"},
    };
    // As worded for a user who is no administrator.
    for (const auto& [error, text] : cases) EXPECT_EQ(TrashCleanupExecutor::describe(error, false), text);
    // An error from a category other than the system's is named by category and number, as its
    // number would mean something else among the system's errors. The number is taken from the
    // error because it depends on the library.
    auto other = std::make_error_code(std::future_errc::no_state);
    EXPECT_EQ(TrashCleanupExecutor::describe(std::system_error(other)),
              "Could not move to Trash (future " + std::to_string(other.value()) + ")");
    EXPECT_EQ(TrashCleanupExecutor::describe(std::runtime_error("odd")), "Could not move to Trash (odd)");
    // An error that was caught and kept as an exception_ptr must read the same as the error
    // itself.
    EXPECT_EQ(TrashCleanupExecutor::describe(std::make_exception_ptr(TrashError(ENOENT, "x"))), "No longer exists");
}

// Protection rules compare paths as text, so different spellings of one place must come out alike.
// In "/a//b/./c/../d" the double slash and the dot vanish and "c/.." cancels out, which leaves
// "/a/b/d". A slash at the end is dropped except for "/" itself, which would otherwise be empty.
TEST(TrashMoveTexts, PathsAreComparedInTheirNormalForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/"}, {"/a/b/", "/a/b"}, {"/a//b/./c/../d", "/a/b/d"}, {"/a", "/a"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(standardizedPath(path), expected) << path;
    // These texts reach the user through the skipped actions of a receipt. The one for
    // outsideScope speaks of the scanned folder itself, and the first test meets it for the item
    // with the empty path.
    const std::pair<ProtectionReason, std::string> skips[] = {
        {ProtectionReason::systemPath, "Part of the operating system; Bytegarden never touches system locations"},
        {ProtectionReason::applicationBundle,
         "Inside an installed application; uninstall the whole app from the Applications screen instead"},
        {ProtectionReason::ownApplication, "The copy of Bytegarden that is running"},
        {ProtectionReason::userLibrarySensitive,
         "In a protected part of your home folder (accounts, mail, keys, keyrings, preferences, cookies)"},
        {ProtectionReason::packageInterior, "Inside a package; move the whole package instead"},
        {ProtectionReason::outsideScope, "The scanned folder itself"},
        {ProtectionReason::unreadable, "Could not be read during the scan, so it cannot be verified"},
        {ProtectionReason::stale, "Already moved or changed after this scan"},
        {ProtectionReason::ownData, "Bytegarden's own data"},
        {ProtectionReason::trashFolder, "The Trash itself"},
    };
    for (const auto& [reason, text] : skips) EXPECT_EQ(TrashCleanupExecutor::skipText(reason), text);
}
