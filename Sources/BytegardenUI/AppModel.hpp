#pragma once
// The application's one model: every piece of shared screen state and every operation a screen
// or a command asks for. It lives on the GUI thread; each property has its own change signal.
//
// Observation: assigning an equal value of a comparable type stores it silently; every other
// assignment and every in-place change (mutateX) emits the property's signal exactly once. The
// non-comparable scan, explore, treemapScene, history and cleanupFlow (and the internal
// scopeAccess and watcher) notify on every assignment. Computed properties change with the
// properties they read: exclusionPolicy with exclusionRules, queuedNodes with queue and explore,
// isWatchingForChanges with watcher, isCheckingRelatedFiles with intent, scan and uninstallTarget,
// uninstallChecksLibrary with applicationsHomeRelativePath. The child lists a map layout read are
// kept in the explore state's caches without a notice: they change nothing a screen shows.
//
// The operations are split by concern, one source file each: AppModel.cpp (construction, the
// properties, background work), AppModelStartup.cpp (start-up, persisted state, navigation,
// announcements), AppModelScan.cpp, AppModelSnapshot.cpp, AppModelExplore.cpp,
// AppModelSearch.cpp, AppModelCleanup.cpp, AppModelLargeFiles.cpp, AppModelApplications.cpp and
// AppModelSettings.cpp.
#include "BytegardenUI/AppModelState.hpp"
#include "BytegardenUI/Mailbox.hpp"

#include "Domain/CleanupRecords.hpp"
#include "Domain/Exclusion.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Preferences.hpp"
#include "Domain/WorkerThread.hpp"
#include "Domain/ScanOptions.hpp"
#include "Domain/SearchRecords.hpp"
#include "Domain/VolumeScope.hpp"
#include "Insights/InsightsEngine.hpp"
#include "Platform/Clock.hpp"
#include "Platform/LinuxApplications.hpp"
#include "Presentation/AppCatalog.hpp"
#include "Presentation/AppRoute.hpp"
#include "Presentation/CleanupQueue.hpp"
#include "Presentation/ExploreModel.hpp"
#include "Presentation/MapFilter.hpp"
#include "Presentation/Palette.hpp"
#include "Presentation/ScanTexts.hpp"
#include "Presentation/VolumeCapacity.hpp"
#include "Scan/ScopeResolver.hpp"
// The scan engine names a member emit, which Qt defines away: included here, shielded, once for
// every file of the model.
#pragma push_macro("emit")
#undef emit
#include "Scan/ScanCoordinator.hpp"
#pragma pop_macro("emit")
#include "Scan/ScopeWatcher.hpp"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <array>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class QThreadPool;
class QTimer;

namespace bytegarden {

class CancellationFlag;

class AppServices;
class SQLiteLocalStore;
class SQLiteSnapshotRepository;
struct DatabaseNotice;

class AppModel final : public QObject {
    Q_OBJECT

public:
    explicit AppModel(std::shared_ptr<AppServices> services, QObject* parent = nullptr);
    ~AppModel() override;

    // Before the service graph is released: cancels the running scan and waits for its run,
    // stops the watcher and the capacity loop, and waits for the work on the model's pool. Work
    // on threads of its own (what asks a folder that may hang, a move, the settling of jobs at
    // launch) is left behind. Later background work is refused. Idempotent.
    void shutdown();
    bool isShutDown() const noexcept { return shutDown_; }

    // MARK: Stored properties, in declaration order (read-only: the operations below change them;
    // the few a screen's control sets directly keep their setters here)

    const std::shared_ptr<AppServices>& services() const noexcept { return services_; }
    const AppRoute& route() const noexcept { return route_; }
    const std::optional<ScanState>& scan() const noexcept { return scan_; }
    const std::optional<ExploreModel>& explore() const noexcept { return explore_; }
    const std::optional<ScanSnapshot>& snapshot() const noexcept { return snapshot_; }
    const std::optional<SnapshotSummary>& summary() const noexcept { return summary_; }

    const ExploreViewMode& viewMode() const noexcept { return viewMode_; }
    void setViewMode(ExploreViewMode value) { assign(viewMode_, std::move(value), &AppModel::viewModeChanged); }

    const std::optional<TreemapScene>& treemapScene() const noexcept { return treemapScene_; }
    const std::vector<VolumeScope>& recentScopes() const noexcept { return recentScopes_; }
    const std::vector<HistoryEntry>& history() const noexcept { return history_; }
    const std::vector<CleanupAction>& recentCleanupActions() const noexcept { return recentCleanupActions_; }
    const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    // The sentence that another program holds the database file, while it does: a notice the
    // window shows beside its content, not an error to be dismissed.
    const std::optional<std::string>& heldNotice() const noexcept { return heldNotice_; }
    const std::string& announcement() const noexcept { return announcement_; }

    const std::string& searchText() const noexcept { return searchText_; }
    void setSearchText(std::string value) { assign(searchText_, std::move(value), &AppModel::searchTextChanged); }

    const std::unordered_set<FileKind>& searchKinds() const noexcept { return searchKinds_; }

    const std::optional<std::int64_t>& searchMinBytes() const noexcept { return searchMinBytes_; }
    void setSearchMinBytes(std::optional<std::int64_t> value) {
        assign(searchMinBytes_, std::move(value), &AppModel::searchMinBytesChanged);
    }

    const std::vector<SearchResult>& searchResults() const noexcept { return searchResults_; }
    const std::optional<std::string>& searchError() const noexcept { return searchError_; }
    const std::optional<InsightsReport>& insightsReport() const noexcept { return insightsReport_; }
    const std::optional<std::string>& insightsError() const noexcept { return insightsError_; }
    const std::vector<FileNode>& largeFiles() const noexcept { return largeFiles_; }
    // Why a listed file would be kept from the Trash, by the review's own rules; none when it may move.
    std::optional<ProtectionReason> largeFileProtection(const NodeID& id) const {
        auto found = largeFileProtections_.find(id);
        if (found == largeFileProtections_.end()) return std::nullopt;
        return found->second;
    }

    const std::int64_t& largeFilesMinBytes() const noexcept { return largeFilesMinBytes_; }
    void setLargeFilesMinBytes(std::int64_t value) {
        assign(largeFilesMinBytes_, std::move(value), &AppModel::largeFilesMinBytesChanged);
    }

    const std::optional<CleanupFlow>& cleanupFlow() const noexcept { return cleanupFlow_; }
    const bool& showCleanupSheet() const noexcept { return showCleanupSheet_; }
    const std::vector<ExclusionRule>& exclusionRules() const noexcept { return exclusionRules_; }
    const bool& animationsEnabled() const noexcept { return animationsEnabled_; }
    const bool& diagnosticsOptIn() const noexcept { return diagnosticsOptIn_; }
    const PaletteStyle& paletteStyle() const noexcept { return paletteStyle_; }
    const MapFilter& mapFilter() const noexcept { return mapFilter_; }
    const CleanupQueue& queue() const noexcept { return queue_; }
    const std::optional<VolumeCapacity>& volumeCapacity() const noexcept { return volumeCapacity_; }
    const std::int64_t& changesSinceScan() const noexcept { return changesSinceScan_; }
    const std::optional<AppCatalog>& applications() const noexcept { return applications_; }
    const std::optional<NodeID>& uninstallTarget() const noexcept { return uninstallTarget_; }
    const std::filesystem::path& homeDirectoryForRelatedFiles() const noexcept { return homeDirectoryForRelatedFiles_; }
    const std::optional<VolumeScope>& activeScope() const noexcept { return activeScope_; }
    const std::optional<ScopeAccess>& scopeAccess() const noexcept { return scopeAccess_; }
    const TaskHandle& scanTask() const noexcept { return scanTask_; }
    const BootClock::time_point& lastAnnouncementAt() const noexcept { return lastAnnouncementAt_; }
    const ScanIntent& intent() const noexcept { return intent_; }
    const std::optional<VolumeScope>& applicationsScope() const noexcept { return applicationsScope_; }
    const std::optional<std::string>& applicationsHomeRelativePath() const noexcept {
        return applicationsHomeRelativePath_;
    }
    const std::optional<ScanSnapshot>& restoreSnapshotAfterCleanup() const noexcept {
        return restoreSnapshotAfterCleanup_;
    }
    const std::shared_ptr<ScopeWatcher>& watcher() const noexcept { return watcher_; }
    const TaskHandle& capacityTask() const noexcept { return capacityTask_; }
    // MARK: Start-up, persisted state and navigation

    void loadPersisted();
    void loadHistory();
    void showWelcome();
    void showHistory();
    void showSettings();
    void showAbout();
    void showQueue();
    void backToExplore();
    // Keeps the sentence as the announcement and speaks it to assistive technologies.
    void announce(const std::string& text);
    // The error sentence was read (the alert's OK): it goes.
    void dismissError();
    // The model runs on the in-memory graph because the database file could not be used: says so,
    // naming the folder that keeps it and the reason when they are known.
    void reportInMemoryFallback();
    void reportInMemoryFallback(const std::filesystem::path& folder, const std::string& reason);
    // The model runs on the in-memory graph because the user's data folder did not answer when the
    // application started: says so, naming the folder.
    void reportSilentDataFolder(const std::string& folder);
    // The database file can be read but not written: says so. Its history is shown; scans do not start.
    void reportReadOnlyDatabase();
    // A location handed to the application that names no local folder (a URL of another host or
    // scheme, or one whose escapes would lead elsewhere): says it cannot be read, and starts nothing.
    void reportUnreadableLocation();
    // The database file was found damaged, deleted or replaced and started anew: says so once,
    // and shows only what the database now holds.
    void reportDatabaseNotice(const DatabaseNotice& notice);
    // The database began (true) or ended (false) a check of the whole file for damage, with the
    // mend it called for: a save that waits for it says so, and the reads refused meanwhile are
    // made again once it has ended.
    void historyCheckChanged(bool checking);

    // MARK: Scan flow

    void chooseAndScan(const std::optional<std::filesystem::path>& startingAt = std::nullopt);
    void scanHome();
    void scanStartupDisk();
    void scanVolume();
    void scanApplications();
    void scanApplications(const std::filesystem::path& url);
    void startScan(const std::filesystem::path& url);
    void startScan(const VolumeScope& scope);
    void rescanActiveScope();
    void scanDroppedItems(const QList<QUrl>& items);
    void scanIfDirectory(const std::filesystem::path& url);
    void cancelScan();

    // MARK: Opening a snapshot and live monitoring

    // What it shows (the stored scope, the start folder's children, the applications) is read on a
    // worker; the state changes together when the reading arrives, unless another opening, a scan's
    // start or the clearing of local data came first. Until then the screen before stays.
    void open(const ScanSnapshot& snapshot, const std::optional<NodeID>& at = std::nullopt);
    // True from open() (or a scan's end) until its reading is applied or dropped.
    bool isOpeningSnapshot() const noexcept { return openingSnapshot_; }
    bool isWatchingForChanges() const;
    // The watcher's first walk adds a watch to every folder of the tree; it would run beside the
    // first paint of an opened snapshot. While a screen that paints the open folder is shown
    // (it says so here), the watcher starts once that screen has painted the folder, or after
    // firstPaintWait at the latest; with no such screen it starts at once.
    static constexpr std::chrono::milliseconds firstPaintWait{1500};
    // Whether the watcher's start waits for that paint now.
    bool isWatcherAwaitingPaint() const noexcept { return watcherAwaitingPaint_.has_value(); }
    void setExploreScreenShown(bool shown);
    void explorePainted();

    // MARK: Explore and map

    void drillDown(const NodeID& id);
    void drillUp();
    void jump(const Breadcrumb& breadcrumb);
    void reveal(const NodeID& id);
    void select(const std::optional<NodeID>& id, bool extend);
    void setSelection(const std::unordered_set<NodeID>& ids);
    void moveSelection(int offset);
    void setSizeMode(SizeMode mode);
    void setColorMode(ColorMode mode);
    void updateTreemapScene(SceneSize size, const NestedTreemapOptions& options);
    std::optional<FileNode> node(const NodeID& id) const;
    std::optional<std::filesystem::path> path(const FileNode& node) const;
    void revealInFileManager(const FileNode& node);
    void quickLook(const FileNode& node);
    void copyRelativePath(const FileNode& node);
    void excludeName(const FileNode& node);

    // MARK: Search, insights and map filters

    void showSearch();
    void includeSearchKind(FileKind kind, bool included);
    // The query runs on a worker; the newest query's results replace the list when they arrive.
    void runSearch();
    // Whether the held results answer a search of the open snapshot (found or failed there).
    bool searchRanOnOpenSnapshot() const;
    // A search made on an earlier snapshot runs again on the open one; nothing else happens.
    void searchAgainOnOpenSnapshot();
    bool isSearching() const noexcept { return searching_; }
    void revealSearchResult(const SearchResult& result);
    void showInsights();
    void loadInsights();
    void setKindFilter(CategoryColor category, bool enabled);
    void toggleKindFilter(CategoryColor category);
    void toggleDetectorFilter(const std::string& detectorID);
    void clearFilters();
    // The colour categories the user can filter by, in the order the legend lists them.
    static constexpr std::array<CategoryColor, 5> filterableKinds{CategoryColor::directory, CategoryColor::regular,
                                                                  CategoryColor::package, CategoryColor::symlink,
                                                                  CategoryColor::special};

    // MARK: What may be moved

    // Why the review would keep the item from the Trash, by the review's own rules (the cleanup
    // executor's classification); none when it may move or is not known yet. The answers are
    // worked out off the GUI thread for the shown folder's items and the selection, and for any
    // item asked about; protectionsChanged says when new ones came.
    std::optional<ProtectionReason> protection(const NodeID& id) const;
    bool protectionKnown(const NodeID& id) const { return protections_.contains(id); }
    void askProtections(const std::vector<FileNode>& nodes);
    // What a move or the queue may be offered for, of `nodes`: the items that may go and the bytes
    // they hold on disk, and when none may go, the
    // reason of the first one kept, with that node. `leftOut` holds every item the review would
    // keep, with its reason, also beside items that may go: an offer never leaves one out unsaid.
    struct MoveOffer {
        std::vector<NodeID> movable;
        std::int64_t bytes = 0;
        std::optional<ProtectionReason> reason;
        std::optional<FileNode> kept;
        std::vector<std::pair<FileNode, ProtectionReason>> leftOut;
    };
    MoveOffer moveOffer(const std::vector<FileNode>& nodes) const;

    // MARK: Cleanup queue and review

    void enqueue(const std::vector<NodeID>& ids);
    void enqueue(const std::unordered_set<NodeID>& ids);
    void dequeue(const NodeID& id);
    void clearQueue();
    std::vector<FileNode> queuedNodes() const;
    void reviewQueue();
    void beginCleanupOfSelection();
    void beginCleanup(const std::vector<NodeID>& ids);
    // The review's "I understand" toggle; only a review still being read takes it.
    void acknowledgeCleanup(bool acknowledged);
    void confirmCleanup();
    // While items move: the move stops before the next item (the one in hand is finished; those
    // moved stay moved and the receipt lists them), and the review may be closed before then.
    void cancelCleanup();
    void dismissCleanup();

    // MARK: Large files and CSV report

    void showLargeFiles();
    // The list is read on a worker; the newest reading of the open snapshot replaces it when it arrives.
    void loadLargeFiles();
    bool isLoadingLargeFiles() const noexcept { return loadingLargeFiles_; }
    void exportCSV(const std::vector<FileNode>& files, const std::string& suggestedName);

    // MARK: Applications and uninstall

    // Reads which catalog applications run on a thread of its own; the catalog takes the answer.
    void refreshRunningState();
    void showApplications();
    // Looks the running application up and asks it to quit on a thread of its own.
    void quitApplication(const InstalledApp& app);
    // Where the application lies, as the catalog was built with it: no reading of any kind.
    std::optional<std::filesystem::path> iconPath(const InstalledApp& app) const;
    // Waits for the catalog's facts when they are still being read (its identifier names the
    // files it left, its running state may block it); the check starts when they are there.
    void beginUninstall(const InstalledApp& app);
    // True from a catalog's building until what only the applications' files tell (identifiers,
    // owners, running state, desktop entries, whether an /opt folder holds a program) is in it.
    bool isReadingApplicationFacts() const noexcept { return applications_.has_value() && applicationFactsPending_; }
    // True while any reading about the catalog's applications (facts, running state, a quit's
    // look-up) has not answered yet.
    bool isReadingApplications() const noexcept { return applicationReadings_ > 0; }
    // For an application its package manager keeps (Flatpak, Snap): why it stays and how to
    // remove it; its uninstall reviews only the files it left in the home folder.
    std::optional<std::string> removalAdvice(const InstalledApp& app) const;
    // The name its package manager knows an application by: a Flatpak's id, a snap's name; none
    // for an application that lives as a folder or an AppImage.
    std::optional<std::string> packageName(const InstalledApp& app) const;
    bool uninstallChecksLibrary() const;
    bool isCheckingRelatedFiles() const;
    static std::optional<std::string> ownBundleIdentifier();
    static std::optional<std::string> relativePath(const std::filesystem::path& url, const std::filesystem::path& root);

    // MARK: Settings, exclusions and local data

    void setAnimationsEnabled(bool enabled);
    void setPaletteStyle(PaletteStyle style);
    void setDiagnosticsOptIn(bool optIn);
    void addExclusion(const std::string& glob);
    void removeExclusion(const RuleID& id);
    ExclusionPolicy exclusionPolicy() const;
    void clearLocalData();
    // True from clearLocalData() until its result is applied.
    bool isClearingLocalData() const noexcept { return clearingLocalData_; }
    // True while steps given to writeInOrder (preferences, rules, stale marks, clearing, a scan start
    // behind them) are queued, running or not yet applied.
    bool inOrderWritesPending() const { return pendingInOrderWrites_->load() > 0; }

    // MARK: Steps the operations above run (the model's own; public so tests can drive them)

    // Scan flow
    // The folder's scope: a recent one, the one of a scan started in this run, or a new one.
    VolumeScope findOrCreateScope(const std::filesystem::path& url);
    void startScan(const VolumeScope& scope, const ScanOptions& options);
    void handle(const ScanEvent& event);
    void finishScan(const std::optional<SnapshotID>& snapshotID, bool cancelled);
    void finishScan(const ScanFailure& error);
    // After a failed scan: no large write-ahead log stays behind (a scan's own run truncates
    // the log after its commit, also when it was superseded).
    void truncateDatabaseLog();
    // Snapshot and monitoring
    void acquireScopeAccess();
    void startMonitoring(const std::filesystem::path& url);
    void stopMonitoring();
    // Search and insights
    void recomputeHighlights();
    // Cleanup
    void refreshAfterCleanup();
    // Applications
    void continueUninstall(const NodeID& appID, const std::vector<std::string>& paths, const ScanSnapshot& in,
                           bool cancelled);
    void finishUninstallIfNeeded(const CleanupReceipt& receipt);

    // MARK: Getting results back to the GUI thread

    // Runs `step` on the model's thread by a queued call; dropped when the model is gone by then.
    static void postToModel(QPointer<AppModel> model, std::function<void(AppModel&)> step);

    // Runs `work` on the model's worker pool, then `deliver` with its result (or its exception,
    // rethrown by get()) on the GUI thread, unless the model is gone. Work must not touch the
    // model; it keeps what it needs (services, executor) alive by value. Shutdown waits for it.
    // Returns false, running nothing, after shutdown.
    template <class R>
    bool runOnPool(std::function<R()> work, std::function<void(AppModel&, std::shared_future<R>)> deliver) {
        return runOnPool(delivering<R>(std::move(work), std::move(deliver)));
    }

    // The same for a call that asks the file system about the open scope's folder, which on a
    // mount that stopped answering never returns: each runs on a thread of its own, so a hung one
    // holds neither the window nor the pool that searches and reads use, and shutdown does not
    // wait for it.
    template <class R>
    bool runOnOwnThread(std::function<R()> work, std::function<void(AppModel&, std::shared_future<R>)> deliver) {
        return runOnOwnThread(delivering<R>(std::move(work), std::move(deliver)));
    }

signals:
    // Posted by every non-empty announce(), also when the sentence repeats, for assistive technologies.
    void announcementPosted(const QString& text);
    void routeChanged();
    void scanChanged();
    void exploreChanged();
    void snapshotChanged();
    void summaryChanged();
    void viewModeChanged();
    void treemapSceneChanged();
    void recentScopesChanged();
    void historyChanged();
    void recentCleanupActionsChanged();
    void errorMessageChanged();
    void heldNoticeChanged();
    void announcementChanged();
    void searchTextChanged();
    void searchKindsChanged();
    void searchMinBytesChanged();
    void searchResultsChanged();
    void searchErrorChanged();
    void insightsReportChanged();
    void insightsErrorChanged();
    void largeFilesChanged();
    void protectionsChanged();
    void largeFilesMinBytesChanged();
    void cleanupFlowChanged();
    void showCleanupSheetChanged();
    void exclusionRulesChanged();
    void animationsEnabledChanged();
    void diagnosticsOptInChanged();
    void paletteStyleChanged();
    void mapFilterChanged();
    void queueChanged();
    void volumeCapacityChanged();
    void changesSinceScanChanged();
    void applicationsChanged();
    void uninstallTargetChanged();
    void homeDirectoryForRelatedFilesChanged();
    void activeScopeChanged();
    void scopeAccessChanged();
    void scanTaskChanged();
    void lastAnnouncementAtChanged();
    void intentChanged();
    void applicationsScopeChanged();
    void applicationsHomeRelativePathChanged();
    void restoreSnapshotAfterCleanupChanged();
    void watcherChanged();
    void capacityTaskChanged();
    void clearingLocalDataChanged();
    void searchingChanged();
    void openingSnapshotChanged();
    void loadingLargeFilesChanged();

private:
    // The stored properties' setters: the model's own operations change its state, screens call
    // those operations.
    void setRoute(AppRoute value) { assign(route_, std::move(value), &AppModel::routeChanged); }

    // Also tells the database's background checks, which read nothing while a scan runs.
    void setScan(std::optional<ScanState> value);
    template <class F>
    void mutateScan(F&& change) {
        mutateInPlace(scan_, std::forward<F>(change), &AppModel::scanChanged);
    }

    void setExplore(std::optional<ExploreModel> value) {
        assignAlways(explore_, std::move(value), &AppModel::exploreChanged);
    }
    template <class F>
    void mutateExplore(F&& change) {
        mutateInPlace(explore_, std::forward<F>(change), &AppModel::exploreChanged);
    }

    void setSnapshot(std::optional<ScanSnapshot> value) {
        assign(snapshot_, std::move(value), &AppModel::snapshotChanged);
    }

    void setSummary(std::optional<SnapshotSummary> value) {
        assign(summary_, std::move(value), &AppModel::summaryChanged);
    }

    void setTreemapScene(std::optional<TreemapScene> value) {
        assignAlways(treemapScene_, std::move(value), &AppModel::treemapSceneChanged);
    }

    void setRecentScopes(std::vector<VolumeScope> value) {
        assign(recentScopes_, std::move(value), &AppModel::recentScopesChanged);
    }

    void setHistory(std::vector<HistoryEntry> value) {
        assignAlways(history_, std::move(value), &AppModel::historyChanged);
    }

    void setRecentCleanupActions(std::vector<CleanupAction> value) {
        assign(recentCleanupActions_, std::move(value), &AppModel::recentCleanupActionsChanged);
    }

    void setErrorMessage(std::optional<std::string> value) {
        assign(errorMessage_, std::move(value), &AppModel::errorMessageChanged);
    }
    void setHeldNotice(std::optional<std::string> value) {
        assign(heldNotice_, std::move(value), &AppModel::heldNoticeChanged);
    }

    void setAnnouncement(std::string value) { assign(announcement_, std::move(value), &AppModel::announcementChanged); }

    void setSearchKinds(std::unordered_set<FileKind> value) {
        assign(searchKinds_, std::move(value), &AppModel::searchKindsChanged);
    }
    template <class F>
    void mutateSearchKinds(F&& change) {
        mutateInPlace(searchKinds_, std::forward<F>(change), &AppModel::searchKindsChanged);
    }

    void setSearchResults(std::vector<SearchResult> value) {
        assign(searchResults_, std::move(value), &AppModel::searchResultsChanged);
    }

    void setSearchError(std::optional<std::string> value) {
        assign(searchError_, std::move(value), &AppModel::searchErrorChanged);
    }

    void setInsightsReport(std::optional<InsightsReport> value) {
        assign(insightsReport_, std::move(value), &AppModel::insightsReportChanged);
    }

    void setInsightsError(std::optional<std::string> value) {
        assign(insightsError_, std::move(value), &AppModel::insightsErrorChanged);
    }

    void setLargeFiles(std::vector<FileNode> value, std::vector<CleanupProtection> protections = {}) {
        // A list set here, emptied or read, makes a reading still running (or waiting) stale.
        ++largeFilesRun_;
        largeFilesWaitForCheck_ = false;
        setLoadingLargeFiles(false);
        // Set before the list, so that whoever the list's change calls reads the two together.
        std::unordered_map<NodeID, ProtectionReason> reasons;
        for (const auto& protection : protections) reasons.emplace(protection.nodeID, protection.reason);
        const bool reasonsChanged = reasons != largeFileProtections_;
        largeFileProtections_ = std::move(reasons);
        // The same rules' answers, known for every other screen too.
        if (!value.empty()) takeProtections(value, protections);
        if (reasonsChanged && largeFiles_ == value) emit largeFilesChanged();
        else assign(largeFiles_, std::move(value), &AppModel::largeFilesChanged);
    }

    void setCleanupFlow(std::optional<CleanupFlow> value) {
        assignAlways(cleanupFlow_, std::move(value), &AppModel::cleanupFlowChanged);
    }
    template <class F>
    void mutateCleanupFlow(F&& change) {
        mutateInPlace(cleanupFlow_, std::forward<F>(change), &AppModel::cleanupFlowChanged);
    }

    void setShowCleanupSheet(bool value) {
        assign(showCleanupSheet_, std::move(value), &AppModel::showCleanupSheetChanged);
    }

    void setExclusionRules(std::vector<ExclusionRule> value) {
        assign(exclusionRules_, std::move(value), &AppModel::exclusionRulesChanged);
    }

    void assignAnimationsEnabled(bool value) {
        assign(animationsEnabled_, std::move(value), &AppModel::animationsEnabledChanged);
    }

    void assignDiagnosticsOptIn(bool value) {
        assign(diagnosticsOptIn_, std::move(value), &AppModel::diagnosticsOptInChanged);
    }

    void assignPaletteStyle(PaletteStyle value) {
        assign(paletteStyle_, std::move(value), &AppModel::paletteStyleChanged);
    }

    void setMapFilter(MapFilter value) { assign(mapFilter_, std::move(value), &AppModel::mapFilterChanged); }
    template <class F>
    void mutateMapFilter(F&& change) {
        mutateInPlace(mapFilter_, std::forward<F>(change), &AppModel::mapFilterChanged);
    }

    void setQueue(CleanupQueue value) { assign(queue_, std::move(value), &AppModel::queueChanged); }
    template <class F>
    void mutateQueue(F&& change) {
        mutateInPlace(queue_, std::forward<F>(change), &AppModel::queueChanged);
    }

    void setVolumeCapacity(std::optional<VolumeCapacity> value) {
        assign(volumeCapacity_, std::move(value), &AppModel::volumeCapacityChanged);
    }

    void setChangesSinceScan(std::int64_t value) {
        assign(changesSinceScan_, std::move(value), &AppModel::changesSinceScanChanged);
    }

    void setApplications(std::optional<AppCatalog> value) {
        assign(applications_, std::move(value), &AppModel::applicationsChanged);
    }
    template <class F>
    void mutateApplications(F&& change) {
        mutateInPlace(applications_, std::forward<F>(change), &AppModel::applicationsChanged);
    }

    void setUninstallTarget(std::optional<NodeID> value) {
        assign(uninstallTarget_, std::move(value), &AppModel::uninstallTargetChanged);
    }

    void setHomeDirectoryForRelatedFiles(std::filesystem::path value) {
        assign(homeDirectoryForRelatedFiles_, std::move(value), &AppModel::homeDirectoryForRelatedFilesChanged);
    }

    void setActiveScope(std::optional<VolumeScope> value) {
        assign(activeScope_, std::move(value), &AppModel::activeScopeChanged);
    }

    void setScopeAccess(std::optional<ScopeAccess> value) {
        assignAlways(scopeAccess_, std::move(value), &AppModel::scopeAccessChanged);
    }

    void setScanTask(TaskHandle value) { assign(scanTask_, std::move(value), &AppModel::scanTaskChanged); }

    void setLastAnnouncementAt(BootClock::time_point value) {
        assign(lastAnnouncementAt_, std::move(value), &AppModel::lastAnnouncementAtChanged);
    }

    void setIntent(ScanIntent value) { assign(intent_, std::move(value), &AppModel::intentChanged); }

    void setApplicationsScope(std::optional<VolumeScope> value) {
        assign(applicationsScope_, std::move(value), &AppModel::applicationsScopeChanged);
    }

    void setApplicationsHomeRelativePath(std::optional<std::string> value) {
        assign(applicationsHomeRelativePath_, std::move(value), &AppModel::applicationsHomeRelativePathChanged);
    }

    void setRestoreSnapshotAfterCleanup(std::optional<ScanSnapshot> value) {
        assign(restoreSnapshotAfterCleanup_, std::move(value), &AppModel::restoreSnapshotAfterCleanupChanged);
    }

    void setWatcher(std::shared_ptr<ScopeWatcher> value) {
        assignAlways(watcher_, std::move(value), &AppModel::watcherChanged);
    }

    void setCapacityTask(TaskHandle value) { assign(capacityTask_, std::move(value), &AppModel::capacityTaskChanged); }

    template <class T, class Signal>
    void assign(T& field, T value, Signal signal) {
        if (field == value) {
            field = std::move(value);
            return;
        }
        field = std::move(value);
        emit(this->*signal)();
    }
    template <class T, class Signal>
    void assignAlways(T& field, T value, Signal signal) {
        field = std::move(value);
        emit(this->*signal)();
    }
    template <class T, class F, class Signal>
    void mutateInPlace(T& field, F&& change, Signal signal) {
        std::forward<F>(change)(field);
        emit(this->*signal)();
    }

    bool runOnPool(std::function<void()> job);
    bool runOnOwnThread(std::function<void()> job);
    // A job that runs `work` and posts `deliver` with its result, or its exception, to the model.
    template <class R>
    std::function<void()> delivering(std::function<R()> work, std::function<void(AppModel&, std::shared_future<R>)> deliver) {
        return [mailbox = mailbox_, model = this, work = std::move(work), deliver = std::move(deliver)]() mutable {
            std::promise<R> promise;
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    promise.set_value();
                } else {
                    promise.set_value(work());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
            std::shared_future<R> result = promise.get_future().share();
            // Run on the GUI thread only while the model lives: the mailbox is closed as it goes.
            mailbox->post([model, deliver = std::move(deliver), result] { deliver(*model, result); });
        };
    }

    // Stored properties (defaults as the model starts)
    std::shared_ptr<AppServices> services_;
    AppRoute route_;
    std::optional<ScanState> scan_;
    std::optional<ExploreModel> explore_;
    std::optional<ScanSnapshot> snapshot_;
    std::optional<SnapshotSummary> summary_;
    ExploreViewMode viewMode_{ExploreViewMode::treemap};
    std::optional<TreemapScene> treemapScene_;
    std::vector<VolumeScope> recentScopes_;
    std::vector<HistoryEntry> history_;
    std::vector<CleanupAction> recentCleanupActions_;
    std::optional<std::string> errorMessage_;
    // The sentence of reportSilentDataFolder, which stays past a scan's start like the fallback's.
    std::optional<std::string> silentDataFolderNotice_;
    // The sentence of reportInMemoryFallback with a folder and a reason, which stays likewise.
    std::optional<std::string> unopenedNotice_;
    // The sentence that another program holds the file, until the database's next notice.
    std::optional<std::string> heldNotice_;
    std::string announcement_;
    std::string searchText_;
    std::unordered_set<FileKind> searchKinds_;
    std::optional<std::int64_t> searchMinBytes_;
    std::vector<SearchResult> searchResults_;
    std::optional<std::string> searchError_;
    std::optional<InsightsReport> insightsReport_;
    std::optional<std::string> insightsError_;
    std::vector<FileNode> largeFiles_;
    std::unordered_map<NodeID, ProtectionReason> largeFileProtections_;
    // The review's answers known so far (none: may move), and those asked and not answered yet;
    // both dropped with the snapshot and after a move, which marks items stale.
    std::unordered_map<NodeID, std::optional<ProtectionReason>> protections_;
    std::unordered_set<NodeID> protectionsAsked_;
    std::uint64_t protectionsRun_ = 0;
    std::optional<NodeID> protectionsFolder_; // the shown folder whose items were asked about
    std::size_t protectionsFolderCount_ = 0;
    bool protectionsQueued_ = false;
    void forgetProtections();
    void askExploreProtections();
    void takeProtections(const std::vector<FileNode>& asked, const std::vector<CleanupProtection>& kept);
    std::optional<std::string> protectionRoot() const;
    std::int64_t largeFilesMinBytes_{10'000'000};
    std::optional<CleanupFlow> cleanupFlow_;
    bool showCleanupSheet_{false};
    std::vector<ExclusionRule> exclusionRules_;
    bool animationsEnabled_{true};
    bool diagnosticsOptIn_{false};
    PaletteStyle paletteStyle_{PaletteStyle::classic};
    MapFilter mapFilter_;
    CleanupQueue queue_;
    std::optional<VolumeCapacity> volumeCapacity_;
    std::int64_t changesSinceScan_{0};
    std::optional<AppCatalog> applications_;
    std::optional<NodeID> uninstallTarget_;
    std::filesystem::path homeDirectoryForRelatedFiles_;
    std::optional<VolumeScope> activeScope_;
    std::optional<ScopeAccess> scopeAccess_;
    TaskHandle scanTask_;
    BootClock::time_point lastAnnouncementAt_;
    ScanIntent intent_;
    std::optional<VolumeScope> applicationsScope_;
    std::optional<std::string> applicationsHomeRelativePath_;
    std::optional<ScanSnapshot> restoreSnapshotAfterCleanup_;
    std::shared_ptr<ScopeWatcher> watcher_;
    TaskHandle capacityTask_;

    // Construction and background work
    std::unique_ptr<QThreadPool> workers_;
    bool shutDown_ = false;
    // Where threads the model never waits for (probes, the watcher) deliver; closed as it goes.
    std::shared_ptr<Mailbox> mailbox_ = Mailbox::make(this);

    // Start-up, persisted state and navigation

    // Scan flow
    // One started scan as its consuming task sees it. Runs are keyed by a generation number that
    // the task captures; only the newest run reaches the scan state, the route and the intent.
    struct ScanRun {
        TaskHandle task;
        AsyncChannel<ScanEvent>::Subscription subscription;
        std::optional<JobID> jobID; // once its `started` arrived
        bool cancelRequested = false; // asked before the job was known
        bool ended = false;           // its final event was handled
        bool preparing = false;       // its folder is still being asked about; no job yet
        std::optional<AppRoute> routeBefore; // shown before the preparation took the screen
    };
    // How a folder to scan reached the model: chosen in the folder panel (a link stands for the
    // folder it points to), given as a path by the model's own starters, or opened with the
    // application or dropped (it must be a folder).
    enum class FolderRoad { panel, path, opened };
    // Shows the scan screen at once and asks the file system about the folder on a thread of its own;
    // the scan starts when the answer comes, or the screen before comes back with a sentence.
    void prepareScan(const std::filesystem::path& url, FolderRoad road);
    // True, with the sentence said, when the database cannot keep a scan.
    bool refusesScansForReadOnlyDatabase();
    // The recent scope whose bookmark holds `target` (a standardized path), read from the bytes alone.
    static std::optional<VolumeScope> recentScopeAt(const std::vector<VolumeScope>& scopes, const std::string& target);
    // The recent scopes, then those of scans started in this run that the recent scopes do not
    // hold yet: one folder has one scope, also while its first scan runs.
    std::vector<VolumeScope> knownScopes() const;
    void rememberStartedScope(const VolumeScope& scope);
    void forgetStartedScopesNowRecent();
    std::vector<VolumeScope> startedScopes_;
    // The scan state and the run record of a new scan (which replaces the one before); with
    // `preparing`, the folder that is still being prepared. Returns the run's generation.
    std::uint64_t beginScan(const std::string& scopeName, const std::optional<std::string>& preparing);
    // Starts the coordinator's scan of `scope` for the run `generation`, unless it was cancelled.
    void launchScan(std::uint64_t generation, const VolumeScope& scope, const ScanOptions& options);
    // Ends a preparation that starts no scan: back to the screen before, with the sentence as
    // an error (the folder cannot be scanned) or an announcement (cancelled).
    void endPreparation(std::uint64_t generation, const std::string& sentence, bool cancelled);
    // The scan screen names the folder the scan waits on.
    void showWaitingFor(const std::string& folder);
    // The scan screen says the run `generation`, not started yet, waits for an earlier run's save.
    void showWaitingForSave(std::uint64_t generation);
    // Keeps the scan's elapsed time counting between its progress reports.
    void tickScanClock();
    QTimer* scanClock_ = nullptr;
    std::uint64_t scanGeneration_ = 0;
    std::unordered_map<std::uint64_t, ScanRun> scanRuns_;
    // Scan starts still on a worker; shutdown waits for them before it stops the runs.
    struct ScanStarts {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<ScanStarts> scanStarts_ = std::make_shared<ScanStarts>();
    void chooseFolderThen(const std::optional<std::filesystem::path>& startingAt, const char* message,
                          std::function<void(AppModel&, const std::filesystem::path&)> chosen);
    ScanOptions standardScanOptions() const;
    void subscribeToRun(std::uint64_t generation, const std::shared_future<ScanEventStream>& started);
    void consume(std::uint64_t generation, const ScanEvent& event);
    void endOfRun(std::uint64_t generation, std::exception_ptr error);
    void requestCancel(const JobID& job);

    // Opening a snapshot and live monitoring
    // Counts every start and stop of monitoring; a watcher's count carries the value it started with.
    std::uint64_t monitoringGeneration_ = 0;
    // Lets the grant go, forgets the capacity and stops monitoring (acquireScopeAccess starts with it).
    void releaseScopeAccess();
    // Reads the capacity of the volume holding `path` on a thread of its own, for the monitoring now running.
    void readVolumeCapacity(const std::string& path);
    // Stops a watcher that is no longer wanted, on a thread of its own.
    void retireWatcher(std::shared_ptr<ScopeWatcher> watcher);
    // Set while a reading runs: a volume that hangs holds one thread, not one per tick.
    std::shared_ptr<std::atomic<bool>> capacityReadRunning_ = std::make_shared<std::atomic<bool>>(false);
    // Makes the watcher of `path` for the monitoring `generation`, on a thread of its own.
    void startWatcher(const std::string& path, std::uint64_t generation);
    // Starts the watcher that waits for a paint, if one does.
    void startAwaitedWatcher();
    // Explore screens shown; whether the open folder was painted since the last opening; the
    // watcher waiting for that paint (its path, for its monitoring generation).
    int exploreScreensShown_ = 0;
    bool paintedSinceOpening_ = false;
    // When the last scan ended, until the first paint of what it opened.
    std::optional<BootClock::time_point> scanEndedAt_;
    std::optional<std::pair<std::string, std::uint64_t>> watcherAwaitingPaint_;
    // What an opening asks for, taken from the model as it is asked; the snapshot itself, or for a
    // scan's end the identifier it is read by.
    struct OpeningRequest {
        std::optional<ScanSnapshot> snapshot;
        std::optional<SnapshotID> snapshotID;
        std::optional<NodeID> at;
        std::optional<VolumeScope> activeScope;
        std::optional<SnapshotID> openSnapshot;
        bool hasCatalog = false;
        bool buildsCatalog = false; // not while an uninstall check runs
        SizeMode sizeMode = SizeMode::logical;
        ColorMode colorMode = ColorMode::kind;
        std::filesystem::path home;
    };
    OpeningRequest openingRequest() const;
    // What it read on a worker.
    struct Opening;
    static void readStored(const AppServices& services, const OpeningRequest& request, Opening& opening);
    // Reads `request` on a worker; `take` gets the reading on the GUI thread, or none when another
    // opening, a scan's start or the clearing of local data came first.
    void readOpening(OpeningRequest request, std::function<void(AppModel&, Opening*)> take);
    // Opens `snapshot` at `at`, then runs `then` (also when the opening failed, never when it was dropped).
    void openThen(const ScanSnapshot& snapshot, const std::optional<NodeID>& at, std::function<void(AppModel&)> then);
    // The state of the opening read, or the error sentence when it could not be read.
    void applyOpening(Opening& opening);
    // An opening under way is not applied.
    void dropOpening();
    void setOpeningSnapshot(bool value);
    std::uint64_t openingRun_ = 0;
    bool openingSnapshot_ = false;
    // The snapshot the opening under way opens, where it is known.
    std::optional<SnapshotID> openingTarget_;
    // The stored nodes changed while an opening was read: its explore state is read again.
    bool reloadAfterOpening_ = false;
    // The end of a scan, once its snapshot and the opening of it were read (`opening` none: dropped).
    void endScan(std::uint64_t generation, Opening* opening, bool cancelled, const ScanIntent& intent);

    // Explore and map
    // What a map layout is made for: the size, the folder, the measure and the list of its children.
    struct SceneRequest {
        SceneSize size;
        NodeID rootID;
        SizeMode sizeMode = SizeMode::logical;
        ExploreModel::NodeList children;
        bool operator==(const SceneRequest&) const = default;
    };
    // The layout running on a worker, and the newest request made meanwhile with its options.
    std::optional<SceneRequest> sceneInFlight_;
    std::optional<std::pair<SceneRequest, NestedTreemapOptions>> sceneWanted_;
    void layOutWantedScene();
    // A layout made on a worker, with what it read on the way.
    struct LaidOutScene;
    // Lays out the current folder of `explore`; changes nothing in it, so it runs on any thread.
    static std::shared_ptr<LaidOutScene> layOutScene(ExploreModel explore, SceneSize size,
                                                     const NestedTreemapOptions& options);
    // Takes a finished layout when it still fits the explore state.
    void takeLaidOutScene(LaidOutScene* laid);
    // Runs `move` at once when the folder's children are at hand or few; else once a worker has
    // read them, unless another move, snapshot or measure came first.
    void whenListed(const std::optional<FileNode>& folder, std::function<void(AppModel&)> move);
    std::uint64_t folderMoveRun_ = 0;
    // Runs one folder move on the explore state, then drops the scene and follows it with the route.
    template <class Move>
    void moveToFolder(Move&& move);
    // The platform's file manager and preview window, reached with an item's location.
    void showInFileManager(const std::filesystem::path& location);
    void showPreview(const std::filesystem::path& location);
    // Runs `done` with the item's path on disk in its raw bytes (none when it cannot be reached):
    // at once for a name stored as it is on disk, later for one stored with U+FFFD, which is
    // looked up in its folder. The one way an item is located for the file manager, the preview
    // and the clipboard.
    void whenOnDisk(const FileNode& node, std::function<void(AppModel&, std::optional<std::string>)> done);
    std::uint64_t copyRun_ = 0; // the newest copy of a path, whose file URI is the one kept

    // Search, insights and map filters
    // Results belong to the snapshot they were found in; opening another snapshot drops them.
    void clearSearchForNewSnapshot();
    std::optional<SnapshotID> searchResultsSnapshot_; // where the held results were found
    bool searchedBefore_ = false;                     // a search ran on an earlier snapshot
    std::uint64_t searchRun_ = 0;
    bool searching_ = false;
    // The newest search was refused while the history is checked for damage: it runs again once
    // the check has ended, and shows as searching meanwhile.
    bool searchWaitsForCheck_ = false;
    void setSearching(bool value);
    // Takes a detector run's report when it is still the newest run of the open snapshot.
    void finishInsights(std::uint64_t run, const SnapshotID& snapshotID,
                        const std::shared_future<InsightsReport>& result);
    std::uint64_t insightsRun_ = 0;

    // Cleanup queue and review
    // Writes a move's result into its own review only (one dismissed or replaced meanwhile shows
    // nothing of it), then announces and refreshes whenever items were handled.
    void finishCleanup(const PlanID& planID, const SnapshotID& snapshotID,
                       const std::shared_future<CleanupReceipt>& result);
    // The refresh after a move in `movedIn`: the queue is emptied only when it belongs to it.
    void refreshAfterMove(const SnapshotID& movedIn);
    // The explore state read again at its folder (stale marks change what it shows).
    void reloadExplore();
    // Settles, off the GUI thread, the moves a process that ended during a move left behind.
    void recoverInterruptedMoves();

    // Large files and CSV report
    std::uint64_t largeFilesRun_ = 0;
    bool loadingLargeFiles_ = false;
    // The newest reading was refused while the history is checked: read again once it has ended.
    bool largeFilesWaitForCheck_ = false;
    // Whether the database checks its file for damage now, as its last word says.
    bool historyChecking_ = false;
    // After a read refused for a check under way: `waiting` is set, and the read made again when
    // the check ends (at once when it has ended already).
    void readAfterCheck(bool& waiting);
    void setLoadingLargeFiles(bool value);

    // Applications and uninstall
    // A catalog as the snapshot's records tell it, read on a worker: no file system is asked.
    struct CatalogReading {
        AppCatalog catalog;
        std::unordered_map<NodeID, LinuxApplications::Installed> linuxApps;
        std::unordered_map<NodeID, std::filesystem::path> locations;
        std::optional<std::string> home;
        // Its only candidates are /opt folders, which may turn out to hold no program.
        bool onlyOptFolders = false;
    };
    // The catalog of `snapshot` in the scope whose folder is `folder` (none: the folder is unknown),
    // with the user's home and data folders; none when the snapshot holds no applications or cannot be read.
    static std::optional<CatalogReading> readCatalog(SQLiteSnapshotRepository& repository, const ScanSnapshot& snapshot,
                                                     const std::optional<std::string>& folder,
                                                     const std::filesystem::path& homeDirectory,
                                                     const std::filesystem::path& dataFolder);
    // What an opening read on a worker (declared with the opening's steps above).
    struct Opening {
        // None when a scan's end found no stored snapshot by its identifier.
        std::optional<ScanSnapshot> snapshot;
        // The scope or the explore state could not be read.
        bool failed = false;
        bool switchesScope = false;
        std::optional<VolumeScope> scope; // the stored scope, when the opening switches to it
        std::optional<ExploreModel> explore;
        std::optional<CatalogReading> catalog;
    };
    // Makes the catalog read the model's, for the active scope; what the applications' files tell
    // is read on a thread of its own and merged in when it comes (readApplicationFacts).
    void takeCatalog(CatalogReading reading);
    // The folder of the catalog's scope: the open access when that scope is open, else the path its
    // bookmark holds; never another scope's folder.
    std::optional<std::string> applicationsRoot() const;
    // Where a catalog application lies; none for one of another catalog or with an unsafe path.
    std::optional<std::filesystem::path> applicationPath(const NodeID& id) const;
    // Reads the facts of the catalog built as `generation` on a thread of its own; Linux applications
    // (`linuxApps`) also get their desktop entries, and /opt folders whether they hold a program.
    void readApplicationFacts(std::uint64_t generation, std::unordered_map<NodeID, LinuxApplications::Installed> linuxApps);
    // The catalog the application facts and running states belong to; each build counts one.
    std::uint64_t catalogGeneration_ = 0;
    // Counts running-state readings: only the newest one's answer is taken.
    std::uint64_t runningGeneration_ = 0;
    bool applicationFactsPending_ = false;
    int applicationReadings_ = 0;
    // An uninstall asked while the facts were read; its application is the uninstall target.
    bool uninstallWaiting_ = false;
    // Where each application of the catalog lies, resolved once when it was built.
    std::unordered_map<NodeID, std::filesystem::path> applicationLocations_;
    // The catalog held before one whose facts may leave it without any application.
    struct HeldCatalog {
        std::optional<AppCatalog> catalog;
        std::optional<VolumeScope> scope;
        std::optional<std::string> home;
        std::unordered_map<NodeID, std::filesystem::path> locations;
    };
    std::optional<HeldCatalog> catalogBefore_;
    // Applications moved to the Trash by this session. A catalog read from the snapshot before
    // their stale mark was stored, and taken after, gets the mark from here.
    std::unordered_set<NodeID> removedApplications_;
    // An uninstall check that failed or ended without a snapshot leaves no target behind; called
    // by finishScan(error) and by finishScan without a snapshot while the intent is uninstall.
    void abandonUninstall();

    // Settings, exclusions and local data
    // Moves to the Trash that are still running, also after their review was dismissed, each with
    // its stop request (set by cancelCleanup() and by shutdown). The cleanup flow reports each
    // start and end.
    struct RunningMove {
        PlanID planID;
        std::shared_ptr<CancellationFlag> cancel;
    };
    std::shared_ptr<CancellationFlag> trashMoveStarted(const PlanID& planID);
    void trashMoveEnded(const PlanID& planID);
    // A move not asked to stop: clearing local data waits for it. One asked to stop moves nothing
    // more, though the item in hand may wait on a mount for as long as that takes.
    bool isMovingToTrash() const;
    std::vector<RunningMove> trashMoves_;
    // Reviews still being planned on a worker; clearing local data waits for them.
    int cleanupPlansPreparing_ = 0;
    // Preferences are written on a worker of their own, in the order they were set, so that a
    // switch flipped while a snapshot commits never holds the GUI thread behind the commit.
    void storePreference(PreferenceKey key, PreferenceValue value);
    // Rule edits, stale marks and clearing go the same way: `write` runs on that worker after
    // every write asked for before it, then `written` on the GUI thread (not once the model is gone).
    void writeInOrder(std::function<void()> write, std::function<void(AppModel&)> written);
    // Saves or deletes a rule in order, re-reads the rules there and applies them when delivered;
    // `saved` runs only when the change was stored.
    void changeExclusionRules(std::function<void(SQLiteLocalStore&)> change, std::function<void(AppModel&)> saved);
    // `failure` with `cleared`: the scans are gone, and the sentence says what is not done yet.
    // `kept`: the scans that moves cut short still need stayed.
    void finishClearingLocalData(const std::optional<std::string>& failure, bool cleared, std::size_t kept);
    // Empties everything that shows stored snapshots: the open one, its views and the history.
    void forgetStoredSnapshots();
    // Jobs that an ended process left unfinished are ended, on a thread quitting never waits
    // for: the database may be busy with another instance's commit.
    void settleInterruptedJobs();
    // What the database still owes from before (the rebuild of a clearing cut short, a log left
    // large) is done on a thread quitting never waits for, never before the first window: the
    // rebuild takes as long as the file is large.
    void settleOwedDatabaseWork();
    bool clearingLocalData_ = false;
    // The worker of writeInOrder, made on first use; and its steps not yet applied.
    std::unique_ptr<WorkerThread> inOrderWriter_;
    std::shared_ptr<std::atomic<int>> pendingInOrderWrites_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace bytegarden
