/*
 * Lays out and paints two small widgets that stand over the map: a hover card and a short note.
 * For the card, setLines() measures, wraps and elides the text once into ready lines with font and
 * role, and sizes the widget to them; painting then only walks those lines. Both read the theme's
 * colours while painting, so a repaint is enough to follow a theme change.
 */
#include "BytegardenUI/Views/MapLayers.hpp"

#include "BytegardenUI/Theme/TextLines.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace bytegarden {

namespace {
constexpr qreal badgeRadius = 6;
constexpr int badgePadding = 4;
} // namespace

// MARK: Tooltip

MapTooltip::MapTooltip(QWidget* parent) : QWidget(parent) {
    // Lets the pointer through to what lies below, so the card does not interrupt the hover that
    // shows it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("MapTooltip"));
    setAccessibleName(QString());
    hide();
}

void MapTooltip::setLines(QStringList lines, int caveatCount) {
    lines_ = std::move(lines);
    caveats_ = caveatCount;
    layoutLines();
}

// The widget is larger than the box by the shadow margin, so it moves that much further up and
// left: a corner of (100.4, 50.6) puts the widget at (94, 45) and the box at (100, 51).
void MapTooltip::placeBox(QPointF corner) {
    move(int(std::lround(corner.x())) - shadowMargin, int(std::lround(corner.y())) - shadowMargin);
}

void MapTooltip::paintEvent(QPaintEvent*) {
    const Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(shadowMargin, shadowMargin, boxWidth, boxHeight_);
    // A few widening layers stand in for a blurred shadow 2 points down.
    for (int i = 1; i <= 3; ++i) {
        QPainterPath shadow;
        shadow.addRoundedRect(box.translated(0, 2).adjusted(-i, -i, i, i), 6 + i, 6 + i);
        // Each layer has an alpha of 12 (12.75 cut off). They overlap next to the box and thin out
        // outwards, which gives the soft edge.
        painter.fillPath(shadow, QColor(0, 0, 0, int(255 * 0.15 / 3)));
    }
    QPainterPath shape;
    shape.addRoundedRect(box, 6, 6);
    QColor fill = toQColor(theme.palette.surface);
    fill.setAlphaF(fill.alphaF() * 0.97f);
    painter.fillPath(shape, fill);
    painter.strokePath(shape, QPen(toQColor(theme.palette.border), 1));

    qreal y = box.top() + padding;
    const qreal x = box.left() + padding;
    const qreal width = boxWidth - 2 * padding;
    for (const auto& line : rendered_) {
        painter.setFont(line.font);
        painter.setPen(line.role == Role::ink       ? toQColor(theme.palette.ink)
                       : line.role == Role::warning ? toQColor(theme.palette.warning)
                                                    : toQColor(theme.palette.muted));
        QFontMetricsF metrics(line.font);
        painter.drawText(QRectF(x, y, width, metrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line.text);
        // Must advance exactly as layoutLines() adds up the height, or the text no longer fits the
        // box. The gap of 2 follows a whole item, not each wrapped line of it.
        y += metrics.height() + (line.lastOfItem ? 2 : 0);
    }
}

void MapTooltip::layoutLines() {
    rendered_.clear();
    const int width = int(boxWidth) - 2 * padding;
    const QFont name = textFont(TextStyle::callout, QFont::DemiBold);
    const QFont caption = textFont(TextStyle::caption);
    for (int i = 0; i < lines_.size(); ++i) {
        // With five lines and two caveats, indexes 3 and 4 are warnings. The first two lines keep
        // their own look whatever the count.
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
    qreal height = 2 * padding;
    // The last line gets no gap below it, so the padding is equal at top and bottom.
    for (std::size_t i = 0; i < rendered_.size(); ++i)
        height += QFontMetricsF(rendered_[i].font).height() + (rendered_[i].lastOfItem && i + 1 < rendered_.size() ? 2 : 0);
    boxHeight_ = std::ceil(height);
    // The extra 2 points make room for the shadow's downward shift: its widest layer ends 5 points
    // below the box, inside the 8 available there.
    resize(int(boxWidth) + 2 * shadowMargin, int(boxHeight_) + 2 * shadowMargin + 2);
    update();
}

// MARK: Hidden cells note

MapBadge::MapBadge(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("HiddenCellsLabel"));
    setTextFormat(Qt::PlainText);
    setFont(textFont(TextStyle::caption2));
    setContentsMargins(badgePadding, badgePadding, badgePadding, badgePadding);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void MapBadge::paintEvent(QPaintEvent* event) {
    const Theme theme = Theme::of(this);
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), badgeRadius, badgeRadius);
        painter.fillPath(shape, toQColor(theme.palette.surfaceRaised));
    }
    QPalette colours = palette();
    // QLabel draws its plain text in this palette colour, so it is set before the base class
    // paints.
    colours.setColor(QPalette::WindowText, toQColor(theme.palette.muted));
    setPalette(colours);
    QLabel::paintEvent(event);
}

} // namespace bytegarden
