#pragma once
// The map content inside the map view's scroll area, at the zoomed size: the canvas that draws
// the model's scene, the empty state, the hover tooltip and the "too small to draw" label, and
// the pointer and menu handling of the cells (their accessibility is MapAccessibility's). Only the
// part in view is painted, so a frame costs the same at every zoom.
#include "BytegardenUI/Views/MapDrawingCache.hpp"
#include "BytegardenUI/Views/MapViewState.hpp"
#include "Domain/FileNode.hpp"
#include "Presentation/ExploreModel.hpp"
#include "Presentation/MapFilter.hpp"
#include "Presentation/Palette.hpp"
#include "Treemap/NestedTreemap.hpp"

#include <QPointF>
#include <QRect>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

class QLabel;
class QMenu;
class QPainter;
class QVariantAnimation;

namespace bytegarden {

class AppModel;
class ExploreModel;
struct TreemapScene;
struct CellPaint;

// Which placements of a scene are drawn. Every cell at least the minimum size is drawn unless the
// scene holds more of them than its area allows (`cellsPerArea`); then the deepest, and within a
// level the smallest, are left out first, so a level is drawn whole before any cell of the next.
struct MapDrawPlan {
    // Drawn cells per square point of content: a full screen of 1600 × 1000 draws at most 48,000.
    static constexpr double cellsPerArea = 0.03;

    std::vector<std::uint32_t> drawn; // indices into the placements, in layout order
    std::vector<bool> isDrawn;        // by placement index
    std::size_t tooSmall = 0;         // placements narrower or lower than the minimum
    std::size_t capped = 0;           // placements large enough but left out by the limit
    std::size_t undrawnTopLevel = 0;  // placements of depth 0 that are not drawn

    static MapDrawPlan make(const NestedTreemapLayout<NodeID>& layout, double minimumCell, std::size_t limit);
    // The items of the scene's folder whose cells the map does not draw, as its plan decides.
    static std::size_t undrawnItems(const TreemapScene& scene, double minimumCell);
    // The limit for content of a size.
    static std::size_t limitFor(double width, double height);
    std::size_t hidden() const { return tooSmall + capped; }
};

class MapCanvas : public QWidget {
    Q_OBJECT
public:
    MapCanvas(AppModel& model, MapViewState& view);

    // The deepest cell under a point of the content; none without a scene or outside every cell.
    std::optional<NestedPlacement<NodeID>> hitTest(QPointF point) const;

    // The menu for a target, built at once; the caller shows and owns it. A menu asked for at a
    // point targets the cell under that point, else the primary selection.
    QMenu* contextMenu(std::optional<QPointF> point);
    // The menu the keyboard opens (Shift+F10, the Menu key): the primary selection's, else the
    // shown folder's.
    QMenu* keyboardContextMenu();

    // The cells that are drawn (placements with a node in the draw plan), in layout order.
    std::vector<NestedPlacement<NodeID>> drawnCells() const;
    // The draw plan of the current scene; empty without one.
    const MapDrawPlan& drawPlan() const;
    // The most cells drawn at once; none takes it from the content's area.
    void setCellLimit(std::optional<std::size_t> limit);
    QString accessibleName() const;

    // Where the tooltip's top-leading corner goes for a pointer position in content of a size.
    static QPointF tooltipOffset(QSizeF content, QPointF pointer);
    // The tooltip's lines for a node, for tests and the tooltip itself.
    static QStringList tooltipLines(const FileNode& node, const ExploreModel& explore);
    // "Zoom in to see more", "+N too small to draw", or none. `capped` cells were left out by the
    // draw plan's limit.
    static std::optional<QString> hiddenCellsText(const NestedTreemapLayout<NodeID>& layout, double minimumCell,
                                                  std::size_t capped = 0);

    // The part of the content in view (content coordinates); empty while the canvas is hidden.
    QRect visibleArea() const;
    // The bytes held by the drawing of the cells in view, for the memory figure.
    std::size_t cachedBytes() const;
    // The drawing of the cells in view, kept between frames.
    const QPixmap& keptDrawing() const { return drawing_.pixmap(); }

    QWidget* tooltip() const { return tooltip_; }
    QLabel* hiddenCellsLabel() const { return hiddenLabel_; }
    QWidget* emptyState() const { return emptyState_; }
    QLabel* emptyTitle() const { return emptyTitle_; }
    QLabel* emptyDetail() const { return emptyDetail_; }

    // The scene changed: the cell index is made again on the next hit test.
    void sceneChanged();

    // The primary selection's highlight as it is drawn now. When the primary selection changes it
    // moves from the cell selected before to the new one (or fades in or out where there is none),
    // eased in and out over `selectionDuration` ms, unless animations are off in the settings or
    // the desktop asks for less motion; then it stands on the new cell at once.
    struct SelectionHighlight {
        LayoutRect rect;
        double opacity = 1;
        bool operator==(const SelectionHighlight&) const = default;
    };
    static constexpr int selectionDuration = 120;
    std::optional<SelectionHighlight> selectionHighlight() const;
    QVariantAnimation* selectionAnimation() const { return selectionAnimation_; }
    // Follows a change of the explore state: starts the highlight's move when the primary selection changed.
    void selectionChanged();
    // Shows or hides the layers over the canvas after a change of what they read.
    void refreshLayers();
    // Puts the "too small to draw" note before the zoom controls, in their row.
    void placeHiddenLabel();

signals:
    // The scene's cells were replaced: what was made for the old ones (accessibility elements) goes.
    void cellsReplaced();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QMenu* menuFor(const std::optional<NodeID>& target);
    // The scene when it belongs to the current folder.
    const TreemapScene* drawableScene() const;
    void buildIndex() const;
    void buildPositions() const;
    void buildPlan() const;
    // The drawn placements that touch an area, in layout order.
    const std::vector<std::uint32_t>& drawnIn(const QRect& area) const;
    // Draws the bodies of the drawn cells that touch `area`, clipped to it.
    void drawBodies(QPainter& painter, const QRect& area, const TreemapScene& scene, const ExploreModel& explore,
                    const CellPaint& paint) const;
    void placeTooltip();
    void updateCell(const std::optional<NodeID>& id);
    void refreshTooltipContent();
    // The placement of an item in the scene, through the index.
    const NestedPlacement<NodeID>* placementOf(const NodeID& id) const;
    // The rectangle of an item's cell when it is drawn in the current scene.
    std::optional<LayoutRect> drawnRect(const std::optional<NodeID>& id) const;
    bool animatesSelection() const;
    void updateHighlight(const std::optional<SelectionHighlight>& highlight);

    AppModel& model_;
    MapViewState& view_;

    // A grid over the scene's rectangle: each bucket lists the placements that overlap it, in
    // layout order, so a hover looks at a few dozen cells instead of every one.
    struct Grid {
        double perColumn = 1; // columns per point
        double perRow = 1;
        int columns = 0;
        int rows = 0;
        // The placements of bucket b are items[starts[b]] up to items[starts[b + 1]].
        std::vector<std::uint32_t> starts;
        std::vector<std::uint32_t> items;
        bool empty() const { return starts.empty(); }
        void build(const std::vector<NestedPlacement<NodeID>>& placements, const std::vector<std::uint32_t>* only,
                   double width, double height, int columns, int rows);
        int column(double x) const { return std::clamp(int(std::max(x, 0.0) * perColumn), 0, columns - 1); }
        int row(double y) const { return std::clamp(int(std::max(y, 0.0) * perRow), 0, rows - 1); }
        std::span<const std::uint32_t> bucket(int column, int row) const {
            const auto b = std::size_t(row * columns + column);
            return {items.data() + starts[b], items.data() + starts[b + 1]};
        }
    };
    struct Index {
        bool built = false;
        Grid grid;
    };
    mutable Index index_;
    mutable std::optional<std::unordered_map<NodeID, std::uint32_t>> positions_;
    mutable int walks_ = 0;
    // The draw plan, made on the first paint of a scene, and a finer grid of its cells, made when
    // part of the map is painted.
    mutable std::optional<MapDrawPlan> plan_;
    // The node of a placement; none when the scene has none.
    const FileNode* nodeAt(std::uint32_t index) const;
    std::optional<std::size_t> cellLimit_;
    mutable Grid drawGrid_;
    mutable std::vector<std::uint32_t> stamps_;
    mutable std::uint32_t stamp_ = 0;
    mutable std::vector<std::uint32_t> found_;

    MapDrawingCache drawing_;
    // Counts the scenes, so that a new one is drawn afresh.
    std::uint64_t generation_ = 0;

    // The highlight's move: from where it stood (none: it fades in) to the new cell (none: it fades out).
    QVariantAnimation* selectionAnimation_;
    std::optional<LayoutRect> highlightFrom_;
    std::optional<LayoutRect> highlightTo_;
    std::optional<NodeID> shownPrimary_;

    QWidget* tooltip_;
    QLabel* hiddenLabel_;
    QWidget* emptyState_;
    QLabel* emptyTitle_;
    QLabel* emptyDetail_;
};

} // namespace bytegarden
