#include "BytegardenUI/AppModel.hpp"

namespace bytegarden {

// filled by the start-up operations

void AppModel::loadPersisted() {}

void AppModel::loadHistory() {}

void AppModel::showWelcome() {}

void AppModel::showHistory() {}

void AppModel::showSettings() {}

void AppModel::showAbout() {}

void AppModel::showQueue() {}

void AppModel::backToExplore() {}

void AppModel::announce(const std::string&) {}

} // namespace bytegarden
