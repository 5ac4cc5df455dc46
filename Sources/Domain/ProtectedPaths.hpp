#pragma once
// The built-in rules that keep items from ever being moved to the Trash.
//
// Paths are compared byte for byte (case-sensitive) after lexical standardization: no "." or ".."
// pieces, no doubled "/", no trailing "/". Symbolic links are not resolved and "~" is not expanded.
//
// Linux: the running application is the executable (/proc/self/exe), or the nearest folder above
// it whose name ends in ".app" when it runs from such a bundle folder. The home folder handed to
// the checks is the user's real home (realHomeFolder()), never a sandbox container. Bytegarden's
// own data folder and the Trash are never moved: the folders the running program knows (its
// database's folder, the home Trash) are given to the policy, and a folder named ".Trash" or
// ".Trash-<uid>" is a volume's Trash wherever a scan finds it (a scan may reach other volumes).
// Nor is a folder that holds one of them, since moving it would take that one along.
#include "Domain/FileNode.hpp"
#include "Domain/PathPolicy.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

enum class ProtectionReason {
    systemPath,
    applicationBundle,
    ownApplication,
    userLibrarySensitive,
    packageInterior,
    outsideScope,
    unreadable,
    stale,
    ownData,     // Bytegarden's own data folder (its database) or something inside it
    trashFolder, // a Trash folder or something inside it
};

inline constexpr std::array<ProtectionReason, 10> allProtectionReasons{
    ProtectionReason::systemPath,      ProtectionReason::applicationBundle, ProtectionReason::ownApplication,
    ProtectionReason::userLibrarySensitive, ProtectionReason::packageInterior, ProtectionReason::outsideScope,
    ProtectionReason::unreadable,      ProtectionReason::stale,             ProtectionReason::ownData,
    ProtectionReason::trashFolder,
};

std::string_view toText(ProtectionReason reason) noexcept;
std::optional<ProtectionReason> parseProtectionReason(std::string_view text) noexcept;

void to_json(nlohmann::json& j, ProtectionReason reason);
void from_json(const nlohmann::json& j, ProtectionReason& reason);

// What stands for the application bundle of an executable: the nearest ancestor folder whose name
// ends exactly in ".app", else the executable itself.
std::string applicationPathForExecutable(std::string_view executablePath);

struct ProtectedPathPolicy {
    std::string version;
    std::vector<std::string> systemPrefixes;        // absolute; each and everything below it
    std::vector<std::string> userLibrarySensitive;  // relative to the home folder
    std::optional<std::string> ownApplicationPath;  // standardized on construction
    // Absolute; each and everything below it. The built-in policy names none: the program gives
    // the folder of the database it opened and the home Trash.
    std::vector<std::string> ownDataFolders;
    std::vector<std::string> trashFolders;

    ProtectedPathPolicy(std::string version, std::vector<std::string> systemPrefixes,
                        std::vector<std::string> userLibrarySensitive, std::optional<std::string> ownApplicationPath);

    // The built-in rule set, built once on first use.
    static const ProtectedPathPolicy& defaultPolicy();
    // The running application's path (see above), worked out anew at every call; none when unknown.
    static std::optional<std::string> runningApplicationPath();

    // The first rule that applies: own application, at or below an own data or Trash folder, system
    // prefixes, inside an application bundle under /Applications, sensitive folders of the home
    // folder, holding an own data or Trash folder (see ownPlace).
    std::optional<ProtectionReason> protection(std::string_view absolutePath, std::string_view homeDirectory) const;
    // ownData at or below one of ownDataFolders; trashFolder at or below one of trashFolders or a
    // folder named ".Trash" or ".Trash-<digits>"; else ownData for a folder that holds one of
    // ownDataFolders, trashFolder for one that holds one of trashFolders; else none. Bytes
    // compared exactly.
    std::optional<ProtectionReason> ownPlace(std::string_view absolutePath) const;
    // A name that makes a folder a volume's Trash wherever it is found: ".Trash" or ".Trash-<digits>".
    static bool isTrashFolderName(std::string_view name) noexcept;

    // Scope root → outsideScope; a package among the ancestors → packageInterior; otherwise the path
    // check when an absolute path is known, else none.
    std::optional<ProtectionReason> protection(const FileNode& node, const std::vector<FileKind>& ancestorKinds,
                                               const std::optional<std::string>& absolutePath,
                                               std::string_view homeDirectory) const;

    bool operator==(const ProtectedPathPolicy&) const = default;

private:
    // The two halves of ownPlace, for a standardized path.
    std::optional<ProtectionReason> placeAtOrAbove(const std::string& path) const;
    std::optional<ProtectionReason> placeBelow(const std::string& path) const;
};

} // namespace bytegarden

template <>
struct std::hash<bytegarden::ProtectedPathPolicy> {
    std::size_t operator()(const bytegarden::ProtectedPathPolicy& policy) const noexcept;
};
