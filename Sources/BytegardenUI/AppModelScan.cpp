// The road from a chosen folder to an open snapshot: the starters, the scope to scan, the task
// that consumes the scan's events on the GUI thread, each event's effect, and the scan's end.
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "Domain/HomeFolder.hpp"
#include "Domain/PathPolicy.hpp"
#include "Platform/Bookmark.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QApplication>
#include <QFile>
#include <QMetaObject>
#include <QWidget>

#include <chrono>
#include <system_error>

#include <sys/stat.h>

namespace bytegarden {

namespace {

constexpr const char* scanMessage =
    "Choose a folder or volume to scan. The scan reads names and sizes only, never file contents.";
constexpr const char* applicationsMessage =
    "Choose / to list the apps in /opt, your AppImages, and Flatpak and Snap apps. When you uninstall one, "
    "Bytegarden also checks the usual places in your home folder for files it left behind. Choosing just /opt "
    "lists apps only.";
constexpr const char* notPrepared = "That location could not be prepared for scanning.";
constexpr const char* notAFolder = "Bytegarden scans folders and volumes. Choose a folder rather than a file.";
constexpr const char* unreadable = "That location could not be read. Choose a folder you have permission to open.";
constexpr const char* noApplications =
    "No applications were found in the folder you chose. Choose the whole computer (/), /opt, or your home "
    "folder.";

constexpr std::size_t maxWarningLines = 50;
constexpr auto announcementInterval = std::chrono::seconds(8);

std::string failureSentence(ScanFailureCode code) {
    switch (code) {
    case ScanFailureCode::scopeUnavailable:
        return "The selected location is no longer available. Choose it again to grant access.";
    case ScanFailureCode::rootInaccessible:
        return "That location could not be read. Choose a folder you have permission to open.";
    case ScanFailureCode::storageFailure:
        return "The scan finished but its results could not be saved. Check free space and try again.";
    case ScanFailureCode::internalError:
        break;
    }
    return "The scan stopped unexpectedly. Please try again.";
}

// A scan failure as it is, anything else as an internal error carrying its description.
ScanFailure failureOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ScanFailure& failure) {
        return failure;
    } catch (const std::exception& other) {
        return ScanFailure(ScanFailureCode::internalError, other.what());
    } catch (...) {
        return ScanFailure(ScanFailureCode::internalError, "unknown error");
    }
}

// Stream deliveries go to the GUI thread as queued calls; the channel's producers only enqueue.
Executor guiExecutor() {
    return [](std::function<void()> task) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) throw std::runtime_error("no event loop to deliver scan events to");
        QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    };
}

// A chosen path as the file system's bytes.
std::filesystem::path localPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// The path without "." and ".." components or a trailing "/", links left as they are.
std::string standardizedPath(const std::string& path) {
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

} // namespace

// MARK: Starters

void AppModel::chooseFolderThen(const std::optional<std::filesystem::path>& startingAt, const char* message,
                                std::function<void(AppModel&, const std::filesystem::path&)> chosen) {
    std::optional<QString> start;
    if (startingAt) start = QFile::decodeName(QByteArray::fromStdString(startingAt->string()));
    QPointer<AppModel> self(this);
    // The panel belongs to the window the user is in.
    SystemBridges::chooseFolder(QApplication::activeWindow(), start, QString::fromUtf8(message),
                                [self, chosen = std::move(chosen)](std::optional<QString> path) {
                                    // A panel closed without a choice starts nothing.
                                    if (!path || !self) return;
                                    chosen(*self, localPath(*path));
                                });
}

void AppModel::chooseAndScan(const std::optional<std::filesystem::path>& startingAt) {
    chooseFolderThen(startingAt, scanMessage, [](AppModel& model, const auto& url) { model.startScan(url); });
}

void AppModel::scanHome() {
    chooseFolderThen(std::filesystem::path(realHomeFolder()), scanMessage,
                     [](AppModel& model, const auto& url) { model.startScan(url); });
}

void AppModel::scanStartupDisk() {
    chooseFolderThen(localPath(SystemBridges::startupDisk()), scanMessage,
                     [](AppModel& model, const auto& url) { model.startScan(url); });
}

void AppModel::scanVolume() {
    chooseFolderThen(localPath(SystemBridges::volumesDirectory()), scanMessage,
                     [](AppModel& model, const auto& url) { model.startScan(url); });
}

void AppModel::scanApplications() {
    // Applications live in /opt, /var/lib/flatpak, /snap and the home folder: the panel starts at
    // the folder that holds them all.
    chooseFolderThen(localPath(SystemBridges::startupDisk()), applicationsMessage,
                     [](AppModel& model, const auto& url) { model.scanApplications(url); });
}

void AppModel::scanApplications(const std::filesystem::path& url) {
    setIntent(ScanIntent::applications());
    // A scope that could not be prepared starts no scan, so no scan's end would reset the
    // intent: the next plain scan must not end as an applications scan.
    if (!startScanAt(url)) setIntent(ScanIntent::explore());
}

void AppModel::startScan(const std::filesystem::path& url) { startScanAt(url); }

bool AppModel::startScanAt(const std::filesystem::path& url) {
    std::optional<VolumeScope> scope;
    try {
        scope = findOrCreateScope(url);
    } catch (...) {
        setErrorMessage(std::string(notPrepared));
        return false;
    }
    startScan(*scope, standardScanOptions());
    return true;
}

void AppModel::startScan(const VolumeScope& scope) { startScan(scope, standardScanOptions()); }

void AppModel::rescanActiveScope() {
    if (!activeScope_) return;
    VolumeScope scope = *activeScope_;
    startScan(scope, standardScanOptions());
}

void AppModel::scanDroppedItems(const QList<QUrl>& items) {
    // Only the first item that names a local file is taken.
    for (const QUrl& item : items) {
        if (!item.isLocalFile()) continue;
        QString path = item.toLocalFile();
        if (path.isEmpty()) return;
        scanIfDirectory(localPath(path));
        return;
    }
}

void AppModel::scanIfDirectory(const std::filesystem::path& url) {
    // Followed like the scan's root is: a missing path or a link loop is not "a file".
    struct stat status {};
    if (::stat(url.c_str(), &status) != 0) {
        setErrorMessage(std::string(unreadable));
        return;
    }
    if (!S_ISDIR(status.st_mode)) {
        setErrorMessage(std::string(notAFolder));
        return;
    }
    startScan(url);
}

ScanOptions AppModel::standardScanOptions() const {
    ScanOptions options(6, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
    options.exclusionPolicy = exclusionPolicy();
    return options;
}

// MARK: The scope to scan

VolumeScope AppModel::findOrCreateScope(const std::filesystem::path& url) {
    const std::string target = standardizedPath(url.string());
    for (const auto& scope : recentScopes_) {
        // Compared by the path each bookmark holds, without resolving it: resolving asks the file
        // system about every recent scope, and one on a mount that stopped answering would hold
        // the GUI thread. The chosen folder exists, so a scope whose path equals it resolves too.
        auto stored = Bookmark::storedPath(scope.bookmark);
        if (!stored) continue; // no bookmark
        // Paths are bytes here: equal paths are equal byte for byte.
        if (standardizedPath(*stored) == target) return scope;
    }
    return volumeScopeForSelectedURL(target, std::nullopt, services_->isSandboxed());
}

// MARK: Running a scan

void AppModel::startScan(const VolumeScope& scope, const ScanOptions& options) {
    // A scan started while local data is being cleared starts once the clearing is applied, so
    // that the clearing never removes rows of its run.
    if (clearingLocalData_) {
        writeInOrder([] {}, [scope, options](AppModel& model) { model.startScan(scope, options); });
        return;
    }
    // A database that cannot be written could keep nothing of the scan.
    if (services_->database()->isReadOnly()) {
        reportReadOnlyDatabase();
        return;
    }
    cancelScan();
    // The fallback sentence stays until it was read: a scan started with the application (a
    // folder on the command line) would otherwise hide that its results will not be kept.
    if (errorMessage_ != std::optional<std::string>(AppServices::fallbackSentence)) setErrorMessage(std::nullopt);
    setActiveScope(scope);
    setScan(ScanState(JobID(), scope.displayName));

    // Each scan has its own run record, keyed by a generation number that its consuming task
    // captures: a superseded scan's events never reach the newer scan's state.
    const std::uint64_t generation = ++scanGeneration_;
    auto task = std::make_shared<ModelTask>();
    QPointer<AppModel> self(this);
    task->setCancelHandler([self, generation] {
        // Run by shutdown on the GUI thread: stop the job now when it is known, else on `started`.
        if (!self) return;
        auto run = self->scanRuns_.find(generation);
        if (run == self->scanRuns_.end()) return;
        run->second.cancelRequested = true;
        if (run->second.jobID) self->services_->coordinator()->cancel(*run->second.jobID);
    });
    // Shutdown waits for the run (its partial commit, its job's end) before the stores can go.
    // The run's job may not be known here yet, so once every start still on a worker has
    // returned, every run of the coordinator (the model's superseded scans too) is stopped.
    std::shared_ptr<ScanCoordinator> coordinator = services_->coordinator();
    std::shared_ptr<ScanStarts> starts = scanStarts_;
    task->setWaiter([coordinator, starts] {
        std::unique_lock lock(starts->mutex);
        starts->idle.wait(lock, [&] { return starts->running == 0; });
        lock.unlock();
        coordinator->cancelAllAndWait();
    });
    scanRuns_[generation].task = task;
    setScanTask(task);

    // Starting saves the scope and the job: it runs on a worker, never on the GUI thread.
    auto startEnded = [starts] {
        {
            std::lock_guard lock(starts->mutex);
            --starts->running;
        }
        starts->idle.notify_all();
    };
    {
        std::lock_guard lock(starts->mutex);
        ++starts->running;
    }
    const bool queued = runInBackground<ScanEventStream>(
        [coordinator, scope, options, startEnded] {
            struct Ended {
                decltype(startEnded) call;
                ~Ended() { call(); }
            } ended{startEnded};
            return coordinator->start(scope, options);
        },
        [generation](AppModel& model, std::shared_future<ScanEventStream> started) {
            model.subscribeToRun(generation, started);
        });
    if (!queued) startEnded();
}

void AppModel::subscribeToRun(std::uint64_t generation, const std::shared_future<ScanEventStream>& started) {
    auto run = scanRuns_.find(generation);
    if (run == scanRuns_.end() || run->second.task->isCancelled()) return;
    ScanEventStream stream;
    try {
        stream = started.get(); // ready: this is its delivery
    } catch (...) {
        scanRuns_.erase(run);
        if (generation == scanGeneration_) finishScan(failureOf(std::current_exception()));
        return;
    }
    // A superseded run is still followed until its `started`, so that a cancel asked before its
    // job existed reaches the job.
    QPointer<AppModel> self(this);
    run->second.subscription = stream->subscribe(
        guiExecutor(),
        [self, generation](ScanEvent event) {
            if (AppModel* model = self.data()) model->consume(generation, event);
        },
        [self, generation](std::exception_ptr error) {
            if (AppModel* model = self.data()) model->endOfRun(generation, error);
        });
}

void AppModel::consume(std::uint64_t generation, const ScanEvent& event) {
    auto run = scanRuns_.find(generation);
    if (run == scanRuns_.end() || run->second.task->isCancelled()) return;
    if (const auto* started = event.as<ScanEvent::Started>()) {
        run->second.jobID = started->jobID;
        if (run->second.cancelRequested) requestCancel(started->jobID);
    }
    if (generation != scanGeneration_) return;
    if (event.as<ScanEvent::Completed>() || event.as<ScanEvent::Cancelled>()) run->second.ended = true;
    handle(event);
}

void AppModel::endOfRun(std::uint64_t generation, std::exception_ptr error) {
    auto run = scanRuns_.find(generation);
    if (run == scanRuns_.end()) return;
    const bool handled = run->second.ended || run->second.task->isCancelled();
    scanRuns_.erase(run); // inside its own end handler: the subscription just stops
    if (handled || generation != scanGeneration_ || !error) return;
    finishScan(failureOf(error));
}

void AppModel::requestCancel(const JobID& job) {
    std::shared_ptr<ScanCoordinator> coordinator = services_->coordinator();
    bool queued = runInBackground<void>([coordinator, job] { coordinator->cancel(job); },
                                        [](AppModel&, std::shared_future<void>) {});
    if (!queued) coordinator->cancel(job);
}

void AppModel::cancelScan() {
    if (!scan_) return;
    mutateScan([](std::optional<ScanState>& state) { state->isCancelling = true; });
    auto run = scanRuns_.find(scanGeneration_);
    if (run == scanRuns_.end()) {
        requestCancel(scan_->jobID);
        return;
    }
    // Before `started` the job is not known yet: the request waits for it instead of being lost.
    if (run->second.jobID) requestCancel(*run->second.jobID);
    else run->second.cancelRequested = true;
}

// MARK: Events

void AppModel::handle(const ScanEvent& event) {
    if (const auto* started = event.as<ScanEvent::Started>()) {
        if (scan_) mutateScan([&](std::optional<ScanState>& state) { state->jobID = started->jobID; });
        if (!intent_.is<ScanIntent::Uninstall>()) setRoute(AppRoute::Scan{started->jobID});
        announce("Scan started.");
    } else if (const auto* progress = event.as<ScanProgress>()) {
        ScanProgressPresentation presentation(*progress);
        if (scan_) mutateScan([&](std::optional<ScanState>& state) { state->presentation = presentation; });
        if (BootClock::now() - lastAnnouncementAt_ > announcementInterval) announce(presentation.announcement);
    } else if (const auto* warning = event.as<ScanWarning>()) {
        if (!scan_) return;
        if (const auto* suppressed = warning->as<ScanWarning::WarningsSuppressed>()) {
            mutateScan([&](std::optional<ScanState>& state) { state->suppressedWarnings = suppressed->count; });
            return;
        }
        if (scan_->warnings.size() >= maxWarningLines) {
            mutateScan([](std::optional<ScanState>& state) { ++state->droppedWarnings; });
            return;
        }
        std::string line;
        if (const auto* unreadable = warning->as<ScanWarning::Inaccessible>())
            line = "Could not read: " + PathPolicy::displaySafe(unreadable->relativePath);
        else if (const auto* excluded = warning->as<ScanWarning::Excluded>())
            line = "Excluded: " + PathPolicy::displaySafe(excluded->relativePath);
        mutateScan([&](std::optional<ScanState>& state) { state->warnings.push_back(std::move(line)); });
    } else if (const auto* completed = event.as<ScanEvent::Completed>()) {
        finishScan(completed->snapshotID, false);
    } else if (const auto* cancelled = event.as<ScanEvent::Cancelled>()) {
        finishScan(cancelled->snapshotID, true);
    }
}

// MARK: The end of a scan

void AppModel::finishScan(const std::optional<SnapshotID>& snapshotID, bool cancelled) {
    setScan(std::nullopt);
    loadPersisted();
    const ScanIntent intent = intent_;

    std::optional<ScanSnapshot> snapshot;
    if (snapshotID) {
        try {
            snapshot = services_->repository()->snapshot(*snapshotID);
        } catch (...) {
            snapshot.reset();
        }
    }
    if (!snapshot) {
        if (intent.is<ScanIntent::Uninstall>()) abandonUninstall();
        setIntent(ScanIntent::explore());
        setRoute(AppRoute::Welcome{});
        announce("Scan cancelled before anything was read.");
        return;
    }

    // Opened while the intent still holds: an uninstall check keeps the applications catalog.
    open(*snapshot);
    setIntent(ScanIntent::explore());

    if (const auto* uninstall = intent.as<ScanIntent::Uninstall>()) {
        setRoute(AppRoute::Apps{});
        continueUninstall(uninstall->appID, uninstall->paths, *snapshot, cancelled);
    } else if (intent.is<ScanIntent::Applications>()) {
        // Only a catalog of this snapshot counts; one kept from an earlier snapshot says nothing
        // about the folder just scanned.
        if (!applications_ || applications_->snapshotID != snapshot->id) {
            setErrorMessage(std::string(noApplications));
            return;
        }
        setRoute(AppRoute::Apps{});
        announce("Applications listed.");
    } else {
        announce(cancelled ? "Scan cancelled. Showing partial results." : "Scan complete.");
    }
}

void AppModel::finishScan(const ScanFailure& error) {
    setScan(std::nullopt);
    truncateDatabaseLog();
    if (intent_.is<ScanIntent::Uninstall>()) {
        abandonUninstall();
        setRoute(AppRoute::Apps{});
    } else {
        setRoute(AppRoute::Welcome{});
    }
    setIntent(ScanIntent::explore());
    std::string sentence = failureSentence(error.code());
    setErrorMessage(sentence);
    announce(sentence);
}

void AppModel::truncateDatabaseLog() {
    // On the writer, after the commit; a log kept by a reader now is truncated the next time.
    runInBackground<void>([database = services_->database()] { database->truncateLog(); },
                          [](AppModel&, std::shared_future<void>) {});
}

} // namespace bytegarden
