#pragma once
// The database schema, as its migrations create it.

#include "Storage/SQLiteMigrator.hpp"

#include <string_view>

namespace bytegarden {

namespace Migrations {

inline constexpr std::string_view initialSchemaIdentifier = "0001-initial-schema";
inline constexpr std::string_view fileExtensionIdentifier = "0002-file-extension";
inline constexpr std::string_view jobOwnerIdentifier = "0003-scan-job-owner";
inline constexpr std::string_view searchRowNumbersIdentifier = "0004-search-rows-numbered-as-nodes";
inline constexpr std::string_view snapshotCheckIdentifier = "0005-snapshot-check";

// The script of "0001-initial-schema": nine tables (one of them FTS5) and six indexes.
extern const std::string_view initialSchemaScript;
// The one statement of "0002-file-extension".
extern const std::string_view fileExtensionStatement;
// The one statement of "0003-scan-job-owner": the process that runs a job, so that a later start
// ends only the jobs of processes that have ended.
extern const std::string_view jobOwnerStatement;
// The one statement of "0005-snapshot-check": when the idle check last found the stored scan whole
// against its rows (a stored date), NULL until then, so that each scan is checked once after its
// commit and the rest in turn. A history stored before it has every scan unchecked, and the idle
// check takes them first, newest first. Only the schema's row changes: no page of the history is
// written.
extern const std::string_view snapshotCheckStatement;

// The statement of the initial script that creates the search index: the script includes it, and
// clearing the scans makes the index anew with it.
inline constexpr std::string_view searchDocumentTableStatement = R"sql(CREATE VIRTUAL TABLE search_document USING fts5(
  name,
  path,
  node_seq UNINDEXED,
  snapshot_seq UNINDEXED,
  tokenize = 'unicode61 remove_diacritics 2'
);)sql";

// "0004-search-rows-numbered-as-nodes" numbers each search row as its node, as commits number them
// from then on: a snapshot's search rows are then one range of numbers, which a search reads
// without the other snapshots' rows. A file without it is still read (searched over the whole
// index), as one that may not be written must be. With search rows in it, the opening leaves the
// renumbering owed to the start's own work (OwedWork::settle()), which does it in
// short steps (SearchRowRenumbering) and records it after the last; until then a save numbers its
// search rows as the index chooses (searchRowsNumberedAsNodes()).

// Whether the file's search rows are numbered as their nodes ("0004-search-rows-numbered-as-nodes"
// recorded), so that new rows may take their nodes' numbers: in a file without it an older row may
// hold such a number. In the caller's transaction.
bool searchRowsNumberedAsNodes(SQLiteConnection& db);
// Records "0004-search-rows-numbered-as-nodes", in the caller's transaction, once every search row
// is numbered as its node.
void recordSearchRowsNumberedAsNodes(SQLiteConnection& db);

} // namespace Migrations

} // namespace bytegarden
