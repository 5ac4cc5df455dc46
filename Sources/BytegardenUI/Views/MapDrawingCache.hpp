#pragma once
// The bodies of the map's cells in view, drawn into a pixmap of the view's size: a redraw for a
// hover or a selection copies it and adds the outlines, a scroll moves it and draws only the strip
// that came into view. It is drawn again whole when anything it shows changes.
#include "Presentation/ExploreModel.hpp"
#include "Presentation/MapFilter.hpp"
#include "Presentation/Palette.hpp"

#include <QPixmap>
#include <QRect>
#include <QSize>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

class QPainter;

namespace bytegarden {

class MapDrawingCache {
public:
    // What the drawing shows; a drawing of another key is made again.
    struct Key {
        std::uint64_t generation = 0; // the scene's
        ColorMode colorMode = ColorMode::kind;
        SizeMode sizeMode = SizeMode::logical;
        NodeID folder;
        MapFilter filter;
        ColorScheme scheme = ColorScheme::light;
        PaletteStyle style = PaletteStyle::classic;
        QSize size;
        qreal pixelRatio = 1;
        bool operator==(const Key&) const = default;
    };

    // Brings the drawing of `visible` (content coordinates) up to date for `key`. `drawBodies`
    // draws a part of the content, clipped to it, with the painter in content coordinates; it is
    // asked only for what the drawing does not hold yet.
    void refresh(const Key& key, const QRect& visible, qreal ratio,
                 const std::function<void(QPainter&, const QRect&)>& drawBodies);
    // Copies the drawing of `exposed` (content coordinates, inside the area last refreshed).
    void paint(QPainter& painter, const QRect& exposed) const;
    // The drawing as it is kept between frames.
    const QPixmap& pixmap() const { return drawing_; }
    // The device pixels of an area of the content at a scale: from the pixel its top-leading
    // corner lies in to the one its bottom-trailing corner lies in.
    static QRect devicePixels(const QRect& area, qreal ratio);
    // Everything is drawn again at the next refresh; the pixmap is kept for a drawing of its size.
    void forget();
    // The bytes the pixmap holds, for the memory figure.
    std::size_t bytes() const;

private:
    std::optional<Key> drawnKey_;
    QPixmap drawing_;
    QRect drawnPixels_; // the content's device pixels the pixmap holds
};

} // namespace bytegarden
