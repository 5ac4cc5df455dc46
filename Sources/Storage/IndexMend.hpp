#pragma once
// Indexes of the tables made anew from their tables, when all the look found in them is entries
// that disagree with the rows, or damaged pages of their own.

#include "Storage/SQLiteConnection.hpp"

#include <string>
#include <vector>

namespace bytegarden {

// Makes `indexes` anew from their tables, in the caller's transaction: their pages are read to
// be cleared. `unreadable` ones are made anew without a page of them being read: each is given an
// empty b-tree in the schema first, and its old pages, which no b-tree uses any more, are left to
// the file's rebuild, recorded as owed. Throws SQLiteError when the table's rows cannot make the
// index (a UNIQUE constraint failure: two rows with one key) or cannot be read.
void remakeIndexes(SQLiteConnection& db, const std::vector<std::string>& indexes,
                   const std::vector<std::string>& unreadable = {});

// The rows of the schema (sqlite_schema) that speak of an index wrongly, by the schema our
// migrations make: an index of ours whose row is missing, repeated, of another type, table or
// definition, or whose root page is none, beyond the file, shared with another b-tree, or a page
// no index can start from (a page of a table: a first step through the index fails as damage) or
// that does not read as an index of its table (its first and last entries no rows of the table
// with those values, or fewer entries than the table has rows: a page of another b-tree);
// and rows not ours that stand where ours should (a definition under one of our indexes' names,
// an automatic index's row under a name not ours). Empty when one of our tables (the search
// index's aside) has no row of its own as a table: the rows of a table at fault are damage to what
// is stored, which no index mends. Reads the schema's rows, and each index's edges and a bounded
// count of its entries; with `writable_schema` on, also when SQLite cannot parse them.
std::vector<std::string> indexRowsAtFault(SQLiteConnection& db);

// Whether the rows of the schema that speak of the search index's tables are at fault: a row
// missing or repeated, of another type, table or definition than ours, or a storage table whose
// root page is none, beyond the file, or another b-tree's too. The whole index is made from the
// stored nodes, so it is made anew (its tables leaving the schema unread) rather than set aside.
bool searchIndexRowsAtFault(SQLiteConnection& db);

// Writes the rows of `names` again, in the caller's transaction: each index of ours gets the row
// our schema gives it, with a new, empty b-tree, and is made anew from its table; the other
// names' rows go. The pages the old rows named are never read or written: they are left to the
// file's rebuild, recorded as owed. Throws SQLiteError when the schema still cannot be read
// afterwards (a table's row at fault too) or the rows cannot make an index.
void writeIndexRowsAgain(SQLiteConnection& db, const std::vector<std::string>& names);

// indexRowsAtFault() and writeIndexRowsAgain(), and searchIndexRowsAtFault() with the search index
// made anew from the stored nodes, in a transaction of their own, on a connection outside any:
// for a file being opened, whose schema SQLite may not parse. Whether rows were written again;
// false when none were at fault or they could not be (the file as it was).
bool mendIndexRows(SQLiteConnection& db);

} // namespace bytegarden
