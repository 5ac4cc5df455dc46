#pragma once
// Reads the colours of text as it was painted, from a grabbed image: what stands behind a text,
// the text's own colour, and the texts of a painted area (a list row drawn by its delegate).
#include "Presentation/Palette.hpp"

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <vector>

namespace bytegarden::testing {

inline double contrast(const QColor& a, const QColor& b) {
    auto rgba = [](const QColor& c) { return RGBA{c.redF(), c.greenF(), c.blueF(), 1.0}; };
    return RGBA::contrast(rgba(a), rgba(b));
}

// The colour painted most often in a rectangle of the image: what stands behind a text there. The
// rectangle's edges are left out, where a frame is drawn (a button's fill is a gradient, so its
// one-colour frame would otherwise win).
inline QColor backgroundIn(const QImage& image, const QRect& rect) {
    std::unordered_map<QRgb, int> counts;
    QRect inside = rect.intersected(image.rect());
    if (inside.width() > 8 && inside.height() > 8) inside.adjust(2, 2, -2, -2);
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[line[x] | 0xff000000u];
    }
    QRgb best = 0;
    int most = -1;
    for (auto [colour, count] : counts)
        if (count > most) best = colour, most = count;
    return QColor::fromRgb(best);
}

// The image's colour farthest from the background in a rectangle: the core of the glyphs of a text
// painted there, whatever colour the widget's palette names.
inline QColor strongestIn(const QImage& image, const QRect& rect, const QColor& background) {
    QColor best = background;
    double most = 1.0;
    QRect inside = rect.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            QColor colour = QColor::fromRgb(image.pixel(x, y));
            if (double ratio = contrast(colour, background); ratio > most) best = colour, most = ratio;
        }
    return best;
}

// One mark painted in an area: a word or line of text, a capsule with its text, a symbol.
struct PaintedMark {
    QRect box;
    QColor colour;     // its strongest colour
    QColor background; // what stands behind it: the colour most often painted in its box
};

// The marks painted in an area of one background: pixels that differ from it, joined into a mark
// when they lie within a few pixels across (the letters of a word) or one pixel down. Lines one
// or two pixels thin (dividers, frames) and specks are left out.
inline std::vector<PaintedMark> paintedMarks(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    const QColor background = backgroundIn(image, inside);
    const int width = inside.width(), height = inside.height();
    std::vector<int> parent(std::size_t(width * height), -1);
    auto marked = [&](int x, int y) { return parent[std::size_t(y * width + x)] >= 0; };
    auto find = [&](int i) {
        while (parent[std::size_t(i)] != i) i = parent[std::size_t(i)] = parent[std::size_t(parent[std::size_t(i)])];
        return i;
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (contrast(QColor::fromRgb(image.pixel(inside.left() + x, inside.top() + y)), background) > 1.15)
                parent[std::size_t(y * width + x)] = y * width + x;
    constexpr int across = 4, down = 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (!marked(x, y)) continue;
            for (int dy = 0; dy <= down; ++dy)
                for (int dx = -across; dx <= across; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if ((dy == 0 && dx <= 0) || nx < 0 || nx >= width || ny >= height || !marked(nx, ny)) continue;
                    parent[std::size_t(find(y * width + x))] = find(ny * width + nx);
                }
        }
    std::unordered_map<int, QRect> boxes;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (marked(x, y)) boxes[find(y * width + x)] |= QRect(inside.left() + x, inside.top() + y, 1, 1);
    std::vector<PaintedMark> marks;
    for (const auto& [root, box] : boxes) {
        if (box.width() <= 2 || box.height() <= 2) continue;
        // Behind a mark: the most frequent colour of its box with a pixel of margin, or of the area
        // when that is the mark's own colour (a small glyph fills most of its box).
        QColor behind = backgroundIn(image, box.adjusted(-1, -1, 1, 1));
        if (contrast(behind, background) > 1.15 && contrast(strongestIn(image, box, behind), behind) < 1.5)
            behind = background;
        marks.push_back({box, strongestIn(image, box, behind), behind});
    }
    std::sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) {
        return std::pair(a.box.top(), a.box.left()) < std::pair(b.box.top(), b.box.left());
    });
    return marks;
}

} // namespace bytegarden::testing
