#pragma once
// The interfaces of the cleanup store, the search service, the cleanup executor and a diagnostics
// receiver. Every implementation must be safe to call from any thread.
#include "Domain/CleanupRecords.hpp"
#include "Domain/Diagnostics.hpp"
#include "Domain/Identifiers.hpp"
#include "Domain/SearchRecords.hpp"

#include <cstdint>
#include <future>
#include <optional>
#include <vector>

namespace bytegarden {

class CleanupStore {
public:
    virtual ~CleanupStore() = default;
    // Inserts a plan; saving the same id again updates its confirmation time, estimated bytes,
    // selected nodes and protections, and keeps its snapshot and creation time.
    virtual void save(const CleanupPlan& plan) = 0;
    // None for an unknown identifier.
    virtual std::optional<CleanupPlan> plan(const PlanID& id) = 0;
    // Inserts all actions in one write, all or none. Actions are never changed.
    virtual void save(const std::vector<CleanupAction>& actions) = 0;
    // In the order recorded; empty for a plan without actions or an unknown plan.
    virtual std::vector<CleanupAction> actions(const PlanID& planID) = 0;
    // Newest first across all plans, at most limit.
    virtual std::vector<CleanupAction> recentActions(std::int64_t limit) = 0;
};

class SearchService {
public:
    virtual ~SearchService() = default;
    // Reads only: the matches in the request's order, after skipping offset, at most limit.
    virtual std::vector<SearchResult> query(const SearchRequest& request) = 0;
};

class CleanupExecutor {
public:
    virtual ~CleanupExecutor() = default;
    // Turns a selection of one snapshot into a stored, unconfirmed plan. Runs away from the
    // caller's thread; the future carries the plan or the error.
    virtual std::future<CleanupPlan> plan(std::vector<NodeID> selection, SnapshotID snapshotID) = 0;
    // Carries out a stored, confirmed plan: re-checks each item on disk, moves the unchanged ones
    // to the Trash and records one action per planned item.
    virtual std::future<CleanupReceipt> moveToTrash(PlanID planID) = 0;
};

// A receiver of diagnostics records. Nothing implements or calls it: diagnostics are never sent.
class DiagnosticsSink {
public:
    virtual ~DiagnosticsSink() = default;
    virtual std::future<void> record(DiagnosticEvent event) = 0;
    virtual std::future<void> flush() = 0;
    virtual std::future<void> discardPending() = 0;
};

} // namespace bytegarden
