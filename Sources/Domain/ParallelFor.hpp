#pragma once
// Work over a range split among the process's shared workers, and work started ahead of its use.
//
// The workers are a few threads made once, on first use, and waited for at exit; no call makes a
// thread of its own. Whoever waits takes part: a range's caller runs slices itself, and a wait for
// work that no worker has started yet runs it on the waiting thread. So a wait never depends on a
// free worker, and calls nest (a slice or ahead work may run a range of its own). In a child made
// by fork() there are no workers: everything runs on the calling thread.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace bytegarden {

// Runs body(begin, end) over [0, count) in contiguous slices of at least `minimumSlice`, on the
// calling thread and on whichever shared workers are free; the exception of the first failing
// slice (in range order) is rethrown after all slices have ended.
void parallelFor(std::size_t count, std::size_t minimumSlice,
                 const std::function<void(std::size_t begin, std::size_t end)>& body);

// How many shared workers there are (made now when there are none yet); 0 when none could be made.
std::size_t sharedWorkerCount();

// Work handed to a shared worker now and waited for later. Waiting for work that no worker has
// started runs it on the waiting thread. Dropped without a wait (an error on the way, say), work
// not started yet never runs, and work under way is waited for, its exception dropped.
class AheadWork {
public:
    AheadWork() = default;
    explicit AheadWork(std::function<void()> work);
    ~AheadWork();
    AheadWork(AheadWork&& other) noexcept = default;
    AheadWork& operator=(AheadWork&& other) noexcept;
    AheadWork(const AheadWork&) = delete;
    AheadWork& operator=(const AheadWork&) = delete;

    bool valid() const noexcept { return state_ != nullptr; }
    // Waits for the work to end (running it here if no worker has taken it), then rethrows its
    // exception; the work is gone afterwards.
    void get();

    struct State;

private:
    void abandon() noexcept;
    std::shared_ptr<State> state_;
};

} // namespace bytegarden
