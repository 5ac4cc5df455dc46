/*
 * Checks the model behind the explore view: which folder it shows, how the children are ordered,
 * what is selected and how items are described. A repository in memory stands behind the model,
 * and the fixture fills it with nodes and builds models from it. Nodes have to be added before the
 * model that should list them, since the model keeps the children it has loaded. The repository
 * stays shared with the test, which can make reads fail or count them after the model was built.
 */
#include "Presentation/ExploreModel.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace bytegarden;
using namespace std::chrono;

namespace {
// An in-memory repository; children come back in the stored order (logical bytes, then name).
class MemoryRepository : public SnapshotRepository {
public:
    std::map<NodeID, FileNode> nodes;
    // Lists ids, and the nodes are looked up when children are read. Each id listed here must
    // therefore be in nodes by then, or at() throws.
    std::map<NodeID, std::vector<NodeID>> childIDs;
    std::optional<NodeID> rootID;
    bool failChildren = false;
    bool failNodes = false;
    int childrenCalls = 0;

    void commit(const ScanSnapshot&, AsyncSequence<FileNode>) override {}
    std::optional<ScanSnapshot> snapshot(const SnapshotID&) override { return std::nullopt; }
    std::vector<ScanSnapshot> snapshots(const ScopeID&) override { return {}; }
    std::optional<FileNode> root(const SnapshotID&) override {
        if (!rootID) return std::nullopt;
        return nodes.at(*rootID);
    }
    std::optional<FileNode> node(const NodeID& id) override {
        if (failNodes) throw std::runtime_error("node read failed");
        auto it = nodes.find(id);
        if (it == nodes.end()) return std::nullopt;
        return it->second;
    }
    std::vector<FileNode> children(const NodeID& parent, const SnapshotID&) override {
        // Counted before the failure check, so failed reads count as well.
        ++childrenCalls;
        if (failChildren) throw std::runtime_error("children read failed");
        std::vector<FileNode> out;
        for (const auto& id : childIDs[parent]) out.push_back(nodes.at(id));
        // Sorted by logical size whatever measure the model shows, so an order by allocated size
        // in a test must be the model's own work.
        std::stable_sort(out.begin(), out.end(), [](const FileNode& a, const FileNode& b) {
            if (a.logicalBytes != b.logicalBytes) return a.logicalBytes > b.logicalBytes;
            return a.displayName < b.displayName;
        });
        return out;
    }
    void deleteSnapshot(const SnapshotID&) override {}
};

// Holds one snapshot and its repository. Nodes carry the fixture's snapshot id, by which the model
// tells them from those of other scans.
struct Fixture {
    SnapshotID snapshotID;
    ScanSnapshot snapshot;
    std::shared_ptr<MemoryRepository> repository = std::make_shared<MemoryRepository>();

    Fixture() { snapshot.id = snapshotID; }

    FileNode add(const std::optional<FileNode>& parent, const std::string& name, FileKind kind, std::int64_t logical,
                 std::int64_t allocated, FileNodeFlags flags = {}, std::optional<Date> modified = std::nullopt) {
        // A child of the root has its bare name as path, since the root's own path is empty.
        std::string path = !parent ? "" : parent->relativePath.empty() ? name : parent->relativePath + "/" + name;
        FileNode node(NodeID(), snapshotID, parent ? std::optional<NodeID>(parent->id) : std::nullopt, "1:1", path,
                      name, kind, logical, allocated, modified, 0, flags, std::nullopt);
        repository->nodes.insert_or_assign(node.id, node);
        // A node without a parent becomes the root; adding a second one would replace the first as
        // root.
        if (parent) repository->childIDs[parent->id].push_back(node.id);
        else repository->rootID = node.id;
        return node;
    }
    ExploreModel model(std::optional<NodeID> start = std::nullopt, SizeMode mode = SizeMode::logical) {
        // The model gets the shared repository, not a copy, so a flag such as failChildren also
        // affects models that already exist.
        return ExploreModel(snapshot, repository, start, mode, ColorMode::kind);
    }
};

std::vector<std::string> names(const std::vector<FileNode>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.displayName);
    return out;
}
} // namespace

TEST(ExploreModel, ConstructionFallsBackToTheRoot) {
    Fixture f;
    // Nothing has been added yet: a snapshot without a root can't be explored, and the constructor
    // says so with its own error.
    EXPECT_THROW(f.model(), ExploreError);
    auto root = f.add(std::nullopt, "root", FileKind::directory, 10, 10);
    auto sub = f.add(root, "sub", FileKind::directory, 10, 10);
    EXPECT_EQ(f.model(sub.id).current().id, sub.id);
    // An unknown start, such as a node remembered from elsewhere, leads to the root and not to an
    // error.
    EXPECT_EQ(f.model(NodeID()).current().id, root.id);
    FileNode foreign(NodeID(), SnapshotID(), std::nullopt, std::nullopt, "", "x", FileKind::directory, 0, 0,
                     std::nullopt, 0, {}, std::nullopt);
    f.repository->nodes.insert_or_assign(foreign.id, foreign);
    // The repository knows this node, but it belongs to another snapshot. Finding the id is
    // therefore not enough; the snapshot has to match too.
    EXPECT_EQ(f.model(foreign.id).current().id, root.id);
    f.repository->failChildren = true;
    // Falling back to the root is for a start that doesn't fit. A failed read passes through as it
    // is.
    EXPECT_THROW(f.model(), std::runtime_error);
}

TEST(ExploreModel, ChildrenOrderByMeasureThenNaturalName) {
    Fixture f;
    auto root = f.add(std::nullopt, "root", FileKind::directory, 0, 0);
    f.add(root, "file10", FileKind::regular, 5, 8);
    f.add(root, "File9", FileKind::regular, 5, 8);
    f.add(root, "big", FileKind::regular, 100, 4);
    f.add(root, "onDisk", FileKind::regular, 50, 4096);
    auto model = f.model();
    // By logical size: 100, 50, then the two with 5. The tie goes by name with numbers read as
    // numbers and case ignored, so 9 comes before 10.
    EXPECT_EQ(names(model.children()), (std::vector<std::string>{"big", "onDisk", "File9", "file10"}));
    model.setSizeMode(SizeMode::allocated);
    // By allocated size: 4096, 8, 8 and 4, so the largest file by content now comes last.
    EXPECT_EQ(names(model.children()), (std::vector<std::string>{"onDisk", "File9", "file10", "big"}));
    int before = f.repository->childrenCalls;
    model.setSizeMode(SizeMode::allocated);
    // Setting the mode already in use is not skipped: it reads the children again, exactly once.
    EXPECT_EQ(f.repository->childrenCalls, before + 1);
}

TEST(ExploreModel, NavigationAndBreadcrumbs) {
    Fixture f;
    auto root = f.add(std::nullopt, "root", FileKind::directory, 30, 30);
    auto a = f.add(root, "a", FileKind::directory, 20, 20);
    auto pkg = f.add(root, "Tool.app", FileKind::package, 5, 5);
    auto file = f.add(root, "f", FileKind::regular, 3, 3);
    auto link = f.add(root, "l", FileKind::symlink, 1, 1);
    auto locked = f.add(root, "locked", FileKind::directory, 9, 9, FileNodeFlags::inaccessible);
    auto skipped = f.add(root, "skipped", FileKind::directory, 0, 0, FileNodeFlags::excluded);
    auto b = f.add(a, "b", FileKind::directory, 20, 20);

    auto model = f.model();
    EXPECT_FALSE(model.canDrillUp());
    // Going up from the root does nothing and raises no error.
    model.drillUp();
    EXPECT_EQ(model.current().id, root.id);
    // A file, a link, an unreadable folder and an excluded one are known children that can't be
    // entered, so the call leaves the model where it is. An id the model doesn't know is an error
    // instead.
    for (const auto& refused : {file, link, locked, skipped}) {
        model.drillDown(refused.id);
        EXPECT_EQ(model.current().id, root.id) << refused.displayName;
    }
    EXPECT_THROW(model.drillDown(NodeID()), ExploreError);
    // A package can be entered like a folder, although the view describes it as one item.
    model.drillDown(pkg.id);
    EXPECT_EQ(model.current().id, pkg.id);
    model.jump(model.breadcrumbs().front());
    model.drillDown(a.id);
    model.drillDown(b.id);
    ASSERT_EQ(model.breadcrumbs().size(), 3u);
    EXPECT_EQ(model.breadcrumbs()[0].name, "root");
    EXPECT_EQ(model.breadcrumbs()[2].id, b.id);

    model.drillUp();
    EXPECT_EQ(model.current().id, a.id);
    // Going up selects the folder just left, so the user sees where they came from.
    EXPECT_EQ(model.selection(), (std::unordered_set<NodeID>{b.id}));
    EXPECT_EQ(model.primarySelection(), b.id);
    // The last breadcrumb is the folder already shown. Jumping to it stays there but clears the
    // selection.
    model.jump(model.breadcrumbs().back());
    EXPECT_TRUE(model.selection().empty());

    model.jump(model.breadcrumbs().front());
    // The folder has 9 recorded bytes and still weighs nothing in the map, because it couldn't be
    // read.
    EXPECT_EQ(model.treemapWeight(locked), 0);
    EXPECT_EQ(model.treemapWeight(a), 20);
    // Both have no weight, so the map has no area for them; they are reported here so that the
    // view can still list them.
    EXPECT_EQ(names(model.listedOnly()), (std::vector<std::string>{"locked", "skipped"}));
}

TEST(ExploreModel, DeepChainsAndFailedAncestorsCutTheBreadcrumbs) {
    Fixture f;
    auto node = f.add(std::nullopt, "root", FileKind::directory, 1, 1);
    for (int i = 0; i < 5000; ++i) node = f.add(node, "d" + std::to_string(i), FileKind::directory, 1, 1);
    auto model = f.model(node.id);
    // The chain is 5001 nodes long, and the walk up ends after 4096 parents. With the starting
    // folder that makes 4097 breadcrumbs, from d903 to d4999.
    EXPECT_EQ(model.breadcrumbs().size(), 4097u);
    EXPECT_NE(model.breadcrumbs().front().name, "root");

    Fixture g;
    auto root = g.add(std::nullopt, "root", FileKind::directory, 1, 1);
    auto a = g.add(root, "a", FileKind::directory, 1, 1);
    auto b = g.add(a, "b", FileKind::directory, 1, 1);
    // Taken out before the model is built. The root's child list still names this id, so reading
    // the root's children would now throw; the model starts at b and reads just the children of b.
    g.repository->nodes.erase(a.id);
    auto cut = g.model(b.id);
    // The walk ends at the first parent that can't be found. The root exists but is not added, as
    // the trail would then hide a gap.
    ASSERT_EQ(cut.breadcrumbs().size(), 1u);
    EXPECT_EQ(cut.breadcrumbs()[0].id, b.id);
}

TEST(ExploreModel, FailedReloadKeepsTheOldChildren) {
    Fixture f;
    auto root = f.add(std::nullopt, "root", FileKind::directory, 1, 1);
    auto a = f.add(root, "a", FileKind::directory, 1, 1);
    f.add(a, "inner", FileKind::regular, 1, 1);
    auto model = f.model();
    f.repository->failChildren = true;
    // The folder changes before its children are read, so after the error the model names the new
    // folder and still holds the children of the old one.
    EXPECT_THROW(model.drillDown(a.id), std::runtime_error);
    EXPECT_EQ(model.current().id, a.id);
    EXPECT_EQ(names(model.children()), (std::vector<std::string>{"a"}));
}

TEST(ExploreModel, CopiesAreIndependent) {
    Fixture f;
    auto root = f.add(std::nullopt, "root", FileKind::directory, 2, 2);
    auto a = f.add(root, "a", FileKind::directory, 1, 1);
    auto model = f.model();
    // The copy has its own folder, selection and known nodes; what it does afterwards must not
    // show in the first model.
    auto copy = model;
    copy.drillDown(a.id);
    copy.select(a.id, false);
    EXPECT_EQ(model.current().id, root.id);
    EXPECT_EQ(copy.current().id, a.id);
    // This node is never put into the repository, so the copy can know it from its cache alone.
    FileNode extra(NodeID(), f.snapshotID, a.id, std::nullopt, "a/x", "x", FileKind::regular, 1, 1, std::nullopt, 0,
                   {}, std::nullopt);
    copy.cache({extra});
    EXPECT_FALSE(model.node(extra.id));
    EXPECT_TRUE(copy.node(extra.id));
}

TEST(ExploreModel, SelectionRules) {
    Fixture f;
    auto root = f.add(std::nullopt, "root", FileKind::directory, 10, 10);
    auto a = f.add(root, "a", FileKind::regular, 3, 3);
    auto b = f.add(root, "b", FileKind::regular, 2, 2);
    auto c = f.add(root, "c", FileKind::regular, 1, 1);
    auto model = f.model();

    model.select(NodeID(), false);
    EXPECT_TRUE(model.selection().empty());
    model.select(a.id, false);
    model.select(NodeID(), true); // unknown: nothing changes, with extend as without
    model.select(NodeID(), false);
    EXPECT_EQ(model.selection(), (std::unordered_set<NodeID>{a.id}));
    // Extending adds an unselected node and makes it the primary one; on a selected node the same
    // call takes it out.
    model.select(b.id, true);
    EXPECT_EQ(model.primarySelection(), b.id);
    model.select(a.id, true); // not the primary: the primary stays
    EXPECT_EQ(model.primarySelection(), b.id);
    // a comes back in and b goes out, which leaves a as the single member, and the primary must be
    // a member.
    model.select(a.id, true);
    model.select(b.id, true); // the primary: another member takes over
    EXPECT_EQ(model.primarySelection(), a.id);
    model.select(a.id, true);
    EXPECT_FALSE(model.primarySelection());
    model.select(a.id, false);
    // Selecting nothing clears the selection even when the call asks to extend it.
    model.select(std::nullopt, true);
    EXPECT_TRUE(model.selection().empty());

    // The unknown id is dropped and the other two stay, with 3 + 1 = 4 logical bytes. Which of
    // them becomes the primary is left open; there just has to be one.
    model.setSelection({a.id, c.id, NodeID()});
    EXPECT_EQ(model.selection().size(), 2u);
    ASSERT_TRUE(model.primarySelection());
    // A set has no order of its own, so the nodes come back in the order of the list.
    EXPECT_EQ(names(model.selectedNodes()), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(model.selectedLogicalBytes(), 4);
    model.setSelection({});
    EXPECT_FALSE(model.primarySelection());

    // With nothing selected there is no place to move from, so even a step back selects the first
    // child.
    model.moveSelection(-1);
    EXPECT_EQ(model.primarySelection(), a.id);
    // Steps past the end stop at the last child: from position 0, five steps among three children
    // lead to position 2.
    model.moveSelection(5);
    EXPECT_EQ(model.primarySelection(), c.id);
    model.moveSelection(1);
    EXPECT_EQ(model.selection(), (std::unordered_set<NodeID>{c.id}));
}

// The map shows the contents of folders below the current one, so a selected node needn't be a
// child of the folder shown.
TEST(ExploreModel, ArrowKeysMoveAmongNestedSiblingsLoadedForTheMap) {
    Fixture f;
    auto root = f.add(std::nullopt, "root", FileKind::directory, 10, 10);
    auto folder = f.add(root, "folder", FileKind::directory, 5, 5);
    auto x = f.add(folder, "x", FileKind::regular, 3, 3);
    auto y = f.add(folder, "y", FileKind::regular, 2, 2);
    auto model = f.model();
    // Loads these children while the root stays current. The move from x then has to go through
    // x's own siblings, because the root's children contain neither x nor y.
    model.loadChildren(folder.id);
    model.select(x.id, false);
    model.moveSelection(1);
    EXPECT_EQ(model.primarySelection(), y.id);
}

TEST(ExploreModel, Descriptions) {
    Fixture f;
    Date now = dateFromUnixSeconds(1'800'000'000);
    auto root = f.add(std::nullopt, "root", FileKind::directory, 200, 200);
    auto locked = f.add(root, "locked", FileKind::directory, 50, 50, FileNodeFlags::inaccessible);
    // U+202E reverses the direction of the text after it and could make a name look like another
    // one. It stays in the node and is replaced when the label is made. The date is exactly 30
    // days old, the border between the first two age groups.
    auto file = f.add(root, "report\u202E.txt", FileKind::regular, 100, 100, {}, now - days(30));
    auto weird = f.add(root, "pkg", FileKind::package, 0, 0,
                       FileNodeFlags::inaccessible | FileNodeFlags::excluded | FileNodeFlags::stale);
    auto unknown = f.add(root, "u", FileKind::unknown, 0, 0);
    auto model = f.model();

    EXPECT_EQ(ExploreModel::category(locked), CategoryColor::inaccessible);
    // The node carries three flags and is a package besides; being unreadable decides its colour
    // before all of these.
    EXPECT_EQ(ExploreModel::category(weird), CategoryColor::inaccessible);
    EXPECT_EQ(ExploreModel::category(unknown), CategoryColor::special);
    // An age of exactly 30 days is already in the second group, and one second less is still in
    // the first.
    EXPECT_EQ(ExploreModel::ageBucket(file, now), 1);
    EXPECT_EQ(ExploreModel::ageBucket(file, now - seconds(1)), 0);
    // This node has no date, and an unknown age counts as the oldest group.
    EXPECT_EQ(ExploreModel::ageBucket(locked, now), 4);
    // Centuries apart, the age still counts as old rather than wrapping into the future.
    auto ancient = f.add(root, "ancient", FileKind::regular, 1, 1, {}, Date::min() + seconds(1));
    EXPECT_EQ(ExploreModel::ageBucket(ancient, now), 4);
    EXPECT_EQ(ExploreModel::ageBucket(file, now - days(30) + milliseconds(1)), 0);
    // The file is 30 days old now, so this moment makes it exactly 1095 days old, three years of
    // 365 days, where the last group begins. One millisecond earlier it is still in the group
    // before.
    EXPECT_EQ(ExploreModel::ageBucket(file, now + days(1095) - days(30)), 4);
    EXPECT_EQ(ExploreModel::ageBucket(file, now + days(1095) - days(30) - milliseconds(1)), 3);
    // Numbers outside 0 to 4 are drawn to the nearest end, so 7 gets the last label and -2 the
    // first.
    EXPECT_EQ(ExploreModel::ageLabel(7), "Older or unknown");
    EXPECT_EQ(ExploreModel::ageLabel(-2), "Last 30 days");
    EXPECT_EQ(ExploreModel::ageLabel(1), "1\u20136 months");
    // The order is fixed and doesn't follow the order in which the flags were combined above.
    EXPECT_EQ(ExploreModel::caveats(weird),
              (std::vector<std::string>{"Moved or changed after this scan", "Could not be read", "Excluded by your rules",
                                        "Package; shown as one item"}));
    // The root has no parent to name, so it gives its own name.
    EXPECT_EQ(model.parentName(root), "root");

    auto label = model.accessibilityLabel(locked);
    // 50 of the root's 200 bytes are 25%. The folder couldn't be read, so the number of its items
    // is called unknown rather than zero.
    EXPECT_EQ(label, "locked, Folder, 50 bytes, unknown item count, in root, 25% of parent, Could not be read");
    model.select(file.id, false);
    // 100 of 200 bytes are 50%. A file has no item count, and the selection is spoken at the end.
    EXPECT_EQ(model.accessibilityLabel(file), "report\uFFFD.txt, File, 100 bytes, in root, 50% of parent, selected");
    EXPECT_EQ(model.accessibilityLabel(root), "root, Folder, 200 bytes, 0 items, in root, 100% of parent");
}
