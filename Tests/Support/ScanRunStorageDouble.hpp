/*
 * Keeps scopes, jobs and snapshots with their nodes in maps behind one mutex, so a scan can write
 * on one thread while the test reads copies back on another. A scope has to be saved before a job
 * that names it, or the job is refused. A commit gathers the whole node list, checks it, and
 * stores the snapshot and its nodes together only once the checks pass. A refused operation throws
 * StoreFailure and leaves the stored maps as they were.
 */
#pragma once
// An in-memory stand-in for the snapshot repository, the job store and the scope store, with
// switches that make single operations fail. It checks a commit the way the database does.
#include "Domain/ScanPorts.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace bytegarden::testing {

struct StoreFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class StorageDouble final : public SnapshotRepository, public ScanJobStore, public VolumeScopeStore {
public:
    // Switches, set before the scan starts.
    std::function<bool(const VolumeScope&)> failScopeSave;
    // Called with the mutex held, so the predicate must decide from the job alone: calling back
    // into this object would lock a non-recursive mutex twice.
    std::function<bool(const ScanJob&)> failJobSave;
    bool failCommit = false;
    // Runs at the start of every commit (for instance to cancel during the commit).
    std::function<void()> onCommit;
    // Runs as the upkeep after a commit does.
    std::function<void()> onCheckpoint;

    // SnapshotRepository
    void commit(const ScanSnapshot& snapshot, AsyncSequence<FileNode> nodes) override {
        // Runs before the lock is taken, so the hook may use this object's own methods; the new
        // snapshot is not stored yet at that point.
        if (onCommit) onCommit();
        const auto* array = nodes.asArray();
        // A stream is drained before locking, so a producer that uses this object while it yields
        // nodes does not block on the mutex.
        std::vector<FileNode> list = array ? array->elements() : nodes.collect();
        std::lock_guard lock(mutex_);
        // Counted ahead of the checks, so a refused commit raises the count too.
        ++commitCount_;
        receivedFixedList_ = array != nullptr || nodes.asIndexed() != nullptr;
        if (failCommit) throw StoreFailure("commit refused by the test");
        std::unordered_set<NodeID> seen;
        for (const auto& node : list) {
            if (node.snapshotID != snapshot.id) throw StoreFailure("node belongs to another snapshot");
            // Parents must come first: root, folder, file passes, while root, file, folder fails
            // at the file because its folder is not in `seen` yet.
            if (node.parentID && !seen.count(*node.parentID)) throw StoreFailure("parent not in batch");
            seen.insert(node.id);
        }
        // Three nodes with a nodeCount of 4 are refused, so the total a scan reports has to match
        // what it handed over.
        if (static_cast<std::int64_t>(list.size()) != snapshot.nodeCount) throw StoreFailure("node count mismatch");
        // Nothing is stored before this point. Committing the same snapshot id again replaces both
        // entries.
        snapshots_[snapshot.id] = snapshot;
        nodes_[snapshot.id] = std::move(list);
    }
    void checkpointAfterCommit(const std::function<bool()>& /*stopRequested*/) override {
        // No lock is held here, so the hook can read the stored snapshot back.
        if (onCheckpoint) onCheckpoint();
    }
    std::optional<ScanSnapshot> snapshot(const SnapshotID& id) override {
        std::lock_guard lock(mutex_);
        auto it = snapshots_.find(id);
        return it == snapshots_.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<ScanSnapshot> snapshots(const ScopeID& scopeID) override {
        std::lock_guard lock(mutex_);
        std::vector<ScanSnapshot> out;
        // The map is unordered, so callers can't rely on the order of the result.
        for (const auto& [id, s] : snapshots_)
            if (s.scopeID == scopeID) out.push_back(s);
        return out;
    }
    std::optional<FileNode> root(const SnapshotID& snapshotID) override {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(snapshotID);
        if (it == nodes_.end() || it->second.empty()) return std::nullopt;
        // The parent check in commit() refuses a first node that names a parent, so the front of a
        // stored list is a node without one.
        return it->second.front();
    }
    // Searches the lists of all snapshots one after another, as there is no index by node id.
    std::optional<FileNode> node(const NodeID& id) override {
        std::lock_guard lock(mutex_);
        for (const auto& [snapshot, list] : nodes_)
            for (const auto& n : list)
                if (n.id == id) return n;
        return std::nullopt;
    }
    std::vector<FileNode> children(const NodeID& parentID, const SnapshotID& snapshotID) override {
        std::lock_guard lock(mutex_);
        std::vector<FileNode> out;
        auto it = nodes_.find(snapshotID);
        if (it != nodes_.end())
            for (const auto& n : it->second)
                if (n.parentID == parentID) out.push_back(n);
        // Children keep the order in which they were committed; an unknown snapshot gives an empty
        // list.
        return out;
    }
    void deleteSnapshot(const SnapshotID& snapshotID) override {
        std::lock_guard lock(mutex_);
        // Erasing an unknown id does nothing. Jobs and the commit count stay.
        snapshots_.erase(snapshotID);
        nodes_.erase(snapshotID);
    }

    // ScanJobStore
    void save(const ScanJob& job) override {
        std::lock_guard lock(mutex_);
        if (failJobSave && failJobSave(job)) throw StoreFailure("job save refused by the test");
        if (!scopes_.count(job.scopeID)) throw StoreFailure("FOREIGN KEY constraint failed");
        // Each accepted save is appended here, so a test can follow a job's successive states;
        // jobs_ keeps only the latest. Saving one job three times leaves three entries here and
        // one there.
        jobSaves_.push_back(job);
        jobs_.insert_or_assign(job.id, job);
    }
    std::optional<ScanJob> job(const JobID& id) override {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(id);
        return it == jobs_.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<ScanJob> jobs(const ScopeID& scopeID) override {
        std::lock_guard lock(mutex_);
        std::vector<ScanJob> out;
        for (const auto& [id, j] : jobs_)
            if (j.scopeID == scopeID) out.push_back(j);
        return out;
    }

    // VolumeScopeStore
    void save(const VolumeScope& scope) override {
        std::lock_guard lock(mutex_);
        // Also runs under the mutex, so this predicate must not call back into the object either.
        if (failScopeSave && failScopeSave(scope)) throw StoreFailure("scope save refused by the test");
        scopes_.insert_or_assign(scope.id, scope);
    }
    std::optional<VolumeScope> scope(const ScopeID& id) override {
        std::lock_guard lock(mutex_);
        auto it = scopes_.find(id);
        return it == scopes_.end() ? std::nullopt : std::optional(it->second);
    }
    std::vector<VolumeScope> scopes() override {
        std::lock_guard lock(mutex_);
        std::vector<VolumeScope> out;
        for (const auto& [id, s] : scopes_) out.push_back(s);
        return out;
    }

    // What the test reads back.
    std::vector<ScanJob> jobSaves() const {
        std::lock_guard lock(mutex_);
        return jobSaves_;
    }
    std::vector<FileNode> nodesOf(const SnapshotID& id) const {
        std::lock_guard lock(mutex_);
        auto it = nodes_.find(id);
        return it == nodes_.end() ? std::vector<FileNode>{} : it->second;
    }
    std::size_t snapshotCount() const {
        std::lock_guard lock(mutex_);
        return snapshots_.size();
    }
    int commitCount() const {
        std::lock_guard lock(mutex_);
        return commitCount_;
    }
    // The nodes came as a fixed list (an AsyncArray, or a list made as it is read), not a stream.
    bool receivedFixedList() const {
        std::lock_guard lock(mutex_);
        return receivedFixedList_;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::unordered_map<SnapshotID, ScanSnapshot> snapshots_;
    std::unordered_map<SnapshotID, std::vector<FileNode>> nodes_;
    std::unordered_map<JobID, ScanJob> jobs_;
    std::vector<ScanJob> jobSaves_;
    std::unordered_map<ScopeID, VolumeScope> scopes_;
    int commitCount_ = 0;
    bool receivedFixedList_ = false;
};

} // namespace bytegarden::testing
