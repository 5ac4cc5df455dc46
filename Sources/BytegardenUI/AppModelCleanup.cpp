#include "BytegardenUI/AppModel.hpp"

namespace bytegarden {

// filled by the cleanup operations

void AppModel::enqueue(const std::vector<NodeID>&) {}

void AppModel::enqueue(const std::unordered_set<NodeID>&) {}

void AppModel::dequeue(const NodeID&) {}

void AppModel::clearQueue() {}

std::vector<FileNode> AppModel::queuedNodes() const { return {}; }

void AppModel::reviewQueue() {}

void AppModel::beginCleanupOfSelection() {}

void AppModel::beginCleanup(const std::vector<NodeID>&) {}

void AppModel::confirmCleanup() {}

void AppModel::dismissCleanup() {}

void AppModel::refreshAfterCleanup() {}

} // namespace bytegarden
