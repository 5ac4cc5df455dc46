#include "Storage/IndexMend.hpp"

#include "Storage/LocalDatabase.hpp"

#include <sqlite3.h>

namespace bytegarden {

namespace {

// Gives `index` a new, empty b-tree without reading its own. DROP INDEX and REINDEX both walk the
// old b-tree to free or clear its pages, and fail at a damaged one; so an empty index is made on
// the same table, its root handed to `index` in the schema, and its own schema row removed, as
// SQLite's documentation shows for schema changes made by hand: in one transaction, with the
// schema's version raised so that every connection reads the schema again. The old pages belong
// to no b-tree from then on; only a rebuild of the file (VACUUM, which copies the b-trees the
// schema names) gives them back, and nothing reads them meanwhile.
void giveEmptyTree(SQLiteConnection& db, const std::string& index) {
    const std::string blank = "bytegarden_blank_index";
    const auto table = db.fetchText("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?", {index});
    const auto column = db.fetchText("SELECT name FROM pragma_table_info(?) ORDER BY cid LIMIT 1", {table.value_or("")});
    if (!table || !column) throw SQLiteError(SQLITE_CORRUPT, "no table for the index " + index);
    // WHERE 0: the blank index holds nothing, and its making reads no row.
    db.execute("CREATE INDEX " + doubleQuoted(blank) + " ON " + doubleQuoted(*table) + " (" + doubleQuoted(*column) +
               ") WHERE 0");
    const auto root = db.fetchInteger("SELECT rootpage FROM sqlite_master WHERE name = ?", {blank});
    const auto version = db.fetchInteger("PRAGMA schema_version").value_or(0);
    db.execute("PRAGMA writable_schema = ON");
    try {
        db.execute("UPDATE sqlite_master SET rootpage = ? WHERE type = 'index' AND name = ?", {root.value_or(0), index});
        db.execute("DELETE FROM sqlite_master WHERE name = ?", {blank});
        db.execute("PRAGMA schema_version = " + std::to_string(version + 1));
    } catch (...) {
        db.execute("PRAGMA writable_schema = OFF");
        throw;
    }
    db.execute("PRAGMA writable_schema = OFF");
}

} // namespace

void remakeIndexes(SQLiteConnection& db, const std::vector<std::string>& indexes,
                   const std::vector<std::string>& unreadable) {
    for (const auto& index : unreadable) {
        giveEmptyTree(db, index);
        db.execute("REINDEX " + doubleQuoted(index));
    }
    if (!unreadable.empty()) LocalDatabase::recordReclaimOwed(db);
    for (const auto& index : indexes) db.execute("REINDEX " + doubleQuoted(index));
}

} // namespace bytegarden
