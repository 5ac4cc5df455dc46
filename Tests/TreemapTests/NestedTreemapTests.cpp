#include "Treemap/NestedTreemap.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>
#include <string>

using namespace bytegarden;
using Item = TreemapItem<std::string>;
using Items = std::vector<Item>;

namespace {
// A tree where every folder "p" has children "p/0" … "p/(n-1)" down to the given depth.
NestedTreemap::ChildrenFunction<std::string> uniformTree(int fanout, int levels, int* calls = nullptr) {
    return [=](const std::string& id, const LayoutRect&) -> std::optional<Items> {
        if (calls) ++*calls;
        int depth = static_cast<int>(std::count(id.begin(), id.end(), '/'));
        if (depth >= levels) return std::nullopt;
        Items kids;
        for (int i = 0; i < fanout; ++i) kids.push_back({id + "/" + std::to_string(i), 1.0 + i});
        return kids;
    };
}
} // namespace

TEST(NestedTreemap, EmptyAndDepthZero) {
    auto empty = NestedTreemap::layout<std::string>({}, LayoutRect{0, 0, 100, 100}, NestedTreemapOptions{}, nullptr);
    EXPECT_TRUE(empty.placements.empty());
    EXPECT_FALSE(empty.truncated);

    int calls = 0;
    NestedTreemapOptions flat;
    flat.maxDepth = 0;
    auto layout = NestedTreemap::layout<std::string>({{"r", 1}, {"s", 2}}, LayoutRect{0, 0, 800, 600}, flat,
                                                     uniformTree(3, 5, &calls));
    EXPECT_EQ(calls, 0);
    for (const auto& p : layout.placements) {
        EXPECT_EQ(p.depth, 0);
        EXPECT_FALSE(p.parentID);
        EXPECT_FALSE(p.isExpanded);
    }
}

TEST(NestedTreemap, ChildrenSitInTheInteriorDepthFirst) {
    std::optional<LayoutRect> askedWith;
    auto children = [&](const std::string& id, const LayoutRect& rect) -> std::optional<Items> {
        if (id != "root") return std::nullopt;
        askedWith = rect;
        return Items{{"a", 1}, {"b", 1}};
    };
    auto layout = NestedTreemap::layout<std::string>({{"root", 1}, {"next", 1}}, LayoutRect{0, 0, 200, 400},
                                                     NestedTreemapOptions::defaultOptions(), children);
    ASSERT_EQ(layout.placements.size(), 4u);
    EXPECT_EQ(layout.placements[0].id, "root");
    EXPECT_TRUE(layout.placements[0].isExpanded);
    EXPECT_EQ(*askedWith, layout.placements[0].rect);
    EXPECT_EQ(layout.placements[1].parentID, std::optional<std::string>("root"));
    EXPECT_EQ(layout.placements[1].depth, 1);
    EXPECT_EQ(layout.placements[3].id, "next");
    auto parent = layout.placements[0].rect;
    auto inner = layout.placements[0].interior(layout.options);
    EXPECT_EQ(inner, (LayoutRect{parent.x + 3, parent.y + 21, parent.width - 6, parent.height - 24}));
    EXPECT_DOUBLE_EQ(std::min(layout.placements[1].rect.y, layout.placements[2].rect.y), parent.y + 21);

    // Header band and padding belong to the opened cell; its interior to the innermost child.
    EXPECT_EQ(layout.hitTest(parent.x + 1, parent.y + 1)->id, "root");
    EXPECT_EQ(layout.hitTest(parent.x + 10, parent.y + 10)->id, "root");
    EXPECT_EQ(layout.hitTest(inner.x + 1, inner.y + 1)->depth, 1);
    EXPECT_FALSE(layout.hitTest(200, 10));
}

TEST(NestedTreemap, SizeThresholdsAndDepthLimit) {
    int calls = 0;
    auto exact = NestedTreemap::layout<std::string>({{"x", 1}}, LayoutRect{0, 0, 64, 44}, NestedTreemapOptions{},
                                                    uniformTree(2, 1, &calls));
    EXPECT_TRUE(exact.placements[0].isExpanded);
    calls = 0;
    auto smaller = NestedTreemap::layout<std::string>({{"x", 1}}, LayoutRect{0, 0, 63.999, 44}, NestedTreemapOptions{},
                                                      uniformTree(2, 1, &calls));
    EXPECT_FALSE(smaller.placements[0].isExpanded);
    EXPECT_EQ(calls, 0);

    auto deep = NestedTreemap::layout<std::string>({{"x", 1}}, LayoutRect{0, 0, 4000, 4000}, NestedTreemapOptions{},
                                                   uniformTree(2, 10));
    int maxDepth = 0;
    for (const auto& p : deep.placements) {
        maxDepth = std::max(maxDepth, p.depth);
        if (p.depth == 4) {
            EXPECT_FALSE(p.isExpanded);
        }
    }
    EXPECT_EQ(maxDepth, 4);

    // Padding and header that leave no room: children are asked for, the cell stays closed.
    NestedTreemapOptions roomless;
    roomless.padding = 40;
    calls = 0;
    auto closed = NestedTreemap::layout<std::string>({{"x", 1}}, LayoutRect{0, 0, 80, 80}, roomless,
                                                     uniformTree(2, 1, &calls));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(closed.placements.size(), 1u);
    EXPECT_FALSE(closed.placements[0].isExpanded);
}

TEST(NestedTreemap, TruncationKeepsEveryLevelWhole) {
    NestedTreemapOptions options;
    options.maxCells = 10;
    auto layout = NestedTreemap::layout<std::string>({{"a", 3}, {"b", 2}, {"c", 1}}, LayoutRect{0, 0, 2000, 2000},
                                                     options, uniformTree(6, 3));
    EXPECT_TRUE(layout.truncated);
    int topLevel = 0;
    for (const auto& p : layout.placements) topLevel += p.depth == 0;
    EXPECT_EQ(topLevel, 3);
    EXPECT_GT(layout.placements.size(), 10u);
    std::map<std::string, int> seen;
    for (const auto& p : layout.placements) {
        if (p.parentID) {
            EXPECT_TRUE(seen.count(*p.parentID)) << "parent listed before " << p.id;
        }
        seen[p.id]++;
    }
}

TEST(NestedTreemap, RejectedChildWeightsAreOmittedAndTheCellStaysExpanded) {
    auto children = [](const std::string& id, const LayoutRect&) -> std::optional<Items> {
        if (id == "x") return Items{{"z1", 0}, {"z2", 0}};
        return std::nullopt;
    };
    auto layout = NestedTreemap::layout<std::string>({{"x", 1}}, LayoutRect{0, 0, 300, 300}, NestedTreemapOptions{},
                                                     children);
    ASSERT_EQ(layout.placements.size(), 1u);
    EXPECT_TRUE(layout.placements[0].isExpanded);
    EXPECT_EQ(layout.omitted, (std::vector<std::string>{"z1", "z2"}));
    EXPECT_EQ(layout.visible(301).hiddenCount, 1);
}

TEST(NestedTreemap, ValuesHashAlikeWhenEqual) {
    std::unordered_set<NestedPlacement<std::string>> cells;
    NestedPlacement<std::string> cell{"a", std::string("p"), LayoutRect{1, 2, 3, 4}, 1, 5, true};
    cells.insert(cell);
    auto copy = cell;
    EXPECT_TRUE(cells.contains(copy));
    copy.parentID.reset();
    EXPECT_FALSE(cells.contains(copy));
    std::unordered_set<NestedTreemapOptions> options{NestedTreemapOptions::defaultOptions()};
    EXPECT_TRUE(options.contains(NestedTreemapOptions{}));
    std::unordered_set<TreemapPlacement<std::string>> flat{{"a", LayoutRect{0, 0, 1, 1}, 2}};
    EXPECT_TRUE(flat.contains(TreemapPlacement<std::string>{"a", LayoutRect{0, 0, 1, 1}, 2}));
    std::unordered_set<TreemapItem<std::string>> items{{"a", 1}};
    EXPECT_FALSE(items.contains(TreemapItem<std::string>{"a", 2}));
}
