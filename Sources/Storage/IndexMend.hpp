#pragma once
// Indexes of the tables made anew from their tables, when all the look found in them is entries
// that disagree with the rows.

#include "Storage/SQLiteConnection.hpp"

#include <string>
#include <vector>

namespace bytegarden {

// Makes `indexes` anew from their tables, in the caller's transaction.
void remakeIndexes(SQLiteConnection& db, const std::vector<std::string>& indexes);

} // namespace bytegarden
