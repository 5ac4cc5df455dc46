#pragma once
#include <chrono>

namespace bytegarden {

// Monotonic time that keeps counting while the computer is suspended (CLOCK_BOOTTIME),
// so a scan's elapsed time and its progress interval include any sleep in between.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

// A sleep on BootClock that another thread can cut short. Once interrupted it stays
// interrupted: every later sleep returns at once.
class InterruptibleSleeper {
public:
    InterruptibleSleeper();
    ~InterruptibleSleeper();
    InterruptibleSleeper(const InterruptibleSleeper&) = delete;
    InterruptibleSleeper& operator=(const InterruptibleSleeper&) = delete;

    // True when the whole duration passed; false when interrupted.
    bool sleepFor(BootClock::duration duration);
    // Callable from any thread, any number of times.
    void interrupt() noexcept;
    bool isInterrupted() const noexcept;

private:
    int timerFD_ = -1;
    int wakeFD_ = -1;
};

} // namespace bytegarden
