// Cleanup plans and the log of cleanup actions.
#include "Storage/SQLiteLocalStore.hpp"

#include "Storage/SQLiteLocalStoreRows.hpp"

#include <nlohmann/json.hpp>

namespace bytegarden {

using namespace localstore;

namespace {

constexpr const char* planTable = "cleanup_plan";
constexpr const char* actionTable = "cleanup_action";

// Updates the row in place on a repeated id, because INSERT OR REPLACE would delete the plan row
// that stored actions refer to. The columns left out of the update, snapshot_id and created_at,
// keep their first values.
constexpr const char* savePlanSQL =
    "INSERT INTO cleanup_plan (id, snapshot_id, created_at, confirmed_at, estimated_bytes, selected_node_ids, "
    "protections)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET confirmed_at = excluded.confirmed_at, estimated_bytes = excluded.estimated_bytes,\n"
    "  selected_node_ids = excluded.selected_node_ids, protections = excluded.protections";

// Has no conflict clause, so an action whose id is already stored fails instead of overwriting the
// log. completeActionSQL is built from this string at start-up and has to stay below it.
const std::string insertActionSQL =
    "INSERT INTO cleanup_action (id, plan_id, node_id, operation, result, result_detail, pre_metadata, "
    "post_metadata, recorded_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// An id that does not parse, or a column of the wrong storage class, makes the row corrupt. Dates
// are more lenient and have fallbacks.
CleanupPlan planFromRow(const SQLiteRow& row) {
    return decodeRow(planTable, [&] {
        CleanupPlan plan;
        plan.id = required(PlanID::fromStorageValue(row.textView("id")), planTable);
        plan.snapshotID = required(SnapshotID::fromStorageValue(row.textView("snapshot_id")), planTable);
        auto selectedJSON = row.textView("selected_node_ids");
        auto protectionsJSON = row.textView("protections");
        // JSON that does not decode fails the read with the decoder's own error.
        plan.selectedNodeIDs = nlohmann::json::parse(selectedJSON).get<std::vector<NodeID>>();
        plan.estimatedBytes = row.integer("estimated_bytes");
        plan.protections = nlohmann::json::parse(protectionsJSON).get<std::vector<CleanupProtection>>();
        // An unreadable creation time becomes the time of reading, so it can differ between two
        // reads; an unreadable confirmation time reads as a plan not confirmed.
        plan.createdAt = storedDate(row, "created_at").value_or(now());
        plan.confirmedAt = storedDate(row, "confirmed_at");
        return plan;
    });
}

// NULL means no identity was recorded. Text that is not valid JSON throws the parser's error,
// which decodeRow does not turn into a corrupt row.
std::optional<FileIdentity> identityFromColumn(const SQLiteRow& row, std::string_view column) {
    auto text = row.optionalText(column);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text).get<FileIdentity>();
}

CleanupAction actionFromRow(const SQLiteRow& row) {
    return decodeRow(actionTable, [&] {
        CleanupAction action;
        action.id = required(ActionID::fromStorageValue(row.textView("id")), actionTable);
        action.planID = required(PlanID::fromStorageValue(row.textView("plan_id")), actionTable);
        action.nodeID = required(NodeID::fromStorageValue(row.textView("node_id")), actionTable);
        action.operation = required(parseCleanupOperation(row.textView("operation")), actionTable);
        // Any text other than the two named results reads as a skip. A row written by begin()
        // therefore comes back as skipped with pendingText as its reason, and a NULL detail
        // becomes an empty reason.
        auto result = row.text("result");
        auto detail = row.optionalText("result_detail").value_or("");
        if (result == "succeeded")
            action.result = CleanupResult::succeeded();
        else if (result == "failed")
            action.result = CleanupResult::failed(std::move(detail));
        else
            action.result = CleanupResult::skipped(std::move(detail));
        action.preMetadata = identityFromColumn(row, "pre_metadata");
        action.postMetadata = identityFromColumn(row, "post_metadata");
        action.recordedAt = storedDate(row, "recorded_at").value_or(now());
        return action;
    });
}

std::optional<std::string> identityJSON(const std::optional<FileIdentity>& identity) {
    if (!identity) return std::nullopt;
    return nlohmann::json(*identity).dump();
}

// Over an existing row only the result, its detail and the time change; the plan, node, operation
// and both metadata columns stay as first inserted.
const std::string completeActionSQL = insertActionSQL +
                                      "\nON CONFLICT(id) DO UPDATE SET result = excluded.result, result_detail = "
                                      "excluded.result_detail, recorded_at = excluded.recorded_at";

// The order must match the column list of insertActionSQL, as the values are bound by position.
// begin() also relies on it: counting from 0, the result is at 4 and its detail at 5.
SQLiteArguments actionArguments(const CleanupAction& action) {
    return SQLiteArguments{
        action.id.storageValue(),
        action.planID.storageValue(),
        action.nodeID.storageValue(),
        std::string(toText(action.operation)),
        std::string(action.result.caseName()),
        action.result.reasonText(),
        identityJSON(action.preMetadata),
        identityJSON(action.postMetadata),
        dateValue(action.recordedAt),
    };
}

// Runs inside the caller's write block and binds one cached statement anew for each action. An
// error on one action leaves the loop at once and ends that block, so a duplicate id in a list
// stores none of it.
void insertActions(SQLiteConnection& db, const CleanupAction* actions, std::size_t count) {
    auto& statement = db.cachedStatement(insertActionSQL);
    for (std::size_t i = 0; i < count; ++i) {
        statement.bind(actionArguments(actions[i]));
        statement.execute();
    }
}

} // namespace

void SQLiteLocalStore::save(const CleanupPlan& plan) {
    // Encoded before the database is touched.
    std::string selectedJSON = nlohmann::json(plan.selectedNodeIDs).dump();
    std::string protectionsJSON = nlohmann::json(plan.protections).dump();
    SQLiteArguments arguments{
        plan.id.storageValue(),
        plan.snapshotID.storageValue(),
        dateValue(plan.createdAt),
        dateValue(plan.confirmedAt),
        plan.estimatedBytes,
        std::move(selectedJSON),
        std::move(protectionsJSON),
    };
    database_->write([&](SQLiteConnection& db) { db.execute(savePlanSQL, arguments); });
}

// A missing id gives none, while a row that cannot be decoded throws, so a damaged plan is not
// mistaken for an absent one.
std::optional<CleanupPlan> SQLiteLocalStore::plan(const PlanID& id) {
    return database_->read([&](SQLiteConnection& db) {
        return db.fetchOne("SELECT * FROM cleanup_plan WHERE id = ?", {id.storageValue()}, planFromRow);
    });
}

void SQLiteLocalStore::save(const std::vector<CleanupAction>& actions) {
    // An empty list returns before a write is opened, so it does not wait for the database.
    if (actions.empty()) return;
    database_->write([&](SQLiteConnection& db) { insertActions(db, actions.data(), actions.size()); });
}

void SQLiteLocalStore::save(const CleanupAction& action) {
    database_->write([&](SQLiteConnection& db) { insertActions(db, &action, 1); });
}

// Must return before the item is moved, or a move cut short would leave no row to find. The result
// carried by the action is ignored, and an id already stored makes the insert fail.
void SQLiteLocalStore::begin(const CleanupAction& action) {
    auto arguments = actionArguments(action);
    // Replaces the result and its detail in the bound values, since no CleanupResult can express a
    // pending move.
    arguments[4] = std::string(pendingResult);
    arguments[5] = std::string(pendingText);
    database_->write([&](SQLiteConnection& db) {
        auto& statement = db.cachedStatement(insertActionSQL);
        statement.bind(arguments);
        statement.execute();
    });
}

// Use the id given to begin(), as the conflict on it is what turns the insert into an update of
// the pending row.
void SQLiteLocalStore::complete(const CleanupAction& action) {
    auto arguments = actionArguments(action);
    database_->write([&](SQLiteConnection& db) {
        auto& statement = db.cachedStatement(completeActionSQL);
        statement.bind(arguments);
        statement.execute();
    });
}

std::vector<CleanupAction> SQLiteLocalStore::pendingActions() {
    return database_->read([&](SQLiteConnection& db) {
        // Filters on the stored text because a decoded action no longer tells pending from
        // skipped.
        return db.fetchAll("SELECT * FROM cleanup_action WHERE result = ? ORDER BY recorded_at, rowid",
                           {std::string(pendingResult)}, actionFromRow);
    });
}

// DISTINCT gives a node once even when several actions moved it.
std::vector<NodeID> SQLiteLocalStore::movedNodeIDs() {
    auto texts = database_->read([&](SQLiteConnection& db) {
        return db.fetchAll("SELECT DISTINCT node_id FROM cleanup_action WHERE result = 'succeeded'", {},
                           [](const SQLiteRow& row) { return row.text("node_id"); });
    });
    std::vector<NodeID> ids;
    ids.reserve(texts.size());
    // An id that does not parse is passed over here, whereas actionFromRow would fail the whole
    // read. The parsing runs after the read block has ended.
    for (const auto& text : texts)
        if (auto id = NodeID::fromStorageValue(text)) ids.push_back(*id);
    return ids;
}

// Pending rows are included and appear as skips.
std::vector<CleanupAction> SQLiteLocalStore::actions(const PlanID& planID) {
    return database_->read([&](SQLiteConnection& db) {
        return db.fetchAll("SELECT * FROM cleanup_action WHERE plan_id = ? ORDER BY recorded_at, rowid",
                           {planID.storageValue()}, actionFromRow);
    });
}

std::vector<CleanupAction> SQLiteLocalStore::recentActions(std::int64_t limit) {
    return database_->read([&](SQLiteConnection& db) {
        // Both keys descend, so this is the exact reverse of the order in actions(): rows 1, 2 and
        // 3 with equal times come back as 3, 2, 1. A limit of 0 gives no rows.
        return db.fetchAll("SELECT * FROM cleanup_action ORDER BY recorded_at DESC, rowid DESC LIMIT ?", {limit},
                           actionFromRow);
    });
}

} // namespace bytegarden
