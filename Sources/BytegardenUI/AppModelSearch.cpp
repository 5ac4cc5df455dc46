#include "BytegardenUI/AppModel.hpp"

namespace bytegarden {

// filled by the search, insights and map filter operations

void AppModel::showSearch() {}

void AppModel::runSearch() {}

void AppModel::revealSearchResult(const SearchResult&) {}

void AppModel::showInsights() {}

void AppModel::loadInsights() {}

void AppModel::setKindFilter(CategoryColor, bool) {}

void AppModel::toggleKindFilter(CategoryColor) {}

void AppModel::toggleDetectorFilter(const std::string&) {}

void AppModel::clearFilters() {}

void AppModel::recomputeHighlights() {}

} // namespace bytegarden
