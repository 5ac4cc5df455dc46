#pragma once
// What an application bundle says about itself in its Info.plist (XML or binary property list).
#include <filesystem>
#include <optional>
#include <string>

namespace bytegarden::BundleInfo {

// CFBundleIdentifier of the bundle folder `bundle` ("X.app/Contents/Info.plist", else a flat
// "X.app/Info.plist"); none when neither can be read as a property list or the key is missing or
// not a non-empty text.
std::optional<std::string> identifier(const std::filesystem::path& bundle);
// CFBundleIconFile of the bundle folder, read as `identifier` reads its key: the icon's file name
// in Contents/Resources as the bundle gives it (not checked to be a safe name).
std::optional<std::string> iconFile(const std::filesystem::path& bundle);

// The ".app" folder that holds `executable` (nearest first), or none.
std::optional<std::filesystem::path> enclosingBundle(const std::filesystem::path& executable);

} // namespace bytegarden::BundleInfo
