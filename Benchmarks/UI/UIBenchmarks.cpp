// Screen figures on a database file, offscreen: the map of a folder with 100,000 children painted
// into a 1600 × 1000 image, a hover's hit test, and the list of that folder re-sorted and scrolled.
// Build with CMAKE_BUILD_TYPE=Release; QT_QPA_PLATFORM is set to offscreen here.

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QAbstractItemModel>
#include <QApplication>
#include <QIdentityProxyModel>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

using namespace bytegarden;

namespace {

constexpr std::size_t children = 100'000;
constexpr std::size_t folders = 2'000; // among the children, ten files each
constexpr std::size_t filesPerFolder = 10;

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bytegarden-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

ScanSnapshot commitWideFolder(AppServices& services) {
    ScopeID scope;
    JobID job;
    services.database()->write([&](SQLiteConnection& db) {
        db.execute("INSERT INTO volume_scope (id, volume_uuid, bookmark, display_name, permission_state, "
                   "created_at, updated_at) VALUES (?, 'v', x'00', 'Home', 'granted', '2026-01-01T00:00:00.000Z', "
                   "'2026-01-01T00:00:00.000Z')",
                   {scope.storageValue()});
        db.execute("INSERT INTO scan_job (id, scope_id, phase, status, engine_version, exclusion_policy_version) "
                   "VALUES (?, ?, 'finished', 'completed', 'engine-1', 'none')",
                   {job.storageValue(), scope.storageValue()});
    });
    ScanSnapshot snapshot;
    snapshot.scopeID = scope;
    snapshot.jobID = job;
    snapshot.createdAt = now();
    snapshot.engineVersion = "engine-1";
    snapshot.accountingPolicyVersion = "accounting-1";
    snapshot.exclusionPolicyVersion = "none";
    const auto& sid = snapshot.id;
    std::mt19937_64 random(42);
    std::vector<FileNode> nodes;
    nodes.reserve(1 + children + folders * filesPerFolder);
    FileNode root(NodeID(), sid, std::nullopt, "1:1", "", "Home", FileKind::directory, 0, 0, now(),
                  static_cast<std::int64_t>(children + folders * filesPerFolder), FileNodeFlags::scopeRoot,
                  std::nullopt);
    snapshot.rootNodeID = root.id;
    nodes.push_back(root);
    for (std::size_t i = 0; i < children; ++i) {
        if (i < folders) {
            std::string name = "Folder " + std::to_string(i);
            FileNode folder(NodeID(), sid, root.id, "1:" + std::to_string(nodes.size()), name, name,
                            FileKind::directory, 0, 0, now(), filesPerFolder, FileNodeFlags(), std::nullopt);
            std::int64_t total = 0;
            std::vector<FileNode> files;
            for (std::size_t f = 0; f < filesPerFolder; ++f) {
                std::string file = "part-" + std::to_string(f) + ".bin";
                auto size = static_cast<std::int64_t>(random() % 50'000'000);
                total += size;
                files.emplace_back(NodeID(), sid, folder.id, "2:" + std::to_string(nodes.size() + f),
                                   name + "/" + file, file, FileKind::regular, size, size, now(), 0, FileNodeFlags(),
                                   std::nullopt);
            }
            folder.logicalBytes = folder.allocatedBytes = total;
            nodes.push_back(folder);
            for (auto& file : files) nodes.push_back(std::move(file));
        } else {
            std::string name = "file_" + std::to_string(i) + ".dat";
            auto size = static_cast<std::int64_t>(random() % 10'000'000);
            nodes.emplace_back(NodeID(), sid, root.id, "1:" + std::to_string(nodes.size()), name, name,
                               FileKind::regular, size, size, now(), 0, FileNodeFlags(), std::nullopt);
        }
    }
    snapshot.nodeCount = static_cast<std::int64_t>(nodes.size());
    services.repository()->commit(snapshot, AsyncArray<FileNode>(std::move(nodes)));
    return snapshot;
}

struct Shared {
    TemporaryFolder data;
    std::shared_ptr<AppServices> services;
    ScanSnapshot snapshot;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<TreemapView> map;

    Shared() {
        services = AppServices::live({}, data.path());
        snapshot = commitWideFolder(*services);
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

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    sharedHolder().reset();
    return 0;
}
