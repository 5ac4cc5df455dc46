#pragma once
// A gate between test threads: it opens once, and every wait ends then or after its timeout,
// so a handler held at the gate cannot hang the test.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bytegarden::testing {

class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Whether the gate opened within `timeout`.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

} // namespace bytegarden::testing
