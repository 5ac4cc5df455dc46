// The explore state over a snapshot committed to a real database file and read back.
#include "Presentation/ExploreModel.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

using namespace bytegarden;

namespace {
// Owns one uniquely named folder under the system's temporary directory and deletes it, with
// everything inside, on destruction. Copying is disabled because the first copy to be destroyed
// would delete the folder while the other still uses it.
class TemporaryDatabaseFolder {
public:
    TemporaryDatabaseFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bytegarden-explore-XXXXXX").string();
        // mkdtemp replaces the six trailing X characters in place, so it needs the writable buffer
        // of the string. path_ is set only after success; when the constructor throws, the
        // destructor does not run and nothing is removed.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TemporaryDatabaseFolder() {
        // The overload with an error code reports a failed removal through its argument, so a
        // leftover file cannot make the destructor throw.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDatabaseFolder(const TemporaryDatabaseFolder&) = delete;
    TemporaryDatabaseFolder& operator=(const TemporaryDatabaseFolder&) = delete;
    // Only the outer temporary folder exists at first. Nothing here creates the "Bytegarden"
    // level, so opening the database has to.
    std::filesystem::path database() const { return path_ / "Bytegarden" / "local.sqlite"; }

private:
    std::filesystem::path path_;
};

// One scan's nodes, added by relative path; a folder's parent must be added first.
struct ScanTree {
    ScanSnapshot snapshot;
    // Nodes in the order they were added, root first; this list is what gets committed.
    std::vector<FileNode> nodes;
    // Copies of the same nodes keyed by relative path, with the root under the empty string. Tests
    // use it to turn a readable path into a node ID.
    std::map<std::string, FileNode> byPath;

    // The snapshot keeps the ID it was constructed with, and each added node is stamped with that
    // ID. The fixed creation time keeps runs repeatable.
    explicit ScanTree(const ScopeID& scopeID, const JobID& jobID) {
        snapshot.scopeID = scopeID;
        snapshot.jobID = jobID;
        snapshot.createdAt = dateFromUnixSeconds(1'800'000'000);
        snapshot.engineVersion = "scan-engine-0.1.0";
        snapshot.accountingPolicyVersion = "accounting-1";
        snapshot.exclusionPolicyVersion = "none";
    }

    // Adds one node and keeps the list, the path map and the snapshot's count in step. The empty
    // path makes the root. Adding a path twice would leave two nodes in the list while the map
    // remembers only the later one.
    void add(const std::string& path, FileKind kind, std::int64_t logical, std::int64_t allocated,
             FileNodeFlags flags = {}) {
        std::optional<NodeID> parent;
        std::string name = "Home";
        if (!path.empty()) {
            auto slash = path.rfind('/');
            // "Music/Albums/one.flac" looks up "Music/Albums" and is named "one.flac"; "Music" has
            // no slash and looks up the root's empty key. A parent that was not added yet makes
            // at() throw std::out_of_range.
            parent = byPath.at(slash == std::string::npos ? "" : path.substr(0, slash)).id;
            name = slash == std::string::npos ? path : path.substr(slash + 1);
        } else {
            flags = flags | FileNodeFlags::scopeRoot;
        }
        // The fourth argument differs for each node of a tree because it follows the list size:
        // "1:10" for the root, "1:11" for the next node. A second tree repeats the same values.
        FileNode node(NodeID(), snapshot.id, parent, "1:" + std::to_string(nodes.size() + 10), path, name, kind, logical,
                      allocated, std::nullopt, 0, flags, std::nullopt);
        if (path.empty()) snapshot.rootNodeID = node.id;
        nodes.push_back(node);
        byPath.insert_or_assign(path, node);
        snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
    }
    const FileNode& at(const std::string& path) const { return byPath.at(path); }
};

// Saves the scope and the job first, since the snapshot committed last refers to both by ID. The
// test calls this twice with one scope ID, so saving a scope that is already stored must work.
void store(SQLiteLocalStore& local, SQLiteSnapshotRepository& repository, const ScanTree& tree) {
    VolumeScope scope;
    scope.id = tree.snapshot.scopeID;
    scope.volumeUUID = "volume";
    scope.displayName = "Home";
    local.save(scope);
    local.save(ScanJob(tree.snapshot.jobID, scope.id, tree.snapshot.createdAt, tree.snapshot.createdAt,
                       ScanPhase::finished, ScanStatus::completed, ScanCounters{}, "scan-engine-0.1.0", "none",
                       std::nullopt));
    repository.commit(tree.snapshot, AsyncArray<FileNode>(tree.nodes));
}

std::vector<std::string> names(const std::vector<FileNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.displayName);
    return out;
}

std::vector<std::string> names(const std::vector<Breadcrumb>& crumbs) {
    std::vector<std::string> out;
    for (const auto& c : crumbs) out.push_back(c.name);
    return out;
}
} // namespace

// Walks one model through a whole session, so each step starts from the folder, selection and size
// mode the previous steps left behind. Moving a step changes what later expectations see.
TEST(ExploreStoredSnapshot, NavigatesASnapshotReadBackFromTheDatabase) {
    TemporaryDatabaseFolder folder;
    const ScopeID scopeID;
    ScanTree tree(scopeID, JobID());
    tree.add("", FileKind::directory, 1000, 1000);
    tree.add("Music", FileKind::directory, 600, 300);
    tree.add("Music/Albums", FileKind::directory, 500, 250);
    tree.add("Music/Albums/one.flac", FileKind::regular, 300, 150);
    tree.add("Music/Albums/two.flac", FileKind::regular, 200, 100);
    tree.add("Music/notes.txt", FileKind::regular, 100, 50);
    tree.add("Photos", FileKind::directory, 200, 400);
    tree.add("item10", FileKind::regular, 50, 50);
    tree.add("item9", FileKind::regular, 50, 50);
    tree.add("Tool.app", FileKind::package, 40, 40);
    tree.add("locked", FileKind::directory, 30, 30, FileNodeFlags::inaccessible);
    tree.add("empty.log", FileKind::regular, 0, 0);
    // A second snapshot in the same scope supplies node IDs that exist in the database but do not
    // belong to the snapshot being explored.
    ScanTree other(scopeID, JobID());
    other.add("", FileKind::directory, 1, 1);
    other.add("elsewhere", FileKind::directory, 1, 1);
    {
        // The store and repository share this database object, and all three go out of scope
        // before the file is opened again.
        auto database = LocalDatabase::open(folder.database());
        SQLiteLocalStore local(database);
        SQLiteSnapshotRepository repository(database);
        store(local, repository, tree);
        store(local, repository, other);
    }

    // A fresh connection to the file: everything below is read back from disk.
    auto repository = std::make_shared<SQLiteSnapshotRepository>(LocalDatabase::open(folder.database()));
    auto snapshot = repository->snapshot(tree.snapshot.id);
    ASSERT_TRUE(snapshot);

    // A start folder of another snapshot opens the root.
    ExploreModel model(*snapshot, repository, other.at("elsewhere").id, SizeMode::logical, ColorMode::kind);
    EXPECT_EQ(model.current().id, tree.at("").id);
    EXPECT_FALSE(model.canDrillUp());
    // The stored order puts "item10" before "item9"; the explore state orders equal sizes by natural name.
    EXPECT_EQ(names(model.children()),
              (std::vector<std::string>{"Music", "Photos", "item9", "item10", "Tool.app", "locked", "empty.log"}));
    // Two reasons put a child here: "locked" is inaccessible although it has 30 bytes, and
    // "empty.log" has no size.
    EXPECT_EQ(names(model.listedOnly()), (std::vector<std::string>{"locked", "empty.log"}));
    // Index 5 is "locked" in the order checked above; its 30 bytes give it no area in the map.
    EXPECT_EQ(model.treemapWeight(model.children()[5]), 0);
    // An ID from another snapshot throws, whereas a folder of this snapshot that cannot be entered
    // is refused silently, as checked further down.
    EXPECT_THROW(model.drillDown(other.at("elsewhere").id), ExploreError);

    // Down two levels and back up: the folder just left is selected.
    model.drillDown(tree.at("Music").id);
    model.drillDown(tree.at("Music/Albums").id);
    EXPECT_EQ(names(model.breadcrumbs()), (std::vector<std::string>{"Home", "Music", "Albums"}));
    EXPECT_EQ(names(model.children()), (std::vector<std::string>{"one.flac", "two.flac"}));
    model.drillUp();
    EXPECT_EQ(model.current().id, tree.at("Music").id);
    EXPECT_EQ(model.primarySelection(), tree.at("Music/Albums").id);
    EXPECT_EQ(model.selection().size(), 1u);
    EXPECT_EQ(model.parentName(model.children().front()), "Music");

    // Back to the root by its breadcrumb; refused folders change nothing.
    model.jump(model.breadcrumbs().front());
    EXPECT_TRUE(model.selection().empty());
    // "locked" is an inaccessible directory and "item9" a regular file, so neither opens.
    // "Tool.app" does open, because a package counts as a folder even with no children stored.
    model.drillDown(tree.at("locked").id);
    model.drillDown(tree.at("item9").id);
    EXPECT_EQ(model.current().id, tree.at("").id);
    model.drillDown(tree.at("Tool.app").id);
    EXPECT_EQ(model.current().id, tree.at("Tool.app").id);
    model.jump(model.breadcrumbs().front());

    // On disk, "Photos" outweighs "Music"; the selection survives the new measure.
    model.select(tree.at("item9").id, false);
    model.setSizeMode(SizeMode::allocated);
    // By allocated bytes "Photos" has 400 against 300 for "Music"; by logical bytes it was 200
    // against 600.
    EXPECT_EQ(names(model.children()).front(), "Photos");
    EXPECT_EQ(model.primarySelection(), tree.at("item9").id);

    // A folder loaded for the map: the arrow keys move among its children.
    EXPECT_EQ(names(model.loadChildren(tree.at("Music").id)), (std::vector<std::string>{"Albums", "notes.txt"}));
    model.select(tree.at("Music/Albums").id, false);
    // One step forward goes from "Albums" (250 allocated) to "notes.txt" (50), following the order
    // of the children just loaded.
    model.moveSelection(1);
    EXPECT_EQ(model.primarySelection(), tree.at("Music/notes.txt").id);
    // The logical size of "notes.txt" is 100, so 50 shows that the allocated size is summed.
    EXPECT_EQ(model.selectedAllocatedBytes(), 50);

    // A start folder of this snapshot opens there, with the path read from the stored ancestors.
    ExploreModel deep(*snapshot, repository, tree.at("Music/Albums").id, SizeMode::logical, ColorMode::age);
    EXPECT_EQ(names(deep.breadcrumbs()), (std::vector<std::string>{"Home", "Music", "Albums"}));
    EXPECT_TRUE(deep.canDrillUp());
}
