#pragma once
// The sixteen built-in storage-sink detectors, in the order the screens list them.
#include "Insights/StorageDetector.hpp"

#include <optional>
#include <string>
#include <vector>

namespace bytegarden::DetectorCatalog {

// The catalogue of this run: built once, by the first call of this or of settle() (safely from any
// thread), and never changed; every caller gets the same list.
const std::vector<StorageDetector>& all();
// The same, built with the download folder that the desktop's user folders name (relative to the
// home folder) when this is the first call: the start of the service graph settles it before the
// window lists the detectors. The catalogue reads no file itself; the home Trash is where the
// session's folders put it (UserFolders::homeTrash()).
const std::vector<StorageDetector>& settle(const std::optional<std::string>& downloadFolder);

// The catalogue for a home folder whose download folder has the given home-relative path (as the
// desktop's user folders name it): a name other than Downloads adds its own clause to "downloads".
std::vector<StorageDetector> build(const std::optional<std::string>& downloadFolder);

// False for the detectors whose places exist only on the other platform (Xcode, its simulators):
// they stay in the catalogue, but the sidebar does not offer them.
bool hasPlaceOnThisSystem(const StorageDetector& detector);
// The detectors the sidebar offers, in catalogue order.
const std::vector<StorageDetector>& usualSuspects();

} // namespace bytegarden::DetectorCatalog
