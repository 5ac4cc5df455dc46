#pragma once
#include "BytegardenUI/Theme/Theme.hpp"

#include <QObject>
#include <QPalette>

namespace bytegarden {

// The look of the whole application: the Fusion style with outlines that read (ControlStyle), the
// same on every desktop, and one Qt palette made from the theme of the current appearance and the
// user's palette style, set on the application so menus, tables, scroll bars and the standard
// dialogs draw like the screens. It follows every change of the appearance (the portal's setting, or
// a new desktop palette) without a restart.
class ApplicationLook final : public QObject {
    Q_OBJECT
public:
    explicit ApplicationLook(QObject* parent = nullptr);
    // Gives the application back the palette it had before.
    ~ApplicationLook() override;

    void setPaletteStyle(PaletteStyle style);
    Theme theme() const;

private:
    void apply();

    PaletteStyle style_ = PaletteStyle::classic;
    QPalette before_;
    bool applying_ = false;
};

} // namespace bytegarden
