#pragma once
// Shared fixture of the local store tests: an in-memory database, the store, and rows the
// cleanup records need to refer to (a scope, a job and a snapshot).
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/StorageDate.hpp"
#include "Storage/StorageError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace bytegarden::testing {

// A date on a whole millisecond, so that it survives the stored text form exactly.
inline Date millisecondsDate(std::int64_t unixMilliseconds) {
    return Date{std::chrono::milliseconds(unixMilliseconds)};
}

inline VolumeScope makeScope(std::string name = "Projects", Date at = millisecondsDate(1'700'000'000'000)) {
    VolumeScope scope;
    scope.volumeUUID = "VOLUME-1";
    scope.bookmark = {0x62, 0x6d, 0x00, 0xff};
    scope.displayName = std::move(name);
    scope.filesystem = "ext4";
    scope.capacityBytes = 500'000'000'000;
    scope.permissionState = PermissionState::granted;
    scope.createdAt = at;
    scope.updatedAt = at;
    return scope;
}

inline ScanJob makeJob(const ScopeID& scopeID, std::optional<Date> startedAt) {
    return ScanJob(JobID(), scopeID, startedAt, std::nullopt, ScanPhase::enumerating, ScanStatus::running,
                   ScanCounters{}, "scan-engine-0.1.0", "none", std::nullopt);
}

class LocalStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<LocalDatabase> database = LocalDatabase::inMemory();
    SQLiteLocalStore store{database};

    void exec(const std::string& sql, const SQLiteArguments& arguments = {}) {
        database->write([&](SQLiteConnection& db) { db.execute(sql, arguments); });
    }
    std::int64_t count(const std::string& table) {
        return database->read([&](SQLiteConnection& db) {
            return db.fetchInteger("SELECT count(*) FROM " + table).value_or(-1);
        });
    }

    // A stored scope, job and snapshot (without nodes); returns the snapshot's identifier.
    SnapshotID storeSnapshot() {
        auto scope = makeScope();
        store.save(scope);
        auto job = makeJob(scope.id, scope.createdAt);
        store.save(job);
        SnapshotID id;
        exec("INSERT INTO scan_snapshot (id, scope_id, job_id, created_at, completeness, logical_bytes, "
             "allocated_bytes, inaccessible_bytes, inaccessible_count, node_count, engine_version, "
             "accounting_policy_version, exclusion_policy_version) "
             "VALUES (?, ?, ?, ?, 'complete', 0, 0, 0, 0, 0, 'scan-engine-0.1.0', 'accounting-1', 'none')",
             {id.storageValue(), scope.id.storageValue(), job.id.storageValue(),
              StorageDate::format(scope.createdAt)});
        return id;
    }
};

// Runs `call` and expects it to throw corruptRow for `table`.
inline void expectCorruptRow(const std::function<void()>& call, const std::string& table) {
    try {
        call();
        ADD_FAILURE() << "expected corrupt row in " << table;
    } catch (const StorageError& error) {
        EXPECT_EQ(error, StorageError::corruptRow(table));
        EXPECT_STREQ(error.what(), ("corrupt row in " + table).c_str());
    }
}

} // namespace bytegarden::testing
