#include "Platform/ProtectedFiles.hpp"

#include "Platform/Files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace bytegarden::ProtectedFiles {

namespace {

// One entry per hold. Never destroyed: a database may outlive the statics of the process.
struct Held {
    std::mutex mutex;
    std::vector<std::string> paths;
};

Held& held() {
    static auto* registry = new Held;
    return *registry;
}

constexpr const char* companions[] = {"", "-wal", "-shm"};

bool sameFile(const std::string& name, std::uint64_t device, std::uint64_t inode) {
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_dev) == device &&
           static_cast<std::uint64_t>(status.st_ino) == inode;
}

} // namespace

Hold::Hold(std::filesystem::path path) : path_(path.string()) {
    auto& registry = held();
    std::lock_guard lock(registry.mutex);
    registry.paths.push_back(path_);
}

Hold::~Hold() {
    if (path_.empty()) return;
    auto& registry = held();
    std::lock_guard lock(registry.mutex);
    if (const auto at = std::find(registry.paths.begin(), registry.paths.end(), path_); at != registry.paths.end())
        registry.paths.erase(at);
}

Hold::Hold(Hold&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

Hold& Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Hold gone(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

bool isProtected(std::uint64_t device, std::uint64_t inode) {
    std::vector<std::string> paths;
    {
        auto& registry = held();
        std::lock_guard lock(registry.mutex);
        paths = registry.paths;
    }
    // Looked at outside the lock: a folder that stops answering holds up only this caller.
    for (const auto& path : paths) {
        // SQLite names the log and its index after the file its links lead to.
        const auto resolved = Files::canonicalPath(path);
        for (const char* suffix : companions) {
            if (sameFile(path + suffix, device, inode)) return true;
            if (resolved && *resolved != path && sameFile(*resolved + suffix, device, inode)) return true;
        }
    }
    return false;
}

bool isProtected(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    return isProtected(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

} // namespace bytegarden::ProtectedFiles
