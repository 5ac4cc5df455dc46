// A plan asked of the executor is answered while other work of the executor waits on a folder that
// stopped answering: a move held on its item (and asked to stop), or another plan held on its
// scanned folder. The folder is a slow file system (Tests/SlowFuse) that holds what it is told to.
#include "CleanupTestSupport.hpp"

#include "SlowFuse/SlowMount.hpp"

#include <future>

using namespace bytegarden;
using namespace bytegarden::cleanuptest;
using bytegarden::testing::SlowMount;

namespace {

// Generous for a loaded machine; a plan queued behind the held work is never answered before the
// mount is let go.
constexpr auto answered = std::chrono::seconds(10);

// Each scope's own folder, looked at when it is opened, as the application's resolver does.
class ResolverByScope final : public ScopeResolver {
public:
    void add(const ScopeID& id, std::string path) { paths_.emplace_back(id, std::move(path)); }
    ScopeAccess access(const VolumeScope& scope) const override {
        struct stat info {};
        for (const auto& [id, path] : paths_)
            if (id == scope.id && ::stat(path.c_str(), &info) == 0) return ScopeAccess(path, [] {});
        throw ScanFailure(ScanFailureCode::scopeUnavailable, "not there");
    }

private:
    std::vector<std::pair<ScopeID, std::string>> paths_;
};

class HeldWork : public CleanupFixture {
protected:
    void SetUp() override {
        if (auto why = SlowMount::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        CleanupFixture::SetUp();
        source = root / "source";
        writeText(source / "a.txt", "a");
        writeText(source / "b-folder" / "x", "x");
        writeText(source / "c.txt", "c");
        mount.emplace(source);
        scopeDir = mount->path();
        resolver = std::make_shared<TestResolver>(scopeDir.string());
    }
    void TearDown() override {
        if (mount) mount->answer();
        // What still runs finishes before its folder and database go.
        if (move.valid()) move.wait_for(std::chrono::seconds(60));
        if (firstPlan.valid()) firstPlan.wait_for(std::chrono::seconds(60));
        mount.reset();
        CleanupFixture::TearDown();
    }

    fs::path source;
    std::optional<SlowMount> mount;
    std::future<CleanupReceipt> move;
    std::future<CleanupPlan> firstPlan;
};

} // namespace

TEST_F(HeldWork, APlanIsAnsweredWhileAStoppedMoveWaitsOnItsItem) {
    auto snapshotID = scan();
    auto cleaner = executor();
    auto plan = cleaner->makePlan({id("b-folder")}, snapshotID);
    cleaner->confirm(plan.id);
    mount->hang("b-folder/x");
    auto stop = std::make_shared<CancellationFlag>();
    move = cleaner->moveToTrash(plan.id, stop);
    ASSERT_TRUE(mount->waitUntilWaiting()) << "the move never reached its item";
    stop->cancel();

    auto next = cleaner->plan({id("c.txt")}, snapshotID);

    ASSERT_EQ(next.wait_for(answered), std::future_status::ready) << "the plan waited for the move";
    EXPECT_EQ(next.get().selectedNodeIDs, std::vector<NodeID>{id("c.txt")});
    EXPECT_GE(mount->waiting(), 1) << "answered while the move still waits";
    mount->answer();
    ASSERT_EQ(move.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto receipt = move.get();
    ASSERT_EQ(receipt.actions.size(), 1u);
    EXPECT_EQ(receipt.actions[0].result, CleanupResult::skipped("Not moved: the move was cancelled"));
    EXPECT_TRUE(fs::exists(source / "b-folder" / "x"));
}

// Planning looks at the scanned folder: one plan held there holds no plan of another folder.
TEST_F(HeldWork, APlanIsAnsweredWhileAnotherPlanWaitsOnItsFolder) {
    auto folders = std::make_shared<ResolverByScope>();
    folders->add(scope.id, scopeDir.string());
    auto heldSnapshot = scan();
    const NodeID heldItem = id("c.txt");
    // A second scope, on a folder that answers.
    scope.id = ScopeID();
    store->save(scope);
    scopeDir = root / "elsewhere";
    writeText(scopeDir / "d.txt", "d");
    folders->add(scope.id, scopeDir.string());
    auto freeSnapshot = scan();
    auto cleaner = std::make_shared<TrashCleanupExecutor>(repository, store, store, folders,
                                                          ProtectedPathPolicy::defaultPolicy(), realHomeFolder());
    mount->hang();

    firstPlan = cleaner->plan({heldItem}, heldSnapshot);
    ASSERT_TRUE(mount->waitUntilWaiting()) << "the first plan never looked at its folder";
    auto second = cleaner->plan({id("d.txt")}, freeSnapshot);

    ASSERT_EQ(second.wait_for(answered), std::future_status::ready) << "the plan waited for the other";
    EXPECT_EQ(second.get().selectedNodeIDs, std::vector<NodeID>{id("d.txt")});
    mount->answer();
    ASSERT_EQ(firstPlan.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(firstPlan.get().selectedNodeIDs, std::vector<NodeID>{heldItem});
}
