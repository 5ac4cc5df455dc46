#pragma once
#include <QFont>

#include <array>
#include <optional>
#include <string_view>

namespace bytegarden {

// The text styles the screens name, from the largest to the smallest.
enum class TextStyle { largeTitle, title, title2, title3, headline, subheadline, body, callout, footnote, caption, caption2 };
inline constexpr std::array<TextStyle, 11> allTextStyles{
    TextStyle::largeTitle, TextStyle::title,    TextStyle::title2,   TextStyle::title3,  TextStyle::headline,
    TextStyle::subheadline, TextStyle::body,    TextStyle::callout,  TextStyle::footnote, TextStyle::caption,
    TextStyle::caption2};

std::string_view toText(TextStyle style);

// Size in device-independent pixels.
int pixelSize(TextStyle style);

// The application's font family at the style's size and weight; `weight` overrides the style's own
// (only the headline is semibold by itself).
QFont textFont(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);

// Figures (byte counts, percentages) in digits of one width, so columns of them line up.
QFont monospacedDigits(QFont font);

} // namespace bytegarden
