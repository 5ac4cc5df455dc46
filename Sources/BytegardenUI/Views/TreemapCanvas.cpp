/*
 * Draws a nested treemap of disk usage and turns pointer, keyboard and menu input into operations
 * on the model. The scene's placements are first thinned to a draw plan: bodies, outlines and the
 * selection highlight follow that plan, while hit tests look at all placements. The plan, both
 * bucket grids and the id look-up are built on first use and hold indices into one scene, so a new
 * scene or cell limit has to pass through sceneChanged(), which drops them together. Cell bodies
 * come from a cached drawing, and outlines are painted over it on each paint, so hovering or
 * selecting needs no new bodies.
 */
#include "BytegardenUI/Views/TreemapCanvas.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/AccessibleEvents.hpp"
#include "BytegardenUI/Views/CleanupReviewView.hpp"
#include "BytegardenUI/Views/ScreenStyle.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "BytegardenUI/Views/MapAccessibility.hpp"
#include "BytegardenUI/Views/MapLayers.hpp"
#include "BytegardenUI/Views/TreemapCell.hpp"
#include "Presentation/Format.hpp"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>

namespace bytegarden {

namespace {

constexpr const char* hoverForActions = "Hover a cell for actions";
// The hit-test grid has 64 by 64 buckets whatever the size of the scene.
constexpr int indexGrid = 64;
// Side of a drawing bucket in scene units. With at most 256 buckets per axis, a scene wider than
// 32768 units gets wider buckets instead of more of them.
constexpr double drawBucket = 128;
// Linear look-ups allowed per scene before placementOf() builds its index.
constexpr int maxWalks = 16;
constexpr int maxDrawGrid = 256;
constexpr int badgeMargin = 6;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

using ScreenText::safe;

} // namespace

// MARK: Draw plan

std::size_t MapDrawPlan::limitFor(double width, double height) {
    // Negative sides count as zero and the result is at least 1, so a scene without area still
    // gets a usable limit. The fraction is cut off, not rounded.
    return std::size_t(std::max(1.0, std::max(width, 0.0) * std::max(height, 0.0) * cellsPerArea));
}

// Keeps two views of the same choice: `drawn` lists placement indices in ascending order, and
// `isDrawn` has one flag per placement. Painting depends on the ascending order, since a container
// comes before its cells. Example with limit 3: cell 0 at depth 0, cells 1 and 2 at depth 1 with
// areas 500 and 900, cell 3 at depth 0. Cells 0, 3 and 2 are kept, `capped` is 1 and `drawn` ends
// as 0, 2, 3.
MapDrawPlan MapDrawPlan::make(const NestedTreemapLayout<NodeID>& layout, double minimumCell, std::size_t limit) {
    MapDrawPlan plan;
    const auto& placements = layout.placements;
    plan.isDrawn.assign(placements.size(), false);
    plan.drawn.reserve(std::min(placements.size(), limit));
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const auto& r = placements[i].rect;
        if (r.width < minimumCell || r.height < minimumCell) ++plan.tooSmall;
        else plan.drawn.push_back(std::uint32_t(i));
    }
    if (plan.drawn.size() > limit) {
        // Shallow before deep, large before small; the first `limit` are kept, back in layout order.
        auto area = [&](std::uint32_t i) { return placements[i].rect.width * placements[i].rect.height; };
        // A partial selection is enough here: only which cells fall in the first `limit` matters,
        // and their order is restored by the sort below. The enclosing test guarantees that the
        // nth position lies inside the vector.
        std::nth_element(plan.drawn.begin(), plan.drawn.begin() + std::ptrdiff_t(limit), plan.drawn.end(),
                         [&](std::uint32_t a, std::uint32_t b) {
                             if (placements[a].depth != placements[b].depth)
                                 return placements[a].depth < placements[b].depth;
                             if (area(a) != area(b)) return area(a) > area(b);
                             // The index settles ties, so cells of equal depth and area are always
                             // chosen the same way and do not swap between two plans of one
                             // layout.
                             return a < b;
                         });
        plan.capped = plan.drawn.size() - limit;
        plan.drawn.resize(limit);
        std::sort(plan.drawn.begin(), plan.drawn.end());
    }
    for (std::uint32_t i : plan.drawn) plan.isDrawn[i] = true;
    // Counts top-level cells left out for either reason, too small or over the limit; `tooSmall`
    // and `capped` cover cells of every depth.
    for (std::size_t i = 0; i < placements.size(); ++i)
        if (placements[i].depth == 0 && !plan.isDrawn[i]) ++plan.undrawnTopLevel;
    return plan;
}

// Answers without building a plan in the common case. With 3 large cells, a limit of 10 and 2
// small cells at depth 0 the answer is 2, straight from the count. The limit comes from the
// scene's size, not from one given to setCellLimit().
std::size_t MapDrawPlan::undrawnItems(const TreemapScene& scene, double minimumCell) {
    const auto& placements = scene.layout.placements;
    std::size_t large = 0, undrawn = 0;
    for (const auto& p : placements) {
        const bool small = p.rect.width < minimumCell || p.rect.height < minimumCell;
        if (!small) ++large;
        else if (p.depth == 0) ++undrawn;
    }
    // Only a limited plan leaves out cells large enough to draw.
    if (large <= limitFor(scene.size.width, scene.size.height)) return undrawn;
    return make(scene.layout, minimumCell, limitFor(scene.size.width, scene.size.height)).undrawnTopLevel;
}

// MARK: Canvas

MapCanvas::MapCanvas(AppModel& model, MapViewState& view) : QWidget(nullptr), model_(model), view_(view) {
    setObjectName(QStringLiteral("MapCanvas"));
    setProperty("bytegardenModel", QVariant::fromValue(static_cast<void*>(&model)));
    // Without tracking, Qt sends move events only while a button is held, and hovering would not
    // work.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    emptyState_ = new QWidget(this);
    emptyState_->setObjectName(QStringLiteral("EmptyMap"));
    // The overlay covers the whole canvas, so it must let the pointer through to the map below.
    emptyState_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(emptyState_);
    column->addStretch(1);
    emptyTitle_ = new QLabel(emptyState_);
    emptyTitle_->setFont(textFont(TextStyle::body));
    emptyDetail_ = new QLabel(emptyState_);
    emptyDetail_->setFont(textFont(TextStyle::caption));
    for (QLabel* label : {emptyTitle_, emptyDetail_}) {
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(label, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    emptyState_->hide();

    tooltip_ = new MapTooltip(this);
    // It stands in the zoom controls' row, above the map, so it never covers a cell.
    hiddenLabel_ = new MapBadge(view.viewWidget());

    followTheme(this, [this] {
        QPalette colours = emptyState_->palette();
        colours.setColor(QPalette::WindowText, toQColor(Theme::of(this).palette.muted));
        emptyTitle_->setPalette(colours);
        emptyDetail_->setPalette(colours);
    });

    selectionAnimation_ = new QVariantAnimation(this);
    selectionAnimation_->setStartValue(0.0);
    selectionAnimation_->setEndValue(1.0);
    selectionAnimation_->setDuration(selectionDuration);
    // Ease in and out: slow at both ends, as the desktop's own transitions.
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
    selectionAnimation_->setEasingCurve(easeInOut);
    connect(selectionAnimation_, &QVariantAnimation::valueChanged, this, [this] { updateHighlight(std::nullopt); });
    // Motion switched off halfway: the highlight goes to its end at once.
    auto motionChanged = [this] {
        // Nothing to do while motion is still allowed or no move is running. Once stopped,
        // selectionHighlight() takes the rectangle from the model at full opacity, so one repaint
        // of the old path completes the change.
        if (animatesSelection() || selectionAnimation_->state() == QAbstractAnimation::Stopped) return;
        selectionAnimation_->stop();
        updateHighlight(std::nullopt);
    };
    connect(&Appearance::shared(), &Appearance::motionChanged, this, motionChanged);
    connect(&model_, &AppModel::animationsEnabledChanged, this, motionChanged);
    // Takes over a selection that exists already, so the first selectionChanged() does not treat
    // it as new and animate or announce it.
    if (model_.explore()) shownPrimary_ = model_.explore()->primarySelection();
}

// MARK: Selection highlight

bool MapCanvas::animatesSelection() const {
    return model_.animationsEnabled() && !Appearance::shared().reducedMotion();
}

// Gives no rectangle when nothing is selected, the scene belongs to another folder, the cell is
// absent from the layout, the plan leaves it out, or it has no node. The highlight therefore never
// marks a cell that is not painted.
std::optional<LayoutRect> MapCanvas::drawnRect(const std::optional<NodeID>& id) const {
    const TreemapScene* scene = drawableScene();
    if (!id || !scene) return std::nullopt;
    const auto* placement = placementOf(*id);
    if (!placement) return std::nullopt;
    // placementOf() returns a pointer into this same vector, so the difference is the index that
    // the plan and the node list share.
    const auto index = std::size_t(placement - scene->layout.placements.data());
    if (!drawPlan().isDrawn[index] || !nodeAt(std::uint32_t(index))) return std::nullopt;
    return placement->rect;
}

// At rest the rectangle is looked up afresh from the model; during a move it comes from the two
// stored ends. From x 100, width 40 to x 300, width 80 at t = 0.25 it stands at x 150 with width
// 50. With only one end the rectangle stays put and fades: at t = 0.25 an appearing highlight has
// opacity 0.25, a disappearing one 0.75.
std::optional<MapCanvas::SelectionHighlight> MapCanvas::selectionHighlight() const {
    if (selectionAnimation_->state() == QAbstractAnimation::Stopped) {
        const auto& explore = model_.explore();
        const auto rect = drawnRect(explore ? explore->primarySelection() : std::nullopt);
        if (!rect) return std::nullopt;
        return SelectionHighlight{*rect, 1};
    }
    const double t = selectionAnimation_->currentValue().toDouble();
    if (highlightFrom_ && highlightTo_) {
        const LayoutRect& a = *highlightFrom_;
        const LayoutRect& b = *highlightTo_;
        auto mix = [t](double from, double to) { return from + (to - from) * t; };
        return SelectionHighlight{{mix(a.x, b.x), mix(a.y, b.y), mix(a.width, b.width), mix(a.height, b.height)}, 1};
    }
    if (highlightTo_) return SelectionHighlight{*highlightTo_, t};
    if (highlightFrom_) return SelectionHighlight{*highlightFrom_, 1 - t};
    return std::nullopt;
}

// Reads the stored ends as they are at the moment of the call, so a caller that replaces them has
// to call this once before, to clear the old path, and once after, to paint the new one. The extra
// rectangle is for a highlight that lies outside those ends.
void MapCanvas::updateHighlight(const std::optional<SelectionHighlight>& highlight) {
    auto box = [](const std::optional<LayoutRect>& r) { return r ? QRectF(r->x, r->y, r->width, r->height) : QRectF(); };
    // Every rectangle the moving highlight passes lies within the union of its ends.
    QRectF dirty = box(highlightFrom_) | box(highlightTo_);
    if (highlight) dirty |= box(highlight->rect);
    // The margin of 3 covers the part of the outline and its antialiasing that reaches beyond the
    // cell.
    if (!dirty.isEmpty()) update(dirty.toAlignedRect().adjusted(-3, -3, 3, 3));
}

void MapCanvas::selectionChanged() {
    const auto& explore = model_.explore();
    const std::optional<NodeID> primary = explore ? explore->primarySelection() : std::nullopt;
    if (primary == shownPrimary_) return;
    // Where the highlight stands now: halfway through a move, or on the cell selected before.
    std::optional<LayoutRect> from;
    // The moving position must be read before stop(): afterwards selectionHighlight() would answer
    // with the model's new selection, and the move would seem to start at its own end.
    if (selectionAnimation_->state() != QAbstractAnimation::Stopped) {
        const auto now = selectionHighlight();
        if (now && now->opacity > 0) from = now->rect;
        selectionAnimation_->stop();
    } else {
        from = drawnRect(shownPrimary_);
    }
    updateHighlight(from ? std::optional<SelectionHighlight>({*from, 1}) : std::nullopt);
    shownPrimary_ = primary;
    highlightFrom_ = from;
    highlightTo_ = drawnRect(primary);
    updateHighlight(std::nullopt);
    // When no animation starts, because motion is off or both ends are equal, the stopped state
    // already shows the highlight on the new cell. The repaints above are then all that is needed.
    if (animatesSelection() && (highlightFrom_ || highlightTo_) && highlightFrom_ != highlightTo_)
        selectionAnimation_->start();
    postMapSelection(this);
}

// A scene counts only when it was laid out for the folder now open. After a change of folder
// nothing is painted until the matching scene is there, instead of the old cells under the new
// name. The pointer is borrowed from the model and must not be kept past the scene.
const TreemapScene* MapCanvas::drawableScene() const {
    const auto& scene = model_.treemapScene();
    const auto& explore = model_.explore();
    if (!scene || !explore || scene->rootID != explore->current().id) return nullptr;
    return &*scene;
}

QString MapCanvas::accessibleName() const {
    const auto& explore = model_.explore();
    if (!explore) return {};
    return QStringLiteral("Storage map of ") + safe(explore->current().displayName) +
           QStringLiteral(". Larger boxes use more space. Folders show their contents inside.");
}

// MARK: Cell index and hit test

void MapCanvas::sceneChanged() {
    // A new layout is not animated: the highlight stands on the selected cell of the new scene.
    selectionAnimation_->stop();
    highlightFrom_.reset();
    highlightTo_.reset();
    // All of these hold indices into the old scene's placements, and the plan also depends on the
    // cell limit. Keeping any one of them would pair old indices with new cells.
    index_ = Index{};
    positions_.reset();
    // Each layout starts again with its own allowance of cheap walks.
    walks_ = 0;
    plan_.reset();
    drawGrid_ = Grid{};
    stamps_.clear();
    // The generation is part of the drawing's cache key, so bodies drawn for the earlier scene can
    // no longer match.
    ++generation_;
    // The pixmap is kept for the next drawing at the same size; everything in it is drawn again.
    drawing_.forget();
    // Emitted after the caches are dropped, so a directly connected slot that asks for cells gets
    // those of the new scene.
    emit cellsReplaced();
    update();
    refreshLayers();
}

void MapCanvas::Grid::build(const std::vector<NestedPlacement<NodeID>>& placements,
                            const std::vector<std::uint32_t>* only, double width, double height, int columnCount,
                            int rowCount) {
    columns = columnCount;
    rows = rowCount;
    // Both divisions need a positive width and height; the callers check this before they build.
    perColumn = columns / width;
    perRow = rows / height;
    starts.assign(std::size_t(columns * rows) + 1, 0);
    items.clear();
    // Two passes: count each bucket's cells, then place them, all in one array.
    auto visit = [&](auto&& each) {
        auto one = [&](std::uint32_t i) {
            const auto& r = placements[i].rect;
            if (r.width <= 0 || r.height <= 0) return;
            const int c0 = column(r.x), c1 = column(r.x + r.width), r0 = row(r.y), r1 = row(r.y + r.height);
            // A cell goes into each bucket from its first to its last row and column, so a large
            // cell is listed many times. Readers that visit several buckets have to remove the
            // repeats themselves.
            for (int y = r0; y <= r1; ++y)
                for (int x = c0; x <= c1; ++x) each(std::size_t(y * columns + x), i);
        };
        if (only)
            for (std::uint32_t i : *only) one(i);
        else
            for (std::size_t i = 0; i < placements.size(); ++i) one(std::uint32_t(i));
    };
    visit([&](std::size_t b, std::uint32_t) { ++starts[b + 1]; });
    // Turns counts into offsets: bucket b owns the items from starts[b] up to, but not including,
    // starts[b + 1]. Counts of 2, 0 and 3 become starts 0, 2, 2, 5, and the empty bucket is an
    // empty range.
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    items.resize(starts.back());
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    // The second pass visits cells in the same order as the first, so each bucket lists its
    // indices ascending. hitTest() relies on this for its choice between equally deep cells.
    visit([&](std::size_t b, std::uint32_t i) { items[next[b]++] = i; });
}

void MapCanvas::buildIndex() const {
    index_ = Index{};
    // Set before the early return, so that a missing or empty scene is not tried again on each hit
    // test. The grid then stays empty and hitTest() finds nothing.
    index_.built = true;
    const auto& scene = model_.treemapScene();
    if (!scene || scene->size.width <= 0 || scene->size.height <= 0) return;
    index_.grid.build(scene->layout.placements, nullptr, scene->size.width, scene->size.height, indexGrid, indexGrid);
}

void MapCanvas::buildPositions() const {
    // The map exists even without a scene, so it counts as built and look-ups simply find nothing.
    positions_.emplace();
    const auto& scene = model_.treemapScene();
    if (!scene) return;
    const auto& placements = scene->layout.placements;
    positions_->reserve(placements.size());
    for (std::size_t i = 0; i < placements.size(); ++i) positions_->emplace(placements[i].id, std::uint32_t(i));
}

void MapCanvas::buildPlan() const {
    const auto& scene = model_.treemapScene();
    if (!scene) {
        // Without a scene an empty plan is stored, because drawPlan() dereferences the result in
        // any case.
        plan_.emplace();
        return;
    }
    plan_ = MapDrawPlan::make(scene->layout, MapViewState::minimumCell,
                              cellLimit_.value_or(MapDrawPlan::limitFor(scene->size.width, scene->size.height)));
}

// Passing no value returns to the limit derived from the scene's size. The whole scene is reset
// because the plan, the drawing grid and the cached bodies all follow from the limit.
void MapCanvas::setCellLimit(std::optional<std::size_t> limit) {
    cellLimit_ = limit;
    sceneChanged();
}

const FileNode* MapCanvas::nodeAt(std::uint32_t index) const {
    const auto& scene = model_.treemapScene();
    // The node list runs parallel to the placements. It may be shorter or hold null, so callers
    // test the result and skip such a cell.
    if (!scene || index >= scene->cellNodes.size()) return nullptr;
    return scene->cellNodes[index];
}

const MapDrawPlan& MapCanvas::drawPlan() const {
    if (!plan_) buildPlan();
    return *plan_;
}

const std::vector<std::uint32_t>& MapCanvas::drawnIn(const QRect& area) const {
    // The result is one shared buffer that the next call overwrites, so a caller must finish with
    // it first. On every path it lists indices in layout order. Cells that merely share an edge
    // with the area are left out.
    found_.clear();
    const MapDrawPlan& plan = drawPlan();
    const auto& scene = model_.treemapScene();
    if (!scene || plan.drawn.empty() || scene->size.width <= 0 || scene->size.height <= 0) return found_;
    const auto& placements = scene->layout.placements;
    const QRectF wanted(area);
    auto touches = [&](std::uint32_t i) {
        const auto& r = placements[i].rect;
        return r.x < wanted.right() && r.x + r.width > wanted.left() && r.y < wanted.bottom() &&
               r.y + r.height > wanted.top();
    };
    // Most of the map in view: one pass over the plan is cheaper than the buckets.
    if (wanted.width() * wanted.height() * 2 >= scene->size.width * scene->size.height) {
        // In a scene of 1000 by 800, an area of 800 by 500 is just large enough for this pass. The
        // plan is in layout order already, so the result needs no sorting.
        for (std::uint32_t i : plan.drawn)
            if (touches(i)) found_.push_back(i);
        return found_;
    }
    if (drawGrid_.empty()) {
        // Buckets of about 128 points: a view of the zoomed map looks at a few dozen of them.
        drawGrid_.build(placements, &plan.drawn, scene->size.width, scene->size.height,
                        std::clamp(int(std::ceil(scene->size.width / drawBucket)), 1, maxDrawGrid),
                        std::clamp(int(std::ceil(scene->size.height / drawBucket)), 1, maxDrawGrid));
        // One stamp per placement, not per drawn cell, since the grid stores placement indices.
        stamps_.assign(placements.size(), 0);
        stamp_ = 0;
    }
    // Raising the stamp invalidates all marks of the previous call without clearing them. When the
    // counter wraps to 0 the marks are cleared once, as very old ones could otherwise equal a new
    // stamp and hide cells.
    if (++stamp_ == 0) {
        std::fill(stamps_.begin(), stamps_.end(), 0);
        stamp_ = 1;
    }
    const int c0 = drawGrid_.column(wanted.left()), c1 = drawGrid_.column(wanted.right());
    const int r0 = drawGrid_.row(wanted.top()), r1 = drawGrid_.row(wanted.bottom());
    for (int y = r0; y <= r1; ++y)
        for (int x = c0; x <= c1; ++x)
            for (std::uint32_t i : drawGrid_.bucket(x, y))
                if (stamps_[i] != stamp_) {
                    stamps_[i] = stamp_;
                    if (touches(i)) found_.push_back(i);
                }
    // Buckets are visited row by row, which mixes the order: buckets holding 0, 7 and 0, 3 give 0,
    // 7, 3. Sorting to 0, 3, 7 puts containers before their contents again.
    std::sort(found_.begin(), found_.end());
    return found_;
}

std::optional<NestedPlacement<NodeID>> MapCanvas::hitTest(QPointF point) const {
    const auto& scene = model_.treemapScene();
    if (!scene) return std::nullopt;
    // The index covers all placements, so a cell too small to draw can still be hit.
    if (!index_.built) buildIndex();
    const Grid& grid = index_.grid;
    if (grid.empty()) return std::nullopt;
    // The right and bottom edges lie outside: in a scene 800 wide, x = 799.9 is tested and x = 800
    // is not.
    if (point.x() < 0 || point.y() < 0 || point.x() >= scene->size.width || point.y() >= scene->size.height)
        return std::nullopt;
    const auto& placements = scene->layout.placements;
    const NestedPlacement<NodeID>* best = nullptr;
    // The bucket lists cells in layout order: the first of equally deep cells wins, as in the layout's own test.
    for (std::uint32_t i : grid.bucket(grid.column(point.x()), grid.row(point.y()))) {
        const auto& p = placements[i];
        if (p.rect.contains(point.x(), point.y()) && (!best || p.depth > best->depth)) best = &p;
    }
    if (!best) return std::nullopt;
    return *best;
}

const NestedPlacement<NodeID>* MapCanvas::placementOf(const NodeID& id) const {
    const auto& scene = model_.treemapScene();
    if (!scene) return nullptr;
    if (!positions_) {
        // A few look-ups after a new layout (the selection's outline) are cheaper as a walk
        // than making the index; the first hover makes it.
        if (++walks_ <= maxWalks) {
            // The first 16 look-ups of a scene walk the list; the 17th builds the map. Both ways
            // return a pointer into the scene's own vector, from which callers compute the index,
            // so it holds only as long as the scene.
            for (const auto& placement : scene->layout.placements)
                if (placement.id == id) return &placement;
            return nullptr;
        }
        buildPositions();
    }
    auto found = positions_->find(id);
    return found == positions_->end() ? nullptr : &scene->layout.placements[found->second];
}

std::vector<NestedPlacement<NodeID>> MapCanvas::drawnCells() const {
    std::vector<NestedPlacement<NodeID>> out;
    const TreemapScene* scene = drawableScene();
    if (!scene) return out;
    for (std::uint32_t i : drawPlan().drawn)
        if (nodeAt(i)) out.push_back(scene->layout.placements[i]);
    return out;
}

// MARK: Painting

QRect MapCanvas::visibleArea() const {
    // The parent acts as the window onto the canvas. A canvas of 2000 by 1500 placed at (-300,
    // -200) in a parent of 800 by 600 shows the part at (300, 200) of size 800 by 600. A hidden
    // canvas or one without a parent yields an empty rectangle.
    if (!isVisible() || !parentWidget()) return {};
    return QRect(mapFromParent(QPoint(0, 0)), parentWidget()->size()) & rect();
}

std::size_t MapCanvas::cachedBytes() const {
    return drawing_.bytes();
}

void MapCanvas::drawBodies(QPainter& painter, const QRect& area, const TreemapScene& scene,
                           const ExploreModel& explore, const CellPaint& paint) const {
    painter.save();
    painter.setClipRect(area, Qt::IntersectClip);
    SmallLeaves small;
    // By depth, the colour a cell there is painted over; a container comes before its cells.
    std::vector<QColor> under{paint.backdrop};
    // A cell's border is antialiased into the pixels around its rectangle.
    for (std::uint32_t i : drawnIn(area.adjusted(-2, -2, 2, 2))) {
        const auto& placement = scene.layout.placements[i];
        const FileNode* node = nodeAt(i);
        if (!node) continue;
        const auto depth = std::size_t(std::max(placement.depth, 0));
        // If a level has no colour yet, it takes the one of the deepest level known.
        if (under.size() <= depth) under.resize(depth + 1, under.back());
        // Cells that are collected here are painted in one go after the loop, on top of the bodies
        // drawn in it.
        if (SmallLeaves::takes(placement, *node)) small.add(placement, *node, paint);
        else drawCellBody(painter, placement, *node, explore, paint, under[depth]);
        if (placement.isExpanded) {
            // Cuts the list back to this container's own level, so colours left by an earlier
            // sibling's deeper containers cannot show up under its cells. A container at depth 0
            // leaves two entries: its own backdrop and the colour for depth 1.
            under.resize(depth + 2);
            under[depth + 1] = containerInside(placement, *node, paint, under[depth]);
        }
    }
    small.draw(painter, paint);
    painter.restore();
}

void MapCanvas::paintEvent(QPaintEvent* event) {
    const TreemapScene* scene = drawableScene();
    if (!scene || scene->layout.placements.empty()) return;
    const ExploreModel& explore = *model_.explore();
    const Theme theme = Theme::of(this);
    const CellPaint paint(theme, model_.mapFilter(), explore.colorMode, MapViewState::options().headerHeight,
                          MapViewState::minimumCell, now());
    const QRect exposed = event->rect();
    const QRect visible = visibleArea();

    QPainter painter(this);
    if (!visible.isEmpty() && visible.contains(exposed)) {
        // Cached bodies are reused while these values stay equal. Selection and hover are not
        // among them, because their outlines are painted afterwards on each event.
        const MapDrawingCache::Key key{generation_,        explore.colorMode, explore.sizeMode(), explore.current().id,
                                       model_.mapFilter(), theme.scheme,      theme.style,        size(),
                                       devicePixelRatioF()};
        drawing_.refresh(key, visible, key.pixelRatio, [&](QPainter& bodies, const QRect& part) {
            drawBodies(bodies, part, *scene, explore, paint);
        });
        drawing_.paint(painter, exposed);
    } else {
        // Painted outside the view (a grab of the whole content): straight onto the device.
        painter.setRenderHint(QPainter::Antialiasing);
        drawBodies(painter, exposed, *scene, explore, paint);
    }

    // The outlines of the selected and the hovered cell, when they are drawn.
    const MapDrawPlan& plan = drawPlan();
    const auto& placements = scene->layout.placements;
    const QRectF area(exposed);
    // Skips cells that are not drawn or lie outside the exposed part, so an outline never frames a
    // cell without a body.
    auto outline = [&](const NodeID& id, bool selected) {
        const auto* placement = placementOf(id);
        if (!placement) return;
        const auto index = std::uint32_t(placement - placements.data());
        const auto& r = placement->rect;
        if (plan.isDrawn[index] && area.intersects(QRectF(r.x, r.y, r.width, r.height)) && nodeAt(index))
            drawCellOutline(painter, *placement, paint, selected, !selected);
    };
    painter.setRenderHint(QPainter::Antialiasing);
    const auto primary = explore.primarySelection();
    // The primary selection is left to the highlight below, which may be between two cells and has
    // to lie on top of the other outlines. A hovered cell that is already selected gets no second
    // outline.
    for (const auto& id : explore.selection())
        if (id != primary) outline(id, true);
    if (const auto hovered = view_.hovered(); hovered && !explore.selection().contains(*hovered))
        outline(*hovered, false);
    // The primary selection's highlight, where its move has brought it.
    if (const auto highlight = selectionHighlight()) {
        const LayoutRect& r = highlight->rect;
        if (highlight->opacity > 0 && area.intersects(QRectF(r.x, r.y, r.width, r.height))) {
            NestedPlacement<NodeID> moving;
            moving.rect = r;
            painter.setOpacity(highlight->opacity);
            drawCellOutline(painter, moving, paint, true, false);
            painter.setOpacity(1);
        }
    }
}

// MARK: Layers

std::optional<QString> MapCanvas::hiddenCellsText(const NestedTreemapLayout<NodeID>& layout, double minimumCell,
                                                  std::size_t capped) {
    // A truncated or capped layout has cells beyond those that are too small, so no number is
    // given. Otherwise cells of all depths with either side under the minimum are counted: three
    // of them read "+3 too small to draw".
    if (layout.truncated || capped > 0) return QStringLiteral("Zoom in to see more");
    std::size_t hidden = 0;
    for (const auto& p : layout.placements)
        if (p.rect.width < minimumCell || p.rect.height < minimumCell) ++hidden;
    if (hidden == 0) return std::nullopt;
    return QStringLiteral("+%1 too small to draw").arg(hidden);
}

QPointF MapCanvas::tooltipOffset(QSizeF content, QPointF pointer) {
    // The box starts 14 to the right of the pointer but is held back to end 8 before the right
    // edge, or at 0 in a narrow map.
    const double x = std::min(std::max(0.0, content.width() - MapTooltip::boxWidth - 8), std::max(0.0, pointer.x() + 14));
    // Below the pointer where 90 remain, else above it. In a map 600 high a pointer at 480 gives
    // 498; at 500, where 518 would pass 510, it gives 404. Near the top of a very low map the
    // result stops at 0.
    const double y = pointer.y() + 18 <= content.height() - 90 ? pointer.y() + 18 : std::max(0.0, pointer.y() - 96);
    return {x, y};
}

QStringList MapCanvas::tooltipLines(const FileNode& node, const ExploreModel& explore) {
    QStringList lines;
    lines << safe(node.displayName);
    QString detail = text(Format::kind(node.kind)) + QStringLiteral(" · ") +
                     text(Format::bytes(measured(node, explore.sizeMode())));
    if (node.kind == FileKind::directory || node.kind == FileKind::package)
        detail += QStringLiteral(" · ") + text(Format::items(node.descendantCount));
    lines << detail;
    lines << QStringLiteral("in ") + safe(explore.parentName(node));
    const auto caveats = ExploreModel::caveats(node);
    // The caveats come last and number at most two. refreshTooltipContent() passes a count with
    // the same cap, so the two limits have to change together.
    for (std::size_t i = 0; i < caveats.size() && i < 2; ++i) lines << text(caveats[i]);
    return lines;
}

void MapCanvas::refreshLayers() {
    const auto& scene = model_.treemapScene();
    const auto& explore = model_.explore();

    const bool empty = scene && explore && scene->layout.placements.empty();
    if (empty) {
        const auto texts = MapViewState::emptyTexts(*explore);
        emptyTitle_->setText(texts.title);
        emptyDetail_->setText(texts.detail);
        emptyDetail_->setVisible(!texts.detail.isEmpty());
    }
    emptyState_->setGeometry(rect());
    emptyState_->setVisible(empty);

    std::optional<QString> hidden;
    std::size_t hiddenCount = 0;
    if (scene) {
        const MapDrawPlan& plan = drawPlan();
        hidden = hiddenCellsText(scene->layout, MapViewState::minimumCell, plan.capped);
        hiddenCount = plan.hidden();
    }
    if (hidden) {
        hiddenLabel_->setText(*hidden);
        hiddenLabel_->setAccessibleName(QStringLiteral("%1 items are too small to draw at this zoom").arg(hiddenCount));
        // The label needs its new size first, since its position is computed from its width and
        // height.
        hiddenLabel_->adjustSize();
        placeHiddenLabel();
    }
    hiddenLabel_->setVisible(hidden.has_value());
    refreshTooltipContent();
}

void MapCanvas::placeHiddenLabel() {
    const QWidget* controls = view_.zoomControls();
    if (!controls) return;
    const QRect row = controls->geometry();
    // Right-aligned to the controls with a gap of 6: controls starting at 700 and a label 120 wide
    // put it at 574. It never starts left of the inset. The geometry is relative to the controls'
    // parent, so the label must share that parent.
    hiddenLabel_->move(std::max(MapViewState::inset, row.left() - badgeMargin - hiddenLabel_->width()),
                       row.center().y() - hiddenLabel_->height() / 2);
}

void MapCanvas::refreshTooltipContent() {
    auto* tip = static_cast<MapTooltip*>(tooltip_);
    const auto& scene = model_.treemapScene();
    const auto hovered = view_.hovered();
    const FileNode* node = nullptr;
    if (scene && hovered && model_.explore()) {
        auto found = scene->nodes.find(*hovered);
        if (found != scene->nodes.end()) node = &found->second;
    }
    if (!node) {
        tip->hide();
        return;
    }
    auto lines = tooltipLines(*node, *model_.explore());
    const int caveats = int(std::min<std::size_t>(ExploreModel::caveats(*node).size(), 2));
    if (tip->lines() != lines) tip->setLines(std::move(lines), caveats);
    placeTooltip();
    tip->show();
    tip->raise();
}

void MapCanvas::placeTooltip() {
    static_cast<MapTooltip*>(tooltip_)->placeBox(tooltipOffset(QSizeF(size()), view_.hoverPoint()));
}

void MapCanvas::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    emptyState_->setGeometry(rect());
}

// MARK: Pointer

void MapCanvas::updateCell(const std::optional<NodeID>& id) {
    if (!id) return;
    const auto& scene = model_.treemapScene();
    if (!scene) return;
    if (const auto* placement = placementOf(*id)) {
        const auto& r = placement->rect;
        update(QRectF(r.x, r.y, r.width, r.height).toAlignedRect().adjusted(-3, -3, 3, 3));
    }
}

void MapCanvas::mouseMoveEvent(QMouseEvent* event) {
    const QPointF point = event->position();
    // Hovering looks up cells again and again, so the id map is made at once instead of using up
    // the allowance of walks.
    if (!positions_) buildPositions();
    auto hit = hitTest(point);
    std::optional<NodeID> hovered = hit ? std::optional<NodeID>(hit->id) : std::nullopt;
    const auto previous = view_.hovered();
    view_.setHover(hovered, point);
    // Only a change of cell repaints the map, once for the cell left and once for the one entered.
    // Movement within a cell just moves the tooltip.
    if (previous != hovered) {
        if (previous) updateCell(previous);
        if (hit) update(QRectF(hit->rect.x, hit->rect.y, hit->rect.width, hit->rect.height).toAlignedRect().adjusted(-3, -3, 3, 3));
        refreshTooltipContent();
    } else if (tooltip_->isVisible()) {
        placeTooltip();
    }
    QWidget::mouseMoveEvent(event);
}

void MapCanvas::leaveEvent(QEvent* event) {
    const auto previous = view_.hovered();
    view_.setHover(std::nullopt, view_.hoverPoint());
    // The cell left is passed as saved before the hover state was cleared; otherwise its outline
    // would stay on screen.
    updateCell(previous);
    tooltip_->hide();
    QWidget::leaveEvent(event);
}

void MapCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    auto hit = hitTest(event->position());
    const bool extend = event->modifiers().testFlag(Qt::ControlModifier);
    // A click beside all cells passes no id on. Other buttons return earlier, so opening the
    // context menu leaves the selection as it is.
    model_.select(hit ? std::optional<NodeID>(hit->id) : std::nullopt, extend);
}

void MapCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const auto& scene = model_.treemapScene();
    auto hit = hitTest(event->position());
    if (!scene || !hit) return;
    auto found = scene->nodes.find(hit->id);
    if (found == scene->nodes.end()) return;
    // A copy, so that the id stays valid even if the scene is replaced while the model acts on it.
    const FileNode node = found->second;
    if (MapViewState::openable(node)) model_.drillDown(node.id);
    else model_.select(node.id, false);
}

// MARK: Context menu

QMenu* MapCanvas::contextMenu(std::optional<QPointF> point) {
    // The cell under the pointer when the menu opens, not the hover state, which may be stale.
    std::optional<NodeID> target;
    if (point)
        if (auto hit = hitTest(*point)) target = hit->id;
    if (!target && model_.explore()) target = model_.explore()->primarySelection();
    return menuFor(target);
}

QMenu* MapCanvas::keyboardContextMenu() {
    std::optional<NodeID> target;
    // With nothing selected the keyboard menu is about the open folder, whereas the pointer's menu
    // then offers only its disabled hint.
    if (const auto& explore = model_.explore()) target = explore->primarySelection().value_or(explore->current().id);
    return menuFor(target);
}

QMenu* MapCanvas::menuFor(const std::optional<NodeID>& target) {
    std::optional<FileNode> node = target ? model_.node(*target) : std::nullopt;

    // The canvas is the menu's parent, but the caller decides when it is deleted. The actions
    // capture copies of the item and its id, so they do not depend on the scene that was shown
    // when the menu opened.
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("MapContextMenu"));
    if (!node) {
        menu->addAction(QString::fromUtf8(hoverForActions))->setEnabled(false);
        return menu;
    }
    const FileNode item = *node;
    QPointer<MapCanvas> self(this);
    AppModel* model = &model_;
    // Runs again when an action is triggered, so it takes the selection of that moment plus the
    // item of the menu. The set keeps an item that is also selected from appearing twice.
    auto withSelection = [model, id = item.id] {
        std::unordered_set<NodeID> ids;
        if (model->explore()) ids = model->explore()->selection();
        ids.insert(id);
        return ids;
    };

    menu->addAction(actionText(safe(item.displayName)))->setEnabled(false);
    // The shown folder is open already; the scanned folder itself never moves.
    const bool shown = model_.explore() && model_.explore()->current().id == item.id;
    if (MapViewState::openable(item) && !shown)
        menu->addAction(QStringLiteral("Open"), this, [model, id = item.id] { model->drillDown(id); });
    menu->addAction(QString::fromUtf8(ScreenText::preview), this, [model, item] { model->quickLook(item); });
    menu->addAction(QString::fromUtf8(ScreenText::showInFileManager), this,
                    [model, item] { model->revealInFileManager(item); });
    menu->addAction(QStringLiteral("Copy path"), this, [model, item] { model->copyRelativePath(item); });
    menu->addSeparator();
    // What the review would keep is not offered, and its reason is said where the action is.
    std::vector<FileNode> targets;
    for (const auto& id : withSelection())
        if (auto target = id == item.id ? node : model_.node(id)) targets.push_back(std::move(*target));
    model_.askProtections(targets);
    const auto offer = model_.moveOffer(targets);
    // The menu's own item decides first: on the scanned folder the move stays disabled even if
    // other selected items may go.
    const bool movable = !ExploreModel::isScanRoot(item) && !offer.movable.empty();
    // With nothing that may go, why; beside items that may go, what the review leaves out and why.
    const QString keptBecause = offer.reason
                                    ? QString::fromUtf8(CleanupReviewView::reasonText(*offer.reason, *offer.kept).data())
                                    : CleanupReviewView::leftOutText(offer.leftOut);
    const auto explain = [&](QAction* action) {
        action->setEnabled(movable);
        if (keptBecause.isEmpty()) return;
        describeMenuItem(action, keptBecause);
        // Qt menus do not show the tooltips of their actions unless told to.
        menu->setToolTipsVisible(true);
    };
    explain(menu->addAction(QStringLiteral("Move to Trash…"), this, [model, withSelection] {
        auto ids = withSelection();
        model->beginCleanup(std::vector<NodeID>(ids.begin(), ids.end()));
    }));
    // Removing concerns the menu's item alone, while adding takes the whole selection with it.
    if (model_.queue().contains(item.id))
        menu->addAction(QStringLiteral("Remove from cleanup queue"), this, [model, id = item.id] { model->dequeue(id); });
    else
        explain(menu->addAction(QStringLiteral("Add to cleanup queue"), this,
                                [model, withSelection] { model->enqueue(withSelection()); }));
    // The title shows the name as it reads on screen; the rule is made from the stored name.
    menu->addAction(actionText(QStringLiteral("Exclude \"") + safe(item.displayName) + QStringLiteral("\" from future scans")),
                    this, [model, item] { model->excludeName(item); });
    return menu;
}

void MapCanvas::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // The focus comes back (from a menu, another window, Tab) to the selected cell, as a list's to
    // its current row, not to the map as a whole.
    postMapFocus(this);
}

void MapCanvas::contextMenuEvent(QContextMenuEvent* event) {
    const bool keyboard = event->reason() == QContextMenuEvent::Keyboard;
    QMenu* menu = keyboard ? keyboardContextMenu() : contextMenu(QPointF(event->pos()));
    // popup() returns at once, so the menu cannot be deleted here and deletes itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPoint at = event->globalPos();
    if (keyboard) {
        // At the selected cell where it is in view, else in the middle of what is in view.
        const QRect shown = visibleArea();
        QPoint local = shown.center();
        if (const auto& explore = model_.explore(); explore && explore->primarySelection())
            if (const auto* placement = placementOf(*explore->primarySelection())) {
                // Clipped to the part in view, so for a cell half scrolled away the menu opens on
                // the half that can be seen.
                const QRect cell = QRectF(placement->rect.x, placement->rect.y, placement->rect.width,
                                          placement->rect.height).toAlignedRect() & shown;
                if (!cell.isEmpty()) local = cell.center();
            }
        at = mapToGlobal(local);
    }
    menu->popup(at);
    event->accept();
}

} // namespace bytegarden
