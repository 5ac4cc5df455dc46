#include "Scan/DirectoryWalker.hpp"

#include "Accounting/ByteClassification.hpp"
#include "Domain/Saturating.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Platform/FileSystemType.hpp"
#include "Scan/DirectoryReader.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>

namespace bytegarden {

namespace {

// A walker's buffers, reused from folder to folder so that a folder costs no allocation beyond its
// records' own texts.
struct Scratch {
    RawNameList names;
    std::vector<ScanRecord> batch;
    std::vector<WorkItem> subfolders;
    std::vector<std::size_t> subfolderOffsets;
    std::vector<std::string> storedNames;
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

        // A kernel pseudo file system holds no disk space: its folder stays recorded, unlisted. The
        // check is needed only where the walk crosses onto another device.
        bool sameDeviceAsParent = item_.parent && item_.parent->device() == self.device;
        if (!sameDeviceAsParent && isOnKernelPseudoFileSystem(folder.fd(), self.mountID))
            s_.names.clear();
        else
            readNames(folder.fd(), s_.names);

        const bool irregularNames = s_.names.hasInvalidUTF8();
        if (irregularNames) DirectoryReader::storedNames(s_.names, s_.storedNames);

        s_.batch.clear();
        s_.batch.reserve(s_.names.size());
        s_.subfolders.clear();
        s_.subfolderOffsets.clear();
        counters_ = ScanCounters();

        for (std::size_t i = 0; i < s_.names.size(); ++i) {
            if (i % 512 == 0 && w_.flag->isCancelled()) break;
            ++counters_.visited;
            std::string_view name = irregularNames ? std::string_view(s_.storedNames[i]) : s_.names[i];
            entry(folder.fd(), i, name);
        }

        const std::int64_t first = w_.store->append(s_.batch, counters_);
        // A huge folder's buffers are not kept for the rest of the walk.
        if (s_.batch.capacity() > largeFolder) {
            s_.batch = {};
            s_.names = RawNameList();
            s_.storedNames = {};
        }
        if (w_.flag->isCancelled() || s_.subfolders.empty()) return;

        // Keep this folder open for its subfolders when the descriptor budget allows.
        auto held = HeldFolder::tryHold(folder, self.device);
        for (std::size_t k = 0; k < s_.subfolders.size(); ++k) {
            WorkItem& sub = s_.subfolders[k];
            sub.index = first + static_cast<std::int64_t>(s_.subfolderOffsets[k]);
            if (held) sub.parent = held;
            else sub.rawName.clear();
        }
        w_.queue->push(std::move(s_.subfolders));
        s_.subfolders = {};
    }

private:
    // Opens the folder, relative to its parent's descriptor when one is held, never through a
    // symbolic link, and checks that it is still the folder that was found: a folder swapped for
    // another (or for a link to one) since it was found is not listed.
    int open(FolderHandle& folder, EntryStatus& self) {
        int error = item_.parent ? FolderHandle::open(item_.parent->fd(), item_.rawName.c_str(), folder)
                                 : FolderHandle::open(AT_FDCWD, item_.absolutePath.c_str(), folder);
        if (error) return error;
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
            WorkItem sub;
            sub.absolutePath.reserve(item_.absolutePath.size() + 1 + raw.size());
            sub.absolutePath.append(item_.absolutePath);
            if (sub.absolutePath.empty() || sub.absolutePath.back() != '/') sub.absolutePath.push_back('/');
            sub.absolutePath.append(raw);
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

} // namespace

void DirectoryWorker::run() {
    Scratch scratch;
    while (auto item = queue->next()) {
        try {
            if (flag->isCancelled()) queue->drain();
            else FolderPass(*this, *item, scratch).run();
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
