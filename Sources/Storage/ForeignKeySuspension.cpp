#include "Storage/ForeignKeySuspension.hpp"

#include <sqlite3.h>

namespace bytegarden {

namespace {

bool hasViolations(SQLiteConnection& db, const std::vector<std::string>& tables) {
    bool violated = false;
    const auto found = [&](const SQLiteRow&) { violated = true; };
    if (tables.empty()) {
        db.forEachRow("PRAGMA foreign_key_check", {}, found);
    } else {
        // Table names come from this module's own code, never from outside input.
        for (const auto& table : tables) {
            db.forEachRow("PRAGMA foreign_key_check(\"" + table + "\")", {}, found);
            if (violated) break;
        }
    }
    return violated;
}

} // namespace

void writeWithForeignKeysSuspended(SQLiteQueue& queue, const std::function<void(SQLiteConnection&)>& block,
                                   const std::vector<std::string>& checkedTables) {
    queue.inDatabase([&](SQLiteConnection& db) { writeWithForeignKeysSuspended(db, block, checkedTables); });
}

void writeWithForeignKeysSuspended(SQLiteConnection& db, const std::function<void(SQLiteConnection&)>& block,
                                   const std::vector<std::string>& checkedTables) {
    // The pragma is ignored inside a transaction, so it is switched outside one.
    const bool enforced = db.fetchInteger("PRAGMA foreign_keys").value_or(0) != 0;
    db.execute("PRAGMA foreign_keys = OFF");
    try {
        db.execute("BEGIN IMMEDIATE");
        block(db);
        if (hasViolations(db, checkedTables))
            throw SQLiteError(SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed");
        db.execute("COMMIT");
    } catch (...) {
        // SQLite may already have ended the transaction itself on some errors. A failing rollback
        // is swallowed so that the first error reaches the caller.
        if (db.inTransaction()) {
            try {
                db.execute("ROLLBACK");
            } catch (...) {
            }
        }
        if (enforced) db.execute("PRAGMA foreign_keys = ON");
        throw;
    }
    if (enforced) db.execute("PRAGMA foreign_keys = ON");
}

} // namespace bytegarden
