#pragma once
// The vocabulary of the name-and-path search over one stored snapshot.
#include "Domain/Date.hpp"
#include "Domain/FileNode.hpp"
#include "Domain/Identifiers.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace bytegarden {

enum class SearchField { nameAndPath, name, path };
enum class SearchSort { bytesDescending, relevance, name };

std::string_view toText(SearchField field) noexcept;
std::optional<SearchField> parseSearchField(std::string_view text) noexcept;
std::string_view toText(SearchSort sort) noexcept;
std::optional<SearchSort> parseSearchSort(std::string_view text) noexcept;

// One searchable item: name and path in search form (PathPolicy::normalizedForSearch).
struct SearchDocument {
    NodeID nodeID;
    SnapshotID snapshotID;
    std::string normalizedName;
    std::string normalizedPath;  // empty for the scope root
    FileKind kind = FileKind::unknown;
    std::int64_t logicalBytes = 0;
    std::optional<Date> modifiedAt;

    // Derives the document of a node: name and whole relative path normalized for search.
    static SearchDocument fromNode(const FileNode& node);

    bool operator==(const SearchDocument&) const = default;
};

// One query against one snapshot; stored as given (no clamping or normalizing here).
struct SearchRequest {
    SnapshotID snapshotID;
    std::string text;
    SearchField field = SearchField::nameAndPath;
    std::optional<std::set<FileKind>> kinds;  // none or empty: every kind
    std::optional<std::int64_t> minBytes;
    std::optional<std::int64_t> maxBytes;
    std::optional<Date> modifiedAfter;
    std::optional<Date> modifiedBefore;
    SearchSort sort = SearchSort::bytesDescending;
    std::int64_t limit = 0;   // below 0 counts as 0
    std::int64_t offset = 0;  // below 0 counts as 0

    bool operator==(const SearchRequest&) const = default;
};

// One hit; its identity is its node.
struct SearchResult {
    NodeID nodeID;
    std::string displayName;   // as stored, not normalized
    std::string relativePath;  // as stored, not normalized
    FileKind kind = FileKind::unknown;
    std::int64_t logicalBytes = 0;
    std::optional<Date> modifiedAt;

    const NodeID& id() const noexcept { return nodeID; }

    bool operator==(const SearchResult&) const = default;
};

void to_json(nlohmann::json& j, SearchField field);
void from_json(const nlohmann::json& j, SearchField& field);
void to_json(nlohmann::json& j, SearchSort sort);
void from_json(const nlohmann::json& j, SearchSort& sort);
// Keys are the field names; "modifiedAt" left out when none.
void to_json(nlohmann::json& j, const SearchDocument& document);
void from_json(const nlohmann::json& j, SearchDocument& document);

} // namespace bytegarden

template <>
struct std::hash<bytegarden::SearchDocument> {
    std::size_t operator()(const bytegarden::SearchDocument& value) const noexcept;
};
template <>
struct std::hash<bytegarden::SearchRequest> {
    std::size_t operator()(const bytegarden::SearchRequest& value) const noexcept;
};
template <>
struct std::hash<bytegarden::SearchResult> {
    std::size_t operator()(const bytegarden::SearchResult& value) const noexcept;
};
