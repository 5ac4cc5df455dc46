#pragma once
// Applies registered schema migrations once each, in registration order, recording their
// identifiers in a table of its own ("schema_migrations", one TEXT primary-key column). A
// migration that takes as long as the history is large may be left owed by the opening and
// applied later, off the start's path.

#include "Storage/SQLiteQueue.hpp"

#include <functional>
#include <string>
#include <vector>

namespace bytegarden {

class SQLiteMigrator {
public:
    static constexpr const char* tableName = "schema_migrations";

    // The migration runs inside its own transaction with foreign keys switched off; every
    // foreign key is checked before that transaction commits. One not `neededToRead` leaves a file
    // that lacks it readable as it is (a file that may not be written, say). Where `owedOn` says
    // the migration would take long on the file, migrate() leaves it owed (unrecorded) and goes on
    // with the later ones, which must not need it; migrateOwed() applies it. Such a migration is
    // never `neededToRead`.
    void registerMigration(std::string identifier, std::function<void(SQLiteConnection&)> migrate,
                           bool neededToRead = true, std::function<bool(SQLiteConnection&)> owedOn = {});

    // Applies every registered migration the database has not recorded yet, but those left owed.
    // Identifiers recorded but not registered are left alone. A database with every migration
    // recorded, or with only owed ones unrecorded, is only read: opening it never waits for
    // another process's write.
    void migrate(SQLiteQueue& queue) const;
    // The same on a connection the caller holds, outside any transaction.
    void migrate(SQLiteConnection& db) const;
    // Applies every registered migration not recorded yet, those left owed too, on a connection
    // the caller holds, outside any transaction. Each in its own transaction: one that fails or is
    // cut short rolls back and stays owed, those before it stay applied.
    void migrateOwed(SQLiteConnection& db) const;
    // Whether every registered migration is recorded (false when the table is missing).
    bool isCurrent(SQLiteConnection& db) const;
    // Whether every registered migration needed to read the file is recorded.
    bool isReadable(SQLiteConnection& db) const;

    const std::vector<std::string>& identifiers() const noexcept { return identifiers_; }

    // Recorded identifiers that are also registered, sorted ascending.
    std::vector<std::string> appliedIdentifiers(SQLiteConnection& db) const;

private:
    std::vector<std::string> identifiers_;
    std::vector<std::function<void(SQLiteConnection&)>> migrations_;
    std::vector<bool> neededToRead_;
    std::vector<std::function<bool(SQLiteConnection&)>> owedOn_;

    void apply(SQLiteConnection& db, bool leaveOwed) const;
};

} // namespace bytegarden
