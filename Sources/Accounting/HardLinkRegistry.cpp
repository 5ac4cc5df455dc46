#include "Accounting/HardLinkRegistry.hpp"

#include "Platform/DirectoryReading.hpp"

namespace bytegarden {

std::string HardLinkKey::stableFileID() const { return bytegarden::stableFileID(device, inode); }

bool HardLinkRegistry::claimPrimary(const HardLinkKey& key) {
    // A key always lands in the same shard, so each claim stays atomic per key while walkers that
    // meet different files rarely wait for each other.
    auto& shard = shards_[std::hash<HardLinkKey>{}(key) % shardCount];
    std::lock_guard lock(shard.mutex);
    return shard.seen.insert(key).second;
}

std::int64_t HardLinkRegistry::count() const {
    std::int64_t total = 0;
    for (const auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        total += static_cast<std::int64_t>(shard.seen.size());
    }
    return total;
}

} // namespace bytegarden
