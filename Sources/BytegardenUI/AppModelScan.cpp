// The road from a chosen folder to an open snapshot: the starters, the scope to scan, the task
// that consumes the scan's events on the GUI thread, each event's effect, and the scan's end.
#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/SystemBridges.hpp"
#include "Domain/FileURL.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/ProtectedPaths.hpp"
#include "Platform/Bookmark.hpp"
#include "Platform/Files.hpp"
#include "Platform/UserFolders.hpp"
#include "Presentation/Format.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Domain/StoreReplaced.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <QApplication>
#include <QFile>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
// A path handed over (the command line, another instance, a drop) that leads nowhere is named.
std::string missingSentence(const std::string& path) {
    return "\u201c" + PathPolicy::displaySafeLine(path) +
           "\u201d does not exist. Check the path, or choose a folder to scan.";
}
constexpr const char* noApplications =
    "No applications were found in the folder you chose. Choose the whole computer (/), /opt, or your home "
    "folder.";

// The scan asked for while the one before still saves what it read (a cancelled or replaced
// scan keeps its partial snapshot) starts once that save is done.
constexpr const char* waitingForSave = "Waiting for the previous scan to be saved\u2026";
// Or, at the first start after an update, while the history's search rows are renumbered a short
// write at a time.
constexpr const char* waitingForSearchIndex = "Waiting for the history's search index to be updated\u2026";

constexpr std::size_t maxWarningLines = 50;
constexpr auto announcementInterval = std::chrono::seconds(8);

// What a save that failed says, told by the store's error: damage that could not be mended, a
// file set aside, another program's lock; anything else (a full disk first) as ever.
std::string storageFailureSentence(const std::exception_ptr& cause) {
    constexpr const char* notSaved = "The scan finished but its results could not be saved";
    try {
        if (cause) std::rethrow_exception(cause);
    } catch (const StoreReplaced&) {
        return std::string(notSaved) +
               ", because the local database was damaged; a new one was started for your scans. Scan again to "
               "keep the results.";
    } catch (const NoRoomError& error) {
        return std::string(notSaved) + ", because " + error.message() + ". Every scan stored before is kept.";
    } catch (const SQLiteError& error) {
        if (mayBeDamage(error))
            return std::string(notSaved) + ", because the local database is damaged and could not be repaired.";
        if (isHeld(error))
            return std::string(notSaved) +
                   ", because another program is using the local database. Try again when it has finished.";
    } catch (...) {
    }
    return std::string(notSaved) + ". Check free space and try again.";
}

std::string failureSentence(const ScanFailure& failure) {
    switch (failure.code()) {
    case ScanFailureCode::scopeUnavailable:
        return "The selected location is no longer available. Choose it again to grant access.";
    case ScanFailureCode::rootInaccessible:
        return "That location could not be read. Choose a folder you have permission to open.";
    case ScanFailureCode::storageFailure:
        return storageFailureSentence(failure.cause());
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
    chooseFolderThen(startingAt, scanMessage,
                     [](AppModel& model, const auto& url) { model.prepareScan(url, FolderRoad::panel); });
}

void AppModel::scanHome() {
    chooseFolderThen(std::filesystem::path(realHomeFolder()), scanMessage,
                     [](AppModel& model, const auto& url) { model.prepareScan(url, FolderRoad::panel); });
}

void AppModel::scanStartupDisk() {
    chooseFolderThen(localPath(SystemBridges::startupDisk()), scanMessage,
                     [](AppModel& model, const auto& url) { model.prepareScan(url, FolderRoad::panel); });
}

void AppModel::scanVolume() {
    chooseFolderThen(localPath(SystemBridges::volumesDirectory()), scanMessage,
                     [](AppModel& model, const auto& url) { model.prepareScan(url, FolderRoad::panel); });
}

void AppModel::scanApplications() {
    // Applications live in /opt, /var/lib/flatpak, /snap and the home folder: the panel starts at
    // the folder that holds them all.
    chooseFolderThen(localPath(SystemBridges::startupDisk()), applicationsMessage, [](AppModel& model, const auto& url) {
        model.setIntent(ScanIntent::applications());
        model.prepareScan(url, FolderRoad::panel);
    });
}

void AppModel::scanApplications(const std::filesystem::path& url) {
    setIntent(ScanIntent::applications());
    prepareScan(url, FolderRoad::path);
}

void AppModel::setScan(std::optional<ScanState> value) {
    const bool running = value.has_value();
    assignAlways(scan_, std::move(value), &AppModel::scanChanged);
    services_->database()->scanRunning(running);
}

void AppModel::startScan(const std::filesystem::path& url) { prepareScan(url, FolderRoad::path); }

void AppModel::startScan(const VolumeScope& scope) { startScan(scope, standardScanOptions()); }

void AppModel::rescanActiveScope() {
    if (!activeScope_) return;
    VolumeScope scope = *activeScope_;
    startScan(scope, standardScanOptions());
}

void AppModel::scanDroppedItems(const QList<QUrl>& items) {
    // Only the first file URL is taken, read by the rules of one handed to the application: one of
    // another host, or whose escapes would lead to another folder, is refused.
    for (const QUrl& item : items) {
        if (item.scheme() != QLatin1String("file")) continue;
        auto path = FileURL::localPath(item.toEncoded().toStdString());
        if (path) scanIfDirectory(*path);
        else reportUnreadableLocation();
        return;
    }
}

void AppModel::scanIfDirectory(const std::filesystem::path& url) { prepareScan(url, FolderRoad::opened); }

void AppModel::reportUnreadableLocation() { setErrorMessage(std::string(unreadable)); }

ScanOptions AppModel::standardScanOptions() const {
    ScanOptions options(6, std::chrono::milliseconds(100), ExclusionPolicy::empty(), 200, {});
    options.exclusionPolicy = exclusionPolicy();
    return options;
}

// MARK: The scope to scan

VolumeScope AppModel::findOrCreateScope(const std::filesystem::path& url) {
    const std::string target = standardizedPath(url.string());
    if (auto known = recentScopeAt(knownScopes(), target)) return *known;
    return volumeScopeForSelectedURL(target, std::nullopt, services_->isSandboxed());
}

std::optional<VolumeScope> AppModel::recentScopeAt(const std::vector<VolumeScope>& scopes, const std::string& target) {
    for (const auto& scope : scopes) {
        // Compared by the path each bookmark holds, without resolving it: resolving asks the file
        // system about every recent scope, and one on a mount that stopped answering would hang.
        // The chosen folder exists, so a scope whose path equals it resolves too.
        auto stored = Bookmark::storedPath(scope.bookmark);
        if (!stored) continue; // no bookmark
        // Paths are bytes here: equal paths are equal byte for byte.
        if (standardizedPath(*stored) == target) return scope;
    }
    return std::nullopt;
}

std::vector<VolumeScope> AppModel::knownScopes() const {
    std::vector<VolumeScope> scopes = recentScopes_;
    scopes.insert(scopes.end(), startedScopes_.begin(), startedScopes_.end());
    return scopes;
}

void AppModel::rememberStartedScope(const VolumeScope& scope) {
    const auto same = [&](const VolumeScope& known) { return known.id == scope.id; };
    if (std::none_of(recentScopes_.begin(), recentScopes_.end(), same) &&
        std::none_of(startedScopes_.begin(), startedScopes_.end(), same))
        startedScopes_.push_back(scope);
}

void AppModel::forgetStartedScopesNowRecent() {
    std::erase_if(startedScopes_, [&](const VolumeScope& started) {
        return std::any_of(recentScopes_.begin(), recentScopes_.end(),
                           [&](const VolumeScope& recent) { return recent.id == started.id; });
    });
}

// A database that cannot be written could keep nothing of a scan.
bool AppModel::refusesScansForReadOnlyDatabase() {
    if (!services_->database()->isReadOnly()) return false;
    reportReadOnlyDatabase();
    return true;
}

void AppModel::prepareScan(const std::filesystem::path& url, FolderRoad road) {
    // Like a scan started while local data is being cleared, it begins once the clearing is applied.
    if (clearingLocalData_) {
        writeInOrder([] {}, [url, road](AppModel& model) { model.prepareScan(url, road); });
        return;
    }
    if (refusesScansForReadOnlyDatabase()) return;
    // The scan screen shows the folder at once, by the name it will most likely keep; asking the
    // file system about it (is it a folder, where does a link lead, its bookmark and volume) may
    // take long on a mount that stopped answering, so that runs on a thread of its own.
    const std::string target = standardizedPath(url.string());
    const std::vector<VolumeScope> knownScopes = this->knownScopes();
    auto known = recentScopeAt(knownScopes, target);
    const std::uint64_t generation =
        beginScan(known ? known->displayName : decodeUTF8Lossy(lastPathComponent(target)), target);

    struct Prepared {
        std::optional<VolumeScope> scope;
        std::string failure;
        std::string reason; // why a folder opened with the application is not scanned
    };
    const bool sandboxed = services_->isSandboxed();
    const bool started = runOnOwnThread<Prepared>(
        [url, road, sandboxed, knownScopes]() -> Prepared {
            std::string path = url.string();
            if (road == FolderRoad::opened) {
                // Followed like the scan's root is: a missing path or a link loop is not "a file".
                struct stat status {};
                if (::stat(path.c_str(), &status) != 0) {
                    const int error = errno;
                    return {std::nullopt, error == ENOENT || error == ENOTDIR ? missingSentence(path) : unreadable,
                            std::generic_category().message(error)};
                }
                if (!S_ISDIR(status.st_mode)) return {std::nullopt, notAFolder, "it is not a folder"};
            }
            if (road == FolderRoad::panel) {
                // A link chosen in the panel stands for the folder it points to.
                if (auto canonical = Files::canonicalPath(path)) path = *canonical;
            }
            const std::string target = standardizedPath(path);
            if (auto known = recentScopeAt(knownScopes, target)) return {known, {}, {}};
            try {
                return {volumeScopeForSelectedURL(target, std::nullopt, sandboxed), {}, {}};
            } catch (...) {
                return {std::nullopt, notPrepared, {}};
            }
        },
        [generation, url](AppModel& model, std::shared_future<Prepared> result) {
            Prepared prepared;
            try {
                prepared = result.get();
            } catch (...) {
                prepared.failure = notPrepared;
            }
            // A folder given on the command line or handed over is named on the terminal too, with
            // what the system said of it.
            if (!prepared.reason.empty())
                std::fprintf(stderr, "Bytegarden: %s is not scanned: %s.\n",
                             PathPolicy::displaySafe(url.string()).c_str(), prepared.reason.c_str());
            if (prepared.scope) model.launchScan(generation, *prepared.scope, model.standardScanOptions());
            else model.endPreparation(generation, prepared.failure, false);
        });
    if (!started) endPreparation(generation, notPrepared, false);
}

// MARK: Running a scan

void AppModel::startScan(const VolumeScope& scope, const ScanOptions& options) {
    // A scan started while local data is being cleared starts once the clearing is applied, so
    // that the clearing never removes rows of its run.
    if (clearingLocalData_) {
        writeInOrder([] {}, [scope, options](AppModel& model) { model.startScan(scope, options); });
        return;
    }
    if (refusesScansForReadOnlyDatabase()) return;
    launchScan(beginScan(scope.displayName, std::nullopt), scope, options);
}

std::uint64_t AppModel::beginScan(const std::string& scopeName, const std::optional<std::string>& preparing) {
    // A folder still being prepared for the scan this one replaces is simply dropped; a running
    // scan is asked to stop.
    std::optional<AppRoute> routeBefore = route_;
    if (auto current = scanRuns_.find(scanGeneration_); current != scanRuns_.end() && current->second.preparing) {
        routeBefore = current->second.routeBefore;
        scanRuns_.erase(current);
    } else {
        cancelScan();
    }
    // A snapshot still being read for opening, the end of the scan replaced among them, shows no more.
    dropOpening();
    // The fallback sentence stays until it was read: a scan started with the application (a
    // folder on the command line) would otherwise hide that its results will not be kept. The
    // word that another program holds the file is no error and stays as it is.
    if (errorMessage_ != std::optional<std::string>(AppServices::fallbackSentence) &&
        errorMessage_ != silentDataFolderNotice_ && errorMessage_ != unopenedNotice_)
        setErrorMessage(std::nullopt);
    setScan(ScanState(JobID(), scopeName));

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
    // returned, every run of the coordinator (the model's superseded scans too) is stopped. A
    // preparation still asking the file system is not waited for: it starts nothing once the
    // task is cancelled.
    std::shared_ptr<ScanCoordinator> coordinator = services_->coordinator();
    std::shared_ptr<ScanStarts> starts = scanStarts_;
    task->setWaiter([coordinator, starts] {
        std::unique_lock lock(starts->mutex);
        starts->idle.wait(lock, [&] { return starts->running == 0; });
        lock.unlock();
        coordinator->cancelAllAndWait();
    });
    ScanRun& run = scanRuns_[generation];
    run.task = task;
    run.preparing = preparing.has_value();
    if (preparing) {
        // The scan screen stands for the folder while it is prepared, and gives way to the screen
        // before it when the folder cannot be scanned. An uninstall check shows no scan screen.
        run.routeBefore = std::move(routeBefore);
        if (!intent_.is<ScanIntent::Uninstall>()) setRoute(AppRoute::Scan{scan_->jobID});
        // A folder that does not answer for a while is named, as the scan itself names one.
        const auto notice = std::chrono::duration_cast<std::chrono::milliseconds>(standardScanOptions().waitingNotice);
        QTimer::singleShot(notice, this, [this, generation, folder = *preparing] {
            auto prepared = scanRuns_.find(generation);
            if (prepared == scanRuns_.end() || !prepared->second.preparing || generation != scanGeneration_) return;
            showWaitingFor(folder);
        });
    }
    setScanTask(task);
    return generation;
}

void AppModel::launchScan(std::uint64_t generation, const VolumeScope& scope, const ScanOptions& options) {
    auto run = scanRuns_.find(generation);
    // Cancelled or superseded while its folder was prepared: nothing starts.
    if (run == scanRuns_.end() || run->second.task->isCancelled() || run->second.cancelRequested) return;
    if (run->second.preparing) {
        run->second.preparing = false;
        if (scan_ && generation == scanGeneration_) {
            mutateScan([&](std::optional<ScanState>& state) {
                state->scopeName = scope.displayName;
                state->waitingNote.reset();
            });
        }
    }
    if (generation == scanGeneration_) setActiveScope(scope);
    // Its row is saved as the scan starts, but the recent scopes are read again only when a scan
    // ends: a request for the same folder meanwhile (a second launch's) takes this scope too.
    rememberStartedScope(scope);

    // Starting saves the scope and the job: it runs on a worker, never on the GUI thread.
    std::shared_ptr<ScanCoordinator> coordinator = services_->coordinator();
    std::shared_ptr<ScanStarts> starts = scanStarts_;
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
    const bool queued = runOnPool<ScanEventStream>(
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
    if (!queued) {
        startEnded();
        return;
    }
    // Starting stores the job, which waits for the writer: a scan before this one may hold it
    // with the save of a large snapshot for a minute or more, and the start's renumbering of the
    // search rows between its steps.
    const auto notice = std::chrono::duration_cast<std::chrono::milliseconds>(options.waitingNotice);
    QTimer::singleShot(notice, this, [this, generation] { showWaitingForSave(generation); });
}

void AppModel::showWaitingForSave(std::uint64_t generation) {
    auto run = scanRuns_.find(generation);
    if (!scan_ || generation != scanGeneration_ || run == scanRuns_.end() || run->second.jobID) return;
    // Earlier runs stay until their stream ends, which comes after their save.
    const bool earlierSaving = std::any_of(scanRuns_.begin(), scanRuns_.end(), [&](const auto& entry) {
        return entry.first < generation && !entry.second.preparing;
    });
    const char* note = earlierSaving                                       ? waitingForSave
                       : services_->database()->renumbersSearchRows() ? waitingForSearchIndex
                                                                       : nullptr;
    if (!note || scan_->waitingNote == note) return;
    mutateScan([note](std::optional<ScanState>& state) { state->waitingNote = note; });
}

void AppModel::endPreparation(std::uint64_t generation, const std::string& sentence, bool cancelled) {
    auto run = scanRuns_.find(generation);
    if (run == scanRuns_.end() || !run->second.preparing) return;
    const std::optional<AppRoute> before = run->second.routeBefore;
    scanRuns_.erase(run);
    if (generation != scanGeneration_) return;
    setScan(std::nullopt);
    // Back to the screen the scan was asked from; the screen of a scan it replaced is gone.
    const bool showsThisScan = route_.is<AppRoute::Scan>();
    if (showsThisScan) setRoute(before && !before->is<AppRoute::Scan>() ? *before : AppRoute(AppRoute::Welcome{}));
    // No scan ran, so no scan's end resets the intent: the next plain scan must not end as an
    // applications scan.
    if (!intent_.is<ScanIntent::Uninstall>()) setIntent(ScanIntent::explore());
    if (cancelled) announce(sentence);
    else setErrorMessage(sentence);
}

void AppModel::showWaitingFor(const std::string& folder) {
    if (!scan_) return;
    std::string note = "Waiting for " + PathPolicy::displaySafeLine(folder) + " to answer\u2026";
    if (scan_->waitingNote == note) return;
    mutateScan([&](std::optional<ScanState>& state) { state->waitingNote = std::move(note); });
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
    bool queued = runOnPool<void>([coordinator, job] { coordinator->cancel(job); },
                                        [](AppModel&, std::shared_future<void>) {});
    if (!queued) coordinator->cancel(job);
}

void AppModel::cancelScan() {
    if (!scan_) return;
    auto run = scanRuns_.find(scanGeneration_);
    if (run != scanRuns_.end() && run->second.preparing) {
        // Nothing has started: the folder's preparation is left to end alone, and starts nothing.
        run->second.cancelRequested = true;
        endPreparation(scanGeneration_, "Scan cancelled before anything was read.", true);
        return;
    }
    mutateScan([](std::optional<ScanState>& state) { state->isCancelling = true; });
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
        if (scan_)
            mutateScan([&](std::optional<ScanState>& state) {
                state->jobID = started->jobID;
                // Whatever the start waited for is over.
                state->waitingNote.reset();
            });
        if (!intent_.is<ScanIntent::Uninstall>()) setRoute(AppRoute::Scan{started->jobID});
        announce("Scan started.");
    } else if (const auto* progress = event.as<ScanProgress>()) {
        ScanProgressPresentation presentation(*progress);
        // A save that waits while the history is checked for damage says so.
        if (historyChecking_) presentation.phaseLabel = phaseLabel(progress->phase, true);
        if (scan_) {
            // The time shown never goes back: the preparation before the run is counted too.
            const auto at = BootClock::now();
            const auto elapsed = std::max<std::chrono::nanoseconds>(
                progress->elapsed, scan_->elapsed + (at - scan_->elapsedCountedAt));
            ScanProgressPresentation shown = presentation;
            shown.elapsedLabel = Format::elapsed(elapsed);
            mutateScan([&](std::optional<ScanState>& state) {
                state->presentation = std::move(shown);
                state->isCommitting = progress->phase == ScanPhase::committing;
                state->elapsed = elapsed;
                state->elapsedCountedAt = at;
                state->elapsedLabel = state->presentation->elapsedLabel;
            });
        }
        if (services_->now() - lastAnnouncementAt_ > announcementInterval) announce(presentation.announcement);
    } else if (const auto* waiting = event.as<ScanEvent::Waiting>()) {
        if (waiting->folder) showWaitingFor(*waiting->folder);
        else if (scan_ && scan_->waitingNote)
            mutateScan([](std::optional<ScanState>& state) { state->waitingNote.reset(); });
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
            line = "Could not read: " + PathPolicy::displaySafeLine(unreadable->relativePath);
        else if (const auto* excluded = warning->as<ScanWarning::Excluded>())
            line = "Excluded: " + PathPolicy::displaySafeLine(excluded->relativePath);
        mutateScan([&](std::optional<ScanState>& state) { state->warnings.push_back(std::move(line)); });
    } else if (const auto* completed = event.as<ScanEvent::Completed>()) {
        finishScan(completed->snapshotID, false);
    } else if (const auto* cancelled = event.as<ScanEvent::Cancelled>()) {
        finishScan(cancelled->snapshotID, true);
    }
}

// MARK: The scan's clock

void AppModel::tickScanClock() {
    if (!scan_) return;
    const auto at = BootClock::now();
    const auto elapsed = scan_->elapsed + (at - scan_->elapsedCountedAt);
    std::string label = Format::elapsed(elapsed);
    // One change a second reaches the screen; the ticks between change nothing.
    if (label == scan_->elapsedLabel) return;
    mutateScan([&](std::optional<ScanState>& state) {
        state->elapsed = elapsed;
        state->elapsedCountedAt = at;
        state->elapsedLabel = label;
        if (state->presentation) state->presentation->elapsedLabel = std::move(label);
    });
}

// MARK: The end of a scan

void AppModel::finishScan(const std::optional<SnapshotID>& snapshotID, bool cancelled) {
    scanEndedAt_ = BootClock::now();
    // The snapshot and what opening it shows are read on a worker; the scan screen stays until
    // they are there, and then gives way to the explorer at once. The intent the scan ran with
    // decides the catalog now, as it does what follows.
    OpeningRequest request = openingRequest();
    request.snapshotID = snapshotID;
    const std::uint64_t generation = scanGeneration_;
    const ScanIntent intent = intent_;
    readOpening(std::move(request), [generation, cancelled, intent](AppModel& model, Opening* opening) {
        model.endScan(generation, opening, cancelled, intent);
    });
}

void AppModel::endScan(std::uint64_t generation, Opening* opening, bool cancelled, const ScanIntent& intent) {
    // A scan started meanwhile replaced this one, whose end it no longer shows.
    if (generation != scanGeneration_) return;
    setScan(std::nullopt);
    loadPersisted();

    if (!opening || !opening->snapshot) {
        if (intent.is<ScanIntent::Uninstall>()) abandonUninstall();
        setIntent(ScanIntent::explore());
        if (!opening) {
            // Another snapshot is being opened, and shows when it is; or the stored snapshots were
            // cleared meanwhile.
            if (!openingSnapshot_ && route_.is<AppRoute::Scan>()) setRoute(AppRoute::Welcome{});
            return;
        }
        setRoute(AppRoute::Welcome{});
        announce("Scan cancelled before anything was read.");
        return;
    }
    const ScanSnapshot snapshot = *opening->snapshot;

    // Opened while the intent still holds: an uninstall check keeps the applications catalog.
    applyOpening(*opening);
    setIntent(ScanIntent::explore());

    if (const auto* uninstall = intent.as<ScanIntent::Uninstall>()) {
        setRoute(AppRoute::Apps{});
        continueUninstall(uninstall->appID, uninstall->paths, snapshot, cancelled);
    } else if (intent.is<ScanIntent::Applications>()) {
        // Only a catalog of this snapshot counts; one kept from an earlier snapshot says nothing
        // about the folder just scanned.
        if (!applications_ || applications_->snapshotID != snapshot.id) {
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
    std::string sentence = failureSentence(error);
    setErrorMessage(sentence);
    announce(sentence);
}

void AppModel::truncateDatabaseLog() {
    // On the writer, after the commit; a log kept by a reader now is truncated the next time.
    runOnPool<void>([database = services_->database()] { database->truncateLog(); },
                          [](AppModel&, std::shared_future<void>) {});
}

} // namespace bytegarden
