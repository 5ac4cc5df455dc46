#include "BytegardenUI/Views/ScreenText.hpp"

#include "Domain/PathPolicy.hpp"

#include <QLabel>
#include <QPalette>
#include <QTextDocument>

namespace bytegarden::ScreenText {

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    // A disabled control keeps its colour, fainter, so a dimmed section still reads as the same text.
    QColor faint = color;
    faint.setAlphaF(color.alphaF() * 0.45f);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
        palette.setColor(QPalette::Disabled, role, faint);
    }
    widget->setPalette(palette);
}

QLabel* label(const QString& text, TextStyle style, std::optional<QFont::Weight> weight) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setFont(textFont(style, weight));
    label->setText(text);
    return label;
}

QString qt(const std::string& text) { return QString::fromStdString(text); }

QString safe(const std::string& name) { return QString::fromStdString(PathPolicy::displaySafe(name)); }

QString tooltip(const QString& text) {
    if (text.isEmpty()) return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace bytegarden::ScreenText
