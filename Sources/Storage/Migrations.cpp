#include "Storage/Migrations.hpp"

#include "Storage/Schema.hpp"
#include "Storage/SearchIndexMend.hpp"

#include <string>

namespace bytegarden::Migrations {

const SQLiteMigrator& migrator() {
    static const SQLiteMigrator instance = [] {
        SQLiteMigrator m;
        m.registerMigration(std::string(initialSchemaIdentifier),
                            [](SQLiteConnection& db) { db.execute(initialSchemaScript); });
        m.registerMigration(std::string(fileExtensionIdentifier),
                            [](SQLiteConnection& db) { db.execute(fileExtensionStatement); });
        m.registerMigration(std::string(jobOwnerIdentifier),
                            [](SQLiteConnection& db) { db.execute(jobOwnerStatement); });
        m.registerMigration(std::string(searchRowNumbersIdentifier),
                            [](SQLiteConnection& db) {
                                // A new file's index is empty, and a history whose rows all are
                                // numbered as their nodes already keeps its index.
                                if (db.fetchInteger("SELECT EXISTS (SELECT 1 FROM search_document WHERE rowid <> node_seq)")
                                        .value_or(0) != 0)
                                    remakeSearchIndex(db, false);
                            },
                            false,
                            // Made anew, the index takes as long as the history is large: owed by
                            // the opening (searched over the whole index meanwhile) unless it is
                            // empty. Read from its plain table, so that a damaged index is met
                            // by the owed work's own handling, not by the opening.
                            [](SQLiteConnection& db) {
                                try {
                                    return db.fetchInteger("SELECT EXISTS (SELECT 1 FROM search_document_content)")
                                               .value_or(1) != 0;
                                } catch (const SQLiteError& error) {
                                    if (namesSearchIndex(error)) return true;
                                    throw;
                                }
                            });
        m.registerMigration(std::string(snapshotCheckIdentifier),
                            [](SQLiteConnection& db) { db.execute(snapshotCheckStatement); });
        return m;
    }();
    return instance;
}

} // namespace bytegarden::Migrations
