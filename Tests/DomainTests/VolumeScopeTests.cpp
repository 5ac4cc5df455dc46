/*
 * Checks the volume scope record: the texts of its permission states, equality down to single
 * bookmark bytes and milliseconds, and a JSON form that survives a round trip and refuses bad
 * input. Each test starts from makeScope() and changes one thing at a time, so a failure points at
 * one field.
 */
#include "Domain/VolumeScope.hpp"

#include <gtest/gtest.h>

using namespace bytegarden;
using nlohmann::json;

namespace {

VolumeScope makeScope() {
    VolumeScope s;
    s.volumeUUID = "unknown";
    // Zero and high bytes show that the bookmark is handled as raw data, not text. The tests below
    // rely on there being five: one changes index 4, another cuts the length to 0 through 4.
    s.bookmark = {0x00, 0xFF, 0x10, 0x80, 0x7F};
    s.displayName = "Home \u00E9";
    s.permissionState = PermissionState::granted;
    s.createdAt = dateFromUnixSeconds(1765000000);
    s.updatedAt = dateFromUnixSeconds(1765000000.5);
    return s;
}

} // namespace

TEST(VolumeScope, PermissionStateTexts) {
    // In the order of allPermissionStates. The loop takes its length from that list, so a new
    // state needs its text here at the same position.
    const char* texts[] = {"granted", "denied", "partial", "unknown"};
    for (std::size_t i = 0; i < allPermissionStates.size(); ++i) {
        EXPECT_EQ(toText(allPermissionStates[i]), texts[i]);
        EXPECT_EQ(parsePermissionState(texts[i]), allPermissionStates[i]);
    }
    for (const char* bad : {"Granted", " granted", ""}) EXPECT_EQ(parsePermissionState(bad), std::nullopt) << bad;
}

TEST(VolumeScope, EqualityComparesBookmarkBytesDatesAndOptionals) {
    VolumeScope a = makeScope();
    VolumeScope b = a;
    b.bookmark = std::vector<std::uint8_t>(a.bookmark.begin(), a.bookmark.end());
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<VolumeScope>{}(a), std::hash<VolumeScope>{}(b));
    // Flips the lowest bit of the last byte, 0x7F to 0x7E. Before each later change b is set back
    // to a, so one field differs at a time.
    b.bookmark[4] ^= 1;
    EXPECT_NE(a, b);
    b = a;
    b.updatedAt += std::chrono::milliseconds(1);
    EXPECT_NE(a, b);
    b = a;
    // A capacity of zero is a known value and must not equal an unknown one.
    b.capacityBytes = 0;
    EXPECT_NE(a, b);
    b = a;
    b.filesystem = "";
    EXPECT_NE(a, b);
}

TEST(VolumeScope, CodedFormRoundTrips) {
    for (std::size_t length = 0; length < 5; ++length) { // every Base64 padding case
        VolumeScope s = makeScope();
        // One byte needs two padding signs, two bytes need one, three need none, and four start
        // the cycle again.
        s.bookmark.resize(length);
        json j = s;
        EXPECT_FALSE(j.contains("filesystem"));
        EXPECT_FALSE(j.contains("capacityBytes"));
        EXPECT_EQ(j.get<VolumeScope>(), s) << j.dump();
    }
    VolumeScope full = makeScope();
    full.filesystem = "ext4";
    full.capacityBytes = 500'000'000'000;
    full.permissionState = PermissionState::partial;
    json j = full;
    EXPECT_EQ(j["permissionState"], "partial");
    EXPECT_EQ(j["capacityBytes"], 500'000'000'000);
    // Unknown keys are passed over when decoding.
    j["ignored"] = true;
    EXPECT_EQ(j.get<VolumeScope>(), full);
}

TEST(VolumeScope, DecodingRejectsMissingKeysAndBadValues) {
    json j = makeScope();
    // The optional filesystem and capacityBytes are not listed, since a scope without them
    // decodes.
    for (const char* key : {"id", "volumeUUID", "bookmark", "displayName", "permissionState", "createdAt", "updatedAt"}) {
        json spoiled = j;
        spoiled.erase(key);
        EXPECT_ANY_THROW(spoiled.get<VolumeScope>()) << key;
    }
    const std::pair<const char*, json> bad[] = {
        {"permissionState", "revoked"}, {"permissionState", "Granted"}, {"bookmark", "not base64!"},
        {"bookmark", "AAA"},            {"bookmark", 12},               {"capacityBytes", "1"},
        {"createdAt", "2026"},
    };
    // Each value is put into a copy of a valid object, so it alone can cause the throw.
    for (const auto& [key, value] : bad) {
        json spoiled = j;
        spoiled[key] = value;
        EXPECT_ANY_THROW(spoiled.get<VolumeScope>()) << key << " " << value.dump();
    }
}
