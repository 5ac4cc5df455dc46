/*
 * Brings a database up to the registered migrations by comparing their identifiers with those
 * recorded in schema_migrations and running the missing ones in order. Registration fills four
 * parallel vectors, so one index stands for the same migration in each. Both migrate() and
 * migrateOwed() end in apply(), and differ only in whether a migration that owedOn reports as long
 * is passed over. Register everything first, since the checks judge only against what is
 * registered so far.
 */
#include "Storage/SQLiteMigrator.hpp"

#include "Storage/ForeignKeySuspension.hpp"

#include <algorithm>
#include <set>

namespace bytegarden {

namespace {
const char* const createTable = "CREATE TABLE IF NOT EXISTS schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)";

// Looks in sqlite_master because selecting from a missing table would throw.
bool hasTable(SQLiteConnection& db) {
    return db.fetchInteger("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'")
               .value_or(0) > 0;
}

std::set<std::string> recorded(SQLiteConnection& db) {
    auto texts = db.fetchTexts("SELECT identifier FROM schema_migrations");
    return {texts.begin(), texts.end()};
}
} // namespace

void SQLiteMigrator::registerMigration(std::string identifier, std::function<void(SQLiteConnection&)> migrate,
                                       bool neededToRead, std::function<bool(SQLiteConnection&)> owedOn) {
    identifiers_.push_back(std::move(identifier));
    migrations_.push_back(std::move(migrate));
    // A migration with an owedOn test may stay unrecorded after migrate(), so requiring it would
    // make such a file count as unreadable.
    neededToRead_.push_back(neededToRead && !owedOn);
    owedOn_.push_back(std::move(owedOn));
}

void SQLiteMigrator::migrate(SQLiteQueue& queue) const {
    queue.inDatabase([&](SQLiteConnection& db) { migrate(db); });
}

bool SQLiteMigrator::isCurrent(SQLiteConnection& db) const {
    if (!hasTable(db)) return false;
    auto done = recorded(db);
    for (const auto& identifier : identifiers_)
        if (!done.count(identifier)) return false;
    return true;
}

bool SQLiteMigrator::isReadable(SQLiteConnection& db) const {
    if (!hasTable(db)) return false;
    auto done = recorded(db);
    for (std::size_t i = 0; i < identifiers_.size(); ++i)
        if (neededToRead_[i] && !done.count(identifiers_[i])) return false;
    return true;
}

void SQLiteMigrator::migrate(SQLiteConnection& db) const { apply(db, true); }

void SQLiteMigrator::migrateOwed(SQLiteConnection& db) const { apply(db, false); }

void SQLiteMigrator::apply(SQLiteConnection& db, bool leaveOwed) const {
    // Read first: creating the table, even one that exists, would wait for another process's
    // write lock (an instance in the middle of a long commit).
    if (isCurrent(db)) return;
    if (!hasTable(db)) db.execute(createTable);
    auto done = recorded(db);
    for (std::size_t i = 0; i < identifiers_.size(); ++i) {
        if (done.count(identifiers_[i])) continue;
        // Asked outside any transaction: a migration left owed writes nothing now.
        if (leaveOwed && owedOn_[i] && owedOn_[i](db)) continue;
        try {
            // The change and its record commit together, so a failed migration leaves neither and
            // is tried again next time.
            writeWithForeignKeysSuspended(db, [&](SQLiteConnection& migrating) {
                migrations_[i](migrating);
                migrating.execute("INSERT INTO schema_migrations (identifier) VALUES (?)", {identifiers_[i]});
            });
        } catch (const SQLiteError& error) {
            // A constraint error gains the migration's identifier in its message and keeps its
            // code; other errors pass unchanged.
            if (error.primaryCode() != SQLiteCodes::constraint) throw;
            throw SQLiteError(error.code(), error.message() + " in migration " + identifiers_[i], error.sql());
        }
    }
}

// The table must exist, or the query throws. Sorting is by text, so "v10" would come before "v2".
std::vector<std::string> SQLiteMigrator::appliedIdentifiers(SQLiteConnection& db) const {
    auto done = recorded(db);
    std::vector<std::string> applied;
    for (const auto& identifier : identifiers_)
        if (done.count(identifier)) applied.push_back(identifier);
    std::sort(applied.begin(), applied.end());
    return applied;
}

} // namespace bytegarden
