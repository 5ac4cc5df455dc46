#pragma once
// Driving the application model as the application does: a real database file in a temporary
// data folder, real trees to scan, and waits that run the GUI thread's event loop until a
// condition holds.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUITests/QtTestApp.hpp"
#include "Scan/BookmarkScopeResolver.hpp"
#include "Support/ScanRunTestSupport.hpp"
#include "Support/ScopedEnvironment.hpp"
#include "Support/LocalDatabaseCounters.hpp"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bytegarden::testing {

// Runs the event loop (queued calls, timers) until `condition` holds or `timeout` has passed;
// the result of the last check. Never sleeps: the loop waits for events between checks.
// The timeout only ends a wait that a fault left waiting: it is long, since a machine busy with
// builds beside the suite may take many seconds for what takes one alone.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    qtTestApp();
    if (condition()) return true;
    QEventLoop loop;
    bool held = false;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) {
            held = true;
            loop.quit();
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { loop.quit(); });
    poll.start();
    deadline.start(timeout);
    loop.exec();
    return held || condition();
}

// Opens a scan's folder as the application does, except while held: then the scan's run waits
// there, started and with nothing read, until it is let go. Nothing else opens folders here.
class ScanGate final : public ScopeResolver {
public:
    ScopeAccess access(const VolumeScope& scope) const override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !held_; });
            --waiting_;
            if (failing_) throw ScanFailure(ScanFailureCode::scopeUnavailable, "the test failed the scan");
        }
        return BookmarkScopeResolver(false).access(scope);
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
        failing_ = false;
    }
    // With `failing` the runs waiting (and any later one) fail as if the folder were gone.
    void letGo(bool failing = false) {
        std::lock_guard lock(mutex_);
        held_ = false;
        failing_ = failing;
        changed_.notify_all();
    }
    // Runs waiting at the gate now.
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int waiting_ = 0;
    bool held_ = false;
    bool failing_ = false;
};

// The model has handled the `started` of its running scan (the job is known by its real ID).
inline bool scanHasStarted(const AppModel& model) {
    return model.scan() && model.services()->coordinator()->job(model.scan()->jobID).has_value();
}

// Opening asks the file system on workers: waits until the open scope is watched and its volume
// read, so that a test's own readings are not overwritten by theirs.
inline bool waitForMonitoring(const AppModel& model) {
    return waitFor([&] { return model.isWatchingForChanges() && model.volumeCapacity().has_value(); });
}

// Runs the event loop until an opening under way (asked by open() or by what reopens a snapshot:
// a scan's end, the end of a review) is applied, and no further: what the opening asks for next
// (the folder's access, its volume, its watcher) is still on its way.
inline bool waitForOpening(const AppModel& model) {
    QEventLoop loop;
    QObject::connect(&model, &AppModel::openingSnapshotChanged, &loop, [&] {
        if (!model.isOpeningSnapshot()) loop.quit();
    });
    QTimer::singleShot(std::chrono::seconds(20), &loop, &QEventLoop::quit);
    if (model.isOpeningSnapshot()) loop.exec();
    return !model.isOpeningSnapshot();
}

// Opens a snapshot and waits for the opening: what it shows is read on a worker.
inline bool openAndWait(AppModel& model, const ScanSnapshot& snapshot, const std::optional<NodeID>& at = std::nullopt) {
    model.open(snapshot, at);
    return waitForOpening(model);
}

// Reads the large files again and waits for the list: it is read on a worker.
inline bool loadLargeFilesAndWait(AppModel& model) {
    model.loadLargeFiles();
    return waitFor([&] { return !model.isLoadingLargeFiles(); });
}

// Asks for the map's layout and waits for it: a layout is made on a worker.
inline bool layOutAndWait(AppModel& model, SceneSize size,
                          const NestedTreemapOptions& options = NestedTreemapOptions::defaultOptions()) {
    model.updateTreemapScene(size, options);
    return waitFor([&] {
        const auto& scene = model.treemapScene();
        const auto& explore = model.explore();
        return scene && explore && scene->size == size && scene->rootID == explore->current().id &&
               scene->sizeMode == explore->sizeMode();
    });
}

// The applications' catalog is read, and what only their files tell (identifier, owner, running
// state), which comes after it on a thread of its own.
inline bool waitForApplications(const AppModel& model) {
    return waitFor([&] { return !model.isReadingApplications() && !model.isReadingApplicationFacts(); });
}

// Writes the model hands to its ordered writer (preferences, rules, clearing) are stored and
// their results applied.
inline bool waitForModelWrites(const AppModel& model) {
    return waitFor([&] { return !model.inOrderWritesPending(); }, std::chrono::seconds(20));
}

// A model over a real database file: $XDG_DATA_HOME points at data/ in a temporary folder (the
// database is data/Bytegarden/local.sqlite) and tree/ beside it is there to fill and scan.
class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        qtTestApp();
        dataHome_ = dataHomeFor(folder_.makeFolder("data"));
        tree_ = folder_.makeFolder("tree");
        environment_ = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", dataHome_.string());
        // Desktop entries are looked for in data/ only, never in the machine's own folders.
        dataDirs_ = std::make_unique<ScopedEnvironment>("XDG_DATA_DIRS", (folder_.path() / "share").string());
        services_ = AppServices::live(std::map<std::string, std::string>{{"XDG_DATA_HOME", dataHome_.string()}},
                                      dataHome_, standIns());
        model_ = std::make_unique<AppModel>(services_);
    }
    void TearDown() override {
        quit();
        dataDirs_.reset();
        environment_.reset();
    }

    // The model shut down and its database closed, as when the application quits.
    void quit() {
        scanGate_->letGo(); // shutting down waits for the scan's run
        if (model_) model_->shutdown();
        model_.reset();
        services_.reset();
    }

    // The home folder where the model looks for files applications left behind; the user's own
    // unless a fixture names one (below tree/, which exists by then).
    virtual std::optional<std::filesystem::path> homeFolder() const { return std::nullopt; }
    // The user's data folder, where the user's Flatpak applications lie; the data home below unless a
    // fixture names one.
    virtual std::optional<std::filesystem::path> userDataFolder() const { return std::nullopt; }
    // The data home the model is given for data/ (a fixture may mirror it through a mount).
    virtual std::filesystem::path dataHomeFor(const std::filesystem::path& data) { return data; }
    // Whether the database checks each stored scan after its commit and the history when idle:
    // reads on connections of their own that meet whatever a test does to the file at their own
    // time, so only a fixture about them has them.
    virtual bool idleChecks() const { return false; }

    AppModel& model() { return *model_; }
    AppServices& services() { return *services_; }
    // Whether the start's check of the database has ended: it reads beside the writer, on a
    // connection of its own, so what a test does to the file waits for it.
    bool startsCheckEnded() {
        return waitFor([&] { return LocalDatabaseCounters::idleChecksMade(*services().database()) > 0; });
    }
    // After quit(): the model made again by `make` (as the launch makes it, say) from the live
    // graph of the same data folder, which `make` may leave untried or refuse.
    using ModelMaker = std::function<std::unique_ptr<AppModel>(const std::function<std::shared_ptr<AppServices>()>&)>;
    void startAgain(const ModelMaker& make) {
        model_ = make([&] {
            services_ = AppServices::live(std::map<std::string, std::string>{{"XDG_DATA_HOME", dataHome_.string()}},
                                          dataHome_, standIns());
            return services_;
        });
    }
    // Another model on the same graph, as after a restart: what the first one set is stored by then.
    std::unique_ptr<AppModel> makeModel() {
        if (model_) waitForPreferenceWrites();
        return std::make_unique<AppModel>(services_);
    }
    // Preferences are written on a worker of the model's; this waits until they are stored.
    void waitForPreferenceWrites() {
        EXPECT_TRUE(waitForModelWrites(*model_));
    }

    const TempFolder& folder() const { return folder_; }
    const std::filesystem::path& tree() const { return tree_; }
    const std::filesystem::path& dataHome() const { return dataHome_; }
    std::filesystem::path databaseFile() const { return dataHome_ / "Bytegarden" / "local.sqlite"; }

    // Files below tree/, by path relative to it.
    std::filesystem::path writeFile(const std::string& relative, std::size_t bytes = 1) const {
        return folder_.writeFile("tree/" + relative, std::string(bytes, 'x'));
    }
    std::filesystem::path makeFolder(const std::string& relative) const { return folder_.makeFolder("tree/" + relative); }
    // A file its owner may run: what makes an /opt folder an application.
    std::filesystem::path writeProgram(const std::string& relative, std::size_t bytes = 1) const {
        auto path = writeFile(relative, bytes);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // Waits until no scan runs (the scan state is gone).
    bool waitForScanEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor([&] { return !model_->scan().has_value(); }, timeout);
    }

    // A scan of `scope` (tree/ when none) that runs until it is let go: started, nothing read.
    ::testing::AssertionResult startHeldScan(const std::optional<VolumeScope>& scope = std::nullopt) {
        scanGate_->hold();
        if (scope) model_->startScan(*scope);
        else model_->startScan(tree_);
        if (!waitFor([&] { return scanHasStarted(*model_); }))
            return ::testing::AssertionFailure() << "the scan did not start";
        return ::testing::AssertionSuccess();
    }
    // The held scan is cancelled and let go; waits for its end (its partial snapshot opens).
    ::testing::AssertionResult endHeldScan() {
        model_->cancelScan();
        // The model asks the coordinator on a worker; the run must find itself cancelled as the
        // gate opens, before it lists anything, whatever the worker's turn.
        if (model_->scan()) model_->services()->coordinator()->cancel(model_->scan()->jobID);
        scanGate_->letGo();
        if (!waitForScanEnd()) return ::testing::AssertionFailure() << "the scan did not end";
        return ::testing::AssertionSuccess();
    }
    // The held scan fails before it read anything, and its sentence is read: no snapshot is added,
    // the welcome screen shows.
    ::testing::AssertionResult failHeldScan() {
        scanGate_->letGo(true);
        if (!waitForScanEnd()) return ::testing::AssertionFailure() << "the scan did not end";
        model_->dismissError();
        scanGate_->letGo();
        return ::testing::AssertionSuccess();
    }
    ScanGate& scanGate() { return *scanGate_; }
    // From now on the open folder's volume reads `capacity`; monitoring starts again to read it.
    ::testing::AssertionResult showVolume(const VolumeCapacity& capacity) { return showVolume(*model_, capacity); }
    // The same for another model on these services, such as a started application's.
    ::testing::AssertionResult showVolume(AppModel& model, const VolumeCapacity& capacity) {
        {
            std::lock_guard lock(monitor_->mutex);
            monitor_->capacity = capacity;
        }
        model.acquireScopeAccess();
        if (!waitFor([&] { return model.volumeCapacity() == capacity; }))
            return ::testing::AssertionFailure() << "the reading did not arrive";
        return ::testing::AssertionSuccess();
    }
    // From now on the volume reads as it is, from the model's next reading on.
    void showRealVolume() {
        std::lock_guard lock(monitor_->mutex);
        monitor_->capacity.reset();
    }
    // The open folder's watcher reports `total` changes since the scan.
    ::testing::AssertionResult reportChanges(std::int64_t total) { return reportChanges(*model_, total); }
    // The same for another model on these services whose watcher is the newest.
    ::testing::AssertionResult reportChanges(AppModel& model, std::int64_t total) {
        // The watcher is made on a thread of its own after the folder opens: its handler is known
        // once the model holds it, not before.
        if (!waitFor([&] { return model.isWatchingForChanges(); }))
            return ::testing::AssertionFailure() << "nothing is watched";
        ScopeWatcher::ChangeHandler report;
        {
            std::lock_guard lock(monitor_->mutex);
            report = monitor_->report;
        }
        if (!report) return ::testing::AssertionFailure() << "nothing is watched";
        report(total);
        if (!waitFor([&] { return model.changesSinceScan() == total; }))
            return ::testing::AssertionFailure() << "the count did not arrive";
        return ::testing::AssertionSuccess();
    }

    // Runs where each watcher is set up, before it is made (a test holds the set-up there).
    void beforeWatcherSetUp(std::function<void()> hook) {
        std::lock_guard lock(monitor_->mutex);
        monitor_->settingUp = std::move(hook);
    }

    // The model's clock for spacing spoken sentences stands still until moved on here.
    void advanceClock(BootClock::duration by) { *clockTicks_ += by.count(); }

private:
    // What the model reads of the open folder's volume and changes, where a test says so.
    struct Monitor {
        std::mutex mutex;
        std::optional<VolumeCapacity> capacity;
        ScopeWatcher::ChangeHandler report; // the newest watcher's
        std::function<void()> settingUp;
    };

    AppServices::StandIns standIns() {
        return AppServices::StandIns{
            .scanResolver = scanGate_,
            .homeFolder = homeFolder(),
            .dataFolder = userDataFolder(),
            .clock = [ticks = clockTicks_] { return BootClock::time_point(BootClock::duration(ticks->load())); },
            .volumeCapacity = [monitor = monitor_](const std::string& path) -> std::optional<VolumeCapacity> {
                {
                    std::lock_guard lock(monitor->mutex);
                    if (monitor->capacity) return monitor->capacity;
                }
                return VolumeCapacity::read(path);
            },
            .watch = [monitor = monitor_](const std::string& path, double latency,
                                          ScopeWatcher::ChangeHandler onChange) {
                std::function<void()> settingUp;
                {
                    std::lock_guard lock(monitor->mutex);
                    monitor->report = onChange;
                    settingUp = monitor->settingUp;
                }
                if (settingUp) settingUp();
                return ScopeWatcher::create(path, latency, std::move(onChange));
            },
            .idleChecks = idleChecks(),
        };
    }

    TempFolder folder_;
    std::filesystem::path dataHome_;
    std::filesystem::path tree_;
    std::unique_ptr<ScopedEnvironment> environment_;
    std::unique_ptr<ScopedEnvironment> dataDirs_;
    std::shared_ptr<ScanGate> scanGate_ = std::make_shared<ScanGate>();
    std::shared_ptr<Monitor> monitor_ = std::make_shared<Monitor>();
    std::shared_ptr<std::atomic<BootClock::rep>> clockTicks_ =
        std::make_shared<std::atomic<BootClock::rep>>(BootClock::now().time_since_epoch().count());
    std::shared_ptr<AppServices> services_;
    std::unique_ptr<AppModel> model_;
};

} // namespace bytegarden::testing
