#pragma once
// The machine's one-minute load beside a figure, since a shared machine can make a stall.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>

namespace bytegarden::benchmarks {

inline void recordLoad(benchmark::State& state) {
    std::array<double, 3> load{};
    if (getloadavg(load.data(), 3) > 0) state.counters["load_1min"] = load[0];
}

} // namespace bytegarden::benchmarks
