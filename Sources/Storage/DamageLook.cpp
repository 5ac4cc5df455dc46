#include "Storage/DamageLook.hpp"

#include "Storage/IndexMend.hpp"
#include "Storage/OwedWork.hpp"
#include "Storage/StorageError.hpp"
#include "Storage/SearchIndexMend.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string_view>

namespace bytegarden {

namespace {

// What the integrity check's report says, read to its end or to its first line about the rows.
struct Report {
    // false when the check stopped at a page it could not read (one an index's lookup met).
    bool complete = true;
    bool rowsDamaged = false;
    std::vector<std::string> misindexed;
    std::set<std::int64_t> damagedPages;
    bool unusedPages = false;
    bool freelist = false; // a line names the file's own list of free pages
    std::set<std::int64_t> secondReferences; // pages reached by two b-trees, or twice by one
};

void addOnce(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Sorts one line of the report. SQLite writes the b-tree part as one row of lines, each page's
// fault prefixed with the page it was found on.
void sort(Report& report, std::string_view text) {
    static const std::regex heading(R"(\*\*\* in database .* \*\*\*)");
    static const std::regex entryFault("(?:row [0-9]+ missing from|wrong # of entries in|non-unique entry in) "
                                       "index (.+)");
    static const std::regex unused("Page [0-9]+ is never used");
    static const std::regex pageFault("(?:On tree page|On page|Page|Tree [0-9]+ page) ([0-9]+)[ :].*");
    static const std::regex secondReference("2nd reference to page ([0-9]+)");
    const std::string line(text);
    std::smatch match;
    if (std::regex_match(line, heading)) return;
    if (line.find("reelist") != std::string::npos) report.freelist = true;
    if (std::regex_search(line, match, secondReference)) {
        // Damage to what is stored, unless the page is the root a row of ours names wrongly.
        report.secondReferences.insert(std::stoll(match[1]));
        report.rowsDamaged = true;
    } else if (std::regex_match(line, match, entryFault)) {
        addOnce(report.misindexed, match[1]);
    } else if (std::regex_match(line, unused)) {
        report.unusedPages = true;
    } else if (std::regex_match(line, match, pageFault)) {
        report.damagedPages.insert(std::stoll(match[1]));
    } else {
        report.rowsDamaged = true;
    }
}

// The integrity check's whole report. Its limit is beyond any number of lines the file could
// give: a report cut at the default hundred lines would hide what follows the first hundred
// (a NULL in a column behind many missing entries of an index).
Report integrityReport(SQLiteConnection& db) {
    Report report;
    SQLiteStatement statement(db.handle(),
                              "PRAGMA integrity_check(" + std::to_string(std::numeric_limits<std::int32_t>::max()) + ")");
    for (;;) {
        try {
            if (!statement.step()) break;
        } catch (const SQLiteError& error) {
            if (db.lockWaitsStopped() || !isDamage(error)) throw;
            // What it reported of the b-trees so far still says where their pages are damaged.
            report.complete = false;
            break;
        }
        const auto text = statement.row().textAt(0);
        if (text == "ok") break;
        std::size_t at = 0;
        while (at <= text.size()) {
            const auto end = std::min(text.find('\n', at), text.size());
            if (end > at) sort(report, text.substr(at, end - at));
            at = end + 1;
        }
        if (report.rowsDamaged) break;
    }
    return report;
}

// Where the damaged pages lie, by SQLite's page statistics (the dbstat table), each b-tree walked
// on its own from its root. A walk marks a page it cannot decode instead of failing, but stops at
// some (a damaged root): such a b-tree is `unwalked`, and the pages below where it stopped are
// reached by no walk. None when this SQLite lacks the statistics.
struct Placement {
    std::vector<std::pair<std::int64_t, std::string>> placed; // each damaged page with its b-tree
    std::vector<std::string> unwalked;
    std::set<std::int64_t> unplaced;
};

std::optional<Placement> placePages(SQLiteConnection& db, const std::set<std::int64_t>& pages) {
    Placement placement;
    placement.unplaced = pages;
    std::optional<SQLiteStatement> prepared;
    try {
        prepared.emplace(db.handle(), "SELECT pageno, pagetype FROM dbstat WHERE name = ?");
    } catch (const SQLiteError& error) {
        if (error.primaryCode() == SQLITE_ERROR) return std::nullopt;
        throw;
    }
    auto& statement = *prepared;
    auto trees = db.fetchTexts("SELECT name FROM sqlite_master WHERE rootpage > 0");
    trees.insert(trees.begin(), "sqlite_schema");
    for (const auto& tree : trees) {
        statement.reset();
        statement.bindText(1, tree);
        try {
            while (statement.step()) {
                const auto row = statement.row();
                const auto page = row.integerAt(0);
                if (pages.count(page) == 0 && row.textAt(1) != "corrupted") continue;
                placement.placed.emplace_back(page, tree);
                placement.unplaced.erase(page);
            }
        } catch (const SQLiteError& error) {
            if (db.lockWaitsStopped() || !isDamage(error)) throw;
            placement.unwalked.push_back(tree);
        }
    }
    return placement;
}

// Whether `name` is an index of one of our own tables (a table with rowids, not the search
// index's storage), which can be made anew from the table alone.
bool remakeableIndex(SQLiteConnection& db, const std::string& name) {
    return db.fetchInteger("SELECT count(*) FROM sqlite_master i JOIN pragma_table_list t ON t.name = i.tbl_name "
                           "WHERE i.type = 'index' AND i.name = ? AND t.schema = 'main' AND t.type = 'table' "
                           "AND t.wr = 0 AND i.tbl_name NOT LIKE 'search\\_document%' ESCAPE '\\'",
                           {name})
               .value_or(0) == 1;
}

// Whether some index of `table` (other than `skipped`) holds more entries than the table has
// rows: rows the table lost, which its indexes still hold. Counted with count(rowid) under
// INDEXED BY, which reads that index's entries: a bare count(*) is answered from whichever
// b-tree of the table is smallest, whatever the INDEXED BY says. NOT INDEXED counts the table's
// own b-tree.
bool tableLostRows(SQLiteConnection& db, const std::string& table, const std::vector<std::string>& skipped) {
    const auto rows = db.fetchInteger("SELECT count(*) FROM " + doubleQuoted(table) + " NOT INDEXED").value_or(0);
    for (const auto& index :
         db.fetchTexts("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", {table})) {
        if (std::find(skipped.begin(), skipped.end(), index) != skipped.end()) continue;
        const auto entries = db.fetchInteger("SELECT count(rowid) FROM " + doubleQuoted(table) + " INDEXED BY " +
                                             doubleQuoted(index))
                                 .value_or(0);
        if (entries > rows) return true;
    }
    return false;
}

// The indexes of ours whose row of the schema names as root a page that another b-tree reaches
// too: each page reached twice must be such a root, or none is named.
std::vector<std::string> misplacedRoots(SQLiteConnection& db, const std::set<std::int64_t>& pages) {
    std::vector<std::string> indexes;
    for (const auto page : pages) {
        const auto names =
            db.fetchTexts("SELECT name FROM sqlite_master WHERE type = 'index' AND rootpage = ?", {page});
        if (names.size() != 1 || !remakeableIndex(db, names.front())) return {};
        addOnce(indexes, names.front());
    }
    return indexes;
}

// Those of `indexes`, indexes of ours, that hold fewer entries than their tables have rows.
std::vector<std::string> indexesThatLostEntries(SQLiteConnection& db, const std::vector<std::string>& indexes) {
    std::vector<std::string> found;
    for (const auto& index : indexes) {
        if (!remakeableIndex(db, index)) continue;
        const auto table =
            doubleQuoted(db.fetchText("SELECT tbl_name FROM sqlite_master WHERE name = ?", {index}).value_or(""));
        const auto rows = db.fetchInteger("SELECT count(*) FROM " + table + " NOT INDEXED").value_or(0);
        const auto entries =
            db.fetchInteger("SELECT count(rowid) FROM " + table + " INDEXED BY " + doubleQuoted(index)).value_or(0);
        if (entries < rows) found.push_back(index);
    }
    return found;
}

// Sorts what the integrity check found (and, when it could not finish, the pages the page
// statistics cannot decode) into `finding`: false when any of it is damage to what is stored.
bool sortStructures(SQLiteConnection& db, const Report& report, DamageFinding& finding) {
    if (!report.complete || !report.damagedPages.empty()) {
        const auto placement = placePages(db, report.damagedPages);
        if (!placement) return false;
        // A page no walk reached lies below where one stopped: with every table walked whole, in
        // an index. A check that stopped where the statistics find no damaged page: nothing tells
        // where.
        if (!placement->unplaced.empty() && placement->unwalked.empty()) return false;
        if (!report.complete && placement->placed.empty() && placement->unwalked.empty()) return false;
        for (const auto& [page, tree] : placement->placed) {
            if (!remakeableIndex(db, tree)) return false;
            addOnce(finding.unreadableIndexes, tree);
        }
        for (const auto& tree : placement->unwalked) {
            if (!remakeableIndex(db, tree)) return false;
            addOnce(finding.unreadableIndexes, tree);
        }
    }
    if (report.unusedPages) {
        // Pages below a damaged page of an index are used by nothing once it cannot be read; the
        // rebuild its mend owes gives them back, as it does those of an earlier mend. So are the
        // pages of an index cut off from the root its row names (a page of its own tree), which
        // then holds fewer entries than its table: made anew, its old pages go with the rebuild.
        // Its table is counted against its other indexes below, as for any index at fault.
        if (finding.unreadableIndexes.empty() && !isReclaimOwed(db)) {
            // Given a new b-tree, so that the rebuild is recorded as owed.
            finding.unreadableIndexes = indexesThatLostEntries(db, report.misindexed);
            if (finding.unreadableIndexes.empty()) return false;
        }
        finding.unusedPages = true;
    }
    for (const auto& index : report.misindexed) {
        if (!remakeableIndex(db, index)) return false;
        if (std::find(finding.unreadableIndexes.begin(), finding.unreadableIndexes.end(), index) ==
            finding.unreadableIndexes.end())
            addOnce(finding.indexes, index);
    }
    // Every table with an index at fault is counted against its other indexes as well: a table
    // that lost rows shows only in the indexes that still hold them.
    std::vector<std::string> tables;
    for (const auto* names : {&finding.indexes, &finding.unreadableIndexes})
        for (const auto& index : *names)
            addOnce(tables, db.fetchText("SELECT tbl_name FROM sqlite_master WHERE name = ?", {index}).value_or(""));
    for (const auto& table : tables)
        if (tableLostRows(db, table, finding.unreadableIndexes)) return false;
    return true;
}

// Whether every table but the search index's reads whole, each checked alone with its indexes,
// and the report names nothing of the file's own (its list of free pages): the damage the whole
// check reported lies then in the search index's pages, or in pages no table uses, and neither
// needs to be read to make the file whole.
bool onlySearchIndexPagesDamaged(SQLiteConnection& db, const Report& report) {
    if (report.freelist) return false;
    std::vector<std::string> tables;
    db.forEachRow("SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'", {},
                  [&](const SQLiteRow& row) {
                      std::string name(row.textAt(0));
                      if (!isSearchIndexTable(name)) tables.push_back(std::move(name));
                  });
    tables.emplace_back("sqlite_master");
    bool searchIndexPages = false;
    for (const auto& table : tables)
        if (db.fetchTexts("PRAGMA integrity_check(" + doubleQuoted(table) + ")") != std::vector<std::string>{"ok"})
            return false;
    for (const auto table : {"search_document_data", "search_document_idx", "search_document_content",
                             "search_document_docsize", "search_document_config"}) {
        try {
            if (db.fetchTexts(std::string("PRAGMA integrity_check(") + table + ")") != std::vector<std::string>{"ok"})
                searchIndexPages = true;
        } catch (const SQLiteError& error) {
            if (!isDamage(error)) throw;
            searchIndexPages = true;
        }
    }
    return searchIndexPages;
}

// Whether a node names a parent or a snapshot that is not there: rows lost (a page of the table
// written back at an older image together with its indexes' pages), which no write of ours leaves.
// Read from the tables alone, by their row ids.
bool nodesLostTheirRows(SQLiteConnection& db) {
    return db.fetchOne("PRAGMA foreign_key_check(file_node)", {}, [](const SQLiteRow&) { return true; }).has_value();
}

} // namespace

DamageFinding lookForDamage(SQLiteConnection& db) {
    // Anything seen once the quit has begun may be the work cut short speaking.
    const auto stopped = [&] { return db.lockWaitsStopped(); };
    if (stopped()) return DamageFinding::Kind::notLooked;
    DamageFinding finding(DamageFinding::Kind::whole);
    try {
        // Pages kept from earlier reads are read again (the writer's, when the look runs on it).
        sqlite3_db_release_memory(db.handle());
        // What the check says of an index whose row names another b-tree's page says nothing of
        // the index's own pages: its row is written again first, and the look after reads on.
        finding.indexRows = indexRowsAtFault(db);
        // The search index's tables named wrongly: the index is made anew without being read.
        finding.searchIndex = finding.searchIndexPages = searchIndexRowsAtFault(db);
        if (stopped()) return DamageFinding::Kind::notLooked;
        if (!finding.indexRows.empty() || finding.searchIndex) {
            finding.kind = DamageFinding::Kind::derivedDamaged;
            return finding;
        }
        const Report report = integrityReport(db);
        if (stopped()) return DamageFinding::Kind::notLooked;
        if (!report.secondReferences.empty()) {
            finding.indexRows = misplacedRoots(db, report.secondReferences);
            if (!finding.indexRows.empty()) {
                finding.kind = DamageFinding::Kind::derivedDamaged;
                return finding;
            }
        }
        bool sorted = false;
        if (!report.rowsDamaged) {
            try {
                sorted = sortStructures(db, report, finding);
            } catch (const SQLiteError& error) {
                // A damaged page met in placing or counting: placed by what follows, or not at all.
                if (stopped() || !isDamage(error)) throw;
            }
        }
        if (!sorted) {
            // What no index mend can make whole may still lie only in the search index's pages,
            // which are made anew from the stored nodes without being read.
            if (!onlySearchIndexPagesDamaged(db, report)) return DamageFinding::Kind::damaged;
            if (stopped()) return DamageFinding::Kind::notLooked;
            finding = DamageFinding::Kind::derivedDamaged;
            finding.searchIndex = finding.searchIndexPages = true;
            return finding;
        }
        if (nodesLostTheirRows(db)) return DamageFinding::Kind::damaged;
        if (stopped()) return DamageFinding::Kind::notLooked;
    } catch (const SQLiteError& error) {
        if (stopped() || !isDamage(error)) return DamageFinding::Kind::notLooked;
        return DamageFinding::Kind::damaged;
    }
    try {
        // Every page reads whole: whatever fails now lies in the search index's records. The
        // index's check is a write that changes nothing: it takes the file's write lock.
        const LockWait wait(db, std::nullopt, {}, db.writeLockWaitWatcher());
        requireSearchIndexAccounts(db);
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    } catch (const SQLiteError& error) {
        if (stopped()) return DamageFinding::Kind::notLooked;
        // mayBeDamage() holds isDamage(); a refused lock or an error of the disk says nothing.
        if (!mayBeDamage(error)) return DamageFinding::Kind::notLooked;
        finding.searchIndex = true;
    }
    if (stopped()) return DamageFinding::Kind::notLooked;
    if (!finding.indexes.empty() || !finding.unreadableIndexes.empty() || finding.unusedPages || finding.searchIndex)
        finding.kind = DamageFinding::Kind::derivedDamaged;
    return finding;
}

} // namespace bytegarden
