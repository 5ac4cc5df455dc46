#include "Scan/WalkCoordination.hpp"

#include <thread>

namespace bytegarden {

void DirectoryQueue::push(std::vector<WorkItem> items) {
    std::lock_guard lock(mutex_);
    if (closed_ || items.empty()) return;
    for (auto& item : items) pending_.push_back(std::move(item));
    while (!pending_.empty() && !waiters_.empty()) {
        Waiter* waiter = waiters_.back();
        waiters_.pop_back();
        waiter->item.emplace(std::move(pending_.back()));
        pending_.pop_back();
        ++active_;
        waiter->resumed = true;
        // Notified under the lock: the waiter's slot lives on its stack and goes away once it runs.
        waiter->wake.notify_one();
    }
}

std::optional<WorkItem> DirectoryQueue::next() {
    std::unique_lock lock(mutex_);
    if (!pending_.empty()) {
        std::optional<WorkItem> item(std::move(pending_.back()));
        pending_.pop_back();
        ++active_;
        return item;
    }
    if (active_ == 0 || closed_) return std::nullopt;
    Waiter waiter;
    waiters_.push_back(&waiter);
    waiter.wake.wait(lock, [&] { return waiter.resumed; });
    return std::move(waiter.item);
}

void DirectoryQueue::releaseWaitersLocked() {
    for (Waiter* waiter : waiters_) {
        waiter->resumed = true;
        waiter->wake.notify_one();
    }
    waiters_.clear();
}

void DirectoryQueue::finish() {
    std::lock_guard lock(mutex_);
    --active_;
    if (active_ == 0 && pending_.empty()) releaseWaitersLocked();
}

void DirectoryQueue::drain() {
    std::lock_guard lock(mutex_);
    pending_.clear();
    closed_ = true;
    if (active_ == 0) releaseWaitersLocked();
}

void DirectoryQueue::abandon() {
    std::lock_guard lock(mutex_);
    pending_.clear();
    closed_ = true;
    releaseWaitersLocked();
}

std::int64_t DirectoryQueue::activeCount() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::size_t DirectoryQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

std::size_t DirectoryQueue::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

std::int64_t RecordStore::append(std::vector<ScanRecord>& batch, const ScanCounters& counters,
                                 std::int64_t listedFolder) {
    // The batch's positions, the room for its texts and its counts are taken in one step under the
    // lock; the records are written into that room after it, so walkers do not wait for each
    // other's copying. Nothing reads a slot before its walker has filled it: a folder's own record
    // is read (markInaccessible) only after the walker that appended it has pushed the folder, and
    // take() runs after the walk.
    thread_local ScanRecordList::Layout layout;
    thread_local ScanRecordList::Room room;
    ScanRecordList::layOut(batch, layout);
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            batch.clear();
            return -1;
        }
        if (listedFolder >= 0 && static_cast<std::size_t>(listedFolder) < records_.size())
            records_.entry(static_cast<std::size_t>(listedFolder)).flags.remove(FileNodeFlags::notRead);
        records_.reserve(layout, room);
        counters_.add(counters);
        filling_.fetch_add(1, std::memory_order_relaxed);
    }
    ScanRecordList::fill(room, layout, batch);
    filling_.fetch_sub(1, std::memory_order_release);
    batch.clear();
    return static_cast<std::int64_t>(room.first);
}

std::int64_t RecordStore::append(std::vector<ScanRecord>&& batch, const ScanCounters& counters) {
    return append(batch, counters);
}

void RecordStore::markInaccessible(std::int64_t index) {
    std::lock_guard lock(mutex_);
    if (closed_ || index < 0 || static_cast<std::size_t>(index) >= records_.size()) return;
    auto& flags = records_.entry(static_cast<std::size_t>(index)).flags;
    flags.insert(FileNodeFlags::inaccessible);
    flags.remove(FileNodeFlags::notRead);
    ScanCounters one;
    one.inaccessibleCount = 1;
    counters_.add(one);
}

void RecordStore::markNotListed(std::int64_t index) {
    std::lock_guard lock(mutex_);
    if (closed_ || index < 0 || static_cast<std::size_t>(index) >= records_.size()) return;
    records_.entry(static_cast<std::size_t>(index)).flags.insert(FileNodeFlags::notListed);
}

void RecordStore::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Filling moves records in memory only, never waits for the file system: a short wait.
    while (filling_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

ScanCounters RecordStore::currentCounters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

ScanRecordList RecordStore::take() {
    std::lock_guard lock(mutex_);
    return std::move(records_);
}

RecordStore::Contents RecordStore::takeWithCounters() {
    std::lock_guard lock(mutex_);
    return Contents{std::move(records_), counters_};
}

std::int64_t RecordStore::recordCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(records_.size());
}

WarningEmitter::WarningEmitter(Continuation continuation, std::int64_t max)
    : continuation_(std::move(continuation)), max_(max) {}

void WarningEmitter::emit(ScanWarning warning) {
    if (closed_.load(std::memory_order_acquire)) return;
    std::int64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= max_ && continuation_) continuation_->push(ScanEvent::warning(std::move(warning)));
}

void WarningEmitter::flushSuppressed() {
    std::int64_t n = count_.load(std::memory_order_relaxed);
    if (n > max_ && continuation_)
        continuation_->push(ScanEvent::warning(ScanWarning::warningsSuppressed(n - max_)));
}

void WalkActivity::Walker::enter(const std::string& relativePath) {
    {
        std::lock_guard lock(mutex_);
        folder_.assign(relativePath);
        busy_ = true;
    }
    step();
}

void WalkActivity::Walker::leave() {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
    }
    step();
}

std::optional<std::string> WalkActivity::Walker::folder() const {
    std::lock_guard lock(mutex_);
    if (!busy_) return std::nullopt;
    return folder_;
}

std::optional<std::string> WaitWatch::sample(const WalkActivity& activity, const ScanCounters& shown,
                                             const RecordStore& store, Clock::time_point now) {
    const std::size_t walkers = activity.size();
    if (steps_.size() != walkers) {
        steps_.assign(walkers, 0);
        callSince_.assign(walkers, shownSince_);
    }
    std::vector<std::optional<std::string>> folders(walkers);
    for (std::size_t i = 0; i < walkers; ++i) {
        const std::uint64_t steps = activity.walker(i).steps();
        if (steps != steps_[i]) {
            steps_[i] = steps;
            callSince_[i] = now;
        }
        folders[i] = activity.walker(i).folder();
    }
    const ScanCounters read = store.currentCounters();

    if (shown.visited != shownVisited_ || shown.logicalBytes != shownBytes_) {
        shownVisited_ = shown.visited;
        shownBytes_ = shown.logicalBytes;
        shownSince_ = now;
        namedWalker_.reset();
        named_.reset();
        return std::nullopt;
    }
    if (now - shownSince_ < notice_) return std::nullopt;
    // What was read but not shown yet moves the counts with the next report: until then the
    // note stays as it is, rather than naming the next folder of a walker that just finished one.
    if (read.visited != shownVisited_ || read.logicalBytes != shownBytes_) return named_;

    std::optional<std::size_t> longest;
    for (std::size_t i = 0; i < walkers; ++i)
        if (folders[i] && (!longest || callSince_[i] < callSince_[*longest])) longest = i;
    // Every walker between folders: a moment's state, which changes nothing.
    if (!longest) return named_;
    // The name stays while its folder is listed, unless another call has been outstanding the
    // notice longer: walkers whose calls take turns would otherwise swap names at every sample.
    const bool keep = namedWalker_ && folders[*namedWalker_] == named_ &&
                      callSince_[*namedWalker_] - callSince_[*longest] < notice_;
    if (!keep) {
        namedWalker_ = longest;
        named_ = folders[*longest];
    }
    return named_;
}

} // namespace bytegarden
