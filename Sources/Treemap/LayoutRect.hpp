/*
 * A rectangle value for the treemap layouts, with edge arithmetic, shrinking, containment and
 * overlap tests, and a hash built from the same four fields that equality compares. Shrinking
 * returns a new rectangle and never yields a negative size.
 */
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

namespace bytegarden {

// A rectangle in a plane whose y axis grows downward.
struct LayoutRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // A NaN size compares false here, so it does not count as empty.
    bool isEmpty() const { return width <= 0 || height <= 0; }
    double area() const { return width * height; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }

    LayoutRect insetBy(double amount) const {
        // The origin moves by the full amount even when the size runs out: width 10 inset by 6
        // gives width 0 at x + 6.
        return {x + amount, y + amount, clampSize(width - 2 * amount), clampSize(height - 2 * amount)};
    }

    // Removes a band from the top; the top edge never passes the bottom edge.
    LayoutRect insetTop(double amount) const {
        return {x, y + std::min(height, amount), width, clampSize(height - amount)};
    }

    // Half-open: the right and bottom edges are outside.
    bool contains(double px, double py) const { return x <= px && px < x + width && y <= py && py < y + height; }

    // Edges may coincide, unlike the half-open point test.
    bool contains(const LayoutRect& other, double tolerance) const {
        return other.x >= x - tolerance && other.y >= y - tolerance && other.maxX() <= maxX() + tolerance &&
               other.maxY() <= maxY() + tolerance;
    }

    bool intersectsInterior(const LayoutRect& other, double tolerance) const {
        // Negative when the two lie apart and 0 when they only touch, so touching neighbours do
        // not intersect at tolerance 0.
        double overlapX = std::min(maxX(), other.maxX()) - std::max(x, other.x);
        double overlapY = std::min(maxY(), other.maxY()) - std::max(y, other.y);
        return overlapX > tolerance && overlapY > tolerance;
    }

    bool operator==(const LayoutRect&) const = default;

private:
    // NaN needs its own test because `v < 0` is false for it.
    static double clampSize(double v) { return (std::isnan(v) || v < 0) ? 0 : v; }
};

// Order matters: the seed is shifted and the value is not.
inline std::size_t hashCombine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

} // namespace bytegarden

template <>
struct std::hash<bytegarden::LayoutRect> {
    std::size_t operator()(const bytegarden::LayoutRect& r) const noexcept {
        std::hash<double> h;
        std::size_t s = h(r.x);
        s = bytegarden::hashCombine(s, h(r.y));
        s = bytegarden::hashCombine(s, h(r.width));
        return bytegarden::hashCombine(s, h(r.height));
    }
};
