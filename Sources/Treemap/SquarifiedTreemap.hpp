#pragma once
#include "Treemap/LayoutRect.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace bytegarden {

template <class ID>
struct TreemapItem {
    ID id;
    double weight = 0;
    bool operator==(const TreemapItem&) const = default;
};

template <class ID>
struct TreemapPlacement {
    ID id;
    LayoutRect rect;
    double weight = 0; // the item's own weight, not its scaled area
    bool operator==(const TreemapPlacement&) const = default;
};

template <class Placement>
struct VisiblePlacements {
    std::vector<Placement> drawn;
    int hiddenCount = 0;
};

template <class Placement>
VisiblePlacements<Placement> visiblePlacements(const std::vector<Placement>& placements, double minimum) {
    VisiblePlacements<Placement> out;
    for (const auto& p : placements) {
        if (p.rect.width >= minimum && p.rect.height >= minimum)
            out.drawn.push_back(p);
        else
            ++out.hiddenCount;
    }
    return out;
}

template <class ID>
struct TreemapLayout {
    std::vector<TreemapPlacement<ID>> placements; // input order
    std::vector<ID> omitted;                      // rejected weights, input order
    LayoutRect bounds;

    std::optional<TreemapPlacement<ID>> placement(const ID& id) const {
        for (const auto& p : placements)
            if (p.id == id) return p;
        return std::nullopt;
    }

    std::optional<TreemapPlacement<ID>> hitTest(double x, double y) const {
        for (const auto& p : placements)
            if (p.rect.contains(x, y)) return p;
        return std::nullopt;
    }

    VisiblePlacements<TreemapPlacement<ID>> visible(double minimum) const { return visiblePlacements(placements, minimum); }
};

namespace squarified_detail {

// Candidates are laid out in sorted order, so a row is a contiguous range of them.
struct Candidate {
    std::uint64_t key; // orders by weight, largest first
    std::uint32_t index; // position among the placements, which is input order
};

// Positive finite doubles order like their bit patterns; the complement puts the largest first.
inline std::uint64_t descendingKey(double weight) {
    std::uint64_t bits;
    std::memcpy(&bits, &weight, sizeof bits);
    return ~bits;
}

inline double weightOf(std::uint64_t key) {
    std::uint64_t bits = ~key;
    double weight;
    std::memcpy(&weight, &bits, sizeof weight);
    return weight;
}

// Stable LSD radix sort on the key: equal weights keep input order.
inline void sortCandidates(std::vector<Candidate>& candidates) {
    if (candidates.size() < 256) {
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            return a.key != b.key ? a.key < b.key : a.index < b.index;
        });
        return;
    }
    // All digit histograms in one read; a digit that every key shares is skipped.
    constexpr int bits = 11;
    constexpr int passes = (64 + bits - 1) / bits;
    constexpr std::size_t buckets = std::size_t{1} << bits;
    constexpr std::uint64_t mask = buckets - 1;
    const std::size_t n = candidates.size();
    std::vector<std::size_t> counts(passes * buckets);
    for (const auto& c : candidates)
        for (int p = 0; p < passes; ++p) ++counts[p * buckets + ((c.key >> (p * bits)) & mask)];
    std::vector<Candidate> buffer(n);
    std::vector<Candidate>* from = &candidates;
    std::vector<Candidate>* to = &buffer;
    for (int p = 0; p < passes; ++p) {
        const int shift = p * bits;
        std::size_t* count = &counts[p * buckets];
        if (count[(from->front().key >> shift) & mask] == n) continue; // nothing moves
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            std::size_t here = count[b];
            count[b] = sum;
            sum += here;
        }
        Candidate* out = to->data();
        for (const auto& c : *from) out[count[(c.key >> shift) & mask]++] = c;
        std::swap(from, to);
    }
    if (from != &candidates) candidates.swap(buffer);
}

inline double worst(double sum, double maxArea, double minArea, double side) {
    if (!(side > 0)) return std::numeric_limits<double>::infinity();
    double s2 = sum * sum;
    double side2 = side * side;
    double a = side2 * maxArea / s2;
    double b = s2 / (side2 * minArea);
    if (std::isnan(a) || std::isnan(b)) return a;
    return std::max(a, b);
}

// Lays the strip [begin, end) along the left or top edge; returns what is left of r.
template <class Placement>
inline LayoutRect layoutRow(const Candidate* row, const double* areas, std::size_t count, double sum, const LayoutRect& r,
                            Placement* result) {
    if (r.width >= r.height) {
        double t = r.height > 0 ? sum / r.height : 0;
        double cursor = r.y;
        for (std::size_t i = 0; i < count; ++i) {
            double h = t != 0 ? areas[i] / t : 0;
            double stored = i + 1 == count ? (r.y + r.height) - cursor : h;
            result[row[i].index].rect = LayoutRect{r.x, cursor, t, std::max(stored, 0.0)};
            cursor += h;
        }
        return {r.x + t, r.y, std::max(r.width - t, 0.0), r.height};
    }
    double t = r.width > 0 ? sum / r.width : 0;
    double cursor = r.x;
    for (std::size_t i = 0; i < count; ++i) {
        double w = t != 0 ? areas[i] / t : 0;
        double stored = i + 1 == count ? (r.x + r.width) - cursor : w;
        result[row[i].index].rect = LayoutRect{cursor, r.y, std::max(stored, 0.0), t};
        cursor += w;
    }
    return {r.x, r.y + t, r.width, std::max(r.height - t, 0.0)};
}

// The last row fills what is left whole, so no drift gap remains at the far edge.
template <class Placement>
inline void layoutFinalRow(const Candidate* row, const double* areas, std::size_t count, double sum,
                           const LayoutRect& r, Placement* result) {
    bool column = r.width >= r.height;
    double cursor = column ? r.y : r.x;
    for (std::size_t i = 0; i < count; ++i) {
        bool last = i + 1 == count;
        if (column) {
            double h = sum > 0 ? areas[i] * r.height / sum : 0;
            double stored = last ? (r.y + r.height) - cursor : h;
            result[row[i].index].rect = LayoutRect{r.x, cursor, r.width, std::max(stored, 0.0)};
            cursor += h;
        } else {
            double w = sum > 0 ? areas[i] * r.width / sum : 0;
            double stored = last ? (r.x + r.width) - cursor : w;
            result[row[i].index].rect = LayoutRect{cursor, r.y, std::max(stored, 0.0), r.height};
            cursor += w;
        }
    }
}

} // namespace squarified_detail

struct SquarifiedTreemap {
    template <class ID>
    static TreemapLayout<ID> layout(const std::vector<TreemapItem<ID>>& items, const LayoutRect& rect) {
        using namespace squarified_detail;
        TreemapLayout<ID> out;
        out.bounds = rect;
        // Only a size at or below zero leaves no room; a size that is not a number is laid out as given.
        bool room = !(rect.width <= 0 || rect.height <= 0);
        // Placements are made in input order up front; the strips then fill in their rectangles,
        // addressed by a candidate's position among the placements.
        std::vector<Candidate> candidates;
        if (room) {
            candidates.reserve(items.size());
            out.placements.reserve(items.size());
        }
        for (const auto& item : items) {
            double w = item.weight;
            if (!std::isfinite(w) || w <= 0) {
                out.omitted.push_back(item.id);
            } else if (room) {
                candidates.push_back({descendingKey(w), static_cast<std::uint32_t>(out.placements.size())});
                out.placements.push_back({item.id, LayoutRect{}, w});
            }
        }
        if (candidates.empty()) return out;

        sortCandidates(candidates);
        // The weight comes back from the key, which keeps these passes sequential.
        std::vector<double> areas(candidates.size());
        double total = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            areas[i] = weightOf(candidates[i].key);
            total += areas[i];
        }
        double scale = (rect.width * rect.height) / total;
        for (auto& a : areas) a *= scale;

        auto* result = out.placements.data();
        LayoutRect remaining = rect;
        std::size_t rowStart = 0;
        double sum = 0, maxArea = 0, minArea = 0;
        double side = std::min(remaining.width, remaining.height);
        double current = 0; // worst ratio of the open row at this side
        for (std::size_t c = 0; c < candidates.size();) {
            double area = areas[c];
            if (c == rowStart) {
                sum = maxArea = minArea = area;
                side = std::min(remaining.width, remaining.height);
                current = worst(sum, maxArea, minArea, side);
                ++c;
                continue;
            }
            double grownSum = sum + area;
            double grownMax = std::max(maxArea, area);
            double grownMin = std::min(minArea, area);
            double next = worst(grownSum, grownMax, grownMin, side);
            if (current < next || std::isnan(current) || std::isnan(next)) {
                remaining = layoutRow(&candidates[rowStart], &areas[rowStart], c - rowStart, sum, remaining, result);
                rowStart = c; // the same candidate starts the next row
                continue;
            }
            sum = grownSum;
            maxArea = grownMax;
            minArea = grownMin;
            current = next;
            ++c;
        }
        layoutFinalRow(&candidates[rowStart], &areas[rowStart], candidates.size() - rowStart, sum, remaining, result);
        return out;
    }
};

} // namespace bytegarden

template <class ID>
struct std::hash<bytegarden::TreemapItem<ID>> {
    std::size_t operator()(const bytegarden::TreemapItem<ID>& item) const noexcept {
        return bytegarden::hashCombine(std::hash<ID>{}(item.id), std::hash<double>{}(item.weight));
    }
};

template <class ID>
struct std::hash<bytegarden::TreemapPlacement<ID>> {
    std::size_t operator()(const bytegarden::TreemapPlacement<ID>& placement) const noexcept {
        std::size_t s = std::hash<ID>{}(placement.id);
        s = bytegarden::hashCombine(s, std::hash<bytegarden::LayoutRect>{}(placement.rect));
        return bytegarden::hashCombine(s, std::hash<double>{}(placement.weight));
    }
};
