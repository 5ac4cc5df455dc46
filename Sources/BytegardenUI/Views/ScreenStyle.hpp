#pragma once
// Small helpers the feature screens share: labels in a palette role that follow the theme, the
// filled button that leads to the Trash, and a screen's scrolling column.
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"

#include <QString>

#include <functional>
#include <optional>
#include <string_view>

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace bytegarden {

// Text drawn in a palette role, again after every change of the theme.
void tintText(QWidget* widget, Tone tone);

// Plain text in a style and role; `wraps` gives a label that takes every line it needs.
QLabel* makeLabel(const QString& text, TextStyle style, Tone tone, bool wraps = false,
                  std::optional<QFont::Weight> weight = std::nullopt);

// Keeps a widget's style sheet, made from the theme by `sheet`, in step with the theme.
void followThemeWithStyleSheet(QWidget* widget, std::function<QString()> sheet);
// Makes every such sheet below `root` again; screens call it when their own theme changes.
void refreshThemeSheets(QWidget* root);

// A bordered prominent button: filled with the role's colour, its title in white or ink (whichever
// reads), grey in the palette's disabled colours while disabled.
void styleFilled(QPushButton* button, Tone tone);
// A default button whose title is drawn in the role's colour.
void tintButton(QPushButton* button, Tone tone);
// A button's title, and its symbol when one is named, in `colour` while it is enabled only:
// disabled, it takes the palette's disabled look like every other button.
void tintWhileEnabled(QAbstractButton* button, const QColor& colour, std::string_view symbol = {});

// A vertical scroll view without frame or horizontal bar, the screen's background showing through;
// not a Tab stop itself: the controls inside are, and Tab scrolls to them.
QScrollArea* makeVerticalScrollView();

// A screen's content: a vertical stack (spacing 16, padded 24, at most `maxWidth` wide, kept at
// the leading edge) inside a vertical scroll view that fills `screen`. The stack ends in a stretch;
// add the screen's parts with insertWidget(count() - 1, …) or through addToColumn.
QVBoxLayout* makeScrollingColumn(QWidget* screen, int maxWidth);
void addToColumn(QVBoxLayout* column, QWidget* widget);

// `&` doubled so a button title shows it instead of making a mnemonic.
QString actionText(const QString& text);

} // namespace bytegarden
