/*
 * These tests lay out real widgets, grab them as images and compare pixels, heights and colours
 * with what the theme promises. Most build a window, show it and process events first, because
 * geometry is only settled after that. Two galleries hold ready-made windows: one with the shared
 * pieces of a screen, the other with controls on three backgrounds. The appearance is process-wide
 * state: tests that choose it through a window palette skip when a portal scheme is set, while the
 * outline test sets that scheme itself and clears it at the end.
 */
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/ApplicationLook.hpp"
#include "BytegardenUI/Theme/Callout.hpp"
#include "BytegardenUI/Theme/Card.hpp"
#include "BytegardenUI/Theme/StatTile.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Theme/WrappingLabel.hpp"
#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/PlaceholderView.hpp"
#include "BytegardenUI/Views/ScreenHeader.hpp"
#include "BytegardenUITests/PixelContrast.hpp"
#include "BytegardenUITests/QtTestApp.hpp"

#include <QAccessible>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace bytegarden;
using bytegarden::testing::qtTestApp;

namespace {
// Only the two window roles are set and the rest stay at the default. The theme reads light or
// dark from such a palette when no portal scheme is set.
QPalette paletteFor(ColorScheme scheme) {
    QPalette palette;
    bool dark = scheme == ColorScheme::dark;
    palette.setColor(QPalette::Window, dark ? QColor("#1e1f22") : QColor("#f6f6f6"));
    palette.setColor(QPalette::WindowText, dark ? QColor("#e8e8e8") : QColor("#202020"));
    return palette;
}

// Every shared piece in one window, in the given appearance.
struct Gallery {
    // Owns everything below it: the pointers are to widgets in this window's layouts, so they are
    // valid only as long as the gallery lives.
    QWidget window;
    Card* card;
    StatTile* tile;
    ScreenHeader* header;
    ScreenHeader* bareHeader;
    PlaceholderView* placeholder;

    explicit Gallery(ColorScheme scheme) {
        window.setPalette(paletteFor(scheme));
        window.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(20, 20, 20, 20);
        column->setSpacing(12);
        // The asterisks and percent sign would show up as changed text if the title were treated
        // as markup or as a format string.
        header = new ScreenHeader("Large files *100%*", QString("Files of at least 10 MB in this snapshot."));
        bareHeader = new ScreenHeader("History");
        column->addWidget(header);
        column->addWidget(bareHeader);
        auto* body = new QLabel("Each scan is kept as a snapshot.");
        body->setTextFormat(Qt::PlainText);
        card = new Card(body);
        column->addWidget(card);
        auto* tiles = new QHBoxLayout;
        tile = new StatTile("Items read", "1,234,567 items");
        tiles->addWidget(tile);
        tiles->addWidget(new StatTile("Unreadable", "12 items",
                                      QString("Folders the scan could not open are counted here and shown in grey on "
                                              "the map, never as empty space."),
                                      StatTile::Tone::warning));
        tiles->addWidget(new StatTile("Size", "123,456,789,012,345 bytes on disk", QString("logical")));
        // Only here do the tiles get a parent: a layout that is not yet installed on a widget
        // cannot adopt the widgets added to it.
        column->addLayout(tiles);
        column->addWidget(new Callout(Callout::Kind::info, "Nothing leaves this computer."));
        column->addWidget(new Callout(Callout::Kind::warning,
                                      QString("The scan was cancelled, so this snapshot is partial. Sizes of folders "
                                              "that were not finished are too small. Rescan to see everything.")));
        column->addWidget(new Callout(Callout::Kind::danger, "Blocked: a protected system location."));
        placeholder = new PlaceholderView("Nothing to explore",
                                          "This snapshot has no items. Choose another snapshot from the history.");
        column->addWidget(placeholder, 0, Qt::AlignHCenter);
        // The stretch takes the height left over in the 900 px window, so the pieces above are not
        // pulled taller than they ask to be.
        column->addStretch();
        window.resize(640, 900);
        window.show();
        // Lets the pending show and layout events run, so that geometry() and grab() see final
        // positions.
        QApplication::processEvents();
    }

    QImage render() { return window.grab().toImage(); }
};

QColor pixel(const QImage& image, QPoint p) { return image.pixelColor(p); }
} // namespace

TEST(ThemeRenderingTests, PiecesDrawInThePaletteOfTheirAppearance) {
    qtTestApp();
    // A portal scheme takes precedence over the window's palette, so the gallery could not be
    // switched between light and dark.
    if (Appearance::shared().portalScheme()) GTEST_SKIP() << "a desktop portal decides the appearance here";
    for (ColorScheme scheme : allColorSchemes) {
        SCOPED_TRACE(std::string(toText(scheme)));
        Gallery gallery(scheme);
        Palette palette = Palette::forScheme(scheme, PaletteStyle::classic);
        QImage image = gallery.render();
        // Pictures are written for a person to look at only when the variable names a folder; the
        // checks do not depend on them.
        if (const char* dir = std::getenv("BG_UI_SNAPSHOT_DIR"))
            image.save(QString("%1/theme-%2.png").arg(dir, QString::fromUtf8(toText(scheme).data())));

        // A card's box is its surface; its content sits 16 in.
        QRect card = gallery.card->geometry();
        // The point lies 8 px in from the left edge at half height: inside the 16 px margin, so no
        // content covers it, and away from the corners. The card is a direct child of the window,
        // so its geometry is already in image coordinates.
        EXPECT_EQ(pixel(image, card.topLeft() + QPoint(8, card.height() / 2)), toQColor(palette.surface));
        EXPECT_EQ(gallery.card->contentLayout()->contentsMargins(), QMargins(16, 16, 16, 16));

        // Header and placeholder colours come from the base palette, whatever the style.
        const QColor ink = toQColor(palette.ink), muted = toQColor(palette.muted);
        for (PaletteStyle style : allPaletteStyles) {
            // The style is set on the window and read from the labels, so this also covers a
            // change reaching widgets that are already shown.
            setPaletteStyle(&gallery.window, style);
            EXPECT_EQ(gallery.header->titleLabel()->palette().color(QPalette::WindowText), ink);
            EXPECT_EQ(gallery.header->subtitleLabel()->palette().color(QPalette::WindowText), muted);
            EXPECT_EQ(gallery.placeholder->titleLabel()->palette().color(QPalette::WindowText), ink);
            EXPECT_EQ(gallery.placeholder->textLabel()->palette().color(QPalette::WindowText), muted);
        }
        // The comparisons above take their colours from the palette itself and would follow any
        // edit to it; these literals pin the actual values.
        EXPECT_EQ(ink, scheme == ColorScheme::dark ? QColor("#F3F6FB") : QColor("#172033"));
        EXPECT_EQ(muted, scheme == ColorScheme::dark ? QColor("#B5C0D2") : QColor("#5B667A"));
    }
}

TEST(ThemeRenderingTests, HeaderShowsItsTextsVerbatimAsHeadings) {
    qtTestApp();
    Gallery gallery(ColorScheme::light);
    EXPECT_EQ(gallery.header->titleLabel()->text(), "Large files *100%*");
    EXPECT_EQ(gallery.header->titleLabel()->textFormat(), Qt::PlainText);
    // A header built without a subtitle has no label at all, not an empty one, so callers must
    // check for null. The next line shows that it takes no room either.
    EXPECT_EQ(gallery.bareHeader->subtitleLabel(), nullptr);
    EXPECT_LT(gallery.bareHeader->sizeHint().height(), gallery.header->sizeHint().height());

    QAccessibleInterface* title = QAccessible::queryAccessibleInterface(gallery.header->titleLabel());
    // Stops the test here on null, since the following lines dereference the interface.
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->role(), QAccessible::Heading);
    EXPECT_EQ(title->text(QAccessible::Name), "Large files *100%*");
    QAccessibleInterface* heading = QAccessible::queryAccessibleInterface(gallery.placeholder->titleLabel());
    ASSERT_NE(heading, nullptr);
    EXPECT_NE(heading->role(), QAccessible::Heading) << "a placeholder's title is plain text";

    // Removing a subtitle later must end in the same state as never having had one.
    gallery.header->setSubtitle(std::nullopt);
    EXPECT_EQ(gallery.header->subtitleLabel(), nullptr);
}

TEST(ThemeRenderingTests, LongTextsWrapInANarrowColumnAndAreNeverCut) {
    qtTestApp();
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* header = new ScreenHeader("A long screen title that cannot fit on one line here",
                                    QString("A subtitle long enough to wrap in a narrow column as well"));
    auto* placeholder = new PlaceholderView("Nothing here yet", "Scan a folder to see what uses its space on disk.");
    auto* callout = new Callout(Callout::Kind::info, "A note that wraps over several lines in a narrow window.");
    column->addWidget(header);
    column->addWidget(callout);
    column->addWidget(placeholder, 0, Qt::AlignHCenter);
    column->addStretch();
    // 260 px is too narrow for these texts on one line, while 900 px leaves ample height, so a
    // label that is cut cannot blame a lack of room.
    window.resize(260, 900);
    window.show();
    QApplication::processEvents();

    for (QLabel* label : {header->titleLabel(), header->subtitleLabel(), placeholder->titleLabel(),
                          placeholder->textLabel()}) {
        SCOPED_TRACE(label->text().toStdString());
        // heightForWidth() is the height the text needs when wrapped at the width the label really
        // got; anything less would hide the last lines.
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    }
    // Heights are whole pixels, so more than 2 * h - 1 means at least two lines: with a line
    // height of 20 the label must be 40 or taller. Without this, a title that never wrapped would
    // pass the check above.
    EXPECT_GT(header->titleLabel()->height(), 2 * QFontMetrics(header->titleLabel()->font()).height() - 1);
    EXPECT_GE(callout->height(), callout->heightForWidth(callout->width()));
    // Centred in its cell, the placeholder is sized by its own hint, which must not push it past
    // the window's width.
    EXPECT_LE(placeholder->width(), 260);
}

namespace {
// A note of several sentences, as the screens show them.
const char* const longNote =
    "Some folders are protected by the system and are only read once access has been granted. Until then "
    "they are counted as unreadable and shown in grey on the map. Grant access in the privacy settings and "
    "scan again to see what they hold.";

void saveSnapshot(QWidget& widget, const QString& name) {
    // grab() renders the whole widget, so a page in a scroll area is saved with the parts that are
    // scrolled out of view.
    if (const char* dir = std::getenv("BG_UI_SNAPSHOT_DIR")) widget.grab().save(QString("%1/%2.png").arg(dir, name));
}
} // namespace

TEST(ThemeRenderingTests, ALongCalloutInAScrollAreaLeavesNothingBlankToScroll) {
    qtTestApp();
    QScrollArea scroll;
    // Lets the scroll area resize the page to the viewport, which is what makes the page's width
    // follow the window and its texts wrap again.
    scroll.setWidgetResizable(true);
    // With no sideways scrolling on offer, a narrow window has to be met by wrapping.
    scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    auto* callout = new Callout(Callout::Kind::info, longNote);
    auto* label = new WrappingLabel(longNote);
    column->addWidget(callout);
    column->addWidget(label);
    column->addStretch();
    scroll.setWidget(page);

    // Roomy, then so short and narrow that the column scrolls.
    for (QSize size : {QSize(720, 480), QSize(300, 180)}) {
        SCOPED_TRACE(::testing::Message() << size.width() << " x " << size.height());
        scroll.resize(size);
        scroll.show();
        // The new size reaches the page, and then its labels, through events; measured earlier,
        // the heights would belong to the previous size.
        QApplication::processEvents();
        saveSnapshot(*page, QString("callout-scroll-page-%1").arg(size.width()));
        int content = page->heightForWidth(page->width());
        int visible = scroll.viewport()->height();
        // The page fills the viewport or is exactly as tall as its content, whichever is more.
        // Content of 300 in a viewport of 180 gives a page of 300 and a scroll range of 120;
        // content of 200 in 480 gives a page of 480 and a range of 0. A larger page would scroll
        // into blank space.
        EXPECT_EQ(page->height(), std::max(content, visible));
        EXPECT_EQ(scroll.verticalScrollBar()->maximum(), std::max(0, content - visible));
        // Equality for the callout, since spare height would show as an empty box; the plain label
        // only has to be tall enough.
        EXPECT_EQ(callout->height(), callout->heightForWidth(callout->width()));
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    }
    // Relies on the short size coming last in the loop. It proves that the scrolling case was
    // really reached, as the checks above also hold when everything fits.
    EXPECT_GT(scroll.verticalScrollBar()->maximum(), 0) << "the short window scrolls to the end of the text";
}

TEST(ThemeRenderingTests, ACalloutIsAsTallAsItsTextInACardAndInAColumnOfAnyWidth) {
    qtTestApp();
    for (int width : {720, 260}) {
        SCOPED_TRACE(width);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* card = new Card(new QLabel("Protected folders"));
        auto* inCard = new Callout(Callout::Kind::warning, longNote);
        card->addWidget(inCard);
        auto* alone = new Callout(Callout::Kind::info, longNote);
        column->addWidget(card);
        column->addWidget(alone);
        column->addStretch();
        // Far more height than the content needs, so a callout or card that accepts spare room
        // instead of leaving it to the stretch comes out too tall.
        window.resize(width, 1400);
        window.show();
        QApplication::processEvents();
        saveSnapshot(window, QString("callout-column-%1").arg(width));

        for (Callout* callout : {inCard, alone}) {
            EXPECT_EQ(callout->height(), callout->heightForWidth(callout->width()));
            // Guards against a height computed as if the text stood on one line, which the
            // equality above could not tell if both sides were wrong alike.
            EXPECT_GT(callout->height(), 2 * QFontMetrics(textFont(TextStyle::callout)).height())
                << "the note wraps";
        }
        // The card has to pass on its content's dependence on width, or the callout inside would
        // be squeezed or padded.
        EXPECT_EQ(card->height(), card->heightForWidth(card->width()));
    }
}

TEST(ThemeRenderingTests, EverySymbolHasAnIconThatTints) {
    qtTestApp();
    auto names = Symbols::names();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Equal names are neighbours only in a sorted list, so this finds duplicates thanks to the
    // order checked just before.
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    const QColor tint("#d92d20");
    for (std::string_view name : names) {
        SCOPED_TRACE(std::string(name));
        EXPECT_FALSE(Symbols::icon(name).isNull());
        // 24 logical pixels at a ratio of 2.0 make an image of 48 x 48 real ones.
        QImage image = Symbols::pixmap(name, 24, tint, 2.0).toImage();
        ASSERT_EQ(image.size(), QSize(48, 48));
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                QColor c = image.pixelColor(x, y);
                // Only fully opaque pixels are compared: along soft edges the colour is mixed with
                // transparency and may be rounded.
                if (c.alpha() == 255) {
                    ++inked;
                    EXPECT_EQ(c.rgb(), tint.rgb());
                }
            }
        EXPECT_GT(inked, 20) << "the shape is drawn";
    }
    // An unknown name yields a null icon, which callers can test for, and not a substitute
    // picture.
    EXPECT_TRUE(Symbols::icon("no.such.symbol").isNull());
    EXPECT_EQ(Symbols::freedesktopName("trash"), "user-trash");
}

TEST(ThemeRenderingTests, TintedSymbolsAreDrawnInTheColoursOfTheirStateAtEverySizeAndRatio) {
    qtTestApp();
    const QColor ink("#1d4ed8"), faded("#9ca3af"), other("#16a34a");
    // Every opaque pixel in the colour, and a shape there at all.
    auto drawnIn = [](const QImage& image, const QColor& colour) {
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Skips the background and the soft edges, so a blank image meets no wrong colour;
                // the count at the end is what rejects it.
                if (c.alpha() < 255) continue;
                if (c.rgb() != colour.rgb()) return false;
                ++inked;
            }
        return inked > 10;
    };
    struct Case {
        QIcon::Mode mode;
        int size;
        qreal ratio;
        QColor expected;
    };
    const QIcon icon = Symbols::tinted("trash", ink, faded);
    // The last case repeats the first on purpose. Once the disabled and larger versions have been
    // drawn from the same icon, the normal one must still come out in its own colour and size.
    for (const Case& c : {Case{QIcon::Normal, 16, 1.0, ink}, Case{QIcon::Normal, 24, 2.0, ink},
                          Case{QIcon::Disabled, 16, 1.0, faded}, Case{QIcon::Disabled, 20, 2.0, faded},
                          Case{QIcon::Normal, 16, 1.0, ink}}) {
        SCOPED_TRACE(::testing::Message() << c.mode << " " << c.size << " @" << c.ratio);
        const QPixmap drawn = icon.pixmap(QSize(c.size, c.size), c.ratio, c.mode);
        // The size is in real pixels: 20 at a ratio of 2.0 gives 40 x 40, and the ratio stored in
        // the pixmap brings it back to 20 when drawn.
        EXPECT_EQ(drawn.size(), QSize(c.size, c.size) * c.ratio);
        EXPECT_EQ(drawn.devicePixelRatio(), c.ratio);
        EXPECT_TRUE(drawnIn(drawn.toImage(), c.expected));
    }
    // What is kept is kept by colour: after a change of look the same symbol comes in the new one.
    EXPECT_TRUE(drawnIn(Symbols::pixmap("trash", 16, ink).toImage(), ink));
    // Same name and size as the line before, only the colour differs: a cache keyed without the
    // colour would return the earlier picture.
    EXPECT_TRUE(drawnIn(Symbols::pixmap("trash", 16, other).toImage(), other));
    EXPECT_TRUE(drawnIn(Symbols::tinted("trash", other, faded).pixmap(16).toImage(), other));
    // Here the second colour is the one under test, since it is the one used for the disabled
    // state.
    EXPECT_TRUE(drawnIn(Symbols::tinted("trash", ink, other).pixmap(QSize(16, 16), QIcon::Disabled).toImage(), other));
    EXPECT_TRUE(Symbols::tinted("no.such.symbol", ink).isNull());
}

TEST(ThemeRenderingTests, WarningToneColoursTheValueOnly) {
    qtTestApp();
    if (Appearance::shared().portalScheme()) GTEST_SKIP() << "a desktop portal decides the appearance here";
    Palette palette = Palette::forScheme(ColorScheme::light, PaletteStyle::classic);
    auto render = [](StatTile::Tone tone) {
        StatTile tile("Unreadable", "12 items", QString("skipped"), tone);
        tile.setPalette(paletteFor(ColorScheme::light));
        // The height is asked for at the same width the tile is given, so the grab holds the whole
        // tile with nothing cut or left over.
        tile.resize(220, tile.heightForWidth(220));
        return tile.grab().toImage();
    };
    QImage neutral = render(StatTile::Tone::neutral), warning = render(StatTile::Tone::warning);
    // The comparison further down walks both images with the bounds of one, so different sizes
    // must stop the test.
    ASSERT_EQ(neutral.size(), warning.size());
    // Counts exact matches only. Blended edge pixels do not count, so a result above zero means
    // that solid strokes were drawn in that colour.
    auto count = [](const QImage& image, QColor color) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == color;
        return n;
    };
    EXPECT_GT(count(warning, toQColor(palette.warning)), 0);
    EXPECT_EQ(count(neutral, toQColor(palette.warning)), 0);
    EXPECT_GT(count(neutral, toQColor(palette.ink)), 0);

    // The rows differ only where the value is drawn.
    int differing = 0, firstRow = neutral.height(), lastRow = -1;
    // The bounds start inverted, first row past the bottom and last row at -1, so the first
    // differing pixel sets both.
    for (int y = 0; y < neutral.height(); ++y)
        for (int x = 0; x < neutral.width(); ++x)
            if (neutral.pixel(x, y) != warning.pixel(x, y)) {
                ++differing;
                firstRow = std::min(firstRow, y);
                lastRow = std::max(lastRow, y);
            }
    // Needed because the inverted starting bounds would pass both range checks below if the two
    // images were identical.
    EXPECT_GT(differing, 0);
    // Rebuilds the tile's layout from the top: padding, the caption line, the gap, then the value.
    // With a padding of 12, a caption of 14 and a gap of 4, the value would start at row 30; at a
    // height of 24 it would cover rows 30 to 53, as the bottom is exclusive.
    int valueTop = StatTile::padding + QFontMetrics(textFont(TextStyle::caption)).height() + StatTile::rowSpacing;
    int valueBottom = valueTop + QFontMetrics(textFont(TextStyle::title3, QFont::DemiBold)).height();
    EXPECT_GE(firstRow, valueTop);
    EXPECT_LT(lastRow, valueBottom);
}

// MARK: Control outlines

namespace {

// One of each control a user must find by its outline, on each background a control stands on: the
// window's canvas, a card's surface and a raised pane.
class ControlGallery {
public:
    QWidget window;
    struct Outline {
        std::string name;
        QRect box;    // in the window
        QRect within; // where what lies behind it is read: the control, for a part of it
    };

    ControlGallery() {
        auto* row = new QHBoxLayout(&window);
        row->setContentsMargins(16, 16, 16, 16);
        row->setSpacing(16);
        // A bare child widget paints no background, so the window's own shows through behind these
        // controls.
        auto* plain = new QWidget;
        fill(new QVBoxLayout(plain), "canvas");
        row->addWidget(plain);
        auto* card = new Card;
        fill(card->contentLayout(), "card");
        row->addWidget(card);
        auto* raised = new RaisedPane;
        fill(new QVBoxLayout(raised), "raised");
        row->addWidget(raised);
        window.resize(900, 420);
        window.show();
        QApplication::processEvents();
    }

    // Where each control's outline is drawn, read once the window is laid out.
    std::vector<Outline> outlines() const {
        std::vector<Outline> out;
        for (const auto& [name, widget] : controls_) {
            const QRect box = bytegarden::testing::controlOutline(widget).value().first;
            // Both rectangles are moved from the control's own coordinates to the window's, so
            // they can be used directly on a grab of the window.
            const QRect whole(widget->mapTo(&window, QPoint(0, 0)), widget->size());
            // An empty second rectangle means that the outline is the control's own edge and the
            // background lies outside it. If the outline is only a part, such as the box of a
            // check box, the whole control is passed along as the area to read from.
            out.push_back({name, QRect(widget->mapTo(&window, box.topLeft()), box.size()),
                           box == widget->rect() ? QRect() : whole});
        }
        return out;
    }

private:
    // A pane in the palette's raised colour, as a picker's track or a table's alternate rows.
    class RaisedPane final : public QWidget {
    protected:
        void paintEvent(QPaintEvent*) override {
            QPainter painter(this);
            // The theme is looked up at paint time, so the pane takes the colour of the scheme in
            // force when the window is grabbed.
            painter.fillRect(rect(), Theme::of(this).color(Theme::of(this).palette.surfaceRaised));
        }
    };

    void fill(QVBoxLayout* column, const std::string& where) {
        // Records each control under its kind and background, so a failure names exactly which
        // combination is too faint.
        auto add = [&](const std::string& name, QWidget* widget) {
            column->addWidget(widget);
            controls_.emplace_back(name + " on the " + where, widget);
        };
        add("unchecked check box", new QCheckBox("Share coarse, anonymous diagnostics"));
        auto* checked = new QCheckBox("I understand");
        checked->setChecked(true);
        add("checked check box", checked);
        add("radio button", new QRadioButton("Whole computer"));
        auto* field = new QLineEdit;
        field->setPlaceholderText("Name pattern");
        add("text field", field);
        auto* picker = new SegmentedPicker("Measure", {"Size", "On disk"}, 150, "Measure");
        picker->setSelected(0);
        add("segmented picker", picker);
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setRange(0, 10);
        // A value away from both ends puts the handle on the track with groove visible on either
        // side.
        slider->setValue(4);
        add("slider", slider);
        auto* scroll = new QScrollArea;
        scroll->setFixedHeight(90);
        // The 600 px content in a 90 px view gives the bar a range to move in, and the policy
        // keeps it shown whatever the style prefers.
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto* tall = new QWidget;
        tall->setMinimumHeight(600);
        scroll->setWidget(tall);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->viewport()->setAutoFillBackground(false);
        // Must come after setWidget(), which turns this fill on. With it, the page would cover the
        // background that the handle is to be judged against.
        tall->setAutoFillBackground(false);
        column->addWidget(scroll);
        // Added by hand because the widget to measure is the bar inside the area, not the area
        // placed in the column.
        controls_.emplace_back("scroll bar handle on the " + where, scroll->verticalScrollBar());
        column->addStretch();
    }

    std::vector<std::pair<std::string, QWidget*>> controls_;
};

} // namespace

TEST(ThemeRenderingTests, EveryControlsOutlineStandsOutFromWhatLiesBehindItInBothLooks) {
    qtTestApp();
    ApplicationLook look;
    for (ColorScheme scheme : allColorSchemes) {
        SCOPED_TRACE(std::string(toText(scheme)));
        // Set before the gallery is built, so its widgets are created and painted in this scheme
        // whatever the desktop prefers.
        Appearance::shared().setPortalScheme(scheme);
        ControlGallery gallery;
        // A format without alpha makes every pixel a plain opaque colour, which is what a contrast
        // ratio needs.
        const QImage image = gallery.window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // Holds only at a pixel ratio of 1; otherwise the outlines, given in window coordinates,
        // would point at the wrong pixels.
        ASSERT_EQ(image.size(), gallery.window.size());
        saveSnapshot(gallery.window, QString("controls-%1").arg(toText(scheme).data()));
        const auto outlines = gallery.outlines();
        // Seven controls on each of three backgrounds; the exact count keeps a control from
        // silently dropping out of the loop.
        EXPECT_EQ(outlines.size(), 21u);
        for (const auto& [name, box, within] : outlines) {
            const QColor behind = bytegarden::testing::aroundOf(image, box, 3, within);
            const double ratio = bytegarden::testing::boundaryContrast(image, bytegarden::testing::paintedBox(image, box, behind), behind);
            EXPECT_GE(ratio, 3.0) << name << " against " << behind.name().toStdString();
        }
    }
    // The appearance is shared by the whole process: left set, it would make the tests that need a
    // palette of their own skip themselves.
    Appearance::shared().setPortalScheme(std::nullopt);
}
