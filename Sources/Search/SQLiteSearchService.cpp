#include "Search/SQLiteSearchService.hpp"

#include "Domain/PathPolicy.hpp"
#include "Search/IndexWords.hpp"
#include "Storage/SearchIndexMend.hpp"
#include "Storage/UUIDBlob.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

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

Columns columnsOf(const SQLiteStatement& statement) {
    return Columns{statement.columnIndex("uuid"),          statement.columnIndex("display_name"),
                   statement.columnIndex("relative_path"), statement.columnIndex("kind"),
                   statement.columnIndex("logical_bytes"), statement.columnIndex("modified_at")};
}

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


// Runs `visit` on every row of a cached statement, reset afterwards whatever happens.
template <class Visit>
void eachRow(SQLiteStatement& statement, Visit&& visit) {
    try {
        while (statement.step()) visit(statement.handle());
    } catch (...) {
        statement.reset();
        throw;
    }
    statement.reset();
}

std::string_view textOf(sqlite3_stmt* row, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return bytes ? std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, column)))
                 : std::string_view();
}

// The index's row total and token total in all columns, as its averages record holds them.
std::optional<std::pair<std::int64_t, std::int64_t>> indexTotals(SQLiteConnection& db) {
    std::optional<std::pair<std::int64_t, std::int64_t>> totals;
    auto& statement = db.cachedStatement("SELECT block FROM search_document_data WHERE id = 1");
    eachRow(statement, [&](sqlite3_stmt* row) {
        if (sqlite3_column_type(row, 0) != SQLITE_BLOB) return;
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 0));
        const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
        // SQLite's variable-length integers: the row total, then each column's token total.
        std::size_t at = 0;
        const auto next = [&] { return varint(bytes, at); };
        const auto rows = next();
        if (!rows || *rows == 0) return;
        std::uint64_t tokens = 0;
        while (at < bytes.size()) {
            const auto column = next();
            if (!column) return;
            tokens += *column;
        }
        totals = std::pair{static_cast<std::int64_t>(*rows), static_cast<std::int64_t>(tokens)};
    });
    return totals;
}

// The first and last number of the snapshot's nodes, which the commit numbers as one range of its
// stored count; none when they are not so (a lookup a step of a halving search, not a read of
// all its nodes).
std::optional<std::pair<std::int64_t, std::int64_t>> nodeRange(SQLiteConnection& db, std::int64_t snapshotSeq) {
    const auto count = db.fetchInteger("SELECT node_count FROM scan_snapshot WHERE seq = ?", {snapshotSeq});
    const auto any = db.fetchInteger("SELECT seq FROM file_node WHERE snapshot_seq = ? LIMIT 1", {snapshotSeq});
    if (!count || *count <= 0 || !any) return std::nullopt;
    auto& probe = db.cachedStatement("SELECT snapshot_seq FROM file_node WHERE seq = ?");
    const auto inSnapshot = [&](std::int64_t seq) {
        probe.bindInteger(1, seq);
        bool in = false;
        eachRow(probe, [&](sqlite3_stmt* row) {
            in = sqlite3_column_type(row, 0) == SQLITE_INTEGER && sqlite3_column_int64(row, 0) == snapshotSeq;
        });
        return in;
    };
    if (*any > std::numeric_limits<std::int64_t>::max() - *count) return std::nullopt;
    std::int64_t low = std::max<std::int64_t>(*any - *count + 1, std::numeric_limits<std::int64_t>::min() + 1);
    std::int64_t high = *any;
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        if (inSnapshot(middle)) high = middle;
        else low = middle + 1;
    }
    const std::int64_t first = high;
    const std::int64_t last = first + *count - 1;
    if (!inSnapshot(last) || inSnapshot(last + 1) || inSnapshot(first - 1)) return std::nullopt;
    return std::pair{first, last};
}

// What reading the index costs, in reads of one of the snapshot's rows (with its words matched):
// a page of the index read and its terms listed, and one term looked for in one segment.
constexpr std::int64_t pageCost = 32;
constexpr std::int64_t seekCost = 64;

// Whether the index's query of the term, which splits it again, reads it as that one term.
bool readBackAsItself(const IndexTokenizer& tokenizer, const std::string& term) {
    std::vector<std::string_view> split;
    IndexTokenizer::Buffer buffer;
    tokenizer.split(term, split, buffer);
    return split.size() == 1 && split.front() == term;
}

// The MATCH text of one whole term in the request's field.
std::string termExpression(const std::string& term, SearchField field) {
    switch (field) {
    case SearchField::nameAndPath:
        break;
    case SearchField::name:
        return "name : " + doubleQuoted(term);
    case SearchField::path:
        return "path : " + doubleQuoted(term);
    }
    return doubleQuoted(term);
}

// How one word is looked for in the index: by its only token as a prefix (every term that begins
// with it), or by its first token as a whole term, the rest of its phrase then checked by the
// matcher.
struct Lookup {
    std::vector<std::string> terms;
    std::int64_t pagesSpanned = 0;
    bool wholePhrase = false;
};

// The index's lookups of the words that cost less than reading the snapshot's rows, cheapest
// first: each word's cost told exactly from the index (the pages its terms' lists span in the
// whole index, the pages that list those terms, and the terms to look for in each segment).
// `unbounded` takes every word whatever it costs. None when a page of the index is not in the
// form expected, or a term would not be read back as itself.
std::optional<std::vector<Lookup>> lookups(SQLiteConnection& db, const IndexTokenizer& tokenizer,
                                           const WordMatcher& matcher, std::int64_t nodes, bool unbounded) {
    IndexTerms index(db);
    const auto segments = static_cast<std::int64_t>(index.segmentCount());
    const std::int64_t budget = nodes / 2;
    std::vector<Lookup> found;
    for (std::size_t p = 0; p < matcher.phraseCount(); ++p) {
        const auto& tokens = matcher.phraseTokens(p);
        Lookup lookup;
        lookup.wholePhrase = tokens.size() == 1;
        if (lookup.wholePhrase) {
            const std::string& prefix = tokens.front();
            if (!unbounded && index.pagesWithTermsBeginning(prefix) * pageCost > budget) continue;
            auto terms = index.beginningWith(prefix);
            if (!terms) return std::nullopt;
            lookup.terms = std::move(*terms);
            lookup.pagesSpanned = index.pagesSpanned(prefix, IndexTerms::pastPrefix(prefix));
        } else {
            lookup.terms = {tokens.front()};
            lookup.pagesSpanned = index.pagesSpanned(tokens.front(), tokens.front() + '\0');
        }
        if (!unbounded && static_cast<std::int64_t>(lookup.terms.size()) * segments * seekCost > budget) continue;
        for (const auto& term : lookup.terms)
            if (!readBackAsItself(tokenizer, term)) return std::nullopt;
        found.push_back(std::move(lookup));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Lookup& a, const Lookup& b) { return a.pagesSpanned < b.pagesSpanned; });
    return found;
}

// The snapshot's rows (numbered first to last) that hold one of the terms, in the request's field.
std::vector<std::int64_t> rowsWithTerms(SQLiteConnection& db, const std::vector<std::string>& terms, SearchField field,
                                        std::int64_t first, std::int64_t last) {
    auto& rows = db.cachedStatement(
        "SELECT rowid FROM search_document WHERE search_document MATCH ? AND rowid BETWEEN ? AND ?");
    std::vector<std::int64_t> found;
    for (const auto& term : terms) {
        const std::string expression = termExpression(term, field);
        rows.bindText(1, expression);
        rows.bindInteger(2, first);
        rows.bindInteger(3, last);
        eachRow(rows, [&](sqlite3_stmt* row) { found.push_back(sqlite3_column_int64(row, 0)); });
    }
    if (terms.size() > 1) {
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    return found;
}

// One node the words select, with what the filters and the order read of it.
struct Candidate {
    std::int64_t seq = 0;
    double score = 0;
    std::int64_t bytes = 0;
    std::string name;
};

constexpr std::string_view candidateColumns = "SELECT seq, kind, logical_bytes, modified_at, display_name FROM file_node";

} // namespace

std::optional<std::vector<SearchResult>> SQLiteSearchService::snapshotRowsQuery(SQLiteConnection& db,
                                                                              const SearchRequest& request,
                                                                              const std::vector<std::string>& words,
                                                                              Reading reading, Reading* used) {
    const auto snapshotSeq = db.fetchInteger("SELECT seq FROM scan_snapshot WHERE id = ?",
                                             {request.snapshotID.storageValue()});
    if (!snapshotSeq) return std::vector<SearchResult>{};
    // A snapshot's nodes are one range of numbers, and its search rows are numbered as they are.
    const auto range = nodeRange(db, *snapshotSeq);
    if (!range) return std::nullopt;
    const auto [first, last] = *range;
    const std::int64_t nodes = last - first + 1;

    std::unique_ptr<IndexTokenizer> tokenizer;
    std::optional<WordMatcher> matcher;
    // The rows the index's terms select, when the words are looked for there, and whether each
    // of them is still to be matched against all the words.
    std::optional<std::vector<std::int64_t>> selected;
    bool toMatch = false;
    if (!words.empty()) {
        tokenizer = IndexTokenizer::make(db.handle());
        if (!tokenizer) return std::nullopt;
        matcher = WordMatcher::make(*tokenizer, words, request.field);
        if (!matcher) return std::nullopt;
        if (reading != Reading::snapshotRows) {
            // The content row of each end of the range is the snapshot's node of that number.
            auto& end = db.cachedStatement("SELECT c2, c3 FROM search_document_content WHERE id = ?");
            const auto numbered = [&](std::int64_t number) {
                end.bindInteger(1, number);
                bool is = false;
                eachRow(end, [&](sqlite3_stmt* row) {
                    is = sqlite3_column_type(row, 0) == SQLITE_INTEGER && sqlite3_column_int64(row, 0) == number &&
                         sqlite3_column_type(row, 1) == SQLITE_INTEGER && sqlite3_column_int64(row, 1) == *snapshotSeq;
                });
                return is;
            };
            const bool bounded = reading == Reading::chosen;
            auto looked = numbered(first) && numbered(last)
                              ? lookups(db, *tokenizer, *matcher, nodes, !bounded)
                              : std::nullopt;
            if (!looked && !bounded) return std::nullopt;
            if (looked && !looked->empty()) {
                // The cheapest word first; another only while the rows left are many, since each
                // row left costs a look at its name and path.
                for (const auto& lookup : *looked) {
                    if (selected && (selected->empty() || static_cast<std::int64_t>(selected->size()) * 64 <= nodes)) {
                        toMatch = true;
                        break;
                    }
                    auto rows = rowsWithTerms(db, lookup.terms, request.field, first, last);
                    if (selected) {
                        std::vector<std::int64_t> both;
                        std::set_intersection(selected->begin(), selected->end(), rows.begin(), rows.end(),
                                              std::back_inserter(both));
                        rows = std::move(both);
                    }
                    selected = std::move(rows);
                    toMatch = toMatch || !lookup.wholePhrase;
                }
                toMatch = toMatch || looked->size() < matcher->phraseCount();
            }
        }
    }
    if (used) *used = selected ? Reading::indexTerms : Reading::snapshotRows;
    // The relevance score weighs each word by how many rows of the whole index hold it, which only
    // the index over all its rows can count; a single word (or one word several times) orders the
    // rows alike whatever its weight.
    const bool scored = matcher && request.sort == SearchSort::relevance;
    std::optional<Relevance> relevance;
    if (scored) {
        const auto totals = indexTotals(db);
        if (!totals) return std::nullopt;
        std::vector<std::optional<std::int64_t>> rowsWithPhrase(words.size());
        if (!matcher->phrasesAlike()) {
            IndexTerms index(db);
            for (std::size_t i = 0; i < words.size(); ++i) {
                // A prefix that begins one term only is counted as that term, whose list the
                // index reads as it is, without merging lists of terms it begins.
                std::string expression = matchExpression({words[i]}, request.field);
                const auto& tokens = matcher->phraseTokens(i);
                if (tokens.size() == 1 && index.pagesWithTermsBeginning(tokens.front()) * pageCost <= nodes) {
                    const auto terms = index.beginningWith(tokens.front());
                    if (terms && terms->empty()) {
                        rowsWithPhrase[i] = 0;
                        continue;
                    }
                    if (terms && terms->size() == 1 && readBackAsItself(*tokenizer, terms->front()))
                        expression = termExpression(terms->front(), request.field);
                }
                rowsWithPhrase[i] =
                    db.fetchInteger("SELECT count(*) FROM search_document WHERE search_document MATCH ?", {expression})
                        .value_or(0);
            }
        }
        relevance.emplace(totals->first, totals->second, rowsWithPhrase);
    }

    // The index itself is looked at too, as a search always has: one term at one row, which reads
    // its structure and finds the term's list in each segment, so that a damaged index is met
    // (and made anew) by the search as before.
    if (!words.empty()) {
        auto& touch = db.cachedStatement("SELECT count(*) FROM search_document WHERE search_document MATCH ? AND rowid = ?");
        const std::string term = doubleQuoted(words.front());
        touch.bindText(1, term);
        touch.bindInteger(2, first);
        eachRow(touch, [](sqlite3_stmt*) {});
    }

    // The rows as the index keeps them (its content table: the number, then the columns in order),
    // read without the index's own cursor, which copies every value once more.
    std::vector<Candidate> candidates;
    const auto matchRow = [&](sqlite3_stmt* row, std::int64_t number, int at) {
        std::vector<double> counts;
        std::int64_t tokenCount = 0;
        if (!matcher->matches(textOf(row, at), textOf(row, at + 1), scored ? &counts : nullptr, &tokenCount)) return;
        candidates.push_back(Candidate{number, scored ? relevance->score(counts, tokenCount) : 0.0, 0, {}});
    };
    if (selected && (!toMatch && !scored)) {
        candidates.reserve(selected->size());
        for (const auto number : *selected) candidates.push_back(Candidate{number, 0, 0, {}});
    } else if (selected && static_cast<std::int64_t>(selected->size()) * 8 < nodes) {
        auto& one = db.cachedStatement("SELECT c0, c1 FROM search_document_content WHERE id = ?");
        for (const auto number : *selected) {
            one.bindInteger(1, number);
            eachRow(one, [&](sqlite3_stmt* row) { matchRow(row, number, 0); });
        }
    } else {
        bool numbered = true;
        std::int64_t rows = 0;
        std::size_t next = 0;
        auto& scan = db.cachedStatement(
            "SELECT id, c0, c1, c2, c3 FROM search_document_content WHERE id BETWEEN ? AND ?");
        scan.bindInteger(1, first);
        scan.bindInteger(2, last);
        eachRow(scan, [&](sqlite3_stmt* row) {
            if (!numbered) return;
            const std::int64_t number = sqlite3_column_int64(row, 0);
            if (sqlite3_column_type(row, 3) != SQLITE_INTEGER || sqlite3_column_int64(row, 3) != number ||
                sqlite3_column_type(row, 4) != SQLITE_INTEGER || sqlite3_column_int64(row, 4) != *snapshotSeq) {
                numbered = false;
                return;
            }
            ++rows;
            if (selected) {
                while (next < selected->size() && (*selected)[next] < number) ++next;
                if (next == selected->size() || (*selected)[next] != number) return;
            }
            if (!matcher) {
                candidates.push_back(Candidate{number, 0, 0, {}});
                return;
            }
            matchRow(row, number, 1);
        });
        if (!numbered || rows != nodes) return std::nullopt;
    }

    // The filters, and what the order reads: from each selected node's row, or, when most of the
    // snapshot is selected, from all its rows in one pass.
    std::vector<std::string> kindTexts;
    const bool byKind = request.kinds && !request.kinds->empty();
    if (byKind)
        for (auto kind : *request.kinds) kindTexts.emplace_back(toText(kind));
    std::optional<double> after, before;
    if (request.modifiedAfter) after = unixSeconds(*request.modifiedAfter);
    if (request.modifiedBefore) before = unixSeconds(*request.modifiedBefore);
    bool typed = true;
    const auto keep = [&](sqlite3_stmt* row, Candidate& candidate) {
        if (sqlite3_column_type(row, 2) != SQLITE_INTEGER || sqlite3_column_type(row, 4) != SQLITE_TEXT) {
            typed = false;
            return false;
        }
        const std::int64_t bytes = sqlite3_column_int64(row, 2);
        if (request.minBytes && bytes < *request.minBytes) return false;
        if (request.maxBytes && bytes > *request.maxBytes) return false;
        if (after || before) {
            const int type = sqlite3_column_type(row, 3);
            if (type == SQLITE_NULL) return false;
            if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
                typed = false;
                return false;
            }
            const double modified = sqlite3_column_double(row, 3);
            if (after && !(modified >= *after)) return false;
            if (before && !(modified <= *before)) return false;
        }
        if (byKind) {
            if (sqlite3_column_type(row, 1) != SQLITE_TEXT) return false;
            const auto kind = textOf(row, 1);
            if (std::find(kindTexts.begin(), kindTexts.end(), kind) == kindTexts.end()) return false;
        }
        candidate.bytes = bytes;
        if (request.sort != SearchSort::relevance) candidate.name = std::string(textOf(row, 4));
        return true;
    };
    const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(0, request.offset));
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, request.limit));
    const std::size_t wanted = limit > std::numeric_limits<std::size_t>::max() - offset ? std::numeric_limits<std::size_t>::max() : offset + limit;
    const auto many = static_cast<double>(candidates.size());
    // Largest first, of many selected nodes: the snapshot's size index is walked from its top,
    // and only the selected nodes met before the page is full (and all that tie with its last)
    // are read. Cheaper than reading every selected node once the walk is short against them.
    const bool bySize = request.sort == SearchSort::bytesDescending || (request.sort == SearchSort::relevance && !matcher);
    const bool walk = bySize && wanted > 0 &&
                      static_cast<double>(wanted) * static_cast<double>(nodes) < 20.0 * many * many;

    std::vector<Candidate> kept;
    if (walk) {
        std::vector<bool> selected(static_cast<std::size_t>(nodes), false);
        for (const auto& candidate : candidates) selected[static_cast<std::size_t>(candidate.seq - first)] = true;
        auto& one = db.cachedStatement(std::string(candidateColumns) + " WHERE seq = ?");
        auto& largest = db.cachedStatement(
            "SELECT seq, logical_bytes FROM file_node WHERE snapshot_seq = ? ORDER BY logical_bytes DESC");
        largest.bindInteger(1, *snapshotSeq);
        try {
            while (largest.step()) {
                sqlite3_stmt* entry = largest.handle();
                const std::int64_t seq = sqlite3_column_int64(entry, 0);
                if (seq < first || seq > last || !selected[static_cast<std::size_t>(seq - first)]) continue;
                if (kept.size() >= wanted &&
                    (sqlite3_column_type(entry, 1) != SQLITE_INTEGER || sqlite3_column_int64(entry, 1) != kept.back().bytes))
                    break;
                Candidate candidate{seq, 0, 0, {}};
                one.bindInteger(1, seq);
                eachRow(one, [&](sqlite3_stmt* row) {
                    if (keep(row, candidate)) kept.push_back(std::move(candidate));
                });
            }
        } catch (...) {
            largest.reset();
            throw;
        }
        largest.reset();
    } else if (candidates.size() * 16 >= static_cast<std::size_t>(nodes)) {
        kept.reserve(candidates.size());
        auto& all = db.cachedStatement(std::string(candidateColumns) + " WHERE seq BETWEEN ? AND ?");
        all.bindInteger(1, first);
        all.bindInteger(2, last);
        std::size_t next = 0;
        eachRow(all, [&](sqlite3_stmt* row) {
            const std::int64_t seq = sqlite3_column_int64(row, 0);
            while (next < candidates.size() && candidates[next].seq < seq) ++next;
            if (next == candidates.size() || candidates[next].seq != seq) return;
            if (keep(row, candidates[next])) kept.push_back(std::move(candidates[next]));
        });
    } else {
        kept.reserve(candidates.size());
        auto& one = db.cachedStatement(std::string(candidateColumns) + " WHERE seq = ?");
        for (auto& candidate : candidates) {
            one.bindInteger(1, candidate.seq);
            eachRow(one, [&](sqlite3_stmt* row) {
                if (keep(row, candidate)) kept.push_back(std::move(candidate));
            });
        }
    }
    if (!typed) return std::nullopt;

    const auto ahead = [&](const Candidate& a, const Candidate& b) {
        switch (request.sort) {
        case SearchSort::bytesDescending:
            break;
        case SearchSort::relevance:
            if (matcher && a.score != b.score) return a.score < b.score;
            return a.bytes > b.bytes;
        case SearchSort::name:
            return a.name < b.name;
        }
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return a.name < b.name;
    };
    std::vector<SearchResult> results;
    if (offset >= kept.size() || limit == 0) return results;
    const std::size_t end = kept.size() - offset <= limit ? kept.size() : offset + limit;
    std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(end), kept.end(), ahead);

    auto& page = db.cachedStatement(
        "SELECT uuid, display_name, relative_path, kind, logical_bytes, modified_at FROM file_node WHERE seq = ?");
    const Columns columns = columnsOf(page);
    for (std::size_t i = offset; i < end; ++i) {
        page.bindInteger(1, kept[i].seq);
        try {
            if (page.step())
                if (auto result = decodeRow(page.row(), columns)) results.push_back(std::move(*result));
        } catch (...) {
            page.reset();
            throw;
        }
        page.reset();
    }
    return results;
}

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
    return database_->readMending([&](SQLiteConnection& db) {
        if (auto results = snapshotRowsQuery(db, request, words)) return std::move(*results);
        return wholeIndexQuery(db, request, words);
    });
}

std::vector<SearchResult> SQLiteSearchService::wholeIndexQuery(SQLiteConnection& db, const SearchRequest& request,
                                                              const std::vector<std::string>& words) {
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

    std::vector<SearchResult> results;
    SQLiteStatement& statement = db.cachedStatement(sql);
    statement.bind(arguments);
    const Columns columns = columnsOf(statement);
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
}

} // namespace bytegarden
