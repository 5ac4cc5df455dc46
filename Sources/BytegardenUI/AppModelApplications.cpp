#include "BytegardenUI/AppModel.hpp"

namespace bytegarden {

// filled by the applications operations

void AppModel::refreshRunningState() {}

void AppModel::showApplications() {}

void AppModel::quitApplication(const InstalledApp&) {}

std::optional<std::filesystem::path> AppModel::iconURL(const InstalledApp&) const { return std::nullopt; }

void AppModel::beginUninstall(const InstalledApp&) {}

bool AppModel::uninstallChecksLibrary() const { return applicationsHomeRelativePath_.has_value(); }

bool AppModel::isCheckingRelatedFiles() const { return intent_.is<ScanIntent::Uninstall>() && scan_.has_value(); }

std::optional<std::string> AppModel::ownBundleIdentifier() { return std::nullopt; }

std::optional<std::string> AppModel::relativePath(const std::filesystem::path&, const std::filesystem::path&) {
    return std::nullopt;
}

void AppModel::buildCatalog(const ScanSnapshot&) {}

void AppModel::continueUninstall(const NodeID&, const std::vector<std::string>&, const ScanSnapshot&, bool) {}

void AppModel::finishUninstallIfNeeded(const CleanupReceipt&) {}

} // namespace bytegarden
