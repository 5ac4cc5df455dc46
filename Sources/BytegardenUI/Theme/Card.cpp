/*
 * Paints the rounded box behind a card and stacks the card's content in a padded column, taking
 * the colours from the theme at every paint.
 */
#include "BytegardenUI/Theme/Card.hpp"

#include "BytegardenUI/Theme/Theme.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace bytegarden {

void paintRoundedBox(QWidget* widget, qreal radius, const QColor& fill, const QColor& stroke) {
    // A painter on a widget works only inside that widget's paintEvent, so call this from there.
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    // The line is centred on the outline, so its outer half reaches the widget's edge.
    QRectF box = QRectF(widget->rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    painter.fillPath(path, fill);
    if (stroke.alpha() > 0) {
        // On a widget 100 pixels wide the path runs from 0.5 to 99.5, so this pen covers 0 to 1
        // and 99 to 100 and is not clipped.
        painter.setPen(QPen(stroke, 1.0));
        painter.drawPath(path);
    }
}

Card::Card(QWidget* content, QWidget* parent) : QWidget(parent), column_(new QVBoxLayout(this)) {
    column_->setContentsMargins(padding, padding, padding, padding);
    column_->setSpacing(0);
    if (content) column_->addWidget(content);
    followTheme(this);
}

void Card::addWidget(QWidget* widget) { column_->addWidget(widget); }
void Card::addLayout(QLayout* layout) { column_->addLayout(layout); }

void Card::paintEvent(QPaintEvent*) {
    Theme theme = Theme::of(this);
    paintRoundedBox(this, cornerRadius, toQColor(theme.palette.surface), toQColor(theme.palette.border));
}

} // namespace bytegarden
