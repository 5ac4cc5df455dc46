#pragma once
// Whether a thread of this process waits for a database lock that another connection holds:
// SQLite's busy handler sleeps in nanosleep between its tries, so the thread's current system
// call tells, without a hook in the code under test.

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace bytegarden::testing {

inline bool sleepsInNanosleep(pid_t tid) {
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(syscall >> number)) return false;
#ifdef SYS_nanosleep
    if (number == SYS_nanosleep) return true;
#endif
    return number == SYS_clock_nanosleep;
}

} // namespace bytegarden::testing
