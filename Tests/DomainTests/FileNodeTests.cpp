/*
 * Checks the file tree's records: how a FileNode settles its extension when built, how its flag
 * set behaves, what equality and hashing take in, and how nodes and edges pass through JSON.
 * Building and decoding treat the extension differently: the constructor may derive it from the
 * name, while decoding takes the stored text as it is. Most tests start from a fully filled node
 * and change one thing, and root nodes are built directly to cover absent parent, stable ID and
 * date.
 */
#include "Domain/FileNode.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

using namespace bytegarden;
using nlohmann::json;

namespace {

// Passing no extension leaves the constructor to derive one, which differs from passing an empty
// text. The other optional fields are filled, so a test can clear the one it is about.
FileNode makeNode(std::string name, FileKind kind, std::optional<std::string> extension = std::nullopt,
                  std::string path = "dir/x") {
    return FileNode(NodeID(), SnapshotID(), NodeID(), "16777220:42", std::move(path), std::move(name), kind, 100, 4096,
                    dateFromUnixSeconds(1700000000.5), 0, FileNodeFlags::hidden, std::move(extension));
}

} // namespace

// A derived extension is lowercased, as Photo.JPG gives jpg, and a name whose only dot comes first
// has none. A given extension is kept untouched for any kind: TXT stays in capitals, and an empty
// one is not replaced by txt.
TEST(FileNode, ExtensionIsDerivedOnlyForRegularFilesWithoutAGivenOne) {
    struct Case {
        const char* name;
        FileKind kind;
        std::optional<std::string> given;
        const char* expected;
    };
    const Case cases[] = {
        {"Photo.JPG", FileKind::regular, std::nullopt, "jpg"},
        {"README", FileKind::regular, std::nullopt, ""},
        {".bashrc", FileKind::regular, std::nullopt, ""},
        {"archive.zip", FileKind::directory, std::nullopt, ""},
        {"archive.zip", FileKind::package, std::nullopt, ""},
        {"archive.zip", FileKind::symlink, std::nullopt, ""},
        {"archive.zip", FileKind::unknown, std::nullopt, ""},
        {"a.txt", FileKind::regular, std::string("TXT"), "TXT"},
        {"a.txt", FileKind::regular, std::string(""), ""},
        {"folder", FileKind::directory, std::string("Odd"), "Odd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(makeNode(c.name, c.kind, c.given).fileExtension, c.expected) << c.name << " " << toText(c.kind);
    }
    FileNode root(NodeID(), SnapshotID(), std::nullopt, std::nullopt, "", "Macintosh HD", FileKind::directory, 0, 0,
                  std::nullopt, 0, FileNodeFlags::scopeRoot, std::nullopt);
    EXPECT_EQ(root.fileExtension, "");
}

TEST(FileNode, KindTextsAreExactAndCaseSensitive) {
    const char* texts[] = {"directory", "regular", "symlink", "package", "special", "unknown"};
    // This must be an assertion that ends the test, because the loop below indexes the six texts
    // by the size of allFileKinds.
    ASSERT_EQ(allFileKinds.size(), 6u);
    for (std::size_t i = 0; i < allFileKinds.size(); ++i) {
        EXPECT_EQ(toText(allFileKinds[i]), texts[i]);
        EXPECT_EQ(parseFileKind(texts[i]), allFileKinds[i]);
    }
    // Text is neither trimmed nor case-folded, and an unrecognized one gives an empty optional
    // rather than FileKind::unknown.
    for (const char* bad : {"Regular", "", "regular ", " regular", "folder"}) EXPECT_EQ(parseFileKind(bad), std::nullopt) << bad;
}

TEST(FileNode, FlagsKeepEveryBitAndSupportSetOperations) {
    // 0x180 is 0x100 | 0x80, the scopeRoot and stale bits together. Every other flag tested must
    // read as absent.
    FileNodeFlags stored(0x180);
    EXPECT_TRUE(stored.contains(FileNodeFlags::scopeRoot));
    EXPECT_TRUE(stored.contains(FileNodeFlags::stale));
    for (auto f : {FileNodeFlags::hidden, FileNodeFlags::inaccessible, FileNodeFlags::partial,
                   FileNodeFlags::hardLinkAlias, FileNodeFlags::sparse, FileNodeFlags::compressed,
                   FileNodeFlags::excluded})
        EXPECT_FALSE(stored.contains(f));
    EXPECT_EQ(stored, (FileNodeFlags{FileNodeFlags::scopeRoot, FileNodeFlags::stale}));

    // A raw value is kept whole and not masked to the named flags, so a bit without a name
    // survives being loaded and stored again.
    FileNodeFlags unknownBit(0x200);
    EXPECT_EQ(unknownBit.rawValue, 0x200);
    EXPECT_FALSE(unknownBit.isEmpty());

    FileNodeFlags f{FileNodeFlags::hidden, FileNodeFlags::sparse};
    f.insert(FileNodeFlags::excluded);
    f.remove(FileNodeFlags::hidden);
    // Hidden has been removed again, so sparse and excluded are left, together 0x50. The set
    // operations below take this pair apart and leave f itself unchanged.
    EXPECT_EQ(f.rawValue, 0x50);
    EXPECT_TRUE(FileNodeFlags::sparse.isSubset(f));
    EXPECT_TRUE(f.isDisjoint(FileNodeFlags::hidden));
    EXPECT_EQ(f.symmetricDifference(FileNodeFlags::sparse), FileNodeFlags::excluded);
    EXPECT_EQ(f.subtracting(FileNodeFlags::excluded), FileNodeFlags::sparse);
    EXPECT_EQ(f.intersection(FileNodeFlags{FileNodeFlags::sparse, FileNodeFlags::stale}), FileNodeFlags::sparse);
    EXPECT_TRUE(FileNodeFlags().isEmpty());
}

TEST(FileNode, EqualityAndHashCoverEveryField) {
    FileNode a = makeNode("a.txt", FileKind::regular);
    FileNode b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<FileNode>{}(a), std::hash<FileNode>{}(b));
    b.logicalBytes += 1;
    EXPECT_NE(a, b);
    // Sharing an ID does not make two nodes equal; a difference in size alone keeps them apart.
    EXPECT_EQ(a.id, b.id);
    b = a;
    b.flags.insert(FileNodeFlags::stale);
    EXPECT_NE(a, b);
    b = a;
    b.modifiedAt.reset();
    EXPECT_NE(a, b);
    // The repeated a collapses into one entry, while b, which lacks only the date, stays separate.
    std::unordered_set<FileNode> set{a, a, b};
    EXPECT_EQ(set.size(), 2u);
}

TEST(FileNode, CodedFormRoundTripsAndLeavesOutAbsentFields) {
    FileNode full = makeNode("Photo.JPG", FileKind::regular);
    // Joins an unnamed bit to a low one, so the coded number 0x201 proves that the flags are
    // written unmasked.
    full.flags = FileNodeFlags(0x200 | 0x1);
    json j = full;
    EXPECT_EQ(j["kind"], "regular");
    EXPECT_EQ(j["flags"], 0x201);
    EXPECT_EQ(j["id"], full.id.storageValue());
    EXPECT_EQ(j.get<FileNode>(), full);

    FileNode root(NodeID(), SnapshotID(), std::nullopt, std::nullopt, "", "Root", FileKind::directory, 0, 0,
                  std::nullopt, 3, FileNodeFlags::scopeRoot, std::nullopt);
    json r = root;
    // Absent fields are left out of the object altogether, not written as null.
    for (const char* key : {"parentID", "stableFileID", "modifiedAt"}) EXPECT_FALSE(r.contains(key)) << key;
    EXPECT_EQ(r.get<FileNode>(), root);

    // Null optionals read as absent; unknown keys are ignored.
    r["parentID"] = nullptr;
    r["extra"] = 1;
    EXPECT_EQ(r.get<FileNode>(), root);
}

TEST(FileNode, DecodingTakesTheExtensionUnchangedAndRejectsBadValues) {
    FileNode node = makeNode("Photo.JPG", FileKind::regular);
    json j = node;
    // Deriving again from Photo.JPG would give jpg, so this value shows that decoding does not go
    // through that step.
    j["fileExtension"] = "WEIRD";
    EXPECT_EQ(j.get<FileNode>().fileExtension, "WEIRD");

    struct Case {
        const char* label;
        std::function<void(json&)> spoil;
    };
    // Each entry spoils one field of a good record. Numbers are not coerced: the JSON library's
    // own integer conversion would cut 1.5 to 1, so decoding needs a stricter check than that.
    const Case cases[] = {
        {"missing extension", [](json& v) { v.erase("fileExtension"); }},
        {"null name", [](json& v) { v["displayName"] = nullptr; }},
        {"missing id", [](json& v) { v.erase("id"); }},
        {"bad id", [](json& v) { v["id"] = "not-a-uuid"; }},
        {"bad parent", [](json& v) { v["parentID"] = 7; }},
        {"bad kind", [](json& v) { v["kind"] = "Regular"; }},
        {"bytes as text", [](json& v) { v["logicalBytes"] = "100"; }},
        {"fractional bytes", [](json& v) { v["allocatedBytes"] = 1.5; }},
        {"boolean count", [](json& v) { v["descendantCount"] = true; }},
        {"flags as text", [](json& v) { v["flags"] = "1"; }},
        {"date as text", [](json& v) { v["modifiedAt"] = "2026-01-01"; }},
    };
    for (const auto& c : cases) {
        // Working on a copy keeps one case's damage out of the next.
        json spoiled = j;
        c.spoil(spoiled);
        EXPECT_ANY_THROW(spoiled.get<FileNode>()) << c.label;
    }
}

TEST(FileNode, EdgesCompareAndCodeByField) {
    FileEdge e{NodeID(), NodeID(), 3};
    json j = e;
    EXPECT_EQ(j.get<FileEdge>(), e);
    FileEdge other = e;
    other.ordinal = 4;
    EXPECT_NE(e, other);
    // Only the ordinal differs, so it must feed the hash. Unequal values may in general share a
    // hash, which makes this stricter than unordered containers require.
    EXPECT_NE(std::hash<FileEdge>{}(e), std::hash<FileEdge>{}(other));
}
