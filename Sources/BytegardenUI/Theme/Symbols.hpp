#pragma once
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <span>
#include <string_view>

namespace bytegarden::Symbols {

// Every symbol name the screens ask for.
std::span<const std::string_view> names();

// The freedesktop icon name standing in for a symbol (empty when the naming scheme has none).
QString freedesktopName(std::string_view symbol);

// The icon theme's symbolic icon, else its full icon, else the bundled drawing; null for a name
// that is not in the table.
QIcon icon(std::string_view symbol);

// Each of these is drawn once for its symbol, size, pixel ratio and colours, then reused: the key
// holds the colours, so a change of look draws anew. GUI thread only.

// The icon's shape in one colour: its alpha drawn in `tint`, at `size` device-independent pixels.
QPixmap pixmap(std::string_view symbol, int size, const QColor& tint, qreal devicePixelRatio = 1.0);

// An icon for buttons and rows whose every size is tinted the same, drawn at the size and pixel
// ratio asked for when asked; disabled, in the application palette's disabled text colour.
QIcon tinted(std::string_view symbol, const QColor& tint);
// The same, disabled in `disabled`.
QIcon tinted(std::string_view symbol, const QColor& tint, const QColor& disabled);

} // namespace bytegarden::Symbols
