#include "Storage/DescriptionLocks.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace bytegarden::DescriptionLocks {

namespace {

using Fcntl = int (*)(int, int, ...);
using Close = int (*)(int);

struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
};

struct IdentityHash {
    std::size_t operator()(const Identity& identity) const noexcept {
        return std::hash<std::uint64_t>()(identity.inode) * 31 + std::hash<std::uint64_t>()(identity.device);
    }
};

// One file's description of our own, and how many of SQLite's descriptors lock through it. -1 when
// none could be made as SQLite first locked the file: its locks then stay SQLite's own until every
// descriptor that locked it has closed, since a description lock beside the process's own would
// be refused by them.
struct Description {
    int descriptor = -1;
    int users = 0;
};

struct State {
    std::mutex mutex;
    std::unordered_map<int, Identity> lockers; // SQLite's descriptors that locked, and their files
    std::unordered_map<Identity, Description, IdentityHash> descriptions;
    Fcntl fcntl = nullptr; // SQLite's own calls, which the replacements end in
    Close close = nullptr;
    bool installed = false;
};

// Never destroyed: SQLite may still close a file while the process's statics are destroyed.
State& state() {
    static State* const held = new State;
    return *held;
}

std::atomic<bool> installed{false};
// Set when the kernel refused a description lock: SQLite then locks as it always did.
std::atomic<bool> refused{false};

// The lowest descriptor our own may take: never standard input, output or error, which a stray
// write of the process could reach.
constexpr int lowestDescriptor = 3;

// A new description of the file `descriptor` has open, for reading and writing where the file
// allows it (a reader's descriptor may come first, and a writer of the process later locks for
// writing through the same description); -1 when none could be had. A reader's descriptor that
// cannot be reopened for another reason (no /proc) makes none: a read-only description would
// refuse that writer's write lock.
int ownDescription(State& held, int descriptor) {
    const int access = held.fcntl(descriptor, F_GETFL) & O_ACCMODE;
    if (access == O_RDWR) return held.fcntl(descriptor, F_DUPFD_CLOEXEC, lowestDescriptor);
    char name[48];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", descriptor);
    // The link names the very file the descriptor has open, whatever its path is now.
    int reopened = ::open(name, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (reopened >= 0 && reopened < lowestDescriptor) {
        const int moved = held.fcntl(reopened, F_DUPFD_CLOEXEC, lowestDescriptor);
        held.close(reopened);
        reopened = moved;
    }
    if (reopened >= 0) return reopened;
    if (errno != EACCES && errno != EROFS) return -1;
    return held.fcntl(descriptor, F_DUPFD_CLOEXEC, lowestDescriptor);
}

// The description the locks of the file `descriptor` has open go through; -1 when they are SQLite's own.
int descriptionFor(State& held, int descriptor) {
    std::lock_guard guard(held.mutex);
    // Refused: no description of ours is made again, since its close would drop SQLite's locks.
    if (refused.load(std::memory_order_relaxed)) return -1;
    if (auto known = held.lockers.find(descriptor); known != held.lockers.end())
        return held.descriptions.at(known->second).descriptor;
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) return -1;
    const Identity identity{info.st_dev, info.st_ino};
    auto [found, added] = held.descriptions.try_emplace(identity);
    if (added) found->second.descriptor = ownDescription(held, descriptor);
    ++found->second.users;
    held.lockers.emplace(descriptor, identity);
    return found->second.descriptor;
}

// Closes every description of our own and forgets which descriptors locked through them
// (under held.mutex).
void releaseDescriptions(State& held) {
    for (const auto& [identity, description] : held.descriptions)
        if (description.descriptor >= 0) held.close(description.descriptor);
    held.descriptions.clear();
    held.lockers.clear();
}

int descriptionCommand(int command) {
    switch (command) {
    case F_SETLK: return F_OFD_SETLK;
    case F_SETLKW: return F_OFD_SETLKW;
    case F_GETLK: return F_OFD_GETLK;
    default: return 0;
    }
}

// SQLite's "fcntl": record locks through the file's own description, every other command as it came.
int lockingFcntl(int descriptor, int command, ...) {
    std::va_list arguments;
    va_start(arguments, command);
    // As the C library reads it: an integer or a pointer, passed on unchanged.
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    State& held = state();
    const int description = descriptionCommand(command);
    if (description == 0 || refused.load(std::memory_order_acquire)) return held.fcntl(descriptor, command, argument);
    const int through = descriptionFor(held, descriptor);
    if (through < 0) return held.fcntl(descriptor, command, argument);
    auto* lock = static_cast<struct flock*>(argument);
    lock->l_pid = 0;
    const int answer = held.fcntl(through, description, lock);
    // EBADF: another thread met the refusal meanwhile and closed the description we had.
    if (answer != 0 && (errno == EINVAL || (errno == EBADF && refused.load(std::memory_order_acquire)))) {
        // A kernel without description locks: SQLite's own, from the first lock on. Our
        // descriptions go first, while no POSIX lock of the process is there for their close to
        // drop; later, closing one would drop every lock SQLite took on its file. The refusal is
        // told only once they are gone, so that no thread takes a POSIX lock before.
        {
            std::lock_guard guard(held.mutex);
            releaseDescriptions(held);
            refused.store(true, std::memory_order_release);
        }
        return held.fcntl(descriptor, command, argument);
    }
    return answer;
}

// SQLite's "close": once SQLite has closed every descriptor that locked a file, so goes the file's description.
int lockingClose(int descriptor) {
    State& held = state();
    int own = -1;
    {
        std::lock_guard guard(held.mutex);
        if (auto known = held.lockers.find(descriptor); known != held.lockers.end()) {
            auto description = held.descriptions.find(known->second);
            held.lockers.erase(known);
            if (--description->second.users == 0) {
                own = description->second.descriptor;
                held.descriptions.erase(description);
            }
        }
    }
    const int answer = held.close(descriptor);
    if (own >= 0) {
        const int saved = errno;
        held.close(own);
        errno = saved;
    }
    return answer;
}

sqlite3_vfs* unixFiles() { return sqlite3_vfs_find("unix"); }

} // namespace

void install() {
    if (installed.load(std::memory_order_acquire)) return;
    State& held = state();
    std::lock_guard guard(held.mutex);
    if (held.installed) return;
    sqlite3_vfs* vfs = unixFiles();
    if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
    const auto fcntl = reinterpret_cast<Fcntl>(vfs->xGetSystemCall(vfs, "fcntl"));
    const auto close = reinterpret_cast<Close>(vfs->xGetSystemCall(vfs, "close"));
    if (!fcntl || !close) return;
    held.fcntl = fcntl;
    held.close = close;
    // The table is one for every unix file system SQLite has ("unix", "unix-excl", …).
    if (vfs->xSetSystemCall(vfs, "close", reinterpret_cast<sqlite3_syscall_ptr>(&lockingClose)) != SQLITE_OK) return;
    if (vfs->xSetSystemCall(vfs, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&lockingFcntl)) != SQLITE_OK) {
        vfs->xSetSystemCall(vfs, "close", nullptr);
        return;
    }
    held.installed = true;
    installed.store(true, std::memory_order_release);
}

void remove() {
    State& held = state();
    std::lock_guard guard(held.mutex);
    if (!held.installed) return;
    sqlite3_vfs* vfs = unixFiles();
    vfs->xSetSystemCall(vfs, "fcntl", nullptr);
    vfs->xSetSystemCall(vfs, "close", nullptr);
    releaseDescriptions(held);
    held.installed = false;
    installed.store(false, std::memory_order_release);
}

bool inUse() { return installed.load(std::memory_order_acquire) && !refused.load(std::memory_order_relaxed); }

} // namespace bytegarden::DescriptionLocks
