/*
 * Keeps the application's style and palette in step with the appearance: apply() makes one palette
 * from the current scheme and palette style and sets it through Appearance, whose `changed` signal
 * runs it again.
 */
#include "BytegardenUI/Theme/ApplicationLook.hpp"

#include "BytegardenUI/Theme/Appearance.hpp"
#include "BytegardenUI/Theme/ControlStyle.hpp"

#include <QApplication>

namespace bytegarden {

ApplicationLook::ApplicationLook(QObject* parent) : QObject(parent), before_(QApplication::palette()) {
    if (!qobject_cast<ControlStyle*>(QApplication::style())) QApplication::setStyle(new ControlStyle);
    connect(&Appearance::shared(), &Appearance::changed, this, &ApplicationLook::apply);
    apply();
}

ApplicationLook::~ApplicationLook() {
    // Appearance takes the restored palette for the desktop's and may announce a change; the flag
    // keeps that from applying the look again.
    applying_ = true;
    QApplication::setPalette(before_);
}

void ApplicationLook::setPaletteStyle(PaletteStyle style) {
    if (style == style_) return;
    style_ = style;
    apply();
}

Theme ApplicationLook::theme() const { return Theme(Appearance::shared().scheme(), style_); }

void ApplicationLook::apply() {
    // A palette change of the desktop's tells the appearance, which tells this object again.
    if (applying_) return;
    applying_ = true;
    QPalette palette = applicationPalette(theme());
    if (QApplication::palette() != palette) Appearance::shared().setApplicationPalette(palette);
    applying_ = false;
}

} // namespace bytegarden
