#pragma once
#include "Domain/FileNode.hpp"
#include "Domain/ScanSnapshot.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {

// One application found in a snapshot.
struct InstalledApp {
    NodeID id;
    std::string name; // display name without ".app", display-safe
    std::string relativePath;
    std::int64_t logicalBytes = 0;
    std::int64_t allocatedBytes = 0;
    std::optional<Date> modifiedAt;
    std::optional<std::string> bundleIdentifier;
    bool isRunning = false;
    bool isOwnedByAnotherUser = false;
    bool isRemoved = false; // moved to the Trash after the scan
    // A Linux application's icon as its desktop entry names it: an absolute path or an icon theme name.
    std::optional<std::string> icon;

    explicit InstalledApp(const FileNode& node);

    bool isApplePlatform() const;
    // The reason that forbids uninstalling, or none.
    std::optional<std::string> uninstallBlocker(const std::optional<std::string>& ownBundleIdentifier) const;

    bool operator==(const InstalledApp&) const = default;
};

// The applications of one snapshot, in display order.
struct AppCatalog {
    SnapshotID snapshotID;
    std::vector<InstalledApp> apps;

    using ChildrenLookup = std::function<std::vector<FileNode>(const NodeID&)>;

    bool isEmpty() const { return apps.empty(); }
    std::int64_t allocatedBytes() const;

    // The applications in the root, in its "Applications" folder and in each "Users/<name>/Applications".
    // Errors of the lookup propagate; no partial catalog is returned.
    static AppCatalog build(const ScanSnapshot& snapshot, const FileNode& root, const ChildrenLookup& children);
    // The applications in display order: most bytes on disk first, then by name (stable).
    static AppCatalog ordered(const SnapshotID& snapshotID, std::vector<InstalledApp> apps);

    bool operator==(const AppCatalog&) const = default;
};

// The places in a user's Library where an application may have left files.
namespace RelatedFiles {
std::vector<std::string> candidates(const std::optional<std::string>& bundleIdentifier, const std::string& appName,
                                    const std::string& homeRelativePath);
// The text when it can serve as one path component, else none.
std::optional<std::string> safeComponent(const std::string& text);
} // namespace RelatedFiles

} // namespace bytegarden

template <>
struct std::hash<bytegarden::InstalledApp> {
    std::size_t operator()(const bytegarden::InstalledApp& app) const noexcept;
};

template <>
struct std::hash<bytegarden::AppCatalog> {
    std::size_t operator()(const bytegarden::AppCatalog& catalog) const noexcept;
};
