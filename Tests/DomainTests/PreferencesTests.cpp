/*
 * Checks how preference keys, values and whole preferences are coded as JSON and read back. Keys
 * are plain texts matched exactly; a value is an object with one member named after its kind,
 * holding its content under "_0". Good values must come back equal, and malformed ones must throw.
 * A preference puts a key, a value and a date together, so its test relies on the forms checked
 * before it.
 */
#include "Domain/Coding.hpp"
#include "Domain/Preferences.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace bytegarden;
using nlohmann::json;

namespace {

// Returns the error's message so that a test can compare it. If decoding succeeds it returns a
// text that differs from the expected error, so a missing exception also fails the comparison.
std::string decodingErrorText(const json& j) {
    try {
        (void)j.get<PreferenceValue>();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(decoded)";
}

} // namespace

TEST(PreferenceKeys, RawTextsInOrderAndExactParsing) {
    const char* expected[] = {"theme",    "animationsEnabled", "diagnosticsConsentVersion", "snapshotRetentionCount",
                              "defaultScanConcurrency", "language", "accentTheme"};
    // Asserted first because the loop uses the key list's size to index the expected texts, and a
    // longer list would read past their end.
    ASSERT_EQ(allPreferenceKeys.size(), 7u);
    for (std::size_t i = 0; i < allPreferenceKeys.size(); ++i) {
        // Position matters as well as spelling: each key must stand at the same index as its text.
        EXPECT_EQ(toText(allPreferenceKeys[i]), expected[i]);
        EXPECT_EQ(parsePreferenceKey(expected[i]), allPreferenceKeys[i]);
        EXPECT_EQ(json(allPreferenceKeys[i]), expected[i]);
    }
    // Parsing respects letter case, so a capital first letter already makes the key unknown.
    EXPECT_EQ(parsePreferenceKey("AccentTheme"), std::nullopt);
    EXPECT_EQ(parsePreferenceKey(""), std::nullopt);
    EXPECT_THROW(json("Theme").get<PreferenceKey>(), std::exception);
    EXPECT_THROW(json(1).get<PreferenceKey>(), std::exception);
}

TEST(PreferenceValues, CodedFormsRoundTrip) {
    struct Case {
        PreferenceValue value;
        json coded;
    };
    const Case cases[] = {
        {PreferenceValue::fromBool(true), json{{"bool", {{"_0", true}}}}},
        {PreferenceValue::fromBool(false), json{{"bool", {{"_0", false}}}}},
        {PreferenceValue::fromString("classic"), json{{"string", {{"_0", "classic"}}}}},
        {PreferenceValue::fromString(""), json{{"string", {{"_0", ""}}}}},
        {PreferenceValue::fromInt(4), json{{"int", {{"_0", 4}}}}},
        {PreferenceValue::fromInt(INT64_MIN), json{{"int", {{"_0", INT64_MIN}}}}},
        {PreferenceValue::fromInt(INT64_MAX), json{{"int", {{"_0", INT64_MAX}}}}},
    };
    for (const auto& c : cases) {
        // Checks each direction by itself, so an error made the same way in both cannot cancel
        // out.
        EXPECT_EQ(json(c.value), c.coded);
        EXPECT_EQ(c.coded.get<PreferenceValue>(), c.value) << c.coded;
        // Goes through written text as well, where the smallest and largest 64-bit integers must
        // keep all their digits.
        EXPECT_EQ(json::parse(json(c.value).dump()).get<PreferenceValue>(), c.value);
    }
}

TEST(PreferenceValues, CasesNeverCompareEqualAcrossKinds) {
    auto one = PreferenceValue::fromInt(1);
    auto yes = PreferenceValue::fromBool(true);
    auto text = PreferenceValue::fromString("1");
    EXPECT_NE(one, yes);
    EXPECT_NE(one, text);
    EXPECT_NE(yes, text);
    // The second integer 1 equals the first and merges with it, so four entries leave three. The
    // boolean and the text stay apart although they look alike.
    std::unordered_set<PreferenceValue> set{one, yes, text, PreferenceValue::fromInt(1)};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(one.intValue(), 1);
    // Asking for another kind gives no value rather than a conversion.
    EXPECT_EQ(one.boolValue(), std::nullopt);
    EXPECT_EQ(yes.boolValue(), true);
    EXPECT_EQ(text.stringValue(), "1");
    EXPECT_EQ(text.intValue(), std::nullopt);
}

TEST(PreferenceValues, DecodingRejectsMalformedObjects) {
    // No known kind, two known kinds and a kind in the wrong letter case give the same message.
    EXPECT_EQ(decodingErrorText(json::object()), oneKeyErrorText);
    EXPECT_EQ(decodingErrorText(json{{"bool", {{"_0", true}}}, {"int", {{"_0", 1}}}}), oneKeyErrorText);
    EXPECT_EQ(decodingErrorText(json{{"Bool", {{"_0", true}}}}), oneKeyErrorText);
    // Unknown members beside one known case are ignored.
    EXPECT_EQ((json{{"bool", {{"_0", true}}}, {"other", 3}}.get<PreferenceValue>()), PreferenceValue::fromBool(true));

    // The kind is known in most of these, but its content is missing or of the wrong type. 1.5 is
    // not cut to 1, the text "4" is not read as a number, and 18446744073709551615 does not fit a
    // signed 64-bit integer.
    const json bad[] = {
        json{{"bool", json::object()}},
        json{{"bool", {{"_0", "true"}}}},
        json{{"bool", {{"_0", nullptr}}}},
        json{{"int", {{"_0", 1.5}}}},
        json{{"int", {{"_0", "4"}}}},
        json{{"int", {{"_0", 18446744073709551615ULL}}}},
        json{{"string", {{"_0", 3}}}},
        json{{"string", "classic"}},
        json::array(),
        json("classic"),
    };
    for (const auto& j : bad) EXPECT_THROW(j.get<PreferenceValue>(), std::exception) << j;
}

TEST(UserPreferences, CodedFormAndEquality) {
    // A quarter second is exact in binary, so the coded number can be compared directly.
    const Date when = dateFromReferenceSeconds(800'000'000.25);
    UserPreference preference{PreferenceKey::accentTheme, PreferenceValue::fromString("ember"), when};
    json coded = preference;
    EXPECT_EQ(coded, (json{{"key", "accentTheme"}, {"value", {{"string", {{"_0", "ember"}}}}}, {"updatedAt", 800'000'000.25}}));
    EXPECT_EQ(coded.get<UserPreference>(), preference);
    EXPECT_EQ(UserPreference::schemaVersion, 1);

    auto later = preference;
    // One millisecond is enough to make two preferences differ, and the hash must take the date
    // into account too.
    later.updatedAt += std::chrono::milliseconds(1);
    EXPECT_NE(later, preference);
    EXPECT_NE(std::hash<UserPreference>{}(later), std::hash<UserPreference>{}(preference));

    // The date is required: without it decoding throws instead of filling in a default.
    coded.erase("updatedAt");
    EXPECT_THROW(coded.get<UserPreference>(), std::exception);
    // The value and date are well formed here, so the failure comes from the unknown key.
    EXPECT_THROW((json{{"key", "Theme"}, {"value", {{"bool", {{"_0", true}}}}}, {"updatedAt", 0}}.get<UserPreference>()),
                 std::exception);
}
