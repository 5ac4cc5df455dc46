#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bytegarden {

// Counts file-system changes below one folder with inotify, on a thread of its own.
//
// Every folder of the tree gets a watch, added as folders appear; folders moved away lose
// theirs. The number of watches stays below the system's per-user limit so that other
// programs keep theirs; folders left unwatched (limit reached, unreadable, a kernel pseudo
// file system) make `watchesEverything()` false rather than failing.
//
// Changes are delivered in batches: the first change after a quiet period at once, later
// ones gathered until `latency` has passed since the previous delivery. A batch counts each
// changed path once, however often it changed within the batch.
class InotifyWatcher {
public:
    struct Options {
        std::chrono::nanoseconds latency{std::chrono::seconds(2)};
        // Canonical paths whose changes are never counted, with everything below them.
        std::vector<std::string> excludedPaths;
        // Most watches to hold; 0 takes half the system's max_user_watches.
        std::size_t maxWatches = 0;
        // The watcher thread's name as tools show it (at most 15 bytes are kept).
        std::string threadName;
        // Most distinct changed paths held before a batch is delivered early; 0 takes 65536. It
        // bounds the memory of an event storm.
        std::size_t maxPendingChanges = 0;
    };
    // Receives the number of changes in one delivery; runs on the watcher's thread.
    using Handler = std::function<void(std::int64_t changes)>;

    // Starts watching `canonicalPath`; none when the folder itself cannot be watched.
    static std::unique_ptr<InotifyWatcher> start(const std::string& canonicalPath, Options options, Handler handler);

    ~InotifyWatcher();
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    // Ends watching: no handler call starts after it returns, and one under way has returned;
    // later calls do nothing. It never waits for the file system: a thread still inside a folder
    // that does not answer is left to end on its own once it answers. Called from the handler
    // itself it only asks the thread to end. Destroying the watcher stops it the same way, also
    // from its own handler.
    void stop();

    bool watchesEverything() const noexcept;
    // True once the watches of the folders present at the start have all been added.
    bool hasFinishedInitialWalk() const noexcept;
    std::size_t watchCount() const;

    // Half of /proc/sys/fs/inotify/max_user_watches (8192 when it cannot be read).
    static std::size_t defaultWatchLimit();

private:
    // Everything the watcher's thread uses; the thread holds it too, so it outlives a watcher
    // destroyed from its own handler.
    class Core;
    explicit InotifyWatcher(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
    // Guards the detach, so that owners stopping from two threads do not both let it go.
    std::mutex joinMutex_;
    std::thread thread_;
};

} // namespace bytegarden
