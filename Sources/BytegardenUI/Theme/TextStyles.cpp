#include "BytegardenUI/Theme/TextStyles.hpp"

#include <QGuiApplication>

namespace bytegarden {

namespace {
struct StyleEntry {
    std::string_view name;
    int pixels;
    QFont::Weight weight;
};

// Sized for a desktop at 1× scale; a little larger than a phone's so that body text reads
// like the rest of a Linux desktop.
constexpr StyleEntry styleTable[] = {
    {"largeTitle", 28, QFont::Normal}, {"title", 22, QFont::Normal},    {"title2", 18, QFont::Normal},
    {"title3", 16, QFont::Normal},     {"headline", 14, QFont::DemiBold}, {"subheadline", 12, QFont::Normal},
    {"body", 14, QFont::Normal},       {"callout", 13, QFont::Normal},  {"footnote", 12, QFont::Normal},
    {"caption", 11, QFont::Normal},    {"caption2", 10, QFont::Normal},
};

const StyleEntry& entry(TextStyle style) { return styleTable[static_cast<int>(style)]; }
} // namespace

std::string_view toText(TextStyle style) { return entry(style).name; }

int pixelSize(TextStyle style) { return entry(style).pixels; }

QFont textFont(TextStyle style, std::optional<QFont::Weight> weight) {
    QFont font = QGuiApplication::font();
    font.setPixelSize(entry(style).pixels);
    font.setWeight(weight.value_or(entry(style).weight));
    return font;
}

QFont monospacedDigits(QFont font) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 7, 0)
    font.setFeature(QFont::Tag("tnum"), 1);
#endif
    // Before Qt 6.7 no OpenType feature can be asked for; the common desktop sans faces
    // (DejaVu, Noto, Cantarell) draw tabular digits by default.
    return font;
}

} // namespace bytegarden
