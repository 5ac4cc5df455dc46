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

std::int64_t RecordStore::append(std::vector<ScanRecord>& batch, const ScanCounters& counters) {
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
    records_.entry(static_cast<std::size_t>(index)).flags.insert(FileNodeFlags::inaccessible);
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

std::optional<std::string> WaitWatch::sample(const WalkActivity& activity, Clock::time_point now) {
    if (steps_.size() != activity.size()) {
        steps_.assign(activity.size(), 0);
        movedAt_.assign(activity.size(), lastProgress_);
    }
    for (std::size_t i = 0; i < activity.size(); ++i) {
        std::uint64_t steps = activity.walker(i).steps();
        if (steps == steps_[i]) continue;
        steps_[i] = steps;
        movedAt_[i] = now;
        lastProgress_ = now;
    }
    if (now - lastProgress_ < notice_) return std::nullopt;
    std::optional<std::string> folder;
    std::optional<Clock::time_point> since;
    for (std::size_t i = 0; i < activity.size(); ++i) {
        if (since && movedAt_[i] >= *since) continue;
        if (auto listing = activity.walker(i).folder()) {
            folder = std::move(listing);
            since = movedAt_[i];
        }
    }
    return folder;
}

} // namespace bytegarden
