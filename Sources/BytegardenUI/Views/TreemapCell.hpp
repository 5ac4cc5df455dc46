#pragma once
// The painting of one map cell: fill, border, a folder's header or a file's label, the hatching
// of items moved after the scan, and the selection and hover outlines.
#include "BytegardenUI/Theme/Theme.hpp"
#include "Domain/Date.hpp"
#include "Domain/FileNode.hpp"
#include "Presentation/ExploreModel.hpp"
#include "Presentation/MapFilter.hpp"
#include "Treemap/NestedTreemap.hpp"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QRect>
#include <QRectF>
#include <QString>

#include <array>
#include <vector>

class QPainter;

namespace bytegarden {

// What every cell of one drawing shares, worked out once per paint.
struct CellPaint {
    Theme theme;
    const MapFilter* filter = nullptr;
    Date now;
    ColorMode colorMode = ColorMode::kind;
    double headerHeight = 18;
    double minimumCell = 3;
    QFont headerFont;
    QFont sizeFont;
    QFontMetricsF headerMetrics;
    QFontMetricsF sizeMetrics;
    qreal headerAscent = 0;
    qreal sizeAscent = 0;
    std::array<QColor, 7> categoryFills;
    std::array<QColor, 5> ageFills;
    QColor ink, canvas, accentStrong;
    // What the map stands on: the cells of the top level are painted over it.
    QColor backdrop;

    CellPaint(const Theme& theme, const MapFilter& filter, ColorMode colorMode, double headerHeight, double minimumCell,
              Date now);
};

// Leaves out a cell narrower or lower than the minimum; every clip is undone before it returns.
// `backdrop` is the opaque colour the cell is painted over: the map's, or its container's inside.
void drawCell(QPainter& painter, const NestedPlacement<NodeID>& placement, const FileNode& node,
              const ExploreModel& explore, const CellPaint& paint, const QColor& backdrop, bool selected,
              bool hovered);
// The two halves of drawCell: everything but the outline, and the selection or hover outline.
// A container's children start inside its padding, so no later cell covers an outline and the
// outlines may be drawn after all bodies.
void drawCellBody(QPainter& painter, const NestedPlacement<NodeID>& placement, const FileNode& node,
                  const ExploreModel& explore, const CellPaint& paint, const QColor& backdrop);
// The opaque colour inside an opened cell painted over `backdrop`: what its children stand on.
QColor containerInside(const NestedPlacement<NodeID>& placement, const FileNode& node, const CellPaint& paint,
                       const QColor& backdrop);
void drawCellOutline(QPainter& painter, const NestedPlacement<NodeID>& placement, const CellPaint& paint,
                     bool selected, bool hovered);

// Leaves narrower or lower than `smallLeaf` points, not hatched: no label fits and their corners
// would not show, so they are drawn as plain boxes, many at a time, for a fraction of the cost of
// a rounded cell. A small leaf has no children, so it may be drawn after the cells that follow it.
class SmallLeaves {
public:
    static constexpr double smallLeaf = 8;
    static bool takes(const NestedPlacement<NodeID>& placement, const FileNode& node);

    void add(const NestedPlacement<NodeID>& placement, const FileNode& node, const CellPaint& paint);
    // Draws every leaf added so far, its fill inside a 1-point border in the canvas colour, and
    // forgets them.
    void draw(QPainter& painter, const CellPaint& paint);
    // The same pixels as the painter's own aliased drawRects of the rectangles with its brush;
    // under a whole-pixel translation most go as whole-pixel rectangles, which fill several times
    // faster. `pixels` and `rest` are scratch space.
    static void fillAliased(QPainter& painter, const std::vector<QRectF>& rects, std::vector<QRect>& pixels,
                            std::vector<QRectF>& rest);

private:
    std::vector<QRectF> outlines_;
    std::vector<std::pair<QRgb, std::vector<QRectF>>> fills_;
};

// A container's header line in `room` points: the name, two spaces and the size when all fit;
// else the name shortened with an ellipsis before the whole size; else the shortened name alone.
// A size is never cut.
QString headerText(const QString& name, const QString& size, const QFontMetricsF& metrics, qreal room);

// The share of the measure a cell shows: 0 at depth 0, 0.12 more a level, at most 0.4.
double depthShade(int depth);

} // namespace bytegarden
