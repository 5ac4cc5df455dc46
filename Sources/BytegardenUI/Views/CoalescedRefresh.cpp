/*
 * The first request posts a zero-delay timer; later ones join it until it fires.
 */
#include "BytegardenUI/Views/CoalescedRefresh.hpp"

#include "BytegardenUI/AppModel.hpp"

#include <QTimer>

namespace bytegarden {

CoalescedRefresh::CoalescedRefresh(QObject* owner, AppModel& model, std::function<void()> refresh)
    : owner_(owner), model_(&model), refresh_(std::move(refresh)) {}

void CoalescedRefresh::schedule() {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, owner_, [this, model = model_] {
        // Cleared first, so a request made during the refresh queues another.
        pending_ = false;
        if (model) refresh_();
    });
}

} // namespace bytegarden
