#pragma once
// A small file system of its own for a database, to fill to all but its last bytes: mounted where
// root may mount one, and gone with the object.

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bytegarden::testing {

class SmallVolume {
public:
    // A tmpfs of `megabytes` at `at`, made if missing; mounted() says whether it could be.
    SmallVolume(std::filesystem::path at, int megabytes) : path_(std::move(at)) {
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const noexcept { return mounted_; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Fills the file system but for about `left` bytes, with a file that emptyFiller() removes.
    void fill(std::uintmax_t left) const {
        {
            std::ofstream out(filler(), std::ios::binary);
            const std::string chunk(64 * 1024, 'f');
            while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) out.flush();
        }
        const auto size = std::filesystem::file_size(filler());
        std::filesystem::resize_file(filler(), size > left ? size - left : 0);
    }
    void emptyFiller() const {
        std::error_code ignored;
        std::filesystem::remove(filler(), ignored);
    }

    std::int64_t freeBytes() const {
        struct statvfs status {};
        if (::statvfs(path_.c_str(), &status) != 0) return -1;
        return static_cast<std::int64_t>(status.f_bavail) * static_cast<std::int64_t>(status.f_frsize);
    }

private:
    std::filesystem::path filler() const { return path_ / "filler"; }

    std::filesystem::path path_;
    bool mounted_ = false;
};

} // namespace bytegarden::testing
