/*
 * Checks the colour tables by value: which palette a scheme and style select, how styles are read
 * from text and JSON, the luminance and contrast arithmetic, and the fill and label colour of each
 * category. Colours are compared exactly, so changing a table entry covered here means changing
 * the expectation too. The label colours are written as one compact string per style and scheme
 * and compared letter by letter.
 */
#include "Presentation/Palette.hpp"

#include <gtest/gtest.h>

using namespace bytegarden;

TEST(Palette, SchemesAndStyles) {
    EXPECT_EQ(Palette::forScheme(ColorScheme::light, PaletteStyle::classic), Palette::light());
    EXPECT_EQ(Palette::forScheme(ColorScheme::dark, PaletteStyle::classic), Palette::dark());
    auto graphite = Palette::forScheme(ColorScheme::dark, PaletteStyle::graphite);
    EXPECT_EQ(graphite.accent, RGBA::hex(0xD1D5DB));
    EXPECT_EQ(graphite.accentStrong, RGBA::hex(0xE5E7EB));
    // With the two accents overwritten by the dark ones, equality of the whole palette shows that
    // graphite differs from dark in nothing else.
    graphite.accent = Palette::dark().accent;
    graphite.accentStrong = Palette::dark().accentStrong;
    EXPECT_EQ(graphite, Palette::dark());

    // Names are case-sensitive on both routes, but an unknown name gives an empty result here and
    // an exception when read from JSON.
    EXPECT_FALSE(parsePaletteStyle("Classic"));
    EXPECT_EQ(parsePaletteStyle("ember"), PaletteStyle::ember);
    EXPECT_EQ(nlohmann::json(PaletteStyle::spectrum), "spectrum");
    EXPECT_THROW(nlohmann::json("Spectrum").get<PaletteStyle>(), nlohmann::json::exception);
    EXPECT_EQ(paletteStyleBlurb(PaletteStyle::graphite), "Greys only, so size is the only signal.");
    EXPECT_EQ(Spacing::points(3), 12);
    // One step is 4 points, and negative steps keep their sign.
    EXPECT_EQ(Spacing::points(-1), -4);
}

TEST(Palette, LuminanceAndContrast) {
    EXPECT_EQ(RGBA::hex(0x172033).luminance(), 0.014541984592744823);
    EXPECT_EQ(RGBA::hex(0xFFFFFF).luminance(), 1);
    EXPECT_EQ(RGBA::hex(0x000000).luminance(), 0);
    // The highest possible contrast: (1 + 0.05) / (0 + 0.05) = 21. The division can round, hence
    // the tolerant comparison.
    EXPECT_DOUBLE_EQ(RGBA::contrast(RGBA::hex(0xFFFFFF), RGBA::hex(0)), 21);
    // Only the low 24 bits are read as colour; the top byte is dropped and alpha comes from the
    // second argument alone.
    EXPECT_EQ(RGBA::hex(0xFF123456, 0.5), RGBA::hex(0x123456, 0.5));
    EXPECT_EQ(RGBA::hex(0x123456, 0.5).alpha, 0.5);
}

TEST(Palette, CategoryFillsAndLabelsMatchTheTable) {
    const RGBA white = RGBA::hex(0xFFFFFF), ink = RGBA::hex(0x172033);
    // Excluded and inaccessible items look the same in every style, so their colours depend on the
    // scheme only.
    for (auto style : allPaletteStyles) {
        EXPECT_EQ(categoryFill(CategoryColor::excluded, ColorScheme::dark, style), RGBA::hex(0x3A4457));
        EXPECT_EQ(categoryFill(CategoryColor::inaccessible, ColorScheme::light, style), RGBA::hex(0xCBD2DE));
        EXPECT_EQ(categoryLabelColor(CategoryColor::inaccessible, ColorScheme::dark, style), white);
        EXPECT_EQ(categoryLabelColor(CategoryColor::excluded, ColorScheme::light, style), ink);
    }
    // Label colours of every kind, style and scheme, in table order: directory, regular, package, symlink, special.
    struct Row {
        PaletteStyle style;
        ColorScheme scheme;
        const char* labels; // W = white, I = ink
    };
    const Row rows[] = {
        {PaletteStyle::classic, ColorScheme::light, "WWWWW"},  {PaletteStyle::classic, ColorScheme::dark, "WIIWI"},
        {PaletteStyle::ember, ColorScheme::light, "WWWWW"},    {PaletteStyle::ember, ColorScheme::dark, "WWIWI"},
        {PaletteStyle::graphite, ColorScheme::light, "WWWIW"}, {PaletteStyle::graphite, ColorScheme::dark, "IIIWI"},
        {PaletteStyle::spectrum, ColorScheme::light, "WIWWW"}, {PaletteStyle::spectrum, ColorScheme::dark, "IIIII"},
    };
    // The order must match the letters of each row, since both are read with the same index. In
    // classic dark, "WIIWI" gives directories a white label and regular files an ink one.
    const CategoryColor kinds[] = {CategoryColor::directory, CategoryColor::regular, CategoryColor::package,
                                   CategoryColor::symlink, CategoryColor::special};
    for (const auto& row : rows)
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(categoryLabelColor(kinds[i], row.scheme, row.style), row.labels[i] == 'W' ? white : ink)
                << toText(row.style) << " " << toText(row.scheme) << " " << toText(kinds[i]);
    EXPECT_EQ(categoryFill(CategoryColor::regular, ColorScheme::dark), RGBA::hex(0x14A394));
}
