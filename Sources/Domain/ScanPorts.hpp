#pragma once
// The interfaces through which the scan engine, storage and the application meet.
// Every implementation must be safe to call from any thread.
#include "Domain/AsyncChannel.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Identifiers.hpp"
#include "Domain/ScanJob.hpp"
#include "Domain/ScanOptions.hpp"
#include "Domain/ScanSnapshot.hpp"
#include "Domain/StoreReplaced.hpp"
#include "Domain/VolumeScope.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {

// A scan's events; ends normally after completed/cancelled, or with a ScanFailure as its error.
using ScanEventStream = std::shared_ptr<AsyncChannel<ScanEvent>>;

class Scanner {
public:
    virtual ~Scanner() = default;
    // Saves the scope, then the new job, before returning (a failure of either is thrown here);
    // the scan then runs on its own and streams its events.
    virtual ScanEventStream start(const VolumeScope& scope, const ScanOptions& options) = 0;
    // Records a stop request and returns; unknown or ended jobs are ignored. Never fails.
    virtual void cancel(const JobID& jobID) = 0;
};

// What a commit reads of a node besides its row: enough to check it and to make its search row.
struct NodeOutline {
    NodeID id{UUID{}};
    SnapshotID snapshotID{UUID{}};
    std::optional<NodeID> parentID;
    std::string displayName;
    std::string relativePath;
};

// The nodes of one commit made one at a time from a compact form (a scan's records) as they are
// read, so that a snapshot of millions of nodes is never held as nodes all at once. Every node's
// parent comes before it.
class NodeSource : public IndexedSource<FileNode> {
public:
    // The position of the node's parent, the node that at(position).parentID names; none for a
    // node without a parent.
    virtual std::optional<std::size_t> parentPosition(std::size_t position) const = 0;
    // The outline of the node at(position) gives, into `into` (whose texts' storage is reused); a
    // source that can tell it without making the whole node does so here.
    virtual void outline(std::size_t position, NodeOutline& into) const {
        FileNode node = at(position);
        into.id = node.id;
        into.snapshotID = node.snapshotID;
        into.parentID = node.parentID;
        into.displayName = std::move(node.displayName);
        into.relativePath = std::move(node.relativePath);
    }
};

class SnapshotRepository {
public:
    virtual ~SnapshotRepository() = default;
    // Stores the snapshot and all its nodes in one all-or-nothing write, or throws and stores nothing.
    // Blocks its caller until done. StoreReplaced: the store started anew before anything was
    // written; the snapshot's scope and job must be saved again first.
    virtual void commit(const ScanSnapshot& snapshot, AsyncSequence<FileNode> nodes) = 0;
    // Called by the scan once it has reported a committed snapshot: the upkeep a commit leaves
    // for later (a database checkpoints its log) runs here, where no one waits for it. Work that
    // may be left for the next time ends early once `stopRequested` says so.
    virtual void checkpointAfterCommit(const std::function<bool()>& /*stopRequested*/ = {}) {}
    virtual std::optional<ScanSnapshot> snapshot(const SnapshotID& id) = 0;
    // Newest first; among equal times the later stored first.
    virtual std::vector<ScanSnapshot> snapshots(const ScopeID& scopeID) = 0;
    virtual std::optional<FileNode> root(const SnapshotID& snapshotID) = 0;
    virtual std::optional<FileNode> node(const NodeID& id) = 0;
    // Largest logical bytes first, then display name ascending.
    virtual std::vector<FileNode> children(const NodeID& parentID, const SnapshotID& snapshotID) = 0;
    virtual void deleteSnapshot(const SnapshotID& snapshotID) = 0;
};

class ScanJobStore {
public:
    virtual ~ScanJobStore() = default;
    // Upsert: an existing job keeps its scope and versions.
    virtual void save(const ScanJob& job) = 0;
    virtual std::optional<ScanJob> job(const JobID& id) = 0;
    // Latest start first.
    virtual std::vector<ScanJob> jobs(const ScopeID& scopeID) = 0;
};

class VolumeScopeStore {
public:
    virtual ~VolumeScopeStore() = default;
    // Upsert: an existing scope keeps its creation time.
    virtual void save(const VolumeScope& scope) = 0;
    virtual std::optional<VolumeScope> scope(const ScopeID& id) = 0;
    // Most recently updated first.
    virtual std::vector<VolumeScope> scopes() = 0;
};

} // namespace bytegarden
