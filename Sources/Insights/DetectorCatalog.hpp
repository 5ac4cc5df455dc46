#pragma once
// The sixteen built-in storage-sink detectors, in the order the screens list them.
#include "Insights/StorageDetector.hpp"

#include <vector>

namespace bytegarden::DetectorCatalog {

// Built once on first use (safely from any thread) and never changed; every caller gets the
// same list.
const std::vector<StorageDetector>& all();

} // namespace bytegarden::DetectorCatalog
