#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace bytegarden {

// The size of the volume holding a folder and the room left on it.
struct VolumeCapacity {
    std::int64_t totalBytes = 0;
    std::int64_t availableBytes = 0;

    VolumeCapacity(std::int64_t total, std::int64_t available);

    std::int64_t usedBytes() const { return totalBytes - availableBytes; }
    double usedFraction() const;
    bool isLow() const;

    // None when the file system does not answer.
    static std::optional<VolumeCapacity> read(const std::string& path);

    bool operator==(const VolumeCapacity&) const = default;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::VolumeCapacity> {
    std::size_t operator()(const bytegarden::VolumeCapacity& c) const noexcept {
        return std::hash<std::int64_t>{}(c.totalBytes) * 31 + std::hash<std::int64_t>{}(c.availableBytes);
    }
};
