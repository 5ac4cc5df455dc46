/*
 * Runs the directory workers over real trees and checks the records, flags, counters and warnings
 * they leave. Most tests build a tree, call walk() and look records up by relative path. Tests of
 * a folder replaced before its listing hand one prepared work item to OneFolderRun instead, so
 * that the replacement falls exactly between discovery and listing. Tests that need a lower
 * descriptor limit or fewer privileges run the walk inside a helper and get their findings back as
 * text. Where several walkers run, the checks avoid anything that depends on which thread comes
 * first.
 */
#include "Scan/DirectoryWalker.hpp"

#include "ScanTests/DirectoryWalkerTestSupport.hpp"
#include "Support/Unprivileged.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>

using namespace bytegarden;
using namespace bytegarden::walktest;
using bytegarden::test::asUnprivileged;
using bytegarden::test::inChildProcess;

namespace {

// U+FFFD in UTF-8, the text that stands in a stored name for a byte that is not valid UTF-8.
const std::string replacement = "\xEF\xBF\xBD";

// Every record's parent comes earlier and holds the path the record's path continues.
void expectWellFormedTree(const WalkResult& result) {
    std::set<std::string> paths;
    for (std::size_t i = 0; i < result.records.size(); ++i) {
        const auto& r = result.records[i];
        // The insert reports false for a path already seen, so two entries whose names read the
        // same must have been given different paths.
        EXPECT_TRUE(paths.insert(r.relativePath).second) << "duplicate path " << r.relativePath;
        if (i == 0) {
            EXPECT_FALSE(r.parentIndex.has_value());
            continue;
        }
        // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
        ASSERT_TRUE(r.parentIndex.has_value());
        ASSERT_LT(static_cast<std::size_t>(*r.parentIndex), i);
        const auto& parent = result.records[static_cast<std::size_t>(*r.parentIndex)];
        EXPECT_TRUE(parent.kind == FileKind::directory || parent.kind == FileKind::package);
        // An empty parent path adds no slash: below the root the path is "docs", and one level
        // further "docs/a.txt".
        EXPECT_EQ(r.relativePath, parent.relativePath.empty() ? r.displayName : parent.relativePath + "/" + r.displayName);
    }
}

// Names of 200 bytes: a chain of them passes PATH_MAX (4,096 bytes) after 21 folders.
std::string longName(char first, int level) {
    // For 'Z' and 7 this gives "Z0007" followed by 195 times 'z'. The number comes first so that
    // every level has a different name.
    std::string name = fmt::format("{}{:04}", first, level);
    name.resize(200, first == 'Z' ? 'z' : 'a');
    return name;
}

void writeFileAt(int dirfd, const char* name, const std::string& contents) {
    // The name is resolved from the descriptor, so the length of the folder's full path does not
    // matter.
    int fd = ::openat(dirfd, name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
}

// Below `root`, a chain of `depth` folders "Z…" (200 bytes each). Every chain folder holds a file
// "f" and a folder "A…" with a file "g": "A…" lists first, so the walk (last in, first out) goes
// down the chain while each level's "A…" still waits, and every level keeps its descriptor as long
// as the budget lets it. Built with the *at calls, as its paths are too long for anything else.
void buildDeepChain(const std::string& root, int depth) {
    int at = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int level = 1; level <= depth; ++level) {
        const std::string chain = longName('Z', level);
        const std::string side = longName('A', level);
        ASSERT_EQ(::mkdirat(at, chain.c_str(), 0755), 0) << std::strerror(errno);
        // The next folder is opened through the current one, which can be closed only afterwards.
        // Building therefore needs few descriptors, whatever the depth.
        int next = ::openat(at, chain.c_str(), O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
        // The file at level n holds n bytes, so its size tells whether a record was read at the
        // right level.
        writeFileAt(at, "f", std::string(static_cast<std::size_t>(level), 'f'));
        ASSERT_EQ(::mkdirat(at, side.c_str(), 0755), 0);
        int sideFD = ::openat(at, side.c_str(), O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(sideFD, 0);
        writeFileAt(sideFD, "g", "g");
        ::close(sideFD);
    }
    ::close(at);
}

// Removes the entry `name` of `dirfd` with everything below it, one name at a time.
void removeTreeAt(int dirfd, const char* name) {
    // O_NOFOLLOW makes the open fail on a link, which then goes to the last branch and is removed
    // itself, leaving its target alone.
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        RawNameList names;
        // All names are read before the first removal, so deleting entries cannot disturb the
        // listing.
        readNames(fd, names);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (::unlinkat(fd, names.cString(i), 0) != 0) removeTreeAt(fd, names.cString(i));
        ::close(fd);
        ::unlinkat(dirfd, name, AT_REMOVEDIR);
    } else {
        ::unlinkat(dirfd, name, 0);
    }
}

// Runs `body` in a child process whose open-file limit is lowered to `limit`, and returns what the
// child wrote (none when the child failed).
template <class Body>
std::optional<std::string> withOpenFileLimit(rlim_t limit, Body body) {
    // The limit belongs to the whole process, so it is lowered in a child and the other tests keep
    // theirs.
    return inChildProcess(
        [limit] {
            struct rlimit current {};
            ::getrlimit(RLIMIT_NOFILE, &current);
            // Only the soft limit changes. The hard limit is written back as it was read, which
            // needs no privileges.
            current.rlim_cur = limit;
            return ::setrlimit(RLIMIT_NOFILE, &current) == 0;
        },
        std::move(body));
}

// One worker run over a store that holds the scope root and one folder record below it, with
// `item` (that folder) as the only work: what a walker does with a single folder.
struct OneFolderRun {
    // Store and channel are members because the tests read the records and events from them after
    // the run.
    std::shared_ptr<RecordStore> store = std::make_shared<RecordStore>();
    std::shared_ptr<AsyncChannel<ScanEvent>> channel = AsyncChannel<ScanEvent>::make();

    explicit OneFolderRun(const std::string& folderPath) {
        ScanRecord rootRecord, folderRecord;
        rootRecord.kind = folderRecord.kind = FileKind::directory;
        // The root has index 0 and the folder index 1, so the work item given to run() must name
        // record 1.
        folderRecord.parentIndex = 0;
        folderRecord.relativePath = folderRecord.displayName = folderPath;
        // The counters start at zero, the two prepared records included, so whatever they show
        // later was counted by the worker.
        store->append(std::vector<ScanRecord>{rootRecord, folderRecord}, ScanCounters());
    }

    // Meant for one call per object, since it closes the channel at the end. Nothing subscribes
    // meanwhile; the tests collect the events afterwards.
    void run(WorkItem item) {
        auto queue = std::make_shared<DirectoryQueue>();
        std::vector<WorkItem> items;
        items.push_back(std::move(item));
        queue->push(std::move(items));
        DirectoryWorker worker{plainOptions(1),
                               std::make_shared<CancellationFlag>(),
                               store,
                               queue,
                               std::make_shared<HardLinkRegistry>(),
                               std::make_shared<WarningEmitter>(channel, 10),
                               AccountingPolicy::v1};
        worker.run();
        channel->close();
    }
};

} // namespace

TEST(DirectoryWalker, RecordsAndAccountsARealTree) {
    TempTree tree;
    tree.file("docs/a.txt", "hello");
    tree.hardLink("docs/a.txt", "docs/b.txt");   // same folder
    tree.folder("other");
    tree.hardLink("docs/a.txt", "other/c.txt");  // another folder
    tree.file("docs/notes with space.txt", "0123456789");
    tree.file("deep/x/y/z/leaf.bin", std::string(5000, 'z'));
    tree.folder("empty");
    tree.sparse("sparse.img", 10'000'000);
    tree.hardLink("sparse.img", "sparse-again.img");
    tree.symlink("docs/a.txt", "link-file");
    tree.symlink("docs", "link-dir");
    tree.file(".hidden-file", "h");
    tree.file(".hidden-dir/inner", "i");
    tree.file("new\nline", "n");
    tree.file("Tool.app/Contents/Info.plist", "<plist/>");
    ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0600), 0);

    auto result = walk(tree.root(), plainOptions());
    expectWellFormedTree(result);

    const auto& c = result.counters;
    // Here 11 folders, 11 files, 2 links and 1 pipe make 25 records.
    EXPECT_EQ(c.visited, static_cast<std::int64_t>(result.records.size()));
    EXPECT_EQ(c.directories, 11); // root, docs, other, deep, x, y, z, empty, .hidden-dir, Tool.app, Contents
    // Names are counted, not distinct files: the three names of "docs/a.txt" and the two of the
    // sparse image all count.
    EXPECT_EQ(c.files, 11);
    EXPECT_EQ(c.symlinks, 2);
    EXPECT_EQ(c.special, 1);
    // Every name after the first is an alias: two of the three names of "docs/a.txt" and one of
    // the two sparse names.
    EXPECT_EQ(c.hardLinkAliases, 3);
    EXPECT_EQ(c.inaccessibleCount, 0);
    EXPECT_EQ(c.excludedCount, 0);
    EXPECT_TRUE(result.warnings.empty());
    // A walk that ran to its end leaves no folder marked as not read, the empty one included.
    for (const auto& record : result.records)
        EXPECT_FALSE(record.flags.contains(FileNodeFlags::notRead)) << record.relativePath;

    // One name of the hard-linked file keeps the allocation; in one folder the first listed wins.
    const auto* a = result.find("docs/a.txt");
    const auto* b = result.find("docs/b.txt");
    const auto* other = result.find("other/c.txt");
    ASSERT_TRUE(a && b && other);
    EXPECT_TRUE(b->flags.contains(FileNodeFlags::hardLinkAlias));
    EXPECT_EQ(b->allocatedBytes, 0);
    EXPECT_EQ(b->logicalBytes, 5);
    // "docs" and "other" may be listed by different walkers, so either name can be registered
    // first. The test only asks that exactly one of the two is an alias.
    EXPECT_EQ(a->flags.contains(FileNodeFlags::hardLinkAlias) + other->flags.contains(FileNodeFlags::hardLinkAlias), 1);
    EXPECT_EQ(a->stableFileID, other->stableFileID);

    const auto* sparse = result.find("sparse.img");
    ASSERT_TRUE(sparse);
    // "sparse-again.img" is listed first ('-' before '.'), so "sparse.img" is the alias, and it
    // keeps the sparse mark its own sizes give.
    const auto* again = result.find("sparse-again.img");
    EXPECT_EQ(again->flags, FileNodeFlags::sparse);
    EXPECT_EQ(sparse->flags, FileNodeFlags::sparse | FileNodeFlags::hardLinkAlias);
    EXPECT_EQ(sparse->logicalBytes, 10'000'000);
    EXPECT_EQ(sparse->allocatedBytes, 0);

    const auto* linkDir = result.find("link-dir");
    ASSERT_TRUE(linkDir);
    EXPECT_EQ(linkDir->kind, FileKind::symlink);
    // The size of a link is the length of its target text, here "docs".
    EXPECT_EQ(linkDir->logicalBytes, 4);
    EXPECT_EQ(result.find("link-dir/a.txt"), nullptr);
    EXPECT_EQ(result.find("link-file")->kind, FileKind::symlink);

    EXPECT_TRUE(result.find(".hidden-file")->flags.contains(FileNodeFlags::hidden));
    EXPECT_TRUE(result.find(".hidden-dir")->flags.contains(FileNodeFlags::hidden));
    // The mark comes from an entry's own name and is not passed down from a hidden folder.
    EXPECT_FALSE(result.find(".hidden-dir/inner")->flags.contains(FileNodeFlags::hidden));
    EXPECT_NE(result.find("new\nline"), nullptr);
    EXPECT_NE(result.find("docs/notes with space.txt"), nullptr);
    EXPECT_EQ(result.find("Tool.app")->kind, FileKind::directory); // a folder like any other here
    EXPECT_NE(result.find("Tool.app/Contents/Info.plist"), nullptr);
    EXPECT_EQ(result.find("pipe")->kind, FileKind::special);
    EXPECT_EQ(result.find("empty")->descendantCount, 0);

    // The roll-up: sizes and counts below each folder; the root holds everything.
    const auto* deep = result.find("deep");
    EXPECT_EQ(deep->logicalBytes, 5000);
    // The folders x, y and z and the file leaf.bin; a folder does not count itself.
    EXPECT_EQ(deep->descendantCount, 4);
    EXPECT_EQ(result.records[0].descendantCount, static_cast<std::int64_t>(result.records.size()) - 1);
    // The workers add up the counters as they go, while the totals come from the finished records,
    // so agreement shows that nothing was lost or counted twice. Aliases do not spoil it, as they
    // carry no allocation.
    EXPECT_EQ(result.totals.logicalBytes, c.logicalBytes);
    EXPECT_EQ(result.totals.allocatedBytes, c.allocatedBytes);
    EXPECT_EQ(result.totals.nodeCount, c.visited);
    EXPECT_FALSE(result.records[0].flags.contains(FileNodeFlags::partial));

    for (const auto& r : result.records) {
        EXPECT_TRUE(r.stableFileID.has_value());
        EXPECT_TRUE(r.modifiedAt.has_value());
        // An entry that is not a folder must have no descendants; an empty folder may have none
        // either.
        EXPECT_EQ(r.descendantCount == 0 || r.kind == FileKind::directory || r.kind == FileKind::package, true);
    }
}

TEST(DirectoryWalker, ResultsDoNotDependOnTheNumberOfWalkers) {
    TempTree tree;
    // File f holds f bytes, from 0 to 29, so each folder "s" holds 435 bytes and a skipped or
    // doubled file would in general change the totals.
    for (int d = 0; d < 12; ++d)
        for (int f = 0; f < 30; ++f) tree.file(fmt::format("d{}/s/f{}", d, f), std::string(f, 'x'));
    auto one = walk(tree.root(), plainOptions(1));
    auto eight = walk(tree.root(), plainOptions(8));
    // Threads may append folders in a different order from run to run, so the sums are compared
    // and not the lists of records.
    EXPECT_EQ(one.counters, eight.counters);
    EXPECT_EQ(one.totals, eight.totals);
    // Each of the 12 branches gives 32 records, namely "d", "s" and 30 files, and the root adds
    // one: 385.
    EXPECT_EQ(one.records.size(), 12u * 32 + 1);
    expectWellFormedTree(eight);
}

TEST(DirectoryWalker, WalksFromAncestorsWhenNoFolderCanBeKeptOpen) {
    TempTree tree;
    tree.file("a/b/c/d.txt", "abcd");
    // The stored name of this folder does not exist on disk, so going down from an ancestor works
    // only with the raw name.
    tree.file("a/b\xFF/e", "e");
    auto held = walk(tree.root(), plainOptions(2));
    int claimed = 0;
    while (claimHeldFolderDescriptor()) ++claimed; // the budget is spent elsewhere
    auto unheld = walk(tree.root(), plainOptions(2));
    // The budget is shared by the whole process, so every claimed descriptor must go back or later
    // walks would have none to hold.
    for (int i = 0; i < claimed; ++i) returnHeldFolderDescriptor();

    expectWellFormedTree(unheld);
    EXPECT_EQ(unheld.counters, held.counters);
    EXPECT_EQ(unheld.totals, held.totals);
    EXPECT_EQ(unheld.counters.inaccessibleCount, 0);
    EXPECT_NE(unheld.find("a/b" + replacement + "/e"), nullptr);
}

TEST(DirectoryWalker, ReachesEveryFolderOfAChainDeeperThanTheDescriptorBudgetAndPathMax) {
    // At an open-file limit of 64 a scan may hold 16 folders open; the chain is 100 folders deep
    // and its paths reach 20 KB, so most of it is reached again from a held ancestor.
    constexpr int depth = 100;
    TempTree tree;
    buildDeepChain(tree.root(), depth);
    std::string deepest;
    // 100 names of 200 bytes with 99 slashes between them make 20,099 bytes, before the path of
    // the temporary folder is added.
    for (int level = 1; level <= depth; ++level) deepest += (level > 1 ? "/" : "") + longName('Z', level);
    ASSERT_GT(tree.root().size() + deepest.size(), 4096u * 4);

    auto report = withOpenFileLimit(64, [&] {
        std::ostringstream out;
        // The budget is measured by claiming until a claim is refused. All of it is returned
        // before the walks, which need it themselves.
        int granted = 0;
        while (claimHeldFolderDescriptor()) ++granted;
        for (int i = 0; i < granted; ++i) returnHeldFolderDescriptor();
        out << "budget " << granted;
        // A single walker goes down the chain alone, while six compete for the same 16
        // descriptors; both must find the whole tree.
        for (int walkers : {1, 6}) {
            auto result = walk(tree.root(), plainOptions(walkers));
            bool everyLevel = true;
            for (int level = 1; level <= depth; ++level) {
                std::string chain;
                for (int k = 1; k <= level; ++k) chain += (k > 1 ? "/" : "") + longName('Z', k);
                const auto* file = result.find(chain + "/f");
                // The size check ties "f" to its level, and finding "g" shows that the waiting
                // side folder was listed as well.
                everyLevel = everyLevel && file && file->logicalBytes == level &&
                             result.find(chain + "/" + longName('A', level) + "/g");
            }
            out << " | " << walkers << ": " << result.records.size() << " records, " << result.counters.directories
                << " folders, " << result.counters.files << " files, " << result.counters.inaccessibleCount
                << " unreadable, " << result.warnings.size() << " warnings, partial "
                << result.records[0].flags.contains(FileNodeFlags::partial) << ", every level " << everyLevel
                << ", deepest " << (result.find(deepest + "/f") != nullptr);
        }
        return out.str();
    });

    // Done before the ASSERT below, which may leave the test early, and through descriptors,
    // because paths this long cannot be passed to a system call whole.
    int at = ::open(tree.root().c_str(), O_DIRECTORY | O_CLOEXEC);
    removeTreeAt(at, longName('Z', 1).c_str());
    ::close(at);

    ASSERT_TRUE(report) << "the child process failed";
    // Each level adds two folders and two files, so with the root there are 401 records, 201
    // folders and 200 files.
    const std::string expected = fmt::format("{} records, {} folders, {} files, 0 unreadable, 0 warnings, partial 0, "
                                             "every level 1, deepest 1",
                                             1 + 4 * depth, 1 + 2 * depth, 2 * depth);
    EXPECT_EQ(*report, "budget 16 | 1: " + expected + " | 6: " + expected);
}

TEST(DirectoryWalker, AFolderReachedAgainFromAnAncestorIsCheckedAtEveryStep) {
    enum class Change { none, ancestorIsALink, ancestorIsAnotherFolder, ancestorIsALinkBelowAHeldFolder };
    for (Change change : {Change::none, Change::ancestorIsALink, Change::ancestorIsAnotherFolder,
                          Change::ancestorIsALinkBelowAHeldFolder}) {
        // The trace shows the position in the enum, from 0 for `none` to 3 for the link below a
        // held folder.
        SCOPED_TRACE(static_cast<int>(change));
        TempTree tree;
        tree.file("a/b/victim/mine", "m");
        // lstat describes the entry itself, so a link would give its own identity and not that of
        // its target. An empty name gives the root, as the path then ends in a slash.
        auto identity = [&](const std::string& relative) {
            struct stat st;
            EXPECT_EQ(::lstat(tree.path(relative).c_str(), &st), 0);
            return HardLinkKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        };
        // The way down as the walk recorded it, with no descriptor held below the root.
        auto rootLink = std::make_shared<FolderLink>();
        rootLink->name = tree.root();
        rootLink->identity = identity("");
        auto aLink = std::make_shared<FolderLink>();
        aLink->parent = rootLink;
        aLink->name = "a";
        aLink->identity = identity("a");
        aLink->depth = 1;
        auto bLink = std::make_shared<FolderLink>();
        bLink->parent = aLink;
        bLink->name = "b";
        bLink->identity = identity("a/b");
        bLink->depth = 2;
        const HardLinkKey victim = identity("a/b/victim");
        std::shared_ptr<const HeldFolder> heldRoot;
        if (change == Change::ancestorIsALinkBelowAHeldFolder) {
            FolderHandle root;
            ASSERT_EQ(FolderHandle::open(AT_FDCWD, tree.root().c_str(), root), 0);
            // Holding takes a descriptor from the budget and can be refused, hence the check that
            // follows.
            heldRoot = HeldFolder::tryHold(root, rootLink->identity.device);
            ASSERT_TRUE(heldRoot);
            rootLink->held = heldRoot;
            rootLink->name = "/nowhere"; // a held folder is never opened by its name
        }

        // Between its discovery and its listing an ancestor is replaced; the victim itself stays.
        if (change != Change::none) std::filesystem::rename(tree.path("a"), tree.path("a-old"));
        // The link leads to the old folder, so "a/b/victim" still reaches the very same victim.
        // Comparing the victim's identity alone would accept it; only a check at "a" can refuse
        // the way.
        if (change == Change::ancestorIsALink || change == Change::ancestorIsALinkBelowAHeldFolder)
            tree.symlink(tree.path("a-old"), "a");
        // The new "a" is a real folder that received the original "b". Both "b" and the victim
        // still match their recorded identities, and only "a" differs.
        if (change == Change::ancestorIsAnotherFolder) {
            tree.folder("a");
            std::filesystem::rename(tree.path("a-old/b"), tree.path("a/b"));
        }

        OneFolderRun walk("a/b/victim");
        auto& store = walk.store;
        auto& channel = walk.channel;
        // The path is a dead end on purpose, so the folder can be reached only through the chain
        // of links, starting at `bLink`.
        WorkItem item(1, "/nowhere", "a/b/victim");
        item.identity = victim;
        item.rawName = "victim";
        item.parentLink = bLink;
        walk.run(std::move(item));

        auto contents = store->takeWithCounters();
        auto events = channel->collect();
        if (change == Change::none) {
            // The two prepared records and the file "mine".
            ASSERT_EQ(contents.records.size(), 3u);
            EXPECT_EQ(contents.records[2].relativePath, "a/b/victim/mine");
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Only the two prepared records remain, so nothing below the victim was recorded.
        ASSERT_EQ(contents.records.size(), 2u) << "listed through the replaced ancestor";
        EXPECT_TRUE(contents.records[1].flags.contains(FileNodeFlags::inaccessible));
        ASSERT_EQ(events.size(), 1u);
        auto warning = events[0].as<ScanWarning>()->as<ScanWarning::Inaccessible>();
        ASSERT_NE(warning, nullptr);
        EXPECT_EQ(warning->relativePath, "a/b/victim");
        // A step that finds a different folder under the name is reported as if the recorded one
        // were gone. A link in its place gives the error of the refused open, for which two values
        // are accepted.
        if (change == Change::ancestorIsAnotherFolder) EXPECT_EQ(warning->errorNumber, ENOENT);
        else EXPECT_TRUE(warning->errorNumber == ELOOP || warning->errorNumber == ENOTDIR) << warning->errorNumber;
    }
}

TEST(DirectoryWalker, NamesThatAreNotUTF8AreListedReadAndKeptApart) {
    TempTree tree;
    // The three contents differ in length, 3, 4 and 5 bytes, so the sizes below show which raw
    // file each stored name belongs to.
    tree.file("bad\xFF", "one");
    tree.file("bad\xFE", "two!");
    tree.file("bad" + replacement, "three"); // a real name that reads the same
    // The literal is split because "d" is a hexadecimal digit and would otherwise be taken into
    // the escape.
    tree.file("inv\xFF" "dir/child", "c");

    auto result = walk(tree.root(), plainOptions());
    expectWellFormedTree(result);
    EXPECT_EQ(result.counters.inaccessibleCount, 0);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(result.counters.files, 4);

    // The well-formed name keeps its text; the others follow in raw byte order with a suffix.
    const auto* real = result.find("bad" + replacement);
    const auto* fe = result.find("bad" + replacement + " (2)");
    const auto* ff = result.find("bad" + replacement + " (3)");
    ASSERT_TRUE(real && fe && ff);
    EXPECT_EQ(real->logicalBytes, 5);
    EXPECT_EQ(fe->logicalBytes, 4);
    EXPECT_EQ(ff->logicalBytes, 3);
    EXPECT_EQ(ff->displayName, "bad" + replacement + " (3)");

    // No other name reads the same here, so no suffix is added. The child is found although the
    // stored folder name does not exist on disk.
    const auto* dir = result.find("inv" + replacement + "dir");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->kind, FileKind::directory);
    EXPECT_FALSE(dir->flags.contains(FileNodeFlags::inaccessible));
    ASSERT_NE(result.find("inv" + replacement + "dir/child"), nullptr);
    EXPECT_EQ(result.find("inv" + replacement + "dir/child")->logicalBytes, 1);
}

TEST(DirectoryWalker, ExclusionRulesLeaveEntriesOutWithAWarning) {
    TempTree tree;
    tree.file("keep.txt", "keep");
    tree.file("cache.tmp", "0123456789");
    tree.file("build.tmp/inner/deep.o", "object");
    tree.file("sub/also.tmp", "zz");
    // This rule would match "keep.txt" and stands first, so the file's presence in the result
    // shows that a disabled rule is passed over.
    ExclusionRule disabled{RuleID(), std::nullopt, ExclusionPattern::nameGlob("keep*"), false, std::nullopt, "user", now()};
    ExclusionRule rule{RuleID(), std::nullopt, ExclusionPattern::nameGlob("*.tmp"), true, std::nullopt, "user", now()};
    auto options = plainOptions();
    options.exclusionPolicy = ExclusionPolicy{"user-2", {disabled, rule}};

    auto result = walk(tree.root(), options);
    expectWellFormedTree(result);
    // "build.tmp", "cache.tmp" and "sub/also.tmp". What lies inside "build.tmp" is never seen and
    // so not counted.
    EXPECT_EQ(result.counters.excludedCount, 3);
    EXPECT_EQ(result.counters.directories, 2); // root and sub; build.tmp is excluded
    EXPECT_EQ(result.counters.files, 1);

    const auto* folder = result.find("build.tmp");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->kind, FileKind::directory);
    EXPECT_TRUE(folder->flags.contains(FileNodeFlags::excluded));
    EXPECT_TRUE(folder->stableFileID.has_value());
    EXPECT_EQ(result.find("build.tmp/inner"), nullptr);
    const auto* cache = result.find("cache.tmp");
    EXPECT_EQ(cache->kind, FileKind::regular);
    // An excluded file gets a record but no size, although it holds ten bytes on disk. That keeps
    // the total at the four bytes of "keep.txt".
    EXPECT_EQ(cache->logicalBytes, 0);
    EXPECT_EQ(cache->allocatedBytes, 0);
    EXPECT_FALSE(result.find("keep.txt")->flags.contains(FileNodeFlags::excluded));
    EXPECT_EQ(result.totals.logicalBytes, 4);

    auto warnings = result.excludedWarnings();
    ASSERT_EQ(warnings.size(), 3u);
    // Four walkers may send the warnings in any order, so the paths are compared as a set.
    std::set<std::string> warned;
    for (const auto& w : warnings) {
        EXPECT_EQ(w.ruleID, rule.id);
        warned.insert(w.relativePath);
    }
    EXPECT_EQ(warned, (std::set<std::string>{"build.tmp", "cache.tmp", "sub/also.tmp"}));
}

TEST(DirectoryWalker, ALimitedScanWalksOnlyTowardsItsIncludedPaths) {
    TempTree tree;
    tree.file("Library/Caches/example/data", "data");
    tree.file("Library/Caches/other/x", "x");
    tree.file("Library/Prefs", "p");
    tree.file("Documents/letter", "l");
    // The limit is tested first: an entry outside the included paths never gives a rule warning.
    ExclusionRule rule{RuleID(), std::nullopt, ExclusionPattern::nameGlob("Documents"), true, std::nullopt, "user",
                       now()};
    auto options = ScanOptions(2, std::chrono::milliseconds(100), ExclusionPolicy{"user-1", {rule}}, 100,
                               {"Library/Caches/example"});

    auto result = walk(tree.root(), options);
    expectWellFormedTree(result);
    EXPECT_TRUE(result.find("Documents")->flags.contains(FileNodeFlags::excluded));
    EXPECT_EQ(result.find("Documents/letter"), nullptr);
    // A folder on the way to an included path must be walked, so it carries no mark; its other
    // entries are marked and left alone.
    EXPECT_FALSE(result.find("Library")->flags.contains(FileNodeFlags::excluded));
    EXPECT_TRUE(result.find("Library/Prefs")->flags.contains(FileNodeFlags::excluded));
    EXPECT_TRUE(result.find("Library/Caches/other")->flags.contains(FileNodeFlags::excluded));
    ASSERT_NE(result.find("Library/Caches/example/data"), nullptr);
    // "Documents", "Library/Prefs" and "Library/Caches/other". They are counted like entries
    // excluded by a rule but give no warning.
    EXPECT_EQ(result.counters.excludedCount, 3);
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_EQ(result.totals.logicalBytes, 4);
}

TEST(DirectoryWalker, ACancelledWalkListsNothingMore) {
    TempTree tree;
    tree.file("a/b/c", "x");
    auto flag = std::make_shared<CancellationFlag>();
    // Set before any walker starts, so the root's item is queued but its folder is never listed.
    flag->cancel();
    auto result = walk(tree.root(), plainOptions(3), flag);
    ASSERT_EQ(result.records.size(), 1u); // the root only, as appended before the walk
    EXPECT_EQ(result.counters.visited, 1);
    EXPECT_FALSE(result.records[0].flags.contains(FileNodeFlags::inaccessible));
    // Never listed: not read, which is not empty.
    EXPECT_TRUE(result.records[0].flags.contains(FileNodeFlags::notRead));
}

TEST(DirectoryWalker, ACancelDuringTheWalkLeavesAConsistentPartOfTheTree) {
    TempTree tree;
    for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 40; ++f) tree.file(fmt::format("d{}/e/f{}", d, f), "x");
    auto flag = std::make_shared<CancellationFlag>();
    std::thread canceller([flag] {
        // Where the cancel lands depends on timing, so the checks below must hold for every
        // outcome, from the root alone to all 1,681 records.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        flag->cancel();
    });
    auto result = walk(tree.root(), plainOptions(4), flag);
    canceller.join();
    expectWellFormedTree(result);
    EXPECT_EQ(result.counters.visited, static_cast<std::int64_t>(result.records.size()));
    // Each of the 40 branches has two folders and 40 files, and the root adds one.
    EXPECT_LE(result.records.size(), 40u * 42 + 1);
    EXPECT_EQ(result.totals.nodeCount, static_cast<std::int64_t>(result.records.size()));
}

TEST(DirectoryWalker, ACancelWithinAFolderTakesEffectAtTheNext512thEntry) {
    TempTree tree;
    // Numbers from 10000 to 11999 all have five digits, so byte order is also numeric order and
    // the position of each name is known.
    for (int f = 0; f < 2000; ++f) tree.file(fmt::format("big/f{}", 10000 + f), "");
    tree.file("big/f10100sub/inner", "");
    // The flag is set while entry 701 of "big" (f10700, after f10100sub) is read: the entries up to
    // 1023 are still recorded, the check at 1024 stops the listing, and no subfolder is queued.
    ExclusionRule rule{RuleID(), std::nullopt, ExclusionPattern::nameGlob("f10700"), true, std::nullopt, "user", now()};
    auto options = plainOptions(1);
    options.exclusionPolicy = ExclusionPolicy{"user-1", {rule}};
    auto flag = std::make_shared<CancellationFlag>();
    auto result = walk(tree.root(), options, flag, [&](const ScanWarning&) { flag->cancel(); });

    // The root and "big", then the entries 0 to 1023 of "big".
    EXPECT_EQ(result.records.size(), 2u + 1024u);
    EXPECT_EQ(result.counters.visited, 2 + 1024);
    EXPECT_EQ(result.counters.excludedCount, 1);
    // "f10100sub" takes position 101 and moves later files up by one, so position 1023 holds
    // f11022 and f11023 would be the first after the stop.
    EXPECT_NE(result.find("big/f11022"), nullptr);
    EXPECT_EQ(result.find("big/f11023"), nullptr);
    ASSERT_NE(result.find("big/f10100sub"), nullptr);
    EXPECT_EQ(result.find("big/f10100sub/inner"), nullptr);
    expectWellFormedTree(result);
    // The root was listed whole; "big" was cut short and its subfolder never listed.
    EXPECT_FALSE(result.records[0].flags.contains(FileNodeFlags::notRead));
    // A folder counts as read only once its listing is complete, so the 1,024 recorded entries do
    // not clear the mark.
    EXPECT_TRUE(result.find("big")->flags.contains(FileNodeFlags::notRead));
    EXPECT_TRUE(result.find("big/f10100sub")->flags.contains(FileNodeFlags::notRead));
}

TEST(DirectoryWalker, AnEntryRemovedBetweenListingAndReadingIsRecordedAsUnreadable) {
    TempTree tree;
    tree.file("a-trigger", "t");
    tree.file("b-victim", "v");
    tree.file("c-after", "c");
    // The warning for "a-trigger" arrives on the walker's thread before it reads "b-victim".
    ExclusionRule rule{RuleID(), std::nullopt, ExclusionPattern::nameGlob("a-trigger"), true, std::nullopt, "user",
                       now()};
    auto options = plainOptions(1);
    options.exclusionPolicy = ExclusionPolicy{"user-1", {rule}};
    auto result = walk(tree.root(), options, std::make_shared<CancellationFlag>(), [&](const ScanWarning& warning) {
        // "b-victim" is already in the list of names at this point, so the walker still tries to
        // read it and finds it gone.
        if (warning.as<ScanWarning::Excluded>()) std::filesystem::remove(tree.path("b-victim"));
    });

    const auto* victim = result.find("b-victim");
    ASSERT_NE(victim, nullptr);
    EXPECT_EQ(victim->kind, FileKind::unknown);
    // The comparison is exact: no other flag may be set, as nothing is known about the entry
    // beyond its name.
    EXPECT_EQ(victim->flags, FileNodeFlags::inaccessible);
    EXPECT_FALSE(victim->stableFileID.has_value());
    EXPECT_FALSE(victim->modifiedAt.has_value());
    EXPECT_EQ(victim->logicalBytes, 0);
    EXPECT_EQ(result.counters.inaccessibleCount, 1);
    // The root and all three entries, the excluded and the unreadable one included; of these only
    // "c-after" counts as a file.
    EXPECT_EQ(result.counters.visited, 4);
    EXPECT_EQ(result.counters.files, 1);
    auto warnings = result.inaccessibleWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].relativePath, "b-victim");
    EXPECT_EQ(warnings[0].errorNumber, ENOENT);
    // The failure of one entry is passed up, so the root shows that its totals are incomplete.
    EXPECT_TRUE(result.records[0].flags.contains(FileNodeFlags::partial));
    EXPECT_EQ(result.totals.inaccessibleCount, 1);
}

TEST(DirectoryWalker, AFolderSwappedForALinkOrAnotherFolderIsNotListed) {
    // The worker can open a folder by its full path or by its raw name below a held parent, and
    // both ways must refuse the replacement.
    for (bool viaParent : {false, true}) {
        for (bool replaceWithLink : {true, false}) {
            TempTree tree;
            tree.file("victim/mine", "m");
            tree.file("elsewhere/secret", "s");
            struct stat st;
            ASSERT_EQ(::lstat(tree.path("victim").c_str(), &st), 0);
            // Taken before the rename, as the walk would have recorded it when it found the
            // folder. Moving the folder aside keeps its inode in use, so the new folder cannot
            // receive the same number.
            const HardLinkKey found{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};

            // Between its discovery and its listing the folder is replaced.
            std::filesystem::rename(tree.path("victim"), tree.path("victim-old"));
            if (replaceWithLink) tree.symlink(tree.path("elsewhere"), "victim");
            else tree.file("victim/impostor", "i");

            OneFolderRun walk("victim");
            auto& store = walk.store;
            auto& channel = walk.channel;

            WorkItem item(1, tree.path("victim"), "victim");
            item.identity = found;
            if (viaParent) {
                FolderHandle parent;
                ASSERT_EQ(FolderHandle::open(AT_FDCWD, tree.root().c_str(), parent), 0);
                item.parent = HeldFolder::tryHold(parent, found.device);
                ASSERT_TRUE(item.parent);
                // Relative to the held parent, so this is the name on disk and not the stored
                // path.
                item.rawName = "victim";
            }
            walk.run(std::move(item));

            auto contents = store->takeWithCounters();
            // Neither "secret" behind the link nor "impostor" in the new folder may show up as a
            // third record.
            ASSERT_EQ(contents.records.size(), 2u) << "listed through the swapped folder";
            EXPECT_TRUE(contents.records[1].flags.contains(FileNodeFlags::inaccessible));
            EXPECT_EQ(contents.counters.inaccessibleCount, 1);
            auto events = channel->collect();
            ASSERT_EQ(events.size(), 1u);
            auto warning = events[0].as<ScanWarning>()->as<ScanWarning::Inaccessible>();
            ASSERT_NE(warning, nullptr);
            EXPECT_EQ(warning->relativePath, "victim");
            if (replaceWithLink) EXPECT_TRUE(warning->errorNumber == ELOOP || warning->errorNumber == ENOTDIR);
            else EXPECT_EQ(warning->errorNumber, ENOENT);
        }
    }
}

TEST(DirectoryWalker, AFolderOnAPseudoFileSystemIsRecordedButNotListed) {
    auto result = walk("/proc", plainOptions(1));
    // The one record is the root that walk() appends itself, so the worker added nothing.
    EXPECT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.counters.inaccessibleCount, 0);
    // It says why it holds nothing, so it is not taken for an empty folder.
    EXPECT_TRUE(result.records[0].flags.contains(FileNodeFlags::notListed));
    EXPECT_FALSE(result.records[0].flags.contains(FileNodeFlags::inaccessible));
}

TEST(DirectoryWalker, AnOrdinaryEmptyFolderIsListed) {
    TempTree tree;
    tree.folder("empty");
    auto result = walk(tree.root(), plainOptions(1));
    // The counterpart to the test above: having no entries must not be enough to set the mark.
    for (const auto& record : result.records)
        EXPECT_FALSE(record.flags.contains(FileNodeFlags::notListed)) << record.relativePath;
}


TEST(DirectoryWalker, AnUnreadableFolderIsMarkedAndWarnedAbout) {
    TempTree tree;
    tree.file("open/file", "abc");
    tree.file("locked/hidden-from-view", "secret");
    tree.file("locked/sub/deeper", "more");
    // Mode 0 stops the listing of "locked" but not reading its metadata, which needs access only
    // to the parent. The folder therefore still gets a record.
    ASSERT_EQ(::chmod(tree.path("locked").c_str(), 0), 0);

    // The superuser can read a folder whatever its mode, so the walk has to run without those
    // privileges.
    auto report = asUnprivileged([&] {
        std::ostringstream out;
        auto result = walk(tree.root(), plainOptions(2));
        const auto* locked = result.find("locked");
        out << (locked && locked->flags.contains(FileNodeFlags::inaccessible)) << ' '
            << (result.find("locked/hidden-from-view") != nullptr) << ' ' << result.counters.inaccessibleCount << ' '
            << result.records[0].flags.contains(FileNodeFlags::partial) << ' ' << result.totals.inaccessibleCount;
        for (const auto& w : result.inaccessibleWarnings()) out << " [" << w.relativePath << ':' << w.errorNumber << ']';
        return out.str();
    });
    if (!report) GTEST_SKIP() << "cannot drop privileges here";
    // In order: "locked" is marked, its file is absent, one entry is counted as inaccessible, the
    // root is partial, and the totals agree. Error 13 is EACCES; "sub" adds nothing because it was
    // never seen.
    EXPECT_EQ(*report, "1 0 1 1 1 [locked:13]");
}

TEST(DirectoryWalker, AnUnreadableRootWarnsWithTheEmptyPath) {
    TempTree tree;
    tree.folder("scope/inside");
    ASSERT_EQ(::chmod(tree.path("scope").c_str(), 0), 0);
    auto report = asUnprivileged([&] {
        // Reading the root's metadata still succeeds, so walk() does not throw and the failure
        // comes from the worker that tries to list it.
        auto result = walk(tree.path("scope"), plainOptions(2));
        std::ostringstream out;
        out << result.records.size() << ' ' << result.records[0].flags.contains(FileNodeFlags::inaccessible);
        for (const auto& w : result.inaccessibleWarnings()) out << " [" << w.relativePath << ':' << w.errorNumber << ']';
        return out.str();
    });
    if (!report) GTEST_SKIP() << "cannot drop privileges here";
    // Nothing stands before the colon because the root's relative path is empty.
    EXPECT_EQ(*report, "1 1 [:13]");
}
