#pragma once
// The search index holds nothing that is not made from the stored nodes: its rows are filled from
// `file_node` (each node's folded name and path, its number and its snapshot's; the row numbered
// as its node), never from the index's own copy of them, and a damaged index is removed and made
// anew from the nodes. Its pages are never read to remove it when they are what is damaged.
//
// Damage of the index is told apart from damage of the stored rows so: an error that names the
// index (FTS5's own texts, its tables) may come of it whatever its code; the index's structure
// that does not account for the segments and rows its tables hold, or a term index that does not
// lead to every leaf with terms, is damaged even when nothing fails (a zeroed structure makes the
// next write forget every earlier segment; an emptied term index finds nothing, and FTS5's own
// check passes it); and FTS5's own check compares the index with the rows it was made from. A
// search that finds nothing is no sign of damage by itself.

#include "Storage/SQLiteConnection.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>

namespace bytegarden {

// Whether the error names the search index: FTS5's own texts ("invalid fts5 file format ...",
// "fts5: ...") or one of its tables. A refused lock, an interruption, a full disk or a lack of
// memory never does: they say nothing of what is in the file.
bool namesSearchIndex(const SQLiteError& error) noexcept;

// Whether `name` is the search index's table or one of the tables FTS5 keeps for it.
bool isSearchIndexTable(std::string_view name) noexcept;

// Throws SQLiteError (SQLITE_CORRUPT_VTAB) when the index's structure does not account for what
// its tables hold: a segment whose pages are stored but that the structure does not list (or
// one it lists whose pages are gone, or whose pages go on past its last), a leaf holding terms
// that no entry of the term index leads to (a lookup of them would find nothing, without an
// error), or a row total other than the number of rows it sizes. A few lookups a segment, its
// term index's entries, the leaves that have none (those in the middle of a long list of rows)
// and one count of the index's smallest table: over a long history, most of the index's pages.
// A structure of a format other than the one this SQLite writes is left to FTS5's own check.
// With `Accounts::segments` only the structure against the segments stored (a lookup a
// segment): a cost that does not grow with the rows, for the start.
enum class Accounts { whole, segments };
// How far a read of the whole accounts got: the structure it read, per segment the last page it
// found whole, and the rows sized. What it found stays found while the structure is the same and
// no other connection has written since (the caller tells): a read given it goes on from there.
struct AccountsReadSoFar {
    SQLiteBlob structure;
    std::map<std::int64_t, std::int64_t> pagesRead;
    std::optional<std::int64_t> sized;
};
void requireSearchIndexAccounts(SQLiteConnection& db, Accounts accounts = Accounts::whole,
                                AccountsReadSoFar* soFar = nullptr);

// The whole accounts as last read whole on one connection (the writer's, before a save): read
// again only when the connection is another, another connection has written since (SQLite's
// data version), or forget() was told (a write of ours failed, say). The connection's own writes
// since keep them: FTS5 writes what it accounts for, and each save checks what it added. So a
// save costs what its scan holds, and damage another program leaves is still found before it.
// A read cut short (by a write that waited, or damage found) is gone on with by the next, on the
// same terms, while the index's structure stays as it was.
class SearchIndexAccountsRead {
public:
    // requireSearchIndexAccounts(db) in a read transaction of its own, unless they were read
    // whole on `db` since.
    void require(SQLiteConnection& db);
    // The same in the caller's transaction: at the start of a save's write, where it reads them
    // only when another program wrote after require(), before the write lock was taken.
    void requireWithin(SQLiteConnection& db);
    void forget() noexcept;
    // How many reads of them began (whole, or going on from one cut short), for tests and
    // measurements.
    std::uint64_t wholeReads() const noexcept { return wholeReads_.load(); }

private:
    std::mutex mutex_;
    std::optional<SQLiteConnection::FileSeen> read_;
    // The last read that did not end, and the file as it saw it.
    struct Partly {
        SQLiteConnection::FileSeen seen;
        AccountsReadSoFar soFar;
    };
    std::optional<Partly> partly_;
    std::uint64_t forgotten_ = 0;
    std::atomic<std::uint64_t> wholeReads_{0};
};

// The segments the index's structure lists and its row total, as a write finds them before it
// adds rows: the structure checked against the segments stored, as `Accounts::segments` does.
struct SearchIndexTally {
    std::set<std::int64_t> segments;
    std::int64_t rows = 0;
};
SearchIndexTally requireSearchIndexSegments(SQLiteConnection& db);

// After a write that added `added` rows to the index found as `before`: the structure against
// the segments stored, each segment it did not list before with its term index whole, and the
// row total grown by `added`. A cost in proportion to what the write added, not to the history.
void requireAddedSearchIndexAccounts(SQLiteConnection& db, const SearchIndexTally& before, std::int64_t added);

// Removes the search index and makes it anew, empty, in the caller's transaction. With
// `unread` not one of its pages is read: its tables leave the schema, and their pages stay in
// the file, used by nothing, until the file is rebuilt (VACUUM), which the caller owes then.
// Otherwise its tables are dropped and their pages freed for reuse: the index itself is not
// opened, so a damaged configuration or structure does not stop it.
void makeSearchIndexAnew(SQLiteConnection& db, bool unread);

// Inserts the search rows of every node (into an index made anew), or of one snapshot's, from
// `file_node`, in the caller's transaction. A batch of nodes at a time, whatever the number. Each
// row numbered as its node, but one snapshot's in a file whose rows are not numbered so yet
// (Migrations::searchRowsNumberedAsNodes()), which the index numbers.
void insertSearchRows(SQLiteConnection& db, std::optional<std::int64_t> snapshotSeq = std::nullopt);

// The mend: makeSearchIndexAnew() and insertSearchRows() of every node, in the caller's transaction.
void remakeSearchIndex(SQLiteConnection& db, bool unread);

// SQLite's variable-length integer, as FTS5 writes it in its records, read at `at` (moved past
// it); none when the bytes end first.
std::optional<std::uint64_t> varint(std::span<const std::uint8_t> bytes, std::size_t& at);

} // namespace bytegarden
