// Quitting during a scan, as the application does: the model is shut down (on aboutToQuit),
// then the application object, the model and with it the service graph are released. The scan's
// run must have ended by then, and the database file must read back whole.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUI/Views/SettingsWindow.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"
#include "BytegardenUITests/ShellSupport.hpp"
#include "SlowFuse/SlowMount.hpp"
#include "Storage/LocalDatabase.hpp"
#include "Storage/SQLiteConnection.hpp"
#include "Storage/SQLiteLocalStore.hpp"
#include "Storage/SQLiteSnapshotRepository.hpp"
#include "Support/EndedProcess.hpp"
#include "Support/HeldWrite.hpp"
#include "Support/LockWait.hpp"
#include "Support/OtherConnection.hpp"
#include "Support/OtherProcessLock.hpp"
#include "Support/LocalDatabaseInspection.hpp"

#include <QEvent>

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <memory>
#include <string>

namespace bytegarden::testing {
namespace {

// Counts the windows hidden while the model was not yet shut down.
class HideWatch : public QObject {
public:
    explicit HideWatch(const AppModel& model) : model_(model) {}
    int hiddenBeforeShutdown = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Hide && !model_.isShutDown()) ++hiddenBeforeShutdown;
        return QObject::eventFilter(watched, event);
    }

private:
    const AppModel& model_;
};

// Lets another process's lock go after 20 s, so that a quit that waits for it fails the test
// instead of holding it for the busy timeout.
class LockWatchdog {
public:
    explicit LockWatchdog(std::function<void()> release)
        : thread_([this, release = std::move(release)] {
              std::unique_lock lock(mutex_);
              if (!stopped_.wait_for(lock, std::chrono::seconds(20), [&] { return stop_; })) {
                  fired_ = true;
                  release();
              }
          }) {}
    ~LockWatchdog() { stop(); }
    LockWatchdog(const LockWatchdog&) = delete;
    LockWatchdog& operator=(const LockWatchdog&) = delete;

    // Whether the lock had to be let go by the watchdog.
    bool stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    bool fired_ = false;
    std::thread thread_;
};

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
    void quitWhileTheScanWaitsForAnotherProcessesLock(bool started);

    std::unique_ptr<BytegardenApp> app_;
    std::filesystem::path dataHome_;

private:
    static inline std::unique_ptr<TempFolder> tree_;
    TempFolder data_;
    std::unique_ptr<ScopedEnvironment> environment_;
    std::weak_ptr<AppServices> servicesLeft_;
};

// Quits while a scan of the large tree runs: the scan is started, then, when `afterStarted`,
// walked until its job is known to the model; then the application shuts the model down. The
// shutdown returns only once the run has stored its partial snapshot and its cancelled job, and
// the released graph leaves a consistent file holding both. Where the machine has a slow mount,
// the tree is walked through it, and one of its folders answers only after the quit, so the walk
// surely outlasts it.
void AppModelShutdownTests::quitDuringScan(bool afterStarted) {
    std::unique_ptr<SlowMount> mount;
    std::filesystem::path scanned = tree();
    if (SlowMount::unavailableReason().empty()) {
        mount = std::make_unique<SlowMount>(tree());
        mount->hang("folder-20");
        scanned = mount->path();
    }
    app_->showMainWindow();
    app_->showSettings();
    HideWatch watch(model());
    app_->mainWindow().installEventFilter(&watch);
    app_->settingsWindow().installEventFilter(&watch);
    model().startScan(scanned);
    // The folder is prepared off the GUI thread; its scan starts once it is.
    ASSERT_TRUE(waitFor([&] { return model().activeScope().has_value(); }));
    const ScopeID scope = model().activeScope()->id;
    if (afterStarted) {
        ASSERT_TRUE(waitFor([&] { return model().route().is<AppRoute::Scan>(); }));
        if (mount) {
            ASSERT_TRUE(waitFor([&] { return mount->waiting() >= 1; }, std::chrono::seconds(30)));
        }
    }

    ::testing::internal::CaptureStderr();
    app_->shutdown();
    const std::string said = ::testing::internal::GetCapturedStderr();

    // The windows went before the wait for the save, and the quit said what it was saving.
    EXPECT_FALSE(app_->mainWindow().isVisible());
    EXPECT_FALSE(app_->settingsWindow().isVisible());
    EXPECT_EQ(watch.hiddenBeforeShutdown, 2) << "hidden before the model's shutdown began";
    EXPECT_NE(said.find("saving what the scan of " + scanned.filename().string() + " found so far"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("was not saved"), std::string::npos) << said;
    EXPECT_NE(said.find("the scan of " + scanned.filename().string() + " was saved."), std::string::npos) << said;

    // Read through the graph that is still held: the run has ended, not merely been told to.
    auto jobs = model().services()->store()->jobs(scope);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(toText(jobs.front().status()), "cancelled");
    release();

    auto database = LocalDatabase::open(databaseFile());
    EXPECT_EQ(integrityCheck(*database), std::vector<std::string>{"ok"});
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
    if (mount) mount->answer();
}

TEST_F(AppModelShutdownTests, QuittingWhileTheScanWalksWaitsForItsCancelledRun) { quitDuringScan(true); }

// The start may still be on a worker, or its first event not yet delivered: the model does not
// know the job yet, and the run is still cancelled and waited for.
TEST_F(AppModelShutdownTests, QuittingRightAfterTheScanWasAskedForWaitsForItsCancelledRun) { quitDuringScan(false); }

// A launch made while an earlier instance still saves (holding the file's write lock) opens the
// database and stores its own scan once the lock is free, instead of failing the scan.
TEST_F(AppModelShutdownTests, ALaunchBesideAnInstanceStillSavingStoresItsScanWhenTheFileIsFree) {
    app_->shutdown(); // creates the file
    TempFolder small;
    small.writeFile("one.txt", "x");
    OtherConnection saving(databaseFile().string());
    saving.execute("BEGIN IMMEDIATE");

    std::promise<pid_t> launcher;
    std::shared_ptr<AppServices> launch;
    std::optional<ScanSnapshot> stored;
    std::exception_ptr failure;
    std::thread launching([&] {
        launcher.set_value(::gettid());
        try {
            launch = AppServices::live({{"XDG_DATA_HOME", dataHome_.string()}}, dataHome_);
            stored = scanToEnd(*launch, small.path());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // The earlier instance saves until the launch waits for its lock.
    const pid_t tid = launcher.get_future().get();
    const bool waited = waitUntil([&] { return sleepsInNanosleep(tid); }, std::chrono::seconds(20));
    saving.execute("COMMIT");
    launching.join();

    EXPECT_TRUE(waited) << "the launch never waited for the lock";
    ASSERT_FALSE(failure);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->completeness, SnapshotCompleteness::complete);
    EXPECT_TRUE(launch->repository()->snapshot(stored->id).has_value());
}

// The start settles the jobs an ended process left running: a write, which waits for another
// process's write lock for as long as that is held. Quitting meanwhile never waits for it; the
// write is made once the lock is free, or at the next start, and the file stays whole.
TEST_F(AppModelShutdownTests, QuittingNeverWaitsForTheWriteLockAnotherProcessHolds) {
    TempFolder small;
    small.writeFile("one.txt", "x");
    const ScanSnapshot scanned = scanToEnd(*model().services(), small.path());
    ScanJob ghost(JobID(), scanned.scopeID, now(), std::nullopt, ScanPhase::enumerating, ScanStatus::running,
                  ScanCounters{}, "engine", "none", std::nullopt);
    model().services()->store()->save(ghost);
    bytegarden::test::leaveToEndedProcess(*model().services()->database(), ghost.id);
    release();

    // Another process holds its BEGIN IMMEDIATE until the watchdog lets it go: a quit that waits
    // for the lock fails the test instead of holding it for the busy timeout.
    auto other = LocalDatabase::open(databaseFile());
    auto held = std::make_unique<HeldWrite>(other, [](SQLiteConnection&) {});
    LockWatchdog watchdog([&] { held->release(); });

    auto services = AppServices::live({{"XDG_DATA_HOME", dataHome_.string()}}, dataHome_);
    std::weak_ptr<LocalDatabase> database = services->database();
    app_ = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(std::move(services)));
    app_->shutdown();
    app_.reset();
    EXPECT_FALSE(watchdog.stop()) << "the quit waited for the other process's lock";

    held->commit();
    held.reset();
    // The write left behind ends once the lock is free; the next start finds the job settled.
    EXPECT_TRUE(waitFor([&] { return database.expired(); }));
    auto next = AppServices::live({{"XDG_DATA_HOME", dataHome_.string()}}, dataHome_);
    AppModel started(next);
    EXPECT_TRUE(waitFor([&] { return next->store()->job(ghost.id)->status() == ScanStatus::failed; }));
    started.shutdown();
    EXPECT_EQ(integrityCheck(*next->database()), std::vector<std::string>{"ok"});
}


// Quits while another process holds the file's write lock (an instance saving a large scan holds
// it for minutes) and a scan's write waits for it: with `started`, the scan has stored its start
// and waits to save what it found; otherwise its start waits to be recorded. The window is gone,
// and the process must not stay behind it: the write still waiting is given up, the file keeps
// what it had, and a job left running is settled at the next start, as after any ended process.
void AppModelShutdownTests::quitWhileTheScanWaitsForAnotherProcessesLock(bool started) {
    app_.reset();
    auto gate = std::make_shared<ScanGate>();
    AppServices::StandIns standIns;
    standIns.scanResolver = gate;
    auto services = AppServices::live({{"XDG_DATA_HOME", dataHome_.string()}}, dataHome_, standIns);
    std::weak_ptr<LocalDatabase> database = services->database();
    app_ = std::make_unique<BytegardenApp>(std::make_unique<AppModel>(std::move(services)));
    TempFolder small;
    small.writeFile("one.txt", "x");
    OtherProcessLock other(databaseFile());

    gate->hold();
    if (!started) other.lock();
    model().startScan(small.path());
    ASSERT_TRUE(waitFor([&] { return model().activeScope().has_value(); }));
    const ScopeID scope = model().activeScope()->id;
    std::optional<JobID> job;
    if (started) {
        ASSERT_TRUE(waitFor([&] { return gate->waiting() == 1 && scanHasStarted(model()); }));
        job = model().scan()->jobID;
        other.lock();
        gate->letGo();
        // Sent before the save's first write.
        ASSERT_TRUE(waitFor([&] { return model().scan() && model().scan()->isCommitting; }));
    } else {
        gate->letGo();
    }
    // The start, or the save, waits for the other process's lock.
    auto& queue = model().services()->database()->queue();
    ASSERT_TRUE(waitFor([&] { return queue.writeWaitsForAnotherProcess(); }));
    const std::string name = model().scan()->scopeName;

    LockWatchdog watchdog([&] { other.unlock(); });
    ::testing::internal::CaptureStderr();
    app_->shutdown();
    const std::string said = ::testing::internal::GetCapturedStderr();
    app_.reset();
    // The quit says that the scan is not saved, and never that it is being saved.
    EXPECT_EQ(said.find("saving what the scan"), std::string::npos) << said;
    EXPECT_NE(said.find("Bytegarden: the scan of " + name +
                        " was not saved: another program holds the database.\n"),
              std::string::npos)
        << said;
    const bool freedByWatchdog = watchdog.stop();
    EXPECT_FALSE(freedByWatchdog) << "the quit waited for the other process's lock";
    // Nothing was left behind holding the database.
    EXPECT_TRUE(waitFor([&] { return database.expired(); }, std::chrono::seconds(5)));
    if (!freedByWatchdog) other.unlock();

    auto next = AppServices::live({{"XDG_DATA_HOME", dataHome_.string()}}, dataHome_);
    EXPECT_EQ(integrityCheck(*next->database()), std::vector<std::string>{"ok"});
    EXPECT_TRUE(next->repository()->snapshots(scope).empty());
    if (started) {
        ASSERT_EQ(next->store()->job(*job)->status(), ScanStatus::running);
        bytegarden::test::leaveToEndedProcess(*next->database(), *job);
        AppModel restarted(next);
        EXPECT_TRUE(waitFor([&] { return next->store()->job(*job)->status() == ScanStatus::failed; }));
        restarted.shutdown();
    } else {
        EXPECT_TRUE(next->store()->jobs(scope).empty());
    }
}

TEST_F(AppModelShutdownTests, QuittingNeverWaitsForAnotherProcessesLockWhileTheScanWaitsToSave) {
    quitWhileTheScanWaitsForAnotherProcessesLock(true);
}

TEST_F(AppModelShutdownTests, QuittingNeverWaitsForAnotherProcessesLockWhileTheScanWaitsToStart) {
    quitWhileTheScanWaitsForAnotherProcessesLock(false);
}

} // namespace
} // namespace bytegarden::testing
