#pragma once
// A built-in storage-sink rule: what it finds, how risky removing it is, and what to tell
// the user about it.
#include "Domain/Breakdowns.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

enum class RiskLevel { low, medium, high };

inline constexpr std::array<RiskLevel, 3> allRiskLevels{RiskLevel::low, RiskLevel::medium, RiskLevel::high};

std::string_view toText(RiskLevel risk) noexcept;
// Exact and case-sensitive; none for any other text.
std::optional<RiskLevel> parseRiskLevel(std::string_view text) noexcept;
// The label shown beside a result: "Usually safe to remove", "Check before removing", ….
std::string_view label(RiskLevel risk) noexcept;

void to_json(nlohmann::json& j, RiskLevel risk);
void from_json(const nlohmann::json& j, RiskLevel& risk);

struct StorageDetector {
    std::string id;  // lower case with hyphens, unique in the catalogue
    std::string title;
    std::string whatItIs;
    std::string whyLarge;
    std::string recommendation;
    RiskLevel risk = RiskLevel::low;
    std::vector<PathClause> clauses;  // a node belongs to the detector when it matches any one
    bool collapseNested = false;      // drop matches that lie inside another match
    std::string method;

    bool operator==(const StorageDetector&) const = default;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::RiskLevel> {
    std::size_t operator()(bytegarden::RiskLevel risk) const noexcept {
        return std::hash<std::string_view>{}(bytegarden::toText(risk));
    }
};

template <>
struct std::hash<bytegarden::StorageDetector> {
    std::size_t operator()(const bytegarden::StorageDetector& detector) const noexcept;
};
