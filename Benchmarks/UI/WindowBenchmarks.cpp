// The main window's figures, offscreen, on a database file: how long the GUI thread stops turning
// (the longest time between two turns of its event loop) while the explore screen opens the folder
// of 100,000 children in the map or switches it from the list to the map, while a shown window
// opens the snapshot whose root holds them, and the roads to a painted map: a window built and
// its explore screen shown for an open snapshot, and a scan
// started in the window (BG_BENCH_SCAN_FOLDER names the folder, e.g. /usr; a made tree of
// 175,000 items otherwise).
// The window figures are of a fresh process: run them one at a time (--benchmark_filter), since
// what a window draws once is kept for the next. Build with CMAKE_BUILD_TYPE=Release.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "Support/MachineLoad.hpp"
#include "Support/OffscreenBenchmarks.hpp"
#include "Support/OpenSnapshot.hpp"
#include "Support/SyntheticSnapshots.hpp"
#include "Support/TreeOnDisk.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTableView>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

// The longest time between two turns of the event loop: a timer asks for a turn every
// millisecond, and a gap between its calls is time the GUI thread spent on something else.
class StallMeter final : public QObject {
public:
    // The GUI thread's CPU time so far, in milliseconds.
    static double threadCPU() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
    }

    StallMeter() {
        tick_.setTimerType(Qt::PreciseTimer);
        tick_.setInterval(1);
        connect(&tick_, &QTimer::timeout, this, [this] { turn(); });
    }
    void start() {
        longest_ = 0;
        longestCPU_ = 0;
        clock_.start();
        last_ = 0;
        lastCPU_ = threadCPU();
        tick_.start();
    }
    // The gap up to now counts too: the work that ended the figure may not have let the loop turn.
    double stop() {
        turn();
        tick_.stop();
        return double(longest_) / 1e6;
    }

private:
    void turn() {
        const qint64 at = clock_.nsecsElapsed();
        longest_ = std::max(longest_, at - last_);
        last_ = at;
        const double cpu = threadCPU();
        longestCPU_ = std::max(longestCPU_, cpu - lastCPU_);
        lastCPU_ = cpu;
    }
    QTimer tick_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
    double lastCPU_ = 0;
    double longestCPU_ = 0;

public:
    // The most CPU time the GUI thread used between two turns, in milliseconds: the stall a busy
    // machine does not lengthen.
    double longestCPU() const { return longestCPU_; }
};

// Calls `painted` with each object about to paint, as long as it is installed.
struct PaintWatch final : QObject {
    std::function<void(QObject*)> painted;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted(watched);
        return false;
    }
};

// Runs the event loop until `done` holds after a paint of `widget`; false after a minute.
bool runUntilPainted(QWidget* widget, const std::function<bool()>& done) {
    PaintWatch watch;
    QEventLoop loop;
    bool reached = false;
    // Quit once the paint has been made: the loop returns after the event in hand.
    watch.painted = [&](QObject*) {
        if (done()) {
            reached = true;
            loop.quit();
        }
    };
    widget->installEventFilter(&watch);
    QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
    loop.exec();
    widget->removeEventFilter(&watch);
    return reached;
}

// Runs the event loop until a map canvas paints while the model's scene is that of the open
// snapshot's root; false after `limit`.
bool runUntilRootMapPainted(const AppModel& model, std::chrono::milliseconds limit) {
    QEventLoop loop;
    bool painted = false;
    PaintWatch watch;
    watch.painted = [&](QObject* watched) {
        auto* canvas = qobject_cast<MapCanvas*>(watched);
        if (!canvas || !model.snapshot() || !model.treemapScene()) return;
        if (model.treemapScene()->rootID != model.snapshot()->rootNodeID) return;
        painted = true;
        loop.quit();
    };
    qApp->installEventFilter(&watch);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec();
    qApp->removeEventFilter(&watch);
    return painted;
}

// A home folder of 40 folders of 25 files each, beside the wide folder in the same database.
ScanSnapshot commitSmallTree(LocalDatabase& database, SQLiteSnapshotRepository& repository) {
    ScopeID scope;
    JobID job;
    insertScopeAndJob(database, scope, job);
    ScanSnapshot snapshot = syntheticSnapshot(scope, job);
    std::mt19937_64 random(3);
    std::vector<FileNode> nodes;
    FileNode root(NodeID(), snapshot.id, std::nullopt, "3:0", "", "Small", FileKind::directory, 0, 0, now(), 0,
                  FileNodeFlags::scopeRoot, std::nullopt);
    snapshot.rootNodeID = root.id;
    nodes.push_back(root);
    for (int f = 0; f < 40; ++f) {
        const std::string name = "Folder " + std::to_string(f);
        FileNode folder(NodeID(), snapshot.id, root.id, "3:" + std::to_string(nodes.size()), name, name,
                        FileKind::directory, 0, 0, now(), 25, FileNodeFlags(), std::nullopt);
        const std::size_t at = nodes.size();
        nodes.push_back(folder);
        for (int i = 0; i < 25; ++i) {
            const std::string file = "file-" + std::to_string(i) + ".txt";
            const auto size = static_cast<std::int64_t>(1 + random() % 5'000'000);
            nodes.emplace_back(NodeID(), snapshot.id, folder.id, "3:" + std::to_string(nodes.size()), name + "/" + file,
                               file, FileKind::regular, size, size, now(), 0, FileNodeFlags(), std::nullopt);
            nodes[at].logicalBytes += size;
            nodes[at].allocatedBytes += size;
        }
        nodes[0].logicalBytes += nodes[at].logicalBytes;
        nodes[0].allocatedBytes += nodes[at].allocatedBytes;
        nodes[0].descendantCount += 26;
    }
    snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
    repository.commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
    return snapshot;
}

struct Wide {
    TemporaryFolder data;
    std::shared_ptr<AppServices> services;
    ScanSnapshot snapshot;
    ScanSnapshot small;
    NodeID smallFolder;

    Wide() {
        services = AppServices::live({}, data.path());
        snapshot = commitWideFolder(*services->database(), *services->repository());
        small = commitSmallTree(*services->database(), *services->repository());
        for (const auto& child : services->repository()->children(*snapshot.rootNodeID, snapshot.id))
            if (child.kind == FileKind::directory) {
                smallFolder = child.id;
                break;
            }
    }
};

Wide& wide() {
    static Wide made;
    return made;
}

// The explore screen as the window shows it, 1600 × 1000, on a model of its own.
struct ExploreScreen {
    AppModel model{wide().services};
    std::unique_ptr<ExploreView> screen;

    ExploreScreen() {
        screen = std::make_unique<ExploreView>(model);
        screen->resize(1600, 1000);
        screen->show();
        QApplication::processEvents();
    }
    ~ExploreScreen() { screen.reset(); }

    TreemapView* map() const { return qobject_cast<TreemapView*>(screen->contentView()); }
    bool mapShows(const NodeID& folder) const {
        const auto& scene = model.treemapScene();
        return map() && scene && scene->rootID == folder && model.explore() && model.explore()->current().id == folder;
    }
    // Opened anew at `folder`: an explore state that has read nothing else yet.
    bool openAt(const std::optional<NodeID>& folder, ExploreViewMode mode) {
        model.setViewMode(mode);
        openAndWait(model, wide().snapshot, folder);
        const NodeID shown = model.explore()->current().id;
        QApplication::processEvents();
        if (mode == ExploreViewMode::treemap)
            return mapShows(shown) || runUntilPainted(map()->canvas(), [&] { return mapShows(shown); });
        auto* list = qobject_cast<NodeTableView*>(screen->contentView());
        return list && runUntilPainted(list->table()->viewport(), [] { return true; });
    }
};

// Each iteration: `prepare` (untimed) names the folder whose map ends the figure, then `act` is
// timed, with the GUI thread's stalls, until that map is painted.
template <class Prepare, class Act>
void stallsUntilPainted(benchmark::State& state, ExploreScreen& explore, Prepare prepare, Act act) {
    StallMeter meter;
    double longest = 0, longestCPU = 0, total = 0;
    int figures = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::optional<NodeID> target = prepare();
        if (!target) {
            state.SkipWithError("the screen before was not painted");
            break;
        }
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        meter.start();
        act();
        // The screen makes a map in a coalesced refresh: the loop turns before it exists.
        for (int turns = 0; turns < 1000 && !explore.map(); ++turns) QApplication::processEvents();
        const bool painted = explore.map() && (explore.mapShows(*target) ||
                                               runUntilPainted(explore.map()->canvas(),
                                                               [&] { return explore.mapShows(*target); }));
        longest = std::max(longest, meter.stop());
        longestCPU = std::max(longestCPU, meter.longestCPU());
        total += double(clock.nsecsElapsed()) / 1e6;
        ++figures;
        if (!painted) {
            state.SkipWithError("the wide folder's map was not painted");
            break;
        }
    }
    state.counters["stall_ms"] = longest;
    state.counters["stall_cpu_ms"] = longestCPU;
    state.counters["painted_ms"] = total / std::max(1, figures);
    recordLoad(state);
}

// From one of its small subfolders up to the folder of 100,000 children, read for the first time.
void OpenTheWideFolderInTheMap(benchmark::State& state) {
    ExploreScreen explore;
    std::optional<Breadcrumb> root;
    stallsUntilPainted(
        state, explore,
        [&]() -> std::optional<NodeID> {
            if (!explore.openAt(wide().smallFolder, ExploreViewMode::treemap)) return std::nullopt;
            root = explore.model.explore()->breadcrumbs().front();
            return root->id;
        },
        [&] { explore.model.jump(*root); });
}
BENCHMARK(OpenTheWideFolderInTheMap)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The folder of 100,000 children shown in the list, then the View picker's "Map".
void SwitchTheWideFolderFromListToMap(benchmark::State& state) {
    ExploreScreen explore;
    stallsUntilPainted(
        state, explore,
        [&]() -> std::optional<NodeID> {
            if (!explore.openAt(std::nullopt, ExploreViewMode::table)) return std::nullopt;
            return explore.model.explore()->current().id;
        },
        [&] { explore.model.setViewMode(ExploreViewMode::treemap); });
}
BENCHMARK(SwitchTheWideFolderFromListToMap)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A window built and shown, then a snapshot of a small home folder opened in it, to its map
// painted: the explore screen made and laid out, its symbols drawn, the map laid out and painted.
// Once per process; the `_cpu_ms` counters are the GUI thread's own time.
void WindowToPaintedMap(benchmark::State& state) {
    for (auto _ : state) {
        AppModel model(wide().services);
        StallMeter meter;
        QElapsedTimer clock;
        clock.start();
        const double cpuAtStart = StallMeter::threadCPU();
        ContentView window(model);
        window.show();
        QApplication::processEvents();
        const double shownAt = double(clock.nsecsElapsed()) / 1e6;
        const double cpuAtShown = StallMeter::threadCPU();
        meter.start();
        model.open(wide().small);
        const bool painted = runUntilRootMapPainted(model, std::chrono::minutes(1));
        const double paintedAt = double(clock.nsecsElapsed()) / 1e6;
        state.counters["stall_ms"] = meter.stop();
        state.counters["stall_cpu_ms"] = meter.longestCPU();
        state.counters["window_ms"] = shownAt;
        state.counters["window_cpu_ms"] = cpuAtShown - cpuAtStart;
        state.counters["explore_ms"] = paintedAt - shownAt;
        state.counters["explore_cpu_ms"] = StallMeter::threadCPU() - cpuAtShown;
        state.SetIterationTime(paintedAt / 1e3);
        if (!painted) state.SkipWithError("the map was not painted");
    }
    recordLoad(state);
}
BENCHMARK(WindowToPaintedMap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// A shown window on its welcome screen, then the snapshot whose root holds 100,000 children
// opened in it (as the history's "Open" does), to its map painted: how long the GUI thread stops
// while the snapshot is read, the screen made and the map laid out. Once per process.
void OpenTheWideSnapshotInTheWindow(benchmark::State& state) {
    const ScanSnapshot& snapshot = wide().snapshot;
    for (auto _ : state) {
        AppModel model(wide().services);
        ContentView window(model);
        window.show();
        QApplication::processEvents();
        StallMeter meter;
        QElapsedTimer clock;
        clock.start();
        meter.start();
        model.open(snapshot);
        const bool painted = runUntilRootMapPainted(model, std::chrono::minutes(1));
        const double paintedAt = double(clock.nsecsElapsed()) / 1e6;
        state.counters["stall_ms"] = meter.stop();
        state.counters["stall_cpu_ms"] = meter.longestCPU();
        state.counters["painted_ms"] = paintedAt;
        state.SetIterationTime(paintedAt / 1e3);
        if (!painted) state.SkipWithError("the map was not painted");
    }
    recordLoad(state);
}
BENCHMARK(OpenTheWideSnapshotInTheWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// A scan started in a shown window, to its map painted; the counters split the road at the
// commit's start and its end. Once per process, into a fresh database.
void ScanToPaintedMapInTheWindow(benchmark::State& state) {
    TemporaryFolder trees;
    std::filesystem::path folder;
    if (const char* given = std::getenv("BG_BENCH_SCAN_FOLDER")) {
        folder = given;
    } else {
        folder = trees.path() / "Tree";
        makeTree(folder, 175'000);
    }
    for (auto _ : state) {
        TemporaryFolder data;
        auto services = AppServices::live({}, data.path());
        AppModel model(services);
        ContentView window(model);
        window.show();
        QApplication::processEvents();
        StallMeter meter;
        QElapsedTimer clock;
        qint64 committingAt = -1, completedAt = -1;
        QObject::connect(&model, &AppModel::scanChanged, [&] {
            if (committingAt < 0 && model.scan() && model.scan()->presentation &&
                model.scan()->presentation->phaseLabel == "Saving snapshot\u2026") {
                committingAt = clock.nsecsElapsed();
                meter.start();
            }
            if (committingAt >= 0 && completedAt < 0 && !model.scan()) completedAt = clock.nsecsElapsed();
        });
        clock.start();
        model.startScan(folder);
        // The map exists once the explore screen does; it paints the root's scene last.
        const bool painted = runUntilRootMapPainted(model, std::chrono::minutes(10));
        const qint64 paintedAt = clock.nsecsElapsed();
        if (!painted || committingAt < 0 || completedAt < 0) {
            state.SkipWithError("the scan did not reach its painted map");
            break;
        }
        state.counters["stall_ms"] = meter.stop();
        state.counters["stall_cpu_ms"] = meter.longestCPU();
        state.counters["walk_ms"] = double(committingAt) / 1e6;
        state.counters["commit_ms"] = double(completedAt - committingAt) / 1e6;
        state.counters["after_commit_ms"] = double(paintedAt - completedAt) / 1e6;
        state.counters["items"] = double(model.snapshot()->nodeCount);
        state.SetIterationTime(double(paintedAt) / 1e9);
    }
    recordLoad(state);
}
BENCHMARK(ScanToPaintedMapInTheWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char** argv) { return runOffscreenBenchmarks(argc, argv); }
