#pragma once
// A file's identity on its device, and the registry that decides which name of a hard-linked file
// keeps its allocated bytes: the first name claimed anywhere in the scan.
#include "Domain/FileNode.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

namespace bytegarden {

struct HardLinkKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    // "device:inode" in decimal, no leading zeros or sign: the node's stableFileID.
    std::string stableFileID() const;

    bool operator==(const HardLinkKey&) const = default;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::HardLinkKey> {
    std::size_t operator()(const bytegarden::HardLinkKey& key) const noexcept {
        return bytegarden::mixHash(std::hash<std::uint64_t>{}(key.device), std::hash<std::uint64_t>{}(key.inode));
    }
};

namespace bytegarden {

// One per scan, shared by all its walkers; each claim is atomic.
class HardLinkRegistry {
public:
    HardLinkRegistry() = default;
    HardLinkRegistry(const HardLinkRegistry&) = delete;
    HardLinkRegistry& operator=(const HardLinkRegistry&) = delete;

    // True for the first claim of a key in this registry, false for every later one.
    bool claimPrimary(const HardLinkKey& key);
    // The number of distinct keys claimed so far.
    std::int64_t count() const;

private:
    static constexpr std::size_t shardCount = 16;
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_set<HardLinkKey> seen;
    };
    Shard shards_[shardCount];
};

} // namespace bytegarden
