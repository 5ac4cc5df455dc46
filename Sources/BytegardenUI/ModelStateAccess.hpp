/*
 * Gives outside code a thin way in to an AppModel's state: modelState wraps a model in a
 * ModelStateAccess, whose methods pass their argument straight to the model's method of the same
 * name. The wrapper holds only a reference, so whatever is set lives in the model and outlasts the
 * wrapper. Calls run at once on the calling thread, and nothing here checks a value, takes a lock
 * or brings related properties into line. A caller building a state out of several properties
 * therefore makes one call for each and chooses their order.
 */
#pragma once
// For tests and benchmarks only: the stored properties' setters of the model, which its own
// operations use and screens never call, to put a model into a state directly.
#include "BytegardenUI/AppModel.hpp"

#include <utility>

namespace bytegarden {

// Copies of this class refer to the same model, so a change made through one is made for them all.
// The reference member means one cannot be assigned to another.
class ModelStateAccess {
public:
    // The model is neither copied nor owned, so it must outlive this object. Being explicit, the
    // constructor keeps a model from turning into an accessor unnoticed in a call.
    explicit ModelStateAccess(AppModel& model) : model_(model) {}

    // Taken by value and moved on: a caller passing a named object keeps its own intact, while a
    // temporary is handed over without a copy here.
    void setRoute(AppRoute value) { model_.setRoute(std::move(value)); }
    // Passing std::nullopt hands the model an empty optional, as with the other optional setters
    // below.
    void setScan(std::optional<ScanState> value) { model_.setScan(std::move(value)); }
    template <class F>
    void mutateScan(F&& change) {
        // Forwarding keeps the callable's value category: a named function object reaches the
        // model as an lvalue, not as a copy made here. Anything the model's method returns is
        // dropped.
        model_.mutateScan(std::forward<F>(change));
    }
    void setExplore(std::optional<ExploreModel> value) { model_.setExplore(std::move(value)); }
    template <class F>
    void mutateExplore(F&& change) {
        model_.mutateExplore(std::forward<F>(change));
    }
    void setSnapshot(std::optional<ScanSnapshot> value) { model_.setSnapshot(std::move(value)); }
    void setSummary(std::optional<SnapshotSummary> value) { model_.setSummary(std::move(value)); }
    void setTreemapScene(std::optional<TreemapScene> value) { model_.setTreemapScene(std::move(value)); }
    void setRecentScopes(std::vector<VolumeScope> value) { model_.setRecentScopes(std::move(value)); }
    void setHistory(std::vector<HistoryEntry> value) { model_.setHistory(std::move(value)); }
    void setRecentCleanupActions(std::vector<CleanupAction> value) { model_.setRecentCleanupActions(std::move(value)); }
    void setErrorMessage(std::optional<std::string> value) { model_.setErrorMessage(std::move(value)); }
    void setAnnouncement(std::string value) { model_.setAnnouncement(std::move(value)); }
    void setSearchKinds(std::unordered_set<FileKind> value) { model_.setSearchKinds(std::move(value)); }
    template <class F>
    void mutateSearchKinds(F&& change) {
        model_.mutateSearchKinds(std::forward<F>(change));
    }
    void setSearchResults(std::vector<SearchResult> value) { model_.setSearchResults(std::move(value)); }
    void setSearchError(std::optional<std::string> value) { model_.setSearchError(std::move(value)); }
    void setInsightsReport(std::optional<InsightsReport> value) { model_.setInsightsReport(std::move(value)); }
    void setInsightsError(std::optional<std::string> value) { model_.setInsightsError(std::move(value)); }
    void setLargeFiles(std::vector<FileNode> value) { model_.setLargeFiles(std::move(value)); }
    void setCleanupFlow(std::optional<CleanupFlow> value) { model_.setCleanupFlow(std::move(value)); }
    template <class F>
    void mutateCleanupFlow(F&& change) {
        model_.mutateCleanupFlow(std::forward<F>(change));
    }
    // Passes on the flag alone; a flow for the sheet takes a separate setCleanupFlow call.
    void setShowCleanupSheet(bool value) { model_.setShowCleanupSheet(std::move(value)); }
    void setExclusionRules(std::vector<ExclusionRule> value) { model_.setExclusionRules(std::move(value)); }
    void assignAnimationsEnabled(bool value) { model_.assignAnimationsEnabled(std::move(value)); }
    void assignDiagnosticsOptIn(bool value) { model_.assignDiagnosticsOptIn(std::move(value)); }
    void assignPaletteStyle(PaletteStyle value) { model_.assignPaletteStyle(std::move(value)); }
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
    // The count is signed and not range-checked here: -1 is passed on as -1.
    void setChangesSinceScan(std::int64_t value) { model_.setChangesSinceScan(std::move(value)); }
    void setApplications(std::optional<AppCatalog> value) { model_.setApplications(std::move(value)); }
    template <class F>
    void mutateApplications(F&& change) {
        model_.mutateApplications(std::forward<F>(change));
    }
    void setUninstallTarget(std::optional<NodeID> value) { model_.setUninstallTarget(std::move(value)); }
    void setHomeDirectoryForRelatedFiles(std::filesystem::path value) { model_.setHomeDirectoryForRelatedFiles(std::move(value)); }
    void setActiveScope(std::optional<VolumeScope> value) { model_.setActiveScope(std::move(value)); }
    void setScopeAccess(std::optional<ScopeAccess> value) { model_.setScopeAccess(std::move(value)); }
    void setScanTask(TaskHandle value) { model_.setScanTask(std::move(value)); }
    void setLastAnnouncementAt(BootClock::time_point value) { model_.setLastAnnouncementAt(std::move(value)); }
    void setIntent(ScanIntent value) { model_.setIntent(std::move(value)); }
    void setApplicationsScope(std::optional<VolumeScope> value) { model_.setApplicationsScope(std::move(value)); }
    void setApplicationsHomeRelativePath(std::optional<std::string> value) { model_.setApplicationsHomeRelativePath(std::move(value)); }
    void setRestoreSnapshotAfterCleanup(std::optional<ScanSnapshot> value) { model_.setRestoreSnapshotAfterCleanup(std::move(value)); }
    // Ownership is shared: a caller that keeps its own pointer keeps the watcher alive even after
    // the model lets go.
    void setWatcher(std::shared_ptr<ScopeWatcher> value) { model_.setWatcher(std::move(value)); }
    void setCapacityTask(TaskHandle value) { model_.setCapacityTask(std::move(value)); }

private:
    AppModel& model_;
};

// The accessor returned may be used as a temporary, as in modelState(model).setScan(std::nullopt),
// since it lasts to the end of that statement. Defined in a header, the function must stay inline,
// or including it in two source files would break the link.
inline ModelStateAccess modelState(AppModel& model) { return ModelStateAccess(model); }

} // namespace bytegarden
