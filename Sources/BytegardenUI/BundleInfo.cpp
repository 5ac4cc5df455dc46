/*
 * Looks up single text values in an application bundle's property list and finds the bundle around
 * an executable. Each key lookup picks a file, reads it and parses it afresh, so no state is kept
 * between calls. A missing file, a malformed list and a value of the wrong type all come back as
 * nullopt.
 */
#include "BytegardenUI/BundleInfo.hpp"

#include "Platform/ForeignFiles.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

namespace bytegarden::BundleInfo {

namespace {

// A real Info.plist is a few kilobytes; anything far larger is not one.
constexpr std::size_t largestPropertyList = 4 * 1024 * 1024;

std::optional<std::string> textIn(const std::string& data, const char* key) {
    plist_t root = nullptr;
    plist_from_memory(data.data(), std::uint32_t(data.size()), &root);
    if (!root) return std::nullopt;
    // Frees the whole tree on each return; `item` and `text` point into it, so the result has to
    // be a copy.
    std::unique_ptr<void, void (*)(void*)> owner(root, [](void* p) { plist_free(static_cast<plist_t>(p)); });
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(root, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(item, &length);
    if (!text || length == 0) return std::nullopt;
    return std::string(text, std::size_t(length));
}

// The first Info.plist that can be read decides.
std::optional<std::string> text(const std::filesystem::path& bundle, const char* key) {
    for (const char* place : {"Contents/Info.plist", "Info.plist"}) {
        auto data = ForeignFiles::read(bundle / place, largestPropertyList, ForeignFiles::Links::follow);
        if (!data) continue;
        return textIn(*data, key);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> identifier(const std::filesystem::path& bundle) {
    return text(bundle, "CFBundleIdentifier");
}

std::optional<std::string> iconFile(const std::filesystem::path& bundle) { return text(bundle, "CFBundleIconFile"); }

std::optional<std::filesystem::path> enclosingBundle(const std::filesystem::path& executable) {
    // Stops at the root, whose parent is itself and would loop forever, or at an empty path. For
    // /a/X.app/Contents/MacOS/X it tries MacOS, Contents, then X.app.
    for (std::filesystem::path folder = executable.parent_path(); folder.has_relative_path();
         folder = folder.parent_path()) {
        // Case matters, and a folder named just ".app" has no extension, so it is passed over.
        if (folder.extension() == ".app" && folder.stem() != "") return folder;
    }
    return std::nullopt;
}

} // namespace bytegarden::BundleInfo
