/*
 * Finds application bundles in a scanned tree, lists them by size, tells what forbids uninstalling
 * one, and proposes paths where its files may lie. The build step sees the tree only through the
 * caller's lookup, makes an InstalledApp of each matching node and passes them all to ordered.
 * Nodes carry no bundle identifier, running state, owner or icon here, so those fields keep their
 * defaults until someone fills them, and uninstallBlocker is only as good as what was filled in.
 * The candidate paths are plain strings: nothing here checks that they exist.
 */
#include "Presentation/AppCatalog.hpp"

#include "Domain/PathPolicy.hpp"
#include "Domain/Saturating.hpp"
#include "Presentation/Hashing.hpp"

#include <algorithm>
#include <unordered_set>

namespace bytegarden {

namespace {
bool endsWith(const std::string& text, std::string_view suffix) {
    // The length is compared first, since the unsigned subtraction would wrap round for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// "Foo.app" loses its last four characters and becomes "Foo"; the ending is matched with its case.
// The name is stripped before it is made display-safe, while relativePath keeps the full folder
// name. A node flagged stale counts as removed.
InstalledApp::InstalledApp(const FileNode& node)
    : id(node.id),
      name(PathPolicy::displaySafeLine(endsWith(node.displayName, ".app")
                                       ? node.displayName.substr(0, node.displayName.size() - 4)
                                       : node.displayName)),
      relativePath(node.relativePath),
      logicalBytes(node.logicalBytes),
      allocatedBytes(node.allocatedBytes),
      modifiedAt(node.modifiedAt),
      isRemoved(node.flags.contains(FileNodeFlags::stale)) {}

bool InstalledApp::isApplePlatform() const {
    // The final dot is part of the test, so "com.applefoo.x" does not match; an application
    // without an identifier does not either.
    return bundleIdentifier && bundleIdentifier->starts_with("com.apple.");
}

std::optional<std::string> InstalledApp::uninstallBlocker(const std::optional<std::string>& ownBundleIdentifier) const {
    // The first reason that applies is the one given, so a removed application says so even if it
    // is also marked as running.
    if (isRemoved) return "Already moved to the Trash";
    // Both identifiers must be known; if either is missing, this test is passed over.
    if (ownBundleIdentifier && bundleIdentifier && *ownBundleIdentifier == *bundleIdentifier) return "This is Bytegarden";
    if (isApplePlatform()) return "Part of the operating system";
    if (isRunning) return "Quit it first";
    return std::nullopt;
}

std::int64_t AppCatalog::allocatedBytes() const {
    std::int64_t total = 0;
    for (const auto& app : apps) total = saturatingAdd(total, app.allocatedBytes);
    return total;
}

// Only direct children of each place are looked at: "Applications/Foo.app" is found, but
// "Applications/Tools/Foo.app" is not.
AppCatalog AppCatalog::build(const ScanSnapshot& snapshot, const FileNode& root, const ChildrenLookup& children) {
    std::vector<InstalledApp> apps;
    // A node that the lookup returns more than once is listed once.
    std::unordered_set<NodeID> seen;
    auto collectIn = [&](const FileNode& folder) {
        for (const auto& child : children(folder.id)) {
            // The name must be more than the ".app" ending alone. A Linux scan records the bundle
            // as the folder it is here.
            const bool folderKind = child.kind == FileKind::package || child.kind == FileKind::directory;
            if (folderKind && endsWith(child.displayName, ".app") &&
                child.displayName.size() > 4 && child.isUsable() && seen.insert(child.id).second)
                apps.emplace_back(child);
        }
    };
    // A package is not entered, even if its name is "Applications" or "Users".
    auto isOpenFolder = [](const FileNode& node) { return node.kind == FileKind::directory && node.isUsable(); };

    collectIn(root);
    for (const auto& child : children(root.id)) {
        if (!isOpenFolder(child)) continue;
        if (child.displayName == "Applications") {
            collectIn(child);
        } else if (child.displayName == "Users") {
            for (const auto& user : children(child.id)) {
                if (!isOpenFolder(user)) continue;
                for (const auto& folder : children(user.id))
                    if (isOpenFolder(folder) && folder.displayName == "Applications") collectIn(folder);
            }
        }
    }

    return ordered(snapshot.id, std::move(apps));
}

AppCatalog AppCatalog::ordered(const SnapshotID& snapshotID, std::vector<InstalledApp> apps) {
    // Each key pairs the composed name with the index in apps, so that a name is composed once and
    // not again in each comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(PathPolicy::composed(apps[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const auto& x = apps[a.second];
        const auto& y = apps[b.second];
        // Sizes 300, 500 (b) and 500 (a) come out as a, b, 300. Applications equal in size and
        // name keep the order they came in.
        if (x.allocatedBytes != y.allocatedBytes) return x.allocatedBytes > y.allocatedBytes;
        return a.first < b.first; // UTF-8 byte order is code point order
    });
    AppCatalog catalog{snapshotID, {}};
    catalog.apps.reserve(apps.size());
    // The keys hold indexes into apps, which therefore has to stay in its old order until this
    // copy is done.
    for (const auto& key : keys) catalog.apps.push_back(apps[key.second]);
    return catalog;
}

namespace RelatedFiles {

std::optional<std::string> safeComponent(const std::string& text) {
    if (!PathPolicy::isSafeComponent(text)) return std::nullopt;
    return text;
}

// With the home "Users/me" and the identifier "org.example.foo", one result is
// "Users/me/Library/Caches/org.example.foo". An empty home gives paths that start at "Library";
// one that is not a safe relative path gives no candidates at all.
std::vector<std::string> candidates(const std::optional<std::string>& bundleIdentifier, const std::string& appName,
                                    const std::string& homeRelativePath) {
    std::vector<std::string> out;
    if (!homeRelativePath.empty() && !PathPolicy::isSafeRelativePath(homeRelativePath)) return out;
    auto offer = [&](const std::string& path) {
        std::string full = homeRelativePath.empty() ? path : homeRelativePath + "/" + path;
        // The joined path is checked again as a whole. The search drops repeats, which arise when
        // the name equals the identifier: both then offer the same Application Support and Logs
        // folders.
        if (PathPolicy::isSafeRelativePath(full) && std::find(out.begin(), out.end(), full) == out.end())
            out.push_back(std::move(full));
    };
    // An identifier that is absent or no safe component adds nothing, but the name below is still
    // tried.
    if (auto id = bundleIdentifier ? safeComponent(*bundleIdentifier) : std::nullopt) {
        const std::string& i = *id;
        offer("Library/Application Support/" + i);
        offer("Library/Caches/" + i);
        offer("Library/Containers/" + i);
        offer("Library/Logs/" + i);
        offer("Library/Saved Application State/" + i + ".savedState");
        offer("Library/WebKit/" + i);
        offer("Library/HTTPStorages/" + i);
        offer("Library/HTTPStorages/" + i + ".binarycookies");
        offer("Library/Application Scripts/" + i);
        offer("Library/Preferences/" + i + ".plist");
        offer("Library/Cookies/" + i + ".binarycookies");
    }
    if (auto name = safeComponent(appName)) {
        offer("Library/Application Support/" + *name);
        offer("Library/Logs/" + *name);
    }
    return out;
}

} // namespace RelatedFiles
} // namespace bytegarden

std::size_t std::hash<bytegarden::InstalledApp>::operator()(const bytegarden::InstalledApp& a) const noexcept {
    // These are the fields that the defaulted equality compares. A value that equality ignores
    // must not be added, or equal applications could hash differently.
    return bytegarden::presentation_hash::fields(a.id, a.name, a.relativePath, a.logicalBytes, a.allocatedBytes,
                                                 a.modifiedAt, a.bundleIdentifier, a.isRunning, a.isOwnedByAnotherUser,
                                                 a.isRemoved, a.icon);
}

std::size_t std::hash<bytegarden::AppCatalog>::operator()(const bytegarden::AppCatalog& catalog) const noexcept {
    std::size_t seed = bytegarden::presentation_hash::fields(catalog.snapshotID, catalog.apps.size());
    // The applications are folded in by position, as equality also compares the two lists in
    // order.
    for (const auto& app : catalog.apps)
        seed = bytegarden::presentation_hash::combine(seed, bytegarden::presentation_hash::of(app));
    return seed;
}
