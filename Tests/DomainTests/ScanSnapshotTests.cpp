/*
 * Checks that a snapshot comes back from JSON exactly as it went in, and that damaged JSON is
 * refused rather than repaired. One filled-in snapshot is the base: tests encode it, then spoil a
 * single key or field at a time, so each failure has one cause. The last test covers equality and
 * hashing.
 */
#include "Domain/ScanSnapshot.hpp"

#include <gtest/gtest.h>

using namespace bytegarden;
using nlohmann::json;

namespace {

ScanSnapshot makeSnapshot() {
    ScanSnapshot s;
    s.createdAt = dateFromUnixSeconds(1765000000.25);
    s.completeness = SnapshotCompleteness::partial;
    // Close to the top of the signed 64-bit range, which ends at about 9.22e18, so the exact round
    // trip is tested on a very large count.
    s.logicalBytes = 9'000'000'000'000'000'000;
    s.allocatedBytes = 4096;
    s.inaccessibleBytes = 10;
    s.inaccessibleCount = 2;
    s.nodeCount = 3;
    s.rootNodeID = NodeID();
    s.engineVersion = "scan-engine-0.1.0";
    s.accountingPolicyVersion = "accounting-1";
    s.exclusionPolicyVersion = "limited-to-2-paths";
    return s;
}

} // namespace

TEST(ScanSnapshot, CompletenessTexts) {
    EXPECT_EQ(allSnapshotCompleteness[0], SnapshotCompleteness::complete);
    EXPECT_EQ(toText(SnapshotCompleteness::partial), "partial");
    EXPECT_EQ(parseSnapshotCompleteness("partial"), SnapshotCompleteness::partial);
    EXPECT_EQ(parseSnapshotCompleteness("complete"), SnapshotCompleteness::complete);
    for (const char* bad : {"Partial", "incomplete", ""}) EXPECT_EQ(parseSnapshotCompleteness(bad), std::nullopt);
}

TEST(ScanSnapshot, CodedFormRoundTripsWithExactByteCounts) {
    ScanSnapshot s = makeSnapshot();
    json j = s;
    EXPECT_EQ(j["logicalBytes"].get<std::int64_t>(), 9'000'000'000'000'000'000);
    EXPECT_EQ(j["completeness"], "partial");
    EXPECT_EQ(j["createdAt"], referenceSeconds(s.createdAt));
    EXPECT_EQ(j.get<ScanSnapshot>(), s);

    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The 13 required keys plus rootNodeID, which is set here. A new field in the coded form
    // changes this count.
    EXPECT_EQ(keys.size(), 14u);

    // A snapshot without a root is valid: its key is left out, and decoding must give back an
    // empty value.
    s.rootNodeID.reset();
    json noRoot = s;
    EXPECT_FALSE(noRoot.contains("rootNodeID"));
    EXPECT_EQ(noRoot.get<ScanSnapshot>(), s);
}

TEST(ScanSnapshot, SnapshotStampedNowRoundTrips) {
    // The scan run stamps createdAt with now(); the coded form must give that snapshot back.
    for (int i = 0; i < 200; ++i) {
        // Many clock readings give many different fractions of a second. A single reading could
        // survive the conversion by luck and hide a rounding error.
        ScanSnapshot s = makeSnapshot();
        s.createdAt = now();
        s.rootNodeID.reset();
        ASSERT_EQ(json(s).get<ScanSnapshot>(), s) << iso8601Milliseconds(s.createdAt);
    }
}

TEST(ScanSnapshot, DecodingRejectsMissingKeysAndUnknownCompleteness) {
    json j = makeSnapshot();
    // rootNodeID is missing from this list because it is the one key that may be absent.
    for (const char* key : {"id", "scopeID", "jobID", "createdAt", "completeness", "logicalBytes", "allocatedBytes",
                            "inaccessibleBytes", "inaccessibleCount", "nodeCount", "engineVersion",
                            "accountingPolicyVersion", "exclusionPolicyVersion"}) {
        json spoiled = j;
        spoiled.erase(key);
        EXPECT_ANY_THROW(spoiled.get<ScanSnapshot>()) << key;
    }
    json bad = j;
    bad["completeness"] = "Partial";
    EXPECT_ANY_THROW(bad.get<ScanSnapshot>());
    bad = j;
    // A fractional count must be refused, not cut down to 2.
    bad["nodeCount"] = 2.5;
    EXPECT_ANY_THROW(bad.get<ScanSnapshot>());
    bad = j;
    // The value still fits an unsigned 64-bit number, so the JSON holds it intact and the refusal
    // has to come from decoding.
    bad["logicalBytes"] = 18'000'000'000'000'000'000u; // beyond Int64
    EXPECT_ANY_THROW(bad.get<ScanSnapshot>());
}

TEST(ScanSnapshot, EqualityCoversTheCreationTime) {
    ScanSnapshot a = makeSnapshot();
    ScanSnapshot b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ScanSnapshot>{}(a), std::hash<ScanSnapshot>{}(b));
    // The smallest step tested is one nanosecond, so equality must not compare times rounded to
    // milliseconds.
    b.createdAt += std::chrono::nanoseconds(1);
    EXPECT_NE(a, b);
    b = a;
    b.rootNodeID.reset();
    EXPECT_NE(a, b);
}
