// Exclusion rules, preferences and clearing the stored scans.
#include "Storage/SQLiteLocalStore.hpp"

#include "Storage/ForeignKeySuspension.hpp"
#include "Storage/SQLiteLocalStoreRows.hpp"
#include "Storage/SearchIndexMend.hpp"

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

// The snapshots that a move begun and never completed refers to, other than the moves `underWay` in
// this process (which settle their own items), go into temp.kept_snapshot. Returns how many
// snapshots; none leaves no table behind.
std::size_t findKeptSnapshots(SQLiteConnection& db, const std::vector<PlanID>& underWay) {
    std::string sql =
        "CREATE TEMP TABLE kept_snapshot AS SELECT seq, id, job_id FROM scan_snapshot WHERE id IN (\n"
        "  SELECT p.snapshot_id FROM cleanup_action a JOIN cleanup_plan p ON p.id = a.plan_id\n"
        "  WHERE a.result = ?";
    SQLiteArguments arguments{std::string(pendingResult)};
    if (!underWay.empty()) {
        sql += " AND a.plan_id NOT IN (?";
        for (std::size_t i = 1; i < underWay.size(); ++i) sql += ", ?";
        sql += ")";
        for (const auto& plan : underWay) arguments.emplace_back(plan.storageValue());
    }
    sql += ")";
    db.execute(sql, arguments);
    const auto kept = db.fetchInteger("SELECT count(*) FROM temp.kept_snapshot").value_or(0);
    if (kept == 0) db.execute("DROP TABLE temp.kept_snapshot");
    return static_cast<std::size_t>(kept);
}

// The clearing that keeps the snapshots of temp.kept_snapshot whole, with their jobs, plans and
// log; the search index, made anew, gets their rows back from their nodes first.
constexpr const char* clearAllButKeptSQL =
    "DELETE FROM cleanup_action WHERE plan_id NOT IN\n"
    "  (SELECT id FROM cleanup_plan WHERE snapshot_id IN (SELECT id FROM temp.kept_snapshot));\n"
    "DELETE FROM cleanup_plan WHERE snapshot_id NOT IN (SELECT id FROM temp.kept_snapshot);\n"
    "DELETE FROM file_node WHERE snapshot_seq NOT IN (SELECT seq FROM temp.kept_snapshot);\n"
    "DELETE FROM scan_snapshot WHERE seq NOT IN (SELECT seq FROM temp.kept_snapshot);\n"
    "DELETE FROM scan_job WHERE id NOT IN (SELECT job_id FROM temp.kept_snapshot);\n"
    "DROP TABLE temp.kept_snapshot;";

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
// left dangling; a full foreign-key check before the commit makes sure of it. A snapshot that a
// move begun and never completed still needs (the next start looks for its item with the nodes
// recorded in and above it, and logs over its record how it ended) is the exception: the other
// rows are deleted one by one around it, which is slower, and only as rare as a move cut short.
std::size_t SQLiteLocalStore::clearScanData(const std::vector<PlanID>& movesUnderWay) {
    std::size_t kept = 0;
    database_->guarded([&] {
        writeWithForeignKeysSuspended(database_->queue(), [&](SQLiteConnection& db) {
            ClearingSettings settings(db);
            kept = findKeptSnapshots(db, movesUnderWay);
            // The search index is made anew: deleting its rows one by one would read and
            // tokenize every name again only to write a deletion mark for each word, which
            // stays in the index. It is removed without being opened, so that a damaged one
            // does not stop the clearing.
            makeSearchIndexAnew(db, false);
            if (kept > 0) {
                for (const auto seq : db.fetchAll("SELECT seq FROM temp.kept_snapshot", {},
                                                  [](const SQLiteRow& row) { return row.integer("seq"); }))
                    insertSearchRows(db, seq);
            }
            db.execute(kept > 0 ? clearAllButKeptSQL : clearScanDataSQL);
            recordReclaimOwed(db);
        });
        try {
            database_->reclaimSpace();
        } catch (const SQLiteError& error) {
            if (isDamage(error)) throw;
            throw SpaceNotReclaimed(error.what(), kept);
        }
    });
    return kept;
}

} // namespace bytegarden
