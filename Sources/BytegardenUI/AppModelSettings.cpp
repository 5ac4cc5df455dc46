#include "BytegardenUI/AppModel.hpp"

namespace bytegarden {

// filled by the settings operations

void AppModel::setAnimationsEnabled(bool) {}

void AppModel::setPaletteStyle(PaletteStyle) {}

void AppModel::setDiagnosticsOptIn(bool) {}

void AppModel::addExclusion(const std::string&) {}

void AppModel::removeExclusion(const RuleID&) {}

ExclusionPolicy AppModel::exclusionPolicy() const { return ExclusionPolicy::empty(); }

void AppModel::clearLocalData() {}

} // namespace bytegarden
