#pragma once
// What the map's canvas reads of the map view that holds it: the view's hover, which only the
// canvas's pointer handling writes, and the view's constants and rules for drawing and opening
// cells. The canvas knows the view through this alone, so the two never call each other.
#include "Domain/FileNode.hpp"
#include "Treemap/NestedTreemap.hpp"

#include <QPointF>
#include <QString>

#include <optional>

class QWidget;

namespace bytegarden {

class ExploreModel;

class MapViewState {
public:
    // The margin around the map and its zoom controls.
    static constexpr int inset = 8;
    // The smallest width and height of a cell that is drawn.
    static constexpr double minimumCell = 3.0;

    static NestedTreemapOptions options() { return NestedTreemapOptions::defaultOptions(); }

    // Whether a double click or "Open" enters the node.
    static bool openable(const FileNode& node);

    // What the map says when it has no cell to draw: a title, and a line under it (empty: none).
    struct EmptyTexts {
        QString title;
        QString detail;
    };
    static EmptyTexts emptyTexts(const ExploreModel& explore);

    virtual std::optional<NodeID> hovered() const = 0;
    virtual QPointF hoverPoint() const = 0;
    // Written by the canvas's pointer handling only.
    virtual void setHover(std::optional<NodeID> hovered, QPointF point) = 0;

    // The view as a widget, and its row of zoom controls above the map: the "too small to draw"
    // note stands in that row, so it never covers a cell.
    virtual QWidget* viewWidget() = 0;
    virtual QWidget* zoomControls() const = 0;

protected:
    ~MapViewState() = default;
};

} // namespace bytegarden
