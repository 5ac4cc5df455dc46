#include "BytegardenUI/AppModel.hpp"

namespace bytegarden {

// filled by the large files operations

void AppModel::showLargeFiles() {}

void AppModel::loadLargeFiles() {}

void AppModel::exportCSV(const std::vector<FileNode>&, const std::string&) {}

} // namespace bytegarden
