#pragma once
#include "Presentation/Palette.hpp"

#include <QObject>
#include <QVariant>

#include <optional>

class QDBusConnection;
class QDBusMessage;
class QPalette;
class QWidget;

namespace bytegarden {

// Light or dark. The desktop portal's "color-scheme" setting decides while it states a preference
// (1 = prefer dark, 2 = prefer light); with none (0), or without a portal, the lightness of the
// desktop's palette does: the palette the application had before its look set one of its own.
// `changed` fires when the appearance changes: the portal's setting, or the desktop's palette.
// The same portal tells whether the desktop wants less motion: its "reduced-motion", or the
// desktop's own switch for animations; `motionChanged` fires when that changes.
class Appearance : public QObject {
    Q_OBJECT
public:
    // The one instance, made on first use as a child of the application object; it follows the
    // portal on the session bus when there is one.
    static Appearance& shared();

    std::optional<ColorScheme> portalScheme() const { return portalScheme_; }
    // The appearance of the application as a whole: the portal's, else the desktop palette's.
    ColorScheme scheme() const;
    ColorScheme schemeFor(const QWidget* widget) const;

    // Follows the portal's settings on a bus: its "SettingChanged" signal, and its current value,
    // asked without waiting. False when the bus is not connected or refuses the subscription.
    bool followPortal(const QDBusConnection& bus);

    // A "SettingChanged" of the portal's Settings interface, or a value it read; anything but the
    // colour scheme and the motion settings is ignored.
    void settingChanged(const QString& nameSpace, const QString& key, const QVariant& value);
    // The portal's preference, or none (no portal, or no preference stated): the desktop palette decides then.
    void setPortalScheme(std::optional<ColorScheme> scheme);

    // Reads the portal's value as it arrives over D-Bus: a uint32, in one or two variants. 1 is dark,
    // 2 light, and 0 (or any other number) states no preference; `ok` is false when it is no number.
    static std::optional<ColorScheme> schemeFromPortalValue(const QVariant& value, bool* ok = nullptr);

    // True while the desktop asks for less motion: the portal's "reduced-motion" is 1, or the
    // desktop's "enable-animations" is off. False without a portal.
    bool reducedMotion() const;

    // Sets the application's palette for its look. A palette the application sets itself says
    // nothing of the desktop's appearance; any other new application palette is the desktop's.
    void setApplicationPalette(const QPalette& palette);

signals:
    void changed();
    void motionChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    // The signal's arguments by hand: QtDBus takes a slot of a variant argument only with its type
    // registered by name, and leaves the connection unmade otherwise.
    void portalSignal(const QDBusMessage& message);

private:
    explicit Appearance(QObject* parent);

    // Asks the portal for one setting without waiting; the answer goes through `settingChanged`.
    void readSetting(QDBusConnection& connection, const QString& nameSpace, const QString& key);
    void setMotion(std::optional<bool> reduced, std::optional<bool> animations);

    std::optional<ColorScheme> portalScheme_;
    std::optional<bool> reducedMotion_;    // the portal's "reduced-motion"
    std::optional<bool> desktopAnimations_; // the desktop's "enable-animations"

    ColorScheme desktop_ = ColorScheme::light;
    bool settingOwnPalette_ = false;
    // The appearance last told: a new palette of the same lightness is no change of appearance.
    ColorScheme told_ = ColorScheme::light;
};

} // namespace bytegarden
