#pragma once
// An unbounded, thread-safe channel: the stream type of this code base.
//
// Producers push from any thread and never wait. The stream ends with close(), optionally with
// an error. One consumer reads either by blocking on next() or by subscribing a handler; the
// elements come out in the order in which they were pushed.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace bytegarden {

template <class T>
class AsyncChannel {
public:
    using Handler = std::function<void(T)>;
    // Called once after the last element: with the closing error, or a null pointer for a normal end.
    using EndHandler = std::function<void(std::exception_ptr)>;

    AsyncChannel() = default;
    AsyncChannel(const AsyncChannel&) = delete;
    AsyncChannel& operator=(const AsyncChannel&) = delete;

    static std::shared_ptr<AsyncChannel> make() { return std::make_shared<AsyncChannel>(); }

    // Appends one element. Returns false (and drops it) once the channel is closed.
    bool push(T value) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            buffer_.push_back(std::move(value));
        }
        available_.notify_one();
        deliver();
        return true;
    }

    // Ends the stream after the elements already pushed. Only the first close counts.
    void close(std::exception_ptr error = nullptr) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            error_ = error;
        }
        available_.notify_all();
        deliver();
    }

    template <class E>
    void fail(E error) {
        close(std::make_exception_ptr(std::move(error)));
    }

    // Waits for the next element. Gives none at the normal end, and rethrows the closing error
    // (every later call too) once the buffered elements are read.
    std::optional<T> next() {
        std::unique_lock lock(mutex_);
        available_.wait(lock, [&] { return !buffer_.empty() || closed_; });
        return takeLocked();
    }

    // Like next(), but gives none also when nothing arrives within the timeout; `ended` tells
    // the two apart.
    template <class Rep, class Period>
    std::optional<T> next(std::chrono::duration<Rep, Period> timeout, bool& ended) {
        std::unique_lock lock(mutex_);
        ended = false;
        if (!available_.wait_for(lock, timeout, [&] { return !buffer_.empty() || closed_; })) return std::nullopt;
        auto value = takeLocked();
        ended = !value.has_value();
        return value;
    }

    // Hands every element (buffered ones at once, later ones on the pushing thread) to `onElement`
    // and then calls `onEnd`. Handlers run one at a time, outside the channel's lock, in order.
    // Use either this or next(), not both.
    void subscribe(Handler onElement, EndHandler onEnd = {}) {
        {
            std::lock_guard lock(mutex_);
            onElement_ = std::move(onElement);
            onEnd_ = std::move(onEnd);
        }
        deliver();
    }

    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Reads everything to the end (rethrowing a closing error).
    std::vector<T> collect() {
        std::vector<T> out;
        while (auto value = next()) out.push_back(std::move(*value));
        return out;
    }

private:
    std::optional<T> takeLocked() {
        if (!buffer_.empty()) {
            std::optional<T> value(std::move(buffer_.front()));
            buffer_.pop_front();
            return value;
        }
        if (error_) std::rethrow_exception(error_);
        return std::nullopt;
    }

    // One thread at a time drains the buffer into the handler; others only enqueue.
    void deliver() {
        std::unique_lock lock(mutex_);
        if (!onElement_ || delivering_ || ended_) return;
        delivering_ = true;
        for (;;) {
            if (!buffer_.empty()) {
                T value = std::move(buffer_.front());
                buffer_.pop_front();
                auto handler = onElement_;
                lock.unlock();
                handler(std::move(value));
                lock.lock();
                continue;
            }
            if (closed_) {
                ended_ = true;
                auto onEnd = std::move(onEnd_);
                auto error = error_;
                lock.unlock();
                if (onEnd) onEnd(error);
                lock.lock();
            }
            break;
        }
        delivering_ = false;
    }

    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::deque<T> buffer_;
    bool closed_ = false;
    std::exception_ptr error_;
    Handler onElement_;
    EndHandler onEnd_;
    bool delivering_ = false;
    bool ended_ = false;
};

} // namespace bytegarden
