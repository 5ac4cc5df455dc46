/*
 * Covers the store's exclusion rules and user preferences, and the clearing of scan data that has
 * to spare both. Rules and preferences are saved through the store and compared after reading,
 * with raw SQL used to check the stored form or to plant values that don't decode. The clearing
 * tests first build a scope, job and snapshot with dependent rows, then look at the tables
 * themselves. They also check that a failed clearing is undone as a whole and that foreign keys
 * are enforced afterwards.
 */
#include "StorageTests/SQLiteLocalStoreTestSupport.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bytegarden::testing {
namespace {

using RuleStoreTest = LocalStoreTest;
using PreferenceStoreTest = LocalStoreTest;
using ClearScanDataTest = LocalStoreTest;

// The rule's id comes from ExclusionRule's own default, and the tests rely on two made rules
// having different ids. A scopeID of nullopt makes a rule that applies to every scope.
ExclusionRule makeRule(std::optional<ScopeID> scopeID, ExclusionPattern pattern, Date createdAt) {
    ExclusionRule rule;
    rule.scopeID = std::move(scopeID);
    rule.pattern = std::move(pattern);
    rule.enabled = true;
    rule.reason = "Build output";
    rule.policyVersion = "user-1";
    rule.createdAt = createdAt;
    return rule;
}

TEST_F(RuleStoreTest, RulesOfAScopeAndOfEveryScopeInCreationOrder) {
    EXPECT_TRUE(store.exclusionRules().empty());
    auto scope = makeScope("S");
    auto other = makeScope("Other");
    store.save(scope);
    store.save(other);
    // 10:00, 09:00 and 08:00 of one day.
    auto everyScope = makeRule(std::nullopt, ExclusionPattern::nameGlob("*.o"), millisecondsDate(36'000'000));
    auto ofScope = makeRule(scope.id, ExclusionPattern::pathPrefix("build/"), millisecondsDate(32'400'000));
    auto ofOther = makeRule(other.id, ExclusionPattern::kind(FileKind::symlink), millisecondsDate(28'800'000));
    ofOther.enabled = false;
    // A missing reason has to come back as missing, which the comparison of whole rules below
    // checks.
    ofOther.reason = std::nullopt;
    // Saved in the order 10:00, 09:00, 08:00, the reverse of creation order, so a list in
    // insertion order would fail.
    store.save(everyScope);
    store.save(ofScope);
    store.save(ofOther);

    // Asking for one scope gives its own rules together with those bound to no scope, in one
    // common creation order: 09:00 of the scope, then 10:00 of every scope. The other scope's
    // 08:00 rule stays out.
    auto forScope = store.exclusionRules(scope.id);
    ASSERT_EQ(forScope.size(), 2u);
    EXPECT_EQ(forScope[0], ofScope);
    EXPECT_EQ(forScope[1], everyScope);

    auto all = store.exclusionRules();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], ofOther); // disabled rules come back like enabled ones
    EXPECT_EQ(all[1], ofScope);
    EXPECT_EQ(all[2], everyScope);
}

TEST_F(RuleStoreTest, SavingAgainChangesThePatternAndKeepsCreationTime) {
    auto first = makeRule(std::nullopt, ExclusionPattern::nameGlob("*.tmp"), millisecondsDate(1'000));
    auto second = makeRule(std::nullopt, ExclusionPattern::nameGlob("*.log"), millisecondsDate(2'000));
    store.save(first);
    store.save(second);
    auto changed = first;
    changed.pattern = ExclusionPattern::kind(FileKind::directory);
    // If this time were stored, the rule would move behind the second one, created at 2000.
    // Finding it first below shows that the original 1000 was kept.
    changed.createdAt = millisecondsDate(9'000);
    store.save(changed);

    auto rules = store.exclusionRules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].id, first.id);
    EXPECT_EQ(rules[0].pattern, ExclusionPattern::kind(FileKind::directory));
    EXPECT_EQ(rules[0].createdAt, first.createdAt);
}

TEST_F(RuleStoreTest, GlobsAreStoredByteForByte) {
    // Quoted glob characters, a non-ASCII name and a trailing space must survive unchanged.
    auto rule = makeRule(std::nullopt, ExclusionPattern::exactName("Caf\xC3\xA9 [old]* "), millisecondsDate(1'000));
    store.save(rule);
    // Comparing the pattern as a whole also checks that it is still an exact name and was not
    // turned into a glob by its special characters.
    EXPECT_EQ(store.exclusionRules().at(0).pattern, rule.pattern);
}

TEST_F(RuleStoreTest, DeleteRemovesOnlyThatRuleAndUnknownIsNoError) {
    auto keep = makeRule(std::nullopt, ExclusionPattern::nameGlob("a"), millisecondsDate(1'000));
    auto drop = makeRule(std::nullopt, ExclusionPattern::nameGlob("b"), millisecondsDate(2'000));
    store.save(keep);
    store.save(drop);
    store.deleteExclusionRule(drop.id);
    // A delete that matches no row is not an error, so callers needn't check first whether the
    // rule exists.
    EXPECT_NO_THROW(store.deleteExclusionRule(RuleID()));
    auto rules = store.exclusionRules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].id, keep.id);
}

TEST_F(RuleStoreTest, RuleOfUnknownScopeIsRefused) {
    auto rule = makeRule(ScopeID(), ExclusionPattern::nameGlob("x"), millisecondsDate(1'000));
    // The scope was never saved, so the rule's foreign key refuses the row. A rule with no scope
    // at all has no such reference to satisfy.
    EXPECT_THROW(store.save(rule), SQLiteError);
    EXPECT_EQ(count("exclusion_rule"), 0);
}

TEST_F(RuleStoreTest, ScopeThatIsNoIdentifierMakesARuleOfEveryScope) {
    auto scope = makeScope();
    store.save(scope);
    auto rule = makeRule(scope.id, ExclusionPattern::nameGlob("x"), millisecondsDate(1'000));
    store.save(rule);
    database->queue().inDatabase([&](SQLiteConnection& db) {
        db.execute("PRAGMA foreign_keys = OFF");
        db.execute("UPDATE exclusion_rule SET scope_id = 'somewhere', created_at = 'long ago'");
        db.execute("PRAGMA foreign_keys = ON");
    });
    auto before = now();
    auto rules = store.exclusionRules();
    ASSERT_EQ(rules.size(), 1u);
    // An unreadable scope widens the rule to every scope instead of failing the read. A job with
    // the same damage is reported as corrupt.
    EXPECT_EQ(rules[0].scopeID, std::nullopt);
    // The text 'long ago' is no date either, and the rule takes the time of the read as its
    // creation time.
    EXPECT_GE(rules[0].createdAt, before);
}

TEST_F(RuleStoreTest, UndecodablePatternsAndIdentifiersAreCorrupt) {
    // The first two pair a known type with a value that is no file kind, once by word and once by
    // case. The last two have an unknown type, again once by word and once by case.
    const std::pair<const char*, const char*> stored[] = {
        {"kind", "folder"},
        {"kind", "Directory"},
        {"suffix", "x"},
        {"NameGlob", "x"},
    };
    for (const auto& [type, value] : stored) {
        SCOPED_TRACE(std::string(type) + "=" + value);
        exec("DELETE FROM exclusion_rule");
        store.save(makeRule(std::nullopt, ExclusionPattern::nameGlob("x"), millisecondsDate(1'000)));
        exec("UPDATE exclusion_rule SET pattern_type = ?, pattern_value = ?", {type, value});
        expectCorruptRow([&] { store.exclusionRules(); }, "exclusion_rule");
    }
    exec("DELETE FROM exclusion_rule");
    // A valid kind pattern is read successfully first, so the failure after the next update can
    // come from the identifier alone.
    store.save(makeRule(std::nullopt, ExclusionPattern::kind(FileKind::directory), millisecondsDate(1'000)));
    EXPECT_EQ(store.exclusionRules().at(0).pattern, ExclusionPattern::kind(FileKind::directory));
    exec("UPDATE exclusion_rule SET id = 'rule-1'");
    expectCorruptRow([&] { store.exclusionRules(); }, "exclusion_rule");
}

TEST_F(PreferenceStoreTest, StoredFormAndReplacement) {
    UserPreference off{PreferenceKey::animationsEnabled, PreferenceValue::fromBool(false), millisecondsDate(1'000)};
    store.setPreference(off);
    // Reads the raw columns, because a round trip through the store would also succeed if the
    // writing and reading code changed the format together. Databases already on disk depend on
    // this exact form.
    auto row = database->read([&](SQLiteConnection& db) {
        return db.fetchOne("SELECT * FROM user_preference", {}, [](const SQLiteRow& r) {
            return std::make_tuple(r.text("key"), r.text("value_json"), r.integer("schema_version"));
        });
    });
    ASSERT_TRUE(row);
    EXPECT_EQ(std::get<0>(*row), "animationsEnabled");
    // The JSON names the value's type as the outer key and holds the value under "_0".
    EXPECT_EQ(std::get<1>(*row), R"({"bool":{"_0":false}})");
    EXPECT_EQ(std::get<2>(*row), 1);
    EXPECT_EQ(store.preference(PreferenceKey::animationsEnabled), off);

    UserPreference on{PreferenceKey::animationsEnabled, PreferenceValue::fromBool(true), millisecondsDate(2'000)};
    store.setPreference(on);
    // The key identifies the row, so saving it again replaces the value and adds no second row.
    EXPECT_EQ(count("user_preference"), 1);
    EXPECT_EQ(store.preference(PreferenceKey::animationsEnabled), on);
}

TEST_F(PreferenceStoreTest, EveryValueCaseRoundTrips) {
    // The values sit at edges: an empty string that must not read as absent, a negative number
    // beyond 32 bits, and quotes with a multi-byte character that the JSON text has to carry
    // intact.
    const UserPreference preferences[] = {
        {PreferenceKey::accentTheme, PreferenceValue::fromString("ember"), millisecondsDate(1'000)},
        {PreferenceKey::diagnosticsConsentVersion, PreferenceValue::fromString(""), millisecondsDate(2'000)},
        {PreferenceKey::defaultScanConcurrency, PreferenceValue::fromInt(-9'000'000'000), millisecondsDate(3'000)},
        {PreferenceKey::language, PreferenceValue::fromString("\"quoted\" \xE2\x80\xA6"), millisecondsDate(4'000)},
    };
    for (const auto& preference : preferences) store.setPreference(preference);
    // Reading starts after the last save, so a save that disturbed another key's row would show
    // here.
    for (const auto& preference : preferences) EXPECT_EQ(store.preference(preference.key), preference);
    EXPECT_EQ(store.preference(PreferenceKey::theme), std::nullopt);
}

TEST_F(PreferenceStoreTest, ValueThatDoesNotDecodeFailsTheRead) {
    // These fail at different depths: valid JSON that is no object, an object without a type, a
    // bool holding text, and text that is no JSON.
    for (const char* stored : {"true", "{}", R"({"bool":{"_0":"yes"}})", "not json"}) {
        SCOPED_TRACE(stored);
        exec("DELETE FROM user_preference");
        exec("INSERT INTO user_preference (key, value_json, updated_at) VALUES ('theme', ?, 'x')", {stored});
        EXPECT_ANY_THROW(store.preference(PreferenceKey::theme));
        // A lookup decodes just the row of its own key, so one damaged preference leaves the
        // others readable.
        EXPECT_NO_THROW(store.preference(PreferenceKey::language));
    }
    // Reuses the row left by the last round of the loop. Its value now decodes, but updated_at is
    // still 'x', which leaves the time as the one unreadable part.
    exec("UPDATE user_preference SET value_json = ?", {R"({"int":{"_0":4}})"});
    auto before = now();
    auto read = store.preference(PreferenceKey::theme);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, PreferenceValue::fromInt(4));
    EXPECT_GE(read->updatedAt, before); // an unreadable time reads as now
}

TEST_F(ClearScanDataTest, RemovesScansAndKeepsScopesRulesAndPreferences) {
    EXPECT_NO_THROW(store.clearScanData()); // nothing stored yet

    auto snapshotID = storeSnapshot();
    // storeSnapshot returns the snapshot's id alone, so the scope it saved is fetched back here
    // for the comparisons at the end.
    auto scope = store.scopes().at(0);
    // Node and search rows refer to a snapshot by its integer seq and not by its UUID, so the
    // number has to be looked up.
    auto seq = database->read([&](SQLiteConnection& db) {
        return *db.fetchInteger("SELECT seq FROM scan_snapshot WHERE id = ?", {snapshotID.storageValue()});
    });
    // The node row below gets a random uuid of its own, so this identifier names no stored node.
    // The plan and the action can be saved with it all the same.
    NodeID nodeID;
    exec("INSERT INTO file_node (uuid, snapshot_seq, parent_seq, relative_path, display_name, kind, logical_bytes, "
         "allocated_bytes) VALUES (randomblob(16), ?, NULL, '', 'Projects', 'directory', 0, 0)",
         {seq});
    // The search table is a full-text virtual table, which can't have foreign keys. Deleting the
    // snapshot would not remove this row, so the clearing has to do it itself.
    exec("INSERT INTO search_document (name, path, node_seq, snapshot_seq) VALUES ('projects', '', 1, ?)", {seq});
    CleanupPlan plan{PlanID(), snapshotID, {nodeID}, 10, {}, millisecondsDate(1'000), std::nullopt};
    store.save(plan);
    store.save(CleanupAction{ActionID(), plan.id, nodeID, CleanupOperation::trash, CleanupResult::succeeded(),
                             std::nullopt, std::nullopt, millisecondsDate(2'000)});
    auto rule = makeRule(scope.id, ExclusionPattern::nameGlob("*.o"), millisecondsDate(1'000));
    store.save(rule);
    UserPreference preference{PreferenceKey::accentTheme, PreferenceValue::fromString("graphite"),
                              millisecondsDate(1'000)};
    store.setPreference(preference);

    store.clearScanData();

    for (const char* table :
         {"search_document", "cleanup_action", "cleanup_plan", "file_node", "scan_snapshot", "scan_job"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(store.scopes(), std::vector<VolumeScope>{scope});
    EXPECT_EQ(store.exclusionRules(), std::vector<ExclusionRule>{rule});
    EXPECT_EQ(store.preference(PreferenceKey::accentTheme), preference);
    // The same emptiness is checked through the store, which must answer as if the plan, actions
    // and jobs had never been saved.
    EXPECT_EQ(store.plan(plan.id), std::nullopt);
    EXPECT_TRUE(store.recentActions(200).empty());
    EXPECT_TRUE(store.jobs(scope.id).empty());
}

TEST_F(ClearScanDataTest, AFailureKeepsEverythingAndForeignKeysStayEnforced) {
    auto snapshotID = storeSnapshot();
    auto seq = database->read([&](SQLiteConnection& db) {
        return *db.fetchInteger("SELECT seq FROM scan_snapshot WHERE id = ?", {snapshotID.storageValue()});
    });
    exec("INSERT INTO search_document (name, path, node_seq, snapshot_seq) VALUES ('projects', '', 1, ?)", {seq});
    store.save(CleanupPlan{PlanID(), snapshotID, {}, 0, {}, millisecondsDate(1'000), std::nullopt});
    // The last of the six deletions fails; the five before it must be undone.
    exec("CREATE TRIGGER refuse_job_delete BEFORE DELETE ON scan_job BEGIN SELECT RAISE(ABORT, 'kept'); END");
    // The trigger runs per deleted row, so the failure depends on the job that storeSnapshot
    // saved; with scan_job empty nothing would be raised.
    EXPECT_THROW(store.clearScanData(), SQLiteError);
    // Lists the four tables this test put a row into. Finding one row in each shows that the
    // deletions made before the failure were rolled back.
    for (const char* table : {"search_document", "cleanup_plan", "scan_snapshot", "scan_job"})
        EXPECT_EQ(count(table), 1) << table;

    exec("DROP TRIGGER refuse_job_delete");
    // The same call succeeds once the trigger is gone, so the failed attempt left nothing behind
    // that blocks a later one.
    store.clearScanData();
    EXPECT_EQ(count("scan_job"), 0);
    // Enforcement is back on once the clearing is over, whichever way it ended.
    EXPECT_THROW(store.save(makeJob(ScopeID(), millisecondsDate(1'000))), SQLiteError);
    EXPECT_THROW(store.save(CleanupPlan{PlanID(), SnapshotID(), {}, 0, {}, millisecondsDate(1'000), std::nullopt}),
                 SQLiteError);
}

TEST_F(ClearScanDataTest, ClearsATreeOfNodesInAFileDatabase) {
    // Nodes referring to their parents, as a commit writes them, in a file with write-ahead logging.
    char pattern[] = "/tmp/bytegarden-clear-XXXXXX";
    // mkdtemp writes the generated name over the X characters, which is why pattern is a writable
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    {
        // The database and the store live in an inner block, so both are released before the
        // folder with their files is removed.
        auto fileDatabase = LocalDatabase::open(folder + "/local.sqlite");
        SQLiteLocalStore fileStore(fileDatabase);
        auto scope = makeScope();
        fileStore.save(scope);
        auto job = makeJob(scope.id, scope.createdAt);
        fileStore.save(job);
        fileDatabase->write([&](SQLiteConnection& db) {
            db.execute("INSERT INTO scan_snapshot (id, scope_id, job_id, created_at, completeness, logical_bytes, "
                       "allocated_bytes, inaccessible_bytes, inaccessible_count, node_count, engine_version, "
                       "accounting_policy_version, exclusion_policy_version) VALUES (?, ?, ?, ?, 'complete', 0, 0, "
                       "0, 0, 3000, 'e', 'a', 'none')",
                       {SnapshotID().storageValue(), scope.id.storageValue(), job.id.storageValue(),
                        StorageDate::format(scope.createdAt)});
            // Has to be read before the nodes are inserted, since each further insert on this
            // connection changes the value.
            auto snapshotSeq = db.lastInsertRowID();
            auto& insert = db.cachedStatement(
                "INSERT INTO file_node (seq, uuid, snapshot_seq, parent_seq, relative_path, display_name, kind, "
                "logical_bytes, allocated_bytes) VALUES (?, randomblob(16), ?, ?, ?, ?, 'directory', 0, 0)");
            for (std::int64_t i = 1; i <= 3000; ++i) {
                // Builds a binary tree: node 1 is the root, 2 and 3 hang from 1, and 3000 hangs
                // from 1500. A parent's number is always lower than its child's, so the parent row
                // exists when the child refers to it.
                SQLiteValue parent = i == 1 ? SQLiteValue(nullptr) : SQLiteValue(i / 2);
                auto name = std::to_string(i);
                insert.bind({i, snapshotSeq, parent, name, name});
                insert.execute();
            }
        });
        // With 2999 rows pointing at other rows of the same table, the clearing has to cope with
        // parents and children that are deleted together.
        fileStore.clearScanData();
        EXPECT_EQ(fileDatabase->read([](SQLiteConnection& db) { return db.fetchInteger("SELECT count(*) FROM file_node"); }),
                  0);
        EXPECT_EQ(fileStore.scopes(), std::vector<VolumeScope>{scope});
        // Checks the database file's own structure after the mass deletion, which the row counts
        // can't show.
        EXPECT_EQ(integrityCheck(*fileDatabase), std::vector<std::string>{"ok"});
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace bytegarden::testing
