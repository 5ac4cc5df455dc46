/*
 * Turns plain strings, counts and disk names into the text and labels the screens draw, leaving
 * the cleaning, grouping and fonts to PathPolicy, Format and the theme.
 */
#include "BytegardenUI/Views/ScreenText.hpp"

#include "BytegardenUI/Theme/Theme.hpp"
#include "Domain/PathPolicy.hpp"
#include "Presentation/Format.hpp"

#include <QLabel>
#include <QPalette>
#include <QTextDocument>

namespace bytegarden::ScreenText {

void setTextColor(QWidget* widget, const QColor& color) {
    // The disabled group stays the application's, so a dimmed section reads as disabled.
    bytegarden::setTextColor(widget, color);
}

QLabel* label(const QString& text, TextStyle style, std::optional<QFont::Weight> weight) {
    auto* label = new QLabel;
    // Set before the text, so a string that looks like markup is not parsed as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(textFont(style, weight));
    label->setText(text);
    return label;
}

QString qt(const std::string& text) { return QString::fromStdString(text); }

QString count(std::int64_t value) { return QString::fromStdString(Format::grouped(value)); }

QString safe(const std::string& name) { return QString::fromStdString(PathPolicy::displaySafeLine(name)); }

QString tooltip(const QString& text) {
    // Empty text skips the conversion, which would wrap it in markup and give Qt something to
    // show.
    if (text.isEmpty()) return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace bytegarden::ScreenText
