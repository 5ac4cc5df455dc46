#pragma once
// The look at the whole file that follows damage met by a write or a read: whether the file is
// whole, damaged only in what is made from the stored rows (made anew from them), or damaged in
// the rows themselves.
//
// How damage to the indexes is told apart from damage to the stored rows: SQLite's integrity
// check reads every page of the file (the search index's storage tables among them) and checks
// every table's rows against its indexes, but does not look inside the search index's records.
// Entries of an index that disagree with its table (missing, extra, repeated), when that is all
// it reports, are mended by making the index anew from its table; anything else it reports
// (a damaged page, even one of an index, which cannot be made anew without reading it) is damage
// to what is stored, never mended here. The search index's own check (its command
// 'integrity-check', which compares it with the rows it was made from) and its constructor (which
// fails with SQLITE_CORRUPT_VTAB on a damaged structure record) do look inside: what they alone
// report lies in the search index, rebuilt from its rows.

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
    // For derivedDamaged: the indexes whose entries disagree with their tables, and whether the
    // search index is damaged; `searchIndexPages` when its pages are (every other table reads
    // whole on its own): it is then removed without reading them.
    std::vector<std::string> indexes;
    bool searchIndex = false;
    bool searchIndexPages = false;

    DamageFinding(Kind kind = Kind::notLooked) : kind(kind) {}
};

// Looks at the whole file through `db`, which reads it afresh (its pages are read again, with the
// log): SQLite's integrity check first, then the search index's own. Nothing is written. Any
// finding made once the quit has begun is notLooked.
DamageFinding lookForDamage(SQLiteConnection& db);

} // namespace bytegarden
