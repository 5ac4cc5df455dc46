#pragma once
// Sets the immutable and append-only attributes of files and folders for a test, and clears every
// one it set when it ends, the last first. Setting them needs root and a file system that keeps
// them (ext4, xfs, btrfs).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace bytegarden::testing {

class FileAttributes {
public:
    FileAttributes() = default;
    ~FileAttributes() {
        for (auto it = set_.rbegin(); it != set_.rend(); ++it) change(it->first, it->second, false);
    }
    FileAttributes(const FileAttributes&) = delete;
    FileAttributes& operator=(const FileAttributes&) = delete;

    // False when the file system or the process's rights do not allow it.
    bool add(const std::filesystem::path& path, int flag) {
        if (!change(path, flag, true)) return false;
        set_.emplace_back(path, flag);
        return true;
    }

private:
    static bool change(const std::filesystem::path& path, int flag, bool on) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | flag : flags & ~flag;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    std::vector<std::pair<std::filesystem::path, int>> set_;
};

} // namespace bytegarden::testing
