#include "BytegardenUI/Views/TreemapCanvas.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/TextLines.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "BytegardenUI/Views/TreemapCell.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"
#include "Presentation/Format.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <span>
#include <unordered_set>

namespace bytegarden {

namespace {

constexpr const char* hoverForActions = "Hover a cell for actions";
constexpr int indexGrid = 64;
constexpr qreal badgeRadius = 6;
constexpr int badgePadding = 4;
constexpr int badgeMargin = 6;

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

using ScreenText::safe;

// Action texts treat "&" as a mnemonic marker; a name shows it as itself.
QString actionText(QString value) {
    return value.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

std::int64_t measured(const FileNode& node, SizeMode mode) {
    return mode == SizeMode::logical ? node.logicalBytes : node.allocatedBytes;
}

// The hover card: the item's lines on a raised box with a soft shadow. It takes no pointer events.
class MapTooltip : public QWidget {
public:
    static constexpr int shadowMargin = 6;

    explicit MapTooltip(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("MapTooltip"));
        setAccessibleName(QString());
        hide();
    }

    void setLines(QStringList lines, int caveatCount) {
        lines_ = std::move(lines);
        caveats_ = caveatCount;
        layoutLines();
    }
    const QStringList& lines() const { return lines_; }

    // The box's top-leading corner goes to `corner`; the shadow lies around it.
    void placeBox(QPointF corner) {
        move(int(std::lround(corner.x())) - shadowMargin, int(std::lround(corner.y())) - shadowMargin);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Theme theme = Theme::of(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box(shadowMargin, shadowMargin, MapCanvas::tooltipWidth, boxHeight_);
        // A few widening layers stand in for a blurred shadow 2 points down.
        for (int i = 1; i <= 3; ++i) {
            QPainterPath shadow;
            shadow.addRoundedRect(box.translated(0, 2).adjusted(-i, -i, i, i), 6 + i, 6 + i);
            painter.fillPath(shadow, QColor(0, 0, 0, int(255 * 0.15 / 3)));
        }
        QPainterPath shape;
        shape.addRoundedRect(box, 6, 6);
        QColor fill = toQColor(theme.palette.surface);
        fill.setAlphaF(fill.alphaF() * 0.97f);
        painter.fillPath(shape, fill);
        painter.strokePath(shape, QPen(toQColor(theme.palette.border), 1));

        qreal y = box.top() + MapCanvas::tooltipPadding;
        const qreal x = box.left() + MapCanvas::tooltipPadding;
        const qreal width = MapCanvas::tooltipWidth - 2 * MapCanvas::tooltipPadding;
        for (const auto& line : rendered_) {
            painter.setFont(line.font);
            painter.setPen(line.role == Role::ink       ? toQColor(theme.palette.ink)
                           : line.role == Role::warning ? toQColor(theme.palette.warning)
                                                        : toQColor(theme.palette.muted));
            QFontMetricsF metrics(line.font);
            painter.drawText(QRectF(x, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line.text);
            y += metrics.height() + (line.lastOfItem ? 2 : 0);
        }
    }

private:
    enum class Role { ink, muted, warning };
    struct Line {
        QString text;
        QFont font;
        Role role;
        bool lastOfItem;
    };

    void layoutLines() {
        rendered_.clear();
        const int width = int(MapCanvas::tooltipWidth) - 2 * MapCanvas::tooltipPadding;
        const QFont name = textFont(TextStyle::callout, QFont::DemiBold);
        const QFont caption = textFont(TextStyle::caption);
        for (int i = 0; i < lines_.size(); ++i) {
            const bool isCaveat = i >= lines_.size() - caveats_;
            if (i == 0) {
                rendered_.push_back({QFontMetrics(name).elidedText(lines_[i], Qt::ElideRight, width), name, Role::ink, true});
            } else if (i == 1) {
                const auto wrapped = wrappedLines(lines_[i], caption, width);
                for (int k = 0; k < wrapped.size(); ++k)
                    rendered_.push_back({wrapped[k], caption, Role::muted, k == wrapped.size() - 1});
            } else {
                rendered_.push_back({QFontMetrics(caption).elidedText(lines_[i], Qt::ElideRight, width), caption,
                                     isCaveat ? Role::warning : Role::muted, true});
            }
        }
        qreal height = 2 * MapCanvas::tooltipPadding;
        for (std::size_t i = 0; i < rendered_.size(); ++i)
            height += QFontMetricsF(rendered_[i].font).height() + (rendered_[i].lastOfItem && i + 1 < rendered_.size() ? 2 : 0);
        boxHeight_ = std::ceil(height);
        resize(int(MapCanvas::tooltipWidth) + 2 * shadowMargin, int(boxHeight_) + 2 * shadowMargin + 2);
        update();
    }

    QStringList lines_;
    int caveats_ = 0;
    std::vector<Line> rendered_;
    qreal boxHeight_ = 0;
};

// The "too small to draw" note: caption 2 in muted on an opaque raised box.
class MapBadge : public QLabel {
public:
    explicit MapBadge(QWidget* parent) : QLabel(parent) {
        setObjectName(QStringLiteral("HiddenCellsLabel"));
        setTextFormat(Qt::PlainText);
        setFont(textFont(TextStyle::caption2));
        setContentsMargins(badgePadding, badgePadding, badgePadding, badgePadding);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        const Theme theme = Theme::of(this);
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath shape;
            shape.addRoundedRect(QRectF(rect()), badgeRadius, badgeRadius);
            painter.fillPath(shape, toQColor(theme.palette.surfaceRaised));
        }
        QPalette colours = palette();
        colours.setColor(QPalette::WindowText, toQColor(theme.palette.muted));
        setPalette(colours);
        QLabel::paintEvent(event);
    }
};

// MARK: Accessibility: the map area and one element per drawn cell

class MapAccessible;

class MapCellAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    MapCellAccessible(MapCanvas* canvas, MapAccessible* parent, NestedPlacement<NodeID> placement)
        : canvas_(canvas), parent_(parent), placement_(std::move(placement)) {}

    bool isValid() const override { return canvas_ != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return canvas_ ? canvas_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        auto node = currentNode();
        if (!node) return {};
        if (t == QAccessible::Name) return text(model().explore()->accessibilityLabel(*node));
        if (t == QAccessible::Help && TreemapView::openable(*node))
            return QStringLiteral("Activate to select; use Open in the details panel to enter");
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!canvas_) return {};
        const auto& r = placement_.rect;
        QRect local(int(r.x), int(r.y), int(r.width), int(r.height));
        return QRect(canvas_->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        if (model().explore() && model().explore()->selection().contains(placement_.id)) s.selected = true;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction() && canvas_) model().select(placement_.id, false);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    static QString text(const std::string& value) { return QString::fromStdString(value); }
    AppModel& model() const;
    std::optional<FileNode> currentNode() const;

    QPointer<MapCanvas> canvas_;
    MapAccessible* parent_;
    NestedPlacement<NodeID> placement_;
};

class MapAccessible : public QAccessibleWidget {
public:
    MapAccessible(MapCanvas* canvas, AppModel& model) : QAccessibleWidget(canvas, QAccessible::Pane), model_(model) {}
    ~MapAccessible() override { clearCells(); }

    AppModel& model() const { return model_; }
    MapCanvas* canvas() const { return static_cast<MapCanvas*>(widget()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return canvas()->accessibleName();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return int(cells().size()); }
    QAccessibleInterface* child(int index) const override {
        const auto& list = cells();
        if (index < 0 || index >= int(list.size())) return nullptr;
        return QAccessible::accessibleInterface(list[std::size_t(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto& list = cells();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (QAccessible::accessibleInterface(list[i]) == child) return int(i);
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        auto hit = canvas()->hitTest(canvas()->mapFromGlobal(QPoint(x, y)));
        if (!hit) return nullptr;
        const auto& list = cells();
        for (std::size_t i = 0; i < placements_.size(); ++i)
            if (placements_[i].id == hit->id) return QAccessible::accessibleInterface(list[i]);
        return nullptr;
    }

    // Dropped when the scene changes; made again when asked for.
    void invalidate() const { clearCells(); }

private:
    const std::vector<QAccessible::Id>& cells() const {
        if (!built_) {
            placements_ = canvas()->drawnCells();
            for (const auto& placement : placements_)
                ids_.push_back(QAccessible::registerAccessibleInterface(
                    new MapCellAccessible(canvas(), const_cast<MapAccessible*>(this), placement)));
            built_ = true;
        }
        return ids_;
    }
    void clearCells() const {
        for (auto id : ids_) QAccessible::deleteAccessibleInterface(id);
        ids_.clear();
        placements_.clear();
        built_ = false;
    }

    AppModel& model_;
    mutable bool built_ = false;
    mutable std::vector<NestedPlacement<NodeID>> placements_;
    mutable std::vector<QAccessible::Id> ids_;
};

QAccessibleInterface* MapCellAccessible::parent() const {
    return canvas_ ? QAccessible::queryAccessibleInterface(canvas_.data()) : nullptr;
}
AppModel& MapCellAccessible::model() const {
    return parent_->model();
}
std::optional<FileNode> MapCellAccessible::currentNode() const {
    if (!canvas_ || !model().explore()) return std::nullopt;
    const auto& scene = model().treemapScene();
    if (!scene) return std::nullopt;
    auto found = scene->nodes.find(placement_.id);
    if (found == scene->nodes.end()) return std::nullopt;
    return found->second;
}

// The factory reaches the model through the canvas's property, set at construction.
AppModel* modelForCanvas(MapCanvas* canvas) {
    return static_cast<AppModel*>(canvas->property("bytegardenModel").value<void*>());
}

QAccessibleInterface* mapAccessibleFactory(const QString&, QObject* object) {
    if (auto* canvas = qobject_cast<MapCanvas*>(object)) return new MapAccessible(canvas, *modelForCanvas(canvas));
    return nullptr;
}

} // namespace

// The layout places every item of a folder, but the map draws at most its cell limit: a folder of
// 100,000 files would otherwise cost a frame per hover. Items come largest first, so the cells
// left out are the smallest, and the layout reads as truncated ("Zoom in to see more").
namespace {
std::span<const NestedPlacement<NodeID>> cappedPlacements(const TreemapScene& scene) {
    const auto& all = scene.layout.placements;
    const auto limit = static_cast<std::size_t>(std::max(scene.layout.options.maxCells, 0));
    return {all.data(), std::min(all.size(), limit)};
}
} // namespace

// MARK: Canvas

MapCanvas::MapCanvas(AppModel& model, TreemapView& view) : QWidget(nullptr), model_(model), view_(view) {
    setObjectName(QStringLiteral("MapCanvas"));
    setProperty("bytegardenModel", QVariant::fromValue(static_cast<void*>(&model)));
    static bool factoryInstalled = [] {
        QAccessible::installFactory(mapAccessibleFactory);
        return true;
    }();
    (void)factoryInstalled;
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    emptyState_ = new QWidget(this);
    emptyState_->setObjectName(QStringLiteral("EmptyMap"));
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
    hiddenLabel_ = new MapBadge(this);

    followTheme(this, [this] {
        QPalette colours = emptyState_->palette();
        colours.setColor(QPalette::WindowText, toQColor(Theme::of(this).palette.muted));
        emptyTitle_->setPalette(colours);
        emptyDetail_->setPalette(colours);
    });
}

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
    index_ = Index{};
    ++generation_;
    drawnKey_.reset();
    drawing_ = QPixmap();
    if (auto* iface = QAccessible::queryAccessibleInterface(this)) static_cast<MapAccessible*>(iface)->invalidate();
    update();
    refreshLayers();
}

void MapCanvas::buildIndex() const {
    index_ = Index{};
    index_.built = true;
    const auto& scene = model_.treemapScene();
    if (!scene || scene->size.width <= 0 || scene->size.height <= 0) return;
    index_.columns = indexGrid;
    index_.rows = indexGrid;
    index_.bucketWidth = scene->size.width / indexGrid;
    index_.bucketHeight = scene->size.height / indexGrid;
    index_.buckets.assign(std::size_t(indexGrid * indexGrid), {});
    const auto& placements = scene->layout.placements;
    index_.positions.reserve(placements.size());
    for (std::size_t i = 0; i < placements.size(); ++i) index_.positions.emplace(placements[i].id, std::uint32_t(i));
    auto column = [&](double x) { return std::clamp(int(std::floor(x / index_.bucketWidth)), 0, indexGrid - 1); };
    auto row = [&](double y) { return std::clamp(int(std::floor(y / index_.bucketHeight)), 0, indexGrid - 1); };
    for (std::size_t i = 0; i < placements.size(); ++i) {
        const auto& r = placements[i].rect;
        if (r.width <= 0 || r.height <= 0) continue;
        const int c0 = column(r.x), c1 = column(r.x + r.width), r0 = row(r.y), r1 = row(r.y + r.height);
        for (int y = r0; y <= r1; ++y)
            for (int x = c0; x <= c1; ++x) index_.buckets[std::size_t(y * indexGrid + x)].push_back(std::uint32_t(i));
    }
}

std::optional<NestedPlacement<NodeID>> MapCanvas::hitTest(QPointF point) const {
    const auto& scene = model_.treemapScene();
    if (!scene) return std::nullopt;
    if (!index_.built) buildIndex();
    if (index_.buckets.empty()) return std::nullopt;
    if (point.x() < 0 || point.y() < 0 || point.x() >= scene->size.width || point.y() >= scene->size.height)
        return std::nullopt;
    const int column = std::clamp(int(std::floor(point.x() / index_.bucketWidth)), 0, index_.columns - 1);
    const int row = std::clamp(int(std::floor(point.y() / index_.bucketHeight)), 0, index_.rows - 1);
    const auto& placements = scene->layout.placements;
    const NestedPlacement<NodeID>* best = nullptr;
    // The bucket lists cells in layout order: the first of equally deep cells wins, as in the layout's own test.
    for (std::uint32_t i : index_.buckets[std::size_t(row * index_.columns + column)]) {
        const auto& p = placements[i];
        if (p.rect.contains(point.x(), point.y()) && (!best || p.depth > best->depth)) best = &p;
    }
    if (!best) return std::nullopt;
    return *best;
}

const NestedPlacement<NodeID>* MapCanvas::placementOf(const NodeID& id) const {
    const auto& scene = model_.treemapScene();
    if (!scene) return nullptr;
    if (!index_.built) buildIndex();
    auto found = index_.positions.find(id);
    return found == index_.positions.end() ? nullptr : &scene->layout.placements[found->second];
}

std::vector<NestedPlacement<NodeID>> MapCanvas::drawnCells() const {
    std::vector<NestedPlacement<NodeID>> out;
    const TreemapScene* scene = drawableScene();
    if (!scene) return out;
    for (const auto& p : cappedPlacements(*scene))
        if (p.rect.width >= TreemapView::minimumCell && p.rect.height >= TreemapView::minimumCell &&
            scene->nodes.contains(p.id))
            out.push_back(p);
    return out;
}

// MARK: Painting

void MapCanvas::paintEvent(QPaintEvent* event) {
    const TreemapScene* scene = drawableScene();
    if (!scene || scene->layout.placements.empty()) return;
    const ExploreModel& explore = *model_.explore();
    const Theme theme = Theme::of(this);
    const CellPaint paint(theme, model_.mapFilter(), explore.colorMode, TreemapView::options().headerHeight,
                          TreemapView::minimumCell, now());
    const qreal ratio = devicePixelRatioF();
    DrawingKey key{generation_, explore.colorMode, explore.sizeMode(), explore.current().id, model_.mapFilter(),
                   theme.scheme, theme.style, size(), ratio};
    if (drawnKey_ != key) {
        drawing_ = QPixmap(size() * ratio);
        drawing_.setDevicePixelRatio(ratio);
        drawing_.fill(Qt::transparent);
        QPainter bodies(&drawing_);
        bodies.setRenderHint(QPainter::Antialiasing);
        for (const auto& placement : cappedPlacements(*scene)) {
            const auto& r = placement.rect;
            if (r.width < TreemapView::minimumCell || r.height < TreemapView::minimumCell) continue;
            auto found = scene->nodes.find(placement.id);
            if (found != scene->nodes.end()) drawCellBody(bodies, placement, found->second, explore, paint);
        }
        drawnKey_ = std::move(key);
    }

    QPainter painter(this);
    const QRect exposed = event->rect();
    painter.drawPixmap(exposed, drawing_,
                       QRectF(exposed.topLeft() * ratio, exposed.size() * ratio).toAlignedRect());
    painter.setRenderHint(QPainter::Antialiasing);
    const auto cap = cappedPlacements(*scene);
    auto drawn = [&](const NestedPlacement<NodeID>* p) {
        return p && p >= cap.data() && p < cap.data() + cap.size() && scene->nodes.contains(p->id);
    };
    for (const auto& id : explore.selection())
        if (const auto* placement = placementOf(id); drawn(placement))
            drawCellOutline(painter, *placement, paint, true, false);
    if (const auto hovered = view_.hovered(); hovered && !explore.selection().contains(*hovered))
        if (const auto* placement = placementOf(*hovered); drawn(placement))
            drawCellOutline(painter, *placement, paint, false, true);
}

// MARK: Layers

std::optional<QString> MapCanvas::hiddenCellsText(const NestedTreemapLayout<NodeID>& layout, double minimumCell) {
    if (layout.truncated) return QStringLiteral("Zoom in to see more");
    std::size_t hidden = 0;
    for (const auto& p : layout.placements)
        if (p.rect.width < minimumCell || p.rect.height < minimumCell) ++hidden;
    if (hidden == 0) return std::nullopt;
    return QStringLiteral("+%1 too small to draw").arg(hidden);
}

QPointF MapCanvas::tooltipOffset(QSizeF content, QPointF pointer) {
    const double x = std::min(std::max(0.0, content.width() - tooltipWidth - 8), std::max(0.0, pointer.x() + 14));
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
    for (std::size_t i = 0; i < caveats.size() && i < 2; ++i) lines << text(caveats[i]);
    return lines;
}

void MapCanvas::refreshLayers() {
    const auto& scene = model_.treemapScene();
    const auto& explore = model_.explore();

    const bool empty = scene && explore && scene->layout.placements.empty();
    if (empty) {
        const auto count = static_cast<std::int64_t>(explore->children().size());
        emptyTitle_->setText(count == 0 ? QStringLiteral("This folder is empty.")
                                        : QStringLiteral("Nothing here has a size to draw."));
        emptyDetail_->setText(QStringLiteral("Switch to the list to see ") + text(Format::items(count)) +
                              QStringLiteral("."));
        emptyDetail_->setVisible(count != 0);
    }
    emptyState_->setGeometry(rect());
    emptyState_->setVisible(empty);

    std::optional<QString> hidden;
    std::size_t hiddenCount = 0;
    if (scene) {
        hidden = hiddenCellsText(scene->layout, TreemapView::minimumCell);
        for (const auto& p : scene->layout.placements)
            if (p.rect.width < TreemapView::minimumCell || p.rect.height < TreemapView::minimumCell) ++hiddenCount;
    }
    if (hidden) {
        hiddenLabel_->setText(*hidden);
        hiddenLabel_->setAccessibleName(QStringLiteral("%1 items are too small to draw at this zoom").arg(hiddenCount));
        hiddenLabel_->adjustSize();
        placeHiddenLabel();
    }
    hiddenLabel_->setVisible(hidden.has_value());
    refreshTooltipContent();
}

void MapCanvas::placeHiddenLabel() {
    hiddenLabel_->move(width() - hiddenLabel_->width() - badgeMargin, height() - hiddenLabel_->height() - badgeMargin);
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
    placeHiddenLabel();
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
    auto hit = hitTest(point);
    std::optional<NodeID> hovered = hit ? std::optional<NodeID>(hit->id) : std::nullopt;
    const auto previous = view_.hovered();
    view_.setHover(hovered, point);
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
    model_.select(hit ? std::optional<NodeID>(hit->id) : std::nullopt, extend);
}

void MapCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const auto& scene = model_.treemapScene();
    auto hit = hitTest(event->position());
    if (!scene || !hit) return;
    auto found = scene->nodes.find(hit->id);
    if (found == scene->nodes.end()) return;
    const FileNode node = found->second;
    if (TreemapView::openable(node)) model_.drillDown(node.id);
    else model_.select(node.id, false);
}

// MARK: Context menu

QMenu* MapCanvas::contextMenu(std::optional<QPointF> point) {
    // The cell under the pointer when the menu opens, not the hover state, which may be stale.
    std::optional<NodeID> target;
    if (point)
        if (auto hit = hitTest(*point)) target = hit->id;
    if (!target && model_.explore()) target = model_.explore()->primarySelection();
    std::optional<FileNode> node = target ? model_.node(*target) : std::nullopt;

    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("MapContextMenu"));
    if (!node) {
        menu->addAction(QString::fromUtf8(hoverForActions))->setEnabled(false);
        return menu;
    }
    const FileNode item = *node;
    QPointer<MapCanvas> self(this);
    AppModel* model = &model_;
    auto withSelection = [model, id = item.id] {
        std::unordered_set<NodeID> ids;
        if (model->explore()) ids = model->explore()->selection();
        ids.insert(id);
        return ids;
    };

    menu->addAction(actionText(safe(item.displayName)))->setEnabled(false);
    if (TreemapView::openable(item))
        menu->addAction(QStringLiteral("Open"), this, [model, id = item.id] { model->drillDown(id); });
    menu->addAction(QStringLiteral("Quick Look"), this, [model, item] { model->quickLook(item); });
    menu->addAction(QString::fromUtf8(ScreenText::showInFileManager), this,
                    [model, item] { model->revealInFinder(item); });
    menu->addAction(QStringLiteral("Copy path"), this, [model, item] { model->copyRelativePath(item); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Move to Trash…"), this, [model, withSelection] {
        auto ids = withSelection();
        model->beginCleanup(std::vector<NodeID>(ids.begin(), ids.end()));
    });
    if (model_.queue().contains(item.id))
        menu->addAction(QStringLiteral("Remove from cleanup queue"), this, [model, id = item.id] { model->dequeue(id); });
    else
        menu->addAction(QStringLiteral("Add to cleanup queue"), this, [model, withSelection] { model->enqueue(withSelection()); });
    // The title shows the name as it reads on screen; the rule is made from the stored name.
    menu->addAction(actionText(QStringLiteral("Exclude \"") + safe(item.displayName) + QStringLiteral("\" from future scans")),
                    this, [model, item] { model->excludeName(item); });
    return menu;
}

void MapCanvas::contextMenuEvent(QContextMenuEvent* event) {
    std::optional<QPointF> point;
    if (event->reason() != QContextMenuEvent::Keyboard) point = QPointF(event->pos());
    QMenu* menu = contextMenu(point);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

} // namespace bytegarden
