#pragma once
// What is derived from a stored scan's rows (its search rows, its entries in the node table's
// indexes) checked against those rows, one part of one scan at a time, on a connection that only
// reads: a part costs what the scan holds, whatever the history's length, and no part takes the
// file's write lock. A search row is compared with the node whose number it carries (its snapshot,
// its folded name and path), and every term of the scan's rows is looked up in the term index
// within the scan's rows alone, its places there against those its rows' text gives, the terms
// shared among a few parts so that each stays short; an index's entries
// for the scan are compared with the scan's rows as a whole (their count and a sum of their values).
//
// A scan's search rows are found where the rows are in number order of their snapshots, as every
// writer of them leaves them (a scan's rows in one run, scans in the order stored, however the rows
// are numbered): rows out of that order read as rows at fault, and making the index anew from the
// nodes puts them in order again.

#include "Storage/SQLiteConnection.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace bytegarden {

// How many parts share the lookups of a scan's terms in the term index: a share of eight stays
// within a few times the longest of the other parts.
inline constexpr int searchTermShares = 8;

// The parts of one scan's check, in order.
enum class DerivedPart {
    searchRows,        // each search row against its node
    searchTerms,       // this and the next searchTermShares - 1: each one term in searchTermShares
                       // of the scan's rows looked up in the term index
    parentIndex = searchTerms + searchTermShares, // file_node_snapshot_parent
    sizeIndex,         // file_node_snapshot_size
    pathIndex,         // file_node_snapshot_path
    identifierIndex,   // the unique index on the nodes' identifiers
};
inline constexpr int derivedPartCount = static_cast<int>(DerivedPart::identifierIndex) + 1;

// What a part found.
struct DerivedFinding {
    bool searchRows = false;  // the search rows disagree with the nodes, or the term index with them
    bool indexes = false;     // an index of the node table disagrees with it, or the scan's rows
                              // are not where its index says
    std::string what;         // in a few words, for a log or a test
    std::string said;         // in the user's words, should nothing mend it
    bool any() const noexcept { return searchRows || indexes; }
};

// Checks `part` of the stored scan numbered `snapshotSeq` against its rows. Reads only; a scan not
// stored (removed meanwhile) finds nothing. Throws SQLite's error when a page cannot be read.
DerivedFinding checkDerivedPart(SQLiteConnection& db, std::int64_t snapshotSeq, DerivedPart part);

// The small tables (scopes, jobs, snapshots, rules, plans, receipts, settings, migrations) each
// checked with its indexes by SQLite's own check. Whether all are whole.
bool smallTablesWhole(SQLiteConnection& db);

} // namespace bytegarden
