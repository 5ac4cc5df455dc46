#pragma once
// A snapshot repository that hands every call to the real one, with steps of a test's own before
// and after the commit and in place of the checkpoint after it (a crash, a disk that fills up).
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <functional>
#include <memory>

namespace bytegarden::testing {

class HookedRepository : public SnapshotRepository {
public:
    struct Hooks {
        std::function<void()> afterCommit;
        // Runs instead of the real checkpoint when set.
        std::function<void()> checkpoint;
        std::function<void()> beforeCommit = nullptr;
    };

    HookedRepository(std::shared_ptr<SQLiteSnapshotRepository> inner, Hooks hooks)
        : inner_(std::move(inner)), hooks_(std::move(hooks)) {}

    void commit(const ScanSnapshot& snapshot, AsyncSequence<FileNode> nodes) override {
        if (hooks_.beforeCommit) hooks_.beforeCommit();
        inner_->commit(snapshot, std::move(nodes));
        if (hooks_.afterCommit) hooks_.afterCommit();
    }
    void checkpointAfterCommit(const std::function<bool()>& stopRequested = {}) override {
        if (hooks_.checkpoint) hooks_.checkpoint();
        else inner_->checkpointAfterCommit(stopRequested);
    }
    std::optional<ScanSnapshot> snapshot(const SnapshotID& id) override { return inner_->snapshot(id); }
    std::vector<ScanSnapshot> snapshots(const ScopeID& scopeID) override { return inner_->snapshots(scopeID); }
    std::optional<FileNode> root(const SnapshotID& snapshotID) override { return inner_->root(snapshotID); }
    std::optional<FileNode> node(const NodeID& id) override { return inner_->node(id); }
    std::vector<FileNode> children(const NodeID& parentID, const SnapshotID& snapshotID) override {
        return inner_->children(parentID, snapshotID);
    }
    void deleteSnapshot(const SnapshotID& snapshotID) override { inner_->deleteSnapshot(snapshotID); }

    SQLiteSnapshotRepository& inner() const { return *inner_; }

private:
    std::shared_ptr<SQLiteSnapshotRepository> inner_;
    Hooks hooks_;
};

} // namespace bytegarden::testing
