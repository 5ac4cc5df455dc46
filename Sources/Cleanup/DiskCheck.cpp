#include "Cleanup/DiskCheck.hpp"

#include "Domain/PathPolicy.hpp"
#include "Platform/FileSystemType.hpp"
#include "Scan/DirectoryReader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <time.h>

namespace bytegarden {

RecordedFacts RecordedFacts::of(const FileNode& node) {
    RecordedFacts facts;
    facts.kind = node.kind;
    facts.logicalBytes = node.logicalBytes;
    facts.modifiedAt = node.modifiedAt;
    if (node.stableFileID) {
        // "device:inode", both decimal, as stableFileID() writes it.
        const std::string& text = *node.stableFileID;
        const char* end = text.data() + text.size();
        auto device = std::from_chars(text.data(), end, facts.device);
        const bool parsed = device.ec == std::errc() && device.ptr != end && *device.ptr == ':' &&
                            std::from_chars(device.ptr + 1, end, facts.inode).ptr == end && device.ptr + 1 != end;
        facts.identity = parsed && stableFileID(facts.device, facts.inode) == text ? RecordedFacts::Identity::known
                                                                                  : RecordedFacts::Identity::unmatched;
    }
    return facts;
}

namespace {

// A folder on disk is every recorded folder kind.
bool kindDiffers(const EntryStatus& disk, FileKind recorded) {
    const FileKind kind = DirectoryReader::kindOf(disk, {});
    return kind != recorded && !(kind == FileKind::directory && isFolderKind(recorded));
}

} // namespace

std::optional<std::string> entryDifference(const EntryStatus& disk, const RecordedFacts& recorded, bool compareSize) {
    if (kindDiffers(disk, recorded.kind)) return std::string("Changed into a different kind of item since the scan");
    if (recorded.identity == RecordedFacts::Identity::unmatched ||
        (recorded.identity == RecordedFacts::Identity::known &&
         (disk.device != recorded.device || disk.inode != recorded.inode)))
        return std::string("Replaced by a different item since the scan");
    if (compareSize && recorded.kind == FileKind::regular && disk.size != recorded.logicalBytes)
        return std::string("Size changed since the scan");
    if (recorded.modifiedAt) {
        auto distance = disk.modifiedAt - *recorded.modifiedAt;
        if (distance < Date::duration::zero()) distance = -distance;
        if (distance > std::chrono::microseconds(500)) return std::string("Modified since the scan; rescan and try again");
    }
    return std::nullopt;
}

std::optional<std::string> entryDifference(const EntryStatus& disk, const FileNode& node, bool compareSize) {
    return entryDifference(disk, RecordedFacts::of(node), compareSize);
}

namespace {

// An entry below a folder is a mount of its own when its mount differs from the folder's (where
// the kernel tells mounts apart), else when its device does; an automount point is one too.
bool mountedIn(const EntryStatus& entry, std::uint64_t folderDevice, std::uint64_t folderMount) {
    if (entry.automountTrigger) return true;
    if (entry.mountID != 0 && folderMount != 0) return entry.mountID != folderMount;
    return entry.device != folderDevice;
}

} // namespace

bool isMountPoint(int parentFD, const EntryStatus& entry) {
    EntryStatus folder;
    if (statDescriptor(parentFD, folder) != 0) return false;
    return mountedIn(entry, folder.device, folder.mountID);
}

// MARK: Recorded content

namespace {

constexpr std::uint8_t excludedMark = 1;
constexpr std::uint8_t inaccessibleMark = 2;

std::size_t mix(std::uint32_t folder, std::string_view name) noexcept {
    std::uint64_t h = std::hash<std::string_view>{}(name) ^ (std::uint64_t{folder} * 0x9E3779B97F4A7C15ULL);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
}

std::size_t tableSizeFor(std::size_t entries) {
    std::size_t size = 16;
    while (size < entries * 2) size *= 2;
    return size;
}

// A damaged count reserves nothing beyond this many entries up front.
constexpr std::size_t largestReserve = std::size_t{1} << 26;

} // namespace

RecordedContent::RecordedContent(const FileNode& folder) : folderPath_(folder.relativePath), folderID_(folder.id) {
    const auto expected = static_cast<std::size_t>(std::clamp<std::int64_t>(folder.descendantCount, 0, largestReserve));
    entries_.reserve(expected);
    table_.assign(tableSizeFor(expected), top);
}

RecordedContent RecordedContent::of(const FileNode& folder, const std::vector<FileNode>& nodes) {
    RecordedContent content(folder);
    for (const auto& node : nodes) content.add(node);
    return content;
}

std::string_view RecordedContent::name(std::uint32_t index) const noexcept {
    const Entry& entry = entries_[index];
    return std::string_view(names_).substr(entry.nameOffset, entry.nameSize);
}

std::size_t RecordedContent::slotOf(std::uint32_t folder, std::string_view wanted) const noexcept {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t slot = mix(folder, wanted) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t index = table_[slot];
        if (index == top || (entries_[index].folder == folder && name(index) == wanted)) return slot;
    }
}

void RecordedContent::grow() {
    std::vector<std::uint32_t> old(table_.size() * 2, top);
    old.swap(table_);
    for (std::uint32_t index : old)
        if (index != top) table_[slotOf(entries_[index].folder, name(index))] = index;
}

void RecordedContent::add(const FileNode& node) {
    if (entries_.size() >= top - 1) throw std::length_error("too many entries to re-check");
    // Its folder: the checked one, or a recorded folder added before it.
    std::uint32_t folder = top;
    if (node.parentID && *node.parentID != folderID_) {
        auto found = folders_.find(*node.parentID);
        // Left out of every folder: nothing on disk ever matches it, so the check finds it missing.
        folder = found == folders_.end() ? top - 1 : found->second;
    }
    std::string_view leaf = node.relativePath;
    if (auto slash = leaf.rfind('/'); slash != std::string_view::npos) leaf.remove_prefix(slash + 1);

    const RecordedFacts facts = RecordedFacts::of(node);
    Entry entry{};
    entry.device = facts.device;
    entry.inode = facts.inode;
    entry.logicalBytes = facts.logicalBytes;
    entry.modifiedAt = facts.modifiedAt ? facts.modifiedAt->time_since_epoch().count() : noDate;
    entry.nameOffset = names_.size();
    entry.nameSize = static_cast<std::uint32_t>(leaf.size());
    entry.folder = folder;
    entry.kind = static_cast<std::uint8_t>(facts.kind);
    entry.identity = static_cast<std::uint8_t>(facts.identity);
    entry.marks = static_cast<std::uint8_t>((node.flags.contains(FileNodeFlags::excluded) ? excludedMark : 0) |
                                            (node.flags.contains(FileNodeFlags::inaccessible) ? inaccessibleMark : 0));
    names_.append(leaf);

    if ((entries_.size() + 1) * 2 > table_.size()) grow();
    const auto index = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(entry);
    const std::size_t slot = slotOf(folder, leaf);
    // A second record of one name in one folder (damaged records) keeps the first.
    if (table_[slot] == top) table_[slot] = index;
    if (isFolderKind(node.kind)) folders_.emplace(node.id, index);
}

std::optional<std::uint32_t> RecordedContent::find(std::uint32_t folder, std::string_view wanted) const {
    const std::uint32_t index = table_[slotOf(folder, wanted)];
    if (index == top) return std::nullopt;
    return index;
}

RecordedFacts RecordedContent::facts(std::uint32_t index) const {
    const Entry& entry = entries_[index];
    RecordedFacts facts;
    facts.kind = static_cast<FileKind>(entry.kind);
    facts.identity = static_cast<RecordedFacts::Identity>(entry.identity);
    facts.device = entry.device;
    facts.inode = entry.inode;
    facts.logicalBytes = entry.logicalBytes;
    if (entry.modifiedAt != noDate) facts.modifiedAt = Date(Date::duration(entry.modifiedAt));
    return facts;
}

FileNodeFlags RecordedContent::flags(std::uint32_t index) const {
    FileNodeFlags flags;
    if (entries_[index].marks & excludedMark) flags.insert(FileNodeFlags::excluded);
    if (entries_[index].marks & inaccessibleMark) flags.insert(FileNodeFlags::inaccessible);
    return flags;
}

std::string RecordedContent::relativePath(std::uint32_t index) const {
    std::vector<std::string_view> pieces;
    for (std::uint32_t at = index; at < entries_.size(); at = entries_[at].folder) pieces.push_back(name(at));
    std::string path = folderPath_;
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) path = PathPolicy::join(path, *piece);
    return path;
}

// MARK: The walk

namespace {

// Folders deeper than this below the checked one give their descriptor back once listed, and are
// opened again from the nearest held ancestor when their turn comes, so that no depth runs the
// process out of descriptors.
constexpr std::size_t heldDepth = 64;

struct Subfolder {
    std::string rawName;
    std::uint32_t recorded; // its entry in the recorded content
    EntryIdentity identity;
};

struct Frame {
    FolderHandle handle; // closed for a deep folder while one of its subfolders is walked
    std::string rawName;
    std::uint32_t recorded = RecordedContent::top;
    std::uint32_t read = 0; // its place in the list of folders read
    EntryIdentity identity;
    std::uint64_t mountID = 0;
    std::vector<Subfolder> subfolders;
    std::size_t next = 0;
};

bool sameListing(const RawNameList& a, const RawNameList& b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a.inode(i) != b.inode(i) || a[i] != b[i]) return false;
    return true;
}

// The clock file systems stamp changes with, read as they read it (a tick behind the precise one).
Date stampingClock() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return dateFromUnixTime(now.tv_sec, now.tv_nsec);
}

// Whether a change right after a folder was read at `readAt` may have left its stamp as it was: the
// stamp lies in the clock's tick of the read or after it, or within the two seconds a file system
// that keeps whole seconds (FAT keeps two) puts in one stamp.
bool unsettled(Date stamp, Date readAt) noexcept {
    const bool wholeSeconds = stamp.time_since_epoch() % std::chrono::seconds(1) == Date::duration::zero();
    const Date::duration margin = wholeSeconds ? Date::duration(std::chrono::seconds(2))
                                               : Date::duration(std::chrono::milliseconds(10));
    return stamp >= readAt - margin;
}

class Walk {
public:
    enum class Mode {
        walk,         // every entry matched with its record, and every record found
        confirmation, // folders read by a walk, matched again
        unrecorded,   // only what holds a name or a kind not recorded
    };

    Walk(const FileNode& folder, const RecordedContent& recorded, const CancellationFlag* cancel, Mode mode)
        : folder_(folder), recorded_(recorded), cancel_(cancel), seen_(recorded.size(), false),
          recording_(mode != Mode::confirmation), kindsOnly_(mode == Mode::unrecorded) {}

    FolderRecheck::Result run(int folderFD) {
        Frame top;
        EntryStatus self;
        const Date readAt = stampingClock();
        if (statDescriptor(folderFD, self) != 0) return changed(folder_.relativePath);
        result_.stampsTell = stampsFolderChanges(folderFD);
        // A description of its own: a listing moves the position it shares with its duplicates.
        if (FolderHandle::open(folderFD, ".", top.handle) != 0) return changed(folder_.relativePath);
        top.identity = self.identity();
        top.mountID = self.mountID;
        top.read = noteRead(top, self.modifiedAt, readAt);
        if (!list(top, recording_ && !kindsOnly_ ? &result_.listing : nullptr)) return result_;
        frames_.push_back(std::move(top));

        while (!frames_.empty()) {
            Frame& frame = frames_.back();
            if (frame.next == frame.subfolders.size()) {
                frames_.pop_back();
                continue;
            }
            if (!frame.handle.isOpen() && !reopen(frames_.size() - 1)) return changed(pathOf(frame.recorded));
            const Subfolder sub = std::move(frame.subfolders[frame.next++]);
            if (!enter(frames_.back(), sub)) return result_;
        }
        for (std::size_t i = 0; i < seen_.size() && !kindsOnly_; ++i)
            if (!seen_[i]) return changed(pathOf(static_cast<std::uint32_t>(i))); // removed since the scan
        return std::move(result_);
    }

    // Finds every folder of `read` again below the open folder `folderFD`, in the order read, each
    // from its own folder by name and checked by identity, and by stamp where `stampsTell`.
    FolderRecheck::Outcome confirm(int folderFD, const FolderRecheck::Result& walked) {
        const std::vector<ReadFolder>& read = walked.read;
        const bool stampsTell = walked.stampsTell;
        if (read.empty()) return changed(folder_.relativePath).outcome;
        for (std::uint32_t i = 0; i < read.size(); ++i) {
            const ReadFolder& folder = read[i];
            Frame frame;
            EntryStatus status;
            if (i == 0) {
                if (FolderHandle::open(folderFD, ".", frame.handle) != 0 ||
                    statDescriptor(frame.handle.fd(), status) != 0)
                    return changed(folder_.relativePath).outcome;
            } else {
                while (!frames_.empty() && frames_.back().read != folder.parent) frames_.pop_back();
                if (frames_.empty() || (!frames_.back().handle.isOpen() && !reopen(frames_.size() - 1)))
                    return changed(pathOf(folder.recorded)).outcome;
                const int parentFD = frames_.back().handle.fd();
                const int error = folder.listed ? FolderHandle::open(parentFD, folder.rawName.c_str(), frame.handle)
                                                : statEntry(parentFD, folder.rawName.c_str(), status);
                if (error != 0 || (folder.listed && statDescriptor(frame.handle.fd(), status) != 0))
                    return changed(pathOf(folder.recorded)).outcome;
            }
            // Some file systems stamp a folder moved to another as modified (its ".." changed): the
            // checked folder's stamp that moved is no verdict, and it is listed again.
            const Date stamp = i == 0 ? status.modifiedAt : status.changedAt;
            const bool stampMoved = stampsTell && stamp != folder.stamp;
            if (!status.identity().isSameAs(folder.identity) || (stampMoved && i != 0))
                return changed(pathOf(folder.recorded)).outcome;
            if (!folder.listed) continue;
            frame.rawName = folder.rawName;
            frame.recorded = folder.recorded;
            frame.identity = status.identity();
            frame.mountID = status.mountID;
            frame.read = i;
            if (stampsTell && (folder.unsettled || stampMoved)) {
                if (!list(frame)) return result_.outcome;
                if (names_.size() != folder.entries) return changed(pathOf(folder.recorded)).outcome;
                frame.subfolders.clear();
            } else if ((i == 0 || !stampsTell) && !relist(frame, folder.entries, i == 0 ? &walked.listing : nullptr)) {
                // The checked folder's modification time is one a writer sets back (an archive being
                // unpacked, a copy that keeps times), and its change time moved with the rename;
                // where folder times stand still, no folder's stamp tells.
                return result_.outcome;
            }
            // Held only while what it holds is looked at, which comes right after it.
            if (i + 1 == read.size() || read[i + 1].parent != i) continue;
            if (frames_.size() >= heldDepth) frames_.back().handle = FolderHandle();
            frames_.push_back(std::move(frame));
        }
        return FolderRecheck::Outcome::unchanged;
    }

private:
    std::string pathOf(std::uint32_t recorded) const {
        return recorded == RecordedContent::top ? folder_.relativePath : recorded_.relativePath(recorded);
    }

    FolderRecheck::Result changed(std::string path, FolderRecheck::Outcome outcome = FolderRecheck::Outcome::changed) {
        result_.outcome = outcome;
        result_.difference = std::move(path);
        return result_;
    }

    // Opens a subfolder of `parent`, checks it is the folder just listed, and lists it.
    bool enter(Frame& parent, const Subfolder& sub) {
        Frame frame;
        const Date readAt = stampingClock();
        if (FolderHandle::open(parent.handle.fd(), sub.rawName.c_str(), frame.handle) != 0) {
            // A folder the scan could not list either holds nothing recorded.
            if (recorded_.flags(sub.recorded).contains(FileNodeFlags::inaccessible)) return true;
            changed(pathOf(sub.recorded));
            return false;
        }
        EntryStatus status;
        if (statDescriptor(frame.handle.fd(), status) != 0 || !status.identity().isSameAs(sub.identity)) {
            changed(pathOf(sub.recorded));
            return false;
        }
        frame.rawName = sub.rawName;
        frame.recorded = sub.recorded;
        frame.identity = status.identity();
        frame.mountID = status.mountID;
        frame.read = noteRead(frame, status.changedAt, readAt);
        if (!list(frame)) return false;
        if (frame.subfolders.empty()) return true;
        if (frames_.size() >= heldDepth) parent.handle = FolderHandle();
        frames_.push_back(std::move(frame));
        return true;
    }

    // Matches the names of the open folder of `frame`, which held `entries` when it was read, with
    // its recorded entries, each also by the inode its listing gives (or, where that differs, a look
    // at the entry): an entry made, removed, renamed in or replaced since shows, whatever the
    // folder's times say, at the cost of one listing. A listing the same as `before`, the one the
    // walk matched, name for name and inode for inode in the same order, matches as it did.
    bool relist(const Frame& frame, std::uint32_t entries, const RawNameList* before) {
        if (readNamesUpTo(frame.handle.fd(), names_, entries, false) != 0 || names_.size() != entries) {
            changed(pathOf(frame.recorded));
            return false;
        }
        if (before && sameListing(names_, *before)) return true;
        // Stored names are told apart in sorted order.
        names_.sort();
        const bool irregular = names_.hasInvalidUTF8();
        if (irregular) DirectoryReader::storedNames(names_, storedNames_);
        for (std::size_t i = 0; i < names_.size(); ++i) {
            const std::string_view name = irregular ? std::string_view(storedNames_[i]) : names_[i];
            auto found = recorded_.find(frame.recorded, name);
            if (!found) {
                changed(PathPolicy::join(pathOf(frame.recorded), name));
                return false;
            }
            const RecordedFacts facts = recorded_.facts(*found);
            if (facts.identity != RecordedFacts::Identity::known || names_.inode(i) == facts.inode) continue;
            EntryStatus status;
            if (statEntry(frame.handle.fd(), names_.cString(i), status) != 0 || status.device != facts.device ||
                status.inode != facts.inode) {
                changed(pathOf(*found));
                return false;
            }
        }
        return true;
    }

    // Matches every entry of the open folder of `frame` with its recorded entry; `unsorted`, when
    // given, gets the names in the order the file system gave them.
    bool list(Frame& frame, RawNameList* unsorted = nullptr) {
        const std::size_t unmatched = recorded_.size() - matched_;
        const int error = readNamesUpTo(frame.handle.fd(), names_, unmatched, unsorted == nullptr);
        if (unsorted) {
            *unsorted = names_;
            names_.sort();
        }
        if (error != 0) {
            // More entries than were left to match, or a listing that failed part-way.
            changed(pathOf(frame.recorded));
            return false;
        }
        const bool irregular = names_.hasInvalidUTF8();
        if (irregular) DirectoryReader::storedNames(names_, storedNames_);
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (++visited_ % 512 == 0 && cancel_ && cancel_->isCancelled()) {
                result_.outcome = FolderRecheck::Outcome::cancelled;
                return false;
            }
            const std::string_view raw = names_[i];
            const std::string_view name = irregular ? std::string_view(storedNames_[i]) : raw;
            auto found = recorded_.find(frame.recorded, name);
            if (!found) {
                changed(PathPolicy::join(pathOf(frame.recorded), name)); // added since the scan
                return false;
            }
            const std::uint32_t index = *found;
            if (!seen_[index]) {
                seen_[index] = true;
                ++matched_;
            }
            const RecordedFacts facts = recorded_.facts(index);

            EntryStatus status;
            if (statEntry(frame.handle.fd(), names_.cString(i), status) != 0) {
                // Unreadable then and now: nothing more to compare.
                if (facts.kind == FileKind::unknown) continue;
                changed(pathOf(index));
                return false;
            }
            // A mount goes before any other difference: it is why the folder stays.
            if (mountedIn(status, frame.identity.device, frame.mountID)) {
                changed(pathOf(index), FolderRecheck::Outcome::mounted);
                return false;
            }
            const bool excluded = recorded_.flags(index).contains(FileNodeFlags::excluded);
            if (kindsOnly_ ? kindDiffers(status, facts.kind) : entryDifference(status, facts, !excluded).has_value()) {
                changed(pathOf(index));
                return false;
            }
            // Listed as the scan lists: an excluded folder stays unlisted.
            if (isFolderKind(facts.kind) && !excluded)
                frame.subfolders.push_back(Subfolder{std::string(raw), index, status.identity()});
            else if (isFolderKind(facts.kind) && recording_)
                result_.read.push_back(ReadFolder{std::string(raw), frame.read, index, status.identity(),
                                                  status.changedAt, 0, false, unsettled(status.changedAt, readAt_)});
        }
        if (recording_) result_.read[frame.read].entries = static_cast<std::uint32_t>(names_.size());
        return true;
    }

    // Adds the folder of `frame`, about to be listed, to the folders read.
    std::uint32_t noteRead(const Frame& frame, Date stamp, Date readAt) {
        readAt_ = readAt;
        const auto index = static_cast<std::uint32_t>(result_.read.size());
        const std::uint32_t parent = frames_.empty() ? RecordedContent::top : frames_.back().read;
        result_.read.push_back(
            ReadFolder{frame.rawName, parent, frame.recorded, frame.identity, stamp, 0, true, unsettled(stamp, readAt)});
        return index;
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
                !status.identity().isSameAs(frames_[i].identity))
                return false;
            current = std::move(next);
            at = current.fd();
        }
        frames_[index].handle = std::move(current);
        return true;
    }

    const FileNode& folder_;
    const RecordedContent& recorded_;
    const CancellationFlag* cancel_;
    std::vector<bool> seen_;
    std::size_t matched_ = 0;
    std::size_t visited_ = 0;
    std::vector<Frame> frames_;
    RawNameList names_;
    std::vector<std::string> storedNames_;
    FolderRecheck::Result result_;
    // Whether the folders listed are noted as read (a walk), or only matched again (a confirmation).
    bool recording_ = true;
    // Whether only an entry's kind is compared with its record, and records not found are let be.
    bool kindsOnly_ = false;
    Date readAt_{}; // when the folder being listed was read
};

} // namespace

FolderRecheck::Result FolderRecheck::compare(int folderFD, const FileNode& folder, const RecordedContent& recorded,
                                             const CancellationFlag* cancel) {
    return Walk(folder, recorded, cancel, Walk::Mode::walk).run(folderFD);
}

FolderRecheck::Outcome FolderRecheck::confirm(int folderFD, const FileNode& folder, const RecordedContent& recorded,
                                              const Result& walked) {
    return Walk(folder, recorded, nullptr, Walk::Mode::confirmation).confirm(folderFD, walked);
}

FolderRecheck::Outcome FolderRecheck::findUnrecorded(int folderFD, const FileNode& folder,
                                                     const RecordedContent& recorded) {
    return Walk(folder, recorded, nullptr, Walk::Mode::unrecorded).run(folderFD).outcome;
}

} // namespace bytegarden
