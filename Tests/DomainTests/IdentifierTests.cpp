/*
 * Checks the values that are stored and coded as text or numbers: identifiers, domain errors,
 * dates and one-key enumerations. Most tests take a value out to its stored form and back and
 * expect equality, then feed malformed or far-off input and expect a refusal or a limit. The
 * identifier tests also make many values on several threads to check order and uniqueness. Dates
 * are counted in nanoseconds from 1970 but coded as seconds from 2001, so several cases sit where
 * one of the two scales runs out of room.
 */
#include "Domain/Coding.hpp"
#include "Domain/Date.hpp"
#include "Domain/DomainError.hpp"
#include "Domain/Identifiers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <set>
#include <thread>
#include <vector>

using namespace bytegarden;

// Reads the text by position. The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at
// 8, 13, 18 and 23 and gives 36 characters in all.
TEST(Identifiers, FreshIdentifiersAreUpperCaseVersion7AndRoundTrip) {
    NodeID a, b;
    EXPECT_NE(a, b);
    auto text = a.storageValue();
    // Asserted rather than expected, because the fixed positions read below would lie outside a
    // shorter text.
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(text[i], '-');
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'A' && text[i] <= 'F')) << text;
    }
    // Position 14 opens the third group and holds the version digit.
    EXPECT_EQ(text[14], '7');
    // Position 19 opens the fourth group. Its top two bits are the variant, binary 10, which
    // leaves the digits 8, 9, A and B.
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(NodeID::fromStorageValue(text), a);
    EXPECT_EQ(a.description(), text);
}

// Made in sequence, on one thread or on several, identifiers ascend byte by byte: far more of them
// than one millisecond's clock can tell apart, so the random part carries the order. Each holds
// the version, the variant and the Unix time in milliseconds at which it was made.
TEST(Identifiers, FreshIdentifiersAscendAndHoldTheirTime) {
    const auto unixMilliseconds = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // The first six bytes hold the time with the highest byte first, so each step shifts by eight
    // bits and adds one byte: 01 then 02 gives 0x0102.
    const auto timeOf = [](const UUID& id) {
        std::uint64_t time = 0;
        for (int i = 0; i < 6; ++i) time = time << 8 | id.bytes[i];
        return time;
    };
    constexpr std::size_t perThread = 50'000;
    struct Case {
        const char* name;
        std::size_t threads;
    };
    for (const Case c : {Case{"one thread", 1}, Case{"four threads", 4}}) {
        SCOPED_TRACE(c.name);
        // One list for each thread, all in place before the threads start. Each thread appends to
        // its own list, so no lock is needed and the order within a list is the order of making.
        std::vector<std::vector<UUID>> made(c.threads);
        // Read before any thread starts, as the other bound is read after all have been joined, so
        // each identifier's time must lie between the two.
        const auto before = unixMilliseconds();
        {
            std::vector<std::thread> threads;
            for (auto& ids : made)
                threads.emplace_back([&ids] {
                    ids.reserve(perThread);
                    for (std::size_t i = 0; i < perThread; ++i) ids.push_back(NodeID().rawValue);
                });
            for (auto& thread : threads) thread.join();
        }
        const auto after = unixMilliseconds();
        std::set<UUID> all;
        for (const auto& ids : made) {
            for (std::size_t i = 0; i < ids.size(); ++i) {
                const UUID& id = ids[i];
                ASSERT_EQ(id.bytes[6] >> 4, 7) << id.text();
                ASSERT_EQ(id.bytes[8] >> 6, 2) << id.text();
                ASSERT_GE(timeOf(id), before) << id.text();
                ASSERT_LE(timeOf(id), after) << id.text();
                // Order is checked within one thread's list. Between threads there is no known
                // order of making, so those are compared for uniqueness through the set.
                if (i > 0) {
                    ASSERT_LT(ids[i - 1].bytes, id.bytes) << i;
                }
                ASSERT_EQ(UUID::parse(id.text()), id);
            }
            all.insert(ids.begin(), ids.end());
        }
        // A duplicate would shrink the set: four threads must leave exactly 200,000 entries.
        EXPECT_EQ(all.size(), c.threads * perThread) << "no identifier made twice";
    }
}

// Either letter case is read, but the value is written back in upper case, so both spellings give
// equal identifiers.
TEST(Identifiers, ParsingAcceptsOnlyTheCanonicalLayout) {
    const std::string upper = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
    std::string lower = upper;
    // The cast to unsigned char keeps tolower within its allowed range where char is signed.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto parsed = ScopeID::fromStorageValue(lower);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->storageValue(), upper);
    EXPECT_EQ(parsed, ScopeID::fromStorageValue(upper));

    // The last text has 36 characters and 32 hex digits like a good one, but its fourth hyphen is
    // one place late, so a check of length and digits alone would let it through. The one before
    // it ends in G, which is no hex digit.
    for (std::string bad : {std::string(), std::string("0A1B2C3D4E5F60718293A4B5C6D7E8F9"), "{" + upper + "}",
                            upper + " ", " " + upper, "urn:uuid:" + upper, std::string("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG"),
                            std::string("0A1B2C3D-4E5F-6071-8293A-4B5C6D7E8F9")})
        EXPECT_FALSE(ScopeID::fromStorageValue(bad)) << bad;
}

TEST(Identifiers, CodedFormIsTheUpperCaseText) {
    RuleID id;
    nlohmann::json j = id;
    EXPECT_EQ(j, id.storageValue());
    EXPECT_EQ(j.get<RuleID>(), id);
    // Text of the wrong layout and a value that is not text both fail with the JSON library's own
    // exception type, so one handler covers both.
    EXPECT_THROW(nlohmann::json("0A1B2C3D").get<RuleID>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(42).get<RuleID>(), nlohmann::json::exception);
}

TEST(DomainErrors, DescriptionsAndEquality) {
    auto t = DomainError::invalidTransition("completed", "running");
    EXPECT_STREQ(t.what(), "invalid transition completed \u2192 running");
    EXPECT_EQ(DomainError::invariantViolated("").description(), "invariant violated: ");
    EXPECT_EQ(t, DomainError::invalidTransition("completed", "running"));
    // Both errors carry "x" as their first text, so only the kind of error tells them apart.
    EXPECT_FALSE(DomainError::invalidTransition("x", "") == DomainError::invariantViolated("x"));
    std::hash<DomainError> hash;
    EXPECT_EQ(hash(t), hash(DomainError::invalidTransition("completed", "running")));
}

TEST(Dates, CodedAndStoredForms) {
    // 978307200 is 2001-01-01T00:00:00Z in Unix seconds, the zero of the reference scale, so half
    // a second more reads as 0.5 there. A half is exact in binary, which allows the plain equality
    // checks below.
    auto d = dateFromUnixSeconds(978307200.5);
    EXPECT_DOUBLE_EQ(referenceSeconds(d), 0.5);
    EXPECT_EQ(iso8601Milliseconds(d), "2001-01-01T00:00:00.500Z");
    // The form in whole seconds drops the fraction.
    EXPECT_EQ(iso8601Seconds(d), "2001-01-01T00:00:00Z");
    EXPECT_EQ(parseISO8601("2001-01-01T00:00:00.500Z"), d);
    EXPECT_EQ(parseISO8601("2001-01-01T00:00:00Z"), dateFromUnixSeconds(978307200));
    // Text in the right shape with a month 13 gives no date, just as text in no date shape does.
    EXPECT_FALSE(parseISO8601("2001-13-01T00:00:00Z"));
    EXPECT_FALSE(parseISO8601("yesterday"));
    EXPECT_EQ(CodedDate::decode(CodedDate::encode(d)), d);
}

TEST(Dates, StampedDatesSurviveCoding) {
    // Records stamped with now() must decode back equal, and so must the millisecond dates read
    // from storage; a double cannot carry every nanosecond, so now() stops at microseconds.
    for (int i = 0; i < 2000; ++i) {
        const Date stamped = now();
        // A Date ticks in nanoseconds, so a whole microsecond is a multiple of 1000 ticks.
        EXPECT_EQ(stamped.time_since_epoch().count() % 1000, 0);
        ASSERT_EQ(CodedDate::decode(CodedDate::encode(stamped)), stamped) << iso8601Milliseconds(stamped);
        // Each round moves a further day and an uneven number of microseconds, so the coding meets
        // many different fractions over more than five years.
        const Date later = stamped + std::chrono::microseconds(i * 7919 + 1) + std::chrono::hours(24 * i);
        ASSERT_EQ(CodedDate::decode(CodedDate::encode(later)), later) << iso8601Milliseconds(later);
    }
    auto stored = parseISO8601("2026-12-12T18:14:45.123Z");
    ASSERT_TRUE(stored);
    EXPECT_EQ(CodedDate::decode(CodedDate::encode(*stored)), *stored);
    // A number that is no whole microsecond is still read to the nearest nanosecond.
    EXPECT_EQ(CodedDate::decode(nlohmann::json(0.0000005)), dateFromUnixSeconds(978307200) + std::chrono::nanoseconds(500));
    // Any date read from a number codes back to that number, and so reads back equal.
    for (double seconds : {700'000'000.1, 700'000'000.125, -1.000000123, 123.456789012, 1.7e9 + 0.3, 0.0}) {
        const Date read = dateFromReferenceSeconds(seconds);
        // Exact equality is meant. Near 1.7e9 neighbouring doubles lie about 238 nanoseconds
        // apart, so rounding to a whole nanosecond stays close enough to lead back to the same
        // double.
        EXPECT_EQ(referenceSeconds(read), seconds);
        EXPECT_EQ(CodedDate::decode(CodedDate::encode(read)), read) << seconds;
        const Date unix = dateFromUnixSeconds(seconds);
        EXPECT_EQ(unixSeconds(unix), seconds);
        EXPECT_EQ(dateFromUnixSeconds(unixSeconds(unix)), unix) << seconds;
    }
}

// A signed 64-bit count of nanoseconds reaches about 9.22e9 seconds either side of 1970, roughly
// the years 1677 to 2262. Numbers beyond that give the nearest limit, while text beyond it gives
// no date.
TEST(Dates, FarOffValuesSaturateInsteadOfWrapping) {
    const Date latest = Date::max();
    const Date earliest = Date::min();
    EXPECT_EQ(dateFromUnixSeconds(1e11), latest);   // year 5138
    EXPECT_EQ(dateFromUnixSeconds(-1e11), earliest);
    EXPECT_EQ(dateFromReferenceSeconds(1e300), latest);
    EXPECT_EQ(dateFromReferenceSeconds(-1e300), earliest);
    EXPECT_EQ(CodedDate::decode(nlohmann::json(1e20)), latest);
    EXPECT_EQ(CodedDate::decode(nlohmann::json(-1e20)), earliest);
    EXPECT_LT(referenceSeconds(earliest), 0.0);
    EXPECT_GT(referenceSeconds(latest), 0.0);
    // 9e9 still fits and 1e10 is cut to the limit, so the order of the two survives.
    EXPECT_LT(dateFromUnixSeconds(9e9), dateFromUnixSeconds(1e10));
    // Just inside the earliest date, the offset from 2001 alone would not fit.
    EXPECT_GT(CodedDate::decode(nlohmann::json(-9.2e9 - 978307200.0 + 1e6)), earliest);
    // -9.3e9 seconds from 2001 would not fit in nanoseconds, but the same moment is -8,321,692,800
    // in Unix seconds, which does. The scales must be joined before the limit is applied.
    EXPECT_EQ(CodedDate::decode(nlohmann::json(-9.3e9)), dateFromUnixSeconds(-9.3e9 + 978307200.0));
    // File-system times: exact where a Date reaches, the nearest limit beyond it.
    EXPECT_EQ(dateFromUnixTime(1'700'000'000, 123'456'789).time_since_epoch().count(), 1'700'000'000'123'456'789);
    // The nanoseconds count forward even when the seconds are negative: -1 s plus 500,000,000 ns
    // is -0.5 s.
    EXPECT_EQ(dateFromUnixTime(-1, 500'000'000), dateFromUnixSeconds(-0.5));
    EXPECT_EQ(dateFromUnixTime(10'413'792'000, 0), latest);  // 2300-01-01
    EXPECT_EQ(dateFromUnixTime(std::numeric_limits<std::int64_t>::max(), 999'999'999), latest);
    EXPECT_EQ(dateFromUnixTime(std::numeric_limits<std::int64_t>::min(), 0), earliest);
    // The seconds fit by themselves, but the largest Date ends at .854775807 of that second, so
    // adding the nanoseconds would overflow.
    EXPECT_EQ(dateFromUnixTime(9'223'372'036, 999'999'999), latest);
    // Stored text names a date outside what a Date holds: no date, not a wrapped one.
    EXPECT_FALSE(parseISO8601("9999-12-31T23:59:59Z"));
    EXPECT_FALSE(parseISO8601("0001-01-01T00:00:00Z"));
    EXPECT_TRUE(parseISO8601("2200-01-01T00:00:00Z"));
}

TEST(Coding, OneKeyEnumerations) {
    // The unknown key "other" does not count towards the one key expected.
    EXPECT_EQ(oneKeyCase(nlohmann::json::parse(R"({"glob":{"_0":"*"},"other":1})"), {"glob", "prefix"}), "glob");
    // No known key, two known keys, an unknown key alone and a value that is no object all give
    // the same message.
    for (auto text : {R"({})", R"({"glob":{},"prefix":{}})", R"({"other":{}})", R"([])"}) {
        try {
            oneKeyCase(nlohmann::json::parse(text), {"glob", "prefix"});
            ADD_FAILURE() << text;
        } catch (const DecodingError& e) {
            EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
        }
    }
}
