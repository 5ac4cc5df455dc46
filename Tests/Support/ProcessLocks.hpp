#pragma once
// The POSIX locks a process holds on a file, as the kernel lists them in /proc/locks: SQLite's
// locks on a database file, which a process loses all at once when it closes any descriptor of the
// file. Reading the list opens nothing of the file itself.
//
//   EXPECT_TRUE(holdsLock(::getpid(), databaseFile));

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bytegarden::testing {

// Whether `pid` holds a POSIX lock (granted, not one it waits for) on the file at `file`.
inline bool holdsLock(pid_t pid, const std::filesystem::path& file) {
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

} // namespace bytegarden::testing
