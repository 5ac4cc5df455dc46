#pragma once
// The locks a process holds on a file, as the kernel lists them: its POSIX locks in /proc/locks,
// which it loses all at once when it closes any descriptor of the file, and the locks of its open
// file descriptions (SQLite's, here) beside each descriptor in /proc/PID/fdinfo. Reading the lists
// opens nothing of the file itself.
//
//   EXPECT_TRUE(holdsLock(::getpid(), databaseFile));

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bytegarden::testing {

// Whether `pid` holds a lock (granted, not one it waits for) on the file at `file` through one of
// its open file descriptions.
inline bool holdsDescriptionLock(pid_t pid, const std::filesystem::path& file) {
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0) return false;
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(process / "fd", error)) {
        struct stat open {};
        // The link's target is looked up, not opened.
        if (::stat(entry.path().c_str(), &open) != 0 || open.st_dev != wanted.st_dev || open.st_ino != wanted.st_ino)
            continue;
        std::ifstream info(process / "fdinfo" / entry.path().filename());
        // "lock:\t1: OFDLCK ADVISORY  READ -1 fe:00:1234 1073741826 1073742335"
        for (std::string line; std::getline(info, line);)
            if (line.rfind("lock:", 0) == 0 && line.find("OFDLCK") != std::string::npos && line.find("->") == std::string::npos)
                return true;
    }
    return false;
}

// Whether `pid` holds a lock (granted, not one it waits for) on the file at `file`: a POSIX lock,
// or one of an open file description.
inline bool holdsLock(pid_t pid, const std::filesystem::path& file) {
    if (holdsDescriptionLock(pid, file)) return true;
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return false;
    // The list names a file by "major:minor:inode", the device numbers in hexadecimal.
    char identity[64];
    std::snprintf(identity, sizeof identity, "%02x:%02x:%llu", ::major(status.st_dev), ::minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    std::ifstream locks("/proc/locks");
    const std::string owner = std::to_string(pid);
    for (std::string line; std::getline(locks, line);) {
        // "1: POSIX  ADVISORY  READ 4242 fe:00:1234 1073741826 1073742335"; a waiter has "->" after
        // the number.
        std::istringstream words(line);
        std::string number, kind, mode, access, process, file;
        words >> number >> kind >> mode >> access >> process >> file;
        if (kind == "POSIX" && process == owner && file == identity) return true;
    }
    return false;
}

// A POSIX lock of this process on a file SQLite holds none on (a database's log), standing in for
// SQLite's own: like theirs it is gone once any descriptor of the file closes anywhere in the
// process. Taken far past the file's end, so it is in no one's way.
//
//   StandInLock log(databaseFile.string() + "-wal");
//   ... EXPECT_TRUE(holdsLock(::getpid(), databaseFile.string() + "-wal"));
class StandInLock {
public:
    explicit StandInLock(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = off_t{1} << 40;
        lock.l_len = 1;
        taken_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &lock) == 0;
    }
    ~StandInLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    StandInLock(const StandInLock&) = delete;
    StandInLock& operator=(const StandInLock&) = delete;
    bool taken() const { return taken_; }

private:
    int fd_;
    bool taken_ = false;
};

} // namespace bytegarden::testing
