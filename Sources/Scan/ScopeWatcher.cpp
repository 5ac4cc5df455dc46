#include "Scan/ScopeWatcher.hpp"

#include "Platform/Files.hpp"
#include "Platform/InotifyWatcher.hpp"
#include "Platform/UserFolders.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace bytegarden {

std::string ScopeWatcher::applicationDataFolder() { return UserFolders::session().databaseFolder(); }

std::shared_ptr<ScopeWatcher> ScopeWatcher::create(const std::string& url, double latency, ChangeHandler onChange) {
    auto path = Files::canonicalPath(url);
    if (!path) return nullptr;

    std::shared_ptr<ScopeWatcher> watcher(new ScopeWatcher(*path, std::move(onChange)));
    InotifyWatcher::Options options;
    double seconds = std::isfinite(latency) && latency > 0 ? latency : 0;
    options.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    auto dataFolder = applicationDataFolder();
    options.excludedPaths.push_back(Files::canonicalPath(dataFolder).value_or(dataFolder));
    options.threadName = "scope-watcher";

    // The stream only reaches the watcher through this pointer, and ~ScopeWatcher stops the
    // stream before the watcher goes away.
    ScopeWatcher* self = watcher.get();
    auto stream = InotifyWatcher::start(*path, std::move(options), [self](std::int64_t changes) { self->deliver(changes); });
    if (!stream) return nullptr;
    watcher->stream_ = std::move(stream);
    return watcher;
}

ScopeWatcher::ScopeWatcher(std::string path, ChangeHandler onChange)
    : path_(std::move(path)), handler_(std::move(onChange)) {}

ScopeWatcher::~ScopeWatcher() { stop(); }

void ScopeWatcher::deliver(std::int64_t changes) {
    std::int64_t total;
    {
        std::lock_guard lock(mutex_);
        total_ += changes;
        total = total_;
    }
    if (handler_) handler_(total);
}

std::int64_t ScopeWatcher::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void ScopeWatcher::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    // Outside the lock: a delivery in progress takes the lock to add its count, and stop()
    // waits for it. The stream itself lives until the watcher goes.
    if (stream_) stream_->stop();
}

bool ScopeWatcher::watchesEverything() const { return !stream_ || stream_->watchesEverything(); }

} // namespace bytegarden
