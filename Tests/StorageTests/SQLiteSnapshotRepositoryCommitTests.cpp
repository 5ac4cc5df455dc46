#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"

#include "Domain/StoreReplaced.hpp"
#include "Domain/UserActivity.hpp"
#include "Storage/LogRoom.hpp"
#include "Storage/StorageError.hpp"
#include "Support/LockWait.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/OtherProcessLock.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/Unprivileged.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

class CommitTest : public ::testing::TestWithParam<bool> {
protected:
    RepositoryFixture fixture{GetParam()};
    SQLiteSnapshotRepository& repository = *fixture.repository;

    TreeBuilder smallTree() {
        TreeBuilder tree;
        tree.add("a", FileKind::directory, 30);
        tree.add("a/one.txt", FileKind::regular, 10);
        tree.add("a/two.bin", FileKind::regular, 20);
        tree.add("b.log", FileKind::regular, 5);
        return tree;
    }

    void expectNothingStoredBeyond(std::int64_t snapshots, std::int64_t nodes) {
        EXPECT_EQ(fixture.count("scan_snapshot"), snapshots);
        EXPECT_EQ(fixture.count("file_node"), nodes);
        EXPECT_EQ(fixture.count("search_document"), nodes);
    }

    std::optional<std::int64_t> column(const std::string& sql, const NodeID& id) {
        return fixture.database->read([&](SQLiteConnection& db) {
            return db.fetchInteger(sql, {UUIDBlob::encode(id.rawValue)});
        });
    }
};

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, CommitTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

} // namespace

TEST_P(CommitTest, StoresSnapshotNodesAndSearchRows) {
    auto tree = smallTree();
    fixture.commit(tree);
    EXPECT_EQ(repository.snapshot(tree.snapshot.id), tree.snapshot);
    EXPECT_EQ(repository.nodeCount(tree.snapshot.id), 5);
    EXPECT_EQ(repository.searchDocumentCount(tree.snapshot.id), 5);
    for (const auto& node : tree.nodes) EXPECT_EQ(repository.node(node.id), node) << node.relativePath;
    // The root has no parent row; the search row holds the folded name and path.
    EXPECT_EQ(column("SELECT parent_seq FROM file_node WHERE uuid = ?", tree.nodes[0].id), std::nullopt);
    auto folded = fixture.database->read([&](SQLiteConnection& db) {
        return db.fetchText("SELECT name || '|' || path FROM search_document WHERE node_seq = "
                            "(SELECT seq FROM file_node WHERE relative_path = 'a/one.txt')");
    });
    EXPECT_EQ(folded, "one.txt|a/one.txt");
}

TEST_P(CommitTest, EmptySnapshotStoresItsRowAlone) {
    TreeBuilder tree;
    tree.nodes.clear();
    tree.snapshot.nodeCount = 0;
    tree.snapshot.rootNodeID.reset();
    fixture.commit(tree);
    EXPECT_EQ(repository.snapshot(tree.snapshot.id), tree.snapshot);
    EXPECT_EQ(repository.root(tree.snapshot.id), std::nullopt);

    TreeBuilder declared;
    declared.nodes.clear();
    declared.snapshot.nodeCount = 3;
    try {
        fixture.commit(declared);
        FAIL();
    } catch (const StorageError& error) {
        EXPECT_EQ(error, StorageError::nodeCountMismatch(3, 0));
    }
    expectNothingStoredBeyond(1, 0);
}

TEST_P(CommitTest, ChildBeforeParentIsStoredWithTheParentsNumber) {
    auto tree = smallTree();
    std::reverse(tree.nodes.begin(), tree.nodes.end());
    fixture.commit(tree);
    auto parentSeq = column("SELECT parent_seq FROM file_node WHERE uuid = ?", tree.at("a/one.txt").id);
    auto folderSeq = column("SELECT seq FROM file_node WHERE uuid = ?", tree.at("a").id);
    EXPECT_EQ(parentSeq, folderSeq);
    // Numbers follow the list order: the first listed node gets the base.
    EXPECT_EQ(column("SELECT seq FROM file_node WHERE uuid = ?", tree.nodes[0].id), 1);
}

TEST_P(CommitTest, NumbersContinueAcrossCommits) {
    auto first = smallTree();
    fixture.commit(first);
    auto second = smallTree();
    fixture.commit(second);
    EXPECT_EQ(column("SELECT seq FROM file_node WHERE uuid = ?", second.nodes.front().id),
              *column("SELECT seq FROM file_node WHERE uuid = ?", first.nodes.back().id) + 1);
}

// A snapshot committed into a history has each search row numbered as its node, whatever numbers
// the index would give its rows itself: an index whose highest numbers are free (the newest
// scan's rows gone from it), and a list whose children come before their parents, so that the
// rows are written in another order than the list's.
TEST_P(CommitTest, SearchRowsOfACommitIntoAHistoryAreNumberedAsTheirNodes) {
    struct Case {
        const char* name;
        bool newestRowsGone;
        bool childrenFirst;
    };
    const Case cases[] = {
        {"every row there", false, false},
        {"the newest scan's rows gone", true, false},
        {"the newest scan's rows gone, children listed first", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepositoryFixture history(GetParam());
        for (int scan = 0; scan < 2; ++scan) history.commit(smallTree());
        if (c.newestRowsGone)
            history.database->write([](SQLiteConnection& db) {
                db.execute("DELETE FROM search_document WHERE snapshot_seq = (SELECT max(seq) FROM scan_snapshot)");
            });
        auto tree = smallTree();
        if (c.childrenFirst) std::reverse(tree.nodes.begin(), tree.nodes.end());
        history.commit(tree);

        const auto rows = history.database->read([](SQLiteConnection& db) {
            struct Row {
                std::int64_t rowid, nodeSeq, seq;
                std::string name, nodeName;
            };
            return db.fetchAll("SELECT s.rowid AS rowid, s.node_seq AS node_seq, n.seq AS seq, s.name AS name, "
                               "n.display_name AS node_name FROM search_document s "
                               "JOIN file_node n ON n.snapshot_seq = s.snapshot_seq AND n.seq = s.node_seq "
                               "WHERE s.snapshot_seq = (SELECT max(seq) FROM scan_snapshot) ORDER BY s.rowid",
                               {}, [](const SQLiteRow& row) {
                                   return Row{row.integer("rowid"), row.integer("node_seq"), row.integer("seq"),
                                              row.text("name"), row.text("node_name")};
                               });
        });
        ASSERT_EQ(rows.size(), tree.nodes.size());
        for (const auto& row : rows) {
            EXPECT_EQ(row.rowid, row.seq) << row.nodeName;
            EXPECT_EQ(row.name, PathPolicy::normalizedForSearch(row.nodeName));
        }
    }
}

TEST_P(CommitTest, ModificationTimeIsStoredAsUnixSeconds) {
    TreeBuilder tree;
    tree.add("timed", FileKind::regular, 1, Date(std::chrono::milliseconds(1500)));
    tree.add("untimed", FileKind::regular, 1);
    fixture.commit(tree);
    auto stored = fixture.database->read([](SQLiteConnection& db) {
        return db.fetchAll("SELECT modified_at FROM file_node WHERE relative_path IN ('timed', 'untimed') "
                           "ORDER BY relative_path",
                           {}, [](const SQLiteRow& row) { return row.optionalReal("modified_at"); });
    });
    EXPECT_EQ(stored, (std::vector<std::optional<double>>{1.5, std::nullopt}));
}

TEST_P(CommitTest, SequencesThatAreNoListAreGatheredFirst) {
    auto tree = smallTree();
    insertScopeAndJob(*fixture.database, tree.snapshot.scopeID, tree.snapshot.jobID);
    auto channel = AsyncChannel<FileNode>::make();
    for (const auto& node : tree.nodes) channel->push(node);
    channel->close();
    repository.commit(tree.snapshot, AsyncSequence<FileNode>(channel));
    EXPECT_EQ(repository.nodeCount(tree.snapshot.id), 5);

    // A sequence that fails ends the commit before anything is written.
    auto failing = smallTree();
    insertScopeAndJob(*fixture.database, failing.snapshot.scopeID, failing.snapshot.jobID);
    auto broken = AsyncChannel<FileNode>::make();
    broken->push(failing.nodes[0]);
    broken->fail(std::runtime_error("walker gone"));
    EXPECT_THROW(repository.commit(failing.snapshot, AsyncSequence<FileNode>(broken)), std::runtime_error);
    expectNothingStoredBeyond(1, 5);
}

// Every refused batch: the expected error, and nothing of it stored.
TEST_P(CommitTest, RefusesEveryBadBatchAndLeavesNothingBehind) {
    auto earlier = smallTree();
    fixture.commit(earlier);

    struct Case {
        std::string name;
        std::function<void(TreeBuilder&)> spoil;
        std::optional<StorageError> expected; // none: the access layer's constraint error
    };
    auto unsafe = [](std::string path) {
        return [path](TreeBuilder& tree) { tree.nodes[2].relativePath = path; };
    };
    std::vector<Case> cases = {
        {"other snapshot", [](TreeBuilder& t) { t.nodes[3].snapshotID = SnapshotID(); },
         StorageError::nodeBelongsToOtherSnapshot()},
        {"leading slash", unsafe("/etc/passwd"), StorageError::unsafeRelativePath("/etc/passwd")},
        {"empty component", unsafe("a//one.txt"), StorageError::unsafeRelativePath("a//one.txt")},
        {"trailing slash", unsafe("a/"), StorageError::unsafeRelativePath("a/")},
        {"dot", unsafe("./a"), StorageError::unsafeRelativePath("./a")},
        {"dot dot", unsafe("a/../../x"), StorageError::unsafeRelativePath("a/../../x")},
        {"NUL", unsafe(std::string("a\0b", 3)), StorageError::unsafeRelativePath(std::string("a\0b", 3))},
        {"parent in an earlier snapshot", [&](TreeBuilder& t) { t.nodes[2].parentID = earlier.nodes[1].id; },
         StorageError::parentNotInBatch()},
        {"parent nowhere", [](TreeBuilder& t) { t.nodes[4].parentID = NodeID(); }, StorageError::parentNotInBatch()},
        {"more nodes than declared", [](TreeBuilder& t) { t.snapshot.nodeCount = 4; },
         StorageError::nodeCountMismatch(4, 5)},
        {"fewer nodes than declared", [](TreeBuilder& t) { t.snapshot.nodeCount = 9; },
         StorageError::nodeCountMismatch(9, 5)},
        {"same node twice", [](TreeBuilder& t) { t.nodes.push_back(t.nodes[1]); t.snapshot.nodeCount = 6; },
         std::nullopt},
        {"node stored in another snapshot",
         [&](TreeBuilder& t) {
             t.nodes[3].id = earlier.nodes[3].id;
         },
         std::nullopt},
        {"same snapshot again", [&](TreeBuilder& t) { t.snapshot.id = earlier.snapshot.id; },
         std::nullopt},
        {"unknown job", [](TreeBuilder& t) { t.snapshot.jobID = JobID(); }, std::nullopt},
        {"unknown scope", [](TreeBuilder& t) { t.snapshot.scopeID = ScopeID(); }, std::nullopt},
        // Node checks run in list order: the first bad node decides, and an earlier duplicate
        // ID fails on the constraint before a later bad path is reached.
        {"first bad node decides",
         [](TreeBuilder& t) {
             t.nodes[2].relativePath = "../up";
             t.nodes[3].snapshotID = SnapshotID();
         },
         StorageError::unsafeRelativePath("../up")},
        {"duplicate before bad path",
         [](TreeBuilder& t) {
             t.nodes[2] = t.nodes[1];
             t.nodes[4].relativePath = "/abs";
         },
         std::nullopt},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tree = smallTree();
        insertScopeAndJob(*fixture.database, tree.snapshot.scopeID, tree.snapshot.jobID);
        // Fixed so that every node keeps the snapshot's ID unless the case changes it.
        for (auto& node : tree.nodes) node.snapshotID = tree.snapshot.id;
        c.spoil(tree);
        if (c.name == "same snapshot again")
            for (auto& node : tree.nodes) node.snapshotID = tree.snapshot.id;
        try {
            repository.commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes));
            ADD_FAILURE() << "committed";
        } catch (const StorageError& error) {
            if (c.expected) EXPECT_EQ(error, *c.expected) << error.what();
            else ADD_FAILURE() << error.what();
        } catch (const SQLiteError& error) {
            EXPECT_FALSE(c.expected) << error.what();
            EXPECT_EQ(error.primaryCode(), SQLiteCodes::constraint) << error.what();
        } catch (const StoreReplaced& error) {
            // A scope or job the file does not hold: the caller writes them again, then the snapshot.
            EXPECT_TRUE(c.name == "unknown job" || c.name == "unknown scope") << error.what();
        }
        expectNothingStoredBeyond(1, 5);
        EXPECT_EQ(repository.snapshot(earlier.snapshot.id), earlier.snapshot);
    }
    EXPECT_EQ(integrityCheck(*fixture.database), std::vector<std::string>{"ok"});
}

// The commit's transaction runs without foreign-key enforcement: its own checks must leave no
// dangling reference, and enforcement must be back after every commit, stored or refused.
TEST_P(CommitTest, ForeignKeysHoldAndEnforcementComesBackAfterEveryCommit) {
    const auto enforcedAndIntact = [&] {
        return fixture.database->queue().inDatabase([](SQLiteConnection& db) {
            std::int64_t dangling = 0;
            db.forEachRow("PRAGMA foreign_key_check", {}, [&](const SQLiteRow&) { ++dangling; });
            return db.fetchInteger("PRAGMA foreign_keys").value_or(-1) == 1 && dangling == 0;
        });
    };
    auto stored = smallTree();
    std::reverse(stored.nodes.begin(), stored.nodes.end());
    fixture.commit(stored);
    EXPECT_TRUE(enforcedAndIntact());

    const std::vector<std::function<void(TreeBuilder&)>> refusals = {
        [](TreeBuilder& t) { t.nodes[4].parentID = NodeID(); },
        [](TreeBuilder& t) { t.snapshot.nodeCount = 9; },
        [&](TreeBuilder& t) { t.nodes[1].id = stored.nodes[0].id; },
    };
    for (const auto& spoil : refusals) {
        auto tree = smallTree();
        spoil(tree);
        EXPECT_ANY_THROW(fixture.commit(tree));
        EXPECT_TRUE(enforcedAndIntact());
    }
}

TEST_P(CommitTest, FailingNodeInALargeBatchLeavesNoTrace) {
    TreeBuilder tree;
    for (int i = 0; i < 6000; ++i) tree.add("f" + std::to_string(i), FileKind::regular, i);
    tree.nodes[4321].relativePath = "f/../../escape";
    try {
        fixture.commit(tree);
        FAIL();
    } catch (const StorageError& error) {
        EXPECT_EQ(std::string(error.what()), "unsafe relative path rejected: \"f/../../escape\"");
    }
    expectNothingStoredBeyond(0, 0);
}

// A commit of at least as many nodes as are stored drops the size index for its node rows and
// makes it again after them. The index comes back as the schema defines it and holds every row,
// also when the connection holds a temporary table (the sort then stays in memory); a commit
// refused before or after the index is made again leaves it as it was; a smaller commit inserts
// into it; the commit's settings are back after each.
TEST_P(CommitTest, TheSizeIndexMadeAnewHoldsEveryRowAsDefined) {
    repository.setSizeIndexRebuildMinimum(1);
    auto& queue = fixture.database->queue();
    const auto definition = [&] {
        return queue.inDatabase([](SQLiteConnection& db) {
            return db.fetchText("SELECT sql FROM sqlite_schema WHERE name = 'file_node_snapshot_size'");
        });
    };
    const auto settings = [&] {
        return queue.inDatabase([](SQLiteConnection& db) {
            return std::vector<std::optional<std::int64_t>>{db.fetchInteger("PRAGMA temp_store"),
                                                            db.fetchInteger("PRAGMA threads"),
                                                            db.fetchInteger("PRAGMA cache_size")};
        });
    };
    // The sizes of a snapshot's rows as the index orders them.
    const auto indexedSizes = [&](const TreeBuilder& tree) {
        return queue.inDatabase([&](SQLiteConnection& db) {
            std::vector<std::int64_t> sizes;
            db.forEachRow("SELECT n.logical_bytes FROM file_node n INDEXED BY file_node_snapshot_size "
                          "JOIN scan_snapshot s ON s.seq = n.snapshot_seq WHERE s.id = ? "
                          "ORDER BY n.logical_bytes DESC",
                          {tree.snapshot.id.storageValue()},
                          [&](const SQLiteRow& row) { sizes.push_back(row.integerAt(0)); });
            return sizes;
        });
    };
    const auto filesOfSizesInNoOrder = [](int files) {
        TreeBuilder tree;
        tree.add("d", FileKind::directory, 0);
        for (int i = 1; i <= files; ++i) tree.add("d/f" + std::to_string(i), FileKind::regular, (i * 7919) % 1009);
        return tree;
    };
    const auto before = definition();
    ASSERT_TRUE(before);
    const auto settingsBefore = settings();

    const auto expectIndexed = [&](const TreeBuilder& tree) {
        std::vector<std::int64_t> expected;
        for (const auto& node : tree.nodes) expected.push_back(node.logicalBytes);
        std::sort(expected.begin(), expected.end(), std::greater<>());
        EXPECT_EQ(indexedSizes(tree), expected);
    };

    const auto first = filesOfSizesInNoOrder(300);
    fixture.commit(first);
    EXPECT_EQ(definition(), before);
    EXPECT_EQ(settings(), settingsBefore);
    expectIndexed(first);

    const std::vector<std::function<void(TreeBuilder&)>> refusals = {
        [](TreeBuilder& t) { t.nodes[200].relativePath = "d/../../escape"; },
        [](TreeBuilder& t) { t.snapshot.nodeCount = 9; },
    };
    for (const auto& spoil : refusals) {
        auto refused = filesOfSizesInNoOrder(400);
        spoil(refused);
        EXPECT_ANY_THROW(fixture.commit(refused));
        EXPECT_EQ(definition(), before);
        EXPECT_EQ(settings(), settingsBefore);
        expectNothingStoredBeyond(1, 302);
    }

    queue.inDatabase([](SQLiteConnection& db) { db.execute("CREATE TEMP TABLE held (x)"); });
    const auto second = filesOfSizesInNoOrder(400);
    fixture.commit(second);
    EXPECT_EQ(definition(), before);
    EXPECT_EQ(settings(), settingsBefore);
    expectIndexed(second);

    fixture.commit(smallTree());
    EXPECT_EQ(definition(), before);
    expectIndexed(first);
    EXPECT_EQ(integrityCheck(*fixture.database), std::vector<std::string>{"ok"});
}

// Rows are written parents first whatever the list order; numbers still follow the list.
TEST_P(CommitTest, DeepTreeListedLeavesFirstAndParentCycles) {
    TreeBuilder tree;
    std::string path;
    for (int depth = 0; depth < 40; ++depth) {
        path += (path.empty() ? "" : "/") + std::string("d") + std::to_string(depth);
        tree.add(path, FileKind::directory, 0);
        for (int i = 0; i < 30; ++i) tree.add(path + "/f" + std::to_string(i), FileKind::regular, i);
    }
    // Two folders that name each other as parent: no order puts both parents first.
    tree.add("loopA", FileKind::directory, 0);
    auto loopBID = tree.add("loopA/loopB", FileKind::directory, 0).id;
    tree.nodes[tree.nodes.size() - 2].parentID = loopBID;
    tree.add("loopA/loopB/leaf", FileKind::regular, 1);
    std::reverse(tree.nodes.begin(), tree.nodes.end());
    fixture.commit(tree);

    for (std::size_t i = 0; i < tree.nodes.size(); i += 97)
        EXPECT_EQ(column("SELECT seq FROM file_node WHERE uuid = ?", tree.nodes[i].id),
                  static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(repository.node(tree.byPath.at(path + "/f7")), tree.at(path + "/f7"));
    EXPECT_EQ(repository.ancestors(tree.byPath.at(path)).size(), 40u);
    EXPECT_EQ(repository.ancestors(tree.byPath.at("loopA/loopB/leaf")).size(), 4096u);
}

TEST(CommitWithoutThreads, HelperThreadsThatCannotStartLeaveTheirWorkToTheCommittingThread) {
    auto report = bytegarden::test::asUnprivileged([]() -> std::string {
        if (!bytegarden::test::keepThreadsFromStarting()) return "skip";
        RepositoryFixture fixture(false);
        TreeBuilder tree;
        tree.add("d", FileKind::directory, 0);
        for (int i = 0; i < 12000; ++i) tree.add("d/f" + std::to_string(i), FileKind::regular, 1);
        try {
            fixture.commit(tree);
        } catch (const std::exception& error) {
            return std::string("failed: ") + error.what();
        }
        return "stored " + std::to_string(fixture.count("file_node"));
    });
    if (!report || *report == "skip") GTEST_SKIP() << "cannot keep threads from starting here";
    EXPECT_EQ(*report, "stored 12002");
}

// Search texts are folded ahead of the inserts in slices; every search row must still carry
// its own node's texts when the rows are written in another order than the list's.
TEST_P(CommitTest, EverySearchRowHoldsItsOwnNodesFoldedTextsInALargeBatch) {
    TreeBuilder tree;
    for (int folder = 0; folder < 120; ++folder) {
        const std::string folderPath = "Dossier É" + std::to_string(folder);
        tree.add(folderPath, FileKind::directory, 0);
        for (int file = 0; file < 180; ++file)
            tree.add(folderPath + "/Résumé " + std::to_string(folder * 1000 + file) + ".TXT", FileKind::regular, file);
    }
    std::reverse(tree.nodes.begin(), tree.nodes.end());
    fixture.commit(tree);

    std::size_t rows = 0;
    std::size_t mismatched = 0;
    fixture.database->read([&](SQLiteConnection& db) {
        db.forEachRow("SELECT s.name, s.path, n.display_name, n.relative_path, s.snapshot_seq = n.snapshot_seq "
                      "FROM search_document s JOIN file_node n ON n.seq = s.node_seq",
                      {}, [&](const SQLiteRow& row) {
                          ++rows;
                          if (row.textAt(0) != PathPolicy::normalizedForSearch(row.textAt(2)) ||
                              row.textAt(1) != PathPolicy::normalizedForSearch(row.textAt(3)) ||
                              row.integerAt(4) != 1)
                              ++mismatched;
                      });
    });
    EXPECT_EQ(rows, tree.nodes.size());
    EXPECT_EQ(mismatched, 0u);
}

namespace {

// Nodes made one at a time from a list, as a scan hands its records over; a parent's position is
// that of the last node with its identifier before the node.
class ListSource final : public NodeSource {
public:
    explicit ListSource(std::vector<FileNode> nodes) : nodes_(std::move(nodes)) {}
    std::size_t size() const override { return nodes_.size(); }
    FileNode at(std::size_t position) const override {
        ++made_;
        return nodes_[position];
    }
    std::optional<std::size_t> parentPosition(std::size_t position) const override {
        if (!nodes_[position].parentID) return std::nullopt;
        for (std::size_t i = position; i-- > 0;)
            if (nodes_[i].id == *nodes_[position].parentID) return i;
        return std::nullopt;
    }
    std::size_t made() const { return made_; }

private:
    std::vector<FileNode> nodes_;
    mutable std::atomic<std::size_t> made_{0};
};

} // namespace

TEST_P(CommitTest, NodesMadeAsTheyAreReadAreStoredAndRefusedAsAListIs) {
    auto tree = smallTree();
    for (int i = 0; i < 5000; ++i) tree.add("a/f" + std::to_string(i), FileKind::regular, i);
    insertScopeAndJob(*fixture.database, tree.snapshot.scopeID, tree.snapshot.jobID);
    auto source = std::make_shared<ListSource>(tree.nodes);
    repository.commit(tree.snapshot, AsyncSequence<FileNode>(std::shared_ptr<const IndexedSource<FileNode>>(source)));
    EXPECT_GE(source->made(), tree.nodes.size()) << "read from the source, not gathered into a list";
    EXPECT_EQ(repository.snapshot(tree.snapshot.id), tree.snapshot);
    for (std::size_t i = 0; i < tree.nodes.size(); i += 97)
        EXPECT_EQ(repository.node(tree.nodes[i].id), tree.nodes[i]) << tree.nodes[i].relativePath;
    EXPECT_EQ(column("SELECT seq FROM file_node WHERE uuid = ?", tree.nodes.back().id),
              static_cast<std::int64_t>(tree.nodes.size()));
    EXPECT_EQ(repository.searchDocumentCount(tree.snapshot.id), static_cast<std::int64_t>(tree.nodes.size()));
    const auto stored = static_cast<std::int64_t>(tree.nodes.size());

    struct Case {
        std::string name;
        std::function<void(TreeBuilder&)> spoil;
        StorageError expected;
    };
    const std::vector<Case> cases = {
        {"other snapshot", [](TreeBuilder& t) { t.nodes[3].snapshotID = SnapshotID(); },
         StorageError::nodeBelongsToOtherSnapshot()},
        {"unsafe path", [](TreeBuilder& t) { t.nodes[4000].relativePath = "a/../../x"; },
         StorageError::unsafeRelativePath("a/../../x")},
        {"parent nowhere", [](TreeBuilder& t) { t.nodes[2].parentID = NodeID(); }, StorageError::parentNotInBatch()},
        {"fewer nodes than declared", [](TreeBuilder& t) { t.snapshot.nodeCount = 9; },
         StorageError::nodeCountMismatch(9, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spoilt = smallTree();
        if (c.name == "unsafe path")
            for (int i = 0; i < 5000; ++i) spoilt.add("a/f" + std::to_string(i), FileKind::regular, i);
        insertScopeAndJob(*fixture.database, spoilt.snapshot.scopeID, spoilt.snapshot.jobID);
        c.spoil(spoilt);
        try {
            repository.commit(spoilt.snapshot, AsyncSequence<FileNode>(std::shared_ptr<const IndexedSource<FileNode>>(
                                                   std::make_shared<ListSource>(spoilt.nodes))));
            ADD_FAILURE() << "committed";
        } catch (const StorageError& error) {
            EXPECT_EQ(error, c.expected) << error.what();
        }
        expectNothingStoredBeyond(1, stored);
    }
}

namespace {

// Kilobytes of the file resident in this process through its mappings.
std::int64_t residentThroughMappings(const std::filesystem::path& file) {
    const std::string name = std::filesystem::canonical(file).string();
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inFile = false;
    std::int64_t kib = 0;
    while (std::getline(smaps, line)) {
        const auto space = line.find(' ');
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < space) {
            inFile = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
        } else if (inFile && line.rfind("Rss:", 0) == 0) {
            kib += std::stoll(line.substr(4));
        }
    }
    return kib;
}

int cachedBytes(SQLiteConnection& db) {
    int current = 0, highest = 0;
    sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
    return current;
}

} // namespace

TEST(CommitUpkeep, LeavesNeitherConnectionHoldingPagesOfTheFile) {
    RepositoryFixture fixture(true);
    const auto file = *fixture.database->url();
    const auto treeOf = [](int files) {
        TreeBuilder tree;
        for (int i = 0; i < files; ++i) tree.add("file number " + std::to_string(i), FileKind::regular, i);
        return tree;
    };
    // An earlier snapshot, copied into the file and read through its mapping.
    const auto earlier = treeOf(20000);
    fixture.commit(earlier);
    fixture.repository->checkpointAfterCommit();
    EXPECT_EQ(fixture.repository->allNodes(earlier.snapshot.id).size(), earlier.nodes.size());
    ASSERT_GT(residentThroughMappings(file), 0);

    // The next commit leaves pages in the writer's cache.
    const auto next = treeOf(20000);
    fixture.commit(next);
    ASSERT_GT(fixture.database->queue().inDatabase(cachedBytes), 64 * 1024);

    fixture.repository->checkpointAfterCommit();

    EXPECT_EQ(residentThroughMappings(file), 0);
    EXPECT_LT(fixture.database->queue().inDatabase(cachedBytes), 64 * 1024);
    EXPECT_LT(fixture.database->read(cachedBytes), 64 * 1024);
    // The next read maps the file again.
    EXPECT_EQ(fixture.repository->allNodes(next.snapshot.id).size(), next.nodes.size());
    EXPECT_GT(residentThroughMappings(file), 0);
}

namespace {

// Segments in the search index, as its structure record counts them: after its four-byte
// cookie, the number of levels and then of segments, each a varint.
std::int64_t searchSegments(SQLiteConnection& db) {
    std::int64_t segments = -1;
    db.forEachRow("SELECT block FROM search_document_data WHERE id = 10", {}, [&](const SQLiteRow& row) {
        const auto block = row.blob("block");
        std::size_t at = 4;
        const auto varint = [&] {
            std::int64_t value = 0;
            while (at < block.size()) {
                const auto byte = static_cast<unsigned char>(block[at++]);
                value = (value << 7) | (byte & 0x7f);
                if (!(byte & 0x80)) break;
            }
            return value;
        };
        varint(); // levels
        segments = varint();
    });
    return segments;
}

std::map<std::string, std::string> searchSettings(SQLiteConnection& db) {
    std::map<std::string, std::string> settings;
    db.forEachRow("SELECT k, CAST(v AS TEXT) AS v FROM search_document_config", {},
                  [&](const SQLiteRow& row) { settings[row.text("k")] = row.text("v"); });
    return settings;
}

// 60 folders of 500 documents each: enough rows that a commit leaves several search segments.
TreeBuilder segmentedTree(int snapshot) {
    TreeBuilder tree;
    for (int folder = 0; folder < 60; ++folder) {
        const std::string path = "folder " + std::to_string(snapshot) + "-" + std::to_string(folder);
        tree.add(path, FileKind::directory, 0);
        for (int file = 0; file < 500; ++file)
            tree.add(path + "/document " + std::to_string(folder * 1000 + file) + " of snapshot " +
                         std::to_string(snapshot) + ".txt",
                     FileKind::regular, file);
    }
    return tree;
}

} // namespace

// A large commit leaves its search segments unmerged for the upkeep after it, which merges them
// in transactions of its own, stops when asked to, and keeps the index's stored settings.
TEST(CommitSearchIndex, SegmentsAreMergedByTheUpkeepAndTheStoredSettingsKept) {
    RepositoryFixture fixture(true);
    auto& queue = fixture.database->queue();
    fixture.database->write([](SQLiteConnection& db) {
        db.execute("INSERT INTO search_document (search_document, rank) VALUES ('automerge', 8)");
    });
    const auto settingsBefore = queue.inDatabase(searchSettings);
    std::vector<TreeBuilder> trees = {segmentedTree(1), segmentedTree(2)};
    for (const auto& tree : trees) fixture.commit(tree);
    EXPECT_EQ(queue.inDatabase(searchSettings), settingsBefore);
    const std::int64_t unmerged = queue.inDatabase(searchSegments);
    ASSERT_GE(unmerged, 4);

    const auto searchable = [&] {
        fixture.database->write([](SQLiteConnection& db) {
            db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
        });
        for (const auto& tree : trees)
            EXPECT_EQ(fixture.repository->searchDocumentCount(tree.snapshot.id),
                      static_cast<std::int64_t>(tree.nodes.size()));
        return fixture.database->read([](SQLiteConnection& db) {
            return db.fetchInteger("SELECT count(*) FROM search_document WHERE search_document MATCH '\"snapshot 2\"'");
        });
    };
    fixture.repository->checkpointAfterCommit([] { return true; });
    EXPECT_EQ(queue.inDatabase(searchSegments), unmerged);
    EXPECT_EQ(searchable(), 30000);

    fixture.repository->checkpointAfterCommit();
    EXPECT_LT(queue.inDatabase(searchSegments), unmerged);
    EXPECT_EQ(searchable(), 30000);
    EXPECT_EQ(queue.inDatabase(searchSettings), settingsBefore);
}

// The merge after a commit waits for the user to be quiet, the checkpoint does not: no merge step
// is made while the user's input is fresh, and a stop during the wait leaves the merge owed. Time
// is the test's own clock, which the wait moves on.
TEST(CommitSearchIndex, TheMergeWaitsForTheUserToBeQuiet) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool input;       // the user clicked right before the upkeep
        bool stopInWait;  // the application quits during the wait
        bool merged;
    };
    const Case cases[] = {
        {"no input", false, false, true},
        {"input right before", true, false, true},
        {"input, then the quit", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RepositoryFixture fixture(true);
        auto& queue = fixture.database->queue();
        for (const auto& tree : {segmentedTree(1), segmentedTree(2)}) fixture.commit(tree);
        const std::int64_t unmerged = queue.inDatabase(searchSegments);
        ASSERT_GE(unmerged, 4);

        UserActivity::Clock::time_point time{1h};
        std::vector<std::int64_t> segmentsWhileWaiting;
        bool checkpointedFirst = true;
        bool stop = false;
        const auto fileHoldsEveryPage = [&] {
            const auto pages = queue.inDatabase([](SQLiteConnection& db) {
                return db.fetchInteger("PRAGMA page_count").value_or(0) * db.fetchInteger("PRAGMA page_size").value_or(0);
            });
            return static_cast<std::int64_t>(std::filesystem::file_size(*fixture.database->url())) == pages;
        };
        auto activity = std::make_shared<UserActivity>(
            300ms, UserActivity::Hooks{[&] { return time; },
                                       [&](std::unique_lock<std::mutex>&, UserActivity::Clock::time_point until) {
                                           segmentsWhileWaiting.push_back(queue.inDatabase(searchSegments));
                                           checkpointedFirst = checkpointedFirst && fileHoldsEveryPage();
                                           time = until;
                                           if (c.stopInWait) stop = true;
                                       }});
        fixture.repository->setUserActivity(activity);
        if (c.input) activity->noteInput();
        fixture.repository->checkpointAfterCommit([&] { return stop; });

        EXPECT_EQ(segmentsWhileWaiting.empty(), !c.input);
        for (const auto segments : segmentsWhileWaiting) EXPECT_EQ(segments, unmerged) << "a merge step ran during input";
        if (c.merged) EXPECT_LT(queue.inDatabase(searchSegments), unmerged);
        else EXPECT_EQ(queue.inDatabase(searchSegments), unmerged);
        // The checkpoint was made before the wait: the file holds every page the log had.
        EXPECT_TRUE(checkpointedFirst);
    }
}

// Another process (an instance saving a large scan) may hold the file's write lock for minutes
// right after a commit: the upkeep does not wait for it, and leaves the merges it could not make
// to the next upkeep, the segments searchable meanwhile.
TEST(CommitSearchIndex, TheUpkeepLeavesItsMergesOwedWhileAnotherProcessHoldsTheLock) {
    RepositoryFixture fixture(true);
    auto& queue = fixture.database->queue();
    const std::vector<TreeBuilder> trees = {segmentedTree(1), segmentedTree(2)};
    for (const auto& tree : trees) fixture.commit(tree);
    const std::int64_t unmerged = queue.inDatabase(searchSegments);
    ASSERT_GE(unmerged, 4);

    OtherProcessLock other(*fixture.database->url());
    other.lock();
    // The other process holds its lock for two minutes at most: an upkeep that waited for it would
    // not end within the guard.
    auto upkeep = std::async(std::launch::async, [&] { fixture.repository->checkpointAfterCommit(); });
    const bool prompt = upkeep.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    other.unlock(); // a waiting upkeep goes on only now
    upkeep.get();
    EXPECT_TRUE(prompt) << "the upkeep waited for the other process's lock";
    EXPECT_EQ(queue.inDatabase(searchSegments), unmerged);
    for (const auto& tree : trees)
        EXPECT_EQ(fixture.repository->searchDocumentCount(tree.snapshot.id),
                  static_cast<std::int64_t>(tree.nodes.size()));
    // The commit's own setting is back all the same: the log checkpoints itself again.
    EXPECT_EQ(queue.inDatabase([](SQLiteConnection& db) { return db.fetchInteger("PRAGMA wal_autocheckpoint"); }),
              LocalDatabase::automaticCheckpointPages);

    fixture.repository->checkpointAfterCommit();
    EXPECT_LT(queue.inDatabase(searchSegments), unmerged);
    EXPECT_EQ(integrityCheck(*fixture.database), std::vector<std::string>{"ok"});
}

// A read another program leaves open keeps in the log every page written after it began: the
// merges after a commit rest for it to end rather than grow the log by all they write, and go on
// once it has; one that outlasts the rests leaves them to the next upkeep, the segments searchable.
TEST(CommitSearchIndex, TheMergesRestWhileAReadLeftOpenKeepsTheLogFromTheFile) {
    for (const bool readEnds : {true, false}) {
        SCOPED_TRACE(readEnds ? "the read ends during the first rest" : "the read outlasts the rests");
        RepositoryFixture fixture(true);
        auto& queue = fixture.database->queue();
        const auto file = *fixture.database->url();
        std::vector<TreeBuilder> trees;
        for (int snapshot = 1; snapshot <= 4; ++snapshot) trees.push_back(segmentedTree(snapshot));
        for (const auto& tree : trees) fixture.commit(tree);
        const std::int64_t unmerged = queue.inDatabase(searchSegments);
        ASSERT_GE(unmerged, 8);

        std::optional<bytegarden::testing::OtherConnection> reader(std::in_place, file.string());
        reader->execute("BEGIN");
        reader->fetchInteger("SELECT count(*) FROM search_document_content");
        const std::int64_t logBefore = LogRoom::logSize(file).value_or(0);
        std::vector<std::chrono::milliseconds> rests;
        std::int64_t logAtRests = 0;
        fixture.repository->setMergeRest([&](std::chrono::milliseconds length) {
            rests.push_back(length);
            logAtRests = std::max(logAtRests, LogRoom::logSize(file).value_or(0));
            if (readEnds && reader) reader.reset();
            return true;
        });
        fixture.repository->checkpointAfterCommit();
        const std::int64_t grown = std::max(logAtRests, LogRoom::logSize(file).value_or(0)) - logBefore;
        EXPECT_LE(grown, 2 * LogRoom::sizeLimit) << "the log grew by what the merges wrote";

        const std::int64_t merged = queue.inDatabase(searchSegments);
        if (readEnds) {
            EXPECT_EQ(rests, std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
            EXPECT_LT(merged, unmerged);
            // Merged as far as an upkeep goes: the next finds nothing left.
            fixture.repository->checkpointAfterCommit();
            EXPECT_EQ(queue.inDatabase(searchSegments), merged);
        } else {
            EXPECT_EQ(rests.size(), 5u);
            reader.reset();
            fixture.repository->checkpointAfterCommit();
            EXPECT_LT(queue.inDatabase(searchSegments), merged) << "the next upkeep merges what was left";
        }
        for (const auto& tree : trees)
            EXPECT_EQ(fixture.repository->searchDocumentCount(tree.snapshot.id),
                      static_cast<std::int64_t>(tree.nodes.size()));
        EXPECT_EQ(integrityCheck(*fixture.database), std::vector<std::string>{"ok"});
    }
}

// A commit still waiting for another process's write lock when the application quits (its lock
// waits stop) gives up at once: nothing of it is stored, the settings the commit changes for
// itself are back, and from then on neither a write nor the log's truncation waits for that lock.
TEST(CommitUpkeep, ACommitWaitingForAnotherProcessesLockGivesUpWhenLockWaitsStop) {
    RepositoryFixture fixture(true);
    auto& queue = fixture.database->queue();
    const auto settings = [](SQLiteConnection& db) {
        std::vector<std::int64_t> values;
        for (const char* name : {"synchronous", "wal_autocheckpoint", "mmap_size", "foreign_keys", "cache_size",
                                 "busy_timeout", "temp_store"})
            values.push_back(db.fetchInteger(std::string("PRAGMA ") + name).value_or(-1));
        return values;
    };
    const auto before = queue.inDatabase(settings);
    TreeBuilder tree;
    tree.add("a", FileKind::directory, 30);
    tree.add("a/one.txt", FileKind::regular, 30);
    insertScopeAndJob(*fixture.database, tree.snapshot.scopeID, tree.snapshot.jobID);
    OtherProcessLock other(*fixture.database->url());
    other.lock();

    std::promise<pid_t> committer;
    auto commit = std::async(std::launch::async, [&] {
        committer.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        fixture.repository->commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes));
    });
    const pid_t tid = committer.get_future().get();
    EXPECT_TRUE(waitUntil([&] { return sleepsInNanosleep(tid); }, std::chrono::seconds(20)))
        << "the commit never waited for the lock";
    queue.stopLockWaits();
    const bool gaveUp = commit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!gaveUp) other.unlock();
    EXPECT_TRUE(gaveUp) << "the commit still waited for the other process's lock";
    try {
        commit.get();
        ADD_FAILURE() << "the commit was made";
    } catch (const SQLiteError& error) {
        EXPECT_EQ(error.primaryCode(), SQLITE_BUSY) << error.what();
    }
    EXPECT_EQ(queue.inDatabase(settings), before);

    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(fixture.database->truncateLog());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    EXPECT_THROW(fixture.database->write([](SQLiteConnection& db) { db.execute("DELETE FROM scan_job"); }),
                 SQLiteError);
    EXPECT_EQ(queue.inDatabase(settings), before);

    other.unlock();
    EXPECT_EQ(fixture.count("scan_snapshot"), 0);
    EXPECT_EQ(fixture.count("file_node"), 0);
    EXPECT_EQ(fixture.count("scan_job"), 1);
    EXPECT_EQ(integrityCheck(*fixture.database), std::vector<std::string>{"ok"});
}

// A commit merges no search segments unless they would crowd the index: with the index made to
// write a segment for every row, a thousand rows stay a thousand segments, and a commit whose
// segments would pass the index's limit of 2000 is merged within it and stored whole.
TEST(CommitSearchIndex, ALargeCommitMergesNothingUntilItsSegmentsWouldCrowdTheIndex) {
    RepositoryFixture fixture(true);
    auto& queue = fixture.database->queue();
    fixture.database->write([](SQLiteConnection& db) {
        db.execute("INSERT INTO search_document (search_document, rank) VALUES ('hashsize', 1)");
    });
    const auto treeOf = [](int snapshot, int files) {
        TreeBuilder tree;
        const std::string folder = "snapshot " + std::to_string(snapshot);
        tree.add(folder, FileKind::directory, 0);
        for (int file = 1; file < files; ++file)
            tree.add(folder + "/file " + std::to_string(file), FileKind::regular, file);
        return tree;
    };
    const auto first = treeOf(1, 1000);
    fixture.commit(first);
    EXPECT_GE(queue.inDatabase(searchSegments), 1000);

    const auto second = treeOf(2, 1200);
    fixture.commit(second);
    EXPECT_LT(queue.inDatabase(searchSegments), 2000);
    for (const auto* tree : {&first, &second})
        EXPECT_EQ(fixture.repository->searchDocumentCount(tree->snapshot.id),
                  static_cast<std::int64_t>(tree->nodes.size()));
    fixture.database->write([](SQLiteConnection& db) {
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    });
}
