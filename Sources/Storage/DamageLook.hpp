#pragma once
// The look at the whole file that follows damage met by a write or a read: whether the file is
// whole, damaged only in what is made from the stored rows (made anew from them), or damaged in
// the rows themselves.
//
// How damage to the indexes is told apart from damage to the stored rows. SQLite's integrity
// check reads every page of the file (the search index's storage tables among them) and checks
// every table's rows against its indexes, but does not look inside the search index's records;
// its whole report is read, however long, up to the first line that speaks of the rows.
// - Entries of an index that disagree with its table (missing, repeated, a count that differs)
//   are the index's damage only when the index holds no more entries than its table has rows:
//   an index that holds more keeps rows the table lost (a page of the table gone back to an
//   older image), and that is damage to what is stored. Made anew from the table in place.
// - A damaged page is placed in its b-tree by SQLite's page statistics (the dbstat table, which
//   walks every b-tree and marks a page it cannot decode instead of failing). Pages of an index
//   of one of our tables are its damage alone: the index is taken out of the schema unread and
//   made anew from its table. A page of a table, or one that cannot be placed, is damage to what
//   is stored.
// - A row of the schema that speaks of an index of ours wrongly (missing, not our definition, a
//   root page of another b-tree or of none) is the index's damage: the row is written again with
//   a new b-tree. A page reached twice, once as such a root, is one. The schema's rows of tables
//   are never written, but for the search index's own: a row of one of its tables at fault (gone,
//   not ours, a root page another b-tree's) has the index made anew from the nodes, unread.
// - Pages no b-tree uses are what that taking out leaves until the file is rebuilt; they are
//   taken for that only while the file records the rebuild as owed, or where an index of ours
//   holds fewer entries than its table (cut off from the tree its row once named): that index is
//   then given a new b-tree too.
// Anything else the check reports (a value a column may not hold, a damaged free list) is damage
// to what is stored, never mended here; so is a node whose parent or snapshot is missing, which
// the foreign keys' check finds where the indexes lost the rows with their table. The search
// index's own check (its command 'integrity-check', which compares it with the rows it was made
// from) and its constructor (which fails with SQLITE_CORRUPT_VTAB on a damaged structure record)
// do look inside: what they alone report lies in the search index, rebuilt from its rows.

#include "Storage/SQLiteConnection.hpp"

#include <string>
#include <vector>

namespace bytegarden {

// What a look at the whole file found.
struct DamageFinding {
    enum class Kind {
        whole,
        // Damage in what is derived from the stored rows only (indexes that disagree with their
        // tables, the search index), made anew from them.
        derivedDamaged,
        // Damage in the stored rows themselves (or in the file's structure).
        damaged,
        // Nothing is known: the look was cut short, or could not be made (another process holds
        // the file's write lock, an error of the disk).
        notLooked,
    };
    Kind kind = Kind::notLooked;
    // For derivedDamaged: the indexes whose entries disagree with their tables (their pages are
    // whole), the indexes with damaged pages (never read again), whether the file holds pages
    // left unused by an earlier mend, owed a rebuild, and whether the search index is damaged;
    // `searchIndexPages` when its pages are (every other table reads whole on its own): it is
    // then removed without reading them.
    std::vector<std::string> indexes;
    std::vector<std::string> unreadableIndexes;
    // Rows of the schema that speak of an index wrongly (see indexRowsAtFault()): written again
    // and the indexes made anew before anything else is looked at.
    std::vector<std::string> indexRows;
    bool unusedPages = false;
    bool searchIndex = false;
    bool searchIndexPages = false;

    DamageFinding(Kind kind = Kind::notLooked) : kind(kind) {}
    // Whether some index of ours is made anew: for its entries, its pages or its schema row.
    bool remakesIndexes() const { return !indexes.empty() || !unreadableIndexes.empty() || !indexRows.empty(); }
};

// Looks at the whole file through `db`, which reads it afresh (its pages are read again, with the
// log): SQLite's integrity check first, then the search index's own. Nothing is written. Any
// finding made once the quit has begun is notLooked.
DamageFinding lookForDamage(SQLiteConnection& db);

} // namespace bytegarden
