#pragma once
// The file a name leads to, by its device and inode, looked up without opening it: an open and
// close here would drop the process's POSIX locks on it. A save that renames a new file over the
// name gives the name another.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

namespace bytegarden::testing {

struct DiskIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DiskIdentity&) const = default;
};

// None (all zeros) where the name leads to no file.
inline DiskIdentity diskIdentityOf(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return {};
    return {status.st_dev, status.st_ino};
}

} // namespace bytegarden::testing
