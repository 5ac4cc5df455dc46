/*
 * Checks the plain values behind the display: the map's filter, the cleanup queue, the routes, the
 * catalogue of installed applications and the paths of files related to them. The filter, queue
 * and route tests work on the values alone, with identifiers made on the spot. The catalogue is
 * built from a small tree in memory, which hands out children through a lookup function. Much of
 * this rests on equality, so the tests also pin down which differences count, such as the order of
 * ids in a queue.
 */
#include "Presentation/AppCatalog.hpp"
#include "Presentation/AppRoute.hpp"
#include "Presentation/CleanupQueue.hpp"
#include "Presentation/MapFilter.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace bytegarden;

// Two conditions can be active, one on kinds and one on detectors, and a node stays bright when it
// meets each active one. With none active nothing fades.
TEST(MapFilter, FadingRules) {
    MapFilter filter;
    // The tests rely on each default-constructed identifier being a new, distinct one.
    NodeID a, b;
    EXPECT_FALSE(filter.isActive());
    EXPECT_FALSE(filter.dims(a, CategoryColor::regular));

    filter.toggleKind(CategoryColor::directory);
    EXPECT_TRUE(filter.dims(a, CategoryColor::regular));
    EXPECT_FALSE(filter.dims(a, CategoryColor::directory));

    MapFilter detectorsOnly;
    detectorsOnly.toggleDetector("downloads");
    // With a detector on and nothing highlighted yet, even a directory fades, as the detector
    // condition looks at the node's identity and not at its kind.
    EXPECT_TRUE(detectorsOnly.dims(a, CategoryColor::directory));
    detectorsOnly.highlighted = {a};
    EXPECT_FALSE(detectorsOnly.dims(a, CategoryColor::regular));
    EXPECT_TRUE(detectorsOnly.dims(b, CategoryColor::regular));

    filter.toggleDetector("downloads");
    filter.highlighted = {a};
    // Both conditions now hold together: a as a directory passes, a as a regular file fails by its
    // kind, and b as a directory fails because it is not highlighted.
    EXPECT_FALSE(filter.dims(a, CategoryColor::directory));
    EXPECT_TRUE(filter.dims(a, CategoryColor::regular));
    EXPECT_TRUE(filter.dims(b, CategoryColor::directory));

    MapFilter highlightedOnly;
    highlightedOnly.highlighted = {a};
    // Highlighted ids have no effect until a detector is switched on, so a leftover set can't fade
    // the map.
    EXPECT_FALSE(highlightedOnly.isActive());
    EXPECT_FALSE(highlightedOnly.dims(b, CategoryColor::regular));

    MapFilter before = filter;
    filter.toggleKind(CategoryColor::package);
    filter.toggleKind(CategoryColor::package);
    filter.toggleDetector("x");
    filter.toggleDetector("x");
    // Toggling twice leaves no trace, such as an empty entry, that would make equal filters
    // compare unequal.
    EXPECT_EQ(filter, before);
    filter.clear();
    EXPECT_EQ(filter, MapFilter{});
}

TEST(MapFilter, EqualityAndHashIgnoreInsertionOrder) {
    MapFilter x, y;
    x.toggleKind(CategoryColor::directory);
    x.toggleKind(CategoryColor::special);
    y.toggleKind(CategoryColor::special);
    y.toggleKind(CategoryColor::directory);
    EXPECT_EQ(x, y);
    // Equal filters need equal hashes to work as keys in unordered containers, so the hash must
    // not depend on the order in which kinds were switched on.
    EXPECT_EQ(std::hash<MapFilter>{}(x), std::hash<MapFilter>{}(y));
}

// The set holds the matches and their ancestors, so that the folders on the way to a match stay
// bright too.
TEST(MapFilter, HighlightSetWalksUpOnce) {
    NodeID root, a, b, match, sibling;
    std::map<NodeID, NodeID> parents{{a, root}, {b, a}, {match, b}, {sibling, b}};
    int calls = 0;
    auto parent = [&](const NodeID& id) -> std::optional<NodeID> {
        ++calls;
        auto it = parents.find(id);
        if (it == parents.end()) return std::nullopt;
        return it->second;
    };
    EXPECT_TRUE(MapFilter::highlightSet({}, parent).empty());
    auto one = MapFilter::highlightSet({match}, parent);
    EXPECT_EQ(one, (std::unordered_set<NodeID>{match, b, a, root}));
    calls = 0;
    auto two = MapFilter::highlightSet({match, sibling}, parent);
    EXPECT_EQ(two.size(), 5u);
    // The match asks for its own parent and for those of b, a and root, which makes four calls,
    // the last without a result. The sibling adds one call, finds b already in the set and stops.
    // Walking its whole chain again would make eight.
    EXPECT_EQ(calls, 5); // the sibling stops at its shared parent

    NodeID x, y;
    auto cycle = [&](const NodeID& id) -> std::optional<NodeID> { return id == x ? y : x; };
    // Stopping at an id already in the set also ends a walk through parents that form a circle: x
    // leads to y, and y back to x.
    EXPECT_EQ(MapFilter::highlightSet({x}, cycle).size(), 2u);
    auto endless = [](const NodeID&) -> std::optional<NodeID> { return NodeID(); };
    // Here each call invents a new parent, so no id ever repeats and the limit has to end the
    // walk. The 4096 ids include the starting one.
    EXPECT_EQ(MapFilter::highlightSet({x}, endless).size(), 4096u);
}

// The queue keeps ids in the order they were added, without duplicates, and all from one snapshot:
// {a, b, a} gives a, b, and adding {b, c} then appends just c.
TEST(CleanupQueue, StagingIsBoundToOneSnapshot) {
    SnapshotID s, t;
    NodeID a, b, c, d;
    CleanupQueue queue;
    queue.add(std::vector<NodeID>{a, b, a}, s);
    EXPECT_EQ(queue.ids, (std::vector<NodeID>{a, b}));
    queue.add(std::vector<NodeID>{b, c}, s);
    EXPECT_EQ(queue.ids, (std::vector<NodeID>{a, b, c}));
    queue.add(std::vector<NodeID>{}, s);
    EXPECT_EQ(queue.count(), 3u);
    queue.remove(b);
    EXPECT_EQ(queue.ids, (std::vector<NodeID>{a, c}));
    queue.remove(d);
    EXPECT_EQ(queue.count(), 2u);
    // Ids of another snapshot replace the queue instead of joining it, as one queue must not mix
    // nodes of two scans.
    queue.add(std::unordered_set<NodeID>{d}, t);
    EXPECT_EQ(queue.ids, (std::vector<NodeID>{d}));
    EXPECT_EQ(queue.snapshotID, t);
    // Even an addition without ids moves the queue to its snapshot and so drops what was staged
    // for the other one. With the same snapshot, as above, it changes nothing.
    queue.add(std::vector<NodeID>{}, s);
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(queue.snapshotID, s);

    CleanupQueue emptied;
    emptied.add(std::vector<NodeID>{a}, s);
    emptied.remove(a);
    CleanupQueue cleared = emptied;
    cleared.clear();
    // Removing the last id is not the same as clearing: the queue stays bound to its snapshot,
    // while clear gives back the state of a new queue.
    EXPECT_NE(emptied, cleared);
    EXPECT_EQ(cleared, CleanupQueue{});

    CleanupQueue ab, ba;
    ab.add(std::vector<NodeID>{a, b}, s);
    ba.add(std::vector<NodeID>{b, a}, s);
    EXPECT_NE(ab, ba);
}

TEST(AppRoute, TitlesRoutesAndEquality) {
    SnapshotID s;
    NodeID n;
    // Equality covers both the kind of the route and the values it carries, so the same snapshot
    // with and without a node makes two routes.
    EXPECT_NE(AppRoute(AppRoute::Explore{s, std::nullopt}), AppRoute(AppRoute::Explore{s, n}));
    EXPECT_EQ(AppRoute(AppRoute::Explore{s, n}), AppRoute(AppRoute::Explore{s, n}));
    EXPECT_EQ(std::hash<AppRoute>{}(AppRoute::Explore{s, n}), std::hash<AppRoute>{}(AppRoute::Explore{s, n}));
    EXPECT_NE(AppRoute(AppRoute::Search{s}), AppRoute(AppRoute::Insights{s}));
    EXPECT_EQ(AppRoute(AppRoute::Scan{JobID()}).title(), "Scanning");
    EXPECT_EQ(AppRoute(AppRoute::Queue{}).title(), "Cleanup queue");
    // The queue and the review of a plan have separate titles but count as one place in the
    // diagnostics.
    EXPECT_EQ(AppRoute(AppRoute::Queue{}).diagnosticRoute(), UIRoute::cleanup);
    EXPECT_EQ(AppRoute(AppRoute::Cleanup{PlanID()}).title(), "Review cleanup");
    EXPECT_EQ(AppRoute(AppRoute::Cleanup{PlanID()}).diagnosticRoute(), UIRoute::cleanup);
    EXPECT_EQ(AppRoute().title(), "Welcome");
    EXPECT_EQ(AppRoute(AppRoute::LargeFiles{s}).diagnosticRoute(), UIRoute::largeFiles);
}

namespace {
// A small scan in memory. Each call of add returns the node, which then serves as the parent of
// further calls.
struct Tree {
    SnapshotID snapshot;
    std::map<NodeID, std::vector<FileNode>> children;

    FileNode add(const std::optional<FileNode>& parent, const std::string& name, FileKind kind,
                 std::int64_t allocated = 0, FileNodeFlags flags = {}) {
        // The root's path is empty, so its children take their bare name: "Applications", and
        // below it "Applications/Utilities", without a slash in front.
        std::string path = parent ? (parent->relativePath.empty() ? name : parent->relativePath + "/" + name) : "";
        FileNode node(NodeID(), snapshot, parent ? std::optional<NodeID>(parent->id) : std::nullopt, std::nullopt, path,
                      name, kind, allocated, allocated, std::nullopt, 0, flags, std::nullopt);
        // The root itself isn't stored, as no lookup by parent could return it; the test passes it
        // to the catalogue directly.
        if (parent) children[parent->id].push_back(node);
        return node;
    }
    AppCatalog::ChildrenLookup lookup() const {
        // The function keeps a pointer to this tree, so the tree must outlive it. An id without
        // children gives an empty list, not an error.
        return [this](const NodeID& id) {
            auto it = children.find(id);
            return it == children.end() ? std::vector<FileNode>{} : it->second;
        };
    }
};
} // namespace

TEST(AppCatalog, FindsApplicationsWhereTheyAreInstalled) {
    Tree tree;
    ScanSnapshot snapshot;
    snapshot.id = tree.snapshot;
    auto root = tree.add(std::nullopt, "disk", FileKind::directory);
    tree.add(root, "Root.app", FileKind::package, 10);
    auto apps = tree.add(root, "Applications", FileKind::directory);
    tree.add(apps, "Zed.app", FileKind::package, 50);
    tree.add(apps, "alpha.app", FileKind::package, 50);
    tree.add(apps, ".app", FileKind::package, 60);
    tree.add(apps, "Tool.APP", FileKind::package, 60);
    tree.add(apps, "Hidden.app", FileKind::package, 60, FileNodeFlags::excluded);
    tree.add(apps, "Gone.app", FileKind::package, 5, FileNodeFlags::stale);
    tree.add(apps, "Folder.app", FileKind::directory, 30); // as a Linux scan records a bundle
    tree.add(apps, "Notes.app", FileKind::regular, 40);
    auto utilities = tree.add(apps, "Utilities", FileKind::directory);
    tree.add(utilities, "Nested.app", FileKind::package, 70);
    auto users = tree.add(root, "Users", FileKind::directory);
    auto someone = tree.add(users, "someone", FileKind::directory);
    auto mine = tree.add(someone, "Applications", FileKind::directory);
    tree.add(mine, "Mine.app", FileKind::package, 20);
    auto blocked = tree.add(users, "blocked", FileKind::directory);
    // The folder couldn't be read in the scan, so the search must not go into it. Its entry of 99
    // bytes would lead the list if it did.
    auto blockedApps = tree.add(blocked, "Applications", FileKind::directory, 0, FileNodeFlags::inaccessible);
    tree.add(blockedApps, "Never.app", FileKind::package, 99);

    auto catalog = AppCatalog::build(snapshot, root, tree.lookup());
    std::vector<std::string> names;
    for (const auto& app : catalog.apps) names.push_back(app.name);
    // Larger first. Zed and alpha tie at 50, and Zed leads, which an order blind to case would
    // turn round. Missing are the entry with no name before ".app", the one ending in ".APP", the
    // excluded one, the regular file, and the one nested a level deeper in Utilities.
    EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "Folder", "Mine", "Root", "Gone"}));
    EXPECT_EQ(catalog.snapshotID, snapshot.id);
    // 50 + 50 + 30 + 20 + 10 + 5: the removed application still counts towards the sum.
    EXPECT_EQ(catalog.allocatedBytes(), 165);
    EXPECT_TRUE(catalog.apps.back().isRemoved);

    auto failing = [](const NodeID&) -> std::vector<FileNode> { throw std::runtime_error("read failed"); };
    // An error of the lookup reaches the caller, so a failed read can't pass for a catalogue with
    // few applications.
    EXPECT_THROW(AppCatalog::build(snapshot, root, failing), std::runtime_error);
}

// The argument is the identifier of the running program itself. Each step adds a reason that
// outranks those before it while they still hold, so the answers show the order: already removed,
// this program, the operating system, still running.
TEST(AppCatalog, UninstallBlockersInOrder) {
    Tree tree;
    auto node = tree.add(std::nullopt, "Thing.app", FileKind::package);
    InstalledApp app(node);
    EXPECT_EQ(app.uninstallBlocker(std::nullopt), std::nullopt);
    app.isRunning = true;
    EXPECT_EQ(app.uninstallBlocker("own.id"), "Quit it first");
    app.bundleIdentifier = "com.apple.thing";
    EXPECT_TRUE(app.isApplePlatform());
    EXPECT_EQ(app.uninstallBlocker(std::nullopt), "Part of the operating system");
    EXPECT_EQ(app.uninstallBlocker("com.apple.thing"), "This is Bytegarden");
    app.isRemoved = true;
    EXPECT_EQ(app.uninstallBlocker("com.apple.thing"), "Already moved to the Trash");
    app.bundleIdentifier = "com.applesauce";
    // The prefix has to end at a dot, so an identifier that merely begins with the same letters is
    // not taken for a system one.
    EXPECT_FALSE(app.isApplePlatform());
}

TEST(RelatedFiles, Candidates) {
    auto withID = RelatedFiles::candidates("org.example.tool", "Tool", "");
    // Eleven paths come from the identifier and two from the name.
    ASSERT_EQ(withID.size(), 13u);
    EXPECT_EQ(withID.front(), "Library/Application Support/org.example.tool");
    EXPECT_EQ(withID[4], "Library/Saved Application State/org.example.tool.savedState");
    EXPECT_EQ(withID.back(), "Library/Logs/Tool");

    EXPECT_EQ(RelatedFiles::candidates(std::nullopt, "Tool", "Users/someone"),
              (std::vector<std::string>{"Users/someone/Library/Application Support/Tool", "Users/someone/Library/Logs/Tool"}));
    // An identifier that is ".." or holds a slash would lead out of the folder it is put into. It
    // is treated as missing, which leaves the two paths made from the name.
    EXPECT_EQ(RelatedFiles::candidates("..", "Tool", "").size(), 2u);
    EXPECT_EQ(RelatedFiles::candidates("a/b", "Tool", "").size(), 2u);
    // With equal identifier and name the two paths from the name repeat two from the identifier,
    // and each path is listed once: 13 - 2 = 11.
    EXPECT_EQ(RelatedFiles::candidates("Same", "Same", "").size(), 11u);
    // A home that is absolute or contains ".." gives no paths at all, not even those from the
    // name, because each path would start with it.
    EXPECT_TRUE(RelatedFiles::candidates("x", "Tool", "/Users/someone").empty());
    EXPECT_TRUE(RelatedFiles::candidates("x", "Tool", "Users/../etc").empty());
    // 255 is the longest name accepted, the usual limit of a file system; one character more and
    // nothing is offered.
    EXPECT_EQ(RelatedFiles::candidates(std::nullopt, std::string(256, 'n'), "").size(), 0u);
    EXPECT_EQ(RelatedFiles::candidates(std::nullopt, std::string(255, 'n'), "").size(), 2u);
    // The length is given because the literal would otherwise end at its zero byte and leave a
    // harmless "a".
    EXPECT_FALSE(RelatedFiles::safeComponent(std::string("a\0b", 3)));
    EXPECT_EQ(RelatedFiles::safeComponent(" padded "), " padded ");
}
