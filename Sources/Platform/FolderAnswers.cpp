#include "Platform/FolderAnswers.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace bytegarden::FolderAnswers {

std::vector<bool> lookInto(const std::vector<Place>& places, std::chrono::milliseconds wait) {
    // Shared with the probes: one that never answers outlives this call.
    struct Probes {
        std::mutex mutex;
        std::condition_variable answered;
        std::vector<bool> done;
    };
    auto probes = std::make_shared<Probes>();
    probes->done.assign(places.size(), false);
    for (std::size_t index = 0; index < places.size(); ++index) {
        auto look = [probes, index, place = places[index]] {
            // Looked up as the toolkit will: links followed, a missing folder is an answer too.
            struct statx status {};
            ::statx(AT_FDCWD, place.folder.c_str(), 0, STATX_TYPE, &status);
            for (const auto& name : place.inside)
                ::statx(AT_FDCWD, (place.folder + "/" + name).c_str(), 0, STATX_TYPE, &status);
            std::lock_guard lock(probes->mutex);
            probes->done[index] = true;
            probes->answered.notify_all();
        };
        try {
            // A copy: the lambda is still whole should no thread be made.
            std::thread(look).detach();
        } catch (const std::system_error&) {
            // No thread to spare: asked here, as the toolkit would.
            look();
        }
    }
    std::unique_lock lock(probes->mutex);
    probes->answered.wait_for(lock, wait, [&] {
        return std::all_of(probes->done.begin(), probes->done.end(), [](bool done) { return done; });
    });
    return probes->done;
}

bool whileAnswering(const std::string& path, std::chrono::milliseconds wait, std::function<void()> work) {
    // Shared with the worker: one held in a folder outlives this call.
    struct Work {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    auto state = std::make_shared<Work>();
    auto run = [state, work = std::move(work)] {
        work();
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->ended.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        // No thread to spare: done here, as without the wait.
        run();
        return true;
    }
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            if (state->ended.wait_for(lock, wait, [&] { return state->done; })) return true;
        }
        if (!lookInto({{path, {}}}, wait).front()) {
            std::lock_guard lock(state->mutex);
            return state->done;
        }
    }
}

} // namespace bytegarden::FolderAnswers
