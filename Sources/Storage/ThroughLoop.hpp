#pragma once
// A typed result carried through a loop that takes untyped work: the database's recovery loops
// run a read or a write again after a mend, and live in one source file, not in every caller.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace bytegarden {

// `run` through `loop`, which calls it until it returns: what its last call returned.
template <class Loop, class Run>
auto throughLoop(Loop&& loop, Run&& run) -> decltype(run()) {
    using Result = decltype(run());
    if constexpr (std::is_void_v<Result>) {
        loop(std::function<void()>([&] { run(); }));
    } else {
        std::optional<Result> result;
        loop(std::function<void()>([&] { result.emplace(run()); }));
        return std::move(*result);
    }
}

} // namespace bytegarden
