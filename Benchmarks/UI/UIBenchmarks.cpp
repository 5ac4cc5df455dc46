// Screen figures on a database file, offscreen: the map of a folder with 100,000 children painted
// into a 1600 × 1000 image at zoom 1 and 8, a hover's hit test, the list of that folder re-sorted
// and scrolled, and the whole road from a scan started on a 175,000-item folder to its first
// painted map. QT_SCALE_FACTOR=2 gives the figures of a screen of device pixel ratio 2.
// Build with CMAKE_BUILD_TYPE=Release; QT_QPA_PLATFORM is set to offscreen here.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "Support/OffscreenBenchmarks.hpp"
#include "Support/SyntheticSnapshots.hpp"
#include "Support/TreeOnDisk.hpp"
#include "Support/OpenSnapshot.hpp"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QApplication>
#include <QIdentityProxyModel>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

using namespace bytegarden;
using namespace bytegarden::benchmarks;

namespace {

struct Shared {
    TemporaryFolder data;
    std::shared_ptr<AppServices> services;
    ScanSnapshot snapshot;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<TreemapView> map;

    Shared() {
        services = AppServices::live({}, data.path());
        snapshot = commitWideFolder(*services->database(), *services->repository());
        model = std::make_unique<AppModel>(services);
        benchmarks::openAndWait(*model, snapshot);
        map = std::make_unique<TreemapView>(*model);
        map->resize(1600 + 2 * TreemapView::inset, 1000 + 2 * TreemapView::inset);
        map->show();
        // The map area is what is left beside the view's margins and zoom controls.
        map->resize(map->size() + QSize(1600, 1000) - map->mapArea()->size());
        while (!model->treemapScene()) QApplication::processEvents();
    }
};

// Made by the first benchmark that needs it, and let go of before the application ends: its
// widgets must not outlive QApplication.
std::unique_ptr<Shared>& sharedHolder() {
    static std::unique_ptr<Shared> instance;
    return instance;
}

Shared& shared() {
    if (!sharedHolder()) sharedHolder() = std::make_unique<Shared>();
    return *sharedHolder();
}

// The map at a zoom, scrolled to the middle of the content, with a new layout in place.
void zoomMap(Shared& s, double zoom) {
    if (s.map->zoom() != zoom) {
        s.map->setZoom(zoom);
        const double width = s.map->zoomedSize().width();
        while (!s.model->treemapScene() || s.model->treemapScene()->size.width != width) QApplication::processEvents();
    }
    QApplication::processEvents();
    for (QScrollBar* bar : {s.map->scrollArea()->horizontalScrollBar(), s.map->scrollArea()->verticalScrollBar()})
        bar->setValue(bar->maximum() / 2);
    QApplication::processEvents();
}

// An image of the map area's size at the screen's pixel ratio.
QImage frameImage(Shared& s) {
    const qreal ratio = s.map->canvas()->devicePixelRatioF();
    QImage image(QSize(1600, 1000) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    return image;
}

// One frame as the screen paints it: the part of the content in view.
void paintVisible(Shared& s, QImage& image) {
    image.fill(Qt::transparent);
    auto* canvas = s.map->canvas();
    canvas->render(&image, QPoint(), QRegion(canvas->visibleRegion().boundingRect()));
    benchmark::DoNotOptimize(image.constBits());
}

// The resident memory of the process, in megabytes.
double residentMegabytes() {
    long pages = 0, resident = 0;
    if (FILE* file = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(file);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A frame at zoom 1 or 8 while the pointer moves: a hovered and a selected cell.
void PaintMapOfAHundredThousandChildren(benchmark::State& state) {
    auto& s = shared();
    zoomMap(s, double(state.range(0)));
    QImage image = frameImage(s);
    state.counters["placements"] = double(s.model->treemapScene()->layout.placements.size());
    const auto& placements = s.model->treemapScene()->layout.placements;
    s.model->select(placements.front().id, false);
    s.map->setHover(placements[1].id, QPointF(1, 1));
    paintVisible(s, image);
    for (auto _ : state) paintVisible(s, image);
    // The process as a whole: the rows at zoom 1 and 8 differ by what the zoom costs.
    state.counters["residentMB"] = residentMegabytes();
    state.counters["drawingMB"] = double(s.map->canvas()->cachedBytes()) / (1024.0 * 1024.0);
}
BENCHMARK(PaintMapOfAHundredThousandChildren)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// A change of what the cells show (the colouring) redraws every cell in view.
void RedrawMapAfterAColourSwitch(benchmark::State& state) {
    auto& s = shared();
    zoomMap(s, double(state.range(0)));
    QImage image = frameImage(s);
    bool age = false;
    for (auto _ : state) {
        age = !age;
        // The model's own work for the switch is not the map's.
        state.PauseTiming();
        s.model->setColorMode(age ? ColorMode::age : ColorMode::kind);
        state.ResumeTiming();
        paintVisible(s, image);
    }
    state.counters["residentMB"] = residentMegabytes();
    state.counters["drawnCells"] = double(s.map->canvas()->drawPlan().drawn.size());
    s.model->setColorMode(ColorMode::kind);
}
BENCHMARK(RedrawMapAfterAColourSwitch)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// The first frame of a scene draws every cell body in view and makes the scene's indexes.
void FirstPaintOfANewScene(benchmark::State& state) {
    auto& s = shared();
    zoomMap(s, double(state.range(0)));
    QImage image = frameImage(s);
    for (auto _ : state) {
        s.map->canvas()->sceneChanged();
        paintVisible(s, image);
    }
}
BENCHMARK(FirstPaintOfANewScene)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void HoverHitTest(benchmark::State& state) {
    auto& s = shared();
    zoomMap(s, 1);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> x(0, 1600), y(0, 1000);
    s.map->canvas()->hitTest(QPointF(1, 1)); // the cell index is made with the scene's first hit test
    for (auto _ : state) benchmark::DoNotOptimize(s.map->canvas()->hitTest(QPointF(x(random), y(random))));
}
BENCHMARK(HoverHitTest)->Unit(benchmark::kMicrosecond);

void SwitchListSortOrder(benchmark::State& state) {
    auto& s = shared();
    NodeTableView list(*s.model);
    bool bySize = false;
    for (auto _ : state) {
        list.tableModel()->setSortOrder({{bySize ? NodeTableModel::size : NodeTableModel::onDisk, Qt::AscendingOrder}});
        bySize = !bySize;
    }
    state.counters["rows"] = list.tableModel()->rowCount();
}
BENCHMARK(SwitchListSortOrder)->Unit(benchmark::kMillisecond);

void SortListByName(benchmark::State& state) {
    auto& s = shared();
    NodeTableView list(*s.model);
    bool ascending = false;
    for (auto _ : state) {
        list.tableModel()->setSortOrder({{NodeTableModel::name, ascending ? Qt::AscendingOrder : Qt::DescendingOrder}});
        ascending = !ascending;
    }
}
BENCHMARK(SortListByName)->Unit(benchmark::kMillisecond);

// Records the rows whose cells the view asks for.
class RowCounter : public QIdentityProxyModel {
public:
    mutable std::unordered_set<int> rows;
    QVariant data(const QModelIndex& index, int role) const override {
        rows.insert(index.row());
        return QIdentityProxyModel::data(index, role);
    }
};

void ScrollListPage(benchmark::State& state) {
    auto& s = shared();
    NodeTableView list(*s.model);
    list.resize(1000, 800);
    list.show();
    QApplication::processEvents();
    RowCounter counter;
    counter.setSourceModel(list.tableModel());
    list.table()->setModel(&counter);
    QApplication::processEvents();
    QImage image(list.size(), QImage::Format_ARGB32_Premultiplied);
    auto* bar = list.table()->verticalScrollBar();
    int value = 0;
    std::size_t most = 0;
    for (auto _ : state) {
        value = (value + bar->pageStep()) % std::max(1, bar->maximum());
        counter.rows.clear();
        bar->setValue(value);
        list.table()->viewport()->render(&image);
        most = std::max(most, counter.rows.size());
    }
    // At most the rows of one page (plus a partly shown one) are asked for.
    state.counters["rowsAskedPerPage"] = double(most);
    state.counters["pageRows"] = double(bar->pageStep());
}
BENCHMARK(ScrollListPage)->Unit(benchmark::kMillisecond);

// From startScan on a folder of 175,000 items (BG_BENCH_SCAN_FOLDER names another one, e.g. /usr)
// to its map painted in a 1600 × 1000 view, each time into a fresh database, as the first scan
// after a launch. The counters split the road: the walk (to "Saving snapshot…"), the commit (to
// "completed" on the GUI thread), the opening (explore state), the scene, and the paint.
void ScanToFirstPaintedMap(benchmark::State& state) {
    static TemporaryFolder trees;
    std::filesystem::path folder;
    if (const char* given = std::getenv("BG_BENCH_SCAN_FOLDER")) {
        folder = given;
    } else {
        folder = trees.path() / "Tree";
        if (!std::filesystem::exists(folder)) makeTree(folder, 175'000);
    }
    double walk = 0, commit = 0, opening = 0, scene = 0, paint = 0, items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TemporaryFolder data;
        auto services = AppServices::live({}, data.path());
        auto model = std::make_unique<AppModel>(services);
        auto map = std::make_unique<TreemapView>(*model);
        map->resize(1600 + 2 * TreemapView::inset, 1000 + 2 * TreemapView::inset);
        map->show();
        map->resize(map->size() + QSize(1600, 1000) - map->mapArea()->size());
        QApplication::processEvents();
        QImage image(1600, 1000, QImage::Format_ARGB32_Premultiplied);
        {
            // A launched window has drawn text before its scan ends: the fonts are loaded.
            QPainter warm(&image);
            warm.setFont(textFont(TextStyle::callout, QFont::DemiBold));
            warm.drawText(QPointF(10, 20), QStringLiteral("Warm"));
            warm.setFont(textFont(TextStyle::caption));
            warm.drawText(QPointF(10, 40), QStringLiteral("Warm"));
        }
        QElapsedTimer clock;
        qint64 committingAt = -1, completedAt = -1, openedAt = -1, sceneAt = -1;
        QObject::connect(model.get(), &AppModel::scanChanged, [&] {
            if (committingAt < 0 && model->scan() && model->scan()->presentation &&
                model->scan()->presentation->phaseLabel == "Saving snapshot\u2026")
                committingAt = clock.nsecsElapsed();
            if (committingAt >= 0 && completedAt < 0 && !model->scan()) completedAt = clock.nsecsElapsed();
        });
        QObject::connect(model.get(), &AppModel::exploreChanged, [&] {
            if (openedAt < 0 && model->explore()) openedAt = clock.nsecsElapsed();
        });
        QEventLoop untilScene;
        QObject::connect(model.get(), &AppModel::treemapSceneChanged, [&] {
            if (sceneAt < 0 && model->treemapScene() && model->snapshot() &&
                model->treemapScene()->rootID == model->snapshot()->rootNodeID) {
                sceneAt = clock.nsecsElapsed();
                untilScene.quit();
            }
        });
        QTimer::singleShot(300'000, &untilScene, &QEventLoop::quit);
        state.ResumeTiming();

        clock.start();
        model->startScan(folder);
        if (sceneAt < 0) untilScene.exec();
        image.fill(Qt::transparent);
        map->canvas()->render(&image, QPoint(), QRegion(map->canvas()->visibleRegion().boundingRect()));
        const qint64 paintedAt = clock.nsecsElapsed();

        state.PauseTiming();
        if (sceneAt < 0 || committingAt < 0) {
            state.SkipWithError("the scan did not reach its map");
            break;
        }
        walk += double(committingAt) / 1e6;
        commit += double(completedAt - committingAt) / 1e6;
        opening += double(openedAt - completedAt) / 1e6;
        scene += double(sceneAt - openedAt) / 1e6;
        paint += double(paintedAt - sceneAt) / 1e6;
        items = double(model->snapshot()->nodeCount);
        map.reset();
        model.reset(); // waits for the scan's run, its checkpoint included
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["walk_ms"] = walk / n;
    state.counters["commit_ms"] = commit / n;
    state.counters["open_ms"] = opening / n;
    state.counters["scene_ms"] = scene / n;
    state.counters["paint_ms"] = paint / n;
    state.counters["items"] = items;
}
BENCHMARK(ScanToFirstPaintedMap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The timed part of opening a folder in the list: the move, the list taking the folder's rows,
// and its first page painted.
void jumpAndPaint(AppModel& model, NodeTableView& list, const Breadcrumb& to, QImage& image) {
    model.jump(to);
    QApplication::processEvents();
    list.table()->viewport()->render(&image);
    benchmark::DoNotOptimize(image.constBits());
}

// Opening the folder of 100,000 children in the list, from one of its small subfolders: the folder
// move, the list taking the new rows and the first page painted. The list has a model of its own,
// so the shared map does not lay the folder out meanwhile.
void OpenTheWideFolderInTheList(benchmark::State& state) {
    auto& s = shared();
    AppModel model(s.services);
    benchmarks::openAndWait(model, s.snapshot);
    model.setViewMode(ExploreViewMode::table);
    const Breadcrumb root = model.explore()->breadcrumbs().front();
    std::optional<NodeID> small;
    for (const auto& child : model.explore()->children())
        if (child.kind == FileKind::directory) {
            small = child.id;
            break;
        }
    NodeTableView list(model);
    list.resize(1000, 800);
    list.show();
    QApplication::processEvents();
    QImage image(list.table()->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        model.drillDown(*small);
        QApplication::processEvents();
        state.ResumeTiming();
        jumpAndPaint(model, list, root, image);
    }
    state.counters["rows"] = list.tableModel()->rowCount();
}
BENCHMARK(OpenTheWideFolderInTheList)->Unit(benchmark::kMillisecond);

// The same move with the folder never read before in this explore state: its 100,000 rows come
// from the database file, as on the first visit.
void OpenTheWideFolderInTheListForTheFirstTime(benchmark::State& state) {
    auto& s = shared();
    AppModel model(s.services);
    model.setViewMode(ExploreViewMode::table);
    std::optional<NodeID> small;
    for (const auto& child : s.model->explore()->children())
        if (child.kind == FileKind::directory) {
            small = child.id;
            break;
        }
    NodeTableView list(model);
    list.resize(1000, 800);
    // Opened again at the subfolder: a new explore state that has not read the wide folder.
    auto fresh = [&] {
        benchmarks::openAndWait(model, s.snapshot, small);
        QApplication::processEvents();
    };
    fresh();
    list.show();
    QApplication::processEvents();
    QImage image(list.table()->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        state.PauseTiming();
        fresh();
        const Breadcrumb root = model.explore()->breadcrumbs().front();
        state.ResumeTiming();
        jumpAndPaint(model, list, root, image);
    }
    state.counters["rows"] = list.tableModel()->rowCount();
}
BENCHMARK(OpenTheWideFolderInTheListForTheFirstTime)->Unit(benchmark::kMillisecond);

// The list coming on screen over the folder already open (the View picker's "List"): made, laid
// out and its first page painted.
void ShowTheWideFolderInANewList(benchmark::State& state) {
    auto& s = shared();
    for (auto _ : state) {
        NodeTableView list(*s.model);
        list.resize(1000, 800);
        list.show();
        QApplication::processEvents();
        QImage image(list.table()->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        list.table()->viewport()->render(&image);
        benchmark::DoNotOptimize(image.constBits());
        state.PauseTiming();
        list.hide();
        state.ResumeTiming();
    }
}
BENCHMARK(ShowTheWideFolderInANewList)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return runOffscreenBenchmarks(argc, argv, [] { sharedHolder().reset(); });
}
