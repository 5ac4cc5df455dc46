#pragma once
// Where an item of a snapshot is on disk now: its folder, reached from the scanned folder one name
// at a time without following a symbolic link, and its name there. A link that replaced a folder
// on the way can never redirect what is done to the item. A name that was not valid UTF-8 (stored
// with U+FFFD, perhaps with a clash suffix) is found in its folder by that stored text and the
// identity the scan recorded, and handled by its raw bytes.
#include "Domain/FileNode.hpp"
#include "Platform/DirectoryReading.hpp"

#include <string>

namespace bytegarden {

class SQLiteSnapshotRepository;

struct ItemPlace {
    enum class Failure {
        none,
        gone,          // the item or a folder on the way no longer exists
        replacedAbove, // a folder on the way is no longer a folder (a link, a file)
    };

    FolderHandle parent; // an O_PATH descriptor of the folder holding the item
    std::string name;    // the item's raw name in it
    std::string path;    // its absolute path on disk, raw bytes and all
    Failure failure = Failure::none;

    explicit operator bool() const noexcept { return failure == Failure::none; }

    // Finds `node` below the open scanned folder `rootFD`, whose path is `rootPath`. The node's
    // relative path must be safe and not empty. The ancestors' recorded identities are read from
    // `repository` only when a name on the way has to be looked up; its errors are thrown.
    static ItemPlace locate(int rootFD, const std::string& rootPath, const FileNode& node,
                            SQLiteSnapshotRepository& repository);
};

} // namespace bytegarden
