#pragma once
// The small shared components through which the walkers of one scan cooperate: the job's stop
// request, the last-in-first-out folder queue that also decides when the walk is over, the store of
// records and running counters, and the bounded sender of warnings.
//
// The walkers are threads. "Suspending" on the queue is a blocking wait on a condition variable; the
// queue and the store are mutex-guarded and entered a few times per folder, never per entry. The
// flag and the warning count are atomics.
#include "Accounting/HardLinkRegistry.hpp"
#include "Accounting/ScanRecord.hpp"
#include "Domain/AsyncChannel.hpp"
#include "Domain/ScanJob.hpp"
#include "Domain/ScanOptions.hpp"
#include "Platform/Clock.hpp"
#include "Platform/DirectoryReading.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bytegarden {

// The job's stop request: set once, never cleared.
class CancellationFlag {
public:
    CancellationFlag() = default;
    CancellationFlag(const CancellationFlag&) = delete;
    CancellationFlag& operator=(const CancellationFlag&) = delete;

    void cancel() noexcept { state_.store(true, std::memory_order_release); }
    bool isCancelled() const noexcept { return state_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> state_{false};
};

// A folder's open descriptor kept while its subfolders wait in the queue, so that they are opened
// relative to it (no path walk, no swapped ancestor). Counted against a process-wide budget.
class HeldFolder {
public:
    // Takes over the folder's descriptor when the budget allows; none otherwise (the folder is then
    // left open in `folder`, and its subfolders are reached through their FolderLink).
    static std::shared_ptr<const HeldFolder> tryHold(FolderHandle& folder, std::uint64_t device) {
        if (!claimHeldFolderDescriptor()) return nullptr;
        return std::shared_ptr<const HeldFolder>(new HeldFolder(std::move(folder), device));
    }
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() { returnHeldFolderDescriptor(); }

    int fd() const noexcept { return handle_.fd(); }
    std::uint64_t device() const noexcept { return device_; }

private:
    HeldFolder(FolderHandle handle, std::uint64_t device) noexcept : handle_(std::move(handle)), device_(device) {}

    FolderHandle handle_;
    std::uint64_t device_;
};

// A folder on the way down to waiting folders, kept while any folder below it waits: its raw name
// in its parent (for a folder with no link above, its absolute path), the identity it was listed
// with, and its descriptor while one is held. When that descriptor was never held or has been
// given back, the folder is opened again from the nearest ancestor that still holds one, one name
// at a time, so that depth never makes a path too long to open.
struct FolderLink {
    std::shared_ptr<const FolderLink> parent;
    std::string name;
    HardLinkKey identity;
    std::weak_ptr<const HeldFolder> held;
    std::size_t depth = 0; // links above it
};

// One folder waiting to be listed.
struct WorkItem {
    // Position of the folder's own record in the record store.
    std::int64_t index = 0;
    // The folder's absolute path as raw bytes, used to open it when it has no parent link (the root);
    // left empty for the subfolders the walkers find.
    std::string absolutePath;
    // The folder's path from the scope root as stored text ("" for the root).
    std::string relativePath;
    // The device and inode seen when the folder was found; the opened folder must still be that one.
    std::optional<HardLinkKey> identity;
    // The parent's open descriptor, when one is held, and the folder's raw name inside it.
    std::shared_ptr<const HeldFolder> parent;
    std::string rawName;
    // The way down to the parent, for when its descriptor is not held.
    std::shared_ptr<const FolderLink> parentLink;

    WorkItem() = default;
    WorkItem(std::int64_t index, std::string absolutePath, std::string relativePath)
        : index(index), absolutePath(std::move(absolutePath)), relativePath(std::move(relativePath)) {}
};

// Last-in-first-out queue of folders still to list. The walk is over exactly when nothing is pending
// and nothing is active; every waiting walker is then released with nothing.
class DirectoryQueue {
public:
    DirectoryQueue() = default;
    DirectoryQueue(const DirectoryQueue&) = delete;
    DirectoryQueue& operator=(const DirectoryQueue&) = delete;

    // Appends the items in order (the last becomes the top) and hands them, top first, to the most
    // recently arrived waiters. Ignored when closed or empty.
    void push(std::vector<WorkItem> items);
    // The top item, or a wait for one; none when the walk is over or the queue is closed.
    std::optional<WorkItem> next();
    // Called once for every item next() gave out.
    void finish();
    // Empties and closes the queue (on cancellation).
    void drain();
    // Ends the walk for every walker now: the queue is emptied and closed and every waiting walker
    // released with nothing; a walker still listing a folder finds it closed when it is done. For
    // a cancelled run that does not wait for a folder that does not answer.
    void abandon();

    // For tests and diagnostics.
    std::int64_t activeCount() const;
    std::size_t pendingCount() const;
    std::size_t waitingCount() const;

private:
    struct Waiter {
        std::condition_variable wake;
        std::optional<WorkItem> item;
        bool resumed = false;
    };
    void releaseWaitersLocked();

    mutable std::mutex mutex_;
    std::vector<WorkItem> pending_;
    std::int64_t active_ = 0;
    bool closed_ = false;
    std::vector<Waiter*> waiters_;
};

// Every record of the scan with its running counters.
class RecordStore {
public:
    RecordStore() = default;
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // Appends the batch in order (copying the records; the vector is left empty with its
    // capacity) and adds its counters. Returns the position of the batch's first record, or -1
    // when the store was closed (the batch is dropped).
    // `listedFolder`, when not negative, is the position of the folder whose whole listing the
    // batch is: its `notRead` mark comes off in the same step.
    std::int64_t append(std::vector<ScanRecord>& batch, const ScanCounters& counters, std::int64_t listedFolder = -1);
    std::int64_t append(std::vector<ScanRecord>&& batch, const ScanCounters& counters);
    // Adds `inaccessible` to the record at that position (taking `notRead` off: it says why) and
    // one to inaccessibleCount.
    void markInaccessible(std::int64_t index);
    // Adds `notListed` to the record at that position.
    void markNotListed(std::int64_t index);
    // Refuses every later append and mark: what a walker left behind by a cancelled run finds
    // afterwards is dropped. Returns once appends already under way have filled their records.
    void close();
    ScanCounters currentCounters() const;
    // Moves the records out, leaving the store's list empty; the counters stay. Called once the
    // walkers are done (an append fills its records just after it has taken their positions).
    ScanRecordList take();

    struct Contents {
        ScanRecordList records;
        ScanCounters counters;
    };
    // take() and currentCounters() in one step.
    Contents takeWithCounters();

    std::int64_t recordCount() const;

private:
    mutable std::mutex mutex_;
    ScanRecordList records_;
    ScanCounters counters_;
    bool closed_ = false;
    // Appends whose records are still being moved into their places, outside the lock.
    std::atomic<int> filling_{0};
};

// Sends the first `max` warnings to the scan's event stream and counts the rest.
class WarningEmitter {
public:
    using Continuation = std::shared_ptr<AsyncChannel<ScanEvent>>;

    WarningEmitter(Continuation continuation, std::int64_t max);
    WarningEmitter(const WarningEmitter&) = delete;
    WarningEmitter& operator=(const WarningEmitter&) = delete;

    // Callable from any thread; the event is sent outside any lock.
    void emit(ScanWarning warning);
    // Once, after the walk: one warningsSuppressed with the number not sent, when there is one.
    void flushSuppressed();
    // Drops every later warning unsent and uncounted (a walker's left behind by a cancelled run).
    void close() noexcept { closed_.store(true, std::memory_order_release); }

    std::int64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    Continuation continuation_;
    std::int64_t max_;
    std::atomic<std::int64_t> count_{0};
    std::atomic<bool> closed_{false};
};

// What each walker of a scan is doing, so that a walk that waits on the file system can name the
// folder it waits on. A walker notes the folder it lists (one uncontended lock per folder) and
// counts the calls it makes into the file system (one relaxed store per call, on a cache line of
// its own); the run samples them a few times a second.
class WalkActivity {
public:
    class Walker {
    public:
        void enter(const std::string& relativePath);
        void leave();
        // Another call begins (the folder's own, or the next entry's). Only the walker itself
        // writes its count.
        void step() noexcept { steps_.store(steps_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

        std::uint64_t steps() const noexcept { return steps_.load(std::memory_order_relaxed); }
        // The folder being listed, or none between folders.
        std::optional<std::string> folder() const;

    private:
        alignas(64) std::atomic<std::uint64_t> steps_{0};
        mutable std::mutex mutex_;
        std::string folder_;
        bool busy_ = false;
    };

    explicit WalkActivity(std::size_t walkers) : walkers_(walkers) {}
    WalkActivity(const WalkActivity&) = delete;
    WalkActivity& operator=(const WalkActivity&) = delete;

    std::size_t size() const noexcept { return walkers_.size(); }
    Walker& walker(std::size_t index) { return walkers_[index]; }
    const Walker& walker(std::size_t index) const { return walkers_[index]; }

private:
    std::vector<Walker> walkers_;
};

// Tells from samples of a walk when the counts the user sees (items read and their size, as the
// latest progress report gave them) have stood still for `notice`, however many calls the walkers
// made meanwhile, and which folder the walk then waits on: that of the call outstanding the
// longest. A walker's call is taken to begin when its count of calls was last seen to change.
class WaitWatch {
public:
    using Clock = BootClock;

    WaitWatch(Clock::duration notice, Clock::time_point start) : notice_(notice), shownSince_(start) {}

    // The folder (relative to the scope) the walk waits on, or none. `shown` holds the counts of
    // the latest progress report; `store` is looked at after the walkers, so that a walker seen
    // past a folder has its records counted there.
    std::optional<std::string> sample(const WalkActivity& activity, const ScanCounters& shown, const RecordStore& store,
                                      Clock::time_point now);

private:
    Clock::duration notice_;
    std::int64_t shownVisited_ = 0;
    std::int64_t shownBytes_ = 0;
    Clock::time_point shownSince_;
    std::vector<std::uint64_t> steps_;
    std::vector<Clock::time_point> callSince_;
    std::optional<std::size_t> namedWalker_;
    std::optional<std::string> named_;
};

} // namespace bytegarden
