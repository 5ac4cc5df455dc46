/*
 * Checks how a cleanup selection is sorted into items that may move, items a rule protects and
 * items a picked folder already covers. The planning tests write a small tree under scopeDir,
 * record it with scan(), then hand node ids to an executor and compare its answers by path. scan()
 * has to run before id(), because the ids belong to the latest snapshot recorded. Some tests go on
 * to store, confirm or run the plan. The last two need no tree: one pins the error texts, the
 * other the home folder and policy of an executor built by make().
 */
#include "CleanupTestSupport.hpp"

using namespace bytegarden;
using namespace bytegarden::cleanuptest;

namespace {

// One row of a planner's answer. With both optionals empty the item is free to move. coveredBy
// names the covering folder by path because ids are new with every scan; expectItems turns it into
// an id.
struct Expected {
    std::string path;
    std::optional<ProtectionReason> protection;
    std::optional<std::string> coveredBy;
};

// Compares items with rows position by position, so the rows must be in the planner's path order.
// The caller passes `id` as a function because the fixture's own id() is protected and out of
// reach of a free function.
void expectItems(const CleanupFixture& fixture, const std::vector<CleanupPlanItem>& items,
                 const std::vector<Expected>& expected, const std::function<NodeID(const std::string&)>& id) {
    // Ends the helper before the loop can index past the shorter list. An ASSERT returns from this
    // function only, so the calling test carries on.
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(items[i].node.relativePath, expected[i].path);
        EXPECT_EQ(items[i].protection, expected[i].protection);
        EXPECT_EQ(items[i].coveredBy, expected[i].coveredBy ? std::optional<NodeID>(id(*expected[i].coveredBy))
                                                            : std::optional<NodeID>());
        EXPECT_EQ(items[i].id(), items[i].node.id);
        // Protection and covering exclude each other: a protected item reports its reason, a
        // covered one only its folder.
        EXPECT_FALSE(items[i].protection && items[i].coveredBy);
    }
    (void)fixture;
}

} // namespace

// Adds nothing to the fixture; it gives the suite its name. GoogleTest builds a new object for
// each test, so folders, database and ids are not shared between them.
class CleanupPlanning : public CleanupFixture {};

TEST_F(CleanupPlanning, ClassifiesInPathOrderAndCoversWhatAPickedFolderHolds) {
    writeText(scopeDir / "a" / "b" / "c", "abc");
    writeText(scopeDir / "ab", "ab");
    writeText(scopeDir / "a-b", "a-b");
    writeText(scopeDir / "Tool.app" / "inner", "inner");
    writeText(scopeDir / "Other.app" / "x", "x");
    scan(); // an earlier snapshot of the same tree
    // Taken now because the next scan() clears the path-to-id map. Afterwards id("a") gives the
    // new snapshot's node, and this id belongs to the earlier one.
    auto otherA = id("a");
    auto snapshotID = scan(packagesAt({"Tool.app", "Other.app"}));
    auto cleaner = executor();
    // Eleven entries that give eight items: the second "a" is a duplicate, otherA belongs to
    // another snapshot and NodeID() matches no node, so all three drop out without an error.
    const std::vector<NodeID> selection{id("a/b/c"), id("ab"), id("a"), id("a"), id("a-b"), id(""),
                                        id("Tool.app/inner"), id("Tool.app"), id("Other.app/x"), otherA, NodeID()};
    auto items = cleaner->planItems(selection, snapshotID);
    auto byPath = [this](const std::string& path) { return id(path); };
    // Paths sort by byte, and '-' < '/' < 'b', so "a-b" falls between "a" and "a/b/c"; a folder's
    // contents need not follow it directly. The picked root is protected and therefore covers
    // nothing. Tool.app/inner is covered because its package was picked too, while Other.app/x was
    // picked without its package and is protected as an interior.
    expectItems(*this, items,
                {{"", ProtectionReason::outsideScope, {}},
                 {"Other.app/x", ProtectionReason::packageInterior, {}},
                 {"Tool.app", {}, {}},
                 {"Tool.app/inner", {}, "Tool.app"},
                 {"a", {}, {}},
                 {"a-b", {}, {}},
                 {"a/b/c", {}, "a"},
                 {"ab", {}, {}}},
                byPath);

    auto plan = cleaner->makePlan(selection, snapshotID);
    // The eight items split into four selected, two protected and two covered. The covered ones
    // appear in neither list of the plan, since they go along with their folder.
    EXPECT_EQ(plan.selectedNodeIDs, (std::vector<NodeID>{id("Tool.app"), id("a"), id("a-b"), id("ab")}));
    std::int64_t expectedBytes = 0;
    // A folder's allocatedBytes already includes everything below it, so adding a/b/c on top of
    // "a" would count it twice.
    for (auto path : {"Tool.app", "a", "a-b", "ab"}) expectedBytes += repository->node(id(path))->allocatedBytes;
    EXPECT_EQ(plan.estimatedBytes, expectedBytes);
    EXPECT_EQ(plan.protections, (std::vector<CleanupProtection>{{id(""), ProtectionReason::outsideScope},
                                                                 {id("Other.app/x"), ProtectionReason::packageInterior}}));
    EXPECT_FALSE(plan.confirmedAt);
    // Stored dates keep milliseconds only, so a plain == against the plan in memory could fail on
    // the finer digits.
    EXPECT_TRUE(sameAsStored(*store->plan(plan.id), plan));
    EXPECT_EQ(cleaner->items(plan).size(), 4u);
}

TEST_F(CleanupPlanning, StaleUnreadableAndProtectedFoldersCoverNothing) {
    writeText(scopeDir / "old" / "inside", "1");
    writeText(scopeDir / "sys" / "inside", "2");
    writeText(scopeDir / "locked" / "inside", "3");
    writeText(scopeDir / "odd", "4");
    writeText(scopeDir / "moved" / "kept", "5");
    // Changes the records, not the files on disk, so the outcome does not depend on the rights of
    // the user running the tests.
    auto snapshotID = scan([](FileNode& node) {
        if (node.relativePath == "locked") node.flags.insert(FileNodeFlags::inaccessible);
        if (node.relativePath == "odd") node.kind = FileKind::unknown;
    });
    repository->markStale({id("old")});
    // Names a folder inside the temporary tree as a system path, so the rule can be tested without
    // touching a real system folder.
    ProtectedPathPolicy policy("test", {(scopeDir / "sys").string()}, {}, std::nullopt);
    auto cleaner = executor({}, policy);

    auto items = cleaner->planItems({id("old"), id("old/inside"), id("sys"), id("sys/inside"), id("locked"),
                                     id("locked/inside"), id("odd"), id("moved")},
                                    snapshotID);
    // Staleness and system paths reach down: old/inside and sys/inside carry the reason
    // themselves, although only their folders were marked or listed. Unreadable does not, so
    // locked/inside stays free. None of the inner items names a covering folder, because a
    // protected folder is not going to move.
    expectItems(*this, items,
                {{"locked", ProtectionReason::unreadable, {}},
                 {"locked/inside", {}, {}},
                 {"moved", {}, {}},
                 {"odd", ProtectionReason::unreadable, {}},
                 {"old", ProtectionReason::stale, {}},
                 {"old/inside", ProtectionReason::stale, {}},
                 {"sys", ProtectionReason::systemPath, {}},
                 {"sys/inside", ProtectionReason::systemPath, {}}},
                [this](const std::string& path) { return id(path); });

    // A picked stale item inside an accepted folder is covered, not stale.
    repository->markStale({id("moved/kept")});
    // Covering is decided ahead of staleness: the stale file has no protection of its own here,
    // since its folder "moved" is accepted and takes it along.
    auto covered = cleaner->planItems({id("moved"), id("moved/kept")}, snapshotID);
    ASSERT_EQ(covered.size(), 2u);
    EXPECT_EQ(covered[1].coveredBy, id("moved"));
    EXPECT_FALSE(covered[1].protection);

    // Without the scanned folder the path rules cannot apply; everything else still does.
    resolver->refuse = true;
    auto blind = cleaner->planItems({id("sys"), id("sys/inside"), id("")}, snapshotID);
    ASSERT_EQ(blind.size(), 3u);
    // Sorted by path, the root comes first, then sys, then sys/inside. With no folder path the
    // system rule is silent, so sys becomes actionable and now covers sys/inside, where before
    // both were protected.
    EXPECT_EQ(blind[0].protection, ProtectionReason::outsideScope);
    EXPECT_TRUE(blind[1].isActionable());
    EXPECT_EQ(blind[2].coveredBy, id("sys"));
}

TEST_F(CleanupPlanning, PlansOnlyProtectedItemsAsAnEmptyPlanAndConfirmsStoredPlans) {
    writeText(scopeDir / "f", "f");
    auto snapshotID = scan();
    auto cleaner = executor();

    // A selection with nothing movable is not an error: the plan comes back empty, lists the
    // reason and is stored like any other.
    auto plan = cleaner->plan({id("")}, snapshotID).get();
    EXPECT_TRUE(plan.selectedNodeIDs.empty());
    EXPECT_EQ(plan.estimatedBytes, 0);
    EXPECT_EQ(plan.protections, (std::vector<CleanupProtection>{{id(""), ProtectionReason::outsideScope}}));
    EXPECT_TRUE(sameAsStored(*store->plan(plan.id), plan));

    auto first = cleaner->confirm(plan.id);
    ASSERT_TRUE(first.confirmedAt);
    // Confirming again is allowed and replaces the stored time, while createdAt stays. The
    // comparison is >= because two quick calls may read the same clock value.
    auto second = cleaner->confirm(plan.id);
    EXPECT_GE(*second.confirmedAt, *first.confirmedAt);
    EXPECT_TRUE(sameTime(store->plan(plan.id)->confirmedAt, second.confirmedAt));
    EXPECT_TRUE(sameTime(store->plan(plan.id)->createdAt, plan.createdAt));

    // Passes only when the call throws the expected CleanupError. An exception of another type is
    // not caught here and fails the test through GoogleTest.
    auto expectError = [](auto&& call, CleanupError expected) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const CleanupError& error) {
            EXPECT_EQ(error, expected);
        }
    };
    expectError([&] { cleaner->confirm(PlanID()); }, CleanupError::planNotFound());
    expectError([&] { cleaner->planItems({id("f")}, SnapshotID()); }, CleanupError::snapshotNotFound());
    // The call and get() sit in the same lambda, so the error counts whether it is thrown at once
    // or arrives through the future.
    expectError([&] { cleaner->plan({id("f")}, SnapshotID()).get(); }, CleanupError::snapshotNotFound());
    // An unknown node in a known snapshot is skipped, unlike an unknown snapshot, which is an
    // error.
    EXPECT_TRUE(cleaner->planItems({NodeID()}, snapshotID).empty());
    // The scope's access was taken only for a moment each time.
    EXPECT_EQ(resolver->accesses.load(), resolver->releases.load());
}

// A data home scanned whole: the database's folder, the home Trash, a volume's Trash folders and
// the user's own things. However the path reaches the planner, only the user's things move.
TEST_F(CleanupPlanning, TheDatabaseFolderAndEveryTrashAreNeverOffered) {
    writeText(scopeDir / "share" / "Bytegarden" / "local.sqlite", "db");
    writeText(scopeDir / "share" / "Trash" / "files" / "old.iso", "iso");
    writeText(scopeDir / "share" / "notes" / "n.txt", "n");
    writeText(scopeDir / "stick" / ".Trash-1000" / "files" / "x", "x");
    writeText(scopeDir / "stick" / ".Trash" / "1000" / "files" / "y", "y");
    writeText(scopeDir / "stick" / "photos" / "p.jpg", "p");
    // A folder whose name is not UTF-8: the snapshot holds it with U+FFFD, so only its identity matches.
    const std::string odd = "B\xFFgarden";
    writeText(scopeDir / odd / "local.sqlite", "db");
    auto snapshotID = scan();
    // The byte 0xFF is never valid in UTF-8 and is stored as the three bytes of U+FFFD. id() looks
    // nodes up by stored name, so the folder is picked under this spelling, which does not exist
    // on disk. The 'g' ends the hex escape because it is not a hex digit.
    const std::string oddStored = "B\xEF\xBF\xBDgarden";
    // Makes share/Trash the home Trash for this test. It is destroyed when the test body ends,
    // which puts the fixture's value back before TearDown removes that one in turn.
    EnvironmentOverride trashHome("XDG_DATA_HOME", (scopeDir / "share").string());
    fs::create_directory_symlink(scopeDir / "share", root / "linked-share");
    fs::create_directory_symlink(scopeDir, root / "scope-alias");

    const std::vector<std::string> picked{"share/Bytegarden", "share/Bytegarden/local.sqlite", "share/Trash",
                                          "share/Trash/files/old.iso", "share/notes", "stick/.Trash-1000",
                                          "stick/.Trash/1000/files/y", "stick/photos", oddStored, "share", "stick"};
    struct Case {
        const char* what;
        std::vector<std::string> dataFolders;
        std::string scannedFolder;
        std::vector<Expected> expected;
    };
    // Protection also reaches upward: share and stick are refused for what they hold, yet
    // share/notes and stick/photos inside them stay free. The odd folder is free too, as long as
    // no data folder names it.
    const std::vector<Expected> everyPlace{
        {oddStored, {}, {}},
        {"share", ProtectionReason::ownData, {}}, // it holds the database
        {"share/Bytegarden", ProtectionReason::ownData, {}},
        {"share/Bytegarden/local.sqlite", ProtectionReason::ownData, {}},
        {"share/Trash", ProtectionReason::trashFolder, {}},
        {"share/Trash/files/old.iso", ProtectionReason::trashFolder, {}},
        {"share/notes", {}, {}},
        {"stick", ProtectionReason::trashFolder, {}}, // it holds a volume's Trash
        {"stick/.Trash-1000", ProtectionReason::trashFolder, {}},
        {"stick/.Trash/1000/files/y", ProtectionReason::trashFolder, {}},
        {"stick/photos", {}, {}},
    };
    auto withOdd = everyPlace;
    // Relies on the odd folder being the first row, which holds because 'B' sorts before 's'.
    withOdd[0].protection = ProtectionReason::ownData;
    const std::string dataFolder = (scopeDir / "share" / "Bytegarden").string();
    const Case cases[] = {
        {"as given, with a trailing slash", {dataFolder + "/"}, scopeDir.string(), everyPlace},
        {"the data home through a link", {(root / "linked-share" / "Bytegarden").string()}, scopeDir.string(), everyPlace},
        {"the scanned folder through a link", {dataFolder}, (root / "scope-alias").string(), everyPlace},
        {"a name in other bytes", {dataFolder, (scopeDir / odd).string()}, scopeDir.string(), withOdd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProtectedPathPolicy policy = ProtectedPathPolicy::defaultPolicy();
        policy.ownDataFolders = c.dataFolders;
        // Built by hand because executor() always uses the fixture's resolver, and these cases
        // need one that hands out their own scannedFolder.
        auto cleaner = std::make_shared<TrashCleanupExecutor>(repository, store, store,
                                                              std::make_shared<TestResolver>(c.scannedFolder), policy,
                                                              realHomeFolder());
        std::vector<NodeID> selection;
        for (const auto& path : picked) selection.push_back(id(path));
        auto items = cleaner->planItems(selection, snapshotID);
        expectItems(*this, items, c.expected, [this](const std::string& path) { return id(path); });

        // The rule the insights follow is the planner's own, item by item.
        std::vector<FileNode> nodes;
        for (const auto& item : items) nodes.push_back(item.node);
        std::vector<CleanupProtection> expectedProtections;
        // protections() reports just the refused nodes, in the order given, so free items leave no
        // entry.
        for (const auto& item : items)
            if (item.protection) expectedProtections.push_back({item.id(), *item.protection});
        EXPECT_EQ(cleaner->protections(nodes, c.scannedFolder), expectedProtections);
    }

    // Confirmed anyway, the plan moves the user's things only; the database and the Trash stay.
    ProtectedPathPolicy policy = ProtectedPathPolicy::defaultPolicy();
    policy.ownDataFolders = {dataFolder};
    auto cleaner = executor({}, policy);
    std::vector<NodeID> selection;
    for (const auto& path : picked) selection.push_back(id(path));
    auto result = planAndRun(*cleaner, selection, snapshotID);
    std::vector<std::string> moved;
    for (const auto& action : result.receipt.actions)
        if (action.result.isSucceeded()) moved.push_back(repository->node(action.nodeID)->relativePath);
    // Moves follow the plan's path order. The odd folder is among them because this policy names
    // only share/Bytegarden, and it is moved although its stored name differs from the one on
    // disk.
    EXPECT_EQ(moved, (std::vector<std::string>{oddStored, "share/notes", "stick/photos"}));
    EXPECT_TRUE(fs::exists(scopeDir / "share" / "Bytegarden" / "local.sqlite"));
    EXPECT_TRUE(fs::exists(scopeDir / "share" / "Trash" / "files" / "old.iso"));
    EXPECT_TRUE(fs::exists(scopeDir / "stick" / ".Trash-1000" / "files" / "x"));
}

// A system's own packages and a JDK's sources under /usr: the insights ask the planner's rule.
TEST_F(CleanupPlanning, ProtectionsFollowThePlannersRulesWithoutReadingTheNodesAgain) {
    writeText(scopeDir / "usr" / "lib" / "node_modules" / "npm" / "index.js", "npm");
    writeText(scopeDir / "usr" / "lib" / "jvm" / "jdk-21" / "lib" / "src.zip", "zip");
    writeText(scopeDir / "web" / "node_modules" / "left-pad" / "index.js", "pad");
    writeText(scopeDir / "Tool.app" / "Contents" / "node_modules" / "x.js", "x");
    writeText(scopeDir / "locked" / "node_modules" / "y.js", "y");
    scan([](FileNode& node) {
        if (node.relativePath == "locked/node_modules") node.flags.insert(FileNodeFlags::inaccessible);
        packagesAt({"Tool.app"})(node);
    });
    ProtectedPathPolicy policy = ProtectedPathPolicy::defaultPolicy();
    // Appended to the default policy, so the built-in rules stay in force beside the new prefix.
    policy.systemPrefixes.push_back((scopeDir / "usr").string());
    auto cleaner = executor({}, policy);
    // Hides the fixture's map of the same name inside this test; id() is a member and still reads
    // the map.
    std::vector<FileNode> nodes;
    for (auto path : {"usr/lib/node_modules", "usr/lib/jvm/jdk-21/lib/src.zip", "web/node_modules",
                      "Tool.app/Contents/node_modules", "locked/node_modules"})
        nodes.push_back(*repository->node(id(path)));
    // web/node_modules has no entry because no rule applies to it. Tool.app is not in the list
    // itself, yet the folder inside it is recognised as a package interior.
    EXPECT_EQ(cleaner->protections(nodes, scopeDir.string()),
              (std::vector<CleanupProtection>{{id("usr/lib/node_modules"), ProtectionReason::systemPath},
                                              {id("usr/lib/jvm/jdk-21/lib/src.zip"), ProtectionReason::systemPath},
                                              {id("Tool.app/Contents/node_modules"), ProtectionReason::packageInterior},
                                              {id("locked/node_modules"), ProtectionReason::unreadable}}));
    // Without the scanned folder's path only the rules that need none apply.
    EXPECT_EQ(cleaner->protections(nodes, std::nullopt),
              (std::vector<CleanupProtection>{{id("Tool.app/Contents/node_modules"), ProtectionReason::packageInterior},
                                              {id("locked/node_modules"), ProtectionReason::unreadable}}));
}

TEST_F(CleanupPlanning, ReleasingTheExecutorLeavesItsPendingPlansWhole) {
    writeText(scopeDir / "f", "f");
    auto snapshotID = scan();
    auto cleaner = executor();
    std::vector<std::future<CleanupPlan>> futures;
    // Four requests for the same node give four separate plans, each stored under its own id.
    for (int i = 0; i < 4; ++i) futures.push_back(cleaner->plan({id("f")}, snapshotID));
    // The futures' work keeps the executor until it is done.
    cleaner.reset();
    for (auto& future : futures) {
        // get() can be called once per future, so the plan is kept in a local and then looked up
        // in the store, which must hold it although the test gave up its executor.
        auto plan = future.get();
        EXPECT_EQ(plan.selectedNodeIDs, std::vector<NodeID>{id("f")});
        EXPECT_TRUE(store->plan(plan.id));
    }
}

TEST(CleanupErrors, TextsAreTheOnesShownToTheUser) {
    const std::pair<CleanupError, std::string> cases[] = {
        {CleanupError::planNotFound(), "The cleanup plan no longer exists."},
        {CleanupError::snapshotNotFound(), "The snapshot for this plan no longer exists."},
        {CleanupError::notConfirmed(), "The plan has not been confirmed."},
        {CleanupError::scopeUnavailable(),
         "The scanned location is not accessible right now. Choose it again to grant access."},
        {CleanupError::nothingToDo(), "Nothing in the plan can be moved."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        // what() returns a C string, so the characters are compared; EXPECT_EQ would compare two
        // pointers.
        EXPECT_STREQ(error.what(), text.c_str());
    }
    EXPECT_NE(CleanupError::planNotFound(), CleanupError::nothingToDo());
    // Two separately made errors that are equal must hash alike, or unordered containers keyed by
    // them would miss matches.
    EXPECT_EQ(std::hash<CleanupError>{}(CleanupError::notConfirmed()), std::hash<CleanupError>{}(CleanupError::notConfirmed()));
}

TEST(CleanupExecutorSetup, TheApplicationsExecutorUsesTheRealHomeAndTheBuiltInPolicy) {
    // Points HOME at a folder that does not exist, to show that the executor's home does not come
    // from this variable.
    EnvironmentOverride home("HOME", "/nonexistent-home");
    auto database = LocalDatabase::inMemory();
    auto executor = TrashCleanupExecutor::make(std::make_shared<SQLiteSnapshotRepository>(database),
                                               std::make_shared<SQLiteLocalStore>(database),
                                               std::make_shared<TestResolver>("/"));
    EXPECT_EQ(executor->homeDirectory(), realHomeFolder());
    // Needed beside the check above, which would also pass if realHomeFolder() and the executor
    // both followed HOME.
    EXPECT_NE(executor->homeDirectory(), "/nonexistent-home");
    EXPECT_EQ(executor->policy(), ProtectedPathPolicy::defaultPolicy());
}
