#pragma once
// The re-check on disk before a move: an item, and for a folder everything inside it, against what
// the scan recorded.
//
// A folder's own modification time changes only when its direct entries change, so a file added
// or grown further down leaves it as it was. A folder is therefore walked whole, with the scan's
// own reader (raw names, no link followed, the same kinds, the same folders left unlisted), and
// every entry is matched to the node the snapshot holds for it.
//
// A mount inside a folder (another disk, a bind mount, an automount) would go to the Trash live
// with the folder, and emptying the Trash would delete what is mounted: such a folder stays.
#include "Domain/FileNode.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Scan/WalkCoordination.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bytegarden {

// What a re-check compares of one recorded entry.
struct RecordedFacts {
    enum class Identity : std::uint8_t {
        none,       // the scan read none: not compared
        known,      // device and inode
        unmatched,  // a recorded text that names no device and inode: matches nothing on disk
    };
    FileKind kind = FileKind::unknown;
    Identity identity = Identity::none;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t logicalBytes = 0;
    std::optional<Date> modifiedAt;

    static RecordedFacts of(const FileNode& node);
};

// Whether a recorded kind is a folder on disk: a package is one too (an earlier version stored
// folders named like bundles so, and no folder is one here).
constexpr bool isFolderKind(FileKind kind) noexcept { return kind == FileKind::directory || kind == FileKind::package; }

// The reason an entry on disk no longer matches what was recorded, or none. The entry's kind is
// the one a scan gives it, and a folder matches every recorded folder kind; a size is compared for
// regular files only, and not at all when `compareSize` is false (an excluded file was recorded
// without its size).
std::optional<std::string> entryDifference(const EntryStatus& disk, const RecordedFacts& recorded,
                                           bool compareSize = true);
std::optional<std::string> entryDifference(const EntryStatus& disk, const FileNode& node, bool compareSize = true);

// Whether the entry whose status is `entry`, in the folder `parentFD`, is the root of a mount of
// its own (another disk, a bind mount, an automount point).
bool isMountPoint(int parentFD, const EntryStatus& entry);

// Everything a snapshot recorded below one folder, held for its re-check: each entry's name in its
// folder, that folder, and the facts compared, in some 70 bytes an entry with its name (a node takes
// some 300).
class RecordedContent {
public:
    // The index that stands for the checked folder itself.
    static constexpr std::uint32_t top = UINT32_MAX;

    explicit RecordedContent(const FileNode& folder);
    // Adds a node below the folder. A folder comes before what it holds (path order does); an
    // entry whose folder was not added can never be matched, so the re-check finds it missing.
    void add(const FileNode& node);
    // The same for every node of a list.
    static RecordedContent of(const FileNode& folder, const std::vector<FileNode>& nodes);

    std::size_t size() const noexcept { return entries_.size(); }
    // The entry recorded as `name` in the folder `folder` (an index, or top), or none.
    std::optional<std::uint32_t> find(std::uint32_t folder, std::string_view name) const;
    RecordedFacts facts(std::uint32_t index) const;
    FileNodeFlags flags(std::uint32_t index) const;
    // The entry's path relative to the scanned folder, as recorded.
    std::string relativePath(std::uint32_t index) const;

private:
    struct Entry {
        std::uint64_t device;
        std::uint64_t inode;
        std::int64_t logicalBytes;
        std::int64_t modifiedAt; // nanoseconds since 1970; noDate when none was recorded
        std::uint64_t nameOffset;
        std::uint32_t nameSize;
        std::uint32_t folder;
        std::uint8_t kind;
        std::uint8_t identity;
        std::uint8_t marks; // excluded, inaccessible
    };
    static constexpr std::int64_t noDate = INT64_MIN;

    std::string_view name(std::uint32_t index) const noexcept;
    std::size_t slotOf(std::uint32_t folder, std::string_view name) const noexcept;
    void grow();

    std::string folderPath_;
    NodeID folderID_;
    std::vector<Entry> entries_;
    std::string names_;
    // Open addressing over the entries by (folder, name): an index, or top for a free slot.
    std::vector<std::uint32_t> table_;
    // The recorded folders by node ID, for the entries added after them.
    std::unordered_map<NodeID, std::uint32_t> folders_;
};

// One folder as a walk read it. The walk never looks back at a folder it has left, so what came into
// it since is told afterwards by its time stamp, which any change of its entries sets (one made,
// removed, renamed in or out, replaced), on a file system that sets it; on another, by its listing.
struct ReadFolder {
    std::string rawName;                       // in its folder; none for the checked folder itself
    std::uint32_t parent = RecordedContent::top; // its folder's place in the list of folders read
    std::uint32_t recorded = RecordedContent::top;
    // Its birth time too: a folder removed and made again under its name may get its old number.
    EntryIdentity identity;
    // The status change time; for the checked folder the modification time, as its own rename
    // sets the other.
    Date stamp{};
    std::uint32_t entries = 0; // in its listing
    bool listed = true;        // false for a folder the walk leaves unlisted: only its stamp counts
    // Stamped as late as it was read (within the clock's tick, or the two seconds of a file system
    // that keeps whole seconds): a change right after the read may have left the stamp as it was.
    bool unsettled = false;
};

class FolderRecheck {
public:
    static constexpr std::string_view changedText = "Changed inside since the scan; rescan and try again";
    // The same found once the folder was in the Trash, where it had to stay.
    static constexpr std::string_view changedKeptText =
        "Changed inside as it moved, and it could not come back: it is in the Trash, and can be restored from there";

    enum class Outcome { unchanged, changed, mounted, cancelled, mountsUnknown };
    struct Result {
        Outcome outcome = Outcome::unchanged;
        // The first relative path found different (added, removed, changed, or a mount), for a
        // report.
        std::string difference;
        // Every folder read, in the order read (a folder before what it holds), for confirm().
        std::vector<ReadFolder> read;
        // Whether the folder's file system sets a folder's stamps with every change of its entries;
        // where it does not, confirm() lists every folder read again.
        bool stampsTell = true;
        // The checked folder's names, with the inodes its listing gave, in the order the walk read
        // them.
        RawNameList listing;
    };

    // Compares the open folder `folderFD` (the folder of `folder`, opened for reading) with
    // `recorded`, what the snapshot holds below it. The walk stops at the first difference or
    // mount, and lists no folder beyond the number of entries still unmatched, so a folder that
    // filled up since the scan costs no more than what was recorded. `cancel` is looked at every
    // 512 entries.
    static Result compare(int folderFD, const FileNode& folder, const RecordedContent& recorded,
                          const CancellationFlag* cancel = nullptr);

    // Whether anything in the folder walked by `walked` (an unchanged result), open again as
    // `folderFD` (after its move, where no path reaches it any more), changed since the walk read
    // it: every folder read is found again by name and identity (its birth time included, where the
    // file system keeps one), and its stamp compared; an unsettled one, and the checked folder when
    // its stamp moved, is listed and matched with `recorded` again, and must hold as many entries.
    // The checked folder's own stamp can be set back by whoever fills it, so its names and inodes
    // are matched again in any case; so are every listed folder's where the stamps tell nothing. A
    // file made again under its name with its old inode number is then that file written in place.
    static Outcome confirm(int folderFD, const FileNode& folder, const RecordedContent& recorded,
                           const Result& walked);

    // Whether the open folder `folderFD` holds anything `recorded` does not: an entry of a name, or
    // of a kind, not recorded in its folder (changed), or a mount (mounted). Recorded entries that
    // are gone, and what changed in an entry that is still there, are not looked for.
    static Outcome findUnrecorded(int folderFD, const FileNode& folder, const RecordedContent& recorded);
};

} // namespace bytegarden
