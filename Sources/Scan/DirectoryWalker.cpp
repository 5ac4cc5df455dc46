#include "Scan/DirectoryWalker.hpp"

#include "Accounting/ByteClassification.hpp"
#include "Domain/Saturating.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Platform/FileSystemType.hpp"
#include "Scan/DirectoryReader.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>

namespace bytegarden {

namespace {

bool isFolderOf(int fd, const FolderLink& link) {
    EntryStatus status;
    return statDescriptor(fd, status) == 0 && status.device == link.identity.device &&
           status.inode == link.identity.inode;
}

// Opens the links of `down` (the deepest last) from the open folder `at`, one name at a time, never
// through a symbolic link, each folder checked against the identity it was listed with.
int descend(int at, const std::vector<const FolderLink*>& down, FolderHandle& out) {
    if (down.empty()) {
        int fd = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return errno;
        out = FolderHandle(fd);
        return 0;
    }
    FolderHandle current;
    for (const FolderLink* link : down) {
        FolderHandle next;
        if (int error = FolderHandle::open(at, link->name.c_str(), next)) return error;
        if (!isFolderOf(next.fd(), *link)) return ENOENT;
        current = std::move(next);
        at = current.fd();
    }
    out = std::move(current);
    return 0;
}

// The last folder a walker opened without holding it. The walk goes on next to it (into its
// subfolders, or its parent's), so reaching a folder from there by ".." and names costs the
// distance between the two, where a held ancestor can be the whole depth away. One per walker,
// outside the budget.
struct Cursor {
    FolderHandle folder;
    std::shared_ptr<const FolderLink> link;
};

// From the cursor up to the common ancestor and down to `target`, when that takes fewer than
// `steps` opens and every folder on the way is still the one listed.
bool reachFromCursor(const Cursor& cursor, const FolderLink& target, std::size_t steps, FolderHandle& out) {
    const FolderLink* up = cursor.link.get();
    const FolderLink* down = &target;
    std::size_t ups = 0;
    std::vector<const FolderLink*> downs; // the target first
    while (up->depth > down->depth) {
        up = up->parent.get();
        ++ups;
    }
    while (down->depth > up->depth) {
        downs.push_back(down);
        down = down->parent.get();
    }
    while (up != down) {
        if (!up->parent || !down->parent) return false; // not of one walk
        up = up->parent.get();
        ++ups;
        downs.push_back(down);
        down = down->parent.get();
    }
    if (ups + downs.size() >= steps) return false;

    FolderHandle current;
    int at = cursor.folder.fd();
    const FolderLink* link = cursor.link.get();
    for (std::size_t i = 0; i < ups; ++i) {
        FolderHandle next;
        link = link->parent.get();
        if (FolderHandle::open(at, "..", next) != 0 || !isFolderOf(next.fd(), *link)) return false;
        current = std::move(next);
        at = current.fd();
    }
    std::reverse(downs.begin(), downs.end());
    return descend(at, downs, out) == 0;
}

// Opens a folder on the way down again, from the walker's cursor when that is nearer, else from the
// nearest ancestor whose descriptor is still held (or from the top link's absolute path). Returns 0
// or an errno.
int reopen(const FolderLink& target, const Cursor& cursor, FolderHandle& out) {
    std::vector<const FolderLink*> way; // the target first
    std::shared_ptr<const HeldFolder> start;
    for (const FolderLink* link = &target; link; link = link->parent.get()) {
        if ((start = link->held.lock())) break;
        way.push_back(link);
    }
    if (cursor.link && reachFromCursor(cursor, target, way.size(), out)) return 0;
    std::reverse(way.begin(), way.end());
    return descend(start ? start->fd() : AT_FDCWD, way, out);
}

// A walker's buffers, reused from folder to folder so that a folder costs no allocation beyond its
// records' own texts.
struct Scratch {
    RawNameList names;
    std::vector<ScanRecord> batch;
    std::vector<WorkItem> subfolders;
    std::vector<std::size_t> subfolderOffsets;
    std::vector<std::string> storedNames;
    Cursor cursor;
    WalkActivity::Walker* activity = nullptr;
};

class FolderPass {
    static constexpr std::size_t largeFolder = 16384;

public:
    FolderPass(const DirectoryWorker& worker, const WorkItem& item, Scratch& scratch)
        : w_(worker), item_(item), s_(scratch) {}

    void run() {
        FolderHandle folder;
        EntryStatus self;
        if (int error = open(folder, self)) {
            failListing(error);
            return;
        }

        if (s_.activity) s_.activity->step();
        // A kernel pseudo file system holds no disk space: its folder stays recorded, unlisted, and
        // says so. The check is needed only where the walk crosses onto another device.
        bool sameDeviceAsParent = item_.parentLink ? item_.parentLink->identity.device == self.device
                                                   : item_.parent && item_.parent->device() == self.device;
        if (!sameDeviceAsParent && isOnKernelPseudoFileSystem(folder.fd(), self.mountID)) {
            s_.names.clear();
            w_.store->markNotListed(item_.index);
        } else {
            readNames(folder.fd(), s_.names);
        }

        const bool irregularNames = s_.names.hasInvalidUTF8();
        if (irregularNames) DirectoryReader::storedNames(s_.names, s_.storedNames);

        s_.batch.clear();
        s_.batch.reserve(s_.names.size());
        s_.subfolders.clear();
        s_.subfolderOffsets.clear();
        counters_ = ScanCounters();

        bool whole = true;
        for (std::size_t i = 0; i < s_.names.size(); ++i) {
            if (i % 512 == 0 && w_.flag->isCancelled()) {
                whole = false;
                break;
            }
            if (s_.activity) s_.activity->step();
            ++counters_.visited;
            std::string_view name = irregularNames ? std::string_view(s_.storedNames[i]) : s_.names[i];
            entry(folder.fd(), i, name);
        }

        // A listing cut short keeps its folder's notRead mark: what it holds is not all known.
        const std::int64_t first = w_.store->append(s_.batch, counters_, whole ? item_.index : -1);
        // A huge folder's buffers are not kept for the rest of the walk.
        if (s_.batch.capacity() > largeFolder) {
            s_.batch = {};
            s_.names = RawNameList();
            s_.storedNames = {};
        }
        if (w_.flag->isCancelled() || s_.subfolders.empty()) return;

        // Keep this folder open for its subfolders when the descriptor budget allows; its link
        // reaches it again when not.
        auto link = std::make_shared<FolderLink>();
        link->parent = item_.parentLink;
        link->name = item_.parentLink ? item_.rawName : item_.absolutePath;
        link->identity = HardLinkKey{self.device, self.inode};
        link->depth = item_.parentLink ? item_.parentLink->depth + 1 : 0;
        auto held = HeldFolder::tryHold(folder, self.device);
        link->held = held;
        std::shared_ptr<const FolderLink> shared = std::move(link);
        if (!held) s_.cursor = Cursor{std::move(folder), shared};
        for (std::size_t k = 0; k < s_.subfolders.size(); ++k) {
            WorkItem& sub = s_.subfolders[k];
            sub.index = first + static_cast<std::int64_t>(s_.subfolderOffsets[k]);
            sub.parent = held;
            sub.parentLink = shared;
        }
        w_.queue->push(std::move(s_.subfolders));
        s_.subfolders = {};
    }

private:
    // Opens the folder relative to its parent (held open, or reached again through its link; only
    // the root goes by its absolute path), never through a symbolic link, and checks that it is
    // still the folder that was found: a folder swapped for another (or for a link to one) since it
    // was found is not listed.
    int open(FolderHandle& folder, EntryStatus& self) {
        int error;
        if (item_.parent) {
            error = FolderHandle::open(item_.parent->fd(), item_.rawName.c_str(), folder);
        } else if (item_.parentLink) {
            FolderHandle parent;
            error = reopen(*item_.parentLink, s_.cursor, parent);
            if (!error) {
                error = FolderHandle::open(parent.fd(), item_.rawName.c_str(), folder);
                s_.cursor = Cursor{std::move(parent), item_.parentLink};
            }
        } else {
            error = FolderHandle::open(AT_FDCWD, item_.absolutePath.c_str(), folder);
        }
        if (error) return error;
        if (s_.activity) s_.activity->step();
        if ((error = statDescriptor(folder.fd(), self))) return error;
        if (item_.identity && (self.device != item_.identity->device || self.inode != item_.identity->inode))
            return ENOENT;
        return 0;
    }

    void failListing(int error) {
        w_.store->markInaccessible(item_.index);
        w_.warnings->emit(ScanWarning::inaccessible(item_.relativePath, static_cast<std::int32_t>(error)));
    }

    void entry(int dirfd, std::size_t i, std::string_view name) {
        const std::string_view raw = s_.names[i];
        ScanRecord& record = s_.batch.emplace_back();
        record.parentIndex = item_.index;
        record.displayName.assign(name);
        if (item_.relativePath.empty()) {
            record.relativePath.assign(name);
        } else {
            record.relativePath.reserve(item_.relativePath.size() + 1 + name.size());
            record.relativePath.append(item_.relativePath).append(1, '/').append(name);
        }

        EntryStatus status;
        if (int error = statEntry(dirfd, s_.names.cString(i), status)) {
            // Unreadable: an unknown record, not hidden, with no identity and no sizes.
            ++counters_.inaccessibleCount;
            record.kind = FileKind::unknown;
            record.flags = FileNodeFlags::inaccessible;
            w_.warnings->emit(ScanWarning::inaccessible(record.relativePath, static_cast<std::int32_t>(error)));
            return;
        }

        const FileKind kind = DirectoryReader::kindOf(status, raw);
        record.kind = kind;
        record.stableFileID = stableFileID(status.device, status.inode);
        record.modifiedAt = status.modifiedAt;
        if (!raw.empty() && raw.front() == '.') record.flags.insert(FileNodeFlags::hidden);

        if (w_.options.isLimited() && !w_.options.isOnIncludedPath(record.relativePath)) {
            record.flags.insert(FileNodeFlags::excluded);
            ++counters_.excludedCount;
            return;
        }
        if (!w_.options.exclusionPolicy.rules.empty()) {
            if (auto rule = w_.options.exclusionPolicy.firstMatch(record.relativePath, record.displayName, kind)) {
                record.flags.insert(FileNodeFlags::excluded);
                ++counters_.excludedCount;
                w_.warnings->emit(ScanWarning::excluded(record.relativePath, rule->id));
                return;
            }
        }

        std::int64_t logical = 0;
        std::int64_t allocated = 0;
        switch (kind) {
        case FileKind::directory:
        case FileKind::package: {
            ++counters_.directories;
            // An automount point (autofs) is recorded but not listed: listing it would mount
            // whatever it stands for, perhaps over the network.
            if (status.automountTrigger) break;
            // No absolute path: a subfolder is opened through its parent's link, and a deep tree
            // would pay for every folder's full path twice.
            // Until its listing is whole: a scan stopped before then leaves it marked.
            record.flags.insert(FileNodeFlags::notRead);
            WorkItem sub;
            sub.relativePath = record.relativePath;
            sub.identity = HardLinkKey{status.device, status.inode};
            sub.rawName.assign(raw);
            s_.subfolders.push_back(std::move(sub));
            s_.subfolderOffsets.push_back(s_.batch.size() - 1);
            break;
        }
        case FileKind::regular:
            ++counters_.files;
            logical = status.size;
            allocated = status.allocated;
            // Classified on its own allocation, so an alias keeps its compressed or sparse mark.
            record.flags.insert(
                ByteClassification::flags(kind, logical, allocated, status.compressed, w_.accounting));
            if (status.linkCount >= 2 && !w_.registry->claimPrimary(HardLinkKey{status.device, status.inode})) {
                record.flags.insert(FileNodeFlags::hardLinkAlias);
                allocated = 0;
                ++counters_.hardLinkAliases;
            }
            break;
        case FileKind::symlink:
            ++counters_.symlinks;
            logical = status.size;
            allocated = status.allocated;
            break;
        case FileKind::special: ++counters_.special; break;
        case FileKind::unknown: break;
        }
        record.logicalBytes = logical;
        record.allocatedBytes = allocated;
        counters_.logicalBytes = saturatingAdd(counters_.logicalBytes, logical);
        counters_.allocatedBytes = saturatingAdd(counters_.allocatedBytes, allocated);
    }

    const DirectoryWorker& w_;
    const WorkItem& item_;
    Scratch& s_;
    ScanCounters counters_;
};

std::atomic<std::int64_t> runningWalkers{0};

} // namespace

std::int64_t DirectoryWorker::running() noexcept { return runningWalkers.load(); }

void DirectoryWorker::run() {
    struct Counted {
        Counted() { ++runningWalkers; }
        ~Counted() { --runningWalkers; }
    } counted;
    Scratch scratch;
    if (activity) scratch.activity = &activity->walker(walkerIndex);
    while (auto item = queue->next()) {
        try {
            if (flag->isCancelled()) {
                queue->drain();
            } else {
                if (scratch.activity) scratch.activity->enter(item->relativePath);
                FolderPass(*this, *item, scratch).run();
                if (scratch.activity) scratch.activity->leave();
            }
        } catch (...) {
            // Out of memory: the walk ends for every walker, and the run fails the scan.
            queue->drain();
            item.reset();
            queue->finish();
            throw;
        }
        // Let go of the parent's descriptor before the queue may end the walk.
        item.reset();
        queue->finish();
    }
}

} // namespace bytegarden
