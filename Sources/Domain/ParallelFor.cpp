#include "Domain/ParallelFor.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bytegarden {

namespace {

// Set once the workers are being waited for at exit: later calls run on their own thread.
std::atomic<bool> workersGone{false};

class SharedWorkers {
public:
    SharedWorkers() : owner_(getpid()) {
        const std::size_t hardware = std::thread::hardware_concurrency();
        // The caller of a range takes part, so one fewer than the processors (16 at most in all).
        const std::size_t wanted = std::clamp<std::size_t>(hardware, 2, 16) - 1;
        // Let go of as they start and waited for by their count at exit: a handle kept for a join
        // would come along into a child made by fork() and name a thread the child does not have,
        // under the id its own next thread may get.
        try {
            for (std::size_t i = 0; i < wanted; ++i) {
                std::thread([this] { run(); }).detach();
                std::lock_guard lock(mutex_);
                ++made_;
                ++running_;
            }
        } catch (...) {
            // Out of threads: fewer workers, or none, and the callers do the rest.
        }
    }

    ~SharedWorkers() {
        workersGone = true;
        std::unique_lock lock(mutex_);
        stopping_ = true;
        queue_.clear();
        wake_.notify_all();
        // A forked child has none of these threads to wait for.
        if (getpid() == owner_) gone_.wait(lock, [&] { return running_ == 0; });
    }

    SharedWorkers(const SharedWorkers&) = delete;
    SharedWorkers& operator=(const SharedWorkers&) = delete;

    bool usable() const noexcept { return made_ > 0 && getpid() == owner_; }
    std::size_t size() const noexcept { return made_; }

    // Queues a job; dropped once the workers stop (every job's waiter can do without it).
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            queue_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        // A worker made by a thread that had lowered its own priority (upkeep left for idle time)
        // would keep it for good; the workers serve everyone at the ordinary one.
        int policy = SCHED_OTHER;
        sched_param parameters{};
        if (pthread_getschedparam(pthread_self(), &policy, &parameters) == 0 && policy != SCHED_OTHER) {
            parameters.sched_priority = 0;
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &parameters);
        }
        pthread_setname_np(pthread_self(), "shared-worker");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) {
                    if (--running_ == 0) gone_.notify_all();
                    return;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::condition_variable gone_;
    // Written by the constructor alone, before any job is posted.
    std::size_t made_ = 0;
    std::size_t running_ = 0;
};

// The workers, made on first use; none at exit, in a forked child, or when no thread could be made.
SharedWorkers* workers() {
    if (workersGone.load()) return nullptr;
    static SharedWorkers instance;
    return instance.usable() ? &instance : nullptr;
}

// The slices of one range, taken one at a time by the caller and the helping workers.
struct Slices {
    Slices(std::size_t count, std::size_t sliceCount, const std::function<void(std::size_t, std::size_t)>& body)
        : count(count), sliceCount(sliceCount), size((count + sliceCount - 1) / sliceCount), body(body),
          errors(sliceCount) {}

    // Runs slices until none is left to take.
    void work() noexcept {
        for (;;) {
            const std::size_t slice = next.fetch_add(1);
            if (slice >= sliceCount) return;
            const std::size_t begin = slice * size;
            const std::size_t end = std::min(count, begin + size);
            try {
                if (begin < end) body(begin, end);
            } catch (...) {
                errors[slice] = std::current_exception();
            }
            std::lock_guard lock(mutex);
            if (++ended == sliceCount) allEnded.notify_all();
        }
    }

    void waitForAll() {
        std::unique_lock lock(mutex);
        allEnded.wait(lock, [&] { return ended == sliceCount; });
    }

    const std::size_t count;
    const std::size_t sliceCount;
    const std::size_t size;
    // Used only by a taker of a slice, and every slice is taken before the caller returns.
    const std::function<void(std::size_t, std::size_t)>& body;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable allEnded;
    std::size_t ended = 0;
    std::vector<std::exception_ptr> errors;
};

} // namespace

void parallelFor(std::size_t count, std::size_t minimumSlice,
                 const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    SharedWorkers* pool = workers();
    const std::size_t helpers = pool ? pool->size() : 0;
    // A few slices each, so that workers busy with other work leave little to wait for.
    const std::size_t most = std::max<std::size_t>(1, count / std::max<std::size_t>(minimumSlice, 1));
    const std::size_t sliceCount = std::min(most, (helpers + 1) * 4);
    if (sliceCount <= 1) {
        body(0, count);
        return;
    }
    auto slices = std::make_shared<Slices>(count, sliceCount, body);
    const std::size_t asked = std::min(helpers, sliceCount - 1);
    for (std::size_t i = 0; i < asked; ++i) pool->post([slices] { slices->work(); });
    slices->work();
    slices->waitForAll();
    for (auto& error : slices->errors)
        if (error) std::rethrow_exception(error);
}

std::size_t sharedWorkerCount() {
    SharedWorkers* pool = workers();
    return pool ? pool->size() : 0;
}

// MARK: Ahead work

struct AheadWork::State {
    explicit State(std::function<void()> work) : work(std::move(work)) {}

    // Runs the work unless someone else has taken it.
    void runIfUntaken() noexcept {
        if (taken.exchange(true)) return;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        work = nullptr;
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    }

    void waitUntilDone() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return done; });
    }

    std::function<void()> work;
    std::atomic<bool> taken{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr error;
};

AheadWork::AheadWork(std::function<void()> work) : state_(std::make_shared<State>(std::move(work))) {
    if (SharedWorkers* pool = workers()) pool->post([state = state_] { state->runIfUntaken(); });
}

AheadWork::~AheadWork() { abandon(); }

AheadWork& AheadWork::operator=(AheadWork&& other) noexcept {
    if (this != &other) {
        abandon();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AheadWork::abandon() noexcept {
    if (!state_) return;
    // Not started: taken here, so it never runs.
    if (state_->taken.exchange(true)) state_->waitUntilDone();
    state_.reset();
}

void AheadWork::get() {
    if (!state_) return;
    const auto state = std::move(state_);
    state->runIfUntaken();
    state->waitUntilDone();
    if (state->error) std::rethrow_exception(state->error);
}

} // namespace bytegarden
