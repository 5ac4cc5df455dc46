#include "BytegardenUI/AppModel.hpp"
#include "Scan/BookmarkScopeResolver.hpp"

namespace bytegarden {

// filled by the scan flow operations

void AppModel::chooseAndScan(const std::optional<std::filesystem::path>&) {}

void AppModel::scanHome() {}

void AppModel::scanStartupDisk() {}

void AppModel::scanVolume() {}

void AppModel::scanApplications() {}

void AppModel::scanApplications(const std::filesystem::path&) {}

void AppModel::startScan(const std::filesystem::path&) {}

void AppModel::startScan(const VolumeScope&) {}

void AppModel::rescanActiveScope() {}

void AppModel::scanDroppedItems(const QList<QUrl>&) {}

void AppModel::scanIfDirectory(const std::filesystem::path&) {}

void AppModel::cancelScan() {}

VolumeScope AppModel::findOrCreateScope(const std::filesystem::path& url) {
    return volumeScopeForSelectedURL(url.string(), std::nullopt, false);
}

void AppModel::startScan(const VolumeScope&, const ScanOptions&) {}

void AppModel::handle(const ScanEvent&) {}

void AppModel::finishScan(const std::optional<SnapshotID>&, bool) {}

void AppModel::finishScan(const ScanFailure&) {}

} // namespace bytegarden
