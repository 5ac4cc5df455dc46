#pragma once
// Applies registered schema migrations once each, in registration order, recording their
// identifiers in a table of its own ("schema_migrations", one TEXT primary-key column).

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
    // that lacks it readable as it is (a file that may not be written, say).
    void registerMigration(std::string identifier, std::function<void(SQLiteConnection&)> migrate,
                           bool neededToRead = true);

    // Applies every registered migration the database has not recorded yet. Identifiers
    // recorded but not registered are left alone. A database with every migration recorded is
    // only read: opening it never waits for another process's write.
    void migrate(SQLiteQueue& queue) const;
    // The same on a connection the caller holds, outside any transaction.
    void migrate(SQLiteConnection& db) const;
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
};

} // namespace bytegarden
