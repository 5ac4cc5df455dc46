/*
 * Holds the search records to fixed behaviour: the exact texts of their enumerations, the folded
 * name and path that a search document takes from a file node, its JSON form, and what equality
 * and hashing take into account. The helpers node() and request() fill in known values, so a test
 * spells out just the part it changes. The tests share no state and can run in any order.
 */
#include "Domain/SearchRecords.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace bytegarden;
using nlohmann::json;

namespace {

FileNode node(std::string relativePath, std::string displayName, std::optional<Date> modifiedAt) {
    return FileNode(NodeID(), SnapshotID(), std::nullopt, std::string("1:2"), std::move(relativePath),
                    std::move(displayName), FileKind::regular, 1234, 4096, modifiedAt, 0, FileNodeFlags(), std::nullopt);
}

// The byte range is inverted, minBytes 100 above maxBytes 10, so that a request which checked or
// swapped its bounds would show up in the test that reads them back.
SearchRequest request() {
    return SearchRequest{SnapshotID(), "rep", SearchField::nameAndPath, std::nullopt, 100, 10, std::nullopt,
                         std::nullopt, SearchSort::bytesDescending, 200, 0};
}

} // namespace

TEST(SearchEnumerations, RawTextsAndCoding) {
    const std::pair<SearchField, const char*> fields[] = {
        {SearchField::nameAndPath, "nameAndPath"}, {SearchField::name, "name"}, {SearchField::path, "path"}};
    for (auto [field, text] : fields) {
        EXPECT_EQ(toText(field), text);
        EXPECT_EQ(parseSearchField(text), field);
        EXPECT_EQ(json(text).get<SearchField>(), field);
    }
    const std::pair<SearchSort, const char*> sorts[] = {
        {SearchSort::bytesDescending, "bytesDescending"}, {SearchSort::relevance, "relevance"}, {SearchSort::name, "name"}};
    for (auto [sort, text] : sorts) {
        EXPECT_EQ(toText(sort), text);
        EXPECT_EQ(parseSearchSort(text), sort);
        EXPECT_EQ(json(sort), text);
    }
    // Parsing is exact about case. A wrong text gives nullopt from the parse functions, but an
    // exception when it is decoded from JSON.
    EXPECT_EQ(parseSearchSort("Name"), std::nullopt);
    EXPECT_EQ(parseSearchField("Path"), std::nullopt);
    EXPECT_THROW(json("Name").get<SearchSort>(), std::exception);
}

TEST(SearchDocuments, DerivedFromNodesInSearchForm) {
    // "Café" with a composed é, at "Photos/Été/Café".
    auto cafe = node("Photos/\xc3\x89t\xc3\xa9/Caf\xc3\xa9", "Caf\xc3\xa9", dateFromReferenceSeconds(800'000'000.5));
    // Case and accents are folded while the slashes stay: "Photos/Été/Café" becomes
    // "photos/ete/cafe".
    auto document = SearchDocument::fromNode(cafe);
    EXPECT_EQ(document.nodeID, cafe.id);
    EXPECT_EQ(document.snapshotID, cafe.snapshotID);
    EXPECT_EQ(document.normalizedName, "cafe");
    EXPECT_EQ(document.normalizedPath, "photos/ete/cafe");
    EXPECT_EQ(document.kind, FileKind::regular);
    EXPECT_EQ(document.logicalBytes, 1234);
    EXPECT_EQ(document.modifiedAt, cafe.modifiedAt);

    // An empty relative path has no last component to take a name from, so the normalized name
    // must come from the display name.
    auto root = node("", "Home Folder", std::nullopt);
    auto rootDocument = SearchDocument::fromNode(root);
    EXPECT_EQ(rootDocument.normalizedPath, "");
    EXPECT_EQ(rootDocument.normalizedName, "home folder");
    EXPECT_EQ(rootDocument.modifiedAt, std::nullopt);

    json coded = rootDocument;
    // An absent date leaves its key out instead of writing null, hence six keys. Decoding accepts
    // both forms, as the null set below shows.
    EXPECT_FALSE(coded.contains("modifiedAt"));
    EXPECT_EQ(coded.size(), 6u);
    EXPECT_EQ(coded.get<SearchDocument>(), rootDocument);
    coded["modifiedAt"] = nullptr;
    EXPECT_EQ(coded.get<SearchDocument>(), rootDocument);

    json withDate = document;
    // The half second is exact in a double, so the date can be compared without a tolerance.
    EXPECT_EQ(withDate["modifiedAt"], 800'000'000.5);
    EXPECT_EQ(withDate["kind"], "regular");
    EXPECT_EQ(withDate.get<SearchDocument>(), document);
}

TEST(SearchDocuments, DecodingRequiresEveryOtherKey) {
    json coded = SearchDocument::fromNode(node("a/b", "b", std::nullopt));
    for (const char* key : {"nodeID", "snapshotID", "normalizedName", "normalizedPath", "kind", "logicalBytes"}) {
        // A fresh copy each time, so that exactly one key is absent. The node has no date, so
        // these six keys are the whole object.
        json missing = coded;
        missing.erase(key);
        EXPECT_THROW(missing.get<SearchDocument>(), std::exception) << key;
    }
    json badKind = coded;
    badKind["kind"] = "file";
    EXPECT_THROW(badKind.get<SearchDocument>(), std::exception);
    // A number written as text is refused, not converted.
    json badBytes = coded;
    badBytes["logicalBytes"] = "12";
    EXPECT_THROW(badBytes.get<SearchDocument>(), std::exception);
}

TEST(SearchRequests, StoredUnchangedAndKindsComparedAsSets) {
    auto r = request();
    r.limit = -5;
    r.offset = -3;
    EXPECT_EQ(r.limit, -5);
    EXPECT_EQ(r.offset, -3);
    EXPECT_EQ(r.minBytes, 100);
    EXPECT_EQ(r.maxBytes, 10);

    // No kinds and an empty set of kinds are two different requests. Unequal values may share a
    // hash in general; here the two are required to differ.
    auto absent = request();
    auto empty = absent;
    empty.kinds = std::set<FileKind>{};
    EXPECT_NE(absent, empty);
    EXPECT_NE(std::hash<SearchRequest>{}(absent), std::hash<SearchRequest>{}(empty));

    auto ab = absent;
    ab.kinds = std::set<FileKind>{FileKind::regular, FileKind::directory};
    auto ba = absent;
    ba.kinds = std::set<FileKind>{FileKind::directory, FileKind::regular};
    EXPECT_EQ(ab, ba);
    EXPECT_EQ(std::hash<SearchRequest>{}(ab), std::hash<SearchRequest>{}(ba));
}

TEST(SearchResults, IdentityIsTheNode) {
    NodeID id;
    SearchResult small{id, "a.txt", "x/a.txt", FileKind::regular, 10, std::nullopt};
    SearchResult large{id, "a.txt", "x/a.txt", FileKind::regular, 20, std::nullopt};
    EXPECT_EQ(small.id(), large.id());
    EXPECT_NE(small, large);
    // Equality covers the size as well as the node, so the set keeps small and large apart and
    // drops just the repeated small.
    std::unordered_set<SearchResult> set{small, large, small};
    EXPECT_EQ(set.size(), 2u);
}
