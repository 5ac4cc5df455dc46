#include "Platform/ProtectedFiles.hpp"

#include "Platform/Files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <optional>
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

// The paths held now, copied: the files they name are looked at outside the lock, so that a
// folder that stops answering holds up only that caller.
std::vector<std::string> heldPaths() {
    auto& registry = held();
    std::lock_guard lock(registry.mutex);
    return registry.paths;
}

constexpr const char* companions[] = {"", "-wal", "-shm"};

bool sameFile(const std::string& name, std::uint64_t device, std::uint64_t inode) {
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_dev) == device &&
           static_cast<std::uint64_t>(status.st_ino) == inode;
}

// `path` in its folder with that folder's links resolved; none when that folder is not there.
std::optional<std::string> inResolvedFolder(const std::filesystem::path& path) {
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : std::string(".");
    const auto resolved = Files::canonicalPath(folder);
    if (!resolved || !path.has_filename()) return std::nullopt;
    return (std::filesystem::path(*resolved) / path.filename()).string();
}

// Where a file made at `path` would land: its last component's links followed, even to a name
// where nothing is yet, in its folder with that folder's links resolved.
std::optional<std::string> landingOf(std::filesystem::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) break;
        const std::filesystem::path target = std::filesystem::read_symlink(path, error);
        if (error) return std::nullopt;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return inResolvedFolder(path);
}

// Whether a file made at `path` would take the name of a protected file, one not there yet (a log
// or its index before SQLite makes them) among them.
bool landsOnProtectedName(const std::filesystem::path& path) {
    const auto landing = landingOf(path);
    if (!landing) return false;
    for (const auto& held : heldPaths()) {
        // As for the files there: beside the name held, and beside the file its links lead to.
        std::vector<std::string> names;
        if (const auto named = inResolvedFolder(held)) names.push_back(*named);
        if (const auto file = landingOf(held)) names.push_back(*file);
        for (const auto& name : names)
            for (const char* suffix : companions)
                if (*landing == name + suffix) return true;
    }
    return false;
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
    for (const auto& path : heldPaths()) {
        // SQLite names the log and its index after the file its links lead to.
        const auto resolved = Files::canonicalPath(path);
        for (const char* suffix : companions) {
            if (sameFile(path + suffix, device, inode)) return true;
            if (resolved && *resolved != path && sameFile(*resolved + suffix, device, inode)) return true;
        }
    }
    return false;
}

bool isProtectedName(int folderFD, std::string_view name) {
    struct stat folder {};
    if (::fstat(folderFD, &folder) != 0) return false;
    for (const auto& held : heldPaths()) {
        // The name held, and the name its links lead to, each in its folder.
        std::vector<std::filesystem::path> names{std::filesystem::path(held)};
        if (const auto file = landingOf(held)) names.emplace_back(*file);
        for (const auto& file : names) {
            struct stat status {};
            const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : ".";
            if (::stat(parent.c_str(), &status) != 0 || status.st_dev != folder.st_dev || status.st_ino != folder.st_ino)
                continue;
            for (const char* suffix : companions)
                if (name == file.filename().string() + suffix) return true;
        }
    }
    return false;
}

bool isProtected(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return errno == ENOENT && landsOnProtectedName(path);
    return isProtected(static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino));
}

} // namespace bytegarden::ProtectedFiles
