#pragma once
// The store of everything that is not a snapshot: scopes, scan jobs, exclusion rules,
// preferences and cleanup records. Every call is one read or write block on the shared
// database; the store keeps no state of its own and is safe to call from any thread.
#include "Domain/CleanupRecords.hpp"
#include "Domain/Exclusion.hpp"
#include "Domain/Identifiers.hpp"
#include "Domain/Preferences.hpp"
#include "Domain/ScanJob.hpp"
#include "Domain/ScanPorts.hpp"
#include "Domain/ServicePorts.hpp"
#include "Domain/VolumeScope.hpp"
#include "Storage/LocalDatabase.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bytegarden {

// The scans were cleared, but the file could not be rebuilt after it: its space is not given back
// yet. The text is SQLite's error.
class SpaceNotReclaimed : public std::runtime_error {
public:
    explicit SpaceNotReclaimed(const std::string& reason, std::size_t keptScans = 0)
        : std::runtime_error(reason), keptScans_(keptScans) {}
    // What clearScanData() returns: the scans kept for begun moves.
    std::size_t keptScans() const noexcept { return keptScans_; }

private:
    std::size_t keptScans_;
};

class SQLiteLocalStore final : public VolumeScopeStore, public ScanJobStore, public CleanupStore {
public:
    explicit SQLiteLocalStore(std::shared_ptr<LocalDatabase> database);
    SQLiteLocalStore(const SQLiteLocalStore&) = delete;
    SQLiteLocalStore& operator=(const SQLiteLocalStore&) = delete;

    const std::shared_ptr<LocalDatabase>& database() const noexcept { return database_; }

    // Scopes. A saved scope replaces every stored value but its creation time.
    void save(const VolumeScope& scope) override;
    std::optional<VolumeScope> scope(const ScopeID& id) override;
    // Most recently updated first.
    std::vector<VolumeScope> scopes() override;

    // Jobs. A saved job keeps the scope and versions of its first save, and records this
    // process as the one that runs it.
    void save(const ScanJob& job) override;
    std::optional<ScanJob> job(const JobID& id) override;
    // Latest start first; never-started jobs last.
    std::vector<ScanJob> jobs(const ScopeID& scopeID) override;
    // Jobs left queued, running or paused by a process that has ended (or by one that recorded
    // no process) are ended: one whose snapshot is stored became completed, or cancelled for a
    // partial snapshot, ended when the snapshot was made, with the counts it saved before its
    // commit; any other failed ("interrupted"), ended now. Jobs of running processes, another
    // instance's among them, are left as they are. Returns how many were ended.
    std::int64_t settleInterruptedJobs();

    // Exclusion rules. A saved rule keeps its first creation time.
    void save(const ExclusionRule& rule);
    // No scope: every rule. A scope: the rules of every scope and of that one. Oldest first.
    std::vector<ExclusionRule> exclusionRules(const std::optional<ScopeID>& scopeID = std::nullopt);
    void deleteExclusionRule(const RuleID& id);

    // Preferences, one row per key.
    void setPreference(const UserPreference& preference);
    std::optional<UserPreference> preference(PreferenceKey key);

    // Removes every snapshot, node, search row, job, plan and action; scopes, rules and
    // preferences stay. All or nothing. A snapshot that a move begun and never completed refers
    // to stays whole, with its plans and their log, so that the next start can still settle that
    // move (see TrashCleanupExecutor::recoverInterruptedMoves), unless the move is one of
    // `movesUnderWay`, which the caller's own process still runs. Then rebuilds the file, so that
    // it keeps none of what was removed and gives its space back; when that fails, throws
    // SpaceNotReclaimed with the scans removed all the same (the next opening of the file rebuilds
    // it). Returns how many snapshots were kept.
    std::size_t clearScanData(const std::vector<PlanID>& movesUnderWay = {});

    // Cleanup plans. A saved plan keeps its snapshot and creation time.
    void save(const CleanupPlan& plan) override;
    std::optional<CleanupPlan> plan(const PlanID& id) override;
    // Stores every action of the list in one write, or none of them.
    void save(const std::vector<CleanupAction>& actions) override;
    // Stores one action in a write of its own, so that each handled item is logged at once.
    void save(const CleanupAction& action);
    // An item's move about to be tried: its row is stored at once with the result "pending" (which
    // readers that know no such result take for a skip with `pendingText`), and complete() stores
    // how the move ended over it. A row still pending after the process ended names a move that was
    // cut short.
    static constexpr std::string_view pendingText = "Move to the Trash begun; not yet confirmed";
    void begin(const CleanupAction& action);
    // Stores the action's result and time over its pending row, or as a new row when there is none.
    void complete(const CleanupAction& action);
    // Actions begun and never completed, in recording order.
    std::vector<CleanupAction> pendingActions();
    // The nodes of the actions that moved their item.
    std::vector<NodeID> movedNodeIDs();
    // Recording order; equal times in insertion order.
    std::vector<CleanupAction> actions(const PlanID& planID) override;
    // Newest first across all plans, at most `limit` (a negative limit gives all).
    std::vector<CleanupAction> recentActions(std::int64_t limit) override;

private:
    std::shared_ptr<LocalDatabase> database_;
};

} // namespace bytegarden
