/*
 * Splits the node's stored relative path into names and opens the folders one inside the other
 * from the scanned root, each relative to the descriptor before it. A name holding U+FFFD is first
 * exchanged for its raw bytes, looked up in the folder just reached. The last name is not opened,
 * so a successful place gives the item's folder and name but does not prove that the item is still
 * there.
 */
#include "Cleanup/ItemPlace.hpp"

#include "Scan/DirectoryReader.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace bytegarden {
namespace {

// The result is never empty: "a/b" gives {"a", "b"} and an empty path gives one empty piece, so
// back() and end() - 1 are valid in locate.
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

ItemPlace::Failure failureOf(int error) {
    // O_DIRECTORY | O_NOFOLLOW refuses a link or a file where the scan saw a folder.
    return error == ENOTDIR || error == ELOOP ? ItemPlace::Failure::replacedAbove : ItemPlace::Failure::gone;
}

} // namespace

ItemPlace ItemPlace::locate(int rootFD, const std::string& rootPath, const FileNode& node,
                            SQLiteSnapshotRepository& repository) {
    ItemPlace place;
    auto pieces = components(node.relativePath);
    // The folders on the way, for their recorded identities, only when one has to be looked up.
    std::optional<std::vector<FileNode>> way;
    // The last piece is left out because the node itself carries its identity.
    if (std::any_of(pieces.begin(), pieces.end() - 1, hasReplacementCharacter)) way = repository.ancestors(node.id);
    // Rebuilds the stored path down to piece i, so {"a", "b", "c"} with i = 1 looks for the
    // ancestor "a/b".
    auto identityOf = [&](std::size_t i) -> std::optional<std::string> {
        std::string prefix = pieces[0];
        for (std::size_t k = 1; k <= i; ++k) prefix.append(1, '/').append(pieces[k]);
        for (const auto& ancestor : way ? *way : std::vector<FileNode>())
            if (ancestor.relativePath == prefix) return ancestor.stableFileID;
        return std::nullopt;
    };

    // The stored pieces stay as identityOf reads them; the names on disk are built beside them.
    auto onDisk = pieces;
    // The walk replaces its descriptor at each step, so it starts from a duplicate and leaves the
    // caller's rootFD alone.
    FolderHandle current(rootFD >= 0 ? ::fcntl(rootFD, F_DUPFD_CLOEXEC, 0) : -1);
    if (!current.isOpen()) {
        place.failure = Failure::gone;
        return place;
    }
    // With a single piece the loop does not run, and the scanned folder itself becomes the parent.
    for (std::size_t i = 0; i + 1 < onDisk.size(); ++i) {
        if (hasReplacementCharacter(onDisk[i])) {
            auto raw = DirectoryReader::rawEntryName(current.fd(), onDisk[i], identityOf(i));
            if (!raw) {
                place.failure = Failure::gone;
                return place;
            }
            onDisk[i] = std::move(*raw);
        }
        // O_NOFOLLOW guards only the final component of a path, hence one name per call.
        int fd = ::openat(current.fd(), onDisk[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            place.failure = failureOf(errno);
            return place;
        }
        current = FolderHandle(fd);
    }
    if (hasReplacementCharacter(onDisk.back())) {
        auto raw = DirectoryReader::rawEntryName(current.fd(), onDisk.back(), node.stableFileID);
        if (!raw) {
            place.failure = Failure::gone;
            return place;
        }
        onDisk.back() = std::move(*raw);
    }
    place.parent = std::move(current);
    place.name = onDisk.back();
    // The path the Trash records is the one on disk.
    place.path = rootPath == "/" ? std::string() : rootPath;
    // Starting from an empty string for "/" gives "/a" rather than "//a".
    for (const auto& piece : onDisk) place.path.append(1, '/').append(piece);
    return place;
}

} // namespace bytegarden
