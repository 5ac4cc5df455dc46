#include "BytegardenUI/Theme/WrappingLabel.hpp"

#include <QFontMetrics>

#include <algorithm>
#include <cmath>

namespace bytegarden {

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setText(text);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int WrappingLabel::naturalWidth() const {
    QFontMetricsF metrics(font());
    qreal widest = 0;
    for (const QString& line : text().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    QMargins m = contentsMargins();
    int width = int(std::ceil(widest)) + m.left() + m.right() + 2 * margin() + 1;
    // The wrapping counts a fraction of a point and the last glyph's overhang that the advance
    // leaves out: at a rounded-down width the last word would drop to a line of its own.
    const int oneLine = heightForWidth(QWIDGETSIZE_MAX / 2);
    for (int step = 0; step < 4 && heightForWidth(width) > oneLine; ++step) ++width;
    return width;
}

QSize WrappingLabel::sizeHint() const {
    int width = naturalWidth();
    return {width, heightForWidth(width)};
}

// The height for the width actually given comes from heightForWidth; a minimum taken at the narrowest
// width would make every layout around it reserve that many lines.
QSize WrappingLabel::minimumSizeHint() const {
    int width = std::min(naturalWidth(), QFontMetrics(font()).averageCharWidth() * 12);
    return {width, heightForWidth(naturalWidth())};
}

} // namespace bytegarden
