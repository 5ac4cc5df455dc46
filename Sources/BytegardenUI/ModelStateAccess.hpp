#pragma once
// For tests and benchmarks only: the stored properties' setters of the model, which its own
// operations use and screens never call, to put a model into a state directly.
#include "BytegardenUI/AppModel.hpp"

#include <utility>

namespace bytegarden {

class ModelStateAccess {
public:
    explicit ModelStateAccess(AppModel& model) : model_(model) {}

    void setRoute(AppRoute value) { model_.setRoute(std::move(value)); }
    template <class F>
    void mutateRoute(F&& change) {
        model_.mutateRoute(std::forward<F>(change));
    }
    void setScan(std::optional<ScanState> value) { model_.setScan(std::move(value)); }
    template <class F>
    void mutateScan(F&& change) {
        model_.mutateScan(std::forward<F>(change));
    }
    void setExplore(std::optional<ExploreModel> value) { model_.setExplore(std::move(value)); }
    template <class F>
    void mutateExplore(F&& change) {
        model_.mutateExplore(std::forward<F>(change));
    }
    void setSnapshot(std::optional<ScanSnapshot> value) { model_.setSnapshot(std::move(value)); }
    template <class F>
    void mutateSnapshot(F&& change) {
        model_.mutateSnapshot(std::forward<F>(change));
    }
    void setSummary(std::optional<SnapshotSummary> value) { model_.setSummary(std::move(value)); }
    template <class F>
    void mutateSummary(F&& change) {
        model_.mutateSummary(std::forward<F>(change));
    }
    void setTreemapScene(std::optional<TreemapScene> value) { model_.setTreemapScene(std::move(value)); }
    template <class F>
    void mutateTreemapScene(F&& change) {
        model_.mutateTreemapScene(std::forward<F>(change));
    }
    void setRecentScopes(std::vector<VolumeScope> value) { model_.setRecentScopes(std::move(value)); }
    template <class F>
    void mutateRecentScopes(F&& change) {
        model_.mutateRecentScopes(std::forward<F>(change));
    }
    void setHistory(std::vector<HistoryEntry> value) { model_.setHistory(std::move(value)); }
    template <class F>
    void mutateHistory(F&& change) {
        model_.mutateHistory(std::forward<F>(change));
    }
    void setRecentCleanupActions(std::vector<CleanupAction> value) { model_.setRecentCleanupActions(std::move(value)); }
    template <class F>
    void mutateRecentCleanupActions(F&& change) {
        model_.mutateRecentCleanupActions(std::forward<F>(change));
    }
    void setErrorMessage(std::optional<std::string> value) { model_.setErrorMessage(std::move(value)); }
    template <class F>
    void mutateErrorMessage(F&& change) {
        model_.mutateErrorMessage(std::forward<F>(change));
    }
    void setAnnouncement(std::string value) { model_.setAnnouncement(std::move(value)); }
    template <class F>
    void mutateAnnouncement(F&& change) {
        model_.mutateAnnouncement(std::forward<F>(change));
    }
    void setSearchKinds(std::unordered_set<FileKind> value) { model_.setSearchKinds(std::move(value)); }
    template <class F>
    void mutateSearchKinds(F&& change) {
        model_.mutateSearchKinds(std::forward<F>(change));
    }
    void setSearchResults(std::vector<SearchResult> value) { model_.setSearchResults(std::move(value)); }
    template <class F>
    void mutateSearchResults(F&& change) {
        model_.mutateSearchResults(std::forward<F>(change));
    }
    void setSearchError(std::optional<std::string> value) { model_.setSearchError(std::move(value)); }
    template <class F>
    void mutateSearchError(F&& change) {
        model_.mutateSearchError(std::forward<F>(change));
    }
    void setInsightsReport(std::optional<InsightsReport> value) { model_.setInsightsReport(std::move(value)); }
    template <class F>
    void mutateInsightsReport(F&& change) {
        model_.mutateInsightsReport(std::forward<F>(change));
    }
    void setInsightsError(std::optional<std::string> value) { model_.setInsightsError(std::move(value)); }
    template <class F>
    void mutateInsightsError(F&& change) {
        model_.mutateInsightsError(std::forward<F>(change));
    }
    void setLargeFiles(std::vector<FileNode> value) { model_.setLargeFiles(std::move(value)); }
    template <class F>
    void mutateLargeFiles(F&& change) {
        model_.mutateLargeFiles(std::forward<F>(change));
    }
    void setCleanupFlow(std::optional<CleanupFlow> value) { model_.setCleanupFlow(std::move(value)); }
    template <class F>
    void mutateCleanupFlow(F&& change) {
        model_.mutateCleanupFlow(std::forward<F>(change));
    }
    void setShowCleanupSheet(bool value) { model_.setShowCleanupSheet(std::move(value)); }
    template <class F>
    void mutateShowCleanupSheet(F&& change) {
        model_.mutateShowCleanupSheet(std::forward<F>(change));
    }
    void setExclusionRules(std::vector<ExclusionRule> value) { model_.setExclusionRules(std::move(value)); }
    template <class F>
    void mutateExclusionRules(F&& change) {
        model_.mutateExclusionRules(std::forward<F>(change));
    }
    void assignAnimationsEnabled(bool value) { model_.assignAnimationsEnabled(std::move(value)); }
    template <class F>
    void mutateAnimationsEnabled(F&& change) {
        model_.mutateAnimationsEnabled(std::forward<F>(change));
    }
    void assignDiagnosticsOptIn(bool value) { model_.assignDiagnosticsOptIn(std::move(value)); }
    template <class F>
    void mutateDiagnosticsOptIn(F&& change) {
        model_.mutateDiagnosticsOptIn(std::forward<F>(change));
    }
    void assignPaletteStyle(PaletteStyle value) { model_.assignPaletteStyle(std::move(value)); }
    template <class F>
    void mutatePaletteStyle(F&& change) {
        model_.mutatePaletteStyle(std::forward<F>(change));
    }
    void setMapFilter(MapFilter value) { model_.setMapFilter(std::move(value)); }
    template <class F>
    void mutateMapFilter(F&& change) {
        model_.mutateMapFilter(std::forward<F>(change));
    }
    void setQueue(CleanupQueue value) { model_.setQueue(std::move(value)); }
    template <class F>
    void mutateQueue(F&& change) {
        model_.mutateQueue(std::forward<F>(change));
    }
    void setVolumeCapacity(std::optional<VolumeCapacity> value) { model_.setVolumeCapacity(std::move(value)); }
    template <class F>
    void mutateVolumeCapacity(F&& change) {
        model_.mutateVolumeCapacity(std::forward<F>(change));
    }
    void setChangesSinceScan(std::int64_t value) { model_.setChangesSinceScan(std::move(value)); }
    template <class F>
    void mutateChangesSinceScan(F&& change) {
        model_.mutateChangesSinceScan(std::forward<F>(change));
    }
    void setApplications(std::optional<AppCatalog> value) { model_.setApplications(std::move(value)); }
    template <class F>
    void mutateApplications(F&& change) {
        model_.mutateApplications(std::forward<F>(change));
    }
    void setUninstallTarget(std::optional<NodeID> value) { model_.setUninstallTarget(std::move(value)); }
    template <class F>
    void mutateUninstallTarget(F&& change) {
        model_.mutateUninstallTarget(std::forward<F>(change));
    }
    void setHomeDirectoryForRelatedFiles(std::filesystem::path value) { model_.setHomeDirectoryForRelatedFiles(std::move(value)); }
    template <class F>
    void mutateHomeDirectoryForRelatedFiles(F&& change) {
        model_.mutateHomeDirectoryForRelatedFiles(std::forward<F>(change));
    }
    void setActiveScope(std::optional<VolumeScope> value) { model_.setActiveScope(std::move(value)); }
    template <class F>
    void mutateActiveScope(F&& change) {
        model_.mutateActiveScope(std::forward<F>(change));
    }
    void setScopeAccess(std::optional<ScopeAccess> value) { model_.setScopeAccess(std::move(value)); }
    template <class F>
    void mutateScopeAccess(F&& change) {
        model_.mutateScopeAccess(std::forward<F>(change));
    }
    void setScanTask(TaskHandle value) { model_.setScanTask(std::move(value)); }
    template <class F>
    void mutateScanTask(F&& change) {
        model_.mutateScanTask(std::forward<F>(change));
    }
    void setLastAnnouncementAt(BootClock::time_point value) { model_.setLastAnnouncementAt(std::move(value)); }
    template <class F>
    void mutateLastAnnouncementAt(F&& change) {
        model_.mutateLastAnnouncementAt(std::forward<F>(change));
    }
    void setIntent(ScanIntent value) { model_.setIntent(std::move(value)); }
    template <class F>
    void mutateIntent(F&& change) {
        model_.mutateIntent(std::forward<F>(change));
    }
    void setApplicationsScope(std::optional<VolumeScope> value) { model_.setApplicationsScope(std::move(value)); }
    template <class F>
    void mutateApplicationsScope(F&& change) {
        model_.mutateApplicationsScope(std::forward<F>(change));
    }
    void setApplicationsHomeRelativePath(std::optional<std::string> value) { model_.setApplicationsHomeRelativePath(std::move(value)); }
    template <class F>
    void mutateApplicationsHomeRelativePath(F&& change) {
        model_.mutateApplicationsHomeRelativePath(std::forward<F>(change));
    }
    void setRestoreSnapshotAfterCleanup(std::optional<ScanSnapshot> value) { model_.setRestoreSnapshotAfterCleanup(std::move(value)); }
    template <class F>
    void mutateRestoreSnapshotAfterCleanup(F&& change) {
        model_.mutateRestoreSnapshotAfterCleanup(std::forward<F>(change));
    }
    void setWatcher(std::shared_ptr<ScopeWatcher> value) { model_.setWatcher(std::move(value)); }
    template <class F>
    void mutateWatcher(F&& change) {
        model_.mutateWatcher(std::forward<F>(change));
    }
    void setCapacityTask(TaskHandle value) { model_.setCapacityTask(std::move(value)); }
    template <class F>
    void mutateCapacityTask(F&& change) {
        model_.mutateCapacityTask(std::forward<F>(change));
    }

private:
    AppModel& model_;
};

inline ModelStateAccess modelState(AppModel& model) { return ModelStateAccess(model); }

} // namespace bytegarden
