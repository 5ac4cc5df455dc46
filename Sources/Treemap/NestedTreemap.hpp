#pragma once
#include "Treemap/SquarifiedTreemap.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace bytegarden {

struct NestedTreemapOptions {
    double padding = 3;
    double headerHeight = 18;
    double minContainerWidth = 64;
    double minContainerHeight = 44;
    int maxDepth = 4;
    int maxCells = 3000;

    static NestedTreemapOptions defaultOptions() { return {}; }
    bool operator==(const NestedTreemapOptions&) const = default;
};

template <class ID>
struct NestedPlacement {
    ID id;
    std::optional<ID> parentID;
    LayoutRect rect;
    int depth = 0;
    double weight = 0;
    bool isExpanded = false;

    // Room for the children of an opened cell: padding on every side, then the header band.
    LayoutRect interior(const NestedTreemapOptions& options) const {
        return rect.insetBy(options.padding).insetTop(options.headerHeight);
    }

    bool operator==(const NestedPlacement&) const = default;
};

template <class ID>
struct NestedTreemapLayout {
    std::vector<NestedPlacement<ID>> placements; // depth first, parents before their children
    std::vector<ID> omitted;
    LayoutRect bounds;
    NestedTreemapOptions options;
    bool truncated = false;

    // The innermost cell under the point; the earliest among equally deep ones.
    std::optional<NestedPlacement<ID>> hitTest(double x, double y) const {
        const NestedPlacement<ID>* best = nullptr;
        for (const auto& p : placements)
            if (p.rect.contains(x, y) && (!best || p.depth > best->depth)) best = &p;
        if (!best) return std::nullopt;
        return *best;
    }

    std::optional<NestedPlacement<ID>> placement(const ID& id) const {
        for (const auto& p : placements)
            if (p.id == id) return p;
        return std::nullopt;
    }

    VisiblePlacements<NestedPlacement<ID>> visible(double minimum) const { return visiblePlacements(placements, minimum); }
};

struct NestedTreemap {
    // `children` gets a cell's id and its full rectangle; none or an empty list leaves the cell closed.
    template <class ID>
    using ChildrenFunction = std::function<std::optional<std::vector<TreemapItem<ID>>>(const ID&, const LayoutRect&)>;

    template <class ID>
    static NestedTreemapLayout<ID> layout(const std::vector<TreemapItem<ID>>& items, const LayoutRect& rect,
                                          const NestedTreemapOptions& options, const ChildrenFunction<ID>& children) {
        NestedTreemapLayout<ID> out;
        out.bounds = rect;
        out.options = options;
        place<ID>(out, items, rect, 0, std::nullopt, children);
        if (static_cast<long long>(out.placements.size()) >= options.maxCells) out.truncated = true;
        return out;
    }

private:
    template <class ID>
    static void place(NestedTreemapLayout<ID>& out, const std::vector<TreemapItem<ID>>& items, const LayoutRect& rect,
                      int depth, const std::optional<ID>& parent, const ChildrenFunction<ID>& children) {
        const auto& options = out.options;
        auto flat = SquarifiedTreemap::layout(items, rect);
        out.omitted.insert(out.omitted.end(), flat.omitted.begin(), flat.omitted.end());
        if (depth == 0) out.placements.reserve(flat.placements.size() + std::min<std::size_t>(flat.placements.size(), 4096));
        for (auto& placed : flat.placements) {
            NestedPlacement<ID> cell{placed.id, parent, placed.rect, depth, placed.weight, false};
            bool mayOpen = depth < options.maxDepth && placed.rect.width >= options.minContainerWidth &&
                           placed.rect.height >= options.minContainerHeight;
            if (static_cast<long long>(out.placements.size()) >= options.maxCells) {
                out.truncated = true;
                out.placements.push_back(std::move(cell));
                continue;
            }
            if (!mayOpen) {
                out.placements.push_back(std::move(cell));
                continue;
            }
            auto kids = children ? children(cell.id, cell.rect) : std::nullopt;
            if (!kids || kids->empty()) {
                out.placements.push_back(std::move(cell));
                continue;
            }
            LayoutRect inner = cell.interior(options);
            if (inner.width <= 0 || inner.height <= 0) {
                out.placements.push_back(std::move(cell));
                continue;
            }
            cell.isExpanded = true;
            ID id = cell.id;
            out.placements.push_back(std::move(cell));
            place<ID>(out, *kids, inner, depth + 1, std::optional<ID>(id), children);
        }
    }
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::NestedTreemapOptions> {
    std::size_t operator()(const bytegarden::NestedTreemapOptions& o) const noexcept {
        std::hash<double> h;
        std::size_t s = h(o.padding);
        s = bytegarden::hashCombine(s, h(o.headerHeight));
        s = bytegarden::hashCombine(s, h(o.minContainerWidth));
        s = bytegarden::hashCombine(s, h(o.minContainerHeight));
        s = bytegarden::hashCombine(s, std::hash<int>{}(o.maxDepth));
        return bytegarden::hashCombine(s, std::hash<int>{}(o.maxCells));
    }
};

template <class ID>
struct std::hash<bytegarden::NestedPlacement<ID>> {
    std::size_t operator()(const bytegarden::NestedPlacement<ID>& p) const noexcept {
        std::size_t s = std::hash<ID>{}(p.id);
        s = bytegarden::hashCombine(s, p.parentID ? std::hash<ID>{}(*p.parentID) + 1 : 0);
        s = bytegarden::hashCombine(s, std::hash<bytegarden::LayoutRect>{}(p.rect));
        s = bytegarden::hashCombine(s, std::hash<int>{}(p.depth));
        s = bytegarden::hashCombine(s, std::hash<double>{}(p.weight));
        return bytegarden::hashCombine(s, p.isExpanded ? 1 : 0);
    }
};

