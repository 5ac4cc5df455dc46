// Screen figures on a database file, offscreen: the map of a folder with 100,000 children painted
// into a 1600 × 1000 image, a hover's hit test, the list of that folder re-sorted and scrolled,
// and the whole road from a scan started on a 175,000-item folder to its first painted map.
// Build with CMAKE_BUILD_TYPE=Release; QT_QPA_PLATFORM is set to offscreen here.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "Support/OffscreenBenchmarks.hpp"
#include "Support/SyntheticSnapshots.hpp"

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QApplication>
#include <QIdentityProxyModel>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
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
        model->setSnapshot(snapshot);
        model->setExplore(ExploreModel(snapshot, services->repository(), std::nullopt, SizeMode::logical,
                                       ColorMode::kind));
        map = std::make_unique<TreemapView>(*model);
        // The map area is the view less 8 on every edge.
        map->resize(1600 + 2 * TreemapView::inset, 1000 + 2 * TreemapView::inset);
        map->show();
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

void PaintMapOfAHundredThousandChildren(benchmark::State& state) {
    auto& s = shared();
    QImage image(1600, 1000, QImage::Format_ARGB32_Premultiplied);
    state.counters["placements"] = double(s.model->treemapScene()->layout.placements.size());
    // A hovered and a selected cell, as while the pointer moves over the map.
    const auto& placements = s.model->treemapScene()->layout.placements;
    s.model->select(placements.front().id, false);
    s.map->setHover(placements[1].id, QPointF(1, 1));
    for (auto _ : state) {
        image.fill(Qt::transparent);
        s.map->canvas()->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(PaintMapOfAHundredThousandChildren)->Unit(benchmark::kMillisecond);

// The first frame of a scene draws every cell body; the frames above only copy them and outline.
void FirstPaintOfANewScene(benchmark::State& state) {
    auto& s = shared();
    QImage image(1600, 1000, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        s.map->canvas()->sceneChanged();
        image.fill(Qt::transparent);
        s.map->canvas()->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(FirstPaintOfANewScene)->Unit(benchmark::kMillisecond);

void HoverHitTest(benchmark::State& state) {
    auto& s = shared();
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

// A folder of `items` entries (the folder itself counted): folders of two to six subfolders and
// five to thirty files, a third of the files with a few KB of content, filled breadth first.
void makeTree(const std::filesystem::path& root, std::size_t items) {
    std::mt19937 random(7);
    const char* const endings[] = {".txt", ".jpg", ".png", ".o", ".h", ".json", "", ".pdf", ".so", ".c"};
    const std::string content(9000, 'x');
    std::filesystem::create_directories(root);
    std::vector<std::filesystem::path> folders{root};
    std::size_t made = 1;
    for (std::size_t next = 0; made < items; ++next) {
        const auto folder = folders[next % folders.size()];
        for (int d = 0, n = 2 + int(random() % 5); d < n && made < items; ++d, ++made) {
            folders.push_back(folder / ("dir " + std::to_string(folders.size())));
            std::filesystem::create_directory(folders.back());
        }
        for (int f = 0, n = 5 + int(random() % 26); f < n && made < items; ++f, ++made) {
            const auto file = folder / ("file_" + std::to_string(f) + endings[random() % std::size(endings)]);
            const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) std::abort();
            if (f % 3 == 0 && ::write(fd, content.data(), 1 + random() % content.size()) < 0) std::abort();
            ::close(fd);
        }
    }
}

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
        map->canvas()->render(&image);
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

} // namespace

int main(int argc, char** argv) {
    return runOffscreenBenchmarks(argc, argv, [] { sharedHolder().reset(); });
}
