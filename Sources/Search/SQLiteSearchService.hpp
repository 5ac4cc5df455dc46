#pragma once
// Name and path search over one stored snapshot, answered by the full-text index
// `search_document` joined with the node rows.
//
// A snapshot's search rows are numbered as its nodes, one range: a search looks for the words'
// terms within that range of the index, or reads the range and matches the words as the index's
// tokenizer and prefix terms do, so that its cost is the snapshot's and the words', however many
// snapshots the index holds. Where the rows are not so numbered, or a word has no tokens, the
// index answers the words over all its rows.
//
// User text never becomes query syntax: it is folded, split into words, and every word is
// written as a quoted prefix term inside one bound argument, so operators, quotes, brackets
// and column names typed by the user are searched as plain text.
#include "Domain/SearchRecords.hpp"
#include "Domain/ServicePorts.hpp"
#include "Storage/LocalDatabase.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bytegarden {

class SQLiteSearchService final : public SearchService {
public:
    explicit SQLiteSearchService(std::shared_ptr<LocalDatabase> database);

    SQLiteSearchService(const SQLiteSearchService&) = delete;
    SQLiteSearchService& operator=(const SQLiteSearchService&) = delete;

    // One read transaction; a damaged search index it meets is rebuilt first, and other database
    // errors are thrown unchanged. Damage met while another search or a save has the file looked
    // at is not waited for: SQLiteRefusal at once, and the search is to be made again once the
    // look has ended. Rows that do not decode (a node blob that is not 16 bytes, an
    // unknown kind text) are left out. Not on a thread that must not wait.
    std::vector<SearchResult> query(const SearchRequest& request) override;

    // The search words of the user's text: folded like the index, split at Unicode white
    // space and "/", empty pieces dropped, order and duplicates kept.
    static std::vector<std::string> tokens(std::string_view text);

    // The MATCH text: each word as "word"* (inner quotes doubled), joined by spaces (AND);
    // wrapped in "name : (…)" or "path : (…)" for a single column.
    static std::string matchExpression(const std::vector<std::string>& tokens, SearchField field);

    // The answer of the index over all its rows, whose cost grows with every snapshot it holds:
    // what the search reads of the snapshot's own rows must give, row for row.
    static std::vector<SearchResult> wholeIndexQuery(SQLiteConnection& db, const SearchRequest& request,
                                                     const std::vector<std::string>& words);

    // How the words are found among a snapshot's rows: as the search chooses, or one way.
    // `indexTerms` looks for each word's terms (the terms a prefix begins) within the snapshot's
    // range of the index, then matches what is left to check against the rows' names and paths;
    // `snapshotRows` reads all the snapshot's rows and matches each. The choice takes the terms
    // when some word costs less so than the rows, each word's cost told exactly by the index.
    enum class Reading { chosen, snapshotRows, indexTerms };

    // The answer from the snapshot's own search rows; none when they are not numbered as its nodes
    // or the words are not ones the matching follows. `used` is told the way taken.
    static std::optional<std::vector<SearchResult>> snapshotRowsQuery(SQLiteConnection& db,
                                                                      const SearchRequest& request,
                                                                      const std::vector<std::string>& words,
                                                                      Reading reading = Reading::chosen,
                                                                      Reading* used = nullptr);

    const std::shared_ptr<LocalDatabase>& database() const noexcept { return database_; }

private:
    std::shared_ptr<LocalDatabase> database_;
};

} // namespace bytegarden
