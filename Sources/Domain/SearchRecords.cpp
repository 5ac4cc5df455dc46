/*
 * Derives search documents from nodes and gives the search types their words, JSON forms and
 * hashes. The words for field and sort are parsed by comparing with toText, so writing and reading
 * share one spelling. A document is decoded into a local value that replaces the target only once
 * every field has passed, so a throw leaves the target untouched. Each hash covers the same
 * members as the defaulted equality of its type; a member added to one of them belongs in its hash
 * too.
 */
#include "Domain/SearchRecords.hpp"

#include "Domain/Coding.hpp"
#include "Domain/PathPolicy.hpp"

#include <limits>

namespace bytegarden {

namespace {

// The added 1 keeps a date apart from none: where the standard hash of an integer is the integer
// itself, the epoch (count 0) gives 1 and none gives 0. A clash elsewhere, such as count -1, costs
// only an extra comparison.
std::size_t hashDate(const std::optional<Date>& date) noexcept {
    return date ? std::hash<std::int64_t>{}(date->time_since_epoch().count()) + 1 : 0;
}

// Same scheme as hashDate: a bound of 0 bytes and no bound are unequal requests, and the added 1
// helps them hash apart.
template <class T>
std::size_t hashOptional(const std::optional<T>& value) noexcept {
    return value ? std::hash<T>{}(*value) + 1 : 0;
}

// The type is checked before get so that the error names the key at fault.
std::string textField(const nlohmann::json& j, const char* key) {
    const auto& value = requiredField(j, key);
    if (!value.is_string()) throw DecodingError("Expected to decode String for \"" + std::string(key) + "\".");
    return value.get<std::string>();
}

} // namespace

// Without a default label, a compiler can warn when a new enumerator has no case. The return after
// the switch serves values outside the enum and matches the default of SearchRequest::field.
std::string_view toText(SearchField field) noexcept {
    switch (field) {
    case SearchField::nameAndPath: return "nameAndPath";
    case SearchField::name: return "name";
    case SearchField::path: return "path";
    }
    return "nameAndPath";
}

// The candidates are listed by hand: a new enumerator left out here would be written by to_json
// but refused by from_json. Case counts, so "Name" gives none.
std::optional<SearchField> parseSearchField(std::string_view text) noexcept {
    for (auto f : {SearchField::nameAndPath, SearchField::name, SearchField::path})
        if (toText(f) == text) return f;
    return std::nullopt;
}

std::string_view toText(SearchSort sort) noexcept {
    switch (sort) {
    case SearchSort::bytesDescending: return "bytesDescending";
    case SearchSort::relevance: return "relevance";
    case SearchSort::name: return "name";
    }
    return "bytesDescending";
}

std::optional<SearchSort> parseSearchSort(std::string_view text) noexcept {
    for (auto s : {SearchSort::bytesDescending, SearchSort::relevance, SearchSort::name})
        if (toText(s) == text) return s;
    return std::nullopt;
}

// The values are matched to members by position, so this list must follow the order in which
// SearchDocument declares them.
SearchDocument SearchDocument::fromNode(const FileNode& node) {
    return SearchDocument{node.id,
                          node.snapshotID,
                          PathPolicy::normalizedForSearch(node.displayName),
                          PathPolicy::normalizedForSearch(node.relativePath),
                          node.kind,
                          node.logicalBytes,
                          node.modifiedAt};
}

void to_json(nlohmann::json& j, SearchField field) { j = std::string(toText(field)); }

// The check for a text must come first: get_ref on another type throws the library's error instead
// of DecodingError. On an unknown word the target keeps its value.
void from_json(const nlohmann::json& j, SearchField& field) {
    if (!j.is_string()) throw DecodingError("Expected a text for a search field.");
    auto parsed = parseSearchField(j.get_ref<const std::string&>());
    if (!parsed) throw DecodingError("Cannot initialize SearchField from invalid String value " + j.get<std::string>());
    field = *parsed;
}

void to_json(nlohmann::json& j, SearchSort sort) { j = std::string(toText(sort)); }

void from_json(const nlohmann::json& j, SearchSort& sort) {
    if (!j.is_string()) throw DecodingError("Expected a text for a search sort.");
    auto parsed = parseSearchSort(j.get_ref<const std::string&>());
    if (!parsed) throw DecodingError("Cannot initialize SearchSort from invalid String value " + j.get<std::string>());
    sort = *parsed;
}

void to_json(nlohmann::json& j, const SearchDocument& d) {
    j = nlohmann::json::object();
    j["nodeID"] = d.nodeID;
    j["snapshotID"] = d.snapshotID;
    j["normalizedName"] = d.normalizedName;
    j["normalizedPath"] = d.normalizedPath;
    j["kind"] = d.kind;
    j["logicalBytes"] = d.logicalBytes;
    putOptionalDate(j, "modifiedAt", d.modifiedAt);
}

void from_json(const nlohmann::json& j, SearchDocument& d) {
    if (!j.is_object()) throw DecodingError("Expected an object for a search document.");
    SearchDocument read;
    read.nodeID = requiredField(j, "nodeID").get<NodeID>();
    read.snapshotID = requiredField(j, "snapshotID").get<SnapshotID>();
    read.normalizedName = textField(j, "normalizedName");
    read.normalizedPath = textField(j, "normalizedPath");
    read.kind = requiredField(j, "kind").get<FileKind>();
    const auto& bytes = requiredField(j, "logicalBytes");
    // This test comes before the integer test because the library counts unsigned numbers as
    // integers too, and get would convert without a range check: 9223372036854775808 would turn
    // into a negative size.
    if (bytes.is_number_unsigned() &&
        bytes.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw DecodingError("Number does not fit in Int64 for \"logicalBytes\".");
    // Refuses fractions and also whole numbers written as floating point, such as 5.0, which get
    // would otherwise convert silently.
    if (!bytes.is_number_integer()) throw DecodingError("Expected to decode Int64 for \"logicalBytes\".");
    read.logicalBytes = bytes.get<std::int64_t>();
    read.modifiedAt = optionalDateField(j, "modifiedAt");
    d = std::move(read);
}

} // namespace bytegarden

using bytegarden::mixHash;

std::size_t std::hash<bytegarden::SearchDocument>::operator()(const bytegarden::SearchDocument& v) const noexcept {
    std::size_t seed = std::hash<bytegarden::NodeID>{}(v.nodeID);
    seed = mixHash(seed, std::hash<bytegarden::SnapshotID>{}(v.snapshotID));
    seed = mixHash(seed, std::hash<std::string>{}(v.normalizedName));
    seed = mixHash(seed, std::hash<std::string>{}(v.normalizedPath));
    seed = mixHash(seed, std::hash<bytegarden::FileKind>{}(v.kind));
    seed = mixHash(seed, std::hash<std::int64_t>{}(v.logicalBytes));
    return mixHash(seed, bytegarden::hashDate(v.modifiedAt));
}

// Field and sort go in as their enum numbers, so reordering the enumerators changes the hash; it
// suits tables in memory, not stored keys.
std::size_t std::hash<bytegarden::SearchRequest>::operator()(const bytegarden::SearchRequest& v) const noexcept {
    std::size_t seed = std::hash<bytegarden::SnapshotID>{}(v.snapshotID);
    seed = mixHash(seed, std::hash<std::string>{}(v.text));
    seed = mixHash(seed, static_cast<std::size_t>(v.field));
    // A set that is present starts from 1, so an empty set gives 1 and none gives 0. Both select
    // every kind, yet equality tells them apart, so they may hash differently.
    if (v.kinds) {
        // std::set is ordered, so equal sets hash equally whatever their insertion order.
        std::size_t kinds = 1;
        for (auto k : *v.kinds) kinds = mixHash(kinds, std::hash<bytegarden::FileKind>{}(k));
        seed = mixHash(seed, kinds);
    } else {
        seed = mixHash(seed, 0);
    }
    seed = mixHash(seed, bytegarden::hashOptional(v.minBytes));
    seed = mixHash(seed, bytegarden::hashOptional(v.maxBytes));
    seed = mixHash(seed, bytegarden::hashDate(v.modifiedAfter));
    seed = mixHash(seed, bytegarden::hashDate(v.modifiedBefore));
    seed = mixHash(seed, static_cast<std::size_t>(v.sort));
    seed = mixHash(seed, std::hash<std::int64_t>{}(v.limit));
    return mixHash(seed, std::hash<std::int64_t>{}(v.offset));
}

// Covers all members and not just the node, in line with equality: two hits on one node with
// different sizes are different keys.
std::size_t std::hash<bytegarden::SearchResult>::operator()(const bytegarden::SearchResult& v) const noexcept {
    std::size_t seed = std::hash<bytegarden::NodeID>{}(v.nodeID);
    seed = mixHash(seed, std::hash<std::string>{}(v.displayName));
    seed = mixHash(seed, std::hash<std::string>{}(v.relativePath));
    seed = mixHash(seed, std::hash<bytegarden::FileKind>{}(v.kind));
    seed = mixHash(seed, std::hash<std::int64_t>{}(v.logicalBytes));
    return mixHash(seed, bytegarden::hashDate(v.modifiedAt));
}
