#include "Platform/ThreadPriority.hpp"

#include <pthread.h>
#include <sched.h>

namespace bytegarden {

namespace {

bool setPolicy(int policy) noexcept {
    sched_param parameters{};
    parameters.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), policy, &parameters) == 0;
}

int currentPolicy() noexcept {
    int policy = SCHED_OTHER;
    sched_param parameters{};
    if (pthread_getschedparam(pthread_self(), &policy, &parameters) != 0) return SCHED_OTHER;
    return policy;
}

} // namespace

ThreadPriority::IdleWhile::IdleWhile() noexcept {
    // Only from the ordinary policy: a thread already idle stays so, and one at a real-time
    // policy was put there on purpose.
    if (currentPolicy() == SCHED_OTHER) lowered_ = setPolicy(SCHED_IDLE);
}

ThreadPriority::IdleWhile::~IdleWhile() {
    if (lowered_) setPolicy(SCHED_OTHER);
}

bool ThreadPriority::isIdle() noexcept { return currentPolicy() == SCHED_IDLE; }

} // namespace bytegarden
