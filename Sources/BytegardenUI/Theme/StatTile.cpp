/*
 * Draws a stat tile and works out how tall it must be for a given width. A change of text goes
 * through changed(), which renews the accessible name, asks the layout to measure again and
 * schedules a repaint. heightForWidth() and paintEvent() stack the same rows with the same fonts,
 * padding and spacing, so a change to one must be made in the other, or text is cut off or leaves
 * a gap.
 */
#include "BytegardenUI/Theme/StatTile.hpp"

#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/TextLines.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"

#include <QFontMetrics>
#include <QPainter>

namespace bytegarden {

namespace {
QFont titleFont() { return textFont(TextStyle::caption); }
QFont valueFont() { return monospacedDigits(textFont(TextStyle::title3, QFont::DemiBold)); }
QFont detailFont() { return textFont(TextStyle::caption); }
// A detail is a sentence to read whole: it wraps onto as many lines as it needs.
constexpr int detailLineLimit = 0;
} // namespace

StatTile::StatTile(QString title, QString value, std::optional<QString> detail, Tone tone, QWidget* parent)
    : QWidget(parent), title_(std::move(title)), value_(std::move(value)), detail_(std::move(detail)), tone_(tone) {
    // The height hint is a ceiling, so spare vertical room does not stretch the tile. The layout
    // sees the height-for-width flag only once the policy is handed back.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    changed();
    followTheme(this);
}

QString StatTile::accessibilityLabel(const QString& title, const QString& value,
                                     const std::optional<QString>& detail) {
    // "Size", "3 GB" and "12 files" read as "Size: 3 GB. 12 files".
    QString label = title + QStringLiteral(": ") + value;
    if (detail) label += QStringLiteral(". ") + *detail;
    return label;
}

void StatTile::setTitle(const QString& title) {
    title_ = title;
    changed();
}

void StatTile::setValue(const QString& value) {
    value_ = value;
    changed();
}

void StatTile::setDetail(const std::optional<QString>& detail) {
    detail_ = detail;
    changed();
}

void StatTile::setTone(Tone tone) {
    tone_ = tone;
    // Tone only picks the value's colour; neither the size nor the accessible name depends on it,
    // so a repaint is enough.
    update();
}

void StatTile::changed() {
    setAccessibleName(accessibilityLabel(title_, value_, detail_));
    updateGeometry();
    update();
}

int StatTile::heightForWidth(int width) const {
    // A width of 160 leaves 136 for text; one narrower than both paddings is held at 1.
    int inner = std::max(1, width - 2 * padding);
    int height = 2 * padding + QFontMetrics(titleFont()).height() + rowSpacing + QFontMetrics(valueFont()).height();
    if (detail_)
        height += rowSpacing + int(wrappedLines(*detail_, detailFont(), inner, detailLineLimit).size()) *
                                   QFontMetrics(detailFont()).lineSpacing();
    return height;
}

// One width for every tile, whatever its texts, so that tiles in a row share it equally.
QSize StatTile::sizeHint() const {
    int width = 160;
    return {width, heightForWidth(width)};
}

QSize StatTile::minimumSizeHint() const {
    // Room for about four characters of the value; a longer one is shrunk, then elided, when
    // painted.
    int width = 2 * padding + QFontMetrics(valueFont()).averageCharWidth() * 4;
    return {width, heightForWidth(width)};
}

void StatTile::paintEvent(QPaintEvent*) {
    Theme theme = Theme::of(this);
    paintRoundedBox(this, cornerRadius, toQColor(theme.palette.surface), toQColor(theme.palette.border));

    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    int inner = std::max(1, width() - 2 * padding);
    int y = padding;

    QFont font = titleFont();
    QFontMetrics titleMetrics(font);
    painter.setFont(font);
    painter.setPen(toQColor(theme.palette.muted));
    painter.drawText(QRect(padding, y, inner, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     titleMetrics.elidedText(title_, Qt::ElideRight, inner));
    y += titleMetrics.height() + rowSpacing;

    // The value keeps its row height while it shrinks, so tiles in a row stay aligned.
    int valueHeight = QFontMetrics(valueFont()).height();
    // A 16 pixel value shrinks to 11 at the least (16 × 0.7, rounded down); what is still too wide
    // is elided below, measured in the shrunken font.
    font = fittedFont(value_, valueFont(), inner, minimumValueScale);
    painter.setFont(font);
    painter.setPen(toQColor(tone_ == Tone::warning ? theme.palette.warning : theme.palette.ink));
    painter.drawText(QRect(padding, y, inner, valueHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font).elidedText(value_, Qt::ElideRight, inner));
    y += valueHeight;

    if (detail_) {
        y += rowSpacing;
        font = detailFont();
        QFontMetrics detailMetrics(font);
        painter.setFont(font);
        painter.setPen(toQColor(theme.palette.muted));
        // Wrapped with the same font, width and limit as in heightForWidth(), so the lines drawn
        // are the lines measured.
        for (const QString& line : wrappedLines(*detail_, font, inner, detailLineLimit)) {
            painter.drawText(QRect(padding, y, inner, detailMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += detailMetrics.lineSpacing();
        }
    }
}

} // namespace bytegarden
