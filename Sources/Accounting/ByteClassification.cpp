/*
 * Picks at most one mark through early returns, so the order of the tests matters.
 */
#include "Accounting/ByteClassification.hpp"

#include "Domain/Saturating.hpp"

namespace bytegarden {

FileNodeFlags ByteClassification::flags(FileKind kind, std::int64_t logicalBytes, std::int64_t allocatedBytes,
                                        bool isCompressed, const AccountingPolicy& policy) noexcept {
    if (kind != FileKind::regular) return {};
    if (isCompressed) return FileNodeFlags::compressed;
    // With 4096-byte blocks, 10000 logical and 4096 allocated bytes differ by 5904: sparse.
    if (saturatingSub(logicalBytes, allocatedBytes) >= policy.blockSize) return FileNodeFlags::sparse;
    return {};
}

} // namespace bytegarden
