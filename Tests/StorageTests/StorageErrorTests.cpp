/*
 * Pins the exact forms that storage errors, dates and UUIDs take as text or bytes, and that dates
 * and UUIDs read back from them while malformed input yields an empty optional instead of a value.
 */
#include "Storage/StorageDate.hpp"
#include "Storage/StorageError.hpp"
#include "Storage/UUIDBlob.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace bytegarden;

TEST(StorageErrorTest, TextsOfEveryCase) {
    struct Case {
        StorageError error;
        std::string text;
    };
    // The second path holds a quote, a backslash, a newline, a tab and byte 1: the first four come
    // out as two-character escapes, the last as its hex code in braces.
    std::vector<Case> cases = {
        {StorageError::unsafeRelativePath("../etc"), "unsafe relative path rejected: \"../etc\""},
        {StorageError::unsafeRelativePath("a\"b\\c\nd\te\x01"),
         "unsafe relative path rejected: \"a\\\"b\\\\c\\nd\\te\\u{1}\""},
        {StorageError::nodeCountMismatch(3, 0), "node count mismatch: expected 3, stored 0"},
        {StorageError::corruptRow("file_node"), "corrupt row in file_node"},
        {StorageError::nodeBelongsToOtherSnapshot(), "node belongs to a different snapshot"},
        {StorageError::parentNotInBatch(), "a node references a parent that is not part of the same commit"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.text);
}

TEST(StorageErrorTest, ComparedAndHashedWithPayload) {
    EXPECT_EQ(StorageError::corruptRow("a"), StorageError::corruptRow("a"));
    EXPECT_FALSE(StorageError::corruptRow("a") == StorageError::corruptRow("b"));
    // The same two numbers swapped must differ, so expected and stored count by position.
    EXPECT_FALSE(StorageError::nodeCountMismatch(1, 2) == StorageError::nodeCountMismatch(2, 1));
    // Three go in and two stay: the repeated error is dropped only if equal errors also hash
    // alike.
    std::unordered_set<StorageError> set = {StorageError::parentNotInBatch(), StorageError::parentNotInBatch(),
                                            StorageError::nodeBelongsToOtherSnapshot()};
    EXPECT_EQ(set.size(), 2u);
}

TEST(StorageDateTest, ThreeFractionDigitsInUtcAndBackWithinAMillisecond) {
    using namespace std::chrono;
    Date date = Date(seconds(1'700'000'000)) + nanoseconds(123'456'789);
    auto text = StorageDate::format(date);
    EXPECT_EQ(text, "2023-11-14T22:13:20.123Z");
    auto back = StorageDate::parse(text);
    ASSERT_TRUE(back);
    // The text keeps 123 of the 123.456789 milliseconds, so the date read back is 0.456789 ms off
    // and cannot be compared for equality.
    EXPECT_LT(abs(*back - date), milliseconds(1));
    EXPECT_EQ(StorageDate::parse("yesterday"), std::nullopt);
    EXPECT_EQ(StorageDate::parse(""), std::nullopt);
}

TEST(UUIDBlobTest, SixteenBytesInTextOrder) {
    auto uuid = *UUID::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    auto bytes = UUIDBlob::encode(uuid);
    // A first field stored in little-endian order would begin with 0x33 here.
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x11);
    EXPECT_EQ(bytes[15], 0xFF);
    EXPECT_EQ(UUIDBlob::decode(bytes), uuid);
    // One byte under and one over sixteen: a longer blob is refused, not cut to fit.
    std::vector<std::uint8_t> short15(15), long17(17);
    EXPECT_EQ(UUIDBlob::decode(short15), std::nullopt);
    EXPECT_EQ(UUIDBlob::decode(long17), std::nullopt);
}
