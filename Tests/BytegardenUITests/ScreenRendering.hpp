#pragma once
// Renders the main window offscreen in light and dark, so a fault in painting fails the test and
// the images can be looked at (they are written to a folder under the system's temporary one).
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUITests/QtTestApp.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPalette>

#include <gtest/gtest.h>

#include <string>

namespace bytegarden::testing {

inline QPalette appearancePalette(bool dark) {
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Window, dark ? QColor("#1e1f22") : QColor("#f6f6f6"));
    palette.setColor(QPalette::WindowText, dark ? QColor("#e8e8e8") : QColor("#202020"));
    palette.setColor(QPalette::Base, dark ? QColor("#26272b") : QColor("#ffffff"));
    palette.setColor(QPalette::Text, dark ? QColor("#e8e8e8") : QColor("#202020"));
    palette.setColor(QPalette::Button, dark ? QColor("#34353a") : QColor("#ececec"));
    palette.setColor(QPalette::ButtonText, dark ? QColor("#e8e8e8") : QColor("#202020"));
    return palette;
}

// The window at 1280 × 800 in the given appearance; the image is saved as <name>-light/dark.png.
inline QImage renderWindow(AppModel& model, const std::string& name, bool dark) {
    qtTestApp();
    // The appearance asked for decides, whatever an earlier test of this process left the
    // application's appearance at (a portal's value, the desktop's palette).
    Appearance& look = Appearance::shared();
    const auto portal = look.portalScheme();
    look.setPortalScheme(dark ? ColorScheme::dark : ColorScheme::light);
    ContentView window(model);
    window.setPalette(appearancePalette(dark));
    window.resize(1280, 800);
    window.show();
    QApplication::processEvents();
    QApplication::processEvents();
    QImage image = window.grab().toImage();
    look.setPortalScheme(portal);
    QDir folder(QDir::temp().filePath(QStringLiteral("bytegarden-screens")));
    folder.mkpath(QStringLiteral("."));
    image.save(folder.filePath(QString::fromStdString(name) + (dark ? "-dark.png" : "-light.png")));
    return image;
}

// Both appearances render, at the window's size, and differ (the dark one is darker).
inline void expectRendersInBothAppearances(AppModel& model, const std::string& name) {
    QImage light = renderWindow(model, name, false);
    QImage dark = renderWindow(model, name, true);
    ASSERT_FALSE(light.isNull());
    ASSERT_FALSE(dark.isNull());
    EXPECT_EQ(light.size(), QSize(1280, 800) * light.devicePixelRatio());
    auto lightness = [](const QImage& image) {
        return QColor(image.pixel(image.width() * 3 / 4, image.height() - 4)).lightness();
    };
    EXPECT_GT(lightness(light), lightness(dark));
}

} // namespace bytegarden::testing
