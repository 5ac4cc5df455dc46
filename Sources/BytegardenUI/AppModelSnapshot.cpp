// Opening a stored snapshot: the scope switch, access to the scope's folder, the explore state
// and its texts, and the live readings of the open scope (change count, volume capacity).
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Platform/Bookmark.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QLoggingCategory>
#include <QTimer>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace bytegarden {

namespace {

constexpr const char* openingFailed = "This snapshot could not be opened.";
constexpr double watcherLatencySeconds = 2.0;
constexpr std::chrono::milliseconds capacityPeriod{5000};

// Off unless asked for ("bytegarden.timing.info=true" in the Qt logging rules or qtlogging.ini):
// when the open folder was first painted after a scan, for measuring the road to it.
Q_LOGGING_CATEGORY(timing, "bytegarden.timing", QtWarningMsg)

// Milliseconds since this process started: its start in /proc, in clock ticks since boot.
double millisecondsSinceLaunch() {
    std::ifstream stat("/proc/self/stat");
    std::string text;
    std::getline(stat, text);
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return -1;
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    // The fields after the name start with the third; the start time is the 22nd.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const double started = std::strtod(field.c_str(), nullptr) / double(sysconf(_SC_CLK_TCK));
    return (double(now.tv_sec) + double(now.tv_nsec) / 1e9 - started) * 1e3;
}

} // namespace

// MARK: Opening

// Everything opening a snapshot reads from the database: on a worker, since the start folder of a
// large snapshot holds enough children to stop the window, and a read waits for the one read line.
void AppModel::readStored(const AppServices& services, const OpeningRequest& request, Opening& opening) {
    if (!opening.snapshot && request.snapshotID) {
        try {
            opening.snapshot = services.repository()->snapshot(*request.snapshotID);
        } catch (...) {
        }
    }
    if (!opening.snapshot) return;
    const ScanSnapshot& snapshot = *opening.snapshot;
    opening.switchesScope = !request.activeScope || request.activeScope->id != snapshot.scopeID;
    std::optional<VolumeScope> scope = request.activeScope;
    try {
        if (opening.switchesScope) scope = opening.scope = services.store()->scope(snapshot.scopeID);
        opening.explore.emplace(snapshot, services.repository(), request.at, request.sizeMode, request.colorMode);
    } catch (...) {
        opening.failed = true;
        return;
    }
    const bool sameSnapshot = request.openSnapshot == snapshot.id;
    // A catalog must know its own scope, and its folder as the bookmark names it.
    if (request.buildsCatalog && (!sameSnapshot || !request.hasCatalog) && scope && scope->id == snapshot.scopeID)
        opening.catalog = readCatalog(*services.repository(), snapshot, Bookmark::storedPath(scope->bookmark),
                                      request.home, services.dataFolder());
}

AppModel::OpeningRequest AppModel::openingRequest() const {
    OpeningRequest request;
    request.at = std::nullopt;
    request.activeScope = activeScope_;
    if (snapshot_) request.openSnapshot = snapshot_->id;
    request.hasCatalog = applications_.has_value();
    request.buildsCatalog = !intent_.is<ScanIntent::Uninstall>();
    if (explore_) {
        request.sizeMode = explore_->sizeMode();
        request.colorMode = explore_->colorMode;
    }
    request.home = homeDirectoryForRelatedFiles_;
    return request;
}

void AppModel::readOpening(OpeningRequest request, std::function<void(AppModel&, Opening*)> take) {
    const std::uint64_t run = ++openingRun_;
    openingTarget_ = request.snapshot ? std::optional(request.snapshot->id) : request.snapshotID;
    setOpeningSnapshot(true);
    const bool started = runOnPool<std::shared_ptr<Opening>>(
        [services = services_, request = std::move(request)] {
            auto opening = std::make_shared<Opening>();
            opening->snapshot = request.snapshot;
            readStored(*services, request, *opening);
            return opening;
        },
        [run, take = std::move(take)](AppModel& model, std::shared_future<std::shared_ptr<Opening>> result) {
            std::shared_ptr<Opening> opening;
            try {
                opening = result.get();
            } catch (...) {
            }
            const bool current = run == model.openingRun_;
            if (current && !opening) {
                opening = std::make_shared<Opening>();
                opening->failed = true;
            }
            take(model, current ? opening.get() : nullptr);
            // Applied, unless what it led to opens another snapshot.
            if (current && run == model.openingRun_) {
                model.setOpeningSnapshot(false);
                if (std::exchange(model.reloadAfterOpening_, false)) model.reloadExplore();
            }
        });
    if (!started) setOpeningSnapshot(false);
}

void AppModel::open(const ScanSnapshot& snapshot, const std::optional<NodeID>& at) {
    openThen(snapshot, at, nullptr);
}

void AppModel::openThen(const ScanSnapshot& snapshot, const std::optional<NodeID>& at,
                        std::function<void(AppModel&)> then) {
    OpeningRequest request = openingRequest();
    request.snapshot = snapshot;
    request.at = at;
    readOpening(std::move(request), [then = std::move(then)](AppModel& model, Opening* opening) {
        if (!opening) return;
        model.applyOpening(*opening);
        if (then) then(model);
    });
}

void AppModel::dropOpening() {
    ++openingRun_;
    setOpeningSnapshot(false);
}

void AppModel::setOpeningSnapshot(bool value) {
    if (openingSnapshot_ == value) return;
    openingSnapshot_ = value;
    emit openingSnapshotChanged();
}

void AppModel::applyOpening(Opening& opening) {
    // The explore state was built before the scope and its access change: a snapshot that cannot
    // be opened leaves the open one with its own folder.
    if (opening.failed || !opening.snapshot || !opening.explore) {
        setErrorMessage(std::string(openingFailed));
        return;
    }
    const ScanSnapshot& snapshot = *opening.snapshot;

    // The old grant goes before the new state is stored and the new one comes after it, so that
    // whoever reads the explore state meanwhile never forms a node's URL under another folder.
    releaseScopeAccess();
    paintedSinceOpening_ = false;
    // A move of the explore state before waits for nothing any more.
    ++folderMoveRun_;
    const bool sameSnapshot = snapshot_ && snapshot_->id == snapshot.id;
    const NodeID shown = opening.explore->current().id;
    forgetProtections();
    setSnapshot(snapshot);
    setSummary(SnapshotSummary(snapshot));
    setExplore(std::move(opening.explore));
    setTreemapScene(std::nullopt);
    setInsightsReport(std::nullopt);
    setLargeFiles({});

    if (opening.switchesScope) setActiveScope(std::move(opening.scope));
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

    // Read when the opening was asked outside an uninstall check, for another snapshot or while
    // there was no catalog; a snapshot without applications keeps the catalog held.
    if (opening.catalog && (!sameSnapshot || !applications_)) takeCatalog(std::move(*opening.catalog));

    setRoute(AppRoute::Explore{snapshot.id, shown});
}

bool AppModel::isWatchingForChanges() const { return watcher_ != nullptr; }

void AppModel::setExploreScreenShown(bool shown) {
    exploreScreensShown_ = std::max(0, exploreScreensShown_ + (shown ? 1 : -1));
    // The last such screen went without painting: nothing is left to wait for.
    if (exploreScreensShown_ == 0) startAwaitedWatcher();
}

void AppModel::explorePainted() {
    if (scanEndedAt_ && timing().isInfoEnabled()) {
        const double sinceScan = std::chrono::duration<double, std::milli>(BootClock::now() - *scanEndedAt_).count();
        qCInfo(timing).noquote() << QStringLiteral("open folder painted %1 ms after the scan ended, %2 ms after launch")
                                        .arg(sinceScan, 0, 'f', 1)
                                        .arg(millisecondsSinceLaunch(), 0, 'f', 1);
    }
    scanEndedAt_.reset();
    paintedSinceOpening_ = true;
    startAwaitedWatcher();
}

void AppModel::startAwaitedWatcher() {
    if (!watcherAwaitingPaint_) return;
    auto [path, generation] = std::move(*watcherAwaitingPaint_);
    watcherAwaitingPaint_.reset();
    if (generation == monitoringGeneration_) startWatcher(path, generation);
}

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

    // The folder's path is the one its bookmark holds, read from the bytes alone. Whether the
    // folder is still there is asked on a thread of its own, like everything monitoring asks of the file
    // system: on a mount that stopped answering lstat never returns, and the window must not wait.
    auto stored = Bookmark::storedPath(activeScope_->bookmark);
    if (!stored) return;
    setScopeAccess(ScopeAccess(*stored, [] {}));

    const std::uint64_t generation = monitoringGeneration_;
    std::shared_ptr<const BookmarkScopeResolver> resolver = services_->resolverHandle();
    runOnOwnThread<std::optional<ScopeAccess>>(
        [resolver, scope = *activeScope_]() -> std::optional<ScopeAccess> {
            try {
                return resolver->access(scope);
            } catch (...) {
                return std::nullopt;
            }
        },
        [generation](AppModel& model, std::shared_future<std::optional<ScopeAccess>> result) {
            std::optional<ScopeAccess> access;
            try {
                access = result.get();
            } catch (...) {
            }
            // Released or replaced meanwhile: this answer belongs to an access that is gone.
            if (model.monitoringGeneration_ != generation || !model.scopeAccess_) {
                if (access) access->release();
                return;
            }
            if (!access || access->url() != model.scopeAccess_->url()) {
                // A folder that is gone or refused leaves the snapshot open without access, silently.
                if (access) access->release();
                model.releaseScopeAccess();
                return;
            }
            // The same folder: its grant takes the place of the path read from the bookmark, which
            // nobody can tell apart, so no change is announced.
            model.scopeAccess_.emplace(std::move(*access));
            const std::string url = model.scopeAccess_->url();
            model.startMonitoring(url);
            model.readVolumeCapacity(url);
        });
}

void AppModel::readVolumeCapacity(const std::string& path) {
    // statvfs on a network mount that stopped answering does not return: the reading is taken on
    // a thread of its own, one at a time, and kept only while the same monitoring still runs.
    if (*capacityReadRunning_) return;
    *capacityReadRunning_ = true;
    const std::uint64_t generation = monitoringGeneration_;
    const bool started = runOnOwnThread<std::optional<VolumeCapacity>>(
        [read = services_->capacityReader(), path, running = capacityReadRunning_] {
            auto reading = read(path);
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

    // The watcher's first walk waits for the opened folder's first paint.
    if (exploreScreensShown_ > 0 && !paintedSinceOpening_) {
        watcherAwaitingPaint_.emplace(url.string(), generation);
        QTimer::singleShot(firstPaintWait, this, [this, generation] {
            if (watcherAwaitingPaint_ && watcherAwaitingPaint_->second == generation) startAwaitedWatcher();
        });
    } else {
        startWatcher(url.string(), generation);
    }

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

void AppModel::startWatcher(const std::string& path, std::uint64_t generation) {
    // Making the watcher asks the file system (realpath, the folder's own watch): on a thread of its own, and
    // kept only while this monitoring still runs.
    runOnOwnThread<std::shared_ptr<ScopeWatcher>>(
        [watch = services_->watcherFactory(), mailbox = mailbox_, model = this, generation, path] {
            return watch(path, watcherLatencySeconds, [mailbox, model, generation](std::int64_t total) {
                mailbox->post([model, generation, total] {
                    if (model->monitoringGeneration_ != generation || !model->watcher_) return;
                    model->setChangesSinceScan(total);
                });
            });
        },
        [generation](AppModel& model, std::shared_future<std::shared_ptr<ScopeWatcher>> made) {
            std::shared_ptr<ScopeWatcher> watcher;
            try {
                watcher = made.get();
            } catch (...) {
                return;
            }
            if (!watcher) return;
            if (model.monitoringGeneration_ != generation) {
                model.retireWatcher(std::move(watcher));
                return;
            }
            model.setWatcher(std::move(watcher));
        });
}

void AppModel::stopMonitoring() {
    ++monitoringGeneration_;
    watcherAwaitingPaint_.reset();
    if (watcher_) {
        retireWatcher(watcher_);
        setWatcher(nullptr);
    }
    if (capacityTask_) {
        capacityTask_->cancel();
        setCapacityTask(nullptr);
    }
    setChangesSinceScan(0);
}

void AppModel::retireWatcher(std::shared_ptr<ScopeWatcher> watcher) {
    // Stopping never waits for the file system: a watcher's thread inside a folder of a mount that
    // stopped answering is left to end on its own.
    watcher->stop();
}

} // namespace bytegarden
