#include "BytegardenUI/AppModel.hpp"

namespace bytegarden {

// filled by the explore operations

void AppModel::drillDown(const NodeID&) {}

void AppModel::drillUp() {}

void AppModel::jump(const Breadcrumb&) {}

void AppModel::reveal(const NodeID&) {}

void AppModel::select(const std::optional<NodeID>&, bool) {}

void AppModel::setSelection(const std::unordered_set<NodeID>&) {}

void AppModel::moveSelection(int) {}

void AppModel::setSizeMode(SizeMode) {}

void AppModel::setColorMode(ColorMode) {}

void AppModel::updateTreemapScene(SceneSize, const NestedTreemapOptions&) {}

std::optional<FileNode> AppModel::node(const NodeID&) const { return std::nullopt; }

std::optional<std::filesystem::path> AppModel::url(const FileNode&) const { return std::nullopt; }

void AppModel::revealInFinder(const FileNode&) {}

void AppModel::quickLook(const FileNode&) {}

void AppModel::copyRelativePath(const FileNode&) {}

void AppModel::excludeName(const FileNode&) {}

} // namespace bytegarden
