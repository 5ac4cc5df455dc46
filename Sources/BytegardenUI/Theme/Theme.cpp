/*
 * Turns palette roles into Qt colours, adjusts colours until they reach a contrast, and keeps
 * widgets in step with their theme. Theme::of builds a theme on demand from the current appearance
 * and the nearest palette style found up the widget tree. setPaletteStyle stores that style as a
 * dynamic property and sends an event down the tree, which the followers made by followTheme
 * answer with a refresh and a repaint. applicationPalette gathers the same colours into one
 * QPalette, relying on the contrast helpers for text and disabled entries.
 */
#include "BytegardenUI/Theme/Theme.hpp"

#include "BytegardenUI/Theme/Appearance.hpp"

#include <QCoreApplication>
#include <QPainter>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace bytegarden {

namespace {
constexpr const char* styleProperty = "bytegardenPaletteStyle";

// Lives as a child of the widget it watches, so it goes away with it.
class ThemeFollower : public QObject {
public:
    // `this` is the context of the connection, so it ends with the follower and no appearance
    // change reaches a deleted widget.
    ThemeFollower(QWidget* widget, std::function<void()> refresh)
        : QObject(widget), widget_(widget), refresh_(std::move(refresh)) {
        widget->installEventFilter(this);
        connect(&Appearance::shared(), &Appearance::changed, this, [this] { themeChanged(); });
    }

protected:
    // ParentChange counts because the new ancestors may carry another palette style. The result is
    // false throughout, so the widget still handles each event itself.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_) {
            auto type = event->type();
            if (type == QEvent::PaletteChange || type == QEvent::StyleChange || type == QEvent::ParentChange ||
                type == paletteStyleChangeEvent())
                themeChanged();
        }
        return false;
    }

private:
    void themeChanged() {
        // A refresh that sets palettes of its own must not feed back into itself.
        if (busy_) return;
        busy_ = true;
        // A setPalette call in here delivers PaletteChange at once, which re-enters themeChanged
        // while busy_ is true and stops there.
        if (refresh_) refresh_();
        widget_->update();
        busy_ = false;
    }

    QWidget* widget_;
    std::function<void()> refresh_;
    bool busy_ = false;
};
} // namespace

QColor toQColor(const RGBA& color) {
    return QColor::fromRgbF(float(color.red), float(color.green), float(color.blue), float(color.alpha));
}

Theme::Theme(ColorScheme scheme, PaletteStyle style)
    : scheme(scheme), style(style), palette(Palette::forScheme(scheme, style)) {}

Theme Theme::of(const QWidget* widget) {
    return Theme(Appearance::shared().schemeFor(widget), paletteStyleFor(widget));
}

// Buckets out of range take the nearest end: -3 gives 1.0 and 9 gives 0.3.
double Theme::ageOpacity(int bucket) {
    static constexpr double opacities[] = {1.0, 0.8, 0.62, 0.46, 0.3};
    return opacities[std::clamp(bucket, 0, 4)];
}

QColor Theme::age(int bucket) const {
    RGBA accent = palette.accent;
    // Multiplied rather than assigned, so an accent with an alpha of its own keeps it in
    // proportion: 0.5 in bucket 1 becomes 0.4.
    accent.alpha *= ageOpacity(bucket);
    return toQColor(accent);
}

QColor toneColor(const Theme& theme, Tone tone) {
    switch (tone) {
    case Tone::ink: return theme.color(theme.palette.ink);
    case Tone::muted: return theme.color(theme.palette.muted);
    case Tone::info: return theme.color(theme.palette.info);
    case Tone::warning: return theme.color(theme.palette.warning);
    case Tone::danger: return theme.color(theme.palette.danger);
    }
    // Reached just by a value outside the enumerators. Without a default case, the compiler can
    // warn when a new tone lacks its colour.
    return theme.color(theme.palette.ink);
}

void drawFocusRing(QPainter* painter, const QRect& button, const QPalette& palette) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(palette.color(QPalette::Active, QPalette::Highlight), 2));
    // The pen is 2 wide and centred on a rectangle 1 larger on each side, so the ring starts at
    // the button's edge and reaches 2 outwards. A left edge at 10 gives a line from 8 to 10.
    painter->drawRoundedRect(QRectF(button).adjusted(-1, -1, 1, 1), 4, 4);
    painter->restore();
}

namespace {
// Alpha is fixed at 1, which is how contrastRatio leaves opacity out.
RGBA toRGBA(const QColor& color) { return {color.redF(), color.greenF(), color.blueF(), 1.0}; }
} // namespace

QColor mixColours(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// Tries steps of 5% and keeps the last one that reads on every background. If 0.05 to 0.15 pass
// and 0.20 fails on one of them, the 0.15 mix is returned. When the first step already fails, the
// text comes back unchanged, even if it did not reach `least` itself. The list must not be empty,
// as its first entry gives the direction.
QColor fadedText(const QColor& text, std::initializer_list<QColor> backgrounds, double least) {
    QColor best = text;
    for (double t = 0.05; t < 0.9; t += 0.05) {
        QColor candidate = mixColours(text, *backgrounds.begin(), t);
        for (const QColor& background : backgrounds)
            if (contrastRatio(candidate, background) < least) return best;
        best = candidate;
    }
    return best;
}

double contrastRatio(const QColor& a, const QColor& b) { return RGBA::contrast(toRGBA(a), toRGBA(b)); }

// Treats `under` as opaque, whatever its alpha: white at 0.25 over black gives 0.25 in each
// channel.
QColor over(const QColor& top, const QColor& under) {
    const float a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + under.redF() * (1 - a), top.greenF() * a + under.greenF() * (1 - a),
                            top.blueF() * a + under.blueF() * (1 - a));
}

QColor strongerText(const QColor& text, const QColor& background, double least) {
    // Heads for the end that contrasts more with the background, so there is the most room to
    // gain; a tie goes to black.
    const QColor away = contrastRatio(background, Qt::black) >= contrastRatio(background, Qt::white) ? Qt::black : Qt::white;
    QColor candidate = text;
    // Each step mixes from the original text, so t is the whole distance and not a compounding
    // one. If `least` is out of reach, the loop ends near t = 1 and the last colour tried is
    // returned.
    for (double t = 0.05; contrastRatio(candidate, background) < least && t <= 1.0; t += 0.05)
        candidate = mixColours(text, away, t);
    return candidate;
}

QColor controlBoundary(const QPalette& palette) {
    // 3:1 with a little to spare, as antialiased edges paint lighter than their pen.
    constexpr double least = 3.2;
    std::vector<QColor> backgrounds;
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button}) {
        const QColor colour = palette.color(QPalette::Active, role);
        // Contrast ignores alpha, so a translucent background would be measured as a colour that
        // is not what shows on screen.
        if (colour.alpha() == 255) backgrounds.push_back(colour);
    }
    const QColor start = palette.color(QPalette::Active, QPalette::Mid);
    if (backgrounds.empty()) return start;
    // Away from the lightest background in a light look, from the darkest in a dark one.
    double lightness = 0;
    for (const QColor& background : backgrounds) lightness += background.lightnessF();
    // The mean lightness of the opaque backgrounds decides: 0.9, 1.0, 0.95 and 0.95 average 0.95,
    // so the outline moves towards black.
    const QColor away = lightness / double(backgrounds.size()) >= 0.5 ? QColor(Qt::black) : QColor(Qt::white);
    auto readsOnAll = [&](const QColor& colour) {
        return std::all_of(backgrounds.begin(), backgrounds.end(),
                           [&](const QColor& background) { return contrastRatio(colour, background) >= least; });
    };
    QColor candidate = start;
    // Steps of 2% from the palette's Mid stop at the first colour that passes on all backgrounds,
    // so an outline that already stands out is left as it is.
    for (double t = 0.02; !readsOnAll(candidate) && t <= 1.0; t += 0.02) candidate = mixColours(start, away, t);
    return candidate;
}

QColor controlBoundary(const Theme& theme) { return controlBoundary(applicationPalette(theme)); }

QColor textOn(const QColor& fill) {
    const QColor white(Qt::white), ink(0x17, 0x20, 0x33);
    // Equal contrast goes to white.
    return contrastRatio(fill, white) >= contrastRatio(fill, ink) ? white : ink;
}

QColor readableTextOn(const QColor& fill) {
    constexpr double least = 4.5;
    const QColor text = textOn(fill);
    if (contrastRatio(text, fill) >= least) return text;
    const QColor white(Qt::white), black(Qt::black);
    // By the WCAG formula a fill's contrasts with white and with black multiply to 21, so the
    // larger is at least about 4.58, just above `least`.
    return contrastRatio(fill, white) >= contrastRatio(fill, black) ? white : black;
}

QPalette applicationPalette(const Theme& theme) {
    const Palette& p = theme.palette;
    const bool dark = theme.scheme == ColorScheme::dark;
    const QColor canvas = toQColor(p.canvas), surface = toQColor(p.surface), raised = toQColor(p.surfaceRaised);
    const QColor ink = toQColor(p.ink), muted = toQColor(p.muted), border = toQColor(p.border);
    const QColor accent = toQColor(p.accent), strong = toQColor(p.accentStrong);
    // Fusion paints a dark button up to half as light again as its colour (a lighter shade, then a
    // gradient), so a dark button starts between canvas and surface and still carries a red title.
    const QColor button = dark ? mixColours(surface, canvas, 0.5) : surface;

    QPalette palette;
    // All three groups get the full set first. The disabled entries are replaced after the loop
    // and must stay there, or the loop would overwrite them.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, canvas);
        palette.setColor(group, QPalette::WindowText, ink);
        palette.setColor(group, QPalette::Base, surface);
        palette.setColor(group, QPalette::AlternateBase, raised);
        palette.setColor(group, QPalette::Text, ink);
        palette.setColor(group, QPalette::Button, button);
        palette.setColor(group, QPalette::ButtonText, ink);
        // Chosen against the danger colour, so this role is for text on a danger fill.
        palette.setColor(group, QPalette::BrightText, textOn(toQColor(p.danger)));
        palette.setColor(group, QPalette::Highlight, accent);
        palette.setColor(group, QPalette::HighlightedText, textOn(accent));
        palette.setColor(group, QPalette::ToolTipBase, raised);
        palette.setColor(group, QPalette::ToolTipText, ink);
        palette.setColor(group, QPalette::Link, dark ? accent : strong);
        palette.setColor(group, QPalette::LinkVisited, dark ? strong : accent);
        palette.setColor(group, QPalette::PlaceholderText, muted);
        // The bevel roles the Fusion style draws frames, grooves and handles with.
        palette.setColor(group, QPalette::Light, dark ? raised.lighter(130) : surface);
        palette.setColor(group, QPalette::Midlight, dark ? raised.lighter(115) : raised);
        // controlBoundary reads Mid as its starting colour, so a change here moves the outlines of
        // controls too.
        palette.setColor(group, QPalette::Mid, border);
        palette.setColor(group, QPalette::Dark, dark ? border.darker(130) : border.darker(120));
        palette.setColor(group, QPalette::Shadow, dark ? QColor(0, 0, 0) : border.darker(160));
    }
    // Disabled text reads at 3:1 on every background a control stands on.
    const QColor faded = fadedText(muted, {canvas, surface, button, raised}, 3.2);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText,
                      QPalette::HighlightedText, QPalette::Link, QPalette::LinkVisited})
        palette.setColor(QPalette::Disabled, role, faded);
    // Halfway to the canvas, so a disabled button stands out less from the window behind it.
    palette.setColor(QPalette::Disabled, QPalette::Button,
                     dark ? mixColours(button, canvas, 0.5) : mixColours(raised, canvas, 0.5));
    palette.setColor(QPalette::Disabled, QPalette::Highlight, border);
    return palette;
}

// Works on a copy of the widget's palette, so its other roles and the disabled group are kept.
// setPalette then sends PaletteChange, which a follower on the same widget answers with a refresh
// unless one is already running.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) palette.setColor(group, role, color);
    widget->setPalette(palette);
}

// A null widget reads classic. The walk follows parentWidget, so a dialog with a parent takes the
// style of the window that owns it.
PaletteStyle paletteStyleFor(const QWidget* widget) {
    for (auto* w = widget; w; w = w->parentWidget()) {
        QVariant value = w->property(styleProperty);
        if (value.isValid()) {
            int raw = value.toInt();
            // The stored number is int(style) but is used here as an index, so allPaletteStyles
            // must list the styles in the order of their values. A number out of range is passed
            // over and the search goes on upwards.
            if (raw >= 0 && raw < int(allPaletteStyles.size())) return allPaletteStyles[raw];
        }
    }
    return PaletteStyle::classic;
}

void setPaletteStyle(QWidget* root, PaletteStyle style) {
    QVariant old = root->property(styleProperty);
    // Compares with the root's own property, not an inherited one: the first call on a root sends
    // the events even if the style it inherits is the same.
    if (old.isValid() && old.toInt() == int(style)) return;
    // Set before the events go out, since sendEvent runs the followers at once and their refresh
    // looks the style up again.
    root->setProperty(styleProperty, int(style));
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        QEvent event(paletteStyleChangeEvent());
        QCoreApplication::sendEvent(w, &event);
        w->update();
    }
}

QEvent::Type paletteStyleChangeEvent() {
    // Registered on the first call and kept, so sender and filters compare the same number for the
    // whole run.
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void followTheme(QWidget* widget, std::function<void()> refresh) {
    // Runs before the follower exists, so palettes set by this first refresh do not trigger a
    // second one; it must also come before the function is moved away.
    if (refresh) refresh();
    // The widget owns the follower as its parent. Each call adds another one, so following a
    // widget twice runs both refreshes on every change.
    new ThemeFollower(widget, std::move(refresh));
}

} // namespace bytegarden
