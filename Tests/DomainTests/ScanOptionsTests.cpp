/*
 * Covers the settings a scan is given and the values it reports back: failures, warnings and
 * events, plus the sequences that can deliver them. The options are cleaned once, in the
 * constructor, and then asked whether a path lies on an included path. Events and warnings each
 * hold one of several cases, read through as<T>(). The sequence tests read an array or a channel
 * through the same interface until it ends or fails.
 */
#include "Domain/ScanOptions.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace bytegarden;
using namespace std::chrono_literals;

namespace {

// Fixes the interval, the exclusions and the warning limit, so a test varies just the concurrency
// and the included paths.
ScanOptions makeOptions(std::int64_t concurrency, std::vector<std::string> includeOnly = {}) {
    return ScanOptions(concurrency, 100ms, ExclusionPolicy::empty(), 200, std::move(includeOnly));
}

} // namespace

TEST(ScanOptions, ConcurrencyIsAtLeastOne) {
    // The constructor raises anything below 1 to 1 and applies no upper limit to these values:
    // 1000 stays 1000.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1}, {-5, 1}, {1, 1}, {6, 6}, {1000, 1000}};
    for (auto [given, expected] : cases) EXPECT_EQ(makeOptions(given).maxConcurrency, expected) << given;
    ScanOptions options = makeOptions(3);
    options.maxConcurrency = 0; // later assignments are stored unchanged
    EXPECT_EQ(options.maxConcurrency, 0);
}

TEST(ScanOptions, KeepsOnlySafeNonEmptyIncludedPathsInOrder) {
    using namespace std::string_literals;
    // Dropped are the empty and the absolute path, those with an empty, "." or ".." piece, the
    // trailing "/", and the one with a zero byte. The s suffix matters: without it the text would
    // end at the zero byte and arrive as the acceptable path "bad". What remains keeps its order
    // and its duplicate.
    ScanOptions options = makeOptions(6, {"", "/Users", "a//b", "a/./b", "../x", "a/", "Library/Caches/example",
                                          "bad\0path"s, "Applications/X.app", "Library/Caches/example"});
    EXPECT_EQ(options.includeOnly,
              (std::vector<std::string>{"Library/Caches/example", "Applications/X.app", "Library/Caches/example"}));
    EXPECT_TRUE(options.isLimited());
    EXPECT_EQ(options.maxWarnings, 200);
    EXPECT_EQ(options.progressInterval, 100ms);
    EXPECT_EQ(options.exclusionPolicy.version, "none");
}

TEST(ScanOptions, IncludedPathTest) {
    ScanOptions options = makeOptions(6, {"Library/Caches/example"});
    // The test works in both directions. Folders above an included path count, since a walk must
    // pass through "Library" to reach "Library/Caches/example", and so does what lies below it.
    for (const char* p : {"Library", "Library/Caches", "Library/Caches/example", "Library/Caches/example/data"})
        EXPECT_TRUE(options.isOnIncludedPath(p)) << p;
    // Pieces are compared whole and by exact case, so neither "Lib" nor "Library/Caches/example2"
    // counts. The empty path does not count either.
    for (const char* p : {"Library/Cache", "Library/Caches/example2", "Documents", "", "Lib", "library/caches"})
        EXPECT_FALSE(options.isOnIncludedPath(p)) << p;

    ScanOptions unlimited = makeOptions(6);
    EXPECT_FALSE(unlimited.isLimited());
    // Without a list the answer is false for these paths, although nothing is limited. Callers
    // have to ask isLimited() first, or an unlimited scan would look as if it included nothing.
    for (const char* p : {"", "Library", "a/b"}) EXPECT_FALSE(unlimited.isOnIncludedPath(p)) << p;
}

TEST(ScanOptions, EqualityAndHash) {
    ScanOptions a = makeOptions(6, {"a"});
    ScanOptions b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ScanOptions>{}(a), std::hash<ScanOptions>{}(b));
    // A single nanosecond counts, so the interval must not be rounded to milliseconds when stored
    // or compared.
    b.progressInterval = 100ms + 1ns;
    EXPECT_NE(a, b);
    b = a;
    b.exclusionPolicy.version = "user-1";
    EXPECT_NE(a, b);
}

TEST(ScanFailure, DescriptionAndCodes) {
    ScanFailure failure(ScanFailureCode::rootInaccessible, "The selected location is not a readable folder.");
    EXPECT_EQ(failure.description(), "rootInaccessible: The selected location is not a readable folder.");
    EXPECT_STREQ(failure.what(), "rootInaccessible: The selected location is not a readable folder.");
    // what() returns a pointer to finished text, so both setters have to renew that text.
    // Otherwise it would still name rootInaccessible after the change.
    failure.setCode(ScanFailureCode::storageFailure);
    failure.setMessage("disk full");
    EXPECT_STREQ(failure.what(), "storageFailure: disk full");
    EXPECT_EQ(failure, ScanFailure(ScanFailureCode::storageFailure, "disk full"));
    EXPECT_NE(failure, ScanFailure(ScanFailureCode::internalError, "disk full"));

    const char* texts[] = {"scopeUnavailable", "rootInaccessible", "storageFailure", "internalError"};
    for (const char* t : texts) EXPECT_EQ(toText(*parseScanFailureCode(t)), t);
    for (const char* bad : {"StorageFailure", "", "storagefailure"}) EXPECT_EQ(parseScanFailureCode(bad), std::nullopt);
    EXPECT_EQ(nlohmann::json(ScanFailureCode::internalError), "internalError");
    EXPECT_EQ(nlohmann::json("scopeUnavailable").get<ScanFailureCode>(), ScanFailureCode::scopeUnavailable);
    EXPECT_ANY_THROW(nlohmann::json("nope").get<ScanFailureCode>());

    // Thrown and caught as the stream's error.
    try {
        throw ScanFailure(ScanFailureCode::internalError, "x");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "internalError: x");
    }
}

TEST(ScanWarning, ComparesByCaseThenPayload) {
    RuleID rule;
    // Five warnings go in and four remain: the two with path "a" and error 13 are equal and must
    // hash alike. The same path with error 2, or as an excluded case, stays separate.
    std::unordered_set<ScanWarning> set{ScanWarning::inaccessible("a", 13), ScanWarning::inaccessible("a", 13),
                                        ScanWarning::inaccessible("a", 2), ScanWarning::excluded("a", rule),
                                        ScanWarning::warningsSuppressed(3)};
    EXPECT_EQ(set.size(), 4u);
    // A newly made RuleID differs from the first one, so the payload alone makes these unequal.
    EXPECT_NE(ScanWarning::excluded("a", rule), ScanWarning::excluded("a", RuleID()));
    // as<T>() gives a null pointer when the warning holds another case, so the ASSERT guards the
    // access in the next line.
    ASSERT_NE(ScanWarning::inaccessible("x/y", 13).as<ScanWarning::Inaccessible>(), nullptr);
    EXPECT_EQ(ScanWarning::inaccessible("x/y", 13).as<ScanWarning::Inaccessible>()->errorNumber, 13);
    EXPECT_EQ(ScanWarning::warningsSuppressed(3).as<ScanWarning::Excluded>(), nullptr);
}

TEST(ScanEvent, CasesCarryTheirPayloads) {
    JobID job;
    SnapshotID snapshot;
    // The event is a temporary that lives until the end of the statement, so the pointer from
    // as<T>() is used at once and not stored.
    EXPECT_EQ(ScanEvent::started(job).as<ScanEvent::Started>()->jobID, job);
    EXPECT_EQ(ScanEvent::completed(snapshot).as<ScanEvent::Completed>()->snapshotID, snapshot);
    EXPECT_EQ(ScanEvent::cancelled(std::nullopt).as<ScanEvent::Cancelled>()->snapshotID, std::nullopt);
    ScanCounters counters;
    counters.visited = 7;
    ScanProgress progress{ScanPhase::enumerating, counters, 250ms};
    // Progress events carry a ScanProgress directly, so as<T>() is asked for that type and not for
    // a nested case type.
    auto event = ScanEvent::progress(progress);
    ASSERT_NE(event.as<ScanProgress>(), nullptr);
    EXPECT_EQ(*event.as<ScanProgress>(), progress);
    EXPECT_EQ(event.as<ScanWarning>(), nullptr);
}

TEST(AsyncArray, YieldsElementsThenEndsForGood) {
    AsyncArray<int> empty(std::vector<int>{});
    auto it0 = empty.makeAsyncIterator();
    EXPECT_EQ(it0.next(), std::nullopt);
    // Asking again after the end is allowed and gives nothing again.
    EXPECT_EQ(it0.next(), std::nullopt);

    AsyncArray<std::string> pair(std::vector<std::string>{"a", "b"});
    auto it = pair.makeAsyncIterator();
    EXPECT_EQ(it.next(), "a");
    EXPECT_EQ(it.next(), "b");
    EXPECT_EQ(it.next(), std::nullopt);
    EXPECT_EQ(it.next(), std::nullopt);
    // base counts the elements handed out. It stays at 2 although next() was called twice more
    // past the end.
    EXPECT_EQ(it.base, 2u);
    // Iterators are independent of each other.
    auto again = pair.makeAsyncIterator();
    EXPECT_EQ(again.next(), "a");
}

TEST(AsyncSequence, ExposesAnArrayAndReadsOtherSourcesToTheEnd) {
    AsyncSequence<int> fromArray(AsyncArray<int>(std::vector<int>{1, 2, 3}));
    // asArray() is non-null for a sequence made from an array, and null for the channel below, so
    // callers can take the elements without iterating.
    ASSERT_NE(fromArray.asArray(), nullptr);
    EXPECT_EQ(fromArray.asArray()->elements(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(fromArray.collect(), (std::vector<int>{1, 2, 3}));

    auto channel = AsyncChannel<int>::make();
    channel->push(4);
    channel->push(5);
    // Closing does not discard what was pushed: 4 and 5 still arrive. collect() reads to the end,
    // and nothing else here would end the channel.
    channel->close();
    AsyncSequence<int> fromChannel(channel);
    EXPECT_EQ(fromChannel.asArray(), nullptr);
    EXPECT_EQ(fromChannel.collect(), (std::vector<int>{4, 5}));

    auto failing = AsyncChannel<int>::make();
    failing->push(1);
    // The failure comes after a pushed value, yet collect() throws instead of returning the
    // partial list, and the error keeps its type ScanFailure.
    failing->fail(ScanFailure(ScanFailureCode::internalError, "boom"));
    AsyncSequence<int> fromFailing(failing);
    EXPECT_THROW(fromFailing.collect(), ScanFailure);
}
