#include "Domain/ProtectedPaths.hpp"

#include "Domain/Coding.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace bytegarden {

namespace {

constexpr std::string_view reasonTexts[] = {
    "systemPath", "applicationBundle", "ownApplication", "userLibrarySensitive",
    "packageInterior", "outsideScope", "unreadable", "stale", "ownData", "trashFolder",
};

// True when path is base itself or lies below it; bytes compared exactly.
bool isAtOrBelow(std::string_view path, std::string_view base) {
    if (path == base) return true;
    if (base == "/") return !path.empty() && path.front() == '/';
    return path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/';
}

// A volume's Trash: ".Trash-<uid>", or ".Trash" holding one folder per user.
bool isTrashName(std::string_view name) {
    if (name == ".Trash") return true;
    constexpr std::string_view prefix = ".Trash-";
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool holdsTrashName(std::string_view path) {
    while (!path.empty()) {
        auto slash = path.find('/');
        if (isTrashName(path.substr(0, slash))) return true;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return false;
}

bool isAtOrBelowAny(std::string_view path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
        return !folder.empty() && isAtOrBelow(path, standardizedPath(folder));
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

std::string standardizedPath(std::string_view path) {
    if (path.empty()) return {};
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == ".") {
            // dropped
        } else if (piece == "..") {
            if (!pieces.empty() && pieces.back() != "..")
                pieces.pop_back();
            else if (!absolute)
                pieces.push_back(piece);
        } else {
            pieces.push_back(piece);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back('/');
        out.append(pieces[i]);
    }
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

std::string applicationPathForExecutable(std::string_view executablePath) {
    std::string path = standardizedPath(executablePath);
    std::string_view rest = path;
    while (rest.size() > 1) {
        std::size_t slash = rest.rfind('/');
        std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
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
    if (ownApplicationPath) this->ownApplicationPath = standardizedPath(*ownApplicationPath);
}

const ProtectedPathPolicy& ProtectedPathPolicy::defaultPolicy() {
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
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(length));
    if (buffer.front() != '/') return std::nullopt;
    return applicationPathForExecutable(buffer);
}

std::optional<ProtectionReason> ProtectedPathPolicy::protection(std::string_view absolutePath,
                                                                std::string_view homeDirectory) const {
    const std::string path = standardizedPath(absolutePath);
    if (ownApplicationPath && isAtOrBelow(path, *ownApplicationPath)) return ProtectionReason::ownApplication;
    if (auto own = ownPlace(path)) return own;
    for (const auto& prefix : systemPrefixes)
        if (isAtOrBelow(path, prefix)) return ProtectionReason::systemPath;
    if (path.starts_with("/Applications/") && path.find(".app/") != std::string::npos)
        return ProtectionReason::applicationBundle;
    std::string home = standardizedPath(homeDirectory);
    if (home == "/") home.clear();
    for (const auto& entry : userLibrarySensitive)
        if (isAtOrBelow(path, home + "/" + entry)) return ProtectionReason::userLibrarySensitive;
    return std::nullopt;
}

std::optional<ProtectionReason> ProtectedPathPolicy::ownPlace(std::string_view absolutePath) const {
    const std::string path = standardizedPath(absolutePath);
    if (isAtOrBelowAny(path, ownDataFolders)) return ProtectionReason::ownData;
    if (isAtOrBelowAny(path, trashFolders) || holdsTrashName(path)) return ProtectionReason::trashFolder;
    return std::nullopt;
}

std::optional<ProtectionReason> ProtectedPathPolicy::protection(const FileNode& node,
                                                                const std::vector<FileKind>& ancestorKinds,
                                                                const std::optional<std::string>& absolutePath,
                                                                std::string_view homeDirectory) const {
    if (node.relativePath.empty()) return ProtectionReason::outsideScope;
    if (std::find(ancestorKinds.begin(), ancestorKinds.end(), FileKind::package) != ancestorKinds.end())
        return ProtectionReason::packageInterior;
    if (!absolutePath) return std::nullopt;
    return protection(*absolutePath, homeDirectory);
}

} // namespace bytegarden

std::size_t std::hash<bytegarden::ProtectedPathPolicy>::operator()(const bytegarden::ProtectedPathPolicy& p) const noexcept {
    using bytegarden::mixHash;
    std::hash<std::string> text;
    std::size_t seed = text(p.version);
    for (const auto& s : p.systemPrefixes) seed = mixHash(seed, text(s));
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
