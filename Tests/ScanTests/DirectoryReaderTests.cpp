/*
 * Checks the folder-reading layer against real entries on disk: the metadata of each kind of
 * entry, the stored names made from raw ones, and the way back from a stored name to the raw one.
 * Each test builds its own temporary trees, so no state passes between them. Two tests use the
 * same four clashing names, because the numbering that entryNames gives them is what rawEntryName
 * has to undo.
 */
#include "Scan/DirectoryReader.hpp"

#include "ScanTests/DirectoryWalkerTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace bytegarden;
using bytegarden::walktest::TempTree;

TEST(DirectoryReader, MetadataDescribesEachKindWithoutFollowingLinks) {
    TempTree tree;
    tree.file("ten", "0123456789");
    tree.folder("plain.d");
    tree.symlink("plain.d", "link");
    ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0600), 0);
    tree.file(".hidden");

    auto ten = DirectoryReader::metadata(tree.path("ten"), "ten");
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->name, "ten");
    EXPECT_EQ(ten->kind, FileKind::regular);
    EXPECT_EQ(ten->logicalBytes, 10);
    // How many blocks ten bytes take depends on the file system, so only the unit is checked:
    // allocation is counted in blocks of 512 bytes.
    EXPECT_EQ(ten->allocatedBytes % 512, 0);
    EXPECT_TRUE(ten->modifiedAt.has_value());
    EXPECT_EQ(ten->linkCount, 1);
    EXPECT_FALSE(ten->isHidden);
    EXPECT_FALSE(ten->isCompressed);

    // No folder is a package on Linux, whatever another platform's bundles are called.
    for (const char* name : {"Tool.app", "gimp.plugin", "gems.bundle", "talk.key", "letter.pages", "en.lproj"}) {
        tree.folder(name);
        auto folder = DirectoryReader::metadata(tree.path(name), name);
        ASSERT_TRUE(folder) << name;
        EXPECT_EQ(folder->kind, FileKind::directory) << name;
        // A folder's own size on disk is reported as zero, so only the entries below it add bytes
        // to a total.
        EXPECT_EQ(folder->logicalBytes, 0);
        EXPECT_EQ(folder->allocatedBytes, 0);
        EXPECT_FALSE(DirectoryReader::isPackage(tree.path(name))) << name;
    }

    auto link = DirectoryReader::metadata(tree.path("link"), "link");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind, FileKind::symlink);
    EXPECT_EQ(link->logicalBytes, 7); // "plain.d"

    auto plain = DirectoryReader::metadata(tree.path("plain.d"), "plain.d");
    EXPECT_EQ(plain->kind, FileKind::directory);
    EXPECT_EQ(DirectoryReader::metadata(tree.path("pipe"), "pipe")->kind, FileKind::special);
    EXPECT_TRUE(DirectoryReader::metadata(tree.path(".hidden"), ".hidden")->isHidden);

    auto missing = DirectoryReader::metadata(tree.path("missing"), "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().errorNumber(), ENOENT);
    EXPECT_EQ(missing.error(), ListingError(ENOENT));
}

TEST(DirectoryReader, EntryNamesAreDecodedAndInByteOrder) {
    TempTree tree;
    // Upper case sorts before "_" and lower case, and the two-byte "é" comes last because its
    // first byte is 0xC3. The lone 0xFF is replaced by U+FFFD.
    for (const char* name : {"a", "B", "ab", "_", "Z", "\xC3\xA9", "bad\xFF", ".dot"}) tree.file(name);
    EXPECT_EQ(DirectoryReader::entryNames(tree.root()),
              (std::vector<std::string>{".dot", "B", "Z", "_", "a", "ab", "bad\xEF\xBF\xBD", "\xC3\xA9"}));

    // Raw names that read the same stay apart; a well-formed name keeps its own text.
    TempTree clash;
    // In raw byte order the two malformed names come as 0xFE, then 0xFF. The suffix (2) is already
    // a real name, so 0xFE gets (3) and 0xFF gets (4).
    for (const char* name : {"x\xFF", "x\xFE", "x\xEF\xBF\xBD (2)", "x\xEF\xBF\xBD"}) clash.file(name);
    EXPECT_EQ(DirectoryReader::entryNames(clash.root()),
              (std::vector<std::string>{"x\xEF\xBF\xBD", "x\xEF\xBF\xBD (2)", "x\xEF\xBF\xBD (3)",
                                        "x\xEF\xBF\xBD (4)"}));

    tree.folder("empty");
    EXPECT_TRUE(DirectoryReader::entryNames(tree.path("empty")).empty());
    try {
        // A listing failure is thrown here, whereas metadata hands its error back in the result.
        DirectoryReader::entryNames(tree.path("missing"));
        FAIL() << "listed a missing folder";
    } catch (const ListingError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
}

TEST(DirectoryReader, StoredNamesLeadBackToTheirRawNamesByIdentity) {
    TempTree clash;
    const std::string fffd = "\xEF\xBF\xBD";
    for (const std::string& name : {std::string("x\xFF"), std::string("x\xFE"), "x" + fffd + " (2)", "x" + fffd})
        clash.file(name);
    // EXPECT is used because ASSERT returns without a value, which a lambda that returns an
    // identity cannot do.
    auto idOf = [&](const std::string& raw) {
        struct stat st;
        EXPECT_EQ(::lstat(clash.path(raw).c_str(), &st), 0);
        return stableFileID(st.st_dev, st.st_ino);
    };
    // An O_PATH descriptor only locates the folder and cannot itself be read, so rawEntryName has
    // to manage with that much.
    int folder = ::open(clash.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    struct Case {
        std::string stored;
        std::optional<std::string> identity;
        // Empty when neither the identity nor the stored name belongs to a present entry, as for
        // suffix (9).
        std::optional<std::string> raw;
    };
    const Case cases[] = {
        {"x" + fffd, idOf("x" + fffd), "x" + fffd},
        {"x" + fffd + " (2)", idOf("x" + fffd + " (2)"), "x" + fffd + " (2)"}, // a real name, not a suffix
        {"x" + fffd + " (3)", idOf("x\xFE"), "x\xFE"},
        {"x" + fffd + " (4)", idOf("x\xFF"), "x\xFF"},
        {"x" + fffd + " (4)", idOf("x\xFE"), "x\xFE"},      // the suffix it had in an older listing
        {"x" + fffd + " (4)", "1:1", "x\xFF"},               // no identity matches: whoever has the name now
        {"x" + fffd + " (4)", std::nullopt, "x\xFF"},
        {"x" + fffd + " (9)", "1:1", std::nullopt},
        {"plain", std::nullopt, "plain"},                    // nothing to look up
    };
    for (const auto& c : cases)
        EXPECT_EQ(DirectoryReader::rawEntryName(folder, c.stored, c.identity), c.raw)
            << c.stored << " " << c.identity.value_or("-");
    ::close(folder);
}

TEST(DirectoryReader, PseudoFileSystemFoldersGiveNoNames) {
    // /proc does have entries, so the empty result is a choice of the reader; the root folder
    // shows that ordinary listings still work.
    EXPECT_TRUE(DirectoryReader::entryNames("/proc").empty());
    EXPECT_FALSE(DirectoryReader::entryNames("/").empty());
}
