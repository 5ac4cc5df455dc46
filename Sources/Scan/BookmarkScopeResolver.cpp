#include "Scan/BookmarkScopeResolver.hpp"

#include "Domain/Date.hpp"
#include "Domain/ScanOptions.hpp"
#include "Platform/Bookmark.hpp"
#include "Platform/VolumeInfo.hpp"

namespace bytegarden {
namespace {

// Folder names are raw bytes; the scope's display name is stored text, so ill-formed UTF-8
// becomes U+FFFD.
std::string validUTF8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) length = 1;
        else if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        std::size_t valid = length == 0 ? 0 : 1;
        for (std::size_t k = 1; k < length && i + k < n; ++k) {
            unsigned char next = s[i + k];
            unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
            ++valid;
        }
        if (length != 0 && valid == length) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            i += valid == 0 ? 1 : valid;
        }
    }
    return out;
}

} // namespace

ScopeAccess BookmarkScopeResolver::access(const VolumeScope& scope) const {
    // The staleness report is ignored, and the stored bookmark is never refreshed.
    auto resolved = Bookmark::resolve(scope.bookmark);
    if (!resolved) throw ScanFailure(ScanFailureCode::scopeUnavailable, "The selected location could not be resolved.");
    if (!securityScoped_) return ScopeAccess(resolved->path, [] {});
    if (!Bookmark::startAccessing(resolved->path))
        throw ScanFailure(ScanFailureCode::scopeUnavailable, "Access to the selected location was not granted.");
    std::string path = resolved->path;
    return ScopeAccess(resolved->path, [path] { Bookmark::stopAccessing(path); });
}

namespace ScopeBookmark {
std::vector<std::uint8_t> make(const std::string& url, bool) {
    // Security scope and plain bookmarks are the same record here.
    return Bookmark::make(url);
}
} // namespace ScopeBookmark

VolumeScope volumeScopeForSelectedURL(const std::string& url, const std::optional<std::string>& displayName,
                                      bool securityScoped) {
    auto bookmark = ScopeBookmark::make(url, securityScoped);
    auto facts = VolumeInfo::facts(url);

    VolumeScope scope;
    scope.id = ScopeID();
    scope.volumeUUID = facts.uuid.value_or("unknown");
    scope.bookmark = std::move(bookmark);
    scope.displayName = displayName ? *displayName : validUTF8(lastPathComponent(url));
    scope.filesystem = facts.formatDescription;
    scope.capacityBytes = facts.totalCapacity;
    scope.permissionState = PermissionState::granted;
    scope.createdAt = now();
    scope.updatedAt = now();
    return scope;
}

} // namespace bytegarden
