#include "Treemap/NestedTreemap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <unordered_set>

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
// A folder tree as a scan gives it: a folder weighs what its items weigh together, and each
// folder lists its items largest first.
class Tree {
public:
    Tree() : kids_(1) {}

    // Items of `parent` with these weights; returns their ids in the same order.
    std::vector<int> add(int parent, const std::vector<double>& weights) {
        std::vector<int> ids;
        for (double weight : weights) {
            ids.push_back(int(kids_.size()));
            kids_[std::size_t(parent)].push_back({std::to_string(ids.back()), weight});
            kids_.emplace_back();
        }
        return ids;
    }
    const Items& top() const { return kids_[0]; }
    double weight(const std::string& id) const { return weights_.at(id); }

    // Sorts every folder's items largest first and gives each folder the sum of its items.
    void finish() { total(0); }

    // Counts in `asked` how often each cell is asked for its children.
    NestedTreemap::ChildrenFunction<std::string> children(std::map<std::string, int>* asked = nullptr) const {
        return [this, asked](const std::string& id, const LayoutRect&) -> std::optional<Items> {
            if (asked) ++(*asked)[id];
            const auto& kids = kids_[std::size_t(std::stoi(id))];
            if (kids.empty()) return std::nullopt;
            return kids;
        };
    }

    // Shaped like /usr: a few large folders, the first of them deep and full of small folders,
    // then folders of thousands of files, all with sizes of a few bytes to hundreds of megabytes.
    static Tree usrLike() {
        Tree tree;
        std::mt19937_64 random(7);
        std::lognormal_distribution<double> fileSize(9, 2.5), fileCount(2, 1.2);
        auto files = [&](int folder, int count) {
            std::vector<double> weights;
            for (int i = 0; i < count; ++i) weights.push_back(std::round(fileSize(random)) + 1);
            tree.add(folder, weights);
        };
        // A folder of a few files and up to `folders` subfolders, with fewer at each level below.
        std::function<void(int, int, int)> grow = [&](int folder, int folders, int levels) {
            files(folder, std::min(400, int(fileCount(random))));
            if (levels == 0) return;
            std::uniform_int_distribution<int> branches(0, folders);
            for (int sub : tree.add(folder, std::vector<double>(std::size_t(branches(random)), 0.0)))
                grow(sub, std::max(1, folders / 2), levels - 1);
        };
        const auto usr = tree.add(0, std::vector<double>(8, 0.0));
        for (int lib : tree.add(usr[0], std::vector<double>(40, 0.0))) grow(lib, 12, 5);
        for (int share : tree.add(usr[1], std::vector<double>(60, 0.0))) grow(share, 10, 4);
        files(usr[2], 1500); // bin
        for (int include : tree.add(usr[3], std::vector<double>(30, 0.0))) grow(include, 6, 3);
        grow(usr[4], 10, 3); // libexec
        grow(usr[5], 6, 3);  // local
        files(usr[6], 200);  // sbin
        grow(usr[7], 3, 2);  // src
        tree.finish();
        return tree;
    }

private:
    double total(int folder) {
        auto& kids = kids_[std::size_t(folder)];
        for (auto& kid : kids) {
            const int id = std::stoi(kid.id);
            if (!kids_[std::size_t(id)].empty()) kid.weight = total(id);
            weights_[kid.id] = kid.weight;
        }
        std::stable_sort(kids.begin(), kids.end(), [](const Item& a, const Item& b) { return a.weight > b.weight; });
        double sum = 0;
        for (const auto& kid : kids) sum += kid.weight;
        return sum;
    }

    std::vector<Items> kids_;
    std::map<std::string, double> weights_;
};

std::set<std::string> opened(const NestedTreemapLayout<std::string>& layout) {
    std::set<std::string> out;
    for (const auto& p : layout.placements)
        if (p.isExpanded) out.insert(p.id);
    return out;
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

// The cell budget goes to the largest cells of the whole map: a first folder of thousands of
// items does not leave the folders after it closed.
TEST(NestedTreemap, TheBudgetOpensTheLargestCellsWhereverTheyAre) {
    Tree tree;
    const auto top = tree.add(0, {0, 0, 0});
    // The first folder alone holds more cells than the budget: 30 folders of 150 files.
    for (int folder : tree.add(top[0], std::vector<double>(30, 0.0))) tree.add(folder, std::vector<double>(150, 1.0));
    for (int i : {1, 2}) {
        const auto inner = tree.add(top[std::size_t(i)], {0, 0, 0, 40});
        tree.add(inner[0], {400, 150, 50});
        tree.add(inner[1], {200, 80, 20});
        tree.add(inner[2], {60, 30, 10});
    }
    tree.finish();
    std::map<std::string, int> asked;
    auto layout = NestedTreemap::layout<std::string>(tree.top(), LayoutRect{0, 0, 1600, 1000},
                                                     NestedTreemapOptions::defaultOptions(), tree.children(&asked));
    const auto open = opened(layout);
    EXPECT_TRUE(layout.truncated);
    // Every top-level folder is open, and so is the largest folder of the second and the third.
    for (const auto& item : tree.top()) {
        EXPECT_TRUE(open.contains(item.id)) << item.id;
        if (item.id != tree.top()[0].id) {
            const auto inner = tree.children()(item.id, {});
            EXPECT_TRUE(open.contains(inner->front().id)) << inner->front().id;
        }
    }

    // No cell that could open stays closed while a smaller one is open.
    double smallestOpen = INFINITY;
    for (const auto& id : open) smallestOpen = std::min(smallestOpen, tree.weight(id));
    for (const auto& p : layout.placements) {
        const bool couldOpen = p.depth < 4 && p.rect.width >= 64 && p.rect.height >= 44 &&
                               tree.children()(p.id, p.rect).has_value();
        if (couldOpen && !p.isExpanded) {
            EXPECT_LE(tree.weight(p.id), smallestOpen) << p.id;
        }
    }
    for (const auto& [id, calls] : asked) EXPECT_EQ(calls, 1) << id;
    // Parents still come before their children, each level in its input order.
    std::map<std::optional<std::string>, std::vector<std::string>> levels;
    std::set<std::string> seen;
    for (const auto& p : layout.placements) {
        if (p.parentID) {
            EXPECT_TRUE(seen.contains(*p.parentID));
        }
        seen.insert(p.id);
        levels[p.parentID].push_back(p.id);
    }
    for (const auto& [parent, ids] : levels) {
        const auto& items = parent ? *tree.children()(*parent, {}) : tree.top();
        std::vector<std::string> inOrder;
        for (const auto& item : items) inOrder.push_back(item.id);
        EXPECT_EQ(ids, inOrder);
    }
}

// Below the budget the cells open exactly as a walk of the tree in list order opens them.
TEST(NestedTreemap, BelowTheBudgetEveryCellThatMayOpenOpens) {
    Tree tree = Tree::usrLike();
    NestedTreemapOptions roomy;
    roomy.maxCells = 1'000'000;
    std::map<std::string, int> asked;
    auto layout = NestedTreemap::layout<std::string>(tree.top(), LayoutRect{0, 0, 1000, 650}, roomy,
                                                     tree.children(&asked));
    EXPECT_FALSE(layout.truncated);
    for (const auto& p : layout.placements) {
        const bool mayOpen = p.depth < 4 && p.rect.width >= 64 && p.rect.height >= 44;
        EXPECT_EQ(asked[p.id], mayOpen ? 1 : 0) << p.id;
        EXPECT_EQ(p.isExpanded, mayOpen && tree.children()(p.id, p.rect).has_value()) << p.id;
    }
}

// Zooming in gives more room: every folder open at one zoom stays open at the next.
TEST(NestedTreemap, ZoomingInNeverClosesAFolder) {
    const Tree tree = Tree::usrLike();
    std::set<std::string> before;
    double zoom = 1;
    for (int step = 0; step < 7; ++step, zoom = std::min(zoom * 1.5, 8.0)) {
        auto layout = NestedTreemap::layout<std::string>(tree.top(), LayoutRect{0, 0, 1000 * zoom, 650 * zoom},
                                                         NestedTreemapOptions::defaultOptions(), tree.children());
        const auto open = opened(layout);
        for (const auto& id : before) EXPECT_TRUE(open.contains(id)) << id << " closes at " << zoom;
        EXPECT_GE(open.size(), before.size());
        before = open;
    }
    EXPECT_GT(before.size(), 40u);
}

// A top level wider than the budget, in no order and with many equal weights: the cells that open
// are the largest, and of equal ones the earlier, whether the level comes sorted or not.
TEST(NestedTreemap, AWideTopLevelOpensItsLargestCellsFirst) {
    NestedTreemapOptions tight;
    tight.padding = 0;
    tight.headerHeight = 0;
    tight.minContainerWidth = 1;
    tight.minContainerHeight = 1;
    tight.maxCells = 200;
    std::mt19937_64 random(11);
    for (bool sorted : {false, true}) {
        Items top;
        for (int i = 0; i < 600; ++i)
            top.push_back({std::to_string(i), double(1 + std::uniform_int_distribution<int>(0, 39)(random))});
        if (sorted) std::stable_sort(top.begin(), top.end(), [](const Item& a, const Item& b) { return a.weight > b.weight; });
        const auto oneFile = [](const std::string& id, const LayoutRect&) -> std::optional<Items> {
            if (id.find('/') != std::string::npos) return std::nullopt;
            return Items{{id + "/file", 1}};
        };
        auto layout = NestedTreemap::layout<std::string>(top, LayoutRect{0, 0, 1600, 1000}, tight, oneFile);
        EXPECT_TRUE(layout.truncated);
        const auto open = opened(layout);
        // The order of opening: the larger weight first, then the earlier cell.
        std::vector<std::size_t> order(top.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return top[a].weight > top[b].weight; });
        std::size_t count = 0;
        while (count < order.size() && open.contains(top[order[count]].id)) ++count;
        EXPECT_GT(count, 0u) << sorted;
        EXPECT_LT(count, top.size()) << sorted;
        EXPECT_EQ(open.size(), count) << "a cell opens out of order, sorted: " << sorted;
    }
}
