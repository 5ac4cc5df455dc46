#pragma once
// Driving the application model as the application does: a real database file in a temporary
// data folder, real trees to scan, and waits that run the GUI thread's event loop until a
// condition holds.
#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUITests/QtTestApp.hpp"
#include "Support/ScanRunTestSupport.hpp"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace bytegarden::testing {

// Runs the event loop (queued calls, timers) until `condition` holds or `timeout` has passed;
// the result of the last check. Never sleeps: the loop waits for events between checks.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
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

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Opening asks the file system on workers: waits until the open scope is watched and its volume
// read, so that a test's own readings are not overwritten by theirs.
inline bool waitForMonitoring(const AppModel& model) {
    return waitFor([&] { return model.isWatchingForChanges() && model.volumeCapacity().has_value(); });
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
        dataHome_ = folder_.makeFolder("data");
        tree_ = folder_.makeFolder("tree");
        environment_ = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", dataHome_.string());
        // Desktop entries are looked for in data/ only, never in the machine's own folders.
        dataDirs_ = std::make_unique<ScopedEnvironment>("XDG_DATA_DIRS", (folder_.path() / "share").string());
        services_ = AppServices::live(std::map<std::string, std::string>{{"XDG_DATA_HOME", dataHome_.string()}},
                                      dataHome_);
        model_ = std::make_unique<AppModel>(services_);
    }
    void TearDown() override {
        if (model_) model_->shutdown();
        model_.reset();
        services_.reset();
        dataDirs_.reset();
        environment_.reset();
    }

    AppModel& model() { return *model_; }
    AppServices& services() { return *services_; }
    // A second model on the same database, as after a restart.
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

    // Waits until no scan runs (the scan state is gone).
    bool waitForScanEnd(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor([&] { return !model_->scan().has_value(); }, timeout);
    }

private:
    TempFolder folder_;
    std::filesystem::path dataHome_;
    std::filesystem::path tree_;
    std::unique_ptr<ScopedEnvironment> environment_;
    std::unique_ptr<ScopedEnvironment> dataDirs_;
    std::shared_ptr<AppServices> services_;
    std::unique_ptr<AppModel> model_;
};

} // namespace bytegarden::testing
