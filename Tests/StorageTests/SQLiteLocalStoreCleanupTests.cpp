/*
 * Checks how cleanup plans and the actions logged under them are written to SQLite and read back.
 * The tests save through the store, then look at or damage the rows with plain SQL on the same
 * database, so that both the stored form and the handling of bad rows are pinned down. Rows depend
 * on each other in a fixed order: a snapshot must exist before its plan, and a plan before its
 * actions, or the save is refused. Plans may be saved again under the same id, while saving an
 * action twice is an error unless it goes through begin and complete.
 */
#include "StorageTests/SQLiteLocalStoreTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bytegarden::testing {
namespace {

class CleanupRecordsTest : public LocalStoreTest {
protected:
    // Runs once the base fixture is constructed, so each test starts with a stored snapshot that
    // its plans can refer to.
    SnapshotID snapshotID = storeSnapshot();

    CleanupPlan storePlan() {
        CleanupPlan plan{PlanID(), snapshotID, {NodeID()}, 100, {}, millisecondsDate(1'000), std::nullopt};
        store.save(plan);
        return plan;
    }

    // Each call draws a new action id and node id, so actions clash only where a test copies an id
    // on purpose. The file identity is the same every time; its modification time ends in 250 ms,
    // a quarter second that a double holds exactly.
    static CleanupAction makeAction(const PlanID& planID, CleanupResult result, Date recordedAt) {
        FileIdentity identity{"2049:1234", FileKind::regular, 4096, millisecondsDate(1'600'000'000'250)};
        return CleanupAction{ActionID(),  planID,       NodeID(), CleanupOperation::trash, std::move(result),
                             identity,    std::nullopt, recordedAt};
    }

    // A column name cannot be bound as a parameter, so it is joined into the SQL and must be a
    // fixed name from the test; the id is bound. A NULL column comes back as nullopt.
    std::optional<std::string> actionColumn(const ActionID& id, const std::string& column) {
        return database->read([&](SQLiteConnection& db) {
            return db.fetchText("SELECT " + column + " FROM cleanup_action WHERE id = ?", {id.storageValue()});
        });
    }
};

TEST_F(CleanupRecordsTest, ConfirmingAPlanKeepsItsSnapshotAndCreationTime) {
    auto plan = storePlan();
    plan.selectedNodeIDs = {NodeID(), NodeID()};
    plan.protections = {{NodeID(), ProtectionReason::stale}, {NodeID(), ProtectionReason::systemPath}};
    // Larger than 32 bits can hold, so a narrowed byte count would show up in the comparison.
    plan.estimatedBytes = 9'000'000'000;
    store.save(plan);
    EXPECT_EQ(store.plan(plan.id), plan);

    auto confirmed = plan;
    // Three fields change, but only the confirmation time may reach the row. The expected plan
    // below therefore takes the creation time and snapshot back from the first save.
    confirmed.confirmedAt = millisecondsDate(5'000);
    confirmed.createdAt = millisecondsDate(4'000);
    confirmed.snapshotID = storeSnapshot();
    store.save(confirmed);

    auto expected = confirmed;
    expected.createdAt = plan.createdAt;
    expected.snapshotID = plan.snapshotID;
    EXPECT_EQ(store.plan(plan.id), expected);
    // All three saves used one id and updated a single row.
    EXPECT_EQ(count("cleanup_plan"), 1);
    EXPECT_EQ(store.plan(PlanID()), std::nullopt);
}

TEST_F(CleanupRecordsTest, PlanListsAreStoredAsJSON) {
    CleanupPlan empty{PlanID(), snapshotID, {}, 0, {}, millisecondsDate(1'000), std::nullopt};
    store.save(empty);
    auto columns = database->read([&](SQLiteConnection& db) {
        return db.fetchOne("SELECT selected_node_ids, protections FROM cleanup_plan", {}, [](const SQLiteRow& r) {
            return std::make_pair(r.text("selected_node_ids"), r.text("protections"));
        });
    });
    // Empty lists are stored as an empty JSON array, not as NULL or empty text.
    EXPECT_EQ(columns, std::make_pair(std::string("[]"), std::string("[]")));
    EXPECT_EQ(store.plan(empty.id), empty);

    NodeID node;
    auto withProtection = empty;
    withProtection.protections = {{node, ProtectionReason::userLibrarySensitive}};
    store.save(withProtection);
    auto protections = database->read([&](SQLiteConnection& db) { return *db.fetchText("SELECT protections FROM cleanup_plan"); });
    // Both sides are parsed so that spacing and key order do not matter. The reason is stored by
    // name.
    EXPECT_EQ(nlohmann::json::parse(protections),
              nlohmann::json::parse(R"([{"nodeID":")" + node.storageValue() + R"(","reason":"userLibrarySensitive"}])"));
}

TEST_F(CleanupRecordsTest, PlanRowsThatDoNotDecode) {
    auto plan = storePlan();
    exec("UPDATE cleanup_plan SET selected_node_ids = 'not json'");
    EXPECT_THROW(store.plan(plan.id), nlohmann::json::exception);
    // Valid JSON this time, but its element is no node id; it must fail as the unparsable text
    // does.
    exec("UPDATE cleanup_plan SET selected_node_ids = '[\"nope\"]'");
    EXPECT_THROW(store.plan(plan.id), nlohmann::json::exception);
    exec("UPDATE cleanup_plan SET selected_node_ids = '[]', protections = '[{\"nodeID\":1}]'");
    EXPECT_ANY_THROW(store.plan(plan.id));

    // Unreadable dates are tolerated where unreadable lists are not: a bad confirmation time reads
    // as unconfirmed, and a bad creation time as the moment of reading. The clock is taken before
    // the read to give a lower bound for that moment.
    exec("UPDATE cleanup_plan SET protections = '[]', confirmed_at = 'later', created_at = 7");
    auto before = now();
    auto read = store.plan(plan.id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->confirmedAt, std::nullopt);
    EXPECT_GE(read->createdAt, before);

    // The foreign key would refuse this snapshot id, so enforcement is off for the one update. The
    // setting belongs to the connection and SQLite ignores it inside a transaction, so the three
    // statements run directly on one connection, and enforcement is back on afterwards.
    database->queue().inDatabase([&](SQLiteConnection& db) {
        db.execute("PRAGMA foreign_keys = OFF");
        db.execute("UPDATE cleanup_plan SET snapshot_id = 'gone'");
        db.execute("PRAGMA foreign_keys = ON");
    });
    expectCorruptRow([&] { store.plan(plan.id); }, "cleanup_plan");
}

TEST_F(CleanupRecordsTest, PlanOfUnknownSnapshotIsRefused) {
    // The new snapshot id has no row behind it, so the insert must fail and leave the table empty.
    CleanupPlan plan{PlanID(), SnapshotID(), {}, 0, {}, millisecondsDate(1'000), std::nullopt};
    EXPECT_THROW(store.save(plan), SQLiteError);
    EXPECT_EQ(count("cleanup_plan"), 0);
}

TEST_F(CleanupRecordsTest, ResultsAndFingerprintsAsStored) {
    auto plan = storePlan();
    auto success = makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(1'000));
    auto skipped = makeAction(plan.id, CleanupResult::skipped("Inside another folder in this plan"),
                              millisecondsDate(2'000));
    auto failed = makeAction(plan.id, CleanupResult::failed("Unsafe path"), millisecondsDate(3'000));
    // An identity without a file id or modification time; the stored text below shows that absent
    // values leave their keys out instead of being written as null.
    failed.preMetadata = FileIdentity{std::nullopt, FileKind::directory, 0, std::nullopt};
    failed.postMetadata = FileIdentity{"1:2", FileKind::symlink, 12, std::nullopt};
    store.save(std::vector<CleanupAction>{success, skipped, failed});

    EXPECT_EQ(actionColumn(success.id, "result"), "succeeded");
    EXPECT_EQ(actionColumn(success.id, "result_detail"), std::nullopt);
    EXPECT_EQ(actionColumn(success.id, "post_metadata"), std::nullopt);
    EXPECT_EQ(actionColumn(skipped.id, "result"), "skipped");
    EXPECT_EQ(actionColumn(skipped.id, "result_detail"), "Inside another folder in this plan");
    EXPECT_EQ(actionColumn(failed.id, "result"), "failed");
    EXPECT_EQ(actionColumn(failed.id, "operation"), "trash");
    EXPECT_EQ(actionColumn(failed.id, "pre_metadata"), R"({"kind":"directory","logicalBytes":0})");
    auto pre = nlohmann::json::parse(*actionColumn(success.id, "pre_metadata"));
    EXPECT_EQ(pre.at("stableFileID"), "2049:1234");
    // The time is stored as seconds with the fraction kept, counted from a point 978,307,200
    // seconds after the Unix epoch: 1,600,000,000.25 becomes 621,692,800.25.
    EXPECT_DOUBLE_EQ(pre.at("modifiedAt").get<double>(), 1'600'000'000.25 - 978'307'200);

    auto read = store.actions(plan.id);
    EXPECT_EQ(read, (std::vector<CleanupAction>{success, skipped, failed}));
}

TEST_F(CleanupRecordsTest, UnknownResultTextsReadAsSkips) {
    auto plan = storePlan();
    auto action = makeAction(plan.id, CleanupResult::failed("x"), millisecondsDate(1'000));
    store.save(action);
    // A result text the reader does not know becomes a skip that keeps its detail. The next two
    // cases show a failure without detail reading as an empty message, and a success dropping
    // whatever detail is there.
    exec("UPDATE cleanup_action SET result = 'pending', result_detail = 'Waiting'");
    EXPECT_EQ(store.actions(plan.id).at(0).result, CleanupResult::skipped("Waiting"));
    exec("UPDATE cleanup_action SET result = 'failed', result_detail = NULL");
    EXPECT_EQ(store.actions(plan.id).at(0).result, CleanupResult::failed(""));
    exec("UPDATE cleanup_action SET result = 'succeeded', result_detail = 'ignored'");
    EXPECT_EQ(store.actions(plan.id).at(0).result, CleanupResult::succeeded());
}

TEST_F(CleanupRecordsTest, UndecodableActionRowsAreCorrupt) {
    auto plan = storePlan();
    // Each update spoils one column. The first shows that operation names are matched with regard
    // to case.
    const char* updates[] = {
        "UPDATE cleanup_action SET operation = 'Trash'",
        "UPDATE cleanup_action SET operation = 'delete'",
        "UPDATE cleanup_action SET node_id = 'node'",
        "UPDATE cleanup_action SET id = ''",
    };
    for (const char* update : updates) {
        SCOPED_TRACE(update);
        // Starts again from one sound row, so each failure comes from the current update alone.
        // Both readers are tried, since either may meet the row first.
        exec("DELETE FROM cleanup_action");
        store.save(makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(1'000)));
        exec(update);
        expectCorruptRow([&] { store.actions(plan.id); }, "cleanup_action");
        expectCorruptRow([&] { store.recentActions(10); }, "cleanup_action");
    }
    exec("DELETE FROM cleanup_action");
    store.save(makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(1'000)));
    // The JSON is well formed, but its kind is not one the reader knows. Only that reading throws
    // is required here, not which exception.
    exec("UPDATE cleanup_action SET pre_metadata = '{\"kind\":\"file\",\"logicalBytes\":1}'");
    EXPECT_THROW(store.actions(plan.id), std::exception);
}

TEST_F(CleanupRecordsTest, EqualTimesKeepInsertionOrder) {
    auto plan = storePlan();
    auto at = millisecondsDate(1'000);
    std::vector<CleanupAction> actions{makeAction(plan.id, CleanupResult::succeeded(), at),
                                       makeAction(plan.id, CleanupResult::succeeded(), at),
                                       makeAction(plan.id, CleanupResult::succeeded(), at)};
    store.save(actions);
    EXPECT_EQ(store.actions(plan.id), actions);
    // A plan's actions read oldest first and the recent ones newest first. With all three times
    // equal, insertion order decides, and the recent list turns it round.
    EXPECT_EQ(store.recentActions(200), (std::vector<CleanupAction>{actions[2], actions[1], actions[0]}));
    EXPECT_TRUE(store.actions(PlanID()).empty());
}

TEST_F(CleanupRecordsTest, RecentActionsLimit) {
    auto plan = storePlan();
    std::vector<CleanupAction> actions;
    for (int i = 0; i < 250; ++i)
        actions.push_back(makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(1'000'000 + i)));
    store.save(actions);
    EXPECT_TRUE(store.recentActions(0).empty());
    auto recent = store.recentActions(200);
    ASSERT_EQ(recent.size(), 200u);
    EXPECT_EQ(recent.front(), actions[249]);
    // 200 actions counted down from index 249 end at index 50.
    EXPECT_EQ(recent.back(), actions[50]);
    // A negative limit means no limit, as it does for LIMIT in SQLite.
    EXPECT_EQ(store.recentActions(-1).size(), 250u);
}

TEST_F(CleanupRecordsTest, AListIsStoredWholeOrNotAtAll) {
    auto plan = storePlan();
    EXPECT_NO_THROW(store.save(std::vector<CleanupAction>{}));
    auto stored = makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(1'000));
    store.save(std::vector<CleanupAction>{stored});
    auto fresh = makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(2'000));
    auto duplicate = makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(3'000));
    duplicate.id = stored.id;
    // The fresh action comes first in the list and would be stored by the time the duplicate id
    // fails, so its absence afterwards shows that the whole list was rolled back.
    EXPECT_THROW(store.save(std::vector<CleanupAction>{fresh, duplicate}), SQLiteError);
    EXPECT_EQ(store.actions(plan.id), std::vector<CleanupAction>{stored});

    // Carries the id of a plan that was never stored, which the save must refuse.
    auto orphan = makeAction(PlanID(), CleanupResult::succeeded(), millisecondsDate(4'000));
    EXPECT_THROW(store.save(std::vector<CleanupAction>{orphan}), SQLiteError);
    EXPECT_EQ(count("cleanup_action"), 1);
}

// The executor logs each item as soon as it is handled: a later failure must not take the
// earlier records with it.
TEST_F(CleanupRecordsTest, SingleActionsAreEachTheirOwnWrite) {
    auto plan = storePlan();
    auto first = makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(1'000));
    auto second = makeAction(plan.id, CleanupResult::skipped("Protected"), millisecondsDate(2'000));
    store.save(first);
    store.save(second);
    auto clash = makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(3'000));
    clash.id = first.id;
    // Saving an action under a used id fails and leaves the first record as it was, unlike saving
    // a plan, which updates its row.
    EXPECT_THROW(store.save(clash), SQLiteError);
    EXPECT_EQ(store.actions(plan.id), (std::vector<CleanupAction>{first, second}));
    EXPECT_EQ(store.recentActions(1), std::vector<CleanupAction>{second});
}

// A move is logged as begun before it is tried, in a form every reader of the table takes (a skip
// with its detail), and completed over the same row; what is still begun is found at the next start.
TEST_F(CleanupRecordsTest, ABegunMoveIsStoredPendingAndCompletedInItsOwnRow) {
    auto plan = storePlan();
    auto done = makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(1'000));
    store.save(done);
    auto moving = makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(2'000));
    // The action in memory already says succeeded, but begin stores it as pending whatever its
    // result.
    store.begin(moving);

    EXPECT_EQ(actionColumn(moving.id, "result"), "pending");
    EXPECT_EQ(store.actions(plan.id).at(1).result,
              CleanupResult::skipped(std::string(SQLiteLocalStore::pendingText)));
    auto pending = store.pendingActions();
    ASSERT_EQ(pending.size(), 1u);
    // Fields are compared one by one because the result read back is the pending skip, so the
    // whole action would not equal the one passed in.
    EXPECT_EQ(pending[0].id, moving.id);
    EXPECT_EQ(pending[0].preMetadata, moving.preMetadata);
    // Only successes count as moved; the begun action is left out until it is known how it ended.
    EXPECT_EQ(store.movedNodeIDs(), std::vector<NodeID>{done.nodeID});

    moving.result = CleanupResult::failed("The item is marked immutable");
    moving.recordedAt = millisecondsDate(3'000);
    // Both the result and the time are replaced in the row that begin wrote, so the count stays at
    // 2.
    store.complete(moving);
    EXPECT_TRUE(store.pendingActions().empty());
    EXPECT_EQ(store.actions(plan.id), (std::vector<CleanupAction>{done, moving}));
    EXPECT_EQ(count("cleanup_action"), 2);

    // Completing an action that was never begun stores it.
    auto direct = makeAction(plan.id, CleanupResult::succeeded(), millisecondsDate(4'000));
    store.complete(direct);
    EXPECT_EQ(store.actions(plan.id).back(), direct);
    // The two are the first action and the direct one; the failed move is not among them.
    EXPECT_EQ(store.movedNodeIDs().size(), 2u);
}

} // namespace
} // namespace bytegarden::testing
