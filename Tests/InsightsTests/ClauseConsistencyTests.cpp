// The engine evaluates clauses in one pass over a snapshot; these tests hold it to the
// repository's clause query and breakdowns, which give the clauses their meaning.
#include "Insights/InsightsEngine.hpp"

#include "Support/SearchInsightsSnapshots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace bytegarden {
namespace {

using testing::StoredSnapshots;

// Stores one snapshot for each test and runs clause lists through the engine, so that its answer
// can be laid beside the repository's for the same snapshot.
class ClauseConsistencyTests : public ::testing::Test {
protected:
    StoredSnapshots stored;
    SnapshotID snapshotID;

    void SetUp() override {
        // Its path would match several clauses below, so a query that forgot to filter by snapshot
        // would return a row too many.
        stored.commit({{"other/Library/Caches/x", FileKind::regular, 5}});  // a neighbour snapshot
        // The entries come in near pairs: the same folder name in another case, "MyLibrary" beside
        // "Library", a file where a clause wants a folder, "50%_off" beside "50xoff". Most sizes
        // differ, so they fix the order of matches; dup/a and dup/b are equal, so size alone
        // cannot order them.
        snapshotID = stored.commit({
            {"Library/Caches/a.db", FileKind::regular, 11},
            {"x/library/caches/b.db", FileKind::regular, 13},
            {"LIBRARY/CACHES", FileKind::directory},
            {"MyLibrary/Caches/c", FileKind::regular, 17},
            {"Caches", FileKind::directory},
            {"deep/a/b/Caches/d", FileKind::regular, 19},
            {"50%_off/e.txt", FileKind::regular, 23},
            {"50xoff/f.txt", FileKind::regular, 29},
            {"Downloads/g.ISO", FileKind::regular, 31},
            {"Downloads/sub/h.iso", FileKind::regular, 37},
            {"downloads/i.iso", FileKind::regular, 41},
            {"OtherDownloads/j.iso", FileKind::regular, 43},
            {"Downloads/k.dmg", FileKind::directory},
            {"media/Film.MOV", FileKind::regular, 47},
            {"media/.mov", FileKind::regular, 53},
            {"media/link.mov", FileKind::symlink, 59},
            {"proj/node_modules/pkg/node_modules", FileKind::directory},
            {"proj/build", FileKind::regular, 61},
            {"Café/Ünïcode/naïve.txt", FileKind::regular, 67},
            {"café/x", FileKind::regular, 71},
            {"dup/a", FileKind::regular, 73},
            {"dup/b", FileKind::regular, 73},
        });
    }

    // Wraps the clauses in a single detector and returns its matches in the engine's order. The
    // repository's query gets clauses alone, with no collapsing to follow, so the comparison
    // relies on the default of collapseNested.
    std::vector<FileNode> engineMatches(const std::vector<PathClause>& clauses) {
        StorageDetector detector;
        detector.id = "probe";
        detector.clauses = clauses;
        auto report = InsightsEngine(stored.repository).run(snapshotID, {detector});
        // A detector without matches is left out of the report, so an empty report stands for an
        // empty match list.
        return report.results.empty() ? std::vector<FileNode>{} : report.results[0].matches;
    }
};

TEST_F(ClauseConsistencyTests, EveryClauseMatchesWhatTheRepositoryMatches) {
    // Each row is one clause list, and a node matches when at least one clause does. No expected
    // paths are written down: the repository's answer is the measure. Rows with "50%_" guard
    // against reading % and _ as SQL wildcards, since as a LIKE pattern "50%_off" would also fit
    // "50xoff". Sizes sit at or near the limits, such as 37 for Downloads/sub/h.iso against a
    // limit of 37.
    const std::vector<std::vector<PathClause>> table = {
        {PathClause::nameEquals("Caches")},
        {PathClause::nameEquals("caches")},
        {PathClause::nameEquals("Caches", FileKind::directory)},
        {PathClause::nameEquals("node_modules", FileKind::directory)},
        {PathClause::nameEquals("build", FileKind::directory)},
        {PathClause::nameEquals("build", FileKind::regular)},
        {PathClause::pathSuffix("Library/Caches")},
        {PathClause::pathSuffix("Caches")},
        {PathClause::pathSuffix("a/b/Caches")},
        {PathClause::pathSuffix("")},
        {PathClause::pathSuffix("Library/")},
        {PathClause::pathSuffix("Ünïcode/naïve.txt")},
        {PathClause::pathSuffix("ünïcode/naïve.txt")},
        {PathClause::pathSuffix("CAFÉ")},
        {PathClause::pathContains("")},
        {PathClause::pathContains("50%_")},
        {PathClause::pathContains("LIBRARY")},
        {PathClause::pathContains("é")},
        {PathClause::extensionIn({"iso"}, 0)},
        {PathClause::extensionIn({"ISO", "MOV"}, 40)},
        {PathClause::extensionIn({"mov"}, 48)},
        {PathClause::extensionIn({}, 0)},
        {PathClause::largeFilesUnder("Downloads", 0)},
        {PathClause::largeFilesUnder("Downloads", 37)},
        {PathClause::largeFilesUnder("50%_off", 0)},
        {PathClause::largeFilesUnder("", 0)},
        {PathClause::pathSuffix("Caches"), PathClause::nameEquals("Caches"), PathClause::pathContains("caches")},
        {PathClause::extensionIn({"iso"}, 0), PathClause::largeFilesUnder("Downloads", 0)},
        // The scanned folder is not known here: no folder at an absolute path is found.
        {PathClause::folderAt("/Library/Caches")},
        {},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE("clause list " + std::to_string(i));
        // Both sides stop at the same limit, and the lists are compared with their order, not as
        // sets.
        auto expected = stored.repository->nodes(snapshotID, table[i], InsightsEngine::matchLimit);
        EXPECT_EQ(engineMatches(table[i]), expected);
    }
}

// A folder at an absolute path is found by its path below the scanned folder, "/" here: byte for
// byte, folders only, the scanned folder itself too.
TEST_F(ClauseConsistencyTests, AFolderAtAnAbsolutePathMatchesWhatTheRepositoryMatches) {
    // The scanned folder is named before the commit that belongs to it. The member snapshotID is
    // then replaced, because engineMatches() reads it.
    stored.scanned("/");
    snapshotID = stored.commit({
        {"Library/Caches/a.db", FileKind::regular, 11},
        {"LIBRARY/CACHES", FileKind::directory},
        {"x/Library/Caches", FileKind::directory},
        {"Café/Ünïcode/naïve.txt", FileKind::regular, 67},
    });
    // Paths are cleaned before they are compared: in "/x/../Library//Caches/" the x and .. cancel
    // out and the extra slashes drop, which leaves Library/Caches below "/". A relative path finds
    // nothing, and "/" finds the scanned folder, whose relative path is empty. In the last row
    // both clauses match Library/Caches, which is still listed once.
    const std::vector<std::pair<std::vector<PathClause>, std::vector<std::string>>> table = {
        {{PathClause::folderAt("/Library/Caches")}, {"Library/Caches"}},
        {{PathClause::folderAt("/x/../Library//Caches/")}, {"Library/Caches"}},
        {{PathClause::folderAt("/library/caches")}, {}},
        {{PathClause::folderAt("/Library/Caches/a.db")}, {}},
        {{PathClause::folderAt("/Café/Ünïcode")}, {"Café/Ünïcode"}},
        {{PathClause::folderAt("/")}, {""}},
        {{PathClause::folderAt("Library/Caches")}, {}},
        {{PathClause::folderAt("/Library/Caches"), PathClause::pathSuffix("Library/Caches")},
         {"Library/Caches", "x/Library/Caches"}},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE("clause list " + std::to_string(i));
        auto expected = stored.repository->nodes(snapshotID, table[i].first, InsightsEngine::matchLimit);
        std::vector<std::string> paths;
        for (const auto& node : expected) paths.push_back(node.relativePath);
        // The table lists its paths in byte order, so the repository's own order is sorted away
        // here. The engine is compared with the unsorted list below.
        std::sort(paths.begin(), paths.end());
        // Checks the repository against written paths first, so that the two sides cannot pass by
        // agreeing on a wrong or empty answer.
        EXPECT_EQ(paths, table[i].second);
        EXPECT_EQ(engineMatches(table[i].first), expected);
    }
}

TEST_F(ClauseConsistencyTests, BreakdownsMatchTheRepository) {
    // Breakdowns do not depend on detectors, so an empty list is enough.
    auto report = InsightsEngine(stored.repository).run(snapshotID, {});
    EXPECT_EQ(report.kinds, stored.repository->kindBreakdown(snapshotID));
    auto extensions = stored.repository->extensionBreakdown(snapshotID, InsightsEngine::extensionLimit);
    // Equal totals may come in any order.
    auto sorted = [](std::vector<BreakdownEntry> list) {
        // Labels are unique within a breakdown, so sorting by label gives both lists one fixed
        // order. The loop below then checks the order by size that this sorting hides.
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
        return list;
    };
    EXPECT_EQ(sorted(report.extensions), sorted(extensions));
    for (std::size_t i = 1; i < report.extensions.size(); ++i)
        EXPECT_GE(report.extensions[i - 1].bytes, report.extensions[i].bytes);
}

} // namespace
} // namespace bytegarden
