/*
 * Defines the colours, styles and spacing that the presentation code draws with. A PaletteStyle
 * and a ColorScheme together select an accent pair and a set of kind colours, and
 * Palette::forScheme() merges the accents into the scheme's base colours. The enums double as
 * table indexes in Palette.cpp, so their order matters. Colours and palettes compare by value and
 * have matching hashes, which lets them serve as keys.
 */
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace bytegarden {

// Channels are fractions from 0 to 1, not bytes; nothing here clamps them.
struct RGBA {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    // Reads value as 0xRRGGBB and ignores higher bits, so opacity comes only from the second
    // argument. 0x4F46E5 splits into 79, 70 and 229, giving about 0.310, 0.275 and 0.898.
    static constexpr RGBA hex(std::uint32_t value, double alpha = 1) {
        return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0, alpha};
    }
    double luminance() const;
    static double contrast(const RGBA& a, const RGBA& b);

    bool operator==(const RGBA&) const = default;
};

enum class ColorScheme { light, dark };
inline constexpr std::array<ColorScheme, 2> allColorSchemes{ColorScheme::light, ColorScheme::dark};
std::string_view toText(ColorScheme scheme);
std::optional<ColorScheme> parseColorScheme(std::string_view text);

enum class PaletteStyle { classic, ember, graphite, spectrum };
// The parser walks this array, so a style missing from it could be written as text but not read
// back.
inline constexpr std::array<PaletteStyle, 4> allPaletteStyles{PaletteStyle::classic, PaletteStyle::ember,
                                                              PaletteStyle::graphite, PaletteStyle::spectrum};
std::string_view toText(PaletteStyle style);
std::optional<PaletteStyle> parsePaletteStyle(std::string_view text);
std::string paletteStyleLabel(PaletteStyle style);
std::string paletteStyleBlurb(PaletteStyle style);

struct AccentPair {
    RGBA accent;
    RGBA strong;
    bool operator==(const AccentPair&) const = default;
};
AccentPair accentFor(PaletteStyle style, ColorScheme scheme);

// The five kind colours of one style in one appearance.
struct CategorySet {
    RGBA directory, regular, package, symlink, special;
    bool operator==(const CategorySet&) const = default;
};
CategorySet categorySetFor(PaletteStyle style, ColorScheme scheme);

// nlohmann::json finds this pair by argument-dependent lookup, which is why both stand in the
// namespace of PaletteStyle.
void to_json(nlohmann::json& j, PaletteStyle style);
void from_json(const nlohmann::json& j, PaletteStyle& style);

// light() and dark() fill these fields by position. Reordering them still compiles but moves
// colours to the wrong roles.
struct Palette {
    RGBA canvas, surface, surfaceRaised, ink, muted, border, accent, accentStrong, info, warning, danger;

    static const Palette& light();
    static const Palette& dark();
    static Palette forScheme(ColorScheme scheme, PaletteStyle style);

    bool operator==(const Palette&) const = default;
};

// The numbers index the name array behind toText(). The last two have no field in CategorySet,
// since their fill does not depend on the style.
enum class CategoryColor { directory, regular, package, symlink, special, inaccessible, excluded };
inline constexpr std::array<CategoryColor, 7> allCategoryColors{
    CategoryColor::directory, CategoryColor::regular,      CategoryColor::package, CategoryColor::symlink,
    CategoryColor::special,   CategoryColor::inaccessible, CategoryColor::excluded};
std::string_view toText(CategoryColor category);
std::optional<CategoryColor> parseCategoryColor(std::string_view text);
RGBA categoryFill(CategoryColor category, ColorScheme scheme, PaletteStyle style = PaletteStyle::classic);
// White or the light ink, whichever stands out more against the fill (a tie gives white).
RGBA categoryLabelColor(CategoryColor category, ColorScheme scheme, PaletteStyle style = PaletteStyle::classic);

namespace Spacing {
inline constexpr double unit = 4;
// Multiples of the base step: points(3) is 12.
inline constexpr double points(int n) { return n * unit; }
} // namespace Spacing

namespace Radius {
inline constexpr double small = 6;
inline constexpr double medium = 10;
inline constexpr double large = 16;
} // namespace Radius

} // namespace bytegarden

template <>
struct std::hash<bytegarden::RGBA> {
    // operator== treats 0.0 and -0.0 as equal, so their hashes have to agree.
    std::size_t operator()(const bytegarden::RGBA& c) const noexcept {
        // +0.0 folds minus zero onto zero.
        std::hash<double> h;
        std::size_t s = h(c.red + 0.0);
        s = s * 31 + h(c.green + 0.0);
        s = s * 31 + h(c.blue + 0.0);
        return s * 31 + h(c.alpha + 0.0);
    }
};

template <>
struct std::hash<bytegarden::CategorySet> {
    std::size_t operator()(const bytegarden::CategorySet& set) const noexcept;
};

template <>
struct std::hash<bytegarden::Palette> {
    std::size_t operator()(const bytegarden::Palette& palette) const noexcept;
};
