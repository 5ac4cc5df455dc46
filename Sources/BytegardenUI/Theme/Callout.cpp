#include "BytegardenUI/Theme/Callout.hpp"

#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

namespace bytegarden {

namespace {
QFont calloutFont() { return textFont(TextStyle::callout); }
constexpr int textFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
} // namespace

Callout::Callout(Kind kind, QString text, QWidget* parent) : QWidget(parent), kind_(kind), text_(std::move(text)) {
    // The height follows the width through heightForWidth. It may not be capped at the size hint's
    // height: that is taken at one width, and a narrower one needs more lines.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The symbol is decoration: the text alone is read.
    setAccessibleName(text_);
    followTheme(this);
}

void Callout::setKind(Kind kind) {
    kind_ = kind;
    update();
}

void Callout::setText(const QString& text) {
    text_ = text;
    setAccessibleName(text_);
    updateGeometry();
    update();
}

std::string_view Callout::symbol(Kind kind) {
    switch (kind) {
    case Kind::info: return "info.circle";
    case Kind::warning: return "exclamationmark.triangle";
    case Kind::danger: return "xmark.octagon";
    }
    return "info.circle";
}

RGBA Callout::color(Kind kind, const Palette& palette) {
    switch (kind) {
    case Kind::info: return palette.info;
    case Kind::warning: return palette.warning;
    case Kind::danger: return palette.danger;
    }
    return palette.info;
}

QColor Callout::fill(Kind kind, const Palette& palette) {
    RGBA c = color(kind, palette);
    c.alpha *= fillOpacity;
    return toQColor(c);
}

int Callout::iconSize() const { return QFontMetrics(calloutFont()).height(); }

QRect Callout::textRect(int width) const {
    int left = padding + iconSize() + spacing;
    int textWidth = std::max(1, width - left - padding);
    QRect bounds = QFontMetrics(calloutFont()).boundingRect(QRect(0, 0, textWidth, 1 << 20), textFlags, text_);
    return {left, padding, textWidth, bounds.height()};
}

int Callout::heightForWidth(int width) const {
    return 2 * padding + std::max(iconSize(), textRect(width).height());
}

QSize Callout::sizeHint() const {
    int width = 2 * padding + iconSize() + spacing + std::min(QFontMetrics(calloutFont()).horizontalAdvance(text_), 480);
    return {width, heightForWidth(width)};
}

// As narrow as a short word, and as tall as the text unwrapped: the height for the width actually
// given comes from heightForWidth. A minimum taken at the narrowest width would make every layout
// and scroll area around the callout reserve that many lines.
QSize Callout::minimumSizeHint() const {
    int width = 2 * padding + iconSize() + spacing + QFontMetrics(calloutFont()).averageCharWidth() * 8;
    return {width, heightForWidth(QWIDGETSIZE_MAX)};
}

void Callout::paintEvent(QPaintEvent*) {
    Theme theme = Theme::of(this);
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(box, fill(kind_, theme.palette));

    int icon = iconSize();
    painter.drawPixmap(padding, padding,
                       Symbols::pixmap(symbol(kind_), icon, toQColor(color(kind_, theme.palette)), devicePixelRatioF()));
    painter.setFont(calloutFont());
    painter.setPen(toQColor(theme.palette.ink));
    painter.drawText(textRect(width()), textFlags, text_);
}

} // namespace bytegarden
