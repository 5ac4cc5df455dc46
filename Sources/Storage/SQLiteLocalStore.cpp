/*
 * Keeps scan scopes and scan jobs in two tables, reached through the read and write blocks of a
 * shared LocalDatabase. A save turns a value into positional arguments for an upsert keyed by id,
 * and a read turns each row back by column name through one decoder per table. Saving a job also
 * records the current process as its owner. The settling step relies on that mark: it ends
 * unfinished jobs whose owner no longer runs, taking the outcome from the job's snapshot when
 * there is one.
 */
#include "Storage/SQLiteLocalStore.hpp"

#include "Platform/ProcessIdentity.hpp"
#include "Storage/SQLiteLocalStoreRows.hpp"

namespace bytegarden {

using namespace localstore;

namespace {

// Passed to the decoding helpers only. The statements spell the table names themselves, so a
// rename has to be made in both places.
constexpr const char* scopeTable = "volume_scope";
constexpr const char* jobTable = "scan_job";

// On a conflict created_at is left out of the update, so the first save's date stays: saved with
// created_at A and later with B, the row still holds A. Updating in place also keeps the row
// itself, where INSERT OR REPLACE would delete it and insert a new one.
constexpr const char* saveScopeSQL =
    "INSERT INTO volume_scope (id, volume_uuid, bookmark, display_name, filesystem, capacity_bytes,\n"
    "  permission_state, created_at, updated_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET volume_uuid = excluded.volume_uuid, bookmark = excluded.bookmark,\n"
    "  display_name = excluded.display_name, filesystem = excluded.filesystem,\n"
    "  capacity_bytes = excluded.capacity_bytes, permission_state = excluded.permission_state,\n"
    "  updated_at = excluded.updated_at";

// A later save changes progress and outcome but not scope_id, engine_version or
// exclusion_policy_version, which stay as first inserted. owner_process is not named here, so this
// statement leaves an existing owner alone.
constexpr const char* saveJobSQL =
    "INSERT INTO scan_job (id, scope_id, started_at, ended_at, phase, status, visited_count, directory_count,\n"
    "  file_count, symlink_count, special_count, accounted_logical_bytes, accounted_allocated_bytes,\n"
    "  inaccessible_count, excluded_count, hard_link_alias_count, engine_version, exclusion_policy_version,\n"
    "  failure_message)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET started_at = excluded.started_at, ended_at = excluded.ended_at,\n"
    "  phase = excluded.phase, status = excluded.status, visited_count = excluded.visited_count,\n"
    "  directory_count = excluded.directory_count, file_count = excluded.file_count,\n"
    "  symlink_count = excluded.symlink_count, special_count = excluded.special_count,\n"
    "  accounted_logical_bytes = excluded.accounted_logical_bytes,\n"
    "  accounted_allocated_bytes = excluded.accounted_allocated_bytes,\n"
    "  inaccessible_count = excluded.inaccessible_count, excluded_count = excluded.excluded_count,\n"
    "  hard_link_alias_count = excluded.hard_link_alias_count, failure_message = excluded.failure_message";

// Columns are found by name, so the column order behind SELECT * does not matter. The views borrow
// from the row and are parsed at once, while text() and blob() copy, so the scope outlives the
// statement.
VolumeScope scopeFromRow(const SQLiteRow& row) {
    return decodeRow(scopeTable, [&] {
        auto id = required(ScopeID::fromStorageValue(row.textView("id")), scopeTable);
        auto permission = required(parsePermissionState(row.textView("permission_state")), scopeTable);
        VolumeScope scope;
        scope.id = id;
        scope.permissionState = permission;
        scope.volumeUUID = row.text("volume_uuid");
        scope.bookmark = row.blob("bookmark");
        scope.displayName = row.text("display_name");
        scope.filesystem = row.optionalText("filesystem");
        scope.capacityBytes = row.optionalInteger("capacity_bytes");
        // A date that cannot be had becomes the time of reading, so it may differ from one read to
        // the next. Saving such a scope again stores the substitute for updated_at, but not for
        // created_at, which the upsert keeps.
        scope.createdAt = storedDate(row, "created_at").value_or(now());
        scope.updatedAt = storedDate(row, "updated_at").value_or(now());
        return scope;
    });
}

ScanJob jobFromRow(const SQLiteRow& row) {
    return decodeRow(jobTable, [&] {
        auto id = required(JobID::fromStorageValue(row.textView("id")), jobTable);
        auto scopeID = required(ScopeID::fromStorageValue(row.textView("scope_id")), jobTable);
        auto phase = required(parseScanPhase(row.textView("phase")), jobTable);
        auto status = required(parseScanStatus(row.textView("status")), jobTable);
        ScanCounters counters;
        // The counters are required integers: a NULL in one of these columns throws instead of
        // counting as zero.
        counters.visited = row.integer("visited_count");
        counters.directories = row.integer("directory_count");
        counters.files = row.integer("file_count");
        counters.symlinks = row.integer("symlink_count");
        counters.special = row.integer("special_count");
        counters.logicalBytes = row.integer("accounted_logical_bytes");
        counters.allocatedBytes = row.integer("accounted_allocated_bytes");
        counters.inaccessibleCount = row.integer("inaccessible_count");
        counters.excludedCount = row.integer("excluded_count");
        counters.hardLinkAliases = row.integer("hard_link_alias_count");
        // Unlike a scope's dates, these stay empty when absent, so a job without an end is not
        // given one.
        auto startedAt = storedDate(row, "started_at");
        auto endedAt = storedDate(row, "ended_at");
        return ScanJob(id, scopeID, startedAt, endedAt, phase, status, counters, row.text("engine_version"),
                       row.text("exclusion_policy_version"), row.optionalText("failure_message"));
    });
}

} // namespace

SQLiteLocalStore::SQLiteLocalStore(std::shared_ptr<LocalDatabase> database) : database_(std::move(database)) {}

void SQLiteLocalStore::save(const VolumeScope& scope) {
    // The order must follow the column list of saveScopeSQL. A wrong number of values is refused
    // when the statement runs, but two swapped texts would be stored without complaint.
    SQLiteArguments arguments{
        scope.id.storageValue(),
        scope.volumeUUID,
        SQLiteBlob(scope.bookmark.begin(), scope.bookmark.end()),
        scope.displayName,
        scope.filesystem,
        scope.capacityBytes,
        std::string(toText(scope.permissionState)),
        dateValue(scope.createdAt),
        dateValue(scope.updatedAt),
    };
    database_->write([&](SQLiteConnection& db) { db.execute(saveScopeSQL, arguments); });
}

std::optional<VolumeScope> SQLiteLocalStore::scope(const ScopeID& id) {
    return database_->read([&](SQLiteConnection& db) {
        return db.fetchOne("SELECT * FROM volume_scope WHERE id = ?", {id.storageValue()}, scopeFromRow);
    });
}

std::vector<VolumeScope> SQLiteLocalStore::scopes() {
    return database_->read([&](SQLiteConnection& db) {
        // An exception from the decoder leaves fetchAll, so one unreadable row fails the whole
        // list instead of being dropped.
        return db.fetchAll("SELECT * FROM volume_scope ORDER BY updated_at DESC", {}, scopeFromRow);
    });
}

void SQLiteLocalStore::save(const ScanJob& job) {
    const auto& c = job.counters;
    // Nineteen values in the column order of saveJobSQL; the neighbouring counters are all
    // integers, so a swap among them would go unnoticed.
    SQLiteArguments arguments{
        job.id.storageValue(),
        job.scopeID.storageValue(),
        dateValue(job.startedAt),
        dateValue(job.endedAt),
        std::string(toText(job.phase)),
        std::string(toText(job.status())),
        c.visited,
        c.directories,
        c.files,
        c.symlinks,
        c.special,
        c.logicalBytes,
        c.allocatedBytes,
        c.inaccessibleCount,
        c.excludedCount,
        c.hardLinkAliases,
        job.engineVersion,
        job.exclusionPolicyVersion,
        job.failureMessage,
    };
    // Each save makes the current process the owner, also of a job another process saved before.
    // Without the second statement settleInterruptedJobs() could find no owner for a new job and
    // end it while it still runs.
    database_->write([&](SQLiteConnection& db) {
        db.execute(saveJobSQL, arguments);
        db.execute("UPDATE scan_job SET owner_process = ? WHERE id = ?",
                   {ProcessIdentity::current(), job.id.storageValue()});
    });
}

std::optional<ScanJob> SQLiteLocalStore::job(const JobID& id) {
    return database_->read([&](SQLiteConnection& db) {
        return db.fetchOne("SELECT * FROM scan_job WHERE id = ?", {id.storageValue()}, jobFromRow);
    });
}

std::int64_t SQLiteLocalStore::settleInterruptedJobs() {
    return database_->write([&](SQLiteConnection& db) {
        struct Unfinished {
            std::string id;
            std::optional<std::string> owner;
        };
        // The list is read to its end before the first update, so no query is stepping through
        // scan_job while its rows change. The texts are copied because a row is valid only until
        // the next step.
        auto unfinished = db.fetchAll("SELECT id, owner_process FROM scan_job WHERE status IN (?, ?, ?)",
                                      {std::string(toText(ScanStatus::queued)), std::string(toText(ScanStatus::running)),
                                       std::string(toText(ScanStatus::paused))},
                                      [](const SQLiteRow& row) {
                                          return Unfinished{row.text("id"), row.optionalText("owner_process")};
                                      });
        std::int64_t ended = 0;
        for (const auto& job : unfinished) {
            // A job with no recorded owner counts as abandoned and is settled too.
            if (job.owner && ProcessIdentity::isRunning(*job.owner)) continue;
            // Its process ended after the commit, before it could say so: the snapshot decides.
            auto stored = db.fetchOne("SELECT created_at, completeness FROM scan_snapshot WHERE job_id = ?", {job.id},
                                      [](const SQLiteRow& row) {
                                          return std::make_pair(row.text("created_at"), row.text("completeness"));
                                      });
            if (stored) {
                // Only a partial snapshot means cancelled; any other completeness counts as
                // completed.
                const auto status = stored->second == toText(SnapshotCompleteness::partial) ? ScanStatus::cancelled
                                                                                               : ScanStatus::completed;
                // The end is the snapshot's created_at, copied as stored text, not the time of
                // settling.
                db.execute("UPDATE scan_job SET status = ?, phase = ?, ended_at = ?, failure_message = NULL WHERE id = ?",
                           {std::string(toText(status)), std::string(toText(ScanPhase::finished)), stored->first,
                            job.id});
            } else {
                // The phase is left as it was, so the row still tells how far the job had come.
                // Its end is the time of settling, as no earlier one is known here.
                db.execute("UPDATE scan_job SET status = ?, ended_at = ?, failure_message = ? WHERE id = ?",
                           {std::string(toText(ScanStatus::failed)), dateValue(now()), std::string("interrupted"),
                            job.id});
            }
            // changes() covers the last UPDATE only, so it is added up after each one. With five
            // unfinished jobs, two of them owned by running processes, the result is 3.
            ended += db.changes();
        }
        return ended;
    });
}

std::vector<ScanJob> SQLiteLocalStore::jobs(const ScopeID& scopeID) {
    return database_->read([&](SQLiteConnection& db) {
        // Jobs whose started_at is NULL come last, since SQLite sorts NULL below every other
        // value. A scope without jobs gives an empty list.
        return db.fetchAll("SELECT * FROM scan_job WHERE scope_id = ? ORDER BY started_at DESC",
                           {scopeID.storageValue()}, jobFromRow);
    });
}

} // namespace bytegarden
