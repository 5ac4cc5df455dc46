#include "BytegardenUI/InstanceChannel.hpp"

#include "BytegardenUI/BytegardenApp.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace bytegarden {

InstanceChannel::InstanceChannel(BytegardenApp& app) : QObject(&app), app_(app) {}

bool InstanceChannel::handOver(const QStringList& folders) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    if (!bus.interface()->isServiceRegistered(QString::fromLatin1(serviceName)).value()) return false;
    // The running instance has another working folder: it gets absolute paths.
    QStringList absolute;
    for (const QString& folder : folders) {
        QUrl url(folder);
        // A file URL goes as it is: its escapes keep the path's bytes.
        absolute << (url.isLocalFile() ? folder : QFileInfo(folder).absoluteFilePath());
    }
    auto call = QDBusMessage::createMethodCall(QString::fromLatin1(serviceName), QString::fromLatin1(objectPath),
                                               QString::fromLatin1(serviceName), QStringLiteral("Open"));
    call << absolute;
    QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool InstanceChannel::listen() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    if (!bus.registerObject(QString::fromLatin1(objectPath), this, QDBusConnection::ExportAllSlots)) return false;
    listening_ = bus.registerService(QString::fromLatin1(serviceName));
    return listening_;
}

void InstanceChannel::release() {
    if (!listening_) return;
    listening_ = false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(QString::fromLatin1(serviceName));
    bus.unregisterObject(QString::fromLatin1(objectPath));
}

void InstanceChannel::Open(const QStringList& folders) {
    app_.showMainWindow();
    app_.open(folders);
}

} // namespace bytegarden
