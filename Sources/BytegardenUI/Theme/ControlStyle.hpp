#pragma once
#include <QProxyStyle>

namespace bytegarden {

// Fusion, with the outlines a user must see to find a control drawn in the palette's control
// boundary (Theme's controlBoundary), which stands out 3:1 from every background a control stands on
// in light and dark: check boxes and radio buttons, text fields, sliders and scroll bar handles.
// Fusion draws them a shade off the window colour, which all but vanishes in dark.
class ControlStyle final : public QProxyStyle {
    Q_OBJECT
public:
    ControlStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;

private:
    void drawCheckBox(const QStyleOption* option, QPainter* painter) const;
    void drawRadioButton(const QStyleOption* option, QPainter* painter) const;
    void drawFieldFrame(const QStyleOption* option, QPainter* painter) const;
    void drawScrollBar(const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const;
    void drawSlider(const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const;
};

} // namespace bytegarden
