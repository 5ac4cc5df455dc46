/*
 * Checks the plain value types behind the application model without building a model, a database
 * or a window. The helpers in the unnamed namespace make file nodes and cleanup items from little
 * more than a path, so expected results can be written as short path lists. The tests share no
 * state and can run in any order.
 */
#include "BytegardenUI/AppModelState.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace bytegarden;

namespace {

// The path fills both text fields, and each call makes a fresh NodeID, so two nodes with the same
// path still differ by id.
FileNode node(const std::string& path) {
    return FileNode(NodeID(), SnapshotID(), std::nullopt, std::nullopt, path, path, FileKind::regular, 1, 4096,
                    std::nullopt, 0, FileNodeFlags(), std::nullopt);
}

CleanupPlanItem item(const std::string& path, bool isProtected, bool isCovered) {
    CleanupPlanItem i{node(path), std::nullopt, std::nullopt};
    if (isProtected) i.protection = ProtectionReason::systemPath;
    // This id belongs to no item in the list: the review lists depend on the cover being set, not
    // on finding the covering node.
    if (isCovered) i.coveredBy = NodeID();
    return i;
}

// Keeps the order of the items, so comparing the result also checks that a filtered list preserves
// plan order.
std::vector<std::string> paths(const std::vector<CleanupPlanItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.node.relativePath);
    return out;
}

} // namespace

TEST(AppModelStateTests, ViewModeParsesOnlyItsExactRawTexts) {
    EXPECT_EQ(parseExploreViewMode("treemap"), ExploreViewMode::treemap);
    EXPECT_EQ(parseExploreViewMode("table"), ExploreViewMode::table);
    // Near misses: other capitals, the labels shown to the user, empty text and a trailing space.
    for (const char* text : {"Treemap", "TABLE", "Map", "List", "", "treemap "})
        EXPECT_FALSE(parseExploreViewMode(text)) << text;
    EXPECT_EQ(exploreViewModeLabel(ExploreViewMode::treemap), "Map");
    EXPECT_EQ(exploreViewModeLabel(ExploreViewMode::table), "List");
    EXPECT_EQ(allExploreViewModes[0], ExploreViewMode::treemap);
    for (auto mode : allExploreViewModes) EXPECT_EQ(parseExploreViewMode(toText(mode)), mode);
}

TEST(AppModelStateTests, NewScanStateHasNoProgressYet) {
    JobID job;
    ScanState state(job, "Macintosh HD");
    EXPECT_EQ(state.jobID, job);
    EXPECT_EQ(state.scopeName, "Macintosh HD");
    EXPECT_FALSE(state.presentation);
    EXPECT_TRUE(state.warnings.empty());
    EXPECT_EQ(state.suppressedWarnings, 0);
    EXPECT_FALSE(state.isCancelling);
}

TEST(AppModelStateTests, UninstallIntentsDifferByTheOrderOfTheirPaths) {
    NodeID app;
    auto a = ScanIntent::uninstall(app, {"Applications/A.app", "Library/Caches/a"});
    auto b = ScanIntent::uninstall(app, {"Library/Caches/a", "Applications/A.app"});
    EXPECT_NE(a, b);
    EXPECT_EQ(a, ScanIntent::uninstall(app, {"Applications/A.app", "Library/Caches/a"}));
    EXPECT_NE(ScanIntent::explore(), ScanIntent::applications());
    EXPECT_EQ(ScanIntent(), ScanIntent::explore());
    // Four values go in, but the two explore intents are equal and must hash alike, which leaves
    // 3.
    std::unordered_set<ScanIntent> set{a, b, ScanIntent::explore(), ScanIntent::explore()};
    EXPECT_EQ(set.size(), 3u);
}

TEST(AppModelStateTests, ReviewListsFollowProtectionAndCover) {
    CleanupFlow empty(CleanupPlan{}, {});
    EXPECT_TRUE(empty.actionable().empty() && empty.blocked().empty() && empty.covered().empty());
    EXPECT_EQ(empty.stage, CleanupFlow::Stage::reviewing);
    EXPECT_FALSE(empty.acknowledged || empty.receipt || empty.error);

    // The two flags are independent: "b" has both and appears in blocked and covered, while only
    // "a" and "e", with neither, are actionable.
    CleanupFlow flow(CleanupPlan{}, {item("a", false, false), item("b", true, true), item("c", true, false),
                                     item("d", false, true), item("e", false, false)});
    EXPECT_EQ(paths(flow.actionable()), (std::vector<std::string>{"a", "e"}));
    EXPECT_EQ(paths(flow.blocked()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(paths(flow.covered()), (std::vector<std::string>{"b", "d"}));
}

// Painting reads each placement's node through the scene's pointers: a copy's must point into the
// copy's own nodes, which outlive the original.
TEST(AppModelStateTests, ACopiedSceneFindsEveryPlacementsNodeInItsOwnNodes) {
    const FileNode a = node("a"), b = node("b");
    NestedTreemapLayout<NodeID> layout;
    // The middle placement gets an id that is missing from the node map below, so its cell has no
    // node to point to.
    layout.placements = {{a.id, std::nullopt, LayoutRect{0, 0, 10, 10}, 0, 1, false},
                         {NodeID(), std::nullopt, LayoutRect{10, 0, 5, 10}, 0, 1, false},
                         {b.id, std::nullopt, LayoutRect{15, 0, 5, 10}, 0, 1, false}};
    // Held in an optional so that the original can be destroyed while its copies live on.
    std::optional<TreemapScene> original(std::in_place, layout,
                                         std::unordered_map<NodeID, FileNode>{{a.id, a}, {b.id, b}}, SceneSize{20, 10},
                                         NodeID(), SizeMode::logical);
    TreemapScene copied = *original;
    // Assignment over an existing scene is a separate path from copy construction, so both are
    // tested.
    TreemapScene assigned;
    assigned = *original;
    original.reset();
    for (const TreemapScene* scene : {&copied, &assigned}) {
        // Stops here on a wrong size, since the indexing below would otherwise run past the end.
        ASSERT_EQ(scene->cellNodes.size(), 3u);
        // Compares addresses: an equal node stored elsewhere would not pass.
        EXPECT_EQ(scene->cellNodes[0], &scene->nodes.at(a.id));
        EXPECT_EQ(scene->cellNodes[1], nullptr); // a placement without a node
        EXPECT_EQ(scene->cellNodes[2]->relativePath, "b");
    }
}
