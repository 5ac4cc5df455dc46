// Feature screen figures, offscreen: the large-files table with 10,000 rows and the search table
// with 5,000 rows filled and drawn, and the insights screen's cards for the report of a
// 1,000,000-node snapshot (the report is given; only the screen's work is measured).
// Build with CMAKE_BUILD_TYPE=Release.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/ModelStateAccess.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/Views/InsightsView.hpp"
#include "BytegardenUI/Views/LargeFilesView.hpp"
#include "BytegardenUI/Views/SearchView.hpp"
#include "BytegardenUI/Views/SurfaceTable.hpp"
#include "Insights/DetectorCatalog.hpp"
#include "Support/OffscreenBenchmarks.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPixmap>

#include <memory>
#include <string>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

std::shared_ptr<AppServices> services() {
    static auto graph = AppServices::inMemory(ProtectedPathPolicy::defaultPolicy(), "/nonexistent-home");
    return graph;
}

FileNode file(const SnapshotID& snapshot, std::size_t i, std::int64_t bytes) {
    std::string name = "file-" + std::to_string(i) + ".bin";
    return FileNode(NodeID(), snapshot, std::nullopt, std::nullopt, "some/deep/folder/" + name, name,
                    FileKind::regular, bytes, bytes, now(), 0, FileNodeFlags(), std::nullopt);
}

// Rows in, screen refreshed, the visible rows drawn.
void settleAndDraw(QWidget& screen, QWidget& table) {
    QApplication::processEvents();
    QPixmap canvas(table.size());
    table.render(&canvas);
    benchmark::DoNotOptimize(canvas);
    (void)screen;
}

void LargeFilesTableFill(benchmark::State& state) {
    AppModel model(services());
    LargeFilesView screen(model);
    screen.resize(1280, 800);
    screen.show();
    SnapshotID snapshot;
    std::vector<FileNode> rows;
    for (std::size_t i = 0; i < 10'000; ++i) rows.push_back(file(snapshot, i, 10'000'000'000 - static_cast<std::int64_t>(i)));
    for (auto _ : state) {
        modelState(model).setLargeFiles(rows);
        settleAndDraw(screen, *screen.table());
        state.PauseTiming();
        modelState(model).setLargeFiles({});
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(LargeFilesTableFill)->Unit(benchmark::kMillisecond);

void SearchTableFill(benchmark::State& state) {
    AppModel model(services());
    SearchView screen(model);
    screen.resize(1280, 800);
    screen.show();
    std::vector<SearchResult> rows;
    for (std::size_t i = 0; i < 5'000; ++i)
        rows.push_back(SearchResult{NodeID(), "result-" + std::to_string(i), "a/b/result-" + std::to_string(i),
                                    FileKind::regular, 5'000'000 - static_cast<std::int64_t>(i), now()});
    for (auto _ : state) {
        modelState(model).setSearchResults(rows);
        settleAndDraw(screen, *screen.table());
        state.PauseTiming();
        modelState(model).setSearchResults({});
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(SearchTableFill)->Unit(benchmark::kMillisecond);

// What the engine returns for a large disk: every detector at its 5,000-match limit, and the
// full twenty extensions.
InsightsReport largeReport() {
    InsightsReport report;
    SnapshotID snapshot;
    std::size_t next = 0;
    for (const auto& detector : DetectorCatalog::all()) {
        InsightResult result{detector, {}, 0, 0};
        for (std::int64_t i = 0; i < InsightsEngine::matchLimit; ++i) {
            result.matches.push_back(file(snapshot, next++, 1'000'000 - i));
            result.totalAllocated += 1'000'000 - i;
        }
        result.totalLogical = result.totalAllocated;
        report.results.push_back(std::move(result));
    }
    for (int i = 0; i < 20; ++i) report.extensions.push_back({"ext" + std::to_string(i), 1'000'000 - i, 50'000});
    report.kinds = {{"regular", 900'000'000, 1'000'000}, {"symlink", 1000, 10}};
    return report;
}

void InsightsCardsBuild(benchmark::State& state) {
    AppModel model(services());
    const InsightsReport report = largeReport();
    for (auto _ : state) {
        state.PauseTiming();
        modelState(model).setInsightsReport(std::nullopt);
        auto screen = std::make_unique<InsightsView>(model);
        screen->resize(1280, 800);
        state.ResumeTiming();
        modelState(model).setInsightsReport(report);
        screen->show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(screen->cards().size());
        state.PauseTiming();
        screen.reset();
        state.ResumeTiming();
    }
    state.counters["cards"] = static_cast<double>(report.results.size());
}
BENCHMARK(InsightsCardsBuild)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return runOffscreenBenchmarks(argc, argv); }
