#include "Domain/WorkerThread.hpp"

namespace bytegarden {

WorkerThread::WorkerThread() : state_(std::make_shared<State>()) {
    // The thread holds the state, so it may outlive this object when it is destroyed from a task.
    thread_ = std::thread([state = state_] { run(state); });
}

WorkerThread::~WorkerThread() {
    std::deque<std::function<void()>> rest;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        if (isCurrentThread()) rest.swap(state_->tasks);
    }
    state_->wake.notify_all();
    if (isCurrentThread()) {
        // Joining would wait for ourselves; the owner is still whole, so its pending work runs now.
        for (auto& task : rest) runTask(task);
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void WorkerThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->tasks.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

Executor WorkerThread::executor() const {
    return [weak = std::weak_ptr<State>(state_)](std::function<void()> task) {
        auto state = weak.lock();
        if (!state) return;
        {
            std::lock_guard lock(state->mutex);
            if (state->ended) return;
            state->tasks.push_back(std::move(task));
        }
        state->wake.notify_one();
    };
}

void WorkerThread::runTask(std::function<void()>& task) noexcept {
    try {
        task();
    } catch (...) {
    }
    // The task's captures go here, outside any lock: they may own the worker.
    try {
        task = nullptr;
    } catch (...) {
    }
}

void WorkerThread::run(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
        if (state->tasks.empty()) break;
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        runTask(task);
        lock.lock();
    }
    state->ended = true;
}

} // namespace bytegarden
