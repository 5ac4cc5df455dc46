/*
 * Decides whether a file or folder must be left alone, and for which reason. The overload for a
 * node checks its place in the scope and its ancestors, then hands the absolute path to the
 * overload for texts. That one brings the path into standard form and tries its rules in a fixed
 * order, where the first match gives the reason and none means no rule applies. Comparisons are
 * purely lexical, so links aren't followed. The program's own data folders and the trash folders
 * are members that the constructor doesn't take.
 */
#include "Domain/ProtectedPaths.hpp"

#include "Domain/Coding.hpp"
#include "Domain/PathPolicy.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace bytegarden {

namespace {

// Indexed by the numeric value of ProtectionReason, so the order here must follow the enumeration.
// The same texts are compared when a reason is parsed.
constexpr std::string_view reasonTexts[] = {
    "systemPath", "applicationBundle", "ownApplication", "userLibrarySensitive",
    "packageInterior", "outsideScope", "unreadable", "stale", "ownData", "trashFolder",
};

// A volume's Trash: ".Trash-<uid>", or ".Trash" holding one folder per user.
bool isTrashName(std::string_view name) {
    if (name == ".Trash") return true;
    constexpr std::string_view prefix = ".Trash-";
    // The length test refuses a bare ".Trash-", for which all_of would be true over no characters.
    // ".Trash-1000" passes and ".Trash-old" doesn't.
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool holdsTrashName(std::string_view path) {
    while (!path.empty()) {
        // A leading "/" yields an empty first piece, which matches nothing. For the last piece
        // slash is npos, and substr then takes all that is left.
        auto slash = path.find('/');
        if (isTrashName(path.substr(0, slash))) return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

bool isAtOrBelowAny(std::string_view path, const std::vector<std::string>& folders) {
    // The path must already be in standard form; the folders are brought into it here. Empty
    // entries are skipped because the empty folder would hold every path.
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        return !folder.empty() && PathPolicy::isAtOrBelow(path, standardizedPath(folder));
    });
}

// Moving a folder moves what it holds: one that holds a protected place is kept with it.
bool holdsAny(std::string_view path, const std::vector<std::string>& folders) {
    // The roles are swapped against isAtOrBelowAny: the listed folder is tested for lying below
    // the path. Equality is left out here, as placeAtOrAbove covers it.
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        return !folder.empty() && PathPolicy::isBelow(standardizedPath(folder), path);
    });
}

} // namespace

std::string_view toText(ProtectionReason reason) noexcept { return reasonTexts[static_cast<std::size_t>(reason)]; }

std::optional<ProtectionReason> parseProtectionReason(std::string_view text) noexcept {
    for (auto reason : allProtectionReasons)
        if (toText(reason) == text) return reason;
    return std::nullopt;
}

void to_json(nlohmann::json& j, ProtectionReason reason) { j = std::string(toText(reason)); }

void from_json(const nlohmann::json& j, ProtectionReason& reason) {
    if (!j.is_string()) throw DecodingError("Expected a text for a protection reason.");
    auto parsed = parseProtectionReason(j.get_ref<const std::string&>());
    if (!parsed)
        throw DecodingError("Cannot initialize ProtectionReason from invalid String value " + j.get<std::string>());
    reason = *parsed;
}

// Walks up from the executable to the nearest enclosing name that ends in ".app":
// "/Applications/X.app/Contents/MacOS/X" gives "/Applications/X.app". Without such a name, as for
// "/usr/bin/tool", the executable's own path is the result.
std::string applicationPathForExecutable(std::string_view executablePath) {
    std::string path = standardizedPath(executablePath);
    std::string_view rest = path;
    while (rest.size() > 1) {
        std::size_t slash = rest.rfind('/');
        std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        // The name must be longer than the ending itself, so a folder called just ".app" is no
        // match.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".app") return std::string(rest);
        if (slash == std::string_view::npos || slash == 0) break;
        rest = rest.substr(0, slash);
    }
    return path;
}

ProtectedPathPolicy::ProtectedPathPolicy(std::string version, std::vector<std::string> systemPrefixes,
                                         std::vector<std::string> userLibrarySensitive,
                                         std::optional<std::string> ownApplicationPath)
    : version(std::move(version)), systemPrefixes(std::move(systemPrefixes)),
      userLibrarySensitive(std::move(userLibrarySensitive)) {
    // Standardized once here because protection compares it as stored. The parameter hides the
    // member of the same name, hence "this->".
    if (ownApplicationPath) this->ownApplicationPath = standardizedPath(*ownApplicationPath);
}

const ProtectedPathPolicy& ProtectedPathPolicy::defaultPolicy() {
    // Built at the first call, once even when threads race for it, and the running program's path
    // is read at that moment. System entries are absolute; the sensitive ones are relative to the
    // home folder and take no leading "/", which protection adds.
    static const ProtectedPathPolicy policy(
        "protected-paths-0.2",
        {"/System", "/usr", "/bin", "/sbin", "/etc", "/var", "/private", "/Library/Apple", "/cores", "/dev",
         "/Volumes/Recovery",
         // Linux system folders
         "/boot", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/sys", "/run"},
        {"Library/Keychains", "Library/Mail", "Library/Messages", "Library/Accounts", "Library/Cookies",
         "Library/Preferences",
         // Linux key and credential stores
         ".ssh", ".gnupg", ".local/share/keyrings"},
        runningApplicationPath());
    return policy;
}

std::optional<std::string> ProtectedPathPolicy::runningApplicationPath() {
    std::string buffer(PATH_MAX, '\0');
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of the path and counts as unknown.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    // readlink writes no terminating NUL; the returned count alone tells where the path ends.
    buffer.resize(static_cast<std::size_t>(length));
    if (buffer.front() != '/') return std::nullopt;
    return applicationPathForExecutable(buffer);
}

std::optional<ProtectionReason> ProtectedPathPolicy::protection(std::string_view absolutePath,
                                                                std::string_view homeDirectory) const {
    const std::string path = standardizedPath(absolutePath);
    // Comes before the system folders, so a program installed as "/usr/bin/tool" is reported as
    // the own application and not as a system path.
    if (ownApplicationPath && PathPolicy::isAtOrBelow(path, *ownApplicationPath)) return ProtectionReason::ownApplication;
    if (auto own = placeAtOrAbove(path)) return own;
    // These entries are compared as written, so they must be in standard form: "/usr/" with its
    // trailing "/" would not match "/usr/bin".
    for (const auto& prefix : systemPrefixes)
        if (PathPolicy::isAtOrBelow(path, prefix)) return ProtectionReason::systemPath;
    // The "/" after ".app" limits this rule to what lies inside a bundle. The standard form has no
    // trailing "/", so "/Applications/X.app" itself doesn't match.
    if (path.starts_with("/Applications/") && path.find(".app/") != std::string::npos)
        return ProtectionReason::applicationBundle;
    std::string home = standardizedPath(homeDirectory);
    // Without this, the home "/" would give "//.ssh", which no standardized path matches; cleared,
    // it gives "/.ssh".
    if (home == "/") home.clear();
    for (const auto& entry : userLibrarySensitive)
        if (PathPolicy::isAtOrBelow(path, home + "/" + entry)) return ProtectionReason::userLibrarySensitive;
    // Last, so that a folder another rule keeps (a system folder, "/") keeps that rule's reason.
    return placeBelow(path);
}

// Asks just the two place questions that protection also asks, without the rules on system
// folders, bundles and the home folder.
std::optional<ProtectionReason> ProtectedPathPolicy::ownPlace(std::string_view absolutePath) const {
    const std::string path = standardizedPath(absolutePath);
    if (auto own = placeAtOrAbove(path)) return own;
    return placeBelow(path);
}

std::optional<ProtectionReason> ProtectedPathPolicy::placeAtOrAbove(const std::string& path) const {
    // Own data is tested first, so a trash folder inside it is reported as own data.
    if (isAtOrBelowAny(path, ownDataFolders)) return ProtectionReason::ownData;
    if (isAtOrBelowAny(path, trashFolders) || holdsTrashName(path)) return ProtectionReason::trashFolder;
    return std::nullopt;
}

std::optional<ProtectionReason> ProtectedPathPolicy::placeBelow(const std::string& path) const {
    if (holdsAny(path, ownDataFolders)) return ProtectionReason::ownData;
    // Only listed trash folders can be found here: the path's text doesn't show whether a folder
    // with a trash name lies below it.
    if (holdsAny(path, trashFolders)) return ProtectionReason::trashFolder;
    return std::nullopt;
}

bool ProtectedPathPolicy::isTrashFolderName(std::string_view name) noexcept { return isTrashName(name); }

std::optional<ProtectionReason> ProtectedPathPolicy::protection(const FileNode& node,
                                                                const std::vector<FileKind>& ancestorKinds,
                                                                const std::optional<std::string>& absolutePath,
                                                                std::string_view homeDirectory) const {
    // An empty relative path is the scope's own folder, which is kept whatever its absolute path.
    if (node.relativePath.empty()) return ProtectionReason::outsideScope;
    // Only ancestors are examined, so a package itself passes this test while everything inside it
    // is kept.
    if (std::find(ancestorKinds.begin(), ancestorKinds.end(), FileKind::package) != ancestorKinds.end())
        return ProtectionReason::packageInterior;
    // Without an absolute path the remaining rules have nothing to compare, and the node counts as
    // unprotected.
    if (!absolutePath) return std::nullopt;
    return protection(*absolutePath, homeDirectory);
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::ProtectedPathPolicy>::operator()(const bytegarden::ProtectedPathPolicy& p) const noexcept {
    using bytegarden::mixHash;
    std::hash<std::string> text;
    std::size_t seed = text(p.version);
    for (const auto& s : p.systemPrefixes) seed = mixHash(seed, text(s));
    // The size closes each list: an entry moved from the end of one list to the start of the next
    // changes the sequence that is mixed.
    seed = mixHash(seed, p.systemPrefixes.size());
    for (const auto& s : p.userLibrarySensitive) seed = mixHash(seed, text(s));
    seed = mixHash(seed, p.userLibrarySensitive.size());
    seed = mixHash(seed, p.ownApplicationPath ? text(*p.ownApplicationPath) : 0);
    for (const auto* folders : {&p.ownDataFolders, &p.trashFolders}) {
        for (const auto& s : *folders) seed = mixHash(seed, text(s));
        seed = mixHash(seed, folders->size());
    }
    return seed;
}
