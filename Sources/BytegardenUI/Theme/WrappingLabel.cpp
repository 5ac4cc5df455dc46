#include "BytegardenUI/Theme/WrappingLabel.hpp"

#include <QFontMetrics>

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
    QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& line : text().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    QMargins m = contentsMargins();
    return widest + m.left() + m.right() + 2 * margin() + 1;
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
