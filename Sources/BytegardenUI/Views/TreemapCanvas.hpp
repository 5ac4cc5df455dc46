#pragma once
// The map content inside the map view's scroll area, at the zoomed size: the canvas that draws
// the model's scene, the empty state, the hover tooltip and the "too small to draw" label, and
// the pointer, menu and accessibility handling of the cells.
#include "Domain/FileNode.hpp"
#include "Presentation/ExploreModel.hpp"
#include "Presentation/MapFilter.hpp"
#include "Presentation/Palette.hpp"
#include "Treemap/NestedTreemap.hpp"

#include <QPixmap>

#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

class QLabel;
class QMenu;

namespace bytegarden {

class AppModel;
class ExploreModel;
class TreemapView;
struct TreemapScene;

class MapCanvas : public QWidget {
    Q_OBJECT
public:
    static constexpr double tooltipWidth = 260;
    static constexpr int tooltipPadding = 8;

    MapCanvas(AppModel& model, TreemapView& view);

    // The deepest cell under a point of the content; none without a scene or outside every cell.
    std::optional<NestedPlacement<NodeID>> hitTest(QPointF point) const;

    // The menu for a target, built at once; the caller shows and owns it. A menu asked for at a
    // point targets the cell under that point, else the primary selection.
    QMenu* contextMenu(std::optional<QPointF> point);

    // The cells that are drawn (placements with a node, at least the minimum size), in layout order.
    std::vector<NestedPlacement<NodeID>> drawnCells() const;
    QString accessibleName() const;

    // Where the tooltip's top-leading corner goes for a pointer position in content of a size.
    static QPointF tooltipOffset(QSizeF content, QPointF pointer);
    // The tooltip's lines for a node, for tests and the tooltip itself.
    static QStringList tooltipLines(const FileNode& node, const ExploreModel& explore);
    // "Zoom in to see more", "+N too small to draw", or none.
    static std::optional<QString> hiddenCellsText(const NestedTreemapLayout<NodeID>& layout, double minimumCell);

    QWidget* tooltip() const { return tooltip_; }
    QLabel* hiddenCellsLabel() const { return hiddenLabel_; }
    QWidget* emptyState() const { return emptyState_; }
    QLabel* emptyTitle() const { return emptyTitle_; }
    QLabel* emptyDetail() const { return emptyDetail_; }

    // The scene changed: the cell index is made again on the next hit test.
    void sceneChanged();
    // Shows or hides the layers over the canvas after a change of what they read.
    void refreshLayers();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The scene when it belongs to the current folder.
    const TreemapScene* drawableScene() const;
    void buildIndex() const;
    void placeTooltip();
    void placeHiddenLabel();
    void updateCell(const std::optional<NodeID>& id);
    void refreshTooltipContent();
    // The placement of an item in the scene, through the index.
    const NestedPlacement<NodeID>* placementOf(const NodeID& id) const;

    AppModel& model_;
    TreemapView& view_;

    // A grid over the scene's rectangle: each bucket lists the placements that overlap it, in
    // layout order, so a hover looks at a few dozen cells instead of every one.
    struct Index {
        bool built = false;
        double bucketWidth = 1;
        double bucketHeight = 1;
        int columns = 0;
        int rows = 0;
        std::vector<std::vector<std::uint32_t>> buckets;
        std::unordered_map<NodeID, std::uint32_t> positions;
    };
    mutable Index index_;

    // Every cell's body drawn once into a pixmap; a redraw for a hover or a selection copies it
    // and adds the outlines. It is drawn again when anything it shows changes.
    struct DrawingKey {
        std::uint64_t generation = 0;
        ColorMode colorMode = ColorMode::kind;
        SizeMode sizeMode = SizeMode::logical;
        NodeID folder;
        MapFilter filter;
        ColorScheme scheme = ColorScheme::light;
        PaletteStyle style = PaletteStyle::classic;
        QSize size;
        qreal pixelRatio = 1;
        bool operator==(const DrawingKey&) const = default;
    };
    std::optional<DrawingKey> drawnKey_;
    QPixmap drawing_;
    std::uint64_t generation_ = 0;

    QWidget* tooltip_;
    QLabel* hiddenLabel_;
    QWidget* emptyState_;
    QLabel* emptyTitle_;
    QLabel* emptyDetail_;
};

} // namespace bytegarden
