#pragma once
// Reads the colours of text as it was painted, from a grabbed image: what stands behind a text,
// the text's own colour, and the texts of a painted area (a list row drawn by its delegate); and how
// well a control's outline stands out from what lies around it.
#include "BytegardenUI/Views/ExploreView.hpp"
#include "Presentation/Palette.hpp"

#include <QCheckBox>
#include <QColor>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRect>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>

#include <algorithm>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bytegarden::testing {

inline double contrast(const QColor& a, const QColor& b) {
    auto rgba = [](const QColor& c) { return RGBA{c.redF(), c.greenF(), c.blueF(), 1.0}; };
    return RGBA::contrast(rgba(a), rgba(b));
}

// The colour counted most often.
inline QColor mostCounted(const std::unordered_map<QRgb, int>& counts) {
    QRgb best = 0;
    int most = -1;
    for (auto [colour, count] : counts)
        if (count > most) best = colour, most = count;
    return QColor::fromRgb(best);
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
    return mostCounted(counts);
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

// The colour painted most often in the ring `margin` pixels wide around a rectangle, within `within`
// when given: what a control drawn in the rectangle stands on.
inline QColor aroundOf(const QImage& image, const QRect& box, int margin = 3, const QRect& within = {}) {
    std::unordered_map<QRgb, int> counts;
    QRect outer = box.adjusted(-margin, -margin, margin, margin).intersected(image.rect());
    if (within.isValid()) outer = outer.intersected(within);
    for (int y = outer.top(); y <= outer.bottom(); ++y)
        for (int x = outer.left(); x <= outer.right(); ++x)
            if (!box.contains(x, y)) ++counts[image.pixel(x, y) | 0xff000000u];
    return mostCounted(counts);
}

// The bounding box of what is painted in `area` over `behind`: a control's drawn shape, which may lie
// inside the rectangle the style gives it (a scroll bar's handle in its groove).
inline QRect paintedBox(const QImage& image, const QRect& area, const QColor& behind) {
    QRect box;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (contrast(QColor::fromRgb(image.pixel(x, y)), behind) > 1.15) box |= QRect(x, y, 1, 1);
    return box.isValid() ? box : area;
}

// How well the outline of a control painted in `box` stands out from `behind`: along the middle third
// of each side, the lines one to three pixels in from the edge (and the one just outside, where a
// pen's antialiased half falls) are read, and a line's colour is one that covers at least two fifths
// of it, the one that stands out most; a side reads as well as its best line, and the control as its
// weakest side, since an outline is only seen whole.
inline double boundaryContrast(const QImage& image, const QRect& box, const QColor& behind) {
    auto lineColour = [&](QPoint from, QPoint step, int length) {
        std::unordered_map<QRgb, int> counts;
        int inImage = 0;
        for (int i = 0; i < length; ++i) {
            const QPoint p = from + step * i;
            if (!image.rect().contains(p)) continue;
            ++counts[image.pixel(p) | 0xff000000u];
            ++inImage;
        }
        double best = 1.0;
        for (auto [colour, count] : counts)
            if (5 * count >= 2 * inImage) best = std::max(best, contrast(QColor::fromRgb(colour), behind));
        return best;
    };
    const int across = std::max(1, box.width() / 3), down = std::max(1, box.height() / 3);
    const int left = box.left() + (box.width() - across) / 2, top = box.top() + (box.height() - down) / 2;
    double weakest = 1e9;
    for (int side = 0; side < 4; ++side) {
        double best = 1.0;
        for (int depth = -1; depth <= 2; ++depth) {
            double ratio = 1.0;
            switch (side) {
            case 0: ratio = lineColour({left, box.top() + depth}, {1, 0}, across); break;
            case 1: ratio = lineColour({left, box.bottom() - depth}, {1, 0}, across); break;
            case 2: ratio = lineColour({box.left() + depth, top}, {0, 1}, down); break;
            default: ratio = lineColour({box.right() - depth, top}, {0, 1}, down); break;
            }
            best = std::max(best, ratio);
        }
        weakest = std::min(weakest, best);
    }
    return weakest;
}

// The style's option of a slider or scroll bar, as the control makes it for its paint.
inline QStyleOptionSlider sliderOption(const QAbstractSlider& slider) {
    QStyleOptionSlider option;
    option.initFrom(&slider);
    option.subControls = QStyle::SC_All;
    option.orientation = slider.orientation();
    option.minimum = slider.minimum();
    option.maximum = slider.maximum();
    option.sliderPosition = slider.sliderPosition();
    option.sliderValue = slider.value();
    option.singleStep = slider.singleStep();
    option.pageStep = slider.pageStep();
    // A slider runs upwards and with the reading direction; a scroll bar only turns when inverted.
    if (qobject_cast<const QScrollBar*>(&slider)) option.upsideDown = slider.invertedAppearance();
    else if (slider.orientation() == Qt::Horizontal)
        option.upsideDown = slider.invertedAppearance() != (option.direction == Qt::RightToLeft);
    else option.upsideDown = !slider.invertedAppearance();
    if (slider.orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
    return option;
}

// Where a control that a user finds by its outline draws that outline, in its own coordinates, and
// what it is called: a check box's or radio button's indicator, a framed text field, a scroll bar's
// or slider's handle, a segmented picker, a segment of the settings' palette picker. None for any
// other widget. A part of a control (an indicator, a handle) stands on the rest of the control
// around it; a whole one on what lies around the control.
inline std::optional<std::pair<QRect, QString>> controlOutline(QWidget* widget) {
    QStyle* style = widget->style();
    if (auto* check = qobject_cast<QCheckBox*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(check);
        return std::pair(style->subElementRect(QStyle::SE_CheckBoxIndicator, &option, check), check->text());
    }
    if (auto* radio = qobject_cast<QRadioButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(radio);
        return std::pair(style->subElementRect(QStyle::SE_RadioButtonIndicator, &option, radio), radio->text());
    }
    if (auto* field = qobject_cast<QLineEdit*>(widget); field && field->hasFrame())
        return std::pair(field->rect(), field->placeholderText());
    if (auto* bar = qobject_cast<QScrollBar*>(widget); bar && bar->maximum() > bar->minimum()) {
        const QStyleOptionSlider option = sliderOption(*bar);
        return std::pair(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar),
                         QStringLiteral("scroll bar handle"));
    }
    if (auto* slider = qobject_cast<QSlider*>(widget)) {
        const QStyleOptionSlider option = sliderOption(*slider);
        return std::pair(style->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider),
                         QStringLiteral("slider handle"));
    }
    if (qobject_cast<SegmentedPicker*>(widget)) return std::pair(widget->rect(), widget->accessibleName());
    if (auto* segment = qobject_cast<QPushButton*>(widget);
        segment && segment->parentWidget() && segment->parentWidget()->objectName() == QStringLiteral("PalettePicker"))
        return std::pair(segment->rect(), segment->text());
    return std::nullopt;
}

} // namespace bytegarden::testing
