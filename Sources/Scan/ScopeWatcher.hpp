#pragma once
// Counts the file-system changes below an open scope's folder, as a hint that its snapshot
// is getting out of date.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace bytegarden {

class InotifyWatcher;

class ScopeWatcher {
public:
    // Receives the running total after each delivery, on the watcher's own thread.
    using ChangeHandler = std::function<void(std::int64_t total)>;

    // A running watcher of the folder at `url` (dots, double slashes and symbolic links are
    // resolved first), or none when the folder cannot be watched. Changes from before the
    // call are never counted, nor those in the application's own data folder
    // ($XDG_DATA_HOME/Bytegarden). `latency` is in seconds.
    static std::shared_ptr<ScopeWatcher> create(const std::string& url, double latency, ChangeHandler onChange);

    // Stops watching. Owners stop the watcher before they let it go; dropping it stops it too.
    // The handler must not drop the last reference to its own watcher.
    ~ScopeWatcher();
    ScopeWatcher(const ScopeWatcher&) = delete;
    ScopeWatcher& operator=(const ScopeWatcher&) = delete;

    // The number of changes counted so far; it never goes down.
    std::int64_t total() const;
    // Ends watching: no handler call follows its return. Only the first call does anything.
    void stop();
    // False when some folders could not be watched (system watch limit, unreadable folders),
    // so changes there go uncounted.
    bool watchesEverything() const;
    // The resolved folder that is watched.
    const std::string& watchedPath() const noexcept { return path_; }

    // $XDG_DATA_HOME/Bytegarden, or ~/.local/share/Bytegarden.
    static std::string applicationDataFolder();

private:
    ScopeWatcher(std::string path, ChangeHandler onChange);
    void deliver(std::int64_t changes);

    std::string path_;
    ChangeHandler handler_;
    // Set once by create(); never replaced.
    std::unique_ptr<InotifyWatcher> stream_;
    mutable std::mutex mutex_;
    std::int64_t total_ = 0;
    bool stopped_ = false;
};

} // namespace bytegarden
