#include "BytegardenUI/BundleInfo.hpp"

#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace bytegarden::BundleInfo {

namespace {

// A real Info.plist is a few kilobytes; anything far larger is not one.
constexpr off_t largestPropertyList = 4 * 1024 * 1024;

// The whole file when it is a regular file of a sensible size. O_NONBLOCK keeps a FIFO put in
// the plist's place from stalling the caller.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 || info.st_size > largestPropertyList)
        return std::nullopt;
    std::string data(std::size_t(info.st_size), '\0');
    std::size_t filled = 0;
    while (filled < data.size()) {
        ssize_t n = ::read(fd, data.data() + filled, data.size() - filled);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += std::size_t(n);
    }
    data.resize(filled);
    return data;
}

std::optional<std::string> identifierIn(const std::string& data) {
    plist_t root = nullptr;
    plist_from_memory(data.data(), std::uint32_t(data.size()), &root);
    if (!root) return std::nullopt;
    std::unique_ptr<void, void (*)(void*)> owner(root, [](void* p) { plist_free(static_cast<plist_t>(p)); });
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (!text || length == 0) return std::nullopt;
    return std::string(text, std::size_t(length));
}

} // namespace

std::optional<std::string> identifier(const std::filesystem::path& bundle) {
    for (const char* place : {"Contents/Info.plist", "Info.plist"}) {
        auto data = readSmallFile(bundle / place);
        if (!data) continue;
        return identifierIn(*data);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> enclosingBundle(const std::filesystem::path& executable) {
    for (std::filesystem::path folder = executable.parent_path(); folder.has_relative_path();
         folder = folder.parent_path()) {
        if (folder.extension() == ".app" && folder.stem() != "") return folder;
    }
    return std::nullopt;
}

} // namespace bytegarden::BundleInfo
