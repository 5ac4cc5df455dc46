#pragma once
// A call of the test's own on a slow mount, held by its hang rule. The file system reads a new
// rule only every few milliseconds, so a call made right after hang() may still be answered at
// once: it is made again until one is held.
#include "SlowFuse/SlowMount.hpp"

#include <chrono>
#include <future>

#include <sys/stat.h>

namespace bytegarden::testing {

// The held call, ready once the mount lets it go; an invalid future when none was held in `timeout`.
inline std::future<void> holdACall(const SlowMount& mount,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        auto call = std::async(std::launch::async, [path = mount.path()] {
            struct stat status {};
            ::stat(path.c_str(), &status);
        });
        while (std::chrono::steady_clock::now() < until) {
            if (mount.waiting() >= 1) return call;
            // Answered: the rule was not in force yet.
            if (call.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
        }
    }
    return {};
}

} // namespace bytegarden::testing
