#include "Storage/IndexMend.hpp"

#include "Storage/Migrations.hpp"
#include "Storage/OwedWork.hpp"
#include "Storage/StorageError.hpp"
#include "Storage/Schema.hpp"
#include "Storage/SearchIndexMend.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>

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

// One row of the schema as SQLite keeps it.
struct SchemaRow {
    std::string type;
    std::string name;
    std::string table;
    std::int64_t root = 0;
    std::optional<std::string> sql;
};

std::vector<SchemaRow> schemaRows(SQLiteConnection& db) {
    // Read as they are: a damaged row may hold any value in any column.
    return db.fetchAll("SELECT coalesce(CAST(type AS TEXT), '') AS type, coalesce(CAST(name AS TEXT), '') AS name, "
                       "coalesce(CAST(tbl_name AS TEXT), '') AS tbl_name, coalesce(CAST(rootpage AS INTEGER), 0) "
                       "AS rootpage, CAST(sql AS TEXT) AS sql FROM sqlite_master",
                       {}, [](const SQLiteRow& row) {
                           return SchemaRow{row.text("type"), row.text("name"), row.text("tbl_name"),
                                            row.integer("rootpage"), row.optionalText("sql")};
                       });
}

// The schema as our migrations make it, read once from a database made by them in memory.
const std::vector<SchemaRow>& ourSchema() {
    static const std::vector<SchemaRow> rows = [] {
        SQLiteConnection db(":memory:");
        Migrations::migrator().migrate(db);
        return schemaRows(db);
    }();
    return rows;
}

const SchemaRow* ourRow(const std::string& name) {
    const auto& ours = ourSchema();
    const auto found = std::find_if(ours.begin(), ours.end(), [&](const SchemaRow& row) { return row.name == name; });
    return found == ours.end() ? nullptr : &*found;
}

// Whether a row not of ours stands where one of ours should (SQLite would find two of one name, or
// an automatic index of no table's): a definition of an index under one of our names, or an
// automatic index's row (no definition) under a name not ours. Any other index is left alone.
bool standsForOurs(const SchemaRow& row) {
    static const std::regex definition(R"(\s*CREATE\s+(?:UNIQUE\s+)?INDEX\s+(?:IF\s+NOT\s+EXISTS\s+)?["`\[]?(\w+))",
                                       std::regex::icase);
    if (!row.sql) return row.type == "index";
    std::smatch match;
    return std::regex_search(*row.sql, match, definition, std::regex_constants::match_continuous) &&
           ourRow(match[1]) != nullptr;
}

// Whether a first step through `index` meets damage: its root page is no page an index starts
// from (a table's, one never written).
bool firstStepFails(SQLiteConnection& db, const SchemaRow& index) {
    try {
        db.fetchInteger("SELECT 1 FROM " + doubleQuoted(index.table) + " INDEXED BY " + doubleQuoted(index.name) +
                        " LIMIT 1");
        return false;
    } catch (const SQLiteError& error) {
        // Not in the schema as SQLite read it (a row it could not parse): told by the rows.
        return isDamage(error);
    }
}

// At most this many entries are counted through an index and its table alone, far more than one
// page of an index holds: a root that is a leaf of another b-tree, or a page below its own root,
// holds fewer than a table of more rows.
constexpr std::int64_t countedEntries = 20000;

// An index's key columns, in its order.
struct KeyColumn {
    std::string name;
    bool descending = false;
};

std::vector<KeyColumn> keyColumns(SQLiteConnection& db, const std::string& index) {
    return db.fetchAll("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 AND cid >= 0 ORDER BY seqno",
                       {index},
                       [](const SQLiteRow& row) { return KeyColumn{row.text("name"), row.integer("desc") != 0}; });
}

// Whether `index` reads as an index of its table from the root its row names: its first and last
// entries, walked down from that root, are not another index's entries (their values those of
// their row in another index's columns, not in its own), and it holds no fewer entries than the
// table has rows, counted up to a bound (a leaf of another b-tree, or of its own, holds fewer).
// Entries that disagree with their rows otherwise, and more entries than rows, are for the look
// to tell apart (an index at fault, or a table that lost rows). Reads the two edges of the index
// and a bounded count: proportional to the schema, not to the rows.
bool rootServesItsTable(SQLiteConnection& db, const SchemaRow& index) {
    try {
        const auto columns = keyColumns(db, index.name);
        if (columns.empty()) return true;
        const auto table = doubleQuoted(index.table);
        // The entry's values as e.k0, e.k1, …, compared with its row's values in `names`.
        std::string selected;
        for (std::size_t at = 0; at < columns.size(); ++at)
            selected += doubleQuoted(columns[at].name) + " AS k" + std::to_string(at) + ", ";
        const auto sameValues = [&](const std::vector<KeyColumn>& names) {
            std::string same;
            for (std::size_t at = 0; at < std::min(names.size(), columns.size()); ++at)
                same += (same.empty() ? "" : " AND ") + ("t." + doubleQuoted(names[at].name)) + " IS e.k" +
                        std::to_string(at);
            return same;
        };
        std::string another;
        for (const auto& other : db.fetchTexts("SELECT name FROM pragma_index_list(?)", {index.table})) {
            if (other == index.name) continue;
            const auto otherColumns = keyColumns(db, other);
            bool differs = false;
            for (std::size_t at = 0; at < std::min(otherColumns.size(), columns.size()); ++at)
                differs = differs || otherColumns[at].name != columns[at].name;
            if (differs) another += (another.empty() ? "(" : " OR (") + sameValues(otherColumns) + ")";
        }
        for (const bool last : {false, true}) {
            std::string order;
            for (const auto& column : columns)
                order += (order.empty() ? "" : ", ") + doubleQuoted(column.name) +
                         (column.descending != last ? " DESC" : " ASC");
            if (another.empty()) break;
            const auto others = db.fetchInteger(
                "SELECT count(*) FROM (SELECT " + selected + "rowid AS entry_row FROM " + table + " INDEXED BY " +
                doubleQuoted(index.name) + " ORDER BY " + order + " LIMIT 1) e JOIN " + table +
                " t NOT INDEXED ON t.rowid = e.entry_row WHERE NOT (" + sameValues(columns) + ") AND (" + another +
                ")");
            if (others != 0) return false;
        }
        const auto bounded = [&](const std::string& source) {
            return db.fetchInteger("SELECT count(*) FROM (SELECT 1 FROM " + table + " " + source + " LIMIT ?)",
                                   {countedEntries})
                .value_or(0);
        };
        return bounded("INDEXED BY " + doubleQuoted(index.name)) >= bounded("NOT INDEXED");
    } catch (const SQLiteError& error) {
        // Not in the schema as SQLite read it: told by the rows. A page it cannot decode is damage.
        return !isDamage(error);
    }
}

} // namespace

namespace {

// The schema's rows as SQLite reads them, with what tells a row whose b-tree is not its own: the
// file's pages, and how many rows name each root.
struct SchemaAsRead {
    std::vector<SchemaRow> rows;
    std::int64_t pages = 0;
    std::map<std::int64_t, int> roots;

    explicit SchemaAsRead(SQLiteConnection& db)
        : rows(schemaRows(db)), pages(db.fetchInteger("PRAGMA page_count").value_or(0)) {
        for (const auto& row : rows)
            if (row.root > 0) ++roots[row.root];
    }

    // The one row of `name`; none when no row or more than one has it.
    const SchemaRow* only(const std::string& name) const {
        const auto isIt = [&](const SchemaRow& row) { return row.name == name; };
        if (std::count_if(rows.begin(), rows.end(), isIt) != 1) return nullptr;
        return &*std::find_if(rows.begin(), rows.end(), isIt);
    }

    // Whether `row`'s root is a page of the file that no other row names.
    bool ownsItsRoot(const SchemaRow& row) const {
        return row.root > 0 && row.root <= pages && roots.at(row.root) == 1;
    }
};

} // namespace

bool searchIndexRowsAtFault(SQLiteConnection& db) {
    const SchemaAsRead schema(db);
    for (const auto& ours : ourSchema()) {
        if (!isSearchIndexTable(ours.name)) continue;
        const auto* row = schema.only(ours.name);
        if (!row || row->type != ours.type || row->table != ours.table || row->sql != ours.sql) return true;
        // The index's own table is virtual and has no b-tree; each of its storage tables has one
        // of its own.
        if (ours.root == 0) {
            if (row->root != 0) return true;
            continue;
        }
        if (!schema.ownsItsRoot(*row)) return true;
    }
    return false;
}

std::vector<std::string> indexRowsAtFault(SQLiteConnection& db) {
    const SchemaAsRead schema(db);
    const auto& rows = schema.rows;
    for (const auto& ours : ourSchema()) {
        // The search index's tables are made anew with it: see searchIndexRowsAtFault().
        if (ours.type != "table" || isSearchIndexTable(ours.name)) continue;
        if (std::none_of(rows.begin(), rows.end(),
                         [&](const SchemaRow& row) { return row.name == ours.name && row.type == "table"; }))
            return {};
    }
    std::vector<std::string> faults;
    for (const auto& ours : ourSchema()) {
        if (ours.type != "index") continue;
        const auto* row = schema.only(ours.name);
        const bool atFault = !row || row->type != "index" || row->table != ours.table || row->sql != ours.sql ||
                             !schema.ownsItsRoot(*row) || firstStepFails(db, *row) || !rootServesItsTable(db, *row);
        if (atFault) faults.push_back(ours.name);
    }
    for (const auto& row : rows)
        if (!ourRow(row.name) && standsForOurs(row) &&
            std::find(faults.begin(), faults.end(), row.name) == faults.end())
            faults.push_back(row.name);
    return faults;
}

void writeIndexRowsAgain(SQLiteConnection& db, const std::vector<std::string>& names) {
    const auto blank = [](std::size_t at) { return "bytegarden_blank_index_" + std::to_string(at); };
    // On first: SQLite may not make a schema of the rows as they are.
    db.execute("PRAGMA writable_schema = ON");
    try {
        const auto version = db.fetchInteger("PRAGMA schema_version").value_or(0);
        // Each index of ours gets the root of an empty index made on its table first: making it
        // reads no row, and no page the old rows name.
        std::vector<std::pair<std::string, std::string>> remade; // our name, its blank's
        for (const auto& name : names) {
            const auto* ours = ourRow(name);
            if (!ours || ours->type != "index") continue;
            const auto column =
                db.fetchText("SELECT name FROM pragma_table_info(?) ORDER BY cid LIMIT 1", {ours->table});
            if (!column) throw SQLiteError(SQLITE_CORRUPT, "no table for the index " + name);
            remade.emplace_back(name, blank(remade.size()));
            db.execute("CREATE INDEX " + doubleQuoted(remade.back().second) + " ON " + doubleQuoted(ours->table) +
                       " (" + doubleQuoted(*column) + ") WHERE 0");
        }
        for (const auto& name : names) db.execute("DELETE FROM sqlite_master WHERE name = ?", {name});
        for (const auto& [name, blankName] : remade) {
            const auto* ours = ourRow(name);
            db.execute("UPDATE sqlite_master SET name = ?, sql = ? WHERE name = ?", {name, ours->sql, blankName});
        }
        db.execute("PRAGMA schema_version = " + std::to_string(version + 1));
    } catch (...) {
        db.execute("PRAGMA writable_schema = RESET");
        throw;
    }
    // Off, and the schema read again from the rows as they are now.
    db.execute("PRAGMA writable_schema = RESET");
    for (const auto& name : names)
        if (const auto* ours = ourRow(name); ours && ours->type == "index") db.execute("REINDEX " + doubleQuoted(name));
    recordReclaimOwed(db);
}

bool mendIndexRows(SQLiteConnection& db) {
    struct Faults {
        std::vector<std::string> indexes;
        bool searchIndex = false;
        bool any() const { return !indexes.empty() || searchIndex; }
    };
    // The rows are read also where SQLite cannot make a schema of them.
    const auto faults = [&] {
        db.execute("PRAGMA writable_schema = ON");
        try {
            Faults found{indexRowsAtFault(db), searchIndexRowsAtFault(db)};
            db.execute("PRAGMA writable_schema = RESET");
            return found;
        } catch (...) {
            db.execute("PRAGMA writable_schema = RESET");
            throw;
        }
    };
    try {
        if (!faults().any()) return false;
        {
            const LockWait wait(db, std::nullopt, {}, db.writeLockWaitWatcher());
            db.execute("BEGIN IMMEDIATE");
        }
        try {
            // Read again in the write's turn: another process opening the file may have mended it.
            const auto found = faults();
            if (!found.indexes.empty()) writeIndexRowsAgain(db, found.indexes);
            if (found.searchIndex) {
                // Its tables leave the schema unread, their pages to the file's rebuild.
                remakeSearchIndex(db, true);
                recordReclaimOwed(db);
            }
            db.execute(found.any() ? "COMMIT" : "ROLLBACK");
            return found.any();
        } catch (...) {
            if (db.inTransaction()) db.execute("ROLLBACK");
            throw;
        }
    } catch (const SQLiteError&) {
        // As it was: the look that damage met calls for tells what it is.
        return false;
    }
}

void remakeIndexes(SQLiteConnection& db, const std::vector<std::string>& indexes,
                   const std::vector<std::string>& unreadable) {
    for (const auto& index : unreadable) {
        giveEmptyTree(db, index);
        db.execute("REINDEX " + doubleQuoted(index));
    }
    if (!unreadable.empty()) recordReclaimOwed(db);
    for (const auto& index : indexes) db.execute("REINDEX " + doubleQuoted(index));
}

} // namespace bytegarden
