// Quitting during a scan, as the application does: the model is shut down (on aboutToQuit),
// then the application object, the model and with it the service graph are released. The scan's
// run must have ended by then, and the database file must read back whole.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace bytegarden::testing {
namespace {

class AppModelShutdownTests : public ::testing::Test {
protected:
    // One tree for every case, large enough that a scan is still walking it when the quit comes.
    static void SetUpTestSuite() {
        tree_ = std::make_unique<TempFolder>();
        for (int d = 0; d < 40; ++d) {
            auto folder = tree_->makeFolder("tree/folder-" + std::to_string(d));
            for (int f = 0; f < 1000; ++f) std::ofstream(folder / ("file-" + std::to_string(f)));
        }
    }
    static void TearDownTestSuite() { tree_.reset(); }

    void SetUp() override {
        qtTestApp();
        dataHome_ = data_.makeFolder("data");
        environment_ = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", dataHome_.string());
        auto services = AppServices::live({{"XDG_DATA_HOME", dataHome_.string()}}, dataHome_);
        servicesLeft_ = services;
        app_ = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(std::move(services)));
    }
    void TearDown() override {
        app_.reset();
        environment_.reset();
    }

    static std::filesystem::path tree() { return tree_->path() / "tree"; }
    AppModel& model() { return app_->model(); }

    // What the application's quit does after the event loop: the application object, the model
    // and the last reference to the service graph go; the database closes.
    void release() {
        app_.reset();
        EXPECT_TRUE(servicesLeft_.expired());
    }
    std::filesystem::path databaseFile() const { return dataHome_ / "Bytegarden" / "local.sqlite"; }
    void quitDuringScan(bool afterStarted);

    std::unique_ptr<BytegardenApp> app_;

private:
    static inline std::unique_ptr<TempFolder> tree_;
    TempFolder data_;
    std::filesystem::path dataHome_;
    std::unique_ptr<ScopedEnvironment> environment_;
    std::weak_ptr<AppServices> servicesLeft_;
};

// Quits while a scan of the large tree runs: the scan is started, then, when `afterStarted`,
// walked until its job is known to the model; then the application shuts the model down. The
// shutdown returns only once the run has stored its partial snapshot and its cancelled job, and
// the released graph leaves a consistent file holding both.
void AppModelShutdownTests::quitDuringScan(bool afterStarted) {
    model().startScan(tree());
    ASSERT_TRUE(model().activeScope());
    const ScopeID scope = model().activeScope()->id;
    if (afterStarted) {
        ASSERT_TRUE(waitFor([&] { return model().route().is<AppRoute::Scan>(); }));
    }

    app_->shutdown();

    // Read through the graph that is still held: the run has ended, not merely been told to.
    auto jobs = model().services()->store()->jobs(scope);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(toText(jobs.front().status()), "cancelled");
    release();

    auto database = LocalDatabase::open(databaseFile());
    EXPECT_EQ(database->integrityCheck(), std::vector<std::string>{"ok"});
    SQLiteLocalStore store(database);
    SQLiteSnapshotRepository repository(database);
    jobs = store.jobs(scope);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(toText(jobs.front().status()), "cancelled");
    auto snapshots = repository.snapshots(scope);
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots.front().jobID, jobs.front().id);
    EXPECT_EQ(snapshots.front().completeness, SnapshotCompleteness::partial);
    EXPECT_EQ(repository.nodeCount(snapshots.front().id), snapshots.front().nodeCount);
}

TEST_F(AppModelShutdownTests, QuittingWhileTheScanWalksWaitsForItsCancelledRun) { quitDuringScan(true); }

// The start may still be on a worker, or its first event not yet delivered: the model does not
// know the job yet, and the run is still cancelled and waited for.
TEST_F(AppModelShutdownTests, QuittingRightAfterTheScanWasAskedForWaitsForItsCancelledRun) { quitDuringScan(false); }

} // namespace
} // namespace bytegarden::testing
