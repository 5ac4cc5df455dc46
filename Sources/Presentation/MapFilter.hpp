#pragma once
#include "Domain/Identifiers.hpp"
#include "Presentation/Palette.hpp"

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace bytegarden {

// The explorer's fading filter: kinds and detector matches left bright, the rest drawn faded.
struct MapFilter {
    std::unordered_set<CategoryColor> kinds;
    std::unordered_set<std::string> detectors;
    std::unordered_set<NodeID> highlighted; // matches of the selected detectors and everything above them

    bool isActive() const { return !kinds.empty() || !detectors.empty(); }
    bool dims(const NodeID& id, CategoryColor category) const {
        if (!kinds.empty() && !kinds.contains(category)) return true;
        return !detectors.empty() && !highlighted.contains(id);
    }
    void toggleKind(CategoryColor category);
    void toggleDetector(const std::string& detectorID);
    void clear();

    // Each match and the items above it; a walk stops at an item already collected or after 4096 steps.
    static std::unordered_set<NodeID> highlightSet(const std::vector<NodeID>& matches,
                                                   const std::function<std::optional<NodeID>(const NodeID&)>& parent);

    bool operator==(const MapFilter&) const = default;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::MapFilter> {
    std::size_t operator()(const bytegarden::MapFilter& filter) const noexcept;
};
