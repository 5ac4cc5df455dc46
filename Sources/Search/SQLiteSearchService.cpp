#include "Search/SQLiteSearchService.hpp"

#include "Domain/PathPolicy.hpp"
#include "Storage/UUIDBlob.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace bytegarden {
namespace {

constexpr std::string_view baseQuery =
    "SELECT n.uuid AS uuid, n.display_name AS display_name, n.relative_path AS relative_path,\n"
    "       n.kind AS kind, n.logical_bytes AS logical_bytes, n.modified_at AS modified_at\n"
    "FROM search_document\n"
    "JOIN file_node n ON n.seq = search_document.node_seq\n"
    "WHERE search_document.snapshot_seq = (SELECT seq FROM scan_snapshot WHERE id = ?)";

std::string_view orderClause(SearchSort sort, bool hasWords) {
    switch (sort) {
    case SearchSort::bytesDescending:
        return " ORDER BY n.logical_bytes DESC, n.display_name ASC";
    case SearchSort::relevance:
        return hasWords ? " ORDER BY bm25(search_document), n.logical_bytes DESC" : " ORDER BY n.logical_bytes DESC";
    case SearchSort::name:
        return " ORDER BY n.display_name ASC";
    }
    return " ORDER BY n.logical_bytes DESC, n.display_name ASC";
}

// Column positions of one statement, looked up once per query.
struct Columns {
    int uuid, displayName, relativePath, kind, logicalBytes, modifiedAt;
};

std::optional<SearchResult> decodeRow(const SQLiteRow& row, const Columns& c) {
    if (row.storageClass(c.uuid) != SQLITE_BLOB) return std::nullopt;
    auto uuid = UUIDBlob::decode(row.blobAt(c.uuid));
    if (!uuid) return std::nullopt;
    if (row.storageClass(c.kind) != SQLITE_TEXT) return std::nullopt;
    auto kind = parseFileKind(row.textAt(c.kind));
    if (!kind) return std::nullopt;

    std::optional<Date> modifiedAt;
    switch (row.storageClass(c.modifiedAt)) {
    case SQLITE_NULL:
        break;
    case SQLITE_FLOAT:
    case SQLITE_INTEGER:
        modifiedAt = dateFromUnixSeconds(row.realAt(c.modifiedAt));
        break;
    default:
        return std::nullopt;
    }

    SearchResult result;
    result.nodeID = NodeID(*uuid);
    result.displayName = std::string(row.textAt(c.displayName));
    result.relativePath = std::string(row.textAt(c.relativePath));
    result.kind = *kind;
    result.logicalBytes = row.integerAt(c.logicalBytes);
    result.modifiedAt = modifiedAt;
    return result;
}

} // namespace

SQLiteSearchService::SQLiteSearchService(std::shared_ptr<LocalDatabase> database) : database_(std::move(database)) {}

std::vector<std::string> SQLiteSearchService::tokens(std::string_view text) {
    const std::string folded = PathPolicy::normalizedForSearch(text);
    std::vector<std::string> words;
    std::string current;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(folded.data());
    const auto length = static_cast<std::int32_t>(folded.size());
    std::int32_t index = 0;
    while (index < length) {
        const std::int32_t start = index;
        UChar32 c = 0;
        U8_NEXT(bytes, index, length, c);
        // NUL can be in no file name, and a bound text is cut at it by the full-text
        // parser, which would leave an unterminated quote; it separates words like a space.
        const bool separator = c == '/' || c == 0 || (c > 0 && u_isUWhiteSpace(c));
        if (separator) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(folded, static_cast<std::size_t>(start), static_cast<std::size_t>(index - start));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string SQLiteSearchService::matchExpression(const std::vector<std::string>& tokens, SearchField field) {
    std::string terms;
    for (const auto& word : tokens) {
        if (!terms.empty()) terms += ' ';
        terms += doubleQuoted(word) + "*";
    }
    switch (field) {
    case SearchField::nameAndPath:
        return terms;
    case SearchField::name:
        return "name : (" + terms + ")";
    case SearchField::path:
        return "path : (" + terms + ")";
    }
    return terms;
}

std::vector<SearchResult> SQLiteSearchService::query(const SearchRequest& request) {
    const auto words = tokens(request.text);

    std::string sql(baseQuery);
    SQLiteArguments arguments;
    arguments.emplace_back(request.snapshotID.storageValue());

    if (!words.empty()) {
        sql += " AND search_document MATCH ?";
        arguments.emplace_back(matchExpression(words, request.field));
    }
    if (request.kinds && !request.kinds->empty()) {
        std::vector<std::string_view> kindTexts;
        for (auto kind : *request.kinds) kindTexts.push_back(toText(kind));
        std::sort(kindTexts.begin(), kindTexts.end());
        sql += " AND n.kind IN (";
        for (std::size_t i = 0; i < kindTexts.size(); ++i) {
            if (i > 0) sql += ", ";
            sql += '?';
            arguments.emplace_back(kindTexts[i]);
        }
        sql += ')';
    }
    if (request.minBytes) {
        sql += " AND n.logical_bytes >= ?";
        arguments.emplace_back(*request.minBytes);
    }
    if (request.maxBytes) {
        sql += " AND n.logical_bytes <= ?";
        arguments.emplace_back(*request.maxBytes);
    }
    if (request.modifiedAfter) {
        sql += " AND n.modified_at >= ?";
        arguments.emplace_back(unixSeconds(*request.modifiedAfter));
    }
    if (request.modifiedBefore) {
        sql += " AND n.modified_at <= ?";
        arguments.emplace_back(unixSeconds(*request.modifiedBefore));
    }
    sql += orderClause(request.sort, !words.empty());
    sql += " LIMIT ? OFFSET ?";
    arguments.emplace_back(std::max<std::int64_t>(0, request.limit));
    arguments.emplace_back(std::max<std::int64_t>(0, request.offset));

    return database_->readMending([&](SQLiteConnection& db) {
        std::vector<SearchResult> results;
        SQLiteStatement& statement = db.cachedStatement(sql);
        statement.bind(arguments);
        const Columns columns{statement.columnIndex("uuid"),          statement.columnIndex("display_name"),
                              statement.columnIndex("relative_path"), statement.columnIndex("kind"),
                              statement.columnIndex("logical_bytes"), statement.columnIndex("modified_at")};
        try {
            while (statement.step()) {
                if (auto result = decodeRow(statement.row(), columns)) results.push_back(std::move(*result));
            }
        } catch (...) {
            statement.reset();
            throw;
        }
        statement.reset();
        return results;
    });
}

} // namespace bytegarden
