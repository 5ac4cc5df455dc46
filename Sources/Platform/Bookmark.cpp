/*
 * Packs a resolved path with its device and inode numbers into a byte string, and later reads it
 * back to tell whether the path still leads to the same file. Reading checks the layout first,
 * then compares the stored numbers with what lstat reports now.
 */
#include "Platform/Bookmark.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

namespace bytegarden::Bookmark {
namespace {

constexpr std::uint8_t magic[4] = {'B', 'G', 'B', 'M'};
constexpr std::uint8_t formatVersion = 1;
// Magic at 0, version at 4, device at 5, inode at 13, path length at 21, path from 25; the readers
// use these offsets as literals.
constexpr std::size_t headerSize = 4 + 1 + 8 + 8 + 4;

void putLE(Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t getLE(const Bytes& in, std::size_t offset, int width) {
    std::uint64_t value = 0;
    // Widened before the shift, since a promoted int could not be shifted by 32 or more.
    for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(in[offset + i]) << (8 * i);
    return value;
}

} // namespace

// Throws when the path cannot be resolved, so a bookmark is made only for something that exists.
Bytes make(const std::string& path) {
    char* canonical = realpath(path.c_str(), nullptr);
    if (!canonical) throw std::system_error(errno, std::generic_category(), "realpath " + path);
    std::string resolvedPath(canonical);
    std::free(canonical);

    struct stat st{};
    if (lstat(resolvedPath.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "lstat " + resolvedPath);

    Bytes out;
    out.reserve(headerSize + resolvedPath.size());
    out.insert(out.end(), std::begin(magic), std::end(magic));
    out.push_back(formatVersion);
    putLE(out, static_cast<std::uint64_t>(st.st_dev), 8);
    putLE(out, static_cast<std::uint64_t>(st.st_ino), 8);
    putLE(out, resolvedPath.size(), 4);
    out.insert(out.end(), resolvedPath.begin(), resolvedPath.end());
    return out;
}

std::optional<std::string> storedPath(const Bytes& bookmark) {
    if (bookmark.size() < headerSize) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (bookmark[i] != magic[i]) return std::nullopt;
    if (bookmark[4] != formatVersion) return std::nullopt;
    std::uint64_t length = getLE(bookmark, 21, 4);
    // The length must account for every remaining byte: "/tmp" needs exactly 29 in all. Rejecting
    // zero also keeps front() valid below.
    if (length == 0 || length != bookmark.size() - headerSize) return std::nullopt;

    std::string path(bookmark.begin() + headerSize, bookmark.end());
    // An embedded null would cut the path short when passed to lstat.
    if (path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

// A path that is gone gives none; one now held by another inode, as after a replacing rename, is
// returned as stale.
std::optional<Resolved> resolve(const Bytes& bookmark) {
    auto path = storedPath(bookmark);
    if (!path) return std::nullopt;
    std::uint64_t device = getLE(bookmark, 5, 8);
    std::uint64_t inode = getLE(bookmark, 13, 8);

    struct stat st{};
    if (lstat(path->c_str(), &st) != 0) return std::nullopt;
    bool stale = static_cast<std::uint64_t>(st.st_dev) != device || static_cast<std::uint64_t>(st.st_ino) != inode;
    return Resolved{std::move(*path), stale};
}

bool startAccessing(const std::string&) noexcept { return true; }
void stopAccessing(const std::string&) noexcept {}

// Only the variable's presence counts, so an empty value still means sandboxed.
bool runsSandboxed() noexcept { return std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr; }

} // namespace bytegarden::Bookmark
