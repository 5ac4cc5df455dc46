#include "BytegardenUITests/ExploredTreeFixture.hpp"
#include "BytegardenUITests/PixelContrast.hpp"

#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/ApplicationLook.hpp"

#include "BytegardenUI/Views/ExploreView.hpp"
#include "BytegardenUI/Views/TreemapCell.hpp"
#include "BytegardenUI/Views/TreemapCanvas.hpp"
#include "BytegardenUI/Views/TreemapView.hpp"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

using namespace bytegarden;
using bytegarden::testing::ModelOnDisk;
using bytegarden::testing::ExploredTreeTest;
using bytegarden::testing::TempFolder;
using bytegarden::testing::waitFor;
using bytegarden::testing::backgroundIn;
using bytegarden::testing::contrast;
using bytegarden::testing::strongestIn;
using bytegarden::testing::openAndWait;

namespace {

// a/ holds two folders of six files and a file, so at 800 × 600 it opens three levels deep;
// b.bin, c.bin and d.txt follow it at the top level.
void plantTree(const TempFolder& tree) {
    for (const char* folder : {"a/p/", "a/q/"})
        for (int i = 0; i < 6; ++i)
            tree.writeFile(std::string(folder) + "f" + std::to_string(i), std::string(9000 + 500 * i, 'x'));
    tree.writeFile("a/big.bin", std::string(30000, 'x'));
    tree.writeFile("b.bin", std::string(40000, 'x'));
    tree.writeFile("c.bin", std::string(25000, 'x'));
    tree.writeFile("d.txt", std::string(12000, 'x'));
}

class TreemapViewTests : public ExploredTreeTest {
protected:
    void plant(const TempFolder& t) override { plantTree(t); }

    // Waits for the layout at the map's zoomed size.
    bool laidOutAtZoom(const TreemapView& map) {
        return waitFor([&] {
            const auto& scene = model().treemapScene();
            return scene && scene->size.width == map.zoomedSize().width() &&
                   scene->size.height == map.zoomedSize().height();
        });
    }

    // The middle of an item's cell in the scroll area's viewport.
    QPointF inView(const TreemapView& map, const std::string& path) {
        auto placement = model().treemapScene()->layout.placement(at(path).id);
        EXPECT_TRUE(placement.has_value()) << path;
        const auto& r = placement->rect;
        return QPointF(r.x + r.width / 2, r.y + r.height / 2) + QPointF(map.canvas()->pos());
    }

    // The part of the content in view, painted as the screen paints it (from the drawing of the
    // view) and, one point larger on every side, straight onto the image; the cells only, without
    // the window background that Qt paints behind a region of another size.
    static std::pair<QImage, QImage> paintedTwice(MapCanvas& canvas) {
        const QRect visible = canvas.visibleArea();
        QImage cached(visible.size(), QImage::Format_ARGB32_Premultiplied);
        cached.fill(Qt::transparent);
        canvas.render(&cached, QPoint(), QRegion(visible), QWidget::RenderFlags());
        const QRect wider = visible.adjusted(-1, -1, 1, 1);
        QImage direct(wider.size(), QImage::Format_ARGB32_Premultiplied);
        direct.fill(Qt::transparent);
        canvas.render(&direct, QPoint(), QRegion(wider), QWidget::RenderFlags());
        QImage inner = direct.copy(QRect(QPoint(1, 1), visible.size()));
        return {cached, inner};
    }
};

} // namespace

// MARK: What is drawn

TEST_F(TreemapViewTests, ACappedMapDrawsWholeLevelsBeforeAnyDeeperCell) {
    auto map = shownMap();
    MapCanvas* canvas = map->canvas();
    const auto& placements = model().treemapScene()->layout.placements;
    auto count = [&](int depth) {
        return std::count_if(placements.begin(), placements.end(), [&](const auto& p) { return p.depth == depth; });
    };
    ASSERT_EQ(count(0), 4);
    ASSERT_EQ(count(1), 3);
    ASSERT_EQ(count(2), 12);
    // Without a limit every placed cell is drawn.
    EXPECT_EQ(canvas->drawnCells().size(), placements.size());

    // The first folder alone holds more cells than the limit.
    struct Case {
        std::size_t limit;
        int wholeLevels;
    };
    for (const Case& c : {Case{3, 0}, Case{7, 2}, Case{9, 2}, Case{100, 3}}) {
        canvas->setCellLimit(c.limit);
        const auto drawn = canvas->drawnCells();
        const MapDrawPlan& plan = canvas->drawPlan();
        EXPECT_EQ(drawn.size(), std::min(c.limit, placements.size())) << c.limit;
        EXPECT_EQ(plan.capped, placements.size() - drawn.size()) << c.limit;
        for (int depth = 0; depth < c.wholeLevels; ++depth)
            EXPECT_EQ(std::count_if(drawn.begin(), drawn.end(), [&](const auto& p) { return p.depth == depth; }),
                      count(depth))
                << c.limit << " depth " << depth;
        // A cell left out is never shallower, nor at its level larger, than a drawn one.
        for (std::size_t i = 0; i < placements.size(); ++i) {
            if (plan.isDrawn[i]) continue;
            const auto& out = placements[i];
            for (const auto& in : drawn) {
                EXPECT_LE(in.depth, out.depth) << c.limit;
                if (in.depth == out.depth) {
                    EXPECT_GE(in.rect.width * in.rect.height, out.rect.width * out.rect.height) << c.limit;
                }
            }
        }
    }

    // Drawn: the last top-level cell is painted, and the badge says that cells were left out.
    canvas->setCellLimit(7);
    QImage image(canvas->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    canvas->render(&image);
    for (const char* path : {"b.bin", "c.bin", "d.txt"}) {
        const QPointF centre = inView(*map, path) - QPointF(canvas->pos());
        EXPECT_EQ(qAlpha(image.pixel(centre.toPoint())), 255) << path;
    }
    EXPECT_EQ(canvas->hiddenCellsLabel()->text(), "Zoom in to see more");
    EXPECT_EQ(canvas->hiddenCellsLabel()->accessibleName(), "12 items are too small to draw at this zoom");
    QAccessibleInterface* area = QAccessible::queryAccessibleInterface(canvas);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->childCount(), 7);

    canvas->setCellLimit(std::nullopt);
    EXPECT_FALSE(canvas->hiddenCellsLabel()->isVisible());
}

TEST(TreemapLegendTests, TheLegendCountsEveryItemTheMapDoesNotDraw) {
    TempFolder tree;
    tree.writeFile("big.bin", std::string(100000, 'x'));
    tree.writeFile("tiny.txt", "x");
    tree.writeFile("empty.txt", "");
    ModelOnDisk disk;
    ASSERT_TRUE(openAndWait(*disk.model, disk.scan(tree)));
    ExploreView screen(*disk.model);
    screen.resize(1280, 800);
    screen.show();
    ASSERT_TRUE(waitFor([&] { return disk.model->treemapScene().has_value(); }));
    QApplication::processEvents();
    // The empty file has no size to draw; the one-byte file's cell is too small.
    EXPECT_EQ(screen.legend()->notDrawn()->text(), "2 items not drawn — see the list");
}

// The small leaves' fast fill must cover exactly the pixels the rasterizer covers: edges on and
// about pixel centres, thin and fractional boxes, clipped, under whole, fractional and scaled moves.
TEST(MapCellTests, SmallLeavesFillExactlyThePixelsOfTheRasterizer) {
    std::vector<QRectF> rects;
    for (double edge : {3.0, 3.25, 3.5, 3.5 + 1e-9, 3.5 - 1e-9, 3.5 + 1e-5, 3.75, 4.0 - 1e-12})
        for (double size : {0.01, 0.5, 1.0, 1.5, 2.25, 4.0233169540164129})
            rects.emplace_back(edge * 7, edge * 5 + size, size, size * 1.5);
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> position(-4, 60), extent(0, 9);
    for (int i = 0; i < 400; ++i) rects.emplace_back(position(random), position(random), extent(random), extent(random));

    struct Move {
        QPointF by;
        qreal scale;
    };
    for (const Move move : {Move{{0, 0}, 1}, Move{{-3, -5}, 1}, Move{{0.25, 0}, 1}, Move{{2, 1}, 2}}) {
        auto paint = [&](bool fast) {
            QImage image(80, 80, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setClipRect(QRect(2, 1, 70, 66));
            painter.translate(move.by);
            painter.scale(move.scale, move.scale);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(30, 120, 220, 140)); // overlaps show as darker pixels
            std::vector<QRect> pixels;
            std::vector<QRectF> rest;
            if (fast) SmallLeaves::fillAliased(painter, rects, pixels, rest);
            else painter.drawRects(rects.data(), int(rects.size()));
            return image;
        };
        EXPECT_EQ(paint(true), paint(false)) << move.by.x() << "," << move.by.y() << " ×" << move.scale;
    }
}

// MARK: Zoom

TEST_F(TreemapViewTests, ZoomKeepsTheSelectedCellOrTheMiddleOfTheViewInPlace) {
    auto map = shownMap();
    const QSizeF view = map->scrollArea()->viewport()->size();

    // Nothing selected: the middle of the content stays in the middle of the view.
    map->zoomInButton()->click();
    ASSERT_TRUE(laidOutAtZoom(*map));
    const QPointF middle = (QPointF(view.width(), view.height()) / 2 - QPointF(map->canvas()->pos()));
    EXPECT_NEAR(middle.x() / map->canvas()->width(), 0.5, 0.01);
    EXPECT_NEAR(middle.y() / map->canvas()->height(), 0.5, 0.01);

    // A selected cell in view stays under the same point of the view, step after step.
    for (const char* path : {"c.bin", "d.txt"}) {
        map->setZoom(1);
        ASSERT_TRUE(laidOutAtZoom(*map));
        model().select(at(path).id, false);
        const QPointF before = inView(*map, path);
        for (int step = 0; step < 3; ++step) {
            map->zoomInButton()->click();
            ASSERT_TRUE(laidOutAtZoom(*map));
            EXPECT_NEAR(inView(*map, path).x(), before.x(), 2) << path << " step " << step;
            EXPECT_NEAR(inView(*map, path).y(), before.y(), 2) << path << " step " << step;
        }
        map->zoomOutButton()->click();
        ASSERT_TRUE(laidOutAtZoom(*map));
        EXPECT_NEAR(inView(*map, path).x(), before.x(), 2) << path;
        EXPECT_NEAR(inView(*map, path).y(), before.y(), 2) << path;
    }
}

TEST_F(TreemapViewTests, ZoomControlsStandOutsideTheMap) {
    auto map = shownMap();
    const QRect controls = map->zoomControls()->geometry();
    const QRect area = map->mapArea()->geometry();
    EXPECT_TRUE(map->zoomControls()->isVisible());
    EXPECT_FALSE(controls.intersects(area));
    EXPECT_EQ(controls.right(), area.right());
    // The layout is made for the map area, not the whole view.
    EXPECT_EQ(model().treemapScene()->size.width, area.width());
    EXPECT_EQ(model().treemapScene()->size.height, area.height());
}

// MARK: Painting

TEST_F(TreemapViewTests, ZoomedMapPaintsOnlyWhatIsInViewAndScrollsItsDrawing) {
    auto map = shownMap();
    MapCanvas* canvas = map->canvas();
    const QSize view = map->scrollArea()->viewport()->size();
    for (double zoom : {1.0, 2.0, 8.0}) {
        map->setZoom(zoom);
        ASSERT_TRUE(laidOutAtZoom(*map));
        model().select(at("b.bin").id, false);
        QApplication::processEvents();
        // At 1 the whole content is in view and every frame comes from the drawing of the view.
        if (zoom > 1) {
            auto [cached, direct] = paintedTwice(*canvas);
            EXPECT_TRUE(cached == direct) << zoom;
        }
        // The drawing kept between frames is the size of the view, whatever the zoom.
        const qreal ratio = canvas->devicePixelRatioF();
        EXPECT_LE(canvas->cachedBytes(), std::size_t(view.width() * view.height() * 4 * ratio * ratio)) << zoom;
    }

    // A scroll moves what was drawn and draws the strips that came into view.
    auto* across = map->scrollArea()->horizontalScrollBar();
    auto* down = map->scrollArea()->verticalScrollBar();
    for (QPoint step : {QPoint(37, 0), QPoint(0, 53), QPoint(-120, 41), QPoint(900, 700)}) {
        across->setValue(across->value() + step.x());
        down->setValue(down->value() + step.y());
        QApplication::processEvents();
        auto [cached, direct] = paintedTwice(*canvas);
        EXPECT_TRUE(cached == direct) << step.x() << "," << step.y();
    }
    // The colouring changes: everything in view is drawn again.
    model().setColorMode(ColorMode::age);
    auto [cached, direct] = paintedTwice(*canvas);
    EXPECT_TRUE(cached == direct);
}

TEST_F(TreemapViewTests, MapPaintsAtZoomOneAndEightInLightAndDark) {
    const char* folder = std::getenv("BG_SCREENSHOT_DIR");
    QPalette original = QApplication::palette();
    for (bool dark : {false, true}) {
        if (dark) {
            QPalette palette = original;
            palette.setColor(QPalette::Window, QColor("#202020"));
            palette.setColor(QPalette::Base, QColor("#2a2a2a"));
            for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
                palette.setColor(role, QColor("#eeeeee"));
            QApplication::setPalette(palette);
        }
        auto map = shownMap({1000, 650});
        model().select(at("c.bin").id, false);
        for (double zoom : {1.0, 8.0}) {
            map->setZoom(zoom);
            ASSERT_TRUE(laidOutAtZoom(*map));
            QApplication::processEvents();
            QImage image = map->grab().toImage();
            // The map fills the area in view: its middle is painted.
            const QRect area = map->mapArea()->geometry();
            EXPECT_GT(qAlpha(image.pixel(area.center())), 0) << zoom;
            // A folder's box is a light tint over the light background, never dark.
            if (!dark && zoom == 1) {
                const LayoutRect a = model().treemapScene()->layout.placement(at("a").id)->rect;
                const QPoint header = map->canvas()->mapTo(map.get(), QPoint(int(a.x + a.width - 10), int(a.y + 8)));
                EXPECT_GT(QColor(image.pixel(header * image.devicePixelRatio())).lightness(), 150);
            }
            if (folder)
                image.save(QString("%1/map-%2-zoom%3.png").arg(folder, dark ? "dark" : "light").arg(int(zoom)));
        }
    }
    QApplication::setPalette(original);
}

// The note that cells are left out stands in the zoom controls' row: it never covers a cell.
TEST_F(TreemapViewTests, TheHiddenCellsNoteStandsBesideTheZoomControls) {
    auto map = shownMap();
    MapCanvas* canvas = map->canvas();
    canvas->setCellLimit(7);
    QLabel* note = canvas->hiddenCellsLabel();
    ASSERT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), "Zoom in to see more");
    const QRect inView(note->mapTo(map.get(), QPoint(0, 0)), note->size());
    EXPECT_FALSE(inView.intersects(map->mapArea()->geometry()));
    EXPECT_FALSE(inView.intersects(map->zoomControls()->geometry()));
    EXPECT_TRUE(map->rect().contains(inView));
    // It keeps its place as the map zooms and the view is resized.
    map->setZoom(2.25);
    ASSERT_TRUE(laidOutAtZoom(*map));
    map->resize(700, 500);
    QApplication::processEvents();
    const QRect after(note->mapTo(map.get(), QPoint(0, 0)), note->size());
    EXPECT_FALSE(after.intersects(map->mapArea()->geometry()));
    EXPECT_FALSE(after.intersects(map->zoomControls()->geometry()));
    canvas->setCellLimit(std::nullopt);
}

// A file's name and size read on its cell as painted (4.5:1): deeper cells let their folder show
// through, and the age colours are the accent at lower opacities.
TEST_F(TreemapViewTests, FileLabelsReadOnTheirCellsInLightAndDark) {
    ApplicationLook look;
    int labels = 0;
    for (ColorScheme scheme : allColorSchemes)
        for (ColorMode mode : allColorModes) {
            SCOPED_TRACE(std::string(toText(scheme)) + (mode == ColorMode::age ? " by age" : " by kind"));
            Appearance::shared().setPortalScheme(scheme);
            model().setColorMode(mode);
            auto map = shownMap({1000, 650});
            const QImage image = map->grab().toImage().convertToFormat(QImage::Format_RGB32);
            ASSERT_EQ(image.size(), map->size());
            for (const auto& cell : map->canvas()->drawnCells()) {
                const LayoutRect& r = cell.rect;
                if (cell.isExpanded || r.width - 1 < 40 || r.height - 1 < 15) continue;
                // The label's box: the name's line and, in a tall cell, the size's.
                const QRect box = QRectF(r.x + 3.5, r.y + 2.5, r.width - 7, std::min(r.height - 5, 29.0)).toAlignedRect();
                const QRect inView(map->canvas()->mapTo(map.get(), box.topLeft()), box.size());
                const QColor fill = backgroundIn(image, inView);
                const QColor text = strongestIn(image, inView, fill);
                ++labels;
                EXPECT_GE(contrast(text, fill), 4.5) << "depth " << cell.depth << ": " << text.name().toStdString()
                                                     << " on " << fill.name().toStdString();
            }
        }
    EXPECT_GE(labels, 20);
    Appearance::shared().setPortalScheme(std::nullopt);
    model().setColorMode(ColorMode::kind);
}

// At a fractional scale a scroll of one point is no whole number of device pixels. This runs in
// the suite's second run, at QT_SCALE_FACTOR=1.25: after forty one-point steps the drawing kept
// between frames is the very drawing a fresh paint makes.
TEST_F(TreemapViewTests, AtAFractionalScaleScrollingKeepsTheDrawingTrue) {
    auto map = shownMap({1000, 650});
    MapCanvas* canvas = map->canvas();
    const qreal ratio = canvas->devicePixelRatioF();
    if (ratio == std::floor(ratio)) GTEST_SKIP() << "runs at a fractional scale (QT_SCALE_FACTOR=1.25)";
    map->setZoom(2.25);
    ASSERT_TRUE(laidOutAtZoom(*map));
    auto paint = [&] {
        const QRect visible = canvas->visibleArea();
        QImage image(visible.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        canvas->render(&image, QPoint(), QRegion(visible), QWidget::RenderFlags());
    };
    paint();
    auto* across = map->scrollArea()->horizontalScrollBar();
    auto* down = map->scrollArea()->verticalScrollBar();
    for (int step = 0; step < 40; ++step) {
        across->setValue(across->value() + 1);
        if (step % 3 == 0) down->setValue(down->value() + 1);
        paint();
    }
    const QImage kept = canvas->keptDrawing().toImage();
    canvas->sceneChanged();
    paint();
    const QImage fresh = canvas->keptDrawing().toImage();
    ASSERT_EQ(kept.size(), fresh.size());
    int differing = 0;
    for (int y = 0; y < kept.height(); ++y)
        for (int x = 0; x < kept.width(); ++x) differing += kept.pixel(x, y) != fresh.pixel(x, y);
    EXPECT_EQ(differing, 0) << "of " << kept.width() * kept.height() << " pixels";
}

// A change of the selection moves the highlight from the cell selected before to the new one,
// eased over 0.12 s; with animations off in the settings, or with the desktop's animations off,
// it stands on the new cell at once.
TEST_F(TreemapViewTests, TheSelectionHighlightMovesUnlessMotionIsOff) {
    auto map = shownMap({1000, 650});
    MapCanvas* canvas = map->canvas();
    QVariantAnimation* move = canvas->selectionAnimation();
    auto rectOf = [&](const char* path) { return model().treemapScene()->layout.placement(at(path).id)->rect; };
    auto desktopAnimations = [](bool on) {
        Appearance::shared().settingChanged(QStringLiteral("org.gnome.desktop.interface"),
                                            QStringLiteral("enable-animations"), QVariant(on));
    };
    auto settled = [&] { return waitFor([&] { return move->state() == QAbstractAnimation::Stopped; }); };

    model().select(at("b.bin").id, false);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(canvas->selectionHighlight());
    EXPECT_EQ(canvas->selectionHighlight()->rect, rectOf("b.bin"));

    // On: halfway through, the highlight lies between the two cells; at the end on the new one.
    model().select(at("c.bin").id, false);
    ASSERT_EQ(move->state(), QAbstractAnimation::Running);
    EXPECT_EQ(move->duration(), 120);
    move->pause();
    move->setCurrentTime(60);
    const LayoutRect from = rectOf("b.bin"), to = rectOf("c.bin");
    const auto half = canvas->selectionHighlight();
    ASSERT_TRUE(half);
    auto between = [](double value, double a, double b) {
        return std::min(a, b) < value && value < std::max(a, b);
    };
    EXPECT_TRUE(from.x == to.x || between(half->rect.x, from.x, to.x)) << half->rect.x;
    EXPECT_TRUE(from.y == to.y || between(half->rect.y, from.y, to.y)) << half->rect.y;
    EXPECT_TRUE(from.width == to.width || between(half->rect.width, from.width, to.width));
    EXPECT_NE(half->rect, from);
    EXPECT_NE(half->rect, to);
    // Eased in and out: at a quarter of the time it has gone less than a quarter of the way.
    move->setCurrentTime(30);
    const LayoutRect early = canvas->selectionHighlight()->rect;
    const bool acrossX = std::abs(to.x - from.x) >= std::abs(to.y - from.y);
    const double quarter = acrossX ? (early.x - from.x) / (to.x - from.x) : (early.y - from.y) / (to.y - from.y);
    EXPECT_GT(quarter, 0);
    EXPECT_LT(quarter, 0.25);
    // Drawn where it stands: the map paints without a fault mid-move.
    (void)map->grab();
    move->resume();
    ASSERT_TRUE(settled());
    EXPECT_EQ(canvas->selectionHighlight(), (MapCanvas::SelectionHighlight{to, 1}));

    // A first selection fades in where there was none.
    model().select(std::nullopt, false);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(canvas->selectionHighlight());
    model().select(at("d.txt").id, false);
    ASSERT_EQ(move->state(), QAbstractAnimation::Running);
    move->pause();
    move->setCurrentTime(60);
    EXPECT_EQ(canvas->selectionHighlight()->rect, rectOf("d.txt"));
    EXPECT_GT(canvas->selectionHighlight()->opacity, 0);
    EXPECT_LT(canvas->selectionHighlight()->opacity, 1);
    move->resume();
    ASSERT_TRUE(settled());

    // Off, by the settings or by the desktop: the highlight is on the new cell at once.
    struct Case {
        const char* name;
        bool setting;
        bool desktop;
    };
    for (const Case& c : {Case{"settings", false, true}, Case{"desktop", true, false}}) {
        SCOPED_TRACE(c.name);
        model().setAnimationsEnabled(c.setting);
        desktopAnimations(c.desktop);
        EXPECT_TRUE(Appearance::shared().reducedMotion() == !c.desktop);
        for (const char* path : {"b.bin", "c.bin"}) {
            model().select(at(path).id, false);
            EXPECT_EQ(move->state(), QAbstractAnimation::Stopped) << path;
            EXPECT_EQ(canvas->selectionHighlight(), (MapCanvas::SelectionHighlight{rectOf(path), 1})) << path;
        }
    }
    // Switched off halfway through a move: it ends at once.
    model().setAnimationsEnabled(true);
    desktopAnimations(true);
    model().select(at("b.bin").id, false);
    ASSERT_EQ(move->state(), QAbstractAnimation::Running);
    desktopAnimations(false);
    EXPECT_EQ(move->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(canvas->selectionHighlight(), (MapCanvas::SelectionHighlight{rectOf("b.bin"), 1}));
    desktopAnimations(true);
}
