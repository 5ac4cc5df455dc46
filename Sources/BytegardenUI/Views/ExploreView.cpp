#include "BytegardenUI/Views/ExploreView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/DetailsPanel.hpp"
#include "BytegardenUI/Views/NodeTableView.hpp"
#include "BytegardenUI/Views/PlaceholderView.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSplitter>
#include <QStackedLayout>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace bytegarden {

namespace {

constexpr const char* placeholderTitle = "Nothing to explore yet";
constexpr const char* placeholderText = "Scan a folder to see its map.";

// The split view's frame: the surface colour in a rounded rectangle outlined in the border colour.
class WorkArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        const Theme theme = Theme::of(this);
        paintRoundedBox(this, ExploreView::workAreaRadius, toQColor(theme.palette.surface),
                        toQColor(theme.palette.border));
    }
};

// The content beside the details: the details take their ideal width where the work area has room,
// and their least below that, so that a list on a small screen keeps its names and notes whole.
// Once the user drags the handle, the width is theirs.
class WorkSplit : public QSplitter {
public:
    explicit WorkSplit(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
        connect(this, &QSplitter::splitterMoved, this, [this] { dragged_ = true; });
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QSplitter::resizeEvent(event);
        if (dragged_ || count() != 2) return;
        const int details = width() >= roomyFrom ? ExploreView::detailsIdealWidth : ExploreView::detailsMinWidth;
        setSizes({std::max(0, width() - details - handleWidth()), details});
    }

private:
    // A work area this wide gives the list its figures, a long note and a name beside the ideal details.
    static constexpr int roomyFrom = 1200;
    bool dragged_ = false;
};

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

} // namespace

ExploreView::ExploreView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model), alive_(&model) {
    setObjectName(QStringLiteral("ExploreView"));
    // The keys reach the screen from the map or the list inside it; the screen is no Tab stop of
    // its own, which would show nothing.
    setFocusPolicy(Qt::NoFocus);
    stack_ = new QStackedLayout(this);

    auto* placeholderPage = new QWidget(this);
    auto* centred = new QVBoxLayout(placeholderPage);
    placeholder_ = new PlaceholderView(QString::fromUtf8(placeholderTitle), QString::fromUtf8(placeholderText));
    centred->addWidget(placeholder_, 0, Qt::AlignCenter);
    stack_->addWidget(placeholderPage);

    screen_ = new QWidget(this);
    auto* column = new QVBoxLayout(screen_);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(rowSpacing);

    header_ = new ExploreHeader(model_, screen_);
    column->addWidget(header_);

    auto* tiles = new QHBoxLayout;
    tiles->setSpacing(rowSpacing);
    tiles_ = {new StatTile(QStringLiteral("Size"), {}, QStringLiteral("nominal file sizes")),
              new StatTile(QStringLiteral("On disk"), {}, QStringLiteral("space actually used")),
              new StatTile(QStringLiteral("Items"), {}), new StatTile(QStringLiteral("Coverage"), {})};
    for (StatTile* tile : tiles_) tiles->addWidget(tile, 1, Qt::AlignVCenter);
    column->addLayout(tiles);

    auto* work = new WorkArea(screen_);
    work->setObjectName(QStringLiteral("WorkArea"));
    auto* workLayout = new QHBoxLayout(work);
    // Keeps the panes inside the rounded outline.
    workLayout->setContentsMargins(1, 1, 1, 1);
    auto* split = new WorkSplit(work);
    split->setChildrenCollapsible(false);
    contentPane_ = new QWidget(split);
    contentPane_->setMinimumWidth(contentMinWidth);
    contentColumn_ = new QVBoxLayout(contentPane_);
    contentColumn_->setContentsMargins(0, 0, 0, 0);
    contentColumn_->setSpacing(contentSpacing);
    details_ = new DetailsPanel(model_, split);
    details_->setMinimumWidth(detailsMinWidth);
    details_->setMaximumWidth(detailsMaxWidth);
    split->addWidget(contentPane_);
    split->addWidget(details_);
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 0);
    split->setSizes({10000, detailsIdealWidth});
    workLayout->addWidget(split);
    column->addWidget(work, 1);
    stack_->addWidget(screen_);

    connect(&model_, &AppModel::exploreChanged, this, &ExploreView::scheduleRefresh);
    connect(&model_, &AppModel::summaryChanged, this, &ExploreView::scheduleRefresh);
    connect(&model_, &AppModel::viewModeChanged, this, &ExploreView::scheduleRefresh);
    connect(&model_, &AppModel::mapFilterChanged, this, &ExploreView::scheduleRefresh);
    // The map or the list is made with the screen, also before there is anything to show: a
    // screen made while a scan commits then only takes the data when the snapshot opens.
    showContentFor(static_cast<int>(model_.viewMode()));
    refresh();
}

ExploreView::~ExploreView() { tellShown(false); }

void ExploreView::tellShown(bool shown) {
    if (toldShown_ == shown) return;
    toldShown_ = shown;
    if (alive_) model_.setExploreScreenShown(shown);
}

void ExploreView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    tellShown(true);
}

void ExploreView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    tellShown(false);
}

void ExploreView::contentPainted(QObject* painted) {
    if (!alive_ || !model_.explore() || !content_) return;
    if (auto* map = qobject_cast<TreemapView*>(content_)) {
        // A map without the scene of the open folder has painted nothing of it yet.
        const auto& scene = model_.treemapScene();
        if (painted != map->canvas() || !scene || scene->rootID != model_.explore()->current().id) return;
    } else if (auto* list = qobject_cast<NodeTableView*>(content_)) {
        if (painted != list->table()->viewport()) return;
    }
    // After the paint under way is done and shown.
    QMetaObject::invokeMethod(
        &model_, [model = alive_] { if (model) model->explorePainted(); }, Qt::QueuedConnection);
}

bool ExploreView::showsContent() const {
    return alive_ && model_.explore().has_value() && model_.summary().has_value();
}

void ExploreView::refresh() {
    if (!showsContent()) {
        stack_->setCurrentIndex(0);
        return;
    }
    stack_->setCurrentIndex(1);
    header_->refresh();

    const SnapshotSummary& summary = *model_.summary();
    tiles_[0]->setValue(text(summary.totalLogical));
    tiles_[1]->setValue(text(summary.totalAllocated));
    tiles_[2]->setValue(text(summary.itemCount));
    tiles_[3]->setValue(text(summary.completenessLabel));
    tiles_[3]->setDetail(summary.completenessDetail ? std::optional<QString>(text(*summary.completenessDetail))
                                                    : std::nullopt);
    tiles_[3]->setTone(summary.completenessDetail ? StatTile::Tone::warning : StatTile::Tone::neutral);

    showContentFor(static_cast<int>(model_.viewMode()));
    if (legend_) legend_->refresh();
    // The sizes these changes call for are settled now rather than as the screen paints, so the map
    // asks for its layout at the size it keeps before that paint, which then runs beside the layout.
    if (auto* map = qobject_cast<TreemapView*>(content_); map && map->isVisible()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        map->sendLayoutRequest();
    }
}

void ExploreView::showContentFor(int mode) {
    if (contentMode_ == mode) return;
    // The other view goes, so the map's zoom and the list's sort order start afresh when they come back.
    QPointer<QWidget> gone = content_;
    if (legend_) legend_->deleteLater();
    content_ = nullptr;
    legend_ = nullptr;
    contentMode_ = mode;
    // The new view joins the end of the window's Tab chain; it belongs after the header's last picker.
    const auto lastView = static_cast<int>(std::size(allExploreViewModes)) - 1;
    QWidget* focusTarget = nullptr;
    if (static_cast<ExploreViewMode>(mode) == ExploreViewMode::treemap) {
        auto* map = new TreemapView(model_, contentPane_);
        map->canvas()->installEventFilter(this);
        content_ = map;
        legend_ = new ExploreLegend(model_, contentPane_);
        contentColumn_->addWidget(map, 1);
        contentColumn_->addWidget(legend_);
        map->show();
        legend_->show();
        // The zoom buttons come before the map they zoom.
        QWidget::setTabOrder(header_->viewPicker()->segment(lastView), map->zoomOutButton());
        QWidget::setTabOrder(map->zoomOutButton(), map->zoomInButton());
        QWidget::setTabOrder(map->zoomInButton(), map->resetZoomButton());
        QWidget::setTabOrder(map->resetZoomButton(), map->canvas());
        focusTarget = map->canvas();
    } else {
        auto* table = new NodeTableView(model_, contentPane_);
        table->table()->viewport()->installEventFilter(this);
        content_ = table;
        contentColumn_->addWidget(table, 1);
        table->show();
        QWidget::setTabOrder(header_->viewPicker()->segment(lastView), table->table());
        focusTarget = table->table();
    }
    if (!gone) return;
    // A switch takes the keyboard to the view switched to, the list at its current row. It moves
    // before the old view hides: a hidden focus passes to the next stop of the chain, the details
    // panel's first button. A screen just made gets its focus from the route that shows it.
    if (focusTarget->isVisible()) focusTarget->setFocus(Qt::OtherFocusReason);
    // Hidden at once: until its deletion a map still on screen would ask for layouts of every folder.
    gone->hide();
    gone->deleteLater();
}

// MARK: Keys

bool ExploreView::handleKey(int key) {
    if (!showsContent()) return false;
    switch (key) {
    case Qt::Key_Up:
    case Qt::Key_Left:
        model_.moveSelection(-1);
        return true;
    case Qt::Key_Down:
    case Qt::Key_Right:
        model_.moveSelection(1);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (auto primary = model_.explore()->primarySelection()) model_.drillDown(*primary);
        return true;
    case Qt::Key_Escape:
        model_.select(std::nullopt, false);
        return true;
    case Qt::Key_Space:
        if (auto node = model_.explore()->primaryNode()) model_.quickLook(*node);
        return true;
    default:
        return false;
    }
}

void ExploreView::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        if (handleKey(event->key())) {
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

bool ExploreView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint) {
        contentPainted(watched);
        return QWidget::eventFilter(watched, event);
    }
    // The map sits in a scroll area, which would take the arrow keys for scrolling.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->modifiers() == Qt::NoModifier || key->modifiers() == Qt::KeypadModifier) &&
            handleKey(key->key()))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace bytegarden
