#include "Storage/DamageLook.hpp"

#include "Storage/LocalDatabase.hpp"
#include "Storage/SearchIndexMend.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <regex>

namespace bytegarden {

namespace {

// The indexes the integrity check's report names when all it reports is entries of indexes that
// disagree with their tables (missing, extra, repeated), each an index the file has: made anew
// from their tables, they are whole again. Nothing when anything else is reported.
std::optional<std::vector<std::string>> misindexed(SQLiteConnection& db, const std::vector<std::string>& report) {
    static const std::regex entryFault("(?:row [0-9]+ missing from|wrong # of entries in|non-unique entry in) "
                                       "index (.+)");
    std::vector<std::string> indexes;
    for (const auto& line : report) {
        std::smatch match;
        if (!std::regex_match(line, match, entryFault)) return std::nullopt;
        const std::string name = match[1];
        if (std::find(indexes.begin(), indexes.end(), name) != indexes.end()) continue;
        if (db.fetchInteger("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {name}) != 1)
            return std::nullopt;
        indexes.push_back(name);
    }
    return indexes;
}

// SQLite's integrity check as far as it gets: a damaged page of a table stops it in its reading of
// the rows, after it has listed what it found in the pages; what it found goes on, with a last line
// that says it stopped.
std::vector<std::string> integrityReport(SQLiteConnection& db) {
    std::vector<std::string> report;
    try {
        db.forEachRow("PRAGMA integrity_check", {},
                      [&](const SQLiteRow& row) { report.push_back(std::string(row.textAt(0))); });
    } catch (const SQLiteError& error) {
        if (!LocalDatabase::isDamage(error) || report.empty()) throw;
        report.push_back(std::string("stopped: ") + error.what());
    }
    return report;
}

// Whether every table but the search index's reads whole, each checked alone with its indexes,
// and the report names nothing of the file's own (its list of free pages): the damage the whole
// check reported lies then in the search index's pages, or in pages no table uses, and neither
// needs to be read to make the file whole.
bool onlySearchIndexPagesDamaged(SQLiteConnection& db, const std::vector<std::string>& report) {
    for (const auto& line : report)
        if (line.find("Freelist") != std::string::npos || line.find("freelist") != std::string::npos) return false;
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
            if (!LocalDatabase::isDamage(error)) throw;
            searchIndexPages = true;
        }
    }
    return searchIndexPages;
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
        const auto report = integrityReport(db);
        if (stopped()) return DamageFinding::Kind::notLooked;
        if (report != std::vector<std::string>{"ok"}) {
            if (auto indexes = misindexed(db, report)) {
                finding.indexes = std::move(*indexes);
            } else {
                if (!onlySearchIndexPagesDamaged(db, report)) return DamageFinding::Kind::damaged;
                if (stopped()) return DamageFinding::Kind::notLooked;
                finding.kind = DamageFinding::Kind::derivedDamaged;
                finding.searchIndex = finding.searchIndexPages = true;
                return finding;
            }
        }
    } catch (const SQLiteError& error) {
        if (stopped() || !LocalDatabase::isDamage(error)) return DamageFinding::Kind::notLooked;
        return DamageFinding::Kind::damaged;
    }
    try {
        // Every page reads whole: whatever fails now lies in the search index's records. The
        // index's check is a write that changes nothing: it takes the file's write lock.
        const LockWait wait(db);
        requireSearchIndexAccounts(db);
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    } catch (const SQLiteError& error) {
        if (stopped()) return DamageFinding::Kind::notLooked;
        // mayBeDamage() holds isDamage(); a refused lock or an error of the disk says nothing.
        if (!LocalDatabase::mayBeDamage(error)) return DamageFinding::Kind::notLooked;
        finding.searchIndex = true;
    }
    if (stopped()) return DamageFinding::Kind::notLooked;
    if (!finding.indexes.empty() || finding.searchIndex) finding.kind = DamageFinding::Kind::derivedDamaged;
    return finding;
}

} // namespace bytegarden
