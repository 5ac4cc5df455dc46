/*
 * Pins how the SQLite store saves and reads scopes and scan jobs: which columns a second save may
 * change, how lists are ordered, and what a read gives for a row it can't decode. A test saves
 * through the store, in some cases rewrites the row with raw SQL, and reads it back through the
 * store. A scope has to be saved before a job that names it, because the job's foreign key refuses
 * an unknown scope. Unreadable dates are tolerated, while unreadable identifiers, enum texts and
 * numbers make the read throw.
 */
#include "StorageTests/SQLiteLocalStoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace bytegarden::testing {
namespace {

using ScopeStoreTest = LocalStoreTest;
using JobStoreTest = LocalStoreTest;

TEST_F(ScopeStoreTest, SecondSaveReplacesEverythingButCreationTime) {
    auto first = makeScope("Projects", millisecondsDate(1'700'000'000'123));
    store.save(first);
    EXPECT_EQ(store.scope(first.id), first);

    auto second = first;
    second.displayName = "Renamed";
    second.volumeUUID = "VOLUME-2";
    // Emptying fields that the first save filled shows that a save writes absent values too,
    // instead of keeping the old ones.
    second.bookmark = {};
    second.filesystem = std::nullopt;
    second.capacityBytes = std::nullopt;
    second.permissionState = PermissionState::denied;
    // Differs from the first creation time on purpose, so a save that overwrote the column would
    // fail the comparison with expected below.
    second.createdAt = millisecondsDate(1'800'000'000'000);
    second.updatedAt = millisecondsDate(1'800'000'000'456);
    store.save(second);

    auto expected = second;
    expected.createdAt = first.createdAt;
    EXPECT_EQ(store.scope(first.id), expected);
    EXPECT_EQ(count("volume_scope"), 1);
}

TEST_F(ScopeStoreTest, ScopesComeMostRecentlyUpdatedFirst) {
    auto older = makeScope("Older", millisecondsDate(1'000));
    auto newer = makeScope("Newer", millisecondsDate(3'000));
    auto middle = makeScope("Middle", millisecondsDate(2'000));
    EXPECT_TRUE(store.scopes().empty());
    // Saved as 1000, 3000, 2000 ms, which is neither ascending nor descending, so insertion order
    // can't pass for the expected 3000, 2000, 1000.
    store.save(older);
    store.save(newer);
    store.save(middle);
    auto scopes = store.scopes();
    ASSERT_EQ(scopes.size(), 3u);
    EXPECT_EQ(scopes[0].displayName, "Newer");
    EXPECT_EQ(scopes[1].displayName, "Middle");
    EXPECT_EQ(scopes[2].displayName, "Older");
}

TEST_F(ScopeStoreTest, UnknownIdentifiersReadAsNone) {
    EXPECT_EQ(store.scope(ScopeID()), std::nullopt);
    EXPECT_EQ(store.job(JobID()), std::nullopt);
    EXPECT_TRUE(store.jobs(ScopeID()).empty());
}

TEST_F(ScopeStoreTest, DatesKeepMillisecondsAndEndInZ) {
    auto scope = makeScope();
    // The extra 789 microseconds tell cutting from rounding: the stored text must end in .123,
    // where rounding would give .124.
    scope.createdAt = millisecondsDate(1'700'000'000'123) + std::chrono::microseconds(789);
    store.save(scope);
    auto text = database->read([&](SQLiteConnection& db) {
        return db.fetchText("SELECT created_at FROM volume_scope WHERE id = ?", {scope.id.storageValue()});
    });
    EXPECT_EQ(text, "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(store.scope(scope.id)->createdAt, millisecondsDate(1'700'000'000'123));
}

TEST_F(ScopeStoreTest, UnreadableDatesFallBackToNow) {
    auto scope = makeScope();
    store.save(scope);
    exec("UPDATE volume_scope SET updated_at = 'yesterday', created_at = 42 WHERE id = ?", {scope.id.storageValue()});
    // The fallback is the time of the read itself, so it has to lie between the clock readings
    // taken on either side of it.
    auto before = now();
    auto read = store.scope(scope.id);
    auto after = now();
    ASSERT_TRUE(read);
    EXPECT_GE(read->updatedAt, before);
    EXPECT_LE(read->updatedAt, after);
    EXPECT_GE(read->createdAt, before);
    EXPECT_LE(read->createdAt, after);
}

// Rows another program (or a damaged file) could leave behind: each must read as a corrupt
// row of its table, for the single read and for the whole list.
struct CorruptScopeCase {
    const char* name;
    const char* update;
};

TEST_F(ScopeStoreTest, UndecodableRowsAreCorrupt) {
    // The updates have no WHERE clause and rely on the table holding just the row saved in that
    // round. Enum texts are matched by case, so 'Granted' is refused as well.
    const CorruptScopeCase cases[] = {
        {"permission", "UPDATE volume_scope SET permission_state = 'revoked'"},
        {"permission case", "UPDATE volume_scope SET permission_state = 'Granted'"},
        {"identifier", "UPDATE volume_scope SET id = 'not-a-uuid'"},
        {"capacity as text", "UPDATE volume_scope SET capacity_bytes = 'lots'"},
        {"bookmark as text", "UPDATE volume_scope SET bookmark = 'text'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM volume_scope");
        auto scope = makeScope();
        store.save(scope);
        exec(c.update);
        // Taken from the table and not from scope, since the identifier case has replaced the
        // stored id.
        auto id = database->read([&](SQLiteConnection& db) { return *db.fetchText("SELECT id FROM volume_scope"); });
        // One undecodable row fails the whole list; it is not skipped.
        expectCorruptRow([&] { store.scopes(); }, "volume_scope");
        // The text 'not-a-uuid' gives no ScopeID to look up, so that case is checked through the
        // list alone.
        if (auto parsed = ScopeID::fromStorageValue(id))
            expectCorruptRow([&] { store.scope(*parsed); }, "volume_scope");
    }
}

TEST_F(JobStoreTest, LaterSavesKeepScopeAndVersions) {
    auto scope = makeScope();
    auto other = makeScope("Other");
    store.save(scope);
    store.save(other);
    auto job = makeJob(scope.id, millisecondsDate(10'000));
    job.engineVersion = "engine-A";
    job.exclusionPolicyVersion = "none";
    job.failureMessage = "disk went away";
    store.save(job);
    EXPECT_EQ(store.job(job.id), job);

    // The second save carries a changed scope and changed versions, yet those three columns keep
    // what the first save wrote. Phase, status, counters and failure message follow the second.
    auto later = job;
    later.scopeID = other.id;
    later.engineVersion = "engine-B";
    later.exclusionPolicyVersion = "user-3";
    later.failureMessage = std::nullopt;
    later.phase = ScanPhase::finished;
    later.transition(ScanStatus::completed, millisecondsDate(20'000));
    // Ten different values expose two counters stored in each other's column, and
    // 6'000'000'000'000 doesn't fit in 32 bits.
    later.counters = ScanCounters{1, 2, 3, 4, 5, 6'000'000'000'000, 7, 8, 9, 10};
    store.save(later);

    auto expected = later;
    expected.scopeID = scope.id;
    expected.engineVersion = "engine-A";
    expected.exclusionPolicyVersion = "none";
    EXPECT_EQ(store.job(job.id), expected);
    // The job stays listed under its first scope and does not appear under the other one.
    EXPECT_EQ(store.jobs(scope.id).size(), 1u);
    EXPECT_TRUE(store.jobs(other.id).empty());
}

TEST_F(JobStoreTest, JobsComeLatestStartFirstAndNeverStartedLast) {
    auto scope = makeScope();
    store.save(scope);
    auto unstarted = makeJob(scope.id, std::nullopt);
    auto early = makeJob(scope.id, millisecondsDate(1'000));
    auto late = makeJob(scope.id, millisecondsDate(5'000));
    // The job without a start is saved first but expected last, so the result 5000, 1000, none
    // can't come from insertion order.
    store.save(unstarted);
    store.save(early);
    store.save(late);
    auto jobs = store.jobs(scope.id);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].id, late.id);
    EXPECT_EQ(jobs[1].id, early.id);
    EXPECT_EQ(jobs[2].id, unstarted.id);
}

TEST_F(JobStoreTest, JobOfUnknownScopeIsRefusedAndNothingStored) {
    auto job = makeJob(ScopeID(), millisecondsDate(1'000));
    // The fresh ScopeID has no row in volume_scope, so the foreign key rejects the insert.
    EXPECT_THROW(store.save(job), SQLiteError);
    EXPECT_EQ(count("scan_job"), 0);
}

TEST_F(JobStoreTest, UnreadableTimesReadAsAbsent) {
    auto scope = makeScope();
    store.save(scope);
    auto job = makeJob(scope.id, millisecondsDate(1'000));
    job.endedAt = millisecondsDate(2'000);
    store.save(job);
    // Job times are optional, so an unreadable one reads as absent. The dates of a scope fall back
    // to the current time instead.
    exec("UPDATE scan_job SET ended_at = 'soon', started_at = 3.5");
    auto read = store.job(job.id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->startedAt, std::nullopt);
    EXPECT_EQ(read->endedAt, std::nullopt);
}

TEST_F(JobStoreTest, UndecodableRowsAreCorrupt) {
    const char* updates[] = {
        "UPDATE scan_job SET phase = 'walking'",
        "UPDATE scan_job SET status = 'Running'",
        "UPDATE scan_job SET id = 'nope'",
        "UPDATE scan_job SET visited_count = 'many'",
    };
    // One scope serves the whole loop; the rounds replace just the job row.
    auto scope = makeScope();
    store.save(scope);
    for (const char* update : updates) {
        SCOPED_TRACE(update);
        exec("DELETE FROM scan_job");
        auto job = makeJob(scope.id, millisecondsDate(1'000));
        store.save(job);
        exec(update);
        expectCorruptRow([&] { store.jobs(scope.id); }, "scan_job");
        // After the id is overwritten, job.id matches no row, and the lookup would return none
        // instead of throwing. The list still finds the row through its scope_id.
        if (std::string(update).find("SET id") == std::string::npos)
            expectCorruptRow([&] { store.job(job.id); }, "scan_job");
    }
}

// A scope row whose scope id breaks the job row's reference cannot be made (foreign keys are
// on), so a job's scope_id that is no UUID is written with foreign keys off.
TEST_F(JobStoreTest, JobWhoseScopeIsNoIdentifierIsCorrupt) {
    auto scope = makeScope();
    store.save(scope);
    auto job = makeJob(scope.id, millisecondsDate(1'000));
    store.save(job);
    database->queue().inDatabase([&](SQLiteConnection& db) {
        db.execute("PRAGMA foreign_keys = OFF");
        db.execute("UPDATE scan_job SET scope_id = 'elsewhere'");
        // Turning enforcement back on does not check rows already stored, so the bad reference
        // stays in place for the read.
        db.execute("PRAGMA foreign_keys = ON");
    });
    expectCorruptRow([&] { store.job(job.id); }, "scan_job");
}

} // namespace
} // namespace bytegarden::testing
