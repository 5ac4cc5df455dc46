#include "BytegardenUI/AppModel.hpp"

namespace bytegarden {

// filled by the snapshot and monitoring operations

void AppModel::open(const ScanSnapshot&, const std::optional<NodeID>&) {}

bool AppModel::isWatchingForChanges() const { return watcher_ != nullptr; }

void AppModel::acquireScopeAccess() {}

void AppModel::startMonitoring(const std::filesystem::path&) {}

void AppModel::stopMonitoring() {}

} // namespace bytegarden
