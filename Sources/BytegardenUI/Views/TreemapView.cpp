/*
 * Hosts the treemap canvas in a scroll area, with a row of zoom controls above it, and turns
 * buttons, shortcuts and pinches into one zoom factor. A zoom change passes through applyZoom,
 * which resizes the canvas, asks for a new layout and scrolls so that an anchor point stays put.
 * The model reports the new scene by signal, and sceneChanged then puts the anchored cell back in
 * place, since a fresh layout may have moved it. Until that scene arrives, the old one serves with
 * its points scaled to the canvas.
 */
#include "BytegardenUI/Views/TreemapView.hpp"

#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/KeyboardConventions.hpp"
#include "BytegardenUI/Views/MapAccessibility.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"

#include <QGestureEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPinchGesture>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace bytegarden {

namespace {

// Holds a minus sign outside ASCII, so it has to be read with fromUtf8.
constexpr const char* zoomHelp = "Zoom: pinch, Ctrl+= / Ctrl+−, or these buttons. Scroll to pan when zoomed.";
constexpr int controlsPadding = 6;
// Between the zoom controls and the map below them.
constexpr int controlsGap = 4;
constexpr int controlsSpacing = 2;
constexpr qreal controlsRadius = 6;
constexpr double controlsOpacity = 0.92;
constexpr int percentWidth = 44;

// The zoom controls' rounded backing, in the raised surface colour.
class ZoomControls : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), controlsRadius, controlsRadius);
        QColor fill = toQColor(Theme::of(this).palette.surfaceRaised);
        fill.setAlphaF(float(fill.alphaF() * controlsOpacity));
        painter.fillPath(shape, fill);
    }
};

// Reached by Tab, pressed by Space or Return. A click leaves the focus where it was, so the map
// keeps its arrow keys; Return is taken here, or the screen would open the selected folder.
class ZoomButton final : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // A held key clicks once; its repeats go to the base class instead of zooming step after
        // step.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
            click();
            event->accept();
            return;
        }
        QToolButton::keyPressEvent(event);
    }
};

// Its symbol is set, tinted, with the theme.
QToolButton* zoomButton(QWidget* parent, const char* label) {
    auto* button = new ZoomButton(parent);
    button->setAutoRaise(true);
    button->setAccessibleName(QString::fromUtf8(label));
    button->setToolTip(QString::fromUtf8(zoomHelp));
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

} // namespace

TreemapView::TreemapView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model), alive_(&model) {
    setObjectName(QStringLiteral("TreemapView"));

    mapArea_ = new QWidget(this);
    mapArea_->setObjectName(QStringLiteral("MapArea"));
    mapArea_->installEventFilter(this);

    scroll_ = new QScrollArea(mapArea_);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The canvas size follows the zoom and is set by arrangeMapArea; a resizable widget would be
    // stretched to the viewport instead.
    scroll_->setWidgetResizable(false);
    scroll_->setAlignment(Qt::AlignCenter);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setAutoFillBackground(false);
    scroll_->setFocusPolicy(Qt::NoFocus);
    installMapAccessibility();
    // The canvas receives this view half built: the zoom controls do not exist yet, so its
    // constructor must not reach for them.
    canvas_ = new MapCanvas(model_, *this);
    scroll_->setWidget(canvas_);
    // Has to follow setWidget, which turns background filling on for the widget it is given.
    canvas_->setAutoFillBackground(false);
    canvas_->installEventFilter(this);
    canvas_->grabGesture(Qt::PinchGesture);
    // The cells have no focus frame of their own: the map's frame shows that it has the keys.
    KeyboardConventions::showFocusRing(canvas_, scroll_);
    scroll_->viewport()->installEventFilter(this);

    zoomControls_ = new ZoomControls(this);
    zoomControls_->setObjectName(QStringLiteral("ZoomControls"));
    zoomControls_->setToolTip(QString::fromUtf8(zoomHelp));
    auto* row = new QHBoxLayout(zoomControls_);
    row->setContentsMargins(controlsPadding, controlsPadding, controlsPadding, controlsPadding);
    row->setSpacing(controlsSpacing);
    zoomOut_ = zoomButton(zoomControls_, "Zoom out");
    zoomText_ = new QLabel(zoomControls_);
    zoomText_->setTextFormat(Qt::PlainText);
    zoomText_->setFont(monospacedDigits(textFont(TextStyle::caption)));
    zoomText_->setAlignment(Qt::AlignCenter);
    // A fixed width keeps the buttons from shifting as the percentage gains or loses a digit.
    zoomText_->setFixedWidth(percentWidth);
    zoomText_->setToolTip(QString::fromUtf8(zoomHelp));
    zoomIn_ = zoomButton(zoomControls_, "Zoom in");
    resetZoom_ = zoomButton(zoomControls_, "Reset zoom");
    row->addWidget(zoomOut_, 0, Qt::AlignVCenter);
    row->addWidget(zoomText_, 0, Qt::AlignVCenter);
    row->addWidget(zoomIn_, 0, Qt::AlignVCenter);
    row->addWidget(resetZoom_, 0, Qt::AlignVCenter);
    // Tab goes through the buttons left to right, then into the map.
    setTabOrder(zoomOut_, zoomIn_);
    setTabOrder(zoomIn_, resetZoom_);
    setTabOrder(resetZoom_, canvas_);
    // Steps multiply and divide by the same factor, so one step out undoes one step in unless a
    // limit cut it short.
    connect(zoomOut_, &QToolButton::clicked, this, [this] { setZoom(zoom_ / zoomStep); });
    connect(zoomIn_, &QToolButton::clicked, this, [this] { setZoom(zoom_ * zoomStep); });
    connect(resetZoom_, &QToolButton::clicked, this, [this] { setZoom(1.0); });

    // Each shortcut belongs to its button: it acts while the map is on screen and the button is enabled.
    const std::pair<QToolButton*, QKeySequence> shortcuts[] = {
        {zoomOut_, QKeySequence(Qt::CTRL | Qt::Key_Minus)},
        {zoomIn_, QKeySequence(Qt::CTRL | Qt::Key_Equal)},
        {resetZoom_, QKeySequence(Qt::CTRL | Qt::Key_0)},
    };
    for (const auto& [button, keys] : shortcuts) {
        auto* shortcut = new QShortcut(keys, this);
        // Works wherever the focus is in the window, not only on the map or the button.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, button, [button] {
            if (button->isEnabled()) button->click();
        });
    }

    connect(&model_, &AppModel::exploreChanged, this, &TreemapView::exploreChanged);
    connect(&model_, &AppModel::treemapSceneChanged, this, &TreemapView::sceneChanged);
    // A change of filter or queue alters only how cells are painted, so a repaint is enough and no
    // layout is requested.
    connect(&model_, &AppModel::mapFilterChanged, canvas_, qOverload<>(&QWidget::update));
    connect(&model_, &AppModel::queueChanged, canvas_, qOverload<>(&QWidget::update));

    followTheme(this, [this] {
        QPalette colours = zoomText_->palette();
        colours.setColor(QPalette::WindowText, toQColor(Theme::of(this).palette.muted));
        zoomText_->setPalette(colours);
        const QColor ink = toQColor(Theme::of(this).palette.ink);
        zoomOut_->setIcon(Symbols::tinted("minus.magnifyingglass", ink));
        zoomIn_->setIcon(Symbols::tinted("plus.magnifyingglass", ink));
        resetZoom_->setIcon(Symbols::tinted("arrow.down.right.and.arrow.up.left", ink));
    });

    // The signals report later changes only, so the zoom and the explore state already present are
    // taken up here.
    refreshZoomControls();
    exploreChanged();
}

// MARK: Zoom

void TreemapView::setZoom(double zoom) {
    applyZoom(zoom);
    gestureBaseZoom_ = zoom_;
}

// magnification is the total since the pinch began, so it multiplies the base and not the current
// zoom: from a base of 2, totals of 1.1 and 1.2 give 2.2 and 2.4. Small changes are skipped
// without being recorded, so a slow pinch adds up until it passes the threshold.
void TreemapView::pinchChanged(double magnification) {
    if (std::abs(magnification - lastMagnification_) < minimumPinchDelta) return;
    lastMagnification_ = magnification;
    applyZoom(gestureBaseZoom_ * magnification);
}

void TreemapView::applyZoom(double zoom) {
    const double next = std::clamp(zoom, minimumZoom, maximumZoom);
    const bool changed = next != zoom_;
    // Must be read before refreshZoomControls resizes the canvas, as it describes what the user
    // sees at the old zoom.
    const ZoomAnchor anchor = currentAnchor();
    zoom_ = next;
    refreshZoomControls();
    // At a limit the controls are still refreshed and a layout requested, but the scroll position
    // and any waiting anchor are left alone.
    if (!changed) return;
    const QSizeF content = canvas_->size();
    // The canvas has its new size by now. With a 400-wide view centred on a 400-wide canvas, the
    // share is 0.5; at zoom 2 the point moves to 400 of 800 and the view scrolls to 200.
    scrollTo(anchor, QPointF(anchor.share.x() * content.width(), anchor.share.y() * content.height()));
    // Only a cell can be found again in the next layout. An anchor at the middle of the view is
    // finished here, and it clears one left by an earlier zoom.
    if (anchor.cell) pendingAnchor_ = anchor;
    else pendingAnchor_.reset();
}

// Picks the point that should stay still while zooming: the centre of the selected cell if it is
// in view, otherwise the middle of the view. share is its place as a fraction of the content,
// inView its distance from the viewport's corner.
TreemapView::ZoomAnchor TreemapView::currentAnchor() const {
    const QSizeF content = canvas_->size();
    // The scroll area moves the canvas inside the viewport, so its negated position is the content
    // point at the view's top-left corner.
    const QPointF offset = -QPointF(canvas_->pos());
    const QSizeF view = scroll_->viewport()->size();
    ZoomAnchor anchor{std::nullopt, {0.5, 0.5}, {view.width() / 2, view.height() / 2}};
    if (content.isEmpty()) return anchor;
    QPointF point = offset + anchor.inView;
    const auto& scene = model_.treemapScene();
    const auto& explore = model_.explore();
    // A scene of another folder says nothing about the current one, and a scene without width or
    // height could not be divided by below.
    if (scene && explore && explore->primarySelection() && scene->rootID == explore->current().id &&
        scene->size.width > 0 && scene->size.height > 0) {
        if (auto placement = scene->layout.placement(*explore->primarySelection())) {
            // The scene may still be one of the zoom before: its points scale with the content.
            const auto& r = placement->rect;
            // For example, a centre at 100 in a scene 400 wide lies at 200 on a canvas 800 wide.
            const QPointF centre((r.x + r.width / 2) * content.width() / scene->size.width,
                                 (r.y + r.height / 2) * content.height() / scene->size.height);
            // A selected cell scrolled out of sight is passed over; holding it still would mean
            // little to someone looking elsewhere.
            if (QRectF(offset, view).contains(centre)) {
                anchor.cell = placement->id;
                anchor.inView = centre - offset;
                point = centre;
            }
        }
    }
    anchor.share = QPointF(point.x() / content.width(), point.y() / content.height());
    return anchor;
}

void TreemapView::scrollTo(const ZoomAnchor& anchor, QPointF contentPoint) {
    // Scroll bars limit the value to their range, so near the map's edges the anchor may land off
    // its point.
    scroll_->horizontalScrollBar()->setValue(int(std::lround(contentPoint.x() - anchor.inView.x())));
    scroll_->verticalScrollBar()->setValue(int(std::lround(contentPoint.y() - anchor.inView.y())));
}

// The zoom reached becomes the base of the next pinch. Both magnifications return to 1, because
// each gesture counts its total from there.
void TreemapView::pinchEnded() {
    gestureBaseZoom_ = zoom_;
    lastMagnification_ = 1.0;
    nativeMagnification_ = 1.0;
}

// Pinches arrive either as native gesture events or as Qt's own recognised gesture. Both are
// turned into a running total for pinchChanged; anything else returns false and takes its normal
// course.
bool TreemapView::handlePinch(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            nativeMagnification_ = 1.0;
            lastMagnification_ = 1.0;
            return true;
        case Qt::ZoomNativeGesture:
            // Each event carries the change since the last one.
            nativeMagnification_ *= 1.0 + gesture->value();
            pinchChanged(nativeMagnification_);
            return true;
        case Qt::EndNativeGesture:
            pinchEnded();
            return true;
        default:
            return false;
        }
    }
    if (event->type() == QEvent::Gesture) {
        auto* gestures = static_cast<QGestureEvent*>(event);
        if (auto* pinch = static_cast<QPinchGesture*>(gestures->gesture(Qt::PinchGesture))) {
            if (pinch->state() == Qt::GestureStarted) lastMagnification_ = 1.0;
            pinchChanged(pinch->totalScaleFactor());
            // The last scale is applied before the pinch is closed. A cancelled pinch also keeps
            // the zoom it had reached.
            if (pinch->state() == Qt::GestureFinished || pinch->state() == Qt::GestureCanceled) pinchEnded();
            gestures->accept(pinch);
            return true;
        }
    }
    return false;
}

// The size in fractional points at which layouts are requested. At least 1 each way, so a
// collapsed map area never yields an empty size.
QSizeF TreemapView::zoomedSize() const {
    return {std::max(mapArea_->width() * zoom_, 1.0), std::max(mapArea_->height() * zoom_, 1.0)};
}

void TreemapView::refreshZoomControls() {
    // The cast cuts the fraction off: a zoom of 1.5625 reads 156%.
    zoomText_->setText(QString::number(static_cast<long long>(zoom_ * 100)) + QLatin1Char('%'));
    zoomText_->setAccessibleName(zoomText_->text());
    zoomOut_->setEnabled(zoom_ > minimumZoom);
    zoomIn_->setEnabled(zoom_ < maximumZoom);
    resetZoom_->setEnabled(zoom_ != 1.0);
    // At 1 the content is exactly the visible area; above it a zoomed map pans by scrolling.
    const auto policy = zoom_ > 1.0 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
    scroll_->setHorizontalScrollBarPolicy(policy);
    scroll_->setVerticalScrollBarPolicy(policy);
    // The canvas is resized here, at once, and applyZoom reads its new size as soon as this
    // returns.
    arrangeMapArea();
    requestLayout();
}

// Only records the hover; no repaint is requested here.
void TreemapView::setHover(std::optional<NodeID> hovered, QPointF point) {
    hovered_ = hovered;
    hoverPoint_ = point;
}

// MARK: Frame

void TreemapView::arrangeMapArea() {
    scroll_->setGeometry(mapArea_->rect());
    const QSizeF size = zoomedSize();
    // Rounded up so the last fraction of the layout is not cut off: a width of 400.4 gives a
    // canvas of 401.
    canvas_->resize(int(std::ceil(size.width())), int(std::ceil(size.height())));
}

void TreemapView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The controls stand in a row of their own above the map, at its trailing end.
    zoomControls_->adjustSize();
    zoomControls_->move(width() - inset - zoomControls_->width(), inset);
    canvas_->placeHiddenLabel();
    // A changed size brings a resize event to eventFilter, which fits the canvas and requests the
    // layout.
    mapArea_->setGeometry(rect().adjusted(inset, inset + zoomControls_->height() + controlsGap, -inset, -inset));
}

void TreemapView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // sendLayoutRequest does nothing while the view is hidden, so a layout wanted before now is
    // asked for here.
    requestLayout();
}

bool TreemapView::event(QEvent* event) {
    // Takes pinches that reach the view itself; those on the canvas or the viewport are caught in
    // eventFilter.
    if (handlePinch(event)) return true;
    return QWidget::event(event);
}

bool TreemapView::eventFilter(QObject* watched, QEvent* event) {
    // mapArea_ is filtered from before the scroll area and the canvas are made, so its early
    // events find them missing.
    if (!scroll_ || !canvas_) return QWidget::eventFilter(watched, event);
    if (watched == mapArea_ && event->type() == QEvent::Resize) {
        // Not consumed: the event still goes on to the map area.
        arrangeMapArea();
        requestLayout();
    }
    if ((watched == canvas_ || watched == scroll_->viewport()) && handlePinch(event)) return true;
    // Without zoom there is nothing to pan: the wheel stays with the map.
    if (watched == scroll_->viewport() && event->type() == QEvent::Wheel && zoom_ <= 1.0) return true;
    return QWidget::eventFilter(watched, event);
}

// MARK: Layout requests

void TreemapView::sendLayoutRequest() {
    if (!alive_ || !isVisible() || !model_.explore()) return;
    const QSizeF size = zoomedSize();
    model_.updateTreemapScene(SceneSize{size.width(), size.height()}, options());
}

void TreemapView::exploreChanged() {
    const auto& explore = model_.explore();
    mapArea_->setVisible(explore.has_value());
    zoomControls_->setVisible(explore.has_value());
    if (!explore) {
        // Forgetting both makes the next explore state count as a first one, which requests no
        // layout by itself below.
        shownFolder_.reset();
        shownMeasure_.reset();
        return;
    }
    const NodeID folder = explore->current().id;
    const SizeMode measure = explore->sizeMode();
    // Another folder or measure asks for its layout; the first explore state waits for the map to show.
    if (shownFolder_ && (*shownFolder_ != folder || *shownMeasure_ != measure)) requestLayout();
    shownFolder_ = folder;
    shownMeasure_ = measure;
    canvas_->update();
    canvas_->selectionChanged();
    canvas_->refreshLayers();
}

void TreemapView::sceneChanged() {
    canvas_->sceneChanged();
    // The layout at the new zoom has come: the anchored cell goes back under its point of the view.
    if (pendingAnchor_) {
        const auto& scene = model_.treemapScene();
        const QSizeF size = zoomedSize();
        // An exact match, as the scene has to carry the very size that was requested. A scene for
        // another zoom leaves the anchor waiting. On a match, scene points are content points and
        // need no scaling.
        if (scene && scene->size.width == size.width() && scene->size.height == size.height()) {
            if (auto placement = scene->layout.placement(*pendingAnchor_->cell)) {
                const auto& r = placement->rect;
                scrollTo(*pendingAnchor_, QPointF(r.x + r.width / 2, r.y + r.height / 2));
            }
            // Dropped even when the cell has no place in the new layout, so it cannot pull the
            // view back later.
            pendingAnchor_.reset();
        }
    }
    // A scene dropped while the map is on screen (a cleanup's refresh keeps folder, measure and
    // size) would leave the map blank until the next resize: ask again.
    if (!model_.treemapScene() && model_.explore() && isVisible()) requestLayout();
}

} // namespace bytegarden
