#pragma once
// Rendering a screen as the main window shows it, in the light and the dark appearance, so that
// a crash in painting fails the test; with BG_SCREENSHOT_DIR set the images are kept there.
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUITests/QtTestApp.hpp"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace bytegarden::testing {

// The detail column's canvas around one screen, at the main window's usual size.
class ScreenHost : public QWidget {
public:
    explicit ScreenHost(QWidget* screen) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(screen, 1);
        resize(1280, 800);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::of(this).color(Theme::of(this).palette.canvas));
    }
};

inline QPalette darkPalette(QPalette palette) {
    palette.setColor(QPalette::Window, QColor("#202020"));
    palette.setColor(QPalette::Button, QColor("#303030"));
    palette.setColor(QPalette::Base, QColor("#2a2a2a"));
    for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) palette.setColor(role, QColor("#eeeeee"));
    return palette;
}

// Grabs `host` in light, then dark; the images are not blank.
inline void renderLightAndDark(QWidget& host, const std::string& name) {
    const char* folder = std::getenv("BG_SCREENSHOT_DIR");
    QPalette original = QApplication::palette();
    for (bool dark : {false, true}) {
        QApplication::setPalette(dark ? darkPalette(original) : original);
        QApplication::processEvents();
        QImage image = host.grab().toImage();
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.size(), host.size() * image.devicePixelRatio()) << name;
        if (folder) image.save(QString("%1/%2-%3.png").arg(folder, QString::fromStdString(name), dark ? "dark" : "light"));
    }
    QApplication::setPalette(original);
    QApplication::processEvents();
}

} // namespace bytegarden::testing
