#pragma once
// Work over a range split among a few threads.

#include <cstddef>
#include <functional>

namespace bytegarden {

// Runs body(begin, end) over [0, count) in a few contiguous slices of at least `minimumSlice`
// on threads of their own (a slice whose thread cannot start runs on the calling thread); the
// first exception thrown by any slice is rethrown after all have ended.
void parallelFor(std::size_t count, std::size_t minimumSlice,
                 const std::function<void(std::size_t begin, std::size_t end)>& body);

} // namespace bytegarden
