/*
 * Declares the plain value that sums up one scan. Its JSON conversions are free functions in the
 * namespace of the types, because nlohmann::json finds them there by argument-dependent lookup.
 * Equality is defaulted over every member, so a new member joins it by itself but must be added to
 * both conversions and to the hash by hand.
 */
#pragma once
// The header of one scan's stored result.
#include "Domain/Date.hpp"
#include "Domain/Identifiers.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bytegarden {

enum class SnapshotCompleteness { complete, partial };

// The parser walks this list, so an enumerator missing here could be written but not read back.
inline constexpr std::array<SnapshotCompleteness, 2> allSnapshotCompleteness{SnapshotCompleteness::complete,
                                                                             SnapshotCompleteness::partial};

std::string_view toText(SnapshotCompleteness completeness) noexcept;
std::optional<SnapshotCompleteness> parseSnapshotCompleteness(std::string_view text) noexcept;

void to_json(nlohmann::json& j, SnapshotCompleteness completeness);
void from_json(const nlohmann::json& j, SnapshotCompleteness& completeness);

struct ScanSnapshot {
    SnapshotID id;
    ScopeID scopeID;
    JobID jobID;
    Date createdAt{};
    SnapshotCompleteness completeness = SnapshotCompleteness::complete;
    std::int64_t logicalBytes = 0;
    std::int64_t allocatedBytes = 0;
    std::int64_t inaccessibleBytes = 0;
    std::int64_t inaccessibleCount = 0;
    std::int64_t nodeCount = 0;
    std::optional<NodeID> rootNodeID;
    std::string engineVersion;
    std::string accountingPolicyVersion;
    std::string exclusionPolicyVersion;

    bool operator==(const ScanSnapshot&) const = default;
};

// Coded form: the fourteen field names as keys; rootNodeID left out when absent.
void to_json(nlohmann::json& j, const ScanSnapshot& snapshot);
void from_json(const nlohmann::json& j, ScanSnapshot& snapshot);

} // namespace bytegarden

// Must be declared before the first unordered container keyed by a snapshot is instantiated.
template <>
struct std::hash<bytegarden::ScanSnapshot> {
    std::size_t operator()(const bytegarden::ScanSnapshot& snapshot) const noexcept;
};
