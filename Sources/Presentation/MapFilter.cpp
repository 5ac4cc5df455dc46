/*
 * Keeps the selections behind the explorer's fading and works out which items stay bright. The
 * toggles only edit their own set, so after a detector changes the caller refills highlighted,
 * which dims() consults as soon as a detector is chosen.
 */
#include "Presentation/MapFilter.hpp"

namespace bytegarden {

namespace {
template <class Set, class Value>
void toggle(Set& set, const Value& value) {
    // erase() returns how many elements it removed, so zero means the value was absent and has to
    // be added.
    if (!set.erase(value)) set.insert(value);
}

// Order-independent hash of a set.
template <class Set>
std::size_t setHash(const Set& set) {
    // Two equal sets may iterate in different orders; a wrapping sum comes out the same for both,
    // as operator== requires of the hash.
    std::size_t sum = 0;
    std::hash<typename Set::value_type> h;
    for (const auto& v : set) sum += h(v) * 0x9e3779b97f4a7c15ULL + 1;
    return sum ^ set.size();
}
} // namespace

void MapFilter::toggleKind(CategoryColor category) { toggle(kinds, category); }
void MapFilter::toggleDetector(const std::string& detectorID) { toggle(detectors, detectorID); }

void MapFilter::clear() {
    kinds.clear();
    detectors.clear();
    highlighted.clear();
}

std::unordered_set<NodeID> MapFilter::highlightSet(const std::vector<NodeID>& matches,
                                                   const std::function<std::optional<NodeID>(const NodeID&)>& parent) {
    constexpr int stepBudget = 4096;
    std::unordered_set<NodeID> result;
    for (const auto& match : matches) {
        std::optional<NodeID> current = match;
        for (int step = 0; step < stepBudget && current; ++step) {
            // This also ends the walk if the parents form a loop.
            if (!result.insert(*current).second) break; // its walk already took in everything above
            current = parent(*current);
        }
    }
    return result;
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::MapFilter>::operator()(const bytegarden::MapFilter& filter) const noexcept {
    std::size_t s = bytegarden::setHash(filter.kinds);
    s = s * 31 + bytegarden::setHash(filter.detectors);
    return s * 31 + bytegarden::setHash(filter.highlighted);
}
