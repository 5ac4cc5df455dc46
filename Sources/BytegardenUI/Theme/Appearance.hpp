#pragma once
#include "Presentation/Palette.hpp"

#include <QObject>

#include <optional>

class QDBusVariant;
class QWidget;

namespace bytegarden {

// Light or dark. The desktop portal's "color-scheme" setting decides when the portal answers
// (1 = prefer dark, anything else light); otherwise the lightness of the window's palette does.
// `changed` fires when the portal's setting or the application's palette changes.
class Appearance : public QObject {
    Q_OBJECT
public:
    // The one instance, made on first use as a child of the application object.
    static Appearance& shared();

    std::optional<ColorScheme> portalScheme() const { return portalScheme_; }
    ColorScheme schemeFor(const QWidget* widget) const;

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
    void setPortalScheme(std::optional<ColorScheme> scheme);

    std::optional<ColorScheme> portalScheme_;
};

} // namespace bytegarden
