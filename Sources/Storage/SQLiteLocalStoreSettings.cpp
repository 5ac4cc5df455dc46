// Exclusion rules, preferences and clearing the stored scans.
#include "Storage/SQLiteLocalStore.hpp"

#include "Storage/ForeignKeySuspension.hpp"
#include "Storage/SQLiteLocalStoreRows.hpp"
#include "Storage/Schema.hpp"

#include <nlohmann/json.hpp>

namespace bytegarden {

using namespace localstore;

namespace {

constexpr const char* ruleTable = "exclusion_rule";

constexpr const char* saveRuleSQL =
    "INSERT INTO exclusion_rule (id, scope_id, pattern_type, pattern_value, enabled, reason, policy_version, "
    "created_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET scope_id = excluded.scope_id, pattern_type = excluded.pattern_type,\n"
    "  pattern_value = excluded.pattern_value, enabled = excluded.enabled, reason = excluded.reason,\n"
    "  policy_version = excluded.policy_version";

constexpr const char* setPreferenceSQL =
    "INSERT INTO user_preference (key, value_json, schema_version, updated_at) VALUES (?, ?, ?, ?)\n"
    "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, schema_version = excluded.schema_version,\n"
    "  updated_at = excluded.updated_at";

// Children before the rows they refer to, so no statement breaks a foreign key.
constexpr const char* clearScanDataSQL =
    "DELETE FROM search_document;\n"
    "DELETE FROM cleanup_action;\n"
    "DELETE FROM cleanup_plan;\n"
    "DELETE FROM file_node;\n"
    "DELETE FROM scan_snapshot;\n"
    "DELETE FROM scan_job;";

// The connection's settings for the clearing, put back as they were afterwards (they belong to
// the connection, not to the transaction). Freed pages go to the free list as they are instead
// of being zeroed one by one into the log (Debian builds SQLite with secure deletion on): the
// rebuild after the clearing leaves none of them in the file, and the file records that it owes
// that rebuild, so that a process ended before it leaves the rebuild to the next start. And the
// pages read to free them go through the small page cache instead of the mapped file, so the
// clearing does not map (and count as the process's memory) the whole file.
struct ClearingSettings {
    explicit ClearingSettings(SQLiteConnection& db) : secureDelete(db, "secure_delete", 0), mapping(db, "mmap_size", 0) {}
    ScopedPragma secureDelete;
    ScopedPragma mapping;
};

ExclusionRule ruleFromRow(const SQLiteRow& row) {
    return decodeRow(ruleTable, [&] {
        ExclusionRule rule;
        rule.id = required(RuleID::fromStorageValue(row.textView("id")), ruleTable);
        rule.pattern =
            required(ExclusionPattern::fromTypeName(row.textView("pattern_type"), row.textView("pattern_value")),
                     ruleTable);
        // A scope that does not read back makes the rule one of every scope.
        if (auto scope = row.optionalText("scope_id"))
            rule.scopeID = ScopeID::fromStorageValue(*scope);
        else
            rule.scopeID = std::nullopt;
        rule.enabled = row.integer("enabled") != 0;
        rule.reason = row.optionalText("reason");
        rule.policyVersion = row.text("policy_version");
        rule.createdAt = storedDate(row, "created_at").value_or(now());
        return rule;
    });
}

} // namespace

void SQLiteLocalStore::save(const ExclusionRule& rule) {
    std::optional<std::string> scope;
    if (rule.scopeID) scope = rule.scopeID->storageValue();
    SQLiteArguments arguments{
        rule.id.storageValue(),
        scope,
        rule.pattern.typeName(),
        rule.pattern.value(),
        rule.enabled ? 1 : 0,
        rule.reason,
        rule.policyVersion,
        dateValue(rule.createdAt),
    };
    database_->write([&](SQLiteConnection& db) { db.execute(saveRuleSQL, arguments); });
}

std::vector<ExclusionRule> SQLiteLocalStore::exclusionRules(const std::optional<ScopeID>& scopeID) {
    return database_->read([&](SQLiteConnection& db) {
        if (!scopeID) return db.fetchAll("SELECT * FROM exclusion_rule ORDER BY created_at", {}, ruleFromRow);
        return db.fetchAll("SELECT * FROM exclusion_rule WHERE scope_id IS NULL OR scope_id = ? ORDER BY created_at",
                           {scopeID->storageValue()}, ruleFromRow);
    });
}

void SQLiteLocalStore::deleteExclusionRule(const RuleID& id) {
    database_->write(
        [&](SQLiteConnection& db) { db.execute("DELETE FROM exclusion_rule WHERE id = ?", {id.storageValue()}); });
}

void SQLiteLocalStore::setPreference(const UserPreference& preference) {
    // Encoded before the database is touched: a value that cannot be written changes nothing.
    std::string valueJSON = nlohmann::json(preference.value).dump();
    SQLiteArguments arguments{
        std::string(toText(preference.key)),
        std::move(valueJSON),
        UserPreference::schemaVersion,
        dateValue(preference.updatedAt),
    };
    database_->write([&](SQLiteConnection& db) { db.execute(setPreferenceSQL, arguments); });
}

std::optional<UserPreference> SQLiteLocalStore::preference(PreferenceKey key) {
    return database_->read([&](SQLiteConnection& db) {
        return db.fetchOne("SELECT * FROM user_preference WHERE key = ?", {std::string(toText(key))},
                           [&](const SQLiteRow& row) {
                               // A value that does not decode fails the read with the JSON error.
                               auto value = nlohmann::json::parse(row.textView("value_json")).get<PreferenceValue>();
                               UserPreference preference;
                               preference.key = key;
                               preference.value = std::move(value);
                               preference.updatedAt = storedDate(row, "updated_at").value_or(now());
                               return preference;
                           });
    });
}

// One transaction with foreign-key enforcement suspended. With enforcement on, SQLite deletes a
// table that others refer to row by row (and the nodes, which refer to themselves, one full-table
// scan each); off, a DELETE without WHERE on a table without triggers frees the table's pages
// whole. The six tables are all emptied, each before the tables its rows refer to, so nothing is
// left dangling; a full foreign-key check before the commit makes sure of it.
void SQLiteLocalStore::clearScanData() {
    database_->guarded([&] {
        writeWithForeignKeysSuspended(database_->queue(), [](SQLiteConnection& db) {
            ClearingSettings settings(db);
            // The search index is made anew: deleting its rows one by one would read and
            // tokenize every name again only to write a deletion mark for each word, which
            // stays in the index. The table is created exactly as the schema has it.
            db.execute("DROP TABLE search_document");
            db.execute(Migrations::searchDocumentTableStatement);
            db.execute(clearScanDataSQL);
            LocalDatabase::recordReclaimOwed(db);
        });
        try {
            database_->reclaimSpace();
        } catch (const SQLiteError& error) {
            if (LocalDatabase::isDamage(error)) throw;
            throw SpaceNotReclaimed(error.what());
        }
    });
}

} // namespace bytegarden
