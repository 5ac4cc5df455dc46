// What a start finds of a move that a process did not live to finish. Each item's move is logged as
// begun before it is tried and completed after, so at most the item in hand when the process ended
// has a record still begun; where the item is now tells how its move ended, and Trash information
// written for a rename that never came is taken away. A folder found in the Trash with a mount inside
// it (made there in the moment before its rename) goes back where it was: emptying the Trash would
// delete what the mount holds. So does a folder holding anything the snapshot did not record below
// it (made there after the last check had read its folder): nobody reviewed it. Nodes whose action
// says they moved and that are not marked stale (the marks of a run cut short, or of a version that
// marked them only at the end of a run) are marked now.
#include "Cleanup/TrashCleanupExecutor.hpp"

#include "Cleanup/DiskCheck.hpp"
#include "Cleanup/HeldAccess.hpp"
#include "Cleanup/ItemPlace.hpp"
#include "Domain/PathPolicy.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Platform/Trash.hpp"

#include <fcntl.h>

#include <cerrno>

namespace bytegarden {

namespace {

constexpr std::string_view stayedText = "The move was interrupted; the item stayed in place";
constexpr std::string_view goneText = "No longer exists at this location";

// Whether the folder `item` found in the Trash, the one of `identity`, holds only names and kinds
// that the snapshot recorded below `folder`. One that cannot be looked at holds something else; a
// snapshot that cannot be read throws, and the move stays begun for a later start.
bool holdsOnlyRecorded(const TrashedItem& item, const std::string& identity, const FileNode& folder,
                       SQLiteSnapshotRepository& repository) {
    RecordedContent recorded(folder);
    repository.forEachDescendant(folder, [&](FileNode&& inside) { recorded.add(inside); });
    FolderHandle handle;
    EntryStatus status;
    if (FolderHandle::open(AT_FDCWD, item.trashedPath.c_str(), handle) != 0 ||
        statDescriptor(handle.fd(), status) != 0 || stableFileID(status.device, status.inode) != identity)
        return false;
    return FolderRecheck::findUnrecorded(handle.fd(), folder, recorded) == FolderRecheck::Outcome::unchanged;
}

} // namespace

std::size_t TrashCleanupExecutor::recoverInterruptedMoves() const {
    std::size_t changed = 0;
    for (auto& action : store_->pendingActions()) {
        try {
            if (settleBegunMove(std::move(action))) ++changed;
        } catch (...) {
            // Left begun: a later start tries again.
        }
    }

    const auto movedIDs = store_->movedNodeIDs();
    std::vector<NodeID> unmarked;
    for (const auto& node : repository_->nodes(movedIDs))
        if (!node.flags.contains(FileNodeFlags::stale)) unmarked.push_back(node.id);
    repository_->markStale(unmarked);
    return changed + unmarked.size();
}

bool TrashCleanupExecutor::settleBegunMove(CleanupAction action) const {
    auto node = repository_->node(action.nodeID);
    auto snapshot = node ? repository_->snapshot(node->snapshotID) : std::nullopt;
    auto scope = snapshot ? scopes_->scope(snapshot->scopeID) : std::nullopt;
    if (!scope) {
        // Nothing left to look for: the record says so.
        action.result = CleanupResult::failed(std::string(goneText));
        action.recordedAt = now();
        store_->complete(action);
        return true;
    }
    std::optional<HeldAccess> held;
    try {
        held.emplace(resolver_->access(*scope));
    } catch (...) {
        return false;
    }
    const std::string rootPath = standardizedPath(held->access().url());
    FolderHandle rootFD(::open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!rootFD.isOpen()) return false;

    const ItemPlace place = ItemPlace::locate(rootFD.fd(), rootPath, *node, *repository_);
    const std::string identity = node->stableFileID.value_or("");
    bool inPlace = false;
    if (place) {
        EntryStatus status;
        inPlace = statEntry(place.parent.fd(), place.name.c_str(), status) == 0 &&
                  (identity.empty() || stableFileID(status.device, status.inode) == identity);
    }
    // Its folder may be gone with it; the scanned folder's Trash is then the one to look in.
    const auto found = inPlace || identity.empty()
                           ? std::nullopt
                           : Trash::findTrashed(place ? place.parent.fd() : rootFD.fd(), identity);
    const bool trashed = found.has_value();

    // A move cut short between its Trash information and its rename left that information behind.
    if (place && !trashed) Trash::removeUnusedInformation(place.parent.fd(), place.name, place.path);

    // A move cut short between its rename and the look for mounts inside what arrived: the look
    // comes now, and what holds a mount (or is not known to hold none) goes back, never over
    // anything, or stays in the Trash with its information and says so.
    const auto mounts = trashed ? Trash::mountsInside(*found) : VolumeInfo::MountsBelow::none;
    const bool mounted = mounts != VolumeInfo::MountsBelow::none;
    // A move cut short before the look after its rename for what came into the folder since its
    // last check: the look is made now, against what the snapshot recorded.
    const bool changedInside = trashed && !mounted && isFolderKind(node->kind) &&
                               !holdsOnlyRecorded(*found, identity, *node, *repository_);
    const bool back = (mounted || changedInside) && place && Trash::putBack(*found, place.parent.fd(), place.name);

    const bool known = mounts == VolumeInfo::MountsBelow::some;
    if (inPlace)
        action.result = CleanupResult::failed(std::string(stayedText));
    else if (changedInside)
        action.result = CleanupResult::failed(
            std::string(back ? FolderRecheck::changedText : FolderRecheck::changedKeptText));
    else if (back)
        action.result = CleanupResult::failed(TrashCleanupExecutor::describe(
            TrashError(EBUSY, "", known ? TrashError::Refusal::mountedInside : TrashError::Refusal::mountsUnknown)));
    else if (mounted)
        action.result = CleanupResult::failed(TrashCleanupExecutor::describe(TrashError(
            EBUSY, "", known ? TrashError::Refusal::mountedInsideKept : TrashError::Refusal::mountsUnknownKept)));
    else if (trashed)
        action.result = CleanupResult::succeeded();
    else
        action.result = CleanupResult::failed(std::string(goneText));
    action.recordedAt = now();
    store_->complete(action);
    // Not where the scan saw it: moved, or changed since.
    if (!inPlace && !back) repository_->markStale({node->id});
    return true;
}

} // namespace bytegarden
