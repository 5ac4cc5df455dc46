/*
 * Reads the boot-time clock and builds a sleep that waits on two descriptors at once: a one-shot
 * timer on that same clock and an event counter that carries the stop signal. interrupt() adds to
 * the counter, which wakes a poll waiting in sleepFor() and makes later calls return false before
 * they arm the timer. The descriptors live as long as the object, so it must outlive every thread
 * that may still call it.
 */
#include "Platform/Clock.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace bytegarden {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

InterruptibleSleeper::InterruptibleSleeper() {
    timerFD_ = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (timerFD_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    wakeFD_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The destructor does not run when a constructor throws, so the timer is closed here; errno is
    // saved first because close may change it.
    if (wakeFD_ < 0) {
        int error = errno;
        close(timerFD_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
}

InterruptibleSleeper::~InterruptibleSleeper() {
    close(timerFD_);
    close(wakeFD_);
}

bool InterruptibleSleeper::sleepFor(BootClock::duration duration) {
    if (isInterrupted()) return false;
    // An all-zero it_value would disarm the timer, and poll would then wait for an interrupt
    // alone.
    if (duration <= BootClock::duration::zero()) return true;

    itimerspec spec{};
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
    // What is left below a whole second: 1.5 s gives tv_sec 1 and tv_nsec 500000000.
    spec.it_value.tv_nsec = static_cast<long>((duration - seconds).count());
    if (timerfd_settime(timerFD_, 0, &spec, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");

    pollfd fds[2] = {{timerFD_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    for (;;) {
        int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // Looked at before the timer, so an interrupt wins when both are ready.
        if (fds[1].revents & POLLIN) {
            itimerspec off{};
            timerfd_settime(timerFD_, 0, &off, nullptr);
            return false;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] auto n = read(timerFD_, &expirations, sizeof expirations);
            return true;
        }
    }
}

void InterruptibleSleeper::interrupt() noexcept {
    // The counter is never read, so it stays readable (and poll keeps seeing it) for good.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFD_, &one, sizeof one);
}

bool InterruptibleSleeper::isInterrupted() const noexcept {
    pollfd fd{wakeFD_, POLLIN, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

} // namespace bytegarden
