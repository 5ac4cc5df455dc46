/*
 * Turns risk levels into text and back, for JSON and for hashing, and hashes whole detectors. The
 * text from toText is the one spelling: parsing searches it, JSON writes it, and the hash of a
 * level is taken from it.
 */
#include "Insights/StorageDetector.hpp"

#include <string>

namespace bytegarden {

std::string_view toText(RiskLevel risk) noexcept {
    switch (risk) {
    case RiskLevel::low: return "low";
    case RiskLevel::medium: return "medium";
    case RiskLevel::high: return "high";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "low";
}

// A new level must also join allRiskLevels, or its text will not parse back.
std::optional<RiskLevel> parseRiskLevel(std::string_view text) noexcept {
    for (auto risk : allRiskLevels)
        if (toText(risk) == text) return risk;
    return std::nullopt;
}

std::string_view label(RiskLevel risk) noexcept {
    switch (risk) {
    case RiskLevel::low: return "Usually safe to remove";
    case RiskLevel::medium: return "Check before removing";
    case RiskLevel::high: return "Keep unless you are sure";
    }
    return "Usually safe to remove";
}

void to_json(nlohmann::json& j, RiskLevel risk) { j = std::string(toText(risk)); }

// Both checks throw before the assignment, so a failed read leaves risk as it was.
void from_json(const nlohmann::json& j, RiskLevel& risk) {
    if (!j.is_string())
        throw nlohmann::json::type_error::create(302, "type must be string, but is " + std::string(j.type_name()), &j);
    const auto& text = j.get_ref<const std::string&>();
    auto parsed = parseRiskLevel(text);
    if (!parsed)
        throw nlohmann::json::other_error::create(
            501, "Cannot initialize RiskLevel from invalid String value " + text, &j);
    risk = *parsed;
}

} // namespace bytegarden

// Mixes the same fields that the defaulted equality compares, so equal detectors hash equally; a
// field left out of equality must stay out here.
std::size_t std::hash<bytegarden::StorageDetector>::operator()(const bytegarden::StorageDetector& d) const noexcept {
    using bytegarden::mixHash;
    std::hash<std::string> text;
    std::size_t seed = text(d.id);
    seed = mixHash(seed, text(d.title));
    seed = mixHash(seed, text(d.whatItIs));
    seed = mixHash(seed, text(d.whyLarge));
    seed = mixHash(seed, text(d.recommendation));
    seed = mixHash(seed, std::hash<bytegarden::RiskLevel>{}(d.risk));
    for (const auto& clause : d.clauses) seed = mixHash(seed, std::hash<bytegarden::PathClause>{}(clause));
    seed = mixHash(seed, d.clauses.size());
    seed = mixHash(seed, d.collapseNested ? 1 : 0);
    return mixHash(seed, text(d.method));
}
