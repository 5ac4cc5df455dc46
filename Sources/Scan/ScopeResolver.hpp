#pragma once
// Turning a stored scope back into its folder, with access held until released.
#include "Domain/VolumeScope.hpp"

#include <functional>
#include <optional>
#include <string>

namespace bytegarden {

// An opened scope: the folder's location and what ends the access to it.
class ScopeAccess {
public:
    using ReleaseHandler = std::function<void()>;

    // `url` is the folder's absolute path as raw bytes, not percent-encoded.
    ScopeAccess(std::string url, ReleaseHandler release) : url_(std::move(url)), releaseHandler_(std::move(release)) {}

    const std::string& url() const noexcept { return url_; }
    // The last piece of the path ("/" for the file system root).
    std::string lastPathComponent() const;

    // Runs the release handler; every call runs it again. Holders call it once.
    void release() const {
        if (releaseHandler_) releaseHandler_();
    }

private:
    std::string url_;
    ReleaseHandler releaseHandler_;
};

class ScopeResolver {
public:
    virtual ~ScopeResolver() = default;
    // Throws ScanFailure (scopeUnavailable) when the scope cannot be opened.
    virtual ScopeAccess access(const VolumeScope& scope) const = 0;
    // Where the scope's folder is, as far as the scope itself tells without asking the file
    // system (the folder may not answer); none when it does not tell.
    virtual std::optional<std::string> location(const VolumeScope&) const { return std::nullopt; }
};

// The last piece of a path: trailing slashes ignored, "/" for the root, the text itself
// when it has no slash.
std::string lastPathComponent(const std::string& path);

} // namespace bytegarden
