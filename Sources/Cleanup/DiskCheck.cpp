#include "Cleanup/DiskCheck.hpp"

#include "Platform/FileSystemType.hpp"
#include "Scan/DirectoryReader.hpp"

#include <cerrno>
#include <chrono>
#include <unordered_map>

namespace bytegarden {

std::optional<std::string> entryDifference(const EntryStatus& disk, FileKind kindOnDisk, const FileNode& node,
                                           bool compareSize) {
    if (kindOnDisk != node.kind) return std::string("Changed into a different kind of item since the scan");
    if (node.stableFileID && *node.stableFileID != stableFileID(disk.device, disk.inode))
        return std::string("Replaced by a different item since the scan");
    if (compareSize && node.kind == FileKind::regular && disk.size != node.logicalBytes)
        return std::string("Size changed since the scan");
    if (node.modifiedAt) {
        auto distance = disk.modifiedAt - *node.modifiedAt;
        if (distance < Date::duration::zero()) distance = -distance;
        if (distance > std::chrono::microseconds(500)) return std::string("Modified since the scan; rescan and try again");
    }
    return std::nullopt;
}

namespace {

// Folders deeper than this below the checked one give their descriptor back once listed, and are
// opened again from the nearest held ancestor when their turn comes, so that no depth runs the
// process out of descriptors.
constexpr std::size_t heldDepth = 64;

struct Subfolder {
    std::string rawName;
    std::string relativePath;
    std::size_t recorded; // index into the recorded nodes
    std::uint64_t device;
    std::uint64_t inode;
};

struct Frame {
    FolderHandle handle; // closed for a deep folder while one of its subfolders is walked
    std::string rawName;
    std::string relativePath;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::vector<Subfolder> subfolders;
    std::size_t next = 0;
};

class Walk {
public:
    Walk(const FileNode& folder, const std::vector<FileNode>& recorded, const CancellationFlag* cancel)
        : folder_(folder), recorded_(recorded), cancel_(cancel), seen_(recorded.size(), false) {
        index_.reserve(recorded.size());
        for (std::size_t i = 0; i < recorded.size(); ++i) index_.emplace(recorded[i].relativePath, i);
    }

    FolderRecheck::Result run(int folderFD) {
        Frame top;
        EntryStatus self;
        if (statDescriptor(folderFD, self) != 0) return changed(folder_.relativePath);
        // A description of its own: a listing moves the position it shares with its duplicates.
        if (FolderHandle::open(folderFD, ".", top.handle) != 0) return changed(folder_.relativePath);
        top.device = self.device;
        top.inode = self.inode;
        top.relativePath = folder_.relativePath;
        if (!list(top, folder_.relativePath)) return result_;
        frames_.push_back(std::move(top));

        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            if (frame.next == frame.subfolders.size()) {
                frames_.pop_back();
                continue;
            }
            if (!frame.handle.isOpen() && !reopen(frames_.size() - 1)) return changed(frame.relativePath);
            const Subfolder sub = std::move(frame.subfolders[frame.next++]);
            if (!enter(frames_.back(), sub)) return result_;
        }
        for (std::size_t i = 0; i < seen_.size(); ++i)
            if (!seen_[i]) return changed(recorded_[i].relativePath); // removed since the scan
        return result_;
    }

private:
    FolderRecheck::Result changed(std::string path) {
        result_.outcome = FolderRecheck::Outcome::changed;
        result_.difference = std::move(path);
        return result_;
    }

    // Opens a subfolder of `parent`, checks it is the folder just listed, and lists it.
    bool enter(Frame& parent, const Subfolder& sub) {
        const FileNode& node = recorded_[sub.recorded];
        Frame frame;
        if (FolderHandle::open(parent.handle.fd(), sub.rawName.c_str(), frame.handle) != 0) {
            // A folder the scan could not list either holds nothing recorded.
            if (node.flags.contains(FileNodeFlags::inaccessible)) return true;
            changed(sub.relativePath);
            return false;
        }
        EntryStatus status;
        if (statDescriptor(frame.handle.fd(), status) != 0 || status.device != sub.device || status.inode != sub.inode) {
            changed(sub.relativePath);
            return false;
        }
        frame.rawName = sub.rawName;
        frame.relativePath = sub.relativePath;
        frame.device = status.device;
        frame.inode = status.inode;
        // The scan records a kernel pseudo file system's folder without listing it.
        if (status.device != parent.device && isOnKernelPseudoFileSystem(frame.handle.fd(), status.mountID)) return true;
        if (!list(frame, sub.relativePath)) return false;
        if (frame.subfolders.empty()) return true;
        if (frames_.size() >= heldDepth) parent.handle = FolderHandle();
        frames_.push_back(std::move(frame));
        return true;
    }

    // Matches every entry of the open folder of `frame` with its node.
    bool list(Frame& frame, const std::string& relativePath) {
        const std::size_t unmatched = recorded_.size() - matched_;
        const int error = readNamesUpTo(frame.handle.fd(), names_, unmatched);
        if (error != 0) {
            // More entries than were left to match, or a listing that failed part-way.
            changed(relativePath);
            return false;
        }
        const bool irregular = names_.hasInvalidUTF8();
        if (irregular) DirectoryReader::storedNames(names_, storedNames_);
        path_ = relativePath;
        const std::size_t base = path_.size();
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (++visited_ % 512 == 0 && cancel_ && cancel_->isCancelled()) {
                result_.outcome = FolderRecheck::Outcome::cancelled;
                return false;
            }
            const std::string_view raw = names_[i];
            const std::string_view name = irregular ? std::string_view(storedNames_[i]) : raw;
            path_.resize(base);
            if (!path_.empty()) path_ += '/';
            path_ += name;
            auto found = index_.find(path_);
            if (found == index_.end()) {
                changed(path_); // added since the scan
                return false;
            }
            const FileNode& node = recorded_[found->second];
            seen_[found->second] = true;
            ++matched_;

            EntryStatus status;
            if (statEntry(frame.handle.fd(), names_.cString(i), status) != 0) {
                // Unreadable then and now: nothing more to compare.
                if (node.kind == FileKind::unknown) continue;
                changed(path_);
                return false;
            }
            const bool excluded = node.flags.contains(FileNodeFlags::excluded);
            if (entryDifference(status, DirectoryReader::kindOf(status, raw), node, !excluded)) {
                changed(path_);
                return false;
            }
            // Listed as the scan lists: an excluded folder and an automount point stay unlisted.
            const bool folder = node.kind == FileKind::directory || node.kind == FileKind::package;
            if (folder && !excluded && !status.automountTrigger)
                frame.subfolders.push_back(Subfolder{std::string(raw), path_, found->second, status.device, status.inode});
        }
        return true;
    }

    // Opens frame `index` again from the nearest ancestor that holds its descriptor, one name at a
    // time, each folder checked against the identity it was listed with.
    bool reopen(std::size_t index) {
        std::size_t start = index;
        while (start > 0 && !frames_[start].handle.isOpen()) --start;
        if (!frames_[start].handle.isOpen()) return false;
        int at = frames_[start].handle.fd();
        FolderHandle current;
        for (std::size_t i = start + 1; i <= index; ++i) {
            FolderHandle next;
            EntryStatus status;
            if (FolderHandle::open(at, frames_[i].rawName.c_str(), next) != 0 || statDescriptor(next.fd(), status) != 0 ||
                status.device != frames_[i].device || status.inode != frames_[i].inode)
                return false;
            current = std::move(next);
            at = current.fd();
        }
        frames_[index].handle = std::move(current);
        return true;
    }

    const FileNode& folder_;
    const std::vector<FileNode>& recorded_;
    const CancellationFlag* cancel_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<bool> seen_;
    std::size_t matched_ = 0;
    std::size_t visited_ = 0;
    std::vector<Frame> frames_;
    RawNameList names_;
    std::vector<std::string> storedNames_;
    std::string path_;
    FolderRecheck::Result result_;
};

} // namespace

FolderRecheck::Result FolderRecheck::compare(int folderFD, const FileNode& folder,
                                             const std::vector<FileNode>& recorded, const CancellationFlag* cancel) {
    return Walk(folder, recorded, cancel).run(folderFD);
}

} // namespace bytegarden
