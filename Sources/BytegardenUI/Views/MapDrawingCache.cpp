#include "BytegardenUI/Views/MapDrawingCache.hpp"

#include <QPainter>
#include <QRegion>

#include <cmath>

namespace bytegarden {

void MapDrawingCache::refresh(const Key& key, const QRect& visible, qreal ratio,
                              const std::function<void(QPainter&, const QRect&)>& drawBodies) {
    // The drawing holds the content's device pixels from a whole pixel on: at a fractional scale a
    // scroll of one point is no whole number of pixels, so the drawing moves by whole pixels and
    // the rest of the step stays in where it starts, never drifting from a fresh drawing.
    const QRect pixels = devicePixels(visible, ratio);
    QRegion missing;
    if (drawnKey_ != key || drawing_.size() != pixels.size()) {
        if (drawing_.size() != pixels.size()) {
            drawing_ = QPixmap(pixels.size());
            drawing_.setDevicePixelRatio(ratio);
            // A pixmap has an alpha channel only once it is filled with a transparent colour.
            drawing_.fill(Qt::transparent);
        }
        missing = QRegion(pixels);
    } else if (drawnPixels_ != pixels) {
        // Scrolled: what stays in view moves with it.
        const QPoint shift = drawnPixels_.topLeft() - pixels.topLeft();
        drawing_.scroll(shift.x(), shift.y(), drawing_.rect());
        missing = QRegion(pixels) - QRegion(drawnPixels_);
    }
    drawnKey_ = key;
    drawnPixels_ = pixels;
    if (missing.isEmpty()) return;
    // Drawn in device pixels, so that each part is clipped on whole pixels.
    drawing_.setDevicePixelRatio(1);
    QPainter bodies(&drawing_);
    bodies.setRenderHint(QPainter::Antialiasing);
    for (const QRect& part : missing) {
        const QRect inDrawing = part.translated(-pixels.topLeft());
        bodies.setClipRect(inDrawing);
        bodies.setCompositionMode(QPainter::CompositionMode_Source);
        bodies.fillRect(inDrawing, Qt::transparent);
        bodies.setCompositionMode(QPainter::CompositionMode_SourceOver);
        bodies.save();
        bodies.translate(-QPointF(pixels.topLeft()));
        bodies.scale(ratio, ratio);
        const QRectF points(QPointF(part.topLeft()) / ratio, QSizeF(part.size()) / ratio);
        drawBodies(bodies, points.toAlignedRect());
        bodies.restore();
    }
    bodies.end();
    drawing_.setDevicePixelRatio(ratio);
}

QRect MapDrawingCache::devicePixels(const QRect& area, qreal ratio) {
    // A hair of tolerance, so that a whole point at a whole ratio stays whole.
    constexpr qreal slack = 1e-6;
    const QPoint from(int(std::floor(area.left() * ratio + slack)), int(std::floor(area.top() * ratio + slack)));
    const QPoint to(int(std::ceil((area.left() + area.width()) * ratio - slack)),
                    int(std::ceil((area.top() + area.height()) * ratio - slack)));
    return QRect(from, to - QPoint(1, 1));
}

void MapDrawingCache::paint(QPainter& painter, const QRect& exposed) const {
    const qreal ratio = drawing_.devicePixelRatio();
    painter.drawPixmap(exposed, drawing_,
                       QRectF(QPointF(exposed.topLeft()) * ratio - QPointF(drawnPixels_.topLeft()),
                              QSizeF(exposed.size()) * ratio));
}

void MapDrawingCache::forget() {
    drawnKey_.reset();
    drawnPixels_ = QRect();
}

std::size_t MapDrawingCache::bytes() const {
    return drawing_.isNull() ? 0 : std::size_t(drawing_.width()) * std::size_t(drawing_.height()) * 4;
}

} // namespace bytegarden
