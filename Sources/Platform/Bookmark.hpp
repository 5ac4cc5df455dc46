#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {

// Bookmarks of chosen folders. Linux has no bookmark service, so a bookmark is a small
// versioned record of the folder's canonical path and its device and inode:
//
//   "BGBM"  magic (4 bytes)
//   1       format version (1 byte)
//   device  unsigned 64-bit, little endian
//   inode   unsigned 64-bit, little endian
//   length  unsigned 32-bit, little endian: bytes of the path
//   path    the canonical absolute path, raw bytes
//
// Resolving finds the same path again; the device and inode only tell whether the thing
// now at that path is the one that was bookmarked (staleness, which callers may ignore).
// There are no access grants to start or stop here: both always succeed.
namespace Bookmark {

using Bytes = std::vector<std::uint8_t>;

struct Resolved {
    std::string path;
    bool isStale = false;
};

// The bookmark of the file or folder at `path`, made from its canonical path.
// Throws std::system_error when the path cannot be made canonical or read.
Bytes make(const std::string& path);

// The path a bookmark leads to; none when the bytes are no bookmark or nothing exists at
// the path any more (whatever kind of entry is there now counts as existing).
std::optional<Resolved> resolve(const Bytes& bookmark);

// The path a bookmark holds, read from its bytes alone (the file system is not asked); none
// when the bytes are no bookmark.
std::optional<std::string> storedPath(const Bytes& bookmark);

// Granting and ending access to a bookmarked path: nothing guards paths on Linux.
bool startAccessing(const std::string& path) noexcept;
void stopAccessing(const std::string& path) noexcept;

// The application runs sandboxed when the environment names a sandbox container.
bool runsSandboxed() noexcept;

} // namespace Bookmark
} // namespace bytegarden
