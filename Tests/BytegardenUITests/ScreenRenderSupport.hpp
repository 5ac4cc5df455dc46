#pragma once
// Draws a screen offscreen in the light and the dark appearance, so a crash in painting fails
// the test; with BG_UI_SNAPSHOT_DIR set, the images are kept there for a look.
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUITests/QtTestApp.hpp"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <functional>
#include <string>

namespace bytegarden::testing {

// A dark desktop's palette, as a dark theme gives it.
inline QPalette darkDesktopPalette(QPalette palette) {
    palette.setColor(QPalette::Window, QColor("#202020"));
    palette.setColor(QPalette::Button, QColor("#2b2b2b"));
    palette.setColor(QPalette::Base, QColor("#2a2a2a"));
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) palette.setColor(role, QColor("#eeeeee"));
    return palette;
}

// Shows `screen` at `size` in each appearance, checks the image, and calls `check` with it.
inline void renderInBothAppearances(QWidget& screen, const std::string& name, QSize size = {1280, 800},
                                    const std::function<void(const QImage&, ColorScheme)>& check = {}) {
    qtTestApp();
    const QPalette original = QApplication::palette();
    screen.resize(size);
    screen.show();
    for (ColorScheme scheme : allColorSchemes) {
        SCOPED_TRACE(name + " " + std::string(toText(scheme)));
        QApplication::setPalette(scheme == ColorScheme::dark ? darkDesktopPalette(original) : original);
        QApplication::processEvents();
        QApplication::processEvents();
        QImage image = screen.grab().toImage();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), size * screen.devicePixelRatioF());
        if (const char* dir = std::getenv("BG_UI_SNAPSHOT_DIR"))
            image.save(QString("%1/%2-%3.png").arg(dir, QString::fromStdString(name), toText(scheme).data()));
        // Without a desktop portal the window's palette decides the appearance.
        if (check && !Appearance::shared().portalScheme()) check(image, scheme);
    }
    QApplication::setPalette(original);
    QApplication::processEvents();
}

// How many pixels of `widget`, drawn as it is now, lie within `tolerance` of `colour` in each channel.
inline int pixelsNear(QWidget& widget, const QColor& colour, int tolerance = 24) {
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (std::abs(pixel.red() - colour.red()) <= tolerance && std::abs(pixel.green() - colour.green()) <= tolerance &&
                std::abs(pixel.blue() - colour.blue()) <= tolerance)
                ++count;
        }
    return count;
}

} // namespace bytegarden::testing
