/*
 * Converts a file system's block counts into byte figures that are consistent with each other, and
 * derives the used share and the low-space state from them.
 */
#include "Presentation/VolumeCapacity.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace bytegarden {

// Each clamp uses the members before it, so their declaration order matters. Total 100, available
// 120 and reserved 10 become 100, 100 and 0, which keeps usedBytes() from going negative.
VolumeCapacity::VolumeCapacity(std::int64_t total, std::int64_t available, std::int64_t reserved)
    : totalBytes(std::max<std::int64_t>(total, 0)),
      availableBytes(std::clamp<std::int64_t>(available, 0, totalBytes)),
      reservedBytes(std::clamp<std::int64_t>(reserved, 0, totalBytes - availableBytes)) {}

double VolumeCapacity::usedFraction() const {
    if (usableBytes() <= 0) return 0;
    return static_cast<double>(usedBytes()) / static_cast<double>(usableBytes());
}

// An empty volume is not low, and exactly a tenth left is not low either.
bool VolumeCapacity::isLow() const {
    return usableBytes() > 0 && static_cast<double>(availableBytes) / static_cast<double>(usableBytes()) < 0.1;
}

VolumeCapacity VolumeCapacity::fromStatvfs(const struct statvfs& info) {
    // Caps at the largest signed value when the product does not fit, instead of wrapping round.
    auto product = [](unsigned long long blocks, unsigned long long size) -> std::int64_t {
        unsigned long long out;
        if (__builtin_mul_overflow(blocks, size, &out) || out > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(out);
    };
    // Free blocks beyond those an unprivileged user may take are root's reserve.
    unsigned long long reserved = info.f_bfree > info.f_bavail ? info.f_bfree - info.f_bavail : 0;
    return VolumeCapacity(product(info.f_blocks, info.f_frsize), product(info.f_bavail, info.f_frsize),
                          product(reserved, info.f_frsize));
}

std::optional<VolumeCapacity> VolumeCapacity::read(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return fromStatvfs(info);
}

} // namespace bytegarden
