/*
 * These tests commit small trees through the fixture and then query the repository by node ID, by
 * snapshot and by path clause. The expected results come from the same TreeBuilder that was
 * committed, so a tree must be complete before it is stored. Tests declared with TEST_P run once
 * over an in-memory database and once over a file, with a new fixture for every run. Where order
 * matters the results are compared as vectors, elsewhere as sets.
 */
#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// The parameter is RepositoryFixture's onFile. The fixture must be declared before the repository
// reference, because members are initialized in declaration order and the reference is bound
// through it.
class QueryTest : public ::testing::TestWithParam<bool> {
protected:
    RepositoryFixture fixture{GetParam()};
    SQLiteSnapshotRepository& repository = *fixture.repository;

    static std::vector<std::string> paths(const std::vector<FileNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& node : nodes) out.push_back(node.relativePath);
        return out;
    }
    // A set hides order and duplicates, so tests that care about either must compare paths()
    // instead.
    static std::set<std::string> pathSet(const std::vector<FileNode>& nodes) {
        auto list = paths(nodes);
        return {list.begin(), list.end()};
    }

    // Reads back the whole snapshot instead of only the nodes that were marked, so a mark that
    // reached too far shows up in the comparison.
    std::set<std::string> stalePaths(const SnapshotID& snapshotID) {
        std::set<std::string> out;
        for (const auto& node : repository.allNodes(snapshotID))
            if (node.flags.contains(FileNodeFlags::stale)) out.insert(node.relativePath);
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, QueryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

TreeBuilder staleTree() {
    TreeBuilder t;
    // The names are near misses for a prefix search. "a/b-old" and "a/bc" begin with the text
    // "a/b" without lying below it, "a/B" differs only in case, and "50xoff" matches "50%_off" if
    // that is read as a LIKE pattern. Folders come before the files in them because add() looks up
    // the parent.
    for (auto dir : {"a", "a/b", "a/b/c", "a/b-old", "a/B", "50%_off", "50xoff", "a/pkg.app"})
        t.add(dir, std::string(dir) == "a/pkg.app" ? FileKind::package : FileKind::directory, 0);
    for (auto file : {"a/b/c/d", "a/bc", "a/b-old/x", "a/B/c", "50%_off/y", "50xoff/y", "a/pkg.app/inner", "top"})
        t.add(file, FileKind::regular, 1);
    return t;
}

} // namespace

TEST_P(QueryTest, NodesByIDInChunksOf400) {
    TreeBuilder t;
    for (int i = 0; i < 450; ++i) t.add("f" + std::to_string(i), FileKind::regular, i);
    fixture.commit(t);
    std::vector<NodeID> ids;
    // Node 0 is the scope root, so these are the root and f0 to f399. With the unknown ID that
    // makes 402 IDs, enough to need a second chunk.
    for (std::size_t i = 0; i < 401; ++i) ids.push_back(t.nodes[i].id);
    ids.push_back(NodeID()); // unknown: left out
    auto found = repository.nodes(ids);
    ASSERT_EQ(found.size(), 401u);
    std::set<NodeID> got;
    for (const auto& node : found) got.insert(node.id);
    EXPECT_EQ(got, std::set<NodeID>(ids.begin(), ids.end() - 1));
    EXPECT_TRUE(repository.nodes({}).empty());
    // An ID in two chunks comes back twice; twice in one chunk, once.
    std::vector<NodeID> repeated(400, t.nodes[5].id);
    // The first 400 copies share one chunk and give one row. This one falls into the second chunk
    // and gives another, hence 2.
    repeated.push_back(t.nodes[5].id);
    EXPECT_EQ(repository.nodes(repeated).size(), 2u);
}

TEST_P(QueryTest, AncestorsRootFirstWithABudget) {
    TreeBuilder t;
    t.add("x", FileKind::directory, 0);
    t.add("x/y", FileKind::directory, 0);
    t.add("x/y/z", FileKind::regular, 0);
    fixture.commit(t);
    // The root has no parent, so its list is as empty as that of an unknown ID. The node asked
    // about is not in its own list either, as the next results show.
    EXPECT_TRUE(repository.ancestors(t.nodes[0].id).empty());
    EXPECT_TRUE(repository.ancestors(NodeID()).empty());
    EXPECT_EQ(paths(repository.ancestors(t.at("x/y/z").id)), (std::vector<std::string>{"", "x", "x/y"}));

    // A cycle of parents ends after 4096 fetches.
    fixture.database->write([](SQLiteConnection& db) {
        // After this x and x/y are each other's parent, so the walk up from z alternates between
        // them and never reaches the root. Only the budget stops it, and the result counts the
        // repeats.
        db.execute("UPDATE file_node SET parent_seq = (SELECT seq FROM file_node WHERE relative_path = 'x/y') "
                   "WHERE relative_path = 'x'");
    });
    EXPECT_EQ(repository.ancestors(t.at("x/y/z").id).size(), 4096u);
}

TEST_P(QueryTest, MarkStaleReachesOnlyTheFoldersOwnDescendants) {
    auto t = staleTree();
    fixture.commit(t);
    // A second snapshot with the same relative paths but its own IDs shows that marking stays
    // inside the snapshot of the given node.
    auto other = staleTree();
    fixture.commit(other);

    repository.markStale({t.at("a/b").id});
    // Not a/bc, a/b-old/x, nor a/B/c: on Linux a/B is another folder.
    EXPECT_EQ(stalePaths(t.snapshot.id), (std::set<std::string>{"a/b", "a/b/c", "a/b/c/d"}));
    EXPECT_TRUE(stalePaths(other.snapshot.id).empty());

    // One call mixes a folder, a package, a plain file and an unknown ID. Earlier marks stay, the
    // package is treated like a folder, and 50xoff must remain unmarked.
    repository.markStale({t.at("50%_off").id, t.at("a/pkg.app").id, t.at("top").id, NodeID()});
    EXPECT_EQ(stalePaths(t.snapshot.id),
              (std::set<std::string>{"a/b", "a/b/c", "a/b/c/d", "50%_off", "50%_off/y", "a/pkg.app",
                                     "a/pkg.app/inner", "top"}));

    // The scan root marks only itself.
    repository.markStale({other.nodes[0].id});
    EXPECT_EQ(stalePaths(other.snapshot.id), std::set<std::string>{""});
    EXPECT_NO_THROW(repository.markStale({}));
    EXPECT_NO_THROW(repository.markStale({NodeID()}));
}

TEST(EscapeLikeTest, BackslashFirstThenPercentAndUnderscore) {
    EXPECT_EQ(SQLiteSnapshotRepository::escapeLike("50%_off"), "50\\%\\_off");
    EXPECT_EQ(SQLiteSnapshotRepository::escapeLike("a\\b"), "a\\\\b");
    // The order of replacement shows here. Doubling the backslash first and then escaping the
    // percent sign gives three backslashes before it. The other way round, the backslash added for
    // the percent sign would be doubled too, giving four.
    EXPECT_EQ(SQLiteSnapshotRepository::escapeLike("\\%"), "\\\\\\%");
    EXPECT_EQ(SQLiteSnapshotRepository::escapeLike("plain/path"), "plain/path");
}

TEST_P(QueryTest, LargestFilesAndBreakdowns) {
    TreeBuilder t;
    t.add("d", FileKind::directory, 1000);
    t.add("d/big.ISO", FileKind::regular, 500).fileExtension = "iso";
    t.add("d/b.mov", FileKind::regular, 300);
    t.add("d/a.mov", FileKind::regular, 300);
    t.add("d/empty", FileKind::regular, 0);
    t.add("d/Makefile", FileKind::regular, 7);
    t.add("d/link", FileKind::symlink, 40);
    t.add("d/fifo", FileKind::special, 0);
    t.add("d/thing", FileKind::unknown, 999);
    t.add("d/x.app", FileKind::package, 999);
    fixture.commit(t);
    const auto& id = t.snapshot.id;

    // Only regular files count, so the folder, the link and the 999-byte package are missing. The
    // two files of 300 bytes are ordered by path, which puts a.mov before b.mov.
    EXPECT_EQ(paths(repository.largestFiles(id, 500, 0)),
              (std::vector<std::string>{"d/big.ISO", "d/a.mov", "d/b.mov", "d/Makefile", "d/empty"}));
    EXPECT_EQ(paths(repository.largestFiles(id, 2, 0)), (std::vector<std::string>{"d/big.ISO", "d/a.mov"}));
    // A limit of -1 means no limit. The minimum size is inclusive: 500, 300 and 300 pass a minimum
    // of 300, and the empty file passes a minimum of 0.
    EXPECT_EQ(repository.largestFiles(id, -1, 300).size(), 3u);
    EXPECT_EQ(repository.largestFiles(id, -1, 0).size(), 5u);

    // Entries are ordered by total bytes: 300 + 300 = 600 for mov, then 500 for iso. Makefile and
    // empty share the last entry with 7 + 0 = 7 bytes in two files.
    EXPECT_EQ(repository.extensionBreakdown(id, 20),
              (std::vector<BreakdownEntry>{{"mov", 600, 2}, {"iso", 500, 1}, {"(no extension)", 7, 2}}));
    EXPECT_EQ(repository.extensionBreakdown(id, 1), (std::vector<BreakdownEntry>{{"mov", 600, 2}}));
    // The regular total is 500 + 300 + 300 + 0 + 7 = 1107. Directories, packages and unknown kinds
    // get no entry.
    EXPECT_EQ(repository.kindBreakdown(id),
              (std::vector<BreakdownEntry>{{"regular", 1107, 5}, {"symlink", 40, 1}, {"special", 0, 1}}));

    SnapshotID unknown;
    EXPECT_TRUE(repository.largestFiles(unknown, 10, 0).empty());
    EXPECT_TRUE(repository.extensionBreakdown(unknown, 10).empty());
    EXPECT_TRUE(repository.kindBreakdown(unknown).empty());
    EXPECT_TRUE(repository.nodes(unknown, {PathClause::pathContains("d")}, 10).empty());
}

TEST_P(QueryTest, PathClauses) {
    TreeBuilder t;
    for (auto dir : {"Library", "Library/Caches", "x", "x/Library", "x/Library/Caches", "x/library",
                     "x/library/caches", "MyLibrary", "MyLibrary/Caches", "Downloads", "Downloads/a", "downloads",
                     "node_modules", "nodeXmodules"})
        t.add(dir, FileKind::directory, 1);
    // This file is exactly at the minimum used below and the next is one byte under it, which
    // fixes the bound as inclusive.
    t.add("Downloads/a/b.iso", FileKind::regular, 100'000'000);
    t.add("Downloads/a/small.iso", FileKind::regular, 99'999'999);
    t.add("downloads/c.iso", FileKind::regular, 200'000'000);
    t.add("x/node_modules", FileKind::regular, 3);
    fixture.commit(t);
    const auto& id = t.snapshot.id;
    auto match = [&](std::vector<PathClause> clauses, std::int64_t limit = 5000) {
        return pathSet(repository.nodes(id, clauses, limit));
    };
    using S = std::set<std::string>;

    // The suffix covers whole trailing components; LIKE folds ASCII case.
    EXPECT_EQ(match({PathClause::pathSuffix("Library/Caches")}),
              (S{"Library/Caches", "x/Library/Caches", "x/library/caches"}));
    // Below a folder is byte-exact: downloads/c.iso is in another folder.
    EXPECT_EQ(match({PathClause::largeFilesUnder("Downloads", 100'000'000)}), (S{"Downloads/a/b.iso"}));
    EXPECT_EQ(match({PathClause::extensionIn({"ISO"}, 0)}),
              (S{"Downloads/a/b.iso", "Downloads/a/small.iso", "downloads/c.iso"}));
    EXPECT_TRUE(match({PathClause::extensionIn({}, 0)}).empty());
    EXPECT_EQ(match({PathClause::nameEquals("node_modules", FileKind::directory)}), (S{"node_modules"}));
    EXPECT_EQ(match({PathClause::nameEquals("node_modules")}), (S{"node_modules", "x/node_modules"}));
    // "_" is literal, not a LIKE wildcard.
    EXPECT_EQ(match({PathClause::pathContains("node_mod")}), (S{"node_modules", "x/node_modules"}));
    // An empty clause list selects nothing, not the whole snapshot, just as an empty extension
    // list does above.
    EXPECT_TRUE(match({}).empty());

    // A node matching several clauses comes once; order is size then path; the limit applies.
    auto both = repository.nodes(
        id, {PathClause::extensionIn({"iso"}, 0), PathClause::largeFilesUnder("Downloads", 0)}, 5000);
    // Both files below Downloads satisfy both clauses, and a vector comparison would reveal a
    // second copy. The folder Downloads/a is absent even with a minimum of 0, since that clause
    // yields files only.
    EXPECT_EQ(paths(both), (std::vector<std::string>{"downloads/c.iso", "Downloads/a/b.iso", "Downloads/a/small.iso"}));
    EXPECT_EQ(repository.nodes(id, {PathClause::extensionIn({"iso"}, 0)}, 1).size(), 1u);
}
