#include "Platform/ThreadPriority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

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

// Leaving the idle policy asks for the right to the thread's nice value: a user without it (the
// usual RLIMIT_NICE of 0) could lower a thread but never bring it back.
bool mayComeBack() noexcept {
    if (geteuid() == 0) return true;
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) return false;
    if (limit.rlim_cur == RLIM_INFINITY) return true;
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (errno != 0) return false;
    return static_cast<rlim_t>(20 - nice) <= limit.rlim_cur;
}

} // namespace

ThreadPriority::IdleWhile::IdleWhile() noexcept {
    // Only from the ordinary policy: a thread already idle stays so, and one at a real-time
    // policy was put there on purpose. A thread that could not come back stays as it is: it
    // may be a shared worker, or go on to work someone waits for.
    if (currentPolicy() == SCHED_OTHER && mayComeBack()) lowered_ = setPolicy(SCHED_IDLE);
}

ThreadPriority::IdleWhile::~IdleWhile() {
    if (lowered_) setPolicy(SCHED_OTHER);
}

bool ThreadPriority::isIdle() noexcept { return currentPolicy() == SCHED_IDLE; }

} // namespace bytegarden
