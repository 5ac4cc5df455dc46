#include "Domain/ParallelFor.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace bytegarden {

void parallelFor(std::size_t count, std::size_t minimumSlice,
                 const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(std::thread::hardware_concurrency(), 16));
    workers = std::min(workers, (count + minimumSlice - 1) / std::max<std::size_t>(minimumSlice, 1));
    if (workers <= 1) {
        body(0, count);
        return;
    }
    std::vector<std::thread> threads;
    threads.reserve(workers);
    std::vector<std::exception_ptr> errors(workers);
    const std::size_t slice = (count + workers - 1) / workers;
    auto run = [&](std::size_t w) noexcept {
        const std::size_t begin = w * slice;
        const std::size_t end = std::min(count, begin + slice);
        if (begin >= end) return;
        try {
            body(begin, end);
        } catch (...) {
            errors[w] = std::current_exception();
        }
    };
    std::size_t w = 0;
    try {
        for (; w < workers; ++w) threads.emplace_back(run, w);
    } catch (...) {
        // Out of threads or memory: the slices without a thread run here.
    }
    for (; w < workers; ++w) run(w);
    for (auto& thread : threads) thread.join();
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
}

} // namespace bytegarden
