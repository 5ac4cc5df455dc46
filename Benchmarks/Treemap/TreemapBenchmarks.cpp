#include "Treemap/NestedTreemap.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <unordered_map>

using namespace bytegarden;

namespace {
std::vector<TreemapItem<std::uint64_t>> randomItems(std::size_t count, std::uint64_t firstID, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::lognormal_distribution<double> size(10, 3);
    std::vector<TreemapItem<std::uint64_t>> items;
    items.reserve(count);
    // Weights are byte counts, whole numbers as the program passes them.
    for (std::size_t i = 0; i < count; ++i) items.push_back({firstID + i, std::round(size(rng)) + 1});
    return items;
}
} // namespace

// Target: 1,000,000 weights in under 150 ms.
static void FlatLayoutOfAMillionWeights(benchmark::State& state) {
    auto items = randomItems(1'000'000, 0, 1);
    for (auto _ : state) {
        auto layout = SquarifiedTreemap::layout(items, LayoutRect{0, 0, 1600, 1000});
        benchmark::DoNotOptimize(layout.placements.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(FlatLayoutOfAMillionWeights)->Unit(benchmark::kMillisecond);

// Target: a folder of 100,000 children (with folders below) under the default options in under 5 ms;
// the children are prepared up front so that only the layout is measured.
static void NestedLayoutOfAHundredThousandChildren(benchmark::State& state) {
    auto top = randomItems(100'000, 0, 2);
    std::unordered_map<std::uint64_t, std::vector<TreemapItem<std::uint64_t>>> below;
    std::uint64_t next = 1'000'000;
    for (std::size_t i = 0; i < 2'000; ++i) {
        below[top[i].id] = randomItems(200, next, static_cast<unsigned>(i + 3));
        next += 200;
    }
    NestedTreemap::ChildrenFunction<std::uint64_t> children =
        [&](const std::uint64_t& id, const LayoutRect&) -> std::optional<std::vector<TreemapItem<std::uint64_t>>> {
        auto it = below.find(id);
        if (it == below.end()) return std::nullopt;
        return it->second;
    };
    for (auto _ : state) {
        auto layout = NestedTreemap::layout(top, LayoutRect{0, 0, 1600, 1000}, NestedTreemapOptions::defaultOptions(),
                                            children);
        benchmark::DoNotOptimize(layout.placements.data());
    }
}
BENCHMARK(NestedLayoutOfAHundredThousandChildren)->Unit(benchmark::kMillisecond);
