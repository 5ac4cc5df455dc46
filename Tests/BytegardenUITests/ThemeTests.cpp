/*
 * The rules behind the theme are checked here mostly as values, without looking at pixels: opacity
 * by age, scheme and style lookup, decoding of the portal's setting, callout colours and
 * accessible names. Widgets are built only where a lookup through parents, a height or a spoken
 * name needs them. For the text a tile really paints, the recording device reads the drawn lines
 * back as strings.
 */
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/StatTile.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUITests/QtTestApp.hpp"
#include "BytegardenUITests/TextRecording.hpp"

#include <QDBusVariant>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

using namespace bytegarden;
using bytegarden::testing::qtTestApp;

namespace {
QPalette windowPalette(QColor window) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}
} // namespace

TEST(ThemeTests, AgeFadesTheAccentByBucket) {
    struct Case {
        int bucket;
        double opacity;
    };
    // Buckets outside the scale are clamped: -1 counts as 0 and stays fully opaque, 7 counts as 4
    // and stays at 0.3, so old items never fade out entirely.
    const Case cases[] = {{-1, 1.0}, {0, 1.0}, {1, 0.8}, {2, 0.62}, {3, 0.46}, {4, 0.3}, {7, 0.3}};
    Theme theme(ColorScheme::dark, PaletteStyle::ember);
    QColor accent = toQColor(theme.palette.accent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bucket);
        EXPECT_DOUBLE_EQ(Theme::ageOpacity(c.bucket), c.opacity);
        QColor age = theme.age(c.bucket);
        EXPECT_EQ(age.rgb(), accent.rgb());
        // One step of an eight-bit alpha is allowed: 0.62 may be kept as 158 / 255, about 0.6196.
        EXPECT_NEAR(age.alphaF(), c.opacity, 1.0 / 255);
    }
}

TEST(ThemeTests, ThemeFollowsTheWindowAppearanceAndThePaletteStyleAboveIt) {
    qtTestApp();
    if (Appearance::shared().portalScheme()) GTEST_SKIP() << "a desktop portal decides the appearance here";

    QWidget window;
    auto* child = new QWidget(&window);
    window.setPalette(windowPalette(QColor("#f4f4f4")));
    // The child has no palette or style of its own, so both must come from the window above it.
    Theme light = Theme::of(child);
    EXPECT_EQ(light.scheme, ColorScheme::light);
    EXPECT_EQ(light.style, PaletteStyle::classic);
    EXPECT_EQ(light.palette, Palette::forScheme(ColorScheme::light, PaletteStyle::classic));

    window.setPalette(windowPalette(QColor("#202124")));
    EXPECT_EQ(Theme::of(child).scheme, ColorScheme::dark);

    int refreshes = 0;
    followTheme(child, [&] { ++refreshes; });
    // followTheme() calls back once right away, so a widget needs no separate first refresh; each
    // later count is one more than this.
    EXPECT_EQ(refreshes, 1);
    setPaletteStyle(&window, PaletteStyle::graphite);
    EXPECT_EQ(refreshes, 2);
    Theme graphite = Theme::of(child);
    EXPECT_EQ(graphite.style, PaletteStyle::graphite);
    EXPECT_EQ(graphite.palette, Palette::forScheme(ColorScheme::dark, PaletteStyle::graphite));
    setPaletteStyle(&window, PaletteStyle::graphite);
    EXPECT_EQ(refreshes, 2) << "setting the same style again changes nothing";

    // A nearer setting wins over the window's.
    setPaletteStyle(child, PaletteStyle::spectrum);
    EXPECT_EQ(paletteStyleFor(child), PaletteStyle::spectrum);
    EXPECT_EQ(paletteStyleFor(&window), PaletteStyle::graphite);
}

TEST(ThemeTests, PortalColorSchemeValue) {
    bool ok = false;
    EXPECT_EQ(Appearance::schemeFromPortalValue(QVariant::fromValue(1u), &ok), ColorScheme::dark);
    EXPECT_TRUE(ok);
    // No preference: the desktop's palette decides, so the value names no appearance.
    EXPECT_EQ(Appearance::schemeFromPortalValue(QVariant::fromValue(0u), &ok), std::nullopt);
    // ok separates a valid answer of "no preference" from a value that could not be read; both
    // return nullopt.
    EXPECT_TRUE(ok);
    EXPECT_EQ(Appearance::schemeFromPortalValue(QVariant::fromValue(2u)), ColorScheme::light);
    // The number may arrive inside several D-Bus variants, so unwrapping has to go on until a
    // plain value is left.
    QVariant nested = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)))));
    EXPECT_EQ(Appearance::schemeFromPortalValue(nested), ColorScheme::dark);
    EXPECT_EQ(Appearance::schemeFromPortalValue(QVariant(QStringLiteral("dark")), &ok), std::nullopt);
    EXPECT_FALSE(ok);
}

TEST(ThemeTests, StatTileIsReadAsOneSentence) {
    qtTestApp();
    EXPECT_EQ(StatTile::accessibilityLabel("Items read", "0 items", std::nullopt), "Items read: 0 items");
    EXPECT_EQ(StatTile::accessibilityLabel("Unreadable", "3 items", QString("Shown in grey on the map")),
              "Unreadable: 3 items. Shown in grey on the map");

    StatTile tile("Items read", "0 items");
    EXPECT_EQ(tile.accessibleName(), "Items read: 0 items");
    tile.setDetail(QString("so far"));
    EXPECT_EQ(tile.accessibleName(), "Items read: 0 items. so far");
    int withDetail = tile.heightForWidth(200);
    tile.setDetail(std::nullopt);
    // Compared at the same width, so the difference can only come from the detail.
    EXPECT_LT(tile.heightForWidth(200), withDetail) << "no room is kept for a missing detail";

    // A detail is a sentence read whole: the tile grows with it, every line painted.
    tile.setDetail(QString("word ").repeated(20));
    const int shorter = tile.heightForWidth(200);
    tile.setDetail(QString("word ").repeated(200));
    EXPECT_GT(tile.heightForWidth(200), shorter);
    // Full height first, so that no line falls outside the area being painted.
    tile.resize(200, tile.heightForWidth(200));
    const auto painted = bytegarden::testing::paintedTexts(tile);
    // The first two recorded texts are the label and the value; the rest are the lines of the
    // detail. Joining them with a space restores the one lost at each line break, and trimmed()
    // drops the space after the last word, so a missing or shortened line shows up as a
    // difference.
    EXPECT_EQ(QStringList(painted.begin() + 2, painted.end()).join(' ').toStdString(),
              QString("word ").repeated(200).trimmed().toStdString());
}

TEST(ThemeTests, CalloutColoursAndSymbolByKind) {
    struct Case {
        Callout::Kind kind;
        std::string_view symbol;
        // A pointer to a palette member lets one table serve both schemes: each row names the
        // role, and the loop reads it from the palette at hand.
        RGBA Palette::*role;
    };
    const Case cases[] = {{Callout::Kind::info, "info.circle", &Palette::info},
                          {Callout::Kind::warning, "exclamationmark.triangle", &Palette::warning},
                          {Callout::Kind::danger, "xmark.octagon", &Palette::danger}};
    for (ColorScheme scheme : allColorSchemes)
        for (const Case& c : cases) {
            Palette palette = Palette::forScheme(scheme, PaletteStyle::spectrum);
            EXPECT_EQ(Callout::symbol(c.kind), c.symbol);
            EXPECT_EQ(Callout::color(c.kind, palette), palette.*c.role);
            QColor fill = Callout::fill(c.kind, palette);
            EXPECT_EQ(fill.rgb(), toQColor(palette.*c.role).rgb());
            // The fill is the role's colour at 8 % of its own alpha. For an opaque role that is
            // 0.08 * 255 = 20.4, kept as about 20, hence the tolerance of one step.
            EXPECT_NEAR(fill.alphaF(), 0.08 * (palette.*c.role).alpha, 1.0 / 255);
        }
}

TEST(ThemeTests, CalloutGrowsWithItsTextAndReadsTheTextAlone) {
    qtTestApp();
    Callout callout(Callout::Kind::warning, "Short.");
    EXPECT_EQ(callout.accessibleName(), "Short.");
    int oneLine = callout.heightForWidth(300);
    callout.setText(QString("A sentence that keeps going. ").repeated(10));
    EXPECT_GT(callout.heightForWidth(300), oneLine);
    // The name follows setText() and holds the text alone, with no word for the kind of callout.
    EXPECT_EQ(callout.accessibleName(), callout.text());
}
