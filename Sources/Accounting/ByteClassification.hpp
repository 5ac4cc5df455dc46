#pragma once
// The compressed and sparse marks of a regular file.
#include "Accounting/AccountingPolicy.hpp"
#include "Domain/FileNode.hpp"

#include <cstdint>

namespace bytegarden {

struct ByteClassification {
    ByteClassification() = delete;

    // Only regular files are classified: compressed wins; otherwise sparse when the nominal size
    // exceeds the allocation by at least the policy's block size; otherwise nothing.
    static FileNodeFlags flags(FileKind kind, std::int64_t logicalBytes, std::int64_t allocatedBytes, bool isCompressed,
                               const AccountingPolicy& policy) noexcept;
};

} // namespace bytegarden
