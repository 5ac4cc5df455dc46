#pragma once
// Bulk deletions with foreign-key enforcement suspended.
//
// file_node refers to itself through parent_seq, which no index leads with: with enforcement on,
// every deleted node costs a scan of the whole table, and removing a large snapshot takes hours.
// The block runs in one write transaction with enforcement off, so it must delete the referring
// rows itself (ON DELETE CASCADE does not fire either). Before the commit, the foreign keys of
// the checked tables (all tables when none are named) are verified; a dangling reference fails
// with SQLITE_CONSTRAINT "FOREIGN KEY constraint failed" and, like any other failure, rolls the
// whole transaction back. Enforcement is restored as it was in every case.

#include "Storage/SQLiteQueue.hpp"

#include <functional>
#include <string>
#include <vector>

namespace bytegarden {

void writeWithForeignKeysSuspended(SQLiteQueue& queue, const std::function<void(SQLiteConnection&)>& block,
                                   const std::vector<std::string>& checkedTables = {});
// The same on a connection the caller holds, outside any transaction.
void writeWithForeignKeysSuspended(SQLiteConnection& db, const std::function<void(SQLiteConnection&)>& block,
                                   const std::vector<std::string>& checkedTables = {});

} // namespace bytegarden
