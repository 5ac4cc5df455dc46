#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct statvfs;

namespace bytegarden {

// The size of the volume holding a folder and the room left on it, counted as df counts them: the
// blocks a file system keeps for root are neither used nor available.
struct VolumeCapacity {
    std::int64_t totalBytes = 0;
    // What the user may still write (f_bavail).
    std::int64_t availableBytes = 0;
    // Free only to root; never above what total and available leave.
    std::int64_t reservedBytes = 0;

    VolumeCapacity(std::int64_t total, std::int64_t available, std::int64_t reserved = 0);

    std::int64_t usedBytes() const { return totalBytes - availableBytes - reservedBytes; }
    // Used and available together: the share figures are taken of this, as df takes its percentage.
    std::int64_t usableBytes() const { return totalBytes - reservedBytes; }
    double usedFraction() const;
    bool isLow() const;

    static VolumeCapacity fromStatvfs(const struct statvfs& info);
    // None when the file system does not answer.
    static std::optional<VolumeCapacity> read(const std::string& path);

    bool operator==(const VolumeCapacity&) const = default;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::VolumeCapacity> {
    std::size_t operator()(const bytegarden::VolumeCapacity& c) const noexcept {
        std::size_t seed = std::hash<std::int64_t>{}(c.totalBytes) * 31 + std::hash<std::int64_t>{}(c.availableBytes);
        return seed * 31 + std::hash<std::int64_t>{}(c.reservedBytes);
    }
};
