#pragma once
// The map of the explore screen: the current folder as a nested treemap that the model lays out
// at the view's zoomed size and the canvas draws. The view keeps only its zoom and the hover.
#include "BytegardenUI/AppModelState.hpp"
#include "BytegardenUI/Views/CoalescedRefresh.hpp"
#include "BytegardenUI/Views/MapViewState.hpp"
#include "Domain/FileNode.hpp"
#include "Treemap/NestedTreemap.hpp"

#include <QPointF>
#include <QPointer>
#include <QString>
#include <QSizeF>
#include <QWidget>

#include <optional>

class QLabel;
class QMenu;
class QScrollArea;
class QToolButton;

namespace bytegarden {

class AppModel;
class MapCanvas;

class TreemapView : public QWidget, public MapViewState {
    Q_OBJECT
public:
    static constexpr double minimumZoom = 1.0;
    static constexpr double maximumZoom = 8.0;
    static constexpr double zoomStep = 1.5;
    // A pinch smaller than this since the last step is not a step.
    static constexpr double minimumPinchDelta = 0.01;

    explicit TreemapView(AppModel& model, QWidget* parent = nullptr);

    double zoom() const { return zoom_; }
    // Clamped to 1…8; a later pinch multiplies the zoom set here.
    void setZoom(double zoom);
    // One step of a pinch: its magnification relative to the pinch's start.
    void pinchChanged(double magnification);
    void pinchEnded();

    // The size of the map content: the map area times the zoom, at least 1 × 1.
    QSizeF zoomedSize() const;
    // Asks the model for a layout at the zoomed size now. Once the sizes have settled, a request
    // made at once goes out before the screen's next paint, which then runs beside the layout.
    void sendLayoutRequest();

    std::optional<NodeID> hovered() const override { return hovered_; }
    QPointF hoverPoint() const override { return hoverPoint_; }
    void setHover(std::optional<NodeID> hovered, QPointF point) override;

    MapCanvas* canvas() const { return canvas_; }
    QScrollArea* scrollArea() const { return scroll_; }
    QToolButton* zoomOutButton() const { return zoomOut_; }
    QToolButton* zoomInButton() const { return zoomIn_; }
    QToolButton* resetZoomButton() const { return resetZoom_; }
    QLabel* zoomText() const { return zoomText_; }
    QWidget* zoomControls() const override { return zoomControls_; }
    QWidget* viewWidget() override { return this; }
    // The area the map is drawn in; the zoom controls sit above it, never over a cell.
    QWidget* mapArea() const { return mapArea_; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void exploreChanged();
    void sceneChanged();
    // Sets the zoom and scrolls so that the anchor of the moment stays where it is in the view.
    void applyZoom(double zoom);
    void refreshZoomControls();
    void arrangeMapArea();
    // Asks the model for a layout at the zoomed size, once per event-loop turn.
    void requestLayout() { layoutRequests_.schedule(); }
    bool handlePinch(QEvent* event);

    AppModel& model_;
    // A queued request may come after the model is gone.
    QPointer<AppModel> alive_;
    double zoom_ = 1.0;
    double gestureBaseZoom_ = 1.0;
    double lastMagnification_ = 1.0;
    double nativeMagnification_ = 1.0;
    std::optional<NodeID> hovered_;
    QPointF hoverPoint_;

    // What a zoom keeps in place: the selected cell when it is in view, else the middle of the view.
    // `share` is the content point as a share of the content's size, `inView` where it sits in the
    // scroll area's viewport. A cell is placed again exactly once the layout at the new size arrives.
    struct ZoomAnchor {
        std::optional<NodeID> cell;
        QPointF share;
        QPointF inView;
    };
    ZoomAnchor currentAnchor() const;
    void scrollTo(const ZoomAnchor& anchor, QPointF contentPoint);
    std::optional<ZoomAnchor> pendingAnchor_;

    // What the last request was made for, so that the change triggers fire once per change.
    std::optional<NodeID> shownFolder_;
    std::optional<SizeMode> shownMeasure_;
    CoalescedRefresh layoutRequests_{this, model_, [this] { sendLayoutRequest(); }};

    QWidget* mapArea_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    MapCanvas* canvas_ = nullptr;
    QWidget* zoomControls_ = nullptr;
    QToolButton* zoomOut_ = nullptr;
    QLabel* zoomText_ = nullptr;
    QToolButton* zoomIn_ = nullptr;
    QToolButton* resetZoom_ = nullptr;
};

} // namespace bytegarden
