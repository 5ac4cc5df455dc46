#include "Storage/DerivedDataCheck.hpp"

#include "Domain/PathPolicy.hpp"
#include "Storage/IndexTokenizer.hpp"
#include "Storage/SearchIndexMend.hpp"

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace bytegarden {

namespace {

// The scan's nodes: their numbers run from `first` to `first + count - 1`, as the commit gives
// them. None when the scan is not stored.
struct NodeRange {
    std::int64_t first = 0;
    std::int64_t count = 0;
};

std::optional<NodeRange> nodeRange(SQLiteConnection& db, std::int64_t snapshotSeq) {
    const auto declared = db.fetchInteger("SELECT node_count FROM scan_snapshot WHERE seq = ?", {snapshotSeq});
    if (!declared) return std::nullopt;
    NodeRange range;
    range.count = *declared;
    range.first = db.fetchInteger("SELECT min(seq) FROM file_node WHERE snapshot_seq = ?", {snapshotSeq}).value_or(0);
    return range;
}

// Whether the node table holds the scan's nodes, and only them, in its range: read from the table
// itself, by number.
bool tableHoldsRange(SQLiteConnection& db, std::int64_t snapshotSeq, const NodeRange& range) {
    if (range.count == 0) return true;
    const auto last = range.first + range.count - 1;
    return db.fetchOne("SELECT count(*) AS rows, min(snapshot_seq) AS low, max(snapshot_seq) AS high FROM file_node "
                       "NOT INDEXED WHERE seq BETWEEN ? AND ?",
                       {range.first, last},
                       [&](const SQLiteRow& row) {
                           return row.integer("rows") == range.count && row.optionalInteger("low") == snapshotSeq &&
                                  row.optionalInteger("high") == snapshotSeq;
                       })
        .value_or(false);
}

// A value's contribution to a sum over rows, the same whichever order the rows come in.
class RowSum {
public:
    void add(const SQLiteRow& row, int columns) {
        std::uint64_t hash = 14695981039346656037ull;
        const auto mix = [&](const void* data, std::size_t size) {
            const auto* bytes = static_cast<const unsigned char*>(data);
            for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
        };
        for (int column = 0; column < columns; ++column) {
            const int kind = row.storageClass(column);
            mix(&kind, sizeof kind);
            switch (kind) {
            case SQLITE_INTEGER: {
                const auto value = row.integerAt(column);
                mix(&value, sizeof value);
                break;
            }
            case SQLITE_FLOAT: {
                const auto value = row.realAt(column);
                mix(&value, sizeof value);
                break;
            }
            case SQLITE_TEXT: {
                const auto text = row.textAt(column);
                mix(text.data(), text.size());
                break;
            }
            case SQLITE_BLOB: {
                const auto blob = row.blobAt(column);
                mix(blob.data(), blob.size());
                break;
            }
            default: break;
            }
        }
        sum_ += hash;
        ++rows_;
    }
    bool operator==(const RowSum&) const = default;

private:
    std::uint64_t sum_ = 0;
    std::int64_t rows_ = 0;
};

// The columns an index keys, in its order.
std::vector<std::string> indexColumns(SQLiteConnection& db, const std::string& index) {
    return db.fetchTexts("SELECT name FROM pragma_index_xinfo(?) WHERE key = 1 AND cid >= 0 ORDER BY seqno", {index});
}

// The scan's entries of an index, read from the index alone, against its rows read from the table.
DerivedFinding checkIndex(SQLiteConnection& db, std::int64_t snapshotSeq, const std::string& index) {
    DerivedFinding finding;
    const auto range = nodeRange(db, snapshotSeq);
    if (!range) return finding;
    if (!tableHoldsRange(db, snapshotSeq, *range)) {
        finding.indexes = true;
        finding.what = "the scan's nodes are not where the indexes say";
        // Rows gone with their index entries leave the file whole to SQLite: nothing mends them.
        finding.said = "a stored scan has lost some of its items, so it shows less than was scanned";
        return finding;
    }
    const auto columns = indexColumns(db, index);
    if (columns.empty()) return finding;
    std::string selected = "seq";
    for (const auto& column : columns) selected += ", " + doubleQuoted(column);
    const int width = static_cast<int>(columns.size()) + 1;
    RowSum fromTable, fromIndex;
    db.forEachRow("SELECT " + selected + " FROM file_node NOT INDEXED WHERE seq BETWEEN ? AND ?",
                  {range->first, range->first + range->count - 1},
                  [&](const SQLiteRow& row) { fromTable.add(row, width); });
    db.forEachRow("SELECT " + selected + " FROM file_node INDEXED BY " + doubleQuoted(index) +
                      " WHERE snapshot_seq = ?",
                  {snapshotSeq}, [&](const SQLiteRow& row) { fromIndex.add(row, width); });
    if (!(fromTable == fromIndex)) {
        finding.indexes = true;
        finding.what = "the index " + index + " disagrees with the scan's nodes";
    }
    return finding;
}

// Every node found by its identifier through the unique index, as itself.
DerivedFinding checkIdentifiers(SQLiteConnection& db, std::int64_t snapshotSeq) {
    DerivedFinding finding;
    const auto range = nodeRange(db, snapshotSeq);
    if (!range || range->count == 0) return finding;
    const auto index = db.fetchText("SELECT name FROM pragma_index_list('file_node') WHERE origin = 'u' LIMIT 1");
    if (!index) return finding;
    auto& lookup =
        db.cachedStatement("SELECT seq FROM file_node INDEXED BY " + doubleQuoted(*index) + " WHERE uuid = ?");
    std::int64_t found = 0;
    db.forEachRow("SELECT seq, uuid FROM file_node NOT INDEXED WHERE seq BETWEEN ? AND ?",
                  {range->first, range->first + range->count - 1}, [&](const SQLiteRow& row) {
                      const auto seq = row.integerAt(0);
                      const auto uuid = row.blobAt(1);
                      lookup.bindBlob(1, uuid.data(), uuid.size());
                      bool same = false;
                      try {
                          same = lookup.step() && lookup.row().integerAt(0) == seq;
                      } catch (...) {
                          lookup.reset();
                          throw;
                      }
                      lookup.reset();
                      if (same) ++found;
                  });
    if (found != range->count) {
        finding.indexes = true;
        finding.what = "nodes not found by their identifiers";
    }
    return finding;
}

// The first row of the search index's content whose snapshot is `snapshotSeq` or later, where the
// rows are in number order of their snapshots: a search over the row numbers, a few lookups.
std::optional<std::int64_t> firstSearchRow(SQLiteConnection& db, std::int64_t snapshotSeq) {
    // Each bound in a query of its own: asked together, SQLite reads every row of the history.
    const auto bounds = db.fetchOne("SELECT (SELECT min(id) FROM search_document_content) AS low, "
                                    "(SELECT max(id) FROM search_document_content) AS high",
                                    {},
                                    [](const SQLiteRow& row) {
                                        return std::pair(row.optionalInteger("low"), row.optionalInteger("high"));
                                    });
    if (!bounds || !bounds->first || !bounds->second) return std::nullopt;
    auto& at = db.cachedStatement("SELECT id, c3 FROM search_document_content WHERE id >= ? ORDER BY id LIMIT 1");
    const auto rowFrom = [&](std::int64_t from) {
        at.bindInteger(1, from);
        std::optional<std::pair<std::int64_t, std::int64_t>> found;
        try {
            if (at.step()) {
                const auto row = at.row();
                // A snapshot number that is no number sorts first: the walk then meets and reports it.
                found.emplace(row.integerAt(0), row.storageClass(1) == SQLITE_INTEGER ? row.integerAt(1) : 0);
            }
        } catch (...) {
            at.reset();
            throw;
        }
        at.reset();
        return found;
    };
    // Every row below `low` is of an earlier snapshot; the first row from `high` on is not.
    std::int64_t low = *bounds->first;
    std::int64_t high = *bounds->second;
    if (const auto last = rowFrom(high); !last || last->second < snapshotSeq) return std::nullopt;
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        const auto row = rowFrom(middle);
        if (!row) return std::nullopt;
        if (row->second < snapshotSeq)
            low = row->first + 1;
        else
            high = middle;
    }
    return low;
}

// The numbers of terms FTS5 counted in a row's name and path when it indexed it, from the row's
// sizes (a number for each column); none when they cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> termCounts(std::span<const std::uint8_t> sizes) {
    std::size_t at = 0;
    const auto name = varint(sizes, at);
    const auto path = name ? varint(sizes, at) : std::nullopt;
    if (!path) return std::nullopt;
    return std::pair(*name, *path);
}

// Where a term stands in the index: its row, its column and its position there, hashed so that a
// sum over places is the same in whichever order they are read.
std::uint64_t placeHash(std::int64_t row, int column, int position) {
    const auto mix = [](std::uint64_t value) {
        value ^= value >> 30;
        value *= 0xbf58476d1ce4e5b9ull;
        value ^= value >> 27;
        value *= 0x94d049bb133111ebull;
        return value ^ (value >> 31);
    };
    return mix(mix(static_cast<std::uint64_t>(row)) ^
               (static_cast<std::uint64_t>(column) << 32 | static_cast<std::uint32_t>(position)));
}

// The index's function that gives, for the row a query of one term stands on, the sum of the
// places the index lists for the term in it.
constexpr const char* termPlacesFunction = "bg_term_places";

void termPlaces(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int, sqlite3_value**) {
    int count = 0;
    if (const int code = api->xInstCount(fts, &count); code != SQLITE_OK) {
        sqlite3_result_error_code(result, code);
        return;
    }
    const auto row = api->xRowid(fts);
    std::uint64_t sum = 0;
    for (int instance = 0; instance < count; ++instance) {
        int phrase = 0, column = 0, position = 0;
        if (const int code = api->xInst(fts, instance, &phrase, &column, &position); code != SQLITE_OK) {
            sqlite3_result_error_code(result, code);
            return;
        }
        sum += placeHash(row, column, position);
    }
    sqlite3_result_int64(result, static_cast<sqlite3_int64>(sum));
}

// The function made known to the connection's index once.
void withTermPlaces(SQLiteConnection& db) {
    const std::string probe =
        std::string("SELECT ") + termPlacesFunction + "(search_document) FROM search_document WHERE 0";
    sqlite3_stmt* statement = nullptr;
    const bool known = sqlite3_prepare_v2(db.handle(), probe.c_str(), -1, &statement, nullptr) == SQLITE_OK;
    sqlite3_finalize(statement);
    if (known) return;
    fts5_api* api = fullTextApi(db.handle());
    if (!api || api->xCreateFunction(api, termPlacesFunction, nullptr, termPlaces, nullptr) != SQLITE_OK)
        throw SQLiteError(SQLITE_ERROR, "the search index's terms cannot be read");
}

// One share of the scan's terms (by a hash of each term): the places the scan's rows give each
// term, as the index's tokenizer reads their text, against the places the index lists for it
// within the scan's rows alone, which the index seeks to. A term's lookup so costs what the scan
// holds of it, not what the history does. Each row's term counts, which FTS5 keeps beside the
// rows, are compared with its text too. Rows of the wrong form are passed over: the comparison
// with the nodes reports them.
DerivedFinding checkSearchTerms(SQLiteConnection& db, std::int64_t snapshotSeq, int share) {
    DerivedFinding finding;
    const auto fault = [&](const char* what) {
        finding.searchRows = true;
        finding.what = what;
        return finding;
    };
    const auto start = firstSearchRow(db, snapshotSeq);
    if (!start) return finding;
    const auto tokenizer = IndexTokenizer::make(db.handle());
    if (!tokenizer) throw SQLiteError(SQLITE_ERROR, "the search index's tokenizer cannot be had");
    std::unordered_map<std::string, std::uint64_t> places;
    std::int64_t last = *start;
    {
        SQLiteStatement walk(db.handle(),
                             "SELECT c.id, c.c0, c.c1, c.c3, d.sz FROM search_document_content AS c "
                             "LEFT JOIN search_document_docsize AS d ON d.id = c.id WHERE c.id >= ? ORDER BY c.id");
        walk.bindInteger(1, *start);
        std::vector<std::string_view> tokens;
        IndexTokenizer::Buffer buffer;
        const std::hash<std::string_view> termHash;
        const auto shares = static_cast<std::size_t>(searchTermShares);
        const auto mine = static_cast<std::size_t>(share);
        while (walk.step()) {
            const auto row = walk.row();
            if (row.storageClass(3) != SQLITE_INTEGER || row.integerAt(3) != snapshotSeq) break;
            const auto id = row.integerAt(0);
            last = id;
            if (row.storageClass(1) != SQLITE_TEXT || row.storageClass(2) != SQLITE_TEXT) continue;
            const auto counts = row.storageClass(4) == SQLITE_BLOB ? termCounts(row.blobAt(4)) : std::nullopt;
            if (!counts) return fault("a search row the index holds no sizes of");
            for (int column = 0; column < 2; ++column) {
                tokenizer->split(row.textAt(1 + column), tokens, buffer);
                if (tokens.size() != (column == 0 ? counts->first : counts->second))
                    return fault("a search row the index counts other terms in");
                for (std::size_t at = 0; at < tokens.size(); ++at) {
                    if (termHash(tokens[at]) % shares != mine) continue;
                    places[std::string(tokens[at])] += placeHash(id, column, static_cast<int>(at));
                }
            }
        }
    }
    withTermPlaces(db);
    auto& lookup = db.cachedStatement(std::string("SELECT ") + termPlacesFunction +
                                      "(search_document) FROM search_document WHERE search_document MATCH ? "
                                      "AND rowid BETWEEN ? AND ?");
    for (const auto& [term, expected] : places) {
        const auto phrase = doubleQuoted(term);
        lookup.bindText(1, phrase);
        lookup.bindInteger(2, *start);
        lookup.bindInteger(3, last);
        std::uint64_t listed = 0;
        try {
            while (lookup.step()) listed += static_cast<std::uint64_t>(lookup.row().integerAt(0));
        } catch (...) {
            lookup.reset();
            throw;
        }
        lookup.reset();
        if (listed != expected) return fault("a term the index lists elsewhere than the scan's rows hold it");
    }
    return finding;
}

DerivedFinding checkSearchRows(SQLiteConnection& db, std::int64_t snapshotSeq) {
    DerivedFinding finding;
    const auto range = nodeRange(db, snapshotSeq);
    if (!range) return finding;
    const auto fault = [&](std::string what) {
        finding.searchRows = true;
        finding.what = std::move(what);
        return finding;
    };
    const auto start = firstSearchRow(db, snapshotSeq);
    if (!start) return range->count == 0 ? finding : fault("the scan has no search rows");
    auto& node = db.cachedStatement("SELECT snapshot_seq, display_name, relative_path FROM file_node WHERE seq = ?");
    std::int64_t rows = 0;
    std::optional<std::string> wrong;
    SQLiteStatement walk(db.handle(), "SELECT id, c0, c1, c2, c3 FROM search_document_content WHERE id >= ? ORDER BY id");
    walk.bindInteger(1, *start);
    while (!wrong && walk.step()) {
        const auto row = walk.row();
        if (row.storageClass(4) != SQLITE_INTEGER || row.integerAt(4) != snapshotSeq) break;
        ++rows;
        if (row.storageClass(3) != SQLITE_INTEGER || row.storageClass(1) != SQLITE_TEXT ||
            row.storageClass(2) != SQLITE_TEXT) {
            wrong = "a search row of the wrong form";
            break;
        }
        node.bindInteger(1, row.integerAt(3));
        try {
            if (!node.step()) {
                wrong = "a search row names no node";
            } else {
                const auto stored = node.row();
                if (stored.integerAt(0) != snapshotSeq)
                    wrong = "a search row names a node of another scan";
                else if (PathPolicy::normalizedForSearch(stored.textAt(1)) != row.textAt(1) ||
                         PathPolicy::normalizedForSearch(stored.textAt(2)) != row.textAt(2))
                    wrong = "a search row names another node";
            }
        } catch (...) {
            node.reset();
            throw;
        }
        node.reset();
    }
    if (wrong) return fault(*wrong);
    if (rows != range->count)
        return fault("the scan has " + std::to_string(rows) + " search rows for " + std::to_string(range->count) +
                     " nodes");
    return finding;
}

} // namespace

DerivedFinding checkDerivedPart(SQLiteConnection& db, std::int64_t snapshotSeq, DerivedPart part) {
    switch (part) {
    case DerivedPart::searchRows: return checkSearchRows(db, snapshotSeq);
    case DerivedPart::parentIndex: return checkIndex(db, snapshotSeq, "file_node_snapshot_parent");
    case DerivedPart::sizeIndex: return checkIndex(db, snapshotSeq, "file_node_snapshot_size");
    case DerivedPart::pathIndex: return checkIndex(db, snapshotSeq, "file_node_snapshot_path");
    case DerivedPart::identifierIndex: return checkIdentifiers(db, snapshotSeq);
    case DerivedPart::searchTerms: break;
    }
    // The term lookups' shares: the first named, the others numbered after it.
    const int share = static_cast<int>(part) - static_cast<int>(DerivedPart::searchTerms);
    if (share >= 0 && share < searchTermShares) return checkSearchTerms(db, snapshotSeq, share);
    return {};
}

bool smallTablesWhole(SQLiteConnection& db) {
    for (const char* table : {"volume_scope", "scan_job", "scan_snapshot", "exclusion_rule", "cleanup_plan",
                              "cleanup_action", "user_preference", "schema_migrations"}) {
        if (!db.fetchInteger("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table})
                 .value_or(0))
            continue;
        if (db.fetchTexts(std::string("PRAGMA integrity_check(") + table + ")") != std::vector<std::string>{"ok"})
            return false;
    }
    return true;
}

} // namespace bytegarden
