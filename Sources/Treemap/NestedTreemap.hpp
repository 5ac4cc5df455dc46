#pragma once
#include "Treemap/SquarifiedTreemap.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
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

// Cells open largest first across the whole map, whatever their depth or their place in a list.
// While the cell budget lasts every cell that may open does, exactly as a walk of the lists would
// open them. Once it runs out, a cell opens only when it is among the largest cells whose contents
// fit the budget, counted by their share of the map and with the contents of every such cell,
// shown or not: a cell too small to open at this size keeps its part of the budget, so zooming in
// opens it without closing another. The placements come depth first, each level in its input order.
struct NestedTreemap {
    // `children` gets a cell's id and its full rectangle; none or an empty list leaves the cell
    // closed. Once the budget is reached it is also asked about cells that do not open, to count
    // their contents; a cell that is not placed at all (inside one that stays closed) gets an empty
    // rectangle. It is asked at most once per cell.
    template <class ID>
    using ChildrenFunction = std::function<std::optional<std::vector<TreemapItem<ID>>>(const ID&, const LayoutRect&)>;

    template <class ID>
    static NestedTreemapLayout<ID> layout(const std::vector<TreemapItem<ID>>& items, const LayoutRect& rect,
                                          const NestedTreemapOptions& options, const ChildrenFunction<ID>& children) {
        Opening<ID> opening(options, children);
        opening.open(items, rect);
        NestedTreemapLayout<ID> out;
        out.bounds = rect;
        out.options = options;
        out.truncated = opening.budgetReached();
        if (out.truncated) opening.keepWithinBudget();
        // The queue's memory goes before the placements take theirs: a smaller peak for a wide folder.
        opening.forgetQueue();
        opening.fill(out);
        return out;
    }

private:
    // Where a level hangs in the tree, for the order of its cells.
    struct Link {
        int depth = 0;
        std::int32_t parentLevel = -1;
        std::uint32_t parentIndex = 0;
    };

    struct Candidate {
        double share; // of the whole map, before padding and headers: the same at every size
        std::uint32_t level;
        std::uint32_t index;
    };

    // The larger share first; among equal shares the shallower cell, then the one earlier in the
    // placements' order, so the order never depends on the size of the map or of the queue.
    template <class Levels>
    static bool comesFirst(const Levels& levels, const Candidate& a, const Candidate& b) {
        if (a.share != b.share) return a.share > b.share;
        if (a.level == b.level) return a.index < b.index;
        const Link* la = &levels[a.level].link;
        const Link* lb = &levels[b.level].link;
        if (la->depth != lb->depth) return la->depth < lb->depth;
        std::uint32_t ia = a.index, ib = b.index;
        // Equally deep: they first differ in the level their ancestors share.
        for (std::int32_t pa = std::int32_t(a.level), pb = std::int32_t(b.level); pa != pb;) {
            ia = la->parentIndex;
            ib = lb->parentIndex;
            pa = la->parentLevel;
            pb = lb->parentLevel;
            la = &levels[std::size_t(pa)].link;
            lb = &levels[std::size_t(pb)].link;
        }
        return ia < ib;
    }

    // A queue of candidates, the first by `comesFirst` on top.
    template <class Levels>
    class Queue {
    public:
        explicit Queue(const Levels& levels) : levels_(levels) {}
        bool empty() const { return heap_.empty(); }
        void add(Candidate c) {
            heap_.push_back(c);
            if (heaped_) std::push_heap(heap_.begin(), heap_.end(), later());
        }
        // Starts with the top level. Each cell of it taken counts against the budget, so no more than
        // `budget` of them are ever taken: only the first `budget` go in, the larger share first and,
        // of equal shares, the earlier cell.
        void start(const std::vector<double>& shares, long long budget) {
            const auto keep = std::min(shares.size(), std::size_t(std::max(budget, 0LL)));
            heap_.reserve(keep);
            // A folder's items usually come largest first: then the first ones are the ones to keep.
            if (keep == shares.size() || std::is_sorted(shares.begin(), shares.end(), std::greater<>())) {
                for (std::size_t i = 0; i < keep; ++i) heap_.push_back({shares[i], 0, std::uint32_t(i)});
                return;
            }
            if (keep == 0) return;
            const double least = keptShare(shares, keep);
            std::size_t equal = keep;
            for (double share : shares) equal -= share > least;
            for (std::size_t i = 0; i < shares.size(); ++i)
                if (shares[i] > least || (shares[i] == least && equal > 0 && equal--))
                    heap_.push_back({shares[i], 0, std::uint32_t(i)});
        }
        // The `keep`-th largest share. A sample gives a bound below it, so that only the few shares
        // above the bound are ordered, not the whole level.
        static double keptShare(const std::vector<double>& shares, std::size_t keep) {
            const std::size_t step = std::max<std::size_t>(1, shares.size() / 1024);
            std::vector<double> sample;
            for (std::size_t i = 0; i < shares.size(); i += step) sample.push_back(shares[i]);
            const std::size_t rank = std::min(sample.size() - 1, 2 * keep * sample.size() / shares.size() + 8);
            std::nth_element(sample.begin(), sample.begin() + std::ptrdiff_t(rank), sample.end(), std::greater<>());
            std::vector<double> above;
            for (double share : shares)
                if (share >= sample[rank]) above.push_back(share);
            // A sample that missed the largest shares: order them all.
            if (above.size() < keep) above = shares;
            std::nth_element(above.begin(), above.begin() + std::ptrdiff_t(keep - 1), above.end(), std::greater<>());
            return above[keep - 1];
        }
        void forget() {
            std::vector<Candidate>().swap(heap_);
            heaped_ = false;
        }
        Candidate take() {
            if (!heaped_) std::make_heap(heap_.begin(), heap_.end(), later());
            heaped_ = true;
            std::pop_heap(heap_.begin(), heap_.end(), later());
            Candidate c = heap_.back();
            heap_.pop_back();
            return c;
        }

    private:
        auto later() const {
            return [this](const Candidate& a, const Candidate& b) { return comesFirst(levels_, b, a); };
        }
        const Levels& levels_;
        std::vector<Candidate> heap_;
        bool heaped_ = false; // the first level goes in whole, then becomes a heap at once
    };

    // The shares of a level's items, in input order, from the share of the cell that holds them.
    template <class ID>
    static std::vector<double> sharesOf(const std::vector<TreemapPlacement<ID>>& placed, double parentShare) {
        double total = 0;
        for (const auto& p : placed) total += p.weight;
        std::vector<double> shares;
        shares.reserve(placed.size());
        for (const auto& p : placed) shares.push_back(total > 0 ? parentShare * (p.weight / total) : 0);
        return shares;
    }

    template <class ID>
    class Opening {
    public:
        Opening(const NestedTreemapOptions& options, const ChildrenFunction<ID>& children)
            : options_(options), children_(children) {}

        // Opens, largest first, every cell that may until the placed cells reach the budget.
        void open(const std::vector<TreemapItem<ID>>& items, const LayoutRect& rect) {
            addLevel(items, rect, Link{}, 1.0);
            while (!queue_.empty() && placed_ < options_.maxCells) {
                const Candidate next = queue_.take();
                // The top level is placed before any choice is made, so its cells count as the queue
                // reaches them; the cells of an opened level count at once, since a level is placed whole.
                if (next.level == 0) ++placed_;
                const Level& level = levels_[next.level];
                if (!openableBySize(level.flat.placements[next.index].rect, level.link.depth)) continue;
                const auto cell = level.flat.placements[next.index];
                level.asked[next.index] = true;
                auto kids = children_ ? children_(cell.id, cell.rect) : std::nullopt;
                if (!kids || kids->empty()) continue;
                const LayoutRect inner = cell.rect.insetBy(options_.padding).insetTop(options_.headerHeight);
                if (inner.width <= 0 || inner.height <= 0) {
                    level.dropped.emplace(next.index, std::move(*kids));
                    continue;
                }
                levels_[next.level].opened[next.index] = std::int32_t(levels_.size());
                addLevel(*kids, inner, Link{level.link.depth + 1, std::int32_t(next.level), next.index}, next.share);
            }
            reached_ = placed_ >= options_.maxCells;
        }

        bool budgetReached() const { return reached_; }
        void forgetQueue() { queue_.forget(); }

        // Counts the budget again in the same order, now with the contents of every cell that may
        // hold some, opened or not, and closes each opened cell that comes after the budget runs out.
        void keepWithinBudget() {
            // Only an opened cell can close: the count stops once it has met every one.
            long long waiting = 0;
            for (const auto& level : levels_)
                for (auto opened : level.opened) waiting += opened >= 0;
            if (waiting == 0) return;
            std::vector<std::vector<bool>> kept(levels_.size());
            for (std::size_t l = 0; l < levels_.size(); ++l) kept[l].assign(levels_[l].opened.size(), false);
            std::vector<Counted> counted;
            Queue<std::vector<Counted>> queue(counted);
            counted.push_back({Link{}, 0, {}, {}});
            queue.start(levels_[0].shares, options_.maxCells);
            long long count = 0;
            while (!queue.empty() && count < options_.maxCells && waiting > 0) {
                const Candidate next = queue.take();
                if (next.level == 0) ++count;
                const std::int32_t real = counted[next.level].real;
                const std::int32_t opened = real >= 0 ? levels_[std::size_t(real)].opened[next.index] : -1;
                if (opened >= 0) {
                    kept[std::size_t(real)][next.index] = true;
                    --waiting;
                }
                const Link link{counted[next.level].link.depth + 1, std::int32_t(next.level), next.index};
                if (link.depth > options_.maxDepth) continue;
                Counted inside{link, opened, {}, {}};
                std::size_t size = 0;
                if (opened >= 0) {
                    size = levels_[std::size_t(opened)].shares.size();
                } else {
                    auto kids = contents(counted[next.level], next.index);
                    if (!kids) continue;
                    // The items a layout would place: those of a usable weight, in input order.
                    std::vector<TreemapPlacement<ID>> placed;
                    for (auto& kid : *kids)
                        if (std::isfinite(kid.weight) && kid.weight > 0) placed.push_back({std::move(kid.id), {}, kid.weight});
                    for (auto& p : placed) inside.ids.push_back(std::move(p.id));
                    inside.shares = sharesOf(placed, next.share);
                    size = inside.ids.size();
                }
                if (size == 0) continue;
                count += static_cast<long long>(size);
                const auto index = std::uint32_t(counted.size());
                counted.push_back(std::move(inside));
                const auto& shares = opened >= 0 ? levels_[std::size_t(opened)].shares : counted.back().shares;
                for (std::size_t i = 0; i < size; ++i) queue.add({shares[i], index, std::uint32_t(i)});
            }
            if (waiting == 0) return;
            for (std::size_t l = 0; l < levels_.size(); ++l)
                for (std::size_t i = 0; i < kept[l].size(); ++i)
                    if (!kept[l][i]) levels_[l].opened[i] = -1;
        }

        // Depth first, parents before their children, each level in its input order; the omitted ids
        // of the top level first, then those of each opened cell in that same order.
        void fill(NestedTreemapLayout<ID>& out) const {
            std::size_t cells = 0;
            for (const auto& level : levels_) cells += level.flat.placements.size();
            out.placements.reserve(cells);
            fillLevel(out, 0, std::nullopt);
        }

    private:
        // One flat layout: the top level, or the children of one opened cell.
        struct Level {
            Link link;
            TreemapLayout<ID> flat;
            std::vector<double> shares;
            std::vector<std::int32_t> opened; // by placement: the level of its children, or -1
            mutable std::vector<bool> asked;  // by placement: `children` was called for it
            // Children of a cell with no room inside, kept for the count of the budget.
            mutable std::unordered_map<std::uint32_t, std::vector<TreemapItem<ID>>> dropped;
        };
        // A level as the budget counts it: placed (`real` is its level, which holds its cells) or
        // only counted (its cells are here).
        struct Counted {
            Link link;
            std::int32_t real = -1;
            std::vector<ID> ids;
            std::vector<double> shares;
        };

        void addLevel(const std::vector<TreemapItem<ID>>& items, const LayoutRect& rect, Link link, double share) {
            Level level;
            level.link = link;
            level.flat = SquarifiedTreemap::layout(items, rect);
            level.shares = sharesOf(level.flat.placements, share);
            const auto count = level.flat.placements.size();
            level.opened.assign(count, -1);
            level.asked.assign(count, false);
            const auto index = std::uint32_t(levels_.size());
            levels_.push_back(std::move(level));
            const Level& added = levels_.back();
            if (link.depth == 0) {
                queue_.start(added.shares, options_.maxCells);
                return;
            }
            for (std::size_t i = 0; i < count; ++i)
                if (openableBySize(added.flat.placements[i].rect, link.depth))
                    queue_.add({added.shares[i], index, std::uint32_t(i)});
            placed_ += static_cast<long long>(count);
        }

        // The children of a counted cell: as asked while opening, else asked now.
        std::optional<std::vector<TreemapItem<ID>>> contents(const Counted& level, std::uint32_t index) const {
            if (level.real < 0) return children_ ? children_(level.ids[index], LayoutRect{}) : std::nullopt;
            const Level& placed = levels_[std::size_t(level.real)];
            if (placed.asked[index]) {
                auto found = placed.dropped.find(index);
                if (found == placed.dropped.end()) return std::nullopt;
                return found->second;
            }
            placed.asked[index] = true;
            const auto& cell = placed.flat.placements[index];
            return children_ ? children_(cell.id, cell.rect) : std::nullopt;
        }

        bool openableBySize(const LayoutRect& r, int depth) const {
            return depth < options_.maxDepth && r.width >= options_.minContainerWidth &&
                   r.height >= options_.minContainerHeight;
        }

        void fillLevel(NestedTreemapLayout<ID>& out, std::size_t index, const std::optional<ID>& parent) const {
            const Level& level = levels_[index];
            out.omitted.insert(out.omitted.end(), level.flat.omitted.begin(), level.flat.omitted.end());
            for (std::size_t i = 0; i < level.flat.placements.size(); ++i) {
                const auto& placed = level.flat.placements[i];
                const bool expanded = level.opened[i] >= 0;
                out.placements.push_back({placed.id, parent, placed.rect, level.link.depth, placed.weight, expanded});
                if (expanded) fillLevel(out, std::size_t(level.opened[i]), std::optional<ID>(placed.id));
            }
        }

        const NestedTreemapOptions& options_;
        const ChildrenFunction<ID>& children_;
        std::vector<Level> levels_;
        Queue<std::vector<Level>> queue_{levels_};
        long long placed_ = 0;
        bool reached_ = false;
    };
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

