#include "Cleanup/TrashCleanupExecutor.hpp"

#include "Domain/HomeFolder.hpp"
#include "Domain/PathPolicy.hpp"
#include "Domain/Saturating.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Platform/Files.hpp"
#include "Platform/Trash.hpp"
#include "Scan/DirectoryReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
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

// Owns one descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// Releases a scope's access once, on every way out.
class HeldAccess {
public:
    explicit HeldAccess(ScopeAccess access) : access_(std::move(access)) {}
    HeldAccess(const HeldAccess&) = delete;
    HeldAccess& operator=(const HeldAccess&) = delete;
    ~HeldAccess() {
        try {
            access_.release();
        } catch (...) {
        }
    }
    const ScopeAccess& access() const noexcept { return access_; }

private:
    ScopeAccess access_;
};

FileIdentity fingerprint(const FileNode& node) {
    return FileIdentity{node.stableFileID, node.kind, node.logicalBytes, node.modifiedAt};
}

std::vector<std::string> components(const std::string& relativePath) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= relativePath.size()) {
        auto end = relativePath.find('/', start);
        if (end == std::string::npos) end = relativePath.size();
        pieces.push_back(relativePath.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

bool hasReplacementCharacter(const std::string& text) { return text.find("\xEF\xBF\xBD") != std::string::npos; }

// Opens the folder that holds the item, walking down from the scanned folder one name at a time
// and refusing every symbolic link on the way. The stored names become the names on disk
// (`pieces` is rewritten): a name that was not valid UTF-8 is found by its stored text and the
// identity the scan recorded for it (`identityOf`, by the component's index).
Descriptor openParent(int rootFD, std::vector<std::string>& pieces,
                      const std::function<std::optional<std::string>(std::size_t)>& identityOf) {
    Descriptor current(::fcntl(rootFD, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; current && i + 1 < pieces.size(); ++i) {
        if (hasReplacementCharacter(pieces[i])) {
            auto raw = DirectoryReader::rawEntryName(current.get(), pieces[i], identityOf(i));
            if (!raw) return Descriptor();
            pieces[i] = std::move(*raw);
        }
        current = Descriptor(::openat(current.get(), pieces[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current;
}

std::optional<std::string> compare(const EntryStatus& disk, const FileNode& node) {
    FileKind kind = FileKind::special;
    switch (disk.type) {
    case EntryStatus::Type::directory:
        kind = node.kind == FileKind::package ? FileKind::package : FileKind::directory;
        break;
    case EntryStatus::Type::regular: kind = FileKind::regular; break;
    case EntryStatus::Type::symlink: kind = FileKind::symlink; break;
    case EntryStatus::Type::other: kind = FileKind::special; break;
    }
    if (kind != node.kind) return std::string("Changed into a different kind of item since the scan");
    if (node.stableFileID && *node.stableFileID != stableFileID(disk.device, disk.inode))
        return std::string("Replaced by a different item since the scan");
    if (node.kind == FileKind::regular && disk.size != node.logicalBytes) return std::string("Size changed since the scan");
    if (node.modifiedAt) {
        auto distance = disk.modifiedAt - *node.modifiedAt;
        if (distance < Date::duration::zero()) distance = -distance;
        if (distance > std::chrono::microseconds(500)) return std::string("Modified since the scan; rescan and try again");
    }
    return std::nullopt;
}

// The places no item is ever moved from, as one classification sees them: the policy's own data
// and Trash folders and the home Trash the moves go to, each also in its canonical form and by its
// identity on disk, so that an item reached through a link, a bind mount or a name stored in other
// bytes is known as well.
class ProtectedPlaces {
public:
    explicit ProtectedPlaces(const ProtectedPathPolicy& policy) : policy_(policy) {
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

    std::optional<ProtectionReason> byIdentity(const std::optional<std::string>& identity) const {
        if (!identity) return std::nullopt;
        auto found = identities_.find(*identity);
        if (found == identities_.end()) return std::nullopt;
        return found->second;
    }

private:
    void add(const std::string& folder, ProtectionReason reason) {
        if (folder.empty()) return;
        auto& folders = reason == ProtectionReason::ownData ? policy_.ownDataFolders : policy_.trashFolders;
        folders.push_back(standardizedPath(folder));
        if (auto real = Files::canonicalPath(folder)) {
            if (*real != folders.back()) folders.push_back(*real);
            struct stat info {};
            if (::stat(real->c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                identities_.emplace(stableFileID(info.st_dev, info.st_ino), reason);
        }
    }

    ProtectedPathPolicy policy_;
    std::unordered_map<std::string, ProtectionReason> identities_;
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
    return std::nullopt;
}

} // namespace

TrashCleanupExecutor::TrashCleanupExecutor(std::shared_ptr<SQLiteSnapshotRepository> repository,
                                           std::shared_ptr<SQLiteLocalStore> store,
                                           std::shared_ptr<VolumeScopeStore> scopes,
                                           std::shared_ptr<const ScopeResolver> resolver, ProtectedPathPolicy policy,
                                           std::string homeDirectory, BeforeMove beforeMove)
    : repository_(std::move(repository)), store_(std::move(store)), scopes_(std::move(scopes)),
      resolver_(std::move(resolver)), policy_(std::move(policy)), homeDirectory_(std::move(homeDirectory)),
      beforeMove_(std::move(beforeMove)) {}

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

    const ProtectedPlaces places(policy_);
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
        auto cover = std::find_if(accepted.begin(), accepted.end(), [&](const auto& folder) {
            return n.relativePath.size() > folder.first.size() && n.relativePath[folder.first.size()] == '/' &&
                   n.relativePath.compare(0, folder.first.size(), folder.first) == 0;
        });
        if (cover != accepted.end())
            item.coveredBy = cover->second;
        else
            item.protection = protectionOf(n, ancestry.of(node), places, rootPath, realRootPath, homeDirectory_);
        if (item.isActionable() && (n.kind == FileKind::directory || n.kind == FileKind::package))
            accepted.emplace_back(n.relativePath, n.id);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<CleanupProtection> TrashCleanupExecutor::protections(const std::vector<FileNode>& nodes,
                                                                 const std::optional<std::string>& rootPath) const {
    const ProtectedPlaces places(policy_);
    const std::optional<std::string> root = rootPath ? std::optional(normalizedPath(*rootPath)) : std::nullopt;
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
    store_->save(*plan);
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
    return runAsync<CleanupPlan>([selection = std::move(selection), snapshotID](TrashCleanupExecutor& executor) {
        return executor.makePlan(selection, snapshotID);
    });
}

// MARK: Moving

std::future<CleanupReceipt> TrashCleanupExecutor::moveToTrash(PlanID planID) {
    return runAsync<CleanupReceipt>([planID](TrashCleanupExecutor& executor) {
        auto result = executor.run(planID);
        if (result.loggingFailure) throw CleanupLoggingError(std::move(result.receipt), *result.loggingFailure);
        return std::move(result.receipt);
    });
}

TrashCleanupExecutor::TrashRun TrashCleanupExecutor::run(const PlanID& planID) const {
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

    const std::string rootPath = normalizedPath(held->access().url());
    // The scanned folder itself may be reached through links; nothing below it is.
    Descriptor rootFD(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

    TrashRun result;
    result.receipt.planID = plan->id;
    result.receipt.startedAt = now();
    std::vector<NodeID> moved;
    std::vector<CleanupAction> unlogged;
    std::optional<std::string> logError;

    for (const auto& item : classified) {
        const FileNode& node = item.node;
        CleanupAction action;
        action.id = ActionID();
        action.planID = plan->id;
        action.nodeID = node.id;
        action.operation = CleanupOperation::trash;
        action.preMetadata = fingerprint(node);
        action.postMetadata = std::nullopt;

        action.result = [&]() -> CleanupResult {
            if (item.protection) return CleanupResult::skipped(skipText(*item.protection));
            if (item.coveredBy) return CleanupResult::skipped(std::string(coveredText));
            if (node.relativePath.empty() || !PathPolicy::isSafeRelativePath(node.relativePath))
                return CleanupResult::failed(std::string(unsafePathText));
            const std::string target = normalizedPath(rootPath + "/" + node.relativePath);
            const bool below = rootPath == "/" ? target.size() > 1 && target.front() == '/'
                                               : target.compare(0, rootPath.size() + 1, rootPath + "/") == 0;
            if (!below) return CleanupResult::failed(std::string(outsideText));

            auto pieces = components(node.relativePath);
            std::optional<std::vector<FileNode>> way;
            try {
                // The folders on the way, for their recorded identities, only when one has to be looked up.
                if (std::any_of(pieces.begin(), pieces.end() - 1, hasReplacementCharacter))
                    way = repository_->ancestors(node.id);
            } catch (const std::exception& error) {
                return CleanupResult::failed(describe(error));
            }
            auto identityOf = [&](std::size_t i) -> std::optional<std::string> {
                std::string prefix = pieces[0];
                for (std::size_t k = 1; k <= i; ++k) prefix.append(1, '/').append(pieces[k]);
                for (const auto& ancestor : way ? *way : std::vector<FileNode>())
                    if (ancestor.relativePath == prefix) return ancestor.stableFileID;
                return std::nullopt;
            };
            // The stored pieces, as identityOf reads them while openParent rewrites its own copy.
            auto onDisk = pieces;
            Descriptor parent = rootFD ? openParent(rootFD.get(), onDisk, identityOf) : Descriptor();
            if (!parent) return CleanupResult::failed(std::string(goneText));
            if (hasReplacementCharacter(onDisk.back())) {
                auto raw = DirectoryReader::rawEntryName(parent.get(), onDisk.back(), node.stableFileID);
                if (!raw) return CleanupResult::failed(std::string(goneText));
                onDisk.back() = std::move(*raw);
            }
            if (auto changed = revalidate(parent.get(), onDisk.back(), node)) return CleanupResult::failed(*changed);
            // The path the Trash records is the one on disk, raw bytes and all.
            std::string original = rootPath == "/" ? std::string() : rootPath;
            for (const auto& piece : onDisk) original.append(1, '/').append(piece);
            try {
                if (beforeMove_) beforeMove_(original);
                Trash::moveToTrash(parent.get(), onDisk.back(), original);
            } catch (const std::exception& error) {
                return CleanupResult::failed(describe(error));
            } catch (...) {
                return CleanupResult::failed(describe(std::current_exception()));
            }
            moved.push_back(node.id);
            result.receipt.estimatedBytesFreed = saturatingAdd(result.receipt.estimatedBytesFreed, node.allocatedBytes);
            return CleanupResult::succeeded();
        }();
        action.recordedAt = now();

        // Logged at once, so a later failure cannot take this item's record with it.
        try {
            store_->save(action);
        } catch (const std::exception& error) {
            unlogged.push_back(action);
            logError = error.what();
        } catch (...) {
            unlogged.push_back(action);
            logError = "unknown error";
        }
        result.receipt.actions.push_back(std::move(action));
    }

    if (!unlogged.empty()) {
        // One more attempt for what could not be written on the way.
        try {
            store_->save(unlogged);
            logError.reset();
        } catch (const std::exception& error) {
            logError = error.what();
        } catch (...) {
        }
    }
    if (logError) result.loggingFailure = *logError;

    repository_->markStale(moved);
    result.receipt.endedAt = now();
    return result;
}

// MARK: Checks and texts

std::optional<std::string> TrashCleanupExecutor::revalidate(const std::string& path, const FileNode& node) {
    EntryStatus disk;
    if (statEntry(AT_FDCWD, path.c_str(), disk) != 0) return std::string(goneText);
    return compare(disk, node);
}

std::optional<std::string> TrashCleanupExecutor::revalidate(int folderFD, const std::string& name, const FileNode& node) {
    EntryStatus disk;
    if (name.empty() || statEntry(folderFD, name.c_str(), disk) != 0) return std::string(goneText);
    return compare(disk, node);
}

std::string TrashCleanupExecutor::describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = system->code().category();
        const int code = system->code().value();
        if (category == std::system_category() || category == std::generic_category()) {
            switch (code) {
            case ENOENT: return "No longer exists";
            case EROFS: return "The volume is read-only";
            case EACCES:
            case EPERM:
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

std::string TrashCleanupExecutor::normalizedPath(const std::string& url) {
    std::string path = standardizedPath(url);
    if (path.size() >= 2 && path.back() == '/') path.pop_back();
    return path;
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
