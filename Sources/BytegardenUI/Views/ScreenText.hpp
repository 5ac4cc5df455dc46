#pragma once
// Small helpers the scan, welcome and sidebar screens share for their plain labels.
#include "BytegardenUI/Theme/TextStyles.hpp"

#include <QColor>
#include <QString>

#include <optional>
#include <string>

class QLabel;
class QWidget;

namespace bytegarden::ScreenText {

// Sets the colour a label or button draws its text in (window and button text roles); disabled, the
// same colour fainter.
void setTextColor(QWidget* widget, const QColor& color);

// A one-line plain-text label in the given style.
QLabel* label(const QString& text, TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);

QString qt(const std::string& text);

} // namespace bytegarden::ScreenText
