#include "BytegardenUI/Theme/Appearance.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>
#include <QWidget>

namespace bytegarden {

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");

// The portal wraps the value in one or two variants depending on its version.
QVariant unwrap(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}
} // namespace

Appearance& Appearance::shared() {
    static Appearance* instance = new Appearance(QCoreApplication::instance());
    return *instance;
}

Appearance::Appearance(QObject* parent) : QObject(parent), told_(scheme()) {
    if (parent) parent->installEventFilter(this);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this, &Appearance::changed);
#endif
    askPortal();
}

void Appearance::askPortal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    // Asked without waiting: until the answer comes, the window palette decides.
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                       QStringLiteral("Read"));
    call << appearanceNamespace << colorSchemeKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            setPortalScheme(schemeFromPortalValue(reply.arguments().constFirst()));
        w->deleteLater();
    });
}

std::optional<ColorScheme> Appearance::schemeFromPortalValue(const QVariant& value) {
    QVariant inner = unwrap(value);
    bool ok = false;
    uint raw = inner.toUInt(&ok);
    if (!ok) return std::nullopt;
    return raw == 1 ? ColorScheme::dark : ColorScheme::light;
}

void Appearance::portalSettingChanged(const QString& nameSpace, const QString& key, const QDBusVariant& value) {
    settingChanged(nameSpace, key, value.variant());
}

void Appearance::settingChanged(const QString& nameSpace, const QString& key, const QVariant& value) {
    if (nameSpace != appearanceNamespace || key != colorSchemeKey) return;
    auto scheme = schemeFromPortalValue(value);
    if (scheme) setPortalScheme(scheme);
}

void Appearance::setPortalScheme(std::optional<ColorScheme> scheme) {
    if (scheme == portalScheme_) return;
    portalScheme_ = scheme;
    told_ = this->scheme();
    emit changed();
}

namespace {
ColorScheme schemeOf(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 ? ColorScheme::dark : ColorScheme::light;
}
} // namespace

ColorScheme Appearance::scheme() const {
    if (portalScheme_) return *portalScheme_;
    return schemeOf(QApplication::palette());
}

ColorScheme Appearance::schemeFor(const QWidget* widget) const {
    if (portalScheme_) return *portalScheme_;
    return schemeOf(widget ? widget->window()->palette() : QApplication::palette());
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange &&
        scheme() != told_) {
        told_ = scheme();
        emit changed();
    }
    return false;
}

} // namespace bytegarden
