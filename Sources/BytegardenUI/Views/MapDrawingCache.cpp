#include "BytegardenUI/Views/MapDrawingCache.hpp"

#include <QPainter>
#include <QRegion>

#include <cmath>

namespace bytegarden {

void MapDrawingCache::refresh(const Key& key, const QRect& visible, qreal ratio,
                              const std::function<void(QPainter&, const QRect&)>& drawBodies) {
    QRegion missing;
    const QSize pixels = visible.size() * ratio;
    if (drawnKey_ != key || drawing_.size() != pixels) {
        if (drawing_.size() != pixels) {
            drawing_ = QPixmap(pixels);
            drawing_.setDevicePixelRatio(ratio);
            // A pixmap has an alpha channel only once it is filled with a transparent colour.
            drawing_.fill(Qt::transparent);
        }
        missing = QRegion(visible);
    } else if (drawnArea_ != visible) {
        // Scrolled: what stays in view moves with it.
        const QPoint shift = drawnArea_.topLeft() - visible.topLeft();
        drawing_.scroll(int(std::lround(shift.x() * ratio)), int(std::lround(shift.y() * ratio)), drawing_.rect());
        missing = QRegion(visible) - QRegion(drawnArea_);
    }
    drawnKey_ = key;
    drawnArea_ = visible;
    if (missing.isEmpty()) return;
    QPainter bodies(&drawing_);
    bodies.setRenderHint(QPainter::Antialiasing);
    bodies.translate(-visible.topLeft());
    for (const QRect& part : missing) {
        bodies.setCompositionMode(QPainter::CompositionMode_Source);
        bodies.fillRect(part, Qt::transparent);
        bodies.setCompositionMode(QPainter::CompositionMode_SourceOver);
        drawBodies(bodies, part);
    }
}

void MapDrawingCache::paint(QPainter& painter, const QRect& exposed) const {
    const qreal ratio = drawing_.devicePixelRatio();
    painter.drawPixmap(exposed, drawing_, QRectF((exposed.topLeft() - drawnArea_.topLeft()) * ratio, exposed.size() * ratio));
}

void MapDrawingCache::forget() {
    drawnKey_.reset();
    drawnArea_ = QRect();
}

std::size_t MapDrawingCache::bytes() const {
    return drawing_.isNull() ? 0 : std::size_t(drawing_.width()) * std::size_t(drawing_.height()) * 4;
}

} // namespace bytegarden
