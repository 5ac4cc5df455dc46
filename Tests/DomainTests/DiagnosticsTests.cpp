/*
 * Checks three layers that build on one another: sorting raw measurements into coarse buckets, the
 * exact texts of the enumerations, and the JSON form of DiagnosticEvent, which uses those texts as
 * values. The bucket tests run tables of boundary values, and the enumeration test compares each
 * listed value with a literal text. The event tests turn an event into json and back through
 * nlohmann's conversions, then compare the result with the original or expect an exception. The
 * tests share no state, so they can run in any order.
 */
#include "Domain/Diagnostics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace bytegarden;
using nlohmann::json;

// A lower bound belongs to its bucket and an upper bound to the next one: 9.999 stays in under10s,
// 10 moves to s10to30. Negative input lands in the lowest bucket. NaN makes every ordered
// comparison false, so a chain of less-than tests falls through to over5m as expected here, while
// a chain of at-least tests starting from the top would end in under10s.
TEST(DiagnosticBuckets, DurationsAtTheirBounds) {
    const std::pair<double, DurationBucket> cases[] = {
        {-5, DurationBucket::under10s},
        {0, DurationBucket::under10s},
        {9.999, DurationBucket::under10s},
        {10, DurationBucket::s10to30},
        {29.999, DurationBucket::s10to30},
        {30, DurationBucket::s30to60},
        {59.9, DurationBucket::s30to60},
        {60, DurationBucket::m1to5},
        {299.9, DurationBucket::m1to5},
        {300, DurationBucket::over5m},
        {std::numeric_limits<double>::infinity(), DurationBucket::over5m},
        {-std::numeric_limits<double>::infinity(), DurationBucket::under10s},
        {std::nan(""), DurationBucket::over5m},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports every wrong row, and the streamed
    // input tells which row it was.
    for (auto [seconds, bucket] : cases) EXPECT_EQ(makeDurationBucket(seconds), bucket) << seconds;
}

// Both ends of the 64-bit range need a bucket too. Plain comparisons handle them, whereas negating
// or scaling the count first could overflow.
TEST(DiagnosticBuckets, ItemCountsAtTheirBounds) {
    const std::pair<std::int64_t, ItemCountBucket> cases[] = {
        {INT64_MIN, ItemCountBucket::under1k}, {-1, ItemCountBucket::under1k},      {999, ItemCountBucket::under1k},
        {1'000, ItemCountBucket::k1to10},      {9'999, ItemCountBucket::k1to10},    {10'000, ItemCountBucket::k10to50},
        {49'999, ItemCountBucket::k10to50},    {50'000, ItemCountBucket::k50to250}, {249'999, ItemCountBucket::k50to250},
        {250'000, ItemCountBucket::over250k},  {INT64_MAX, ItemCountBucket::over250k},
    };
    for (auto [count, bucket] : cases) EXPECT_EQ(makeItemCountBucket(count), bucket) << count;
}

// A gigabyte is 10^9 bytes here. The row 10'000'000'000 proves it: with binary units the bound
// would be 10'737'418'240, and this value would still count as under10GB.
TEST(DiagnosticBuckets, BytesInDecimalGigabytes) {
    const std::pair<std::int64_t, BytesBucket> cases[] = {
        {-1, BytesBucket::under10GB},
        {9'999'999'999, BytesBucket::under10GB},
        {10'000'000'000, BytesBucket::gb10to100},
        {10'737'418'240, BytesBucket::gb10to100},
        {99'999'999'999, BytesBucket::gb10to100},
        {100'000'000'000, BytesBucket::gb100to500},
        {499'999'999'999, BytesBucket::gb100to500},
        {500'000'000'000, BytesBucket::over500GB},
        {INT64_MAX, BytesBucket::over500GB},
    };
    for (auto [bytes, bucket] : cases) EXPECT_EQ(makeBytesBucket(bytes), bucket) << bytes;
}

// The literals are paired with the domain arrays by index. Since each loop takes its bound from
// the domain array, a literal list must have the same length and order, and a new enumerator needs
// its text added here.
TEST(DiagnosticEnumerations, RawTextsAndExactParsing) {
    const char* durations[] = {"<10s", "10-30s", "30-60s", "1-5m", ">5m"};
    for (std::size_t i = 0; i < allDurationBuckets.size(); ++i) {
        EXPECT_EQ(toText(allDurationBuckets[i]), durations[i]);
        EXPECT_EQ(parseDurationBucket(durations[i]), allDurationBuckets[i]);
    }
    const char* counts[] = {"<1k", "1k-10k", "10k-50k", "50k-250k", ">250k"};
    for (std::size_t i = 0; i < allItemCountBuckets.size(); ++i) EXPECT_EQ(toText(allItemCountBuckets[i]), counts[i]);
    const char* bytes[] = {"<10GB", "10-100GB", "100-500GB", ">500GB"};
    for (std::size_t i = 0; i < allBytesBuckets.size(); ++i) EXPECT_EQ(toText(allBytesBuckets[i]), bytes[i]);
    const char* kinds[] = {"app_launch",           "scan_started",    "scan_completed", "scan_cancelled", "search_used",
                           "cleanup_plan_created", "trash_completed", "error"};
    for (std::size_t i = 0; i < allDiagnosticEventKinds.size(); ++i) {
        EXPECT_EQ(toText(allDiagnosticEventKinds[i]), kinds[i]);
        EXPECT_EQ(parseDiagnosticEventKind(kinds[i]), allDiagnosticEventKinds[i]);
    }
    const char* codes[] = {"permission_denied", "scope_unavailable", "storage_failure", "trash_failed", "internal_error"};
    for (std::size_t i = 0; i < allDiagnosticErrorCodes.size(); ++i) EXPECT_EQ(toText(allDiagnosticErrorCodes[i]), codes[i]);
    const char* routes[] = {"welcome", "scan",  "explore",  "search",     "cleanup", "history",
                            "settings", "about", "insights", "largeFiles", "apps"};
    for (std::size_t i = 0; i < allUIRoutes.size(); ++i) {
        EXPECT_EQ(toText(allUIRoutes[i]), routes[i]);
        EXPECT_EQ(parseUIRoute(routes[i]), allUIRoutes[i]);
    }
    // Parsing neither folds case nor accepts the C++ enumerator's spelling: appLaunch is refused
    // because the text is app_launch. Failure is an empty optional, not a default value.
    EXPECT_EQ(parseUIRoute("largefiles"), std::nullopt);
    EXPECT_EQ(parseDiagnosticEventKind("appLaunch"), std::nullopt);
    EXPECT_EQ(toText(CPUArchitecture::x86_64), "x86_64");
    EXPECT_EQ(parseCPUArchitecture("arm64"), CPUArchitecture::arm64);
    EXPECT_EQ(toText(DiagnosticOutcome::cancelled), "cancelled");
    EXPECT_EQ(parseDiagnosticOutcome("Partial"), std::nullopt);
}

TEST(DiagnosticEvents, MinimalRecordHasSixKeysAllAllowed) {
    DiagnosticEvent event(DiagnosticEventKind::scanStarted, "privacy-2026-09-01", "0.1.0", "12", CPUArchitecture::arm64);
    EXPECT_EQ(event.schemaVersion, 1);
    json coded = event;
    // Comparing whole objects also proves that unset optional fields are left out, since a key
    // holding null would make the objects unequal. The outer parentheses are needed because the
    // preprocessor would otherwise split the macro's arguments at the commas inside the braces.
    EXPECT_EQ(coded, (json{{"event", "scan_started"},
                           {"schema_version", 1},
                           {"consent_version", "privacy-2026-09-01"},
                           {"app_version", "0.1.0"},
                           {"os_major", "12"},
                           {"cpu_arch", "arm64"}}));
    EXPECT_EQ(coded.get<DiagnosticEvent>(), event);
    // Twelve is the six required keys plus six optional ones: three buckets, the route, the
    // outcome and the error code.
    EXPECT_EQ(DiagnosticEvent::allowedKeys().size(), 12u);
}

TEST(DiagnosticEvents, FullRecordRoundTripsWithSnakeCaseKeys) {
    DiagnosticEvent event(DiagnosticEventKind::error, "v", "1.0", "14", CPUArchitecture::x86_64, DurationBucket::m1to5,
                          ItemCountBucket::k10to50, BytesBucket::gb100to500, UIRoute::largeFiles, DiagnosticOutcome::failed,
                          DiagnosticErrorCode::trashFailed);
    json coded = event;
    EXPECT_EQ(coded.size(), 12u);
    // With twelve coded keys, each of them allowed, and twelve allowed keys in all, the two sets
    // are the same.
    for (const auto& [key, value] : coded.items()) EXPECT_TRUE(DiagnosticEvent::allowedKeys().count(key)) << key;
    EXPECT_EQ(coded["duration_bucket"], "1-5m");
    EXPECT_EQ(coded["ui_route"], "largeFiles");
    EXPECT_EQ(coded["error_code"], "trash_failed");
    auto decoded = coded.get<DiagnosticEvent>();
    EXPECT_EQ(decoded, event);
    EXPECT_EQ(std::hash<DiagnosticEvent>{}(decoded), std::hash<DiagnosticEvent>{}(event));
}

// The constructor sets version 1, but decoding keeps the stored 2, which alone makes the events
// unequal. The unrelated key is ignored, and an empty consent version is accepted.
TEST(DiagnosticEvents, DecodingKeepsTheVersionAndRejectsBadRecords) {
    DiagnosticEvent event(DiagnosticEventKind::appLaunch, "", "1", "14", CPUArchitecture::arm64);
    json coded = event;
    coded["schema_version"] = 2;
    coded["unrelated"] = "ignored";
    auto decoded = coded.get<DiagnosticEvent>();
    EXPECT_EQ(decoded.schemaVersion, 2);
    EXPECT_NE(decoded, event);

    // Both helpers start from a fresh coding of the valid event, so a bad record differs from a
    // good one in a single key and the exception can be put down to that key.
    auto without = [&](const char* key) {
        json j = event;
        j.erase(key);
        return j;
    };
    auto with = [&](const char* key, json value) {
        json j = event;
        j[key] = std::move(value);
        return j;
    };
    // Covers absent required keys, texts in the wrong case, and values of the wrong JSON type.
    // Optional fields may be absent, but one that is present must still parse. A version of 1.5 is
    // refused, not cut to 1.
    const json bad[] = {
        without("cpu_arch"), without("event"), without("schema_version"), without("consent_version"),
        with("event", "launch"), with("cpu_arch", "ARM64"), with("schema_version", "1"), with("os_major", 14),
        with("ui_route", "largefiles"), with("bytes_bucket", "<10gb"),
        // Beyond a signed 64-bit integer: refused, not wrapped to a negative version.
        with("schema_version", std::numeric_limits<std::uint64_t>::max()), with("schema_version", 1.5),
    };
    for (const auto& j : bad) EXPECT_THROW(j.get<DiagnosticEvent>(), std::exception) << j;
    // Shows that the helper can also produce a record that decodes, so the failures above come
    // from the values. On the next line, null in an optional field reads as absent.
    EXPECT_EQ(with("ui_route", "largeFiles").get<DiagnosticEvent>().uiRoute, UIRoute::largeFiles);
    EXPECT_EQ(with("outcome", nullptr).get<DiagnosticEvent>().outcome, std::nullopt);
}
