/*
 * Holds the colour tables and answers which colour goes with a style, a scheme and a category.
 * Lookups turn the style into a table row and the scheme into a column, while light() and dark()
 * supply the colours that no style changes. Label colours are not stored but chosen by comparing
 * contrast against the fill. The text names serve both the parsers, which search them through the
 * all... arrays, and the JSON conversion.
 */
#include "Presentation/Palette.hpp"

#include "Presentation/Hashing.hpp"

#include <cmath>

namespace bytegarden {

namespace {
constexpr RGBA white = RGBA::hex(0xFFFFFF);
constexpr RGBA lightInk = RGBA::hex(0x172033);
// The luminance of lightInk worked out ahead of time. It has to be replaced whenever lightInk
// changes, or categoryLabelColor() compares against the wrong ink.
constexpr double lightInkLuminance = 0.014541984592744823;

// Undoes the sRGB transfer curve for one channel in 0..1. Values up to 0.03928 lie on a straight
// line, the rest on a power curve: 0.2 becomes about 0.033.
double linear(double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Both arrays are read with index(scheme), so light comes first and dark second.
struct StyleColors {
    AccentPair accent[2];
    CategorySet kinds[2];
};

// Indexed by style, then scheme (light, dark).
constexpr StyleColors styleTable[] = {
    {{{RGBA::hex(0x4F46E5), RGBA::hex(0x3730A3)}, {RGBA::hex(0x8B85F0), RGBA::hex(0xA5A0F5)}},
     {{RGBA::hex(0x4F46E5), RGBA::hex(0x0F766E), RGBA::hex(0x9F3FA0), RGBA::hex(0x64748B), RGBA::hex(0xB45309)},
      {RGBA::hex(0x6D67EA), RGBA::hex(0x14A394), RGBA::hex(0xC062C1), RGBA::hex(0x6B7A91), RGBA::hex(0xD97706)}}},
    {{{RGBA::hex(0x7C3AED), RGBA::hex(0x5B21B6)}, {RGBA::hex(0xC4A1FF), RGBA::hex(0xD9C2FF)}},
     {{RGBA::hex(0x6D28D9), RGBA::hex(0xBE185D), RGBA::hex(0xC2410C), RGBA::hex(0x6B7280), RGBA::hex(0xB45309)},
      {RGBA::hex(0x8B5CF6), RGBA::hex(0xDB2777), RGBA::hex(0xEA580C), RGBA::hex(0x6B7A91), RGBA::hex(0xD97706)}}},
    {{{RGBA::hex(0x374151), RGBA::hex(0x1F2937)}, {RGBA::hex(0xD1D5DB), RGBA::hex(0xE5E7EB)}},
     {{RGBA::hex(0x1F2937), RGBA::hex(0x4B5563), RGBA::hex(0x6B7280), RGBA::hex(0x9CA3AF), RGBA::hex(0x374151)},
      {RGBA::hex(0xE5E7EB), RGBA::hex(0xB3B9C4), RGBA::hex(0x8A93A2), RGBA::hex(0x6B7A91), RGBA::hex(0xCBD5E1)}}},
    {{{RGBA::hex(0x2563EB), RGBA::hex(0x1D4ED8)}, {RGBA::hex(0x60A5FA), RGBA::hex(0x93C5FD)}},
     {{RGBA::hex(0x2563EB), RGBA::hex(0x059669), RGBA::hex(0xDB2777), RGBA::hex(0x7C3AED), RGBA::hex(0xC2410C)},
      {RGBA::hex(0x60A5FA), RGBA::hex(0x34D399), RGBA::hex(0xF472B6), RGBA::hex(0xA78BFA), RGBA::hex(0xFBBF24)}}},
};

// The enumerator's number is the row, with no range check. Rows therefore follow the order of
// PaletteStyle, and a new style needs a row here and an entry in the name, label and blurb arrays
// below.
const StyleColors& colors(PaletteStyle style) { return styleTable[static_cast<int>(style)]; }
int index(ColorScheme scheme) { return scheme == ColorScheme::dark ? 1 : 0; }
} // namespace

// The weights add up to 1, so white gives 1 and black gives 0. Alpha plays no part.
double RGBA::luminance() const {
    return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

// Taking the larger luminance as the numerator makes the order of the arguments irrelevant. The
// result runs from 1 for equal luminances to 21 for black on white, (1 + 0.05) / (0 + 0.05).
double RGBA::contrast(const RGBA& a, const RGBA& b) {
    double la = a.luminance(), lb = b.luminance();
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string_view toText(ColorScheme scheme) { return scheme == ColorScheme::dark ? "dark" : "light"; }
std::optional<ColorScheme> parseColorScheme(std::string_view text) {
    for (auto s : allColorSchemes)
        if (toText(s) == text) return s;
    return std::nullopt;
}

// These names are also what to_json() writes. Renaming one makes from_json() throw on values
// stored under the old name.
std::string_view toText(PaletteStyle style) {
    static constexpr std::string_view names[] = {"classic", "ember", "graphite", "spectrum"};
    return names[static_cast<int>(style)];
}
// The match is exact, including case: "ember" is found, the label "Ember" is not.
std::optional<PaletteStyle> parsePaletteStyle(std::string_view text) {
    for (auto s : allPaletteStyles)
        if (toText(s) == text) return s;
    return std::nullopt;
}

std::string paletteStyleLabel(PaletteStyle style) {
    static const char* labels[] = {"Classic", "Ember", "Graphite", "Spectrum"};
    return labels[static_cast<int>(style)];
}

std::string paletteStyleBlurb(PaletteStyle style) {
    static const char* blurbs[] = {"Indigo folders, teal files. The original.", "The icon's plum, magenta and amber.",
                                   "Greys only, so size is the only signal.", "Five distinct hues for crowded folders."};
    return blurbs[static_cast<int>(style)];
}

AccentPair accentFor(PaletteStyle style, ColorScheme scheme) { return colors(style).accent[index(scheme)]; }
CategorySet categorySetFor(PaletteStyle style, ColorScheme scheme) { return colors(style).kinds[index(scheme)]; }

void to_json(nlohmann::json& j, PaletteStyle style) { j = std::string(toText(style)); }
// Throws on anything but a string and on an unknown name. The type is tested first because
// get_ref() needs a string, and style is assigned last, so a failed read leaves it untouched.
void from_json(const nlohmann::json& j, PaletteStyle& style) {
    if (!j.is_string())
        throw nlohmann::json::type_error::create(302, "type must be string, but is " + std::string(j.type_name()), &j);
    auto parsed = parsePaletteStyle(j.get_ref<const std::string&>());
    if (!parsed)
        throw nlohmann::json::other_error::create(501, "Cannot initialize PaletteStyle from invalid String value " + j.dump(), &j);
    style = *parsed;
}

const Palette& Palette::light() {
    static const Palette palette{RGBA::hex(0xF7F8FB), RGBA::hex(0xFFFFFF), RGBA::hex(0xEEF1F7), RGBA::hex(0x172033),
                                 RGBA::hex(0x5B667A), RGBA::hex(0xD8DEEA), RGBA::hex(0x4F46E5), RGBA::hex(0x3730A3),
                                 RGBA::hex(0x0F766E), RGBA::hex(0xB45309), RGBA::hex(0xB42318)};
    return palette;
}

const Palette& Palette::dark() {
    static const Palette palette{RGBA::hex(0x111827), RGBA::hex(0x182235), RGBA::hex(0x243047), RGBA::hex(0xF3F6FB),
                                 RGBA::hex(0xB5C0D2), RGBA::hex(0x39465D), RGBA::hex(0x8B85F0), RGBA::hex(0xA5A0F5),
                                 RGBA::hex(0x5EEAD4), RGBA::hex(0xFBBF24), RGBA::hex(0xF87171)};
    return palette;
}

// Starts from a copy of the shared palette and replaces only the two accents, so the other nine
// colours are the same in each style. For classic the replacements equal what light() and dark()
// already hold.
Palette Palette::forScheme(ColorScheme scheme, PaletteStyle style) {
    Palette palette = scheme == ColorScheme::dark ? dark() : light();
    auto pair = accentFor(style, scheme);
    palette.accent = pair.accent;
    palette.accentStrong = pair.strong;
    return palette;
}

std::string_view toText(CategoryColor category) {
    static constexpr std::string_view names[] = {"directory", "regular",      "package", "symlink",
                                                 "special",   "inaccessible", "excluded"};
    return names[static_cast<int>(category)];
}

std::optional<CategoryColor> parseCategoryColor(std::string_view text) {
    for (auto c : allCategoryColors)
        if (toText(c) == text) return c;
    return std::nullopt;
}

// The five ordinary kinds take the style's own colours. Inaccessible and excluded items get fixed
// greys that depend on the scheme alone.
RGBA categoryFill(CategoryColor category, ColorScheme scheme, PaletteStyle style) {
    bool darkScheme = scheme == ColorScheme::dark;
    const auto& set = colors(style).kinds[index(scheme)];
    switch (category) {
    case CategoryColor::directory: return set.directory;
    case CategoryColor::regular: return set.regular;
    case CategoryColor::package: return set.package;
    case CategoryColor::symlink: return set.symlink;
    case CategoryColor::special: return set.special;
    case CategoryColor::inaccessible: return RGBA::hex(darkScheme ? 0x4B5568 : 0xCBD2DE);
    case CategoryColor::excluded: return RGBA::hex(darkScheme ? 0x3A4457 : 0xE2E6EE);
    }
    // Reached only by a value outside the enumerators.
    return set.regular;
}

RGBA categoryLabelColor(CategoryColor category, ColorScheme scheme, PaletteStyle style) {
    double l = categoryFill(category, scheme, style).luminance();
    double whiteContrast = 1.05 / (l + 0.05);
    double inkContrast = (std::max(l, lightInkLuminance) + 0.05) / (std::min(l, lightInkLuminance) + 0.05);
    return whiteContrast >= inkContrast ? white : lightInk;
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::CategorySet>::operator()(const bytegarden::CategorySet& s) const noexcept {
    return bytegarden::presentation_hash::fields(s.directory, s.regular, s.package, s.symlink, s.special);
}

// Covers the same fields as the defaulted operator==. A field added to Palette should be added
// here too, or palettes differing only in it will collide.
std::size_t std::hash<bytegarden::Palette>::operator()(const bytegarden::Palette& p) const noexcept {
    return bytegarden::presentation_hash::fields(p.canvas, p.surface, p.surfaceRaised, p.ink, p.muted, p.border,
                                                 p.accent, p.accentStrong, p.info, p.warning, p.danger);
}
