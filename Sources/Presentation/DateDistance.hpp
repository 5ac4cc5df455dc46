#pragma once
#include "Domain/Date.hpp"

#include <chrono>
#include <cstdint>

namespace bytegarden {

// Seconds from `from` to `to`. Exact in nanoseconds while the difference fits in 64 bits; two dates
// more than about 292 years apart are taken apart in floating point instead of overflowing.
inline double secondsBetween(Date from, Date to) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &difference))
        return std::chrono::duration<double>(std::chrono::nanoseconds(difference)).count();
    return (static_cast<double>(to.time_since_epoch().count()) - static_cast<double>(from.time_since_epoch().count())) /
           1e9;
}

} // namespace bytegarden
