#pragma once
// Name and path search over one stored snapshot, answered by the full-text index
// `search_document` joined with the node rows.
//
// A snapshot's search rows are numbered as its nodes, one range: a search reads that range and
// matches the words as the index's tokenizer and prefix terms do, so that its cost is the
// snapshot's and the words', however many snapshots the index holds. Where the rows are not so
// numbered, or a word has no tokens, the index answers the words over all its rows.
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
#include <utility>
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
    // what the search reads of the snapshot's own rows must give, row for row. With `rows`, the
    // index's answer is bounded to that range of row numbers (the snapshot's, when its rows are
    // numbered as its nodes): the rows it hands on are the snapshot's, but the lists of a word's
    // rows it merges first are the whole index's.
    static std::vector<SearchResult> wholeIndexQuery(SQLiteConnection& db, const SearchRequest& request,
                                                     const std::vector<std::string>& words,
                                                     std::optional<std::pair<std::int64_t, std::int64_t>> rows = {});

    // How the words are matched against a snapshot's rows: each way as the search chooses it (the
    // index, bounded to the snapshot's rows, for words that a sample of the snapshot's rows shows
    // to be rare enough that the whole index's lists of them cost less than the snapshot's own
    // rows; those rows otherwise), or one of them.
    enum class Reading { chosen, snapshotRows, indexInRange };

    // The answer from the snapshot's own search rows; none when they are not numbered as its nodes
    // or the words are not ones the matching follows.
    static std::optional<std::vector<SearchResult>> snapshotRowsQuery(SQLiteConnection& db,
                                                                      const SearchRequest& request,
                                                                      const std::vector<std::string>& words,
                                                                      Reading reading = Reading::chosen);

    const std::shared_ptr<LocalDatabase>& database() const noexcept { return database_; }

private:
    std::shared_ptr<LocalDatabase> database_;
};

} // namespace bytegarden
