#pragma once
// The search index made anew when the look finds it damaged: it holds nothing that is not made
// from the stored rows.

#include "Storage/SQLiteConnection.hpp"

namespace bytegarden {

// Makes the search index anew, in the caller's transaction.
void remakeSearchIndex(SQLiteConnection& db);

} // namespace bytegarden
