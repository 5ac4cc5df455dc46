/*
 * Pins down how weighted items become rectangles that tile a given area, together with the
 * rectangle arithmetic this rests on. Small inputs are compared with coordinates worked out by
 * hand, while large or random ones are only checked for properties that must hold whatever the
 * input. Cells are laid out from the largest weight down, yet placements come back in input order,
 * so an index into them says nothing about position on the map. The sort behind the layout is also
 * tested directly, since equal weights must keep their input order.
 */
#include "Treemap/SquarifiedTreemap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

using namespace bytegarden;
using Items = std::vector<TreemapItem<std::string>>;

namespace {
// The tolerance absorbs rounding in coordinates such as 80.0 / 3, which have no exact double.
void expectRect(const LayoutRect& r, double x, double y, double w, double h) {
    EXPECT_NEAR(r.x, x, 1e-9);
    EXPECT_NEAR(r.y, y, 1e-9);
    EXPECT_NEAR(r.width, w, 1e-9);
    EXPECT_NEAR(r.height, h, 1e-9);
}

// Properties that hold for any valid layout: no negative size, nothing outside the bounds, no two
// cells overlapping. Every pair is compared, so the cost grows with the square of the cell count:
// 200 cells make 19,900 pairs.
void expectSound(const TreemapLayout<std::string>& layout) {
    const double tolerance = 1e-6;
    for (std::size_t i = 0; i < layout.placements.size(); ++i) {
        const auto& a = layout.placements[i].rect;
        EXPECT_GE(a.width, 0);
        EXPECT_GE(a.height, 0);
        EXPECT_TRUE(layout.bounds.contains(a, tolerance));
        for (std::size_t j = i + 1; j < layout.placements.size(); ++j)
            EXPECT_FALSE(a.intersectsInterior(layout.placements[j].rect, tolerance)) << i << " " << j;
    }
}
} // namespace

TEST(LayoutRect, InsetsClampAndContainmentIsHalfOpen) {
    LayoutRect r{10, 20, 30, 40};
    EXPECT_EQ(r.insetBy(5), (LayoutRect{15, 25, 20, 30}));
    // Too large an inset clamps the size to 0 but still moves the origin by the full amount, 10 +
    // 100 = 110.
    EXPECT_EQ(r.insetBy(100), (LayoutRect{110, 120, 0, 0}));
    EXPECT_EQ(r.insetTop(15), (LayoutRect{10, 35, 30, 25}));
    // Unlike insetBy, the top inset stops at the bottom edge: y becomes 20 + 40 = 60, not 120.
    EXPECT_EQ(r.insetTop(100), (LayoutRect{10, 60, 30, 0}));
    EXPECT_EQ((LayoutRect{0, 0, std::nan(""), 1}.insetBy(0).width), 0);
    EXPECT_TRUE(r.contains(10, 20));
    EXPECT_FALSE(r.contains(40, 30));
    EXPECT_FALSE(r.contains(20, 60));
    EXPECT_FALSE(r.intersectsInterior(LayoutRect{40, 20, 10, 10}, 0));
    // The rectangles overlap by 1 in x, from 39 to 40, which exceeds the tolerance of 0.5.
    EXPECT_TRUE(r.intersectsInterior(LayoutRect{39, 20, 10, 10}, 0.5));
}

TEST(SquarifiedTreemap, RejectedWeightsAndEmptyRectangles) {
    Items items{{"zero", 0}, {"a", 2}, {"neg", -1}, {"nan", std::nan("")},
                {"inf", std::numeric_limits<double>::infinity()}, {"b", 1}};
    auto layout = SquarifiedTreemap::layout(items, LayoutRect{0, 0, 10, 10});
    // Rejected items are reported in input order, not grouped by the reason for rejection.
    EXPECT_EQ(layout.omitted, (std::vector<std::string>{"zero", "neg", "nan", "inf"}));
    ASSERT_EQ(layout.placements.size(), 2u);
    EXPECT_EQ(layout.placements[0].id, "a");
    EXPECT_EQ(layout.placements[1].id, "b");
    EXPECT_EQ(layout.placements[0].weight, 2);

    auto flat = SquarifiedTreemap::layout(items, LayoutRect{0, 0, 0, 10});
    EXPECT_TRUE(flat.placements.empty());
    // With no area to fill, "a" and "b" are neither placed nor omitted: omitted lists bad weights
    // only, so the two lists need not add up to the input.
    EXPECT_EQ(flat.omitted.size(), 4u);
    EXPECT_EQ(flat.bounds, (LayoutRect{0, 0, 0, 10}));

    auto none = SquarifiedTreemap::layout(Items{}, LayoutRect{1, 2, 3, 4});
    EXPECT_TRUE(none.placements.empty());
    EXPECT_TRUE(none.omitted.empty());
    EXPECT_EQ(none.bounds, (LayoutRect{1, 2, 3, 4}));
}

TEST(SquarifiedTreemap, WorkedExamples) {
    auto single = SquarifiedTreemap::layout(Items{{"a", 5}}, LayoutRect{10, 20, 30, 40});
    expectRect(single.placements.at(0).rect, 10, 20, 30, 40);

    auto halves = SquarifiedTreemap::layout(Items{{"a", 1}, {"b", 1}}, LayoutRect{0, 0, 100, 100});
    // One cell alone would be 50 by 100 and two stacked are 100 by 50, both with an aspect ratio
    // of 2. The tie keeps the second item in the same strip, hence stacked halves instead of side
    // by side.
    expectRect(halves.placements.at(0).rect, 0, 0, 100, 50);
    expectRect(halves.placements.at(1).rect, 0, 50, 100, 50);

    auto three = SquarifiedTreemap::layout(Items{{"a", 1}, {"b", 2}, {"c", 3}}, LayoutRect{0, 0, 60, 40});
    ASSERT_EQ(three.placements.size(), 3u);
    EXPECT_EQ(three.placements[0].id, "a");
    // The area is 2400 for a total weight of 6, so 400 per unit. "c" takes 1200, a full-height
    // column 30 wide; adding "b" to it would worsen the ratio from 1.33 to over 3. The 30 by 40
    // remainder is taller than wide, so "b" lies across its top and "a" below.
    expectRect(three.placements[2].rect, 0, 0, 30, 40);
    expectRect(three.placements[1].rect, 30, 0, 30, 80.0 / 3);
    expectRect(three.placements[0].rect, 30, 80.0 / 3, 30, 40.0 / 3);

    auto seven = SquarifiedTreemap::layout(
        Items{{"a", 6}, {"b", 6}, {"c", 4}, {"d", 3}, {"e", 2}, {"f", 2}, {"g", 1}}, LayoutRect{0, 0, 6, 4});
    ASSERT_EQ(seven.placements.size(), 7u);
    // Weights total 24, the same as the area, so each weight equals its cell's area. "a" and "b"
    // fill a column 12 / 4 = 3 wide, then "c" and "d" a row 7 / 3 high, and the last three stand
    // side by side in the strip left over.
    expectRect(seven.placements[0].rect, 0, 0, 3, 2);
    expectRect(seven.placements[1].rect, 0, 2, 3, 2);
    expectRect(seven.placements[2].rect, 3, 0, 12.0 / 7, 7.0 / 3);
    expectRect(seven.placements[3].rect, 3 + 12.0 / 7, 0, 9.0 / 7, 7.0 / 3);
    expectRect(seven.placements[4].rect, 3, 7.0 / 3, 6.0 / 5, 5.0 / 3);
    expectRect(seven.placements[5].rect, 4.2, 7.0 / 3, 6.0 / 5, 5.0 / 3);
    expectRect(seven.placements[6].rect, 5.4, 7.0 / 3, 3.0 / 5, 5.0 / 3);
    expectSound(seven);
}

TEST(SquarifiedTreemap, RandomLayoutsStayInsideWithoutOverlap) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> weight(0.001, 1000);
    for (int round = 0; round < 20; ++round) {
        Items items;
        // Every 17th weight is scaled up a million times, so tiny cells must still fit beside huge
        // ones without rounding pushing them out or over each other.
        for (int i = 0; i < 200; ++i) items.push_back({std::to_string(i), weight(rng) * (i % 17 == 0 ? 1e6 : 1)});
        auto layout = SquarifiedTreemap::layout(items, LayoutRect{3, 5, 733, 211});
        ASSERT_EQ(layout.placements.size(), items.size());
        expectSound(layout);
    }
}

TEST(SquarifiedTreemap, HitTestAndVisibility) {
    auto layout = SquarifiedTreemap::layout(Items{{"a", 1}, {"b", 1}}, LayoutRect{0, 0, 100, 100});
    EXPECT_EQ(layout.hitTest(0, 0)->id, "a");
    EXPECT_EQ(layout.hitTest(50, 50)->id, "b"); // a shared edge belongs to the cell below
    // Right and bottom edges are outside, so a point on the outer border hits no cell.
    EXPECT_FALSE(layout.hitTest(100, 10));
    EXPECT_FALSE(layout.hitTest(10, 100));
    EXPECT_EQ(layout.placement("b")->rect.y, 50);
    EXPECT_FALSE(layout.placement("x"));
    EXPECT_EQ(layout.visible(0).drawn.size(), 2u);
    auto v = layout.visible(50);
    EXPECT_EQ(v.drawn.size(), 2u);
    EXPECT_EQ(v.hiddenCount, 0);
    // Both cells are 100 by 50, so the height alone hides them; a side exactly equal to the
    // minimum, as with 50 above, is still drawn.
    EXPECT_EQ(layout.visible(50.5).hiddenCount, 2);
}

TEST(SquarifiedTreemap, OnlyNonPositiveSizesLeaveNoRoom) {
    Items items{{"a", 2}, {"zero", 0}, {"b", 1}};
    for (const auto& rect : {LayoutRect{0, 0, -1, 10}, LayoutRect{0, 0, 10, 0}}) {
        auto layout = SquarifiedTreemap::layout(items, rect);
        EXPECT_TRUE(layout.placements.empty());
        // Only the rejected weight is listed, even though nothing was placed.
        EXPECT_EQ(layout.omitted, (std::vector<std::string>{"zero"}));
    }
    // A size that is not a number is no size at or below zero: every candidate is still placed.
    auto unsized = SquarifiedTreemap::layout(items, LayoutRect{0, 0, std::nan(""), 10});
    ASSERT_EQ(unsized.placements.size(), 2u);
    EXPECT_EQ(unsized.placements[0].id, "a");
    EXPECT_EQ(unsized.placements[1].id, "b");
    EXPECT_EQ(unsized.omitted, (std::vector<std::string>{"zero"}));
}

// Large inputs take the radix sort: it must order exactly like a stable sort by weight, largest first.
TEST(SquarifiedTreemap, LargeInputsSortLikeAStableSortByWeight) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> bucket(1, 40);
    std::uniform_real_distribution<double> spread(1e-300, 1e300);
    for (std::size_t count : {255u, 256u, 5000u}) {
        std::vector<squarified_detail::Candidate> candidates;
        std::vector<double> weights;
        for (std::size_t i = 0; i < count; ++i) {
            double w = i % 3 == 0 ? spread(rng) : bucket(rng) * 0.5; // many ties, and a wide range
            weights.push_back(w);
            candidates.push_back({squarified_detail::descendingKey(w), static_cast<std::uint32_t>(i)});
        }
        squarified_detail::sortCandidates(candidates);
        std::vector<std::uint32_t> expected(count);
        // Starting from ascending indices makes the stable sort leave ties in input order, which
        // is what the candidates are held to.
        for (std::uint32_t i = 0; i < count; ++i) expected[i] = i;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return weights[a] > weights[b]; });
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(candidates[i].index, expected[i]) << "count " << count << " at " << i;
            // The key must give back its weight exactly, not approximately, so the comparison has
            // no tolerance.
            EXPECT_EQ(squarified_detail::weightOf(candidates[i].key), weights[expected[i]]);
        }
    }
    // Equal weights keep input order in the layout too: the first of many equal cells sits at the top left.
    Items equal;
    for (int i = 0; i < 1000; ++i) equal.push_back({std::to_string(i), 1});
    auto layout = SquarifiedTreemap::layout(equal, LayoutRect{0, 0, 100, 100});
    // The hit test looks up the cell by position; placements[0] would be "0" wherever that cell
    // lay, because placements follow input order.
    EXPECT_EQ(layout.hitTest(0, 0)->id, "0");
    expectSound(layout);
}
