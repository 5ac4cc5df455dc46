#pragma once
#include "Presentation/Palette.hpp"

#include <QObject>
#include <QVariant>

#include <optional>

class QDBusVariant;
class QWidget;

namespace bytegarden {

// Light or dark. The desktop portal's "color-scheme" setting decides when the portal answers
// (1 = prefer dark, anything else light); otherwise the lightness of the window's palette does.
// `changed` fires when the appearance changes: the portal's setting, or the lightness of the
// application's palette while there is no portal.
class Appearance : public QObject {
    Q_OBJECT
public:
    // The one instance, made on first use as a child of the application object.
    static Appearance& shared();

    std::optional<ColorScheme> portalScheme() const { return portalScheme_; }
    // The appearance of the application as a whole: the portal's, else the application palette's.
    ColorScheme scheme() const;
    ColorScheme schemeFor(const QWidget* widget) const;

    // A "SettingChanged" of the portal's Settings interface; anything but the colour scheme is ignored.
    void settingChanged(const QString& nameSpace, const QString& key, const QVariant& value);
    // The portal's value, or none when there is no portal (the palette decides then).
    void setPortalScheme(std::optional<ColorScheme> scheme);

    // Reads the portal's value as the setting arrives over D-Bus (a variant holding a uint32).
    static std::optional<ColorScheme> schemeFromPortalValue(const QVariant& value);

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void portalSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value);

private:
    explicit Appearance(QObject* parent);
    void askPortal();

    std::optional<ColorScheme> portalScheme_;
    // The appearance last told: a new palette of the same lightness is no change of appearance.
    ColorScheme told_ = ColorScheme::light;
};

} // namespace bytegarden
