#include "Presentation/VolumeCapacity.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace bytegarden {

VolumeCapacity::VolumeCapacity(std::int64_t total, std::int64_t available)
    : totalBytes(std::max<std::int64_t>(total, 0)),
      availableBytes(std::min(std::max<std::int64_t>(available, 0), std::max<std::int64_t>(total, 0))) {}

double VolumeCapacity::usedFraction() const {
    if (totalBytes == 0) return 0;
    return static_cast<double>(usedBytes()) / static_cast<double>(totalBytes);
}

bool VolumeCapacity::isLow() const {
    return totalBytes > 0 && static_cast<double>(availableBytes) / static_cast<double>(totalBytes) < 0.1;
}

std::optional<VolumeCapacity> VolumeCapacity::read(const std::string& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    // What an unprivileged user may still write is the room that matters.
    auto product = [](unsigned long long blocks, unsigned long long size) -> std::int64_t {
        unsigned long long out;
        if (__builtin_mul_overflow(blocks, size, &out) || out > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(out);
    };
    return VolumeCapacity(product(info.f_blocks, info.f_frsize), product(info.f_bavail, info.f_frsize));
}

} // namespace bytegarden
