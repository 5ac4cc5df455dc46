/*
 * Paints treemap cells with QPainter: rounded boxes, headers and labels cut to fit, hatching and
 * outlines. cellLook settles a cell's colour, depth shade and filter dimming from the per-paint
 * CellPaint, and both the full drawing and the SmallLeaves batch start from it. Containers are
 * translucent, so containerInside works out the colour they show, which serves as the backdrop for
 * judging label contrast on their children. SmallLeaves collects leaves through add, grouped by
 * fill, and draw paints and empties the batch.
 */
#include "BytegardenUI/Views/TreemapCell.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"

#include "Presentation/Format.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <optional>

namespace bytegarden {

namespace {

constexpr qreal cornerRadius = 3;
constexpr double fadedFactor = 0.16;
// A faded container's header keeps 0.35 of its ink where the fill keeps 0.16, so the name still
// stands out from the tint.
constexpr double fadedHeaderInk = 0.35;
constexpr qreal labelMinWidth = 40;
constexpr qreal labelMinHeight = 15;
constexpr qreal sizeLineMinHeight = 32;
constexpr qreal hatchSpacing = 8;
constexpr double minimumLabelContrast = 4.5;

// Scales the alpha the colour already has, so factors stack: 0.5 scaled by 0.16 gives 0.08.
QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

// Sized in pixels, not points, so the fixed text offsets and minimum cell sizes hold whatever the
// screen's logical DPI.
QFont cellFont(int pixels, QFont::Weight weight) {
    QFont font;
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}


// A text at its natural size with its top-leading corner at the point; the clip cuts it.
void drawTextAt(QPainter& painter, const QString& text, const QFont& font, qreal ascent, const QColor& color,
                QPointF topLeft) {
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QPointF(topLeft.x(), topLeft.y() + ascent), text);
}

// What of `text` fits in `room` points: all of it, or its start and an ellipsis; empty when not
// even the ellipsis fits.
QString fitted(const QString& text, const QFontMetricsF& metrics, qreal room) {
    if (metrics.horizontalAdvance(text) <= room) return text;
    if (metrics.horizontalAdvance(QStringLiteral("\u2026")) > room) return QString();
    return metrics.elidedText(text, Qt::ElideRight, room);
}

// base is the plain fill colour; users of the look apply shade and fading themselves. bucket is
// set only when colouring by age and otherwise stays 0.
struct CellLook {
    std::size_t categoryIndex = 0;
    int bucket = 0;
    QColor base;
    double shade = 0;
    bool faded = false;
};

// The category is worked out in both colour modes, because the filter dims by it even when the
// fill comes from the age.
CellLook cellLook(const NestedPlacement<NodeID>& placement, const FileNode& node, const CellPaint& paint) {
    CellLook look;
    const CategoryColor category = ExploreModel::category(node);
    look.categoryIndex = static_cast<std::size_t>(category);
    if (paint.colorMode == ColorMode::kind) {
        // The category's numeric value is used unchecked as the index, so it must stay below the
        // size of categoryFills.
        look.base = paint.categoryFills[look.categoryIndex];
    } else {
        // The clamp keeps the index inside the five ageFills: a bucket of 7 would read slot 4.
        look.bucket = std::clamp(ExploreModel::ageBucket(node, paint.now), 0, 4);
        look.base = paint.ageFills[std::size_t(look.bucket)];
    }
    look.shade = depthShade(placement.depth);
    look.faded = paint.filter && paint.filter->dims(node.id, category);
    return look;
}

// A container's fill: a light tint of its colour, fainter with depth.
double containerOpacity(const CellLook& look) {
    // At depth 0 this is 0.18 + 0.08 = 0.26; at the full shade of 0.4 it is 0.188. Fading takes
    // 0.26 down to about 0.042. Drawing and containerInside must share this value, or the computed
    // backdrop would differ from the painted one.
    return (0.18 * (1 - look.shade) + 0.08) * (look.faded ? fadedFactor : 1.0);
}

} // namespace

// Keeps only the filter's address, so the filter must outlive this object. Members are initialised
// in the order they are declared, so the fonts must stay declared ahead of the metrics built from
// them.
CellPaint::CellPaint(const Theme& theme, const MapFilter& filter, ColorMode colorMode, double headerHeight,
                     double minimumCell, Date now)
    : theme(theme), filter(&filter), now(now), colorMode(colorMode), headerHeight(headerHeight),
      minimumCell(minimumCell), headerFont(cellFont(11, QFont::DemiBold)), sizeFont(cellFont(10, QFont::Normal)),
      headerMetrics(headerFont), sizeMetrics(sizeFont) {
    headerAscent = headerMetrics.ascent();
    sizeAscent = sizeMetrics.ascent();
    // Slots are filled by position in allCategoryColors but read by the category's numeric value,
    // so the list must follow the enum's order and hold no more than seven entries.
    for (std::size_t i = 0; i < allCategoryColors.size(); ++i)
        categoryFills[i] = toQColor(categoryFill(allCategoryColors[i], theme.scheme, theme.style));
    for (int bucket = 0; bucket < 5; ++bucket) ageFills[std::size_t(bucket)] = theme.age(bucket);
    ink = toQColor(theme.palette.ink);
    canvas = toQColor(theme.palette.canvas);
    accentStrong = toQColor(theme.palette.accentStrong);
    backdrop = toQColor(theme.palette.surface);
}

// With a tail 40 wide and an ellipsis 10 wide, a room of 60 leaves 20 for the name, which is
// shortened before the whole size. A room of 45 leaves 5, too little for the ellipsis, so the name
// alone gets all 45.
QString headerText(const QString& name, const QString& size, const QFontMetricsF& metrics, qreal room) {
    const QString tail = QStringLiteral("  ") + size;
    const QString whole = name + tail;
    if (metrics.horizontalAdvance(whole) <= room) return whole;
    // The size stays whole; the name gives way, down to an ellipsis, then the size goes too.
    const qreal nameRoom = room - metrics.horizontalAdvance(tail);
    if (metrics.horizontalAdvance(QStringLiteral("\u2026")) <= nameRoom) return fitted(name, metrics, nameRoom) + tail;
    return fitted(name, metrics, room);
}

// Depths 0 to 3 give 0, 0.12, 0.24 and 0.36; depth 4 would give 0.48 and is held at 0.4. A
// negative depth counts as 0.
double depthShade(int depth) {
    return std::min(0.4, 0.12 * std::max(depth, 0));
}

void drawCell(QPainter& painter, const NestedPlacement<NodeID>& placement, const FileNode& node,
              const ExploreModel& explore, const CellPaint& paint, const QColor& backdrop, bool selected,
              bool hovered) {
    drawCellBody(painter, placement, node, explore, paint, backdrop);
    drawCellOutline(painter, placement, paint, selected, hovered);
}

// Blends the same tint that drawCellBody paints for an expanded cell, without needing to read
// pixels back from the painter.
QColor containerInside(const NestedPlacement<NodeID>& placement, const FileNode& node, const CellPaint& paint,
                       const QColor& backdrop) {
    const CellLook look = cellLook(placement, node, paint);
    return over(withOpacity(look.base, containerOpacity(look)), backdrop);
}

void drawCellBody(QPainter& painter, const NestedPlacement<NodeID>& placement, const FileNode& node,
                  const ExploreModel& explore, const CellPaint& paint, const QColor& backdrop) {
    const LayoutRect& R = placement.rect;
    if (R.width < paint.minimumCell || R.height < paint.minimumCell) return;

    const CellLook look = cellLook(placement, node, paint);
    const QColor& base = look.base;
    const double shade = look.shade;
    const bool faded = look.faded;
    const double d = faded ? fadedFactor : 1.0;

    // Half a unit in on each side, so the 1-wide border stays within the cell: a cell from 20 to
    // 30 gets a path from 20.5 to 29.5, whose stroke covers 20 to 30.
    const QRectF r(R.x + 0.5, R.y + 0.5, R.width - 1, R.height - 1);
    const std::int64_t size = measured(node, explore.sizeMode());

    if (placement.isExpanded) {
        painter.setPen(QPen(withOpacity(base, 0.9 * d), 1));
        painter.setBrush(withOpacity(base, containerOpacity(look)));
        painter.drawRoundedRect(r, cornerRadius, cornerRadius);
        // A container lower than the header height gets a band of its own height, so the header
        // text is cut at its bottom edge.
        const QRectF band(r.x(), r.y(), r.width(), std::min(paint.headerHeight, r.height()));
        painter.save();
        // Intersecting keeps any clip the caller has set; replacing it would let the header paint
        // outside that area.
        painter.setClipRect(band.adjusted(4, 0, -4, 0), Qt::IntersectClip);
        // From 5 points in to the clip, 4 points short of the right edge.
        const QString header = headerText(ScreenText::safe(node.displayName),
                                          QString::fromStdString(Format::bytes(size)), paint.headerMetrics,
                                          band.width() - 9);
        drawTextAt(painter, header, paint.headerFont, paint.headerAscent,
                   withOpacity(paint.ink, faded ? fadedHeaderInk : 1.0), QPointF(r.x() + 5, r.y() + 2));
        painter.restore();
    } else {
        // At depth 2 the shade is 0.24, so the fill has 0.76 of its opacity, or about 0.12 when
        // faded.
        const QColor fill = withOpacity(base, (1 - shade) * d);
        painter.setPen(QPen(withOpacity(paint.canvas, 0.9), 1));
        painter.setBrush(fill);
        painter.drawRoundedRect(r, cornerRadius, cornerRadius);
        // Tested on the inset rectangle, so the cell itself must be at least 41 by 16. A faded
        // leaf loses its label, while a faded container keeps its header.
        if (r.width() >= labelMinWidth && r.height() >= labelMinHeight && !faded) {
            // Chosen on the fill as painted: a deeper cell lets its container show through, and
            // an age colour is the accent at a lower opacity.
            const QColor painted = over(fill, backdrop);
            const QColor label = readableTextOn(painted);
            QColor second = withOpacity(label, 0.9);
            // The softened second colour is itself translucent, so its contrast is measured after
            // blending it onto the fill. Below 4.5 the size line takes the full label colour.
            if (contrastRatio(over(second, painted), painted) < minimumLabelContrast) second = label;
            painter.save();
            painter.setClipRect(r.adjusted(3, 2, -3, -2), Qt::IntersectClip);
            // From 5 points in to 3 points short of the right edge; a size is shown whole or not at all.
            const qreal room = r.width() - 8;
            drawTextAt(painter, fitted(ScreenText::safe(node.displayName), paint.headerMetrics, room),
                       paint.headerFont, paint.headerAscent, label, QPointF(r.x() + 5, r.y() + 3));
            // The size line starts 17 below the top, so lower cells show the name alone.
            if (r.height() >= sizeLineMinHeight) {
                const QString sizeText = QString::fromStdString(Format::bytes(size));
                if (paint.sizeMetrics.horizontalAdvance(sizeText) <= room)
                    drawTextAt(painter, sizeText, paint.sizeFont, paint.sizeAscent, second,
                               QPointF(r.x() + 5, r.y() + 17));
            }
            painter.restore();
        }
    }

    if (node.flags.contains(FileNodeFlags::stale)) {
        QPainterPath hatch;
        // Each line rises at 45 degrees, moving right by the cell's height, so the first must
        // start one height left of the cell to fill the top-left corner. A rectangle 40 wide and
        // 20 high gets 8 lines, from -20 to 36.
        for (qreal x = r.left() - r.height(); x < r.right(); x += hatchSpacing) {
            hatch.moveTo(x, r.bottom());
            hatch.lineTo(x + r.height(), r.top());
        }
        QPainterPath shape;
        shape.addRoundedRect(r, cornerRadius, cornerRadius);
        painter.save();
        // The lines overrun both sides, so they are cut to the rounded shape. They go on last,
        // over the fill and any text.
        painter.setClipPath(shape, Qt::IntersectClip);
        painter.strokePath(hatch, QPen(withOpacity(paint.canvas, 0.7), 1));
        painter.restore();
    }
}

void drawCellOutline(QPainter& painter, const NestedPlacement<NodeID>& placement, const CellPaint& paint,
                     bool selected, bool hovered) {
    const LayoutRect& R = placement.rect;
    if (R.width < paint.minimumCell || R.height < paint.minimumCell) return;
    const QRectF r(R.x + 0.5, R.y + 0.5, R.width - 1, R.height - 1);
    if (selected || hovered) {
        // drawCellBody leaves its fill brush on the painter; without this the outline would fill
        // the cell a second time.
        painter.setBrush(Qt::NoBrush);
        if (selected) {
            // Each inset is matched to its pen, so the stroke's outer side meets the cell's edge:
            // 3 wide centred 1.5 in, or 2 wide centred 1 in for hover. Selection wins when both
            // apply.
            painter.setPen(QPen(paint.accentStrong, 3));
            painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), cornerRadius, cornerRadius);
        } else {
            painter.setPen(QPen(withOpacity(paint.ink, 0.7), 2));
            painter.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
        }
    }
}

} // namespace bytegarden

namespace bytegarden {

bool SmallLeaves::takes(const NestedPlacement<NodeID>& placement, const FileNode& node) {
    // Being small in one direction is enough: a leaf 200 by 6 is taken. Stale leaves are refused
    // because draw has no hatching.
    return !placement.isExpanded && (placement.rect.width < smallLeaf || placement.rect.height < smallLeaf) &&
           !node.flags.contains(FileNodeFlags::stale);
}

void SmallLeaves::add(const NestedPlacement<NodeID>& placement, const FileNode& node, const CellPaint& paint) {
    const LayoutRect& R = placement.rect;
    if (R.width < paint.minimumCell || R.height < paint.minimumCell) return;
    const CellLook look = cellLook(placement, node, paint);
    const QRgb base = look.base.rgba();
    const double opacity = (1 - look.shade) * (look.faded ? fadedFactor : 1.0);
    // The opacity is rounded into an 8-bit alpha, which lets equal looks share one key: an opaque
    // base at depth 1 gives 255 * 0.88, so 224.
    const QRgb fill = qRgba(qRed(base), qGreen(base), qBlue(base), int(std::lround(qAlpha(base) * opacity)));
    outlines_.emplace_back(R.x, R.y, R.width, R.height);
    auto found = std::find_if(fills_.begin(), fills_.end(), [&](const auto& entry) { return entry.first == fill; });
    // insert may move the vector's storage, so the iterator it returns replaces the old one.
    if (found == fills_.end()) found = fills_.insert(fills_.end(), {fill, {}});
    // At the default minimum of 3 the smallest leaf still has a fill 1 wide inside its border.
    found->second.emplace_back(R.x + 1, R.y + 1, R.width - 2, R.height - 2);
}

namespace {

bool nearHalf(qreal v) {
    return std::fabs(v - std::floor(v) - 0.5) < 1e-6;
}

// The pixels an aliased fill of the rectangle covers under a whole-pixel translation: those whose
// centre lies past its leading edge and not past its trailing edge. None for a rectangle with an
// edge about a pixel centre (rounding in the rasterizer may fall either way there) or thinner
// than its precision; such are drawn as given.
std::optional<QRect> coveredPixels(const QRectF& r) {
    if (r.width() * 64 < 1 || r.height() * 64 < 1) return std::nullopt;
    if (nearHalf(r.left()) || nearHalf(r.right()) || nearHalf(r.top()) || nearHalf(r.bottom())) return std::nullopt;
    // A span from 10.2 to 14.2 gives pixels 10 to 13, with centres 10.5 to 13.5. A span from 10.6
    // to 11.4 holds no centre and gives 11 to 10, an empty rectangle.
    const int x0 = int(std::floor(r.left() + 0.5)), x1 = int(std::floor(r.right() - 0.5));
    const int y0 = int(std::floor(r.top() + 0.5)), y1 = int(std::floor(r.bottom() - 0.5));
    return QRect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

} // namespace

void SmallLeaves::fillAliased(QPainter& painter, const std::vector<QRectF>& rects, std::vector<QRect>& pixels,
                              std::vector<QRectF>& rest) {
    const QTransform& transform = painter.deviceTransform();
    // Transform types are ordered, so this admits identity and pure translation. Scaling, rotation
    // or a fractional shift would make pixel positions worked out in logical coordinates wrong.
    const bool whole = transform.type() <= QTransform::TxTranslate && transform.dx() == std::floor(transform.dx()) &&
                       transform.dy() == std::floor(transform.dy());
    if (!whole) {
        painter.drawRects(rects.data(), int(rects.size()));
        return;
    }
    pixels.clear();
    rest.clear();
    for (const QRectF& r : rects) {
        if (auto covered = coveredPixels(r)) {
            if (!covered->isEmpty()) pixels.push_back(*covered);
        } else {
            rest.push_back(r);
        }
    }
    // Splitting changes the painting order, which cannot show because the whole batch shares one
    // brush.
    painter.drawRects(pixels.data(), int(pixels.size()));
    painter.drawRects(rest.data(), int(rest.size()));
}

void SmallLeaves::draw(QPainter& painter, const CellPaint& paint) {
    if (outlines_.empty()) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    // This fills the entire box, not just its rim, so the coloured fills must come after it.
    painter.setBrush(withOpacity(paint.canvas, 0.9));
    std::vector<QRect> pixels;
    std::vector<QRectF> rest;
    fillAliased(painter, outlines_, pixels, rest);
    for (auto& [fill, rects] : fills_) {
        // fromRgba keeps the alpha; QColor's constructor from a QRgb would drop it and paint faded
        // leaves opaque.
        painter.setBrush(QColor::fromRgba(fill));
        fillAliased(painter, rects, pixels, rest);
    }
    painter.restore();
    outlines_.clear();
    fills_.clear();
}

} // namespace bytegarden
