// A refused move says what refused it: an attribute of the item or its folder, a Trash folder that
// cannot be written or used, a folder above it that is no longer one, a mount inside or at a folder.
// "Permission" and the advice to become an administrator are kept for what an administrator could
// change.
#include "CleanupTestSupport.hpp"

#include "Platform/Files.hpp"
#include "Platform/Trash.hpp"
#include "Support/FileAttributes.hpp"

#include <iostream>

using namespace bytegarden;
using namespace bytegarden::cleanuptest;

namespace {

// The wording for EACCES and EPERM when describe is told that the user is no administrator. The
// last test compares it whole, so a change of words has to be made here too.
const std::string permissionText =
    "The system did not allow moving this item (permission). Items installed for all users need administrator "
    "rights to move";

using Attributes = bytegarden::testing::FileAttributes;

class RefusedMove : public CleanupFixture {
protected:
    // The one action of moving `path` alone.
    CleanupResult moveAlone(const std::string& path, const SnapshotID& snapshotID) {
        // Each call plans, confirms and runs with an executor of its own, so a refusal in one case
        // leaves no plan behind for the next. The snapshot is the caller's and may serve several
        // calls.
        auto receipt = planAndRun(*executor(), {id(path)}, snapshotID).receipt;
        EXPECT_EQ(receipt.actions.size(), 1u);
        // With no action the count above has already failed. Returning a success then avoids
        // reading past the end of an empty list, and it also differs from the failure that the
        // callers expect.
        return receipt.actions.empty() ? CleanupResult::succeeded() : receipt.actions[0].result;
    }
};

} // namespace

// Each case sets one attribute on the item, on its folder or on one part of the Trash, then moves
// the item alone. The first three must blame the item or its folder, the last two the Trash; in
// all five the file has to stay and nothing may arrive in the Trash.
TEST_F(RefusedMove, ImmutableItemsAndUnwritableTrashesSayWhatRefused) {
    struct Case {
        std::string path;
        std::function<bool(Attributes&)> refuse;
        std::string text;
    };
    const fs::path scope = scopeDir;
    const fs::path trashFolder = trash;
    const Case cases[] = {
        {"immutable.txt", [&](Attributes& a) { return a.add(scope / "immutable.txt", FS_IMMUTABLE_FL); },
         "The item is marked immutable"},
        {"append-only.log", [&](Attributes& a) { return a.add(scope / "append-only.log", FS_APPEND_FL); },
         "The item is marked append-only"},
        {"locked/inside.txt", [&](Attributes& a) { return a.add(scope / "locked", FS_IMMUTABLE_FL); },
         "The folder holding it is marked immutable"},
        {"info-locked.txt", [&](Attributes& a) { return a.add(trashFolder / "info", FS_IMMUTABLE_FL); },
         "The Trash folder cannot be written"},
        {"files-locked.txt", [&](Attributes& a) { return a.add(trashFolder / "files", FS_IMMUTABLE_FL); },
         "The Trash folder cannot be written"},
    };
    // All files are written before any attribute is set: an immutable folder takes no new entries,
    // so locked/inside.txt could not be made afterwards.
    for (const auto& c : cases) writeText(scopeDir / c.path, "x");
    // Both parts of the Trash must exist beforehand. Two cases put an attribute on them, and
    // fs::is_empty below throws for a folder that is missing.
    fs::create_directories(trash / "files");
    fs::create_directories(trash / "info");
    // One scan is enough for the five cases, because a refused move leaves its item in place and
    // each case moves a different one.
    auto snapshotID = scan();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Declared inside the loop, so that each case starts with its own set of attributes and
        // the refusal of one case is not mixed with that of the next.
        Attributes attributes;
        // GTEST_SKIP returns from the whole test, so the first attribute that cannot be set also
        // ends the cases after it.
        if (!c.refuse(attributes))
            GTEST_SKIP() << "setting the immutable and append-only attributes needs root and a file system that "
                            "keeps them (ext4, xfs, btrfs)";
        EXPECT_EQ(moveAlone(c.path, snapshotID), CleanupResult::failed(c.text));
        EXPECT_TRUE(fs::exists(scopeDir / c.path));
        EXPECT_TRUE(fs::is_empty(trash / "files"));
    }
}

// The volume's own Trash name is first taken by a file, then by a link to a real folder. The link
// matters because following it would find a usable folder: the name itself has to be judged, not
// its target. The last part repeats the file case through a whole move.
TEST_F(RefusedMove, ATrashFolderThatIsNoFolderIsNotUsable) {
    // The Trash of another volume is found at its top; here the top is a folder of our own.
    const fs::path top = root / "volume";
    fs::create_directories(top);
    const std::string own = ".Trash-" + std::to_string(::getuid());
    writeText(top / own, "not a folder");
    // The error expected below names the user's own folder, which shows that the search went on
    // past this link instead of ending at it.
    fs::create_directory_symlink(root, top / ".Trash"); // a shared Trash that is a link is passed over
    try {
        Trash::topdirTrashDirectory(top.string(), ::getuid());
        ADD_FAILURE() << "a file was taken for the Trash folder";
    } catch (const TrashError& error) {
        EXPECT_EQ(TrashCleanupExecutor::describe(error),
                  "The Trash folder on this volume is not usable (" + (top / own).string() + " is not a folder)");
    }
    fs::remove(top / own);
    fs::create_directory_symlink(root, top / own);
    try {
        Trash::topdirTrashDirectory(top.string(), ::getuid());
        ADD_FAILURE() << "a link was taken for the Trash folder";
    } catch (const TrashError& error) {
        EXPECT_EQ(TrashCleanupExecutor::describe(error),
                  "The Trash folder on this volume is not usable (" + (top / own).string() + " is a symbolic link)");
    }

    // The same for the home Trash's own folders, in a real move.
    writeText(scopeDir / "f.txt", "f");
    auto snapshotID = scan();
    // Put there after the scan and inside the Trash, so here the Trash is a real folder and only
    // its part "files" is wrong. The reason must name that part, not the Trash above it.
    writeText(trash / "files", "not a folder");
    EXPECT_EQ(moveAlone("f.txt", snapshotID),
              CleanupResult::failed("The Trash folder on this volume is not usable (" + (trash / "files").string() +
                                    " is not a folder)"));
    EXPECT_TRUE(fs::exists(scopeDir / "f.txt"));
}

// The home Trash serves every item of its volume, and no Trash at the volume's top stands in for it.
TEST_F(RefusedMove, AnItemOfTheHomeVolumeGoesOnlyToTheHomeTrash) {
    struct Case {
        std::string name;
        std::function<bool(Attributes&)> spoil; // false: cannot be done here
        std::string text;
    };
    const fs::path homeTrash = trash;
    const fs::path dataHome = trash.parent_path();
    // The common start of two expected texts. It leaves the parenthesis open, and each case adds
    // what is wrong with the path and closes it.
    const std::string unusable = "The Trash folder on this volume is not usable (" + homeTrash.string();
    const Case cases[] = {
        {"a-file.txt",
         [&](Attributes&) {
             writeText(homeTrash, "not a folder");
             return true;
         },
         unusable + " is not a folder)"},
        {"a-link.txt",
         [&](Attributes&) {
             fs::create_directories(root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", homeTrash);
             return true;
         },
         unusable + " is a symbolic link)"},
        {"unwritable.txt",
         [&](Attributes& a) {
             // The cleanup of the cases before has removed the home Trash, so this move would have
             // to create it, and an immutable parent folder takes no new entry.
             fs::create_directories(dataHome);
             return a.add(dataHome, FS_IMMUTABLE_FL);
         },
         "The Trash folder cannot be written"},
    };
    for (const auto& c : cases) writeText(scopeDir / c.name, "x");
    auto snapshotID = scan();
    // The Trash at the top of the volume that holds the home Trash and the items alike.
    const fs::path topdir = Trash::mountTopdir(*Files::canonicalPath(scopeDir.string()));
    // The place where a move could wrongly fall back to. The path is worked out from the mount
    // that really holds the scanned folder, which may be a volume of the machine running the test.
    const fs::path topTrash = topdir / (".Trash-" + std::to_string(::getuid()));
    // symlink_status does not follow links, so even a broken link of this name counts as present.
    // If something was there before, the test neither judges it nor deletes it, since it is not
    // the test's own.
    const bool topTrashWasThere = fs::exists(fs::symlink_status(topTrash));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends the life of the attributes before the cleanup below, which has
            // to delete inside the folder that the last case made immutable.
            Attributes attributes;
            if (!c.spoil(attributes)) {
                // Printed instead of GTEST_SKIP, which would end the test and report it as skipped
                // although the cases that need no root have been checked.
                std::cout << "skipped " << c.name << ": setting the immutable attribute needs root\n";
                continue;
            }
            EXPECT_EQ(moveAlone(c.name, snapshotID), CleanupResult::failed(c.text));
        }
        EXPECT_EQ(readText(scopeDir / c.name), "x");
        if (!topTrashWasThere) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(topTrash))) << "a Trash was made at the top of the volume";
            std::error_code ignored;
            fs::remove_all(topTrash, ignored);
        }
        std::error_code ignored;
        // remove_all deletes a link itself and not what it points to, so the folder behind
        // a-link.txt's Trash needs its own removal. The error_code forms do not throw when there
        // is nothing to delete.
        fs::remove_all(homeTrash, ignored);
        fs::remove_all(root / "elsewhere", ignored);
    }
}

// Emptying the Trash would delete what is mounted in a folder moved there: such a folder stays.
TEST_F(RefusedMove, AFolderHoldingAMountOrMountedItselfStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    writeText(root / "bound-source" / "mounted.txt", "bound");
    writeText(root / "itself-source" / "mounted.txt", "itself");
    writeText(root / "quiet-source" / "mounted.txt", "quiet");
    writeText(scopeDir / "bound" / "own.txt", "own");
    writeText(scopeDir / "disk" / "own.txt", "own");
    writeText(scopeDir / "quiet" / "cache" / "own.txt", "own");
    writeText(root / "file-source.txt", "mounted");
    writeText(scopeDir / "file.txt", "own");
    MountsBelow mounts(root);
    // Only the first mount may skip the test. Once one bind has worked, a failure of the later
    // mounts is an error of the test and stops it.
    if (!mounts.bind(root / "bound-source", scopeDir / "bound" / "inside"))
        GTEST_SKIP() << "cannot bind-mount a folder here";
    ASSERT_TRUE(mounts.disk(scopeDir / "disk" / "inside"));
    // Written after the disk is mounted, so the file lands on that disk and not in the folder
    // hidden beneath it.
    writeText(scopeDir / "disk" / "inside" / "mounted.txt", "disk");
    ASSERT_TRUE(mounts.bind(root / "itself-source", scopeDir / "itself"));
    ASSERT_TRUE(mounts.bind(root / "quiet-source", scopeDir / "quiet" / "cache" / "inside"));
    // From here on file.txt reads "mounted"; its own text "own" is hidden below the mount until
    // that is undone.
    ASSERT_TRUE(mounts.bind(root / "file-source.txt", scopeDir / "file.txt"));
    // Scanned with the mounts in place, so that everything on disk matches the snapshot.
    auto snapshotID = scan([](FileNode& node) {
        if (node.relativePath == "quiet/cache") node.flags.insert(FileNodeFlags::excluded);
    });
    // As an exclusion rule records it: the folder itself, nothing inside it.
    repository->database()->write([&](SQLiteConnection& db) {
        // The slash before the percent sign keeps the row of quiet/cache itself and removes those
        // below it. The snapshot then knows nothing of the mount in there, so it has to be found
        // without the help of stored rows.
        db.execute("DELETE FROM file_node WHERE relative_path LIKE 'quiet/cache/%'");
    });

    const std::string inside = "Another disk or folder is mounted inside this folder; unmount it first";
    auto receipt =
        planAndRun(*executor(), {id("bound"), id("disk"), id("file.txt"), id("itself"), id("quiet")}, snapshotID)
            .receipt;

    // The results below are read by position. That works because the five items were selected in
    // path order, which is also the order of a receipt.
    ASSERT_EQ(receipt.actions.size(), 5u);
    EXPECT_EQ(receipt.actions[0].result, CleanupResult::failed(inside)) << "a bind mount of the same file system";
    EXPECT_EQ(receipt.actions[1].result, CleanupResult::failed(inside)) << "another file system";
    EXPECT_EQ(receipt.actions[2].result,
              CleanupResult::failed("Another file is mounted on this item; unmount it first"));
    EXPECT_EQ(receipt.actions[3].result,
              CleanupResult::failed("Another disk or folder is mounted on this folder; unmount it first"));
    EXPECT_EQ(receipt.actions[4].result, CleanupResult::failed(inside)) << "below a folder the walk leaves unlisted";
    EXPECT_EQ(receipt.estimatedBytesFreed, 0);
    EXPECT_TRUE(trashedNames().empty());
    EXPECT_EQ(readText(scopeDir / "bound" / "inside" / "mounted.txt"), "bound");
    EXPECT_EQ(readText(scopeDir / "disk" / "inside" / "mounted.txt"), "disk");
    EXPECT_EQ(readText(scopeDir / "itself" / "mounted.txt"), "itself");
    // Read through the mount: "mounted" shows that it is still in place and that the file below it
    // was not moved from under it.
    EXPECT_EQ(readText(scopeDir / "file.txt"), "mounted");
    EXPECT_EQ(readText(scopeDir / "quiet" / "cache" / "inside" / "mounted.txt"), "quiet");
}

// Three folders change in three ways after the scan: "linked" moves away and leaves a link to
// itself, "filed" becomes a file, "gone" is deleted. The first two have something else standing in
// the folder's place; the third has nothing there, so its item simply no longer exists.
TEST_F(RefusedMove, AnItemBelowAFolderReplacedByALinkOrAFileSaysSo) {
    writeText(scopeDir / "linked" / "file.txt", "precious");
    writeText(scopeDir / "filed" / "file.txt", "precious");
    writeText(scopeDir / "gone" / "file.txt", "precious");
    auto snapshotID = scan();
    // A rename keeps the file inside unchanged, so through the link the path still reaches the
    // very file that was scanned. Only the folder on the way gives the swap away.
    fs::rename(scopeDir / "linked", root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", scopeDir / "linked");
    fs::remove_all(scopeDir / "filed");
    writeText(scopeDir / "filed", "a file now");
    fs::remove_all(scopeDir / "gone");

    auto receipt = planAndRun(*executor(), {id("linked/file.txt"), id("filed/file.txt"), id("gone/file.txt")}, snapshotID)
                       .receipt;
    ASSERT_EQ(receipt.actions.size(), 3u);
    // Actions come in path order, not in the order of selection: 0 is filed/file.txt, 1 is
    // gone/file.txt and 2 is linked/file.txt.
    EXPECT_EQ(receipt.actions[0].result, CleanupResult::failed("A folder above it was replaced since the scan"));
    EXPECT_EQ(receipt.actions[1].result, CleanupResult::failed("No longer exists at this location"));
    EXPECT_EQ(receipt.actions[2].result, CleanupResult::failed("A folder above it was replaced since the scan"));
    EXPECT_EQ(readText(root / "elsewhere" / "file.txt"), "precious");
    EXPECT_TRUE(trashedNames().empty());
}

// The second argument of describe says whether the user already has administrator rights; only
// without them does the text advise getting them. In the last case the line break and the byte FF
// in the path each become U+FFFD. Its expected literal is split before the "b" because b is a hex
// digit and would be read as part of the escape \xBD.
TEST(RefusedMoveTexts, PermissionAdvisesAdministratorRightsOnlyToWhoLacksThem) {
    EXPECT_EQ(TrashCleanupExecutor::describe(TrashError(EACCES, "x"), false), permissionText);
    EXPECT_EQ(TrashCleanupExecutor::describe(TrashError(EPERM, "x"), false), permissionText);
    EXPECT_EQ(TrashCleanupExecutor::describe(TrashError(EACCES, "x"), true),
              "The system did not allow moving this item (permission), even with administrator rights");
    // A named refusal outranks the error number: EPERM alone would give the permission text, but
    // here it is the Trash that belongs to someone else, which rights to the item would not
    // change.
    EXPECT_EQ(TrashCleanupExecutor::describe(
                  TrashError(EPERM, "x", TrashError::Refusal::trashOfAnotherUser, "/media/usb/.Trash-1000"), false),
              "The Trash folder on this volume is not usable (/media/usb/.Trash-1000 belongs to another user)");
    // A path in a reason is shown safely.
    EXPECT_EQ(TrashCleanupExecutor::describe(
                  TrashError(ENOTDIR, "x", TrashError::Refusal::trashNotFolder, "/media/a\nb\xFF/.Trash-0"), true),
              "The Trash folder on this volume is not usable (/media/a\xEF\xBF\xBD" "b\xEF\xBF\xBD/.Trash-0 is not a folder)");
}
