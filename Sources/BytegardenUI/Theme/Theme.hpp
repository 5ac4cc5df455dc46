#pragma once
#include "Presentation/Palette.hpp"

#include <QColor>
#include <QEvent>
#include <QPalette>
#include <QStyle>

#include <functional>
#include <initializer_list>

class QPainter;
class QRect;
class QWidget;

namespace bytegarden {

// An sRGB colour of a palette role, its alpha as opacity.
QColor toQColor(const RGBA& color);

// The colours of one drawing: the appearance, the user's palette style and the palette of the two.
// Views make one per paint and never keep it, so a change of either shows at the next paint.
struct Theme {
    ColorScheme scheme = ColorScheme::light;
    PaletteStyle style = PaletteStyle::classic;
    Palette palette = Palette::forScheme(ColorScheme::light, PaletteStyle::classic);

    Theme() = default;
    Theme(ColorScheme scheme, PaletteStyle style);

    // The theme a widget draws in: the current appearance and the palette style above it.
    static Theme of(const QWidget* widget);

    // The age colours of the map and its legend: the accent, fainter for each older bucket.
    static double ageOpacity(int bucket);
    QColor age(int bucket) const;

    QColor color(const RGBA& role) const { return toQColor(role); }
};

// A palette role by name, resolved at paint time so what uses it follows the appearance.
enum class Tone { ink, muted, info, warning, danger };
QColor toneColor(const Theme& theme, Tone tone);

// The keyboard focus on a button a delegate paints: the style's focused button state, and a ring
// in the palette's highlight around it that reads in both looks.
constexpr auto focusedButtonState = QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
void drawFocusRing(QPainter* painter, const QRect& button, const QPalette& palette);

// The Qt palette of the whole application in a theme, so every standard widget (menus, tables,
// scroll bars, dialogs) draws in the same colours as the screens. Its disabled group is a faded
// muted that still reads (at least 3:1 on every background role) and never equals an enabled text.
QPalette applicationPalette(const Theme& theme);
// Text on a fill of the palette: white or the light palette's ink, whichever stands out more.
QColor textOn(const QColor& fill);
// Text that reads (4.5:1) on an opaque fill: `textOn` where it reads, else black or white, one of
// which always does.
QColor readableTextOn(const QColor& fill);
// A text colour moved towards the first background as far as it still reads at `least` on each.
QColor fadedText(const QColor& text, std::initializer_list<QColor> backgrounds, double least);
// A text colour moved away from an opaque background, towards black or white, just as far as it
// takes to read at `least` on it; unchanged when it reads already.
QColor strongerText(const QColor& text, const QColor& background, double least);
// The colour `t` of the way from `a` to `b` (0 is `a`, 1 is `b`), opaque.
QColor mixColours(const QColor& a, const QColor& b, double t);
// A colour with its opacity painted over an opaque one.
QColor over(const QColor& top, const QColor& under);
// The contrast ratio of two colours, their opacity left out.
double contrastRatio(const QColor& a, const QColor& b);

// The outline of a control (a check box, a text field, a picker's track, a scroll bar's handle): the
// palette's border moved away from the backgrounds a control stands on (its window, base, alternate
// base and button colours; clear ones left out) just as far as it takes to stand out 3:1 from each,
// with a little to spare.
QColor controlBoundary(const QPalette& palette);
QColor controlBoundary(const Theme& theme);

// Text of one widget in a colour: the active and inactive groups only, so the disabled group stays
// the application's and a disabled control looks disabled.
void setTextColor(QWidget* widget, const QColor& color);

// The palette style travels down the widget tree as a property of a window (or any widget): the
// nearest one set on the widget or an ancestor applies; a tree where nobody sets it reads classic.
PaletteStyle paletteStyleFor(const QWidget* widget);
// Sets the style on `root` and tells every widget below it to refresh and repaint.
void setPaletteStyle(QWidget* root, PaletteStyle style);

// Sent to each widget below a root whose palette style changed.
QEvent::Type paletteStyleChangeEvent();

// Keeps `widget` in step with its theme: calls `refresh` (when given) now, and again with a repaint on
// every change of the appearance, of the palette style above it or of its own Qt palette.
void followTheme(QWidget* widget, std::function<void()> refresh = {});

} // namespace bytegarden
