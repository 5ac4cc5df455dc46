#pragma once
// The sixteen built-in storage-sink detectors, in the order the screens list them.
#include "Insights/StorageDetector.hpp"

#include <optional>
#include <string>
#include <vector>

namespace bytegarden::DetectorCatalog {

// Built once on first use (safely from any thread) and never changed; every caller gets the
// same list.
const std::vector<StorageDetector>& all();

// The catalogue for a home folder whose download folder has the given home-relative path (as the
// desktop's user folders name it): a name other than Downloads adds its own clause to "downloads".
std::vector<StorageDetector> build(const std::optional<std::string>& downloadFolder);

// False for the detectors whose places exist only on the other platform (Xcode, its simulators):
// they stay in the catalogue, but the sidebar does not offer them.
bool hasPlaceOnThisSystem(const StorageDetector& detector);
// The detectors the sidebar offers, in catalogue order.
const std::vector<StorageDetector>& usualSuspects();

} // namespace bytegarden::DetectorCatalog
