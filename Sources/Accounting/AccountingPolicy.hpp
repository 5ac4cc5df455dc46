#pragma once
// How a scan counts bytes. The version is stored in every snapshot.
#include "Domain/FileNode.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace bytegarden {

struct AccountingPolicy {
    std::string version;
    // The sparse threshold: a regular file whose nominal size exceeds its allocation by at least
    // this many bytes is sparse.
    std::int64_t blockSize = 0;

    // "accounting-1", 4096: the policy in use.
    static const AccountingPolicy v1;

    bool operator==(const AccountingPolicy&) const = default;
};

inline const AccountingPolicy AccountingPolicy::v1{"accounting-1", 4096};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::AccountingPolicy> {
    std::size_t operator()(const bytegarden::AccountingPolicy& policy) const noexcept {
        return bytegarden::mixHash(std::hash<std::string>{}(policy.version), std::hash<std::int64_t>{}(policy.blockSize));
    }
};
