#pragma once
// The re-check on disk before a move: an item, and for a folder everything inside it, against what
// the scan recorded.
//
// A folder's own modification time changes only when its direct entries change, so a file added
// or grown further down leaves it as it was. A folder is therefore walked whole, with the scan's
// own reader (raw names, no link followed, the same kinds, the same folders left unlisted), and
// every entry is matched to the node the snapshot holds for it.
#include "Domain/FileNode.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Scan/WalkCoordination.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

// The reason an entry on disk no longer matches its node, or none. `kindOnDisk` is the entry's
// kind as the caller classifies it; a size is compared for regular files only, and not at all
// when `compareSize` is false (an excluded file was recorded without its size).
std::optional<std::string> entryDifference(const EntryStatus& disk, FileKind kindOnDisk, const FileNode& node,
                                           bool compareSize = true);

class FolderRecheck {
public:
    static constexpr std::string_view changedText = "Changed inside since the scan; rescan and try again";

    enum class Outcome { unchanged, changed, cancelled };
    struct Result {
        Outcome outcome = Outcome::unchanged;
        // The first relative path found different (added, removed or changed), for a report.
        std::string difference;
    };

    // Compares the open folder `folderFD` (the folder of `folder`, opened for reading) with
    // `recorded`, every node the snapshot holds below it. The walk stops at the first difference,
    // and lists no folder beyond the number of entries still unmatched, so a folder that filled up
    // since the scan costs no more than what was recorded. `cancel` is looked at every 512 entries.
    static Result compare(int folderFD, const FileNode& folder, const std::vector<FileNode>& recorded,
                          const CancellationFlag* cancel = nullptr);
};

} // namespace bytegarden
