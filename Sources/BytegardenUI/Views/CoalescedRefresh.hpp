#pragma once
#include <QObject>
#include <QPointer>

#include <functional>

namespace bytegarden {

class AppModel;

// One refresh per event-loop turn, however many model signals ask for it in that turn. The call
// is tied to `owner` (dropped with it) and made only while `model` still lives: a screen the window
// let go of may outlive the model by a turn, and then there is nothing to show.
class CoalescedRefresh {
public:
    CoalescedRefresh(QObject* owner, AppModel& model, std::function<void()> refresh);
    CoalescedRefresh(const CoalescedRefresh&) = delete;
    CoalescedRefresh& operator=(const CoalescedRefresh&) = delete;

    void schedule();

private:
    QObject* owner_;
    QPointer<QObject> model_;
    std::function<void()> refresh_;
    bool pending_ = false;
};

} // namespace bytegarden
