// Application model figures on a database file: the map scene of a folder with 100,000 children,
// first with its child lists still to be read, then again with them cached (a resize).
// Build with CMAKE_BUILD_TYPE=Release.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "Support/SyntheticSnapshots.hpp"
#include "Support/OpenSnapshot.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

struct Shared {
    TemporaryFolder data;
    std::shared_ptr<AppServices> services;
    ScanSnapshot snapshot;
    std::unique_ptr<AppModel> model;

    Shared() {
        services = AppServices::live({}, data.path());
        snapshot = commitWideFolder(*services->database(), *services->repository());
        model = std::make_unique<AppModel>(services);
    }

    // Opening the snapshot again makes a new explore state at its root and drops the scene.
    void freshExploreState() const { benchmarks::openAndWait(*model, snapshot); }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

constexpr SceneSize mapSize{1600, 1000};

// The first scene after opening the folder: the opened cells' child lists are read.
void FirstSceneOfAHundredThousandChildren(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        state.PauseTiming();
        s.freshExploreState();
        state.ResumeTiming();
        s.model->updateTreemapScene(mapSize, NestedTreemapOptions::defaultOptions());
        benchmark::DoNotOptimize(s.model->treemapScene()->layout.placements.size());
    }
}
BENCHMARK(FirstSceneOfAHundredThousandChildren)->Unit(benchmark::kMillisecond);

// A new size for the same folder: every child list comes from the explore state's caches.
void ResizedSceneOfAHundredThousandChildren(benchmark::State& state) {
    auto& s = shared();
    s.freshExploreState();
    s.model->updateTreemapScene(mapSize, NestedTreemapOptions::defaultOptions());
    double width = mapSize.width;
    for (auto _ : state) {
        width = width == mapSize.width ? mapSize.width + 1 : mapSize.width;
        s.model->updateTreemapScene({width, mapSize.height}, NestedTreemapOptions::defaultOptions());
        benchmark::DoNotOptimize(s.model->treemapScene()->layout.placements.size());
    }
}
BENCHMARK(ResizedSceneOfAHundredThousandChildren)->Unit(benchmark::kMillisecond);

// Redraws, hovering and selection ask again at the same size: the scene is kept.
void UnchangedSceneRequest(benchmark::State& state) {
    auto& s = shared();
    s.model->updateTreemapScene(mapSize, NestedTreemapOptions::defaultOptions());
    for (auto _ : state) s.model->updateTreemapScene(mapSize, NestedTreemapOptions::defaultOptions());
}
BENCHMARK(UnchangedSceneRequest);

} // namespace
