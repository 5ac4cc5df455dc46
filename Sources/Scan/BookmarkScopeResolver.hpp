#pragma once
// Scopes made from chosen folders and opened again through their bookmarks.
#include "Domain/VolumeScope.hpp"
#include "Scan/ScopeResolver.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {

// Opens a scope through its bookmark (Platform/Bookmark). With `securityScoped` the access is
// started on resolving and stopped on release, as a sandboxed application must.
class BookmarkScopeResolver final : public ScopeResolver {
public:
    explicit BookmarkScopeResolver(bool securityScoped) : securityScoped_(securityScoped) {}

    bool securityScoped() const noexcept { return securityScoped_; }

    // Throws ScanFailure scopeUnavailable "The selected location could not be resolved." when
    // nothing is left at the bookmarked path, and "Access to the selected location was not
    // granted." when access is refused. A stale bookmark that still resolves is used as it is.
    ScopeAccess access(const VolumeScope& scope) const override;
    // The path the bookmark holds.
    std::optional<std::string> location(const VolumeScope& scope) const override;

private:
    bool securityScoped_;
};

namespace ScopeBookmark {
// The bookmark bytes of a folder; the platform's error (std::system_error) is thrown unchanged.
std::vector<std::uint8_t> make(const std::string& url, bool securityScoped);
} // namespace ScopeBookmark

// A new scope for a folder the user picked: its bookmark, its volume's facts (UUID "unknown"
// and no file system or capacity when the volume tells nothing), the given display name (an
// empty one counts) or else the folder's last path component, permission granted.
// Throws the bookmark's error; no scope is made then.
VolumeScope volumeScopeForSelectedURL(const std::string& url, const std::optional<std::string>& displayName,
                                      bool securityScoped);

} // namespace bytegarden
