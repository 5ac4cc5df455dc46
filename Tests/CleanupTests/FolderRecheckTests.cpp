// A staged folder moves only when everything inside it is still what the scan saw: a file added,
// removed, grown or replaced anywhere below it keeps the whole folder where it is.
#include "CleanupTestSupport.hpp"

#include "Cleanup/DiskCheck.hpp"

using namespace bytegarden;
using namespace bytegarden::cleanuptest;

namespace {

const std::string changedInside = "Changed inside since the scan; rescan and try again";
const std::string cancelled = "Not moved: the move was cancelled";

class FolderContentRecheck : public CleanupFixture {
protected:
    // keep/a.txt, keep/sub/b.bin, keep/sub/deeper/c.txt, and siblings whose paths begin like it.
    void makeFolder(const fs::path& folder) {
        writeText(folder / "a.txt", "aaaa");
        writeText(folder / "sub" / "b.bin", std::string(3000, 'b'));
        writeText(folder / "sub" / "deeper" / "c.txt", "cc");
    }

    // Changes what is below a folder while every folder on the way keeps its own modification time,
    // so that only the content tells.
    static void quietly(const std::vector<fs::path>& folders, const std::function<void()>& change) {
        std::vector<timespec> times;
        for (const auto& folder : folders) times.push_back(lstatOf(folder).st_mtim);
        change();
        for (std::size_t i = 0; i < folders.size(); ++i) setModified(folders[i], times[i]);
    }

    bool isStale(const std::string& path) { return repository->node(id(path))->flags.contains(FileNodeFlags::stale); }
};

} // namespace

TEST_F(FolderContentRecheck, AnythingChangedBelowAFolderKeepsItWhereItIs) {
    struct Case {
        std::string folder;
        std::function<void(const fs::path&)> change; // none: untouched
    };
    const Case cases[] = {
        {"untouched", {}},
        {"added-two-down",
         [](const fs::path& f) { quietly({f, f / "sub"}, [&] { writeText(f / "sub" / "NEW-big.bin", std::string(5000, 'n')); }); }},
        {"removed", [](const fs::path& f) { quietly({f, f / "sub", f / "sub" / "deeper"}, [&] { fs::remove(f / "sub" / "deeper" / "c.txt"); }); }},
        {"grown",
         [](const fs::path& f) {
             const auto file = f / "sub" / "b.bin";
             quietly({file}, [&] { writeText(file, std::string(3001, 'b')); });
         }},
        {"now-a-link",
         [](const fs::path& f) {
             quietly({f, f / "sub"}, [&] {
                 fs::remove(f / "sub" / "b.bin");
                 fs::create_symlink("deeper/c.txt", f / "sub" / "b.bin");
             });
         }},
        {"folder-now-file",
         [](const fs::path& f) {
             quietly({f, f / "sub"}, [&] {
                 fs::remove_all(f / "sub" / "deeper");
                 writeText(f / "sub" / "deeper", "x");
             });
         }},
    };
    for (const auto& c : cases) makeFolder(scopeDir / c.folder);
    // Names that share the beginning of a planned folder's path are no part of it.
    writeText(scopeDir / "untouched-other" / "x", "x");
    writeText(scopeDir / "untouchedx", "x");
    auto snapshotID = scan();
    for (const auto& c : cases)
        if (c.change) c.change(scopeDir / c.folder);

    std::vector<NodeID> selection;
    for (const auto& c : cases) selection.push_back(id(c.folder));
    auto receipt = planAndRun(*executor(), selection, snapshotID).receipt;

    ASSERT_EQ(receipt.actions.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto action = actionFor(receipt.actions, id(c.folder));
        ASSERT_NE(action, nullptr);
        if (c.change) {
            EXPECT_EQ(action->result, CleanupResult::failed(changedInside));
            EXPECT_TRUE(fs::exists(scopeDir / c.folder / "a.txt"));
            EXPECT_FALSE(isStale(c.folder));
        } else {
            EXPECT_EQ(action->result, CleanupResult::succeeded());
            EXPECT_TRUE(isStale(c.folder));
        }
    }
    EXPECT_EQ(trashedNames(), std::vector<std::string>{"untouched"});
    EXPECT_EQ(readText(trash / "files" / "untouched" / "sub" / "deeper" / "c.txt"), "cc");
    EXPECT_EQ(receipt.estimatedBytesFreed, repository->node(id("untouched"))->allocatedBytes);
    // The file that came after the scan was never taken along.
    EXPECT_EQ(readText(scopeDir / "added-two-down" / "sub" / "NEW-big.bin").size(), 5000u);
}

TEST_F(FolderContentRecheck, WhatTheScanLeftUnlistedIsComparedAsTheScanSawIt) {
    makeFolder(scopeDir / "project");
    writeText(scopeDir / "project" / "cache" / "blob", "1234");
    for (int i = 0; i < 600; ++i) writeText(scopeDir / "project" / "many" / std::to_string(i), "");
    scan([](FileNode& node) {
        // As an exclusion rule records it: the folder itself, nothing inside it.
        if (node.relativePath == "project/cache") node.flags.insert(FileNodeFlags::excluded);
    });
    repository->database()->write([&](SQLiteConnection& db) {
        db.execute("DELETE FROM file_node WHERE relative_path = 'project/cache/blob'");
    });
    auto folder = *repository->node(id("project"));
    auto recorded = repository->descendants(folder);
    ASSERT_EQ(recorded.size(), 607u);
    EXPECT_TRUE(std::is_sorted(recorded.begin(), recorded.end(),
                               [](const FileNode& a, const FileNode& b) { return a.relativePath < b.relativePath; }));
    writeText(scopeDir / "project" / "cache" / "blob", "123456789"); // inside the excluded folder

    const auto content = RecordedContent::of(folder, recorded);

    FolderHandle handle;
    ASSERT_EQ(FolderHandle::open(AT_FDCWD, (scopeDir / "project").c_str(), handle), 0);
    using Check = FolderRecheck;
    EXPECT_EQ(Check::compare(handle.fd(), folder, content).outcome, Check::Outcome::unchanged);

    // A cancelled check says so, and is no verdict.
    CancellationFlag stop;
    stop.cancel();
    EXPECT_EQ(Check::compare(handle.fd(), folder, content, &stop).outcome, Check::Outcome::cancelled);

    // The first difference ends the walk.
    writeText(scopeDir / "project" / "sub" / "deeper" / "d.txt", "d");
    auto result = Check::compare(handle.fd(), folder, content);
    EXPECT_EQ(result.outcome, Check::Outcome::changed);
    EXPECT_EQ(result.difference, "project/sub/deeper");

    // A folder holding more entries than were recorded below the checked one is not read to its end.
    quietly({scopeDir / "project" / "many"}, [&] {
        for (int i = 600; i < 700; ++i) writeText(scopeDir / "project" / "many" / std::to_string(i), "");
    });
    result = Check::compare(handle.fd(), folder, content);
    EXPECT_EQ(result.outcome, Check::Outcome::changed);
    EXPECT_EQ(result.difference, "project/many") << "read to the end, it would name the first new entry";
}

TEST_F(FolderContentRecheck, ACancelledMoveStopsBetweenItemsAndKeepsWhatMoved) {
    for (auto name : {"a.txt", "b.txt", "c.txt"}) writeText(scopeDir / name, name);
    makeFolder(scopeDir / "d");
    auto snapshotID = scan();
    CancellationFlag stop;
    auto cleaner = executor([&](const std::string& path) {
        if (path == (scopeDir / "a.txt").string()) stop.cancel();
    });
    auto plan = cleaner->makePlan({id("a.txt"), id("b.txt"), id("c.txt"), id("d")}, snapshotID);
    cleaner->confirm(plan.id);

    auto run = cleaner->run(plan.id, &stop);

    ASSERT_EQ(run.receipt.actions.size(), 4u);
    EXPECT_EQ(run.receipt.actions[0].result, CleanupResult::succeeded());
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(run.receipt.actions[i].result, CleanupResult::skipped(cancelled));
    EXPECT_EQ(trashedNames(), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(isStale("a.txt"));
    EXPECT_FALSE(isStale("b.txt"));
    EXPECT_EQ(store->actions(plan.id).size(), 4u) << "every planned item is logged";
    EXPECT_TRUE(store->pendingActions().empty());
}

// Snapshots of an earlier version hold folders named like bundles with the kind package; on disk
// they are folders like any other, also deep inside the folder that moves.
TEST_F(FolderContentRecheck, AFolderStoredAsAPackageIsAFolderWhereverItLies) {
    makeFolder(scopeDir / "project");
    writeText(scopeDir / "project" / "sub" / "Tool.app" / "Contents" / "tool", "tool");
    writeText(scopeDir / "Top.app" / "Contents" / "tool", "tool");
    auto snapshotID = scan(packagesAt({"project/sub/Tool.app", "Top.app"}));
    ASSERT_EQ(repository->node(id("project/sub/Tool.app"))->kind, FileKind::package);

    auto receipt = planAndRun(*executor(), {id("project"), id("Top.app")}, snapshotID).receipt;

    ASSERT_EQ(receipt.actions.size(), 2u);
    EXPECT_EQ(receipt.actions[0].result, CleanupResult::succeeded());
    EXPECT_EQ(receipt.actions[1].result, CleanupResult::succeeded());
    EXPECT_EQ(trashedNames(), (std::vector<std::string>{"Top.app", "project"}));
    EXPECT_EQ(readText(trash / "files" / "project" / "sub" / "Tool.app" / "Contents" / "tool"), "tool");
}

// After the move, every folder the walk read is found again, also below the depth at which the walk
// gives descriptors back, and whatever came into one since it was read is told.
TEST_F(FolderContentRecheck, EveryFolderTheWalkReadIsLookedAtAgain) {
    fs::path deepest = scopeDir / "deep";
    for (int level = 0; level < 70; ++level) deepest /= "d";
    writeText(deepest / "x" / "in" / "f", "x");
    writeText(deepest / "y" / "in" / "f", "y");
    writeText(scopeDir / "deep" / "z" / "f", "z");
    scan();
    auto folder = *repository->node(id("deep"));
    const auto content = RecordedContent::of(folder, repository->descendants(folder));
    FolderHandle handle;
    ASSERT_EQ(FolderHandle::open(AT_FDCWD, (scopeDir / "deep").c_str(), handle), 0);

    auto walked = FolderRecheck::compare(handle.fd(), folder, content);
    ASSERT_EQ(walked.outcome, FolderRecheck::Outcome::unchanged);
    EXPECT_EQ(FolderRecheck::confirm(handle.fd(), folder, content, walked), FolderRecheck::Outcome::unchanged);
    // Some file systems stamp a folder moved to another folder as modified: the moved folder itself
    // is listed again, and holds what it held.
    setModified(scopeDir / "deep", timespec{1, 0});
    EXPECT_EQ(FolderRecheck::confirm(handle.fd(), folder, content, walked), FolderRecheck::Outcome::unchanged);

    // A folder whose own folder gave its descriptor back while the one before it was looked at.
    writeText(deepest / "y" / "in" / "late", "late");
    EXPECT_EQ(FolderRecheck::confirm(handle.fd(), folder, content, walked), FolderRecheck::Outcome::changed);
}

// A folder removed and made again under its name may get its old inode number back (ext4 hands a
// freed one straight out). Where the file system keeps birth times, the one the walk saw tells the
// two apart, whatever the folders' stamps say; here the walk's record of one folder holds another
// birth time, as it would for the folder it replaced. A walk that got none compares numbers only.
// Whether the file system keeps birth times is asked of it, not of the walk.
TEST_F(FolderContentRecheck, AFolderWithItsNumberButAnotherBirthTimeIsAnotherFolder) {
    makeFolder(scopeDir / "project");
    scan();
    auto folder = *repository->node(id("project"));
    const auto content = RecordedContent::of(folder, repository->descendants(folder));
    FolderHandle handle;
    ASSERT_EQ(FolderHandle::open(AT_FDCWD, (scopeDir / "project").c_str(), handle), 0);
    const auto walked = FolderRecheck::compare(handle.fd(), folder, content);
    ASSERT_EQ(walked.outcome, FolderRecheck::Outcome::unchanged);
    ASSERT_EQ(walked.read.size(), 3u); // project, sub, deeper
    if (!keepsBirthTime(scopeDir / "project")) GTEST_SKIP() << "this file system keeps no birth time";
    for (const auto& read : walked.read)
        ASSERT_TRUE(read.identity.bornAt) << "the walk read no birth time of \"" << read.rawName << "\"";

    struct Case {
        std::string name;
        std::function<void(std::optional<Date>&)> birth;
        FolderRecheck::Outcome expected;
    };
    const Case cases[] = {
        {"as-walked", [](std::optional<Date>&) {}, FolderRecheck::Outcome::unchanged},
        {"born-later", [](std::optional<Date>& born) { *born += std::chrono::nanoseconds(1); },
         FolderRecheck::Outcome::changed},
        {"born-earlier", [](std::optional<Date>& born) { *born -= std::chrono::seconds(1); },
         FolderRecheck::Outcome::changed},
        {"none-kept", [](std::optional<Date>& born) { born.reset(); }, FolderRecheck::Outcome::unchanged},
    };
    for (std::size_t index = 0; index < walked.read.size(); ++index) {
        // Told by the stamps, or listed again where they tell nothing.
        for (const bool stampsTell : {true, false}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name + " at folder " + std::to_string(index) + (stampsTell ? "" : ", listed again"));
                auto record = walked;
                record.stampsTell = stampsTell;
                c.birth(record.read[index].identity.bornAt);
                EXPECT_EQ(FolderRecheck::confirm(handle.fd(), folder, content, record), c.expected);
            }
        }
    }
}

// A folder stamped as late as it was read (here its own time set ahead) may change without its stamp
// telling: it is listed and matched again.
TEST_F(FolderContentRecheck, AFolderStampedAsLateAsItWasReadIsListedAgain) {
    makeFolder(scopeDir / "ahead");
    const timespec later{::time(nullptr) + 3600, 0};
    setModified(scopeDir / "ahead", later);
    scan();
    auto folder = *repository->node(id("ahead"));
    const auto content = RecordedContent::of(folder, repository->descendants(folder));
    FolderHandle handle;
    ASSERT_EQ(FolderHandle::open(AT_FDCWD, (scopeDir / "ahead").c_str(), handle), 0);

    auto walked = FolderRecheck::compare(handle.fd(), folder, content);
    ASSERT_EQ(walked.outcome, FolderRecheck::Outcome::unchanged);
    EXPECT_EQ(FolderRecheck::confirm(handle.fd(), folder, content, walked), FolderRecheck::Outcome::unchanged);

    // Added with the folder's time put back.
    writeText(scopeDir / "ahead" / "late.txt", "late");
    setModified(scopeDir / "ahead", later);
    EXPECT_EQ(FolderRecheck::confirm(handle.fd(), folder, content, walked), FolderRecheck::Outcome::changed);
}

// A change right after a folder was read can leave its stamp as it was: a file system that stamps with
// the coarse clock (ramfs does, whether or not a stamp was read) moves it a tick at a time. Such a
// subfolder, stamped within the tick of its read, is listed again, and what came into it shows
// though its stamp did not move.
TEST_F(FolderContentRecheck, ASubfolderChangedInTheTickOfItsReadIsListedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    MountsBelow mounts(root);
    scopeDir = root / "ticking";
    fs::create_directories(scopeDir);
    if (::mount("ramfs", scopeDir.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount ramfs here";
    makeFolder(scopeDir / "folder");
    const fs::path sub = scopeDir / "folder" / "sub" / "deeper";
    const struct stat scanned = lstatOf(sub);
    scan();
    auto folder = *repository->node(id("folder"));
    const auto content = RecordedContent::of(folder, repository->descendants(folder));
    FolderHandle handle;
    ASSERT_EQ(FolderHandle::open(AT_FDCWD, (scopeDir / "folder").c_str(), handle), 0);
    auto coarseNow = [] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now;
    };

    // Until the change after the read falls in the tick of the read, a few tries.
    bool stampStayed = false;
    for (int attempt = 0; attempt < 50 && !stampStayed; ++attempt) {
        if (fs::remove(sub / "late.txt")) setModified(sub, scanned.st_mtim);
        // At the start of a tick: the subfolder stamped (its mode set again), its walk and the change.
        const timespec start = coarseNow();
        while (coarseNow().tv_nsec == start.tv_nsec) {
        }
        ASSERT_EQ(::chmod(sub.c_str(), scanned.st_mode & 07777), 0);
        auto walked = FolderRecheck::compare(handle.fd(), folder, content);
        writeText(sub / "late.txt", "late");
        ASSERT_EQ(walked.outcome, FolderRecheck::Outcome::unchanged);
        const auto read = std::find_if(walked.read.begin(), walked.read.end(),
                                       [](const ReadFolder& f) { return f.rawName == "deeper"; });
        ASSERT_NE(read, walked.read.end());
        const timespec now = lstatOf(sub).st_ctim;
        if (dateFromUnixTime(now.tv_sec, now.tv_nsec) != read->stamp) continue;
        stampStayed = true;
        EXPECT_TRUE(read->unsettled);
        EXPECT_EQ(FolderRecheck::confirm(handle.fd(), folder, content, walked), FolderRecheck::Outcome::changed);
    }
    if (!stampStayed) GTEST_SKIP() << "no change fell in the tick of its folder's read";
}
