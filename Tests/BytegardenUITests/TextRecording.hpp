/*
 * Painting goes through a real QPainter, but only text leaves a trace. paintedTexts builds a
 * device of the widget's size and renders the widget and its children into it; the painter fetches
 * the engine from the device and hands it every primitive. The engine drops shapes and images and
 * appends each text item to a list, which is copied out before the device goes away.
 */
#pragma once
// A paint device that keeps the text drawn on it and nothing else: what a screen paints itself
// (rows drawn by delegates, labels of painted buttons) read back as strings.
#include <QPaintDevice>
#include <QPaintEngine>
#include <QString>
#include <QTextItem>
#include <QWidget>

#include <vector>

namespace bytegarden::testing {

class TextRecordingEngine final : public QPaintEngine {
public:
    // Claiming every feature keeps QPainter from emulating missing ones with other primitives.
    TextRecordingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
    void drawRects(const QRectF*, int) override {}
    void drawRects(const QRect*, int) override {}
    void drawLines(const QLineF*, int) override {}
    void drawLines(const QLine*, int) override {}
    void drawEllipse(const QRectF&) override {}
    void drawEllipse(const QRect&) override {}
    void drawPoints(const QPointF*, int) override {}
    void drawPoints(const QPoint*, int) override {}
    // One entry per text item in paint order, so a wrapped text arrives as several strings.
    void drawTextItem(const QPointF&, const QTextItem& item) override { texts.push_back(item.text()); }
    Type type() const override { return QPaintEngine::User; }

    std::vector<QString> texts;
};

class TextRecordingDevice final : public QPaintDevice {
public:
    explicit TextRecordingDevice(QSize size) : size_(size) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    const std::vector<QString>& texts() const { return engine_.texts; }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth: return size_.width();
        case PdmHeight: return size_.height();
        // Millimetres at the 96 dpi reported below: pixels * 25.4 / 96, in integers. 960 px give
        // 254 mm, and 200 px give 52, the fraction dropped.
        case PdmWidthMM: return size_.width() * 254 / 960;
        case PdmHeightMM: return size_.height() * 254 / 960;
        case PdmNumColors: return 0x7fffffff;
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    QSize size_;
    // Mutable because paintEngine() is const yet must hand out a pointer the painter can write
    // through.
    mutable TextRecordingEngine engine_;
};

// Every text `widget` paints, with its children, at its size.
inline std::vector<QString> paintedTexts(QWidget& widget) {
    TextRecordingDevice device(widget.size());
    widget.render(&device);
    return device.texts();
}

} // namespace bytegarden::testing
