#pragma once
// An unbounded, thread-safe channel: the stream type of this code base.
//
// Producers push from any thread and never wait, and never run the consumer's code: they only
// enqueue. The stream ends with close(), optionally with an error. One consumer reads either by
// blocking on next() or by subscribing handlers, which run on an executor of the subscriber's
// choosing (the GUI thread, or a delivery thread of the subscription's own); the elements come
// out in the order in which they were pushed.
#include "Domain/WorkerThread.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace bytegarden {

template <class T>
class AsyncChannel {
    struct State;

public:
    using Handler = std::function<void(T)>;
    // Called once after the last element: with the closing error, or a null pointer for a normal end.
    using EndHandler = std::function<void(std::exception_ptr)>;

    // Keeps the handlers subscribed. Dropping it (or cancel()) stops delivery: no handler starts
    // afterwards, and one running on another thread has returned. A subscription with a delivery
    // thread of its own ends that thread too.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                cancel();
                state_ = std::move(other.state_);
                thread_ = std::move(other.thread_);
            }
            return *this;
        }
        ~Subscription() { cancel(); }

        // Called from inside a handler, the current call finishes; nothing is delivered after it.
        void cancel() noexcept {
            if (state_) State::cancel(state_);
            state_.reset();
            thread_.reset();
        }

    private:
        friend class AsyncChannel;
        Subscription(std::shared_ptr<State> state, std::unique_ptr<WorkerThread> thread)
            : state_(std::move(state)), thread_(std::move(thread)) {}

        std::shared_ptr<State> state_;
        std::unique_ptr<WorkerThread> thread_;
    };

    AsyncChannel() : state_(std::make_shared<State>()) {}
    AsyncChannel(const AsyncChannel&) = delete;
    AsyncChannel& operator=(const AsyncChannel&) = delete;

    static std::shared_ptr<AsyncChannel> make() { return std::make_shared<AsyncChannel>(); }

    // Appends one element. Returns false (and drops it) once the channel is closed.
    bool push(T value) {
        auto& s = *state_;
        bool post;
        {
            std::lock_guard lock(s.mutex);
            if (s.closed) return false;
            s.buffer.push_back(std::move(value));
            post = s.claimDrainLocked();
        }
        s.available.notify_one();
        if (post) State::schedule(state_);
        return true;
    }

    // Ends the stream after the elements already pushed. Only the first close counts.
    void close(std::exception_ptr error = nullptr) {
        auto& s = *state_;
        bool post;
        {
            std::lock_guard lock(s.mutex);
            if (s.closed) return;
            s.closed = true;
            s.error = error;
            post = s.claimDrainLocked();
        }
        s.available.notify_all();
        if (post) State::schedule(state_);
    }

    template <class E>
    void fail(E error) {
        close(std::make_exception_ptr(std::move(error)));
    }

    // Waits for the next element. Gives none at the normal end, and rethrows the closing error
    // (every later call too) once the buffered elements are read.
    std::optional<T> next() {
        std::unique_lock lock(state_->mutex);
        state_->available.wait(lock, [&] { return !state_->buffer.empty() || state_->closed; });
        return state_->takeLocked();
    }

    // Like next(), but gives none also when nothing arrives within the timeout; `ended` tells
    // the two apart.
    template <class Rep, class Period>
    std::optional<T> next(std::chrono::duration<Rep, Period> timeout, bool& ended) {
        std::unique_lock lock(state_->mutex);
        ended = false;
        if (!state_->available.wait_for(lock, timeout, [&] { return !state_->buffer.empty() || state_->closed; }))
            return std::nullopt;
        auto value = state_->takeLocked();
        ended = !value.has_value();
        return value;
    }

    // Hands every element (those already buffered too) to `onElement` and then calls `onEnd`, all
    // as tasks on `executor`: producers only post one task when the channel turns from idle to
    // busy, and that task delivers what has arrived. Handlers run one at a time, in order, outside
    // the channel's lock. A handler that throws ends the stream with its exception: nothing more
    // is delivered, and `onEnd` gets that error. Use either this or next(), not both, and
    // subscribe once.
    [[nodiscard]] Subscription subscribe(Executor executor, Handler onElement, EndHandler onEnd = {}) {
        if (!executor || !onElement) throw std::invalid_argument("a subscription needs an executor and a handler");
        bool post;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->subscribed) throw std::logic_error("the channel already has a subscriber");
            state_->subscribed = true;
            state_->executor = std::move(executor);
            state_->onElement = std::move(onElement);
            state_->onEnd = std::move(onEnd);
            post = state_->claimDrainLocked();
        }
        if (post) State::schedule(state_);
        return Subscription(state_, nullptr);
    }

    // The same on a delivery thread owned by the subscription, for consumers without an event loop.
    [[nodiscard]] Subscription subscribe(Handler onElement, EndHandler onEnd = {}) {
        auto thread = std::make_unique<WorkerThread>();
        auto subscription = subscribe(thread->executor(), std::move(onElement), std::move(onEnd));
        subscription.thread_ = std::move(thread);
        return subscription;
    }

    bool isClosed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    // Reads everything to the end (rethrowing a closing error).
    std::vector<T> collect() {
        std::vector<T> out;
        while (auto value = next()) out.push_back(std::move(*value));
        return out;
    }

private:
    // Shared with the subscription and the delivery tasks, so that either may outlive the channel.
    struct State {
        std::mutex mutex;
        std::condition_variable available;
        std::deque<T> buffer;
        bool closed = false;
        std::exception_ptr error;

        bool subscribed = false;
        // Set once by subscribe(); read without the lock afterwards.
        Executor executor;
        Handler onElement;
        EndHandler onEnd;
        // A delivery task is posted and has not finished.
        bool scheduled = false;
        // The end was delivered, or the subscription cancelled: nothing more is delivered.
        bool ended = false;
        // The thread running a handler now, if any, and its wake-up for cancel().
        std::thread::id deliverer;
        std::condition_variable idle;

        std::optional<T> takeLocked() {
            if (!buffer.empty()) {
                std::optional<T> value(std::move(buffer.front()));
                buffer.pop_front();
                return value;
            }
            if (error) std::rethrow_exception(error);
            return std::nullopt;
        }

        bool claimDrainLocked() {
            if (!subscribed || scheduled || ended || (buffer.empty() && !closed)) return false;
            scheduled = true;
            return true;
        }

        // The handlers' captures are let go outside the lock: they may own the channel.
        struct Released {
            Handler onElement;
            EndHandler onEnd;
        };
        Released releaseHandlersLocked() { return Released{std::move(onElement), std::move(onEnd)}; }

        static void schedule(const std::shared_ptr<State>& self) {
            try {
                self->executor([self] { drain(self); });
            } catch (...) {
                // An executor that cannot take the task leaves nobody to deliver to: the stream
                // ends here with its error.
                Released released;
                std::lock_guard lock(self->mutex);
                self->scheduled = false;
                self->ended = true;
                self->buffer.clear();
                if (!self->closed) {
                    self->closed = true;
                    self->error = std::current_exception();
                }
                self->available.notify_all();
                released = self->releaseHandlersLocked();
            }
        }

        static void drain(const std::shared_ptr<State>& self) {
            State& s = *self;
            std::unique_lock lock(s.mutex);
            while (!s.ended) {
                if (!s.buffer.empty()) {
                    T value = std::move(s.buffer.front());
                    s.buffer.pop_front();
                    s.deliverer = std::this_thread::get_id();
                    lock.unlock();
                    std::exception_ptr failure;
                    try {
                        s.onElement(std::move(value));
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    lock.lock();
                    s.deliverer = {};
                    s.idle.notify_all();
                    if (failure) {
                        // The handler's error ends the stream; what is still buffered is dropped.
                        s.buffer.clear();
                        s.closed = true;
                        s.error = failure;
                        s.available.notify_all();
                    }
                    continue;
                }
                if (!s.closed) break;
                s.ended = true;
                auto onEnd = std::move(s.onEnd);
                auto error = s.error;
                s.deliverer = std::this_thread::get_id();
                lock.unlock();
                try {
                    if (onEnd) onEnd(error);
                } catch (...) {
                    // The stream has ended already; there is nobody left to tell.
                }
                onEnd = nullptr;
                lock.lock();
                s.deliverer = {};
                s.idle.notify_all();
            }
            s.scheduled = false;
            Released released;
            if (s.ended) released = s.releaseHandlersLocked();
            lock.unlock();
        }

        static void cancel(const std::shared_ptr<State>& self) noexcept {
            State& s = *self;
            Released released;
            std::unique_lock lock(s.mutex);
            s.ended = true;
            const auto me = std::this_thread::get_id();
            // Inside a handler the delivery task lets the handlers go once it returns.
            if (s.deliverer == me) return;
            s.idle.wait(lock, [&] { return s.deliverer == std::thread::id(); });
            released = s.releaseHandlersLocked();
            lock.unlock();
        }
    };

    std::shared_ptr<State> state_;
};

} // namespace bytegarden
