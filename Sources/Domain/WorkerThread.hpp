#pragma once
// A thread of its own that runs posted tasks one at a time, in the order they were posted: the
// delivery thread of a stream's subscriber without an event loop, and the one background worker
// of a component that hands out futures.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace bytegarden {

// Schedules a task to run later on a thread of the caller's choosing; never runs it inside the call
// (the Qt application posts it to the GUI thread by a queued call).
using Executor = std::function<void(std::function<void()>)>;

class WorkerThread {
public:
    // Starts the thread (throws std::system_error when it cannot).
    WorkerThread();
    // Runs what was posted, then ends the thread. Called on the worker's own thread (a task let go
    // of the worker's owner), it runs the remaining tasks there before returning and the thread
    // ends once the current task has returned.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Queues a task. An exception that escapes a task is dropped: tasks report their own errors.
    // Ignored once the worker is being destroyed.
    void post(std::function<void()> task);
    // An executor that posts here; it stays safe to call after the worker is gone (tasks are then
    // dropped).
    Executor executor() const;
    bool isCurrentThread() const noexcept { return thread_.get_id() == std::this_thread::get_id(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
        bool ended = false;
    };
    static void run(const std::shared_ptr<State>& state);
    static void runTask(std::function<void()>& task) noexcept;

    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace bytegarden
