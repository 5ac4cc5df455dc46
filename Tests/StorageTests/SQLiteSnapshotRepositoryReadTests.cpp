/*
 * These tests check what the repository reads back after a commit, a deletion, an index rebuild or
 * direct damage to the rows. Each test stores one or more trees through the fixture, changes the
 * database through the repository or with raw SQL, and compares the reads with the TreeBuilder's
 * own nodes and snapshot. The raw SQL bypasses the repository to create states that its commit is
 * not used to produce here, such as a parent in another snapshot. One further test reads while a
 * write is held open, which needs a database on file.
 */
#include "StorageTests/SQLiteSnapshotRepositoryTestSupport.hpp"

#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/StorageError.hpp"
#include "Support/HeldWrite.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace bytegarden;
using namespace bytegarden::testing;

namespace {

// Every TEST_P below runs with false for a database in memory and true for one on file. The
// repository reference depends on the fixture, so the fixture has to stay declared first.
class ReadTest : public ::testing::TestWithParam<bool> {
protected:
    RepositoryFixture fixture{GetParam()};
    SQLiteSnapshotRepository& repository = *fixture.repository;

    // Gives seven nodes, the scope root and the six added here, and the row counts of 7 in the
    // deletion tests rest on that. Each call makes new IDs, so two trees share their relative
    // paths but no node, snapshot, scope or job.
    TreeBuilder tree() {
        TreeBuilder t;
        t.add("Apps", FileKind::directory, 25);
        t.add("Apps/b", FileKind::regular, 10);
        t.add("Apps/B", FileKind::regular, 10);
        t.add("Apps/a", FileKind::regular, 5);
        t.add("Apps/Tool.app", FileKind::package, 0);
        t.add("readme", FileKind::regular, 1, Date(std::chrono::seconds(1'700'000'000)));
        return t;
    }

    void corrupt(const std::string& sql) {
        fixture.database->write([&](SQLiteConnection& db) { db.execute(sql); });
    }

    static std::vector<std::string> names(const std::vector<FileNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& node : nodes) out.push_back(node.displayName);
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(MemoryAndFile, ReadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

} // namespace

TEST_P(ReadTest, UnknownIDsGiveNothing) {
    // A stored tree keeps the tables from being empty, so the empty results below come from the
    // unknown IDs and not from a lack of rows.
    fixture.commit(tree());
    SnapshotID unknown;
    EXPECT_EQ(repository.snapshot(unknown), std::nullopt);
    EXPECT_EQ(repository.root(unknown), std::nullopt);
    EXPECT_TRUE(repository.snapshots(ScopeID()).empty());
    EXPECT_EQ(repository.node(NodeID()), std::nullopt);
    EXPECT_TRUE(repository.children(NodeID(), unknown).empty());
    EXPECT_TRUE(repository.allNodes(unknown).empty());
    EXPECT_EQ(repository.nodeCount(unknown), 0);
    EXPECT_EQ(repository.searchDocumentCount(unknown), 0);
    EXPECT_NO_THROW(repository.deleteSnapshot(unknown));
    EXPECT_NO_THROW(repository.rebuildSearchIndex(unknown));
}

TEST_P(ReadTest, SnapshotsOfAScopeNewestFirstThenLaterStored) {
    ScopeID scope;
    JobID job;
    // All three share one scope and job, so a single scope query has to list them all.
    TreeBuilder older(scope, job), sameTimeFirst(scope, job), sameTimeSecond(scope, job);
    older.snapshot.createdAt = Date(std::chrono::seconds(1000));
    sameTimeFirst.snapshot.createdAt = Date(std::chrono::seconds(2000));
    sameTimeSecond.snapshot.createdAt = Date(std::chrono::seconds(2000));
    // The commit order, times 2000, 1000, 2000, differs from the expected order. Sorting by
    // storage order alone would put the older snapshot second; with the time first, storage order
    // only settles the tie at 2000.
    fixture.commit(sameTimeFirst);
    fixture.commit(older);
    fixture.commit(sameTimeSecond);
    auto listed = repository.snapshots(scope);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0], sameTimeSecond.snapshot);
    EXPECT_EQ(listed[1], sameTimeFirst.snapshot);
    EXPECT_EQ(listed[2], older.snapshot);
}

TEST_P(ReadTest, RootNodeByPathAndAllNodes) {
    auto t = tree();
    fixture.commit(t);
    EXPECT_EQ(repository.root(t.snapshot.id), t.nodes[0]);
    EXPECT_EQ(repository.node("", t.snapshot.id), t.nodes[0]);
    EXPECT_EQ(repository.node("Apps/B", t.snapshot.id), t.at("Apps/B"));
    // Lookup by path is byte-exact. Folding case would make this ambiguous, because the tree holds
    // both Apps/b and Apps/B.
    EXPECT_EQ(repository.node("apps/b", t.snapshot.id), std::nullopt);
    auto all = repository.allNodes(t.snapshot.id);
    ASSERT_EQ(all.size(), t.nodes.size());
    // The root's relative path is the empty string, which sorts before every other path.
    EXPECT_EQ(all.front(), t.nodes[0]);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                               [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; }));
}

TEST_P(ReadTest, ChildrenLargestFirstThenNamesInByteOrder) {
    auto t = tree();
    fixture.commit(t);
    auto children = repository.children(t.at("Apps").id, t.snapshot.id);
    // B and b both have 10 bytes, so the name decides, and uppercase B (0x42) comes before b
    // (0x62) in byte order. Then follow a with 5 bytes and the package with 0.
    EXPECT_EQ(names(children), (std::vector<std::string>{"B", "b", "a", "Tool.app"}));
    EXPECT_EQ(children[0], t.at("Apps/B"));
    EXPECT_TRUE(repository.children(t.at("readme").id, t.snapshot.id).empty());

    // A folder ID with another snapshot's ID gives nothing.
    auto other = tree();
    fixture.commit(other);
    EXPECT_TRUE(repository.children(t.at("Apps").id, other.snapshot.id).empty());
}

// A window frame reading a folder while a large snapshot is being stored must not wait for it.
TEST(ReadBesideCommitTest, RepositoryAndStoreReadTheCommittedStateWhileAWriteIsOpen) {
    // This test uses a file database only and so is a plain TEST rather than one of the
    // parameterized ones.
    RepositoryFixture fixture(true);
    auto& repository = *fixture.repository;
    SQLiteLocalStore store(fixture.database);
    TreeBuilder t;
    t.add("Apps", FileKind::directory, 25);
    t.add("Apps/b", FileKind::regular, 10);
    t.add("Apps/a", FileKind::regular, 5);
    fixture.commit(t);
    const auto apps = t.at("Apps").id;
    const auto id = t.snapshot.id;
    // Collects one figure from each of several reads, so the same closure can run beside the open
    // write and again after it. Every element changes between the two runs, so a read that saw
    // uncommitted data would show.
    auto read = [&] {
        return std::make_tuple(repository.snapshot(id).has_value(), repository.children(apps, id).size(),
                               repository.largestFiles(id, 10, 0).size(), repository.kindBreakdown(id).size(),
                               store.scopes().size());
    };

    // The statements run in a write that stays open until commit() is called below.
    HeldWrite held(fixture.database, [&](SQLiteConnection& db) {
        db.execute("DELETE FROM search_document");
        db.execute("DELETE FROM scan_snapshot");
        db.execute("INSERT INTO volume_scope (id, volume_uuid, bookmark, display_name, permission_state, created_at, "
                   "updated_at) VALUES (?, 'v', x'00', 'Other', 'granted', '2026-01-02T00:00:00.000Z', "
                   "'2026-01-02T00:00:00.000Z')",
                   {ScopeID().storageValue()});
    });
    // The old state: the snapshot exists, Apps has two children, both are regular files and so
    // form one kind entry, and there is one scope.
    EXPECT_EQ(held.besideIt(read), std::make_tuple(true, std::size_t{2}, std::size_t{2}, std::size_t{1}, std::size_t{1}));
    held.commit();
    // Once committed, the snapshot and its nodes are gone from the reads, and the added scope
    // makes two.
    EXPECT_EQ(read(), std::make_tuple(false, std::size_t{0}, std::size_t{0}, std::size_t{0}, std::size_t{2}));
}

TEST_P(ReadTest, DeleteRemovesEverythingUnlessACleanupPlanNamesIt) {
    auto kept = tree();
    fixture.commit(kept);
    auto gone = tree();
    fixture.commit(gone);
    repository.deleteSnapshot(gone.snapshot.id);
    EXPECT_EQ(repository.snapshot(gone.snapshot.id), std::nullopt);
    EXPECT_EQ(repository.nodeCount(gone.snapshot.id), 0);
    // Seven rows are left in each table because they belong to the kept tree. The deletion has to
    // take the search documents along with the nodes.
    EXPECT_EQ(fixture.count("file_node"), 7);
    EXPECT_EQ(fixture.count("search_document"), 7);
    // The scope and job stay.
    EXPECT_EQ(fixture.count("scan_job"), 2);

    fixture.database->write([&](SQLiteConnection& db) {
        db.execute("INSERT INTO cleanup_plan (id, snapshot_id, created_at, estimated_bytes, selected_node_ids, "
                   "protections) VALUES (?, ?, '2026-01-01T00:00:00.000Z', 0, '[]', '[]')",
                   {PlanID().storageValue(), kept.snapshot.id.storageValue()});
    });
    // The plan row refers to the snapshot, so the deletion fails as a whole. The counts that
    // follow check that no node or search document went before the error.
    EXPECT_THROW(repository.deleteSnapshot(kept.snapshot.id), SQLiteError);
    EXPECT_EQ(repository.nodeCount(kept.snapshot.id), 7);
    EXPECT_EQ(repository.searchDocumentCount(kept.snapshot.id), 7);
}

// Large enough that checking each deleted node's children through a full-table scan would take
// minutes; the deletion must instead be one pass.
TEST_P(ReadTest, DeletingALargeSnapshotIsOnePassAndChecksWhatPointsIntoIt) {
    auto kept = tree();
    fixture.commit(kept);
    TreeBuilder large;
    // Twenty folders of 1000 files each, plus the root, make 20 * 1001 + 1 = 20,021 nodes.
    for (int folder = 0; folder < 20; ++folder) {
        const std::string folderPath = "Folder " + std::to_string(folder);
        large.add(folderPath, FileKind::directory, 0);
        for (int file = 0; file < 1000; ++file)
            large.add(folderPath + "/file " + std::to_string(file), FileKind::regular, file);
    }
    fixture.commit(large);
    ASSERT_EQ(repository.nodeCount(large.snapshot.id), 20'021);

    repository.deleteSnapshot(large.snapshot.id);
    EXPECT_EQ(repository.snapshot(large.snapshot.id), std::nullopt);
    EXPECT_EQ(fixture.count("file_node"), 7);
    EXPECT_EQ(fixture.count("search_document"), 7);
    EXPECT_EQ(repository.children(kept.at("Apps").id, kept.snapshot.id).size(), 4u);
    // In SQLite, foreign key enforcement is a setting of the connection and not of the database
    // file, so it is asked for on the queue's connection.
    auto enforcement = [&] {
        return fixture.database->queue().inDatabase(
            [](SQLiteConnection& db) { return db.fetchInteger("PRAGMA foreign_keys"); });
    };
    // Enforcement has to be on after a deletion, whether it succeeded as here or was refused as
    // below. Left off, later writes on this connection would go unchecked.
    EXPECT_EQ(enforcement(), 1);

    // A node of another snapshot whose parent is in the deleted one would be left dangling:
    // the deletion is refused and nothing is removed.
    auto other = tree();
    fixture.commit(other);
    // The uuid column holds encoded bytes. SQLite never treats text and a blob as equal, so
    // binding the ID as text would match no row.
    const auto blob = [](const FileNode& node) {
        auto bytes = UUIDBlob::encode(node.id.rawValue);
        return SQLiteValue(SQLiteBlob(bytes.begin(), bytes.end()));
    };
    fixture.database->write([&](SQLiteConnection& db) {
        // Rows are chosen by uuid because both trees contain the same relative paths. The readme
        // of the kept tree now hangs below the Apps folder of the other one.
        db.execute("UPDATE file_node SET parent_seq = (SELECT seq FROM file_node WHERE uuid = ?) WHERE uuid = ?",
                   {blob(other.at("Apps")), blob(kept.at("readme"))});
    });
    EXPECT_THROW(repository.deleteSnapshot(other.snapshot.id), SQLiteError);
    EXPECT_EQ(repository.nodeCount(other.snapshot.id), 7);
    EXPECT_EQ(repository.searchDocumentCount(other.snapshot.id), 7);
    ASSERT_TRUE(repository.snapshot(other.snapshot.id));
    EXPECT_EQ(enforcement(), 1);
}

TEST_P(ReadTest, RebuildSearchIndexWritesWhatTheCommitWrote) {
    TreeBuilder t;
    // The accents and the full-width R make the normalized text differ from a plain copy of the
    // name if normalization covers them, and the rebuild must produce the same text as the commit.
    t.add("Café", FileKind::directory, 1);
    t.add("Café/ＲÉSUMÉ.pdf", FileKind::regular, 1);
    fixture.commit(t);
    // Joins the columns of each document into one string, in node order, so two states of the
    // index can be compared directly.
    auto contents = [&] {
        return fixture.database->read([](SQLiteConnection& db) {
            return db.fetchTexts(
                "SELECT name || '|' || path || '|' || node_seq || '|' || snapshot_seq FROM search_document "
                "ORDER BY node_seq");
        });
    };
    auto before = contents();
    // Overwrites every name first, so the comparison can only succeed if the rebuild really writes
    // the documents again.
    fixture.database->write([](SQLiteConnection& db) { db.execute("UPDATE search_document SET name = 'x'"); });
    repository.rebuildSearchIndex(t.snapshot.id);
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(repository.searchDocumentCount(t.snapshot.id), 3);
    // The root, the folder and the file are stored in that order in a new database, so the file is
    // at index 2 with node_seq 3, and its snapshot has snapshot_seq 1.
    EXPECT_EQ(before[2], PathPolicy::normalizedForSearch("ＲÉSUMÉ.pdf") + "|" +
                             PathPolicy::normalizedForSearch("Café/ＲÉSUMÉ.pdf") + "|3|1");
}

TEST_P(ReadTest, StoredFlagsAndExtensionsReadBackAsStored) {
    auto t = tree();
    // The raw value 0x100 | 0x4000 = 0x4100 must survive as a whole, and the stale flag must be
    // recognized within it.
    t.nodes[1].flags = FileNodeFlags(0x100 | 0x4000);
    // An empty extension is a value of its own and must not come back as a missing one.
    t.nodes[2].fileExtension = "";
    fixture.commit(t);
    auto node = repository.node(t.nodes[1].id);
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->flags.contains(FileNodeFlags::stale));
    EXPECT_EQ(node->flags.rawValue, 0x4100);
    EXPECT_EQ(repository.node(t.nodes[2].id)->fileExtension, "");
}

// Rows that do not decode fail as corrupt rows of their table, in single and list reads.
TEST_P(ReadTest, RowsThatDoNotDecodeAreCorruptRows) {
    // The table is the one the error must name, which need not be the one the SQL changes. A bad
    // snapshot ID sits in scan_snapshot but is reported for file_node, since it surfaces when a
    // node is read.
    struct Case {
        std::string name;
        std::string sql;
        std::string table; // empty: no error
    };
    std::vector<Case> cases = {
        {"unknown kind", "UPDATE file_node SET kind = 'folder' WHERE relative_path = 'Apps'", "file_node"},
        {"kind in other case", "UPDATE file_node SET kind = 'Directory' WHERE relative_path = 'Apps'", "file_node"},
        {"short uuid", "UPDATE file_node SET uuid = x'0011' WHERE relative_path = 'Apps'", "file_node"},
        {"text uuid", "UPDATE file_node SET uuid = 'not a blob' WHERE relative_path = 'Apps'", "file_node"},
        {"text modification time", "UPDATE file_node SET modified_at = 'soon' WHERE relative_path = 'Apps'",
         "file_node"},
        {"huge modification time", "UPDATE file_node SET modified_at = 1e300 WHERE relative_path = 'Apps'",
         "file_node"},
        {"text size", "UPDATE file_node SET logical_bytes = 'big' WHERE relative_path = 'Apps'", "file_node"},
        {"bad snapshot id", "UPDATE scan_snapshot SET id = 'nonsense'", "file_node"},
        {"bad completeness", "UPDATE scan_snapshot SET completeness = 'Complete'", "scan_snapshot"},
        {"bad creation date", "UPDATE scan_snapshot SET created_at = 'yesterday'", "scan_snapshot"},
        {"bad scope id", "UPDATE scan_snapshot SET scope_id = 'x'", "scan_snapshot"},
        {"root id that is no UUID", "UPDATE scan_snapshot SET root_node_id = 'root'", ""},
        {"parent that is not 16 bytes", "UPDATE file_node SET parent_seq = NULL WHERE relative_path = 'Apps'", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own database, so the damage of one cannot affect the next.
        RepositoryFixture local(GetParam());
        auto t = tree();
        local.commit(t);
        local.database->queue().inDatabase([&](SQLiteConnection& db) {
            db.execute("PRAGMA foreign_keys = OFF");
            db.execute(c.sql);
            db.execute("PRAGMA foreign_keys = ON");
        });
        auto& repo = *local.repository;
        const auto& apps = t.at("Apps");
        // Runs one read and accepts either outcome the case asks for: the exact corruptRow error,
        // or no error when the table is empty. Exceptions of other types are not caught and fail
        // the test.
        auto expectCorrupt = [&](const std::function<void()>& read) {
            try {
                read();
                if (!c.table.empty()) ADD_FAILURE() << "no error";
            } catch (const StorageError& error) {
                EXPECT_EQ(error, StorageError::corruptRow(c.table)) << error.what();
            }
        };
        if (c.table == "scan_snapshot" || c.name == "root id that is no UUID") {
            expectCorrupt([&] {
                auto snapshot = repo.snapshot(t.snapshot.id);
                if (c.table.empty()) {
                    EXPECT_EQ(snapshot->rootNodeID, std::nullopt);
                }
            });
            // The changed scope ID no longer selects the row.
            if (c.name != "bad scope id") expectCorrupt([&] { repo.snapshots(t.snapshot.scopeID); });
        } else if (c.name == "bad snapshot id") {
            // The node is read by its own ID, because the snapshot's original ID no longer matches
            // the altered row.
            expectCorrupt([&] { repo.node(apps.id); });
        } else {
            expectCorrupt([&] {
                auto all = repo.allNodes(t.snapshot.id);
                if (c.table.empty()) {
                    auto found = std::find_if(all.begin(), all.end(), [](auto& n) { return n.relativePath == "Apps"; });
                    // An undecodable parent is read as no parent instead of failing the row.
                    EXPECT_EQ(found->parentID, std::nullopt);
                }
            });
            // Apps is a child of the root, so listing the root's children has to decode the
            // damaged row. With the parent set to NULL it is no longer a child, and the read must
            // simply succeed.
            expectCorrupt([&] { repo.children(t.nodes[0].id, t.snapshot.id); });
            // The single read goes by path because the uuid cases replace the ID that the tree
            // remembers.
            expectCorrupt([&] { repo.node("Apps", t.snapshot.id); });
        }
    }
}
