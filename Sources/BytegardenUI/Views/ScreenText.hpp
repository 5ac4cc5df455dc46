#pragma once
// Small helpers the screens share for their plain labels and the names they show.
#include "BytegardenUI/Theme/TextStyles.hpp"

#include <QColor>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

class QLabel;
class QWidget;

namespace bytegarden::ScreenText {

// The action that shows an item in the desktop's file manager, on every screen that offers it.
inline constexpr const char* showInFileManager = "Show in File Manager";
// The action that opens the preview window (Space), on every screen that offers it.
inline constexpr const char* preview = "Preview";

// Sets the colour a label or button draws its text in (window and button text roles); disabled, the
// same colour fainter.
void setTextColor(QWidget* widget, const QColor& color);

// A one-line plain-text label in the given style.
QLabel* label(const QString& text, TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);

QString qt(const std::string& text);

// A count as shown to the user, grouped by thousands ("470,973").
QString count(std::int64_t value);

// A name or path from the disk as every screen, title, tooltip and accessible name shows it: one
// line, with control, line-break, invisible and bidirectional formatting characters replaced.
QString safe(const std::string& name);

// A tooltip that shows `text` as it is: Qt reads a tooltip that looks like markup as rich text,
// so a name holding "<b>" or "<img>" would render instead of showing.
QString tooltip(const QString& text);

} // namespace bytegarden::ScreenText
