#include "BytegardenUI/AppModel.hpp"

#include "BytegardenUI/AppServices.hpp"
#include "Scan/WalkCoordination.hpp"
#include "Storage/LocalDatabase.hpp"

#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

#include <system_error>
#include <thread>

namespace bytegarden {

namespace {
// Often enough that the elapsed seconds shown never lag by much.
constexpr std::chrono::milliseconds scanClockInterval{250};
} // namespace

AppModel::AppModel(std::shared_ptr<AppServices> services, QObject* parent)
    : QObject(parent), workers_(std::make_unique<QThreadPool>()) {
    // The defaults are the members' initial values; nothing observes the model yet.
    services_ = std::move(services);
    lastAnnouncementAt_ = services_->now();
    homeDirectoryForRelatedFiles_ = services_->homeFolder();
    loadPersisted();
    // Notices come from whichever thread met the trouble; each is handled here, on the GUI thread.
    QPointer<AppModel> self(this);
    services_->database()->setNoticeHandler([self](const DatabaseNotice& notice) {
        postToModel(self, [notice](AppModel& model) { model.reportDatabaseNotice(notice); });
    });
    services_->database()->setCheckHandler([self](bool checking) {
        postToModel(self, [checking](AppModel& model) { model.historyCheckChanged(checking); });
    });
    settleInterruptedJobs();
    settleOwedDatabaseWork();
    recoverInterruptedMoves();

    // A running scan's elapsed time counts on between its progress reports.
    scanClock_ = new QTimer(this);
    scanClock_->setInterval(scanClockInterval);
    connect(scanClock_, &QTimer::timeout, this, &AppModel::tickScanClock);
    // Asked once the change is whole (an opening sets the scope after the explore state), and once
    // for a burst of changes.
    connect(this, &AppModel::exploreChanged, this, [this] {
        if (protectionsQueued_) return;
        protectionsQueued_ = true;
        QMetaObject::invokeMethod(this, [this] {
            protectionsQueued_ = false;
            askExploreProtections();
        }, Qt::QueuedConnection);
    });
    connect(this, &AppModel::scanChanged, this, [this] {
        if (scan_ && !scanClock_->isActive()) scanClock_->start();
        else if (!scan_) scanClock_->stop();
    });
}

AppModel::~AppModel() {
    // Threads the model never waits for may still answer: from now on their results are dropped.
    mailbox_->close();
    shutdown();
}

void AppModel::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    services_->database()->setNoticeHandler(nullptr);
    services_->database()->setCheckHandler(nullptr);
    // Another process (an instance saving a large scan) may hold the file's write lock for
    // minutes: no write waits for it from now on. A scan's write still waiting gives up, the
    // file keeps what it had, and the job left running is settled at the next start.
    services_->database()->queue().stopLockWaits();
    // The scan run writes through the stores: cancel it and wait until its threads are done.
    if (scanTask_) {
        scanTask_->cancel();
        scanTask_->wait();
    }
    // Never waits for a folder the watcher's thread may be stuck in.
    if (watcher_) watcher_->stop();
    if (capacityTask_) {
        capacityTask_->cancel();
        capacityTask_->wait();
    }
    // A move stops before its next item; one stuck in the kernel is not waited for, and holds
    // what it uses itself.
    for (const auto& move : trashMoves_) move.cancel->cancel();
    workers_->waitForDone();
    // Writes still queued (preferences, rules, stale marks) are made before the graph can go.
    inOrderWriter_.reset();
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

bool AppModel::runOnPool(std::function<void()> job) {
    if (shutDown_) return false;
    workers_->start(std::move(job));
    return true;
}

bool AppModel::runOnOwnThread(std::function<void()> job) {
    if (shutDown_) return false;
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

} // namespace bytegarden
