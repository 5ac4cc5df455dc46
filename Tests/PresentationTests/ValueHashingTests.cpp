/*
 * Verifies that the presentation values can be used as keys in hashed containers: an equal copy
 * must be found and a copy with a changed field must not. One helper runs both lookups, and the
 * test feeds it a value of each type together with a small function that makes the change.
 */
#include "Presentation/AppCatalog.hpp"
#include "Presentation/ExploreModel.hpp"
#include "Presentation/Palette.hpp"
#include "Presentation/ScanTexts.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace bytegarden;

namespace {
// An equal copy is found in a hashed set; a copy with one field changed is not.
template <class T, class Change>
void expectHashedByValue(const T& value, Change change) {
    std::unordered_set<T> set{value};
    T copy = value;
    EXPECT_TRUE(set.contains(copy));
    // The change must really alter the value; one that assigns what is already there would leave
    // the copy equal and fail the next check.
    change(copy);
    EXPECT_FALSE(set.contains(copy));
}
} // namespace

TEST(PresentationValues, HashFieldByField) {
    expectHashedByValue(Breadcrumb{NodeID(), "Music"}, [](Breadcrumb& b) { b.name = "music"; });
    expectHashedByValue(ExploreError(ExploreError::Case::snapshotHasNoRoot),
                        [](ExploreError& e) { e = ExploreError(ExploreError::Case::nodeNotInSnapshot); });
    expectHashedByValue(Palette::dark(), [](Palette& p) { p.danger = RGBA::hex(0x000000); });
    expectHashedByValue(categorySetFor(PaletteStyle::ember, ColorScheme::light),
                        [](CategorySet& s) { s.special = s.regular; });

    FileNode node(NodeID(), SnapshotID(), std::nullopt, std::nullopt, "Applications/Tool.app", "Tool.app",
                  FileKind::package, 10, 8, std::nullopt, 3, {}, std::nullopt);
    InstalledApp app(node);
    expectHashedByValue(app, [](InstalledApp& a) { a.isOwnedByAnotherUser = true; });
    expectHashedByValue(app, [](InstalledApp& a) { a.modifiedAt = Date{}; });
    // Repeating the same app changes only the length of the list, which must count too.
    expectHashedByValue(AppCatalog{SnapshotID(), {app}}, [](AppCatalog& c) { c.apps.push_back(c.apps.front()); });

    ScanProgress progress;
    // One unreadable item makes the label exist, so that resetting it below is a real change.
    progress.counters.inaccessibleCount = 1;
    expectHashedByValue(ScanProgressPresentation(progress),
                        [](ScanProgressPresentation& t) { t.inaccessibleLabel.reset(); });
    ScanSnapshot snapshot;
    expectHashedByValue(SnapshotSummary(snapshot), [](SnapshotSummary& s) { s.isPartial = true; });
}
