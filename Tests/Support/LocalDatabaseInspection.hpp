#pragma once
// What tests and measurements read of a local database to see that it is whole and up to date:
// one read each, through the database's own read line.

#include "Storage/LocalDatabase.hpp"
#include "Storage/Migrations.hpp"

#include <string>
#include <vector>

namespace bytegarden {

inline std::vector<std::string> integrityCheck(const LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) { return db.fetchTexts("PRAGMA integrity_check"); });
}

inline std::string journalMode(const LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) { return db.fetchText("PRAGMA journal_mode").value_or(""); });
}

inline std::vector<std::string> tableNames(const LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) {
        return db.fetchTexts(
            "SELECT name FROM sqlite_master WHERE type IN ('table') AND name NOT LIKE 'sqlite_%' ORDER BY name");
    });
}

inline std::vector<std::string> appliedMigrations(const LocalDatabase& database) {
    return database.read([](SQLiteConnection& db) { return Migrations::migrator().appliedIdentifiers(db); });
}

} // namespace bytegarden
