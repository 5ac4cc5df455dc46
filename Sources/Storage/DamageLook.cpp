#include "Storage/DamageLook.hpp"

#include "Storage/LocalDatabase.hpp"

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

} // namespace

DamageFinding lookForDamage(SQLiteConnection& db) {
    // Anything seen once the quit has begun may be the work cut short speaking.
    const auto stopped = [&] { return db.lockWaitsStopped(); };
    if (stopped()) return DamageFinding::Kind::notLooked;
    DamageFinding finding(DamageFinding::Kind::whole);
    try {
        // Pages kept from earlier reads are read again (the writer's, when the look runs on it).
        sqlite3_db_release_memory(db.handle());
        const auto report = db.fetchTexts("PRAGMA integrity_check");
        if (stopped()) return DamageFinding::Kind::notLooked;
        if (report != std::vector<std::string>{"ok"}) {
            auto indexes = misindexed(db, report);
            if (!indexes) return DamageFinding::Kind::damaged;
            finding.indexes = std::move(*indexes);
        }
    } catch (const SQLiteError& error) {
        if (stopped() || !LocalDatabase::isDamage(error)) return DamageFinding::Kind::notLooked;
        return DamageFinding::Kind::damaged;
    }
    try {
        // The index's check is a write that changes nothing: it takes the file's write lock.
        const LockWait wait(db);
        db.execute("INSERT INTO search_document (search_document) VALUES ('integrity-check')");
    } catch (const SQLiteError& error) {
        if (stopped() || !LocalDatabase::isDamage(error)) return DamageFinding::Kind::notLooked;
        if (error.code() != SQLITE_CORRUPT_VTAB) return DamageFinding::Kind::damaged;
        finding.searchIndex = true;
    }
    if (stopped()) return DamageFinding::Kind::notLooked;
    if (!finding.indexes.empty() || finding.searchIndex) finding.kind = DamageFinding::Kind::derivedDamaged;
    return finding;
}

} // namespace bytegarden
