/*
 * Answers Qt's accessibility queries for the map canvas and posts its focus and selection events.
 * A factory gives each canvas one pane interface, which turns the canvas's drawn cells into child
 * interfaces on first use and keeps them in step with their placements by index. Cells hold only a
 * placement and look up their node in the model's current scene at each query. When the canvas
 * reports replaced cells, the pane drops them all and the next query rebuilds them. Events carry
 * the canvas and a child index, since cells have no QObject.
 */
#include "BytegardenUI/Views/MapAccessibility.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Views/AccessibleEvents.hpp"
#include "BytegardenUI/Views/MapViewState.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QVariant>

namespace bytegarden {

namespace {

class MapAccessible;

// One drawn cell as a button without children. The placement is a copy taken when the pane built
// its list, so the geometry stays that of the drawing, while name and state are read from the
// model at each query.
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
    // The node is looked up afresh, so a cell whose node has left the scene answers with empty
    // text instead of an outdated name.
    QString text(QAccessible::Text t) const override {
        auto node = currentNode();
        if (!node) return {};
        if (t == QAccessible::Name) return text(model().explore()->accessibilityLabel(*node));
        if (t == QAccessible::Help && MapViewState::openable(*node))
            return QStringLiteral("Activate to select; use Open in the details panel to enter");
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!canvas_) return {};
        const auto& r = placement_.rect;
        // Truncated to whole points: an x of 10.6 with a width of 20.9 becomes 10 and 20. Only the
        // corner needs mapping to the screen, as the size is the same there.
        QRect local(int(r.x), int(r.y), int(r.width), int(r.height));
        return QRect(canvas_->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.selectable = true;
        s.focusable = true;
        const auto& explore = model().explore();
        if (explore && explore->selection().contains(placement_.id)) s.selected = true;
        // The keyboard's place in the map is its primary selection, which the arrows move.
        s.focused = canvas_ && canvas_->hasFocus() && explore && explore->primarySelection() == placement_.id;
        return s;
    }
    // The cast has to happen here: with two base classes the action interface lies at another
    // address than the object, and the caller gets a bare void pointer that it cannot adjust.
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

    // Clears itself when the canvas is destroyed, which is how isValid() and the null checks in
    // this class notice it.
    QPointer<MapCanvas> canvas_;
    // Not owned. The pane deletes its cells in its own destructor, so they do not outlive it.
    MapAccessible* parent_;
    NestedPlacement<NodeID> placement_;
};

// The pane for the whole canvas. Children are reached by index through cells(), and the lookups by
// point, by focus and by node all end in child(), where an index of -1 gives null.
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
    // Compares interface pointers, which works because Qt hands out the same registered object for
    // an identifier until it is deleted.
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto& list = cells();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (QAccessible::accessibleInterface(list[i]) == child) return int(i);
        return -1;
    }
    // Takes screen coordinates, as Qt asks for them. The canvas's own hit test decides which cell
    // is meant, so assistive technologies and the pointer agree on it.
    QAccessibleInterface* childAt(int x, int y) const override {
        auto hit = canvas()->hitTest(canvas()->mapFromGlobal(QPoint(x, y)));
        return hit ? child(indexOfCell(hit->id)) : nullptr;
    }

    QAccessibleInterface* focusChild() const override {
        const auto& explore = model_.explore();
        if (!canvas()->hasFocus() || !explore || !explore->primarySelection()) return nullptr;
        return child(indexOfCell(*explore->primarySelection()));
    }

    // The index of a node's cell among the children; -1 where it has no drawn cell.
    int indexOfCell(const NodeID& id) const {
        // Must come before the loop reads placements_: cells() fills that list on first use, and
        // without the call a fresh pane would find nothing.
        const auto& list = cells();
        for (std::size_t i = 0; i < placements_.size() && i < list.size(); ++i)
            if (placements_[i].id == id) return int(i);
        return -1;
    }

    // Dropped when the scene changes; made again when asked for.
    void invalidate() const { clearCells(); }

private:
    // Builds both lists on the first call after construction or invalidate(). Position i in
    // placements_ and in ids_ is the same cell, which indexOfCell() and child() rely on.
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
    // Deleting by identifier also destroys the interface objects, so pointers obtained from
    // child() earlier must not be used after this.
    void clearCells() const {
        for (auto id : ids_) QAccessible::deleteAccessibleInterface(id);
        ids_.clear();
        placements_.clear();
        built_ = false;
    }

    AppModel& model_;
    // A flag of its own rather than a test for an empty list, so that a map without drawn cells is
    // not built again at each query.
    mutable bool built_ = false;
    mutable std::vector<NestedPlacement<NodeID>> placements_;
    mutable std::vector<QAccessible::Id> ids_;
};

// Defined after the pane, as are the next two, because model() needs its complete type. The parent
// is asked of Qt by canvas, which yields the registered pane.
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
    auto* canvas = qobject_cast<MapCanvas*>(object);
    // Null tells Qt that this factory does not serve the object, so others can be tried.
    if (!canvas) return nullptr;
    // Qt keeps one interface per object, so this runs once per canvas.
    QObject::connect(canvas, &MapCanvas::cellsReplaced, canvas, [canvas] {
        if (auto* iface = QAccessible::queryAccessibleInterface(canvas)) static_cast<MapAccessible*>(iface)->invalidate();
    });
    return new MapAccessible(canvas, *modelForCanvas(canvas));
}

// Null unless someone watches. While set, events are built even if no assistive technology
// listens.
void (*eventWatcher)(QAccessibleEvent*) = nullptr;

} // namespace

namespace {

// Finds the primary selection's cell and posts events for it. Without a selection or a drawn cell
// nothing is posted.
void postMapEvents(MapCanvas* canvas, bool selection) {
    // The cells' elements are made only for a listener: a large folder has thousands.
    if (!accessibleEventsHeard() && !eventWatcher) return;
    AppModel* model = modelForCanvas(canvas);
    if (!model || !model->explore() || !model->explore()->primarySelection()) return;
    auto* map = dynamic_cast<MapAccessible*>(QAccessible::queryAccessibleInterface(canvas));
    if (!map) return;
    // This lookup builds the cells if they were dropped, which is the cost the check at the top
    // avoids when nobody listens.
    const int index = map->indexOfCell(*model->explore()->primarySelection());
    if (index < 0) return;
    auto post = [&](QAccessible::Event type) {
        QAccessibleEvent event(canvas, type);
        // The index names the cell below the canvas; without it the event would speak of the whole
        // map.
        event.setChild(index);
        postAccessibleEvent(event);
        if (eventWatcher) eventWatcher(&event);
    };
    // As a list tells its current row: the focus while the map has it, and the selection.
    if (canvas->hasFocus()) post(QAccessible::Focus);
    if (selection) post(QAccessible::Selection);
}

} // namespace

void postMapSelection(MapCanvas* canvas) { postMapEvents(canvas, true); }

void postMapFocus(MapCanvas* canvas) { postMapEvents(canvas, false); }

void watchMapEvents(void (*watcher)(QAccessibleEvent*)) { eventWatcher = watcher; }

void installMapAccessibility() {
    // A static local is initialised once, so later calls skip the installation.
    static const bool installed = [] {
        QAccessible::installFactory(mapAccessibleFactory);
        return true;
    }();
    (void)installed;
}

} // namespace bytegarden
