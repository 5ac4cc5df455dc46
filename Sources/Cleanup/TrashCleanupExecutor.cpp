#include "Cleanup/TrashCleanupExecutor.hpp"

#include "Cleanup/DiskCheck.hpp"
#include "Cleanup/HeldAccess.hpp"
#include "Cleanup/ItemPlace.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/Saturating.hpp"
#include "Domain/StoreReplaced.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Platform/Files.hpp"
#include "Platform/Trash.hpp"
#include "Platform/UserFolders.hpp"
#include "Platform/VolumeInfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace bytegarden {
namespace {

std::string errorReason(int code) {
    switch (code) {
    case ENOSPC: return "No space left on the Trash's volume";
    case EDQUOT: return "The disk quota on the Trash's volume is used up";
    case EXDEV: return "The item is on another volume than its Trash";
    case EBUSY: return "The item is in use";
    case ENAMETOOLONG: return "The name is too long for the Trash";
    case EIO: return "The disk could not be read or written";
    case EEXIST:
    case ENOTEMPTY: return "An item of the same name is already in the Trash";
    default: break;
    }
    // The C library's own description, the same in every locale.
    const char* description = ::strerrordesc_np(code);
    return "Could not move to Trash: " + std::string(description ? description : "unknown error");
}

constexpr std::string_view coveredText = "Inside another folder in this plan";
constexpr std::string_view unsafePathText = "Unsafe path";
constexpr std::string_view outsideText = "Outside the scanned folder";
constexpr std::string_view goneText = "No longer exists at this location";
constexpr std::string_view vanishedText = "No longer exists";
constexpr std::string_view aboveReplacedText = "A folder above it was replaced since the scan";
constexpr std::string_view aboveMovedText = "A folder above it was moved since the scan; rescan and try again";
constexpr std::string_view cancelledText = "Not moved: the move was cancelled";
constexpr std::string_view unloggedText = CleanupLogUnwritable::text;
constexpr std::string_view replacedText = "Replaced by a different item since the scan";
constexpr std::string_view mountedInsideText = "Another disk or folder is mounted inside this folder; unmount it first";
constexpr std::string_view mountedOnFolderText = "Another disk or folder is mounted on this folder; unmount it first";
constexpr std::string_view mountedOnItemText = "Another file is mounted on this item; unmount it first";
constexpr std::string_view mountsUnknownText =
    "Could not check whether another disk or folder is mounted inside this folder: the system's list of mounts cannot "
    "be read";

FileIdentity fingerprint(const FileNode& node) {
    return FileIdentity{node.stableFileID, node.kind, node.logicalBytes, node.modifiedAt};
}

// The places no item is ever moved from, as one classification sees them: the policy's own data
// and Trash folders and the home Trash the moves go to, each also in its canonical form and by its
// identity on disk, so that an item reached through a link, a bind mount or a name stored in other
// bytes is known as well.
class ProtectedPlaces {
public:
    ProtectedPlaces(const ProtectedPathPolicy& policy, SQLiteSnapshotRepository& repository)
        : policy_(policy), repository_(repository) {
        policy_.ownDataFolders.clear();
        policy_.trashFolders.clear();
        for (const auto& folder : policy.ownDataFolders) add(folder, ProtectionReason::ownData);
        for (const auto& folder : policy.trashFolders) add(folder, ProtectionReason::trashFolder);
        try {
            add(Trash::homeTrashDirectory(), ProtectionReason::trashFolder);
        } catch (...) {
        }
    }

    // The policy with every form of the places.
    const ProtectedPathPolicy& policy() const noexcept { return policy_; }

    // The reason of the place that is the item of this identity ("dev:ino").
    std::optional<ProtectionReason> byIdentity(const std::optional<std::string>& identity) const {
        return find(identities_, identity);
    }
    // The reason of a place the item of this identity holds.
    std::optional<ProtectionReason> holderByIdentity(const std::optional<std::string>& identity) const {
        return find(holders_, identity);
    }

    // A volume's Trash folder below `folder`, as the scan found it.
    bool holdsTrashFolder(const FileNode& folder) const {
        const std::size_t own = folder.relativePath.empty() ? 0 : folder.relativePath.size() + 1;
        return repository_.anyPathBelow(folder, ".Trash", [&](std::string_view path) {
            for (path.remove_prefix(std::min(own, path.size())); !path.empty();) {
                const auto slash = path.find('/');
                if (ProtectedPathPolicy::isTrashFolderName(path.substr(0, slash))) return true;
                path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
            }
            return false;
        });
    }

private:
    using Identities = std::unordered_map<std::string, ProtectionReason>;

    static std::optional<ProtectionReason> find(const Identities& identities, const std::optional<std::string>& identity) {
        if (!identity) return std::nullopt;
        auto found = identities.find(*identity);
        if (found == identities.end()) return std::nullopt;
        return found->second;
    }

    static std::optional<std::string> folderIdentity(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
        return stableFileID(info.st_dev, info.st_ino);
    }

    // The folders above `path` (absolute, standardized), by identity.
    void addHolders(std::string_view path, ProtectionReason reason) {
        for (auto slash = path.rfind('/'); slash != std::string_view::npos && path.size() > 1; slash = path.rfind('/')) {
            path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
            if (auto identity = folderIdentity(std::string(path))) holders_.emplace(*identity, reason);
        }
    }

    void add(const std::string& folder, ProtectionReason reason) {
        if (folder.empty()) return;
        auto& folders = reason == ProtectionReason::ownData ? policy_.ownDataFolders : policy_.trashFolders;
        folders.push_back(standardizedPath(folder));
        addHolders(folders.back(), reason);
        if (auto real = Files::canonicalPath(folder)) {
            if (*real != folders.back()) folders.push_back(*real);
            if (auto identity = folderIdentity(*real)) identities_.emplace(*identity, reason);
            addHolders(*real, reason);
        }
    }

    ProtectedPathPolicy policy_;
    SQLiteSnapshotRepository& repository_;
    Identities identities_;
    Identities holders_;
};

// The folders above a set of nodes, read a level at a time for all of them together: one query per
// level instead of one per folder and node.
class Ancestry {
public:
    Ancestry(SQLiteSnapshotRepository& repository, const std::vector<const FileNode*>& nodes) {
        std::vector<NodeID> wanted;
        std::unordered_set<NodeID> asked;
        for (const FileNode* node : nodes)
            if (node->parentID && asked.insert(*node->parentID).second) wanted.push_back(*node->parentID);
        // As deep as the repository's own walk goes; a loop in damaged records ends there too.
        for (int level = 0; level < depthLimit && !wanted.empty(); ++level) {
            std::vector<NodeID> next;
            for (auto& parent : repository.nodes(wanted)) {
                if (parent.parentID && asked.insert(*parent.parentID).second) next.push_back(*parent.parentID);
                NodeID id = parent.id;
                known_.emplace(id, std::move(parent));
            }
            wanted = std::move(next);
        }
    }

    // The node's ancestors, its parent first, as far as they are stored.
    std::vector<const FileNode*> of(const FileNode& node) const {
        std::vector<const FileNode*> chain;
        for (auto parent = node.parentID; parent && chain.size() < std::size_t(depthLimit);) {
            auto found = known_.find(*parent);
            if (found == known_.end()) break;
            chain.push_back(&found->second);
            parent = found->second.parentID;
        }
        return chain;
    }

private:
    static constexpr int depthLimit = 4096;
    std::unordered_map<NodeID, FileNode> known_;
};

bool isFolder(const FileNode& node) { return isFolderKind(node.kind); }

// Why one item may not be moved: its own marks first, then the policy's rules, then the protected
// places reached through the scanned folder's real path or by identity.
std::optional<ProtectionReason> protectionOf(const FileNode& node, const std::vector<const FileNode*>& ancestors,
                                             const ProtectedPlaces& places, const std::optional<std::string>& rootPath,
                                             const std::optional<std::string>& realRootPath, std::string_view home) {
    if (node.flags.contains(FileNodeFlags::stale)) return ProtectionReason::stale;
    if (node.flags.contains(FileNodeFlags::inaccessible) || node.kind == FileKind::unknown)
        return ProtectionReason::unreadable;
    std::vector<FileKind> ancestorKinds;
    ancestorKinds.reserve(ancestors.size());
    for (const FileNode* ancestor : ancestors) ancestorKinds.push_back(ancestor->kind);
    auto below = [&](const std::string& root) { return node.relativePath.empty() ? root : root + "/" + node.relativePath; };
    std::optional<std::string> absolutePath;
    if (rootPath) absolutePath = below(*rootPath);
    if (auto reason = places.policy().protection(node, ancestorKinds, absolutePath, home)) return reason;
    if (realRootPath && realRootPath != rootPath)
        if (auto own = places.policy().ownPlace(below(*realRootPath))) return own;
    if (auto own = places.byIdentity(node.stableFileID)) return own;
    for (const FileNode* ancestor : ancestors)
        if (auto own = places.byIdentity(ancestor->stableFileID)) return own;
    // Moving a folder would take the place it holds along.
    if (auto own = places.holderByIdentity(node.stableFileID)) return own;
    if (isFolder(node) && places.holdsTrashFolder(node)) return ProtectionReason::trashFolder;
    return std::nullopt;
}

} // namespace

TrashCleanupExecutor::TrashCleanupExecutor(std::shared_ptr<SQLiteSnapshotRepository> repository,
                                           std::shared_ptr<SQLiteLocalStore> store,
                                           std::shared_ptr<VolumeScopeStore> scopes,
                                           std::shared_ptr<const ScopeResolver> resolver, ProtectedPathPolicy policy,
                                           std::string homeDirectory, BeforeMove beforeMove, AfterMove afterMove)
    : repository_(std::move(repository)), store_(std::move(store)), scopes_(std::move(scopes)),
      resolver_(std::move(resolver)), policy_(std::move(policy)), homeDirectory_(std::move(homeDirectory)),
      beforeMove_(std::move(beforeMove)), afterMove_(std::move(afterMove)) {}

std::shared_ptr<TrashCleanupExecutor> TrashCleanupExecutor::make(std::shared_ptr<SQLiteSnapshotRepository> repository,
                                                                 std::shared_ptr<SQLiteLocalStore> store,
                                                                 std::shared_ptr<const ScopeResolver> resolver) {
    std::shared_ptr<VolumeScopeStore> scopes = store;
    return std::make_shared<TrashCleanupExecutor>(std::move(repository), std::move(store), std::move(scopes),
                                                  std::move(resolver), ProtectedPathPolicy::defaultPolicy(),
                                                  realHomeFolder());
}

// MARK: Planning

std::optional<std::string> TrashCleanupExecutor::resolveRootPath(const ScopeID& scopeID) const {
    auto scope = scopes_->scope(scopeID);
    if (!scope) return std::nullopt;
    std::optional<ScopeAccess> access;
    try {
        access.emplace(resolver_->access(*scope));
    } catch (...) {
        return std::nullopt;
    }
    std::string path = standardizedPath(access->url());
    access->release();
    return path;
}

std::vector<CleanupPlanItem> TrashCleanupExecutor::planItems(const std::vector<NodeID>& selection,
                                                             const SnapshotID& snapshotID) const {
    auto snapshot = repository_->snapshot(snapshotID);
    if (!snapshot) throw CleanupError::snapshotNotFound();

    std::vector<NodeID> distinct;
    std::unordered_set<NodeID> seen;
    for (const auto& id : selection)
        if (seen.insert(id).second) distinct.push_back(id);

    std::vector<FileNode> nodes;
    for (auto& node : repository_->nodes(distinct))
        if (node.snapshotID == snapshotID) nodes.push_back(std::move(node));
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const FileNode& a, const FileNode& b) { return a.relativePath < b.relativePath; });

    std::optional<std::string> rootPath;
    try {
        rootPath = resolveRootPath(snapshot->scopeID);
    } catch (...) {
        rootPath.reset();
    }

    const ProtectedPlaces places(policy_, *repository_);
    // The scanned folder as its bookmark resolved it, and as the kernel resolves it now.
    const std::optional<std::string> realRootPath = rootPath ? Files::canonicalPath(*rootPath) : std::nullopt;
    std::vector<const FileNode*> listed;
    for (const auto& node : nodes) listed.push_back(&node);
    const Ancestry ancestry(*repository_, listed);

    std::vector<std::pair<std::string, NodeID>> accepted;
    std::vector<CleanupPlanItem> items;
    items.reserve(nodes.size());
    for (auto& node : nodes) {
        CleanupPlanItem item{node, std::nullopt, std::nullopt};
        const FileNode& n = item.node;
        auto cover = std::find_if(accepted.begin(), accepted.end(),
                                  [&](const auto& folder) { return PathPolicy::isBelow(n.relativePath, folder.first); });
        if (cover != accepted.end())
            item.coveredBy = cover->second;
        else
            item.protection = protectionOf(n, ancestry.of(node), places, rootPath, realRootPath, homeDirectory_);
        if (item.isActionable() && isFolder(n))
            accepted.emplace_back(n.relativePath, n.id);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<CleanupProtection> TrashCleanupExecutor::protections(const std::vector<FileNode>& nodes,
                                                                 const std::optional<std::string>& rootPath) const {
    const ProtectedPlaces places(policy_, *repository_);
    const std::optional<std::string> root = rootPath ? std::optional(standardizedPath(*rootPath)) : std::nullopt;
    std::vector<const FileNode*> listed;
    for (const auto& node : nodes) listed.push_back(&node);
    const Ancestry ancestry(*repository_, listed);
    std::vector<CleanupProtection> found;
    for (const auto& node : nodes)
        if (auto reason = protectionOf(node, ancestry.of(node), places, root, std::nullopt, homeDirectory_))
            found.push_back(CleanupProtection{node.id, *reason});
    return found;
}

std::vector<CleanupPlanItem> TrashCleanupExecutor::items(const CleanupPlan& plan) const {
    return planItems(plan.selectedNodeIDs, plan.snapshotID);
}

CleanupPlan TrashCleanupExecutor::makePlan(const std::vector<NodeID>& selection, const SnapshotID& snapshotID) const {
    auto classified = planItems(selection, snapshotID);
    CleanupPlan plan;
    plan.id = PlanID();
    plan.snapshotID = snapshotID;
    for (const auto& item : classified) {
        if (item.isActionable()) {
            plan.selectedNodeIDs.push_back(item.id());
            plan.estimatedBytes = saturatingAdd(plan.estimatedBytes, item.node.allocatedBytes);
        }
        if (item.protection) plan.protections.push_back(CleanupProtection{item.id(), *item.protection});
    }
    plan.createdAt = now();
    plan.confirmedAt = std::nullopt;
    store_->save(plan);
    return plan;
}

CleanupPlan TrashCleanupExecutor::confirm(const PlanID& planID) const {
    auto plan = store_->plan(planID);
    if (!plan) throw CleanupError::planNotFound();
    plan->confirmedAt = now();
    // The confirmation is the move's first write: one that cannot be written stops the move before
    // anything is tried, and says so rather than in the database's words.
    try {
        store_->save(*plan);
    } catch (const StoreReplaced&) {
        throw;
    } catch (const std::exception& error) {
        throw CleanupLogUnwritable(error.what());
    }
    return *plan;
}

template <class Result, class Work>
std::future<Result> TrashCleanupExecutor::runAsync(Work work) {
    // Throws std::bad_weak_ptr for an executor that no shared pointer holds.
    auto self = shared_from_this();
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    WorkerThread* worker;
    {
        std::lock_guard lock(workerMutex_);
        if (!worker_) worker_ = std::make_unique<WorkerThread>();
        worker = worker_.get();
    }
    worker->post([self = std::move(self), promise, work = std::move(work)]() mutable {
        try {
            promise->set_value(work(*self));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return future;
}

std::future<CleanupPlan> TrashCleanupExecutor::plan(std::vector<NodeID> selection, SnapshotID snapshotID) {
    // On a thread of its own, not on the worker of the moves: planning looks at the scanned folder,
    // and a plan never waits for a move, or for another plan, held by a folder that stopped
    // answering.
    auto promise = std::make_shared<std::promise<CleanupPlan>>();
    auto future = promise->get_future();
    try {
        std::thread([self = shared_from_this(), promise, selection = std::move(selection), snapshotID] {
            try {
                promise->set_value(self->makePlan(selection, snapshotID));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        }).detach();
    } catch (const std::system_error&) {
        promise->set_exception(std::current_exception());
    }
    return future;
}

// MARK: Moving

std::future<CleanupReceipt> TrashCleanupExecutor::moveToTrash(PlanID planID) { return moveToTrash(planID, nullptr); }

std::future<CleanupReceipt> TrashCleanupExecutor::moveToTrash(PlanID planID,
                                                              std::shared_ptr<const CancellationFlag> cancel) {
    return runAsync<CleanupReceipt>([planID, cancel = std::move(cancel)](TrashCleanupExecutor& executor) {
        auto result = executor.run(planID, cancel.get());
        if (result.loggingFailure) throw CleanupLoggingError(std::move(result.receipt), *result.loggingFailure);
        return std::move(result.receipt);
    });
}

TrashCleanupExecutor::TrashRun TrashCleanupExecutor::run(const PlanID& planID, const CancellationFlag* cancel) const {
    auto plan = store_->plan(planID);
    if (!plan) throw CleanupError::planNotFound();
    if (!plan->confirmedAt) throw CleanupError::notConfirmed();
    auto snapshot = repository_->snapshot(plan->snapshotID);
    if (!snapshot) throw CleanupError::snapshotNotFound();

    auto classified = planItems(plan->selectedNodeIDs, plan->snapshotID);
    if (std::none_of(classified.begin(), classified.end(), [](const auto& item) { return item.isActionable(); }))
        throw CleanupError::nothingToDo();

    auto scope = scopes_->scope(snapshot->scopeID);
    if (!scope) throw CleanupError::scopeUnavailable();
    std::optional<HeldAccess> held;
    try {
        held.emplace(resolver_->access(*scope));
    } catch (...) {
        throw CleanupError::scopeUnavailable();
    }

    const std::string rootPath = standardizedPath(held->access().url());
    // The scanned folder itself may be reached through links; nothing below it is.
    FolderHandle rootFD(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

    TrashRun result;
    result.receipt.planID = plan->id;
    result.receipt.startedAt = now();
    std::vector<NodeID> moved;
    bool marksFailed = false;
    // Records that could not be written on the way, and whether each was begun.
    std::vector<std::pair<CleanupAction, bool>> unlogged;
    std::optional<std::string> logError;
    auto noteLogError = [&](const CleanupAction& action, bool begun) {
        unlogged.emplace_back(action, begun);
        try {
            throw;
        } catch (const std::exception& error) {
            logError = error.what();
        } catch (...) {
            logError = "unknown error";
        }
    };

    for (const auto& item : classified) {
        const FileNode& node = item.node;
        CleanupAction action;
        action.id = ActionID();
        action.planID = plan->id;
        action.nodeID = node.id;
        action.operation = CleanupOperation::trash;
        action.preMetadata = fingerprint(node);
        action.postMetadata = std::nullopt;
        action.recordedAt = now();
        bool begun = false;
        // No longer where the scan saw it: moved, or kept in the Trash.
        bool away = false;

        action.result = [&]() -> CleanupResult {
            if (item.protection) return CleanupResult::skipped(skipText(*item.protection));
            if (item.coveredBy) return CleanupResult::skipped(std::string(coveredText));
            // Cancelled between items: what is left stays where it is, each with its record.
            if (cancel && cancel->isCancelled()) return CleanupResult::skipped(std::string(cancelledText));
            if (node.relativePath.empty() || !PathPolicy::isSafeRelativePath(node.relativePath))
                return CleanupResult::failed(std::string(unsafePathText));
            const std::string target = standardizedPath(rootPath + "/" + node.relativePath);
            if (!PathPolicy::isBelow(target, rootPath)) return CleanupResult::failed(std::string(outsideText));

            std::optional<ItemPlace> place;
            try {
                place.emplace(ItemPlace::locate(rootFD.fd(), rootPath, node, *repository_));
            } catch (const std::exception& error) {
                return CleanupResult::failed(describe(error));
            }
            if (!*place)
                return CleanupResult::failed(std::string(
                    place->failure == ItemPlace::Failure::replacedAbove ? aboveReplacedText : goneText));
            // The entry checked here is the one renamed: its identity goes to the rename.
            EntryStatus checked;
            if (statEntry(place->parent.fd(), place->name.c_str(), checked) != 0)
                return CleanupResult::failed(std::string(goneText));
            if (isMountPoint(place->parent.fd(), checked))
                return CleanupResult::failed(std::string(isFolder(node) ? mountedOnFolderText : mountedOnItemText));
            if (auto changed = entryDifference(checked, node)) return CleanupResult::failed(*changed);
            // What the snapshot recorded below a folder, read before anything is logged.
            std::optional<RecordedContent> recorded;
            if (isFolder(node)) {
                try {
                    recorded.emplace(node);
                    repository_->forEachDescendant(node, [&](FileNode&& inside) { recorded->add(inside); });
                } catch (const std::exception& error) {
                    return CleanupResult::failed(describe(error));
                }
            }

            if (cancel && cancel->isCancelled()) return CleanupResult::skipped(std::string(cancelledText));
            // Recorded before it is tried: a move the process does not live to report is found
            // by the next start. An item whose move cannot be recorded is not moved.
            try {
                store_->begin(action);
                begun = true;
            } catch (...) {
                return CleanupResult::failed(std::string(unloggedText));
            }
            // The Trash's place for the entry, and what the walk read of a folder, for the look after
            // the rename.
            std::optional<TrashSlot> slot;
            std::optional<FolderRecheck::Result> walked;
            try {
                // What may wait (the log above, the Trash's folders and information here) comes
                // before the last check: the entry itself, then everything inside a folder. Nothing
                // between that check and the rename waits. A slot given up takes its information
                // away.
                slot.emplace(Trash::prepare(place->parent.fd(), place->name, place->path));
                EntryStatus now;
                if (statEntry(place->parent.fd(), place->name.c_str(), now) != 0)
                    return CleanupResult::failed(std::string(vanishedText));
                if (!now.identity().isSameAs(checked.identity()))
                    return CleanupResult::failed(std::string(replacedText));
                if (auto changed = entryDifference(now, node)) return CleanupResult::failed(*changed);
                if (recorded) {
                    walked.emplace();
                    switch (recheckContent(place->parent.fd(), place->name, node, checked, *recorded, cancel, *walked)) {
                    case FolderRecheck::Outcome::unchanged: break;
                    case FolderRecheck::Outcome::changed:
                        return CleanupResult::failed(std::string(FolderRecheck::changedText));
                    case FolderRecheck::Outcome::mounted: return CleanupResult::failed(std::string(mountedInsideText));
                    case FolderRecheck::Outcome::mountsUnknown:
                        return CleanupResult::failed(std::string(mountsUnknownText));
                    case FolderRecheck::Outcome::cancelled:
                        return CleanupResult::skipped(std::string(cancelledText));
                    }
                }
                // A stop asked for during the checks comes before the move.
                if (cancel && cancel->isCancelled()) return CleanupResult::skipped(std::string(cancelledText));
                slot->moveIn(checked.device, checked.inode, [&] {
                    if (beforeMove_) beforeMove_(place->path);
                });
            } catch (const TrashError& error) {
                // A folder that came in with a mount inside it (or one not known to be free of
                // them) and could not go back is in the Trash, not where the scan saw it.
                away = error.refusal() == TrashError::Refusal::mountedInsideKept ||
                       error.refusal() == TrashError::Refusal::mountsUnknownKept;
                if (error.refusal() == TrashError::Refusal::mountedOn)
                    return CleanupResult::failed(std::string(isFolder(node) ? mountedOnFolderText : mountedOnItemText));
                return CleanupResult::failed(describe(error));
            } catch (const std::exception& error) {
                return CleanupResult::failed(describe(error));
            } catch (...) {
                return CleanupResult::failed(describe(std::current_exception()));
            }
            if (afterMove_) afterMove_(place->path);
            // The walk never looked back at a folder it had read: what came into one since, up to the
            // rename, is told now, when no path leads into the folder any more. A look that cannot be
            // made counts as a change.
            if (walked) {
                auto outcome = FolderRecheck::Outcome::changed;
                try {
                    outcome = confirmUnchanged(*slot, node, *recorded, *walked);
                } catch (...) {
                }
                if (outcome != FolderRecheck::Outcome::unchanged) {
                    const bool mounted = outcome == FolderRecheck::Outcome::mounted;
                    const bool back = slot->takeBack();
                    away = !back;
                    if (mounted)
                        return CleanupResult::failed(
                            back ? std::string(mountedInsideText)
                                 : describe(TrashError(EBUSY, place->path, TrashError::Refusal::mountedInsideKept)));
                    return CleanupResult::failed(std::string(back ? FolderRecheck::changedText : FolderRecheck::changedKeptText));
                }
            }
            away = true;
            result.receipt.estimatedBytesFreed = saturatingAdd(result.receipt.estimatedBytesFreed, node.allocatedBytes);
            return CleanupResult::succeeded();
        }();
        action.recordedAt = now();

        // Logged at once, so a later failure cannot take this item's record with it.
        try {
            if (begun)
                store_->complete(action);
            else
                store_->save(action);
        } catch (...) {
            noteLogError(action, begun);
        }
        if (away) {
            // Marked at once too, so the map of a run cut short shows what went.
            moved.push_back(node.id);
            try {
                repository_->markStale({node.id});
            } catch (...) {
                marksFailed = true;
            }
        }
        result.receipt.actions.push_back(std::move(action));
    }

    if (!unlogged.empty()) {
        // One more attempt for what could not be written on the way.
        logError.reset();
        for (const auto& [action, begun] : unlogged) {
            try {
                if (begun)
                    store_->complete(action);
                else
                    store_->save(action);
            } catch (const std::exception& error) {
                logError = error.what();
            } catch (...) {
                logError = "unknown error";
            }
        }
    }
    if (logError) result.loggingFailure = *logError;

    if (marksFailed) repository_->markStale(moved);
    result.receipt.endedAt = now();
    return result;
}

FolderRecheck::Outcome TrashCleanupExecutor::recheckContent(int parentFD, const std::string& name, const FileNode& folder,
                                                            const EntryStatus& checked, const RecordedContent& recorded,
                                                            const CancellationFlag* cancel,
                                                            FolderRecheck::Result& walked) const {
    FolderHandle handle;
    if (FolderHandle::open(parentFD, name.c_str(), handle) != 0) return FolderRecheck::Outcome::changed;
    // The folder opened is the one just checked, not one swapped in since.
    EntryStatus self;
    if (statDescriptor(handle.fd(), self) != 0 || !self.identity().isSameAs(checked.identity()))
        return FolderRecheck::Outcome::changed;
    // Mounts the walk does not meet: one below a folder the scan left unlisted, or one the folder
    // hides. A folder whose path the system cannot give (deeper than it tells) is looked at again in
    // the Trash, after the rename; without a list of mounts it stays.
    switch (VolumeInfo::mountsBelow(handle.fd())) {
    case VolumeInfo::MountsBelow::none:
    case VolumeInfo::MountsBelow::placeUnknown: break;
    case VolumeInfo::MountsBelow::some: return FolderRecheck::Outcome::mounted;
    case VolumeInfo::MountsBelow::tableUnreadable: return FolderRecheck::Outcome::mountsUnknown;
    }
    walked = FolderRecheck::compare(handle.fd(), folder, recorded, cancel);
    return walked.outcome;
}

FolderRecheck::Outcome TrashCleanupExecutor::confirmUnchanged(const TrashSlot& slot, const FileNode& folder,
                                                              const RecordedContent& recorded,
                                                              const FolderRecheck::Result& walked) const {
    FolderHandle handle;
    if (FolderHandle::open(slot.filesFolder(), slot.trashedName().c_str(), handle) != 0)
        return FolderRecheck::Outcome::changed;
    return FolderRecheck::confirm(handle.fd(), folder, recorded, walked);
}

// MARK: Checks and texts

std::optional<std::string> TrashCleanupExecutor::revalidate(const std::string& path, const FileNode& node) {
    EntryStatus disk;
    if (statEntry(AT_FDCWD, path.c_str(), disk) != 0) return std::string(goneText);
    return entryDifference(disk, node);
}

std::string TrashCleanupExecutor::describe(const std::exception& error) { return describe(error, ::geteuid() == 0); }

std::string TrashCleanupExecutor::describe(const std::exception& error, bool administrator) {
    if (const auto* trash = dynamic_cast<const TrashError*>(&error)) {
        const std::string folder = PathPolicy::displaySafeLine(decodeUTF8Lossy(trash->trashFolder()));
        const std::string unusable = "The Trash folder on this volume is not usable (" + folder;
        switch (trash->refusal()) {
        case TrashError::Refusal::none: break;
        case TrashError::Refusal::itemImmutable: return "The item is marked immutable";
        case TrashError::Refusal::itemAppendOnly: return "The item is marked append-only";
        case TrashError::Refusal::folderImmutable: return "The folder holding it is marked immutable";
        case TrashError::Refusal::folderAppendOnly: return "The folder holding it is marked append-only";
        case TrashError::Refusal::trashNotWritable: return "The Trash folder cannot be written";
        case TrashError::Refusal::trashNotFolder: return unusable + " is not a folder)";
        case TrashError::Refusal::trashIsLink: return unusable + " is a symbolic link)";
        case TrashError::Refusal::trashOfAnotherUser: return unusable + " belongs to another user)";
        case TrashError::Refusal::itemReplaced: return std::string(replacedText);
        case TrashError::Refusal::itemReplacedKept:
            return std::string(replacedText) +
                   "; the item found in its place went to the Trash and can be restored from there";
        case TrashError::Refusal::folderMoved: return std::string(aboveMovedText);
        case TrashError::Refusal::mountedInside: return std::string(mountedInsideText);
        case TrashError::Refusal::mountedInsideKept:
            return "Another disk or folder was mounted inside this folder as it moved, and it could not come back: it "
                   "is in the Trash with the mount inside; unmount it there before emptying the Trash, then restore "
                   "the folder";
        case TrashError::Refusal::mountsUnknown: return std::string(mountsUnknownText);
        case TrashError::Refusal::mountsUnknownKept:
            return "Whether another disk or folder was mounted inside this folder could not be checked as it moved, and "
                   "it could not come back: it is in the Trash; make sure nothing is mounted in it there before "
                   "emptying the Trash, then restore the folder";
        case TrashError::Refusal::mountedOn: return std::string(mountedOnItemText);
        }
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = system->code().category();
        const int code = system->code().value();
        if (category == std::system_category() || category == std::generic_category()) {
            switch (code) {
            case ENOENT: return std::string(vanishedText);
            case EROFS: return "The volume is read-only";
            case EACCES:
            case EPERM:
                // Administrator rights are no help to one who has them.
                if (administrator)
                    return "The system did not allow moving this item (permission), even with administrator rights";
                return "The system did not allow moving this item (permission). Items installed for all users need "
                       "administrator rights to move";
            default: break;
            }
            // The reason in words, the number after it for a report.
            return std::string(errorReason(code)) + " (error " + std::to_string(code) + ")";
        }
        return "Could not move to Trash (" + std::string(category.name()) + " " + std::to_string(code) + ")";
    }
    return "Could not move to Trash (" + std::string(error.what()) + ")";
}

std::string TrashCleanupExecutor::describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
    }
    return "Could not move to Trash (unknown error)";
}


std::string TrashCleanupExecutor::skipText(ProtectionReason reason) {
    switch (reason) {
    case ProtectionReason::systemPath: return "Part of the operating system; Bytegarden never touches system locations";
    case ProtectionReason::applicationBundle:
        return "Inside an installed application; uninstall the whole app from the Applications screen instead";
    case ProtectionReason::ownApplication: return "The copy of Bytegarden that is running";
    case ProtectionReason::userLibrarySensitive:
        return "In a protected part of your home folder (accounts, mail, keys, keyrings, preferences, cookies)";
    case ProtectionReason::packageInterior: return "Inside a package; move the whole package instead";
    case ProtectionReason::outsideScope: return "The scanned folder itself";
    case ProtectionReason::unreadable: return "Could not be read during the scan, so it cannot be verified";
    case ProtectionReason::stale: return "Already moved or changed after this scan";
    case ProtectionReason::ownData: return "Bytegarden's own data";
    case ProtectionReason::trashFolder: return "The Trash itself";
    }
    return {};
}

} // namespace bytegarden
