#pragma once
// Whether folders answer, asked without waiting for one that does not: each is looked at on a
// thread of its own, and one on a mount that stopped answering is left behind with its thread.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bytegarden::FolderAnswers {

// A folder and the names inside it that are looked up with it.
struct Place {
    std::string folder;
    std::vector<std::string> inside;
};

// Whether each place answered within `wait`, all asked at once; asked here, one after the other,
// when no thread can be made.
std::vector<bool> lookInto(const std::vector<Place>& places, std::chrono::milliseconds wait);

// Runs `work` on a thread of its own and waits for it to end for as long as `path` answers: whenever
// `wait` passes with `work` still running, `path` is looked at, and a look not answered within `wait`
// ends the wait. Tells whether `work` ended; when it did not, it goes on on its thread, with whatever
// it holds. Runs `work` here when no thread can be made.
bool whileAnswering(const std::string& path, std::chrono::milliseconds wait, std::function<void()> work);

} // namespace bytegarden::FolderAnswers
