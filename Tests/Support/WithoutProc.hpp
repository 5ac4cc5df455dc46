#pragma once
// For a child process (Support/Unprivileged.hpp): a mount namespace of its own in which /proc is not
// mounted, as in a container that mounts none. Needs root.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace bytegarden::test {

// False when the namespace cannot be made or /proc still answers.
inline bool leaveProcBehind() {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    while (::umount2("/proc", MNT_DETACH) == 0) {
    }
    return ::access("/proc/self/mountinfo", F_OK) != 0;
}

} // namespace bytegarden::test
