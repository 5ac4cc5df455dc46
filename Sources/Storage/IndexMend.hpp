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

} // namespace bytegarden
