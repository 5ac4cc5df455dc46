#pragma once
// A call of the test's own on a slow mount, held by its hang rule: the test knows the mount holds
// before the code under test asks.
#include "SlowFuse/SlowMount.hpp"

#include <chrono>
#include <future>

#include <sys/stat.h>

namespace bytegarden::testing {

// The held call, ready once the mount lets it go; an invalid future when none was held in `timeout`
// (the rule does not hold the mount's top).
inline std::future<void> holdACall(const SlowMount& mount,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto call = std::async(std::launch::async, [path = mount.path()] {
        struct stat status {};
        ::stat(path.c_str(), &status);
    });
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (mount.waiting() >= 1) return call;
        if (call.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
    }
    return {};
}

} // namespace bytegarden::testing
