// Feature screen figures, offscreen: the large-files table and the search table filled and drawn
// with the rows the model's own operations deliver (at most 500 files and 200 results), and the
// insights screen's cards for a report in which every detector reaches its 5,000-match limit.
// Each figure is the screen's work: it starts as the model takes the answer (the read, the search
// and the detector run themselves are not timed).
// Build with CMAKE_BUILD_TYPE=Release.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/Views/InsightsView.hpp"
#include "BytegardenUI/Views/LargeFilesView.hpp"
#include "BytegardenUI/Views/SearchView.hpp"
#include "BytegardenUI/Views/SurfaceTable.hpp"
#include "Insights/DetectorCatalog.hpp"
#include "Support/OffscreenBenchmarks.hpp"
#include "Support/SyntheticSnapshots.hpp"
#include "Support/OpenSnapshot.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QPixmap>
#include <QTimer>

#include <array>
#include <ctime>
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

// The nodes of one snapshot, each added below one added before it; a folder's sizes are the sums
// of what lies below it.
class SnapshotNodes {
public:
    SnapshotNodes() : snapshot_(syntheticSnapshot(scope_, job_)) {
        nodes_.emplace_back(NodeID(), snapshot_.id, std::nullopt, "1:0", "", "Home", FileKind::directory, 0, 0, now(),
                            0, FileNodeFlags::scopeRoot, std::nullopt);
        parents_.push_back(0);
        snapshot_.rootNodeID = nodes_.front().id;
    }

    static constexpr std::size_t root = 0;

    std::size_t add(std::size_t parent, const std::string& name, FileKind kind, std::int64_t bytes = 0) {
        const FileNode& above = nodes_[parent];
        std::string path = above.relativePath.empty() ? name : above.relativePath + "/" + name;
        nodes_.emplace_back(NodeID(), snapshot_.id, above.id, "1:" + std::to_string(nodes_.size()), std::move(path),
                            name, kind, bytes, bytes, now(), 0, FileNodeFlags(), std::nullopt);
        parents_.push_back(parent);
        for (std::size_t at = parent;; at = parents_[at]) {
            nodes_[at].logicalBytes += bytes;
            nodes_[at].allocatedBytes += bytes;
            ++nodes_[at].descendantCount;
            if (at == root) break;
        }
        return nodes_.size() - 1;
    }

    // Written to the benchmarks' database, as a finished scan leaves it.
    ScanSnapshot commit() {
        insertScopeAndJob(*services()->database(), scope_, job_);
        snapshot_.nodeCount = static_cast<std::int64_t>(nodes_.size());
        services()->repository()->commit(snapshot_, AsyncArray<FileNode>(std::move(nodes_)));
        return snapshot_;
    }

private:
    ScopeID scope_;
    JobID job_;
    ScanSnapshot snapshot_;
    std::vector<FileNode> nodes_;
    std::vector<std::size_t> parents_;
};

// 10,000 files of 800 to 900 MB in one folder for the large-files list, and 5,000 smaller files
// named "result-…" for the search.
const ScanSnapshot& tablesSnapshot() {
    static const ScanSnapshot snapshot = [] {
        SnapshotNodes nodes;
        const auto folder = nodes.add(nodes.add(nodes.add(SnapshotNodes::root, "some", FileKind::directory), "deep",
                                                FileKind::directory),
                                      "folder", FileKind::directory);
        for (std::size_t i = 0; i < 10'000; ++i)
            nodes.add(folder, "file-" + std::to_string(i) + ".bin", FileKind::regular,
                      900'000'000 - static_cast<std::int64_t>(i) * 10'000);
        const auto results = nodes.add(nodes.add(SnapshotNodes::root, "a", FileKind::directory), "b", FileKind::directory);
        for (std::size_t i = 0; i < 5'000; ++i)
            nodes.add(results, "result-" + std::to_string(i), FileKind::regular, 5'000'000 - static_cast<std::int64_t>(i));
        return nodes.commit();
    }();
    return snapshot;
}

// What a large disk shows the detectors: 5,000 projects that each hold one match of every
// detector, 5,000 large downloads, files of more than twenty extensions and a few links.
const ScanSnapshot& insightsSnapshot() {
    static const ScanSnapshot snapshot = [] {
        SnapshotNodes nodes;
        const std::array<const char*, 22> extensions{"txt", "jpg", "png", "o",   "h",   "json", "pdf", "so",
                                                     "c",   "cpp", "py",  "rs",  "go",  "md",   "csv", "log",
                                                     "svg", "gif", "mp3", "wav", "db",  "xml"};
        const auto downloads = nodes.add(SnapshotNodes::root, "Downloads", FileKind::directory);
        for (std::int64_t i = 0; i < InsightsEngine::matchLimit; ++i) {
            const auto bytes = [i](std::int64_t base) { return base + (i * 7919) % 100'000'000; };
            const auto project = nodes.add(SnapshotNodes::root, "project-" + std::to_string(i), FileKind::directory);
            const auto folder = [&](std::size_t in, const char* name, std::int64_t size = 0) {
                const auto made = nodes.add(in, name, FileKind::directory);
                if (size > 0) nodes.add(made, "contents.bin", FileKind::regular, size);
                return made;
            };
            folder(project, "node_modules", bytes(1'000'000));
            folder(project, ".npm", bytes(2'000'000));
            folder(project, "build", bytes(3'000'000));
            folder(project, ".git", bytes(4'000'000));
            folder(project, ".Trash", bytes(5'000'000));
            const auto library = folder(project, "Library");
            const auto developer = folder(library, "Developer");
            const auto xcode = folder(developer, "Xcode");
            folder(xcode, "DerivedData", bytes(6'000'000));
            folder(xcode, "Archives", bytes(7'000'000));
            folder(xcode, "iOS DeviceSupport", bytes(8'000'000));
            folder(folder(developer, "CoreSimulator"), "Devices", bytes(9'000'000));
            folder(folder(library, "Caches"), "Homebrew", bytes(10'000'000));
            nodes.add(project, "Docker.raw", FileKind::regular, bytes(11'000'000));
            nodes.add(project, "disk.iso", FileKind::regular, bytes(60'000'000));
            nodes.add(project, "machine.vmdk", FileKind::regular, bytes(200'000'000));
            nodes.add(project, "movie.mov", FileKind::regular, bytes(600'000'000));
            nodes.add(project, std::string("notes.") + extensions[static_cast<std::size_t>(i) % extensions.size()],
                      FileKind::regular, bytes(1'000));
            if (i % 500 == 0) nodes.add(project, "link", FileKind::symlink, 20);
            nodes.add(downloads, "setup-" + std::to_string(i) + ".bin", FileKind::regular, bytes(150'000'000));
        }
        return nodes.commit();
    }();
    return snapshot;
}

// Where a figure of a screen's update starts: the model's queued calls restart the clock, so at a
// worker's answer it runs from the call that carried it, the model's own taking of it included.
// Beside the time, the GUI thread's own share of it, which a busy machine does not lengthen.
class AnswerClock final : public QObject {
public:
    explicit AnswerClock(AppModel& model) { model.installEventFilter(this); }
    void start() {
        clock_.start();
        cpuAt_ = threadCPU();
    }
    // Ends one figure: its time goes to the benchmark, its CPU time to the `gui_cpu_ms` counter.
    void finish(benchmark::State& state) {
        state.SetIterationTime(double(clock_.nsecsElapsed()) / 1e9);
        cpu_ += threadCPU() - cpuAt_;
        state.counters["gui_cpu_ms"] = benchmark::Counter(cpu_ * 1e3 / double(++figures_));
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) start();
        return false;
    }

private:
    static double threadCPU() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    }
    QElapsedTimer clock_;
    double cpuAt_ = 0;
    double cpu_ = 0;
    int figures_ = 0;
};

// Runs the event loop until the model emits `signal`, handling nothing after the call that emitted
// it; false when a minute passes first.
template <class Signal>
bool await(AppModel& model, Signal signal) {
    QEventLoop loop;
    bool emitted = false;
    QObject::connect(&model, signal, &loop, [&] {
        emitted = true;
        loop.quit();
    });
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    loop.exec();
    return emitted;
}

// Rows in, screen refreshed, the visible rows drawn.
void settleAndDraw(QWidget& screen, QWidget& table) {
    QApplication::processEvents();
    QPixmap canvas(table.size());
    table.render(&canvas);
    benchmark::DoNotOptimize(canvas);
    (void)screen;
}

// The list read anew at the "≥ 10 MB" minimum after it was emptied at "≥ 1 GB". The read runs on
// a worker: the figure starts with the queued call that brings its list.
void LargeFilesTableFill(benchmark::State& state) {
    AppModel model(services());
    benchmarks::openAndWait(model, tablesSnapshot());
    AnswerClock clock(model);
    QObject::connect(&model, &AppModel::largeFilesChanged, &clock, &AnswerClock::start);
    LargeFilesView screen(model);
    screen.resize(1280, 800);
    screen.show();
    QApplication::processEvents();
    for (auto _ : state) {
        state.PauseTiming();
        model.setLargeFilesMinBytes(1'000'000'000);
        model.loadLargeFiles();
        while (model.isLoadingLargeFiles()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        model.setLargeFilesMinBytes(10'000'000);
        QApplication::processEvents();
        state.ResumeTiming();
        model.loadLargeFiles();
        if (!await(model, &AppModel::largeFilesChanged)) {
            state.SkipWithError("the list was not read");
            break;
        }
        settleAndDraw(screen, *screen.table());
        clock.finish(state);
    }
    state.counters["rows"] = double(screen.table()->model()->rowCount());
}
BENCHMARK(LargeFilesTableFill)->UseManualTime()->Unit(benchmark::kMillisecond);

// A search whose results replace none, after one that found nothing.
void SearchTableFill(benchmark::State& state) {
    AppModel model(services());
    benchmarks::openAndWait(model, tablesSnapshot());
    AnswerClock clock(model);
    SearchView screen(model);
    screen.resize(1280, 800);
    screen.show();
    QApplication::processEvents();
    for (auto _ : state) {
        state.PauseTiming();
        model.setSearchText("nothing-is-named-so");
        model.runSearch();
        if (!model.searchResults().empty() && !await(model, &AppModel::searchResultsChanged)) {
            state.SkipWithError("the search did not answer");
            break;
        }
        model.setSearchText("result");
        QApplication::processEvents();
        model.runSearch();
        state.ResumeTiming();
        if (!await(model, &AppModel::searchResultsChanged)) {
            state.SkipWithError("the search did not answer");
            break;
        }
        settleAndDraw(screen, *screen.table());
        clock.finish(state);
    }
    state.counters["rows"] = double(screen.table()->model()->rowCount());
}
BENCHMARK(SearchTableFill)->UseManualTime()->Unit(benchmark::kMillisecond);

// The report arrives for a screen made while there was none, and the screen comes into view.
void InsightsCardsBuild(benchmark::State& state) {
    AppModel model(services());
    AnswerClock clock(model);
    for (auto _ : state) {
        state.PauseTiming();
        benchmarks::openAndWait(model, insightsSnapshot()); // drops the report
        QApplication::processEvents();
        auto screen = std::make_unique<InsightsView>(model);
        screen->resize(1280, 800);
        model.loadInsights();
        state.ResumeTiming();
        if (!await(model, &AppModel::insightsReportChanged) || !model.insightsReport()) {
            state.SkipWithError("the detectors did not answer");
            break;
        }
        if (!screen->cards().empty()) {
            state.SkipWithError("the cards were made before the screen came into view");
            break;
        }
        screen->show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(screen->cards().size());
        clock.finish(state);
        state.PauseTiming();
        screen.reset();
        state.ResumeTiming();
    }
    if (model.insightsReport()) {
        std::size_t matches = 0;
        for (const auto& result : model.insightsReport()->results) matches += result.count();
        state.counters["cards"] = double(model.insightsReport()->results.size());
        state.counters["matches"] = double(matches);
    }
}
BENCHMARK(InsightsCardsBuild)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) { return runOffscreenBenchmarks(argc, argv); }
