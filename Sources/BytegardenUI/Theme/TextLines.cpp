/*
 * Fits text into a width, by wrapping and eliding it or by shrinking its font.
 */
#include "BytegardenUI/Theme/TextLines.hpp"

#include <QFontMetricsF>
#include <QTextLayout>

#include <cmath>

namespace bytegarden {

QStringList wrappedLines(const QString& text, const QFont& font, int width, int maxLines) {
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Setting the width lays the line out; only then are its length and the next line's start
        // known.
        line.setLineWidth(std::max(width, 1));
        // With a limit of 3, the third line takes all the remaining text, elided.
        if (maxLines > 0 && lines.size() == maxLines - 1) {
            QString rest = text.mid(line.textStart());
            QString elided = QFontMetricsF(font).elidedText(rest, Qt::ElideRight,
                                                            std::max(width, 1));
            lines << elided;
            break;
        }
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

QFont fittedFont(const QString& text, QFont font, int width, qreal minimumScale) {
    qreal natural = QFontMetricsF(font).horizontalAdvance(text);
    if (natural <= width || natural <= 0) return font;
    // Text 200 wide scales by 0.75 to fit 150; for 100, a minimum of 0.7 wins.
    qreal scale = std::max(minimumScale, width / natural);
    // A font sized in points reports a pixel size of -1, so its point size is scaled instead.
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(1, int(std::floor(font.pixelSize() * scale))));
    else
        font.setPointSizeF(font.pointSizeF() * scale);
    return font;
}

} // namespace bytegarden
