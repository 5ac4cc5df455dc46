#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Domain/HomeFolder.hpp"
#include "Scan/WalkCoordination.hpp"

#include <QMetaObject>
#include <QThreadPool>

#include <system_error>
#include <thread>

namespace bytegarden {

AppModel::AppModel(std::shared_ptr<AppServices> services, QObject* parent)
    : QObject(parent), workers_(std::make_unique<QThreadPool>()) {
    // The defaults are the members' initial values; nothing observes the model yet.
    lastAnnouncementAt_ = BootClock::now();
    homeDirectoryForRelatedFiles_ = std::filesystem::path(realHomeFolder());
    services_ = std::move(services);
    loadPersisted();
    recoverInterruptedMoves();
}

AppModel::~AppModel() { shutdown(); }

void AppModel::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // The scan run writes through the stores: cancel it and wait until its threads are done.
    if (scanTask_) {
        scanTask_->cancel();
        scanTask_->wait();
    }
    if (watcher_) watcher_->stop();
    if (capacityTask_) {
        capacityTask_->cancel();
        capacityTask_->wait();
    }
    // A move stops before its next item; one stuck in the kernel is not waited for, and holds
    // what it uses itself.
    if (moveCancel_) moveCancel_->cancel();
    workers_->waitForDone();
    // Preferences still queued are written before the graph can go.
    preferenceWriter_.reset();
}

void AppModel::postToModel(QPointer<AppModel> model, std::function<void(AppModel&)> step) {
    AppModel* target = model.data();
    if (!target) return;
    QMetaObject::invokeMethod(
        target,
        [model, step = std::move(step)] {
            if (AppModel* self = model.data()) step(*self);
        },
        Qt::QueuedConnection);
}

bool AppModel::startBackgroundJob(std::function<void()> job) {
    if (shutDown_) return false;
    workers_->start(std::move(job));
    return true;
}

bool AppModel::startProbe(std::function<void()> job) {
    if (shutDown_) return false;
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

} // namespace bytegarden
