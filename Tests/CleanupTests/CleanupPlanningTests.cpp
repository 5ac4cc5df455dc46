#include "CleanupTestSupport.hpp"

using namespace bytegarden;
using namespace bytegarden::cleanuptest;

namespace {

struct Expected {
    std::string path;
    std::optional<ProtectionReason> protection;
    std::optional<std::string> coveredBy;
};

void expectItems(const CleanupFixture& fixture, const std::vector<CleanupPlanItem>& items,
                 const std::vector<Expected>& expected, const std::function<NodeID(const std::string&)>& id) {
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(items[i].node.relativePath, expected[i].path);
        EXPECT_EQ(items[i].protection, expected[i].protection);
        EXPECT_EQ(items[i].coveredBy, expected[i].coveredBy ? std::optional<NodeID>(id(*expected[i].coveredBy))
                                                            : std::optional<NodeID>());
        EXPECT_EQ(items[i].id(), items[i].node.id);
        EXPECT_FALSE(items[i].protection && items[i].coveredBy);
    }
    (void)fixture;
}

} // namespace

class CleanupPlanning : public CleanupFixture {};

TEST_F(CleanupPlanning, ClassifiesInPathOrderAndCoversWhatAPickedFolderHolds) {
    writeText(scopeDir / "a" / "b" / "c", "abc");
    writeText(scopeDir / "ab", "ab");
    writeText(scopeDir / "a-b", "a-b");
    writeText(scopeDir / "Tool.app" / "inner", "inner");
    writeText(scopeDir / "Other.app" / "x", "x");
    scan(); // an earlier snapshot of the same tree
    auto otherA = id("a");
    auto snapshotID = scan();
    auto cleaner = executor();
    const std::vector<NodeID> selection{id("a/b/c"), id("ab"), id("a"), id("a"), id("a-b"), id(""),
                                        id("Tool.app/inner"), id("Tool.app"), id("Other.app/x"), otherA, NodeID()};
    auto items = cleaner->planItems(selection, snapshotID);
    auto byPath = [this](const std::string& path) { return id(path); };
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
    EXPECT_EQ(plan.selectedNodeIDs, (std::vector<NodeID>{id("Tool.app"), id("a"), id("a-b"), id("ab")}));
    std::int64_t expectedBytes = 0;
    for (auto path : {"Tool.app", "a", "a-b", "ab"}) expectedBytes += repository->node(id(path))->allocatedBytes;
    EXPECT_EQ(plan.estimatedBytes, expectedBytes);
    EXPECT_EQ(plan.protections, (std::vector<CleanupProtection>{{id(""), ProtectionReason::outsideScope},
                                                                 {id("Other.app/x"), ProtectionReason::packageInterior}}));
    EXPECT_FALSE(plan.confirmedAt);
    EXPECT_TRUE(sameAsStored(*store->plan(plan.id), plan));
    EXPECT_EQ(cleaner->items(plan).size(), 4u);
}

TEST_F(CleanupPlanning, StaleUnreadableAndProtectedFoldersCoverNothing) {
    writeText(scopeDir / "old" / "inside", "1");
    writeText(scopeDir / "sys" / "inside", "2");
    writeText(scopeDir / "locked" / "inside", "3");
    writeText(scopeDir / "odd", "4");
    writeText(scopeDir / "moved" / "kept", "5");
    auto snapshotID = scan([](FileNode& node) {
        if (node.relativePath == "locked") node.flags.insert(FileNodeFlags::inaccessible);
        if (node.relativePath == "odd") node.kind = FileKind::unknown;
    });
    repository->markStale({id("old")});
    ProtectedPathPolicy policy("test", {(scopeDir / "sys").string()}, {}, std::nullopt);
    auto cleaner = executor({}, policy);

    auto items = cleaner->planItems({id("old"), id("old/inside"), id("sys"), id("sys/inside"), id("locked"),
                                     id("locked/inside"), id("odd"), id("moved")},
                                    snapshotID);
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
    auto covered = cleaner->planItems({id("moved"), id("moved/kept")}, snapshotID);
    ASSERT_EQ(covered.size(), 2u);
    EXPECT_EQ(covered[1].coveredBy, id("moved"));
    EXPECT_FALSE(covered[1].protection);

    // Without the scanned folder the path rules cannot apply; everything else still does.
    resolver->refuse = true;
    auto blind = cleaner->planItems({id("sys"), id("sys/inside"), id("")}, snapshotID);
    ASSERT_EQ(blind.size(), 3u);
    EXPECT_EQ(blind[0].protection, ProtectionReason::outsideScope);
    EXPECT_TRUE(blind[1].isActionable());
    EXPECT_EQ(blind[2].coveredBy, id("sys"));
}

TEST_F(CleanupPlanning, PlansOnlyProtectedItemsAsAnEmptyPlanAndConfirmsStoredPlans) {
    writeText(scopeDir / "f", "f");
    auto snapshotID = scan();
    auto cleaner = executor();

    auto plan = cleaner->plan({id("")}, snapshotID).get();
    EXPECT_TRUE(plan.selectedNodeIDs.empty());
    EXPECT_EQ(plan.estimatedBytes, 0);
    EXPECT_EQ(plan.protections, (std::vector<CleanupProtection>{{id(""), ProtectionReason::outsideScope}}));
    EXPECT_TRUE(sameAsStored(*store->plan(plan.id), plan));

    auto first = cleaner->confirm(plan.id);
    ASSERT_TRUE(first.confirmedAt);
    auto second = cleaner->confirm(plan.id);
    EXPECT_GE(*second.confirmedAt, *first.confirmedAt);
    EXPECT_TRUE(sameTime(store->plan(plan.id)->confirmedAt, second.confirmedAt));
    EXPECT_TRUE(sameTime(store->plan(plan.id)->createdAt, plan.createdAt));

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
    expectError([&] { cleaner->plan({id("f")}, SnapshotID()).get(); }, CleanupError::snapshotNotFound());
    EXPECT_TRUE(cleaner->planItems({NodeID()}, snapshotID).empty());
    // The scope's access was taken only for a moment each time.
    EXPECT_EQ(resolver->accesses.load(), resolver->releases.load());
}

TEST_F(CleanupPlanning, ReleasingTheExecutorLeavesItsPendingPlansWhole) {
    writeText(scopeDir / "f", "f");
    auto snapshotID = scan();
    auto cleaner = executor();
    std::vector<std::future<CleanupPlan>> futures;
    for (int i = 0; i < 4; ++i) futures.push_back(cleaner->plan({id("f")}, snapshotID));
    // The futures' work keeps the executor until it is done.
    cleaner.reset();
    for (auto& future : futures) {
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
        EXPECT_STREQ(error.what(), text.c_str());
    }
    EXPECT_NE(CleanupError::planNotFound(), CleanupError::nothingToDo());
    EXPECT_EQ(std::hash<CleanupError>{}(CleanupError::notConfirmed()), std::hash<CleanupError>{}(CleanupError::notConfirmed()));
}

TEST(CleanupExecutorSetup, TheApplicationsExecutorUsesTheRealHomeAndTheBuiltInPolicy) {
    EnvironmentOverride home("HOME", "/nonexistent-home");
    auto database = LocalDatabase::inMemory();
    auto executor = TrashCleanupExecutor::make(std::make_shared<SQLiteSnapshotRepository>(database),
                                               std::make_shared<SQLiteLocalStore>(database),
                                               std::make_shared<TestResolver>("/"));
    EXPECT_EQ(executor->homeDirectory(), realHomeFolder());
    EXPECT_NE(executor->homeDirectory(), "/nonexistent-home");
    EXPECT_EQ(executor->policy(), ProtectedPathPolicy::defaultPolicy());
}
