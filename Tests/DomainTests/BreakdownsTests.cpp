/*
 * Checks equality and hashing of the value types used in breakdowns and path rules, mainly by
 * putting near-identical values into unordered sets and counting what stays.
 */
#include "Domain/Breakdowns.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace bytegarden;

TEST(BreakdownEntries, IdentityIsTheLabel) {
    BreakdownEntry a{"mov", 1000, 2};
    BreakdownEntry b{"mov", 1000, 3};
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
    // Sharing an id does not make entries equal: the third value collapses into a, while b differs
    // in its last field and stays, leaving 2.
    std::unordered_set<BreakdownEntry> set{a, b, BreakdownEntry{"mov", 1000, 2}};
    EXPECT_EQ(set.size(), 2u);
}

TEST(PathClauses, EqualityByCaseAndPayload) {
    const PathClause clauses[] = {
        PathClause::nameEquals(".git", FileKind::directory),
        PathClause::nameEquals(".git"),
        PathClause::nameEquals(".GIT", FileKind::directory),
        PathClause::pathSuffix("Library/Caches"),
        PathClause::pathContains("Library/Caches"),
        PathClause::extensionIn({"dmg", "iso"}, 0),
        PathClause::extensionIn({"iso", "dmg"}, 0),
        PathClause::extensionIn({"dmg", "iso"}, 1),
        PathClause::largeFilesUnder("Downloads", 100),
        PathClause::largeFilesUnder("Downloads", 101),
    };
    std::unordered_set<PathClause> set;
    for (std::size_t i = 0; i < std::size(clauses); ++i) {
        // Compares all 10 * 10 pairs, so each clause must equal itself and differ from neighbours
        // that change one thing, such as letter case, extension order or a limit of 100 against
        // 101.
        for (std::size_t k = 0; k < std::size(clauses); ++k)
            EXPECT_EQ(clauses[i] == clauses[k], i == k) << i << " vs " << k;
        set.insert(clauses[i]);
        // The repeated insert must find the first copy, which needs equal hashes as well as
        // equality.
        set.insert(clauses[i]);
    }
    EXPECT_EQ(set.size(), std::size(clauses));
    EXPECT_EQ(PathClause::nameEquals("node_modules", FileKind::directory),
              PathClause::nameEquals("node_modules", FileKind::directory));
    EXPECT_EQ(std::hash<PathClause>{}(PathClause::extensionIn({"dmg"}, 5)),
              std::hash<PathClause>{}(PathClause::extensionIn({"dmg"}, 5)));
}
