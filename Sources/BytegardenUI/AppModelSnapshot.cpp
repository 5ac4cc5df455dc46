// Opening a stored snapshot: the scope switch, access to the scope's folder, the explore state
// and its texts, and the live readings of the open scope (change count, volume capacity).
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QTimer>

#include <chrono>

namespace bytegarden {

namespace {

constexpr const char* openingFailed = "This snapshot could not be opened.";
constexpr double watcherLatencySeconds = 2.0;
constexpr std::chrono::milliseconds capacityPeriod{5000};

} // namespace

// MARK: Opening

void AppModel::open(const ScanSnapshot& snapshot, const std::optional<NodeID>& at) {
    const bool switchesScope = !activeScope_ || activeScope_->id != snapshot.scopeID;
    std::optional<VolumeScope> scope;
    if (switchesScope) {
        try {
            scope = services_->store()->scope(snapshot.scopeID);
        } catch (...) {
            setErrorMessage(std::string(openingFailed));
            return;
        }
    }

    // The explore state is built before the scope and its access change: a snapshot that cannot
    // be opened leaves the open one with its own folder.
    const SizeMode sizeMode = explore_ ? explore_->sizeMode() : SizeMode::logical;
    const ColorMode colorMode = explore_ ? explore_->colorMode : ColorMode::kind;
    std::optional<ExploreModel> state;
    try {
        state.emplace(snapshot, services_->repository(), at, sizeMode, colorMode);
    } catch (...) {
        setErrorMessage(std::string(openingFailed));
        return;
    }

    // The old grant goes before the new state is stored and the new one comes after it, so that
    // whoever reads the explore state meanwhile never forms a node's URL under another folder.
    releaseScopeAccess();
    const bool sameSnapshot = snapshot_ && snapshot_->id == snapshot.id;
    const NodeID shown = state->current().id;
    setSnapshot(snapshot);
    setSummary(SnapshotSummary(snapshot));
    setExplore(std::move(state));
    setTreemapScene(std::nullopt);
    setInsightsReport(std::nullopt);
    setLargeFiles({});

    if (switchesScope) setActiveScope(std::move(scope));
    acquireScopeAccess();

    if (!sameSnapshot) {
        MapFilter filter = mapFilter_;
        filter.detectors.clear();
        filter.highlighted.clear();
        setMapFilter(std::move(filter));
        mutateQueue([](CleanupQueue& queue) { queue.clear(); });
        // Results name nodes of the snapshot they were found in; none may be revealed into another.
        clearSearchForNewSnapshot();
    }

    if (!intent_.is<ScanIntent::Uninstall>() && (!sameSnapshot || !applications_)) buildCatalog(snapshot);

    setRoute(AppRoute::Explore{snapshot.id, shown});
}

bool AppModel::isWatchingForChanges() const { return watcher_ != nullptr; }

// MARK: Access to the scope's folder

void AppModel::releaseScopeAccess() {
    if (scopeAccess_) {
        scopeAccess_->release();
        setScopeAccess(std::nullopt);
    }
    setVolumeCapacity(std::nullopt);
    stopMonitoring();
}

void AppModel::acquireScopeAccess() {
    releaseScopeAccess();
    if (!activeScope_) return;

    std::optional<ScopeAccess> access;
    try {
        access.emplace(services_->resolver().access(*activeScope_));
    } catch (...) {
        // A folder that is gone or refused opens the snapshot without access, silently.
        return;
    }
    const std::string url = access->url();
    setScopeAccess(std::move(access));
    startMonitoring(url);
    readVolumeCapacity(url);
}

void AppModel::readVolumeCapacity(const std::string& path) {
    // statvfs on a network mount that stopped answering does not return: the reading is taken on
    // a worker, one at a time, and kept only while the same monitoring still runs.
    if (*capacityReadRunning_) return;
    *capacityReadRunning_ = true;
    const std::uint64_t generation = monitoringGeneration_;
    const bool started = runInBackground<std::optional<VolumeCapacity>>(
        [path, running = capacityReadRunning_] {
            auto reading = VolumeCapacity::read(path);
            *running = false;
            return reading;
        },
        [generation](AppModel& model, std::shared_future<std::optional<VolumeCapacity>> result) {
            if (model.monitoringGeneration_ != generation || !model.capacityTask_) return;
            // A volume that stops answering keeps its last reading.
            if (auto reading = result.get()) model.setVolumeCapacity(*reading);
        });
    if (!started) *capacityReadRunning_ = false;
}

// MARK: Live monitoring

void AppModel::startMonitoring(const std::filesystem::path& url) {
    setChangesSinceScan(0);
    capacityReadRunning_ = std::make_shared<std::atomic<bool>>(false);
    // Counts are tagged with the monitoring they belong to: one that arrives after this
    // monitoring stopped, or after another scope was opened, is dropped.
    const std::uint64_t generation = ++monitoringGeneration_;
    QPointer<AppModel> self(this);

    setWatcher(ScopeWatcher::create(url.string(), watcherLatencySeconds, [self, generation](std::int64_t total) {
        postToModel(self, [generation, total](AppModel& model) {
            if (model.monitoringGeneration_ != generation || !model.watcher_) return;
            model.setChangesSinceScan(total);
        });
    }));

    auto task = std::make_shared<ModelTask>();
    auto* timer = new QTimer(this);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(capacityPeriod);
    std::weak_ptr<ModelTask> weakTask = task;
    connect(timer, &QTimer::timeout, this, [this, weakTask, path = url.string()] {
        auto running = weakTask.lock();
        if (!running || running->isCancelled()) return;
        readVolumeCapacity(path);
    });
    QPointer<QTimer> guardedTimer(timer);
    // deleteLater is safe from any thread; the timeout above checks the flag first anyway.
    task->setCancelHandler([guardedTimer] {
        if (guardedTimer) guardedTimer->deleteLater();
    });
    timer->start();
    setCapacityTask(std::move(task));
}

void AppModel::stopMonitoring() {
    ++monitoringGeneration_;
    if (watcher_) {
        watcher_->stop();
        setWatcher(nullptr);
    }
    if (capacityTask_) {
        capacityTask_->cancel();
        setCapacityTask(nullptr);
    }
    setChangesSinceScan(0);
}

} // namespace bytegarden
