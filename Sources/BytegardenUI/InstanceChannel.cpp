#include "BytegardenUI/InstanceChannel.hpp"

#include "BytegardenUI/SystemBridges.hpp"
#include "Domain/FileURL.hpp"
#include "Platform/Files.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QtGlobal>

#include <algorithm>

namespace bytegarden {

namespace {

// The owner takes a call once its event loop runs, after its window is built; a call waits for
// that as long as the patience lasts, at least this long. A call that got no answer may still be
// taken later, so it is never made again: the folder would open twice.
constexpr qint64 shortestAnswerMilliseconds = 1000;
constexpr unsigned long askAgainMilliseconds = 50;

// The instance owning the name does not take calls yet (it builds its window first, and a call the
// toolkit meets before that finds no one there), or it ended.
bool notListeningYet(const QDBusMessage& reply) {
    switch (QDBusError(reply).type()) {
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
    case QDBusError::ServiceUnknown:
        return true;
    default:
        return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
}

} // namespace

InstanceChannel::InstanceChannel(QObject* owner, std::function<void(const QStringList&)> open,
                                 std::function<void(const QStringList&, const QString&)> handBack)
    : QObject(owner), open_(std::move(open)), handBack_(std::move(handBack)) {}

std::chrono::milliseconds InstanceChannel::launchPatience() {
    bool read = false;
    const qint64 shorter = qEnvironmentVariable(patienceVariable).toLongLong(&read);
    if (!read || shorter <= 0 || shorter >= std::chrono::milliseconds(handOverPatience).count()) return handOverPatience;
    return std::chrono::milliseconds(shorter);
}

InstanceChannel::Launch InstanceChannel::claimOrHandOver(const QStringList& folders,
                                                         std::chrono::milliseconds patience, const QString& mark) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return Launch::runs;
    const QString name = QString::fromLatin1(serviceName);
    // The running instance has another working folder: it gets absolute paths.
    QStringList absolute;
    for (const QString& folder : folders) {
        // A URL goes as it is, read by the same rules there: a local one's escapes keep the path's
        // bytes, and a refused one is refused there too instead of becoming a path below this folder.
        const FileURL::Named named = FileURL::named(folder.toUtf8().toStdString());
        const bool path = named.kind == FileURL::Named::Kind::path;
        absolute << (path ? QFileInfo(folder).absoluteFilePath() : folder);
        // A folder handed back goes with its links resolved, however the program shown names it: the
        // reveal knows its folder that way too.
        if (!mark.isEmpty() && named.kind != FileURL::Named::Kind::refusedURL) {
            const std::string local = path ? QFile::encodeName(absolute.back()).toStdString() : named.path;
            if (const auto real = Files::canonicalPath(local)) absolute.back() = SystemBridges::fileUri(*real);
        }
    }
    auto call = QDBusMessage::createMethodCall(name, QString::fromLatin1(objectPath), name,
                                               mark.isEmpty() ? QStringLiteral("Open") : QStringLiteral("HandBack"));
    call << absolute;
    if (!mark.isEmpty()) call << mark;

    const QDeadlineTimer deadline(patience);
    for (;;) {
        // The bus gives the name to exactly one of the launches asking at once. A bus that gives
        // it to none (its policy forbids the name) leaves each launch on its own, as without a bus.
        const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed = bus.interface()->registerService(
            name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
        if (!claimed.isValid() || claimed.value() == QDBusConnectionInterface::ServiceRegistered) return Launch::runs;
        const int timeout = int(std::max(deadline.remainingTime(), shortestAnswerMilliseconds));
        const QDBusMessage reply = bus.call(call, QDBus::Block, timeout);
        if (reply.type() == QDBusMessage::ReplyMessage) return Launch::handedOver;
        if (!notListeningYet(reply) || deadline.hasExpired()) return Launch::unanswered;
        QThread::msleep(askAgainMilliseconds);
    }
}

bool InstanceChannel::listen() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    return bus.registerObject(QString::fromLatin1(objectPath), this, QDBusConnection::ExportAllSlots);
}

void InstanceChannel::release() {
    if (released_) return;
    released_ = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    bus.unregisterService(QString::fromLatin1(serviceName));
    bus.unregisterObject(QString::fromLatin1(objectPath));
}

void InstanceChannel::Open(const QStringList& folders) {
    open_(folders);
}

void InstanceChannel::HandBack(const QStringList& folders, const QString& mark) {
    if (handBack_) handBack_(folders, mark);
}

} // namespace bytegarden
