#pragma once
// Plans cleanups and carries them out by moving items to the Trash (Platform/Trash).
//
// Nothing is ever deleted. Before an item is moved it is checked on disk against what the scan
// recorded, a folder with everything inside it (DiskCheck), after everything the move may wait for
// (the log, the Trash's folders and information), so that nothing that waits lies between that
// check and the rename; after the rename a folder's folders are looked at once more (the folder
// itself always listed again), and one changed since the walk read it brings the folder back. The item is reached from the scanned folder one
// name at a time without following a symbolic link, and examined and renamed relative to its open
// folder (ItemPlace).
// Every handled item's action is written to the log as soon as the item was handled; a move is
// logged as begun before it is tried, so that a start after a process that died in the middle
// finds it (recoverInterruptedMoves).
#include "Cleanup/CleanupError.hpp"
#include "Cleanup/CleanupPlanItem.hpp"
#include "Cleanup/DiskCheck.hpp"
#include "Domain/CleanupRecords.hpp"
#include "Domain/ProtectedPaths.hpp"
#include "Domain/ServicePorts.hpp"
#include "Domain/WorkerThread.hpp"
#include "Scan/ScopeResolver.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {

class TrashSlot;

// Held by a shared pointer: its asynchronous work keeps it alive until that work is done.
class TrashCleanupExecutor final : public CleanupExecutor,
                                   public std::enable_shared_from_this<TrashCleanupExecutor> {
public:
    // Called with an item's absolute path right before it is renamed into the Trash: the move was
    // logged as begun, its Trash information was written and the item (a folder with everything
    // inside it) passed its last check; only the rename's own look at where it is comes after.
    using BeforeMove = std::function<void(const std::string& path)>;
    // Called with the path an item had, right after the Trash took it: before a folder's look for
    // changes inside it since its walk, and before the move is logged.
    using AfterMove = std::function<void(const std::string& path)>;

    // What one run of a plan did. `loggingFailure` is set when some action could not be written
    // to the log (the receipt still lists it).
    struct TrashRun {
        CleanupReceipt receipt;
        std::optional<std::string> loggingFailure;
    };

    TrashCleanupExecutor(std::shared_ptr<SQLiteSnapshotRepository> repository, std::shared_ptr<SQLiteLocalStore> store,
                         std::shared_ptr<VolumeScopeStore> scopes, std::shared_ptr<const ScopeResolver> resolver,
                         ProtectedPathPolicy policy, std::string homeDirectory, BeforeMove beforeMove = {},
                         AfterMove afterMove = {});

    // The executor the application uses: the built-in protected places and the user's real home.
    static std::shared_ptr<TrashCleanupExecutor> make(std::shared_ptr<SQLiteSnapshotRepository> repository,
                                                      std::shared_ptr<SQLiteLocalStore> store,
                                                      std::shared_ptr<const ScopeResolver> resolver);

    TrashCleanupExecutor(const TrashCleanupExecutor&) = delete;
    TrashCleanupExecutor& operator=(const TrashCleanupExecutor&) = delete;

    // CleanupExecutor. Each plan runs on a thread of its own; moves run one at a time, in the order
    // asked, on the executor's one worker thread. Either keeps the executor alive until its work is
    // done. (Throws std::bad_weak_ptr for an executor that no shared pointer holds.)
    std::future<CleanupPlan> plan(std::vector<NodeID> selection, SnapshotID snapshotID) override;
    // The future holds CleanupLoggingError (with the receipt) when the log could not be written.
    std::future<CleanupReceipt> moveToTrash(PlanID planID) override;
    // The same, stopping between items (and inside a folder's re-check) once `cancel` is set: the
    // items left are logged as not moved, and those moved stay moved.
    std::future<CleanupReceipt> moveToTrash(PlanID planID, std::shared_ptr<const CancellationFlag> cancel);

    // The same, on the caller's thread.
    CleanupPlan makePlan(const std::vector<NodeID>& selection, const SnapshotID& snapshotID) const;
    TrashRun run(const PlanID& planID, const CancellationFlag* cancel = nullptr) const;

    // Settles what a process that ended during a move left: each move logged as begun is looked up
    // on disk (in the Trash with its information: moved; in its place: not moved) and logged as
    // it ended, and every node whose action says it moved is marked stale. A folder in the Trash
    // with a mount inside it, or holding a name or kind the snapshot did not record below it, is
    // put back where it was when nothing took its name. A move whose scanned
    // folder cannot be opened now stays begun until a later start. Returns how many records and
    // nodes it changed.
    std::size_t recoverInterruptedMoves() const;

    // Classifies the picked nodes of one snapshot, in path order. Stores nothing.
    std::vector<CleanupPlanItem> planItems(const std::vector<NodeID>& selection, const SnapshotID& snapshotID) const;
    // Why each of `nodes` would be kept from the Trash if a review listed it: the rules planning
    // applies to one item (its marks, its ancestors, the protected places), with the scanned folder
    // at `rootPath` as given (none: only the rules that need no path). The nodes are taken as given,
    // not read again. Only the protected ones, in the order given.
    std::vector<CleanupProtection> protections(const std::vector<FileNode>& nodes,
                                               const std::optional<std::string>& rootPath) const;
    std::vector<CleanupPlanItem> items(const CleanupPlan& plan) const;
    // Stamps the plan's confirmation time (now) and stores it again. A store that cannot be written
    // throws CleanupLogUnwritable.
    CleanupPlan confirm(const PlanID& planID) const;

    // The re-check of an item on disk against its node: none when it still matches, else the
    // reason. The last component of the path is not followed.
    static std::optional<std::string> revalidate(const std::string& path, const FileNode& node);
    // The text of a failed move. What the Trash layer found refusing (an immutable item, a Trash
    // folder that cannot be written or used) is said as it is. Otherwise errors carry an errno:
    // ENOENT, EROFS and EACCES/EPERM have texts of their own (for an administrator, without the
    // advice to become one); any other says its reason in words with the number after it ("No
    // space left on the Trash's volume (error 28)"); other system errors name their category and
    // code. The first form asks the process whether it runs as root.
    static std::string describe(const std::exception& error);
    static std::string describe(const std::exception& error, bool administrator);
    static std::string describe(const std::exception_ptr& error);

    // The reason text of a skipped item.
    static std::string skipText(ProtectionReason reason);

    const std::string& homeDirectory() const noexcept { return homeDirectory_; }
    const ProtectedPathPolicy& policy() const noexcept { return policy_; }

private:
    std::optional<std::string> resolveRootPath(const ScopeID& scopeID) const;
    // The whole content of the folder `name` in `parentFD` (the one of `checked`) against what the
    // snapshot recorded below it; `walked` gets what the walk read.
    FolderRecheck::Outcome recheckContent(int parentFD, const std::string& name, const FileNode& folder,
                                          const EntryStatus& checked, const RecordedContent& recorded,
                                          const CancellationFlag* cancel, FolderRecheck::Result& walked) const;
    // After the folder's rename: whether anything in it changed since `walked` read it.
    FolderRecheck::Outcome confirmUnchanged(const TrashSlot& slot, const FileNode& folder,
                                            const RecordedContent& recorded, const FolderRecheck::Result& walked) const;
    // One begun move of recoverInterruptedMoves; true when its record was settled.
    bool settleBegunMove(CleanupAction action) const;
    // Queues work that holds the executor until it has run.
    template <class Result, class Work>
    std::future<Result> runAsync(Work work);

    std::shared_ptr<SQLiteSnapshotRepository> repository_;
    std::shared_ptr<SQLiteLocalStore> store_;
    std::shared_ptr<VolumeScopeStore> scopes_;
    std::shared_ptr<const ScopeResolver> resolver_;
    ProtectedPathPolicy policy_;
    std::string homeDirectory_;
    BeforeMove beforeMove_;
    AfterMove afterMove_;

    // The worker of the moves, started by the first one.
    std::mutex workerMutex_;
    std::unique_ptr<WorkerThread> worker_;
};

} // namespace bytegarden
