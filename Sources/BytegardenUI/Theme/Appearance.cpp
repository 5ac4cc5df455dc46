/*
 * Works out the colour scheme and whether motion is wanted from two sources, the desktop portal
 * over D-Bus and the application's palette. Answers to the first reads and later portal signals
 * meet in settingChanged, which hands them to setPortalScheme or setMotion, while palette changes
 * come in through the event filter. The scheme last announced is kept, so that both of these paths
 * emit `changed` only when the outcome differs from it.
 */
#include "BytegardenUI/Theme/Appearance.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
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
const QString reducedMotionKey = QStringLiteral("reduced-motion");
const QString desktopInterfaceNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

// The portal wraps the value in one or two variants depending on its version.
QVariant unwrap(QVariant value) {
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

ColorScheme schemeOf(const QPalette& palette) {
    // Lightness runs from 0 to 255, so a window colour of (32, 32, 32) has 32 and counts as dark.
    return palette.color(QPalette::Window).lightness() < 128 ? ColorScheme::dark : ColorScheme::light;
}
} // namespace

Appearance& Appearance::shared() {
    // The application object is the parent and so owns the instance; the first call must come
    // after the application is constructed.
    static Appearance* instance = new Appearance(QCoreApplication::instance());
    return *instance;
}

// told_ starts equal to desktop_, so the portal's first answer is announced only if it contradicts
// the palette.
Appearance::Appearance(QObject* parent)
    : QObject(parent), desktop_(schemeOf(QApplication::palette())), told_(desktop_) {
    if (parent) parent->installEventFilter(this);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    connect(QGuiApplication::styleHints(), &QStyleHints::colorSchemeChanged, this, &Appearance::changed);
#endif
    // Without a session bus or a portal the desktop's palette decides.
    followPortal(QDBusConnection::sessionBus());
}

bool Appearance::followPortal(const QDBusConnection& bus) {
    QDBusConnection connection(bus);
    if (!connection.isConnected()) return false;
    // Subscribed before the values are read, so a change made between the two steps is not missed.
    if (!connection.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"),
                            QStringLiteral("ssv"), this, SLOT(portalSignal(QDBusMessage))))
        return false;
    // Asked without waiting: until the answers come, the desktop's palette decides and motion is on.
    readSetting(connection, appearanceNamespace, colorSchemeKey);
    readSetting(connection, appearanceNamespace, reducedMotionKey);
    readSetting(connection, desktopInterfaceNamespace, animationsKey);
    return true;
}

void Appearance::readSetting(QDBusConnection& connection, const QString& nameSpace, const QString& key) {
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                       QStringLiteral("Read"));
    call << nameSpace << key;
    // After 2000 ms without an answer the call finishes as an error, which takes the same path as
    // an unknown setting.
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, nameSpace, key](QDBusPendingCallWatcher* w) {
        // A setting the portal does not know comes back as an error, and changes nothing.
        QDBusMessage reply = w->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            settingChanged(nameSpace, key, reply.arguments().constFirst());
        w->deleteLater();
    });
}

std::optional<ColorScheme> Appearance::schemeFromPortalValue(const QVariant& value, bool* ok) {
    QVariant inner = unwrap(value);
    // QVariant would turn the string "1" into the number 1, so strings are ruled out before the
    // conversion.
    bool number = inner.typeId() != QMetaType::QString;
    const uint raw = number ? inner.toUInt(&number) : 0;
    if (ok) *ok = number;
    if (!number) return std::nullopt;
    if (raw == 1) return ColorScheme::dark;
    if (raw == 2) return ColorScheme::light;
    return std::nullopt;
}

void Appearance::portalSignal(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 3) return;
    settingChanged(arguments[0].toString(), arguments[1].toString(), arguments[2]);
}

void Appearance::settingChanged(const QString& nameSpace, const QString& key, const QVariant& value) {
    const QVariant inner = unwrap(value);
    if (nameSpace == appearanceNamespace && key == colorSchemeKey) {
        bool ok = false;
        auto scheme = schemeFromPortalValue(value, &ok);
        // A stated 0 arrives as ok with no scheme and clears the stored preference; a value that
        // is no number leaves the old one standing.
        if (ok) setPortalScheme(scheme);
    } else if (nameSpace == appearanceNamespace && key == reducedMotionKey) {
        // 1 asks for less motion; any other number states no preference.
        bool ok = inner.typeId() != QMetaType::QString && inner.typeId() != QMetaType::Bool;
        const uint raw = ok ? inner.toUInt(&ok) : 0;
        // The other setting is passed back as it is, so that each message changes only its own
        // half.
        if (ok) setMotion(raw == 1, desktopAnimations_);
    } else if (nameSpace == desktopInterfaceNamespace && key == animationsKey) {
        if (inner.typeId() == QMetaType::Bool) setMotion(reducedMotion_, inner.toBool());
    }
}

bool Appearance::reducedMotion() const {
    // A setting not yet known counts as motion wanted; either one is enough to reduce it. With no
    // "reduced-motion" and animations off, the result is true.
    return reducedMotion_.value_or(false) || !desktopAnimations_.value_or(true);
}

void Appearance::setMotion(std::optional<bool> reduced, std::optional<bool> animations) {
    const bool before = reducedMotion();
    reducedMotion_ = reduced;
    desktopAnimations_ = animations;
    // Compares the combined answer, not the parts: with animations already off, "reduced-motion"
    // going from 0 to 1 emits nothing.
    if (reducedMotion() != before) emit motionChanged();
}

void Appearance::setPortalScheme(std::optional<ColorScheme> scheme) {
    portalScheme_ = scheme;
    // If the portal withdraws "dark" on a desktop whose palette is dark too, the scheme stays the
    // same and nobody is told.
    if (this->scheme() == told_) return;
    told_ = this->scheme();
    emit changed();
}

ColorScheme Appearance::scheme() const {
    return portalScheme_ ? *portalScheme_ : desktop_;
}

ColorScheme Appearance::schemeFor(const QWidget* widget) const {
    if (portalScheme_) return *portalScheme_;
    // Without a portal preference the palette of the widget's window decides, which may differ
    // from the application's.
    return schemeOf(widget ? widget->window()->palette() : QApplication::palette());
}

void Appearance::setApplicationPalette(const QPalette& palette) {
    // Qt sends the palette change event within the setPalette call, so the flag needs to be up
    // only that long for the event filter to skip it.
    settingOwnPalette_ = true;
    QApplication::setPalette(palette);
    settingOwnPalette_ = false;
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange &&
        !settingOwnPalette_) {
        // Kept up to date even while the portal's preference decides, so it is right once that
        // preference goes.
        desktop_ = schemeOf(QApplication::palette());
        if (scheme() != told_) {
            told_ = scheme();
            emit changed();
        }
    }
    // The filter only watches; the application still gets the event.
    return false;
}

} // namespace bytegarden
