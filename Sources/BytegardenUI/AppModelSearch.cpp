#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Cleanup/TrashCleanupExecutor.hpp"
#include "Insights/DetectorCatalog.hpp"
#include "Platform/Bookmark.hpp"
#include "Search/SQLiteSearchService.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteQueue.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <unordered_map>

namespace bytegarden {

namespace {

constexpr std::int64_t searchLimit = 200;
constexpr const char* searchFailed = "Search failed. Try rescanning.";
constexpr const char* insightsFailed = "Insights could not be computed for this snapshot.";

std::unordered_set<CategoryColor> everyFilterableKind() {
    return {AppModel::filterableKinds.begin(), AppModel::filterableKinds.end()};
}

// Marks the matches a cleanup review would keep, with the planner's own rules and reasons, so that
// no card calls safe to remove what the review then refuses. A match moved since the scan keeps
// its own mark in the card instead.
void markProtected(InsightsReport& report, const TrashCleanupExecutor& cleanup, const std::optional<std::string>& root) {
    std::vector<FileNode> matches;
    std::unordered_set<NodeID> seen;
    for (const auto& result : report.results)
        for (const auto& match : result.matches)
            if (seen.insert(match.id).second) matches.push_back(match);
    std::unordered_map<NodeID, ProtectionReason> reasons;
    for (const auto& kept : cleanup.protections(matches, root))
        if (kept.reason != ProtectionReason::stale) reasons.emplace(kept.nodeID, kept.reason);
    if (reasons.empty()) return;
    for (auto& result : report.results)
        for (const auto& match : result.matches)
            if (auto found = reasons.find(match.id); found != reasons.end())
                result.protections.push_back(CleanupProtection{match.id, found->second});
}

} // namespace

// MARK: Screens

void AppModel::showSearch() {
    if (!snapshot_) return;
    if (searchResultsSnapshot_ && *searchResultsSnapshot_ != snapshot_->id) clearSearchForNewSnapshot();
    setRoute(AppRoute::Search{snapshot_->id});
}

void AppModel::showInsights() {
    if (!snapshot_) return;
    setRoute(AppRoute::Insights{snapshot_->id});
    if (!insightsReport_) loadInsights();
}

// MARK: Search

void AppModel::includeSearchKind(FileKind kind, bool included) {
    if (searchKinds_.contains(kind) == included) return;
    mutateSearchKinds([&](std::unordered_set<FileKind>& kinds) {
        if (included) kinds.insert(kind);
        else kinds.erase(kind);
    });
}

void AppModel::runSearch() {
    // A new query makes every earlier one stale, also when it cannot run.
    const std::uint64_t run = ++searchRun_;
    if (!snapshot_) {
        setSearching(false);
        setSearchResults({});
        return;
    }
    SearchRequest request;
    request.snapshotID = snapshot_->id;
    request.text = searchText_; // the service splits and folds it
    request.field = SearchField::nameAndPath;
    if (!searchKinds_.empty()) request.kinds = std::set<FileKind>(searchKinds_.begin(), searchKinds_.end());
    request.minBytes = searchMinBytes_;
    request.sort = SearchSort::bytesDescending;
    request.limit = searchLimit;
    request.offset = 0;
    // A query over a large snapshot takes most of a second: it runs on the worker pool and the
    // newest query's results come back by a queued call.
    const SnapshotID snapshotID = snapshot_->id;
    searchedBefore_ = false;
    searchWaitsForCheck_ = false;
    setSearching(true);
    const bool started = runOnPool<std::vector<SearchResult>>(
        [search = services_->search(), request] {
            // A look the search's damage calls for holds no worker: the search runs again after it.
            const bytegarden::LookOnAThreadOfItsOwn beside;
            return search->query(request);
        },
        [run, snapshotID](AppModel& model, std::shared_future<std::vector<SearchResult>> result) {
            if (run != model.searchRun_ || !model.snapshot_ || model.snapshot_->id != snapshotID) return;
            try {
                result.get();
            } catch (const SQLiteRefusal&) {
                // Met damage while the history is checked for it: searched again once that ends.
                model.readAfterCheck(model.searchWaitsForCheck_);
                return;
            } catch (...) {
            }
            model.setSearching(false);
            // A failed search counts as run: its empty list is the answer for this snapshot.
            model.searchResultsSnapshot_ = snapshotID;
            try {
                model.setSearchResults(result.get());
                model.setSearchError(std::nullopt);
            } catch (...) {
                model.setSearchResults({});
                model.setSearchError(std::string(searchFailed));
            }
        });
    if (!started) setSearching(false);
}

void AppModel::setSearching(bool value) {
    if (searching_ == value) return;
    searching_ = value;
    emit searchingChanged();
}

bool AppModel::searchRanOnOpenSnapshot() const {
    return snapshot_ && searchResultsSnapshot_ == snapshot_->id;
}

void AppModel::searchAgainOnOpenSnapshot() {
    if (snapshot_ && searchedBefore_ && !searchRanOnOpenSnapshot()) runSearch();
}

void AppModel::revealSearchResult(const SearchResult& result) {
    // reveal() opens only items of the open snapshot, so a result left from another one is refused.
    reveal(result.nodeID);
}

void AppModel::clearSearchForNewSnapshot() {
    // The query stays; it is run again when the search screen is next shown.
    if (searchResultsSnapshot_ || searching_) searchedBefore_ = true;
    ++searchRun_; // a query still running (or waiting) belongs to the other snapshot
    searchWaitsForCheck_ = false;
    setSearching(false);
    setSearchResults({});
    searchResultsSnapshot_.reset();
}

// MARK: Insights

void AppModel::loadInsights() {
    if (!snapshot_) return;
    // The detectors pass over every row of the snapshot: seconds on a large disk, so the run goes
    // to the worker pool and its report comes back by a queued call. The newest run wins.
    const std::uint64_t run = ++insightsRun_;
    const SnapshotID snapshotID = snapshot_->id;
    InsightsEngine engine = services_->insights();
    // The open snapshot's folder, as its bookmark names it: the run asks nothing of that folder's
    // file system, which may have stopped answering.
    std::optional<std::string> root;
    if (activeScope_ && activeScope_->id == snapshot_->scopeID) root = Bookmark::storedPath(activeScope_->bookmark);
    runOnPool<InsightsReport>(
        [engine, cleanup = services_->cleanup(), snapshotID, root] {
            InsightsReport report = engine.run(snapshotID, DetectorCatalog::all());
            markProtected(report, *cleanup, root);
            return report;
        },
        [run, snapshotID](AppModel& model, std::shared_future<InsightsReport> result) {
            model.finishInsights(run, snapshotID, result);
        });
}

void AppModel::finishInsights(std::uint64_t run, const SnapshotID& snapshotID,
                              const std::shared_future<InsightsReport>& result) {
    // A later run, or another open snapshot, makes this report stale.
    if (run != insightsRun_ || !snapshot_ || snapshot_->id != snapshotID) return;
    try {
        setInsightsReport(result.get());
        setInsightsError(std::nullopt);
    } catch (...) {
        setInsightsError(std::string(insightsFailed)); // the previous report, if any, stays
    }
    recomputeHighlights();
}

// MARK: Map filter

void AppModel::recomputeHighlights() {
    MapFilter filter = mapFilter_;
    if (filter.detectors.empty() || !insightsReport_) {
        filter.highlighted.clear();
        setMapFilter(std::move(filter));
        return;
    }

    std::vector<NodeID> matches;
    // The matches carry their parents; only the folders above them need reading.
    std::unordered_map<NodeID, std::optional<NodeID>> parents;
    for (const auto& result : insightsReport_->results) {
        if (!filter.detectors.contains(result.id())) continue;
        for (const auto& match : result.matches) {
            matches.push_back(match.id);
            parents.emplace(match.id, match.parentID);
        }
    }
    auto parentOf = [&](const NodeID& id) -> std::optional<NodeID> {
        if (auto known = parents.find(id); known != parents.end()) return known->second;
        if (auto found = node(id)) return found->parentID;
        return std::nullopt; // unreadable: the walk ends here
    };
    filter.highlighted = MapFilter::highlightSet(matches, parentOf);
    setMapFilter(std::move(filter));
}

void AppModel::setKindFilter(CategoryColor category, bool enabled) {
    // No kind filter means every category shows.
    auto shown = mapFilter_.kinds.empty() ? everyFilterableKind() : mapFilter_.kinds;
    if (enabled) shown.insert(category);
    else shown.erase(category);
    if (shown.empty()) return; // the last category shown stays
    MapFilter filter = mapFilter_;
    filter.kinds = shown == everyFilterableKind() ? std::unordered_set<CategoryColor>{} : std::move(shown);
    setMapFilter(std::move(filter));
}

void AppModel::toggleKindFilter(CategoryColor category) {
    mutateMapFilter([&](MapFilter& filter) { filter.toggleKind(category); });
}

void AppModel::toggleDetectorFilter(const std::string& detectorID) {
    mutateMapFilter([&](MapFilter& filter) { filter.toggleDetector(detectorID); });
    if (!mapFilter_.detectors.empty() && !insightsReport_) {
        loadInsights(); // its report recomputes the highlights
        return;
    }
    recomputeHighlights();
}

void AppModel::clearFilters() {
    mutateMapFilter([](MapFilter& filter) { filter.clear(); });
}

} // namespace bytegarden
