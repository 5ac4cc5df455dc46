/*
 * Draws check boxes, radio buttons, line edit frames, scroll bars and sliders, and hands other
 * primitives and complex controls to the Fusion base style. The two overrides pick the drawing
 * method; the small helpers above them turn the option's state and palette into outline, accent
 * and pen, so that focus and disabled states look alike across the controls. The drawing methods
 * keep no state of their own: what they show comes from the style option, and they save and
 * restore the painter around their changes.
 */
#include "BytegardenUI/Theme/ControlStyle.hpp"

#include "BytegardenUI/Theme/Theme.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace bytegarden {

namespace {

constexpr qreal boxRadius = 3;
constexpr qreal fieldRadius = 3;
constexpr double pressedTint = 0.15;
constexpr double activeHandleTint = 0.35;

bool enabled(const QStyleOption* option) { return option->state.testFlag(QStyle::State_Enabled); }

bool keyboardFocus(const QStyleOption* option) {
    // The second flag is set when the focus came by keyboard, so clicking a check box with the
    // mouse draws no focus outline.
    return option->state.testFlag(QStyle::State_HasFocus) && option->state.testFlag(QStyle::State_KeyboardFocusChange);
}

// The outline of an enabled control, or the faded text of a disabled one, which still reads 3:1.
QColor outline(const QStyleOption* option) {
    // The colour group is named outright, since the palette's current group need not match the
    // option's state.
    if (!enabled(option)) return option->palette.color(QPalette::Disabled, QPalette::WindowText);
    return controlBoundary(option->palette);
}

QColor accent(const QStyleOption* option) {
    // An enabled control takes the Active group even in a window without focus, so its accent does
    // not fade there.
    return option->palette.color(enabled(option) ? QPalette::Active : QPalette::Disabled, QPalette::Highlight);
}

// A pen of `width` whose stroke lies inside `rect`.
QRectF inside(const QRect& rect, qreal width) {
    // A stroke is centred on its path. With a width of 2 on a rectangle from 0 to 16, the path
    // runs from 1 to 15 and the stroke fills exactly 0 to 16.
    const qreal half = width / 2;
    return QRectF(rect).adjusted(half, half, -half, -half);
}

// A straight outline is one pixel; a round one two, since antialiasing spreads a thin circle over two
// pixels at part strength, and it would read fainter than its colour.
QPen outlinePen(const QStyleOption* option, bool round = false) {
    // Keyboard focus wins over the shape: its pen is 2 wide for straight and round outlines alike.
    return keyboardFocus(option) ? QPen(accent(option), 2) : QPen(outline(option), round ? 2 : 1);
}

} // namespace

// The proxy style takes ownership of the Fusion style it is given.
ControlStyle::ControlStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {
    setObjectName(QStringLiteral("ControlStyle"));
}

void ControlStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
    switch (element) {
    case PE_IndicatorCheckBox: drawCheckBox(option, painter); return;
    case PE_IndicatorRadioButton: drawRadioButton(option, painter); return;
    case PE_FrameLineEdit: drawFieldFrame(option, painter); return;
    default: QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

void ControlStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                      const QWidget* widget) const {
    // Transient scroll bars, which lie over the content and fade, stay with the base style; the
    // one drawn here fills its whole track.
    if (control == CC_ScrollBar && !styleHint(SH_ScrollBar_Transient, option, widget)) {
        drawScrollBar(option, painter, widget);
        return;
    }
    if (control == CC_Slider) {
        drawSlider(option, painter, widget);
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

void ControlStyle::drawCheckBox(const QStyleOption* option, QPainter* painter) const {
    const QPalette& palette = option->palette;
    const bool on = option->state.testFlag(State_On), partly = option->state.testFlag(State_NoChange);
    const QPen pen = outlinePen(option);
    // The box depends on the pen: a 16 pixel indicator gives a box 15 wide with the plain outline
    // and 14 with the focus one, so focus grows inwards and the mark shrinks with it.
    const QRectF box = inside(option->rect, pen.widthF());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QColor fill = palette.color(QPalette::Base);
    // A partly checked box is filled like a checked one and differs only in its mark. The pressed
    // tint is for empty boxes alone.
    if (on || partly) fill = enabled(option) ? accent(option) : palette.color(QPalette::Disabled, QPalette::Button);
    else if (option->state.testFlag(State_Sunken)) fill = mixColours(fill, palette.color(QPalette::Text), pressedTint);
    painter->setPen(pen);
    painter->setBrush(fill);
    painter->drawRoundedRect(box, boxRadius, boxRadius);
    if (on || partly) {
        const QColor mark = enabled(option) ? palette.color(QPalette::HighlightedText)
                                            : palette.color(QPalette::Disabled, QPalette::WindowText);
        const qreal side = box.width();
        // The mark's thickness follows the box, 2.1 for a side of 15, and the floor of 1.5 takes
        // over below a side of about 10.7.
        painter->setPen(QPen(mark, std::max<qreal>(1.5, side * 0.14), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter->setBrush(Qt::NoBrush);
        const QPointF at = box.topLeft();
        if (partly) {
            painter->drawLine(at + QPointF(side * 0.25, side * 0.5), at + QPointF(side * 0.75, side * 0.5));
        } else {
            QPainterPath check;
            // The tick is laid out in fractions of the side, with y growing downwards. For a side
            // of 15 it goes from (3.3, 7.8) down to (6.3, 10.8) and up to (11.7, 4.5).
            check.moveTo(at + QPointF(side * 0.22, side * 0.52));
            check.lineTo(at + QPointF(side * 0.42, side * 0.72));
            check.lineTo(at + QPointF(side * 0.78, side * 0.3));
            painter->drawPath(check);
        }
    }
    painter->restore();
}

void ControlStyle::drawRadioButton(const QStyleOption* option, QPainter* painter) const {
    const QPalette& palette = option->palette;
    const QPen pen = outlinePen(option, true);
    // The largest centred square keeps the button a circle in an oblong rectangle: 20 by 16 gives
    // a side of 16, moved 2 to the right.
    const int side = std::min(option->rect.width(), option->rect.height());
    const QRect square(option->rect.x() + (option->rect.width() - side) / 2,
                       option->rect.y() + (option->rect.height() - side) / 2, side, side);
    const QRectF circle = inside(square, pen.widthF());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Unlike a check box, the button keeps its base fill when on; only the dot takes the accent.
    QColor fill = palette.color(QPalette::Base);
    if (option->state.testFlag(State_Sunken)) fill = mixColours(fill, palette.color(QPalette::Text), pressedTint);
    painter->setPen(pen);
    painter->setBrush(fill);
    painter->drawEllipse(circle);
    if (option->state.testFlag(State_On)) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(accent(option));
        // This is a radius, so the dot is half as wide as the circle: a 16 pixel button with a 2
        // pixel pen has a circle of 14 and a dot 7 across.
        const qreal dot = circle.width() * 0.25;
        painter->drawEllipse(circle.center(), dot, dot);
    }
    painter->restore();
}

void ControlStyle::drawFieldFrame(const QStyleOption* option, QPainter* painter) const {
    // A field shows that it takes typing whichever way the focus came.
    const bool focused = option->state.testFlag(State_HasFocus) && enabled(option);
    const QPen pen = focused ? QPen(accent(option), 2) : QPen(outline(option), 1);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(pen);
    // Only the frame is drawn here; a brush would paint over the background and text already in
    // the field.
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(inside(option->rect, pen.widthF()), fieldRadius, fieldRadius);
    painter->restore();
}

void ControlStyle::drawScrollBar(const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    // The cast gives null for an option that is not a slider's. Naming the base class in the call
    // keeps it from coming back here through the override.
    if (!bar) {
        QProxyStyle::drawComplexControl(CC_ScrollBar, option, painter, widget);
        return;
    }
    const QPalette& palette = option->palette;
    const bool horizontal = bar->orientation == Qt::Horizontal;
    const QColor track = palette.color(QPalette::Window);
    const QColor text = palette.color(QPalette::WindowText);
    painter->save();
    // Covers the step buttons' areas as well, so the handle and arrows are drawn on a plain track.
    painter->fillRect(option->rect, track);
    painter->setRenderHint(QPainter::Antialiasing);

    // The handle: a capsule inside the groove in the control outline's colour.
    const QRect slider = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget);
    // With maximum equal to minimum there is nothing to scroll, and the track stays without a
    // handle.
    if (bar->subControls.testFlag(SC_ScrollBarSlider) && slider.isValid() && bar->maximum > bar->minimum) {
        // The handle is trimmed by 1 at its ends and by 3 at its sides: a vertical one of 16 by 40
        // becomes 10 by 38, with a radius of 5.
        const QRectF knob = QRectF(slider).adjusted(horizontal ? 1 : 3, horizontal ? 3 : 1, horizontal ? -1 : -3,
                                                    horizontal ? -3 : -1);
        QColor fill = outline(option);
        // The pointer has to be on the handle itself; hovering over the track or a step button
        // does not tint it.
        const bool active = bar->activeSubControls.testFlag(SC_ScrollBarSlider) &&
                            (option->state.testFlag(State_MouseOver) || option->state.testFlag(State_Sunken));
        if (active && enabled(option)) fill = mixColours(fill, text, activeHandleTint);
        const qreal radius = std::min(knob.width(), knob.height()) / 2;
        painter->setPen(Qt::NoPen);
        painter->setBrush(fill);
        painter->drawRoundedRect(knob, radius, radius);
    }

    // The step buttons at either end: their arrows, tinted while pressed.
    struct Step {
        SubControl control;
        PrimitiveElement arrow;
    };
    // In a right-to-left layout the two ends of a horizontal bar trade places, so their arrows are
    // swapped to keep pointing outwards. A vertical bar is not affected.
    const bool leftToRight = option->direction == Qt::LeftToRight;
    const Step steps[] = {
        {SC_ScrollBarSubLine, horizontal ? (leftToRight ? PE_IndicatorArrowLeft : PE_IndicatorArrowRight) : PE_IndicatorArrowUp},
        {SC_ScrollBarAddLine, horizontal ? (leftToRight ? PE_IndicatorArrowRight : PE_IndicatorArrowLeft) : PE_IndicatorArrowDown},
    };
    for (const Step& step : steps) {
        if (!bar->subControls.testFlag(step.control)) continue;
        const QRect area = subControlRect(CC_ScrollBar, bar, step.control, widget);
        // A step button without any area is passed over.
        if (area.isEmpty()) continue;
        if (bar->activeSubControls.testFlag(step.control) && option->state.testFlag(State_Sunken))
            painter->fillRect(area, mixColours(track, text, pressedTint));
        // A copy, since the option is const and the arrow needs its own rectangle: a 16 by 16
        // button leaves 10 by 10. The copied state carries over to the arrow.
        QStyleOption arrow = *option;
        arrow.rect = area.adjusted(3, 3, -3, -3);
        proxy()->drawPrimitive(step.arrow, &arrow, painter, widget);
    }
    painter->restore();
}

void ControlStyle::drawSlider(const QStyleOptionComplex* option, QPainter* painter, const QWidget* widget) const {
    const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (!slider) {
        QProxyStyle::drawComplexControl(CC_Slider, option, painter, widget);
        return;
    }
    if (slider->subControls.testFlag(SC_SliderTickmarks)) {
        // The base style draws the tick marks alone, from a copy that asks for nothing else. They
        // come first, so the groove and handle lie on top.
        QStyleOptionSlider ticks = *slider;
        ticks.subControls = SC_SliderTickmarks;
        QProxyStyle::drawComplexControl(CC_Slider, &ticks, painter, widget);
    }
    const bool horizontal = slider->orientation == Qt::Horizontal;
    const QRect groove = subControlRect(CC_Slider, slider, SC_SliderGroove, widget);
    const QRect handle = subControlRect(CC_Slider, slider, SC_SliderHandle, widget);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (slider->subControls.testFlag(SC_SliderGroove) && groove.isValid()) {
        constexpr qreal thickness = 4;
        // center() gives a whole pixel index, and the 0.5 moves to that pixel's middle. A groove
        // at y 0 and 15 high has its centre at 7, so the bar runs from 5.5 to 9.5.
        QRectF bar = horizontal ? QRectF(groove.left(), groove.center().y() - thickness / 2 + 0.5, groove.width(), thickness)
                                : QRectF(groove.center().x() - thickness / 2 + 0.5, groove.top(), thickness, groove.height());
        painter->setPen(Qt::NoPen);
        painter->setBrush(outline(option));
        painter->drawRoundedRect(bar, thickness / 2, thickness / 2);
        // The part up to the handle in the accent.
        QRectF filled = bar;
        const bool fromStart = horizontal ? !slider->upsideDown : slider->upsideDown;
        if (horizontal) {
            // Moves one edge and leaves the other: on a groove from 0 to 100 with the handle's
            // centre at 40, the accent covers 0 to 40.
            if (fromStart) filled.setRight(handle.center().x());
            else filled.setLeft(handle.center().x());
        } else {
            if (fromStart) filled.setBottom(handle.center().y());
            else filled.setTop(handle.center().y());
        }
        painter->setBrush(accent(option));
        painter->drawRoundedRect(filled, thickness / 2, thickness / 2);
    }
    // Drawn after the groove, so the handle covers the place under its centre where accent and
    // outline colour meet.
    if (slider->subControls.testFlag(SC_SliderHandle) && handle.isValid()) {
        const QPen pen = outlinePen(option, true);
        const int side = std::min(handle.width(), handle.height());
        const QRect square(handle.x() + (handle.width() - side) / 2, handle.y() + (handle.height() - side) / 2, side, side);
        QColor fill = option->palette.color(QPalette::Base);
        if (option->state.testFlag(State_Sunken)) fill = mixColours(fill, option->palette.color(QPalette::Text), pressedTint);
        painter->setPen(pen);
        painter->setBrush(fill);
        painter->drawEllipse(inside(square, pen.widthF()));
    }
    painter->restore();
}

} // namespace bytegarden
