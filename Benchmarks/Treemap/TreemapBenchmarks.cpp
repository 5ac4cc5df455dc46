#include "Treemap/NestedTreemap.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <functional>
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
using Children = std::unordered_map<std::uint64_t, std::vector<TreemapItem<std::uint64_t>>>;

// A tree the size and shape of a system's /usr: about 170,000 items in 17,000 folders, a few large
// folders at the top (lib deep and wide, share, bin of 1,500 files), each folder's items largest first
// and each folder as heavy as its items.
std::vector<TreemapItem<std::uint64_t>> usrLikeTree(Children& below) {
    std::mt19937_64 rng(5);
    std::lognormal_distribution<double> fileSize(8.5, 2.6), files(1.6, 1.1);
    std::uint64_t next = 1;
    // Fills `folder` with files and subfolders, `branching` at most, fewer at each level, and weighs it.
    std::function<double(std::uint64_t, int, int)> grow = [&](std::uint64_t folder, int branching, int levels) {
        auto& items = below[folder];
        const int fileCount = std::min(2'000, int(files(rng)));
        for (int i = 0; i < fileCount; ++i) items.push_back({next++, std::round(fileSize(rng)) + 1});
        const int folders = levels > 0 ? std::uniform_int_distribution<int>(0, branching)(rng) : 0;
        for (int i = 0; i < folders; ++i) items.push_back({next++, 0});
        double total = 0;
        for (auto& item : below[folder]) {
            if (item.weight == 0) item.weight = grow(item.id, std::max(1, branching / 2), levels - 1);
            total += item.weight;
        }
        auto& sorted = below[folder];
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.weight > b.weight; });
        return total;
    };
    struct Top {
        int folders, branching, levels, files;
    };
    std::vector<TreemapItem<std::uint64_t>> top;
    for (Top t : {Top{400, 8, 4, 0}, Top{250, 8, 4, 0}, Top{0, 0, 0, 1'500}, Top{80, 6, 3, 0}, Top{30, 4, 3, 0},
                  Top{6, 3, 3, 0}, Top{0, 0, 0, 200}, Top{3, 2, 2, 0}}) {
        const std::uint64_t folder = next++;
        auto& items = below[folder];
        for (int i = 0; i < t.files; ++i) items.push_back({next++, std::round(fileSize(rng)) + 1});
        for (int i = 0; i < t.folders; ++i) items.push_back({next++, 0});
        double total = 0;
        for (auto& item : below[folder]) {
            if (item.weight == 0) item.weight = grow(item.id, t.branching, t.levels);
            total += item.weight;
        }
        std::sort(below[folder].begin(), below[folder].end(), [](const auto& a, const auto& b) { return a.weight > b.weight; });
        top.push_back({folder, total});
    }
    std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.weight > b.weight; });
    return top;
}

NestedTreemap::ChildrenFunction<std::uint64_t> childrenIn(const Children& below) {
    return [&below](const std::uint64_t& id, const LayoutRect&) -> std::optional<std::vector<TreemapItem<std::uint64_t>>> {
        auto it = below.find(id);
        if (it == below.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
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

// Target: a tree shaped like /usr, opened largest first within the default budget, in under 5 ms at
// the window's size and when zoomed in to 8 times that.
static void NestedLayoutOfAUsrLikeTree(benchmark::State& state) {
    Children below;
    const auto top = usrLikeTree(below);
    const auto children = childrenIn(below);
    const double zoom = double(state.range(0));
    std::size_t cells = 0;
    for (auto _ : state) {
        auto layout = NestedTreemap::layout(top, LayoutRect{0, 0, 1600 * zoom, 1000 * zoom},
                                            NestedTreemapOptions::defaultOptions(), children);
        cells = layout.placements.size();
        benchmark::DoNotOptimize(layout.placements.data());
    }
    std::size_t items = 0;
    for (const auto& entry : below) items += entry.second.size();
    state.counters["cells"] = double(cells);
    state.counters["items"] = double(items);
}
BENCHMARK(NestedLayoutOfAUsrLikeTree)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
