/*
 * Creates scopes from chosen folders and later reopens them from their stored bookmarks.
 * volumeScopeForSelectedURL() records the bookmark with the volume's facts; access() resolves that
 * bookmark and returns a ScopeAccess carrying the path and the action that ends the access.
 */
#include "Scan/BookmarkScopeResolver.hpp"

#include "Domain/Date.hpp"
#include "Domain/ScanOptions.hpp"
#include "Platform/Bookmark.hpp"
#include "Platform/DirectoryReading.hpp"
#include "Platform/VolumeInfo.hpp"

namespace bytegarden {
ScopeAccess BookmarkScopeResolver::access(const VolumeScope& scope) const {
    // The staleness report is ignored, and the stored bookmark is never refreshed.
    auto resolved = Bookmark::resolve(scope.bookmark);
    if (!resolved) throw ScanFailure(ScanFailureCode::scopeUnavailable, "The selected location could not be resolved.");
    // Nothing was started in this mode, so the release action is empty.
    if (!securityScoped_) return ScopeAccess(resolved->path, [] {});
    if (!Bookmark::startAccessing(resolved->path))
        throw ScanFailure(ScanFailureCode::scopeUnavailable, "Access to the selected location was not granted.");
    // The release action keeps its own copy of the path, because resolved is gone once this method
    // returns. It stops access under the same path it was started with.
    std::string path = resolved->path;
    return ScopeAccess(resolved->path, [path] { Bookmark::stopAccessing(path); });
}

std::optional<std::string> BookmarkScopeResolver::location(const VolumeScope& scope) const {
    return Bookmark::storedPath(scope.bookmark);
}

namespace ScopeBookmark {
std::vector<std::uint8_t> make(const std::string& url, bool) {
    // Security scope and plain bookmarks are the same record here.
    return Bookmark::make(url);
}
} // namespace ScopeBookmark

VolumeScope volumeScopeForSelectedURL(const std::string& url, const std::optional<std::string>& displayName,
                                      bool securityScoped) {
    // Made before the scope is filled in, so an error thrown here leaves no half-built scope.
    auto bookmark = ScopeBookmark::make(url, securityScoped);
    auto facts = VolumeInfo::facts(url);

    VolumeScope scope;
    scope.id = ScopeID();
    scope.volumeUUID = facts.uuid.value_or("unknown");
    scope.bookmark = std::move(bookmark);
    // Folder names are raw bytes; the display name is stored text.
    scope.displayName = displayName ? *displayName : decodeUTF8Lossy(lastPathComponent(url));
    scope.filesystem = facts.formatDescription;
    scope.capacityBytes = facts.totalCapacity;
    scope.permissionState = PermissionState::granted;
    scope.createdAt = now();
    scope.updatedAt = now();
    return scope;
}

} // namespace bytegarden
